/* Small elements for the pipeline tests: a source pushing N buffers from its task (seekable,
 * optionally live), a sink that prerolls and may sync on the clock, a pass-through element and
 * a queue with its own task. They use only the core API, the way the real elements do. */
#pragma once

#include <nmb/bin.h>
#include <nmb/buffer.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/element.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/pipeline.h>
#include <nmb/query.h>
#include <nmb/segment.h>
#include <nmb/utils.h>

#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

/* ---------------------------------------------------------------- source */

struct PcTestSrc {
  NmbElement element;
  NmbPad *srcpad;
  /* object lock */
  gint num_buffers;
  gboolean is_live;
  /* Buffers sent, counted from time 0: a seek sets it to the number that would have been sent
     before the new start. */
  gint pushed;
  gboolean started;
  gboolean discont;
  /* Set by activation and by seeks, cleared by the loop when it takes the segment to send. */
  gboolean need_segment;
  /* Goes on the segment event and on the EOS that ends it: a fresh number after activation, the
     seek event's own number after a seek. */
  guint32 segment_seqnum;
  /* Its position field holds the timestamp of the next buffer. */
  NmbSegment segment;
  NmbFlowReturn last_flow;
};
struct PcTestSrcClass {
  NmbElementClass parent_class;
};

G_DEFINE_TYPE (PcTestSrc, pc_test_src, NMB_TYPE_ELEMENT)

static constexpr NmbClockTime kPcFrame = 10 * NMB_MSECOND;

/* One pass of the pad's task: stream-start and caps on the first pass, a segment if one is due,
   then one buffer or EOS. State is read and changed in short sections under the object lock and
   the pushes happen outside them, because a push runs downstream code that can block, as the test
   sink does in PAUSED. */
static void pc_test_src_loop (gpointer data)
{
  auto *src = static_cast<PcTestSrc *> (data);
  NmbPad *pad = src->srcpad;
  NMB_OBJECT_LOCK (src);
  /* The flags are taken and cleared and the segment copied in one locked section, so the events
     below are built from one consistent state. */
  bool first = !src->started;
  src->started = TRUE;
  bool need_segment = src->need_segment;
  src->need_segment = FALSE;
  NmbSegment segment = src->segment;
  guint32 seqnum = src->segment_seqnum;
  NMB_OBJECT_UNLOCK (src);
  /* Stream-start, caps and segment have to go in this order ahead of the first buffer. started
     stays TRUE over a seek, so a seek brings just a new segment. */
  if (first) {
    nmb_pad_push_event (pad, nmb_event_new_stream_start ("pc-test-stream"));
    NmbCaps *caps = nmb_caps_from_string ("test/x-raw, width=(int)320");
    nmb_pad_push_event (pad, nmb_event_new_caps (caps));
    nmb_caps_unref (caps);
  }
  if (need_segment) {
    NmbEvent *ev = nmb_event_new_segment (&segment);
    nmb_event_set_seqnum (ev, seqnum);
    nmb_pad_push_event (pad, ev);
  }
  NMB_OBJECT_LOCK (src);
  NmbClockTime pts = src->segment.position;
  /* Ends on the count or the segment stop, whichever comes first; a negative num_buffers means no
     count. With num_buffers 3 the buffers lie at 0, 10 and 20 ms and the fourth pass sends EOS. A
     stop of 20 ms would leave out the third buffer. */
  bool eos = (src->num_buffers >= 0 && src->pushed >= src->num_buffers) ||
             (NMB_CLOCK_TIME_IS_VALID (src->segment.stop) && pts >= src->segment.stop);
  bool discont = src->discont;
  src->discont = FALSE;
  if (!eos) {
    /* Advanced before the push, so position already points at the next buffer while this one
       travels downstream. */
    src->pushed++;
    src->segment.position = pts + kPcFrame;
  }
  NMB_OBJECT_UNLOCK (src);
  if (eos) {
    NmbEvent *ev = nmb_event_new_eos ();
    nmb_event_set_seqnum (ev, seqnum);
    nmb_pad_push_event (pad, ev);
    /* Parks the task instead of stopping it; a later seek starts it again from the new position. */
    nmb_pad_pause_task (pad);
    return;
  }
  NmbBuffer *buf = nmb_buffer_new ();
  NMB_BUFFER_PTS (buf) = pts;
  NMB_BUFFER_DURATION (buf) = kPcFrame;
  if (discont)
    nmb_buffer_set_flags (buf, NMB_BUFFER_FLAG_DISCONT);
  NmbFlowReturn ret = nmb_pad_push (pad, buf);
  NMB_OBJECT_LOCK (src);
  src->last_flow = ret;
  NMB_OBJECT_UNLOCK (src);
  /* Any result but OK, including FLUSHING during a seek, parks the loop until a seek or a state
     change starts it again. */
  if (ret != NMB_FLOW_OK)
    nmb_pad_pause_task (pad);
}

/* Runs the seek in the thread that sent the event: flush-start, park the loop, flush-stop, store
   the new segment, restart. The seek's seqnum goes on both flush events and later on the segment
   and the EOS, so a test can tie them together. A format other than time is refused before
   anything changes. */
