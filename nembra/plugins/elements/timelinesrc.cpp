#include "timelinesrc.h"

#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/clock.h>
#include <nmb/controller/objectcontrol.h>
#include <nmb/padtemplate.h>
#include <nmb/query.h>
#include <nmb/segment.h>

#include <atomic>
#include <mutex>

struct _NmbTimelineSrcPrivate {
  std::atomic<bool> is_live{false};
  // Streaming thread, or a seek holding the stream lock.
  guint64 next_index = 0;
  // With `lock`. The start of the last buffer handed out, and the segment it belongs to: what
  // position queries from any thread read.
  NmbClockTime last_pts = NMB_CLOCK_TIME_NONE;
  NmbSegment segment{};
  // The clock wait of a live source, so that a flush or a pause can cut it short.
  std::mutex lock; // pthread-based: visible to thread checkers
  NmbClockID clock_id = nullptr;
  bool flushing = false;
  // The base source's own query slot: everything this class does not answer goes there.
  NmbPadQueryFunction base_query = nullptr;
};

enum { PROP_0, PROP_IS_LIVE };

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE (NmbTimelineSrc, nmb_timeline_src, NMB_TYPE_PUSH_SRC)

namespace {

NmbClockTime timestamp_of (NmbTimelineSrc *src, guint64 n)
{
  auto *klass = NMB_TIMELINE_SRC_GET_CLASS (src);
  return klass->timestamp ? klass->timestamp (src, n) : NMB_CLOCK_TIME_NONE;
}

bool has_timeline (NmbTimelineSrc *src)
{
  NmbClockTime first = timestamp_of (src, 1);
  return NMB_CLOCK_TIME_IS_VALID (first) && first > 0;
}

guint64 default_index_at (NmbTimelineSrc *src, NmbClockTime time)
{
  NmbClockTime duration = timestamp_of (src, 1);
  if (!NMB_CLOCK_TIME_IS_VALID (duration) || duration == 0)
    return 0;
  return time / duration;
}

// The buffer that holds `time`: the subclass' estimate, moved until timestamp(n) <= time <
// timestamp(n + 1) on the integer time line the buffers are stamped with (a rate that does not
// divide a second leaves the rounded estimate one off near buffer edges).
guint64 index_holding (NmbTimelineSrc *src, NmbClockTime time)
{
  auto *klass = NMB_TIMELINE_SRC_GET_CLASS (src);
  guint64 n = klass->index_at ? klass->index_at (src, time) : default_index_at (src, time);
  while (n > 0) {
    NmbClockTime start = timestamp_of (src, n);
    if (NMB_CLOCK_TIME_IS_VALID (start) && start <= time)
      break;
    --n;
  }
  for (;;) {
    NmbClockTime next = timestamp_of (src, n + 1);
    if (!NMB_CLOCK_TIME_IS_VALID (next) || next > time || n == G_MAXUINT64 - 1)
      break;
    ++n;
  }
  return n;
}

// Controlled properties follow the stream time of the buffer about to be made; a buffer that
// starts before the segment (the first one after a seek) counts from the segment's start, where
// it is clipped.
void sync_controlled_values (NmbTimelineSrc *src, NmbClockTime pts)
{
  if (!NMB_CLOCK_TIME_IS_VALID (pts) || !nmb_object_has_active_control_bindings (NMB_OBJECT (src)))
    return;
  const NmbSegment *segment = &NMB_BASE_SRC (src)->segment;
  if (segment->format != NMB_FORMAT_TIME)
    return;
  NmbClockTime stream_time = nmb_segment_to_stream_time (segment, NMB_FORMAT_TIME, MAX (pts, segment->start));
  if (NMB_CLOCK_TIME_IS_VALID (stream_time))
    nmb_object_sync_values (NMB_OBJECT (src), stream_time);
}

// A live source's buffer exists once the clock has passed its end.
NmbFlowReturn wait_for_end (NmbTimelineSrc *src, NmbClockTime pts, NmbClockTime duration)
{
  auto *priv = src->priv;
  auto *base = NMB_BASE_SRC (src);
  NmbClock *clock = nmb_element_get_clock (NMB_ELEMENT (src));
  if (!clock)
    return NMB_FLOW_OK;
  NmbClockTime running = nmb_segment_to_running_time (&base->segment, NMB_FORMAT_TIME, pts);
  if (!NMB_CLOCK_TIME_IS_VALID (running)) {
    nmb_object_unref (clock);
    return NMB_FLOW_OK;
  }
  NmbClockTime at =
      nmb_element_get_base_time (NMB_ELEMENT (src)) + running + (NMB_CLOCK_TIME_IS_VALID (duration) ? duration : 0);
  NmbClockID id = nmb_clock_new_single_shot_id (clock, at);
  nmb_object_unref (clock);
  {
    std::lock_guard guard (priv->lock);
    if (priv->flushing) {
      nmb_clock_id_unref (id);
      return NMB_FLOW_FLUSHING;
    }
    priv->clock_id = id;
  }
  // Unscheduled by a pause: the buffer goes on and waits in the sink's preroll instead.
  nmb_clock_id_wait (id, nullptr);
  bool flushing;
  {
    std::lock_guard guard (priv->lock);
    priv->clock_id = nullptr;
    flushing = priv->flushing;
  }
  nmb_clock_id_unref (id);
  return flushing ? NMB_FLOW_FLUSHING : NMB_FLOW_OK;
}

NmbFlowReturn timeline_create (NmbPushSrc *push, NmbBuffer **buffer)
{
  auto *src = NMB_TIMELINE_SRC (push);
  auto *priv = src->priv;
  auto *klass = NMB_TIMELINE_SRC_GET_CLASS (src);
  guint64 n = priv->next_index;
  NmbClockTime pts = timestamp_of (src, n);
  NmbClockTime duration = NMB_CLOCK_TIME_NONE;
  if (NMB_CLOCK_TIME_IS_VALID (pts)) {
    NmbClockTime next = timestamp_of (src, n + 1);
    if (NMB_CLOCK_TIME_IS_VALID (next) && next >= pts)
      duration = next - pts;
  }
  if (priv->is_live && NMB_CLOCK_TIME_IS_VALID (pts)) {
    NmbFlowReturn ret = wait_for_end (src, pts, duration);
    if (ret != NMB_FLOW_OK)
      return ret;
  }
  sync_controlled_values (src, pts);
  NmbBuffer *made = nullptr;
  NmbFlowReturn ret = klass->fill ? klass->fill (src, n, &made) : NMB_FLOW_NOT_SUPPORTED;
  if (ret != NMB_FLOW_OK) {
    if (made)
      nmb_buffer_unref (made);
    return ret;
  }
  if (!made)
    return NMB_FLOW_ERROR;
  NMB_BUFFER_PTS (made) = pts;
  NMB_BUFFER_DTS (made) = NMB_CLOCK_TIME_NONE;
  NMB_BUFFER_DURATION (made) = duration;
  if (!NMB_BUFFER_OFFSET_IS_VALID (made)) {
    NMB_BUFFER_OFFSET (made) = n;
    NMB_BUFFER_OFFSET_END (made) = n + 1;
  }
  priv->next_index = n + 1;
  {
    std::lock_guard guard (priv->lock);
    priv->last_pts = pts;
    nmb_segment_copy_into (&NMB_BASE_SRC (src)->segment, &priv->segment);
  }
  *buffer = made;
  return NMB_FLOW_OK;
}

gboolean timeline_start (NmbBaseSrc *base)
{
  auto *priv = NMB_TIMELINE_SRC (base)->priv;
  priv->next_index = 0;
  std::lock_guard guard (priv->lock);
  priv->last_pts = NMB_CLOCK_TIME_NONE;
  nmb_segment_init (&priv->segment, NMB_FORMAT_TIME);
  priv->flushing = false;
  return TRUE;
}

// What the element's "src" template allows. The pad itself may lack the template: it is made
// while only the base classes are initialised.
NmbCaps *timeline_get_caps (NmbBaseSrc *base, NmbCaps *filter)
{
  NmbPadTemplate *templ = nmb_element_class_get_pad_template (NMB_ELEMENT_GET_CLASS (base), "src");
  NmbCaps *caps = templ ? nmb_pad_template_get_caps (templ) : nmb_caps_new_any ();
  if (!filter)
    return caps;
  NmbCaps *result = nmb_caps_intersect (filter, caps);
  nmb_caps_unref (caps);
  return result;
}

gboolean timeline_is_seekable (NmbBaseSrc *base)
{
  auto *src = NMB_TIMELINE_SRC (base);
  return !src->priv->is_live && has_timeline (src);
}

gboolean timeline_do_seek (NmbBaseSrc *base, NmbSegment *segment)
{
  auto *src = NMB_TIMELINE_SRC (base);
  auto *priv = src->priv;
  // Buffers are made forwards only.
  if (segment->format != NMB_FORMAT_TIME || segment->rate < 0.0 || !has_timeline (src))
    return FALSE;
  priv->next_index = index_holding (src, segment->start);
  segment->position = segment->start;
  // "num-buffers" is the length of the stream, not a count of what goes out: after a seek the
  // stream still ends with buffer num-buffers - 1, where the reported duration ends.
  NMB_OBJECT_LOCK (src);
  if (base->num_buffers >= 0)
    base->num_buffers_left =
        priv->next_index < (guint64)base->num_buffers ? base->num_buffers - (gint)priv->next_index : 0;
  NMB_OBJECT_UNLOCK (src);
  std::lock_guard guard (priv->lock);
  priv->last_pts = NMB_CLOCK_TIME_NONE;
  nmb_segment_copy_into (segment, &priv->segment);
  return TRUE;
}

gboolean timeline_unlock (NmbBaseSrc *base)
{
  auto *priv = NMB_TIMELINE_SRC (base)->priv;
  std::lock_guard guard (priv->lock);
  priv->flushing = true;
  if (priv->clock_id)
    nmb_clock_id_unschedule (priv->clock_id);
  return TRUE;
}

gboolean timeline_unlock_stop (NmbBaseSrc *base)
{
  auto *priv = NMB_TIMELINE_SRC (base)->priv;
  std::lock_guard guard (priv->lock);
  priv->flushing = false;
  return TRUE;
}

// Position, duration and latency follow the time line; the rest is the base source's.
gboolean timeline_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  auto *src = NMB_TIMELINE_SRC (parent);
  auto *priv = src->priv;
  auto *base = NMB_BASE_SRC (src);
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_POSITION: {
      NmbFormat format;
      nmb_query_parse_position (query, &format, nullptr);
      if (format != NMB_FORMAT_TIME)
        break;
      // The start of what went out last, within its segment: a paused pipeline shows the
      // picture at that time, and the first buffer after a seek counts from the seek position.
      NmbClockTime position;
      {
        std::lock_guard guard (priv->lock);
        position = NMB_CLOCK_TIME_IS_VALID (priv->last_pts)
                       ? nmb_segment_to_stream_time (&priv->segment, NMB_FORMAT_TIME,
                                                     MAX (priv->last_pts, priv->segment.start))
                       : priv->segment.time;
      }
      nmb_query_set_position (query, NMB_FORMAT_TIME,
                              NMB_CLOCK_TIME_IS_VALID (position) ? static_cast<gint64> (position) : -1);
      return TRUE;
    }
    case NMB_QUERY_DURATION: {
      NmbFormat format;
      nmb_query_parse_duration (query, &format, nullptr);
      if (format != NMB_FORMAT_TIME)
        break;
      NMB_OBJECT_LOCK (src);
      gint num_buffers = base->num_buffers;
      NMB_OBJECT_UNLOCK (src);
      NmbClockTime total = num_buffers >= 0 && has_timeline (src)
                               ? timestamp_of (src, static_cast<guint64> (num_buffers))
                               : NMB_CLOCK_TIME_NONE;
      if (!NMB_CLOCK_TIME_IS_VALID (total))
        return FALSE;
      nmb_query_set_duration (query, NMB_FORMAT_TIME, static_cast<gint64> (total));
      return TRUE;
    }
    case NMB_QUERY_LATENCY:
      if (priv->is_live) {
        // A buffer goes out once its whole duration has been captured.
        NmbClockTime duration = has_timeline (src) ? timestamp_of (src, 1) : 0;
        nmb_query_set_latency (query, TRUE, duration, duration);
      } else {
        nmb_query_set_latency (query, FALSE, 0, NMB_CLOCK_TIME_NONE);
      }
      return TRUE;
    default:
      break;
  }
  return priv->base_query ? priv->base_query (pad, parent, query) : nmb_pad_query_default (pad, parent, query);
}

