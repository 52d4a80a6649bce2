/*
 * Runs a source element whose pad task calls stream_loop once per buffer: headers still due go
 * first, then the limits are checked, a live source waits on the clock, the subclass's create
 * makes the buffer, and it is stamped and pushed. Any result other than OK ends in pause_with,
 * which pauses the task and, for EOS and errors, sends EOS downstream. The state change code
 * starts and stops that task, while do_seek quiets it, moves the segment and the next index, and
 * starts it again. The need_* flags carry requests from a reset or a seek to the next iteration.
 */
#include "streamsrc.h"

#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/clock.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/query.h>
#include <nmb/structure.h>
#include <nmb/utils.h>

#include <condition_variable>
#include <mutex>
#include <string>

struct _NmbStreamSrcPrivate {
  // Negative means unlimited; 0 gives EOS right after the headers, without a buffer.
  gint num_buffers = -1;
  gboolean is_live = FALSE;

  // Streaming state: written by the streaming thread, or by a seek holding the stream lock.
  NmbSegment segment{};
  // Index of the next buffer on the time line, which a seek moves. `produced` counts the buffers
  // made since the stream started and is not touched by a seek: with num-buffers at 100, a seek
  // after 40 buffers leaves 60 to come, wherever it lands.
  guint64 next_index = 0;
  guint64 produced = 0;
  NmbClockTime last_pts = NMB_CLOCK_TIME_NONE;
  bool need_stream_start = true;
  bool need_caps = true;
  bool need_segment = true;
  bool discont = true;
  // Shared by the segment and EOS events. A seek replaces it with its own number, so both can be
  // matched to the seek that caused them.
  guint32 segment_seqnum = 0;

  // Live waiting, under `lock`.
  std::mutex lock;  // pthread-based: visible to thread checkers
  std::condition_variable cond;
  bool playing = false;
  bool flushing = false;
  // Set only while wait_live sits in the clock wait, so that other threads can unschedule it. The
  // reference belongs to wait_live.
  NmbClockID clock_id = nullptr;
};

enum { PROP_0, PROP_NUM_BUFFERS, PROP_IS_LIVE };

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE(NmbStreamSrc, nmb_stream_src, NMB_TYPE_ELEMENT)

static NmbStaticPadTemplate default_src_template =
    NMB_STATIC_PAD_TEMPLATE("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");

// Hands out the live segment, not a copy: a later seek or reset changes what the pointer shows.
const NmbSegment *nmb_stream_src_get_segment(NmbStreamSrc *src) {
  return &src->priv->segment;
}

// Puts the stream back at index 0 with every header due again, under a fresh sequence number. Runs
// before the task starts, so no iteration sees it half done.
static void reset_stream(NmbStreamSrc *src) {
  auto *priv = src->priv;
  nmb_segment_init(&priv->segment, NMB_FORMAT_TIME);
  priv->next_index = 0;
  priv->produced = 0;
  priv->last_pts = NMB_CLOCK_TIME_NONE;
  priv->need_stream_start = priv->need_caps = priv->need_segment = priv->discont = true;
  priv->segment_seqnum = nmb_util_seqnum_next();
}

// Sets the flushing flag and wakes wait_live from either of its waits: the condition variable
// while not PLAYING, the clock id once a wait is scheduled. Flag and wake-up happen under one
// lock, so a waiter cannot miss the change between its check and its sleep.
static void unlock_waits(NmbStreamSrc *src, bool flushing) {
  auto *priv = src->priv;
  priv->lock.lock();
  priv->flushing = flushing;
  if (priv->clock_id)
    nmb_clock_id_unschedule(priv->clock_id);
  priv->cond.notify_all();
  priv->lock.unlock();
}

static void push_eos(NmbStreamSrc *src) {
  NmbEvent *eos = nmb_event_new_eos();
  nmb_event_set_seqnum(eos, src->priv->segment_seqnum);
  nmb_pad_push_event(src->srcpad, eos);
}

// A flow error is announced on the bus before the task pauses, as every source does.
static void post_flow_error(NmbStreamSrc *src, NmbFlowReturn ret) {
  // Carries the flow return as a number, so that a bus listener need not parse it out of the debug
  // text.
  NmbStructure *details = nmb_structure_new("details", "flow-return", G_TYPE_INT, (gint)ret, nullptr);
  nmb_element_message_full_with_details(
      NMB_ELEMENT(src), NMB_MESSAGE_ERROR, NMB_STREAM_ERROR, NMB_STREAM_ERROR_FAILED,
      g_strdup("Internal data stream error."),
      g_strdup_printf("streaming stopped, reason %s (%d)", nmb_flow_get_name(ret), (gint)ret), __FILE__,
      G_STRFUNC, __LINE__, details);
}