static gboolean pc_test_src_do_seek (PcTestSrc *src, NmbEvent *event)
{
  gdouble rate;
  NmbFormat format;
  NmbSeekFlags flags;
  NmbSeekType start_type, stop_type;
  gint64 start, stop;
  nmb_event_parse_seek (event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
  if (format != NMB_FORMAT_TIME)
    return FALSE;
  guint32 seqnum = nmb_event_get_seqnum (event);
  const bool flush = flags & NMB_SEEK_FLAG_FLUSH;
  /* Has to come before the pause: the loop may be held inside a push by a sink in PAUSED, and it
     is the sink's reaction to flush-start that lets the push return. */
  if (flush) {
    NmbEvent *fs = nmb_event_new_flush_start ();
    nmb_event_set_seqnum (fs, seqnum);
    nmb_pad_push_event (src->srcpad, fs);
  }
  nmb_pad_pause_task (src->srcpad);
  /* The stream lock is free now: the loop is parked. */
  NMB_PAD_STREAM_LOCK (src->srcpad);
  /* Sent with the loop parked and the stream lock held, so no buffer from before the seek can
     follow the flush-stop. */
  if (flush) {
    NmbEvent *fs = nmb_event_new_flush_stop (TRUE);
    nmb_event_set_seqnum (fs, seqnum);
    nmb_pad_push_event (src->srcpad, fs);
  }
  NMB_OBJECT_LOCK (src);
  gboolean update;
  nmb_segment_do_seek (&src->segment, rate, format, flags, start_type, start, stop_type, stop, &update);
  src->segment.position = src->segment.start;
  /* A seek to 50 ms gives 50 / 10 = 5, so with num_buffers 10 five more buffers follow, stamped 50
     to 90 ms. The division rounds down. */
  src->pushed = static_cast<gint> (src->segment.start / kPcFrame);
  src->need_segment = TRUE;
  src->segment_seqnum = seqnum;
  src->discont = TRUE;
  NMB_OBJECT_UNLOCK (src);
  /* Started once the new state is stored; the next pass sends the segment first and then a buffer
     marked discont. */
  nmb_pad_start_task (src->srcpad, pc_test_src_loop, src, nullptr);
  NMB_PAD_STREAM_UNLOCK (src->srcpad);
  return TRUE;
}

/* Owns the event and drops it whatever its type. Latency events are accepted without effect; types
   other than latency and seek return FALSE. */
static gboolean pc_test_src_event (NmbPad *, NmbObject *parent, NmbEvent *event)
{
  auto *src = reinterpret_cast<PcTestSrc *> (parent);
  gboolean res = FALSE;
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEEK)
    res = pc_test_src_do_seek (src, event);
  else if (NMB_EVENT_TYPE (event) == NMB_EVENT_LATENCY)
    res = TRUE;
  nmb_event_unref (event);
  return res;
}

static gboolean pc_test_src_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  auto *src = reinterpret_cast<PcTestSrc *> (parent);
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_DURATION: {
      NMB_OBJECT_LOCK (src);
      /* An endless source reports -1 for unknown; 10 buffers give 100 ms. The cast makes the
         product 64-bit. */
      gint64 d = src->num_buffers < 0 ? -1 : src->num_buffers * static_cast<gint64> (kPcFrame);
      NMB_OBJECT_UNLOCK (src);
      nmb_query_set_duration (query, NMB_FORMAT_TIME, d);
      return TRUE;
    }
    case NMB_QUERY_LATENCY:
      /* A live source reports one frame, 10 ms, as its minimum latency and sets no maximum. */
      nmb_query_set_latency (query, src->is_live, src->is_live ? kPcFrame : 0, NMB_CLOCK_TIME_NONE);
      return TRUE;
    default:
      return nmb_pad_query_default (pad, parent, query);
  }
}

/* Activation puts the stream back to time 0 with every opening event due again, so a restarted
   element sends stream-start, caps and segment afresh. Modes other than push are refused. */
static gboolean pc_test_src_activate_mode (NmbPad *pad, NmbObject *parent, NmbPadMode mode, gboolean active)
{
  auto *src = reinterpret_cast<PcTestSrc *> (parent);
  if (mode != NMB_PAD_MODE_PUSH)
    return FALSE;
  if (active) {
    NMB_OBJECT_LOCK (src);
    nmb_segment_init (&src->segment, NMB_FORMAT_TIME);
    src->pushed = 0;
    src->started = FALSE;
    src->discont = TRUE;
    src->need_segment = TRUE;
    src->segment_seqnum = nmb_util_seqnum_next ();
    bool live = src->is_live;
    NMB_OBJECT_UNLOCK (src);
    /* A live source produces only in PLAYING. */
    return live ? TRUE : nmb_pad_start_task (pad, pc_test_src_loop, src, nullptr);
  }
  /* Deactivation reports success whatever stopping the task returned. */
  return nmb_pad_stop_task (pad) || TRUE;
}

/* A live source has no data to offer in PAUSED, so it answers NO_PREROLL both on the way up to
   PAUSED and on the way back, and its task is started and parked by the steps into and out of
   PLAYING. Other sources get their task from pad activation and return the parent's result. */
