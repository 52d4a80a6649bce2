/*
 * Takes buffers on one pad, times them against the clock and hands them to the subclass's preroll
 * and render hooks. A buffer runs from sink_chain through wait_until, which calls preroll_wait and
 * then sleeps on the clock; EOS takes the same path without a buffer. State changes and flushes
 * steer the streaming thread through flags in the private struct, waking it by the condition
 * variable or by unscheduling its clock wait. The lock is dropped around hooks, clock waits and
 * messages, so the flags are tested again afterwards.
 */
#include "streamsink.h"

#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/clock.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/query.h>

#include <condition_variable>
#include <mutex>

struct _NmbStreamSinkPrivate {
  gboolean sync = TRUE;
  gboolean async = TRUE;
  gboolean qos = FALSE;
  gint64 max_lateness = -1;

  // All under `lock`; `cond` wakes the streaming thread blocked in preroll.
  std::mutex lock;  // pthread-based: visible to thread checkers
  std::condition_variable cond;
  bool flushing = false;
  bool playing = false;
  bool eos = false;
  // While set, later buffers skip the preroll hook and only block until PLAYING. A flush start in
  // PAUSED or above clears it, so that the next buffer prerolls anew.
  bool have_preroll = false;
  bool commit_pending = false;  // an asynchronous state change waits for the preroll
  // The wait in progress, or null. wait_until owns the reference; other threads may only
  // unschedule it, and only under the lock.
  NmbClockID clock_id = nullptr;
  NmbSegment segment{};
  NmbClockTime last_position = NMB_CLOCK_TIME_NONE;
};

enum { PROP_0, PROP_SYNC, PROP_ASYNC, PROP_QOS, PROP_MAX_LATENESS };

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE(NmbStreamSink, nmb_stream_sink, NMB_TYPE_ELEMENT)

static NmbStaticPadTemplate default_sink_template =
    NMB_STATIC_PAD_TEMPLATE("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");

