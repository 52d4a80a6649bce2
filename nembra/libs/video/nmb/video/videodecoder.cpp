/*
 * Carries coded video from the sink pad through a subclass and sends the pictures out of the src
 * pad. sink_chain wraps a buffer as one frame, or collects bytes in an adapter from which parse
 * cuts frames; both ways end in decode_frame, which queues the frame and calls handle_frame. The
 * subclass sets an output state, allocates output and returns the frame through finish, drop or
 * release. Serialized events wait in the frame queue so that they leave in order with the
 * pictures. A recursive stream lock guards streaming state, while QoS values sit under the object
 * lock.
 */
#include <nmb/video/videodecoder.h>

#include <nmb/base/adapter.h>
#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/debug.h>
#include <nmb/error.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/utils.h>
#include <nmb/video/codec-element.h>
#include <nmb/video/codec-frame-queue.h>
#include <nmb/video/codec-latency.h>
#include <nmb/video/codec-output.h>
#include <nmb/video/codec-tags.h>
#include <nmb/video/video-buffer-pool.h>
#include <nmb/video/video-codec-helpers.h>
#include <nmb/video/video-meta.h>

#include <algorithm>
#include <cstdarg>
#include <utility>
#include <vector>

NMB_DEBUG_CATEGORY_STATIC (video_decoder_debug);
#define NMB_CAT_DEFAULT video_decoder_debug

// Made with new in the instance init and deleted in finalize, because its C++ members need their
// constructors and destructors run. packetized, needs_format, max_errors and latency are settings
// that reset leaves alone, so they outlive a stop; the adapter object is kept too and only
// emptied.
struct _NmbVideoDecoderPrivate {
  /* Everything below is guarded by the stream lock, except the latency (object lock) and the
   * QoS values (object lock). */
  NmbVideoCodecState *input_state = nullptr;
  nmb::video::CodecOutput output;
  bool packetized = true;
  bool needs_format = false;

  nmb::video::CodecFrameQueue frames;

  /* Unpacketized input. */
  NmbAdapter *adapter = nullptr;
  // The frame that parse is filling. It is not in the frame queue yet;
  // nmb_video_decoder_have_frame takes it from here and leaves NULL until more input needs a
  // frame.
  NmbVideoCodecFrame *current_frame = nullptr;

  // Makes the next pushed picture carry DISCONT. Set at the start, by reset and whenever a segment
  // goes downstream.
  bool discont = true;
  // PTS of the last picture that passed clipping, even if it was then dropped as late. A picture
  // without a PTS is timed from it, and the position query falls back on it.
  NmbClockTime last_timestamp_out = NMB_CLOCK_TIME_NONE;

  gint max_errors = NMB_VIDEO_DECODER_MAX_ERRORS;
  // Grows by the weight of each reported error and falls by one for each picture that passes
  // clipping, so scattered errors are forgiven while a dense run reaches the limit.
  gint error_count = 0;

  nmb::video::CodecLatency latency;

  // Owned reference. As a change needs both the stream lock and the object lock, holding either
  // one is enough to read it.
  NmbBufferPool *pool = nullptr;

  nmb::video::CodecTags tags;

  gdouble proportion = 0.5;
  // Running time taken from the last QoS event; pictures that end by then are dropped. NONE
  // switches that check off.
  NmbClockTime earliest_time = NMB_CLOCK_TIME_NONE;
  // Both totals run from the last full reset and go into QoS messages. processed rises when a
  // frame enters decode_frame, so a frame dropped later is counted in both.
  guint64 dropped = 0;
  guint64 processed = 0;

  // Size and summed duration of the input since the last full reset, from which
  // nmb_video_decoder_get_estimate_rate derives its result.
  guint64 bytes_in = 0;
  NmbClockTime time_in = 0;
};