static NmbStateChangeReturn pc_test_src_change_state (NmbElement *element, NmbStateChange transition)
{
  auto *src = reinterpret_cast<PcTestSrc *> (element);
  auto *parent_class = NMB_ELEMENT_CLASS (pc_test_src_parent_class);
  NmbStateChangeReturn ret = parent_class->change_state (element, transition);
  if (ret == NMB_STATE_CHANGE_FAILURE)
    return ret;
  switch (transition) {
    case NMB_STATE_CHANGE_READY_TO_PAUSED:
      return src->is_live ? NMB_STATE_CHANGE_NO_PREROLL : ret;
    case NMB_STATE_CHANGE_PAUSED_TO_PLAYING:
      if (src->is_live)
        nmb_pad_start_task (src->srcpad, pc_test_src_loop, src, nullptr);
      break;
    case NMB_STATE_CHANGE_PLAYING_TO_PAUSED:
      if (src->is_live) {
        nmb_pad_pause_task (src->srcpad);
        return NMB_STATE_CHANGE_NO_PREROLL;
      }
      break;
    default:
      break;
  }
  return ret;
}

static void pc_test_src_class_init (PcTestSrcClass *klass)
{
  auto *ec = NMB_ELEMENT_CLASS (klass);
  ec->change_state = pc_test_src_change_state;
  nmb_element_class_set_metadata (ec, "Test source", "Source/Test", "Pushes numbered buffers", "tests");
  static NmbStaticPadTemplate src_templ = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "test/x-raw");
  nmb_element_class_add_static_pad_template (ec, &src_templ);
}

static void pc_test_src_init (PcTestSrc *src)
{
  auto *templ = nmb_element_class_get_pad_template (NMB_ELEMENT_GET_CLASS (src), "src");
  src->srcpad = nmb_pad_new_from_template (templ, "src");
  nmb_pad_set_event_function (src->srcpad, pc_test_src_event);
  nmb_pad_set_query_function (src->srcpad, pc_test_src_query);
  nmb_pad_set_activatemode_function (src->srcpad, pc_test_src_activate_mode);
  nmb_element_add_pad (NMB_ELEMENT (src), src->srcpad);
  /* Default for a source made without pc_test_src_new. */
  src->num_buffers = 10;
  nmb_segment_init (&src->segment, NMB_FORMAT_TIME);
  NMB_OBJECT_FLAG_SET (src, NMB_ELEMENT_FLAG_SOURCE);
}

/* Fields are set without the lock because the element is not in use yet. is_live has to be settled
   before the element leaves READY, since activation and the state change both read it. */
static inline NmbElement *pc_test_src_new (const char *name, gint num_buffers, gboolean live = FALSE)
{
  auto *src = static_cast<PcTestSrc *> (g_object_new (pc_test_src_get_type (), "name", name, nullptr));
  src->num_buffers = num_buffers;
  src->is_live = live;
  return NMB_ELEMENT (src);
}

/* ---------------------------------------------------------------- sink */

struct PcSegmentRecord {
  guint32 seqnum;
  NmbClockTime time;
  NmbClockTime start;
};

struct PcTestSink {
  NmbElement element;
  NmbPad *sinkpad;
  GCond cond; /* with the object lock */
  gboolean sync;
  /* TRUE once a buffer or EOS has arrived since the start or the last flush; it stays TRUE during
     PLAYING. */
  gboolean prerolled;
  gboolean flushing;
  gboolean eos;
  /* Two threads may try to post the EOS message; this keeps it to one per start or flush. */
  gboolean eos_posted;
  guint32 eos_seqnum;
  gint buffers;
  NmbSegment segment;
  NmbClockTime last_pts;
  /* Held by pointer because GObject hands out zeroed memory and runs no C++ constructors; init
     creates both vectors and finalize deletes them. */
  std::vector<PcSegmentRecord> *segments;
  std::vector<bool> *first_after_flush_discont;
  /* Set by flush-stop alone, so the first buffer after a plain start leaves no entry in
     first_after_flush_discont. */
  gboolean await_first;
};
struct PcTestSinkClass {
  NmbElementClass parent_class;
};

G_DEFINE_TYPE (PcTestSink, pc_test_sink, NMB_TYPE_ELEMENT)

/* Commits the preroll: the state change completes and the bin hears ASYNC_DONE. Called with no
 * lock held. */
static void pc_test_sink_commit (PcTestSink *sink)
{
  /* The state is completed before the message goes out, so it is settled by the time the bin hears
     of it. */
  nmb_element_continue_state (NMB_ELEMENT (sink), NMB_STATE_CHANGE_SUCCESS);
  nmb_element_post_message (NMB_ELEMENT (sink), nmb_message_new_async_done (NMB_OBJECT (sink), NMB_CLOCK_TIME_NONE));
}

/* Waits while PAUSED (prerolled) until PLAYING or a flush. Object lock held. */
static NmbFlowReturn pc_test_sink_wait_playing_locked (PcTestSink *sink)
{
  /* The second part of the test lets data through when the last step into PLAYING is already under
     way although current_state still says PAUSED. It is a loop because cond is broadcast on every
     state change, not just on the one awaited. */
  while (
      !sink->flushing && NMB_ELEMENT (sink)->current_state < NMB_STATE_PLAYING &&
      !(NMB_ELEMENT (sink)->pending_state == NMB_STATE_PLAYING && NMB_ELEMENT (sink)->next_state == NMB_STATE_PLAYING))
    _nmb_cond_wait (&sink->cond, NMB_OBJECT_GET_LOCK (sink));
  return sink->flushing ? NMB_FLOW_FLUSHING : NMB_FLOW_OK;
}

