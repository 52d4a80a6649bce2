// "faultinjector": a pass-through element whose switches break the rules on purpose, one at a
// time, so that every check watching a pipeline can be made to fire:
//   drop-discont            clears DISCONT from every buffer
//   buffer-before-segment   pushes one buffer before the first segment
//   buffer-after-eos        pushes one buffer after EOS
//   error-without-message   returns ERROR from the first buffer without posting anything
//   seqnum-mode             "keep", "zero" (seqnum 0) or "wrong" (a fresh seqnum) on segment,
//                           EOS and flush events
//   duplicate-caps          sends every caps event twice
//   caps-drop-field         removes that field from caps events
//   caps-set-fields         sets these fields ("width=(string)wide, height=7") in caps events
//   segment-time-offset     adds ns to every segment's time
//   segment-start-offset    adds ns to every segment's start (the segment no longer matches the
//                           one received; earlier buffers fall outside it)
//   timestamp-offset        adds ns to every buffer's time stamp (can leave the received range)
//   change-width-after      after that many buffers, sends caps with the width plus 2
//   no-caps-proxy           answers caps queries with its template instead of asking its peer
//   event-order             "keep"; "late": after the first buffer a serialized event arrives and
//                           is held back past the next two buffers; "swapped": two serialized
//                           events arrive after the first buffer and leave in reverse order
//   bad-flush               "none"; "stop-only": a FLUSH_STOP with no FLUSH_START before EOS;
//                           "double-start": two FLUSH_STARTs, then the FLUSH_STOP, before EOS
//   pull-mode               pulls its input from upstream in a task of its own sink pad (a
//                           source that serves byte ranges) instead of being pushed to
//   pull-from-foreign-thread pull-mode, with the first range pulled from a thread of its own
//                           while the pad's task runs
//   flow-return             returned from every chain call instead of the push's result
//                           (0 = pass the real result through; a forced OK needs force-flow-return)
//   post-warning/post-error posts a WARNING / ERROR on the first buffer
//   fail-state-change       refuses that transition ("READY_TO_PAUSED" or "READY->PAUSED", ...)
//   buffering               posts BUFFERING 0, 50, 100 per cent on the first buffer
//
// "codecfaultinjector" is the same element classed as a codec (a demuxer and a decoder at once)
// with raw video and audio pads, for the checks that only watch codecs: what a decoder's output
// keeps of its input, and the flow return a demuxer gives upstream.
#include "elements.h"

#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/element.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/flow.h>
#include <nmb/message.h>
#include <nmb/query.h>
#include <nmb/streamid.h>
#include <nmb/structure.h>
#include <nmb/utils.h>

#include <string>
#include <thread>
#include <vector>

enum { SEQNUM_KEEP, SEQNUM_ZERO, SEQNUM_WRONG };
enum { ORDER_KEEP, ORDER_LATE, ORDER_SWAPPED };
enum { FLUSH_NONE, FLUSH_STOP_ONLY, FLUSH_DOUBLE_START };

struct NmbFaultInjector {
  NmbElement parent;
  NmbPad *sinkpad;
  NmbPad *srcpad;

  // Switches (set before streaming).
  gboolean drop_discont, buffer_before_segment, buffer_after_eos, error_without_message;
  gint seqnum_mode;
  gboolean duplicate_caps;
  gchar *caps_drop_field;
  gchar *caps_set_fields;
  NmbStructure *fields_to_set; // caps_set_fields read, or NULL
  guint64 segment_time_offset, segment_start_offset;
  gint64 timestamp_offset;
  gint change_width_after;
  gboolean no_caps_proxy;
  gint event_order, bad_flush;
  gboolean pull_mode, pull_from_foreign_thread;
  gint flow_return;
  gboolean force_flow_return;
  gboolean post_warning, post_error;
  gchar *fail_state_change;
  gboolean buffering;

  // Streaming state (with the sink pad's stream lock).
  guint64 buffers;
  gboolean seen_segment, sent_early_buffer;
  NmbCaps *last_caps;
  // Events held back by event-order, and the buffers still to go out before them.
  std::vector<NmbEvent *> *held;
  gint held_for;
  // Pull mode: where the next range starts, and whether the stream's first events went out.
  guint64 pull_offset;
  gboolean pull_started, foreign_pull_done;
  guint32 pull_seqnum;
};
struct NmbFaultInjectorClass {
  NmbElementClass parent_class;
};

G_DEFINE_TYPE (NmbFaultInjector, nmb_fault_injector, NMB_TYPE_ELEMENT)
#define FAULT(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), nmb_fault_injector_get_type (), NmbFaultInjector))