namespace {

using nmb::video::codec_state_from_caps;
using nmb::video::replace_state;
using StreamLock = nmb::video::StreamLock<NmbVideoDecoder>;

NmbVideoDecoderClass *klass_of (NmbVideoDecoder *dec)
{
  return NMB_VIDEO_DECODER_GET_CLASS (dec);
}

/* The pool pointer changes with the stream lock and the object lock held, so a flush (object
 * lock only) can reach the pool while the streaming thread is blocked in it. */
void set_pool (NmbVideoDecoder *dec, NmbBufferPool *pool)
{
  NmbBufferPool *old;
  {
    nmb::ObjectLock guard (dec);
    // Takes over the caller's reference to the new pool; NULL just empties the slot.
    old = std::exchange (dec->priv->pool, pool);
  }
  // The old pool is shut down after the object lock is released, so no pool code runs under that
  // lock.
  if (old) {
    nmb_buffer_pool_set_active (old, FALSE);
    nmb_object_unref (old);
  }
}

// Returns a reference of the caller's own, so the pool stays alive even if set_pool replaces it
// once the lock is released. NULL when there is no pool.
NmbBufferPool *ref_pool (NmbVideoDecoder *dec)
{
  nmb::ObjectLock guard (dec);
  return dec->priv->pool ? NMB_BUFFER_POOL (nmb_object_ref (dec->priv->pool)) : nullptr;
}

/* Forgets every pending frame and held event; `full` also drops the states, tags, allocation
 * and counters (stop), otherwise the stream continues after a flush. */
void reset (NmbVideoDecoder *dec, bool full)
{
  auto *priv = dec->priv;
  if (full)
    priv->frames.restart ();
  else
    priv->frames.clear ();
  // The frame being gathered is not queued yet, so clearing the queue does not reach it.
  if (priv->current_frame) {
    nmb_video_codec_frame_unref (priv->current_frame);
    priv->current_frame = nullptr;
  }
  if (priv->adapter)
    nmb_adapter_clear (priv->adapter);
  priv->discont = true;
  priv->last_timestamp_out = NMB_CLOCK_TIME_NONE;
  // Until the next segment event is pushed, the output segment has no TIME format, which turns off
  // clipping and the lateness check in nmb_video_decoder_finish_frame.
  nmb_segment_init (&dec->output_segment, NMB_FORMAT_UNDEFINED);
  {
    nmb::ObjectLock guard (dec);
    priv->earliest_time = NMB_CLOCK_TIME_NONE;
    priv->proportion = 0.5;
  }
  // A flush stops here: the input and output states and the pool survive, so decoding can resume
  // without new caps. The FLUSH_STOP handler resets the input segment itself.
  if (!full)
    return;
  nmb_segment_init (&dec->input_segment, NMB_FORMAT_UNDEFINED);
  replace_state (&priv->input_state, nullptr);
  priv->output.clear ();
  priv->error_count = 0;
  priv->dropped = priv->processed = 0;
  priv->bytes_in = 0;
  priv->time_in = 0;
  priv->tags.clear ();
  set_pool (dec, nullptr);
}

/* Stream lock held. */
gboolean negotiate_unlocked (NmbVideoDecoder *dec)
{
  auto *klass = klass_of (dec);
  // A class whose negotiate slot is empty counts as negotiated.
  return nmb::video::run_negotiation (dec->srcpad, [&] { return klass->negotiate ? klass->negotiate (dec) : TRUE; });
}

bool needs_negotiation (NmbVideoDecoder *dec)
{
  return dec->priv->output.needs_negotiation (dec->srcpad);
}

// Fixes the output caps first and the allocation second, because downstream can only propose
// buffers for a format it has been told about. Fails while the subclass has set no output state,
// or when downstream refuses the caps, the allocation cannot be decided or the pool will not
// start.
gboolean default_negotiate (NmbVideoDecoder *dec)
{
  auto *priv = dec->priv;
  auto *klass = klass_of (dec);
  NmbVideoCodecState *state = priv->output.state ();
  if (!state)
    return FALSE;
  // A subclass may have put caps of its own into the state; only an empty slot is filled from the
  // video info.
  if (!state->caps) {
    state->caps = nmb_video_info_to_caps (&state->info);
    if (!state->caps)
      return FALSE;
  }
  if (!priv->output.send_caps (NMB_ELEMENT (dec), dec->srcpad)) {
    NMB_WARNING_OBJECT (dec, "downstream refused the output caps");
    return FALSE;
  }

  bool answered;
  nmb::QueryRef query (priv->output.query_allocation (dec->srcpad, &answered));
  // An unanswered query is no failure. It goes on to decide_allocation without proposals, and the
  // default there adds a pool of its own.
  if (!answered)
    NMB_DEBUG_OBJECT (dec, "nobody answered the allocation query");
  gboolean ret = klass->decide_allocation ? klass->decide_allocation (dec, query.get ()) : TRUE;
  if (ret) {
    // The old pool is shut down before the new one starts. If the query names no pool, none is
    // left and output buffers come from the allocator instead.
    set_pool (dec, nullptr);
    priv->output.take_allocator (query.get ());
    if (nmb_query_get_n_allocation_pools (query.get ()) > 0) {
      NmbBufferPool *pool = nullptr;
      // Entry 0 is where default_decide_allocation writes its choice. The reference obtained here
      // passes to set_pool.
      nmb_query_parse_nth_allocation_pool (query.get (), 0, &pool, nullptr, nullptr, nullptr);
      set_pool (dec, pool);
      if (pool && !nmb_buffer_pool_set_active (pool, TRUE)) {
        NMB_WARNING_OBJECT (dec, "could not activate the output pool");
        ret = FALSE;
      }
    }
  }
  return ret;
}

// Settles on one allocator and one pool, starting from downstream's first proposal of each, and
// writes both back into the query, from which default_negotiate reads them.
gboolean default_decide_allocation (NmbVideoDecoder *dec, NmbQuery *query)
{
  NmbVideoCodecState *state = dec->priv->output.state ();
  NmbCaps *caps = nullptr;
  nmb_query_parse_allocation (query, &caps, nullptr);
  if (!caps || !state)
    return FALSE;
  NmbVideoInfo info;
  // If the query's caps do not parse as video info, the output state's own info supplies the
  // picture size.
  if (!nmb_video_info_from_caps (&info, caps))
    info = state->info;

  NmbAllocator *allocator = nullptr;
  NmbAllocationParams params;
  nmb_allocation_params_init (&params);
  const bool have_param = nmb_query_get_n_allocation_params (query) > 0;
  if (have_param)
    nmb_query_parse_nth_allocation_param (query, 0, &allocator, &params);

  NmbBufferPool *pool = nullptr;
  guint size = 0, min = 0, max = 0;
  const bool have_pool = nmb_query_get_n_allocation_pools (query) > 0;
  if (have_pool)
    nmb_query_parse_nth_allocation_pool (query, 0, &pool, &size, &min, &max);
  // Never below one whole picture: a proposed size of 3000000 for a picture of 3110400 bytes
  // becomes 3110400, while a larger proposal is kept.
  size = std::max<guint> (size, (guint)info.size);
  // A proposal may carry sizes without a pool, and with no proposal at all the pool is NULL as
  // well.
  if (!pool)
    pool = nmb_video_buffer_pool_new ();

  const bool video_meta = nmb_query_find_allocation_meta (query, nmb_video_meta_api_get_type (), nullptr);
  // Captures by reference, so the second attempt below sees the replaced min and max. The config
  // structure is handed over to nmb_buffer_pool_set_config and is not freed here.
  auto configure = [&] (NmbBufferPool *p) {
    NmbStructure *config = nmb_buffer_pool_get_config (p);
    nmb_buffer_pool_config_set_params (config, caps, size, min, max);
    nmb_buffer_pool_config_set_allocator (config, allocator, &params);
    // The option is asked for only when downstream listed the video meta as something it can read.
    if (video_meta)
      nmb_buffer_pool_config_add_option (config, NMB_BUFFER_POOL_OPTION_VIDEO_META);
    return nmb_buffer_pool_set_config (p, config);
  };
  if (!configure (pool)) {
    /* Downstream's pool will not take our configuration: use one of our own. */
    NMB_DEBUG_OBJECT (dec, "pool refused the configuration, using a video buffer pool");
    nmb_object_unref (pool);
    pool = nmb_video_buffer_pool_new ();
    // The limits came with downstream's proposal and do not apply to a pool of our own; the size
    // and allocator stay as they are.
    min = max = 0;
    if (!configure (pool)) {
      nmb_object_unref (pool);
      if (allocator)
        nmb_object_unref (allocator);
      return FALSE;
    }
  }
  // Overwrites entry 0 where there is one instead of appending, since default_negotiate reads only
  // the first pool and a later entry would go unseen.
  if (have_param)
    nmb_query_set_nth_allocation_param (query, 0, allocator, &params);
  else
    nmb_query_add_allocation_param (query, allocator, &params);
  if (have_pool)
    nmb_query_set_nth_allocation_pool (query, 0, pool, size, min, max);
  else
    nmb_query_add_allocation_pool (query, pool, size, min, max);
  // Drops only this function's reference; the one in the query keeps the pool alive until
  // default_negotiate fetches it.
  nmb_object_unref (pool);
  if (allocator)
    nmb_object_unref (allocator);
  return TRUE;
}

// Leaves the query as it is: TRUE counts as an answer, but one without a pool or allocator on
// offer.
gboolean default_propose_allocation (NmbVideoDecoder *, NmbQuery *)
{
  return TRUE;
}

// nmb_video_decoder_finish_frame asks this about the metas of the input buffer; TRUE copies the
// meta onto the picture. The default judges by the meta's tags alone, not by the frame.
gboolean default_transform_meta (NmbVideoDecoder *, NmbVideoCodecFrame *, NmbMeta *meta)
{
  return nmb::video::meta_has_only_tag (meta, NMB_META_TAG_VIDEO_STR);
}

// TRUE lets the gap event travel on downstream. A subclass that returns FALSE makes
// default_sink_event swallow it.
gboolean default_handle_missing_data (NmbVideoDecoder *, NmbClockTime, NmbClockTime)
{
  return TRUE;
}

// The caps returned belong to the caller; both callers keep them in a CapsRef.
NmbCaps *getcaps (NmbVideoDecoder *dec, NmbCaps *filter)
{
  auto *klass = klass_of (dec);
  if (klass->getcaps)
    return klass->getcaps (dec, filter);
  return nmb_video_decoder_proxy_getcaps (dec, nullptr, filter);
}

/* Pushes a serialized event out of the src pad, tracking the output segment. */
bool push_event (NmbVideoDecoder *dec, NmbEvent *event)
{
  // The output segment changes when the event leaves, not when it arrives, so pictures from before
  // it are still clipped and timed against the old one. The copy comes before the push because the
  // push gives the event away.
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEGMENT) {
    nmb_event_copy_segment (event, &dec->output_segment);
    dec->priv->discont = true;
  }
  return nmb_pad_push_event (dec->srcpad, event);
}

/* Tags changed by the subclass go out as one merged tag event. */
void push_tags (NmbVideoDecoder *dec)
{
  if (NmbEvent *update = dec->priv->tags.take_update ())
    push_event (dec, update);
}

/* Events held for frames up to `upto` (inclusive; NULL: every frame) and the ones received after
 * the last frame (when upto is NULL), oldest first. */
void push_held_events (NmbVideoDecoder *dec, NmbVideoCodecFrame *upto)
{
  for (NmbEvent *e : dec->priv->frames.take_held_events (upto))
    push_event (dec, e);
}

/* Whether a picture at `pts` (in the output segment) would reach downstream after the earliest
 * time its last QoS event asked for, so that it could not be shown: its end lies at or before
 * that time (its start lies before it when the duration is unknown). */
bool too_late (NmbVideoDecoder *dec, NmbClockTime pts, NmbClockTime duration)
{
  if (!NMB_CLOCK_TIME_IS_VALID (pts) || dec->output_segment.format != NMB_FORMAT_TIME)
    return false;
  NmbClockTime earliest;
  {
    nmb::ObjectLock guard (dec);
    earliest = dec->priv->earliest_time;
  }
  if (!NMB_CLOCK_TIME_IS_VALID (earliest))
    return false;
  NmbClockTime running = nmb_segment_to_running_time (&dec->output_segment, NMB_FORMAT_TIME, pts);
  if (!NMB_CLOCK_TIME_IS_VALID (running))
    return false;
  // With an earliest time of 1.040 s, a 40 ms picture at running time 1.000 s ends exactly then
  // and is late, while one at 1.001 s ends at 1.041 s and is kept.
  return NMB_CLOCK_TIME_IS_VALID (duration) ? running + duration <= earliest : running < earliest;
}

