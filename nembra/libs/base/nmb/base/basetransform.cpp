/*
 * Base class for filter elements with one sink pad and one source pad; subclasses fill in class
 * hooks, and the code here supplies defaults and the order of calls. A caps event on the sink pad
 * runs negotiate, which picks output caps, tells the subclass through set_caps and may switch
 * passthrough. A segment event is stored in trans->segment, which sink_chain reads to time
 * controlled properties. For each buffer sink_chain then takes one route, passthrough, in place or
 * into a second buffer, and pushes the result. Queries on both pads meet in default_query unless a
 * subclass replaces it.
 */
#include <nmb/base/abstractelementtype.h>
#include <nmb/base/basetransform.h>

#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/controller/objectcontrol.h>
#include <nmb/event.h>
#include <nmb/query.h>

#include <atomic>

// Both flags are atomic because the setters take no lock while sink_chain reads the flags on the
// streaming thread. They are independent of each other, and passthrough is tested first.
struct _NmbBaseTransformPrivate {
  std::atomic<bool> passthrough{false};
  std::atomic<bool> in_place{false};
};

namespace {

NmbBaseTransform *trans_of (NmbObject *parent)
{
  return NMB_BASE_TRANSFORM (parent);
}

// Both branches hand back a reference that the caller must drop, so callers treat the filtered and
// unfiltered results alike.
NmbCaps *default_transform_caps (NmbBaseTransform *, NmbPadDirection, NmbCaps *caps, NmbCaps *filter)
{
  if (!filter)
    return nmb_caps_ref (caps);
  return nmb_caps_intersect (filter, caps);
}

// Takes over othercaps and returns the fixed result; negotiate relies on this and does not unref
// its candidates afterwards.
NmbCaps *default_fixate_caps (NmbBaseTransform *, NmbPadDirection, NmbCaps *, NmbCaps *othercaps)
{
  return nmb_caps_fixate (othercaps);
}

NmbCaps *transform_caps (NmbBaseTransform *trans, NmbPadDirection dir, NmbCaps *caps, NmbCaps *filter)
{
  auto *klass = NMB_BASE_TRANSFORM_GET_CLASS (trans);
  return klass->transform_caps ? klass->transform_caps (trans, dir, caps, filter)
                               : default_transform_caps (trans, dir, caps, filter);
}

/* Caps `pad` can take: what the peer of the other pad takes, brought through transform_caps,
 * within both templates and the filter. */
NmbCaps *query_caps (NmbBaseTransform *trans, NmbPad *pad, NmbCaps *filter)
{
  NmbPad *otherpad = pad == trans->srcpad ? trans->sinkpad : trans->srcpad;
  NmbPadDirection dir = nmb_pad_get_direction (pad);
  NmbPadDirection otherdir = nmb_pad_get_direction (otherpad);
  nmb::CapsRef templ (nmb_pad_get_pad_template_caps (pad));
  nmb::CapsRef othertempl (nmb_pad_get_pad_template_caps (otherpad));

  // The filter speaks of this pad's caps, so it must go through transform_caps before the other
  // pad's peer can understand it. Without a filter the peer is asked with NULL.
  nmb::CapsRef peerfilter;
  if (filter) {
    nmb::CapsRef f (nmb_caps_intersect (filter, templ.get ()));
    nmb::CapsRef t (transform_caps (trans, dir, f.get (), nullptr));
    peerfilter = nmb::CapsRef (nmb_caps_intersect (t.get (), othertempl.get ()));
  }
  nmb::CapsRef peercaps (nmb_pad_peer_query_caps (otherpad, peerfilter.get ()));
  nmb::CapsRef result;
  // The peer's answer is cut to the other pad's template before it is transformed back, so that
  // transform_caps sees only caps that pad can carry. With no answer, this pad's template alone is
  // the result.
  if (peercaps) {
    nmb::CapsRef within (nmb_caps_intersect (peercaps.get (), othertempl.get ()));
    nmb::CapsRef back (transform_caps (trans, otherdir, within.get (), nullptr));
    result = nmb::CapsRef (nmb_caps_intersect (back.get (), templ.get ()));
  } else {
    result = templ;
  }
  // The filter is applied again because the way through transform_caps and back can yield caps
  // outside it, and in the no-answer case it has not been applied to the result at all.
  if (filter)
    result = nmb::CapsRef (nmb_caps_intersect (filter, result.get ()));
  return result.release ();
}

// On TRUE the caller owns one reference in *outcaps_out; on FALSE that pointer is left as it was.
// The steps are transform, ask downstream, choose, check that the choice is fixed, then tell the
// subclass.
gboolean negotiate (NmbBaseTransform *trans, NmbCaps *incaps, NmbCaps **outcaps_out)
{
  auto *klass = NMB_BASE_TRANSFORM_GET_CLASS (trans);
  nmb::CapsRef othercaps (transform_caps (trans, NMB_PAD_SINK, incaps, nullptr));
  if (!othercaps || nmb_caps_is_empty (othercaps.get ()))
    return FALSE;
  nmb::CapsRef peer (nmb_pad_peer_query_caps (trans->srcpad, othercaps.get ()));
  // From here the candidates are a raw owned pointer, because fixate_caps consumes them; the other
  // paths must unref them. When no peer answers, the transformed input caps are the candidates.
  NmbCaps *candidates = peer ? peer.release () : othercaps.release ();
  if (nmb_caps_is_empty (candidates)) {
    nmb_caps_unref (candidates);
    return FALSE;
  }
  /* Keep the input caps when downstream takes them as they are. */
  NmbCaps *outcaps;
  // This test comes before fixation, so a subclass's fixate_caps is not called when the input caps
  // fit. A converter that could output several formats therefore leaves the format alone if
  // downstream accepts it.
  if (nmb_caps_is_subset (incaps, candidates)) {
    nmb_caps_unref (candidates);
    outcaps = nmb_caps_ref (incaps);
  } else {
    outcaps = klass->fixate_caps ? klass->fixate_caps (trans, NMB_PAD_SINK, incaps, candidates)
                                 : default_fixate_caps (trans, NMB_PAD_SINK, incaps, candidates);
  }
  if (!outcaps || !nmb_caps_is_fixed (outcaps)) {
    if (outcaps)
      nmb_caps_unref (outcaps);
    return FALSE;
  }
  // set_caps runs before the passthrough switch below. With passthrough_on_same_caps set, a
  // passthrough choice made inside set_caps is therefore overwritten.
  if (klass->set_caps && !klass->set_caps (trans, incaps, outcaps)) {
    nmb_caps_unref (outcaps);
    return FALSE;
  }
  // This works in both directions: equal caps turn passthrough on, and a later change to differing
  // caps turns it off again.
  if (klass->passthrough_on_same_caps)
    nmb_base_transform_set_passthrough (trans, nmb_caps_is_equal (incaps, outcaps));
  *outcaps_out = outcaps;
  return TRUE;
}

// Takes over the event and either forwards it, replaces it or drops it. Subclasses that override
// sink_event rely on this for negotiation and for the stored segment.
gboolean default_sink_event (NmbBaseTransform *trans, NmbEvent *event)
{
  switch (NMB_EVENT_TYPE (event)) {
    case NMB_EVENT_CAPS: {
      NmbCaps *incaps;
      nmb_event_parse_caps (event, &incaps);
      NmbCaps *outcaps = nullptr;
      // A failed negotiation drops the event and returns FALSE, so downstream does not hear of
      // caps this element cannot produce.
      if (!negotiate (trans, incaps, &outcaps)) {
        nmb_event_unref (event);
        return FALSE;
      }
      /* The same event object goes on when the caps do not change. */
      if (!nmb_caps_is_equal (incaps, outcaps)) {
        NmbEvent *out = nmb_event_new_caps (outcaps);
        // The replacement keeps the sequence number, so downstream can still match it to the event
        // that caused it.
        nmb_event_set_seqnum (out, nmb_event_get_seqnum (event));
        nmb_event_unref (event);
        event = out;
      }
      nmb_caps_unref (outcaps);
      return nmb_pad_push_event (trans->srcpad, event);
    }
    case NMB_EVENT_SEGMENT: {
      const NmbSegment *segment;
      nmb_event_parse_segment (event, &segment);
      // Stored before the event is forwarded, and forwarded unchanged. The copy is needed because
      // the parsed segment belongs to the event, which is given away by the push.
      nmb_segment_copy_into (segment, &trans->segment);
      trans->have_segment = TRUE;
      break;
    }
    // After a flush the old segment no longer applies. Controlled values are not synchronised
    // again until a new segment event sets have_segment.
    case NMB_EVENT_FLUSH_STOP:
      nmb_segment_init (&trans->segment, NMB_FORMAT_UNDEFINED);
      trans->have_segment = FALSE;
      break;
    default:
      break;
  }
  return nmb_pad_push_event (trans->srcpad, event);
}

gboolean default_src_event (NmbBaseTransform *trans, NmbEvent *event)
{
  return nmb_pad_push_event (trans->sinkpad, event);
}

gboolean sink_event (NmbPad *, NmbObject *parent, NmbEvent *event)
{
  NmbBaseTransform *trans = trans_of (parent);
  return NMB_BASE_TRANSFORM_GET_CLASS (trans)->sink_event (trans, event);
}

gboolean src_event (NmbPad *, NmbObject *parent, NmbEvent *event)
{
  NmbBaseTransform *trans = trans_of (parent);
  return NMB_BASE_TRANSFORM_GET_CLASS (trans)->src_event (trans, event);
}

gboolean default_query (NmbBaseTransform *trans, NmbPadDirection direction, NmbQuery *query)
{
  // The direction names the pad that received the query; otherpad is where it is passed on when
  // this element does not answer it itself.
  NmbPad *pad = direction == NMB_PAD_SRC ? trans->srcpad : trans->sinkpad;
  NmbPad *otherpad = direction == NMB_PAD_SRC ? trans->sinkpad : trans->srcpad;
  auto *klass = NMB_BASE_TRANSFORM_GET_CLASS (trans);
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_CAPS: {
      NmbCaps *filter;
      nmb_query_parse_caps (query, &filter);
      nmb::CapsRef caps (query_caps (trans, pad, filter));
      nmb_query_set_caps_result (query, caps.get ());
      return TRUE;
    }
    case NMB_QUERY_ACCEPT_CAPS: {
      NmbCaps *caps;
      nmb_query_parse_accept_caps (query, &caps);
      // Acceptance is judged against the full caps query without a filter, so it follows what the
      // far peer can take at this moment and not just the template. Missing caps on either side
      // count as not accepted.
      nmb::CapsRef allowed (query_caps (trans, pad, nullptr));
      nmb_query_set_accept_caps_result (query, caps && allowed && nmb_caps_is_subset (caps, allowed.get ()));
      return TRUE;
    }
    case NMB_QUERY_ALLOCATION:
      if (direction != NMB_PAD_SINK)
        return FALSE;
      // In passthrough upstream's buffers reach downstream themselves, so downstream's answer
      // about allocation is the right one. Otherwise the subclass answers, and without
      // propose_allocation the query fails.
      if (nmb_base_transform_is_passthrough (trans))
        return nmb_pad_peer_query (otherpad, query);
      return klass->propose_allocation ? klass->propose_allocation (trans, nullptr, query) : FALSE;
    default:
      return nmb_pad_peer_query (otherpad, query);
  }
}