enum {
  PROP_0,
  PROP_DROP_DISCONT,
  PROP_BUFFER_BEFORE_SEGMENT,
  PROP_BUFFER_AFTER_EOS,
  PROP_ERROR_WITHOUT_MESSAGE,
  PROP_SEQNUM_MODE,
  PROP_DUPLICATE_CAPS,
  PROP_CAPS_DROP_FIELD,
  PROP_SEGMENT_TIME_OFFSET,
  PROP_TIMESTAMP_OFFSET,
  PROP_CHANGE_WIDTH_AFTER,
  PROP_NO_CAPS_PROXY,
  PROP_PULL_FROM_FOREIGN_THREAD,
  PROP_FLOW_RETURN,
  PROP_FORCE_FLOW_RETURN,
  PROP_POST_WARNING,
  PROP_POST_ERROR,
  PROP_FAIL_STATE_CHANGE,
  PROP_BUFFERING,
  PROP_CAPS_SET_FIELDS,
  PROP_SEGMENT_START_OFFSET,
  PROP_EVENT_ORDER,
  PROP_BAD_FLUSH,
  PROP_PULL_MODE
};

static NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");
static NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");

// What the pull mode reads at a time.
constexpr guint kPullSize = 4096;

static GType seqnum_mode_get_type ()
{
  static const GEnumValue values[] = {{SEQNUM_KEEP, "Keep", "keep"},
                                      {SEQNUM_ZERO, "Zero", "zero"},
                                      {SEQNUM_WRONG, "Wrong", "wrong"},
                                      {0, nullptr, nullptr}};
  static const GType type = g_enum_register_static ("NmbFaultInjectorSeqnumMode", values);
  return type;
}

static GType event_order_get_type ()
{
  static const GEnumValue values[] = {{ORDER_KEEP, "Keep", "keep"},
                                      {ORDER_LATE, "Late", "late"},
                                      {ORDER_SWAPPED, "Swapped", "swapped"},
                                      {0, nullptr, nullptr}};
  static const GType type = g_enum_register_static ("NmbFaultInjectorEventOrder", values);
  return type;
}

static GType bad_flush_get_type ()
{
  static const GEnumValue values[] = {{FLUSH_NONE, "None", "none"},
                                      {FLUSH_STOP_ONLY, "Stop only", "stop-only"},
                                      {FLUSH_DOUBLE_START, "Double start", "double-start"},
                                      {0, nullptr, nullptr}};
  static const GType type = g_enum_register_static ("NmbFaultInjectorBadFlush", values);
  return type;
}

static bool pulls (NmbFaultInjector *self)
{
  return self->pull_mode || self->pull_from_foreign_thread;
}

static NmbEvent *rewrite_seqnum (NmbFaultInjector *self, NmbEvent *event)
{
  if (self->seqnum_mode == SEQNUM_KEEP)
    return event;
  NmbEvent *copy = nmb_event_copy (event);
  nmb_event_unref (event);
  // Setting seqnum 0 is refused by the setter: the field is written directly on purpose.
  if (self->seqnum_mode == SEQNUM_ZERO)
    copy->seqnum = 0;
  else
    nmb_event_set_seqnum (copy, nmb_util_seqnum_next ());
  return copy;
}

// Pads refuse data after EOS before anyone sees it, so the buffer goes straight to the peer's
// chain slot: the slot (and whoever wrapped it to watch the stream) receives data after EOS.
static void chain_past_eos (NmbFaultInjector *self)
{
  NmbPad *peer = nmb_pad_get_peer (self->srcpad);
  if (!peer)
    return;
  NMB_OBJECT_LOCK (peer);
  NmbPadChainFunction chain = peer->chainfunc;
  NmbObject *parent = NMB_OBJECT_PARENT (peer) ? NMB_OBJECT (nmb_object_ref (NMB_OBJECT_PARENT (peer))) : nullptr;
  NMB_OBJECT_UNLOCK (peer);
  if (chain) {
    NMB_PAD_STREAM_LOCK (peer);
    chain (peer, parent, nmb_buffer_new ());
    NMB_PAD_STREAM_UNLOCK (peer);
  }
  if (parent)
    nmb_object_unref (parent);
  nmb_object_unref (peer);
}

// The transition as "READY_TO_PAUSED", the spelling of the switch.
static std::string transition_name (NmbStateChange transition)
{
  return std::string (nmb_element_state_get_name (NMB_STATE_TRANSITION_CURRENT (transition))) + "_TO_" +
         nmb_element_state_get_name (NMB_STATE_TRANSITION_NEXT (transition));
}

static void post_first_buffer_messages (NmbFaultInjector *self)
{
  auto *element = NMB_ELEMENT (self);
  if (self->post_warning)
    nmb_element_message_full (element, NMB_MESSAGE_WARNING, NMB_CORE_ERROR, NMB_CORE_ERROR_FAILED,
                              g_strdup ("Injected warning"), g_strdup ("faultinjector post-warning=true"), __FILE__,
                              G_STRFUNC, __LINE__);
  if (self->post_error)
    nmb_element_message_full (element, NMB_MESSAGE_ERROR, NMB_CORE_ERROR, NMB_CORE_ERROR_FAILED,
                              g_strdup ("Injected error"), g_strdup ("faultinjector post-error=true"), __FILE__,
                              G_STRFUNC, __LINE__);
  if (self->buffering)
    for (gint percent : {0, 50, 100})
      nmb_element_post_message (element, nmb_message_new_buffering (NMB_OBJECT (self), percent));
}

