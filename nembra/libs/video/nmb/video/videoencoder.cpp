/*
 * Feeds raw video buffers to an encoder subclass and sends the encoded result downstream, handling
 * the caps, events, timestamps and key-unit requests around it. A buffer enters in sink_chain,
 * becomes a queued frame and goes to the subclass's handle_frame; the subclass gives it back
 * through nmb_video_encoder_finish_frame, which negotiates if needed, releases held events, stamps
 * the buffer and pushes it. Serialized events mostly wait in the frame queue so that they keep
 * their place among the frames. Input caps must arrive before the first buffer, and the subclass
 * has to supply an output state before default negotiation can succeed. The subclass is called
 * with the recursive stream lock held, so it may call back into the public functions from there.
 */
#include <nmb/video/videoencoder.h>

#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/debug.h>
#include <nmb/error.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/structure.h>
#include <nmb/utils.h>
#include <nmb/video/codec-element.h>
#include <nmb/video/codec-frame-queue.h>
#include <nmb/video/codec-latency.h>
#include <nmb/video/codec-output.h>
#include <nmb/video/codec-tags.h>
#include <nmb/video/video-codec-helpers.h>
#include <nmb/video/video-event.h>
#include <nmb/video/video-meta.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

NMB_DEBUG_CATEGORY_STATIC (video_encoder_debug);
#define NMB_CAT_DEFAULT video_encoder_debug

namespace {

/* One force-key-unit request, from upstream or downstream. */
struct KeyUnitRequest {
  // Without a valid time the request is due at the very next frame, see apply_requests.
  NmbClockTime running_time = NMB_CLOCK_TIME_NONE;
  gboolean all_headers = FALSE;
  // Copied into the downstream event; when one frame answers several requests, only the first
  // one's count is sent.
  guint count = 0;
};

} // namespace

struct _NmbVideoEncoderPrivate {
  /* Guarded by the stream lock, except the latency (object lock) and the key-unit requests
   * (object lock: upstream requests arrive on any thread). */
  NmbVideoCodecState *input_state = nullptr;
  nmb::video::CodecOutput output;

  // Holds the frames the subclass has not finished yet, together with the serialized events that
  // wait for them.
  nmb::video::CodecFrameQueue frames;

  // A request sits here until a frame is due, moves to answered under that frame's number, and
  // comes back here if the finished frame turns out not to be a key unit with output.
  std::vector<KeyUnitRequest> pending_requests;
  /* Requests a frame (by system frame number) was marked to answer. */
  std::unordered_map<guint32, std::vector<KeyUnitRequest>> answered;

  // Owned list of owned buffers. They are sent ahead of a frame after a discontinuity, or when
  // new_headers is set.
  GList *headers = nullptr;
  bool new_headers = false;

  // Set at start, on reset and whenever a segment goes downstream; the next buffer pushed, header
  // or frame, carries the DISCONT flag and clears it.
  bool discont = true;
  NmbClockTime min_pts = NMB_CLOCK_TIME_NONE;
  // Shift added to outgoing timestamps so that none falls below min_pts. It only grows until
  // min_pts is set again or a full reset happens.
  NmbClockTime pts_offset = 0;

  nmb::video::CodecLatency latency;

  nmb::video::CodecTags tags;
};