/* First data (or EOS) after start or flush: preroll, then hold while PAUSED. */
static NmbFlowReturn pc_test_sink_preroll (PcTestSink *sink)
{
  NMB_OBJECT_LOCK (sink);
  if (sink->flushing) {
    NMB_OBJECT_UNLOCK (sink);
    return NMB_FLOW_FLUSHING;
  }
  /* The commit is claimed under the lock and made after unlocking, so each preroll is committed
     once. Later buffers skip it but still wait below: a pipeline paused in mid-stream holds its
     next buffer here, before it is counted. */
  bool commit = !sink->prerolled;
  sink->prerolled = TRUE;
  NMB_OBJECT_UNLOCK (sink);
  if (commit)
    pc_test_sink_commit (sink);
  NMB_OBJECT_LOCK (sink);
  NmbFlowReturn ret = pc_test_sink_wait_playing_locked (sink);
  NMB_OBJECT_UNLOCK (sink);
  return ret;
}

/* Called by the streaming thread after an EOS and by state_changed on reaching PLAYING, since
   either can come last. Testing the flags and marking eos_posted share one locked section, so just
   one of the two callers posts. The message carries the EOS event's seqnum and goes out after
   unlocking. */
static void pc_test_sink_post_eos_if_playing (PcTestSink *sink)
{
  NMB_OBJECT_LOCK (sink);
  bool post = sink->eos && !sink->eos_posted && NMB_ELEMENT (sink)->current_state == NMB_STATE_PLAYING;
  if (post)
    sink->eos_posted = TRUE;
  guint32 seqnum = sink->eos_seqnum;
  NMB_OBJECT_UNLOCK (sink);
  if (post) {
    NmbMessage *m = nmb_message_new_eos (NMB_OBJECT (sink));
    nmb_message_set_seqnum (m, seqnum);
    nmb_element_post_message (NMB_ELEMENT (sink), m);
  }
}

/* A buffer's path: note its discont flag if it is the first after a flush, preroll and wait for
   PLAYING, wait for its time if sync is set, then count it. The buffer is owned here and released
   on both exits; one turned away by a flush is not counted. */
static NmbFlowReturn pc_test_sink_chain (NmbPad *, NmbObject *parent, NmbBuffer *buffer)
{
  auto *sink = reinterpret_cast<PcTestSink *> (parent);
  NMB_OBJECT_LOCK (sink);
  /* Recorded before the preroll, so the entry exists even while the sink is still held in PAUSED. */
  if (sink->await_first) {
    sink->first_after_flush_discont->push_back (NMB_BUFFER_IS_DISCONT (buffer));
    sink->await_first = FALSE;
  }
  NMB_OBJECT_UNLOCK (sink);
  NmbFlowReturn ret = pc_test_sink_preroll (sink);
  if (ret != NMB_FLOW_OK) {
    nmb_buffer_unref (buffer);
    return ret;
  }
  NMB_OBJECT_LOCK (sink);
  bool sync = sink->sync;
  NmbClockTime running = nmb_segment_to_running_time (&sink->segment, NMB_FORMAT_TIME, NMB_BUFFER_PTS (buffer));
  NMB_OBJECT_UNLOCK (sink);
  /* A buffer without a running time is counted at once, as is any buffer when the element has no
     clock. */
  if (sync && running != NMB_CLOCK_TIME_NONE) {
    NmbClock *clock = nmb_element_get_clock (NMB_ELEMENT (sink));
    if (clock) {
      /* Base time turns running time into clock time: a running time of 20 ms with a base time of
         5 s waits until the clock shows 5.02 s. */
      NmbClockID id = nmb_clock_new_single_shot_id (clock, running + nmb_element_get_base_time (NMB_ELEMENT (sink)));
      nmb_clock_id_wait (id, nullptr);
      nmb_clock_id_unref (id);
      nmb_object_unref (clock);
    }
  }
  NMB_OBJECT_LOCK (sink);
  sink->buffers++;
  sink->last_pts = NMB_BUFFER_PTS (buffer);
  NMB_OBJECT_UNLOCK (sink);
  nmb_buffer_unref (buffer);
  return NMB_FLOW_OK;
}

static gboolean pc_test_sink_event (NmbPad *, NmbObject *parent, NmbEvent *event)
{
  auto *sink = reinterpret_cast<PcTestSink *> (parent);
  switch (NMB_EVENT_TYPE (event)) {
    case NMB_EVENT_FLUSH_START:
      NMB_OBJECT_LOCK (sink);
      /* Raised and broadcast under the lock the waiter uses, so a thread held in the preroll wait
         sees the flag and returns FLUSHING. */
      sink->flushing = TRUE;
      g_cond_broadcast (&sink->cond);
      NMB_OBJECT_UNLOCK (sink);
      break;
    case NMB_EVENT_FLUSH_STOP: {
      NMB_OBJECT_LOCK (sink);
      sink->flushing = FALSE;
      sink->eos = FALSE;
      sink->eos_posted = FALSE;
      /* Kept in a local because lost_state is called after unlocking, and just when there was a
         preroll to lose. A flush ahead of the first buffer leaves the state change that is still
         pending alone. */
      bool lose = sink->prerolled;
      sink->prerolled = FALSE;
      sink->await_first = TRUE;
      NMB_OBJECT_UNLOCK (sink);
      /* The preroll is gone: the sink waits for a new first buffer. */
      if (lose)
        nmb_element_lost_state (NMB_ELEMENT (sink));
      break;
    }
    case NMB_EVENT_SEGMENT: {
      const NmbSegment *seg = nullptr;
      nmb_event_parse_segment (event, &seg);
      NMB_OBJECT_LOCK (sink);
      nmb_segment_copy_into (seg, &sink->segment);
      /* After a seek the entry carries the seek's seqnum, which the source put on its segment
         event. */
      sink->segments->push_back ({nmb_event_get_seqnum (event), seg->time, seg->start});
      NMB_OBJECT_UNLOCK (sink);
      break;
    }
    case NMB_EVENT_EOS:
      NMB_OBJECT_LOCK (sink);
      sink->eos = TRUE;
      sink->eos_seqnum = nmb_event_get_seqnum (event);
      NMB_OBJECT_UNLOCK (sink);
      /* EOS prerolls like a buffer, so a stream without data still completes the change to PAUSED.
         If the wait ended while PLAYING was still pending, nothing is posted yet and state_changed
         does it later. */
      if (pc_test_sink_preroll (sink) == NMB_FLOW_OK)
        pc_test_sink_post_eos_if_playing (sink);
      break;
    default:
      break;
  }
  nmb_event_unref (event);
  return TRUE;
}