namespace {

// Scope guard, so that a return, break or continue out of a locked block still unlocks.
struct Locked {
  explicit Locked(NmbStreamSinkPrivate *p) : m(&p->lock) { m->lock(); }
  ~Locked() { m->unlock(); }
  std::mutex *m;
};

// The preroll is in: the asynchronous state change completes and the bin hears of it.
void commit_state(NmbStreamSink *sink) {
  nmb_element_continue_state(NMB_ELEMENT(sink), NMB_STATE_CHANGE_SUCCESS);
  nmb_element_post_message(NMB_ELEMENT(sink), nmb_message_new_async_done(NMB_OBJECT(sink), NMB_CLOCK_TIME_NONE));
}

// Takes the preroll when one is due, then blocks while PAUSED.
NmbFlowReturn preroll_wait(NmbStreamSink *sink, NmbBuffer *buffer) {
  auto *priv = sink->priv;
  priv->lock.lock();
  if (priv->flushing) {
    priv->lock.unlock();
    return NMB_FLOW_FLUSHING;
  }
  if (!priv->have_preroll) {
    priv->have_preroll = true;
    bool commit = std::exchange(priv->commit_pending, false);
    // The hook and the commit run unlocked: the mutex is not recursive, and either may lead to
    // code here that takes it, such as change_state or a query.
    priv->lock.unlock();
    auto *klass = NMB_STREAM_SINK_GET_CLASS(sink);
    if (buffer && klass->preroll) {
      NmbFlowReturn ret = klass->preroll(sink, buffer);
      if (ret != NMB_FLOW_OK)
        return ret;
    }
    if (commit)
      commit_state(sink);
    priv->lock.lock();
  }
  // The loop guards against wake-ups without cause. The unique_lock adopts the mutex already held
  // and lets go of it without unlocking, so the flags are tested under the lock each time.
  while (!priv->playing && !priv->flushing)
    { std::unique_lock<std::mutex> held(priv->lock, std::adopt_lock); priv->cond.wait(held); held.release(); }
  bool flushing = priv->flushing;
  priv->lock.unlock();
  return flushing ? NMB_FLOW_FLUSHING : NMB_FLOW_OK;
}

// Waits until the running time is reached on the clock; a pause in between goes back to the
// preroll wait and the wait starts again.
NmbFlowReturn wait_until(NmbStreamSink *sink, NmbClockTime running_time, NmbBuffer *buffer) {
  auto *priv = sink->priv;
  for (;;) {
    NmbFlowReturn ret = preroll_wait(sink, buffer);
    if (ret != NMB_FLOW_OK)
      return ret;
    if (!priv->sync || !NMB_CLOCK_TIME_IS_VALID(running_time))
      return NMB_FLOW_OK;
    NmbClock *clock = nmb_element_get_clock(NMB_ELEMENT(sink));
    if (!clock)
      return NMB_FLOW_OK;
    // With a base time of 100 s and a running time of 2 s the wait ends at 102 s. Each pass
    // computes it anew, as the base time may change during a pause.
    NmbClockTime at = nmb_element_get_base_time(NMB_ELEMENT(sink)) + running_time;
    NmbClockID id = nmb_clock_new_single_shot_id(clock, at);
    {
      Locked l(priv);
      // A flush or pause may have come since preroll_wait returned, when there was no id to
      // unschedule. Without this test the wait would run to its full time unaware of it.
      if (priv->flushing || !priv->playing) {
        nmb_clock_id_unref(id);
        nmb_object_unref(clock);
        if (priv->flushing)
          return NMB_FLOW_FLUSHING;
        continue;
      }
      priv->clock_id = id;
    }
    NmbClockReturn cret = nmb_clock_id_wait(id, nullptr);
    bool again;
    {
      Locked l(priv);
      // Withdrawn under the lock before the unref below, so that no other thread can unschedule an
      // id that is already released.
      priv->clock_id = nullptr;
      if (priv->flushing) {
        nmb_clock_id_unref(id);
        nmb_object_unref(clock);
        return NMB_FLOW_FLUSHING;
      }
      // Only a wait that was unscheduled while the sink is not playing starts over; one that ran
      // to its time counts as done.
      again = cret == NMB_CLOCK_UNSCHEDULED && !priv->playing;
    }
    nmb_clock_id_unref(id);
    nmb_object_unref(clock);
    if (!again)
      return NMB_FLOW_OK;
  }
}

// Frees the streaming thread from either wait. The flag is set before the wake-ups, in the same
// hold of the lock, so the woken thread finds it and leaves.
void unlock(NmbStreamSink *sink, bool flushing) {
  auto *priv = sink->priv;
  Locked l(priv);
  if (flushing)
    priv->flushing = true;
  if (priv->clock_id)
    nmb_clock_id_unschedule(priv->clock_id);
  priv->cond.notify_all();
}

// Without a time segment or a PTS there is nothing to test and the buffer passes. For a segment
// from 5 s to 10 s, a buffer at 4 s lasting 2 s overlaps and is kept, while one at 3 s lasting 1 s
// is dropped.
bool in_segment(const NmbSegment &segment, NmbBuffer *buffer) {
  NmbClockTime start = NMB_BUFFER_PTS(buffer);
  if (segment.format != NMB_FORMAT_TIME || !NMB_CLOCK_TIME_IS_VALID(start))
    return true;
  NmbClockTime stop = NMB_BUFFER_DURATION_IS_VALID(buffer) ? start + NMB_BUFFER_DURATION(buffer) : NMB_CLOCK_TIME_NONE;
  return nmb_segment_clip(&segment, NMB_FORMAT_TIME, start, stop, nullptr, nullptr);
}

// Owns the buffer and drops that reference on every path out, so a hook that keeps the buffer
// needs a reference of its own.
NmbFlowReturn sink_chain(NmbPad *, NmbObject *parent, NmbBuffer *buffer) {
  auto *sink = NMB_STREAM_SINK(parent);
  auto *priv = sink->priv;
  NmbSegment segment;
  {
    Locked l(priv);
    if (priv->flushing) {
      nmb_buffer_unref(buffer);
      return NMB_FLOW_FLUSHING;
    }
    if (priv->eos) {
      nmb_buffer_unref(buffer);
      return NMB_FLOW_EOS;
    }
    nmb_segment_copy_into(&priv->segment, &segment);
  }
  // Buffers outside the segment are dropped without prerolling on them.
  if (!in_segment(segment, buffer)) {
    nmb_buffer_unref(buffer);
    return NMB_FLOW_OK;
  }
  NmbClockTime running = NMB_BUFFER_PTS_IS_VALID(buffer)
                             ? nmb_segment_to_running_time(&segment, NMB_FORMAT_TIME, NMB_BUFFER_PTS(buffer))
                             : NMB_CLOCK_TIME_NONE;
  NmbFlowReturn ret = wait_until(sink, running, buffer);
  if (ret == NMB_FLOW_OK) {
    auto *klass = NMB_STREAM_SINK_GET_CLASS(sink);
    if (klass->render)
      ret = klass->render(sink, buffer);
    Locked l(priv);
    if (NMB_BUFFER_PTS_IS_VALID(buffer))
      priv->last_position = NMB_BUFFER_PTS(buffer);
  }
  nmb_buffer_unref(buffer);
  return ret;
}

void post_eos(NmbStreamSink *sink, guint32 seqnum) {
  NmbMessage *message = nmb_message_new_eos(NMB_OBJECT(sink));
  nmb_message_set_seqnum(message, seqnum);
  nmb_element_post_message(NMB_ELEMENT(sink), message);
}

// The subclass's hook sees the event first, and FALSE from it ends the handling: a flush it
// refuses wakes and resets nothing here. EOS blocks the calling thread until the end is due.
gboolean sink_event(NmbPad *, NmbObject *parent, NmbEvent *event) {
  auto *sink = NMB_STREAM_SINK(parent);
  auto *priv = sink->priv;
  auto *klass = NMB_STREAM_SINK_GET_CLASS(sink);
  if (klass->event && !klass->event(sink, event)) {
    nmb_event_unref(event);
    return FALSE;
  }
  gboolean result = TRUE;
  switch (NMB_EVENT_TYPE(event)) {
    case NMB_EVENT_FLUSH_START: {
      unlock(sink, true);
      NmbState state = NMB_STATE(sink);
      // Only a sink in PAUSED or above, or heading there, has a preroll to lose. With async on,
      // the next preroll commits the state again.
      if (state >= NMB_STATE_PAUSED || NMB_STATE_PENDING(sink) >= NMB_STATE_PAUSED) {
        {
          Locked l(priv);
          priv->have_preroll = false;
          priv->commit_pending = priv->async;
        }
        if (priv->async)
          nmb_element_lost_state(NMB_ELEMENT(sink));
      }
      break;
    }
    case NMB_EVENT_FLUSH_STOP: {
      gboolean reset_time = TRUE;
      nmb_event_parse_flush_stop(event, &reset_time);
      // Clearing eos lets buffers in again. With reset_time FALSE the segment and last position
      // outlive the flush, so timing continues on the old segment.
      Locked l(priv);
      priv->flushing = false;
      priv->eos = false;
      if (reset_time) {
        nmb_segment_init(&priv->segment, NMB_FORMAT_TIME);
        priv->last_position = NMB_CLOCK_TIME_NONE;
      }
      break;
    }
    case NMB_EVENT_SEGMENT: {
      const NmbSegment *segment = nullptr;
      nmb_event_parse_segment(event, &segment);
      Locked l(priv);
      if (segment)
        nmb_segment_copy_into(segment, &priv->segment);
      break;
    }
    case NMB_EVENT_EOS: {
      guint32 seqnum = nmb_event_get_seqnum(event);
      NmbClockTime running = NMB_CLOCK_TIME_NONE;
      {
        // This scope ends before wait_until, which takes the same mutex. A second EOS leaves the
        // switch from here and posts no message.
        Locked l(priv);
        if (priv->eos)
          break;
        priv->eos = true;
        // The end is the segment's stop or, when that is open, the last rendered PTS: after a last
        // buffer at 4 s, EOS is due at the running time of 4 s. With neither, it is posted as soon
        // as the sink plays.
        NmbClockTime end = NMB_CLOCK_TIME_IS_VALID(priv->segment.stop) ? priv->segment.stop : priv->last_position;
        if (NMB_CLOCK_TIME_IS_VALID(end))
          running = nmb_segment_to_running_time(&priv->segment, NMB_FORMAT_TIME, end);
      }
      // EOS prerolls too; the message is posted once the end is due on the clock.
      if (wait_until(sink, running, nullptr) == NMB_FLOW_OK)
        post_eos(sink, seqnum);
      break;
    }
    default:
      break;
  }
  nmb_event_unref(event);
  return result;
}

gboolean element_query(NmbElement *element, NmbQuery *query) {
  auto *sink = NMB_STREAM_SINK(element);
  auto *priv = sink->priv;
  switch (NMB_QUERY_TYPE(query)) {
    case NMB_QUERY_POSITION: {
      NmbFormat format;
      nmb_query_parse_position(query, &format, nullptr);
      if (format != NMB_FORMAT_TIME)
        return nmb_pad_peer_query(sink->sinkpad, query);
      // Before the first render the segment start serves as the position. A last PTS of 12 s with
      // a stop at 10 s is cut to 10 s, then converted to stream time.
      Locked l(priv);
      NmbClockTime position = priv->last_position;
      if (!NMB_CLOCK_TIME_IS_VALID(position))
        position = priv->segment.start;
      if (NMB_CLOCK_TIME_IS_VALID(priv->segment.stop) && position > priv->segment.stop)
        position = priv->segment.stop;
      nmb_query_set_position(query, NMB_FORMAT_TIME,
                             (gint64)nmb_segment_to_stream_time(&priv->segment, NMB_FORMAT_TIME, position));
      return TRUE;
    }
    case NMB_QUERY_SEGMENT: {
      Locked l(priv);
      nmb_query_set_segment(query, priv->segment.rate, priv->segment.format, (gint64)priv->segment.start,
                            (gint64)priv->segment.stop);
      return TRUE;
    }
    case NMB_QUERY_LATENCY: {
      gboolean live = FALSE;
      NmbClockTime min = 0, max = NMB_CLOCK_TIME_NONE;
      if (nmb_pad_peer_query(sink->sinkpad, query))
        nmb_query_parse_latency(query, &live, &min, &max);
      // A live upstream counts only with sync on, since without it no buffer waits for the clock.
      nmb_query_set_latency(query, live && priv->sync, min, max);
      return TRUE;
    }
    default:
      return nmb_pad_peer_query(sink->sinkpad, query);
  }
}

// The flags change before the parent class runs its step: going up, flushing must be off before
// the first buffer comes, and going down, a blocked streaming thread must be released first.
NmbStateChangeReturn change_state(NmbElement *element, NmbStateChange transition) {
  auto *sink = NMB_STREAM_SINK(element);
  auto *priv = sink->priv;
  NmbStateChangeReturn ret = NMB_STATE_CHANGE_SUCCESS;
  bool go_async = false;

  switch (transition) {
    case NMB_STATE_CHANGE_READY_TO_PAUSED: {
      Locked l(priv);
      priv->flushing = false;
      priv->playing = false;
      priv->eos = false;
      priv->have_preroll = false;
      priv->commit_pending = priv->async;
      priv->last_position = NMB_CLOCK_TIME_NONE;
      nmb_segment_init(&priv->segment, NMB_FORMAT_TIME);
      go_async = priv->async;
      break;
    }
    case NMB_STATE_CHANGE_PAUSED_TO_PLAYING: {
      Locked l(priv);
      priv->playing = true;
      priv->cond.notify_all();
      break;
    }
    case NMB_STATE_CHANGE_PLAYING_TO_PAUSED: {
      Locked l(priv);
      // have_preroll is left alone, so a buffer whose clock wait the pause cuts short blocks again
      // without a second call of the preroll hook.
      priv->playing = false;
      if (priv->clock_id)
        nmb_clock_id_unschedule(priv->clock_id);
      break;
    }
    case NMB_STATE_CHANGE_PAUSED_TO_READY:
      unlock(sink, true);
      {
        Locked l(priv);
        priv->playing = false;
        priv->commit_pending = false;
      }
      break;
    default:
      break;
  }

  ret = NMB_ELEMENT_CLASS(nmb_stream_sink_parent_class)->change_state(element, transition);
  if (ret == NMB_STATE_CHANGE_FAILURE)
    return ret;

  if (transition == NMB_STATE_CHANGE_READY_TO_PAUSED && go_async) {
    Locked l(priv);
    // A preroll that already came in (a fast upstream) has committed nothing yet: it will.
    if (!priv->have_preroll || priv->commit_pending) {
      ret = NMB_STATE_CHANGE_ASYNC;
    }
  }
  if (ret == NMB_STATE_CHANGE_ASYNC)
    nmb_element_post_message(element, nmb_message_new_async_start(NMB_OBJECT(element)));
  return ret;
}

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *priv = NMB_STREAM_SINK(object)->priv;
  Locked l(priv);
  switch (id) {
    case PROP_SYNC: priv->sync = g_value_get_boolean(value); break;
    case PROP_ASYNC: priv->async = g_value_get_boolean(value); break;
    case PROP_QOS: priv->qos = g_value_get_boolean(value); break;
    case PROP_MAX_LATENESS: priv->max_lateness = g_value_get_int64(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *priv = NMB_STREAM_SINK(object)->priv;
  Locked l(priv);
  switch (id) {
    case PROP_SYNC: g_value_set_boolean(value, priv->sync); break;
    case PROP_ASYNC: g_value_set_boolean(value, priv->async); break;
    case PROP_QOS: g_value_set_boolean(value, priv->qos); break;
    case PROP_MAX_LATENESS: g_value_set_int64(value, priv->max_lateness); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void finalize(GObject *object) {
  auto *priv = NMB_STREAM_SINK(object)->priv;
  priv->~NmbStreamSinkPrivate();
  G_OBJECT_CLASS(nmb_stream_sink_parent_class)->finalize(object);
}

}  // namespace

static void nmb_stream_sink_class_init(NmbStreamSinkClass *klass) {
  auto *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  NMB_ELEMENT_CLASS(klass)->change_state = change_state;
  NMB_ELEMENT_CLASS(klass)->query = element_query;
  // Without G_PARAM_CONSTRUCT the defaults given below are not written to new instances, so they
  // must match the initial values in the private struct.
  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(object_class, PROP_SYNC,
                                  g_param_spec_boolean("sync", "Sync", "Sync on the clock", TRUE, flags));
  g_object_class_install_property(object_class, PROP_ASYNC,
                                  g_param_spec_boolean("async", "Async", "Go asynchronously to PAUSED", TRUE, flags));
  g_object_class_install_property(object_class, PROP_QOS,
                                  g_param_spec_boolean("qos", "Qos", "Generate Quality-of-Service events upstream", FALSE, flags));
  g_object_class_install_property(
      object_class, PROP_MAX_LATENESS,
      g_param_spec_int64("max-lateness", "Max Lateness",
                         "Maximum number of nanoseconds that a buffer can be late before it is dropped (-1 unlimited)",
                         -1, G_MAXINT64, -1, flags));
}

static void nmb_stream_sink_init(NmbStreamSink *sink) {
  sink->priv = static_cast<NmbStreamSinkPrivate *>(nmb_stream_sink_get_instance_private(sink));
  // GObject supplies zero-filled memory and runs no C++ constructors or destructors on it. This
  // builds the mutex and condition variable and sets the non-zero defaults before priv is used;
  // finalize calls the destructor by hand.
  new (sink->priv) NmbStreamSinkPrivate();
  nmb_segment_init(&sink->priv->segment, NMB_FORMAT_TIME);
  NmbPadTemplate *templ = nmb_element_class_get_pad_template(NMB_ELEMENT_GET_CLASS(sink), "sink");
  sink->sinkpad = templ ? nmb_pad_new_from_template(templ, "sink") : nmb_pad_new_from_static_template(&default_sink_template, "sink");
  nmb_pad_set_chain_function_full(sink->sinkpad, sink_chain, nullptr, nullptr);
  nmb_pad_set_event_function_full(sink->sinkpad, sink_event, nullptr, nullptr);
  nmb_element_add_pad(NMB_ELEMENT(sink), sink->sinkpad);
  NMB_OBJECT_FLAG_SET(sink, NMB_ELEMENT_FLAG_SINK);
}