namespace {

using nmb::video::replace_state;
using StreamLock = nmb::video::StreamLock<NmbVideoEncoder>;

NmbVideoEncoderClass *klass_of (NmbVideoEncoder *enc)
{
  return NMB_VIDEO_ENCODER_GET_CLASS (enc);
}

// Drops everything tied to frames in flight. A flush uses full = false, which keeps the caps,
// headers, tags and min_pts because the same stream goes on; as discont is set again, the kept
// headers are sent once more before the next frame. A full reset also forgets those.
void reset (NmbVideoEncoder *enc, bool full)
{
  auto *priv = enc->priv;
  if (full)
    priv->frames.restart ();
  else
    priv->frames.clear ();
  priv->answered.clear ();
  {
    // The caller's stream lock is not enough here, since default_src_event adds requests from
    // other threads under the object lock alone.
    nmb::ObjectLock guard (enc);
    priv->pending_requests.clear ();
  }
  priv->discont = true;
  nmb_segment_init (&enc->output_segment, NMB_FORMAT_UNDEFINED);
  if (!full)
    return;
  nmb_segment_init (&enc->input_segment, NMB_FORMAT_UNDEFINED);
  replace_state (&priv->input_state, nullptr);
  priv->output.clear ();
  g_list_free_full (priv->headers, (GDestroyNotify)nmb_buffer_unref);
  priv->headers = nullptr;
  priv->new_headers = false;
  priv->min_pts = NMB_CLOCK_TIME_NONE;
  priv->pts_offset = 0;
  priv->tags.clear ();
}

// The caller holds the stream lock. A class whose negotiate slot is empty counts as having
// negotiated successfully.
gboolean negotiate_unlocked (NmbVideoEncoder *enc)
{
  auto *klass = klass_of (enc);
  return nmb::video::run_negotiation (enc->srcpad, [&] { return klass->negotiate ? klass->negotiate (enc) : TRUE; });
}

bool needs_negotiation (NmbVideoEncoder *enc)
{
  return enc->priv->output.needs_negotiation (enc->srcpad);
}

// Sends the output caps first and asks for allocation second, because the query is about buffers
// of the format just agreed. It fails when the subclass has set no output state yet, when the caps
// cannot be fixed, when downstream refuses them, or when decide_allocation says no.
gboolean default_negotiate (NmbVideoEncoder *enc)
{
  auto *priv = enc->priv;
  auto *klass = klass_of (enc);
  NmbVideoCodecState *state = priv->output.state ();
  if (!state || !state->caps)
    return FALSE;
  if (!nmb_caps_is_fixed (state->caps)) {
    // The fixed caps replace those in the shared output state, so whoever reads the state
    // afterwards sees what was really sent.
    state->caps = nmb_caps_fixate (state->caps);
    if (!state->caps || !nmb_caps_is_fixed (state->caps))
      return FALSE;
  }
  if (!priv->output.send_caps (NMB_ELEMENT (enc), enc->srcpad)) {
    NMB_WARNING_OBJECT (enc, "downstream refused the output caps");
    return FALSE;
  }

  bool answered;
  nmb::QueryRef query (priv->output.query_allocation (enc->srcpad, &answered));
  if (!answered)
    NMB_DEBUG_OBJECT (enc, "nobody answered the allocation query");
  // Runs even if the query went unanswered, so the class still gets to fill in allocation
  // parameters before the allocator is taken from the query.
  gboolean ret = klass->decide_allocation ? klass->decide_allocation (enc, query.get ()) : TRUE;
  if (ret)
    priv->output.take_allocator (query.get ());
  return ret;
}

// Settles on the first allocator downstream offered, or adds an entry with no allocator and
// default parameters when there was none. Either way the query ends up with an entry at index 0.
gboolean default_decide_allocation (NmbVideoEncoder *, NmbQuery *query)
{
  NmbAllocator *allocator = nullptr;
  NmbAllocationParams params;
  nmb_allocation_params_init (&params);
  if (nmb_query_get_n_allocation_params (query) > 0) {
    nmb_query_parse_nth_allocation_param (query, 0, &allocator, &params);
    nmb_query_set_nth_allocation_param (query, 0, allocator, &params);
  } else {
    nmb_query_add_allocation_param (query, nullptr, &params);
  }
  // Parsing handed out a reference of its own, which is given back once the query has been
  // updated.
  if (allocator)
    nmb_object_unref (allocator);
  return TRUE;
}

gboolean default_propose_allocation (NmbVideoEncoder *, NmbQuery *query)
{
  nmb_query_add_allocation_meta (query, nmb_video_meta_api_get_type (), nullptr);
  return TRUE;
}

// Asked once per meta on the input buffer when a frame is finished; TRUE means the meta is carried
// over to the encoded buffer.
gboolean default_transform_meta (NmbVideoEncoder *, NmbVideoCodecFrame *, NmbMeta *meta)
{
  return nmb::video::meta_has_only_tag (meta, nullptr);
}

// The caller owns the returned caps; default_sink_query wraps them in a CapsRef for that reason.
NmbCaps *getcaps (NmbVideoEncoder *enc, NmbCaps *filter)
{
  auto *klass = klass_of (enc);
  if (klass->getcaps)
    return klass->getcaps (enc, filter);
  return nmb_video_encoder_proxy_getcaps (enc, nullptr, filter);
}

// Takes over the event. A segment is recorded just as it leaves, so output_segment describes what
// downstream knows, while input_segment may already be ahead by the frames still being encoded.
bool push_event (NmbVideoEncoder *enc, NmbEvent *event)
{
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEGMENT) {
    nmb_event_copy_segment (event, &enc->output_segment);
    enc->priv->discont = true;
  }
  return nmb_pad_push_event (enc->srcpad, event);
}

void push_tags (NmbVideoEncoder *enc)
{
  if (NmbEvent *update = enc->priv->tags.take_update ())
    push_event (enc, update);
}

// Sends the held events that belong before the given frame. Callers with no frame at hand, such as
// EOS, pass nullptr.
void push_held_events (NmbVideoEncoder *enc, NmbVideoCodecFrame *upto)
{
  for (NmbEvent *e : enc->priv->frames.take_held_events (upto))
    push_event (enc, e);
}

// Gives NONE for an unknown timestamp or while no TIME segment is in force; apply_requests reads
// that as "due now" rather than leaving requests waiting.
NmbClockTime running_time_of (NmbVideoEncoder *enc, NmbClockTime ts)
{
  if (!NMB_CLOCK_TIME_IS_VALID (ts) || enc->input_segment.format != NMB_FORMAT_TIME)
    return NMB_CLOCK_TIME_NONE;
  return nmb_segment_to_running_time (&enc->input_segment, NMB_FORMAT_TIME, ts);
}

// Takes just the object lock, so an upstream request need not wait for an encode that is running
// under the stream lock.
void add_request (NmbVideoEncoder *enc, const KeyUnitRequest &req)
{
  nmb::ObjectLock guard (enc);
  enc->priv->pending_requests.push_back (req);
}

/* Marks the frame FORCE_KEYFRAME when a pending request is due at its running time. */
void apply_requests (NmbVideoEncoder *enc, NmbVideoCodecFrame *frame)
{
  auto *priv = enc->priv;
  NmbClockTime rt = running_time_of (enc, frame->pts);
  std::vector<KeyUnitRequest> due;
  {
    nmb::ObjectLock guard (enc);
    auto &pending = priv->pending_requests;
    // Requests that are not due stay in front and due ones move to the tail, each group in its old
    // order. With requests at 5 s, 1 s and NONE and a frame at 2 s, the 5 s request stays pending
    // while 1 s and NONE are cut off into due.
    auto split = std::stable_partition (pending.begin (), pending.end (), [&] (const KeyUnitRequest &r) {
      return !(!NMB_CLOCK_TIME_IS_VALID (r.running_time) || !NMB_CLOCK_TIME_IS_VALID (rt) || r.running_time <= rt);
    });
    due.assign (split, pending.end ());
    pending.erase (split, pending.end ());
  }
  if (due.empty ())
    return;
  NMB_VIDEO_CODEC_FRAME_SET_FORCE_KEYFRAME (frame);
  // One request asking for all headers is enough to ask the subclass for them.
  if (std::any_of (due.begin (), due.end (), [] (const KeyUnitRequest &r) { return r.all_headers; }))
    NMB_VIDEO_CODEC_FRAME_SET_FORCE_KEYFRAME_HEADERS (frame);
  // Remembered by frame number because the subclass may finish frames much later; finish_frame
  // looks here to learn whether it has to announce a key unit.
  auto &slot = priv->answered[frame->system_frame_number];
  slot.insert (slot.end (), due.begin (), due.end ());
}