static gboolean pc_test_sink_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  auto *sink = reinterpret_cast<PcTestSink *> (parent);
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_POSITION: {
      NmbFormat format;
      nmb_query_parse_position (query, &format, nullptr);
      if (format != NMB_FORMAT_TIME)
        return FALSE;
      NMB_OBJECT_LOCK (sink);
      /* Before the first buffer the position is the segment start. Afterwards it is the end of the
         last counted buffer: a last pts of 40 ms reports 50 ms. */
      gint64 pos = sink->last_pts == NMB_CLOCK_TIME_NONE ? static_cast<gint64> (sink->segment.start)
                                                         : static_cast<gint64> (sink->last_pts + kPcFrame);
      NMB_OBJECT_UNLOCK (sink);
      nmb_query_set_position (query, NMB_FORMAT_TIME, pos);
      return TRUE;
    }
    case NMB_QUERY_LATENCY:
      return nmb_pad_peer_query (sink->sinkpad, query);
    default:
      return nmb_pad_query_default (pad, parent, query);
  }
}

/* The reset on the way up and the release on the way down happen before the parent class acts.
   Unless the parent fails, its result is replaced by extra, which is how a missing preroll is
   reported as ASYNC. */
static NmbStateChangeReturn pc_test_sink_change_state (NmbElement *element, NmbStateChange transition)
{
  auto *sink = reinterpret_cast<PcTestSink *> (element);
  auto *parent_class = NMB_ELEMENT_CLASS (pc_test_sink_parent_class);
  NmbStateChangeReturn extra = NMB_STATE_CHANGE_SUCCESS;
  switch (transition) {
    case NMB_STATE_CHANGE_READY_TO_PAUSED:
      NMB_OBJECT_LOCK (sink);
      sink->prerolled = FALSE;
      sink->flushing = FALSE;
      sink->eos = FALSE;
      sink->eos_posted = FALSE;
      sink->last_pts = NMB_CLOCK_TIME_NONE;
      nmb_segment_init (&sink->segment, NMB_FORMAT_TIME);
      NMB_OBJECT_UNLOCK (sink);
      /* Announces that PAUSED will be reached later; the matching ASYNC_DONE comes from
         pc_test_sink_commit when the first buffer or EOS arrives. */
      nmb_element_post_message (element, nmb_message_new_async_start (NMB_OBJECT (element)));
      extra = NMB_STATE_CHANGE_ASYNC;
      break;
    case NMB_STATE_CHANGE_PAUSED_TO_PLAYING:
      NMB_OBJECT_LOCK (sink);
      /* Without a preroll the change stays asynchronous, and the first buffer or EOS completes it
         through continue_state. */
      if (!sink->prerolled)
        extra = NMB_STATE_CHANGE_ASYNC;
      NMB_OBJECT_UNLOCK (sink);
      break;
    case NMB_STATE_CHANGE_PAUSED_TO_READY:
      NMB_OBJECT_LOCK (sink);
      /* Frees a thread held in the preroll wait before the parent class takes the element down, so
         the chain function can return. READY_TO_PAUSED lowers the flag again. */
      sink->flushing = TRUE;
      g_cond_broadcast (&sink->cond);
      NMB_OBJECT_UNLOCK (sink);
      break;
    default:
      break;
  }
  NmbStateChangeReturn ret = parent_class->change_state (element, transition);
  if (ret == NMB_STATE_CHANGE_FAILURE)
    return ret;
  if (transition == NMB_STATE_CHANGE_PLAYING_TO_PAUSED) {
    NMB_OBJECT_LOCK (sink);
    /* The preroll is normally still there, as PLAYING does not clear it. It is missing when a
       flush dropped it and no new buffer or EOS has come, and PAUSED must then be waited for. */
    if (!sink->prerolled)
      extra = NMB_STATE_CHANGE_ASYNC;
    NMB_OBJECT_UNLOCK (sink);
  }
  return extra;
}

/* Supplies the wake-up that the preroll wait depends on: without the broadcast a held buffer would
   stay held after the change to PLAYING. An EOS that arrived during PAUSED is posted from here
   too. */
static void pc_test_sink_state_changed (NmbElement *element, NmbState, NmbState newstate, NmbState)
{
  auto *sink = reinterpret_cast<PcTestSink *> (element);
  NMB_OBJECT_LOCK (sink);
  g_cond_broadcast (&sink->cond);
  NMB_OBJECT_UNLOCK (sink);
  if (newstate == NMB_STATE_PLAYING)
    pc_test_sink_post_eos_if_playing (sink);
}

