/* NmbBaseTransform: the base of one-in, one-out filters. Caps queries on either pad are answered
 * from the other side's peer through transform_caps, caps events are negotiated into output
 * caps, and buffers are transformed in place, into a new output buffer (with timestamps, flags
 * and metas copied), or passed through untouched. Before each buffer, controlled properties take
 * their values at the buffer's stream time. Events other than caps go on as the same event
 * objects. */
#pragma once

#include <glib-object.h>
#include <nmb/element.h>
#include <nmb/segment.h>

G_BEGIN_DECLS

#define NMB_TYPE_BASE_TRANSFORM (nmb_base_transform_get_type ())
#define NMB_BASE_TRANSFORM(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_BASE_TRANSFORM, NmbBaseTransform))
#define NMB_IS_BASE_TRANSFORM(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_BASE_TRANSFORM))
#define NMB_BASE_TRANSFORM_CLASS(klass)                                                                                \
  (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_BASE_TRANSFORM, NmbBaseTransformClass))
#define NMB_BASE_TRANSFORM_GET_CLASS(obj)                                                                              \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_BASE_TRANSFORM, NmbBaseTransformClass))
#define NMB_BASE_TRANSFORM_SINK_PAD(obj) (((NmbBaseTransform *)(obj))->sinkpad)
#define NMB_BASE_TRANSFORM_SRC_PAD(obj) (((NmbBaseTransform *)(obj))->srcpad)

typedef struct _NmbBaseTransform NmbBaseTransform;
typedef struct _NmbBaseTransformClass NmbBaseTransformClass;
typedef struct _NmbBaseTransformPrivate NmbBaseTransformPrivate;

struct _NmbBaseTransform {
  NmbElement element;
  NmbPad *sinkpad;
  NmbPad *srcpad;
  /* The input segment, with the stream lock. */
  gboolean have_segment;
  NmbSegment segment;
  /*< private >*/
  NmbBaseTransformPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbBaseTransformClass {
  NmbElementClass element_class;
  /* Go passthrough when input and output caps are equal. */
  gboolean passthrough_on_same_caps;
  /* Call transform_ip also on passthrough buffers (read-only use). */
  gboolean transform_ip_on_passthrough;
  /* Caps on the other side for caps on the `direction` side; default: the same caps. */
  NmbCaps *(*transform_caps) (NmbBaseTransform *trans, NmbPadDirection direction, NmbCaps *caps, NmbCaps *filter);
  /* Default: nmb_caps_fixate of othercaps (consumed, result returned). */
  NmbCaps *(*fixate_caps) (NmbBaseTransform *trans, NmbPadDirection direction, NmbCaps *caps, NmbCaps *othercaps);
  gboolean (*set_caps) (NmbBaseTransform *trans, NmbCaps *incaps, NmbCaps *outcaps);
  gboolean (*query) (NmbBaseTransform *trans, NmbPadDirection direction, NmbQuery *query);
  gboolean (*propose_allocation) (NmbBaseTransform *trans, NmbQuery *decide_query, NmbQuery *query);
  gboolean (*start) (NmbBaseTransform *trans);
  gboolean (*stop) (NmbBaseTransform *trans);
  /* Subclasses chain up to forward the event. */
  gboolean (*sink_event) (NmbBaseTransform *trans, NmbEvent *event);
  gboolean (*src_event) (NmbBaseTransform *trans, NmbEvent *event);
  /* Default: a new buffer of the input's size with its metadata copied. */
  NmbFlowReturn (*prepare_output_buffer) (NmbBaseTransform *trans, NmbBuffer *input, NmbBuffer **outbuf);
  NmbFlowReturn (*transform) (NmbBaseTransform *trans, NmbBuffer *inbuf, NmbBuffer *outbuf);
  NmbFlowReturn (*transform_ip) (NmbBaseTransform *trans, NmbBuffer *buf);
  /*< private >*/
  gpointer _nmb_reserved[8];
};

GType nmb_base_transform_get_type (void);

void nmb_base_transform_set_passthrough (NmbBaseTransform *trans, gboolean passthrough);
gboolean nmb_base_transform_is_passthrough (NmbBaseTransform *trans);
void nmb_base_transform_set_in_place (NmbBaseTransform *trans, gboolean in_place);
gboolean nmb_base_transform_is_in_place (NmbBaseTransform *trans);

G_END_DECLS