// Asks the subclass to drain. The caller holds the stream lock, and the subclass can call
// finish_frame from inside since that lock is recursive.
NmbFlowReturn finish_unlocked (NmbVideoEncoder *enc)
{
  auto *klass = klass_of (enc);
  return klass->finish ? klass->finish (enc) : NMB_FLOW_OK;
}

// Repeated equal caps return early, so they cause neither a drain nor a set_format call. New caps
// are parsed before anything is drained, which means caps that are not raw video leave the encoder
// as it was. If the subclass refuses the format, the previous input_state stays in place.
gboolean set_input_caps (NmbVideoEncoder *enc, NmbCaps *caps)
{
  auto *priv = enc->priv;
  auto *klass = klass_of (enc);
  if (priv->input_state && priv->input_state->caps && nmb_caps_is_equal (priv->input_state->caps, caps))
    return TRUE;
  NmbVideoCodecState *state = _nmb_video_codec_state_new ();
  if (!nmb_video_info_from_caps (&state->info, caps)) {
    NMB_WARNING_OBJECT (enc, "input caps do not describe raw video");
    nmb_video_codec_state_unref (state);
    return FALSE;
  }
  state->caps = nmb_caps_ref (caps);
  /* Frames of the old format leave before the new one starts. */
  if (!priv->frames.empty ())
    finish_unlocked (enc);
  if (klass->set_format && !klass->set_format (enc, state)) {
    NMB_WARNING_OBJECT (enc, "subclass refused the input caps");
    nmb_video_codec_state_unref (state);
    return FALSE;
  }
  // The new state's reference passes to input_state here, which is why only the failure paths
  // above unref it.
  replace_state (&priv->input_state, state);
  return TRUE;
}

// A class without a flush slot gets its reset slot called with TRUE instead; with neither, nothing
// is called.
void flush_encoder (NmbVideoEncoder *enc)
{
  auto *klass = klass_of (enc);
  if (klass->flush)
    klass->flush (enc);
  else if (klass->reset)
    klass->reset (enc, TRUE);
}

// Takes over the event: each path pushes it, holds it or unrefs it. Events that travel in order
// with the data are held in the frame queue or sent after a drain, so they cannot overtake frames
// still being encoded.
gboolean default_sink_event (NmbVideoEncoder *enc, NmbEvent *event)
{
  auto *priv = enc->priv;
  // The request is consumed rather than forwarded. When a key frame answers it, finish_frame
  // creates a new event with that frame's times.
  if (nmb_video_event_is_force_key_unit (event)) {
    KeyUnitRequest req;
    if (nmb_video_event_parse_downstream_force_key_unit (event, nullptr, nullptr, &req.running_time, &req.all_headers,
                                                         &req.count)) {
      NMB_DEBUG_OBJECT (enc, "downstream key unit request at %" G_GUINT64_FORMAT, req.running_time);
      add_request (enc, req);
      nmb_event_unref (event);
      return TRUE;
    }
  }
  switch (NMB_EVENT_TYPE (event)) {
    case NMB_EVENT_STREAM_START: {
      StreamLock lock (enc);
      // Frames of the previous stream, and the events held with them, have to leave before the new
      // stream begins.
      if (!priv->frames.empty ())
        finish_unlocked (enc);
      push_held_events (enc, nullptr);
      return push_event (enc, event);
    }
    // Input caps describe raw video, so they end here and are not forwarded; downstream gets the
    // output caps through negotiation.
    case NMB_EVENT_CAPS: {
      NmbCaps *caps = nullptr;
      nmb_event_parse_caps (event, &caps);
      StreamLock lock (enc);
      gboolean ok = caps && set_input_caps (enc, caps);
      nmb_event_unref (event);
      return ok;
    }
    case NMB_EVENT_SEGMENT: {
      StreamLock lock (enc);
      NmbSegment segment;
      nmb_event_copy_segment (event, &segment);
      if (segment.format != NMB_FORMAT_TIME) {
        NMB_WARNING_OBJECT (enc, "refusing a segment that is not in TIME");
        nmb_event_unref (event);
        return FALSE;
      }
      // Takes effect at once for the buffers that follow, while the event itself waits behind
      // earlier frames. From here until it is pushed, input_segment and output_segment can differ.
      enc->input_segment = segment;
      priv->frames.hold_event (event);
      return TRUE;
    }
    case NMB_EVENT_TAG: {
      StreamLock lock (enc);
      priv->frames.hold_event (priv->tags.upstream_event (event));
      return TRUE;
    }
    case NMB_EVENT_EOS: {
      StreamLock lock (enc);
      // A failing drain is only logged, as EOS still has to reach downstream for the stream to end
      // there.
      NmbFlowReturn ret = finish_unlocked (enc);
      if (ret != NMB_FLOW_OK)
        NMB_DEBUG_OBJECT (enc, "finish at EOS returned %s", nmb_flow_get_name (ret));
      push_held_events (enc, nullptr);
      return push_event (enc, event);
    }
    // Drains first, so the gap does not overtake frames that lie before it.
    case NMB_EVENT_GAP: {
      StreamLock lock (enc);
      if (!priv->frames.empty ())
        finish_unlocked (enc);
      push_held_events (enc, nullptr);
      if (needs_negotiation (enc))
        negotiate_unlocked (enc);
      return push_event (enc, event);
    }
    // Sent without the stream lock: the streaming thread may hold that lock while blocked in a
    // downstream push, and this event is what unblocks it.
    case NMB_EVENT_FLUSH_START:
      return nmb_pad_push_event (enc->srcpad, event);
    case NMB_EVENT_FLUSH_STOP: {
      StreamLock lock (enc);
      // The subclass drops its own work first, while the frame queue still exists, and only then
      // are the frames cleared.
      flush_encoder (enc);
      reset (enc, false);
      // A partial reset leaves the input segment alone, so it is cleared here. If no new segment
      // follows, sink_chain puts in a default one.
      nmb_segment_init (&enc->input_segment, NMB_FORMAT_UNDEFINED);
      return nmb_pad_push_event (enc->srcpad, event);
    }
    default:
      if (NMB_EVENT_IS_SERIALIZED (event)) {
        StreamLock lock (enc);
        priv->frames.hold_event (event);
        return TRUE;
      }
      return nmb_pad_push_event (enc->srcpad, event);
  }
}

