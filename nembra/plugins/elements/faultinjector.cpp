// "faultinjector": a pass-through element whose switches break the rules on purpose, one at a
// time, so that every check watching a pipeline can be made to fire:
//   drop-discont            clears DISCONT from every buffer
//   buffer-before-segment   pushes one buffer before the first segment
//   buffer-after-eos        pushes one buffer after EOS
//   error-without-message   returns ERROR from the first buffer without posting anything
//   seqnum-mode             "keep", "zero" (seqnum 0) or "wrong" (a fresh seqnum) on segment and
//                           EOS events
//   duplicate-caps          sends every caps event twice
//   caps-drop-field         removes that field from caps events
//   segment-time-offset     adds ns to every segment's time
//   timestamp-offset        adds ns to every buffer's time stamp (can leave the received range)
//   change-width-after      after that many buffers, sends caps with the width plus 2
//   no-caps-proxy           answers caps queries with its template instead of asking its peer
//   pull-from-foreign-thread pulls a range from the upstream peer from a thread of its own when
//                           activated in pull mode
//   flow-return             returned from every chain call instead of the push's result
//                           (0 = pass the real result through; a forced OK needs force-flow-return)
//   post-warning/post-error posts a WARNING / ERROR on the first buffer
//   fail-state-change       refuses that transition ("READY_TO_PAUSED" or "READY->PAUSED", ...)
//   buffering               posts BUFFERING 0, 50, 100 per cent on the first buffer
#include "elements.h"

#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/element.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/query.h>
#include <nmb/structure.h>
#include <nmb/utils.h>

#include <string>
#include <thread>

struct NmbFaultInjector {
  NmbElement parent;
  NmbPad *sinkpad;
  NmbPad *srcpad;

  // Switches (set before streaming).
  gboolean drop_discont, buffer_before_segment, buffer_after_eos, error_without_message;
  gint seqnum_mode; // 0 keep, 1 zero, 2 wrong
  gboolean duplicate_caps;
  gchar *caps_drop_field;
  guint64 segment_time_offset;
  gint64 timestamp_offset;
  gint change_width_after;
  gboolean no_caps_proxy, pull_from_foreign_thread;
  gint flow_return;
  gboolean force_flow_return;
  gboolean post_warning, post_error;
  gchar *fail_state_change;
  gboolean buffering;

  // Streaming state.
  guint64 buffers;
  gboolean seen_segment, sent_early_buffer;
  NmbCaps *last_caps;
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
  PROP_BUFFERING
};

static NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");
static NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");

static GType seqnum_mode_get_type ()
{
  static const GEnumValue values[] = {
      {0, "Keep", "keep"}, {1, "Zero", "zero"}, {2, "Wrong", "wrong"}, {0, nullptr, nullptr}};
  static const GType type = g_enum_register_static ("NmbFaultInjectorSeqnumMode", values);
  return type;
}

static NmbEvent *rewrite_seqnum (NmbFaultInjector *self, NmbEvent *event)
{
  if (self->seqnum_mode == 0)
    return event;
  NmbEvent *copy = nmb_event_copy (event);
  nmb_event_unref (event);
  // Setting seqnum 0 is refused by the setter: the field is written directly on purpose.
  if (self->seqnum_mode == 1)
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
  if (self->force_flow_return || self->flow_return != 0)
    return (NmbFlowReturn)self->flow_return;
  return ret;
}

