/* NmbProxyPad: a pad that forwards everything through an internal pad of the other direction. */
#pragma once

#include <nmb/pad.h>

G_BEGIN_DECLS

#define NMB_TYPE_PROXY_PAD (nmb_proxy_pad_get_type ())
#define NMB_PROXY_PAD(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_PROXY_PAD, NmbProxyPad))
#define NMB_IS_PROXY_PAD(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_PROXY_PAD))
#define NMB_PROXY_PAD_CAST(obj) ((NmbProxyPad *)(obj))

typedef struct _NmbProxyPad NmbProxyPad;
typedef struct _NmbProxyPadClass NmbProxyPadClass;
typedef struct _NmbProxyPadPrivate NmbProxyPadPrivate;

struct _NmbProxyPad {
  NmbPad pad;
  /*< private >*/
  NmbProxyPadPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbProxyPadClass {
  NmbPadClass parent_class;
  gpointer _nmb_reserved[4];
};

GType nmb_proxy_pad_get_type (void);

/* The pad of the other direction that this one forwards through; new reference or NULL. */
NmbProxyPad *nmb_proxy_pad_get_internal (NmbProxyPad *pad);

/* Slot functions that forward through the internal pad; usable on any pad pair. */
NmbIterator *nmb_proxy_pad_iterate_internal_links_default (NmbPad *pad, NmbObject *parent);
NmbFlowReturn nmb_proxy_pad_chain_default (NmbPad *pad, NmbObject *parent, NmbBuffer *buffer);
NmbFlowReturn nmb_proxy_pad_chain_list_default (NmbPad *pad, NmbObject *parent, NmbBufferList *list);
NmbFlowReturn nmb_proxy_pad_getrange_default (NmbPad *pad, NmbObject *parent, guint64 offset, guint size,
                                              NmbBuffer **buffer);

G_END_DECLS
