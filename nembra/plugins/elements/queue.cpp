// "queue": hands data over to a thread of its own. The sink side stores buffers and serialized
// events in order; the source pad's task pushes them. Limits: "max-size-buffers" (200),
// "max-size-bytes" (10 MiB), "max-size-time" (1 s), 0 meaning no limit; when full the upstream
// thread waits ("leaky" 0), or the newest ("leaky" 1, upstream) or oldest ("leaky" 2,
// downstream) buffer is dropped.
#include "elements.h"

#include <nmb/buffer.h>
#include <nmb/element.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/flow.h>
#include <nmb/message.h>
#include <nmb/query.h>
#include <nmb/structure.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

struct Item {
  NmbMiniObject *object; // a buffer or a serialized event
  bool is_buffer;
};

// The number of items, on a cache line of its own: the waiting consumer reads it over and over,
// and sharing a line with the lock or the vectors would slow every push of the producer. Beside
// it, whether the producer found the queue full since the task last took the items (it then
// waits for room, or leaks).
struct alignas (64) ItemCount {
  std::atomic<gsize> value{0};
  std::atomic<bool> full{false};
};

} // namespace

struct NmbQueue {
  NmbElement parent;
  NmbPad *sinkpad;
  NmbPad *srcpad;

  // Limits, under the object lock.
  guint max_buffers;
  guint max_bytes;
  guint64 max_time;
  gint leaky;

  // The queue, under `lock` (a pthread-based mutex, visible to thread checkers).
  std::mutex *lock;
  std::condition_variable *item_added;
  std::condition_variable *item_removed;
  std::vector<Item> *items;
  // What the task took from `items` and is pushing; only the task touches it. The two vectors
  // trade places, so neither side allocates once they have grown.
  std::vector<Item> *batch;
  // The number of items, also readable without the lock (the consumer's short wait).
  ItemCount *n_items;
  guint cur_buffers;
  guint64 cur_bytes;
  NmbClockTime first_ts;
  NmbClockTime last_ts;
  bool flushing;
  bool eos;
  NmbFlowReturn srcresult;
  bool flow_reported; // the error for srcresult is out
  // Who sleeps: the other side signals only then, which keeps the crossing cheap.
  bool consumer_waiting;
  bool producer_waiting;
};
struct NmbQueueClass {
  NmbElementClass parent_class;
};

G_DEFINE_TYPE (NmbQueue, nmb_queue, NMB_TYPE_ELEMENT)
#define QUEUE(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), nmb_queue_get_type (), NmbQueue))

enum {
  PROP_0,
  PROP_MAX_BUFFERS,
  PROP_MAX_BYTES,
  PROP_MAX_TIME,
  PROP_LEAKY,
  PROP_CUR_BUFFERS,
  PROP_CUR_BYTES,
  PROP_CUR_TIME
};

static NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");
static NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");

// Waits on `cond` with `lock` held by the caller (locked before and after).
static void wait (std::condition_variable *cond, std::mutex *lock)
{
  std::unique_lock<std::mutex> held (*lock, std::adopt_lock);
  cond->wait (held);
  held.release ();
}

static NmbClockTime queued_time (NmbQueue *q)
{
  if (!NMB_CLOCK_TIME_IS_VALID (q->first_ts) || !NMB_CLOCK_TIME_IS_VALID (q->last_ts) || q->last_ts < q->first_ts)
    return 0;
  return q->last_ts - q->first_ts;
}

static bool is_full (NmbQueue *q)
{
  return (q->max_buffers && q->cur_buffers >= q->max_buffers) || (q->max_bytes && q->cur_bytes >= q->max_bytes) ||
         (q->max_time && queued_time (q) >= q->max_time);
}

static void account (NmbQueue *q, const Item &item, int sign)
{
  if (!item.is_buffer)
    return;
  auto *buffer = reinterpret_cast<NmbBuffer *> (item.object);
  q->cur_buffers += sign;
  q->cur_bytes += sign * (gint64)nmb_buffer_get_size (buffer);
  if (sign > 0 && NMB_BUFFER_PTS_IS_VALID (buffer)) {
    if (!NMB_CLOCK_TIME_IS_VALID (q->first_ts))
      q->first_ts = NMB_BUFFER_PTS (buffer);
    q->last_ts = NMB_BUFFER_PTS (buffer);
  }
  if (sign < 0 && NMB_BUFFER_PTS_IS_VALID (buffer))
    q->first_ts = NMB_BUFFER_PTS (buffer);
  if (q->cur_buffers == 0)
    q->first_ts = q->last_ts = NMB_CLOCK_TIME_NONE;
}