gboolean pad_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  NmbBaseTransform *trans = trans_of (parent);
  auto *klass = NMB_BASE_TRANSFORM_GET_CLASS (trans);
  return klass->query (trans, nmb_pad_get_direction (pad), query);
}

// Sizes the output like the input, so a subclass whose output has another size must replace this
// hook. Only metadata is copied, with 0 and -1 spanning the whole buffer; filling the bytes is
// left to transform.
NmbFlowReturn default_prepare_output_buffer (NmbBaseTransform *, NmbBuffer *input, NmbBuffer **outbuf)
{
  gsize size = nmb_buffer_get_size (input);
  *outbuf = nmb_buffer_new_allocate (nullptr, size, nullptr);
  if (!*outbuf)
    return NMB_FLOW_ERROR;
  nmb_buffer_copy_into (*outbuf, input, NMB_BUFFER_COPY_METADATA, 0, (gsize)-1);
  return NMB_FLOW_OK;
}

/* Controlled properties take their values at the stream time of the buffer's start before it is
 * transformed, also in passthrough. A buffer that starts before the segment counts from the
 * segment's start, where it is clipped. */
void sync_controlled_values (NmbBaseTransform *trans, NmbBuffer *buffer)
{
  // Needs a timestamp, a TIME segment and at least one active binding; if one is missing the
  // properties keep their present values.
  if (!NMB_BUFFER_PTS_IS_VALID (buffer) || !trans->have_segment || trans->segment.format != NMB_FORMAT_TIME ||
      !nmb_object_has_active_control_bindings (NMB_OBJECT (trans)))
    return;
  // With a segment starting at 10 s, a buffer stamped 8 s takes the values for position 10 s, and
  // one stamped 12 s those for 12 s.
  NmbClockTime stream_time = nmb_segment_to_stream_time (&trans->segment, NMB_FORMAT_TIME,
                                                         MAX (NMB_BUFFER_PTS (buffer), trans->segment.start));
  if (NMB_CLOCK_TIME_IS_VALID (stream_time))
    nmb_object_sync_values (NMB_OBJECT (trans), stream_time);
}