NmbStateChangeReturn timeline_change_state (NmbElement *element, NmbStateChange transition)
{
  auto *priv = NMB_TIMELINE_SRC (element)->priv;
  if (transition == NMB_STATE_CHANGE_PLAYING_TO_PAUSED) {
    std::lock_guard guard (priv->lock);
    if (priv->clock_id)
      nmb_clock_id_unschedule (priv->clock_id);
  }
  return NMB_ELEMENT_CLASS (nmb_timeline_src_parent_class)->change_state (element, transition);
}

void timeline_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  auto *src = NMB_TIMELINE_SRC (object);
  if (id == PROP_IS_LIVE) {
    src->priv->is_live = g_value_get_boolean (value);
    nmb_base_src_set_live (NMB_BASE_SRC (src), g_value_get_boolean (value));
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

void timeline_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  if (id == PROP_IS_LIVE)
    g_value_set_boolean (value, NMB_TIMELINE_SRC (object)->priv->is_live);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
}

void timeline_finalize (GObject *object)
{
  NMB_TIMELINE_SRC (object)->priv->~NmbTimelineSrcPrivate ();
  G_OBJECT_CLASS (nmb_timeline_src_parent_class)->finalize (object);
}

} // namespace

static void nmb_timeline_src_class_init (NmbTimelineSrcClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = timeline_set_property;
  object_class->get_property = timeline_get_property;
  object_class->finalize = timeline_finalize;
  g_object_class_install_property (
      object_class, PROP_IS_LIVE,
      g_param_spec_boolean ("is-live", "Is Live", "Whether to act as a live source", FALSE,
                            static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  NMB_ELEMENT_CLASS (klass)->change_state = timeline_change_state;
  auto *base_class = NMB_BASE_SRC_CLASS (klass);
  base_class->get_caps = timeline_get_caps;
  base_class->start = timeline_start;
  base_class->is_seekable = timeline_is_seekable;
  base_class->do_seek = timeline_do_seek;
  base_class->unlock = timeline_unlock;
  base_class->unlock_stop = timeline_unlock_stop;
  NMB_PUSH_SRC_CLASS (klass)->create = timeline_create;
  klass->index_at = default_index_at;
}

static void nmb_timeline_src_init (NmbTimelineSrc *src)
{
  src->priv = static_cast<NmbTimelineSrcPrivate *> (nmb_timeline_src_get_instance_private (src));
  new (src->priv) NmbTimelineSrcPrivate ();
  nmb_segment_init (&src->priv->segment, NMB_FORMAT_TIME);
  auto *base = NMB_BASE_SRC (src);
  nmb_base_src_set_format (base, NMB_FORMAT_TIME);
  NMB_OBJECT_LOCK (base->srcpad);
  src->priv->base_query = base->srcpad->queryfunc;
  NMB_OBJECT_UNLOCK (base->srcpad);
  nmb_pad_set_query_function_full (base->srcpad, timeline_query, nullptr, nullptr);
}
