/*
 * Hands the buffers that reach the end of a pipeline to the application, which pulls them as
 * samples or is told of them by callback or signal. The base class calls in from the streaming
 * thread: each render wraps its buffer with the current caps and segment, queues it under the
 * private lock and then notifies the application. Pulls take from the same queue in arrival order,
 * and a single condition variable serves both sides. A full queue makes render wait or drop its
 * oldest samples, while unlock, stop and end of stream release the waiters that could otherwise
 * sleep forever.
 */
#include <nmb/app/appsink.h>

#include "callbackslot-private.h"
#include "handoff-private.h"
#include "ringqueue-private.h"

#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/event.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace {

/* A queued sample with its share of the queue's level, measured before the lock is taken. */
struct Queued {
  // Owns one reference, which pop_sample passes on and clear_queue drops.
  nmb::MiniRef<NmbSample> sample;
  guint64 bytes = 0;
  NmbClockTime duration = 0;

  static Queued of (nmb::MiniRef<NmbSample> sample)
  {
    // Fetched before the move, which takes the reference away from the parameter; the buffer stays
    // valid because q then holds the sample.
    NmbBuffer *buffer = nmb_sample_get_buffer (sample.get ());
    Queued q{std::move (sample)};
    q.bytes = buffer ? nmb_buffer_get_size (buffer) : 0;
    // A buffer without a valid duration counts as 0 ns, so max-time does not notice it; only
    // max-buffers and max-bytes can bound a stream of such buffers.
    q.duration = buffer && NMB_BUFFER_DURATION_IS_VALID (buffer) ? NMB_BUFFER_DURATION (buffer) : 0;
    return q;
  }
};

} // namespace

/* The queue has a lock of its own, held only briefly, so that pulling does not contend with the
 * base class's preroll lock, which is held through the whole of a render. */
struct _NmbAppSinkPrivate {
  // Guards the fields from the queue down to wait_on_eos. It is never held while the application
  // is called, because a callback may well pull and would need it itself.
  nmb::app::Mutex lock;
  /* Wakes pullers (a sample, the end, a stop) and a render waiting for room (a pull, unlock). */
  nmb::app::Condition cond;
  nmb::app::RingQueue<Queued> queue;
  // Sums of bytes and duration over the queued entries. They have to change under the same lock
  // hold as the queue, or is_full would judge a level that does not exist.
  guint64 queued_bytes = 0;
  NmbClockTime queued_time = 0;
  // A single slot apart from the queue: it does not count towards the limits, and a new preroll
  // replaces one that nobody pulled.
  nmb::MiniRef<NmbSample> preroll;
  // False until start and again after stop. While it is false pulls do not wait, and
  // nmb_app_sink_is_eos reports TRUE.
  bool started = false;
  // Set once the EOS event has passed its wait; cleared by a flush-stop, start and stop.
  bool is_eos = false;
  /* Between unlock and unlock_stop (flushes, stopping): nothing may wait in the streaming
   * thread. */
  bool unlocked = false;

  // In these three limits 0 means unlimited, and reaching any one that is set makes the queue
  // full.
  guint max_buffers = 0;
  guint64 max_bytes = 0;
  NmbClockTime max_time = 0;
  bool drop = false;
  bool wait_on_eos = true;
  std::atomic<bool> buffer_list{false};
  // Atomic because the streaming thread reads it after letting go of the lock, and its setter
  // takes no lock.
  std::atomic<bool> emit_signals{false};

  /* The "caps" property: what the sink accepts; and the caps of the stream, for the samples.
   * Apart from the queue's lock, which the application takes on every pull. */
  std::mutex caps_lock;
  // Empty means no restriction was set, in which case appsink_get_caps answers with the pad
  // template's caps.
  nmb::CapsRef caps;
  nmb::CapsRef stream_caps;

