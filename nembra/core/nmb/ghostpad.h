/* NmbGhostPad: a bin's pad standing for a pad of one of its children (its target). */
#pragma once

#include <nmb/proxypad.h>

G_BEGIN_DECLS

#define NMB_TYPE_GHOST_PAD (nmb_ghost_pad_get_type ())
#define NMB_GHOST_PAD(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_GHOST_PAD, NmbGhostPad))
#define NMB_IS_GHOST_PAD(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_GHOST_PAD))
#define NMB_GHOST_PAD_CAST(obj) ((NmbGhostPad *)(obj))

typedef struct _NmbGhostPad NmbGhostPad;
typedef struct _NmbGhostPadClass NmbGhostPadClass;
typedef struct _NmbGhostPadPrivate NmbGhostPadPrivate;

struct _NmbGhostPad {
  NmbProxyPad pad;
  /*< private >*/
  NmbGhostPadPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbGhostPadClass {
  NmbProxyPadClass parent_class;
  gpointer _nmb_reserved[4];
};

GType nmb_ghost_pad_get_type (void);

/* Floating references. The direction is that of the target. */
NmbPad *nmb_ghost_pad_new (const gchar *name, NmbPad *target);
NmbPad *nmb_ghost_pad_new_no_target (const gchar *name, NmbPadDirection dir);
NmbPad *nmb_ghost_pad_new_from_template (const gchar *name, NmbPad *target, NmbPadTemplate *templ);
NmbPad *nmb_ghost_pad_new_no_target_from_template (const gchar *name, NmbPadTemplate *templ);

NmbPad *nmb_ghost_pad_get_target (NmbGhostPad *gpad); /* new reference or NULL */
gboolean nmb_ghost_pad_set_target (NmbGhostPad *gpad, NmbPad *newtarget);

G_END_DECLS
