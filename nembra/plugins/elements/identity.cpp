// "identity": passes data through unchanged. "error-after" makes it fail with an ERROR after
// that many buffers, "drop-probability" (controllable) drops buffers at random with a fixed
// seed, "signal-handoffs" emits "handoff" for each buffer, "sleep-time" delays each buffer.
// Before each buffer its controlled properties take their values at the buffer's stream time.
#include "elements.h"

#include <nmb/buffer.h>
#include <nmb/controller/objectcontrol.h>
#include <nmb/element.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/paramspecs.h>
#include <nmb/segment.h>

#include <atomic>

// The atomics are held by pointer because GObject allocates the instance as plain zeroed memory
// and runs no C++ constructors; init creates them and finalize deletes them. rand is used under
// the object lock too, as streaming and a state change both reach it.
struct NmbIdentity {
  NmbElement parent;
  NmbPad *sinkpad;
  NmbPad *srcpad;
  gint error_after;
  std::atomic<gdouble> *drop_probability; // a control binding writes it from the streaming thread
  gboolean signal_handoffs;
  guint sleep_time;
  std::atomic<gint> *buffers; // count since READY->PAUSED
  GRand *rand;
  NmbSegment segment; // the current segment, with the object lock
};
struct NmbIdentityClass {
  NmbElementClass parent_class;
};

G_DEFINE_TYPE (NmbIdentity, nmb_identity, NMB_TYPE_ELEMENT)
#define IDENTITY(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), nmb_identity_get_type (), NmbIdentity))

enum { PROP_0, PROP_ERROR_AFTER, PROP_DROP_PROBABILITY, PROP_SIGNAL_HANDOFFS, PROP_SLEEP_TIME };
// LAST_SIGNAL is no signal: it gives the length of the array, so new signals go before it.
enum { SIGNAL_HANDOFF, LAST_SIGNAL };
static guint signals[LAST_SIGNAL];

static NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");
static NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");

// Controlled properties follow the stream time of the buffer's start.
static void sync_controlled_values (NmbIdentity *self, NmbBuffer *buffer)
{
  // The cheap tests come first, as this runs for every buffer. Without a time stamp there is no
  // stream time to sync to, and without an active binding nothing would change.
  if (!NMB_BUFFER_PTS_IS_VALID (buffer) || !nmb_object_has_active_control_bindings (NMB_OBJECT (self)))
    return;
  NMB_OBJECT_LOCK (self);
  // A segment in another format, such as BYTES, cannot place a time stamp, so it gives NONE and
  // the properties keep their values.
  NmbClockTime stream_time = self->segment.format == NMB_FORMAT_TIME
                                 ? nmb_segment_to_stream_time (&self->segment, NMB_FORMAT_TIME, NMB_BUFFER_PTS (buffer))
                                 : NMB_CLOCK_TIME_NONE;
  // Released before the sync, which sets properties on this same object.
  NMB_OBJECT_UNLOCK (self);
  if (NMB_CLOCK_TIME_IS_VALID (stream_time))
    nmb_object_sync_values (NMB_OBJECT (self), stream_time);
}

// Notes the segment that sync_controlled_values needs, then passes the event on in every case. A
// flush stop puts the segment back to a fresh TIME one, so that buffers after it are not placed by
// the segment from before the flush.
static gboolean identity_sink_event (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  auto *self = IDENTITY (parent);
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEGMENT) {
    const NmbSegment *segment = nullptr;
    nmb_event_parse_segment (event, &segment);
    NMB_OBJECT_LOCK (self);
    if (segment)
      nmb_segment_copy_into (segment, &self->segment);
    NMB_OBJECT_UNLOCK (self);
  } else if (NMB_EVENT_TYPE (event) == NMB_EVENT_FLUSH_STOP) {
    NMB_OBJECT_LOCK (self);
    nmb_segment_init (&self->segment, NMB_FORMAT_TIME);
    NMB_OBJECT_UNLOCK (self);
  }
  return nmb_pad_event_default (pad, parent, event);
}

