/*
 * Feeds a stream out of one source pad, either by pushing from a task that runs loop or by
 * answering getrange calls from a puller downstream. When the pad is activated for push,
 * start_source runs and the task follows; a loop pass first sends what downstream is still owed
 * (stream-start, caps, segment), then asks the subclass' create for one buffer and pushes it. The
 * segment carries the read position from one pass to the next. Seeks and deactivation run on other
 * threads: they raise priv->flushing, wake whatever the streaming thread blocks in, wait until it
 * has left, and call unlock_stop before create may run again. The stream lock covers streaming
 * state, live_lock the wait for PLAYING, and the object lock the pool, allocator and buffer count.
 */
#include <nmb/base/abstractelementtype.h>
#include <nmb/base/basesrc.h>

#include <nmb/base/bufferpool.h>
#include <nmb/base/pushsrc.h>
#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/query.h>
#include <nmb/streamid.h>
#include <nmb/utils.h>

#include <atomic>
#include <mutex>

// Made with new in the instance init and deleted in finalize, because GObject hands out plain
// zeroed memory and these C++ members need their constructors and destructors.
struct _NmbBaseSrcPrivate {
  // While set, loop ends the stream itself at the segment's stop. When cleared, stop is ignored
  // and the end comes from create's return value or from num-buffers running out.
  std::atomic<bool> automatic_eos{true};
  // Fills in a missing PTS only; a timestamp the subclass set is kept.
  std::atomic<bool> do_timestamp{false};
  std::atomic<bool> typefind{false};
  /* Streaming state, with the stream lock. */
  bool stream_started = false;
  // The next buffer pushed gets the DISCONT flag. Raised at activation and by a successful seek,
  // cleared by the buffer that carries the flag.
  bool discont = true;
  // Sequence number shared by the segment event and the EOS or segment-done that closes it, so an
  // application can match them with its seek. 0 means none yet; loop then adopts the number of the
  // first segment event it sends.
  guint32 segment_seqnum = 0;
  /* Set (atomically) by flushes and stops; the task leaves as soon as it sees it. */
  std::atomic<bool> flushing{false};
  // The unit start_source gives the fresh segment at each start.
  NmbFormat format = NMB_FORMAT_BYTES;
  /* start has run and stop has not (push or pull mode, or a scheduling query peeking). */
  std::atomic<bool> started{false};
  /* With the object lock: what the last allocation query decided. */
  NmbBufferPool *pool = nullptr;
  // Like pool, an owned reference; set_allocation swaps both together with params.
  NmbAllocator *allocator = nullptr;
  NmbAllocationParams params{};
  /* Streaming thread: an allocation query was answered for the current caps. */
  bool allocation_decided = false;
  /* Streaming thread: caps were settled since streaming (re)started (the pad has caps, or the
   * source takes anything and sends none), so the loop need not negotiate again before every
   * buffer; only a reconfiguration asks again. */
  bool caps_known = false;
  /* An EOS the application sent while streaming: the streaming thread sends it. With eos_lock,
   * which orders the subclass' unlock (sender) before its unlock_stop (streaming thread). */
  std::mutex eos_lock;
  std::atomic<bool> pending_eos{false};
  /* is_live, as nmb_base_src_set_live last set it: a source that is not live need not take the
   * live lock for every buffer. */
  std::atomic<bool> live{false};
  /* blocksize, as nmb_base_src_set_blocksize last set it: read for every buffer without the
   * object lock. */
  std::atomic<guint> blocksize{4096};
};

