/*
 * Drives a top-level bin's clock, running time, latency and message bus as it changes state. Going
 * up, the bus is opened, a clock is chosen, and base_time and latency are settled before the
 * parent class runs the transition; going down, the elapsed running time is saved and the bus may
 * be flushed after it. start_time carries running time across a pause, and base_time is derived
 * from it on the next way to PLAYING. Seek events and latency messages are passed to the parent
 * class first and adjust the same state afterwards. The fields shared with the public setters are
 * guarded by the object lock.
 */
#include <nmb/pipeline.h>

#include <nmb/bus.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/systemclock.h>

struct _NmbPipelinePrivate {
  gboolean auto_flush_bus;
  // NMB_CLOCK_TIME_NONE means the bin computes the latency; another value is sent to the elements
  // as it stands.
  NmbClockTime latency;
  NmbClockTime last_start_time;
};

// GObject property ids start at 1, so PROP_0 only fills the zero slot.
enum { PROP_0, PROP_DELAY, PROP_AUTO_FLUSH_BUS, PROP_LATENCY };

// Also defines nmb_pipeline_parent_class and nmb_pipeline_get_instance_private, which the code
// below relies on.
G_DEFINE_TYPE_WITH_PRIVATE (NmbPipeline, nmb_pipeline, NMB_TYPE_BIN)