// The serialized events event-order makes arrive: names that nothing else uses.
static bool is_marker (NmbEvent *event)
{
  const NmbStructure *s = nmb_event_get_structure (event);
  return s && g_str_has_prefix (nmb_structure_get_name (s), "faultinjector-");
}

static NmbEvent *new_marker (NmbEventType type, const char *name)
{
  return nmb_event_new_custom (type, nmb_structure_new_empty (name));
}

// The events event-order makes arrive come in through the sink pad, as if from upstream, so
// whoever watches that pad sees them arrive after the buffer just taken. Two serialized events of
// different types: a watcher pairing events by type could not tell two of one type apart.
static void send_markers (NmbFaultInjector *self)
{
  if (self->event_order == ORDER_LATE) {
    nmb_pad_send_event (self->sinkpad, new_marker (NMB_EVENT_CUSTOM_DOWNSTREAM, "faultinjector-late"));
  } else if (self->event_order == ORDER_SWAPPED) {
    nmb_pad_send_event (self->sinkpad, new_marker (NMB_EVENT_CUSTOM_DOWNSTREAM, "faultinjector-first"));
    nmb_pad_send_event (self->sinkpad, new_marker (NMB_EVENT_CUSTOM_BOTH, "faultinjector-second"));
  }
}

static void drop_held (NmbFaultInjector *self)
{
  for (NmbEvent *event : *self->held)
    nmb_event_unref (event);
  self->held->clear ();
  self->held_for = 0;
}

static void release_held (NmbFaultInjector *self)
{
  std::vector<NmbEvent *> held;
  held.swap (*self->held);
  for (NmbEvent *event : held)
    nmb_pad_push_event (self->srcpad, event);
}

// Takes a marker of event-order: "late" holds it until two more buffers went out, "swapped"
// sends the pair back in reverse order.
static gboolean hold_marker (NmbFaultInjector *self, NmbEvent *event)
{
  self->held->push_back (event);
  if (self->event_order == ORDER_LATE) {
    self->held_for = 2;
  } else if (self->held->size () == 2) {
    std::swap ((*self->held)[0], (*self->held)[1]);
    release_held (self);
  }
  return TRUE;
}

static NmbFlowReturn fault_chain (NmbPad *, NmbObject *parent, NmbBuffer *buffer)
{
  auto *self = FAULT (parent);
  guint64 n = ++self->buffers;
  if (n == 1)
    post_first_buffer_messages (self);
  if (self->error_without_message) {
    nmb_buffer_unref (buffer);
    return NMB_FLOW_ERROR;
  }
  if (self->drop_discont || self->timestamp_offset) {
    buffer = NMB_BUFFER_CAST (nmb_mini_object_make_writable (NMB_MINI_OBJECT_CAST (buffer)));
    if (self->drop_discont)
      NMB_BUFFER_FLAG_UNSET (buffer, NMB_BUFFER_FLAG_DISCONT);
    if (self->timestamp_offset && NMB_BUFFER_PTS_IS_VALID (buffer))
      NMB_BUFFER_PTS (buffer) = (NmbClockTime)((gint64)NMB_BUFFER_PTS (buffer) + self->timestamp_offset);
  }
  if (self->change_width_after > 0 && n == (guint64)self->change_width_after + 1 && self->last_caps) {
    NmbCaps *caps = nmb_caps_copy (self->last_caps);
    NmbStructure *s = nmb_caps_get_structure (caps, 0);
    gint width = 0;
    if (nmb_structure_get_int (s, "width", &width))
      nmb_structure_set (s, "width", G_TYPE_INT, width + 2, nullptr);
    nmb_pad_push_event (self->srcpad, nmb_event_new_caps (caps));
    nmb_caps_unref (caps);
  }
  NmbFlowReturn ret = nmb_pad_push (self->srcpad, buffer);
  if (!self->held->empty () && self->held_for > 0 && --self->held_for == 0)
    release_held (self);
  if (n == 1)
    send_markers (self);
  if (self->force_flow_return || self->flow_return != 0)
    return (NmbFlowReturn)self->flow_return;
  return ret;
}

static void push_flush (NmbFaultInjector *self, NmbEvent *flush, guint32 seqnum)
{
  nmb_event_set_seqnum (flush, seqnum);
  nmb_pad_push_event (self->srcpad, flush);
}

// bad-flush, just before EOS: flush events no seek asked for. They carry the EOS's seqnum, so the
// end of the stream still matches what comes before it.
static void push_bad_flush (NmbFaultInjector *self, NmbEvent *eos)
{
  guint32 seqnum = nmb_event_get_seqnum (eos);
  if (self->bad_flush == FLUSH_DOUBLE_START) {
    push_flush (self, nmb_event_new_flush_start (), seqnum);
    push_flush (self, nmb_event_new_flush_start (), seqnum);
  }
  if (self->bad_flush != FLUSH_NONE)
    push_flush (self, nmb_event_new_flush_stop (TRUE), seqnum);
}