namespace {

// GObject reserves property id 0, so the real ids begin at 1.
enum { PROP_0, PROP_BLOCKSIZE, PROP_NUM_BUFFERS, PROP_TYPEFIND, PROP_DO_TIMESTAMP };

// Declared ahead because start_task hands loop to the pad's task and src_query calls
// random_access, and both are defined further down.
void loop (gpointer data);
bool random_access (NmbBaseSrc *src);

// Also resumes a task that perform_seek paused. Both callers hold the stream lock and have checked
// src->running.
void start_task (NmbBaseSrc *src)
{
  nmb_pad_start_task (src->srcpad, loop, src, nullptr);
}

/* Posts the error the framework posts for a fatal flow return, then ends the stream. */
void post_flow_error (NmbBaseSrc *src, NmbFlowReturn ret)
{
  // The numeric flow return travels in the details, so an application can tell the causes apart
  // without parsing the debug text. The details and both strings are handed over to the message
  // call, which is why the literal is duplicated and nothing is freed here.
  NmbStructure *details = nmb_structure_new ("details", "flow-return", G_TYPE_INT, (gint)ret, NULL);
  gchar *debug = g_strdup_printf ("streaming stopped, reason %s (%d)", nmb_flow_get_name (ret), (gint)ret);
  nmb_element_message_full_with_details (NMB_ELEMENT (src), NMB_MESSAGE_ERROR, NMB_STREAM_ERROR,
                                         NMB_STREAM_ERROR_FAILED, g_strdup ("Internal data stream error."), debug,
                                         __FILE__, G_STRFUNC, __LINE__, details);
}

// If streaming ends before the first segment went out, for example because negotiation failed,
// segment_seqnum is still 0 and the EOS keeps its own number.
void push_eos (NmbBaseSrc *src)
{
  NmbEvent *eos = nmb_event_new_eos ();
  if (src->priv->segment_seqnum)
    nmb_event_set_seqnum (eos, src->priv->segment_seqnum);
  nmb_pad_push_event (src->srcpad, eos);
}

/* The end of a segment seek's segment is announced instead of the stream's end: the application
 * goes on with its next seek. */
void push_segment_done (NmbBaseSrc *src)
{
  const NmbSegment &seg = src->segment;
  // NMB_CLOCK_TIME_NONE marks an unset stop in byte segments too. A segment with a stop at 5 s
  // reports 5 s even if the last buffer ended at 4.9 s; an open one reports the position reached.
  gint64 position = NMB_CLOCK_TIME_IS_VALID (seg.stop) ? (gint64)seg.stop : (gint64)seg.position;
  NmbMessage *done = nmb_message_new_segment_done (NMB_OBJECT (src), seg.format, position);
  NmbEvent *event = nmb_event_new_segment_done (seg.format, position);
  // The message tells the application and the event tells downstream; both carry the seek's
  // number.
  if (src->priv->segment_seqnum) {
    nmb_message_set_seqnum (done, src->priv->segment_seqnum);
    nmb_event_set_seqnum (event, src->priv->segment_seqnum);
  }
  nmb_element_post_message (NMB_ELEMENT (src), done);
  nmb_pad_push_event (src->srcpad, event);
}

// Ends the run of the task. The pause takes effect when loop returns, so callers return right
// afterwards. FLUSHING stays silent, since whoever flushes also restarts or stops the task.
// NOT_LINKED, and NOT_NEGOTIATED with the values below it, post an error first. EOS ends the
// stream without an error, or as segment-done when the segment came from a segment seek.
void pause_with (NmbBaseSrc *src, NmbFlowReturn ret)
{
  nmb_pad_pause_task (src->srcpad);
  if (ret == NMB_FLOW_FLUSHING)
    return;
  if (ret == NMB_FLOW_NOT_LINKED || ret <= NMB_FLOW_NOT_NEGOTIATED)
    post_flow_error (src, ret);
  // An error is followed by an EOS as well, so that elements downstream finish instead of waiting
  // for more data.
  if (ret == NMB_FLOW_EOS && (src->segment.flags & NMB_SEGMENT_FLAG_SEGMENT))
    push_segment_done (src);
  else if (ret != NMB_FLOW_OK)
    push_eos (src);
}

// Replaces pool, allocator and params in one step under the object lock, so the getters hand out a
// matching set. It takes references of its own and the caller keeps its own; null for everything
// clears the set and puts params back to their defaults.
void set_allocation (NmbBaseSrc *src, NmbBufferPool *pool, NmbAllocator *allocator, const NmbAllocationParams *params)
{
  NmbBaseSrcPrivate *priv = src->priv;
  // The old objects are carried out of the locked block: deactivating a pool or dropping a last
  // reference can run a good deal of other code, which should not happen under the object lock.
  NmbBufferPool *old_pool;
  NmbAllocator *old_allocator;
  {
    nmb::ObjectLock lock (src);
    old_pool = std::exchange (priv->pool, pool ? NMB_BUFFER_POOL (nmb_object_ref (pool)) : nullptr);
    old_allocator = std::exchange (priv->allocator, allocator ? NMB_ALLOCATOR (nmb_object_ref (allocator)) : nullptr);
    if (params)
      priv->params = *params;
    else
      nmb_allocation_params_init (&priv->params);
  }
  // A new query may settle on the same pool again; that one has just been activated and must stay
  // so.
  if (old_pool && old_pool != pool) {
    nmb_buffer_pool_set_active (old_pool, FALSE);
  }
  if (old_pool)
    nmb_object_unref (old_pool);
  if (old_allocator)
    nmb_object_unref (old_allocator);
}

/* Asks downstream how buffers should be allocated for the current caps. */
bool prepare_allocation (NmbBaseSrc *src)
{
  auto *klass = NMB_BASE_SRC_GET_CLASS (src);
  nmb::CapsRef caps (nmb_pad_get_current_caps (src->srcpad));
  nmb::QueryRef query (nmb_query_new_allocation (caps.get (), TRUE));
  // The result is not checked because a peer that does not answer just leaves the query empty; the
  // default decide_allocation then adds a pool of our own.
  nmb_pad_peer_query (src->srcpad, query.get ());
  if (klass->decide_allocation && !klass->decide_allocation (src, query.get ()))
    return false;
  NmbBufferPool *pool = nullptr;
  // Only the first entry counts, which is where default_decide_allocation puts its choice. Parsing
  // gives us references, dropped below once set_allocation has taken its own.
  if (nmb_query_get_n_allocation_pools (query.get ()) > 0)
    nmb_query_parse_nth_allocation_pool (query.get (), 0, &pool, nullptr, nullptr, nullptr);
  NmbAllocator *allocator = nullptr;
  NmbAllocationParams params;
  nmb_allocation_params_init (&params);
  if (nmb_query_get_n_allocation_params (query.get ()) > 0)
    nmb_query_parse_nth_allocation_param (query.get (), 0, &allocator, &params);
  /* A pool that cannot start (no size to allocate) is simply not used. */
  if (pool && !nmb_buffer_pool_is_active (pool) && !nmb_buffer_pool_set_active (pool, TRUE)) {
    nmb_object_unref (pool);
    pool = nullptr;
  }
  set_allocation (src, pool, allocator, &params);
  // Reached only on success, so a refused decision is asked for again if the task runs another
  // time.
  src->priv->allocation_decided = true;
  if (pool)
    nmb_object_unref (pool);
  if (allocator)
    nmb_object_unref (allocator);
  return true;
}

// Settles the query on one configured pool: downstream's first proposal if it accepts our
// configuration, otherwise a plain pool of our own. The result goes back into entry 0, where
// prepare_allocation reads it. FALSE only if our own pool refuses the configuration too.
gboolean default_decide_allocation (NmbBaseSrc *src, NmbQuery *query)
{
  // Stays the query's property and is not released here, unlike the pool and the allocator.
  NmbCaps *caps = nullptr;
  nmb_query_parse_allocation (query, &caps, nullptr);
  NmbBufferPool *pool = nullptr;
  guint size = 0, min = 0, max = 0;
  bool have = nmb_query_get_n_allocation_pools (query) > 0;
  if (have)
    nmb_query_parse_nth_allocation_pool (query, 0, &pool, &size, &min, &max);
  // Buffers must hold a full block: a proposal of 1024 with a blocksize of 4096 becomes 4096,
  // while one of 8192 stays.
  size = MAX (size, nmb_base_src_get_blocksize (src));
  NmbAllocator *allocator = nullptr;
  NmbAllocationParams params;
  nmb_allocation_params_init (&params);
  if (nmb_query_get_n_allocation_params (query) > 0)
    nmb_query_parse_nth_allocation_param (query, 0, &allocator, &params);

  // Captures by reference on purpose: the second call, for our own pool, has to see the min and
  // max that were reset in between.
  auto configure = [&] (NmbBufferPool *p) {
    NmbStructure *config = nmb_buffer_pool_get_config (p);
    nmb_buffer_pool_config_set_params (config, caps, size, min, max);
    nmb_buffer_pool_config_set_allocator (config, allocator, &params);
    return nmb_buffer_pool_set_config (p, config);
  };
  if (pool && !configure (pool)) {
    /* Downstream's pool cannot serve us: use our own. */
    nmb_object_unref (pool);
    pool = nullptr;
    // The counts belonged to the refused pool and go with it; size is kept, as it already covers
    // the blocksize.
    min = max = 0;
  }
  // Also reached when downstream named a size and counts without a pool; they then apply to ours.
  if (!pool) {
    pool = nmb_buffer_pool_new ();
    if (!configure (pool)) {
      nmb_object_unref (pool);
      if (allocator)
        nmb_object_unref (allocator);
      return FALSE;
    }
  }
  if (have)
    nmb_query_set_nth_allocation_pool (query, 0, pool, size, min, max);
  else
    nmb_query_add_allocation_pool (query, pool, size, min, max);
  nmb_object_unref (pool);
  if (allocator)
    nmb_object_unref (allocator);
  return TRUE;
}

// Holds the streaming thread while a live source is not in PLAYING. False means a flush. A pending
// EOS ends the wait too, but with true, so that loop goes on to send_pending_eos. Those who change
// a condition broadcast with live_lock held, so no wake-up can fall between the test and the wait.
bool wait_live (NmbBaseSrc *src)
{
  if (!src->priv->live.load (std::memory_order_acquire))
    return !src->priv->flushing;
  _nmb_mutex_lock (&src->live_lock);
  while (src->is_live && !src->live_running && !src->priv->flushing && !src->priv->pending_eos)
    _nmb_cond_wait (&src->live_cond, &src->live_lock);
  bool ok = !src->priv->flushing;
  _nmb_mutex_unlock (&src->live_lock);
  return ok;
}

/* Sends the EOS the application asked for, if any, and stops the loop: answers whether it did. */
bool send_pending_eos (NmbBaseSrc *src)
{
  NmbBaseSrcPrivate *priv = src->priv;
  if (!priv->pending_eos)
    return false;
  {
    // The test above is a shortcut for the usual pass without a request; the exchange under the
    // lock decides, so that one request makes one EOS.
    std::lock_guard<std::mutex> guard (priv->eos_lock);
    if (!priv->pending_eos.exchange (false))
      return false;
    /* create was woken for the EOS; it may wait for data again from the next start on. */
    auto *klass = NMB_BASE_SRC_GET_CLASS (src);
    if (klass->unlock_stop)
      klass->unlock_stop (src);
  }
  // Done after eos_lock is released: the push can block in a prerolling sink, and a caller of
  // element_send_event must not have to wait for that.
  nmb_pad_pause_task (src->srcpad);
  push_eos (src);
  return true;
}

// One pass of the streaming task, pushing at most one buffer. What is owed goes first and in this
// order: stream-start, caps, segment, buffer. Each early return has paused the task before
// leaving; a return without a pause means the next pass follows at once.
void loop (gpointer data)
{
  auto *src = NMB_BASE_SRC_CAST (data); /* the task runs for this source only */
  NmbBaseSrcPrivate *priv = src->priv;
  auto *klass = NMB_BASE_SRC_GET_CLASS (src);
  if (priv->flushing) {
    nmb_pad_pause_task (src->srcpad);
    return;
  }
  // Reset only when the pad is activated, so a seek continues the same stream.
  if (!priv->stream_started) {
    gchar *id = nmb_pad_create_stream_id (src->srcpad, NMB_ELEMENT (src), nullptr);
    nmb_pad_push_event (src->srcpad, nmb_event_new_stream_start (id));
    g_free (id);
    priv->stream_started = true;
  }
  // Asked once per pass, because negotiation and allocation below must act on the same answer.
  bool reconfigure = nmb_pad_check_reconfigure (src->srcpad);
  if (!priv->caps_known || reconfigure) {
    // Caps the subclass has already set on the pad stand, unless a reconfiguration asks for new
    // ones.
    if (reconfigure || !nmb_pad_has_current_caps (src->srcpad)) {
      if (!(klass->negotiate ? klass->negotiate (src) : nmb_base_src_negotiate (src))) {
        // Negotiation cut short by a flush is no error of the stream and must not be posted as
        // one.
        pause_with (src, priv->flushing ? NMB_FLOW_FLUSHING : NMB_FLOW_NOT_NEGOTIATED);
        return;
      }
    }
    priv->caps_known = true;
  }
  // nmb_base_src_set_caps clears the flag, so caps changed by the negotiation above, or by create
  // in the previous pass, lead to a new allocation query here.
  if (!priv->allocation_decided || reconfigure) {
    if (!prepare_allocation (src)) {
      pause_with (src, priv->flushing ? NMB_FLOW_FLUSHING : NMB_FLOW_NOT_NEGOTIATED);
      return;
    }
  }
  // Set at activation and by a successful seek. The event has to follow the caps and precede the
  // next buffer, which downstream times by it.
  if (src->need_newsegment) {
    NmbEvent *seg = nmb_event_new_segment (&src->segment);
    if (priv->segment_seqnum)
      nmb_event_set_seqnum (seg, priv->segment_seqnum);
    else
      priv->segment_seqnum = nmb_event_get_seqnum (seg);
    nmb_pad_push_event (src->srcpad, seg);
    src->need_newsegment = FALSE;
  }
  // The events above go out even while a live source is held in PAUSED; only the making of data
  // waits.
  if (!wait_live (src)) {
    pause_with (src, NMB_FLOW_FLUSHING);
    return;
  }
  if (send_pending_eos (src))
    return;

  /* Set when the pad was activated, before the task started; only this thread counts it down. */
  bool exhausted = src->num_buffers_left == 0;
  // The old value was tested first. With num-buffers 2 the passes see 2, 1 and 0: two buffers,
  // then EOS. -1 is neither counted down nor taken as the end. A seek does not refill the count.
  if (src->num_buffers_left > 0)
    src->num_buffers_left--;
  guint size = priv->blocksize.load (std::memory_order_relaxed);
  if (exhausted) {
    pause_with (src, NMB_FLOW_EOS);
    return;
  }
  guint64 offset = src->segment.position;
  // With stop 10000 and a blocksize of 4096 the reads are 4096 at 0, 4096 at 4096 and 1808 at
  // 8192; at 10000 comes EOS. start_source sets a duration but no stop, so without a stop from a
  // seek or the subclass, create has to report the end.
  if (src->segment.format == NMB_FORMAT_BYTES && priv->automatic_eos && NMB_CLOCK_TIME_IS_VALID (src->segment.stop)) {
    if (offset >= src->segment.stop) {
      pause_with (src, NMB_FLOW_EOS);
      return;
    }
    // The minimum is never above size, so narrowing it to guint loses nothing.
    size = (guint)MIN ((guint64)size, src->segment.stop - offset);
  }

  NmbBuffer *buf = nullptr;
  NmbFlowReturn ret = klass->create ? klass->create (src, offset, size, &buf) : NMB_FLOW_NOT_SUPPORTED;
  // A buffer left behind by a failing create is released here, and OK without a buffer is treated
  // as an error.
  if (ret != NMB_FLOW_OK || !buf) {
    if (buf)
      nmb_buffer_unref (buf);
    // create may have failed just because it was woken for the application's EOS. That EOS then
    // takes the place of the return value, which would otherwise be posted as an error. A flush
    // goes first.
    if (!priv->flushing && send_pending_eos (src))
      return;
    pause_with (src, priv->flushing ? NMB_FLOW_FLUSHING : (ret == NMB_FLOW_OK ? NMB_FLOW_ERROR : ret));
    return;
  }

  // Time streams are cut after create, as the PTS is known only now. With stop at 5 s, a buffer at
  // 4.9 s lasting 0.2 s is pushed whole and moves the position to 5.1 s; the next one, at 5.1 s,
  // is dropped and ends the stream. A buffer without a PTS leaves the position alone.
  if (src->segment.format == NMB_FORMAT_TIME) {
    NmbClockTime pts = NMB_BUFFER_PTS (buf);
    if (priv->automatic_eos && NMB_CLOCK_TIME_IS_VALID (pts) && NMB_CLOCK_TIME_IS_VALID (src->segment.stop) &&
        pts >= src->segment.stop) {
      nmb_buffer_unref (buf);
      pause_with (src, NMB_FLOW_EOS);
      return;
    }
    if (NMB_CLOCK_TIME_IS_VALID (pts))
      src->segment.position = NMB_BUFFER_DURATION_IS_VALID (buf) ? pts + NMB_BUFFER_DURATION (buf) : pts;
  } else if (src->segment.format == NMB_FORMAT_BYTES) {
    if (!NMB_BUFFER_OFFSET_IS_VALID (buf))
      NMB_BUFFER_OFFSET (buf) = offset;
    // Advances by what create delivered, not by what was asked: 1000 bytes in answer to 4096 at 0
    // make the next read start at 1000, so a short read leaves no gap.
    src->segment.position = offset + nmb_buffer_get_size (buf);
  }
  // Comes after the segment bookkeeping, so a time filled in here neither moves the position nor
  // triggers the stop check.
  if (priv->do_timestamp && !NMB_BUFFER_PTS_IS_VALID (buf)) {
    NmbClockTime now = nmb_element_get_current_running_time (NMB_ELEMENT (src));
    NMB_BUFFER_PTS (buf) = now;
  }
  // The flag may be set only on a buffer nobody else holds, since the subclass may have kept a
  // reference. make_writable can return a copy, hence the reassignment.
  if (priv->discont) {
    buf = nmb_buffer_make_writable (buf);
    NMB_BUFFER_FLAG_SET (buf, NMB_BUFFER_FLAG_DISCONT);
    priv->discont = false;
  }
  // The push takes over the buffer whatever it returns, so there is nothing to release on failure.
  ret = nmb_pad_push (src->srcpad, buf);
  if (ret != NMB_FLOW_OK)
    pause_with (src, ret);
}

/* Stops streaming for a flush or a stop: unlock from this thread, then wait for the task. */
void stop_streaming (NmbBaseSrc *src, bool stop_task)
{
  auto *klass = NMB_BASE_SRC_GET_CLASS (src);
  // Must be set before anything is woken: a thread that woke first would find no flush and go back
  // to work or to waiting.
  src->priv->flushing = true;
  if (klass->unlock)
    klass->unlock (src);
  // With the lock held, wait_live has either not yet tested the flag and will see it, or is
  // already waiting and gets the broadcast.
  _nmb_mutex_lock (&src->live_lock);
  g_cond_broadcast (&src->live_cond);
  _nmb_mutex_unlock (&src->live_lock);
  // A stop waits for the task to end. A pause only keeps the next pass from starting; perform_seek
  // then waits by taking the stream lock. unlock_stop is left to the caller, who knows when the
  // thread has left.
  if (stop_task)
    nmb_pad_stop_task (src->srcpad);
  else
    nmb_pad_pause_task (src->srcpad);
}

// Moves the segment and restarts the task; the event stays the caller's to release. Order is what
// makes it work: flush-start frees a push blocked downstream, unlock frees create, and only then
// can the stream lock be had. Without the flush flag, the buffer in flight is pushed to its end
// first.
gboolean perform_seek (NmbBaseSrc *src, NmbEvent *event)
{
  NmbBaseSrcPrivate *priv = src->priv;
  auto *klass = NMB_BASE_SRC_GET_CLASS (src);
  if (!(klass->is_seekable && klass->is_seekable (src)))
    return FALSE;
  gdouble rate;
  NmbFormat format;
  NmbSeekFlags flags;
  NmbSeekType start_type, stop_type;
  gint64 start, stop;
  nmb_event_parse_seek (event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
  // This and the test above refuse before anything is disturbed, so streaming goes on untouched.
  if (format != src->segment.format || rate == 0.0)
    return FALSE;
  guint32 seqnum = nmb_event_get_seqnum (event);
  bool flush = (flags & NMB_SEEK_FLAG_FLUSH) != 0;

  if (flush) {
    NmbEvent *fs = nmb_event_new_flush_start ();
    nmb_event_set_seqnum (fs, seqnum);
    nmb_pad_push_event (src->srcpad, fs);
  }
  stop_streaming (src, false);
  // Once this is held, the pass in progress is over, and the segment and streaming flags can be
  // changed until it is released.
  NMB_PAD_STREAM_LOCK (src->srcpad);
  if (klass->unlock_stop)
    klass->unlock_stop (src);
  NmbSegment seg;
  // The seek is worked out on a copy, so that a refusal by the segment or by do_seek leaves
  // src->segment as it was.
  nmb_segment_copy_into (&src->segment, &seg);
  gboolean update = FALSE;
  gboolean ok = nmb_segment_do_seek (&seg, rate, format, flags, start_type, start, stop_type, stop, &update);
  if (ok && klass->do_seek)
    ok = klass->do_seek (src, &seg);
  if (ok)
    nmb_segment_copy_into (&seg, &src->segment);
  // Sent whether or not the seek succeeded: flush-start has gone out, and downstream takes no data
  // until the matching flush-stop.
  if (flush) {
    NmbEvent *fs = nmb_event_new_flush_stop (TRUE);
    nmb_event_set_seqnum (fs, seqnum);
    nmb_pad_push_event (src->srcpad, fs);
  }
  if (ok) {
    priv->segment_seqnum = seqnum;
    src->need_newsegment = TRUE;
    priv->discont = true;
  }
  // Makes loop look at the pad's caps again; if the pad still has them and no reconfiguration is
  // due, no negotiation follows.
  priv->caps_known = false;
  // Before the task starts, or its first pass would see the flag and pause again.
  priv->flushing = false;
  // TRUE only between push activation and deactivation, so a seek starts no task for an inactive
  // or pulled pad.
  if (src->running)
    start_task (src);
  NMB_PAD_STREAM_UNLOCK (src->srcpad);
  return ok;
}

// Handles events travelling upstream. ev owns the reference and drops it on return: perform_seek
// and the subclass' event only borrow the event, while the pad's default handler is given it
// through release.
gboolean src_event (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  auto *src = NMB_BASE_SRC (parent);
  auto *klass = NMB_BASE_SRC_GET_CLASS (src);
  nmb::EventRef ev (event);
  switch (NMB_EVENT_TYPE (event)) {
    case NMB_EVENT_SEEK:
      return perform_seek (src, event);
    case NMB_EVENT_FLUSH_START:
    case NMB_EVENT_FLUSH_STOP:
      /* Flushes come from our own seeks; one from downstream is not ours to act on. */
      return FALSE;
    default:
      if (klass->event)
        return klass->event (src, event);
      return nmb_pad_event_default (pad, parent, ev.release ());
  }
}

// Answers from the segment and the class methods. Types not listed go to the subclass' query, or
// to the pad's default when it has none.
gboolean src_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  auto *src = NMB_BASE_SRC (parent);
  auto *klass = NMB_BASE_SRC_GET_CLASS (src);
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_POSITION: {
      NmbFormat format;
      nmb_query_parse_position (query, &format, nullptr);
      if (format != src->segment.format)
        return FALSE;
      guint64 pos = src->segment.position;
      // Raised to the segment's start first, as an earlier position has no stream time, and capped
      // at the duration, since the last buffer may overrun it: an end at 5.1 s in a 5 s stream
      // reports 5 s.
      if (format == NMB_FORMAT_TIME) {
        pos = nmb_segment_to_stream_time (&src->segment, format, MAX (pos, src->segment.start));
        if (NMB_CLOCK_TIME_IS_VALID (src->segment.duration) && NMB_CLOCK_TIME_IS_VALID (pos))
          pos = MIN (pos, src->segment.duration);
      }
      nmb_query_set_position (query, format, NMB_CLOCK_TIME_IS_VALID (pos) ? (gint64)pos : -1);
      return TRUE;
    }
    case NMB_QUERY_DURATION: {
      NmbFormat format;
      nmb_query_parse_duration (query, &format, nullptr);
      // Asked afresh each time rather than taken from the segment, so a size that has changed is
      // reported as it is now. This also answers for sources whose segment is not in bytes.
      if (format == NMB_FORMAT_BYTES && klass->get_size) {
        guint64 size;
        if (!klass->get_size (src, &size))
          return FALSE;
        nmb_query_set_duration (query, format, (gint64)size);
        return TRUE;
      }
      if (format != src->segment.format || !NMB_CLOCK_TIME_IS_VALID (src->segment.duration))
        return FALSE;
      nmb_query_set_duration (query, format, (gint64)src->segment.duration);
      return TRUE;
    }
    case NMB_QUERY_SEEKING: {
      NmbFormat format;
      nmb_query_parse_seeking (query, &format, nullptr, nullptr, nullptr);
      // Not being seekable is an answer too: the query succeeds with seekable FALSE. A duration of
      // -1 means unknown.
      gboolean seekable = format == src->segment.format && klass->is_seekable && klass->is_seekable (src);
      gint64 dur = NMB_CLOCK_TIME_IS_VALID (src->segment.duration) ? (gint64)src->segment.duration : -1;
      nmb_query_set_seeking (query, format, seekable, 0, dur);
      return TRUE;
    }
    case NMB_QUERY_SEGMENT: {
      const NmbSegment *s = &src->segment;
      // The bounds are answered in stream time, with -1 for a segment that has no stop.
      gint64 start = (gint64)nmb_segment_to_stream_time (s, s->format, s->start);
      gint64 stop = NMB_CLOCK_TIME_IS_VALID (s->stop) ? (gint64)nmb_segment_to_stream_time (s, s->format, s->stop) : -1;
      nmb_query_set_segment (query, s->rate, s->format, start, stop);
      return TRUE;
    }
    case NMB_QUERY_LATENCY:
      nmb_query_set_latency (query, nmb_base_src_is_live (src), 0, NMB_CLOCK_TIME_NONE);
      return TRUE;
    case NMB_QUERY_CAPS: {
      NmbCaps *filter;
      nmb_query_parse_caps (query, &filter);
      nmb::CapsRef caps (klass->get_caps (src, filter));
      if (!caps)
        return FALSE;
      nmb_query_set_caps_result (query, caps.get ());
      return TRUE;
    }
    case NMB_QUERY_SCHEDULING: {
      // Push is offered in any case, pull only if random_access agrees; for an inactive source
      // that may mean a short start and stop.
      bool pull = random_access (src);
      nmb_query_set_scheduling (query, pull ? NMB_SCHEDULING_FLAG_SEEKABLE : (NmbSchedulingFlags)0, 1, -1, 0);
      nmb_query_add_scheduling_mode (query, NMB_PAD_MODE_PUSH);
      if (pull)
        nmb_query_add_scheduling_mode (query, NMB_PAD_MODE_PULL);
      return TRUE;
    }
    default:
      if (klass->query)
        return klass->query (src, query);
      return nmb_pad_query_default (pad, parent, query);
  }
}