static void drop_item (Item &item)
{
  if (item.is_buffer)
    nmb_buffer_unref (reinterpret_cast<NmbBuffer *> (item.object));
  else
    nmb_event_unref (reinterpret_cast<NmbEvent *> (item.object));
}

static void flush_items (NmbQueue *q)
{
  for (auto &item : *q->items)
    drop_item (item);
  q->items->clear ();
  q->n_items->value.store (0, std::memory_order_relaxed);
  q->n_items->full.store (false, std::memory_order_relaxed);
  q->cur_buffers = 0;
  q->cur_bytes = 0;
  q->first_ts = q->last_ts = NMB_CLOCK_TIME_NONE;
  q->item_removed->notify_all ();
}

static inline void cpu_relax ()
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause ();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

static bool several_processors ()
{
  static const bool several = g_get_num_processors () > 1;
  return several;
}

// The lock as the two streaming threads take it for every buffer: the other side holds it for a
// push or a swap of a few dozen nanoseconds, so a short spin nearly always gets it, where going
// to sleep in the kernel and being woken would cost microseconds on each side.
static void lock_streaming (NmbQueue *q)
{
  if (several_processors ())
    for (int i = 0; i < 100; i++) {
      if (q->lock->try_lock ())
        return;
      cpu_relax ();
    }
  q->lock->lock ();
}

// One wake-up per sleep: the consumer takes everything queued when it runs, so the buffers that
// arrive before it does need no further signal.
static void wake_consumer (NmbQueue *q)
{
  if (q->consumer_waiting) {
    q->consumer_waiting = false;
    q->item_added->notify_one ();
  }
}

static NmbFlowReturn queue_chain (NmbPad *, NmbObject *parent, NmbBuffer *buffer)
{
  auto *q = reinterpret_cast<NmbQueue *> (parent); // the pad's parent: no check per buffer
  lock_streaming (q);
  if (q->flushing || q->srcresult != NMB_FLOW_OK || q->eos) {
    NmbFlowReturn ret = q->flushing ? NMB_FLOW_FLUSHING : q->eos ? NMB_FLOW_EOS : q->srcresult;
    q->lock->unlock ();
    nmb_buffer_unref (buffer);
    return ret;
  }
  while (is_full (q) && !q->flushing && q->srcresult == NMB_FLOW_OK) {
    q->n_items->full.store (true, std::memory_order_relaxed);
    if (q->leaky == 1) { // upstream: the new buffer goes
      q->lock->unlock ();
      nmb_buffer_unref (buffer);
      return NMB_FLOW_OK;
    }
    if (q->leaky == 2) { // downstream: the oldest buffer goes
      for (auto it = q->items->begin (); it != q->items->end (); ++it)
        if (it->is_buffer) {
          Item old = *it;
          q->items->erase (it);
          q->n_items->value.store (q->items->size (), std::memory_order_relaxed);
          account (q, old, -1);
          drop_item (old);
          break;
        }
      continue;
    }
    q->producer_waiting = true;
    wait (q->item_removed, q->lock);
    q->producer_waiting = false;
  }
  if (q->flushing || q->srcresult != NMB_FLOW_OK) {
    NmbFlowReturn ret = q->flushing ? NMB_FLOW_FLUSHING : q->srcresult;
    q->lock->unlock ();
    nmb_buffer_unref (buffer);
    return ret;
  }
  Item item{NMB_MINI_OBJECT_CAST (buffer), true};
  q->items->push_back (item);
  q->n_items->value.store (q->items->size (), std::memory_order_relaxed);
  account (q, item, +1);
  wake_consumer (q);
  q->lock->unlock ();
  return NMB_FLOW_OK;
}

// Spins without the lock or the kernel until `done` answers true or about `micros` have passed.
// Never on a single processor, where it would only delay the producer.
template <typename Done>
static void spin_until (Done done, gint64 micros)
{
  if (!several_processors ())
    return;
  gint64 deadline = 0;
  for (guint i = 1; !done (); i++) {
    cpu_relax ();
    if (i % 16 == 0) {
      const gint64 now = g_get_monotonic_time ();
      if (deadline == 0)
        deadline = now + micros;
      else if (now >= deadline)
        return;
    }
  }
}

// Before sleeping, a short wait: when the producer is about as fast as this thread, the next
// buffer is usually microseconds away, and a sleep and a wake-up for each would cost more.
static void wait_briefly_for_items (NmbQueue *q)
{
  spin_until ([q] { return q->n_items->value.load (std::memory_order_relaxed) > 0; }, 20);
}

