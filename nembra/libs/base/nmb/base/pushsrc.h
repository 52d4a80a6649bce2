/* NmbPushSrc: a base source whose subclass makes whole buffers without offsets (create, or alloc
 * and fill). */
#pragma once

#include <glib-object.h>
#include <nmb/base/basesrc.h>

G_BEGIN_DECLS

#define NMB_TYPE_PUSH_SRC (nmb_push_src_get_type ())
#define NMB_PUSH_SRC(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_PUSH_SRC, NmbPushSrc))
#define NMB_IS_PUSH_SRC(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_PUSH_SRC))
#define NMB_PUSH_SRC_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_PUSH_SRC, NmbPushSrcClass))
#define NMB_PUSH_SRC_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_PUSH_SRC, NmbPushSrcClass))

typedef struct _NmbPushSrc NmbPushSrc;
typedef struct _NmbPushSrcClass NmbPushSrcClass;

struct _NmbPushSrc {
  NmbBaseSrc parent;
  /*< private >*/
  gpointer _nmb_reserved[4];
};

struct _NmbPushSrcClass {
  NmbBaseSrcClass parent_class;
  NmbFlowReturn (*create) (NmbPushSrc *src, NmbBuffer **buf);
  /* Default: a buffer of the source's blocksize. */
  NmbFlowReturn (*alloc) (NmbPushSrc *src, NmbBuffer **buf);
  NmbFlowReturn (*fill) (NmbPushSrc *src, NmbBuffer *buf);
  /*< private >*/
  gpointer _nmb_reserved[4];
};

GType nmb_push_src_get_type (void);

G_END_DECLS