// Owns the buffer on entry, so every path must push it or unref it. The passthrough flag is read
// afresh for each buffer, and a change applies from the next one.
NmbFlowReturn sink_chain (NmbPad *, NmbObject *parent, NmbBuffer *buffer)
{
  NmbBaseTransform *trans = trans_of (parent);
  auto *klass = NMB_BASE_TRANSFORM_GET_CLASS (trans);
  sync_controlled_values (trans, buffer);
  if (nmb_base_transform_is_passthrough (trans)) {
    // The buffer is not made writable on this route, so transform_ip may only look at it here;
    // other holders may share its data.
    if (klass->transform_ip_on_passthrough && klass->transform_ip) {
      NmbFlowReturn ret = klass->transform_ip (trans, buffer);
      if (ret != NMB_FLOW_OK) {
        nmb_buffer_unref (buffer);
        return ret;
      }
    }
    return nmb_pad_push (trans->srcpad, buffer);
  }
  // With both hooks present the in_place flag decides. With just one of them the flag has no
  // effect: a lone transform_ip runs in place, and a lone transform gets an output buffer.
  if ((nmb_base_transform_is_in_place (trans) || !klass->transform) && klass->transform_ip) {
    // This may return a different buffer and gives up the old reference, so the old pointer must
    // not be used afterwards.
    buffer = nmb_buffer_make_writable (buffer);
    NmbFlowReturn ret = klass->transform_ip (trans, buffer);
    if (ret != NMB_FLOW_OK) {
      nmb_buffer_unref (buffer);
      return ret;
    }
    return nmb_pad_push (trans->srcpad, buffer);
  }
  if (!klass->transform) {
    /* Nothing to do to the data: pass it on. */
    return nmb_pad_push (trans->srcpad, buffer);
  }
  // Holds the input until the function returns, which frees it on every path below, including
  // errors.
  nmb::BufferRef in (buffer);
  NmbBuffer *out = nullptr;
  NmbFlowReturn ret = klass->prepare_output_buffer (trans, buffer, &out);
  // A hook that reports success without a buffer is turned into an error, so transform does not
  // receive a null output.
  if (ret != NMB_FLOW_OK || !out)
    return ret == NMB_FLOW_OK ? NMB_FLOW_ERROR : ret;
  ret = klass->transform (trans, buffer, out);
  if (ret != NMB_FLOW_OK) {
    nmb_buffer_unref (out);
    return ret;
  }
  return nmb_pad_push (trans->srcpad, out);
}

} // namespace

