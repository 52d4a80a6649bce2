/* NmbPlayBin ("playbin"): a pipeline that plays "uri" (and text from "suburi") through a
 * "uridecodebin". Each decoded stream goes through its own queue into the input selector of its
 * media type ("inputselector*"), then to the type's sink ("video-sink", "audio-sink",
 * "text-sink"; by default autovideosink, autoaudiosink and a fakesink). "flags" (NmbPlayFlags)
 * chooses which types play; "n-video"/"n-audio"/"n-text" count the tracks, "current-*" pick one
 * (the selector's active pad), and "get-video-pad"/"get-audio-pad"/"get-text-pad" hand out a
 * track's selector pad. After a track switch the selector sends the track's stream-start again
 * and the playbin posts a STREAM_START message. */
#pragma once
#include <nmb/pipeline.h>
#include <nmb/stream.h>

G_BEGIN_DECLS

typedef enum {
  NMB_PLAY_FLAG_VIDEO = (1 << 0),
  NMB_PLAY_FLAG_AUDIO = (1 << 1),
  NMB_PLAY_FLAG_TEXT = (1 << 2),
  NMB_PLAY_FLAG_VIS = (1 << 3),
  NMB_PLAY_FLAG_SOFT_VOLUME = (1 << 4),
  NMB_PLAY_FLAG_NATIVE_AUDIO = (1 << 5),
  NMB_PLAY_FLAG_NATIVE_VIDEO = (1 << 6),
  NMB_PLAY_FLAG_DOWNLOAD = (1 << 7),
  NMB_PLAY_FLAG_BUFFERING = (1 << 8),
  NMB_PLAY_FLAG_DEINTERLACE = (1 << 9),
  NMB_PLAY_FLAG_SOFT_COLORBALANCE = (1 << 10),
  NMB_PLAY_FLAG_FORCE_FILTERS = (1 << 11),
  NMB_PLAY_FLAG_FORCE_SW_DECODERS = (1 << 12)
} NmbPlayFlags;

#define NMB_TYPE_PLAY_FLAGS (nmb_play_flags_get_type ())
GType nmb_play_flags_get_type (void);

#define NMB_TYPE_PLAY_BIN (nmb_play_bin_get_type ())
#define NMB_PLAY_BIN(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_PLAY_BIN, NmbPlayBin))
#define NMB_PLAY_BIN_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_PLAY_BIN, NmbPlayBinClass))
#define NMB_PLAY_BIN_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_PLAY_BIN, NmbPlayBinClass))

typedef struct _NmbPlayBin NmbPlayBin;
typedef struct _NmbPlayBinClass NmbPlayBinClass;
typedef struct _NmbPlayBinPrivate NmbPlayBinPrivate;

struct _NmbPlayBin {
  NmbPipeline pipeline;
  NmbPlayBinPrivate *priv;
};

struct _NmbPlayBinClass {
  NmbPipelineClass parent_class;
  /* Every track of the URI is linked (the decoder announced its last pad); streaming thread. */
  void (*tracks_complete) (NmbPlayBin *playbin);
};

GType nmb_play_bin_get_type (void);

G_END_DECLS

#ifdef __cplusplus
#include <string>
#include <vector>
namespace nmb::playbin {

enum TrackType { kVideo = 0, kAudio = 1, kText = 2, kTrackTypes = 3 };

struct Track {
  TrackType type;
  int index; /* among the tracks of its type */
  std::string stream_id;
  NmbStream *stream; /* one reference, or NULL when upstream announced none */
  NmbCaps *caps;     /* one reference, or NULL */
  bool playing;      /* the track its type plays now */
};

/* The linked tracks in the order they came. Free with free_tracks. */
std::vector<Track> tracks (NmbPlayBin *playbin);
void free_tracks (std::vector<Track> &tracks);

/* Makes a track the one its selector passes, or with index -1 stops the type playing (its sink
 * leaves the bin until a track of the type is selected again); false when there is no such
 * track. */
bool select_track (NmbPlayBin *playbin, TrackType type, int index);

} // namespace nmb::playbin
#endif