// Once items came during that wait, the producer is keeping the consumer busy: a little longer
// for a batch worth taking, so that the two threads trade the lock and the vectors once per
// batch rather than once per buffer. Never past a couple of microseconds, and not once the
// producer found the queue full (limited to fewer items than a batch): it would wait or leak.
static void gather_batch (NmbQueue *q)
{
  constexpr gsize kBatch = 32;
  spin_until (
      [q] {
        return q->n_items->value.load (std::memory_order_relaxed) >= kBatch ||
               q->n_items->full.load (std::memory_order_relaxed);
      },
      2);
}

// Whether a flow met by the task stops the stream without anyone having said so (lock held): an
// ERROR was posted by the element that returned it, EOS and FLUSHING are no faults. Answers TRUE
// once per stream.
static bool must_report (NmbQueue *q, NmbFlowReturn ret)
{
  const bool unreported = ret == NMB_FLOW_NOT_LINKED || ret == NMB_FLOW_NOT_NEGOTIATED || ret == NMB_FLOW_NOT_SUPPORTED;
  if (!unreported || q->flow_reported)
    return false;
  q->flow_reported = true;
  return true;
}

// The error a streaming thread posts for a fatal flow, then the end of the stream for whoever is
// still downstream.
static void report_stopped_stream (NmbQueue *q, NmbFlowReturn ret)
{
  NmbStructure *details = nmb_structure_new ("details", "flow-return", G_TYPE_INT, (gint)ret, NULL);
  nmb_element_message_full_with_details (
      NMB_ELEMENT (q), NMB_MESSAGE_ERROR, NMB_STREAM_ERROR, NMB_STREAM_ERROR_FAILED,
      g_strdup ("Internal data stream error."),
      g_strdup_printf ("streaming stopped, reason %s (%d)", nmb_flow_get_name (ret), (gint)ret), __FILE__, G_STRFUNC,
      __LINE__, details);
  nmb_pad_push_event (q->srcpad, nmb_event_new_eos ());
}

// Takes everything queued at once and pushes it outside the lock: one wake-up serves many
// buffers when the producer is faster than the consumer.
static void queue_loop (gpointer data)
{
  auto *q = reinterpret_cast<NmbQueue *> (data); // the task runs for this queue only
  std::vector<Item> &batch = *q->batch;
  wait_briefly_for_items (q);
  if (q->n_items->value.load (std::memory_order_relaxed) > 0)
    gather_batch (q);
  lock_streaming (q);
  while (q->items->empty () && !q->flushing) {
    q->consumer_waiting = true;
    wait (q->item_added, q->lock);
    q->consumer_waiting = false;
  }
  if (q->flushing) {
    q->lock->unlock ();
    nmb_pad_pause_task (q->srcpad);
    return;
  }
  batch.swap (*q->items);
  q->n_items->value.store (0, std::memory_order_relaxed);
  q->n_items->full.store (false, std::memory_order_relaxed);
  // Everything was taken: the levels are empty, without reading each buffer under the lock.
  q->cur_buffers = 0;
  q->cur_bytes = 0;
  q->first_ts = q->last_ts = NMB_CLOCK_TIME_NONE;
  if (q->producer_waiting)
    q->item_removed->notify_one ();
  q->lock->unlock ();

  NmbFlowReturn ret = NMB_FLOW_OK;
  size_t next = 0;
  while (next < batch.size () && ret == NMB_FLOW_OK) {
    Item item = batch[next++];
    if (item.is_buffer) {
      ret = nmb_pad_push (q->srcpad, reinterpret_cast<NmbBuffer *> (item.object));
    } else {
      auto *event = reinterpret_cast<NmbEvent *> (item.object);
      bool is_eos = NMB_EVENT_TYPE (event) == NMB_EVENT_EOS;
      nmb_pad_push_event (q->srcpad, event);
      if (is_eos)
        ret = NMB_FLOW_EOS;
    }
  }
  for (; next < batch.size (); next++)
    drop_item (batch[next]);
  batch.clear ();
  if (ret != NMB_FLOW_OK) {
    q->lock->lock ();
    // The flow goes back upstream with the next push; once upstream has sent its EOS there is no
    // next push, and the queue reports it itself.
    q->srcresult = ret;
    const bool report = q->eos && must_report (q, ret);
    q->item_removed->notify_all ();
    q->lock->unlock ();
    if (report)
      report_stopped_stream (q, ret);
    nmb_pad_pause_task (q->srcpad);
  }
}

