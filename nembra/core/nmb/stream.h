/* NmbStream: one elementary stream a source or demuxer offers (its id, caps, tags, type and
 * flags), as announced in stream collections and selected with select-streams events. */
#pragma once

#include <glib-object.h>
#include <nmb/caps.h>
#include <nmb/object.h>
#include <nmb/taglist.h>

G_BEGIN_DECLS

typedef enum {
  NMB_STREAM_TYPE_UNKNOWN = 1 << 0,
  NMB_STREAM_TYPE_AUDIO = 1 << 1,
  NMB_STREAM_TYPE_VIDEO = 1 << 2,
  NMB_STREAM_TYPE_CONTAINER = 1 << 3,
  NMB_STREAM_TYPE_TEXT = 1 << 4
} NmbStreamType;

typedef enum {
  NMB_STREAM_FLAG_NONE = 0,
  NMB_STREAM_FLAG_SPARSE = (1 << 0),
  NMB_STREAM_FLAG_SELECT = (1 << 1),
  NMB_STREAM_FLAG_UNSELECT = (1 << 2)
} NmbStreamFlags;

#define NMB_TYPE_STREAM_TYPE (nmb_stream_type_get_type ())
#define NMB_TYPE_STREAM_FLAGS (nmb_stream_flags_get_type ())
/* "NmbStreamType" (nicks "unknown", "audio", "video", "container", "text") and "NmbStreamFlags"
 * (nicks "none", "sparse", "select", "unselect"). */
GType nmb_stream_type_get_type (void);
GType nmb_stream_flags_get_type (void);
/* "audio", "video", "container", "text" or "unknown" for a single type; NULL otherwise. */
const gchar *nmb_stream_type_get_name (NmbStreamType stype);

#define NMB_TYPE_STREAM (nmb_stream_get_type ())
#define NMB_STREAM(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_STREAM, NmbStream))
#define NMB_IS_STREAM(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_STREAM))

typedef struct _NmbStream NmbStream;
typedef struct _NmbStreamClass NmbStreamClass;

struct _NmbStream {
  NmbObject object;
  /*< public >*/ /* read-only */
  const gchar *stream_id;
  /*< private >*/
  gpointer priv;
};

struct _NmbStreamClass {
  NmbObjectClass parent_class;
};

/* Properties "stream-id" (construct only), "caps", "tags", "stream-type", "stream-flags", each
 * notified when it changes. */
GType nmb_stream_get_type (void);

/* NULL stream_id gives a random one. caps may be NULL. */
NmbStream *nmb_stream_new (const gchar *stream_id, NmbCaps *caps, NmbStreamType type, NmbStreamFlags flags);
const gchar *nmb_stream_get_stream_id (NmbStream *stream);
void nmb_stream_set_stream_flags (NmbStream *stream, NmbStreamFlags flags);
NmbStreamFlags nmb_stream_get_stream_flags (NmbStream *stream);
void nmb_stream_set_stream_type (NmbStream *stream, NmbStreamType stream_type);
NmbStreamType nmb_stream_get_stream_type (NmbStream *stream);
/* Setters take their own reference; getters return a new one (or NULL). */
void nmb_stream_set_tags (NmbStream *stream, NmbTagList *tags);
NmbTagList *nmb_stream_get_tags (NmbStream *stream);
void nmb_stream_set_caps (NmbStream *stream, NmbCaps *caps);
NmbCaps *nmb_stream_get_caps (NmbStream *stream);

G_END_DECLS