// Runs the subclass' start once until stop_source. The segment is reset before start, so start may
// set bounds or another format of its own. After a failed start, started stays false and the
// subclass' stop is not called.
bool start_source (NmbBaseSrc *src)
{
  auto *klass = NMB_BASE_SRC_GET_CLASS (src);
  NmbBaseSrcPrivate *priv = src->priv;
  if (priv->started)
    return true;
  nmb_segment_init (&src->segment, priv->format);
  if (klass->start && !klass->start (src))
    return false;
  priv->started = true;
  // The format is read again after start, which may have changed it. If get_size cannot tell, the
  // duration stays as it was.
  if (priv->format == NMB_FORMAT_BYTES && klass->get_size) {
    guint64 size;
    if (klass->get_size (src, &size))
      src->segment.duration = size;
  }
  return true;
}

// Does nothing unless the source was started, so callers need not check. They must have got the
// streaming thread or the puller out first, because the pool is taken away here.
void stop_source (NmbBaseSrc *src)
{
  auto *klass = NMB_BASE_SRC_GET_CLASS (src);
  if (!src->priv->started)
    return;
  src->priv->started = false;
  src->priv->allocation_decided = false;
  if (klass->stop)
    klass->stop (src);
  // After the subclass' stop, which can therefore still reach the pool.
  set_allocation (src, nullptr, nullptr, nullptr);
}