// Force-key-unit events stop here, since this element is the one that can answer them; others go
// on upstream. Runs without the stream lock.
gboolean default_src_event (NmbVideoEncoder *enc, NmbEvent *event)
{
  KeyUnitRequest req;
  if (nmb_video_event_parse_upstream_force_key_unit (event, &req.running_time, &req.all_headers, &req.count)) {
    NMB_DEBUG_OBJECT (enc, "upstream key unit request at %" G_GUINT64_FORMAT, req.running_time);
    add_request (enc, req);
    nmb_event_unref (event);
    return TRUE;
  }
  return nmb_pad_push_event (enc->sinkpad, event);
}

gboolean default_sink_query (NmbVideoEncoder *enc, NmbQuery *query)
{
  auto *klass = klass_of (enc);
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_CAPS: {
      NmbCaps *filter = nullptr;
      nmb_query_parse_caps (query, &filter);
      nmb::CapsRef caps (getcaps (enc, filter));
      nmb_query_set_caps_result (query, caps.get ());
      return TRUE;
    }
    case NMB_QUERY_ACCEPT_CAPS: {
      NmbCaps *caps = nullptr;
      nmb_query_parse_accept_caps (query, &caps);
      nmb::CapsRef allowed (getcaps (enc, caps));
      // Acceptable means a subset of what getcaps allows, with the offered caps used as the
      // filter. Missing caps or an empty pointer from getcaps give FALSE.
      nmb_query_set_accept_caps_result (query, caps && allowed && nmb_caps_is_subset (caps, allowed.get ()));
      return TRUE;
    }
    case NMB_QUERY_ALLOCATION:
      return klass->propose_allocation ? klass->propose_allocation (enc, query) : FALSE;
    default:
      return nmb_pad_query_default (enc->sinkpad, NMB_OBJECT (enc), query);
  }
}

gboolean default_src_query (NmbVideoEncoder *enc, NmbQuery *query)
{
  if (NMB_QUERY_TYPE (query) == NMB_QUERY_LATENCY)
    return enc->priv->latency.answer_query (NMB_ELEMENT (enc), enc->sinkpad, query);
  return nmb_pad_query_default (enc->srcpad, NMB_OBJECT (enc), query);
}

// Wraps one raw buffer into a frame and hands it to the subclass. The output need not come during
// this call: an encoder that looks ahead may finish the frame during a later call or at a drain.
NmbFlowReturn sink_chain (NmbPad *, NmbObject *parent, NmbBuffer *buf)
{
  auto *enc = NMB_VIDEO_ENCODER (parent);
  auto *priv = enc->priv;
  auto *klass = klass_of (enc);
  // Owns the buffer so that the early returns below release it; release() later passes that
  // ownership to the frame.
  nmb::BufferRef buffer (buf);
  StreamLock lock (enc);
  if (!priv->input_state) {
    nmb_element_message_full (NMB_ELEMENT (enc), NMB_MESSAGE_ERROR, NMB_CORE_ERROR, NMB_CORE_ERROR_NEGOTIATION, nullptr,
                              g_strdup ("encoder not initialized: no input caps"), __FILE__, G_STRFUNC, __LINE__);
    return NMB_FLOW_NOT_NEGOTIATED;
  }
  // Without a segment from upstream a default TIME segment is made up, and its event is held so
  // that downstream also receives one before the first frame.
  if (enc->input_segment.format == NMB_FORMAT_UNDEFINED) {
    nmb_segment_init (&enc->input_segment, NMB_FORMAT_TIME);
    priv->frames.hold_event (nmb_event_new_segment (&enc->input_segment));
  }
  NmbClockTime pts = NMB_BUFFER_PTS (buf);
  NmbClockTime duration = NMB_BUFFER_DURATION (buf);
  /* Frames wholly outside the segment are not encoded. */
  if (NMB_CLOCK_TIME_IS_VALID (pts)) {
    // For example, a pts of 40 ms with a duration of 40 ms is tested as 40 to 80 ms. An unknown
    // duration leaves the end open.
    NmbClockTime stop = NMB_CLOCK_TIME_IS_VALID (duration) ? pts + duration : NMB_CLOCK_TIME_NONE;
    guint64 cstart, cstop;
    // Used as a test only: the clipped values are not applied, so a frame that overlaps the
    // segment edge keeps its full timestamps.
    if (!nmb_segment_clip (&enc->input_segment, NMB_FORMAT_TIME, pts, stop, &cstart, &cstop)) {
      NMB_LOG_OBJECT (enc, "dropping a buffer outside the segment");
      return NMB_FLOW_OK;
    }
  }

  NmbVideoCodecFrame *frame = _nmb_video_codec_frame_new ();
  frame->pts = pts;
  frame->dts = NMB_BUFFER_DTS (buf);
  frame->duration = duration;
  frame->input_buffer = buffer.release ();
  // Must come before apply_requests, which files the requests under the frame's
  // system_frame_number.
  priv->frames.add (frame);
  frame->presentation_frame_number = frame->system_frame_number;
  apply_requests (enc, frame);
  if (!klass->handle_frame) {
    priv->frames.remove (frame);
    nmb_video_codec_frame_unref (frame);
    return NMB_FLOW_NOT_SUPPORTED;
  }
  NmbFlowReturn ret = klass->handle_frame (enc, frame);
  // A frame the subclass chose to drop is not an error for upstream, so the special value is
  // turned into OK.
  return ret == NMB_VIDEO_ENCODER_FLOW_DROPPED ? NMB_FLOW_OK : ret;
}

