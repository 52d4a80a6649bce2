#include <nmb/base/abstractelementtype.h>
#include <nmb/base/basesink.h>

#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/query.h>
#include <nmb/systemclock.h>
#include <nmb/utils.h>

#include <time.h>

#include <atomic>
#include <mutex>
#include <utility>

struct _NmbBaseSinkPrivate {
  std::atomic<bool> sync{true};
  std::atomic<bool> qos{false};
  std::atomic<bool> async{true};
  std::atomic<bool> last_sample_enabled{true};
  std::atomic<gint64> max_lateness{-1};
  std::atomic<gint64> ts_offset{0};
  /* From the pipeline's LATENCY event: added to every wait on the clock. */
  std::atomic<NmbClockTime> latency{0};
  /* With the object lock. What the last sample is made of, kept as it was rendered; the
   * sample itself is only built when someone asks for it (most never do), then kept until the
   * next buffer. */
  NmbBuffer *last_buffer = nullptr;
  NmbCaps *last_caps = nullptr;
  NmbSegment last_segment{};
  NmbSample *last_sample = nullptr;
  NmbCaps *caps = nullptr;
  guint64 rendered = 0;
  guint64 dropped = 0;
  /* With the preroll lock. */
  NmbClockID clock_id = nullptr;
  bool playing = false;
  /* An ASYNC_START was posted and the matching ASYNC_DONE is still owed. */
  bool async_pending = false;
  /* Written with the preroll lock and query_lock both held, so the streaming thread reads them
   * with the former and queries with the latter. Queries never wait for the preroll lock: the
   * streaming thread holds it while it prerolls, renders and announces "last-sample", and what
   * it calls then (a hand-off or notify handler, a check of a waiting action) may ask for the
   * position. query_lock itself is never held while calling out. */
  std::mutex query_lock;
  /* In the segment's format: the end of the last rendered buffer, or the start of the buffer
   * prerolled since. A prerolled buffer is what a paused sink shows, so after a flushing seek
   * it is the answer, not whatever upstream (a queue or demuxer running ahead) has reached. */
  NmbClockTime position = NMB_CLOCK_TIME_NONE;
  /* A copy of the public segment, for the queries. */
  NmbSegment query_segment{};
  /* Whether announcing a change of "last-sample" can reach anyone. Deciding it walks the
   * handlers of the sink and of every ancestor, too dear for each buffer, so it is decided
   * when streaming starts, whenever someone reads the last sample (a listener that connects and
   * then reads never misses a change), and again at most kWatchRecheckUs apart while buffers
   * flow (one that connects without reading is heard from then on). watch_lock orders the
   * decisions: one made from an older view of the handlers never overwrites a newer one. */
  std::mutex watch_lock;
  std::atomic<bool> last_sample_watched{false};
  std::atomic<gint64> watched_at{0};
};

