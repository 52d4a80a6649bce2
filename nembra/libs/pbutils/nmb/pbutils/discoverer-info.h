/* What the discoverer learnt about one URI: the result, duration, seekability, global tags and
 * the stream tree. A stream is a NmbDiscovererStreamInfo; containers, audio, video and subtitle
 * streams are subclasses. Streams that leave a demuxer (an element whose klass names "Demux",
 * even when it has one stream) hang below a container with the caps the demuxer was given;
 * without one, the forms a stream takes on its way (say an unknown format, then video) are linked
 * through next/previous. An encoded stream and its decoded form are one stream. Everything here is
 * read-only once the discoverer returns it. */
#pragma once

#include <glib-object.h>
#include <nmb/caps.h>
#include <nmb/clocktime.h>
#include <nmb/taglist.h>

G_BEGIN_DECLS

typedef enum {
  NMB_DISCOVERER_OK = 0,
  NMB_DISCOVERER_URI_INVALID = 1,
  NMB_DISCOVERER_ERROR = 2,
  NMB_DISCOVERER_TIMEOUT = 3,
  NMB_DISCOVERER_BUSY = 4,
  NMB_DISCOVERER_MISSING_PLUGINS = 5,
} NmbDiscovererResult;

#define NMB_TYPE_DISCOVERER_RESULT (nmb_discoverer_result_get_type ())
GType nmb_discoverer_result_get_type (void);

/* Stream information. */
#define NMB_TYPE_DISCOVERER_STREAM_INFO (nmb_discoverer_stream_info_get_type ())
#define NMB_DISCOVERER_STREAM_INFO(obj)                                                                                \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_DISCOVERER_STREAM_INFO, NmbDiscovererStreamInfo))
#define NMB_IS_DISCOVERER_STREAM_INFO(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_DISCOVERER_STREAM_INFO))
typedef struct _NmbDiscovererStreamInfo NmbDiscovererStreamInfo;
typedef GObjectClass NmbDiscovererStreamInfoClass;
GType nmb_discoverer_stream_info_get_type (void);

#define NMB_TYPE_DISCOVERER_CONTAINER_INFO (nmb_discoverer_container_info_get_type ())
#define NMB_DISCOVERER_CONTAINER_INFO(obj)                                                                             \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_DISCOVERER_CONTAINER_INFO, NmbDiscovererContainerInfo))
#define NMB_IS_DISCOVERER_CONTAINER_INFO(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_DISCOVERER_CONTAINER_INFO))
typedef struct _NmbDiscovererContainerInfo NmbDiscovererContainerInfo;
typedef GObjectClass NmbDiscovererContainerInfoClass;
GType nmb_discoverer_container_info_get_type (void);

#define NMB_TYPE_DISCOVERER_AUDIO_INFO (nmb_discoverer_audio_info_get_type ())
#define NMB_DISCOVERER_AUDIO_INFO(obj)                                                                                 \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_DISCOVERER_AUDIO_INFO, NmbDiscovererAudioInfo))
#define NMB_IS_DISCOVERER_AUDIO_INFO(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_DISCOVERER_AUDIO_INFO))
typedef struct _NmbDiscovererAudioInfo NmbDiscovererAudioInfo;
typedef GObjectClass NmbDiscovererAudioInfoClass;
GType nmb_discoverer_audio_info_get_type (void);

#define NMB_TYPE_DISCOVERER_VIDEO_INFO (nmb_discoverer_video_info_get_type ())
#define NMB_DISCOVERER_VIDEO_INFO(obj)                                                                                 \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_DISCOVERER_VIDEO_INFO, NmbDiscovererVideoInfo))
#define NMB_IS_DISCOVERER_VIDEO_INFO(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_DISCOVERER_VIDEO_INFO))
typedef struct _NmbDiscovererVideoInfo NmbDiscovererVideoInfo;
typedef GObjectClass NmbDiscovererVideoInfoClass;
GType nmb_discoverer_video_info_get_type (void);

#define NMB_TYPE_DISCOVERER_SUBTITLE_INFO (nmb_discoverer_subtitle_info_get_type ())
#define NMB_DISCOVERER_SUBTITLE_INFO(obj)                                                                              \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_DISCOVERER_SUBTITLE_INFO, NmbDiscovererSubtitleInfo))
#define NMB_IS_DISCOVERER_SUBTITLE_INFO(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_DISCOVERER_SUBTITLE_INFO))
typedef struct _NmbDiscovererSubtitleInfo NmbDiscovererSubtitleInfo;
typedef GObjectClass NmbDiscovererSubtitleInfoClass;
GType nmb_discoverer_subtitle_info_get_type (void);