/* Byte ranges served at random: seekable and counting in bytes. Push sources make whole buffers
 * of their own and never serve ranges. */
bool can_serve_ranges (NmbBaseSrc *src)
{
  auto *klass = NMB_BASE_SRC_GET_CLASS (src);
  // Tests that is_seekable exists, not what it answers: the answer may depend on start, so
  // random_access and activate_pull call it once the source has started.
  return src->priv->format == NMB_FORMAT_BYTES && klass->is_seekable && klass->create && !NMB_IS_PUSH_SRC (src) &&
         !nmb_base_src_is_live (src);
}

bool random_access (NmbBaseSrc *src)
{
  auto *klass = NMB_BASE_SRC_GET_CLASS (src);
  if (!can_serve_ranges (src))
    return false;
  // A source in use must not be started and stopped for a mere question, so one that has started,
  // or whose pad already has a mode, is asked as it is.
  if (src->priv->started || nmb_pad_get_mode (src->srcpad) != NMB_PAD_MODE_NONE)
    return klass->is_seekable (src);
  /* A source asked before it started is started for the question only. */
  NMB_PAD_STREAM_LOCK (src->srcpad);
  bool ok = start_source (src);
  ok = ok && klass->is_seekable (src);
  // Does nothing if the start failed.
  stop_source (src);
  NMB_PAD_STREAM_UNLOCK (src->srcpad);
  return ok;
}