namespace {

enum {
  PROP_0,
  PROP_SYNC,
  PROP_MAX_LATENESS,
  PROP_QOS,
  PROP_ASYNC,
  PROP_ENABLE_LAST_SAMPLE,
  PROP_LAST_SAMPLE,
  PROP_TS_OFFSET
};

struct PrerollLock {
  NmbBaseSink *sink;
  explicit PrerollLock (NmbBaseSink *s) : sink (s) { _nmb_mutex_lock (&sink->preroll_lock); }
  ~PrerollLock () { _nmb_mutex_unlock (&sink->preroll_lock); }
  PrerollLock (const PrerollLock &) = delete;
  PrerollLock &operator= (const PrerollLock &) = delete;
};

/* Runs f with the preroll lock released; callers hold it. */
template <typename F>
void without_preroll_lock (NmbBaseSink *sink, F f)
{
  _nmb_mutex_unlock (&sink->preroll_lock);
  f ();
  _nmb_mutex_lock (&sink->preroll_lock);
}

GParamSpec *last_sample_pspec;

constexpr gint64 kWatchRecheckUs = 10 * 1000;

/* Microseconds on the monotonic clock, as of the last timer tick: a few milliseconds coarse,
 * which is plenty for spacing the rechecks, and without reading the time stamp counter on every
 * buffer. */
gint64 coarse_now_us ()
{
  timespec ts{};
  clock_gettime (CLOCK_MONOTONIC_COARSE, &ts);
  return (gint64)ts.tv_sec * G_USEC_PER_SEC + ts.tv_nsec / 1000;
}

/* Whether announcing a change of "last-sample" can reach anyone: a "notify" handler or class
 * method on the sink, or a "deep-notify" one on the sink or an ancestor. */
bool last_sample_heard (NmbBaseSink *sink)
{
  static const guint notify_id = g_signal_lookup ("notify", G_TYPE_OBJECT);
  static const guint deep_notify_id = g_signal_lookup ("deep-notify", NMB_TYPE_OBJECT);
  const GQuark detail = g_param_spec_get_name_quark (last_sample_pspec);
  if (G_OBJECT_GET_CLASS (sink)->notify || g_signal_has_handler_pending (sink, notify_id, detail, TRUE))
    return true;
  NmbObject *cur = NMB_OBJECT (nmb_object_ref (sink));
  while (cur) {
    if (NMB_OBJECT_GET_CLASS (cur)->deep_notify || g_signal_has_handler_pending (cur, deep_notify_id, detail, TRUE)) {
      nmb_object_unref (cur);
      return true;
    }
    NmbObject *parent = nmb_object_get_parent (cur);
    nmb_object_unref (cur);
    cur = parent;
  }
  return false;
}

void decide_last_sample_watched (NmbBaseSink *sink)
{
  NmbBaseSinkPrivate *priv = sink->priv;
  std::lock_guard<std::mutex> guard (priv->watch_lock);
  priv->watched_at.store (coarse_now_us (), std::memory_order_relaxed);
  priv->last_sample_watched.store (last_sample_heard (sink), std::memory_order_release);
}

/* Keeps `buffer` (NULL: nothing) as the last sample with the caps and segment it was rendered
 * with, and counts it as rendered when `rendered` says so (one lock for both). Streaming thread,
 * or any thread when dropping. */
void set_last_sample (NmbBaseSink *sink, NmbBuffer *buffer, bool rendered = false)
{
  NmbBaseSinkPrivate *priv = sink->priv;
  NmbBuffer *old_buffer;
  NmbSample *old_sample;
  bool changed;
  {
    nmb::ObjectLock lock (sink);
    if (rendered)
      priv->rendered++;
    NmbBuffer *keep = buffer && priv->last_sample_enabled ? buffer : nullptr;
    old_buffer = std::exchange (priv->last_buffer, keep ? nmb_buffer_ref (keep) : nullptr);
    old_sample = std::exchange (priv->last_sample, nullptr);
    if (keep) {
      if (priv->last_caps != priv->caps)
        nmb_caps_replace (&priv->last_caps, priv->caps);
      priv->last_segment = sink->segment;
    } else {
      nmb_caps_replace (&priv->last_caps, nullptr);
    }
    changed = old_buffer || keep;
  }
  if (old_sample)
    nmb_sample_unref (old_sample);
  if (old_buffer)
    nmb_buffer_unref (old_buffer);
  /* With the last sample off nothing is kept, so there is nothing to announce; and an
   * announcement nobody can hear would cost the streaming thread a notify and a deep-notify
   * walk up the bin hierarchy per buffer. Read after the change is stored: a reader that saw
   * the old sample had made its decision first. */
  if (!changed)
    return;
  if (coarse_now_us () - priv->watched_at.load (std::memory_order_relaxed) >= kWatchRecheckUs)
    decide_last_sample_watched (sink);
  if (priv->last_sample_watched.load (std::memory_order_acquire))
    g_object_notify_by_pspec (G_OBJECT (sink), last_sample_pspec);
}

/* Preroll lock held. */
void set_position (NmbBaseSink *sink, NmbClockTime position)
{
  std::lock_guard<std::mutex> guard (sink->priv->query_lock);
  sink->priv->position = position;
}

/* Preroll lock held: the public segment changed. */
void publish_segment (NmbBaseSink *sink)
{
  std::lock_guard<std::mutex> guard (sink->priv->query_lock);
  nmb_segment_copy_into (&sink->segment, &sink->priv->query_segment);
}

/* The state change to PAUSED is complete: commit it and tell the parent. Preroll lock held. */
void commit_state (NmbBaseSink *sink)
{
  NmbBaseSinkPrivate *priv = sink->priv;
  if (!priv->async_pending)
    return;
  priv->async_pending = false;
  without_preroll_lock (sink, [&] {
    nmb_element_continue_state (NMB_ELEMENT (sink), NMB_STATE_CHANGE_SUCCESS);
    nmb_element_post_message (NMB_ELEMENT (sink), nmb_message_new_async_done (NMB_OBJECT (sink), NMB_CLOCK_TIME_NONE));
  });
}

/* Preroll lock held. Waits on the clock until running time `running`; returns the clock's
 * answer, or OK at once when there is nothing to wait on. */
NmbClockReturn wait_clock (NmbBaseSink *sink, NmbClockTime running, NmbClockTimeDiff *jitter)
{
  *jitter = 0;
  if (!NMB_CLOCK_TIME_IS_VALID (running))
    return NMB_CLOCK_OK;
  NmbClock *clock = nmb_element_get_clock (NMB_ELEMENT (sink));
  if (!clock)
    return NMB_CLOCK_OK;
  gint64 offset = sink->priv->ts_offset;
  if (offset < 0 && (NmbClockTime)-offset > running)
    running = 0;
  else
    running = (NmbClockTime)((gint64)running + offset);
  NmbClockTime when = running + sink->priv->latency + nmb_element_get_base_time (NMB_ELEMENT (sink));
  /* Already due on the system clock: the answer its wait gives at once (EARLY, with how late),
   * without making, scheduling and dropping an entry per buffer. Other clocks, a test clock
   * among them, see every entry. */
  if (G_OBJECT_TYPE (clock) == NMB_TYPE_SYSTEM_CLOCK) {
    NmbClockTime now = nmb_clock_get_time (clock);
    if (NMB_CLOCK_TIME_IS_VALID (now) && now >= when) {
      *jitter = (NmbClockTimeDiff)(now - when);
      nmb_object_unref (clock);
      return NMB_CLOCK_EARLY;
    }
  }
  NmbClockID id = nmb_clock_new_single_shot_id (clock, when);
  sink->priv->clock_id = id;
  NmbClockReturn ret;
  without_preroll_lock (sink, [&] { ret = nmb_clock_id_wait (id, jitter); });
  sink->priv->clock_id = nullptr;
  nmb_clock_id_unref (id);
  nmb_object_unref (clock);
  return ret;
}

void unschedule (NmbBaseSink *sink)
{
  if (sink->priv->clock_id)
    nmb_clock_id_unschedule (sink->priv->clock_id);
}

NmbClockTime running_time_of (NmbBaseSink *sink, NmbClockTime t)
{
  if (!NMB_CLOCK_TIME_IS_VALID (t) || sink->segment.format != NMB_FORMAT_TIME)
    return NMB_CLOCK_TIME_NONE;
  return nmb_segment_to_running_time (&sink->segment, NMB_FORMAT_TIME, t);
}

/* Preroll lock held: prerolls `buffer` (starting at `start`) when a preroll is due and waits
 * until PLAYING. */
NmbFlowReturn preroll_and_wait (NmbBaseSink *sink, NmbBuffer *buffer, NmbClockTime start = NMB_CLOCK_TIME_NONE)
{
  NmbBaseSinkPrivate *priv = sink->priv;
  auto *klass = NMB_BASE_SINK_GET_CLASS (sink);
  if (!sink->have_preroll) {
    if (klass->preroll && buffer) {
      NmbFlowReturn ret = klass->preroll (sink, buffer);
      if (ret != NMB_FLOW_OK)
        return ret;
    }
    if (buffer)
      set_last_sample (sink, buffer);
    /* Before the commit: whoever hears ASYNC_DONE and asks for the position gets this one. */
    if (NMB_CLOCK_TIME_IS_VALID (start))
      set_position (sink, start);
    sink->have_preroll = TRUE;
    commit_state (sink);
  }
  while (!priv->playing && !sink->flushing && sink->need_preroll)
    _nmb_cond_wait (&sink->preroll_cond, &sink->preroll_lock);
  sink->have_preroll = FALSE;
  return sink->flushing ? NMB_FLOW_FLUSHING : NMB_FLOW_OK;
}

void post_qos (NmbBaseSink *sink, NmbClockTime running, NmbBuffer *buffer, NmbClockTimeDiff jitter)
{
  NmbMessage *msg =
      nmb_message_new_qos (NMB_OBJECT (sink), FALSE, running,
                           nmb_segment_to_stream_time (&sink->segment, NMB_FORMAT_TIME, NMB_BUFFER_PTS (buffer)),
                           NMB_BUFFER_PTS (buffer), NMB_BUFFER_DURATION (buffer));
  guint64 rendered, dropped;
  nmb_base_sink_get_stats (sink, &rendered, &dropped);
  nmb_message_set_qos_values (msg, jitter, 1.0, 1000000);
  nmb_message_set_qos_stats (msg, NMB_FORMAT_BUFFERS, rendered, dropped);
  nmb_element_post_message (NMB_ELEMENT (sink), msg);
}

/* Tells upstream how early (diff < 0, OVERFLOW) or late (UNDERFLOW) the buffer at running time
 * `running` reached the clock. */
void send_qos (NmbBaseSink *sink, NmbClockTime running, NmbClockTimeDiff jitter)
{
  NmbEvent *qos = nmb_event_new_qos (jitter > 0 ? NMB_QOS_TYPE_UNDERFLOW : NMB_QOS_TYPE_OVERFLOW, 1.0, jitter, running);
  nmb_pad_push_event (sink->sinkpad, qos);
}

NmbFlowReturn sink_chain (NmbPad *, NmbObject *parent, NmbBuffer *buffer)
{
  /* Unchecked: the pad's parent is this sink, and the check costs more than the rest of a hop. */
  auto *sink = NMB_BASE_SINK_CAST (parent);
  NmbBaseSinkPrivate *priv = sink->priv;
  auto *klass = NMB_BASE_SINK_GET_CLASS (sink);
  nmb::BufferRef buf (buffer);

  if (klass->prepare) {
    NmbFlowReturn ret = klass->prepare (sink, buffer);
    if (ret != NMB_FLOW_OK)
      return ret;
  }
  PrerollLock lock (sink);
  if (sink->flushing)
    return NMB_FLOW_FLUSHING;
  if (sink->eos)
    return NMB_FLOW_EOS;

  NmbClockTime start = NMB_CLOCK_TIME_NONE, end = NMB_CLOCK_TIME_NONE;
  klass->get_times (sink, buffer, &start, &end);
  /* Outside the segment: nothing to show. */
  if (sink->segment.format == NMB_FORMAT_TIME && NMB_CLOCK_TIME_IS_VALID (start)) {
    guint64 cstart, cstop;
    if (!nmb_segment_clip (&sink->segment, NMB_FORMAT_TIME, start, end, &cstart, &cstop))
      return NMB_FLOW_OK;
  }

  NmbClockTimeDiff jitter = 0;
  NmbClockTime running = running_time_of (sink, start);
  for (;;) {
    if (sink->flushing)
      return NMB_FLOW_FLUSHING;
    if (sink->need_preroll) {
      NmbFlowReturn ret = preroll_and_wait (sink, buffer, start);
      if (ret != NMB_FLOW_OK)
        return ret;
    }
    if (!priv->sync)
      break;
    NmbClockReturn cret = wait_clock (sink, running, &jitter);
    if (cret == NMB_CLOCK_UNSCHEDULED) {
      if (sink->flushing)
        return NMB_FLOW_FLUSHING;
      /* Back to PAUSED while waiting: this buffer prerolls again. */
      if (sink->need_preroll)
        continue;
    }
    break;
  }

  if (priv->qos && priv->sync && NMB_CLOCK_TIME_IS_VALID (running))
    without_preroll_lock (sink, [&] { send_qos (sink, running, jitter); });
  if (sink->flushing)
    return NMB_FLOW_FLUSHING;
  gint64 max_lateness = priv->max_lateness;
  if (priv->qos && priv->sync && max_lateness != -1 && jitter > max_lateness) {
    {
      NMB_OBJECT_LOCK (sink);
      priv->dropped++;
      NMB_OBJECT_UNLOCK (sink);
    }
    post_qos (sink, running, buffer, jitter);
    return NMB_FLOW_OK;
  }
  NmbFlowReturn ret = klass->render ? klass->render (sink, buffer) : NMB_FLOW_OK;
  if (ret != NMB_FLOW_OK)
    return ret;
  set_last_sample (sink, buffer, true);
  NmbClockTime pos = NMB_CLOCK_TIME_IS_VALID (end) ? end : start;
  if (NMB_CLOCK_TIME_IS_VALID (pos))
    set_position (sink, pos);
  return NMB_FLOW_OK;
}

gboolean handle_eos (NmbBaseSink *sink, NmbEvent *event)
{
  NmbBaseSinkPrivate *priv = sink->priv;
  guint32 seqnum = nmb_event_get_seqnum (event);
  PrerollLock lock (sink);
  if (sink->flushing)
    return FALSE;
  sink->eos = TRUE;
  if (sink->need_preroll && preroll_and_wait (sink, nullptr) != NMB_FLOW_OK)
    return FALSE;
  if (priv->sync) {
    NmbClockTimeDiff jitter;
    while (wait_clock (sink, running_time_of (sink, priv->position), &jitter) == NMB_CLOCK_UNSCHEDULED) {
      if (sink->flushing)
        return FALSE;
      if (!sink->need_preroll || preroll_and_wait (sink, nullptr) != NMB_FLOW_OK)
        break;
    }
  }
  if (sink->flushing)
    return FALSE;
  without_preroll_lock (sink, [&] {
    NmbMessage *msg = nmb_message_new_eos (NMB_OBJECT (sink));
    // An EOS without a seqnum (a faulty upstream) leaves the message its own.
    if (seqnum != NMB_SEQNUM_INVALID)
      nmb_message_set_seqnum (msg, seqnum);
    nmb_element_post_message (NMB_ELEMENT (sink), msg);
  });
  return TRUE;
}

void handle_flush_start (NmbBaseSink *sink)
{
  NmbBaseSinkPrivate *priv = sink->priv;
  auto *klass = NMB_BASE_SINK_GET_CLASS (sink);
  /* Before the lock: a render blocked in the subclass must return first. */
  if (klass->unlock)
    klass->unlock (sink);
  bool lose = false;
  {
    PrerollLock lock (sink);
    sink->flushing = TRUE;
    unschedule (sink);
    g_cond_broadcast (&sink->preroll_cond);
    NmbElement *el = NMB_ELEMENT (sink);
    NMB_OBJECT_LOCK (sink);
    lose = priv->async && el->current_state >= NMB_STATE_PAUSED && el->pending_state == NMB_STATE_VOID_PENDING;
    NMB_OBJECT_UNLOCK (sink);
    if (lose) {
      priv->playing = false;
      priv->async_pending = true;
    }
  }
  if (lose)
    nmb_element_lost_state (NMB_ELEMENT (sink));
}

void handle_flush_stop (NmbBaseSink *sink, NmbEvent *event)
{
  NmbBaseSinkPrivate *priv = sink->priv;
  auto *klass = NMB_BASE_SINK_GET_CLASS (sink);
  gboolean reset_time = TRUE;
  nmb_event_parse_flush_stop (event, &reset_time);
  /* The streaming thread has left the chain function once the stream lock is ours. */
  NMB_PAD_STREAM_LOCK (sink->sinkpad);
  if (klass->unlock_stop)
    klass->unlock_stop (sink);
  {
    PrerollLock lock (sink);
    sink->flushing = FALSE;
    sink->eos = FALSE;
    sink->have_preroll = FALSE;
    sink->need_preroll = !priv->playing;
    set_position (sink, NMB_CLOCK_TIME_NONE);
    if (reset_time) {
      nmb_segment_init (&sink->segment, NMB_FORMAT_TIME);
      sink->have_newsegment = FALSE;
      publish_segment (sink);
    }
  }
  NMB_PAD_STREAM_UNLOCK (sink->sinkpad);
}

gboolean default_event (NmbBaseSink *sink, NmbEvent *event)
{
  switch (NMB_EVENT_TYPE (event)) {
    case NMB_EVENT_FLUSH_START:
      handle_flush_start (sink);
      return TRUE;
    case NMB_EVENT_FLUSH_STOP:
      handle_flush_stop (sink, event);
      return TRUE;
    case NMB_EVENT_EOS:
      return handle_eos (sink, event);
    case NMB_EVENT_SEGMENT: {
      const NmbSegment *segment;
      nmb_event_parse_segment (event, &segment);
      PrerollLock lock (sink);
      nmb_segment_copy_into (segment, &sink->segment);
      sink->have_newsegment = TRUE;
      publish_segment (sink);
      return TRUE;
    }
    case NMB_EVENT_CAPS: {
      NmbCaps *caps;
      nmb_event_parse_caps (event, &caps);
      auto *klass = NMB_BASE_SINK_GET_CLASS (sink);
      if (klass->set_caps && !klass->set_caps (sink, caps))
        return FALSE;
      NMB_OBJECT_LOCK (sink);
      nmb_caps_replace (&sink->priv->caps, caps);
      NMB_OBJECT_UNLOCK (sink);
      return TRUE;
    }
    default:
      return TRUE;
  }
}

gboolean sink_event (NmbPad *, NmbObject *parent, NmbEvent *event)
{
  auto *sink = NMB_BASE_SINK (parent);
  auto *klass = NMB_BASE_SINK_GET_CLASS (sink);
  nmb::EventRef ev (event);
  return klass->event ? klass->event (sink, event) : default_event (sink, event);
}

NmbCaps *default_get_caps (NmbBaseSink *sink, NmbCaps *filter)
{
  NmbCaps *templ = nmb_pad_get_pad_template_caps (sink->sinkpad);
  if (!filter)
    return templ;
  NmbCaps *result = nmb_caps_intersect (filter, templ);
  nmb_caps_unref (templ);
  return result;
}

void default_get_times (NmbBaseSink *, NmbBuffer *buffer, NmbClockTime *start, NmbClockTime *end)
{
  NmbClockTime ts = NMB_BUFFER_PTS_IS_VALID (buffer) ? NMB_BUFFER_PTS (buffer) : NMB_BUFFER_DTS (buffer);
  *start = ts;
  *end = NMB_CLOCK_TIME_IS_VALID (ts) && NMB_BUFFER_DURATION_IS_VALID (buffer) ? ts + NMB_BUFFER_DURATION (buffer)
                                                                               : NMB_CLOCK_TIME_NONE;
}

gboolean sink_pad_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  auto *sink = NMB_BASE_SINK (parent);
  auto *klass = NMB_BASE_SINK_GET_CLASS (sink);
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_CAPS: {
      NmbCaps *filter;
      nmb_query_parse_caps (query, &filter);
      nmb::CapsRef caps (klass->get_caps (sink, filter));
      if (!caps)
        return FALSE;
      nmb_query_set_caps_result (query, caps.get ());
      return TRUE;
    }
    case NMB_QUERY_ACCEPT_CAPS: {
      NmbCaps *caps;
      nmb_query_parse_accept_caps (query, &caps);
      nmb::CapsRef allowed (klass->get_caps (sink, nullptr));
      nmb_query_set_accept_caps_result (query, allowed && caps && nmb_caps_is_subset (caps, allowed.get ()));
      return TRUE;
    }
    case NMB_QUERY_ALLOCATION:
      return klass->propose_allocation ? klass->propose_allocation (sink, query) : FALSE;
    default:
      return klass->query ? klass->query (sink, query) : nmb_pad_query_default (pad, parent, query);
  }
}

