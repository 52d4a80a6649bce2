/* NmbBin: an element made of elements. */
#pragma once

#include <nmb/element.h>

G_BEGIN_DECLS

#define NMB_TYPE_BIN (nmb_bin_get_type ())
#define NMB_BIN(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_BIN, NmbBin))
#define NMB_BIN_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_BIN, NmbBinClass))
#define NMB_IS_BIN(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_BIN))
#define NMB_BIN_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_BIN, NmbBinClass))
#define NMB_BIN_CAST(obj) ((NmbBin *)(obj))

typedef struct _NmbBin NmbBin;
typedef struct _NmbBinClass NmbBinClass;
typedef struct _NmbBinPrivate NmbBinPrivate;

typedef enum {
  NMB_BIN_FLAG_NO_RESYNC = (NMB_ELEMENT_FLAG_LAST << 0),
  NMB_BIN_FLAG_STREAMS_AWARE = (NMB_ELEMENT_FLAG_LAST << 1),
  NMB_BIN_FLAG_LAST = (NMB_ELEMENT_FLAG_LAST << 5)
} NmbBinFlags;

/* `children` (newest first) and `children_cookie` are guarded by the object lock. */
struct _NmbBin {
  NmbElement element;

  /*< public >*/
  gint numchildren;
  GList *children;
  guint32 children_cookie;

  NmbBus *child_bus;
  GList *messages; /* pending EOS / ASYNC_START messages of the children, one reference each */

  gboolean polling;
  gboolean state_dirty;
  gboolean clock_dirty;
  NmbClock *provided_clock;
  NmbElement *clock_provider;

  /*< private >*/
  NmbBinPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbBinClass {
  NmbElementClass parent_class;

  /* signals */
  void (*element_added) (NmbBin *bin, NmbElement *child);
  void (*element_removed) (NmbBin *bin, NmbElement *child);
  void (*deep_element_added) (NmbBin *bin, NmbBin *sub_bin, NmbElement *child);
  void (*deep_element_removed) (NmbBin *bin, NmbBin *sub_bin, NmbElement *child);

  /* virtual methods */
  gboolean (*add_element) (NmbBin *bin, NmbElement *element);
  gboolean (*remove_element) (NmbBin *bin, NmbElement *element);
  /* Every child message passes here before the bin posts it on (keeping its source). */
  void (*handle_message) (NmbBin *bin, NmbMessage *message);

  gpointer _nmb_reserved[4];
};

#define NMB_BIN_NUMCHILDREN(bin) (NMB_BIN_CAST (bin)->numchildren)
#define NMB_BIN_CHILDREN(bin) (NMB_BIN_CAST (bin)->children)
#define NMB_BIN_CHILDREN_COOKIE(bin) (NMB_BIN_CAST (bin)->children_cookie)

GType nmb_bin_get_type (void);

NmbElement *nmb_bin_new (const gchar *name);

gboolean nmb_bin_add (NmbBin *bin, NmbElement *element);
void nmb_bin_add_many (NmbBin *bin, NmbElement *element_1, ...) G_GNUC_NULL_TERMINATED;
gboolean nmb_bin_remove (NmbBin *bin, NmbElement *element);
void nmb_bin_remove_many (NmbBin *bin, NmbElement *element_1, ...) G_GNUC_NULL_TERMINATED;

/* New references, or NULL. by_name looks at this bin and below; recurse_up also at its
 * parents (and their children). */
NmbElement *nmb_bin_get_by_name (NmbBin *bin, const gchar *name);
NmbElement *nmb_bin_get_by_name_recurse_up (NmbBin *bin, const gchar *name);
NmbElement *nmb_bin_get_by_interface (NmbBin *bin, GType iface);

NmbIterator *nmb_bin_iterate_elements (NmbBin *bin);
/* Children and their children, depth first, each bin before its own children. */
NmbIterator *nmb_bin_iterate_recurse (NmbBin *bin);
NmbIterator *nmb_bin_iterate_sinks (NmbBin *bin);
NmbIterator *nmb_bin_iterate_sources (NmbBin *bin);
/* Sinks first, then upstream: the order of state changes. */
NmbIterator *nmb_bin_iterate_sorted (NmbBin *bin);
NmbIterator *nmb_bin_iterate_all_by_interface (NmbBin *bin, GType iface);

gboolean nmb_bin_recalculate_latency (NmbBin *bin);
void nmb_bin_set_suppressed_flags (NmbBin *bin, NmbElementFlags flags);
NmbElementFlags nmb_bin_get_suppressed_flags (NmbBin *bin);
gboolean nmb_bin_sync_children_states (NmbBin *bin);

G_END_DECLS
