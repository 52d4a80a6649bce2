/*
 * Feeds buffers from the application into a pipeline through one queue shared by pushing threads
 * and the streaming thread. Pushes end in push_items, which checks the limits in make_room and
 * appends; appsrc_create takes entries off the front, applies caps and segment changes on the way
 * and returns the next buffer. Both sides use one lock and one condition, and release the lock
 * before calling the application. An empty queue makes appsrc_create ask for data and then wait; a
 * flush or the end of the stream wakes waiters on both sides.
 */
#include <nmb/app/appsrc.h>

#include "callbackslot-private.h"
#include "handoff-private.h"
#include "ringqueue-private.h"

#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/event.h>
#include <nmb/pad.h>
#include <nmb/query.h>

#include <memory>
#include <mutex>
#include <optional>

namespace {

/* One entry of the queue: a buffer, or a caps or segment change that goes out before the
 * buffers queued after it. */
struct Item {
  // Only the member that matches kind is filled, the others stay empty. Caps and segment entries
  // keep bytes and duration at 0 and never pass through account, so they do not count towards the
  // limits.
  enum class Kind { BUFFER, CAPS, SEGMENT } kind;
  nmb::BufferRef buffer;
  nmb::CapsRef caps;
  std::unique_ptr<NmbSegment> segment;
  /* A buffer's share of the queue's level, measured before the lock is taken. */
  guint64 bytes = 0;
  NmbClockTime duration = 0;

  static Item of_buffer (NmbBuffer *buffer)
  {
    // BufferRef::ref takes a reference of the entry's own, so the buffer stays alive whatever the
    // pusher does with its reference afterwards.
    Item item{Kind::BUFFER, nmb::BufferRef::ref (buffer), {}, {}};
    item.bytes = nmb_buffer_get_size (buffer);
    // A buffer without a valid duration counts as 0, so a stream of such buffers never reaches
    // max_time; only the byte and buffer limits can bound it.
    item.duration = NMB_BUFFER_DURATION_IS_VALID (buffer) ? NMB_BUFFER_DURATION (buffer) : 0;
    return item;
  }
};

} // namespace

// State shared by the application's threads and the streaming thread. The lock guards it, except
// for callbacks, which the emit functions read unlocked, and base_query, which is set once in
// init.
struct _NmbAppSrcPrivate {
  nmb::app::Mutex lock;
  /* Wakes the streaming thread (data, end, flush) and blocked pushers (room, flush, stop). */
  nmb::app::Condition cond;
  // The three counters below describe only the buffers in this queue and must change with it under
  // the same lock. Adding or removing a buffer without account would make is_full judge a wrong
  // level.
  nmb::app::RingQueue<Item> queue;
  guint64 queued_bytes = 0;
  guint64 queued_buffers = 0;
  NmbClockTime queued_time = 0;

  /* The caps announced last (property, set_caps or a sample); what negotiation offers. */
  nmb::CapsRef caps;
  /* The segment of the last sample queued, to send a segment only when it changes. */
  std::optional<NmbSegment> last_segment;

  // A limit of 0 is off. The defaults from here to emit_signals repeat those of the property specs
  // in class_init, which GObject does not apply by itself, so the two places have to be changed
  // together.
  guint64 max_bytes = 200000;
  guint64 max_buffers = 0;
  NmbClockTime max_time = 0;
  gint64 size = -1;
  // Negative means not set: the latency query then answers 0 for the minimum and
  // NMB_CLOCK_TIME_NONE for the maximum.
  gint64 min_latency = -1;
  gint64 max_latency = -1;
  NmbAppStreamType stream_type = NMB_APP_STREAM_TYPE_STREAM;
  NmbAppLeakyType leaky = NMB_APP_LEAKY_TYPE_NONE;
  NmbFormat format = NMB_FORMAT_BYTES;
  bool block = false;
  bool emit_signals = true;

  /* Between unlock and unlock_stop: pushes fail, the streaming thread leaves. */
  bool flushing = false;
  /* Between start and stop: a blocking push may wait for room. */
  bool started = false;
  // Refuses further pushes, while entries already queued still go out. A stop, a seek or a pull
  // from another offset clears it.
  bool is_eos = false;
  /* Random access: the byte offset the next queued data starts at. */
  guint64 offset = 0;

  // Has to be usable without the lock, because the emit functions fetch the callbacks while it is
  // released.
  nmb::app::CallbackSlot<NmbAppSrcCallbacks> callbacks;
  // The pad's query function from before init installed appsrc_pad_query; it answers the queries
  // not handled here.
  NmbPadQueryFunction base_query = nullptr;
};