// Serves one range on the puller's thread. The range is cut at the known size: with 10000 bytes,
// 4096 at 8192 becomes 1808, and offset 10000 is EOS. When the size is not known, create gets the
// range as asked and has to find the end itself. *buf is written only on success.
NmbFlowReturn src_getrange (NmbPad *, NmbObject *parent, guint64 offset, guint length, NmbBuffer **buf)
{
  auto *src = NMB_BASE_SRC (parent);
  auto *klass = NMB_BASE_SRC_GET_CLASS (src);
  if (src->priv->flushing)
    return NMB_FLOW_FLUSHING;
  if (klass->get_size) {
    guint64 size;
    if (klass->get_size (src, &size)) {
      if (offset >= size)
        return NMB_FLOW_EOS;
      length = (guint)MIN ((guint64)length, size - offset);
    }
  }
  NmbBuffer *res = nullptr;
  NmbFlowReturn ret = klass->create ? klass->create (src, offset, length, &res) : NMB_FLOW_NOT_SUPPORTED;
  if (ret != NMB_FLOW_OK || !res) {
    if (res)
      nmb_buffer_unref (res);
    // During a flush any failure reads as FLUSHING, since create was probably just interrupted.
    return src->priv->flushing ? NMB_FLOW_FLUSHING : (ret == NMB_FLOW_OK ? NMB_FLOW_ERROR : ret);
  }
  // An offset set by create is kept if the buffer holds data; an empty buffer gets the requested
  // offset even if it had one.
  if (!NMB_BUFFER_OFFSET_IS_VALID (res) || nmb_buffer_get_size (res) == 0) {
    res = nmb_buffer_make_writable (res);
    NMB_BUFFER_OFFSET (res) = offset;
  }
  *buf = res;
  return NMB_FLOW_OK;
}