/* Counts a frame dropped for QoS and tells the application, with the decoder's totals. */
void post_qos_drop (NmbVideoDecoder *dec, NmbClockTime ts, NmbClockTime duration)
{
  auto *priv = dec->priv;
  priv->dropped++;
  // Both stay NONE when the timestamp is unknown or no TIME segment has gone out yet; the message
  // is posted all the same.
  NmbClockTime running = NMB_CLOCK_TIME_NONE, stream = NMB_CLOCK_TIME_NONE;
  if (NMB_CLOCK_TIME_IS_VALID (ts) && dec->output_segment.format == NMB_FORMAT_TIME) {
    running = nmb_segment_to_running_time (&dec->output_segment, NMB_FORMAT_TIME, ts);
    stream = nmb_segment_to_stream_time (&dec->output_segment, NMB_FORMAT_TIME, ts);
  }
  gdouble proportion;
  NmbClockTime earliest;
  {
    nmb::ObjectLock guard (dec);
    proportion = priv->proportion;
    earliest = priv->earliest_time;
  }
  NmbMessage *qos = nmb_message_new_qos (NMB_OBJECT (dec), FALSE, running, stream, ts, duration);
  // How far the picture lies behind the earliest useful time: 2.050 s against a running time of
  // 2.000 s gives 50 ms. It is 0 when either time is unknown.
  NmbClockTimeDiff jitter = (NMB_CLOCK_TIME_IS_VALID (earliest) && NMB_CLOCK_TIME_IS_VALID (running))
                                ? (NmbClockTimeDiff)earliest - (NmbClockTimeDiff)running
                                : 0;
  nmb_message_set_qos_values (qos, jitter, proportion, 1000000);
  nmb_message_set_qos_stats (qos, NMB_FORMAT_BUFFERS, priv->processed, priv->dropped);
  nmb_element_post_message (NMB_ELEMENT (dec), qos);
}

// Works out one frame's length from the framerate, preferring the output state's rate to the
// input's. 25/1 gives 40 ms and 30000/1001 about 33.37 ms; a rate of 0/1 gives NONE.
NmbClockTime frame_duration_default (NmbVideoDecoder *dec)
{
  auto *priv = dec->priv;
  NmbVideoCodecState *state = priv->output.state () ? priv->output.state () : priv->input_state;
  if (!state || state->info.fps_n <= 0 || state->info.fps_d <= 0)
    return NMB_CLOCK_TIME_NONE;
  return nmb_util_uint64_scale (NMB_SECOND, (guint64)state->info.fps_d, (guint64)state->info.fps_n);
}

// The one way into the subclass, for packetized and parsed input alike. It uses up the caller's
// reference: the queue holds one of its own, and the caller's passes to handle_frame, which gives
// it back through nmb_video_decoder_finish_frame, nmb_video_decoder_drop_frame or
// nmb_video_decoder_release_frame.
NmbFlowReturn decode_frame (NmbVideoDecoder *dec, NmbVideoCodecFrame *frame)
{
  auto *priv = dec->priv;
  auto *klass = klass_of (dec);
  frame->distance_from_sync = priv->frames.count_from_sync (NMB_VIDEO_CODEC_FRAME_IS_SYNC_POINT (frame));
  // Uses the input segment because the matching segment event may still be held in the queue, in
  // which case the output segment is the previous one.
  if (NMB_CLOCK_TIME_IS_VALID (frame->pts) && dec->input_segment.format == NMB_FORMAT_TIME)
    frame->deadline = nmb_segment_to_running_time (&dec->input_segment, NMB_FORMAT_TIME, frame->pts);
  priv->frames.add (frame);
  // Copied after add, as the frame has no number of its own until it is queued.
  frame->decode_frame_number = frame->system_frame_number;
  priv->processed++;
  if (!klass->handle_frame) {
    // Two references have to go: remove deals with the queue's, the unref with the one the caller
    // handed in.
    priv->frames.remove (frame);
    nmb_video_codec_frame_unref (frame);
    return NMB_FLOW_NOT_SUPPORTED;
  }
  NmbFlowReturn ret = klass->handle_frame (dec, frame);
  // NEED_DATA is a code between the subclass and this base class. Upstream gets OK instead, since
  // waiting for more input is no failure.
  return ret == NMB_VIDEO_DECODER_FLOW_NEED_DATA ? NMB_FLOW_OK : ret;
}

void set_frame_input (NmbVideoCodecFrame *frame, NmbBuffer *buf)
{
  frame->pts = NMB_BUFFER_PTS (buf);
  frame->dts = NMB_BUFFER_DTS (buf);
  frame->duration = NMB_BUFFER_DURATION (buf);
  // Coded buffers mark what depends on other frames, so a buffer without DELTA_UNIT is a sync
  // point.
  if (!NMB_BUFFER_FLAG_IS_SET (buf, NMB_BUFFER_FLAG_DELTA_UNIT))
    NMB_VIDEO_CODEC_FRAME_SET_SYNC_POINT (frame);
  if (NMB_BUFFER_FLAG_IS_SET (buf, NMB_BUFFER_FLAG_DECODE_ONLY))
    NMB_VIDEO_CODEC_FRAME_SET_DECODE_ONLY (frame);
}

/* Runs parse over what the adapter holds until it asks for more. */
NmbFlowReturn parse_adapter (NmbVideoDecoder *dec, bool at_eos)
{
  auto *priv = dec->priv;
  auto *klass = klass_of (dec);
  if (!klass->parse)
    return NMB_FLOW_NOT_SUPPORTED;
  NmbFlowReturn ret = NMB_FLOW_OK;
  while (ret == NMB_FLOW_OK && nmb_adapter_available (priv->adapter) > 0) {
    // An unfinished frame stays here between calls, so one picture can be gathered from several
    // input buffers.
    if (!priv->current_frame)
      priv->current_frame = _nmb_video_codec_frame_new ();
    gsize before = nmb_adapter_available (priv->adapter);
    NmbVideoCodecFrame *frame = priv->current_frame;
    ret = klass->parse (dec, frame, priv->adapter, at_eos);
    // Ends the loop as a success. The bytes stay in the adapter and are parsed again together with
    // the next buffer.
    if (ret == NMB_VIDEO_DECODER_FLOW_NEED_DATA) {
      ret = NMB_FLOW_OK;
      break;
    }
    /* A parse that consumed nothing and made no frame would loop forever. */
    if (ret == NMB_FLOW_OK && nmb_adapter_available (priv->adapter) == before && priv->current_frame == frame)
      break;
  }
  return ret;
}

/* Hands everything still inside the subclass downstream: at EOS through finish, otherwise drain. */
NmbFlowReturn drain (NmbVideoDecoder *dec, bool at_eos)
{
  auto *priv = dec->priv;
  auto *klass = klass_of (dec);
  NmbFlowReturn ret = NMB_FLOW_OK;
  if (!priv->packetized && priv->adapter) {
    // parse is told at_eos on every drain, not only at EOS, because nothing that arrives later may
    // join these bytes. A partly gathered frame is decoded as it stands, and bytes that parse
    // leaves over are discarded.
    ret = parse_adapter (dec, true);
    if (priv->current_frame && priv->current_frame->input_buffer)
      ret = nmb_video_decoder_have_frame (dec);
    nmb_adapter_clear (priv->adapter);
  }
  // Each slot stands in for the other: a drain in mid-stream calls finish if the subclass has no
  // drain, and EOS calls drain if it has no finish.
  if (at_eos && klass->finish)
    ret = klass->finish (dec);
  else if (klass->drain)
    ret = klass->drain (dec);
  else if (klass->finish)
    ret = klass->finish (dec);
  return ret;
}

