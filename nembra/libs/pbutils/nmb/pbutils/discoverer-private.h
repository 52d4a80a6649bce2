/* Inside the library: the information records and what fills them in. */
#pragma once

#include <nmb/pbutils/discoverer-info.h>

#include <string>
#include <vector>

struct _NmbDiscovererStreamInfo {
  GObject parent;
  NmbCaps *caps;
  NmbTagList *tags;
  gchar *stream_id;
  /* next is owned; previous is only watched, so a chain never keeps itself alive. */
  NmbDiscovererStreamInfo *next;
  GWeakRef previous;
};

struct _NmbDiscovererContainerInfo {
  NmbDiscovererStreamInfo parent;
  GList *streams;
};

struct _NmbDiscovererAudioInfo {
  NmbDiscovererStreamInfo parent;
  guint channels;
  guint sample_rate;
  guint depth;
  gchar *language;
};

struct _NmbDiscovererVideoInfo {
  NmbDiscovererStreamInfo parent;
  guint width;
  guint height;
  guint framerate_num;
  guint framerate_denom;
  guint par_num;
  guint par_denom;
  gboolean interlaced;
  gboolean is_image;
};

struct _NmbDiscovererSubtitleInfo {
  NmbDiscovererStreamInfo parent;
  gchar *language;
};

struct _NmbDiscovererInfo {
  GObject parent;
  gchar *uri;
  NmbDiscovererResult result;
  NmbClockTime duration;
  gboolean seekable;
  NmbTagList *tags;
  NmbDiscovererStreamInfo *stream_info;
  /* Every stream of the tree, containers included, from the top down (owned). */
  GList *all_streams;
  gchar **missing_details;
};

namespace nmb::pbutils {

/* A new stream information of the kind the caps call for (audio/, video/, image/, text/ or
 * subtitle/), with its fields read from the caps; plain otherwise. caps may be NULL. */
NmbDiscovererStreamInfo *stream_info_new_for_caps (NmbCaps *caps, const gchar *stream_id);
NmbDiscovererStreamInfo *container_info_new (NmbCaps *caps, const gchar *stream_id);
/* Fills the fields caps leave unknown from later caps of the same stream (decoded caps that
 * carry the size an encoded stream does not). */
void stream_info_complete_from_caps (NmbDiscovererStreamInfo *info, NmbCaps *caps);
void stream_info_merge_tags (NmbDiscovererStreamInfo *info, const NmbTagList *tags);
/* Takes next; sets its previous. */
void stream_info_set_next (NmbDiscovererStreamInfo *info, NmbDiscovererStreamInfo *next);
/* Takes stream; sets its previous to the container. */
void container_info_append (NmbDiscovererContainerInfo *container, NmbDiscovererStreamInfo *stream);
/* True when the caps describe an audio, video or subtitle stream of the same kind. */
bool same_stream_kind (NmbCaps *a, NmbCaps *b);

NmbDiscovererInfo *info_new (const gchar *uri);
/* Takes top; lists every stream below it. */
void info_set_stream_tree (NmbDiscovererInfo *info, NmbDiscovererStreamInfo *top);
void info_merge_tags (NmbDiscovererInfo *info, const NmbTagList *tags);
void info_set_missing_details (NmbDiscovererInfo *info, const std::vector<std::string> &details);

} // namespace nmb::pbutils