NMB_BASE_DEFINE_ABSTRACT_ELEMENT_TYPE (NmbBaseTransform, nmb_base_transform, NMB_TYPE_ELEMENT)

static NmbStateChangeReturn nmb_base_transform_change_state (NmbElement *element, NmbStateChange transition)
{
  auto *trans = NMB_BASE_TRANSFORM (element);
  auto *klass = NMB_BASE_TRANSFORM_GET_CLASS (trans);
  if (transition == NMB_STATE_CHANGE_READY_TO_PAUSED) {
    // start runs before the parent's handler and stop after it, so the hooks enclose the parent's
    // work. If start fails, the parent is not called.
    if (klass->start && !klass->start (trans))
      return NMB_STATE_CHANGE_FAILURE;
    nmb_segment_init (&trans->segment, NMB_FORMAT_UNDEFINED);
    trans->have_segment = FALSE;
  }
  NmbStateChangeReturn ret = NMB_ELEMENT_CLASS (nmb_base_transform_parent_class)->change_state (element, transition);
  if (ret == NMB_STATE_CHANGE_FAILURE)
    return ret;
  if (transition == NMB_STATE_CHANGE_PAUSED_TO_READY && klass->stop && !klass->stop (trans))
    return NMB_STATE_CHANGE_FAILURE;
  return ret;
}