/* The sink answers position itself, like a real sink: the last buffer's end. */
static gboolean pc_test_sink_element_query (NmbElement *element, NmbQuery *query)
{
  auto *sink = reinterpret_cast<PcTestSink *> (element);
  if (NMB_QUERY_TYPE (query) == NMB_QUERY_POSITION)
    return pc_test_sink_query (sink->sinkpad, NMB_OBJECT (element), query);
  return NMB_ELEMENT_CLASS (pc_test_sink_parent_class)->query (element, query);
}

static void pc_test_sink_finalize (GObject *object)
{
  auto *sink = reinterpret_cast<PcTestSink *> (object);
  delete sink->segments;
  delete sink->first_after_flush_discont;
  g_cond_clear (&sink->cond);
  G_OBJECT_CLASS (pc_test_sink_parent_class)->finalize (object);
}

static void pc_test_sink_class_init (PcTestSinkClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = pc_test_sink_finalize;
  auto *ec = NMB_ELEMENT_CLASS (klass);
  ec->change_state = pc_test_sink_change_state;
  ec->state_changed = pc_test_sink_state_changed;
  ec->query = pc_test_sink_element_query;
  nmb_element_class_set_metadata (ec, "Test sink", "Sink/Test", "Prerolls and counts buffers", "tests");
  static NmbStaticPadTemplate sink_templ = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");
  nmb_element_class_add_static_pad_template (ec, &sink_templ);
}

static void pc_test_sink_init (PcTestSink *sink)
{
  g_cond_init (&sink->cond);
  sink->segments = new std::vector<PcSegmentRecord> ();
  sink->first_after_flush_discont = new std::vector<bool> ();
  auto *templ = nmb_element_class_get_pad_template (NMB_ELEMENT_GET_CLASS (sink), "sink");
  sink->sinkpad = nmb_pad_new_from_template (templ, "sink");
  nmb_pad_set_chain_function (sink->sinkpad, pc_test_sink_chain);
  nmb_pad_set_event_function (sink->sinkpad, pc_test_sink_event);
  nmb_pad_set_query_function (sink->sinkpad, pc_test_sink_query);
  nmb_element_add_pad (NMB_ELEMENT (sink), sink->sinkpad);
  /* Zero would be a valid timestamp, so NONE marks that no buffer has been counted yet. */
  sink->last_pts = NMB_CLOCK_TIME_NONE;
  nmb_segment_init (&sink->segment, NMB_FORMAT_TIME);
  NMB_OBJECT_FLAG_SET (sink, NMB_ELEMENT_FLAG_SINK);
}

/* Without sync, buffers are counted as fast as they arrive once the sink is in PLAYING. */
static inline NmbElement *pc_test_sink_new (const char *name, gboolean sync = FALSE)
{
  auto *sink = static_cast<PcTestSink *> (g_object_new (pc_test_sink_get_type (), "name", name, nullptr));
  sink->sync = sync;
  return NMB_ELEMENT (sink);
}

/* ---------------------------------------------------------------- pass-through */

struct PcTestPass {
  NmbElement element;
  NmbPad *sinkpad;
  NmbPad *srcpad;
};
struct PcTestPassClass {
  NmbElementClass parent_class;
};

G_DEFINE_TYPE (PcTestPass, pc_test_pass, NMB_TYPE_ELEMENT)

static NmbFlowReturn pc_test_pass_chain (NmbPad *, NmbObject *parent, NmbBuffer *buffer)
{
  /* Runs in the upstream thread. The buffer's ownership passes to the push and the result goes
     back unchanged, so upstream learns of FLUSHING or EOS at once. */
  return nmb_pad_push (reinterpret_cast<PcTestPass *> (parent)->srcpad, buffer);
}

static void pc_test_pass_class_init (PcTestPassClass *klass)
{
  auto *ec = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_set_metadata (ec, "Test pass-through", "Filter/Test", "Passes everything on", "tests");
  static NmbStaticPadTemplate s = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");
  static NmbStaticPadTemplate d = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");
  nmb_element_class_add_static_pad_template (ec, &s);
  nmb_element_class_add_static_pad_template (ec, &d);
}

static void pc_test_pass_init (PcTestPass *pass)
{
  auto *klass = NMB_ELEMENT_GET_CLASS (pass);
  pass->sinkpad = nmb_pad_new_from_template (nmb_element_class_get_pad_template (klass, "sink"), "sink");
  pass->srcpad = nmb_pad_new_from_template (nmb_element_class_get_pad_template (klass, "src"), "src");
  /* A chain function is the one handler set; events and queries on both pads are left to the pad
     defaults. */
  nmb_pad_set_chain_function (pass->sinkpad, pc_test_pass_chain);
  NMB_OBJECT_FLAG_SET (pass->sinkpad, NMB_PAD_FLAG_PROXY_CAPS);
  NMB_OBJECT_FLAG_SET (pass->srcpad, NMB_PAD_FLAG_PROXY_CAPS);
  nmb_element_add_pad (NMB_ELEMENT (pass), pass->sinkpad);
  nmb_element_add_pad (NMB_ELEMENT (pass), pass->srcpad);
}

static inline NmbElement *pc_test_pass_new (const char *name)
{
  return NMB_ELEMENT (g_object_new (pc_test_pass_get_type (), "name", name, nullptr));
}