gboolean element_query (NmbElement *element, NmbQuery *query)
{
  auto *sink = NMB_BASE_SINK (element);
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_POSITION: {
      NmbFormat format;
      nmb_query_parse_position (query, &format, nullptr);
      NmbClockTime pos;
      NmbSegment segment;
      {
        std::lock_guard<std::mutex> guard (sink->priv->query_lock);
        pos = sink->priv->position;
        segment = sink->priv->query_segment;
      }
      if (format == NMB_FORMAT_TIME && segment.format == NMB_FORMAT_TIME && NMB_CLOCK_TIME_IS_VALID (pos)) {
        /* Clamped into the segment: never before its start nor past its stop. */
        if (pos < segment.start)
          pos = segment.start;
        if (NMB_CLOCK_TIME_IS_VALID (segment.stop) && pos > segment.stop)
          pos = segment.stop;
        guint64 stream = nmb_segment_to_stream_time (&segment, NMB_FORMAT_TIME, pos);
        if (NMB_CLOCK_TIME_IS_VALID (stream)) {
          nmb_query_set_position (query, NMB_FORMAT_TIME, (gint64)stream);
          return TRUE;
        }
      }
      return nmb_pad_peer_query (sink->sinkpad, query);
    }
    case NMB_QUERY_LATENCY: {
      /* A synchronising sink is live when upstream is, and adds no latency of its own. */
      gboolean us_live = FALSE;
      NmbClockTime min = 0, max = NMB_CLOCK_TIME_NONE;
      bool sync = sink->priv->sync;
      if (sync) {
        nmb::QueryRef up (nmb_query_new_latency ());
        if (nmb_pad_peer_query (sink->sinkpad, up.get ()))
          nmb_query_parse_latency (up.get (), &us_live, &min, &max);
      }
      nmb_query_set_latency (query, sync && us_live, min, max);
      return TRUE;
    }
    case NMB_QUERY_SEGMENT: {
      NmbSegment segment;
      {
        std::lock_guard<std::mutex> guard (sink->priv->query_lock);
        segment = sink->priv->query_segment;
      }
      const NmbSegment *s = &segment;
      gint64 start = (gint64)nmb_segment_to_stream_time (s, s->format, s->start);
      gint64 stop = NMB_CLOCK_TIME_IS_VALID (s->stop) ? (gint64)nmb_segment_to_stream_time (s, s->format, s->stop) : -1;
      nmb_query_set_segment (query, s->rate, s->format, start, stop);
      return TRUE;
    }
    default:
      return nmb_pad_peer_query (sink->sinkpad, query);
  }
}

} // namespace