namespace {

using nmb::ObjectLock;

/* The clock a PLAYING pipeline runs on: the fixed one, else one its elements provide, else the
 * system clock. New reference, NULL when the pipeline was told to run without clock. */
NmbClock *choose_clock (NmbPipeline *pipeline)
{
  {
    // The reference is taken under the lock, so a concurrent nmb_pipeline_use_clock or
    // nmb_pipeline_auto_clock cannot release the clock between reading the pointer and taking the
    // reference.
    ObjectLock guard (pipeline);
    // The flag decides, not the pointer: flag set with a null fixed_clock means no clock at all,
    // and must not fall through to the search below.
    if (NMB_OBJECT_FLAG_IS_SET (pipeline, NMB_PIPELINE_FLAG_FIXED_CLOCK))
      return pipeline->fixed_clock ? NMB_CLOCK (nmb_object_ref (pipeline->fixed_clock)) : nullptr;
  }
  NmbClock *clock = nmb_element_provide_clock (NMB_ELEMENT (pipeline));
  return clock ? clock : nmb_system_clock_obtain ();
}

// Steps that the parent's transition depends on go in the first switch, and steps that must follow
// its success go in the second.
NmbStateChangeReturn pipeline_change_state (NmbElement *element, NmbStateChange transition)
{
  auto *pipeline = NMB_PIPELINE (element);
  auto *p = pipeline->priv;
  auto *parent_class = NMB_ELEMENT_CLASS (nmb_pipeline_parent_class);

  switch (transition) {
    case NMB_STATE_CHANGE_NULL_TO_READY: {
      NmbBus *bus = nmb_element_get_bus (element);
      if (bus) {
        // Undoes the flushing left by an earlier READY to NULL. It does not look at
        // auto_flush_bus, so changing that setting in between cannot leave the bus flushing.
        nmb_bus_set_flushing (bus, FALSE);
        nmb_object_unref (bus);
      }
      break;
    }
    case NMB_STATE_CHANGE_READY_TO_PAUSED: {
      {
        ObjectLock guard (pipeline);
        // A start_time of NMB_CLOCK_TIME_NONE turns off running time handling here: it is never
        // reset or updated, and base_time is left as it was set elsewhere.
        if (element->start_time != NMB_CLOCK_TIME_NONE)
          element->start_time = 0;
      }
      NmbClock *clock = choose_clock (pipeline);
      nmb_element_set_clock (element, clock);
      if (clock)
        nmb_object_unref (clock);
      break;
    }
    case NMB_STATE_CHANGE_PAUSED_TO_PLAYING: {
      // The choice is made again because the fixed clock or the provided one may have changed
      // since READY to PAUSED. Both clock and old are owned references, so they stay valid for the
      // comparison and are released separately.
      NmbClock *clock = choose_clock (pipeline);
      NmbClock *old = nmb_element_get_clock (element);
      if (clock != old) {
        nmb_element_set_clock (element, clock);
        if (clock)
          nmb_element_post_message (element, nmb_message_new_new_clock (NMB_OBJECT (element), clock));
      }
      if (old)
        nmb_object_unref (old);
      /* Running time goes on from where PAUSED stopped it. */
      NmbClockTime start_time;
      {
        ObjectLock guard (pipeline);
        start_time = element->start_time;
      }
      if (clock && start_time != NMB_CLOCK_TIME_NONE) {
        NmbClockTime now = nmb_clock_get_time (clock);
        // Chosen so that now - base_time continues from start_time. With now 10 s, start_time 3 s
        // and delay 0, base is 7 s and running time resumes at 3 s; a delay of 1 s makes base 8 s,
        // so 3 s is reached one second later.
        NmbClockTime base = now - start_time + pipeline->delay;
        ObjectLock guard (pipeline);
        element->base_time = static_cast<NmbClockTimeDiff> (base);
      }
      if (clock)
        nmb_object_unref (clock);
      /* The latency is computed on every way to PLAYING, live or not. */
      NmbClockTime latency;
      {
        ObjectLock guard (pipeline);
        latency = p->latency;
      }
      // A latency set by the application replaces the computed one. The event goes straight to the
      // parent's handler, as the seek handling in pipeline_send_event does not concern it.
      if (latency == NMB_CLOCK_TIME_NONE)
        nmb_bin_recalculate_latency (NMB_BIN (pipeline));
      else
        parent_class->send_event (element, nmb_event_new_latency (latency));
      break;
    }
    default:
      break;
  }

  NmbStateChangeReturn ret = parent_class->change_state (element, transition);
  // On failure the second switch is skipped, so start_time and the bus stay untouched. What the
  // first switch did is not rolled back.
  if (ret == NMB_STATE_CHANGE_FAILURE)
    return ret;

  switch (transition) {
    case NMB_STATE_CHANGE_PLAYING_TO_PAUSED: {
      NmbClock *clock = nmb_element_get_clock (element);
      ObjectLock guard (pipeline);
      if (clock && element->start_time != NMB_CLOCK_TIME_NONE) {
        NmbClockTime now = nmb_clock_get_time (clock);
        NmbClockTime base = static_cast<NmbClockTime> (element->base_time);
        // Saves the running time reached. With base 7 s and a pause at 12 s, start_time becomes 5
        // s. A delay can put base ahead of now, and the unsigned subtraction would then wrap to a
        // huge value, hence the clamp to 0.
        element->start_time = now > base ? now - base : 0;
      }
      if (clock)
        nmb_object_unref (clock);
      break;
    }
    // Flushing comes after the parent's transition. The flag is copied out so that the lock is not
    // held during the bus calls.
    case NMB_STATE_CHANGE_READY_TO_NULL: {
      gboolean flush;
      {
        ObjectLock guard (pipeline);
        flush = p->auto_flush_bus;
      }
      if (flush) {
        NmbBus *bus = nmb_element_get_bus (element);
        if (bus) {
          nmb_bus_set_flushing (bus, TRUE);
          nmb_object_unref (bus);
        }
      }
      break;
    }
    default:
      break;
  }
  return ret;
}

gboolean pipeline_send_event (NmbElement *element, NmbEvent *event)
{
  auto *parent_class = NMB_ELEMENT_CLASS (nmb_pipeline_parent_class);
  bool flushing_seek = false;
  // The seek flags are read before the event is handed over, because it is not touched again after
  // the parent's call.
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEEK) {
    NmbSeekFlags flags;
    nmb_event_parse_seek (event, nullptr, nullptr, &flags, nullptr, nullptr, nullptr, nullptr);
    flushing_seek = (flags & NMB_SEEK_FLAG_FLUSH) != 0;
  }
  gboolean res = parent_class->send_event (element, event);
  if (res && flushing_seek) {
    /* After a flush the stream starts over: running time from zero. */
    ObjectLock guard (element);
    // Only a successful flushing seek gets here. When done in PAUSED, the next change to PLAYING
    // computes base_time as now plus delay.
    if (element->start_time != NMB_CLOCK_TIME_NONE)
      element->start_time = 0;
  }
  return res;
}

void pipeline_handle_message (NmbBin *bin, NmbMessage *message)
{
  auto *parent_class = NMB_BIN_CLASS (nmb_pipeline_parent_class);
  // The type is noted first because the message is not used once the parent has handled it.
  const bool latency = NMB_MESSAGE_TYPE (message) == NMB_MESSAGE_LATENCY;
  parent_class->handle_message (bin, message);
  if (latency) {
    /* An element changed its latency: tell the sinks the new total. */
    NmbClockTime fixed;
    {
      ObjectLock guard (bin);
      fixed = NMB_PIPELINE (bin)->priv->latency;
    }
    // With a fixed latency the total does not depend on the elements, so there is nothing to
    // recompute.
    if (fixed == NMB_CLOCK_TIME_NONE)
      nmb_bin_recalculate_latency (bin);
  }
}

} // namespace