namespace {

// Indexes into the signals array. LAST_SIGNAL gives its size, so a new signal goes before it.
enum {
  SIGNAL_NEED_DATA,
  SIGNAL_ENOUGH_DATA,
  SIGNAL_SEEK_DATA,
  SIGNAL_PUSH_BUFFER,
  SIGNAL_END_OF_STREAM,
  SIGNAL_PUSH_SAMPLE,
  SIGNAL_PUSH_BUFFER_LIST,
  LAST_SIGNAL
};

// GObject reserves property id 0, so PROP_0 only keeps the real ids starting at 1.
enum {
  PROP_0,
  PROP_CAPS,
  PROP_FORMAT,
  PROP_SIZE,
  PROP_STREAM_TYPE,
  PROP_IS_LIVE,
  PROP_MAX_BYTES,
  PROP_MAX_BUFFERS,
  PROP_MAX_TIME,
  PROP_BLOCK,
  PROP_EMIT_SIGNALS,
  PROP_MIN_LATENCY,
  PROP_MAX_LATENCY,
  PROP_CURRENT_LEVEL_BYTES,
  PROP_CURRENT_LEVEL_BUFFERS,
  PROP_LEAKY_TYPE,
};

// Filled once by class_init; the emit functions need the ids from here.
guint signals[LAST_SIGNAL];

NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");

using Lock = nmb::app::Lock;

// Needs the lock held. One limit reached is enough, and a limit of 0 is skipped. The level is
// compared before new data is counted, so it can be overshot: with max_bytes 200000 and 199999
// bytes queued the queue is not full, and a push of 50000 bytes takes it to 249999.
bool is_full (const NmbAppSrcPrivate *priv)
{
  return (priv->max_bytes && priv->queued_bytes >= priv->max_bytes) ||
         (priv->max_buffers && priv->queued_buffers >= priv->max_buffers) ||
         (priv->max_time && priv->queued_time >= priv->max_time);
}

// Needs the lock held, and runs once for a buffer entering the queue and once for it leaving by
// appsrc_create or a leaky drop. The amounts come from the item rather than from the buffer again,
// so exactly what was added is subtracted and the unsigned counters cannot wrap below zero.
void account (NmbAppSrcPrivate *priv, const Item &item, bool add)
{
  if (add) {
    priv->queued_bytes += item.bytes;
    priv->queued_buffers++;
    priv->queued_time += item.duration;
  } else {
    priv->queued_bytes -= item.bytes;
    priv->queued_buffers--;
    priv->queued_time -= item.duration;
  }
}

// Needs the lock held. Unlike drop_oldest_buffer it removes caps and segment entries too, so the
// counters can simply be set to 0.
void clear_queue (NmbAppSrcPrivate *priv)
{
  priv->queue.clear ();
  priv->queued_bytes = priv->queued_buffers = 0;
  priv->queued_time = 0;
}

/* Drops the oldest queued buffer (caps and segment changes stay); false when there is none. */
bool drop_oldest_buffer (NmbAppSrcPrivate *priv)
{
  // Entries that are not buffers are stepped over, since later buffers still depend on them. In a
  // queue of CAPS, BUFFER, BUFFER the entry at index 1 goes and CAPS stays in front. Returning
  // right after the erase means no stale index is used.
  for (std::size_t i = 0; i < priv->queue.size (); i++) {
    if (priv->queue.at (i).kind == Item::Kind::BUFFER) {
      account (priv, priv->queue.at (i), false);
      priv->queue.erase (i);
      return true;
    }
  }
  return false;
}

// Call it with the lock released: the application may answer by pushing from inside the call, and
// push_items takes the lock. The callback and the signal do not exclude each other, so both run
// when both are set up. length is the size that appsrc_create was asked for.
void emit_need_data (NmbAppSrc *src, guint length)
{
  if (auto set = src->priv->callbacks.get (); set && set->callbacks.need_data)
    set->callbacks.need_data (src, length, set->user_data);
  bool emit;
  {
    // Read after the callback has returned, so a change of emit-signals made inside it already
    // counts.
    std::lock_guard<nmb::app::Mutex> guard (src->priv->lock);
    emit = src->priv->emit_signals;
  }
  if (emit)
    g_signal_emit (src, signals[SIGNAL_NEED_DATA], 0, length);
}

// Call it with the lock released, for the same reason as emit_need_data. emit is passed in because
// make_room already holds the lock when it reads the flag.
void emit_enough_data (NmbAppSrc *src, bool emit)
{
  if (auto set = src->priv->callbacks.get (); set && set->callbacks.enough_data)
    set->callbacks.enough_data (src, set->user_data);
  if (emit)
    g_signal_emit (src, signals[SIGNAL_ENOUGH_DATA], 0);
}

/* Announces new caps: queued so that they reach downstream after the buffers pushed before. */
void queue_caps (NmbAppSrcPrivate *priv, NmbCaps *caps)
{
  // Caps equal to the last ones are not announced again. The pointer comparison also covers NULL
  // following NULL, and nmb_caps_is_equal runs only when both sides exist.
  if (priv->caps.get () == caps || (priv->caps && caps && nmb_caps_is_equal (priv->caps.get (), caps)))
    return;
  // Negotiation offers the new caps from now on, even while their entry still waits behind older
  // buffers. NULL queues nothing and puts appsrc_get_caps back on the pad template's caps.
  priv->caps = nmb::CapsRef::ref (caps);
  if (caps)
    priv->queue.push_back (Item{Item::Kind::CAPS, {}, nmb::CapsRef::ref (caps), {}});
  // appsrc_create waits for a queue that is not empty, so a caps change alone has to wake it too.
  priv->cond.notify_all ();
}

/* Waits for room as "block" and "leaky-type" say; the lock is held on entry and on return. OK
 * when the buffers may be queued, a drop of the new data (OK with *drop_new) or the failure. */
NmbFlowReturn make_room (NmbAppSrc *src, Lock &lock, bool *drop_new)
{
  NmbAppSrcPrivate *priv = src->priv;
  *drop_new = false;
  if (!is_full (priv))
    return NMB_FLOW_OK;
  // A push that finds the queue full reports it before the leaky type is looked at, so the
  // application hears of it in each mode. The lock is released for the call, and flushing and
  // is_eos are read afterwards because either may have changed meanwhile.
  bool emit = priv->emit_signals;
  lock.unlock ();
  emit_enough_data (src, emit);
  lock.lock ();
  if (priv->flushing)
    return NMB_FLOW_FLUSHING;
  if (priv->is_eos)
    return NMB_FLOW_EOS;
  switch (priv->leaky) {
    // Checked again, since room may have appeared while the lock was released; the new data is
    // given up only if the queue is still full.
    case NMB_APP_LEAKY_TYPE_UPSTREAM:
      *drop_new = is_full (priv);
      return NMB_FLOW_OK;
    // Drops from the front until no limit is reached any more. With max_buffers 3 and three
    // buffers queued, one goes and a push of one buffer brings the level back to 3.
    case NMB_APP_LEAKY_TYPE_DOWNSTREAM:
      while (is_full (priv) && drop_oldest_buffer (priv)) {
      }
      return NMB_FLOW_OK;
    case NMB_APP_LEAKY_TYPE_NONE:
      break;
  }
  // Without "block" the limits only inform: the push goes through and the level grows past them.
  // While the source is not started no streaming thread empties the queue, so waiting for room
  // could last forever; such a push is let through as well.
  if (!priv->block || !priv->started)
    return NMB_FLOW_OK;
  // The lock is released during the wait. The condition is shared with the streaming thread and
  // woken with notify_all, so a wake-up may be meant for someone else and the predicate decides
  // whether to go on.
  priv->cond.wait (lock, [priv] { return priv->flushing || !priv->started || priv->is_eos || !is_full (priv); });
  // A stop is reported like a flush: appsrc_stop has just cleared the queue, and data queued now
  // would be left over for the next start.
  if (priv->flushing || !priv->started)
    return NMB_FLOW_FLUSHING;
  if (priv->is_eos)
    return NMB_FLOW_EOS;
  return NMB_FLOW_OK;
}

/* Queues the buffers of one push (a buffer, a list, or a sample with its caps and segment) as
 * one unit: nothing else can come between them. */
NmbFlowReturn push_items (NmbAppSrc *src, NmbBuffer *buffer, NmbBufferList *list, NmbCaps *caps,
                          const NmbSegment *segment, bool sample)
{
  NmbAppSrcPrivate *priv = src->priv;
  /* Ready before the lock, which the streaming thread takes for every buffer too. */
  std::optional<Item> single;
  if (buffer)
    single.emplace (Item::of_buffer (buffer));
  // Flushing and the end of the stream are checked before room, so a push that is refused anyway
  // sends no enough-data.
  Lock lock (priv->lock);
  if (priv->flushing)
    return NMB_FLOW_FLUSHING;
  if (priv->is_eos)
    return NMB_FLOW_EOS;
  // Room is checked once for the whole push, not for each buffer. With max_bytes 200000 and an
  // empty queue, a list of three buffers of 100000 bytes goes in complete, the level becomes
  // 300000, and the next push finds the queue full.
  bool drop_new = false;
  NmbFlowReturn ret = make_room (src, lock, &drop_new);
  // A dropped sample leaves before its caps and segment are recorded, so the next sample that gets
  // in still announces the change.
  if (ret != NMB_FLOW_OK || drop_new)
    return ret;
  // Caps are queued first, then the segment, then the data, and appsrc_create applies them in that
  // order. Caps or a segment absent from the sample leave the ones in force unchanged.
  if (sample) {
    if (caps)
      queue_caps (priv, caps);
    if (segment && segment->format != NMB_FORMAT_UNDEFINED &&
        !(priv->last_segment && nmb_segment_is_equal (&*priv->last_segment, segment))) {
      // Two copies are made: one travels with the queue entry and is freed after it was sent, the
      // other stays in last_segment to be compared with the next sample. Ten samples in a row with
      // the same segment queue one SEGMENT entry at most.
      Item item{Item::Kind::SEGMENT, {}, {}, std::make_unique<NmbSegment> ()};
      nmb_segment_copy_into (segment, item.segment.get ());
      priv->queue.push_back (std::move (item));
      NmbSegment copy;
      nmb_segment_copy_into (segment, &copy);
      priv->last_segment = copy;
    }
  }
  // Counts the item before it is moved into the queue; both happen under the lock, so no other
  // thread sees a level that disagrees with the content.
  auto add = [priv] (Item &&item) {
    account (priv, item, true);
    priv->queue.push_back (std::move (item));
  };
  if (single)
    add (std::move (*single));
  if (list) {
    // Each buffer becomes an entry of its own, so appsrc_create returns them one at a time and a
    // leaky drop can remove them singly. An empty list adds nothing and still gives NMB_FLOW_OK.
    guint n = nmb_buffer_list_length (list);
    for (guint i = 0; i < n; i++)
      add (Item::of_buffer (nmb_buffer_list_get (list, i)));
  }
  /* Woken after the unlock, the streaming thread does not block on the lock again at once. */
  lock.unlock ();
  priv->cond.notify_all ();
  return NMB_FLOW_OK;
}

// Answers with the application's caps, or the pad template's while none are set, narrowed by
// filter when there is one. The caller owns the result. The copied reference keeps the caps alive
// after the lock is released, so the intersection runs unlocked even if another thread replaces
// them.
NmbCaps *appsrc_get_caps (NmbBaseSrc *bsrc, NmbCaps *filter)
{
  NmbAppSrcPrivate *priv = NMB_APP_SRC (bsrc)->priv;
  nmb::CapsRef caps;
  {
    std::lock_guard<nmb::app::Mutex> guard (priv->lock);
    caps = priv->caps;
  }
  if (!caps)
    caps = nmb::CapsRef (nmb_pad_get_pad_template_caps (bsrc->srcpad));
  if (!filter)
    return caps.release ();
  return nmb_caps_intersect (filter, caps.get ());
}

/* Asks the application to move to offset; its answer. */
gboolean emit_seek_data (NmbAppSrc *src, guint64 offset, bool emit)
{
  // Unlike need-data, a callback replaces the signal here: its answer is final and the signal is
  // not emitted. With neither a callback nor a connected handler the answer is FALSE and the seek
  // fails.
  if (auto set = src->priv->callbacks.get (); set && set->callbacks.seek_data)
    return set->callbacks.seek_data (src, offset, set->user_data);
  gboolean ok = FALSE;
  if (emit)
    g_signal_emit (src, signals[SIGNAL_SEEK_DATA], 0, offset, &ok);
  return ok;
}

// Needs the lock held. Decides both whether pull mode is offered and whether a pulled offset is
// compared with priv->offset, which counts bytes.
bool random_access_bytes (const NmbAppSrcPrivate *priv)
{
  return priv->stream_type == NMB_APP_STREAM_TYPE_RANDOM_ACCESS && priv->format == NMB_FORMAT_BYTES;
}

// Loops until there is a buffer or a reason to leave. A turn looks at flushing first, then at the
// queue, then at is_eos: a flush wins over queued data, while the end of the stream is reported
// only after the entries queued before it. A branch that goes round again must hold the lock once
// more.
NmbFlowReturn appsrc_create (NmbBaseSrc *bsrc, guint64 offset, guint size, NmbBuffer **buf)
{
  auto *src = NMB_APP_SRC (bsrc);
  NmbAppSrcPrivate *priv = src->priv;
  Lock lock (priv->lock);
  /* A pulled read elsewhere than where the queued data starts: what is queued is for another
   * place. */
  if (random_access_bytes (priv) && offset != priv->offset && nmb_pad_get_mode (bsrc->srcpad) == NMB_PAD_MODE_PULL) {
    // After a first buffer of 4096 bytes taken at offset 0, priv->offset is 4096: a pull at 4096
    // goes on with the queue, one at 10000 empties it and asks the application to move. is_eos is
    // cleared before asking, as the application may push from inside the call and would be refused
    // otherwise.
    clear_queue (priv);
    priv->is_eos = false;
    bool emit = priv->emit_signals;
    lock.unlock ();
    gboolean moved = emit_seek_data (src, offset, emit);
    lock.lock ();
    if (!moved)
      return NMB_FLOW_ERROR;
    // Recorded only once the application has agreed. A flush that arrived during the call is
    // caught by the first check of the loop.
    priv->offset = offset;
  }
  // Remembers that need-data went out. If the queue is still empty after the call, the next turn
  // waits instead of asking again without pause.
  bool asked = false;
  for (;;) {
    if (priv->flushing)
      return NMB_FLOW_FLUSHING;
    if (!priv->queue.empty ()) {
      // Once taken off, the entry belongs to this thread alone and can be used after the lock is
      // released.
      Item item = priv->queue.take_front ();
      switch (item.kind) {
        case Item::Kind::BUFFER:
          // The level has to fall before pushers are woken below, or they would find the queue
          // still full and go back to waiting.
          account (priv, item, false);
          priv->offset += item.bytes;
          lock.unlock ();
          /* A blocked push may go on. */
          priv->cond.notify_all ();
          *buf = item.buffer.release ();
          return NMB_FLOW_OK;
        case Item::Kind::CAPS: {
          // Negotiation runs unlocked, so pushes and a flush are not held up by it.
          lock.unlock ();
          gboolean ok = nmb_base_src_set_caps (bsrc, item.caps.get ());
          lock.lock ();
          // Caps can also fail because a flush began meanwhile. That is no negotiation error, so
          // flushing is looked at first.
          if (!ok)
            return priv->flushing ? NMB_FLOW_FLUSHING : NMB_FLOW_NOT_NEGOTIATED;
          break;
        }
        case Item::Kind::SEGMENT:
          // Unlocked for the same reason as the caps: the event goes downstream from here.
          lock.unlock ();
          /* The streaming thread owns the public segment: position tracking and queries follow
           * the application's segment from here on. */
          nmb_segment_copy_into (item.segment.get (), &bsrc->segment);
          nmb_pad_push_event (bsrc->srcpad, nmb_event_new_segment (item.segment.get ()));
          lock.lock ();
          break;
      }
      continue;
    }
    if (priv->is_eos)
      return NMB_FLOW_EOS;
    if (!asked) {
      /* Once per wait: the application answers by pushing, now or later. */
      asked = true;
      // Data pushed from inside need-data is found by the next turn without any wait.
      lock.unlock ();
      emit_need_data (src, size);
      lock.lock ();
      continue;
    }
    priv->cond.wait (lock, [priv] { return priv->flushing || priv->is_eos || !priv->queue.empty (); });
    // Allows a new question after a wake-up. If only a caps change arrived, the queue is empty
    // again after it and the application is asked once more.
    asked = false;
  }
}

// Leaves the queue and is_eos as they are, so data or an end of stream given before the start is
// kept. From here on make_room may block.
gboolean appsrc_start (NmbBaseSrc *bsrc)
{
  NmbAppSrcPrivate *priv = NMB_APP_SRC (bsrc)->priv;
  std::lock_guard<nmb::app::Mutex> guard (priv->lock);
  priv->started = true;
  priv->flushing = false;
  priv->offset = 0;
  return TRUE;
}

// Drops what belongs to this run but keeps the caps and the settings. With last_segment reset, the
// next sample sends its segment again. The notify releases pushers blocked in make_room, which see
// started FALSE and return NMB_FLOW_FLUSHING.
gboolean appsrc_stop (NmbBaseSrc *bsrc)
{
  NmbAppSrcPrivate *priv = NMB_APP_SRC (bsrc)->priv;
  std::lock_guard<nmb::app::Mutex> guard (priv->lock);
  priv->started = false;
  priv->is_eos = false;
  priv->last_segment.reset ();
  clear_queue (priv);
  priv->cond.notify_all ();
  return TRUE;
}

// Ends both kinds of wait: appsrc_create and a push blocked in make_room return NMB_FLOW_FLUSHING.
// The queue itself is not emptied. Pushes are refused until appsrc_unlock_stop or the next start.
gboolean appsrc_unlock (NmbBaseSrc *bsrc)
{
  NmbAppSrcPrivate *priv = NMB_APP_SRC (bsrc)->priv;
  std::lock_guard<nmb::app::Mutex> guard (priv->lock);
  priv->flushing = true;
  priv->cond.notify_all ();
  return TRUE;
}

// No notify here: none of the waits is for flushing to become false.
gboolean appsrc_unlock_stop (NmbBaseSrc *bsrc)
{
  NmbAppSrcPrivate *priv = NMB_APP_SRC (bsrc)->priv;
  std::lock_guard<nmb::app::Mutex> guard (priv->lock);
  priv->flushing = false;
  return TRUE;
}

// An unknown size, stored as a negative number, gives FALSE and leaves *size untouched.
gboolean appsrc_get_size (NmbBaseSrc *bsrc, guint64 *size)
{
  NmbAppSrcPrivate *priv = NMB_APP_SRC (bsrc)->priv;
  std::lock_guard<nmb::app::Mutex> guard (priv->lock);
  if (priv->size < 0)
    return FALSE;
  *size = (guint64)priv->size;
  return TRUE;
}

// Seekable and random-access streams both count; what sets random access apart is the pull
// handling behind random_access_bytes.
gboolean appsrc_is_seekable (NmbBaseSrc *bsrc)
{
  NmbAppSrcPrivate *priv = NMB_APP_SRC (bsrc)->priv;
  std::lock_guard<nmb::app::Mutex> guard (priv->lock);
  return priv->stream_type != NMB_APP_STREAM_TYPE_STREAM;
}

/* A seek drops what was queued for the old position and asks the application to move. */
gboolean appsrc_do_seek (NmbBaseSrc *bsrc, NmbSegment *segment)
{
  auto *src = NMB_APP_SRC (bsrc);
  NmbAppSrcPrivate *priv = src->priv;
  bool emit;
  {
    // The old state goes before the application is asked, because its handler may push data for
    // the new position from inside the call. Clearing afterwards would lose that data, and with
    // is_eos still set those pushes would be refused. Resetting last_segment makes the next sample
    // send its segment again.
    std::lock_guard<nmb::app::Mutex> guard (priv->lock);
    clear_queue (priv);
    priv->is_eos = false;
    priv->last_segment.reset ();
    emit = priv->emit_signals;
    priv->cond.notify_all ();
  }
  gboolean ok = emit_seek_data (src, segment->start, emit);
  if (ok) {
    std::lock_guard<nmb::app::Mutex> guard (priv->lock);
    priv->offset = segment->start;
  }
  return ok;
}

/* The latency and scheduling answers are the application's, not the base class's: only a
 * random-access stream in bytes can be pulled from (and asking the base class would start and
 * stop the source, dropping what the application queued already). */
gboolean appsrc_pad_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  auto *src = NMB_APP_SRC (parent);
  NmbAppSrcPrivate *priv = src->priv;
  if (NMB_QUERY_TYPE (query) == NMB_QUERY_SCHEDULING) {
    // Both answers are taken under one lock, so they describe the same stream type.
    bool pull, seekable;
    {
      std::lock_guard<nmb::app::Mutex> guard (priv->lock);
      pull = random_access_bytes (priv);
      seekable = priv->stream_type != NMB_APP_STREAM_TYPE_STREAM;
    }
    // A live source is offered for push only, even with random access in bytes.
    pull = pull && !nmb_base_src_is_live (NMB_BASE_SRC (src));
    nmb_query_set_scheduling (query, seekable ? NMB_SCHEDULING_FLAG_SEEKABLE : (NmbSchedulingFlags)0, 1, -1, 0);
    nmb_query_add_scheduling_mode (query, NMB_PAD_MODE_PUSH);
    if (pull)
      nmb_query_add_scheduling_mode (query, NMB_PAD_MODE_PULL);
    return TRUE;
  }
  if (NMB_QUERY_TYPE (query) == NMB_QUERY_LATENCY) {
    // With min_latency 20000000 and max_latency -1 the answer is 20 ms and no upper limit; with
    // both at -1 it is 0 and no upper limit.
    gint64 min, max;
    {
      std::lock_guard<nmb::app::Mutex> guard (priv->lock);
      min = priv->min_latency;
      max = priv->max_latency;
    }
    nmb_query_set_latency (query, nmb_base_src_is_live (NMB_BASE_SRC (src)), min < 0 ? 0 : (NmbClockTime)min,
                           max < 0 ? NMB_CLOCK_TIME_NONE : (NmbClockTime)max);
    return TRUE;
  }
  return priv->base_query (pad, parent, query);
}