// EOS is pushed without an error, NOT_LINKED and codes below EOS post the error first and then
// EOS, and anything else, such as a flush, pauses silently because whoever caused it restarts or
// stops the task.
static void pause_with(NmbStreamSrc *src, NmbFlowReturn ret) {
  nmb_pad_pause_task(src->srcpad);
  if (ret == NMB_FLOW_EOS) {
    push_eos(src);
  } else if (ret == NMB_FLOW_NOT_LINKED || ret < NMB_FLOW_EOS) {
    post_flow_error(src, ret);
    push_eos(src);
  }
}

// Live sources hand out a buffer when the clock reaches its end: waits for PLAYING first.
static NmbFlowReturn wait_live(NmbStreamSrc *src, NmbClockTime pts, NmbClockTime duration) {
  auto *priv = src->priv;
  priv->lock.lock();
  // The mutex is already held, so the unique_lock adopts it for the wait and then releases its
  // claim without unlocking. The loop thus rechecks both flags with the mutex held, also after a
  // spurious wake-up.
  while (!priv->playing && !priv->flushing)
    { std::unique_lock<std::mutex> held(priv->lock, std::adopt_lock); priv->cond.wait(held); held.release(); }
  if (priv->flushing) {
    priv->lock.unlock();
    return NMB_FLOW_FLUSHING;
  }
  NmbClock *clock = nmb_element_get_clock(NMB_ELEMENT(src));
  // Without a clock or a timestamp there is nothing to wait for, and the buffer goes out at once.
  if (!clock || !NMB_CLOCK_TIME_IS_VALID(pts)) {
    priv->lock.unlock();
    if (clock)
      nmb_object_unref(clock);
    return NMB_FLOW_OK;
  }
  NmbClockTime running = nmb_segment_to_running_time(&priv->segment, NMB_FORMAT_TIME, pts);
  // The deadline is the buffer's end: with a base time of 5 s, a running time of 80 ms and a
  // duration of 40 ms, the wait ends at 5.12 s on the clock. An unknown duration counts as 0.
  NmbClockTime at = nmb_element_get_base_time(NMB_ELEMENT(src)) + running +
                    (NMB_CLOCK_TIME_IS_VALID(duration) ? duration : 0);
  NmbClockID id = nmb_clock_new_single_shot_id(clock, at);
  // Published before the lock is dropped, so a state change can cancel the wait from here on. The
  // wait itself runs unlocked; otherwise unlock_waits would block until the deadline.
  priv->clock_id = id;
  priv->lock.unlock();
  NmbClockReturn cret = nmb_clock_id_wait(id, nullptr);
  priv->lock.lock();
  // Cleared under the lock before the unref below, so that no other thread unschedules a released
  // id.
  priv->clock_id = nullptr;
  bool flushing = priv->flushing;
  priv->lock.unlock();
  nmb_clock_id_unref(id);
  nmb_object_unref(clock);
  if (flushing)
    return NMB_FLOW_FLUSHING;
  (void)cret;  // unscheduled by a state change: go on, the push will tell what to do
  return NMB_FLOW_OK;
}