static NmbEvent *rewrite_caps (NmbFaultInjector *self, NmbEvent *event, NmbCaps *caps)
{
  if (!caps || (!self->caps_drop_field && !self->fields_to_set))
    return event;
  NmbCaps *copy = nmb_caps_copy (caps);
  for (guint i = 0; i < nmb_caps_get_size (copy); ++i) {
    NmbStructure *s = nmb_caps_get_structure (copy, i);
    if (self->caps_drop_field)
      nmb_structure_remove_field (s, self->caps_drop_field);
    for (gint f = 0; self->fields_to_set && f < nmb_structure_n_fields (self->fields_to_set); ++f) {
      const gchar *name = nmb_structure_nth_field_name (self->fields_to_set, f);
      nmb_structure_set_value (s, name, nmb_structure_get_value (self->fields_to_set, name));
    }
  }
  NmbEvent *rewritten = nmb_event_new_caps (copy);
  nmb_event_set_seqnum (rewritten, nmb_event_get_seqnum (event));
  nmb_caps_unref (copy);
  nmb_event_unref (event);
  return rewritten;
}

static NmbEvent *rewrite_segment (NmbFaultInjector *self, NmbEvent *event)
{
  if (!self->segment_time_offset && !self->segment_start_offset)
    return event;
  NmbSegment segment;
  nmb_event_copy_segment (event, &segment);
  segment.time += self->segment_time_offset;
  segment.start += self->segment_start_offset;
  if (segment.position < segment.start)
    segment.position = segment.start;
  NmbEvent *shifted = nmb_event_new_segment (&segment);
  nmb_event_set_seqnum (shifted, nmb_event_get_seqnum (event));
  nmb_event_unref (event);
  return shifted;
}

static gboolean fault_sink_event (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  auto *self = FAULT (parent);
  switch (NMB_EVENT_TYPE (event)) {
    case NMB_EVENT_CAPS: {
      NmbCaps *caps = nullptr;
      nmb_event_parse_caps (event, &caps);
      nmb_caps_replace (&self->last_caps, caps);
      event = rewrite_caps (self, event, caps);
      if (self->buffer_before_segment && !self->seen_segment && !self->sent_early_buffer) {
        // The caps go out first so the early buffer is typed, then the buffer, then the segment.
        gboolean ok = nmb_pad_push_event (self->srcpad, event);
        self->sent_early_buffer = TRUE;
        nmb_pad_push (self->srcpad, nmb_buffer_new ());
        return ok;
      }
      if (self->duplicate_caps) {
        nmb_pad_push_event (self->srcpad, nmb_event_ref (event));
        // The pad would not send equal caps again: the copy goes straight to the peer.
        NmbPad *peer = nmb_pad_get_peer (self->srcpad);
        gboolean ok = peer ? nmb_pad_send_event (peer, event) : (nmb_event_unref (event), FALSE);
        if (peer)
          nmb_object_unref (peer);
        return ok;
      }
      break;
    }
    case NMB_EVENT_SEGMENT:
      self->seen_segment = TRUE;
      event = rewrite_seqnum (self, rewrite_segment (self, event));
      break;
    case NMB_EVENT_EOS: {
      event = rewrite_seqnum (self, event);
      release_held (self);
      push_bad_flush (self, event);
      if (self->buffer_after_eos) {
        gboolean ok = nmb_pad_push_event (self->srcpad, event);
        chain_past_eos (self);
        return ok;
      }
      break;
    }
    case NMB_EVENT_FLUSH_START:
      event = rewrite_seqnum (self, event);
      break;
    case NMB_EVENT_FLUSH_STOP:
      self->buffers = 0;
      drop_held (self);
      event = rewrite_seqnum (self, event);
      break;
    case NMB_EVENT_CUSTOM_DOWNSTREAM:
    case NMB_EVENT_CUSTOM_BOTH:
      if (self->event_order != ORDER_KEEP && is_marker (event))
        return hold_marker (self, event);
      break;
    default:
      break;
  }
  return nmb_pad_event_default (pad, parent, event);
}

// Upstream, seeks cannot reach a source that is being pulled from: they are refused.
static gboolean fault_src_event (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEEK && pulls (FAULT (parent))) {
    nmb_event_unref (event);
    return FALSE;
  }
  return nmb_pad_event_default (pad, parent, event);
}

static gboolean fault_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  auto *self = FAULT (parent);
  if (NMB_QUERY_TYPE (query) == NMB_QUERY_CAPS && self->no_caps_proxy) {
    NmbCaps *templ = nmb_pad_get_pad_template_caps (pad);
    nmb_query_set_caps_result (query, templ);
    nmb_caps_unref (templ);
    return TRUE;
  }
  return nmb_pad_query_default (pad, parent, query);
}