gboolean set_input_caps (NmbVideoDecoder *dec, NmbCaps *caps)
{
  auto *priv = dec->priv;
  auto *klass = klass_of (dec);
  // Equal caps leave the subclass alone, so a repeated caps event neither drains nor reconfigures
  // it.
  if (priv->input_state && priv->input_state->caps && nmb_caps_is_equal (priv->input_state->caps, caps))
    return TRUE;
  // Queued frames were coded under the old caps and have to come out before set_format changes the
  // subclass.
  if (!priv->frames.empty ())
    drain (dec, false);
  NmbVideoCodecState *state = codec_state_from_caps (caps);
  // On refusal the previous input state stays in force. On success replace_state takes over the
  // new state's reference, so there is no unref on that path.
  if (klass->set_format && !klass->set_format (dec, state)) {
    NMB_WARNING_OBJECT (dec, "subclass refused the input caps");
    nmb_video_codec_state_unref (state);
    return FALSE;
  }
  replace_state (&priv->input_state, state);
  return TRUE;
}

void flush_decoder (NmbVideoDecoder *dec)
{
  auto *klass = klass_of (dec);
  if (klass->flush)
    klass->flush (dec);
  else if (klass->reset)
    klass->reset (dec, TRUE);
}

// Each branch uses up the event. Serialized events are mostly held and answered with TRUE before
// downstream has seen them; they leave with the next finished frame. Stream start, EOS and gap go
// out at once, so their branches first drain the decoder and push what is held.
gboolean default_sink_event (NmbVideoDecoder *dec, NmbEvent *event)
{
  auto *priv = dec->priv;
  switch (NMB_EVENT_TYPE (event)) {
    case NMB_EVENT_STREAM_START: {
      StreamLock lock (dec);
      /* A new stream: what the old one still holds goes out first. */
      if (!priv->frames.empty ())
        drain (dec, false);
      push_held_events (dec, nullptr);
      return push_event (dec, event);
    }
    case NMB_EVENT_CAPS: {
      NmbCaps *caps = nullptr;
      nmb_event_parse_caps (event, &caps);
      StreamLock lock (dec);
      gboolean ok = caps && set_input_caps (dec, caps);
      // The caps are read from the event, so it is released only after use. It is not forwarded,
      // because downstream needs the decoded format, which negotiation sends.
      nmb_event_unref (event);
      return ok;
    }
    case NMB_EVENT_SEGMENT: {
      StreamLock lock (dec);
      NmbSegment segment;
      nmb_event_copy_segment (event, &segment);
      if (segment.format == NMB_FORMAT_TIME) {
        dec->input_segment = segment;
      } else {
        /* Byte segments from a parser-less upstream: decode in TIME from zero. */
        nmb_segment_init (&dec->input_segment, NMB_FORMAT_TIME);
        NmbEvent *time_event = nmb_event_new_segment (&dec->input_segment);
        // The replacement keeps the sequence number, so the segment can still be matched to the
        // operation that caused it.
        nmb_event_set_seqnum (time_event, nmb_event_get_seqnum (event));
        nmb_event_unref (event);
        event = time_event;
      }
      // The input segment applies from now on, whereas the output segment changes only when
      // push_event lets this event out behind the earlier frames.
      priv->frames.hold_event (event);
      return TRUE;
    }
    case NMB_EVENT_TAG: {
      StreamLock lock (dec);
      priv->frames.hold_event (priv->tags.upstream_event (event));
      return TRUE;
    }
    case NMB_EVENT_EOS: {
      StreamLock lock (dec);
      NmbFlowReturn ret = drain (dec, true);
      push_held_events (dec, nullptr);
      // A failed drain is only logged: EOS still has to go downstream, or the pipeline would wait
      // for the end forever.
      if (ret != NMB_FLOW_OK && ret != NMB_FLOW_EOS)
        NMB_DEBUG_OBJECT (dec, "drain at EOS returned %s", nmb_flow_get_name (ret));
      return push_event (dec, event);
    }
    case NMB_EVENT_GAP: {
      StreamLock lock (dec);
      if (!priv->frames.empty ())
        drain (dec, false);
      push_held_events (dec, nullptr);
      NmbClockTime ts, duration;
      nmb_event_parse_gap (event, &ts, &duration);
      auto *klass = klass_of (dec);
      // A gap can arrive before any picture has been finished, so the caps are settled here. A
      // failure does not hold the gap back.
      if (needs_negotiation (dec))
        negotiate_unlocked (dec);
      if (klass->handle_missing_data && !klass->handle_missing_data (dec, ts, duration)) {
        nmb_event_unref (event);
        return TRUE;
      }
      return push_event (dec, event);
    }
    case NMB_EVENT_FLUSH_START: {
      // Taken without the stream lock, which the streaming thread may hold while it is blocked.
      // Pushing the event first releases a blocked downstream push; flushing the pool then wakes a
      // thread waiting for a buffer.
      gboolean ret = nmb_pad_push_event (dec->srcpad, event);
      if (NmbBufferPool *pool = ref_pool (dec)) {
        nmb_buffer_pool_set_flushing (pool, TRUE);
        nmb_object_unref (pool);
      }
      return ret;
    }
    case NMB_EVENT_FLUSH_STOP: {
      StreamLock lock (dec);
      // Undoes the flushing set at FLUSH_START, without which later acquires would keep failing.
      if (priv->pool)
        nmb_buffer_pool_set_flushing (priv->pool, FALSE);
      flush_decoder (dec);
      reset (dec, false);
      // Data after the flush needs a new segment; if none comes, sink_chain makes one up.
      nmb_segment_init (&dec->input_segment, NMB_FORMAT_UNDEFINED);
      return nmb_pad_push_event (dec->srcpad, event);
    }
    default:
      // Serialized events keep their place among the frames, while the others pass straight
      // through without waiting for the stream lock.
      if (NMB_EVENT_IS_SERIALIZED (event)) {
        StreamLock lock (dec);
        priv->frames.hold_event (event);
        return TRUE;
      }
      return nmb_pad_push_event (dec->srcpad, event);
  }
}

gboolean default_src_event (NmbVideoDecoder *dec, NmbEvent *event)
{
  auto *priv = dec->priv;
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_QOS) {
    NmbQOSType type;
    gdouble proportion;
    NmbClockTimeDiff diff;
    NmbClockTime timestamp;
    nmb_event_parse_qos (event, &type, &proportion, &diff, &timestamp);
    // The guard ends with this block, so the event is pushed upstream without the object lock.
    nmb::ObjectLock guard (dec);
    priv->proportion = proportion;
    if (NMB_CLOCK_TIME_IS_VALID (timestamp)) {
      // A late picture moves the limit on by twice the delay, so that decoding can catch up:
      // timestamp 10 s and diff 20 ms give 10.040 s. An early one moves it back: diff -5 ms gives
      // 9.995 s.
      if (diff > 0)
        priv->earliest_time = timestamp + 2 * (NmbClockTime)diff;
      else
        priv->earliest_time = timestamp + diff;
    } else {
      priv->earliest_time = NMB_CLOCK_TIME_NONE;
    }
  }
  return nmb_pad_push_event (dec->sinkpad, event);
}

gboolean default_sink_query (NmbVideoDecoder *dec, NmbQuery *query)
{
  auto *klass = klass_of (dec);
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_CAPS: {
      NmbCaps *filter = nullptr;
      nmb_query_parse_caps (query, &filter);
      nmb::CapsRef caps (getcaps (dec, filter));
      nmb_query_set_caps_result (query, caps.get ());
      return TRUE;
    }
    case NMB_QUERY_ACCEPT_CAPS: {
      // With the flag set by nmb_video_decoder_set_use_default_pad_acceptcaps, the pad's default
      // handling answers and getcaps is not consulted.
      if (NMB_OBJECT_FLAG_IS_SET (dec->sinkpad, NMB_PAD_FLAG_ACCEPT_TEMPLATE))
        return nmb_pad_query_default (dec->sinkpad, NMB_OBJECT (dec), query);
      NmbCaps *caps = nullptr;
      nmb_query_parse_accept_caps (query, &caps);
      // The caps in question serve as the filter, so getcaps need only consider what could match
      // them. Missing caps on either side are answered as not accepted.
      nmb::CapsRef allowed (getcaps (dec, caps));
      nmb_query_set_accept_caps_result (query, caps && allowed && nmb_caps_is_subset (caps, allowed.get ()));
      return TRUE;
    }
    case NMB_QUERY_ALLOCATION:
      return klass->propose_allocation ? klass->propose_allocation (dec, query) : FALSE;
    default:
      return nmb_pad_query_default (dec->sinkpad, NMB_OBJECT (dec), query);
  }
}