static void nmb_base_transform_finalize (GObject *object)
{
  delete NMB_BASE_TRANSFORM (object)->priv;
  G_OBJECT_CLASS (nmb_base_transform_parent_class)->finalize (object);
}

// The hooks query, sink_event, src_event and prepare_output_buffer are called without a null
// check, so a subclass may replace them but not clear them. Those not set here, such as set_caps,
// start and transform, are optional and tested before use.
static void nmb_base_transform_class_init (NmbBaseTransformClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = nmb_base_transform_finalize;
  NMB_ELEMENT_CLASS (klass)->change_state = nmb_base_transform_change_state;
  klass->transform_caps = default_transform_caps;
  klass->fixate_caps = default_fixate_caps;
  klass->query = default_query;
  klass->sink_event = default_sink_event;
  klass->src_event = default_src_event;
  klass->prepare_output_buffer = default_prepare_output_buffer;
}

// Templates are looked up in real_class because, while a base type's init runs, GObject has the
// instance point at the base class, where a subclass's templates would not be found.
static void nmb_base_transform_init (NmbBaseTransform *trans, NmbElementClass *real_class)
{
  trans->priv = new NmbBaseTransformPrivate ();
  nmb_segment_init (&trans->segment, NMB_FORMAT_UNDEFINED);
  NmbPadTemplate *sink_templ = nmb_element_class_get_pad_template (real_class, "sink");
  NmbPadTemplate *src_templ = nmb_element_class_get_pad_template (real_class, "src");
  // A class without a matching template still gets a pad with the right name and direction.
  trans->sinkpad = sink_templ ? nmb_pad_new_from_template (sink_templ, "sink") : nmb_pad_new ("sink", NMB_PAD_SINK);
  trans->srcpad = src_templ ? nmb_pad_new_from_template (src_templ, "src") : nmb_pad_new ("src", NMB_PAD_SRC);
  nmb_pad_set_chain_function_full (trans->sinkpad, sink_chain, nullptr, nullptr);
  nmb_pad_set_event_function_full (trans->sinkpad, sink_event, nullptr, nullptr);
  nmb_pad_set_query_function_full (trans->sinkpad, pad_query, nullptr, nullptr);
  nmb_pad_set_event_function_full (trans->srcpad, src_event, nullptr, nullptr);
  nmb_pad_set_query_function_full (trans->srcpad, pad_query, nullptr, nullptr);
  // The pads are added after their functions are set, so whoever learns of a new pad finds its
  // handlers in place.
  nmb_element_add_pad (NMB_ELEMENT (trans), trans->sinkpad);
  nmb_element_add_pad (NMB_ELEMENT (trans), trans->srcpad);
}

extern "C" {

// Also changes how allocation queries are answered. With passthrough_on_same_caps set, the next
// successful caps negotiation overwrites the value given here.
void nmb_base_transform_set_passthrough (NmbBaseTransform *trans, gboolean passthrough)
{
  g_return_if_fail (NMB_IS_BASE_TRANSFORM (trans));
  trans->priv->passthrough = passthrough;
}

gboolean nmb_base_transform_is_passthrough (NmbBaseTransform *trans)
{
  g_return_val_if_fail (NMB_IS_BASE_TRANSFORM (trans), FALSE);
  return trans->priv->passthrough;
}

// Matters only for a class that has both transform and transform_ip, and passthrough takes
// precedence over it.
void nmb_base_transform_set_in_place (NmbBaseTransform *trans, gboolean in_place)
{
  g_return_if_fail (NMB_IS_BASE_TRANSFORM (trans));
  trans->priv->in_place = in_place;
}

gboolean nmb_base_transform_is_in_place (NmbBaseTransform *trans)
{
  g_return_val_if_fail (NMB_IS_BASE_TRANSFORM (trans), FALSE);
  return trans->priv->in_place;
}

} // extern "C"
