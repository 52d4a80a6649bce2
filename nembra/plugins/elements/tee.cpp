// "tee": every buffer and event of the sink pad goes to every request pad "src_%u". The flow
// result is OK when any branch took the buffer, NOT_LINKED only when none is linked (unless
// "allow-not-linked"), and the first fatal result otherwise.
#include "elements.h"

#include <nmb/buffer.h>
#include <nmb/element.h>
#include <nmb/event.h>

#include <string>
#include <vector>

// Copies one input stream to a changing set of output pads. A buffer arriving on the sink pad
// enters tee_chain, which takes a referenced snapshot of the source pads, pushes the same buffer
// to them one after another and folds their flow results into one. Pads may be requested or
// released meanwhile, so the snapshot and the name counter are handled under the object lock,
// while the pushing itself runs outside it.
struct NmbTee {
  NmbElement parent;
  NmbPad *sinkpad;
  // Number for the next automatically named source pad, guarded by the object lock. It starts at 0
  // because GObject zero-fills instances, and releasing a pad does not give its number back.
  guint next_pad;
  gboolean allow_not_linked;
};
struct NmbTeeClass {
  NmbElementClass parent_class;
};

G_DEFINE_TYPE (NmbTee, nmb_tee, NMB_TYPE_ELEMENT)
#define TEE(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), nmb_tee_get_type (), NmbTee))

enum { PROP_0, PROP_ALLOW_NOT_LINKED, PROP_NUM_SRC_PADS };

static NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");
static NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src_%u", NMB_PAD_SRC, NMB_PAD_REQUEST, "ANY");

// Returns the current source pads with a reference held on each, so a pad released during the push
// loop stays valid. The caller must drop these references.
static std::vector<NmbPad *> src_pads (NmbTee *tee)
{
  std::vector<NmbPad *> pads;
  NMB_OBJECT_LOCK (tee);
  for (GList *l = NMB_ELEMENT (tee)->srcpads; l; l = l->next)
    pads.push_back (NMB_PAD (g_object_ref (l->data)));
  NMB_OBJECT_UNLOCK (tee);
  return pads;
}

// Every pad in the snapshot is tried even after another has failed, so one broken branch does not
// keep the buffer from the rest.
static NmbFlowReturn tee_chain (NmbPad *, NmbObject *parent, NmbBuffer *buffer)
{
  auto *tee = TEE (parent);
  auto pads = src_pads (tee);
  NmbFlowReturn result = NMB_FLOW_NOT_LINKED;
  bool any_ok = false;
  for (auto *pad : pads) {
    // The push consumes a reference, hence a fresh one per branch; the one this function was given
    // is dropped after the loop.
    NmbFlowReturn ret = nmb_pad_push (pad, nmb_buffer_ref (buffer));
    // NOT_LINKED is the starting value: the first other failure replaces it, and from then on a
    // numerically lower code wins.
    if (ret == NMB_FLOW_OK)
      any_ok = true;
    else if (ret != NMB_FLOW_NOT_LINKED && (result == NMB_FLOW_NOT_LINKED || ret < result))
      result = ret;
    g_object_unref (pad);
  }
  nmb_buffer_unref (buffer);
  // A branch that is unlinked or at its end must not stop the others: OK with EOS gives OK, while
  // OK with ERROR still gives ERROR.
  if (any_ok && (result == NMB_FLOW_NOT_LINKED || result == NMB_FLOW_EOS))
    return NMB_FLOW_OK;
  if (result == NMB_FLOW_NOT_LINKED && (tee->allow_not_linked || pads.empty ()))
    return tee->allow_not_linked ? NMB_FLOW_OK : NMB_FLOW_NOT_LINKED;
  return any_ok && result == NMB_FLOW_FLUSHING ? NMB_FLOW_OK : result;
}

static NmbPad *tee_request_new_pad (NmbElement *element, NmbPadTemplate *templ, const gchar *name, const NmbCaps *)
{
  auto *tee = TEE (element);
  std::string padname;
  NMB_OBJECT_LOCK (tee);
  if (name) {
    padname = name;
  } else {
    // Read and raised under the lock, so two simultaneous requests without a name get different
    // numbers, such as src_0 and src_1.
    padname = "src_" + std::to_string (tee->next_pad++);
  }
  NMB_OBJECT_UNLOCK (tee);
  NmbPad *pad = nmb_pad_new_from_template (templ, padname.c_str ());
  NMB_OBJECT_FLAG_SET (pad, NMB_PAD_FLAG_PROXY_CAPS | NMB_PAD_FLAG_PROXY_ALLOCATION);
  // A branch added while streaming starts with the sticky events (stream-start, caps, segment).
  if (NMB_STATE (element) >= NMB_STATE_PAUSED || NMB_STATE_PENDING (element) >= NMB_STATE_PAUSED)
    nmb_pad_set_active (pad, TRUE);
  if (!nmb_element_add_pad (element, pad))
    return nullptr;
  return pad;
}

static void tee_release_pad (NmbElement *element, NmbPad *pad)
{
  // A tee_chain in progress may still have this pad in its snapshot; its own reference keeps the
  // pad alive past the removal.
  nmb_pad_set_active (pad, FALSE);
  nmb_element_remove_pad (element, pad);
}

static void tee_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  if (id == PROP_ALLOW_NOT_LINKED)
    TEE (object)->allow_not_linked = g_value_get_boolean (value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
}

static void tee_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *tee = TEE (object);
  if (id == PROP_ALLOW_NOT_LINKED) {
    g_value_set_boolean (value, tee->allow_not_linked);
  } else if (id == PROP_NUM_SRC_PADS) {
    NMB_OBJECT_LOCK (tee);
    g_value_set_int (value, NMB_ELEMENT (tee)->numsrcpads);
    NMB_OBJECT_UNLOCK (tee);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

static void nmb_tee_class_init (NmbTeeClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = tee_set_property;
  object_class->get_property = tee_get_property;
  g_object_class_install_property (
      object_class, PROP_ALLOW_NOT_LINKED,
      g_param_spec_boolean ("allow-not-linked", "Allow not linked",
                            "Return OK even if there are no source pads or they are all unlinked", FALSE,
                            static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (
      object_class, PROP_NUM_SRC_PADS,
      g_param_spec_int ("num-src-pads", "Num Src Pads", "The number of source pads", 0, G_MAXINT, 0,
                        static_cast<GParamFlags> (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  element_class->request_new_pad = tee_request_new_pad;
  element_class->release_pad = tee_release_pad;
  nmb_element_class_set_metadata (element_class, "Tee pipe fitting", "Generic", "1-to-N pipe fitting",
                                  "The Nembra team");
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  nmb_element_class_add_static_pad_template (element_class, &src_template);
}

static void nmb_tee_init (NmbTee *tee)
{
  tee->sinkpad = nmb_pad_new_from_static_template (&sink_template, "sink");
  // Only the chain function is replaced here; no event or query handler is set on this pad.
  nmb_pad_set_chain_function_full (tee->sinkpad, tee_chain, nullptr, nullptr);
  NMB_OBJECT_FLAG_SET (tee->sinkpad, NMB_PAD_FLAG_PROXY_CAPS | NMB_PAD_FLAG_PROXY_ALLOCATION);
  nmb_element_add_pad (NMB_ELEMENT (tee), tee->sinkpad);
}
