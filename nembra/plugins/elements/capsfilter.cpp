// "capsfilter": passes data through and restricts what may flow to "caps" (ANY by default):
// caps queries answer the intersection with the filter, caps outside it are refused.
#include "elements.h"

#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/element.h>
#include <nmb/event.h>
#include <nmb/query.h>

// Applies one set of caps to negotiation only: buffers go from the sink pad to the source pad
// unexamined. The filter acts in two places, the query handler shared by both pads and the handler
// for events arriving at the sink pad. Both work on a reference of their own from get_filter,
// since the application may replace the caps through the property while data flows. Setting the
// property swaps the caps and marks the source pad for reconfiguration.
struct NmbCapsFilter {
  NmbElement parent;
  NmbPad *sinkpad;
  NmbPad *srcpad;
  // Not NULL between init and finalize: init installs ANY and the property setter turns NULL into
  // ANY, so readers take a reference without checking.
  NmbCaps *filter; // under the object lock
};
struct NmbCapsFilterClass {
  NmbElementClass parent_class;
};

G_DEFINE_TYPE (NmbCapsFilter, nmb_caps_filter, NMB_TYPE_ELEMENT)
#define CAPS_FILTER(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), nmb_caps_filter_get_type (), NmbCapsFilter))

enum { PROP_0, PROP_CAPS };

static NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");
static NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");

// Returns a new reference that the caller must unref. It is taken under the lock because the
// property setter may swap the caps and release the old ones at the same moment.
static NmbCaps *get_filter (NmbCapsFilter *self)
{
  NMB_OBJECT_LOCK (self);
  NmbCaps *caps = nmb_caps_ref (self->filter);
  NMB_OBJECT_UNLOCK (self);
  return caps;
}

static NmbFlowReturn caps_filter_chain (NmbPad *, NmbObject *parent, NmbBuffer *buffer)
{
  return nmb_pad_push (CAPS_FILTER (parent)->srcpad, buffer);
}

// Serves both pads: the question goes on through the pad on the opposite side from the one asked.
static gboolean caps_filter_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  auto *self = CAPS_FILTER (parent);
  NmbPad *other = pad == self->sinkpad ? self->srcpad : self->sinkpad;
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_CAPS: {
      NmbCaps *query_filter = nullptr;
      nmb_query_parse_caps (query, &query_filter);
      NmbCaps *filter = get_filter (self);
      // When the query brings no filter, the element's own caps alone narrow what the peer is
      // asked.
      NmbCaps *wanted = query_filter ? nmb_caps_intersect (query_filter, filter) : nmb_caps_ref (filter);
      NmbCaps *peer = nmb_pad_peer_query_caps (other, wanted);
      // Intersecting again keeps the answer inside the filter even if the peer's is wider: widths
      // 1 to 1000 from the peer and a filter of width 320 leave 320.
      NmbCaps *result = nmb_caps_intersect (peer, filter);
      nmb_query_set_caps_result (query, result);
      nmb_caps_unref (result);
      nmb_caps_unref (peer);
      nmb_caps_unref (wanted);
      nmb_caps_unref (filter);
      return TRUE;
    }
    case NMB_QUERY_ACCEPT_CAPS: {
      NmbCaps *caps = nullptr;
      nmb_query_parse_accept_caps (query, &caps);
      NmbCaps *filter = get_filter (self);
      // The order matters: NULL caps stop at the first test, and the peer is asked only about caps
      // that overlap the filter.
      gboolean ok = caps && nmb_caps_can_intersect (caps, filter) && nmb_pad_peer_query_accept_caps (other, caps);
      nmb_caps_unref (filter);
      nmb_query_set_accept_caps_result (query, ok);
      // TRUE means the query was answered; a refusal travels in the result set above.
      return TRUE;
    }
    default:
      return nmb_pad_query_default (pad, parent, query);
  }
}

static gboolean caps_filter_sink_event (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  auto *self = CAPS_FILTER (parent);
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_CAPS) {
    NmbCaps *caps = nullptr;
    nmb_event_parse_caps (event, &caps);
    NmbCaps *filter = get_filter (self);
    bool ok = caps && nmb_caps_can_intersect (caps, filter);
    nmb_caps_unref (filter);
    if (!ok) {
      // The handler owns the event, so a refused one is released here and does not reach the
      // source pad.
      nmb_event_unref (event);
      return FALSE;
    }
  }
  return nmb_pad_event_default (pad, parent, event);
}

static void caps_filter_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  auto *self = CAPS_FILTER (object);
  if (id != PROP_CAPS) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
    return;
  }
  auto *caps = static_cast<NmbCaps *> (g_value_get_boxed (value));
  NmbCaps *fresh = caps ? nmb_caps_ref (caps) : nmb_caps_new_any ();
  NMB_OBJECT_LOCK (self);
  NmbCaps *old = std::exchange (self->filter, fresh);
  NMB_OBJECT_UNLOCK (self);
  // Released after unlocking; a reader that took its reference earlier keeps the old caps alive.
  nmb_caps_unref (old);
  // Upstream renegotiates against the new filter.
  nmb_pad_mark_reconfigure (self->srcpad);
}

static void caps_filter_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  if (id != PROP_CAPS) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
    return;
  }
  NmbCaps *caps = get_filter (CAPS_FILTER (object));
  // The value takes over the reference from get_filter, so there is no unref here.
  g_value_take_boxed (value, caps);
}

static void caps_filter_finalize (GObject *object)
{
  nmb_caps_unref (CAPS_FILTER (object)->filter);
  G_OBJECT_CLASS (nmb_caps_filter_parent_class)->finalize (object);
}

static void nmb_caps_filter_class_init (NmbCapsFilterClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = caps_filter_set_property;
  object_class->get_property = caps_filter_get_property;
  object_class->finalize = caps_filter_finalize;
  g_object_class_install_property (
      object_class, PROP_CAPS,
      g_param_spec_boxed ("caps", "Filter caps", "Restrict the possible allowed capabilities (NULL means ANY)",
                          NMB_TYPE_CAPS, static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_set_metadata (element_class, "CapsFilter", "Generic",
                                  "Pass data without modification, limiting formats", "The Nembra team");
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  nmb_element_class_add_static_pad_template (element_class, &src_template);
}

static void nmb_caps_filter_init (NmbCapsFilter *self)
{
  // Set before the pads exist, so their handlers find caps to take a reference on.
  self->filter = nmb_caps_new_any ();
  self->sinkpad = nmb_pad_new_from_static_template (&sink_template, "sink");
  nmb_pad_set_chain_function_full (self->sinkpad, caps_filter_chain, nullptr, nullptr);
  nmb_pad_set_event_function_full (self->sinkpad, caps_filter_sink_event, nullptr, nullptr);
  nmb_pad_set_query_function_full (self->sinkpad, caps_filter_query, nullptr, nullptr);
  NMB_OBJECT_FLAG_SET (self->sinkpad, NMB_PAD_FLAG_PROXY_ALLOCATION);
  nmb_element_add_pad (NMB_ELEMENT (self), self->sinkpad);
  self->srcpad = nmb_pad_new_from_static_template (&src_template, "src");
  nmb_pad_set_query_function_full (self->srcpad, caps_filter_query, nullptr, nullptr);
  NMB_OBJECT_FLAG_SET (self->srcpad, NMB_PAD_FLAG_PROXY_ALLOCATION);
  nmb_element_add_pad (NMB_ELEMENT (self), self->srcpad);
}