// Pull mode: the stream's first events, as a source would send them, through the same handling
// as events that arrive.
static void start_pulled_stream (NmbFaultInjector *self)
{
  gchar *id = nmb_pad_create_stream_id (self->srcpad, NMB_ELEMENT (self), nullptr);
  fault_sink_event (self->sinkpad, NMB_OBJECT (self), nmb_event_new_stream_start (id));
  g_free (id);
  NmbSegment segment;
  nmb_segment_init (&segment, NMB_FORMAT_BYTES);
  NmbEvent *event = nmb_event_new_segment (&segment);
  self->pull_seqnum = nmb_event_get_seqnum (event);
  fault_sink_event (self->sinkpad, NMB_OBJECT (self), event);
  self->pull_started = TRUE;
}

static NmbFlowReturn pull_next (NmbFaultInjector *self, NmbBuffer **buffer)
{
  if (!self->pull_from_foreign_thread || self->foreign_pull_done)
    return nmb_pad_pull_range (self->sinkpad, self->pull_offset, kPullSize, buffer);
  // The pad's task is running (this is it), and the range is pulled from elsewhere.
  self->foreign_pull_done = TRUE;
  NmbFlowReturn ret = NMB_FLOW_ERROR;
  std::thread ([&] { ret = nmb_pad_pull_range (self->sinkpad, self->pull_offset, kPullSize, buffer); }).join ();
  return ret;
}

// Stops the pull task on a flow return that ends the stream, as a source does.
static void pull_stop (NmbFaultInjector *self, NmbFlowReturn ret)
{
  nmb_pad_pause_task (self->sinkpad);
  if (ret == NMB_FLOW_FLUSHING)
    return;
  if (ret == NMB_FLOW_NOT_LINKED || ret <= NMB_FLOW_NOT_NEGOTIATED) {
    NmbStructure *details = nmb_structure_new ("details", "flow-return", G_TYPE_INT, (gint)ret, NULL);
    nmb_element_message_full_with_details (
        NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_STREAM_ERROR, NMB_STREAM_ERROR_FAILED,
        g_strdup ("Internal data stream error."),
        g_strdup_printf ("streaming stopped, reason %s (%d)", nmb_flow_get_name (ret), (gint)ret), __FILE__, G_STRFUNC,
        __LINE__, details);
  }
  NmbEvent *eos = nmb_event_new_eos ();
  nmb_event_set_seqnum (eos, self->pull_seqnum);
  fault_sink_event (self->sinkpad, NMB_OBJECT (self), eos);
}

static void pull_loop (gpointer data)
{
  auto *self = FAULT (data);
  if (!self->pull_started)
    start_pulled_stream (self);
  NmbBuffer *buffer = nullptr;
  NmbFlowReturn ret = pull_next (self, &buffer);
  if (ret == NMB_FLOW_OK && buffer) {
    self->pull_offset += nmb_buffer_get_size (buffer);
    if (self->buffers == 0)
      NMB_BUFFER_FLAG_SET (buffer = NMB_BUFFER_CAST (nmb_mini_object_make_writable (NMB_MINI_OBJECT_CAST (buffer))),
                           NMB_BUFFER_FLAG_DISCONT);
    ret = fault_chain (self->sinkpad, NMB_OBJECT (self), buffer);
  } else if (buffer) {
    nmb_buffer_unref (buffer);
  }
  if (ret != NMB_FLOW_OK)
    pull_stop (self, ret);
}

static gboolean fault_sink_activate_mode (NmbPad *pad, NmbObject *parent, NmbPadMode mode, gboolean active)
{
  auto *self = FAULT (parent);
  if (mode == NMB_PAD_MODE_PULL) {
    if (active) {
      self->pull_offset = 0;
      self->pull_started = self->foreign_pull_done = FALSE;
    } else {
      nmb_pad_stop_task (pad);
    }
  }
  return TRUE;
}

static gboolean fault_sink_activate (NmbPad *pad, NmbObject *parent)
{
  if (!pulls (FAULT (parent)))
    return nmb_pad_activate_mode (pad, NMB_PAD_MODE_PUSH, TRUE);
  // The task starts once the pad is active: earlier, its first pull would find it flushing.
  return nmb_pad_activate_mode (pad, NMB_PAD_MODE_PULL, TRUE) && nmb_pad_start_task (pad, pull_loop, parent, nullptr);
}

static NmbStateChangeReturn fault_change_state (NmbElement *element, NmbStateChange transition)
{
  auto *self = FAULT (element);
  // Either spelling names the transition: "READY_TO_PAUSED" or "READY->PAUSED".
  if (self->fail_state_change && (transition_name (transition) == self->fail_state_change ||
                                  g_strcmp0 (nmb_state_change_get_name (transition), self->fail_state_change) == 0))
    return NMB_STATE_CHANGE_FAILURE;
  if (transition == NMB_STATE_CHANGE_READY_TO_PAUSED) {
    if (self->caps_set_fields && !self->fields_to_set) {
      nmb_element_message_full (
          element, NMB_MESSAGE_ERROR, NMB_CORE_ERROR, NMB_CORE_ERROR_FAILED,
          g_strdup_printf ("caps-set-fields \"%s\" does not read as fields", self->caps_set_fields), nullptr, __FILE__,
          G_STRFUNC, __LINE__);
      return NMB_STATE_CHANGE_FAILURE;
    }
    self->buffers = 0;
    self->seen_segment = self->sent_early_buffer = FALSE;
  }
  NmbStateChangeReturn ret = NMB_ELEMENT_CLASS (nmb_fault_injector_parent_class)->change_state (element, transition);
  // The pads are inactive now: nothing streams any more.
  if (transition == NMB_STATE_CHANGE_PAUSED_TO_READY)
    drop_held (self);
  return ret;
}

