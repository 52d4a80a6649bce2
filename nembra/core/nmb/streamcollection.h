/* NmbStreamCollection: the streams an element offers at one time, with the id of the upstream
 * stream they come from. Emits "stream-notify" (detailed by property name) when a property of one
 * of its streams changes. */
#pragma once

#include <glib-object.h>
#include <nmb/object.h>
#include <nmb/stream.h>

G_BEGIN_DECLS

#define NMB_TYPE_STREAM_COLLECTION (nmb_stream_collection_get_type ())
#define NMB_STREAM_COLLECTION(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_STREAM_COLLECTION, NmbStreamCollection))
#define NMB_IS_STREAM_COLLECTION(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_STREAM_COLLECTION))

typedef struct _NmbStreamCollection NmbStreamCollection;
typedef struct _NmbStreamCollectionClass NmbStreamCollectionClass;

struct _NmbStreamCollection {
  NmbObject object;
  /*< private >*/
  gpointer priv;
};

struct _NmbStreamCollectionClass {
  NmbObjectClass parent_class;
  void (*stream_notify) (NmbStreamCollection *collection, NmbStream *stream, GParamSpec *pspec);
};

/* Property "upstream-id" (construct only). */
GType nmb_stream_collection_get_type (void);

NmbStreamCollection *nmb_stream_collection_new (const gchar *upstream_id);
const gchar *nmb_stream_collection_get_upstream_id (NmbStreamCollection *collection);
guint nmb_stream_collection_get_size (NmbStreamCollection *collection);
/* Borrowed; NULL when out of range. */
NmbStream *nmb_stream_collection_get_stream (NmbStreamCollection *collection, guint index);
/* Takes ownership of the stream (sinking a floating reference). */
gboolean nmb_stream_collection_add_stream (NmbStreamCollection *collection, NmbStream *stream);

G_END_DECLS