static gboolean queue_sink_event (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  auto *q = QUEUE (parent);
  switch (NMB_EVENT_TYPE (event)) {
    case NMB_EVENT_FLUSH_START:
      q->lock->lock ();
      q->flushing = true;
      q->item_added->notify_all ();
      q->item_removed->notify_all ();
      q->lock->unlock ();
      nmb_pad_push_event (q->srcpad, event);
      nmb_pad_pause_task (q->srcpad);
      return TRUE;
    case NMB_EVENT_FLUSH_STOP: {
      gboolean ok = nmb_pad_push_event (q->srcpad, event);
      q->lock->lock ();
      flush_items (q);
      q->flushing = false;
      q->eos = false;
      q->srcresult = NMB_FLOW_OK;
      q->flow_reported = false;
      q->lock->unlock ();
      nmb_pad_start_task (q->srcpad, queue_loop, q, nullptr);
      return ok;
    }
    default:
      break;
  }
  if (!(nmb_event_type_get_flags (NMB_EVENT_TYPE (event)) & NMB_EVENT_TYPE_SERIALIZED))
    return nmb_pad_event_default (pad, parent, event);
  q->lock->lock ();
  if (q->flushing ||
      (q->srcresult != NMB_FLOW_OK && (nmb_event_type_get_flags (NMB_EVENT_TYPE (event)) & NMB_EVENT_TYPE_STICKY))) {
    // Upstream ends its stream after the task stopped on a flow it could not hand back.
    const bool report = !q->flushing && NMB_EVENT_TYPE (event) == NMB_EVENT_EOS && must_report (q, q->srcresult);
    const NmbFlowReturn ret = q->srcresult;
    q->lock->unlock ();
    if (report)
      report_stopped_stream (q, ret);
    // Sticky events are kept on the pad and sent again after the flush.
    nmb_event_unref (event);
    return FALSE;
  }
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_EOS)
    q->eos = true;
  q->items->push_back (Item{NMB_MINI_OBJECT_CAST (event), false});
  q->n_items->value.store (q->items->size (), std::memory_order_relaxed);
  q->item_added->notify_one ();
  q->lock->unlock ();
  return TRUE;
}

static gboolean queue_src_activate_mode (NmbPad *pad, NmbObject *parent, NmbPadMode mode, gboolean active)
{
  auto *q = QUEUE (parent);
  if (mode != NMB_PAD_MODE_PUSH)
    return FALSE;
  if (active) {
    q->lock->lock ();
    q->flushing = false;
    q->eos = false;
    q->srcresult = NMB_FLOW_OK;
    q->flow_reported = false;
    q->lock->unlock ();
    return nmb_pad_start_task (pad, queue_loop, q, nullptr);
  }
  q->lock->lock ();
  q->flushing = true;
  q->srcresult = NMB_FLOW_FLUSHING;
  q->item_added->notify_all ();
  q->item_removed->notify_all ();
  q->lock->unlock ();
  gboolean ok = nmb_pad_stop_task (pad);
  q->lock->lock ();
  flush_items (q);
  q->lock->unlock ();
  return ok;
}

static gboolean queue_sink_activate_mode (NmbPad *, NmbObject *parent, NmbPadMode mode, gboolean active)
{
  auto *q = QUEUE (parent);
  if (mode != NMB_PAD_MODE_PUSH)
    return FALSE;
  if (!active) {
    // Wakes an upstream thread waiting for room.
    q->lock->lock ();
    q->flushing = true;
    q->item_removed->notify_all ();
    q->lock->unlock ();
  }
  return TRUE;
}