// Handler of the "push-buffer" action signal. The caller keeps its reference, unlike with
// nmb_app_src_push_buffer, and the queue entry takes one of its own.
NmbFlowReturn action_push_buffer (NmbAppSrc *src, NmbBuffer *buffer)
{
  g_return_val_if_fail (buffer != nullptr, NMB_FLOW_ERROR);
  return push_items (src, buffer, nullptr, nullptr, nullptr, false);
}

// As with action_push_buffer the caller keeps its list; the entries hold references to the single
// buffers, not to the list.
NmbFlowReturn action_push_buffer_list (NmbAppSrc *src, NmbBufferList *list)
{
  g_return_val_if_fail (list != nullptr, NMB_FLOW_ERROR);
  return push_items (src, nullptr, list, nullptr, nullptr, false);
}

NmbFlowReturn action_push_sample (NmbAppSrc *src, NmbSample *sample)
{
  g_return_val_if_fail (sample != nullptr, NMB_FLOW_ERROR);
  // Both pointers are borrowed from the sample, so nothing is released here, and push_items takes
  // the references and copies it needs. If the sample holds a buffer as well as a list, only the
  // buffer is pushed.
  NmbBuffer *buffer = nmb_sample_get_buffer (sample);
  NmbBufferList *list = nmb_sample_get_buffer_list (sample);
  if (!buffer && !list) {
    g_warning ("%s: sample holds neither a buffer nor a buffer list", NMB_OBJECT_NAME (src));
    return NMB_FLOW_ERROR;
  }
  return push_items (src, buffer, buffer ? nullptr : list, nmb_sample_get_caps (sample),
                     nmb_sample_get_segment (sample), true);
}