gboolean default_src_query (NmbVideoDecoder *dec, NmbQuery *query)
{
  auto *priv = dec->priv;
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_LATENCY:
      return priv->latency.answer_query (NMB_ELEMENT (dec), dec->sinkpad, query);
    case NMB_QUERY_POSITION: {
      // Upstream is asked first, before the stream lock is taken, so the lock is not held during a
      // call into another element. The last output timestamp is only the fallback.
      if (nmb_pad_peer_query (dec->sinkpad, query))
        return TRUE;
      NmbFormat format;
      nmb_query_parse_position (query, &format, nullptr);
      StreamLock lock (dec);
      if (format != NMB_FORMAT_TIME || !NMB_CLOCK_TIME_IS_VALID (priv->last_timestamp_out) ||
          dec->output_segment.format != NMB_FORMAT_TIME)
        return FALSE;
      guint64 pos = nmb_segment_to_stream_time (&dec->output_segment, NMB_FORMAT_TIME, priv->last_timestamp_out);
      if (!NMB_CLOCK_TIME_IS_VALID (pos))
        return FALSE;
      nmb_query_set_position (query, format, (gint64)pos);
      return TRUE;
    }
    default:
      return nmb_pad_query_default (dec->srcpad, NMB_OBJECT (dec), query);
  }
}

NmbFlowReturn sink_chain (NmbPad *, NmbObject *parent, NmbBuffer *buf)
{
  auto *dec = NMB_VIDEO_DECODER (parent);
  auto *priv = dec->priv;
  // Owns the buffer through every early return; release below hands it on to the frame or the
  // adapter.
  nmb::BufferRef buffer (buf);
  StreamLock lock (dec);
  // Only subclasses that asked for needs_format insist on caps; for the others data may arrive
  // without an input state.
  if (!priv->input_state && priv->needs_format) {
    nmb_element_message_full (NMB_ELEMENT (dec), NMB_MESSAGE_ERROR, NMB_CORE_ERROR, NMB_CORE_ERROR_NEGOTIATION, nullptr,
                              g_strdup ("decoder not initialized: no input caps"), __FILE__, G_STRFUNC, __LINE__);
    return NMB_FLOW_NOT_NEGOTIATED;
  }
  if (dec->input_segment.format == NMB_FORMAT_UNDEFINED) {
    /* Data before any segment: decode in TIME from zero. */
    nmb_segment_init (&dec->input_segment, NMB_FORMAT_TIME);
    // Held like a real segment event, so downstream receives it ahead of the first picture.
    priv->frames.hold_event (nmb_event_new_segment (&dec->input_segment));
  }
  priv->bytes_in += nmb_buffer_get_size (buf);
  if (NMB_BUFFER_DURATION_IS_VALID (buf))
    priv->time_in += NMB_BUFFER_DURATION (buf);

  // Data before the break cannot be continued by what follows, so the queued frames are finished
  // before the new buffer is looked at.
  if (NMB_BUFFER_IS_DISCONT (buf) && !priv->frames.empty ()) {
    NmbFlowReturn ret = drain (dec, false);
    if (ret != NMB_FLOW_OK)
      return ret;
  }

  if (priv->packetized) {
    NmbVideoCodecFrame *frame = _nmb_video_codec_frame_new ();
    set_frame_input (frame, buf);
    frame->input_buffer = buffer.release ();
    return decode_frame (dec, frame);
  }
  if (!priv->adapter)
    priv->adapter = nmb_adapter_new ();
  nmb_adapter_push (priv->adapter, buffer.release ());
  // More bytes may still follow, so parse may leave an incomplete picture in the adapter.
  return parse_adapter (dec, false);
}

// Slot and fallback are template arguments, so each use yields a plain function that can be set on
// a pad with no extra data attached.
template <typename Arg, gboolean (*NmbVideoDecoderClass::*Slot) (NmbVideoDecoder *, Arg *),
          gboolean (*Fallback) (NmbVideoDecoder *, Arg *)>
constexpr auto dispatch = nmb::video::dispatch_to_class<NmbVideoDecoder, NmbVideoDecoderClass, Arg, Slot, Fallback>;

} // namespace

/* Registered by hand: the instance init needs the class being instantiated (the subclass, with
 * its pad templates), which G_DEFINE_TYPE's init does not get. */
static gpointer nmb_video_decoder_parent_class = nullptr;
static void nmb_video_decoder_class_init (NmbVideoDecoderClass *klass);
static void nmb_video_decoder_init (GTypeInstance *instance, gpointer g_class);

static void nmb_video_decoder_class_intern_init (gpointer klass, gpointer)
{
  nmb_video_decoder_parent_class = g_type_class_peek_parent (klass);
  nmb_video_decoder_class_init (static_cast<NmbVideoDecoderClass *> (klass));
}

GType nmb_video_decoder_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    GType type = nmb::video::register_codec_type ("NmbVideoDecoder", sizeof (NmbVideoDecoderClass),
                                                  nmb_video_decoder_class_intern_init, sizeof (NmbVideoDecoder),
                                                  nmb_video_decoder_init);
    g_once_init_leave (&type_id, type);
  }
  return type_id;
}

static NmbStateChangeReturn nmb_video_decoder_change_state (NmbElement *element, NmbStateChange transition)
{
  auto *dec = NMB_VIDEO_DECODER (element);
  // Hands reset to the shared state change code as a callback, together with the parent class for
  // chaining up.
  return nmb::video::change_codec_state (dec, klass_of (dec), transition,
                                         NMB_ELEMENT_CLASS (nmb_video_decoder_parent_class), reset, video_decoder_debug,
                                         "decoder");
}

static void nmb_video_decoder_finalize (GObject *object)
{
  auto *dec = NMB_VIDEO_DECODER (object);
  // The order matters: reset needs priv and the object lock, the adapter pointer lives in priv,
  // and the parent's finalize comes last because it ends the object.
  reset (dec, true);
  if (dec->priv->adapter)
    g_object_unref (dec->priv->adapter);
  delete dec->priv;
  g_rec_mutex_clear (&dec->stream_lock);
  G_OBJECT_CLASS (nmb_video_decoder_parent_class)->finalize (object);
}

static void nmb_video_decoder_class_init (NmbVideoDecoderClass *klass)
{
  NMB_DEBUG_CATEGORY_INIT (video_decoder_debug, "videodecoder", 0, "Base video decoder");
  G_OBJECT_CLASS (klass)->finalize = nmb_video_decoder_finalize;
  NMB_ELEMENT_CLASS (klass)->change_state = nmb_video_decoder_change_state;
  // These defaults are in place before a subclass's class init runs, which may replace or clear
  // them. handle_frame, parse, set_format, finish, drain and flush get no default, so their
  // callers test for NULL.
  klass->sink_event = default_sink_event;
  klass->src_event = default_src_event;
  klass->sink_query = default_sink_query;
  klass->src_query = default_src_query;
  klass->negotiate = default_negotiate;
  klass->decide_allocation = default_decide_allocation;
  klass->propose_allocation = default_propose_allocation;
  klass->transform_meta = default_transform_meta;
  klass->handle_missing_data = default_handle_missing_data;
}

static void nmb_video_decoder_init (GTypeInstance *instance, gpointer g_class)
{
  auto *dec = reinterpret_cast<NmbVideoDecoder *> (instance);
  dec->priv = new NmbVideoDecoderPrivate ();
  // Recursive, because the subclass calls the public functions, which take this lock, from inside
  // handle_frame and other slots that run with it held.
  g_rec_mutex_init (&dec->stream_lock);
  nmb_segment_init (&dec->input_segment, NMB_FORMAT_UNDEFINED);
  nmb_segment_init (&dec->output_segment, NMB_FORMAT_UNDEFINED);
  const nmb::video::CodecPadFunctions functions{
      sink_chain,
      dispatch<NmbEvent, &NmbVideoDecoderClass::sink_event, default_sink_event>,
      dispatch<NmbQuery, &NmbVideoDecoderClass::sink_query, default_sink_query>,
      dispatch<NmbEvent, &NmbVideoDecoderClass::src_event, default_src_event>,
      dispatch<NmbQuery, &NmbVideoDecoderClass::src_query, default_src_query>,
  };
  nmb::video::make_codec_pads (NMB_ELEMENT (dec), g_class, functions, &dec->sinkpad, &dec->srcpad);
}