// Pull mode has no task: the puller's own thread runs src_getrange. What can be tested without
// starting is tested first, and a source that turns out not to be seekable after its start is
// stopped again.
gboolean activate_pull (NmbBaseSrc *src, gboolean active)
{
  auto *klass = NMB_BASE_SRC_GET_CLASS (src);
  if (active) {
    if (!can_serve_ranges (src))
      return FALSE;
    src->priv->flushing = false;
    if (!start_source (src))
      return FALSE;
    if (!klass->is_seekable (src)) {
      stop_source (src);
      return FALSE;
    }
    return TRUE;
  }
  /* Make a blocked create return, wait until the puller left, then stop. */
  src->priv->flushing = true;
  if (klass->unlock)
    klass->unlock (src);
  NMB_PAD_STREAM_LOCK (src->srcpad);
  NMB_PAD_STREAM_UNLOCK (src->srcpad);
  if (klass->unlock_stop)
    klass->unlock_stop (src);
  stop_source (src);
  return TRUE;
}

// Push activation resets the per-stream state, so that a restarted source announces itself again
// with stream-start, caps and segment. Deactivation stops the task before unlock_stop and the
// subclass' stop, so neither runs alongside create.
gboolean src_activate_mode (NmbPad *, NmbObject *parent, NmbPadMode mode, gboolean active)
{
  auto *src = NMB_BASE_SRC (parent);
  auto *klass = NMB_BASE_SRC_GET_CLASS (src);
  if (mode == NMB_PAD_MODE_PULL)
    return activate_pull (src, active);
  if (mode != NMB_PAD_MODE_PUSH)
    return FALSE;
  if (active) {
    NmbBaseSrcPrivate *priv = src->priv;
    if (!start_source (src))
      return FALSE;
    // num-buffers is taken over here, so a change while streaming counts from the next activation.
    // The property setter writes it under the same lock.
    NMB_OBJECT_LOCK (src);
    src->num_buffers_left = src->num_buffers;
    NMB_OBJECT_UNLOCK (src);
    priv->flushing = false;
    priv->pending_eos = false;
    priv->stream_started = false;
    priv->caps_known = false;
    priv->discont = true;
    priv->segment_seqnum = 0;
    src->need_newsegment = TRUE;
    src->running = TRUE;
    /* The task starts in src_activate: the pad takes data only once this returns. */
    return TRUE;
  }
  // Cleared first, so that an EOS or a seek arriving now no longer relies on a task that is about
  // to end.
  src->running = FALSE;
  stop_streaming (src, true);
  if (klass->unlock_stop)
    klass->unlock_stop (src);
  stop_source (src);
  return TRUE;
}

/* The pad is flushing until its activation is complete, so the task that pushes starts only
 * afterwards: started from the mode function, a fast first push could find it still flushing
 * and pause the stream for good. */
gboolean src_activate (NmbPad *pad, NmbObject *parent)
{
  auto *src = NMB_BASE_SRC (parent);
  if (!nmb_pad_activate_mode (pad, NMB_PAD_MODE_PUSH, TRUE))
    return FALSE;
  NMB_PAD_STREAM_LOCK (pad);
  // Checked again under the stream lock, because the pad may have been deactivated since the mode
  // was set.
  if (src->running && nmb_pad_get_mode (pad) == NMB_PAD_MODE_PUSH)
    start_task (src);
  NMB_PAD_STREAM_UNLOCK (pad);
  return TRUE;
}

// The pad template's caps, narrowed to the filter if there is one. The caller owns the result
// either way.
NmbCaps *default_get_caps (NmbBaseSrc *src, NmbCaps *filter)
{
  NmbCaps *templ = nmb_pad_get_pad_template_caps (src->srcpad);
  if (!filter)
    return templ;
  NmbCaps *result = nmb_caps_intersect (filter, templ);
  nmb_caps_unref (templ);
  return result;
}

// Takes over the caller's reference and returns one, as nmb_base_src_negotiate expects of any
// fixate.
NmbCaps *default_fixate (NmbBaseSrc *, NmbCaps *caps)
{
  return nmb_caps_fixate (caps);
}

// Takes the application's event on every path: a seek is released after use, an EOS during push
// streaming is turned into a request to the streaming thread, and anything else is pushed
// downstream.
gboolean element_send_event (NmbElement *element, NmbEvent *event)
{
  auto *src = NMB_BASE_SRC (element);
  NmbBaseSrcPrivate *priv = src->priv;
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEEK) {
    gboolean ok = perform_seek (src, event);
    nmb_event_unref (event);
    return ok;
  }
  /* While streaming, an EOS from the application is the streaming thread's to send, after the
   * buffer in flight: pushed from here it would race the task, and block the caller in a
   * prerolling sink. create is woken in case it waits for data that will not come. */
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_EOS && src->running && nmb_pad_get_mode (src->srcpad) == NMB_PAD_MODE_PUSH) {
    // The event itself is not passed on; push_eos makes a new one that carries the segment's
    // number.
    nmb_event_unref (event);
    {
      std::lock_guard<std::mutex> guard (priv->eos_lock);
      // Set before unlock, so that when create returns, loop finds the request.
      priv->pending_eos = true;
      auto *klass = NMB_BASE_SRC_GET_CLASS (src);
      if (klass->unlock)
        klass->unlock (src);
    }
    // Wakes wait_live too, so a live source held in PAUSED sends its EOS without going to PLAYING
    // first. TRUE below means accepted, not yet sent.
    _nmb_mutex_lock (&src->live_lock);
    g_cond_broadcast (&src->live_cond);
    _nmb_mutex_unlock (&src->live_lock);
    return TRUE;
  }
  return nmb_pad_push_event (src->srcpad, event);
}

} // namespace