NMB_BASE_DEFINE_ABSTRACT_ELEMENT_TYPE (NmbBaseSink, nmb_base_sink, NMB_TYPE_ELEMENT)

static gboolean nmb_base_sink_send_event (NmbElement *element, NmbEvent *event)
{
  auto *sink = NMB_BASE_SINK (element);
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_LATENCY) {
    NmbClockTime latency = 0;
    nmb_event_parse_latency (event, &latency);
    sink->priv->latency = NMB_CLOCK_TIME_IS_VALID (latency) ? latency : 0;
  }
  return NMB_ELEMENT_CLASS (nmb_base_sink_parent_class)->send_event (element, event);
}

static NmbStateChangeReturn nmb_base_sink_change_state (NmbElement *element, NmbStateChange transition)
{
  auto *sink = NMB_BASE_SINK (element);
  NmbBaseSinkPrivate *priv = sink->priv;
  auto *klass = NMB_BASE_SINK_GET_CLASS (sink);
  NmbStateChangeReturn ret = NMB_STATE_CHANGE_SUCCESS;

  switch (transition) {
    case NMB_STATE_CHANGE_READY_TO_PAUSED: {
      if (klass->start && !klass->start (sink))
        return NMB_STATE_CHANGE_FAILURE;
      decide_last_sample_watched (sink);
      PrerollLock lock (sink);
      sink->flushing = FALSE;
      sink->eos = FALSE;
      sink->need_preroll = TRUE;
      sink->have_preroll = FALSE;
      sink->have_newsegment = FALSE;
      priv->playing = false;
      nmb_segment_init (&sink->segment, NMB_FORMAT_TIME);
      set_position (sink, NMB_CLOCK_TIME_NONE);
      publish_segment (sink);
      {
        NMB_OBJECT_LOCK (sink);
        priv->rendered = priv->dropped = 0;
        NMB_OBJECT_UNLOCK (sink);
      }
      break;
    }
    case NMB_STATE_CHANGE_PAUSED_TO_PLAYING: {
      decide_last_sample_watched (sink);
      PrerollLock lock (sink);
      priv->playing = true;
      sink->need_preroll = FALSE;
      g_cond_broadcast (&sink->preroll_cond);
      break;
    }
    case NMB_STATE_CHANGE_PAUSED_TO_READY: {
      /* unlock runs from this thread while streaming may be blocked; unlock_stop once it left. */
      if (klass->unlock)
        klass->unlock (sink);
      PrerollLock lock (sink);
      sink->flushing = TRUE;
      unschedule (sink);
      g_cond_broadcast (&sink->preroll_cond);
      break;
    }
    default:
      break;
  }

  NmbStateChangeReturn parent_ret = NMB_ELEMENT_CLASS (nmb_base_sink_parent_class)->change_state (element, transition);
  if (parent_ret == NMB_STATE_CHANGE_FAILURE)
    return parent_ret;

  switch (transition) {
    case NMB_STATE_CHANGE_READY_TO_PAUSED:
      if (priv->async) {
        {
          PrerollLock lock (sink);
          priv->async_pending = true;
        }
        nmb_element_post_message (element, nmb_message_new_async_start (NMB_OBJECT (sink)));
        ret = NMB_STATE_CHANGE_ASYNC;
      }
      break;
    case NMB_STATE_CHANGE_PLAYING_TO_PAUSED: {
      bool wait = false;
      {
        PrerollLock lock (sink);
        priv->playing = false;
        sink->need_preroll = TRUE;
        unschedule (sink);
        wait = priv->async && !sink->have_preroll && !sink->eos;
        if (wait)
          priv->async_pending = true;
      }
      if (wait) {
        nmb_element_post_message (element, nmb_message_new_async_start (NMB_OBJECT (sink)));
        ret = NMB_STATE_CHANGE_ASYNC;
      }
      break;
    }
    case NMB_STATE_CHANGE_PAUSED_TO_READY: {
      if (klass->unlock_stop)
        klass->unlock_stop (sink);
      {
        PrerollLock lock (sink);
        priv->async_pending = false;
        priv->playing = false;
      }
      if (klass->stop && !klass->stop (sink))
        ret = NMB_STATE_CHANGE_FAILURE;
      set_last_sample (sink, nullptr);
      NMB_OBJECT_LOCK (sink);
      NmbCaps *caps = priv->caps;
      priv->caps = nullptr;
      NMB_OBJECT_UNLOCK (sink);
      if (caps)
        nmb_caps_unref (caps);
      break;
    }
    default:
      break;
  }
  return ret == NMB_STATE_CHANGE_SUCCESS ? parent_ret : ret;
}