static gboolean fault_sink_event (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  auto *self = FAULT (parent);
  switch (NMB_EVENT_TYPE (event)) {
    case NMB_EVENT_CAPS: {
      NmbCaps *caps = nullptr;
      nmb_event_parse_caps (event, &caps);
      nmb_caps_replace (&self->last_caps, caps);
      if (self->caps_drop_field && caps) {
        NmbCaps *copy = nmb_caps_copy (caps);
        for (guint i = 0; i < nmb_caps_get_size (copy); ++i)
          nmb_structure_remove_field (nmb_caps_get_structure (copy, i), self->caps_drop_field);
        nmb_event_unref (event);
        event = nmb_event_new_caps (copy);
        nmb_caps_unref (copy);
      }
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
    case NMB_EVENT_SEGMENT: {
      self->seen_segment = TRUE;
      if (self->segment_time_offset) {
        NmbSegment segment;
        nmb_event_copy_segment (event, &segment);
        segment.time += self->segment_time_offset;
        NmbEvent *shifted = nmb_event_new_segment (&segment);
        nmb_event_set_seqnum (shifted, nmb_event_get_seqnum (event));
        nmb_event_unref (event);
        event = shifted;
      }
      event = rewrite_seqnum (self, event);
      break;
    }
    case NMB_EVENT_EOS: {
      event = rewrite_seqnum (self, event);
      if (self->buffer_after_eos) {
        gboolean ok = nmb_pad_push_event (self->srcpad, event);
        chain_past_eos (self);
        return ok;
      }
      break;
    }
    case NMB_EVENT_FLUSH_STOP:
      self->buffers = 0;
      break;
    default:
      break;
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

static gboolean fault_sink_activate (NmbPad *pad, NmbObject *parent)
{
  auto *self = FAULT (parent);
  if (self->pull_from_foreign_thread) {
    if (!nmb_pad_activate_mode (pad, NMB_PAD_MODE_PULL, TRUE))
      return FALSE;
    // A pull from a thread that is not the pad's streaming thread: checks must notice.
    std::thread ([pad] {
      NmbBuffer *buffer = nullptr;
      if (nmb_pad_pull_range (pad, 0, 16, &buffer) == NMB_FLOW_OK && buffer)
        nmb_buffer_unref (buffer);
    }).join ();
    return TRUE;
  }
  return nmb_pad_activate_mode (pad, NMB_PAD_MODE_PUSH, TRUE);
}

static NmbStateChangeReturn fault_change_state (NmbElement *element, NmbStateChange transition)
{
  auto *self = FAULT (element);
  // Either spelling names the transition: "READY_TO_PAUSED" or "READY->PAUSED".
  if (self->fail_state_change && (transition_name (transition) == self->fail_state_change ||
                                  g_strcmp0 (nmb_state_change_get_name (transition), self->fail_state_change) == 0))
    return NMB_STATE_CHANGE_FAILURE;
  if (transition == NMB_STATE_CHANGE_READY_TO_PAUSED) {
    self->buffers = 0;
    self->seen_segment = self->sent_early_buffer = FALSE;
  }
  return NMB_ELEMENT_CLASS (nmb_fault_injector_parent_class)->change_state (element, transition);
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
    BOOL_FIELD (PROP_FORCE_FLOW_RETURN, force_flow_return)
    BOOL_FIELD (PROP_POST_WARNING, post_warning)
    BOOL_FIELD (PROP_POST_ERROR, post_error)
    BOOL_FIELD (PROP_BUFFERING, buffering)
    case PROP_SEQNUM_MODE:
      self->seqnum_mode = g_value_get_enum (value);
      break;
    case PROP_CAPS_DROP_FIELD:
      g_free (self->caps_drop_field);
      self->caps_drop_field = g_value_dup_string (value);
      break;
    case PROP_SEGMENT_TIME_OFFSET:
      self->segment_time_offset = g_value_get_uint64 (value);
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
    BOOL_FIELD (PROP_FORCE_FLOW_RETURN, force_flow_return)
    BOOL_FIELD (PROP_POST_WARNING, post_warning)
    BOOL_FIELD (PROP_POST_ERROR, post_error)
    BOOL_FIELD (PROP_BUFFERING, buffering)
    case PROP_SEQNUM_MODE:
      g_value_set_enum (value, self->seqnum_mode);
      break;
    case PROP_CAPS_DROP_FIELD:
      g_value_set_string (value, self->caps_drop_field);
      break;
    case PROP_SEGMENT_TIME_OFFSET:
      g_value_set_uint64 (value, self->segment_time_offset);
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
  g_free (self->fail_state_change);
  if (self->last_caps)
    nmb_caps_unref (self->last_caps);
  G_OBJECT_CLASS (nmb_fault_injector_parent_class)->finalize (object);
}

static void install_bool (GObjectClass *klass, guint id, const char *name, const char *blurb)
{
  g_object_class_install_property (
      klass, id,
      g_param_spec_boolean (name, name, blurb, FALSE,
                            static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

static void nmb_fault_injector_class_init (NmbFaultInjectorClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = fault_set_property;
  object_class->get_property = fault_get_property;
  object_class->finalize = fault_finalize;
  auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  install_bool (object_class, PROP_DROP_DISCONT, "drop-discont", "Clear DISCONT on every buffer");
  install_bool (object_class, PROP_BUFFER_BEFORE_SEGMENT, "buffer-before-segment",
                "Push a buffer before the first segment");
  install_bool (object_class, PROP_BUFFER_AFTER_EOS, "buffer-after-eos", "Push a buffer after EOS");
  install_bool (object_class, PROP_ERROR_WITHOUT_MESSAGE, "error-without-message",
                "Return ERROR without posting an error");
  g_object_class_install_property (object_class, PROP_SEQNUM_MODE,
                                   g_param_spec_enum ("seqnum-mode", "Seqnum mode", "Seqnum of segment and EOS events",
                                                      seqnum_mode_get_type (), 0, flags));
  install_bool (object_class, PROP_DUPLICATE_CAPS, "duplicate-caps", "Send every caps event twice");
  g_object_class_install_property (
      object_class, PROP_CAPS_DROP_FIELD,
      g_param_spec_string ("caps-drop-field", "Caps drop field", "Field removed from caps events", nullptr, flags));
  g_object_class_install_property (object_class, PROP_SEGMENT_TIME_OFFSET,
                                   g_param_spec_uint64 ("segment-time-offset", "Segment time offset",
                                                        "Nanoseconds added to every segment's time", 0, G_MAXUINT64, 0,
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
  install_bool (object_class, PROP_PULL_FROM_FOREIGN_THREAD, "pull-from-foreign-thread",
                "Pull from upstream in a thread of its own");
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
  self->sinkpad = nmb_pad_new_from_static_template (&sink_template, "sink");
  nmb_pad_set_chain_function_full (self->sinkpad, fault_chain, nullptr, nullptr);
  nmb_pad_set_event_function_full (self->sinkpad, fault_sink_event, nullptr, nullptr);
  nmb_pad_set_query_function_full (self->sinkpad, fault_query, nullptr, nullptr);
  nmb_pad_set_activate_function_full (self->sinkpad, fault_sink_activate, nullptr, nullptr);
  NMB_OBJECT_FLAG_SET (self->sinkpad, NMB_PAD_FLAG_PROXY_ALLOCATION);
  nmb_element_add_pad (NMB_ELEMENT (self), self->sinkpad);
  self->srcpad = nmb_pad_new_from_static_template (&src_template, "src");
  nmb_pad_set_query_function_full (self->srcpad, fault_query, nullptr, nullptr);
  NMB_OBJECT_FLAG_SET (self->srcpad, NMB_PAD_FLAG_PROXY_ALLOCATION);
  nmb_element_add_pad (NMB_ELEMENT (self), self->srcpad);
}