// Ties a class slot to the default handler defined above, giving the function that is installed on
// the pad in the instance init.
template <typename Arg, gboolean (*NmbVideoEncoderClass::*Slot) (NmbVideoEncoder *, Arg *),
          gboolean (*Fallback) (NmbVideoEncoder *, Arg *)>
constexpr auto dispatch = nmb::video::dispatch_to_class<NmbVideoEncoder, NmbVideoEncoderClass, Arg, Slot, Fallback>;

} // namespace

/* Registered by hand: the instance init needs the class being instantiated (the subclass, with
 * its pad templates), which G_DEFINE_TYPE's init does not get. */
static gpointer nmb_video_encoder_parent_class = nullptr;
static void nmb_video_encoder_class_init (NmbVideoEncoderClass *klass);
static void nmb_video_encoder_init (GTypeInstance *instance, gpointer g_class);

static void nmb_video_encoder_class_intern_init (gpointer klass, gpointer)
{
  // Saved before the class init, because change_state and finalize go through the parent class.
  nmb_video_encoder_parent_class = g_type_class_peek_parent (klass);
  nmb_video_encoder_class_init (static_cast<NmbVideoEncoderClass *> (klass));
}

GType nmb_video_encoder_get_type (void)
{
  static gsize type_id = 0;
  // Lets exactly one thread register the type; others wait until the id has been published.
  if (g_once_init_enter (&type_id)) {
    GType type = nmb::video::register_codec_type ("NmbVideoEncoder", sizeof (NmbVideoEncoderClass),
                                                  nmb_video_encoder_class_intern_init, sizeof (NmbVideoEncoder),
                                                  nmb_video_encoder_init);
    g_once_init_leave (&type_id, type);
  }
  return type_id;
}

static NmbStateChangeReturn nmb_video_encoder_change_state (NmbElement *element, NmbStateChange transition)
{
  auto *enc = NMB_VIDEO_ENCODER (element);
  return nmb::video::change_codec_state (enc, klass_of (enc), transition,
                                         NMB_ELEMENT_CLASS (nmb_video_encoder_parent_class), reset, video_encoder_debug,
                                         "encoder");
}

static void nmb_video_encoder_finalize (GObject *object)
{
  auto *enc = NMB_VIDEO_ENCODER (object);
  // Has to come before priv is deleted, since it releases the frames, headers and states that priv
  // holds. The parent finalize runs last, as it takes down the object itself.
  reset (enc, true);
  delete enc->priv;
  g_rec_mutex_clear (&enc->stream_lock);
  G_OBJECT_CLASS (nmb_video_encoder_parent_class)->finalize (object);
}

// Fills the slots that have a default. The remaining ones, such as handle_frame, finish,
// set_format and pre_push, stay empty unless a subclass sets them, so they are tested before each
// call.
static void nmb_video_encoder_class_init (NmbVideoEncoderClass *klass)
{
  NMB_DEBUG_CATEGORY_INIT (video_encoder_debug, "videoencoder", 0, "Base video encoder");
  G_OBJECT_CLASS (klass)->finalize = nmb_video_encoder_finalize;
  NMB_ELEMENT_CLASS (klass)->change_state = nmb_video_encoder_change_state;
  klass->sink_event = default_sink_event;
  klass->src_event = default_src_event;
  klass->sink_query = default_sink_query;
  klass->src_query = default_src_query;
  klass->negotiate = default_negotiate;
  klass->decide_allocation = default_decide_allocation;
  klass->propose_allocation = default_propose_allocation;
  klass->transform_meta = default_transform_meta;
}

