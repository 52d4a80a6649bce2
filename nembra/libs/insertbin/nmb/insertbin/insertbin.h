/* NmbInsertBin: a bin with one "sink" and one "src" pad and a chain of one-in one-out elements
 * between them, which can be changed while data flows. Empty, it passes everything through.
 * Each change completes at once when no data is flowing, otherwise just before the next item
 * enters the bin; its callback tells whether it succeeded. */
#pragma once
#include <nmb/bin.h>

G_BEGIN_DECLS

#define NMB_TYPE_INSERT_BIN (nmb_insert_bin_get_type ())
#define NMB_INSERT_BIN(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_INSERT_BIN, NmbInsertBin))
#define NMB_IS_INSERT_BIN(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_INSERT_BIN))
#define NMB_INSERT_BIN_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_INSERT_BIN, NmbInsertBinClass))

typedef struct _NmbInsertBin NmbInsertBin;
typedef struct _NmbInsertBinClass NmbInsertBinClass;

/* Called once per change, possibly from a streaming thread. */
typedef void (*NmbInsertBinCallback) (NmbInsertBin *insertbin, NmbElement *element, gboolean success,
                                      gpointer user_data);

struct _NmbInsertBin {
  NmbBin parent;
  /*< private >*/
  gpointer priv;
  gpointer _nmb_reserved[4];
};

struct _NmbInsertBinClass {
  NmbBinClass parent_class;
  /*< private >*/
  gpointer _nmb_reserved[4];
};

GType nmb_insert_bin_get_type (void);

NmbElement *nmb_insert_bin_new (const gchar *name);

/* Each takes (sinks) element; it must have exactly one sink and one source pad and no parent. */
void nmb_insert_bin_prepend (NmbInsertBin *self, NmbElement *element, NmbInsertBinCallback callback,
                             gpointer user_data);
void nmb_insert_bin_append (NmbInsertBin *self, NmbElement *element, NmbInsertBinCallback callback, gpointer user_data);
/* sibling must be in the chain when the change is applied. */
void nmb_insert_bin_insert_before (NmbInsertBin *self, NmbElement *element, NmbElement *sibling,
                                   NmbInsertBinCallback callback, gpointer user_data);
void nmb_insert_bin_insert_after (NmbInsertBin *self, NmbElement *element, NmbElement *sibling,
                                  NmbInsertBinCallback callback, gpointer user_data);
/* The element leaves the bin (set to NULL) and is unlinked; the caller's own references stay. */
void nmb_insert_bin_remove (NmbInsertBin *self, NmbElement *element, NmbInsertBinCallback callback, gpointer user_data);

G_END_DECLS