// Neither waits for room nor for the queue to drain. Blocked pushers return NMB_FLOW_EOS, and
// appsrc_create reports the end after the last queued entry. Calling it again is harmless and
// gives NMB_FLOW_OK.
NmbFlowReturn action_end_of_stream (NmbAppSrc *src)
{
  NmbAppSrcPrivate *priv = src->priv;
  std::lock_guard<nmb::app::Mutex> guard (priv->lock);
  if (priv->flushing)
    return NMB_FLOW_FLUSHING;
  priv->is_eos = true;
  priv->cond.notify_all ();
  return NMB_FLOW_OK;
}

} // namespace

// Generates nmb_app_src_get_type and nmb_app_src_parent_class, and ties in the class_init and init
// functions below by their names.
G_DEFINE_TYPE (NmbAppSrc, nmb_app_src, NMB_TYPE_BASE_SRC)

static void nmb_app_src_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *src = NMB_APP_SRC (object);
  NmbAppSrcPrivate *priv = src->priv;
  switch (prop_id) {
    case PROP_CAPS:
      nmb_app_src_set_caps (src, (const NmbCaps *)g_value_get_boxed (value));
      break;
    case PROP_FORMAT: {
      // The format is held twice, here for random_access_bytes and in the base class, so both have
      // to be set. The lock is released before the base class is called.
      auto format = (NmbFormat)g_value_get_enum (value);
      {
        std::lock_guard<nmb::app::Mutex> guard (priv->lock);
        priv->format = format;
      }
      nmb_base_src_set_format (NMB_BASE_SRC (src), format);
      break;
    }
    case PROP_SIZE:
      nmb_app_src_set_size (src, g_value_get_int64 (value));
      break;
    case PROP_STREAM_TYPE:
      nmb_app_src_set_stream_type (src, (NmbAppStreamType)g_value_get_enum (value));
      break;
    case PROP_IS_LIVE:
      // Liveness is stored in the base class alone; the queries and the property read it back from
      // there.
      nmb_base_src_set_live (NMB_BASE_SRC (src), g_value_get_boolean (value));
      break;
    case PROP_MAX_BYTES:
      nmb_app_src_set_max_bytes (src, g_value_get_uint64 (value));
      break;
    case PROP_MAX_BUFFERS:
      nmb_app_src_set_max_buffers (src, g_value_get_uint64 (value));
      break;
    case PROP_MAX_TIME:
      nmb_app_src_set_max_time (src, g_value_get_uint64 (value));
      break;
    case PROP_BLOCK: {
      std::lock_guard<nmb::app::Mutex> guard (priv->lock);
      priv->block = g_value_get_boolean (value);
      priv->cond.notify_all ();
      break;
    }
    case PROP_EMIT_SIGNALS:
      nmb_app_src_set_emit_signals (src, g_value_get_boolean (value));
      break;
    case PROP_MIN_LATENCY: {
      // Sets this one bound, whereas nmb_app_src_set_latency writes both and notifies for both.
      std::lock_guard<nmb::app::Mutex> guard (priv->lock);
      priv->min_latency = g_value_get_int64 (value);
      break;
    }
    case PROP_MAX_LATENCY: {
      std::lock_guard<nmb::app::Mutex> guard (priv->lock);
      priv->max_latency = g_value_get_int64 (value);
      break;
    }
    case PROP_LEAKY_TYPE:
      nmb_app_src_set_leaky_type (src, (NmbAppLeakyType)g_value_get_enum (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void nmb_app_src_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *src = NMB_APP_SRC (object);
  NmbAppSrcPrivate *priv = src->priv;
  switch (prop_id) {
    case PROP_CAPS:
      // nmb_app_src_get_caps returns a new reference, and g_value_take_boxed hands it over to the
      // value. With g_value_set_boxed that reference would leak.
      g_value_take_boxed (value, nmb_app_src_get_caps (src));
      break;
    case PROP_FORMAT: {
      std::lock_guard<nmb::app::Mutex> guard (priv->lock);
      g_value_set_enum (value, priv->format);
      break;
    }
    case PROP_SIZE:
      g_value_set_int64 (value, nmb_app_src_get_size (src));
      break;
    case PROP_STREAM_TYPE:
      g_value_set_enum (value, nmb_app_src_get_stream_type (src));
      break;
    case PROP_IS_LIVE:
      g_value_set_boolean (value, nmb_base_src_is_live (NMB_BASE_SRC (src)));
      break;
    case PROP_MAX_BYTES:
      g_value_set_uint64 (value, nmb_app_src_get_max_bytes (src));
      break;
    case PROP_MAX_BUFFERS:
      g_value_set_uint64 (value, nmb_app_src_get_max_buffers (src));
      break;
    case PROP_MAX_TIME:
      g_value_set_uint64 (value, nmb_app_src_get_max_time (src));
      break;
    case PROP_BLOCK: {
      std::lock_guard<nmb::app::Mutex> guard (priv->lock);
      g_value_set_boolean (value, priv->block);
      break;
    }
    case PROP_EMIT_SIGNALS:
      g_value_set_boolean (value, nmb_app_src_get_emit_signals (src));
      break;
    case PROP_MIN_LATENCY: {
      std::lock_guard<nmb::app::Mutex> guard (priv->lock);
      g_value_set_int64 (value, priv->min_latency);
      break;
    }
    case PROP_MAX_LATENCY: {
      std::lock_guard<nmb::app::Mutex> guard (priv->lock);
      g_value_set_int64 (value, priv->max_latency);
      break;
    }
    case PROP_CURRENT_LEVEL_BYTES:
      g_value_set_uint64 (value, nmb_app_src_get_current_level_bytes (src));
      break;
    case PROP_CURRENT_LEVEL_BUFFERS:
      g_value_set_uint64 (value, nmb_app_src_get_current_level_buffers (src));
      break;
    case PROP_LEAKY_TYPE:
      g_value_set_enum (value, nmb_app_src_get_leaky_type (src));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

// Clears the callbacks first, while the object is still whole, then lets go of the queued buffers,
// and chains up last. priv stays until finalize, because GObject allows calls on an object that
// was disposed but not yet finalized.
static void nmb_app_src_dispose (GObject *object)
{
  auto *src = NMB_APP_SRC (object);
  src->priv->callbacks.clear ();
  {
    std::lock_guard<nmb::app::Mutex> guard (src->priv->lock);
    clear_queue (src->priv);
  }
  G_OBJECT_CLASS (nmb_app_src_parent_class)->dispose (object);
}

static void nmb_app_src_finalize (GObject *object)
{
  delete NMB_APP_SRC (object)->priv;
  G_OBJECT_CLASS (nmb_app_src_parent_class)->finalize (object);
}

static void nmb_app_src_class_init (NmbAppSrcClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->set_property = nmb_app_src_set_property;
  gobject_class->get_property = nmb_app_src_get_property;
  gobject_class->dispose = nmb_app_src_dispose;
  gobject_class->finalize = nmb_app_src_finalize;

  // The names and descriptions are string literals, so GObject can keep the pointers instead of
  // copying them.
  auto rw = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  auto ro = (GParamFlags)(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property (
      gobject_class, PROP_CAPS,
      g_param_spec_boxed ("caps", "Caps", "The allowed caps for the src pad", NMB_TYPE_CAPS, rw));
  g_object_class_install_property (gobject_class, PROP_FORMAT,
                                   g_param_spec_enum ("format", "Format", "The format of the segment events and seek",
                                                      NMB_TYPE_FORMAT, NMB_FORMAT_BYTES, rw));
  g_object_class_install_property (gobject_class, PROP_SIZE,
                                   g_param_spec_int64 ("size", "Size",
                                                       "The size of the data stream in bytes (-1 if unknown)", -1,
                                                       G_MAXINT64, -1, rw));
  g_object_class_install_property (gobject_class, PROP_STREAM_TYPE,
                                   g_param_spec_enum ("stream-type", "Stream Type", "the type of the stream",
                                                      NMB_TYPE_APP_STREAM_TYPE, NMB_APP_STREAM_TYPE_STREAM, rw));
  g_object_class_install_property (
      gobject_class, PROP_IS_LIVE,
      g_param_spec_boolean ("is-live", "Is Live", "Whether to act as a live source", FALSE, rw));
  g_object_class_install_property (
      gobject_class, PROP_MAX_BYTES,
      g_param_spec_uint64 ("max-bytes", "Max bytes", "The maximum number of bytes to queue internally (0 = unlimited)",
                           0, G_MAXUINT64, 200000, rw));
  g_object_class_install_property (
      gobject_class, PROP_MAX_BUFFERS,
      g_param_spec_uint64 ("max-buffers", "Max buffers",
                           "The maximum number of buffers to queue internally (0 = unlimited)", 0, G_MAXUINT64, 0, rw));
  g_object_class_install_property (
      gobject_class, PROP_MAX_TIME,
      g_param_spec_uint64 ("max-time", "Max time", "The maximum amount of time to queue internally (0 = unlimited)", 0,
                           G_MAXUINT64, 0, rw));
  g_object_class_install_property (
      gobject_class, PROP_BLOCK,
      g_param_spec_boolean ("block", "Block", "Block push-buffer when max-bytes are queued", FALSE, rw));
  g_object_class_install_property (gobject_class, PROP_EMIT_SIGNALS,
                                   g_param_spec_boolean ("emit-signals", "Emit signals",
                                                         "Emit need-data, enough-data and seek-data signals", TRUE,
                                                         rw));
  g_object_class_install_property (
      gobject_class, PROP_MIN_LATENCY,
      g_param_spec_int64 ("min-latency", "Min Latency", "The minimum latency (-1 = default)", -1, G_MAXINT64, -1, rw));
  g_object_class_install_property (gobject_class, PROP_MAX_LATENCY,
                                   g_param_spec_int64 ("max-latency", "Max Latency",
                                                       "The maximum latency (-1 = unlimited)", -1, G_MAXINT64, -1, rw));
  g_object_class_install_property (gobject_class, PROP_CURRENT_LEVEL_BYTES,
                                   g_param_spec_uint64 ("current-level-bytes", "Current Level Bytes",
                                                        "The number of currently queued bytes", 0, G_MAXUINT64, 0, ro));
  g_object_class_install_property (gobject_class, PROP_CURRENT_LEVEL_BUFFERS,
                                   g_param_spec_uint64 ("current-level-buffers", "Current Level Buffers",
                                                        "The number of currently queued buffers", 0, G_MAXUINT64, 0,
                                                        ro));
  g_object_class_install_property (gobject_class, PROP_LEAKY_TYPE,
                                   g_param_spec_enum ("leaky-type", "Leaky Type",
                                                      "Whether to drop buffers once the internal queue is full",
                                                      NMB_TYPE_APP_LEAKY_TYPE, NMB_APP_LEAKY_TYPE_NONE, rw));

  // need_data, enough_data and seek_data get no default handler in this class. "seek-data" has no
  // accumulator, so with several handlers connected the last one to run gives the answer.
  auto type = G_TYPE_FROM_CLASS (klass);
  signals[SIGNAL_NEED_DATA] =
      g_signal_new ("need-data", type, G_SIGNAL_RUN_LAST, G_STRUCT_OFFSET (NmbAppSrcClass, need_data), nullptr, nullptr,
                    nullptr, G_TYPE_NONE, 1, G_TYPE_UINT);
  signals[SIGNAL_ENOUGH_DATA] =
      g_signal_new ("enough-data", type, G_SIGNAL_RUN_LAST, G_STRUCT_OFFSET (NmbAppSrcClass, enough_data), nullptr,
                    nullptr, nullptr, G_TYPE_NONE, 0);
  signals[SIGNAL_SEEK_DATA] =
      g_signal_new ("seek-data", type, G_SIGNAL_RUN_LAST, G_STRUCT_OFFSET (NmbAppSrcClass, seek_data), nullptr, nullptr,
                    nullptr, G_TYPE_BOOLEAN, 1, G_TYPE_UINT64);
  auto action = (GSignalFlags)(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION);
  // G_SIGNAL_TYPE_STATIC_SCOPE stops the emission from copying the boxed argument: the handler
  // sees the caller's own pointer, valid only for the call, and must take a reference to keep the
  // data.
  signals[SIGNAL_PUSH_BUFFER] =
      g_signal_new ("push-buffer", type, action, G_STRUCT_OFFSET (NmbAppSrcClass, push_buffer), nullptr, nullptr,
                    nullptr, NMB_TYPE_FLOW_RETURN, 1, NMB_TYPE_BUFFER | G_SIGNAL_TYPE_STATIC_SCOPE);
  signals[SIGNAL_END_OF_STREAM] =
      g_signal_new ("end-of-stream", type, action, G_STRUCT_OFFSET (NmbAppSrcClass, end_of_stream), nullptr, nullptr,
                    nullptr, NMB_TYPE_FLOW_RETURN, 0);
  signals[SIGNAL_PUSH_SAMPLE] =
      g_signal_new ("push-sample", type, action, G_STRUCT_OFFSET (NmbAppSrcClass, push_sample), nullptr, nullptr,
                    nullptr, NMB_TYPE_FLOW_RETURN, 1, NMB_TYPE_SAMPLE | G_SIGNAL_TYPE_STATIC_SCOPE);
  signals[SIGNAL_PUSH_BUFFER_LIST] =
      g_signal_new ("push-buffer-list", type, action, G_STRUCT_OFFSET (NmbAppSrcClass, push_buffer_list), nullptr,
                    nullptr, nullptr, NMB_TYPE_FLOW_RETURN, 1, NMB_TYPE_BUFFER_LIST | G_SIGNAL_TYPE_STATIC_SCOPE);
  // The action signals run through these class slots, so a subclass can override them. The C
  // functions below call push_items or the action functions directly and do not pass through the
  // slots.
  klass->push_buffer = action_push_buffer;
  klass->end_of_stream = action_end_of_stream;
  klass->push_sample = action_push_sample;
  klass->push_buffer_list = action_push_buffer_list;

  auto *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_set_static_metadata (element_class, "AppSrc", "Generic/Source",
                                         "Allow the application to feed buffers to a pipeline", "Nembra developers");
  nmb_element_class_add_static_pad_template (element_class, &src_template);

  auto *basesrc_class = NMB_BASE_SRC_CLASS (klass);
  basesrc_class->get_caps = appsrc_get_caps;
  basesrc_class->create = appsrc_create;
  basesrc_class->start = appsrc_start;
  basesrc_class->stop = appsrc_stop;
  basesrc_class->unlock = appsrc_unlock;
  basesrc_class->unlock_stop = appsrc_unlock_stop;
  basesrc_class->get_size = appsrc_get_size;
  basesrc_class->is_seekable = appsrc_is_seekable;
  basesrc_class->do_seek = appsrc_do_seek;
}

static void nmb_app_src_init (NmbAppSrc *src)
{
  // The parentheses and new run the member initialisers, so the defaults hold before any property
  // is set. finalize is the matching delete.
  src->priv = new NmbAppSrcPrivate ();
  auto *bsrc = NMB_BASE_SRC (src);
  /* The application decides where the stream ends, not the segment. */
  nmb_base_src_set_automatic_eos (bsrc, FALSE);
  // Has to be saved before the next line replaces it. In the other order base_query would be
  // appsrc_pad_query itself, and an unhandled query would recurse without end.
  src->priv->base_query = NMB_PAD_QUERYFUNC (bsrc->srcpad);
  nmb_pad_set_query_function_full (bsrc->srcpad, appsrc_pad_query, nullptr, nullptr);
}

extern "C" {

GType nmb_app_stream_type_get_type (void)
{
  // g_once_init_enter lets one thread register the type while others wait for the id. The values
  // array is static because GObject keeps a pointer to it instead of a copy.
  static gsize id = 0;
  static const GEnumValue values[] = {
      {NMB_APP_STREAM_TYPE_STREAM, "NMB_APP_STREAM_TYPE_STREAM", "stream"},
      {NMB_APP_STREAM_TYPE_SEEKABLE, "NMB_APP_STREAM_TYPE_SEEKABLE", "seekable"},
      {NMB_APP_STREAM_TYPE_RANDOM_ACCESS, "NMB_APP_STREAM_TYPE_RANDOM_ACCESS", "random-access"},
      {0, nullptr, nullptr}};
  if (g_once_init_enter (&id))
    g_once_init_leave (&id, g_enum_register_static ("NmbAppStreamType", values));
  return id;
}

GType nmb_app_leaky_type_get_type (void)
{
  // Registered once, in the same way as the stream type above.
  static gsize id = 0;
  static const GEnumValue values[] = {{NMB_APP_LEAKY_TYPE_NONE, "NMB_APP_LEAKY_TYPE_NONE", "none"},
                                      {NMB_APP_LEAKY_TYPE_UPSTREAM, "NMB_APP_LEAKY_TYPE_UPSTREAM", "upstream"},
                                      {NMB_APP_LEAKY_TYPE_DOWNSTREAM, "NMB_APP_LEAKY_TYPE_DOWNSTREAM", "downstream"},
                                      {0, nullptr, nullptr}};
  if (g_once_init_enter (&id))
    g_once_init_leave (&id, g_enum_register_static ("NmbAppLeakyType", values));
  return id;
}

void nmb_app_src_set_caps (NmbAppSrc *appsrc, const NmbCaps *caps)
{
  g_return_if_fail (NMB_IS_APP_SRC (appsrc));
  std::lock_guard<nmb::app::Mutex> guard (appsrc->priv->lock);
  // The cast is needed for taking references; the caps themselves are not modified here.
  queue_caps (appsrc->priv, const_cast<NmbCaps *> (caps));
}

NmbCaps *nmb_app_src_get_caps (NmbAppSrc *appsrc)
{
  g_return_val_if_fail (NMB_IS_APP_SRC (appsrc), nullptr);
  std::lock_guard<nmb::app::Mutex> guard (appsrc->priv->lock);
  // The new reference is taken under the lock. Otherwise another thread could replace the caps,
  // and free them, between the read and the ref.
  return appsrc->priv->caps ? nmb_caps_ref (appsrc->priv->caps.get ()) : nullptr;
}

// Generates a locked setter and getter for one field of priv. fallback is what the getter returns
// when appsrc is not an NmbAppSrc. The setters store the value without checking its range and send
// no property notification of their own.
#define APP_SRC_ACCESSORS(field, type, setter, getter, fallback)                                                       \
  void setter (NmbAppSrc *appsrc, type value)                                                                          \
  {                                                                                                                    \
    g_return_if_fail (NMB_IS_APP_SRC (appsrc));                                                                        \
    std::lock_guard<nmb::app::Mutex> guard (appsrc->priv->lock);                                                       \
    appsrc->priv->field = value;                                                                                       \
    /* A larger limit may let a blocked push through. */                                                               \
    appsrc->priv->cond.notify_all ();                                                                                  \
  }                                                                                                                    \
  type getter (NmbAppSrc *appsrc)                                                                                      \
  {                                                                                                                    \
    g_return_val_if_fail (NMB_IS_APP_SRC (appsrc), fallback);                                                          \
    std::lock_guard<nmb::app::Mutex> guard (appsrc->priv->lock);                                                       \
    return appsrc->priv->field;                                                                                        \
  }

APP_SRC_ACCESSORS (size, gint64, nmb_app_src_set_size, nmb_app_src_get_size, -1)
APP_SRC_ACCESSORS (stream_type, NmbAppStreamType, nmb_app_src_set_stream_type, nmb_app_src_get_stream_type,
                   NMB_APP_STREAM_TYPE_STREAM)
APP_SRC_ACCESSORS (max_bytes, guint64, nmb_app_src_set_max_bytes, nmb_app_src_get_max_bytes, 0)
APP_SRC_ACCESSORS (max_buffers, guint64, nmb_app_src_set_max_buffers, nmb_app_src_get_max_buffers, 0)
APP_SRC_ACCESSORS (max_time, NmbClockTime, nmb_app_src_set_max_time, nmb_app_src_get_max_time, 0)
APP_SRC_ACCESSORS (leaky, NmbAppLeakyType, nmb_app_src_set_leaky_type, nmb_app_src_get_leaky_type,
                   NMB_APP_LEAKY_TYPE_NONE)
APP_SRC_ACCESSORS (emit_signals, gboolean, nmb_app_src_set_emit_signals, nmb_app_src_get_emit_signals, FALSE)

#undef APP_SRC_ACCESSORS

guint64 nmb_app_src_get_current_level_bytes (NmbAppSrc *appsrc)
{
  // Covers queued buffers only; caps and segment entries add nothing. As with the two getters
  // below, the value is a snapshot that other threads may already have changed when it is used.
  g_return_val_if_fail (NMB_IS_APP_SRC (appsrc), 0);
  std::lock_guard<nmb::app::Mutex> guard (appsrc->priv->lock);
  return appsrc->priv->queued_bytes;
}

guint64 nmb_app_src_get_current_level_buffers (NmbAppSrc *appsrc)
{
  g_return_val_if_fail (NMB_IS_APP_SRC (appsrc), 0);
  std::lock_guard<nmb::app::Mutex> guard (appsrc->priv->lock);
  return appsrc->priv->queued_buffers;
}

NmbClockTime nmb_app_src_get_current_level_time (NmbAppSrc *appsrc)
{
  // The sum of the valid durations of the queued buffers, not the distance between their
  // timestamps.
  g_return_val_if_fail (NMB_IS_APP_SRC (appsrc), 0);
  std::lock_guard<nmb::app::Mutex> guard (appsrc->priv->lock);
  return appsrc->priv->queued_time;
}

void nmb_app_src_set_latency (NmbAppSrc *appsrc, guint64 min, guint64 max)
{
  g_return_if_fail (NMB_IS_APP_SRC (appsrc));
  {
    std::lock_guard<nmb::app::Mutex> guard (appsrc->priv->lock);
    // NMB_CLOCK_TIME_NONE is stored as -1, the mark for not set.
    appsrc->priv->min_latency = NMB_CLOCK_TIME_IS_VALID (min) ? (gint64)min : -1;
    appsrc->priv->max_latency = NMB_CLOCK_TIME_IS_VALID (max) ? (gint64)max : -1;
  }
  // Notified after the lock is released, because a handler may read the property back, and that
  // takes the lock.
  g_object_notify (G_OBJECT (appsrc), "min-latency");
  g_object_notify (G_OBJECT (appsrc), "max-latency");
}

void nmb_app_src_get_latency (NmbAppSrc *appsrc, guint64 *min, guint64 *max)
{
  g_return_if_fail (NMB_IS_APP_SRC (appsrc));
  std::lock_guard<nmb::app::Mutex> guard (appsrc->priv->lock);
  // Either pointer may be NULL. An unset minimum is returned as NMB_CLOCK_TIME_NONE, so that
  // passing the result back to nmb_app_src_set_latency keeps it unset, whereas the latency query
  // answers 0 for it.
  if (min)
    *min = appsrc->priv->min_latency < 0 ? NMB_CLOCK_TIME_NONE : (guint64)appsrc->priv->min_latency;
  if (max)
    *max = appsrc->priv->max_latency < 0 ? NMB_CLOCK_TIME_NONE : (guint64)appsrc->priv->max_latency;
}

NmbFlowReturn nmb_app_src_push_buffer (NmbAppSrc *appsrc, NmbBuffer *buffer)
{
  // Takes over the caller's reference ahead of the checks, so it is released on each way out,
  // failed or dropped pushes included. The queue entry holds a reference of its own.
  nmb::BufferRef owned (buffer);
  g_return_val_if_fail (NMB_IS_APP_SRC (appsrc), NMB_FLOW_ERROR);
  g_return_val_if_fail (buffer != nullptr, NMB_FLOW_ERROR);
  return push_items (appsrc, buffer, nullptr, nullptr, nullptr, false);
}

NmbFlowReturn nmb_app_src_push_buffer_list (NmbAppSrc *appsrc, NmbBufferList *buffer_list)
{
  // Takes over the caller's list as nmb_app_src_push_buffer does its buffer. The list may go when
  // the call returns, since the entries refer to its buffers.
  nmb::MiniRef<NmbBufferList> owned (buffer_list);
  g_return_val_if_fail (NMB_IS_APP_SRC (appsrc), NMB_FLOW_ERROR);
  g_return_val_if_fail (buffer_list != nullptr, NMB_FLOW_ERROR);
  return push_items (appsrc, nullptr, buffer_list, nullptr, nullptr, false);
}

NmbFlowReturn nmb_app_src_push_sample (NmbAppSrc *appsrc, NmbSample *sample)
{
  // The sample stays the caller's, unlike the buffer and the list in the two functions above.
  g_return_val_if_fail (NMB_IS_APP_SRC (appsrc), NMB_FLOW_ERROR);
  return action_push_sample (appsrc, sample);
}

NmbFlowReturn nmb_app_src_end_of_stream (NmbAppSrc *appsrc)
{
  g_return_val_if_fail (NMB_IS_APP_SRC (appsrc), NMB_FLOW_ERROR);
  return action_end_of_stream (appsrc);
}

void nmb_app_src_set_callbacks (NmbAppSrc *appsrc, const NmbAppSrcCallbacks *callbacks, gpointer user_data,
                                GDestroyNotify notify)
{
  g_return_if_fail (NMB_IS_APP_SRC (appsrc));
  // Called without the lock, so a notify that the slot runs can itself call functions of this
  // source.
  appsrc->priv->callbacks.replace (callbacks, user_data, notify);
}

} // extern "C"