/* The result of one discovery. */
#define NMB_TYPE_DISCOVERER_INFO (nmb_discoverer_info_get_type ())
#define NMB_DISCOVERER_INFO(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_DISCOVERER_INFO, NmbDiscovererInfo))
#define NMB_IS_DISCOVERER_INFO(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_DISCOVERER_INFO))
typedef struct _NmbDiscovererInfo NmbDiscovererInfo;
typedef GObjectClass NmbDiscovererInfoClass;
GType nmb_discoverer_info_get_type (void);

/* Stream information accessors. Caps and related streams are new references; tags and texts
 * are owned by the stream. */
NmbCaps *nmb_discoverer_stream_info_get_caps (NmbDiscovererStreamInfo *info);
const NmbTagList *nmb_discoverer_stream_info_get_tags (NmbDiscovererStreamInfo *info);
const gchar *nmb_discoverer_stream_info_get_stream_id (NmbDiscovererStreamInfo *info);
/* The stream this one was found inside (a container or the stream before it in a chain). */
NmbDiscovererStreamInfo *nmb_discoverer_stream_info_get_previous (NmbDiscovererStreamInfo *info);
/* The stream this one turns into further down a chain; NULL for the last one and containers. */
NmbDiscovererStreamInfo *nmb_discoverer_stream_info_get_next (NmbDiscovererStreamInfo *info);
/* "container", "audio", "video", "subtitles" or "unknown". */
const gchar *nmb_discoverer_stream_info_get_stream_type_nick (NmbDiscovererStreamInfo *info);
/* Frees a list of stream informations as the getters below return them. */
void nmb_discoverer_stream_info_list_free (GList *infos);

/* The contained streams, in the container's order; new references (list_free). */
GList *nmb_discoverer_container_info_get_streams (NmbDiscovererContainerInfo *info);

guint nmb_discoverer_audio_info_get_channels (NmbDiscovererAudioInfo *info);
guint nmb_discoverer_audio_info_get_sample_rate (NmbDiscovererAudioInfo *info);
guint nmb_discoverer_audio_info_get_depth (NmbDiscovererAudioInfo *info);
const gchar *nmb_discoverer_audio_info_get_language (NmbDiscovererAudioInfo *info);

/* Sizes and rates read from the stream's caps, 0 when they are not known. */
guint nmb_discoverer_video_info_get_width (NmbDiscovererVideoInfo *info);
guint nmb_discoverer_video_info_get_height (NmbDiscovererVideoInfo *info);
guint nmb_discoverer_video_info_get_framerate_num (NmbDiscovererVideoInfo *info);
guint nmb_discoverer_video_info_get_framerate_denom (NmbDiscovererVideoInfo *info);
/* 1/1 when the caps do not say. */
guint nmb_discoverer_video_info_get_par_num (NmbDiscovererVideoInfo *info);
guint nmb_discoverer_video_info_get_par_denom (NmbDiscovererVideoInfo *info);
gboolean nmb_discoverer_video_info_is_interlaced (NmbDiscovererVideoInfo *info);
/* A still picture: "image/..." caps, or a framerate of 0. */
gboolean nmb_discoverer_video_info_is_image (NmbDiscovererVideoInfo *info);

const gchar *nmb_discoverer_subtitle_info_get_language (NmbDiscovererSubtitleInfo *info);

/* Information accessors. Texts and tags are owned by the information; streams are new
 * references; lists are freed with nmb_discoverer_stream_info_list_free. */
const gchar *nmb_discoverer_info_get_uri (NmbDiscovererInfo *info);
NmbDiscovererResult nmb_discoverer_info_get_result (NmbDiscovererInfo *info);
/* NMB_CLOCK_TIME_NONE when unknown. */
NmbClockTime nmb_discoverer_info_get_duration (NmbDiscovererInfo *info);
gboolean nmb_discoverer_info_get_seekable (NmbDiscovererInfo *info);
/* Global tags; NULL when none. */
const NmbTagList *nmb_discoverer_info_get_tags (NmbDiscovererInfo *info);
/* The top of the stream tree; NULL when nothing was found. */
NmbDiscovererStreamInfo *nmb_discoverer_info_get_stream_info (NmbDiscovererInfo *info);
/* Every stream of the tree except containers, from the top down. */
GList *nmb_discoverer_info_get_stream_list (NmbDiscovererInfo *info);
GList *nmb_discoverer_info_get_container_streams (NmbDiscovererInfo *info);
GList *nmb_discoverer_info_get_audio_streams (NmbDiscovererInfo *info);
GList *nmb_discoverer_info_get_video_streams (NmbDiscovererInfo *info);
GList *nmb_discoverer_info_get_subtitle_streams (NmbDiscovererInfo *info);
/* Exactly one video stream, a still picture, and no audio stream. */
gboolean nmb_discoverer_info_is_image (NmbDiscovererInfo *info);
/* With MISSING_PLUGINS: one text per missing piece, NULL-terminated, owned by the information. */
const gchar *const *nmb_discoverer_info_get_missing_elements_installer_details (NmbDiscovererInfo *info);

G_END_DECLS