static void nmb_video_encoder_init (GTypeInstance *instance, gpointer g_class)
{
  auto *enc = reinterpret_cast<NmbVideoEncoder *> (instance);
  // GObject hands out zeroed memory without running C++ constructors, hence the explicit new. The
  // private data, lock and segments are set up before the pads, whose functions rely on them.
  enc->priv = new NmbVideoEncoderPrivate ();
  // Recursive, because subclass code called under the lock calls public functions that take it
  // again.
  g_rec_mutex_init (&enc->stream_lock);
  nmb_segment_init (&enc->input_segment, NMB_FORMAT_UNDEFINED);
  nmb_segment_init (&enc->output_segment, NMB_FORMAT_UNDEFINED);
  const nmb::video::CodecPadFunctions functions{
      sink_chain,
      dispatch<NmbEvent, &NmbVideoEncoderClass::sink_event, default_sink_event>,
      dispatch<NmbQuery, &NmbVideoEncoderClass::sink_query, default_sink_query>,
      dispatch<NmbEvent, &NmbVideoEncoderClass::src_event, default_src_event>,
      dispatch<NmbQuery, &NmbVideoEncoderClass::src_query, default_src_query>,
  };
  nmb::video::make_codec_pads (NMB_ELEMENT (enc), g_class, functions, &enc->sinkpad, &enc->srcpad);
}