/* ---------------------------------------------------------------- queue */

struct PcQueueItem {
  /* One of the two is set and the other is NULL. The item owns that reference until the loop
     pushes it or it is dropped. */
  NmbBuffer *buffer;
  NmbEvent *event;
};

/* Data enters on the upstream thread through chain or the event handler and leaves on the src
   pad's task through the loop. The two sides share the items, flags and result under this
   element's own lock, separate from the object lock, and one condition serves both directions. */
struct PcTestQueue {
  NmbElement element;
  NmbPad *sinkpad;
  NmbPad *srcpad;
  GMutex lock;
  GCond cond;
  std::deque<PcQueueItem> *items;
  gboolean flushing;
  /* The loop pushes later and on another thread, so a downstream error or EOS is stored here and
     returned for a later buffer, not for the one that caused it. */
  NmbFlowReturn srcresult;
  /* Chain waits when this many items are queued. Events count toward it but are added without
     waiting, so 200 buffers and a segment make 201. */
  guint max;
  /* This flag and the next let the other side skip the broadcast when nobody sleeps. */
  gboolean consumer_waiting;
  gboolean producer_waiting;
};
struct PcTestQueueClass {
  NmbElementClass parent_class;
};

G_DEFINE_TYPE (PcTestQueue, pc_test_queue, NMB_TYPE_ELEMENT)

static void pc_test_queue_clear_locked (PcTestQueue *q)
{
  for (auto &it : *q->items) {
    if (it.buffer)
      nmb_buffer_unref (it.buffer);
    if (it.event)
      nmb_event_unref (it.event);
  }
  q->items->clear ();
}

/* Takes everything queued at once: one wake-up per batch, not per buffer. */
static void pc_test_queue_loop (gpointer data)
{
  auto *q = static_cast<PcTestQueue *> (data);
  std::deque<PcQueueItem> batch;
  _nmb_mutex_lock (&q->lock);
  /* A short yield before sleeping lets the producer fill a batch; a sleeping consumer costs a
   * wake-up per buffer. */
  for (int spin = 0; spin < 50 && q->items->empty () && !q->flushing; spin++) {
    _nmb_mutex_unlock (&q->lock);
    g_thread_yield ();
    _nmb_mutex_lock (&q->lock);
  }
  /* The real wait, after at most 50 yields. It is a loop because cond is also broadcast for the
     producer's sake. */
  while (q->items->empty () && !q->flushing) {
    q->consumer_waiting = TRUE;
    _nmb_cond_wait (&q->cond, &q->lock);
    q->consumer_waiting = FALSE;
  }
  /* Tested before the items are touched: whatever is queued stays there for flush-stop or
     deactivation to release. */
  if (q->flushing) {
    _nmb_mutex_unlock (&q->lock);
    nmb_pad_pause_task (q->srcpad);
    return;
  }
  /* Empties the queue in one step, so the pushes below run without the lock. The producer can
     queue another 200 while this batch travels, so about 400 items may be held at a time. */
  batch.swap (*q->items);
  if (q->producer_waiting)
    g_cond_broadcast (&q->cond);
  _nmb_mutex_unlock (&q->lock);
  NmbFlowReturn ret = NMB_FLOW_OK;
  for (auto &item : batch) {
    /* After a failed push or an EOS the rest of the batch is dropped. Its references are released
       here because the swap left them in this local alone. */
    if (ret != NMB_FLOW_OK) {
      if (item.buffer)
        nmb_buffer_unref (item.buffer);
      if (item.event)
        nmb_event_unref (item.event);
      continue;
    }
    if (item.buffer) {
      ret = nmb_pad_push (q->srcpad, item.buffer);
    } else {
      /* Read before the push, which takes the event away. */
      bool eos = NMB_EVENT_TYPE (item.event) == NMB_EVENT_EOS;
      nmb_pad_push_event (q->srcpad, item.event);
      if (eos)
        ret = NMB_FLOW_EOS;
    }
  }
  /* Stores the result for chain and wakes a producer waiting for room, which would otherwise sleep
     on with the consumer parked. A flush-stop or a new activation sets it back to OK. */
  if (ret != NMB_FLOW_OK) {
    _nmb_mutex_lock (&q->lock);
    q->srcresult = ret;
    g_cond_broadcast (&q->cond);
    _nmb_mutex_unlock (&q->lock);
    nmb_pad_pause_task (q->srcpad);
  }
}

/* Holds upstream back while the queue is full. Room, a stored result, a flush or deactivation ends
   the wait; on any result but OK the buffer is released and that result returned. */
static NmbFlowReturn pc_test_queue_chain (NmbPad *, NmbObject *parent, NmbBuffer *buffer)
{
  auto *q = reinterpret_cast<PcTestQueue *> (parent);
  _nmb_mutex_lock (&q->lock);
  while (!q->flushing && q->srcresult == NMB_FLOW_OK && q->items->size () >= q->max) {
    q->producer_waiting = TRUE;
    _nmb_cond_wait (&q->cond, &q->lock);
    q->producer_waiting = FALSE;
  }
  NmbFlowReturn ret = q->flushing ? NMB_FLOW_FLUSHING : q->srcresult;
  if (ret == NMB_FLOW_OK) {
    q->items->push_back ({buffer, nullptr});
    if (q->consumer_waiting)
      g_cond_broadcast (&q->cond);
  } else {
    nmb_buffer_unref (buffer);
  }
  _nmb_mutex_unlock (&q->lock);
  return ret;
}