static void nmb_base_sink_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *sink = NMB_BASE_SINK (object);
  switch (prop_id) {
    case PROP_SYNC:
      nmb_base_sink_set_sync (sink, g_value_get_boolean (value));
      break;
    case PROP_MAX_LATENESS:
      nmb_base_sink_set_max_lateness (sink, g_value_get_int64 (value));
      break;
    case PROP_QOS:
      nmb_base_sink_set_qos_enabled (sink, g_value_get_boolean (value));
      break;
    case PROP_ASYNC:
      nmb_base_sink_set_async_enabled (sink, g_value_get_boolean (value));
      break;
    case PROP_ENABLE_LAST_SAMPLE:
      nmb_base_sink_set_last_sample_enabled (sink, g_value_get_boolean (value));
      break;
    case PROP_TS_OFFSET:
      sink->priv->ts_offset = g_value_get_int64 (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void nmb_base_sink_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *sink = NMB_BASE_SINK (object);
  switch (prop_id) {
    case PROP_SYNC:
      g_value_set_boolean (value, sink->priv->sync);
      break;
    case PROP_MAX_LATENESS:
      g_value_set_int64 (value, sink->priv->max_lateness);
      break;
    case PROP_QOS:
      g_value_set_boolean (value, sink->priv->qos);
      break;
    case PROP_ASYNC:
      g_value_set_boolean (value, sink->priv->async);
      break;
    case PROP_ENABLE_LAST_SAMPLE:
      g_value_set_boolean (value, sink->priv->last_sample_enabled);
      break;
    case PROP_LAST_SAMPLE:
      g_value_take_boxed (value, nmb_base_sink_get_last_sample (sink));
      break;
    case PROP_TS_OFFSET:
      g_value_set_int64 (value, sink->priv->ts_offset);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void nmb_base_sink_finalize (GObject *object)
{
  auto *sink = NMB_BASE_SINK (object);
  if (sink->priv->last_sample)
    nmb_sample_unref (sink->priv->last_sample);
  if (sink->priv->last_buffer)
    nmb_buffer_unref (sink->priv->last_buffer);
  if (sink->priv->last_caps)
    nmb_caps_unref (sink->priv->last_caps);
  if (sink->priv->caps)
    nmb_caps_unref (sink->priv->caps);
  delete sink->priv;
  _nmb_mutex_clear (&sink->preroll_lock);
  g_cond_clear (&sink->preroll_cond);
  G_OBJECT_CLASS (nmb_base_sink_parent_class)->finalize (object);
}

static void nmb_base_sink_class_init (NmbBaseSinkClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->set_property = nmb_base_sink_set_property;
  gobject_class->get_property = nmb_base_sink_get_property;
  gobject_class->finalize = nmb_base_sink_finalize;
  auto flags = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property (gobject_class, PROP_SYNC,
                                   g_param_spec_boolean ("sync", "Sync", "Sync on the clock", TRUE, flags));
  g_object_class_install_property (
      gobject_class, PROP_MAX_LATENESS,
      g_param_spec_int64 ("max-lateness", "Max Lateness",
                          "Maximum number of nanoseconds that a buffer can be late before it is dropped (-1 unlimited)",
                          -1, G_MAXINT64, -1, flags));
  g_object_class_install_property (
      gobject_class, PROP_QOS,
      g_param_spec_boolean ("qos", "Qos", "Generate Quality-of-Service events upstream", FALSE, flags));
  g_object_class_install_property (gobject_class, PROP_ASYNC,
                                   g_param_spec_boolean ("async", "Async", "Go asynchronously to PAUSED", TRUE, flags));
  g_object_class_install_property (gobject_class, PROP_ENABLE_LAST_SAMPLE,
                                   g_param_spec_boolean ("enable-last-sample", "Enable Last Buffer",
                                                         "Enable the last-sample property", TRUE, flags));
  last_sample_pspec = g_param_spec_boxed ("last-sample", "Last Sample", "The last sample received in the sink",
                                          NMB_TYPE_SAMPLE, (GParamFlags)(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_LAST_SAMPLE, last_sample_pspec);
  g_object_class_install_property (gobject_class, PROP_TS_OFFSET,
                                   g_param_spec_int64 ("ts-offset", "TS Offset", "Timestamp offset in nanoseconds",
                                                       G_MININT64, G_MAXINT64, 0, flags));
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  element_class->change_state = nmb_base_sink_change_state;
  element_class->query = element_query;
  element_class->send_event = nmb_base_sink_send_event;
  klass->get_caps = default_get_caps;
  klass->get_times = default_get_times;
  klass->event = default_event;
}

static void nmb_base_sink_init (NmbBaseSink *sink, NmbElementClass *real_class)
{
  sink->priv = new NmbBaseSinkPrivate ();
  g_mutex_init (&sink->preroll_lock);
  g_cond_init (&sink->preroll_cond);
  nmb_segment_init (&sink->segment, NMB_FORMAT_TIME);
  nmb_segment_init (&sink->priv->query_segment, NMB_FORMAT_TIME);
  NmbPadTemplate *templ = nmb_element_class_get_pad_template (real_class, "sink");
  sink->sinkpad = templ ? nmb_pad_new_from_template (templ, "sink") : nmb_pad_new ("sink", NMB_PAD_SINK);
  nmb_pad_set_chain_function_full (sink->sinkpad, sink_chain, nullptr, nullptr);
  nmb_pad_set_event_function_full (sink->sinkpad, sink_event, nullptr, nullptr);
  nmb_pad_set_query_function_full (sink->sinkpad, sink_pad_query, nullptr, nullptr);
  nmb_element_add_pad (NMB_ELEMENT (sink), sink->sinkpad);
  NMB_OBJECT_FLAG_SET (sink, NMB_ELEMENT_FLAG_SINK);
}

extern "C" {

void nmb_base_sink_set_sync (NmbBaseSink *sink, gboolean sync)
{
  g_return_if_fail (NMB_IS_BASE_SINK (sink));
  sink->priv->sync = sync;
}

gboolean nmb_base_sink_get_sync (NmbBaseSink *sink)
{
  g_return_val_if_fail (NMB_IS_BASE_SINK (sink), FALSE);
  return sink->priv->sync;
}

void nmb_base_sink_set_max_lateness (NmbBaseSink *sink, gint64 max_lateness)
{
  g_return_if_fail (NMB_IS_BASE_SINK (sink));
  sink->priv->max_lateness = max_lateness;
}

gint64 nmb_base_sink_get_max_lateness (NmbBaseSink *sink)
{
  g_return_val_if_fail (NMB_IS_BASE_SINK (sink), -1);
  return sink->priv->max_lateness;
}

void nmb_base_sink_set_qos_enabled (NmbBaseSink *sink, gboolean enabled)
{
  g_return_if_fail (NMB_IS_BASE_SINK (sink));
  sink->priv->qos = enabled;
}

gboolean nmb_base_sink_is_qos_enabled (NmbBaseSink *sink)
{
  g_return_val_if_fail (NMB_IS_BASE_SINK (sink), FALSE);
  return sink->priv->qos;
}

void nmb_base_sink_set_async_enabled (NmbBaseSink *sink, gboolean enabled)
{
  g_return_if_fail (NMB_IS_BASE_SINK (sink));
  sink->priv->async = enabled;
}

gboolean nmb_base_sink_is_async_enabled (NmbBaseSink *sink)
{
  g_return_val_if_fail (NMB_IS_BASE_SINK (sink), FALSE);
  return sink->priv->async;
}

void nmb_base_sink_set_last_sample_enabled (NmbBaseSink *sink, gboolean enabled)
{
  g_return_if_fail (NMB_IS_BASE_SINK (sink));
  sink->priv->last_sample_enabled = enabled;
  if (!enabled)
    set_last_sample (sink, nullptr);
}

gboolean nmb_base_sink_is_last_sample_enabled (NmbBaseSink *sink)
{
  g_return_val_if_fail (NMB_IS_BASE_SINK (sink), FALSE);
  return sink->priv->last_sample_enabled;
}

NmbSample *nmb_base_sink_get_last_sample (NmbBaseSink *sink)
{
  g_return_val_if_fail (NMB_IS_BASE_SINK (sink), nullptr);
  NmbBaseSinkPrivate *priv = sink->priv;
  /* Before looking: whoever connected a handler and then finds no sample (or an old one) hears
   * the next. */
  decide_last_sample_watched (sink);
  nmb::ObjectLock lock (sink);
  if (!priv->last_sample && priv->last_buffer)
    priv->last_sample = nmb_sample_new (priv->last_buffer, priv->last_caps, &priv->last_segment, nullptr);
  return priv->last_sample ? nmb_sample_ref (priv->last_sample) : nullptr;
}

void nmb_base_sink_get_stats (NmbBaseSink *sink, guint64 *rendered, guint64 *dropped)
{
  g_return_if_fail (NMB_IS_BASE_SINK (sink));
  NMB_OBJECT_LOCK (sink);
  if (rendered)
    *rendered = sink->priv->rendered;
  if (dropped)
    *dropped = sink->priv->dropped;
  NMB_OBJECT_UNLOCK (sink);
}

NmbFlowReturn nmb_base_sink_wait_preroll (NmbBaseSink *sink)
{
  g_return_val_if_fail (NMB_IS_BASE_SINK (sink), NMB_FLOW_ERROR);
  while (!sink->priv->playing && !sink->flushing && sink->need_preroll)
    _nmb_cond_wait (&sink->preroll_cond, &sink->preroll_lock);
  return sink->flushing ? NMB_FLOW_FLUSHING : NMB_FLOW_OK;
}

} // extern "C"