// Owns the buffer and gives it up exactly once on each path: released on failure or drop,
// otherwise handed to nmb_pad_push. Controlled values are synced first, so that a drop probability
// set for this buffer's time already applies to it.
static NmbFlowReturn identity_chain (NmbPad *, NmbObject *parent, NmbBuffer *buffer)
{
  auto *self = reinterpret_cast<NmbIdentity *> (parent); // the pad's parent: no check per buffer
  sync_controlled_values (self, buffer);
  // fetch_add returns the old value, so the first buffer after the reset gets n = 1. Buffers
  // dropped further down are counted too. Relaxed order is enough because no other data depends on
  // the counter.
  gint n = self->buffers->fetch_add (1, std::memory_order_relaxed) + 1;
  gint error_after = g_atomic_int_get (&self->error_after);
  // With error-after at 3, buffers 1 to 3 go on and the fourth fails; 0 fails the first one, and
  // the default of -1 turns the test off. The count keeps rising, so any buffer sent after the
  // failure fails as well.
  if (error_after >= 0 && n > error_after) {
    nmb_buffer_unref (buffer);
    nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_CORE_ERROR, NMB_CORE_ERROR_FAILED,
                              g_strdup ("Failed after iterations as requested."), nullptr, __FILE__, G_STRFUNC,
                              __LINE__);
    return NMB_FLOW_ERROR;
  }
  // Read once into a local, so that the test and the comparison use the same value even if the
  // property changes in between.
  gdouble drop_probability = *self->drop_probability;
  if (drop_probability > 0.0) {
    NMB_OBJECT_LOCK (self);
    // g_rand_double gives a number from 0 up to but not including 1, so a probability of 1.0 drops
    // every buffer and 0.25 about one in four. A GRand must not be used by two threads at once,
    // and identity_change_state reseeds it under the same lock.
    bool drop = g_rand_double (self->rand) < drop_probability;
    NMB_OBJECT_UNLOCK (self);
    if (drop) {
      nmb_buffer_unref (buffer);
      // A dropped buffer counts as a success, so upstream carries on.
      return NMB_FLOW_OK;
    }
  }
  // Emitted with the object lock released, so a handler may set properties that take it. Buffers
  // that failed or were dropped above do not get a signal.
  if (self->signal_handoffs)
    g_signal_emit (self, signals[SIGNAL_HANDOFF], 0, buffer);
  // The sleep holds up the streaming thread itself, and with it upstream: 20000 delays each buffer
  // by 20 ms.
  if (self->sleep_time)
    g_usleep (self->sleep_time);
  return nmb_pad_push (self->srcpad, buffer);
}

static NmbStateChangeReturn identity_change_state (NmbElement *element, NmbStateChange transition)
{
  auto *self = IDENTITY (element);
  // Done before the base class runs the transition, so the count, seed and segment are fresh when
  // it takes effect. The fixed seed makes each run drop the same buffers for the same input and
  // settings. Going from PAUSED to PLAYING resets nothing.
  if (transition == NMB_STATE_CHANGE_READY_TO_PAUSED) {
    self->buffers->store (0);
    NMB_OBJECT_LOCK (self);
    g_rand_set_seed (self->rand, 0);
    nmb_segment_init (&self->segment, NMB_FORMAT_TIME);
    NMB_OBJECT_UNLOCK (self);
  }
  return NMB_ELEMENT_CLASS (nmb_identity_parent_class)->change_state (element, transition);
}