static gboolean pc_test_queue_sink_event (NmbPad *, NmbObject *parent, NmbEvent *event)
{
  auto *q = reinterpret_cast<PcTestQueue *> (parent);
  switch (NMB_EVENT_TYPE (event)) {
    case NMB_EVENT_FLUSH_START:
      /* The order matters: the flag and broadcast free threads waiting in this element, pushing
         the event on frees a push held downstream, and only then can the task be parked. */
      _nmb_mutex_lock (&q->lock);
      q->flushing = TRUE;
      q->srcresult = NMB_FLOW_FLUSHING;
      g_cond_broadcast (&q->cond);
      _nmb_mutex_unlock (&q->lock);
      nmb_pad_push_event (q->srcpad, event);
      nmb_pad_pause_task (q->srcpad);
      return TRUE;
    case NMB_EVENT_FLUSH_STOP:
      /* Downstream leaves its flush first, so the restarted loop finds it ready. Old items are
         released before flushing is lowered, and the task starts last, since a loop that still saw
         flushing would park itself again. */
      nmb_pad_push_event (q->srcpad, event);
      _nmb_mutex_lock (&q->lock);
      pc_test_queue_clear_locked (q);
      q->flushing = FALSE;
      q->srcresult = NMB_FLOW_OK;
      _nmb_mutex_unlock (&q->lock);
      nmb_pad_start_task (q->srcpad, pc_test_queue_loop, q, nullptr);
      return TRUE;
    default:
      /* Events tied to a place in the stream, such as segment and EOS, queue behind the buffers,
         and TRUE then means queued, not delivered. Other events skip the queue and overtake the
         data. */
      if (NMB_EVENT_IS_SERIALIZED (event)) {
        _nmb_mutex_lock (&q->lock);
        if (q->flushing) {
          _nmb_mutex_unlock (&q->lock);
          nmb_event_unref (event);
          return FALSE;
        }
        q->items->push_back ({nullptr, event});
        g_cond_broadcast (&q->cond);
        _nmb_mutex_unlock (&q->lock);
        return TRUE;
      }
      return nmb_pad_push_event (q->srcpad, event);
  }
}

/* Opens the queue and starts its task, or closes it, releases the items and stops the task. The
   lock is dropped before the stop because the loop needs it to notice flushing; stopping with the
   lock held would wait for a loop that cannot end. */
static gboolean pc_test_queue_src_activate_mode (NmbPad *pad, NmbObject *parent, NmbPadMode, gboolean active)
{
  auto *q = reinterpret_cast<PcTestQueue *> (parent);
  _nmb_mutex_lock (&q->lock);
  q->flushing = !active;
  q->srcresult = active ? NMB_FLOW_OK : NMB_FLOW_FLUSHING;
  if (!active)
    pc_test_queue_clear_locked (q);
  g_cond_broadcast (&q->cond);
  _nmb_mutex_unlock (&q->lock);
  if (active)
    return nmb_pad_start_task (pad, pc_test_queue_loop, q, nullptr);
  nmb_pad_stop_task (pad);
  return TRUE;
}

static void pc_test_queue_finalize (GObject *object)
{
  auto *q = reinterpret_cast<PcTestQueue *> (object);
  /* Called without the lock, as no other reference is left at finalize that could use the queue. */
  pc_test_queue_clear_locked (q);
  delete q->items;
  _nmb_mutex_clear (&q->lock);
  g_cond_clear (&q->cond);
  G_OBJECT_CLASS (pc_test_queue_parent_class)->finalize (object);
}

static void pc_test_queue_class_init (PcTestQueueClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = pc_test_queue_finalize;
  auto *ec = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_set_metadata (ec, "Test queue", "Generic/Test", "Hands data to its own thread", "tests");
  static NmbStaticPadTemplate s = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");
  static NmbStaticPadTemplate d = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");
  nmb_element_class_add_static_pad_template (ec, &s);
  nmb_element_class_add_static_pad_template (ec, &d);
}

static void pc_test_queue_init (PcTestQueue *q)
{
  g_mutex_init (&q->lock);
  g_cond_init (&q->cond);
  q->items = new std::deque<PcQueueItem> ();
  q->max = 200;
  /* Closed until the src pad is activated: a buffer that arrives earlier is turned away with
     FLUSHING. */
  q->flushing = TRUE;
  q->srcresult = NMB_FLOW_FLUSHING;
  auto *klass = NMB_ELEMENT_GET_CLASS (q);
  q->sinkpad = nmb_pad_new_from_template (nmb_element_class_get_pad_template (klass, "sink"), "sink");
  q->srcpad = nmb_pad_new_from_template (nmb_element_class_get_pad_template (klass, "src"), "src");
  nmb_pad_set_chain_function (q->sinkpad, pc_test_queue_chain);
  nmb_pad_set_event_function (q->sinkpad, pc_test_queue_sink_event);
  nmb_pad_set_activatemode_function (q->srcpad, pc_test_queue_src_activate_mode);
  nmb_element_add_pad (NMB_ELEMENT (q), q->sinkpad);
  nmb_element_add_pad (NMB_ELEMENT (q), q->srcpad);
}

static inline NmbElement *pc_test_queue_new (const char *name)
{
  return NMB_ELEMENT (g_object_new (pc_test_queue_get_type (), "name", name, nullptr));
}