  // For new-preroll, new-sample and eos, an entry that is set here takes the place of the signal,
  // even with emit-signals on.
  nmb::app::CallbackSlot<NmbAppSinkCallbacks> callbacks;
};
namespace {

// Indexes into signals; LAST_SIGNAL is the size of that array and has to stay last.
enum {
  SIGNAL_EOS,
  SIGNAL_NEW_PREROLL,
  SIGNAL_NEW_SAMPLE,
  SIGNAL_PULL_PREROLL,
  SIGNAL_PULL_SAMPLE,
  SIGNAL_TRY_PULL_PREROLL,
  SIGNAL_TRY_PULL_SAMPLE,
  LAST_SIGNAL
};

// GObject reserves property id 0, so PROP_0 keeps the real ids starting at 1.
enum {
  PROP_0,
  PROP_CAPS,
  PROP_EOS,
  PROP_EMIT_SIGNALS,
  PROP_MAX_BUFFERS,
  PROP_DROP,
  PROP_WAIT_ON_EOS,
  PROP_BUFFER_LIST,
  PROP_MAX_TIME,
  PROP_MAX_BYTES,
};

guint signals[LAST_SIGNAL];

NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");

using Lock = nmb::app::Lock;

/* For code the base class calls with the preroll lock held: releases it for the scope. */
class PrerollUnlock {
public:
  // The caller must hold the preroll lock. Create this outside any scope that takes the queue's
  // lock: that lock is then released before the destructor retakes the preroll lock, and the two
  // are never waited for in the wrong order.
  explicit PrerollUnlock (NmbBaseSink *sink) : sink_ (sink) { _nmb_mutex_unlock (&sink_->preroll_lock); }
  ~PrerollUnlock () { _nmb_mutex_lock (&sink_->preroll_lock); }
  PrerollUnlock (const PrerollUnlock &) = delete;
  PrerollUnlock &operator= (const PrerollUnlock &) = delete;

private:
  NmbBaseSink *sink_;
};

// Lock held. An empty queue is never full, since a level of 0 cannot reach a limit above 0; a
// buffer larger than max-bytes therefore still gets through on its own.
bool is_full (const NmbAppSinkPrivate *priv)
{
  return (priv->max_buffers && priv->queue.size () >= priv->max_buffers) ||
         (priv->max_bytes && priv->queued_bytes >= priv->max_bytes) ||
         (priv->max_time && priv->queued_time >= priv->max_time);
}

// Lock held. Adding and removing use the figures stored in the entry, not the buffer measured
// again, so the sums return exactly to 0 when the queue empties.
void account (NmbAppSinkPrivate *priv, const Queued &q, bool add)
{
  if (add) {
    priv->queued_bytes += q.bytes;
    priv->queued_time += q.duration;
  } else {
    priv->queued_bytes -= q.bytes;
    priv->queued_time -= q.duration;
  }
}

// Lock held and the queue not empty; both callers check that first. The caller receives the
// sample's reference and must unref it or pass it on.
NmbSample *pop_sample (NmbAppSinkPrivate *priv)
{
  Queued q = priv->queue.take_front ();
  account (priv, q, false);
  return q.sample.release ();
}

// Lock held. The caller also notifies if somebody may be waiting for room or for the queue to
// drain.
void clear_queue (NmbAppSinkPrivate *priv)
{
  priv->queue.clear ();
  priv->queued_bytes = 0;
  priv->queued_time = 0;
}

/* Lock held. The sample or preroll a pull would take now, or NULL. */
NmbSample *take (NmbAppSinkPrivate *priv, bool preroll)
{
  // Taking the preroll empties its slot, so a second preroll pull waits for another one rather
  // than returning the same sample twice.
  if (preroll)
    return priv->preroll ? priv->preroll.release () : nullptr;
  if (priv->queue.empty ())
    return nullptr;
  return pop_sample (priv);
}

/* timeout in ns, NONE: wait as long as it takes. */
NmbSample *pull (NmbAppSink *appsink, bool preroll, NmbClockTime timeout)
{
  NmbAppSinkPrivate *priv = appsink->priv;
  // Besides the wanted item, a stopped sink and the end of the stream also end the wait, because
  // nothing more may arrive. With samples still queued at the end, each pull returns one of them
  // until the queue is empty, and then NULL.
  auto ready = [priv, preroll] {
    return (preroll ? bool (priv->preroll) : !priv->queue.empty ()) || !priv->started || priv->is_eos;
  };
  Lock lock (priv->lock);
  /* Beyond a few years a timeout is as good as none, and would overflow the clock arithmetic. */
  constexpr NmbClockTime forever = (NmbClockTime)G_MAXINT64 / 4;
  // The bound is about 2.3e18 ns, some 73 years. A timeout of 0 tests ready once and does not
  // sleep, which turns the try variants into a poll.
  if (!NMB_CLOCK_TIME_IS_VALID (timeout) || timeout >= forever)
    priv->cond.wait (lock, ready);
  else
    priv->cond.wait_for (lock, std::chrono::nanoseconds (timeout), ready);
  // Still under the lock that ready was tested with, so no other puller can get in between. NULL
  // means a timeout, a stopped sink or the end of the stream.
  NmbSample *sample = take (priv, preroll);
  // Released before notifying, so that a woken thread does not run straight into a lock still held
  // here. Taking the last sample also lets an EOS event waiting for the queue to drain go on.
  lock.unlock ();
  /* A render may be waiting for the room just made. */
  if (sample && !preroll)
    priv->cond.notify_all ();
  return sample;
}

/* Preroll lock held: the segment is stable. */
NmbSample *make_sample (NmbBaseSink *sink, NmbBuffer *buffer)
{
  NmbAppSinkPrivate *priv = NMB_APP_SINK (sink)->priv;
  nmb::CapsRef caps;
  {
    // Only the reference is copied under the lock; the sample is built after it is released.
    std::lock_guard<std::mutex> guard (priv->caps_lock);
    caps = priv->stream_caps;
  }
  // Reads sink->segment directly, which is why both callers build the sample before they create
  // their PrerollUnlock.
  return nmb_sample_new (buffer, caps.get (), &sink->segment, nullptr);
}

/* Preroll lock held. */
NmbFlowReturn appsink_preroll (NmbBaseSink *sink, NmbBuffer *buffer)
{
  auto *appsink = NMB_APP_SINK (sink);
  NmbAppSinkPrivate *priv = appsink->priv;
  // This must come before the unlock below, while the segment cannot change.
  nmb::MiniRef<NmbSample> sample (make_sample (sink, buffer));
  PrerollUnlock unlock (sink);
  {
    std::lock_guard<nmb::app::Mutex> guard (priv->lock);
    priv->preroll = std::move (sample);
    priv->cond.notify_all ();
  }
  // Called with neither lock held, so the callback may pull the preroll at once. Its flow return
  // goes back to the base class unchanged.
  if (auto set = priv->callbacks.get (); set && set->callbacks.new_preroll)
    return set->callbacks.new_preroll (appsink, set->user_data);
  NmbFlowReturn ret = NMB_FLOW_OK;
  if (priv->emit_signals)
    g_signal_emit (appsink, signals[SIGNAL_NEW_PREROLL], 0, &ret);
  return ret;
}

/* Preroll lock held on entry; released while queueing, waiting for room and calling the
 * application, so that state changes are not held up by a full queue. */
NmbFlowReturn appsink_render (NmbBaseSink *sink, NmbBuffer *buffer)
{
  auto *appsink = NMB_APP_SINK (sink);
  NmbAppSinkPrivate *priv = appsink->priv;
  // Made and measured first: the segment needs the preroll lock, and the measuring need not
  // lengthen the hold on the queue's lock.
  Queued sample = Queued::of (nmb::MiniRef<NmbSample> (make_sample (sink, buffer)));
  PrerollUnlock unlock (sink);
  {
    Lock lock (priv->lock);
    if (priv->drop) {
      // Drops from the front, oldest first, until one more fits. With max-buffers 3 and 3 queued,
      // one is dropped and the new sample brings the count back to 3. The empty test ends the loop
      // in any case.
      while (is_full (priv) && !priv->queue.empty ())
        nmb_sample_unref (pop_sample (priv));
    } else {
      // Sleeps until a pull, a flush or a raised limit makes room, or until unlock. Without the
      // unlocked test a flush or state change could hang behind an application that stopped
      // pulling.
      priv->cond.wait (lock, [priv] { return priv->unlocked || !is_full (priv); });
    }
    // Checked after both branches, so drop mode queues nothing during a flush either. The sample
    // is released with its local variable.
    if (priv->unlocked)
      return NMB_FLOW_FLUSHING;
    // The limits were tested without this sample, so the level may overshoot: with max-bytes 1000
    // and 900 queued, a 500-byte buffer is accepted and makes 1400. The next render then waits or
    // drops.
    account (priv, sample, true);
    priv->queue.push_back (std::move (sample));
  }
  // All waiters are woken because they share one condition with different predicates; waking only
  // one might pick a thread waiting for a preroll and leave the sample's puller asleep.
  priv->cond.notify_all ();
  if (auto set = priv->callbacks.get (); set && set->callbacks.new_sample)
    return set->callbacks.new_sample (appsink, set->user_data);
  // The result when no callback is set and signals are off: the sample simply stays queued for a
  // later pull.
  NmbFlowReturn ret = NMB_FLOW_OK;
  if (priv->emit_signals)
    g_signal_emit (appsink, signals[SIGNAL_NEW_SAMPLE], 0, &ret);
  return ret;
}

gboolean appsink_event (NmbBaseSink *sink, NmbEvent *event)
{
  auto *appsink = NMB_APP_SINK (sink);
  NmbAppSinkPrivate *priv = appsink->priv;
  /* The base class's own handling, whatever subclass this is. */
  auto *parent_class = NMB_BASE_SINK_CLASS (g_type_class_peek (NMB_TYPE_BASE_SINK));
  switch (NMB_EVENT_TYPE (event)) {
    case NMB_EVENT_EOS: {
      {
        Lock lock (priv->lock);
        /* With wait-on-eos the EOS message waits until the application took every sample. */
        priv->cond.wait (lock, [priv] { return !priv->wait_on_eos || priv->queue.empty () || priv->unlocked; });
        // The wait was cut short, perhaps with samples still queued, so the end is not recorded
        // and neither the application nor the base class's handler is told.
        if (priv->unlocked)
          return FALSE;
        // Set only after the wait, and before the application hears of it, so a pull made from the
        // eos callback returns instead of blocking.
        priv->is_eos = true;
        priv->cond.notify_all ();
      }
      if (auto set = priv->callbacks.get (); set && set->callbacks.eos)
        set->callbacks.eos (appsink, set->user_data);
      else if (priv->emit_signals)
        g_signal_emit (appsink, signals[SIGNAL_EOS], 0);
      // Passed on last, so the application's eos handler has returned before the base class acts
      // on the event.
      return parent_class->event (sink, event);
    }
    case NMB_EVENT_FLUSH_STOP: {
      // The result is kept until the end, so the queue is emptied whatever the base class
      // answered.
      gboolean ret = parent_class->event (sink, event);
      std::lock_guard<nmb::app::Mutex> guard (priv->lock);
      // Samples from before the flush must not be pulled after it. Clearing is_eos as well lets
      // pulls wait again for what follows.
      clear_queue (priv);
      priv->preroll = {};
      priv->is_eos = false;
      priv->cond.notify_all ();
      return ret;
    }
    // These go straight to the base class, without a new_event call.
    case NMB_EVENT_CAPS:
    case NMB_EVENT_SEGMENT:
    case NMB_EVENT_FLUSH_START:
      return parent_class->event (sink, event);
    default:
      // Limited to events that travel in order with the buffers. The callback is not handed the
      // event and cannot hold it back: the base class receives it either way.
      if (NMB_EVENT_IS_SERIALIZED (event)) {
        if (auto set = priv->callbacks.get (); set && set->callbacks.new_event)
          set->callbacks.new_event (appsink, set->user_data);
      }
      return parent_class->event (sink, event);
  }
}

gboolean appsink_set_caps (NmbBaseSink *sink, NmbCaps *caps)
{
  NmbAppSinkPrivate *priv = NMB_APP_SINK (sink)->priv;
  std::lock_guard<std::mutex> guard (priv->caps_lock);
  // Affects samples made from now on; those already queued were built with the earlier caps.
  priv->stream_caps = nmb::CapsRef::ref (caps);
  return TRUE;
}

NmbCaps *appsink_get_caps (NmbBaseSink *sink, NmbCaps *filter)
{
  NmbAppSinkPrivate *priv = NMB_APP_SINK (sink)->priv;
  nmb::CapsRef caps;
  {
    std::lock_guard<std::mutex> guard (priv->caps_lock);
    caps = priv->caps;
  }
  // The template is ANY, so a sink without "caps" accepts whatever upstream offers.
  if (!caps)
    caps = nmb::CapsRef (nmb_pad_get_pad_template_caps (sink->sinkpad));
  if (!filter)
    return caps.release ();
  // On both paths the caller gets a reference of its own: the released one above, or the new
  // intersection here.
  return nmb_caps_intersect (filter, caps.get ());
}

gboolean appsink_start (NmbBaseSink *sink)
{
  NmbAppSinkPrivate *priv = NMB_APP_SINK (sink)->priv;
  std::lock_guard<nmb::app::Mutex> guard (priv->lock);
  priv->started = true;
  priv->is_eos = false;
  // Stop leaves this flag alone, so it is reset here; a value left over from the last run would
  // make the first render return FLUSHING.
  priv->unlocked = false;
  return TRUE;
}

gboolean appsink_stop (NmbBaseSink *sink)
{
  NmbAppSinkPrivate *priv = NMB_APP_SINK (sink)->priv;
  std::lock_guard<nmb::app::Mutex> guard (priv->lock);
  // Cleared before the notify, so that a pull blocked in another thread finds ready true and
  // returns NULL.
  priv->started = false;
  priv->is_eos = false;
  clear_queue (priv);
  priv->preroll = {};
  priv->cond.notify_all ();
  // The one place that holds both locks: the queue's first, then the caps lock. Code that ever
  // needs both must keep this order, or it can deadlock with a stop.
  std::lock_guard<std::mutex> caps_guard (priv->caps_lock);
  priv->stream_caps = {};
  return TRUE;
}

/* From another thread, before the base class flushes or stops: a render or EOS waiting for the
 * application must return. */
gboolean appsink_unlock (NmbBaseSink *sink)
{
  NmbAppSinkPrivate *priv = NMB_APP_SINK (sink)->priv;
  std::lock_guard<nmb::app::Mutex> guard (priv->lock);
  // Stays set until unlock_stop or start, so renders that arrive in between are refused as well,
  // not just the one waiting now.
  priv->unlocked = true;
  priv->cond.notify_all ();
  return TRUE;
}

gboolean appsink_unlock_stop (NmbBaseSink *sink)
{
  NmbAppSinkPrivate *priv = NMB_APP_SINK (sink)->priv;
  std::lock_guard<nmb::app::Mutex> guard (priv->lock);
  // No notify is needed, since clearing the flag cannot make a waiting thread's condition true.
  priv->unlocked = false;
  return TRUE;
}

gboolean appsink_propose_allocation (NmbBaseSink *sink, NmbQuery *query)
{
  auto *appsink = NMB_APP_SINK (sink);
  // Without a callback the query is left unanswered, and FALSE says so.
  if (auto set = appsink->priv->callbacks.get (); set && set->callbacks.propose_allocation)
    return set->callbacks.propose_allocation (appsink, query, set->user_data);
  return FALSE;
}

// This and the next three are the class handlers of the action signals. The public functions call
// pull directly, so a subclass that overrides a handler changes only what emitting the signal
// does.
NmbSample *action_pull_preroll (NmbAppSink *appsink)
{
  return pull (appsink, true, NMB_CLOCK_TIME_NONE);
}

NmbSample *action_pull_sample (NmbAppSink *appsink)
{
  return pull (appsink, false, NMB_CLOCK_TIME_NONE);
}

NmbSample *action_try_pull_preroll (NmbAppSink *appsink, NmbClockTime timeout)
{
  return pull (appsink, true, timeout);
}

NmbSample *action_try_pull_sample (NmbAppSink *appsink, NmbClockTime timeout)
{
  return pull (appsink, false, timeout);
}

} // namespace