// caps-set-fields: "width=(string)wide, height=7" reads as the fields of a structure.
static void set_fields_text (NmbFaultInjector *self, const gchar *text)
{
  g_free (self->caps_set_fields);
  if (self->fields_to_set)
    nmb_structure_free (self->fields_to_set);
  self->caps_set_fields = g_strdup (text);
  self->fields_to_set = nullptr;
  if (text && *text) {
    gchar *full = g_strconcat ("fields, ", text, nullptr);
    self->fields_to_set = nmb_structure_from_string (full, nullptr);
    g_free (full);
  }
}

#define BOOL_FIELD(ID, field)                                                                                          \
  case ID:                                                                                                             \
    self->field = g_value_get_boolean (value);                                                                         \
    break;

static void fault_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  auto *self = FAULT (object);
  switch (id) {
    BOOL_FIELD (PROP_DROP_DISCONT, drop_discont)
    BOOL_FIELD (PROP_BUFFER_BEFORE_SEGMENT, buffer_before_segment)
    BOOL_FIELD (PROP_BUFFER_AFTER_EOS, buffer_after_eos)
    BOOL_FIELD (PROP_ERROR_WITHOUT_MESSAGE, error_without_message)
    BOOL_FIELD (PROP_DUPLICATE_CAPS, duplicate_caps)
    BOOL_FIELD (PROP_NO_CAPS_PROXY, no_caps_proxy)
    BOOL_FIELD (PROP_PULL_FROM_FOREIGN_THREAD, pull_from_foreign_thread)
    BOOL_FIELD (PROP_PULL_MODE, pull_mode)
    BOOL_FIELD (PROP_FORCE_FLOW_RETURN, force_flow_return)
    BOOL_FIELD (PROP_POST_WARNING, post_warning)
    BOOL_FIELD (PROP_POST_ERROR, post_error)
    BOOL_FIELD (PROP_BUFFERING, buffering)
    case PROP_SEQNUM_MODE:
      self->seqnum_mode = g_value_get_enum (value);
      break;
    case PROP_EVENT_ORDER:
      self->event_order = g_value_get_enum (value);
      break;
    case PROP_BAD_FLUSH:
      self->bad_flush = g_value_get_enum (value);
      break;
    case PROP_CAPS_DROP_FIELD:
      g_free (self->caps_drop_field);
      self->caps_drop_field = g_value_dup_string (value);
      break;
    case PROP_CAPS_SET_FIELDS:
      set_fields_text (self, g_value_get_string (value));
      break;
    case PROP_SEGMENT_TIME_OFFSET:
      self->segment_time_offset = g_value_get_uint64 (value);
      break;
    case PROP_SEGMENT_START_OFFSET:
      self->segment_start_offset = g_value_get_uint64 (value);
      break;
    case PROP_TIMESTAMP_OFFSET:
      self->timestamp_offset = g_value_get_int64 (value);
      break;
    case PROP_CHANGE_WIDTH_AFTER:
      self->change_width_after = g_value_get_int (value);
      break;
    case PROP_FLOW_RETURN:
      self->flow_return = g_value_get_int (value);
      break;
    case PROP_FAIL_STATE_CHANGE:
      g_free (self->fail_state_change);
      self->fail_state_change = g_value_dup_string (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

#undef BOOL_FIELD
#define BOOL_FIELD(ID, field)                                                                                          \
  case ID:                                                                                                             \
    g_value_set_boolean (value, self->field);                                                                          \
    break;

static void fault_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *self = FAULT (object);
  switch (id) {
    BOOL_FIELD (PROP_DROP_DISCONT, drop_discont)
    BOOL_FIELD (PROP_BUFFER_BEFORE_SEGMENT, buffer_before_segment)
    BOOL_FIELD (PROP_BUFFER_AFTER_EOS, buffer_after_eos)
    BOOL_FIELD (PROP_ERROR_WITHOUT_MESSAGE, error_without_message)
    BOOL_FIELD (PROP_DUPLICATE_CAPS, duplicate_caps)
    BOOL_FIELD (PROP_NO_CAPS_PROXY, no_caps_proxy)
    BOOL_FIELD (PROP_PULL_FROM_FOREIGN_THREAD, pull_from_foreign_thread)
    BOOL_FIELD (PROP_PULL_MODE, pull_mode)
    BOOL_FIELD (PROP_FORCE_FLOW_RETURN, force_flow_return)
    BOOL_FIELD (PROP_POST_WARNING, post_warning)
    BOOL_FIELD (PROP_POST_ERROR, post_error)
    BOOL_FIELD (PROP_BUFFERING, buffering)
    case PROP_SEQNUM_MODE:
      g_value_set_enum (value, self->seqnum_mode);
      break;
    case PROP_EVENT_ORDER:
      g_value_set_enum (value, self->event_order);
      break;
    case PROP_BAD_FLUSH:
      g_value_set_enum (value, self->bad_flush);
      break;
    case PROP_CAPS_DROP_FIELD:
      g_value_set_string (value, self->caps_drop_field);
      break;
    case PROP_CAPS_SET_FIELDS:
      g_value_set_string (value, self->caps_set_fields);
      break;
    case PROP_SEGMENT_TIME_OFFSET:
      g_value_set_uint64 (value, self->segment_time_offset);
      break;
    case PROP_SEGMENT_START_OFFSET:
      g_value_set_uint64 (value, self->segment_start_offset);
      break;
    case PROP_TIMESTAMP_OFFSET:
      g_value_set_int64 (value, self->timestamp_offset);
      break;
    case PROP_CHANGE_WIDTH_AFTER:
      g_value_set_int (value, self->change_width_after);
      break;
    case PROP_FLOW_RETURN:
      g_value_set_int (value, self->flow_return);
      break;
    case PROP_FAIL_STATE_CHANGE:
      g_value_set_string (value, self->fail_state_change);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}
#undef BOOL_FIELD

static void fault_finalize (GObject *object)
{
  auto *self = FAULT (object);
  g_free (self->caps_drop_field);
  set_fields_text (self, nullptr);
  g_free (self->fail_state_change);
  if (self->last_caps)
    nmb_caps_unref (self->last_caps);
  drop_held (self);
  delete self->held;
  G_OBJECT_CLASS (nmb_fault_injector_parent_class)->finalize (object);
}

// The pads follow the templates of the class being made: the codec variant's are its own.
static void fault_constructed (GObject *object)
{
  auto *self = FAULT (object);
  auto *klass = NMB_ELEMENT_GET_CLASS (self);
  self->sinkpad = nmb_pad_new_from_template (nmb_element_class_get_pad_template (klass, "sink"), "sink");
  nmb_pad_set_chain_function_full (self->sinkpad, fault_chain, nullptr, nullptr);
  nmb_pad_set_event_function_full (self->sinkpad, fault_sink_event, nullptr, nullptr);
  nmb_pad_set_query_function_full (self->sinkpad, fault_query, nullptr, nullptr);
  nmb_pad_set_activate_function_full (self->sinkpad, fault_sink_activate, nullptr, nullptr);
  nmb_pad_set_activatemode_function_full (self->sinkpad, fault_sink_activate_mode, nullptr, nullptr);
  NMB_OBJECT_FLAG_SET (self->sinkpad, NMB_PAD_FLAG_PROXY_ALLOCATION);
  nmb_element_add_pad (NMB_ELEMENT (self), self->sinkpad);
  self->srcpad = nmb_pad_new_from_template (nmb_element_class_get_pad_template (klass, "src"), "src");
  nmb_pad_set_event_function_full (self->srcpad, fault_src_event, nullptr, nullptr);
  nmb_pad_set_query_function_full (self->srcpad, fault_query, nullptr, nullptr);
  NMB_OBJECT_FLAG_SET (self->srcpad, NMB_PAD_FLAG_PROXY_ALLOCATION);
  nmb_element_add_pad (NMB_ELEMENT (self), self->srcpad);
  G_OBJECT_CLASS (nmb_fault_injector_parent_class)->constructed (object);
}

static void install_bool (GObjectClass *klass, guint id, const char *name, const char *blurb)
{
  g_object_class_install_property (
      klass, id,
      g_param_spec_boolean (name, name, blurb, FALSE,
                            static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

static void install_enum (GObjectClass *klass, guint id, const char *name, const char *blurb, GType type)
{
  g_object_class_install_property (
      klass, id,
      g_param_spec_enum (name, name, blurb, type, 0,
                         static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

static void nmb_fault_injector_class_init (NmbFaultInjectorClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = fault_set_property;
  object_class->get_property = fault_get_property;
  object_class->finalize = fault_finalize;
  object_class->constructed = fault_constructed;
  auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  install_bool (object_class, PROP_DROP_DISCONT, "drop-discont", "Clear DISCONT on every buffer");
  install_bool (object_class, PROP_BUFFER_BEFORE_SEGMENT, "buffer-before-segment",
                "Push a buffer before the first segment");
  install_bool (object_class, PROP_BUFFER_AFTER_EOS, "buffer-after-eos", "Push a buffer after EOS");
  install_bool (object_class, PROP_ERROR_WITHOUT_MESSAGE, "error-without-message",
                "Return ERROR without posting an error");
  install_enum (object_class, PROP_SEQNUM_MODE, "seqnum-mode", "Seqnum of segment, EOS and flush events",
                seqnum_mode_get_type ());
  install_bool (object_class, PROP_DUPLICATE_CAPS, "duplicate-caps", "Send every caps event twice");
  g_object_class_install_property (
      object_class, PROP_CAPS_DROP_FIELD,
      g_param_spec_string ("caps-drop-field", "Caps drop field", "Field removed from caps events", nullptr, flags));
  g_object_class_install_property (
      object_class, PROP_CAPS_SET_FIELDS,
      g_param_spec_string ("caps-set-fields", "Caps set fields",
                           "Fields set in caps events, as \"width=(string)wide, height=7\"", nullptr, flags));
  g_object_class_install_property (object_class, PROP_SEGMENT_TIME_OFFSET,
                                   g_param_spec_uint64 ("segment-time-offset", "Segment time offset",
                                                        "Nanoseconds added to every segment's time", 0, G_MAXUINT64, 0,
                                                        flags));
  g_object_class_install_property (object_class, PROP_SEGMENT_START_OFFSET,
                                   g_param_spec_uint64 ("segment-start-offset", "Segment start offset",
                                                        "Nanoseconds added to every segment's start", 0, G_MAXUINT64, 0,
                                                        flags));
  g_object_class_install_property (object_class, PROP_TIMESTAMP_OFFSET,
                                   g_param_spec_int64 ("timestamp-offset", "Timestamp offset",
                                                       "Nanoseconds added to every buffer's time stamp", G_MININT64,
                                                       G_MAXINT64, 0, flags));
  g_object_class_install_property (object_class, PROP_CHANGE_WIDTH_AFTER,
                                   g_param_spec_int ("change-width-after", "Change width after",
                                                     "Buffers after which the caps' width grows by 2 (0 = never)", 0,
                                                     G_MAXINT, 0, flags));
  install_bool (object_class, PROP_NO_CAPS_PROXY, "no-caps-proxy", "Answer caps queries with the template only");
  install_enum (object_class, PROP_EVENT_ORDER, "event-order",
                "Serialized events arriving after the first buffer: pushed in order, late or swapped",
                event_order_get_type ());
  install_enum (object_class, PROP_BAD_FLUSH, "bad-flush", "Flush events nobody asked for, before EOS",
                bad_flush_get_type ());
  install_bool (object_class, PROP_PULL_MODE, "pull-mode", "Pull from upstream in the sink pad's own task");
  install_bool (object_class, PROP_PULL_FROM_FOREIGN_THREAD, "pull-from-foreign-thread",
                "Pull mode, with the first range pulled from a thread of its own");
  g_object_class_install_property (object_class, PROP_FLOW_RETURN,
                                   g_param_spec_int ("flow-return", "Flow return",
                                                     "Flow return given upstream instead of the real one", -100, 100, 0,
                                                     flags));
  install_bool (object_class, PROP_FORCE_FLOW_RETURN, "force-flow-return", "Give flow-return even when it is OK (0)");
  install_bool (object_class, PROP_POST_WARNING, "post-warning", "Post a WARNING on the first buffer");
  install_bool (object_class, PROP_POST_ERROR, "post-error", "Post an ERROR on the first buffer");
  g_object_class_install_property (object_class, PROP_FAIL_STATE_CHANGE,
                                   g_param_spec_string ("fail-state-change", "Fail state change",
                                                        "Transition refused, as \"READY_TO_PAUSED\"", nullptr, flags));
  install_bool (object_class, PROP_BUFFERING, "buffering", "Post BUFFERING 0, 50 and 100 on the first buffer");
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  element_class->change_state = fault_change_state;
  nmb_element_class_set_metadata (element_class, "Fault injector", "Generic",
                                  "Passes data through, breaking rules on request", "The Nembra team");
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  nmb_element_class_add_static_pad_template (element_class, &src_template);
}

static void nmb_fault_injector_init (NmbFaultInjector *self)
{
  self->held = new std::vector<NmbEvent *> ();
}

// The codec variant.
struct NmbCodecFaultInjector {
  NmbFaultInjector parent;
};
struct NmbCodecFaultInjectorClass {
  NmbFaultInjectorClass parent_class;
};

G_DEFINE_TYPE (NmbCodecFaultInjector, nmb_codec_fault_injector, nmb_fault_injector_get_type ())

#define RAW_CAPS "video/x-raw; audio/x-raw"
static NmbStaticPadTemplate codec_sink_template =
    NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, RAW_CAPS);
static NmbStaticPadTemplate codec_src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, RAW_CAPS);

static void nmb_codec_fault_injector_class_init (NmbCodecFaultInjectorClass *klass)
{
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_set_metadata (element_class, "Codec fault injector", "Codec/Demuxer/Decoder",
                                  "Passes data through as a codec would, breaking rules on request", "The Nembra team");
  nmb_element_class_add_static_pad_template (element_class, &codec_sink_template);
  nmb_element_class_add_static_pad_template (element_class, &codec_src_template);
}

static void nmb_codec_fault_injector_init (NmbCodecFaultInjector *) {}