static void queue_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  auto *q = QUEUE (object);
  q->lock->lock ();
  switch (id) {
    case PROP_MAX_BUFFERS:
      q->max_buffers = g_value_get_uint (value);
      break;
    case PROP_MAX_BYTES:
      q->max_bytes = g_value_get_uint (value);
      break;
    case PROP_MAX_TIME:
      q->max_time = g_value_get_uint64 (value);
      break;
    case PROP_LEAKY:
      q->leaky = g_value_get_int (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
  // A higher limit may free a waiting upstream thread.
  q->item_removed->notify_all ();
  q->lock->unlock ();
}

static void queue_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *q = QUEUE (object);
  q->lock->lock ();
  switch (id) {
    case PROP_MAX_BUFFERS:
      g_value_set_uint (value, q->max_buffers);
      break;
    case PROP_MAX_BYTES:
      g_value_set_uint (value, q->max_bytes);
      break;
    case PROP_MAX_TIME:
      g_value_set_uint64 (value, q->max_time);
      break;
    case PROP_LEAKY:
      g_value_set_int (value, q->leaky);
      break;
    case PROP_CUR_BUFFERS:
      g_value_set_uint (value, q->cur_buffers);
      break;
    case PROP_CUR_BYTES:
      g_value_set_uint (value, (guint)q->cur_bytes);
      break;
    case PROP_CUR_TIME:
      g_value_set_uint64 (value, queued_time (q));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
  q->lock->unlock ();
}

static void queue_finalize (GObject *object)
{
  auto *q = QUEUE (object);
  flush_items (q);
  delete q->items;
  delete q->batch;
  delete q->n_items;
  delete q->lock;
  delete q->item_added;
  delete q->item_removed;
  G_OBJECT_CLASS (nmb_queue_parent_class)->finalize (object);
}

static void nmb_queue_class_init (NmbQueueClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = queue_set_property;
  object_class->get_property = queue_get_property;
  object_class->finalize = queue_finalize;
  auto rw = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  auto ro = static_cast<GParamFlags> (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property (object_class, PROP_MAX_BUFFERS,
                                   g_param_spec_uint ("max-size-buffers", "Max. size (buffers)",
                                                      "Max. number of buffers in the queue (0=disable)", 0, G_MAXUINT,
                                                      200, rw));
  g_object_class_install_property (object_class, PROP_MAX_BYTES,
                                   g_param_spec_uint ("max-size-bytes", "Max. size (kB)",
                                                      "Max. amount of data in the queue (bytes, 0=disable)", 0,
                                                      G_MAXUINT, 10 * 1024 * 1024, rw));
  g_object_class_install_property (object_class, PROP_MAX_TIME,
                                   g_param_spec_uint64 ("max-size-time", "Max. size (ns)",
                                                        "Max. amount of data in the queue (in ns, 0=disable)", 0,
                                                        G_MAXUINT64, NMB_SECOND, rw));
  g_object_class_install_property (
      object_class, PROP_LEAKY,
      g_param_spec_int ("leaky", "Leaky", "Where the queue leaks, if at all (0 no, 1 upstream, 2 downstream)", 0, 2, 0,
                        rw));
  g_object_class_install_property (object_class, PROP_CUR_BUFFERS,
                                   g_param_spec_uint ("current-level-buffers", "Buffers",
                                                      "Current number of buffers in the queue", 0, G_MAXUINT, 0, ro));
  g_object_class_install_property (object_class, PROP_CUR_BYTES,
                                   g_param_spec_uint ("current-level-bytes", "Bytes",
                                                      "Current amount of data in the queue (bytes)", 0, G_MAXUINT, 0,
                                                      ro));
  g_object_class_install_property (object_class, PROP_CUR_TIME,
                                   g_param_spec_uint64 ("current-level-time", "Time",
                                                        "Current amount of data in the queue (in ns)", 0, G_MAXUINT64,
                                                        0, ro));
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_set_metadata (element_class, "Queue", "Generic", "Simple data queue", "The Nembra team");
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  nmb_element_class_add_static_pad_template (element_class, &src_template);
}

static void nmb_queue_init (NmbQueue *q)
{
  q->max_buffers = 200;
  q->max_bytes = 10 * 1024 * 1024;
  q->max_time = NMB_SECOND;
  q->lock = new std::mutex ();
  q->item_added = new std::condition_variable ();
  q->item_removed = new std::condition_variable ();
  q->items = new std::vector<Item> ();
  q->batch = new std::vector<Item> ();
  q->n_items = new ItemCount ();
  q->first_ts = q->last_ts = NMB_CLOCK_TIME_NONE;
  q->srcresult = NMB_FLOW_FLUSHING;
  q->flushing = true;

  q->sinkpad = nmb_pad_new_from_static_template (&sink_template, "sink");
  nmb_pad_set_chain_function_full (q->sinkpad, queue_chain, nullptr, nullptr);
  nmb_pad_set_event_function_full (q->sinkpad, queue_sink_event, nullptr, nullptr);
  nmb_pad_set_activatemode_function_full (q->sinkpad, queue_sink_activate_mode, nullptr, nullptr);
  NMB_OBJECT_FLAG_SET (q->sinkpad, NMB_PAD_FLAG_PROXY_CAPS | NMB_PAD_FLAG_PROXY_ALLOCATION);
  nmb_element_add_pad (NMB_ELEMENT (q), q->sinkpad);

  q->srcpad = nmb_pad_new_from_static_template (&src_template, "src");
  nmb_pad_set_activatemode_function_full (q->srcpad, queue_src_activate_mode, nullptr, nullptr);
  NMB_OBJECT_FLAG_SET (q->srcpad, NMB_PAD_FLAG_PROXY_CAPS | NMB_PAD_FLAG_PROXY_ALLOCATION);
  nmb_element_add_pad (NMB_ELEMENT (q), q->srcpad);
}