extern "C" {

// Takes over the caller's caps and returns a reference the caller must unref; the encoder keeps a
// second one. The reference state only fills in fields the caps lack: caps with a width of 1280
// but no height, and a 1920x1080 reference, end up as 1280x1080.
NmbVideoCodecState *nmb_video_encoder_set_output_state (NmbVideoEncoder *encoder, NmbCaps *caps,
                                                        NmbVideoCodecState *reference)
{
  g_return_val_if_fail (NMB_IS_VIDEO_ENCODER (encoder), nullptr);
  g_return_val_if_fail (caps != nullptr, nullptr);
  NmbVideoCodecState *state = _nmb_video_codec_state_new ();
  caps = nmb_caps_make_writable (caps);
  if (reference) {
    state->info = reference->info;
    const NmbVideoInfo &ref = reference->info;
    for (guint i = 0; i < nmb_caps_get_size (caps); i++) {
      NmbStructure *s = nmb_caps_get_structure (caps, i);
      if (!nmb_structure_has_field (s, "width") && ref.width > 0)
        nmb_structure_set (s, "width", G_TYPE_INT, ref.width, nullptr);
      if (!nmb_structure_has_field (s, "height") && ref.height > 0)
        nmb_structure_set (s, "height", G_TYPE_INT, ref.height, nullptr);
      // Only the denominator is tested, so a variable rate of 0/1 is still written into the caps.
      if (!nmb_structure_has_field (s, "framerate") && ref.fps_d > 0)
        nmb_structure_set (s, "framerate", NMB_TYPE_FRACTION, ref.fps_n, ref.fps_d, nullptr);
      if (!nmb_structure_has_field (s, "pixel-aspect-ratio") && ref.par_n > 0 && ref.par_d > 0)
        nmb_structure_set (s, "pixel-aspect-ratio", NMB_TYPE_FRACTION, ref.par_n, ref.par_d, nullptr);
    }
  }
  state->caps = caps;
  StreamLock lock (encoder);
  encoder->priv->output.set_state (nmb_video_codec_state_ref (state));
  return state;
}

NmbVideoCodecState *nmb_video_encoder_get_output_state (NmbVideoEncoder *encoder)
{
  g_return_val_if_fail (NMB_IS_VIDEO_ENCODER (encoder), nullptr);
  StreamLock lock (encoder);
  return encoder->priv->output.ref_state ();
}

// Gives the caller a new reference, or nullptr as long as no input caps have been accepted.
NmbVideoCodecState *nmb_video_encoder_get_input_state (NmbVideoEncoder *encoder)
{
  g_return_val_if_fail (NMB_IS_VIDEO_ENCODER (encoder), nullptr);
  StreamLock lock (encoder);
  auto *state = encoder->priv->input_state;
  return state ? nmb_video_codec_state_ref (state) : nullptr;
}

gboolean nmb_video_encoder_negotiate (NmbVideoEncoder *encoder)
{
  g_return_val_if_fail (NMB_IS_VIDEO_ENCODER (encoder), FALSE);
  StreamLock lock (encoder);
  return negotiate_unlocked (encoder);
}

// Takes over the caller's frame reference on every path past the argument checks, so the frame
// must not be used afterwards unless the caller holds another one. A frame without an output
// buffer is a dropped frame: its events and tags still go out, and OK is returned. Everything
// including the push runs under the stream lock, which keeps the output in order.
NmbFlowReturn nmb_video_encoder_finish_frame (NmbVideoEncoder *encoder, NmbVideoCodecFrame *frame)
{
  g_return_val_if_fail (NMB_IS_VIDEO_ENCODER (encoder), NMB_FLOW_ERROR);
  g_return_val_if_fail (frame != nullptr, NMB_FLOW_ERROR);
  auto *priv = encoder->priv;
  auto *klass = klass_of (encoder);
  StreamLock lock (encoder);
  nmb::VideoCodecFramePtr owned (frame);

  // Comes before the held events, so that downstream sees caps ahead of a held segment.
  if (needs_negotiation (encoder) && !negotiate_unlocked (encoder)) {
    priv->frames.remove (frame);
    priv->answered.erase (frame->system_frame_number);
    return NMB_PAD_IS_FLUSHING (encoder->srcpad) ? NMB_FLOW_FLUSHING : NMB_FLOW_NOT_NEGOTIATED;
  }
  // May push a segment and so update output_segment, which the key-unit times below are worked out
  // from.
  push_held_events (encoder, frame);
  push_tags (encoder);

  std::vector<KeyUnitRequest> answered;
  if (auto it = priv->answered.find (frame->system_frame_number); it != priv->answered.end ()) {
    answered = std::move (it->second);
    priv->answered.erase (it);
  }
  const bool sync = NMB_VIDEO_CODEC_FRAME_IS_SYNC_POINT (frame);
  if (!answered.empty () && (!sync || !frame->output_buffer)) {
    /* The subclass did not make a key unit of it: the next frame must. */
    nmb::ObjectLock guard (encoder);
    priv->pending_requests.insert (priv->pending_requests.begin (), answered.begin (), answered.end ());
    answered.clear ();
  }

  if (!frame->output_buffer) {
    priv->frames.remove (frame);
    return NMB_FLOW_OK;
  }

  // With min_pts 100, a frame at 60 sets the offset to 40 and leaves at 100; a later one at 90
  // would need just 10, but the offset stays 40 and it leaves at 130. Never lowering it keeps the
  // spacing between frames.
  if (priv->min_pts != NMB_CLOCK_TIME_NONE && NMB_CLOCK_TIME_IS_VALID (frame->pts) && frame->pts < priv->min_pts)
    priv->pts_offset = std::max (priv->pts_offset, priv->min_pts - frame->pts);
  NmbClockTime pts = NMB_CLOCK_TIME_IS_VALID (frame->pts) ? frame->pts + priv->pts_offset : NMB_CLOCK_TIME_NONE;

  // Placed after the return for dropped frames, so they are not counted in the distance.
  frame->distance_from_sync = priv->frames.count_from_sync (sync);

  if (!answered.empty ()) {
    NmbClockTime running = NMB_CLOCK_TIME_NONE, stream = NMB_CLOCK_TIME_NONE;
    if (NMB_CLOCK_TIME_IS_VALID (frame->pts) && encoder->output_segment.format == NMB_FORMAT_TIME) {
      running = nmb_segment_to_running_time (&encoder->output_segment, NMB_FORMAT_TIME, frame->pts);
      stream = nmb_segment_to_stream_time (&encoder->output_segment, NMB_FORMAT_TIME, frame->pts);
    }
    gboolean all_headers = FALSE;
    for (const auto &r : answered)
      all_headers = all_headers || r.all_headers;
    NMB_DEBUG_OBJECT (encoder, "frame %u answers %zu key unit request(s)", frame->system_frame_number,
                      answered.size ());
    // Goes out directly ahead of the key frame's buffers, so downstream can tell where the key
    // unit starts.
    push_event (encoder, nmb_video_event_new_downstream_force_key_unit (pts, stream, running, all_headers,
                                                                        answered.front ().count));
    // Forces the stored headers out before this frame even without a discontinuity.
    if (all_headers)
      priv->new_headers = true;
  }

  NmbBuffer *out = nmb_buffer_make_writable (frame->output_buffer);
  // The old pointer's reference went into make_writable and the buffer may have been replaced by a
  // copy, so the frame must not keep it.
  frame->output_buffer = nullptr;
  NMB_BUFFER_PTS (out) = pts;
  // Gets the same shift as the pts, so their distance stays the same; a missing dts falls back to
  // the pts.
  NMB_BUFFER_DTS (out) = NMB_CLOCK_TIME_IS_VALID (frame->dts) ? frame->dts + priv->pts_offset : pts;
  NMB_BUFFER_DURATION (out) = frame->duration;
  if (sync)
    NMB_BUFFER_FLAG_UNSET (out, NMB_BUFFER_FLAG_DELTA_UNIT);
  else
    NMB_BUFFER_FLAG_SET (out, NMB_BUFFER_FLAG_DELTA_UNIT);
  if (frame->input_buffer && klass->transform_meta) {
    nmb::video::copy_metas (frame->input_buffer, out,
                            [&] (NmbMeta *meta) { return klass->transform_meta (encoder, frame, meta) != FALSE; });
  }
  // Put back so that pre_push can inspect, replace or remove the buffer on the frame; it is read
  // again afterwards.
  frame->output_buffer = out;
  if (klass->pre_push) {
    NmbFlowReturn ret = klass->pre_push (encoder, frame);
    if (ret != NMB_FLOW_OK) {
      priv->frames.remove (frame);
      return ret;
    }
  }
  out = frame->output_buffer;
  frame->output_buffer = nullptr;
  // The queue lets go of the frame before the push, while the local owner keeps it alive until the
  // function returns.
  priv->frames.remove (frame);
  if (!out)
    return NMB_FLOW_OK;

  if (priv->new_headers || (priv->discont && priv->headers)) {
    for (GList *l = priv->headers; l; l = l->next) {
      // The extra reference means the stored header is shared, so make_writable yields a copy and
      // the flags set below do not stick to the list kept for later.
      NmbBuffer *header = nmb_buffer_make_writable (nmb_buffer_ref (static_cast<NmbBuffer *> (l->data)));
      NMB_BUFFER_FLAG_SET (header, NMB_BUFFER_FLAG_HEADER);
      // Only the first buffer after the break is marked; when a header takes the flag, the frame's
      // buffer goes without it.
      if (priv->discont) {
        NMB_BUFFER_FLAG_SET (header, NMB_BUFFER_FLAG_DISCONT);
        priv->discont = false;
      }
      NmbFlowReturn ret = nmb_pad_push (encoder->srcpad, header);
      if (ret != NMB_FLOW_OK) {
        // The frame's buffer has not been pushed yet, so it is still owned here and must be
        // released.
        nmb_buffer_unref (out);
        return ret;
      }
    }
    // Cleared only after the whole list went out; with no stored headers the loop does nothing and
    // the request for them lapses here.
    priv->new_headers = false;
  }
  if (priv->discont) {
    NMB_BUFFER_FLAG_SET (out, NMB_BUFFER_FLAG_DISCONT);
    priv->discont = false;
  }
  return nmb_pad_push (encoder->srcpad, out);
}

// Tries to negotiate first so that the agreed allocator is used, but allocates even when that
// fails; nmb_video_encoder_allocate_output_frame returns an error instead.
NmbBuffer *nmb_video_encoder_allocate_output_buffer (NmbVideoEncoder *encoder, gsize size)
{
  g_return_val_if_fail (NMB_IS_VIDEO_ENCODER (encoder), nullptr);
  StreamLock lock (encoder);
  if (needs_negotiation (encoder))
    negotiate_unlocked (encoder);
  return encoder->priv->output.allocate (size);
}

// The frame must not have an output buffer yet, as storing a new one would leak it.
NmbFlowReturn nmb_video_encoder_allocate_output_frame (NmbVideoEncoder *encoder, NmbVideoCodecFrame *frame, gsize size)
{
  g_return_val_if_fail (NMB_IS_VIDEO_ENCODER (encoder), NMB_FLOW_ERROR);
  g_return_val_if_fail (frame != nullptr && frame->output_buffer == nullptr, NMB_FLOW_ERROR);
  StreamLock lock (encoder);
  if (needs_negotiation (encoder) && !negotiate_unlocked (encoder))
    return NMB_PAD_IS_FLUSHING (encoder->srcpad) ? NMB_FLOW_FLUSHING : NMB_FLOW_NOT_NEGOTIATED;
  frame->output_buffer = encoder->priv->output.allocate (size);
  return frame->output_buffer ? NMB_FLOW_OK : NMB_FLOW_ERROR;
}

void nmb_video_encoder_get_allocator (NmbVideoEncoder *encoder, NmbAllocator **allocator, NmbAllocationParams *params)
{
  g_return_if_fail (NMB_IS_VIDEO_ENCODER (encoder));
  StreamLock lock (encoder);
  encoder->priv->output.get_allocator (allocator, params);
}

NmbVideoCodecFrame *nmb_video_encoder_get_frame (NmbVideoEncoder *encoder, int frame_number)
{
  g_return_val_if_fail (NMB_IS_VIDEO_ENCODER (encoder), nullptr);
  StreamLock lock (encoder);
  return encoder->priv->frames.find (frame_number);
}

NmbVideoCodecFrame *nmb_video_encoder_get_oldest_frame (NmbVideoEncoder *encoder)
{
  g_return_val_if_fail (NMB_IS_VIDEO_ENCODER (encoder), nullptr);
  StreamLock lock (encoder);
  return encoder->priv->frames.oldest ();
}

GList *nmb_video_encoder_get_frames (NmbVideoEncoder *encoder)
{
  g_return_val_if_fail (NMB_IS_VIDEO_ENCODER (encoder), nullptr);
  StreamLock lock (encoder);
  return encoder->priv->frames.list ();
}

// The minimum must be a valid time; a maximum of NONE is accepted, otherwise it may not be below
// the minimum. The stream lock is not taken, as latency has its own locking.
void nmb_video_encoder_set_latency (NmbVideoEncoder *encoder, NmbClockTime min_latency, NmbClockTime max_latency)
{
  g_return_if_fail (NMB_IS_VIDEO_ENCODER (encoder));
  g_return_if_fail (NMB_CLOCK_TIME_IS_VALID (min_latency));
  g_return_if_fail (!NMB_CLOCK_TIME_IS_VALID (max_latency) || max_latency >= min_latency);
  encoder->priv->latency.set (NMB_ELEMENT (encoder), min_latency, max_latency);
}

void nmb_video_encoder_get_latency (NmbVideoEncoder *encoder, NmbClockTime *min_latency, NmbClockTime *max_latency)
{
  g_return_if_fail (NMB_IS_VIDEO_ENCODER (encoder));
  encoder->priv->latency.get (NMB_ELEMENT (encoder), min_latency, max_latency);
}

// Starts the shift afresh, so calling it in mid-stream can make output timestamps jump. NONE turns
// the shifting off. The value survives a flush but not a full reset.
void nmb_video_encoder_set_min_pts (NmbVideoEncoder *encoder, NmbClockTime min_pts)
{
  g_return_if_fail (NMB_IS_VIDEO_ENCODER (encoder));
  StreamLock lock (encoder);
  encoder->priv->min_pts = min_pts;
  encoder->priv->pts_offset = 0;
}

NmbCaps *nmb_video_encoder_proxy_getcaps (NmbVideoEncoder *encoder, NmbCaps *caps, NmbCaps *filter)
{
  g_return_val_if_fail (NMB_IS_VIDEO_ENCODER (encoder), nullptr);
  return nmb::video::proxy_sink_caps (encoder->sinkpad, encoder->srcpad, caps, filter);
}

// Takes over the list and its buffers and frees the previous ones. The new headers go out before
// the next frame with output; an empty list just removes the old ones.
void nmb_video_encoder_set_headers (NmbVideoEncoder *encoder, GList *headers)
{
  g_return_if_fail (NMB_IS_VIDEO_ENCODER (encoder));
  StreamLock lock (encoder);
  g_list_free_full (encoder->priv->headers, (GDestroyNotify)nmb_buffer_unref);
  encoder->priv->headers = headers;
  encoder->priv->new_headers = headers != nullptr;
}

// Nothing is sent here: resulting tag changes go out when the next frame is finished, through
// push_tags.
void nmb_video_encoder_merge_tags (NmbVideoEncoder *encoder, const NmbTagList *tags, NmbTagMergeMode mode)
{
  g_return_if_fail (NMB_IS_VIDEO_ENCODER (encoder));
  StreamLock lock (encoder);
  encoder->priv->tags.set_own (tags, mode);
}

} // extern "C"