// Supplies nmb_base_src_parent_class, through which change_state and finalize below chain up.
NMB_BASE_DEFINE_ABSTRACT_ELEMENT_TYPE (NmbBaseSrc, nmb_base_src, NMB_TYPE_ELEMENT)

static NmbStateChangeReturn nmb_base_src_change_state (NmbElement *element, NmbStateChange transition)
{
  // A live source makes no data in PAUSED, so entering PAUSED from either side answers NO_PREROLL;
  // otherwise the pipeline would wait for a preroll that cannot come. A failure of the parent
  // class takes precedence.
  auto *src = NMB_BASE_SRC (element);
  bool no_preroll = false;
  switch (transition) {
    case NMB_STATE_CHANGE_READY_TO_PAUSED:
      _nmb_mutex_lock (&src->live_lock);
      // Before chaining up, which activates the pad: the task's first pass must already find that
      // it has to wait.
      src->live_running = FALSE;
      no_preroll = src->is_live;
      _nmb_mutex_unlock (&src->live_lock);
      break;
    case NMB_STATE_CHANGE_PAUSED_TO_PLAYING:
      _nmb_mutex_lock (&src->live_lock);
      src->live_running = TRUE;
      g_cond_broadcast (&src->live_cond);
      _nmb_mutex_unlock (&src->live_lock);
      break;
    case NMB_STATE_CHANGE_PLAYING_TO_PAUSED:
      _nmb_mutex_lock (&src->live_lock);
      // A create in progress is not interrupted; its buffer is still pushed and the next pass
      // waits.
      src->live_running = FALSE;
      no_preroll = src->is_live;
      _nmb_mutex_unlock (&src->live_lock);
      break;
    default:
      break;
  }
  NmbStateChangeReturn ret = NMB_ELEMENT_CLASS (nmb_base_src_parent_class)->change_state (element, transition);
  if (ret == NMB_STATE_CHANGE_FAILURE)
    return ret;
  return no_preroll ? NMB_STATE_CHANGE_NO_PREROLL : ret;
}