// Sends what is still due, in the order stream-start, caps, segment. Each flag is cleared once its
// step is done, so later iterations pass straight through, and after a seek only the segment goes
// out again. When negotiation fails, need_caps stays set and the next start of the task tries
// again.
static NmbFlowReturn send_stream_headers(NmbStreamSrc *src) {
  auto *priv = src->priv;
  auto *klass = NMB_STREAM_SRC_GET_CLASS(src);
  if (priv->need_stream_start) {
    std::string id = std::string("nmb-stream/") + NMB_OBJECT_NAME(src);
    nmb_pad_push_event(src->srcpad, nmb_event_new_stream_start(id.c_str()));
    priv->need_stream_start = false;
  }
  if (priv->need_caps) {
    NmbCaps *peer = nmb_pad_peer_query_caps(src->srcpad, nullptr);
    NmbCaps *caps = klass->fixate ? klass->fixate(src, peer) : nullptr;
    if (peer)
      nmb_caps_unref(peer);
    if (caps && nmb_caps_is_empty(caps)) {
      nmb_caps_unref(caps);
      return NMB_FLOW_NOT_NEGOTIATED;
    }
    if (caps) {
      // Equal caps are never sent twice: the pad keeps the current ones.
      NmbCaps *current = nmb_pad_get_current_caps(src->srcpad);
      // Caps equal to the current ones count as sent.
      bool same = current && nmb_caps_is_equal(current, caps);
      if (current)
        nmb_caps_unref(current);
      bool ok = same || nmb_pad_push_event(src->srcpad, nmb_event_new_caps(caps));
      nmb_caps_unref(caps);
      if (!ok)
        return NMB_FLOW_NOT_NEGOTIATED;
    }
    priv->need_caps = false;
  }
  if (priv->need_segment) {
    NmbEvent *segment = nmb_event_new_segment(&priv->segment);
    nmb_event_set_seqnum(segment, priv->segment_seqnum);
    nmb_pad_push_event(src->srcpad, segment);
    priv->need_segment = false;
  }
  return NMB_FLOW_OK;
}

// The subclass's exact time line wins; otherwise start times are multiples of the duration, and a
// source without a duration has no timestamps.
static NmbClockTime timestamp_of(NmbStreamSrc *src, guint64 n, NmbClockTime duration) {
  auto *klass = NMB_STREAM_SRC_GET_CLASS(src);
  if (klass->timestamp)
    return klass->timestamp(src, n);
  return NMB_CLOCK_TIME_IS_VALID(duration) ? n * duration : NMB_CLOCK_TIME_NONE;
}

// One call makes at most one buffer; the task calls it again until something pauses it.
static void stream_loop(gpointer data) {
  auto *src = NMB_STREAM_SRC(data);
  auto *priv = src->priv;
  auto *klass = NMB_STREAM_SRC_GET_CLASS(src);

  NmbFlowReturn ret = send_stream_headers(src);
  if (ret != NMB_FLOW_OK) {
    pause_with(src, ret);
    return;
  }
  if (priv->num_buffers >= 0 && priv->produced >= (guint64)priv->num_buffers) {
    pause_with(src, NMB_FLOW_EOS);
    return;
  }
  NmbClockTime duration = klass->buffer_duration ? klass->buffer_duration(src) : NMB_CLOCK_TIME_NONE;
  guint64 n = priv->next_index;
  NmbClockTime pts = timestamp_of(src, n, duration);
  // The duration becomes the distance to the next start, so rounding leaves no gaps. With starts
  // at n/30 s rounded down to ns, buffers 0 and 1 last 33333333 ns and buffer 2 lasts 33333334 ns,
  // ending exactly at 100 ms.
  if (klass->timestamp && NMB_CLOCK_TIME_IS_VALID(pts))
    duration = klass->timestamp(src, n + 1) - pts;
  // The stop is exclusive: a buffer starting exactly there is not made, while one starting earlier
  // is sent whole, even if it reaches past the stop.
  if (NMB_CLOCK_TIME_IS_VALID(pts) && NMB_CLOCK_TIME_IS_VALID(priv->segment.stop) && pts >= priv->segment.stop) {
    pause_with(src, NMB_FLOW_EOS);
    return;
  }
  if (priv->is_live && (ret = wait_live(src, pts, duration)) != NMB_FLOW_OK) {
    pause_with(src, ret);
    return;
  }
  NmbBuffer *buffer = nullptr;
  // On OK the subclass must have set `buffer`, as it is written to right below.
  ret = klass->create(src, n, &buffer);
  if (ret != NMB_FLOW_OK) {
    pause_with(src, ret);
    return;
  }
  // Without a time line, the timestamps set by the subclass stay as they are.
  if (NMB_CLOCK_TIME_IS_VALID(pts)) {
    NMB_BUFFER_PTS(buffer) = pts;
    NMB_BUFFER_DTS(buffer) = NMB_CLOCK_TIME_NONE;
    NMB_BUFFER_DURATION(buffer) = duration;
  }
  // Sources with their own offsets (bytes of a file) keep them.
  if (!NMB_BUFFER_OFFSET_IS_VALID(buffer)) {
    NMB_BUFFER_OFFSET(buffer) = n;
    NMB_BUFFER_OFFSET_END(buffer) = n + 1;
  }
  // Marks the first buffer after a start or a successful seek.
  if (priv->discont) {
    NMB_BUFFER_FLAG_SET(buffer, NMB_BUFFER_FLAG_DISCONT);
    priv->discont = false;
  }
  // The state moves on before the push, which may block downstream: a position query meanwhile
  // already reports this buffer, and a push that fails does not bring the same index back.
  priv->next_index = n + 1;
  priv->produced++;
  priv->last_pts = pts;
  priv->segment.position = pts;
  ret = nmb_pad_push(src->srcpad, buffer);
  if (ret != NMB_FLOW_OK)
    pause_with(src, ret);
}