extern "C" {

// Builds a new output state and stores it, but sends nothing: negotiation waits for the next
// allocation, finished frame or explicit call. The caller gets one reference and the decoder keeps
// another. NULL when the format and size are not accepted, in which case the old state stays.
static NmbVideoCodecState *set_output_state_full (NmbVideoDecoder *dec, NmbVideoFormat fmt, NmbVideoInterlaceMode mode,
                                                  bool explicit_mode, guint width, guint height,
                                                  NmbVideoCodecState *reference)
{
  NmbVideoCodecState *state = _nmb_video_codec_state_new ();
  NmbVideoInterlaceMode use_mode = mode;
  // The plain setter always passes PROGRESSIVE, which therefore counts only when there is no
  // reference to copy the mode from.
  if (!explicit_mode && reference)
    use_mode = reference->info.interlace_mode;
  if (!nmb_video_info_set_interlaced_format (&state->info, fmt, use_mode, width, height)) {
    nmb_video_codec_state_unref (state);
    return nullptr;
  }
  if (reference) {
    const NmbVideoInfo &ref = reference->info;
    // Only usable ratios replace the defaults. For the framerate the denominator alone is tested,
    // so a rate of 0/1 is carried over as well.
    if (ref.par_n > 0 && ref.par_d > 0) {
      state->info.par_n = ref.par_n;
      state->info.par_d = ref.par_d;
    }
    if (ref.fps_d > 0) {
      state->info.fps_n = ref.fps_n;
      state->info.fps_d = ref.fps_d;
    }
    state->info.flags = ref.flags;
    state->info.field_order = ref.field_order;
    state->info.multiview_mode = ref.multiview_mode;
    state->info.multiview_flags = ref.multiview_flags;
    if (ref.views > 0)
      state->info.views = ref.views;
  }
  StreamLock lock (dec);
  // The lock covers only this store; the state has been completed beforehand, so no other thread
  // sees it half filled.
  dec->priv->output.set_state (nmb_video_codec_state_ref (state));
  return state;
}

NmbVideoCodecState *nmb_video_decoder_set_output_state (NmbVideoDecoder *decoder, NmbVideoFormat fmt, guint width,
                                                        guint height, NmbVideoCodecState *reference)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), nullptr);
  return set_output_state_full (decoder, fmt, NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, false, width, height, reference);
}

NmbVideoCodecState *nmb_video_decoder_set_interlaced_output_state (NmbVideoDecoder *decoder, NmbVideoFormat fmt,
                                                                   NmbVideoInterlaceMode interlace_mode, guint width,
                                                                   guint height, NmbVideoCodecState *reference)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), nullptr);
  return set_output_state_full (decoder, fmt, interlace_mode, true, width, height, reference);
}

NmbVideoCodecState *nmb_video_decoder_get_output_state (NmbVideoDecoder *decoder)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), nullptr);
  StreamLock lock (decoder);
  return decoder->priv->output.ref_state ();
}

gboolean nmb_video_decoder_negotiate (NmbVideoDecoder *decoder)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), FALSE);
  StreamLock lock (decoder);
  return negotiate_unlocked (decoder);
}

NmbBuffer *nmb_video_decoder_allocate_output_buffer (NmbVideoDecoder *decoder)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), nullptr);
  auto *priv = decoder->priv;
  StreamLock lock (decoder);
  // A failure is not final here, unlike in nmb_video_decoder_allocate_output_frame_with_params: a
  // known output size is enough for a plain buffer.
  if (needs_negotiation (decoder) && !negotiate_unlocked (decoder))
    NMB_DEBUG_OBJECT (decoder, "negotiation failed, allocating a plain buffer");
  NmbBuffer *buffer = nullptr;
  // If the pool cannot deliver, the code falls through to the allocator as well.
  if (priv->pool && nmb_buffer_pool_acquire_buffer (priv->pool, &buffer, nullptr) == NMB_FLOW_OK)
    return buffer;
  NmbVideoCodecState *state = priv->output.state ();
  if (!state || state->info.size == 0)
    return nullptr;
  return priv->output.allocate (state->info.size);
}

NmbFlowReturn nmb_video_decoder_allocate_output_frame_with_params (NmbVideoDecoder *decoder, NmbVideoCodecFrame *frame,
                                                                   NmbBufferPoolAcquireParams *params)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), NMB_FLOW_ERROR);
  // The new buffer is written straight into the frame, so one already there would be leaked.
  g_return_val_if_fail (frame != nullptr && frame->output_buffer == nullptr, NMB_FLOW_ERROR);
  auto *priv = decoder->priv;
  StreamLock lock (decoder);
  if (needs_negotiation (decoder) && !negotiate_unlocked (decoder)) {
    // Negotiation also fails during a flush; reporting FLUSHING keeps a normal flush from looking
    // like a format error.
    if (NMB_PAD_IS_FLUSHING (decoder->srcpad))
      return NMB_FLOW_FLUSHING;
    return NMB_FLOW_NOT_NEGOTIATED;
  }
  if (!priv->pool) {
    NmbVideoCodecState *state = priv->output.state ();
    if (!state || state->info.size == 0)
      return NMB_FLOW_NOT_NEGOTIATED;
    frame->output_buffer = priv->output.allocate (state->info.size);
    return frame->output_buffer ? NMB_FLOW_OK : NMB_FLOW_ERROR;
  }
  // The pool's own result goes back to the subclass, with no fallback to a plain buffer.
  return nmb_buffer_pool_acquire_buffer (priv->pool, &frame->output_buffer, params);
}

NmbFlowReturn nmb_video_decoder_allocate_output_frame (NmbVideoDecoder *decoder, NmbVideoCodecFrame *frame)
{
  return nmb_video_decoder_allocate_output_frame_with_params (decoder, frame, nullptr);
}

NmbBufferPool *nmb_video_decoder_get_buffer_pool (NmbVideoDecoder *decoder)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), nullptr);
  StreamLock lock (decoder);
  // The caller gets a reference of its own, or NULL when negotiation settled on no pool.
  return ref_pool (decoder);
}

void nmb_video_decoder_get_allocator (NmbVideoDecoder *decoder, NmbAllocator **allocator, NmbAllocationParams *params)
{
  g_return_if_fail (NMB_IS_VIDEO_DECODER (decoder));
  StreamLock lock (decoder);
  decoder->priv->output.get_allocator (allocator, params);
}