static void identity_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  auto *self = IDENTITY (object);
  switch (id) {
    case PROP_ERROR_AFTER:
      // Atomic because identity_chain reads the value without taking the object lock.
      g_atomic_int_set (&self->error_after, g_value_get_int (value));
      break;
    // The property is a float but the field a double, hence the cast back in
    // identity_get_property.
    case PROP_DROP_PROBABILITY:
      *self->drop_probability = g_value_get_float (value);
      break;
    case PROP_SIGNAL_HANDOFFS:
      self->signal_handoffs = g_value_get_boolean (value);
      break;
    case PROP_SLEEP_TIME:
      self->sleep_time = g_value_get_uint (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

static void identity_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *self = IDENTITY (object);
  switch (id) {
    case PROP_ERROR_AFTER:
      g_value_set_int (value, g_atomic_int_get (&self->error_after));
      break;
    case PROP_DROP_PROBABILITY:
      g_value_set_float (value, (gfloat)*self->drop_probability);
      break;
    case PROP_SIGNAL_HANDOFFS:
      g_value_set_boolean (value, self->signal_handoffs);
      break;
    case PROP_SLEEP_TIME:
      g_value_set_uint (value, self->sleep_time);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

static void identity_finalize (GObject *object)
{
  auto *self = IDENTITY (object);
  // The streaming code uses these without a null check, so they may go only here, when no
  // reference to the element is left.
  delete self->buffers;
  delete self->drop_probability;
  g_rand_free (self->rand);
  G_OBJECT_CLASS (nmb_identity_parent_class)->finalize (object);
}

static void nmb_identity_class_init (NmbIdentityClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = identity_set_property;
  object_class->get_property = identity_get_property;
  object_class->finalize = identity_finalize;
  auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // The lower bound of -1 leaves room for "off"; GObject keeps values set through the property
  // within these ranges.
  g_object_class_install_property (
      object_class, PROP_ERROR_AFTER,
      g_param_spec_int ("error-after", "Error After", "Error after N buffers", -1, G_MAXINT, -1, flags));
  g_object_class_install_property (object_class, PROP_DROP_PROBABILITY,
                                   g_param_spec_float ("drop-probability", "Drop Probability",
                                                       "The Probability a buffer is dropped", 0.0f, 1.0f, 0.0f,
                                                       static_cast<GParamFlags> (flags | NMB_PARAM_CONTROLLABLE)));
  g_object_class_install_property (object_class, PROP_SIGNAL_HANDOFFS,
                                   g_param_spec_boolean ("signal-handoffs", "Signal handoffs",
                                                         "Send a signal before pushing the buffer", TRUE, flags));
  g_object_class_install_property (object_class, PROP_SLEEP_TIME,
                                   g_param_spec_uint ("sleep-time", "Sleep time",
                                                      "Microseconds to sleep between processing", 0, G_MAXUINT, 0,
                                                      flags));
  // The class offset of 0 means there is no default handler, so only connected callbacks run. They
  // get the buffer as their one argument and return nothing.
  signals[SIGNAL_HANDOFF] = g_signal_new ("handoff", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                          nullptr, G_TYPE_NONE, 1, NMB_TYPE_BUFFER);
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  element_class->change_state = identity_change_state;
  nmb_element_class_set_metadata (element_class, "Identity", "Generic", "Pass data without modification",
                                  "The Nembra team");
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  nmb_element_class_add_static_pad_template (element_class, &src_template);
}

static void nmb_identity_init (NmbIdentity *self)
{
  // GObject does not apply the defaults of these properties to a new object by itself, so they are
  // repeated here and must match those in class_init. sleep_time is left out because the zeroed
  // instance already holds its default of 0.
  self->error_after = -1;
  self->signal_handoffs = TRUE;
  self->buffers = new std::atomic<gint> (0);
  self->drop_probability = new std::atomic<gdouble> (0.0);
  nmb_segment_init (&self->segment, NMB_FORMAT_TIME);
  // The generator must exist before the first state change, which only reseeds it.
  self->rand = g_rand_new_with_seed (0);
  self->sinkpad = nmb_pad_new_from_static_template (&sink_template, "sink");
  // The sink pad does the work through these two functions; the source pad gets none here and is
  // used by identity_chain to push.
  nmb_pad_set_chain_function_full (self->sinkpad, identity_chain, nullptr, nullptr);
  nmb_pad_set_event_function_full (self->sinkpad, identity_sink_event, nullptr, nullptr);
  // Events, caps and allocation go straight through, as the same objects.
  NMB_OBJECT_FLAG_SET (self->sinkpad,
                       NMB_PAD_FLAG_PROXY_CAPS | NMB_PAD_FLAG_PROXY_ALLOCATION | NMB_PAD_FLAG_PROXY_SCHEDULING);
  nmb_element_add_pad (NMB_ELEMENT (self), self->sinkpad);
  self->srcpad = nmb_pad_new_from_static_template (&src_template, "src");
  NMB_OBJECT_FLAG_SET (self->srcpad,
                       NMB_PAD_FLAG_PROXY_CAPS | NMB_PAD_FLAG_PROXY_ALLOCATION | NMB_PAD_FLAG_PROXY_SCHEDULING);
  nmb_element_add_pad (NMB_ELEMENT (self), self->srcpad);
}