static gboolean start_task(NmbStreamSrc *src) {
  return nmb_pad_start_task(src->srcpad, stream_loop, src, nullptr);
}

static gboolean do_seek(NmbStreamSrc *src, NmbEvent *event) {
  auto *priv = src->priv;
  auto *klass = NMB_STREAM_SRC_GET_CLASS(src);
  gdouble rate;
  NmbFormat format;
  NmbSeekFlags flags;
  NmbSeekType start_type, stop_type;
  gint64 start, stop;
  nmb_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
  NmbClockTime duration = klass->buffer_duration ? klass->buffer_duration(src) : NMB_CLOCK_TIME_NONE;
  // Only forward seeks in TIME on a non-live source with a known buffer duration are taken. The
  // refusal comes before any flush or pause, so the stream runs on undisturbed.
  if (format != NMB_FORMAT_TIME || rate <= 0.0 || !NMB_CLOCK_TIME_IS_VALID(duration) || priv->is_live)
    return FALSE;
  guint32 seqnum = nmb_event_get_seqnum(event);
  bool flush = (flags & NMB_SEEK_FLAG_FLUSH) != 0;

  // The flush-start goes out before the stream lock is taken: the streaming thread may hold that
  // lock inside a push blocked downstream, and waiting for it first could hang. Without a flush
  // the task is only paused, and the lock is obtained when the current push returns.
  if (flush) {
    NmbEvent *fs = nmb_event_new_flush_start();
    nmb_event_set_seqnum(fs, seqnum);
    nmb_pad_push_event(src->srcpad, fs);
    unlock_waits(src, true);
  } else {
    nmb_pad_pause_task(src->srcpad);
  }
  // The stream lock waits for the current iteration: from here the task is quiet.
  NMB_PAD_STREAM_LOCK(src->srcpad);
  if (flush) {
    // Sent while the stream lock is still held, so the new segment and buffers cannot overtake it.
    NmbEvent *fstop = nmb_event_new_flush_stop(TRUE);
    nmb_event_set_seqnum(fstop, seqnum);
    nmb_pad_push_event(src->srcpad, fstop);
    unlock_waits(src, false);
  }
  // The seek is worked out on a copy, so a refused one leaves the current segment and index alone.
  NmbSegment seeked;
  nmb_segment_copy_into(&priv->segment, &seeked);
  gboolean update = FALSE;
  gboolean ok = nmb_segment_do_seek(&seeked, rate, format, flags, start_type, start, stop_type, stop, &update);
  if (ok) {
    // Without index_at the index is the start divided by the duration, rounded up: with 40 ms
    // buffers, a seek to 100 ms gives index 3, starting at 120 ms, and a seek to 80 ms gives
    // exactly 2.
    nmb_segment_copy_into(&seeked, &priv->segment);
    // The first buffer is the first one that starts at or after the seek position.
    priv->next_index = klass->index_at ? klass->index_at(src, priv->segment.start)
                                       : (priv->segment.start + duration - 1) / duration;
    priv->need_segment = true;
    priv->segment_seqnum = seqnum;
    priv->discont = true;
  }
  // The task was paused above or by the flush, so it is restarted whether or not the seek was
  // accepted.
  start_task(src);
  NMB_PAD_STREAM_UNLOCK(src->srcpad);
  return ok;
}

static gboolean src_event(NmbPad *, NmbObject *parent, NmbEvent *event) {
  auto *src = NMB_STREAM_SRC(parent);
  gboolean ret = FALSE;
  switch (NMB_EVENT_TYPE(event)) {
    case NMB_EVENT_SEEK:
      ret = do_seek(src, event);
      break;
    default:
      ret = TRUE;  // upstream events (QoS, reconfigure...) end here
      break;
  }
  // do_seek only reads the event; the reference is dropped here for every type.
  nmb_event_unref(event);
  return ret;
}