// Sends a decoded frame on its way, in a fixed order: negotiate, push the events held up to this
// frame, push tags, stamp the picture, clip it, check lateness and push. Once the arguments are
// accepted, the caller's reference is used up on every path, including drops and failures.
NmbFlowReturn nmb_video_decoder_finish_frame (NmbVideoDecoder *decoder, NmbVideoCodecFrame *frame)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), NMB_FLOW_ERROR);
  g_return_val_if_fail (frame != nullptr, NMB_FLOW_ERROR);
  auto *priv = decoder->priv;
  auto *klass = klass_of (decoder);
  StreamLock lock (decoder);
  // Declared after the lock, so the frame is released while the lock is still held. It also keeps
  // the frame valid after remove, for the log lines below.
  nmb::VideoCodecFramePtr owned (frame);

  if (needs_negotiation (decoder) && !negotiate_unlocked (decoder)) {
    priv->frames.remove (frame);
    return NMB_PAD_IS_FLUSHING (decoder->srcpad) ? NMB_FLOW_FLUSHING : NMB_FLOW_NOT_NEGOTIATED;
  }
  // Comes before the decode-only test, so events are passed on even if this frame yields no
  // picture, and before clipping, which needs the segment that may be among them.
  push_held_events (decoder, frame);
  push_tags (decoder);

  if (NMB_VIDEO_CODEC_FRAME_IS_DECODE_ONLY (frame) || !frame->output_buffer) {
    priv->frames.remove (frame);
    return NMB_FLOW_OK;
  }

  NmbClockTime pts = frame->pts;
  NmbClockTime duration = frame->duration;
  if (!NMB_CLOCK_TIME_IS_VALID (duration))
    duration = frame_duration_default (decoder);
  // Continues from the previous picture: last PTS 1.000 s and 40 ms give 1.040 s. Without an
  // earlier picture or a duration, the PTS stays NONE.
  if (!NMB_CLOCK_TIME_IS_VALID (pts) && NMB_CLOCK_TIME_IS_VALID (priv->last_timestamp_out) &&
      NMB_CLOCK_TIME_IS_VALID (duration))
    pts = priv->last_timestamp_out + duration;

  // The call takes over the frame's reference and may return a different buffer, so the frame's
  // pointer is cleared to avoid a second unref when the frame is freed.
  NmbBuffer *out = nmb_buffer_make_writable (frame->output_buffer);
  frame->output_buffer = nullptr;
  NMB_BUFFER_PTS (out) = pts;
  // Decoding time, offsets and the delta flag describe the coded stream and mean nothing on a
  // decoded picture.
  NMB_BUFFER_DTS (out) = NMB_CLOCK_TIME_NONE;
  NMB_BUFFER_DURATION (out) = duration;
  NMB_BUFFER_OFFSET (out) = NMB_BUFFER_OFFSET_NONE;
  NMB_BUFFER_OFFSET_END (out) = NMB_BUFFER_OFFSET_NONE;
  NMB_BUFFER_FLAG_UNSET (out, NMB_BUFFER_FLAG_DELTA_UNIT);
  if (NMB_VIDEO_CODEC_FRAME_IS_CORRUPTED (frame))
    NMB_BUFFER_FLAG_SET (out, NMB_BUFFER_FLAG_CORRUPTED);
  // Runs while the frame still holds its input buffer, which is where the metas come from.
  if (frame->input_buffer && klass->transform_meta) {
    nmb::video::copy_metas (frame->input_buffer, out,
                            [&] (NmbMeta *meta) { return klass->transform_meta (decoder, frame, meta) != FALSE; });
  }
  priv->frames.remove (frame);

  /* Clip to the output segment: what lies outside it is never shown. */
  if (NMB_CLOCK_TIME_IS_VALID (pts) && decoder->output_segment.format == NMB_FORMAT_TIME) {
    NmbClockTime stop = NMB_CLOCK_TIME_IS_VALID (duration) ? pts + duration : NMB_CLOCK_TIME_NONE;
    guint64 cstart, cstop;
    if (!nmb_segment_clip (&decoder->output_segment, NMB_FORMAT_TIME, pts, stop, &cstart, &cstop)) {
      NMB_LOG_OBJECT (decoder, "dropping frame %u outside the segment", frame->system_frame_number);
      nmb_buffer_unref (out);
      return NMB_FLOW_OK;
    }
    // For a segment starting at 1.000 s, a 40 ms picture at 0.980 s is cut to start at 1.000 s and
    // last 20 ms. With an unknown duration only the start is adjusted.
    NMB_BUFFER_PTS (out) = cstart;
    if (NMB_CLOCK_TIME_IS_VALID (stop) && NMB_CLOCK_TIME_IS_VALID (cstop))
      NMB_BUFFER_DURATION (out) = cstop - cstart;
  }
  if (NMB_CLOCK_TIME_IS_VALID (NMB_BUFFER_PTS (out)))
    priv->last_timestamp_out = NMB_BUFFER_PTS (out);
  if (priv->error_count > 0)
    priv->error_count--;
  // Judged by the clipped times, and after the timestamp and error count have been updated, since
  // the picture was decoded correctly even if it is not shown.
  if (too_late (decoder, NMB_BUFFER_PTS (out), NMB_BUFFER_DURATION (out))) {
    NMB_LOG_OBJECT (decoder, "dropping frame %u: downstream would show it too late", frame->system_frame_number);
    post_qos_drop (decoder, NMB_BUFFER_PTS (out), NMB_BUFFER_DURATION (out));
    nmb_buffer_unref (out);
    return NMB_FLOW_OK;
  }
  // Cleared only when a buffer really goes out, so a picture dropped above leaves the mark for the
  // next one.
  if (priv->discont) {
    NMB_BUFFER_FLAG_SET (out, NMB_BUFFER_FLAG_DISCONT);
    priv->discont = false;
  }
  return nmb_pad_push (decoder->srcpad, out);
}

NmbFlowReturn nmb_video_decoder_drop_frame (NmbVideoDecoder *decoder, NmbVideoCodecFrame *frame)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), NMB_FLOW_ERROR);
  g_return_val_if_fail (frame != nullptr, NMB_FLOW_ERROR);
  StreamLock lock (decoder);
  nmb::VideoCodecFramePtr owned (frame);
  // Reports the loss in a QoS message; nmb_video_decoder_release_frame gives a frame up without
  // one.
  post_qos_drop (decoder, frame->pts, frame->duration);
  decoder->priv->frames.remove (frame);
  return NMB_FLOW_OK;
}

// For frames that produce no picture and are no QoS loss: neither the dropped count nor the
// application hears of them. Uses up the caller's reference.
void nmb_video_decoder_release_frame (NmbVideoDecoder *decoder, NmbVideoCodecFrame *frame)
{
  g_return_if_fail (NMB_IS_VIDEO_DECODER (decoder));
  g_return_if_fail (frame != nullptr);
  StreamLock lock (decoder);
  nmb::VideoCodecFramePtr owned (frame);
  decoder->priv->frames.remove (frame);
}

NmbVideoCodecFrame *nmb_video_decoder_get_frame (NmbVideoDecoder *decoder, int frame_number)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), nullptr);
  StreamLock lock (decoder);
  return decoder->priv->frames.find (frame_number);
}

NmbVideoCodecFrame *nmb_video_decoder_get_oldest_frame (NmbVideoDecoder *decoder)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), nullptr);
  StreamLock lock (decoder);
  return decoder->priv->frames.oldest ();
}

GList *nmb_video_decoder_get_frames (NmbVideoDecoder *decoder)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), nullptr);
  StreamLock lock (decoder);
  return decoder->priv->frames.list ();
}

// Called from parse to move the next n_bytes from the adapter into the current frame. It may be
// called several times for one frame; the pieces are joined in order.
void nmb_video_decoder_add_to_frame (NmbVideoDecoder *decoder, int n_bytes)
{
  g_return_if_fail (NMB_IS_VIDEO_DECODER (decoder));
  auto *priv = decoder->priv;
  StreamLock lock (decoder);
  // A request for more than the adapter holds does nothing at all; there is no partial move.
  if (n_bytes <= 0 || !priv->adapter || nmb_adapter_available (priv->adapter) < (gsize)n_bytes)
    return;
  if (!priv->current_frame)
    priv->current_frame = _nmb_video_codec_frame_new ();
  NmbVideoCodecFrame *frame = priv->current_frame;
  if (!frame->input_buffer) {
    /* The frame takes the timestamps of the input buffer its first byte came from. */
    guint64 distance = 0;
    NmbClockTime pts = nmb_adapter_prev_pts (priv->adapter, &distance);
    NmbClockTime dts = nmb_adapter_prev_dts (priv->adapter, nullptr);
    // distance counts the bytes since the buffer with that timestamp began. If one 1000-byte
    // buffer holds two 500-byte frames, the first has distance 0 and takes the PTS; the second has
    // 500 and keeps NONE, and finish_frame times it from the picture before.
    if (distance == 0) {
      frame->pts = pts;
      frame->dts = dts;
    }
  }
  NmbBuffer *piece = nmb_adapter_take_buffer (priv->adapter, (gsize)n_bytes);
  if (!piece)
    return;
  frame->input_buffer = frame->input_buffer ? nmb_buffer_append (frame->input_buffer, piece) : piece;
}