// GObject may run dispose more than once; the pointer is cleared along with the reference, so a
// repeat finds nothing to release.
static void nmb_pipeline_dispose (GObject *object)
{
  auto *pipeline = NMB_PIPELINE (object);
  {
    ObjectLock guard (pipeline);
    nmb_object_replace (reinterpret_cast<NmbObject **> (&pipeline->fixed_clock), nullptr);
  }
  G_OBJECT_CLASS (nmb_pipeline_parent_class)->dispose (object);
}

// Goes through the public setters, so properties and direct calls share the same locking and
// argument checks.
static void nmb_pipeline_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *pipeline = NMB_PIPELINE (object);
  switch (prop_id) {
    case PROP_DELAY:
      nmb_pipeline_set_delay (pipeline, g_value_get_uint64 (value));
      break;
    case PROP_AUTO_FLUSH_BUS:
      nmb_pipeline_set_auto_flush_bus (pipeline, g_value_get_boolean (value));
      break;
    case PROP_LATENCY:
      nmb_pipeline_set_latency (pipeline, g_value_get_uint64 (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void nmb_pipeline_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *pipeline = NMB_PIPELINE (object);
  switch (prop_id) {
    case PROP_DELAY:
      g_value_set_uint64 (value, nmb_pipeline_get_delay (pipeline));
      break;
    case PROP_AUTO_FLUSH_BUS:
      g_value_set_boolean (value, nmb_pipeline_get_auto_flush_bus (pipeline));
      break;
    case PROP_LATENCY:
      g_value_set_uint64 (value, nmb_pipeline_get_latency (pipeline));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void nmb_pipeline_class_init (NmbPipelineClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->dispose = nmb_pipeline_dispose;
  gobject_class->set_property = nmb_pipeline_set_property;
  gobject_class->get_property = nmb_pipeline_get_property;
  // G_PARAM_STATIC_STRINGS makes GObject keep the string pointers without copying, so names and
  // descriptions must be literals or otherwise outlive the class. As there is no construct flag,
  // the defaults given below are not applied to new objects and must match nmb_pipeline_init.
  auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property (
      gobject_class, PROP_DELAY,
      g_param_spec_uint64 ("delay", "Delay", "Expected delay needed for elements to spin up to PLAYING in nanoseconds",
                           0, G_MAXUINT64, 0, flags));
  g_object_class_install_property (
      gobject_class, PROP_AUTO_FLUSH_BUS,
      g_param_spec_boolean ("auto-flush-bus", "Auto Flush Bus",
                            "Whether to automatically flush the pipeline's bus when going from READY into NULL state",
                            TRUE, flags));
  g_object_class_install_property (gobject_class, PROP_LATENCY,
                                   g_param_spec_uint64 ("latency", "Latency", "Latency to configure on the pipeline", 0,
                                                        G_MAXUINT64, NMB_CLOCK_TIME_NONE, flags));

  auto *element_class = NMB_ELEMENT_CLASS (klass);
  element_class->change_state = pipeline_change_state;
  element_class->send_event = pipeline_send_event;
  nmb_element_class_set_metadata (element_class, "Pipeline object", "Generic/Bin", "Complete pipeline object",
                                  "Nembra developers");
  NMB_BIN_CLASS (klass)->handle_message = pipeline_handle_message;
}

static void nmb_pipeline_init (NmbPipeline *pipeline)
{
  pipeline->priv = static_cast<NmbPipelinePrivate *> (nmb_pipeline_get_instance_private (pipeline));
  pipeline->priv->auto_flush_bus = TRUE;
  pipeline->priv->latency = NMB_CLOCK_TIME_NONE;
  pipeline->delay = 0;
  pipeline->stream_time = 0;
  NmbBus *bus = nmb_bus_new ();
  nmb_element_set_bus (NMB_ELEMENT (pipeline), bus);
  // Drops only the local reference; the bus stays reachable through the element.
  nmb_object_unref (bus);
}

NmbElement *nmb_pipeline_new (const gchar *name)
{
  return NMB_ELEMENT (g_object_new (NMB_TYPE_PIPELINE, "name", name, nullptr));
}

// The caller owns the returned reference and must unref it, as pipeline_change_state does. The
// result can be null if the element has no bus.
NmbBus *nmb_pipeline_get_bus (NmbPipeline *pipeline)
{
  g_return_val_if_fail (NMB_IS_PIPELINE (pipeline), nullptr);
  return nmb_element_get_bus (NMB_ELEMENT (pipeline));
}

// A null clock is valid and makes the pipeline run without one. Flag and pointer change under one
// lock, so choose_clock sees a matching pair. The element's current clock is kept until the next
// state change that chooses one.
void nmb_pipeline_use_clock (NmbPipeline *pipeline, NmbClock *clock)
{
  g_return_if_fail (NMB_IS_PIPELINE (pipeline));
  ObjectLock guard (pipeline);
  NMB_OBJECT_FLAG_SET (pipeline, NMB_PIPELINE_FLAG_FIXED_CLOCK);
  nmb_object_replace (reinterpret_cast<NmbObject **> (&pipeline->fixed_clock), NMB_OBJECT_CAST (clock));
}

// Unlike nmb_pipeline_use_clock alone, this also hands the clock to the element at once. The fixed
// choice remains even when the element's call returns FALSE.
gboolean nmb_pipeline_set_clock (NmbPipeline *pipeline, NmbClock *clock)
{
  g_return_val_if_fail (NMB_IS_PIPELINE (pipeline), FALSE);
  nmb_pipeline_use_clock (pipeline, clock);
  return nmb_element_set_clock (NMB_ELEMENT (pipeline), clock);
}

// Before a clock has been set, returns the one that would be chosen now, without storing it. The
// caller owns the reference; null means a fixed choice of no clock.
NmbClock *nmb_pipeline_get_clock (NmbPipeline *pipeline)
{
  g_return_val_if_fail (NMB_IS_PIPELINE (pipeline), nullptr);
  NmbClock *clock = nmb_element_get_clock (NMB_ELEMENT (pipeline));
  return clock ? clock : choose_clock (pipeline);
}

NmbClock *nmb_pipeline_get_pipeline_clock (NmbPipeline *pipeline)
{
  return nmb_pipeline_get_clock (pipeline);
}

// The current clock stays in use until the next change to PAUSED from READY, or to PLAYING, picks
// again.
void nmb_pipeline_auto_clock (NmbPipeline *pipeline)
{
  g_return_if_fail (NMB_IS_PIPELINE (pipeline));
  ObjectLock guard (pipeline);
  NMB_OBJECT_FLAG_UNSET (pipeline, NMB_PIPELINE_FLAG_FIXED_CLOCK);
  nmb_object_replace (reinterpret_cast<NmbObject **> (&pipeline->fixed_clock), nullptr);
}

void nmb_pipeline_set_delay (NmbPipeline *pipeline, NmbClockTime delay)
{
  g_return_if_fail (NMB_IS_PIPELINE (pipeline));
  // The delay is added into base_time, so the "none" marker cannot be accepted as a number. A new
  // delay counts from the next change to PLAYING.
  g_return_if_fail (delay != NMB_CLOCK_TIME_NONE);
  ObjectLock guard (pipeline);
  pipeline->delay = delay;
}

NmbClockTime nmb_pipeline_get_delay (NmbPipeline *pipeline)
{
  g_return_val_if_fail (NMB_IS_PIPELINE (pipeline), 0);
  ObjectLock guard (pipeline);
  return pipeline->delay;
}

// Only stores the value: it is sent out on the next change to PLAYING. Passing NMB_CLOCK_TIME_NONE
// returns to the computed latency.
void nmb_pipeline_set_latency (NmbPipeline *pipeline, NmbClockTime latency)
{
  g_return_if_fail (NMB_IS_PIPELINE (pipeline));
  ObjectLock guard (pipeline);
  pipeline->priv->latency = latency;
}

NmbClockTime nmb_pipeline_get_latency (NmbPipeline *pipeline)
{
  g_return_val_if_fail (NMB_IS_PIPELINE (pipeline), NMB_CLOCK_TIME_NONE);
  ObjectLock guard (pipeline);
  return pipeline->priv->latency;
}

// Consulted only on READY to NULL, so it can be changed at any time before that.
void nmb_pipeline_set_auto_flush_bus (NmbPipeline *pipeline, gboolean auto_flush)
{
  g_return_if_fail (NMB_IS_PIPELINE (pipeline));
  ObjectLock guard (pipeline);
  pipeline->priv->auto_flush_bus = auto_flush;
}

gboolean nmb_pipeline_get_auto_flush_bus (NmbPipeline *pipeline)
{
  g_return_val_if_fail (NMB_IS_PIPELINE (pipeline), FALSE);
  ObjectLock guard (pipeline);
  return pipeline->priv->auto_flush_bus;
}