static gboolean src_query(NmbPad *pad, NmbObject *parent, NmbQuery *query) {
  auto *src = NMB_STREAM_SRC(parent);
  auto *priv = src->priv;
  auto *klass = NMB_STREAM_SRC_GET_CLASS(src);
  NmbClockTime duration = klass->buffer_duration ? klass->buffer_duration(src) : NMB_CLOCK_TIME_NONE;
  switch (NMB_QUERY_TYPE(query)) {
    case NMB_QUERY_POSITION: {
      NmbFormat format;
      nmb_query_parse_position(query, &format, nullptr);
      if (format != NMB_FORMAT_TIME)
        return FALSE;
      // Before the first buffer the position is the stream time at which the segment begins.
      NmbClockTime pos = NMB_CLOCK_TIME_IS_VALID(priv->last_pts)
                             ? nmb_segment_to_stream_time(&priv->segment, NMB_FORMAT_TIME, priv->last_pts)
                             : priv->segment.time;
      nmb_query_set_position(query, NMB_FORMAT_TIME, (gint64)pos);
      return TRUE;
    }
    case NMB_QUERY_DURATION: {
      NmbFormat format;
      nmb_query_parse_duration(query, &format, nullptr);
      if (format != NMB_FORMAT_TIME)
        return FALSE;
      // The subclass's total comes first; failing that, the buffer limit gives it: 250 buffers of
      // 40 ms make 10 s. With neither, the query fails.
      NmbClockTime total = klass->get_duration ? klass->get_duration(src) : NMB_CLOCK_TIME_NONE;
      if (!NMB_CLOCK_TIME_IS_VALID(total) && priv->num_buffers >= 0 && NMB_CLOCK_TIME_IS_VALID(duration))
        total = priv->num_buffers * duration;
      if (!NMB_CLOCK_TIME_IS_VALID(total))
        return FALSE;
      nmb_query_set_duration(query, NMB_FORMAT_TIME, (gint64)total);
      return TRUE;
    }
    case NMB_QUERY_SEEKING: {
      NmbFormat format;
      nmb_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
      // Mirrors the format, duration and live checks in do_seek; the two must change together.
      gboolean seekable = format == NMB_FORMAT_TIME && NMB_CLOCK_TIME_IS_VALID(duration) && !priv->is_live;
      nmb_query_set_seeking(query, format, seekable, 0, -1);
      return TRUE;
    }
    case NMB_QUERY_SEGMENT: {
      const NmbSegment &s = priv->segment;
      nmb_query_set_segment(query, s.rate, s.format, (gint64)s.start, (gint64)s.stop);
      return TRUE;
    }
    case NMB_QUERY_LATENCY:
      // A live buffer leaves only at its end, one duration after its start, so that duration is
      // the latency reported. A non-live source adds none and sets no upper limit.
      if (priv->is_live)
        nmb_query_set_latency(query, TRUE, NMB_CLOCK_TIME_IS_VALID(duration) ? duration : 0,
                              NMB_CLOCK_TIME_IS_VALID(duration) ? duration : 0);
      else
        nmb_query_set_latency(query, FALSE, 0, NMB_CLOCK_TIME_NONE);
      return TRUE;
    default:
      return nmb_pad_query_default(pad, parent, query);
  }
}