NmbFlowReturn nmb_video_decoder_have_frame (NmbVideoDecoder *decoder)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), NMB_FLOW_ERROR);
  auto *priv = decoder->priv;
  StreamLock lock (decoder);
  NmbVideoCodecFrame *frame = priv->current_frame;
  // Detached before decoding, so nothing called from handle_frame can add bytes to this frame or
  // hand it over twice.
  priv->current_frame = nullptr;
  if (!frame)
    return NMB_FLOW_OK;
  // Gives a frame without bytes an empty buffer, so handle_frame finds an input buffer in every
  // parsed frame.
  if (!frame->input_buffer)
    frame->input_buffer = nmb_buffer_new ();
  NMB_BUFFER_PTS (frame->input_buffer) = frame->pts;
  NMB_BUFFER_DTS (frame->input_buffer) = frame->dts;
  if (!NMB_BUFFER_FLAG_IS_SET (frame->input_buffer, NMB_BUFFER_FLAG_DELTA_UNIT))
    NMB_VIDEO_CODEC_FRAME_SET_SYNC_POINT (frame);
  return decode_frame (decoder, frame);
}

void nmb_video_decoder_set_packetized (NmbVideoDecoder *decoder, gboolean packetized)
{
  g_return_if_fail (NMB_IS_VIDEO_DECODER (decoder));
  StreamLock lock (decoder);
  decoder->priv->packetized = packetized;
}

gboolean nmb_video_decoder_get_packetized (NmbVideoDecoder *decoder)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), FALSE);
  StreamLock lock (decoder);
  return decoder->priv->packetized;
}

void nmb_video_decoder_set_needs_format (NmbVideoDecoder *decoder, gboolean enabled)
{
  g_return_if_fail (NMB_IS_VIDEO_DECODER (decoder));
  StreamLock lock (decoder);
  decoder->priv->needs_format = enabled;
}

gboolean nmb_video_decoder_get_needs_format (NmbVideoDecoder *decoder)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), FALSE);
  StreamLock lock (decoder);
  return decoder->priv->needs_format;
}

void nmb_video_decoder_set_use_default_pad_acceptcaps (NmbVideoDecoder *decoder, gboolean use)
{
  g_return_if_fail (NMB_IS_VIDEO_DECODER (decoder));
  // The flags belong to the pad, so it is the pad's object lock that is taken, not the decoder's.
  nmb::ObjectLock guard (decoder->sinkpad);
  if (use)
    NMB_OBJECT_FLAG_SET (decoder->sinkpad, NMB_PAD_FLAG_ACCEPT_TEMPLATE | NMB_PAD_FLAG_ACCEPT_INTERSECT);
  else
    NMB_OBJECT_FLAG_UNSET (decoder->sinkpad, NMB_PAD_FLAG_ACCEPT_TEMPLATE | NMB_PAD_FLAG_ACCEPT_INTERSECT);
}

void nmb_video_decoder_set_max_errors (NmbVideoDecoder *decoder, gint num)
{
  g_return_if_fail (NMB_IS_VIDEO_DECODER (decoder));
  StreamLock lock (decoder);
  decoder->priv->max_errors = num;
}

gint nmb_video_decoder_get_max_errors (NmbVideoDecoder *decoder)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), 0);
  StreamLock lock (decoder);
  return decoder->priv->max_errors;
}

void nmb_video_decoder_set_latency (NmbVideoDecoder *decoder, NmbClockTime min_latency, NmbClockTime max_latency)
{
  g_return_if_fail (NMB_IS_VIDEO_DECODER (decoder));
  // The minimum must be known, whereas a maximum of NONE is allowed and skips the range check.
  g_return_if_fail (NMB_CLOCK_TIME_IS_VALID (min_latency));
  g_return_if_fail (!NMB_CLOCK_TIME_IS_VALID (max_latency) || max_latency >= min_latency);
  decoder->priv->latency.set (NMB_ELEMENT (decoder), min_latency, max_latency);
}

void nmb_video_decoder_get_latency (NmbVideoDecoder *decoder, NmbClockTime *min_latency, NmbClockTime *max_latency)
{
  g_return_if_fail (NMB_IS_VIDEO_DECODER (decoder));
  decoder->priv->latency.get (NMB_ELEMENT (decoder), min_latency, max_latency);
}

NmbCaps *nmb_video_decoder_proxy_getcaps (NmbVideoDecoder *decoder, NmbCaps *caps, NmbCaps *filter)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), nullptr);
  return nmb::video::proxy_sink_caps (decoder->sinkpad, decoder->srcpad, caps, filter);
}

void nmb_video_decoder_merge_tags (NmbVideoDecoder *decoder, const NmbTagList *tags, NmbTagMergeMode mode)
{
  g_return_if_fail (NMB_IS_VIDEO_DECODER (decoder));
  StreamLock lock (decoder);
  // Only stored here; push_tags sends the merged result with the next finished frame.
  decoder->priv->tags.set_own (tags, mode);
}

gint nmb_video_decoder_get_estimate_rate (NmbVideoDecoder *decoder)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), 0);
  StreamLock lock (decoder);
  auto *priv = decoder->priv;
  // No buffer with a duration has arrived yet, so there is nothing to divide by.
  if (priv->time_in == 0)
    return 0;
  // Bytes per second: 500000 bytes over 2 s of input give 250000. The cap below keeps the result
  // within gint.
  guint64 rate = nmb_util_uint64_scale (priv->bytes_in, NMB_SECOND, priv->time_in);
  return (gint)std::min<guint64> (rate, G_MAXINT);
}

// Time left for the frame, from its deadline and the last QoS report: deadline 5.000 s and
// earliest 4.970 s leave 30 ms. A negative result means it is already late, and G_MAXINT64 that
// there is no limit to go by.
NmbClockTimeDiff nmb_video_decoder_get_max_decode_time (NmbVideoDecoder *decoder, NmbVideoCodecFrame *frame)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), G_MAXINT64);
  g_return_val_if_fail (frame != nullptr, G_MAXINT64);
  nmb::ObjectLock guard (decoder);
  NmbClockTime earliest = decoder->priv->earliest_time;
  if (!NMB_CLOCK_TIME_IS_VALID (earliest) || !NMB_CLOCK_TIME_IS_VALID (frame->deadline))
    return G_MAXINT64;
  return (NmbClockTimeDiff)frame->deadline - (NmbClockTimeDiff)earliest;
}

// Adds weight to the error count and chooses between a warning and a fatal error. With max_errors
// 2 and weight 1, the first two errors warn and return OK; a third in a row makes 3 > 2, posts an
// error and returns ERROR. A negative max_errors never becomes fatal.
NmbFlowReturn _nmb_video_decoder_error (NmbVideoDecoder *decoder, gint weight, GQuark domain, gint code, gchar *text,
                                        gchar *debug, const gchar *file, const gchar *function, gint line)
{
  g_return_val_if_fail (NMB_IS_VIDEO_DECODER (decoder), NMB_FLOW_ERROR);
  gint max_errors;
  gint count;
  {
    StreamLock lock (decoder);
    decoder->priv->error_count += weight;
    max_errors = decoder->priv->max_errors;
    count = decoder->priv->error_count;
  }
  // Logged before the message is posted, because posting hands the text and debug strings over.
  NMB_WARNING_OBJECT (decoder, "decoding error %d of %d allowed: %s", count, max_errors, debug ? debug : "");
  if (max_errors >= 0 && count > max_errors) {
    nmb_element_message_full (NMB_ELEMENT (decoder), NMB_MESSAGE_ERROR, domain, code, text, debug, file, function,
                              line);
    return NMB_FLOW_ERROR;
  }
  nmb_element_message_full (NMB_ELEMENT (decoder), NMB_MESSAGE_WARNING, domain, code, text, debug, file, function,
                            line);
  return NMB_FLOW_OK;
}

// Formats an optional message: a NULL format yields NULL, so a caller can leave the text or the
// debug string out. Otherwise the result is newly allocated.
gchar *_nmb_video_decoder_printf (const gchar *format, ...)
{
  if (!format)
    return nullptr;
  va_list args;
  va_start (args, format);
  gchar *out = g_strdup_vprintf (format, args);
  va_end (args);
  return out;
}

} // extern "C"