// Also defines nmb_app_sink_parent_class, through which dispose and finalize chain up.
G_DEFINE_TYPE (NmbAppSink, nmb_app_sink, NMB_TYPE_BASE_SINK)

static void nmb_app_sink_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *appsink = NMB_APP_SINK (object);
  // Every case goes through the public setter, so properties and functions share the same locking
  // and wake-ups.
  switch (prop_id) {
    case PROP_CAPS:
      // The boxed value is only borrowed from the GValue; the setter takes its own reference.
      nmb_app_sink_set_caps (appsink, (const NmbCaps *)g_value_get_boxed (value));
      break;
    case PROP_EMIT_SIGNALS:
      nmb_app_sink_set_emit_signals (appsink, g_value_get_boolean (value));
      break;
    case PROP_MAX_BUFFERS:
      nmb_app_sink_set_max_buffers (appsink, g_value_get_uint (value));
      break;
    case PROP_DROP:
      nmb_app_sink_set_drop (appsink, g_value_get_boolean (value));
      break;
    case PROP_WAIT_ON_EOS:
      nmb_app_sink_set_wait_on_eos (appsink, g_value_get_boolean (value));
      break;
    case PROP_BUFFER_LIST:
      nmb_app_sink_set_buffer_list_support (appsink, g_value_get_boolean (value));
      break;
    case PROP_MAX_TIME:
      nmb_app_sink_set_max_time (appsink, g_value_get_uint64 (value));
      break;
    case PROP_MAX_BYTES:
      nmb_app_sink_set_max_bytes (appsink, g_value_get_uint64 (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void nmb_app_sink_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *appsink = NMB_APP_SINK (object);
  switch (prop_id) {
    case PROP_CAPS:
      // take_boxed, not set_boxed: the getter already returns a new reference, and a second one
      // would leak.
      g_value_take_boxed (value, nmb_app_sink_get_caps (appsink));
      break;
    case PROP_EOS:
      g_value_set_boolean (value, nmb_app_sink_is_eos (appsink));
      break;
    case PROP_EMIT_SIGNALS:
      g_value_set_boolean (value, nmb_app_sink_get_emit_signals (appsink));
      break;
    case PROP_MAX_BUFFERS:
      g_value_set_uint (value, nmb_app_sink_get_max_buffers (appsink));
      break;
    case PROP_DROP:
      g_value_set_boolean (value, nmb_app_sink_get_drop (appsink));
      break;
    case PROP_WAIT_ON_EOS:
      g_value_set_boolean (value, nmb_app_sink_get_wait_on_eos (appsink));
      break;
    case PROP_BUFFER_LIST:
      g_value_set_boolean (value, nmb_app_sink_get_buffer_list_support (appsink));
      break;
    case PROP_MAX_TIME:
      g_value_set_uint64 (value, nmb_app_sink_get_max_time (appsink));
      break;
    case PROP_MAX_BYTES:
      g_value_set_uint64 (value, nmb_app_sink_get_max_bytes (appsink));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void nmb_app_sink_dispose (GObject *object)
{
  auto *appsink = NMB_APP_SINK (object);
  // GObject may run dispose more than once, and the object can still be used in between, so priv
  // is emptied here but deleted only in finalize.
  appsink->priv->callbacks.clear ();
  {
    std::lock_guard<nmb::app::Mutex> guard (appsink->priv->lock);
    clear_queue (appsink->priv);
    appsink->priv->preroll = {};
  }
  G_OBJECT_CLASS (nmb_app_sink_parent_class)->dispose (object);
}

static void nmb_app_sink_finalize (GObject *object)
{
  // Has to precede the chain-up, after which the instance must no longer be touched.
  delete NMB_APP_SINK (object)->priv;
  G_OBJECT_CLASS (nmb_app_sink_parent_class)->finalize (object);
}

static void nmb_app_sink_class_init (NmbAppSinkClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->set_property = nmb_app_sink_set_property;
  gobject_class->get_property = nmb_app_sink_get_property;
  gobject_class->dispose = nmb_app_sink_dispose;
  gobject_class->finalize = nmb_app_sink_finalize;

  // The static-strings flag keeps GObject from copying the names and texts, which is fine for
  // literals.
  auto rw = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property (
      gobject_class, PROP_CAPS,
      g_param_spec_boxed ("caps", "Caps", "The allowed caps for the sink pad", NMB_TYPE_CAPS, rw));
  // Read-only, and TRUE by default because a new sink has not been started.
  g_object_class_install_property (gobject_class, PROP_EOS,
                                   g_param_spec_boolean ("eos", "EOS", "Check if the sink is EOS or not started", TRUE,
                                                         (GParamFlags)(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (
      gobject_class, PROP_EMIT_SIGNALS,
      g_param_spec_boolean ("emit-signals", "Emit signals", "Emit new-preroll and new-sample signals", FALSE, rw));
  // With all three limits at their default of 0, render never waits for room, and the queue grows
  // for as long as the application does not pull.
  g_object_class_install_property (
      gobject_class, PROP_MAX_BUFFERS,
      g_param_spec_uint ("max-buffers", "Max Buffers",
                         "The maximum number of buffers to queue internally (0 = unlimited)", 0, G_MAXUINT, 0, rw));
  g_object_class_install_property (
      gobject_class, PROP_DROP,
      g_param_spec_boolean ("drop", "Drop", "Drop old buffers when the buffer queue is filled", FALSE, rw));
  g_object_class_install_property (gobject_class, PROP_WAIT_ON_EOS,
                                   g_param_spec_boolean ("wait-on-eos", "Wait on EOS",
                                                         "Wait for all buffers to be processed after receiving an EOS",
                                                         TRUE, rw));
  g_object_class_install_property (gobject_class, PROP_BUFFER_LIST,
                                   g_param_spec_boolean ("buffer-list", "Buffer List", "Use buffer lists", FALSE, rw));
  g_object_class_install_property (
      gobject_class, PROP_MAX_TIME,
      g_param_spec_uint64 ("max-time", "Max time",
                           "The maximum total duration to queue internally (in ns, 0 = unlimited)", 0, G_MAXUINT64, 0,
                           rw));
  g_object_class_install_property (
      gobject_class, PROP_MAX_BYTES,
      g_param_spec_uint64 ("max-bytes", "Max bytes", "The maximum amount of bytes to queue internally (0 = unlimited)",
                           0, G_MAXUINT64, 0, rw));

  auto type = G_TYPE_FROM_CLASS (klass);
  signals[SIGNAL_EOS] = g_signal_new ("eos", type, G_SIGNAL_RUN_LAST, G_STRUCT_OFFSET (NmbAppSinkClass, eos), nullptr,
                                      nullptr, nullptr, G_TYPE_NONE, 0);
  signals[SIGNAL_NEW_PREROLL] =
      g_signal_new ("new-preroll", type, G_SIGNAL_RUN_LAST, G_STRUCT_OFFSET (NmbAppSinkClass, new_preroll), nullptr,
                    nullptr, nullptr, NMB_TYPE_FLOW_RETURN, 0);
  // No accumulator is given, so with several handlers connected the last one to run decides the
  // flow return that render passes on.
  signals[SIGNAL_NEW_SAMPLE] =
      g_signal_new ("new-sample", type, G_SIGNAL_RUN_LAST, G_STRUCT_OFFSET (NmbAppSinkClass, new_sample), nullptr,
                    nullptr, nullptr, NMB_TYPE_FLOW_RETURN, 0);
  // The action flag marks signals that the application emits itself to call into the sink, as
  // language bindings do.
  auto action = (GSignalFlags)(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION);
  signals[SIGNAL_PULL_PREROLL] =
      g_signal_new ("pull-preroll", type, action, G_STRUCT_OFFSET (NmbAppSinkClass, pull_preroll), nullptr, nullptr,
                    nullptr, NMB_TYPE_SAMPLE, 0);
  signals[SIGNAL_PULL_SAMPLE] =
      g_signal_new ("pull-sample", type, action, G_STRUCT_OFFSET (NmbAppSinkClass, pull_sample), nullptr, nullptr,
                    nullptr, NMB_TYPE_SAMPLE, 0);
  signals[SIGNAL_TRY_PULL_PREROLL] =
      g_signal_new ("try-pull-preroll", type, action, G_STRUCT_OFFSET (NmbAppSinkClass, try_pull_preroll), nullptr,
                    nullptr, nullptr, NMB_TYPE_SAMPLE, 1, G_TYPE_UINT64);
  signals[SIGNAL_TRY_PULL_SAMPLE] =
      g_signal_new ("try-pull-sample", type, action, G_STRUCT_OFFSET (NmbAppSinkClass, try_pull_sample), nullptr,
                    nullptr, nullptr, NMB_TYPE_SAMPLE, 1, G_TYPE_UINT64);
  // The signals above refer to these slots by offset, so filling them after g_signal_new is early
  // enough: they are read at emission.
  klass->pull_preroll = action_pull_preroll;
  klass->pull_sample = action_pull_sample;
  klass->try_pull_preroll = action_try_pull_preroll;
  klass->try_pull_sample = action_try_pull_sample;

  auto *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_set_static_metadata (element_class, "AppSink", "Generic/Sink",
                                         "Allow the application to get access to raw buffer", "Nembra developers");
  nmb_element_class_add_static_pad_template (element_class, &sink_template);

  // Only event chains up explicitly; the other functions replace the base class's slots outright.
  auto *basesink_class = NMB_BASE_SINK_CLASS (klass);
  basesink_class->get_caps = appsink_get_caps;
  basesink_class->set_caps = appsink_set_caps;
  basesink_class->start = appsink_start;
  basesink_class->stop = appsink_stop;
  basesink_class->event = appsink_event;
  basesink_class->preroll = appsink_preroll;
  basesink_class->render = appsink_render;
  basesink_class->unlock = appsink_unlock;
  basesink_class->unlock_stop = appsink_unlock_stop;
  basesink_class->propose_allocation = appsink_propose_allocation;
}

static void nmb_app_sink_init (NmbAppSink *appsink)
{
  // The member initialisers give the starting state: not started, no limits, wait-on-eos on.
  appsink->priv = new NmbAppSinkPrivate ();
}

extern "C" {

void nmb_app_sink_set_caps (NmbAppSink *appsink, const NmbCaps *caps)
{
  g_return_if_fail (NMB_IS_APP_SINK (appsink));
  std::lock_guard<std::mutex> guard (appsink->priv->caps_lock);
  // Only stores the caps; they count from the next time appsink_get_caps is asked. The cast is
  // needed because taking a reference writes to the count.
  appsink->priv->caps = nmb::CapsRef::ref (const_cast<NmbCaps *> (caps));
}

NmbCaps *nmb_app_sink_get_caps (NmbAppSink *appsink)
{
  g_return_val_if_fail (NMB_IS_APP_SINK (appsink), nullptr);
  std::lock_guard<std::mutex> guard (appsink->priv->caps_lock);
  // The reference is taken under the lock, or a concurrent set could free the caps first. NULL
  // means none were set; the template is not substituted here as it is in appsink_get_caps.
  return appsink->priv->caps ? nmb_caps_ref (appsink->priv->caps.get ()) : nullptr;
}

gboolean nmb_app_sink_is_eos (NmbAppSink *appsink)
{
  g_return_val_if_fail (NMB_IS_APP_SINK (appsink), FALSE);
  NmbAppSinkPrivate *priv = appsink->priv;
  std::lock_guard<nmb::app::Mutex> guard (priv->lock);
  // The end counts only once everything is pulled: with wait-on-eos off and 2 samples left at EOS,
  // this stays FALSE until the second pull.
  return !priv->started || (priv->is_eos && priv->queue.empty ());
}

/* Settings that change how full the queue is: a waiting render must look again. */
#define APP_SINK_LIMIT_ACCESSORS(field, type, setter, getter)                                                          \
  void setter (NmbAppSink *appsink, type value)                                                                        \
  {                                                                                                                    \
    g_return_if_fail (NMB_IS_APP_SINK (appsink));                                                                      \
    std::lock_guard<nmb::app::Mutex> guard (appsink->priv->lock);                                                      \
    appsink->priv->field = value;                                                                                      \
    appsink->priv->cond.notify_all ();                                                                                 \
  }                                                                                                                    \
  type getter (NmbAppSink *appsink)                                                                                    \
  {                                                                                                                    \
    g_return_val_if_fail (NMB_IS_APP_SINK (appsink), 0);                                                               \
    std::lock_guard<nmb::app::Mutex> guard (appsink->priv->lock);                                                      \
    return appsink->priv->field;                                                                                       \
  }

// Lowering a limit discards nothing by itself. With 5 queued and max-buffers cut to 2, the next
// render in drop mode removes 4 and adds its own, while without drop it waits until only 1 is
// left. Turning wait-on-eos off releases a waiting EOS event.
APP_SINK_LIMIT_ACCESSORS (max_buffers, guint, nmb_app_sink_set_max_buffers, nmb_app_sink_get_max_buffers)
APP_SINK_LIMIT_ACCESSORS (max_bytes, guint64, nmb_app_sink_set_max_bytes, nmb_app_sink_get_max_bytes)
APP_SINK_LIMIT_ACCESSORS (max_time, NmbClockTime, nmb_app_sink_set_max_time, nmb_app_sink_get_max_time)
APP_SINK_LIMIT_ACCESSORS (drop, gboolean, nmb_app_sink_set_drop, nmb_app_sink_get_drop)
APP_SINK_LIMIT_ACCESSORS (wait_on_eos, gboolean, nmb_app_sink_set_wait_on_eos, nmb_app_sink_get_wait_on_eos)

#undef APP_SINK_LIMIT_ACCESSORS

void nmb_app_sink_set_emit_signals (NmbAppSink *appsink, gboolean emit)
{
  g_return_if_fail (NMB_IS_APP_SINK (appsink));
  // Takes effect from the next preroll, sample or EOS; notifications already under way are not
  // affected.
  appsink->priv->emit_signals = emit;
}

gboolean nmb_app_sink_get_emit_signals (NmbAppSink *appsink)
{
  g_return_val_if_fail (NMB_IS_APP_SINK (appsink), FALSE);
  return appsink->priv->emit_signals;
}

void nmb_app_sink_set_buffer_list_support (NmbAppSink *appsink, gboolean enable_lists)
{
  g_return_if_fail (NMB_IS_APP_SINK (appsink));
  appsink->priv->buffer_list = enable_lists;
}

gboolean nmb_app_sink_get_buffer_list_support (NmbAppSink *appsink)
{
  g_return_val_if_fail (NMB_IS_APP_SINK (appsink), FALSE);
  return appsink->priv->buffer_list;
}

NmbSample *nmb_app_sink_pull_preroll (NmbAppSink *appsink)
{
  g_return_val_if_fail (NMB_IS_APP_SINK (appsink), nullptr);
  // Blocks until there is a preroll, the stream ends or the sink stops. The caller owns the
  // returned sample.
  return pull (appsink, true, NMB_CLOCK_TIME_NONE);
}

NmbSample *nmb_app_sink_pull_sample (NmbAppSink *appsink)
{
  g_return_val_if_fail (NMB_IS_APP_SINK (appsink), nullptr);
  return pull (appsink, false, NMB_CLOCK_TIME_NONE);
}

NmbSample *nmb_app_sink_try_pull_preroll (NmbAppSink *appsink, NmbClockTime timeout)
{
  g_return_val_if_fail (NMB_IS_APP_SINK (appsink), nullptr);
  return pull (appsink, true, timeout);
}

NmbSample *nmb_app_sink_try_pull_sample (NmbAppSink *appsink, NmbClockTime timeout)
{
  g_return_val_if_fail (NMB_IS_APP_SINK (appsink), nullptr);
  // NULL does not tell a timeout from the end of the stream; nmb_app_sink_is_eos does.
  return pull (appsink, false, timeout);
}

void nmb_app_sink_set_callbacks (NmbAppSink *appsink, const NmbAppSinkCallbacks *callbacks, gpointer user_data,
                                 GDestroyNotify notify)
{
  g_return_if_fail (NMB_IS_APP_SINK (appsink));
  // Neither the queue's lock nor the preroll lock is taken, so this works while a render waits for
  // room. That render looks the callbacks up only after queueing, and so uses the set in place by
  // then.
  appsink->priv->callbacks.replace (callbacks, user_data, notify);
}

} // extern "C"