// The first switch prepares or wakes things before the parent class acts, the second handles the
// task afterwards.
static NmbStateChangeReturn change_state(NmbElement *element, NmbStateChange transition) {
  auto *src = NMB_STREAM_SRC(element);
  auto *priv = src->priv;
  auto *klass = NMB_STREAM_SRC_GET_CLASS(src);

  switch (transition) {
    case NMB_STATE_CHANGE_READY_TO_PAUSED:
      if (klass->start && !klass->start(src))
        return NMB_STATE_CHANGE_FAILURE;
      reset_stream(src);
      // Clears the flushing flag left by an earlier return to READY; with it set, a live source
      // would stop at its first wait.
      unlock_waits(src, false);
      break;
    case NMB_STATE_CHANGE_PAUSED_TO_PLAYING:
      priv->lock.lock();
      priv->playing = true;
      priv->cond.notify_all();
      priv->lock.unlock();
      break;
    case NMB_STATE_CHANGE_PLAYING_TO_PAUSED:
      priv->lock.lock();
      priv->playing = false;
      // Cuts a running clock wait short; since flushing is not set, wait_live then returns OK and
      // that buffer is still made.
      if (priv->clock_id)
        nmb_clock_id_unschedule(priv->clock_id);
      priv->lock.unlock();
      break;
    case NMB_STATE_CHANGE_PAUSED_TO_READY:
      // Must come before the task is stopped below, or a live source's streaming thread could stay
      // asleep in wait_live.
      unlock_waits(src, true);
      break;
    default:
      break;
  }

  NmbStateChangeReturn ret = NMB_ELEMENT_CLASS(nmb_stream_src_parent_class)->change_state(element, transition);
  if (ret == NMB_STATE_CHANGE_FAILURE)
    return ret;

  switch (transition) {
    case NMB_STATE_CHANGE_READY_TO_PAUSED:
      if (!start_task(src))
        return NMB_STATE_CHANGE_FAILURE;
      // A live source makes no buffer until PLAYING, so it reports that no preroll will come and
      // nobody waits for one.
      if (priv->is_live)
        ret = NMB_STATE_CHANGE_NO_PREROLL;
      break;
    case NMB_STATE_CHANGE_PLAYING_TO_PAUSED:
      if (priv->is_live)
        ret = NMB_STATE_CHANGE_NO_PREROLL;
      break;
    case NMB_STATE_CHANGE_PAUSED_TO_READY:
      // The task stops before the subclass's stop, so that create does not run on resources
      // already closed.
      nmb_pad_stop_task(src->srcpad);
      if (klass->stop)
        klass->stop(src);
      break;
    default:
      break;
  }
  return ret;
}

static void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *priv = NMB_STREAM_SRC(object)->priv;
  switch (id) {
    case PROP_NUM_BUFFERS:
      priv->num_buffers = g_value_get_int(value);
      break;
    case PROP_IS_LIVE:
      priv->is_live = g_value_get_boolean(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *priv = NMB_STREAM_SRC(object)->priv;
  switch (id) {
    case PROP_NUM_BUFFERS:
      g_value_set_int(value, priv->num_buffers);
      break;
    case PROP_IS_LIVE:
      g_value_set_boolean(value, priv->is_live);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void finalize(GObject *object) {
  auto *priv = NMB_STREAM_SRC(object)->priv;
  // The private struct has C++ members and was built with placement new, so its destructor is
  // called by hand, before the parent's finalize releases the instance.
  priv->~NmbStreamSrcPrivate();
  G_OBJECT_CLASS(nmb_stream_src_parent_class)->finalize(object);
}

static void nmb_stream_src_class_init(NmbStreamSrcClass *klass) {
  auto *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  NMB_ELEMENT_CLASS(klass)->change_state = change_state;
  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      object_class, PROP_NUM_BUFFERS,
      g_param_spec_int("num-buffers", "num-buffers", "Number of buffers to output before sending EOS (-1 = unlimited)",
                       -1, G_MAXINT, -1, flags));
  g_object_class_install_property(
      object_class, PROP_IS_LIVE,
      g_param_spec_boolean("is-live", "Is Live", "Whether to act as a live source", FALSE, flags));
}

static void nmb_stream_src_init(NmbStreamSrc *src) {
  src->priv = static_cast<NmbStreamSrcPrivate *>(nmb_stream_src_get_instance_private(src));
  // GObject only supplies zeroed memory; this runs the constructors of the mutex and condition
  // variable and applies defaults such as num_buffers = -1.
  new (src->priv) NmbStreamSrcPrivate();
  nmb_segment_init(&src->priv->segment, NMB_FORMAT_TIME);

  // A subclass narrows the pad's caps by registering its own "src" template; without one the pad
  // accepts ANY.
  NmbPadTemplate *templ = nmb_element_class_get_pad_template(NMB_ELEMENT_GET_CLASS(src), "src");
  src->srcpad = templ ? nmb_pad_new_from_template(templ, "src") : nmb_pad_new_from_static_template(&default_src_template, "src");
  nmb_pad_set_event_function_full(src->srcpad, src_event, nullptr, nullptr);
  nmb_pad_set_query_function_full(src->srcpad, src_query, nullptr, nullptr);
  nmb_pad_use_fixed_caps(src->srcpad);
  nmb_element_add_pad(NMB_ELEMENT(src), src->srcpad);
  NMB_OBJECT_FLAG_SET(src, NMB_ELEMENT_FLAG_SOURCE);
}