static void nmb_base_src_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *src = NMB_BASE_SRC (object);
  switch (prop_id) {
    case PROP_BLOCKSIZE:
      // Goes through the setter because the value is kept twice, in the public field and in the
      // atomic that loop reads.
      nmb_base_src_set_blocksize (src, g_value_get_uint (value));
      break;
    case PROP_NUM_BUFFERS:
      NMB_OBJECT_LOCK (src);
      src->num_buffers = g_value_get_int (value);
      NMB_OBJECT_UNLOCK (src);
      break;
    case PROP_TYPEFIND:
      src->priv->typefind = g_value_get_boolean (value);
      break;
    case PROP_DO_TIMESTAMP:
      nmb_base_src_set_do_timestamp (src, g_value_get_boolean (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void nmb_base_src_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *src = NMB_BASE_SRC (object);
  switch (prop_id) {
    case PROP_BLOCKSIZE:
      g_value_set_uint (value, nmb_base_src_get_blocksize (src));
      break;
    case PROP_NUM_BUFFERS:
      NMB_OBJECT_LOCK (src);
      g_value_set_int (value, src->num_buffers);
      NMB_OBJECT_UNLOCK (src);
      break;
    case PROP_TYPEFIND:
      g_value_set_boolean (value, src->priv->typefind);
      break;
    case PROP_DO_TIMESTAMP:
      g_value_set_boolean (value, src->priv->do_timestamp);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void nmb_base_src_finalize (GObject *object)
{
  auto *src = NMB_BASE_SRC (object);
  // Needs priv and the object lock, so it comes before the delete; the parent's finalize goes last
  // because it tears down the object itself.
  set_allocation (src, nullptr, nullptr, nullptr);
  delete src->priv;
  _nmb_mutex_clear (&src->live_lock);
  g_cond_clear (&src->live_cond);
  G_OBJECT_CLASS (nmb_base_src_parent_class)->finalize (object);
}

static void nmb_base_src_class_init (NmbBaseSrcClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->set_property = nmb_base_src_set_property;
  gobject_class->get_property = nmb_base_src_get_property;
  gobject_class->finalize = nmb_base_src_finalize;
  auto flags = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property (gobject_class, PROP_BLOCKSIZE,
                                   g_param_spec_uint ("blocksize", "Block size",
                                                      "Size in bytes to read per buffer (-1 = default)", 0, G_MAXUINT,
                                                      4096, flags));
  g_object_class_install_property (gobject_class, PROP_NUM_BUFFERS,
                                   g_param_spec_int ("num-buffers", "num-buffers",
                                                     "Number of buffers to output before sending EOS (-1 = unlimited)",
                                                     -1, G_MAXINT, -1, flags));
  g_object_class_install_property (gobject_class, PROP_TYPEFIND,
                                   g_param_spec_boolean ("typefind", "Typefind",
                                                         "Run typefind before negotiating (deprecated, non-functional)",
                                                         FALSE, flags));
  g_object_class_install_property (
      gobject_class, PROP_DO_TIMESTAMP,
      g_param_spec_boolean ("do-timestamp", "Do timestamp", "Apply current stream time to buffers", FALSE, flags));
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  element_class->change_state = nmb_base_src_change_state;
  element_class->send_event = element_send_event;
  // get_caps is called without a null test, so a subclass may replace it but must not clear it.
  // The methods not set here may stay null and are tested before use.
  klass->get_caps = default_get_caps;
  klass->fixate = default_fixate;
  klass->decide_allocation = default_decide_allocation;
}

// real_class is the class of the object being made, not this base class, so the subclass' own
// "src" template is found. Without one the pad is made with no template.
static void nmb_base_src_init (NmbBaseSrc *src, NmbElementClass *real_class)
{
  src->priv = new NmbBaseSrcPrivate ();
  g_mutex_init (&src->live_lock);
  g_cond_init (&src->live_cond);
  src->blocksize = 4096;
  src->num_buffers = -1;
  src->num_buffers_left = -1;
  nmb_segment_init (&src->segment, NMB_FORMAT_BYTES);
  NmbPadTemplate *templ = nmb_element_class_get_pad_template (real_class, "src");
  src->srcpad = templ ? nmb_pad_new_from_template (templ, "src") : nmb_pad_new ("src", NMB_PAD_SRC);
  nmb_pad_set_activate_function_full (src->srcpad, src_activate, nullptr, nullptr);
  nmb_pad_set_activatemode_function_full (src->srcpad, src_activate_mode, nullptr, nullptr);
  nmb_pad_set_event_function_full (src->srcpad, src_event, nullptr, nullptr);
  nmb_pad_set_query_function_full (src->srcpad, src_query, nullptr, nullptr);
  // Installed for push sources as well; can_serve_ranges decides at activation whether pull is
  // allowed.
  nmb_pad_set_getrange_function_full (src->srcpad, src_getrange, nullptr, nullptr);
  // The element takes over the pad, which is why finalize does not release it.
  nmb_element_add_pad (NMB_ELEMENT (src), src->srcpad);
  NMB_OBJECT_FLAG_SET (src, NMB_ELEMENT_FLAG_SOURCE);
}

extern "C" {

// change_state reads the value when it enters PAUSED, so a source should be made live before that
// for NO_PREROLL to be reported.
void nmb_base_src_set_live (NmbBaseSrc *src, gboolean live)
{
  g_return_if_fail (NMB_IS_BASE_SRC (src));
  _nmb_mutex_lock (&src->live_lock);
  src->is_live = live;
  src->priv->live.store (live, std::memory_order_release);
  _nmb_mutex_unlock (&src->live_lock);
}

gboolean nmb_base_src_is_live (NmbBaseSrc *src)
{
  g_return_val_if_fail (NMB_IS_BASE_SRC (src), FALSE);
  _nmb_mutex_lock (&src->live_lock);
  gboolean live = src->is_live;
  _nmb_mutex_unlock (&src->live_lock);
  return live;
}

// Resets the segment, losing its position and bounds, so it belongs before streaming, for example
// in the subclass' init or start.
void nmb_base_src_set_format (NmbBaseSrc *src, NmbFormat format)
{
  g_return_if_fail (NMB_IS_BASE_SRC (src));
  src->priv->format = format;
  nmb_segment_init (&src->segment, format);
}

void nmb_base_src_set_automatic_eos (NmbBaseSrc *src, gboolean automatic_eos)
{
  g_return_if_fail (NMB_IS_BASE_SRC (src));
  src->priv->automatic_eos = automatic_eos;
}

void nmb_base_src_set_do_timestamp (NmbBaseSrc *src, gboolean timestamp)
{
  g_return_if_fail (NMB_IS_BASE_SRC (src));
  src->priv->do_timestamp = timestamp;
}

gboolean nmb_base_src_get_do_timestamp (NmbBaseSrc *src)
{
  g_return_val_if_fail (NMB_IS_BASE_SRC (src), FALSE);
  return src->priv->do_timestamp;
}

// Both copies change under the object lock, so they agree. loop asks for the new size from its
// next pass; the pool keeps its buffer size until allocation is decided again.
void nmb_base_src_set_blocksize (NmbBaseSrc *src, guint blocksize)
{
  g_return_if_fail (NMB_IS_BASE_SRC (src));
  NMB_OBJECT_LOCK (src);
  src->blocksize = blocksize;
  src->priv->blocksize.store (blocksize, std::memory_order_relaxed);
  NMB_OBJECT_UNLOCK (src);
}

guint nmb_base_src_get_blocksize (NmbBaseSrc *src)
{
  g_return_val_if_fail (NMB_IS_BASE_SRC (src), 0);
  NMB_OBJECT_LOCK (src);
  guint b = src->blocksize;
  NMB_OBJECT_UNLOCK (src);
  return b;
}

// Caps equal to the pad's current ones return TRUE without an event, so a subclass may call this
// before each buffer. The subclass' set_caps can refuse before downstream hears of the change. The
// caller keeps its reference to caps.
gboolean nmb_base_src_set_caps (NmbBaseSrc *src, NmbCaps *caps)
{
  g_return_val_if_fail (NMB_IS_BASE_SRC (src) && caps != nullptr, FALSE);
  nmb::CapsRef current (nmb_pad_get_current_caps (src->srcpad));
  if (current && nmb_caps_is_equal (current.get (), caps))
    return TRUE;
  auto *klass = NMB_BASE_SRC_GET_CLASS (src);
  if (klass->set_caps && !klass->set_caps (src, caps))
    return FALSE;
  src->priv->allocation_decided = false;
  return nmb_pad_push_event (src->srcpad, nmb_event_new_caps (caps));
}

// Cuts our caps down to what downstream accepts, fixates the rest and sets it. If we can make
// rates from 8000 to 48000 and downstream takes only 44100, then 44100 is left. FALSE when nothing
// is left or fixate leaves a choice open; loop reports that as NOT_NEGOTIATED.
gboolean nmb_base_src_negotiate (NmbBaseSrc *src)
{
  g_return_val_if_fail (NMB_IS_BASE_SRC (src), FALSE);
  auto *klass = NMB_BASE_SRC_GET_CLASS (src);
  nmb::CapsRef ours (klass->get_caps (src, nullptr));
  // With no caps, or with caps that allow anything, there is nothing to settle, and this counts as
  // success.
  if (!ours || nmb_caps_is_any (ours.get ()))
    return TRUE;
  nmb::CapsRef peer (nmb_pad_peer_query_caps (src->srcpad, ours.get ()));
  /* Downstream's answer within what we can make: a peer that takes anything answers ANY (or
   * leaves our filter out), and that leaves the choice to our own caps. */
  NmbCaps *caps = peer ? nmb_caps_intersect (peer.get (), ours.get ()) : nmb_caps_ref (ours.get ());
  if (nmb_caps_is_empty (caps)) {
    nmb_caps_unref (caps);
    return FALSE;
  }
  // fixate takes over the reference and returns one, which fixed then owns and drops on return.
  caps = klass->fixate ? klass->fixate (src, caps) : nmb_caps_fixate (caps);
  nmb::CapsRef fixed (caps);
  if (!fixed || !nmb_caps_is_fixed (fixed.get ()))
    return FALSE;
  return nmb_base_src_set_caps (src, fixed.get ());
}

// A new reference for the caller to release, or NULL before an allocation was decided and after a
// stop. A later decision for another pool deactivates this one even while the caller holds it.
NmbBufferPool *nmb_base_src_get_buffer_pool (NmbBaseSrc *src)
{
  g_return_val_if_fail (NMB_IS_BASE_SRC (src), nullptr);
  nmb::ObjectLock lock (src);
  return src->priv->pool ? NMB_BUFFER_POOL (nmb_object_ref (src->priv->pool)) : nullptr;
}

// Either pointer may be NULL if that part is not wanted. The allocator comes with a reference of
// its own, or as NULL when none was chosen.
void nmb_base_src_get_allocator (NmbBaseSrc *src, NmbAllocator **allocator, NmbAllocationParams *params)
{
  g_return_if_fail (NMB_IS_BASE_SRC (src));
  nmb::ObjectLock lock (src);
  if (allocator)
    *allocator = src->priv->allocator ? NMB_ALLOCATOR (nmb_object_ref (src->priv->allocator)) : nullptr;
  if (params)
    *params = src->priv->params;
}

// For a create that does its own waiting. Returns at once if the source is not live. OK also comes
// back when an application's EOS is pending, not just on reaching PLAYING.
NmbFlowReturn nmb_base_src_wait_playing (NmbBaseSrc *src)
{
  g_return_val_if_fail (NMB_IS_BASE_SRC (src), NMB_FLOW_ERROR);
  return wait_live (src) ? NMB_FLOW_OK : NMB_FLOW_FLUSHING;
}

} // extern "C"
