/*
 * Turns a byte stream into timestamped frames for a subclass that knows the format. Data comes
 * through sink_chain when upstream pushes or through pull_loop when it can be read at random, and
 * gathers in the adapter. There process offers all of it to handle_frame, which finishes frames,
 * skips bytes or waits for more. Finished frames leave through push_out, which sets times and
 * sends held events first. TIME seeks and queries are mapped to bytes by do_convert. Streaming
 * state needs the sink pad's stream lock; values shared with seeks and queries need the object
 * lock or are atomic.
 */
#include <nmb/base/abstractelementtype.h>
#include <nmb/base/baseparse.h>

#include <nmb/base/adapter.h>
#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/query.h>
#include <nmb/streamid.h>
#include <nmb/utils.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// A known place where a seek may start reading: the byte at offset has time ts. The index is
// sorted by ts with no two equal, which the binary searches in seek_byte and
// nmb_base_parse_add_index_entry rely on.
struct IndexEntry {
  NmbClockTime ts;
  guint64 offset;
};

/* Bytes asked of upstream per pull when the subclass needs no more than that. */
constexpr guint pull_chunk = 64 * 1024;

} // namespace

// Made with new rather than placed inside the GObject instance, so that the atomics, vectors and
// default values get constructed; nmb_base_parse_finalize deletes it.
struct _NmbBaseParsePrivate {
  NmbAdapter *adapter = nullptr;
  std::atomic<NmbPadMode> mode{NMB_PAD_MODE_NONE};

  /* Settings, from any thread. */
  std::atomic<guint> min_frame_size{1};
  std::atomic<bool> has_timing{false};
  std::atomic<bool> syncable{true};
  std::atomic<bool> passthrough{false};
  std::atomic<bool> pts_interpolate{true};
  std::atomic<bool> infer_ts{true};
  /* With the object lock: */
  guint fps_n = 0, fps_d = 1, lead_in = 0, lead_out = 0;
  guint bitrate = 0;
  NmbFormat duration_format = NMB_FORMAT_UNDEFINED;
  gint64 duration = -1;
  // Running totals from which nmb_base_parse_convert_default estimates a byte rate. Seeks leave
  // them alone, so the estimate survives a jump; reset_stream puts them back to zero.
  guint64 frames_out = 0, bytes_out = 0;
  NmbClockTime time_out = 0;
  // Start time of the last frame sent that had a valid one, and the base of a position answer.
  NmbClockTime last_pts = NMB_CLOCK_TIME_NONE;
  std::vector<IndexEntry> index;
  /* A TIME seek we sent upstream in BYTES: its segment is applied when upstream's segment with
   * the same seqnum arrives. */
  bool have_pending_seek = false;
  guint32 pending_seek_seqnum = 0;
  NmbSegment pending_seek_segment;

  /* Streaming state, with the sink pad's stream lock. */
  guint64 offset = 0; /* upstream byte position of the adapter's first byte */
  // Times the next frame gets when the data gives none: the end of the frame before it, or the
  // time where the segment or seek began.
  NmbClockTime next_pts = NMB_CLOCK_TIME_NONE;
  NmbClockTime next_dts = NMB_CLOCK_TIME_NONE;
  // Stays set until the next frame goes out, which then carries the DISCONT flag.
  bool discont = true;
  bool detecting = true;
  std::vector<nmb::EventRef> pending_events;
  // Zero until a segment has been queued, which is how the code at the end of the stream knows
  // that downstream still needs one.
  guint32 segment_seqnum = 0;
  // Position of the last offer, so that an offer repeated at the same byte with more data is not
  // flagged as a new frame. G_MAXUINT64 makes the next offer count as new.
  guint64 last_offer_offset = G_MAXUINT64;
  /* During handle_frame: bytes of the offer already finished, and whether anything was. */
  gsize offer_consumed = 0;
  bool progress = false;
  // First failed push during the current offer. process stops on it even when handle_frame itself
  // returns OK.
  NmbFlowReturn push_ret = NMB_FLOW_OK;
  /* Pull mode. */
  guint64 pull_offset = 0;
  bool last_pull_short = false; /* upstream gave fewer bytes than the last pull asked for */
  bool stream_started = false;
};

G_DEFINE_BOXED_TYPE (NmbBaseParseFrame, nmb_base_parse_frame, nmb_base_parse_frame_copy, nmb_base_parse_frame_free)

NMB_BASE_DEFINE_ABSTRACT_ELEMENT_TYPE (NmbBaseParse, nmb_base_parse, NMB_TYPE_ELEMENT)

namespace {

/* Frames allocated by _new and _copy are freed by _free; those the base builds on its stack are
 * only cleared. */
constexpr guint frame_private_allocated = 1u << 0;

NmbBaseParseClass *klass_of (NmbBaseParse *parse)
{
  return NMB_BASE_PARSE_GET_CLASS (parse);
}

gboolean do_convert (NmbBaseParse *parse, NmbFormat src_format, gint64 src_value, NmbFormat dest_format,
                     gint64 *dest_value)
{
  auto *klass = klass_of (parse);
  // The base class fills this slot, yet a subclass can set it to null; the default then steps in.
  if (klass->convert)
    return klass->convert (parse, src_format, src_value, dest_format, dest_value);
  return nmb_base_parse_convert_default (parse, src_format, src_value, dest_format, dest_value);
}

// Length of one frame in nanoseconds, or NONE while no frame rate is set; 25/1 gives 40000000. It
// takes the object lock, so a caller must not hold that already.
NmbClockTime frame_duration (NmbBaseParse *parse)
{
  nmb::ObjectLock lock (parse);
  if (parse->priv->fps_n == 0 || parse->priv->fps_d == 0)
    return NMB_CLOCK_TIME_NONE;
  return nmb_util_uint64_scale (NMB_SECOND, parse->priv->fps_d, parse->priv->fps_n);
}

void post_flow_error (NmbBaseParse *parse, NmbFlowReturn ret)
{
  NmbStructure *details = nmb_structure_new ("details", "flow-return", G_TYPE_INT, (gint)ret, NULL);
  gchar *debug = g_strdup_printf ("streaming stopped, reason %s (%d)", nmb_flow_get_name (ret), (gint)ret);
  nmb_element_message_full_with_details (NMB_ELEMENT (parse), NMB_MESSAGE_ERROR, NMB_STREAM_ERROR,
                                         NMB_STREAM_ERROR_FAILED, g_strdup ("Internal data stream error."), debug,
                                         __FILE__, G_STRFUNC, __LINE__, details);
}

/* Serialized events wait so that they follow the caps the subclass sets from the data. */
void push_pending_events (NmbBaseParse *parse)
{
  // Moved to a local list first, so the queue is already empty while the events go out and nothing
  // in it can be sent twice. The clear puts the moved-from vector in a known state.
  auto events = std::move (parse->priv->pending_events);
  parse->priv->pending_events.clear ();
  for (auto &ev : events)
    nmb_pad_push_event (parse->srcpad, ev.release ());
}

/* Queues the output segment (parse->segment) with seqnum. */
void queue_segment (NmbBaseParse *parse, guint32 seqnum)
{
  NmbBaseParsePrivate *priv = parse->priv;
  /* A newer segment replaces one that never went out. */
  auto &pending = priv->pending_events;
  pending.erase (
      std::remove_if (pending.begin (), pending.end (),
                      [] (const nmb::EventRef &e) { return NMB_EVENT_TYPE (e.get ()) == NMB_EVENT_SEGMENT; }),
      pending.end ());
  NmbEvent *seg;
  {
    nmb::ObjectLock lock (parse);
    seg = nmb_event_new_segment (&parse->segment);
  }
  // Zero means there is no seqnum to carry on. The event then keeps the one it was made with, and
  // that is remembered for the segment-done or EOS event to come.
  if (seqnum)
    nmb_event_set_seqnum (seg, seqnum);
  priv->segment_seqnum = nmb_event_get_seqnum (seg);
  // Goes in front of whatever is waiting, so that the other held events reach downstream after the
  // segment they belong to.
  pending.insert (pending.begin (), nmb::EventRef (seg));
}

// Returns to the state before the first byte. What the setters stored, such as frame rate,
// bitrate, duration and minimum frame size, is left alone and so outlives a restart.
void reset_stream (NmbBaseParse *parse)
{
  NmbBaseParsePrivate *priv = parse->priv;
  nmb_adapter_clear (priv->adapter);
  priv->offset = 0;
  priv->next_pts = priv->next_dts = NMB_CLOCK_TIME_NONE;
  priv->discont = true;
  priv->detecting = true;
  priv->pending_events.clear ();
  priv->segment_seqnum = 0;
  priv->last_offer_offset = G_MAXUINT64;
  priv->push_ret = NMB_FLOW_OK;
  priv->pull_offset = 0;
  priv->last_pull_short = false;
  priv->stream_started = false;
  parse->flags = 0;
  nmb::ObjectLock lock (parse);
  nmb_segment_init (&parse->segment, NMB_FORMAT_TIME);
  priv->frames_out = priv->bytes_out = 0;
  priv->time_out = 0;
  priv->last_pts = NMB_CLOCK_TIME_NONE;
  priv->have_pending_seek = false;
  priv->index.clear ();
}

// Tries the sources in a fixed order: times already on the buffer, those of the input buffer, the
// other one of PTS and DTS, then the interpolated ones. A later source fills only what is still
// NONE, so the order decides which wins. The input's times are used only for the first frame of an
// offer, since a later frame starts at a byte they do not describe.
void fill_timestamps (NmbBaseParse *parse, NmbBaseParseFrame *frame, NmbBuffer *out)
{
  NmbBaseParsePrivate *priv = parse->priv;
  /* The frame starts where an input buffer started: its times are the frame's. */
  if (frame->buffer && priv->offer_consumed == 0 && out != frame->buffer) {
    if (!NMB_BUFFER_PTS_IS_VALID (out))
      NMB_BUFFER_PTS (out) = NMB_BUFFER_PTS (frame->buffer);
    if (!NMB_BUFFER_DTS_IS_VALID (out))
      NMB_BUFFER_DTS (out) = NMB_BUFFER_DTS (frame->buffer);
  }
  if (priv->infer_ts) {
    if (!NMB_BUFFER_PTS_IS_VALID (out) && NMB_BUFFER_DTS_IS_VALID (out))
      NMB_BUFFER_PTS (out) = NMB_BUFFER_DTS (out);
    if (!NMB_BUFFER_DTS_IS_VALID (out) && NMB_BUFFER_PTS_IS_VALID (out))
      NMB_BUFFER_DTS (out) = NMB_BUFFER_PTS (out);
  }
  if (!NMB_BUFFER_PTS_IS_VALID (out) && priv->pts_interpolate)
    NMB_BUFFER_PTS (out) = priv->next_pts;
  if (!NMB_BUFFER_DTS_IS_VALID (out) && priv->pts_interpolate)
    NMB_BUFFER_DTS (out) = priv->next_dts;
  if (!NMB_BUFFER_DURATION_IS_VALID (out))
    NMB_BUFFER_DURATION (out) = frame_duration (parse);
  NmbClockTime dur = NMB_BUFFER_DURATION (out);
  // A frame without a time or a duration breaks the chain, and the next one has nothing to
  // interpolate from. With 40 ms frames, a PTS of 1 s makes the next one 1.04 s.
  priv->next_pts =
      NMB_BUFFER_PTS_IS_VALID (out) && NMB_CLOCK_TIME_IS_VALID (dur) ? NMB_BUFFER_PTS (out) + dur : NMB_CLOCK_TIME_NONE;
  priv->next_dts =
      NMB_BUFFER_DTS_IS_VALID (out) && NMB_CLOCK_TIME_IS_VALID (dur) ? NMB_BUFFER_DTS (out) + dur : NMB_CLOCK_TIME_NONE;
}

/* Timestamps, pre_push_frame, clipping, held events, then downstream. Takes out. */
NmbFlowReturn push_out (NmbBaseParse *parse, NmbBaseParseFrame *frame, NmbBuffer *out, gsize frame_bytes)
{
  NmbBaseParsePrivate *priv = parse->priv;
  auto *klass = klass_of (parse);
  out = nmb_buffer_make_writable (out);
  fill_timestamps (parse, frame, out);
  {
    nmb::ObjectLock lock (parse);
    // Counted before the subclass can drop the frame. For a finished frame frame_bytes is the size
    // it took up in the input, not the size sent, so the totals follow the rate of the incoming
    // stream.
    priv->frames_out++;
    priv->bytes_out += frame_bytes;
    if (NMB_BUFFER_DURATION_IS_VALID (out))
      priv->time_out += NMB_BUFFER_DURATION (out);
  }

  if (klass->pre_push_frame) {
    // The frame holds the buffer during the call so that the subclass can replace it. Afterwards
    // out takes the reference back and the frame's pointer is cleared, or freeing the frame would
    // release the buffer a second time.
    nmb_buffer_replace (&frame->out_buffer, out);
    nmb_buffer_unref (out);
    NmbFlowReturn r = klass->pre_push_frame (parse, frame);
    out = frame->out_buffer;
    frame->out_buffer = nullptr;
    if (r == NMB_BASE_PARSE_FLOW_DROPPED || (frame->flags & NMB_BASE_PARSE_FRAME_FLAG_DROP) || r < NMB_FLOW_OK ||
        !out) {
      if (out)
        nmb_buffer_unref (out);
      // A dropped frame is a success for the caller; errors pass through unchanged.
      return r < NMB_FLOW_OK ? r : NMB_FLOW_OK;
    }
    out = nmb_buffer_make_writable (out);
  }

  NmbClockTime pts = NMB_BUFFER_PTS (out);
  if ((frame->flags & NMB_BASE_PARSE_FRAME_FLAG_CLIP) && NMB_CLOCK_TIME_IS_VALID (pts)) {
    nmb::ObjectLock lock (parse);
    const NmbSegment *s = &parse->segment;
    // Forward playback ends at the first frame that starts at or after the stop. With a stop of 10
    // s, a frame at 10 s returns EOS while one at 9.96 s still goes out whole.
    if (s->format == NMB_FORMAT_TIME && s->rate > 0 && NMB_CLOCK_TIME_IS_VALID (s->stop) && pts >= s->stop) {
      nmb_buffer_unref (out);
      return NMB_FLOW_EOS;
    }
  }

  // The buffer may carry a DISCONT flag copied from the input, so the flag is rewritten from
  // priv->discont rather than only added.
  if (priv->discont) {
    NMB_BUFFER_FLAG_SET (out, NMB_BUFFER_FLAG_DISCONT);
    priv->discont = false;
  } else {
    NMB_BUFFER_FLAG_UNSET (out, NMB_BUFFER_FLAG_DISCONT);
  }
  // Dropped and clipped frames have returned by now and left the events held, so these go out with
  // the first frame that is really sent.
  push_pending_events (parse);
  if (NMB_CLOCK_TIME_IS_VALID (pts)) {
    nmb::ObjectLock lock (parse);
    priv->last_pts = pts;
    parse->segment.position = pts;
  }
  return nmb_pad_push (parse->srcpad, out);
}

/* Offers the gathered data to the subclass until it asks for more. */
NmbFlowReturn process (NmbBaseParse *parse, bool draining)
{
  // A round offers everything in the adapter from its first byte, so a subclass need not remember
  // earlier offers. An error ends the loop, skipped bytes or finished frames lead to another
  // round, and taking nothing ends it until more data arrives.
  NmbBaseParsePrivate *priv = parse->priv;
  auto *klass = klass_of (parse);
  if (draining)
    parse->flags |= NMB_BASE_PARSE_FLAG_DRAINING;
  NmbFlowReturn ret = NMB_FLOW_OK;
  while (true) {
    gsize avail = nmb_adapter_available (priv->adapter);
    // While draining the minimum does not apply, because no more data will come and a short last
    // frame may still be complete.
    if (avail == 0 || (!draining && avail < priv->min_frame_size))
      break;
    // Detection looks at all the gathered data and starts over with more of it as long as it
    // answers NEED_DATA. Once it has passed, the flag stays off until a new stream starts.
    if (priv->detecting && klass->detect) {
      nmb::BufferRef all (nmb_adapter_get_buffer_fast (priv->adapter, avail));
      NmbFlowReturn r = klass->detect (parse, all.get ());
      if (r == NMB_BASE_PARSE_FLOW_NEED_DATA && !draining)
        break;
      if (r < NMB_FLOW_OK) {
        ret = r;
        break;
      }
    }
    priv->detecting = false;
    if (!klass->handle_frame) {
      ret = NMB_FLOW_NOT_SUPPORTED;
      break;
    }

    NmbBaseParseFrame frame;
    nmb_base_parse_frame_init (&frame);
    /* Not merged: the subclass reads what its checks need, and a frame spanning several
     * upstream buffers is only copied into one if the subclass maps it whole. */
    frame.buffer = nmb_adapter_get_buffer_fast (priv->adapter, avail);
    frame.offset = priv->offset;
    frame.flags = NMB_BASE_PARSE_FRAME_FLAG_CLIP;
    if (priv->offset != priv->last_offer_offset)
      frame.flags |= NMB_BASE_PARSE_FRAME_FLAG_NEW_FRAME;
    if (draining)
      frame.flags |= NMB_BASE_PARSE_FRAME_FLAG_DRAIN;
    priv->last_offer_offset = priv->offset;
    priv->offer_consumed = 0;
    priv->progress = false;
    priv->push_ret = NMB_FLOW_OK;
    gint skip = 0;
    NmbFlowReturn r = klass->handle_frame (parse, &frame, &skip);
    nmb_base_parse_frame_free (&frame);
    if (r == NMB_BASE_PARSE_FLOW_DROPPED)
      r = NMB_FLOW_OK;
    if (r == NMB_FLOW_OK && priv->push_ret != NMB_FLOW_OK)
      r = priv->push_ret;
    if (r != NMB_FLOW_OK) {
      ret = r;
      break;
    }
    // Tested before progress, since one call can finish a frame and also skip what follows it. The
    // count applies to what the adapter still holds after the finished bytes, and is cut to that.
    if (skip > 0) {
      gsize n = std::min ((gsize)skip, nmb_adapter_available (priv->adapter));
      nmb_adapter_flush (priv->adapter, n);
      priv->offset += n;
      parse->flags |= NMB_BASE_PARSE_FLAG_LOST_SYNC;
      continue;
    }
    if (priv->progress) {
      parse->flags &= ~NMB_BASE_PARSE_FLAG_LOST_SYNC;
      continue;
    }
    /* Nothing taken: the subclass waits for more data, or at the end there is no more. */
    if (draining) {
      // Bytes that no frame claimed are dropped at the end, yet offset still advances so that it
      // goes on naming the adapter's first byte.
      gsize left = nmb_adapter_available (priv->adapter);
      nmb_adapter_flush (priv->adapter, left);
      priv->offset += left;
    }
    break;
  }
  if (draining)
    parse->flags &= ~NMB_BASE_PARSE_FLAG_DRAINING;
  return ret;
}

/* Upstream's segment becomes the TIME segment downstream. */
void handle_segment (NmbBaseParse *parse, NmbEvent *event)
{
  NmbBaseParsePrivate *priv = parse->priv;
  const NmbSegment *in;
  nmb_event_parse_segment (event, &in);
  guint32 seqnum = nmb_event_get_seqnum (event);
  NmbSegment out;
  // There are three sources for the output segment: a TIME segment is taken as it is, the answer
  // to our own byte seek is replaced by the segment planned for that seek, and anything else is
  // read as bytes and converted.
  if (in->format == NMB_FORMAT_TIME) {
    nmb_segment_copy_into (in, &out);
  } else {
    bool from_seek = false;
    {
      nmb::ObjectLock lock (parse);
      // The seqnum ties this segment to our seek. One with another seqnum leaves the pending seek
      // waiting.
      if (priv->have_pending_seek && priv->pending_seek_seqnum == seqnum) {
        nmb_segment_copy_into (&priv->pending_seek_segment, &out);
        priv->have_pending_seek = false;
        from_seek = true;
      }
    }
    if (!from_seek) {
      nmb_segment_init (&out, NMB_FORMAT_TIME);
      gint64 t;
      // Where a conversion fails, start or stop stays as nmb_segment_init left it, so an unknown
      // byte rate does not stop the stream.
      if (in->start > 0 && do_convert (parse, NMB_FORMAT_BYTES, (gint64)in->start, NMB_FORMAT_TIME, &t) && t >= 0)
        out.start = (guint64)t;
      if (NMB_CLOCK_TIME_IS_VALID (in->stop) &&
          do_convert (parse, NMB_FORMAT_BYTES, (gint64)in->stop, NMB_FORMAT_TIME, &t) && t >= 0)
        out.stop = (guint64)t;
      out.rate = in->rate;
      out.time = out.start;
      out.position = out.start;
    }
    // The next byte to arrive is the segment's first. sink_chain corrects this when the buffer
    // brings an offset of its own.
    priv->offset = in->start;
  }
  {
    nmb::ObjectLock lock (parse);
    nmb_segment_copy_into (&out, &parse->segment);
  }
  /* Frames without times of their own count from the segment start. */
  priv->next_pts = priv->next_dts = out.start;
  queue_segment (parse, seqnum);
}

gboolean default_sink_event (NmbBaseParse *parse, NmbEvent *event)
{
  NmbBaseParsePrivate *priv = parse->priv;
  auto *klass = klass_of (parse);
  switch (NMB_EVENT_TYPE (event)) {
    case NMB_EVENT_CAPS: {
      // Without set_sink_caps the input caps go straight on downstream. With it the event ends
      // here, and what caps the source pad gets is up to the subclass.
      if (!klass->set_sink_caps)
        return nmb_pad_push_event (parse->srcpad, event);
      NmbCaps *caps;
      nmb_event_parse_caps (event, &caps);
      gboolean ok = klass->set_sink_caps (parse, caps);
      nmb_event_unref (event);
      return ok;
    }
    case NMB_EVENT_SEGMENT:
      /* What is left belongs to the previous segment. */
      process (parse, true);
      handle_segment (parse, event);
      nmb_event_unref (event);
      return TRUE;
    case NMB_EVENT_FLUSH_STOP:
      // Gathered bytes and held events are thrown away rather than drained, as a flush asks. The
      // times stay NONE until a segment or a timed buffer gives new ones.
      nmb_adapter_clear (priv->adapter);
      priv->pending_events.clear ();
      priv->discont = true;
      priv->next_pts = priv->next_dts = NMB_CLOCK_TIME_NONE;
      priv->last_offer_offset = G_MAXUINT64;
      parse->flags = 0;
      return nmb_pad_push_event (parse->srcpad, event);
    case NMB_EVENT_STREAM_START:
      process (parse, true);
      // Events of the old stream have to leave before the new stream-start, or downstream would
      // count them as part of the new stream.
      push_pending_events (parse);
      priv->detecting = true;
      return nmb_pad_push_event (parse->srcpad, event);
    case NMB_EVENT_EOS: {
      // The order matters: last frames, a segment if none was ever queued, the held events, and
      // then EOS, after which downstream expects no more serialized events.
      process (parse, true);
      /* Downstream gets a segment even when no frame came out. */
      if (priv->segment_seqnum == 0)
        queue_segment (parse, nmb_event_get_seqnum (event));
      push_pending_events (parse);
      return nmb_pad_push_event (parse->srcpad, event);
    }
    default:
      // Once one event waits, later serialized ones line up behind it, so their order is kept.
      // With nothing held they go straight through.
      if (NMB_EVENT_IS_SERIALIZED (event) && !priv->pending_events.empty () &&
          NMB_EVENT_TYPE (event) != NMB_EVENT_FLUSH_START) {
        priv->pending_events.emplace_back (event);
        return TRUE;
      }
      return nmb_pad_event_default (parse->sinkpad, NMB_OBJECT (parse), event);
  }
}

/* Where a seek to time `target` starts reading, and the time at that byte. */
bool seek_byte (NmbBaseParse *parse, NmbClockTime target, guint64 *byte, NmbClockTime *time)
{
  NmbBaseParsePrivate *priv = parse->priv;
  if (target == 0) {
    *byte = 0;
    *time = 0;
    return true;
  }
  {
    nmb::ObjectLock lock (parse);
    // Finds the first entry later than target, then steps one back. With entries at 0, 2 and 4 s,
    // a target of 3 s finds the 4 s entry and reads from the 2 s one. A target before the first
    // entry falls through to the estimates below.
    auto it = std::upper_bound (priv->index.begin (), priv->index.end (), target,
                                [] (NmbClockTime t, const IndexEntry &e) { return t < e.ts; });
    if (it != priv->index.begin ()) {
      --it;
      *byte = it->offset;
      *time = it->ts;
      return true;
    }
  }
  /* Without index nor sync points in the data, only the start is a safe place to begin. */
  if (!priv->syncable) {
    *byte = 0;
    *time = 0;
    return true;
  }
  // The data can be joined at any point here, so an estimated byte will do and the subclass looks
  // for the next frame from there.
  gint64 b;
  if (!do_convert (parse, NMB_FORMAT_TIME, (gint64)target, NMB_FORMAT_BYTES, &b) || b < 0)
    return false;
  *byte = (guint64)b;
  *time = target;
  return true;
}

/* A seek event's fields. */
struct SeekRequest {
  explicit SeekRequest (NmbEvent *event)
  {
    nmb_event_parse_seek (event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
  }
  gdouble rate;
  NmbFormat format;
  NmbSeekFlags flags;
  NmbSeekType start_type, stop_type;
  gint64 start, stop;
};

/* The segment a TIME seek asks for (the current one, moved), the byte to read from and the time
 * at that byte; false when the seek cannot be done. */
bool plan_time_seek (NmbBaseParse *parse, const SeekRequest &req, NmbSegment *seg, guint64 *byte, NmbClockTime *time)
{
  {
    // Works on a copy, so a seek that is refused leaves parse->segment untouched. Starting from
    // the current segment lets a seek move just one of its ends.
    nmb::ObjectLock lock (parse);
    nmb_segment_copy_into (&parse->segment, seg);
  }
  return nmb_segment_do_seek (seg, req.rate, req.format, req.flags, req.start_type, req.start, req.stop_type, req.stop,
                              nullptr) &&
         seek_byte (parse, seg->start, byte, time);
}

void pull_loop (gpointer data);

// Runs in the thread that sends the seek, while pull_loop may be busy in the pad's task. It plans
// first, since a seek that cannot be done must not flush anything, then halts the loop, moves the
// state and starts the loop again.
gboolean pull_seek (NmbBaseParse *parse, NmbEvent *event)
{
  NmbBaseParsePrivate *priv = parse->priv;
  const SeekRequest req (event);
  if (req.format != NMB_FORMAT_TIME || req.rate <= 0.0)
    return FALSE;
  guint32 seqnum = nmb_event_get_seqnum (event);
  bool flush = (req.flags & NMB_SEEK_FLAG_FLUSH) != 0;

  NmbSegment seg;
  guint64 byte;
  NmbClockTime time;
  if (!plan_time_seek (parse, req, &seg, &byte, &time))
    return FALSE;

  if (flush) {
    // Flush-start makes a push that is blocked downstream return, so the loop gives up the stream
    // lock wanted below. Without a flush, the lock is had when the loop's current round ends.
    NmbEvent *fs = nmb_event_new_flush_start ();
    nmb_event_set_seqnum (fs, seqnum);
    nmb_pad_push_event (parse->srcpad, fs);
  }
  nmb_pad_pause_task (parse->sinkpad);
  // Pausing only prevents another round. Holding the lock as well means the running one is over,
  // and the streaming state can be changed.
  NMB_PAD_STREAM_LOCK (parse->sinkpad);
  if (flush) {
    NmbEvent *fs = nmb_event_new_flush_stop (TRUE);
    nmb_event_set_seqnum (fs, seqnum);
    nmb_pad_push_event (parse->srcpad, fs);
  }
  nmb_adapter_clear (priv->adapter);
  priv->pending_events.clear ();
  // The two positions are equal because the adapter has just been emptied.
  priv->pull_offset = priv->offset = byte;
  priv->last_pull_short = false;
  // This is the time at the byte, which can lie before the segment's start: when a seek to 3 s
  // reads from an entry at 2 s, untimed frames are numbered from 2 s.
  priv->next_pts = priv->next_dts = time;
  priv->discont = true;
  priv->last_offer_offset = G_MAXUINT64;
  parse->flags = 0;
  {
    nmb::ObjectLock lock (parse);
    seg.position = seg.start;
    nmb_segment_copy_into (&seg, &parse->segment);
  }
  queue_segment (parse, seqnum);
  nmb_pad_start_task (parse->sinkpad, pull_loop, parse, nullptr);
  NMB_PAD_STREAM_UNLOCK (parse->sinkpad);
  return TRUE;
}

/* Push mode: upstream seeks in TIME if it can, else we ask for the bytes. */
gboolean push_seek (NmbBaseParse *parse, NmbEvent *event)
{
  NmbBaseParsePrivate *priv = parse->priv;
  const SeekRequest req (event);
  // The push uses up a reference, and the event is still needed below if upstream refuses it.
  if (nmb_pad_push_event (parse->sinkpad, nmb_event_ref (event)))
    return TRUE;
  if (req.format != NMB_FORMAT_TIME)
    return FALSE;
  NmbSegment seg;
  guint64 byte;
  NmbClockTime time;
  if (!plan_time_seek (parse, req, &seg, &byte, &time))
    return FALSE;
  gint64 byte_stop = -1;
  if (req.stop_type == NMB_SEEK_TYPE_SET && req.stop >= 0) {
    /* The byte a TIME stop converts to is where the frame it falls in starts; ending there would
     * cut that frame off. Ask for the bytes up to the last instant before the next frame, which
     * ends right after the frame the stop falls in (or before one starting at the stop). */
    gint64 last = req.stop;
    // With 40 ms frames and a stop of 100 ms, last becomes 139999999 ns. A conversion that rounds
    // down to whole frames of 1000 bytes makes that frame 3, byte 3000, which is just past the
    // frame covering 80 to 120 ms.
    NmbClockTime duration = frame_duration (parse);
    if (NMB_CLOCK_TIME_IS_VALID (duration) && duration > 0)
      last += (gint64)duration - 1;
    if (!do_convert (parse, NMB_FORMAT_TIME, last, NMB_FORMAT_BYTES, &byte_stop))
      byte_stop = -1;
  }
  NmbEvent *bseek = nmb_event_new_seek (req.rate, NMB_FORMAT_BYTES, req.flags, NMB_SEEK_TYPE_SET, (gint64)byte,
                                        byte_stop >= 0 ? NMB_SEEK_TYPE_SET : NMB_SEEK_TYPE_NONE, byte_stop);
  if (!bseek)
    return FALSE;
  guint32 seqnum = nmb_event_get_seqnum (event);
  nmb_event_set_seqnum (bseek, seqnum);
  // The segment begins where reading does rather than at the requested time, so it matches the
  // first byte upstream will send.
  seg.start = seg.time = seg.position = time;
  {
    // Stored before the event goes out, because upstream may answer with its segment from the
    // streaming thread before the push returns.
    nmb::ObjectLock lock (parse);
    nmb_segment_copy_into (&seg, &priv->pending_seek_segment);
    priv->pending_seek_seqnum = seqnum;
    priv->have_pending_seek = true;
  }
  gboolean ok = nmb_pad_push_event (parse->sinkpad, bseek);
  if (!ok) {
    // No segment will answer a refused seek, and the leftover entry must not be applied later.
    nmb::ObjectLock lock (parse);
    priv->have_pending_seek = false;
  }
  return ok;
}

gboolean default_src_event (NmbBaseParse *parse, NmbEvent *event)
{
  // The wrapper releases the event after the seek paths, which only borrow it. For other events,
  // release hands the reference on to the default handler.
  nmb::EventRef ev (event);
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEEK) {
    if (parse->priv->mode == NMB_PAD_MODE_PULL)
      return pull_seek (parse, event);
    return push_seek (parse, event);
  }
  return nmb_pad_event_default (parse->srcpad, NMB_OBJECT (parse), ev.release ());
}

/* Upstream's stream size in bytes, or -1. */
gint64 upstream_size (NmbBaseParse *parse)
{
  gint64 size = -1;
  if (!nmb_pad_peer_query_duration (parse->sinkpad, NMB_FORMAT_BYTES, &size))
    return -1;
  return size;
}

gboolean default_src_query (NmbBaseParse *parse, NmbQuery *query)
{
  NmbBaseParsePrivate *priv = parse->priv;
  // In pull mode this element drives the stream itself, so position, duration and seeking are
  // answered here without first passing the query upstream.
  bool pull = priv->mode == NMB_PAD_MODE_PULL;
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_POSITION: {
      NmbFormat format;
      nmb_query_parse_position (query, &format, nullptr);
      if (!pull && nmb_pad_peer_query (parse->sinkpad, query))
        return TRUE;
      if (format != NMB_FORMAT_TIME)
        return FALSE;
      nmb::ObjectLock lock (parse);
      if (!NMB_CLOCK_TIME_IS_VALID (priv->last_pts))
        return FALSE;
      /* A frame that starts before the segment (an accurate seek into it) is at the segment's start. */
      const NmbSegment *seg = &parse->segment;
      // After a seek to 3 s that began reading at 2 s, a last frame at 2.5 s is reported as 3 s.
      NmbClockTime pos = MAX (priv->last_pts, seg->start);
      if (NMB_CLOCK_TIME_IS_VALID (seg->stop))
        pos = MIN (pos, seg->stop);
      NmbClockTime st = nmb_segment_to_stream_time (seg, NMB_FORMAT_TIME, pos);
      nmb_query_set_position (query, format, NMB_CLOCK_TIME_IS_VALID (st) ? (gint64)st : -1);
      return TRUE;
    }
    case NMB_QUERY_DURATION: {
      NmbFormat format;
      nmb_query_parse_duration (query, &format, nullptr);
      {
        // The lock ends with this block, since the steps below query the peer pad or take the lock
        // themselves through do_convert.
        nmb::ObjectLock lock (parse);
        if (format == priv->duration_format && priv->duration >= 0) {
          nmb_query_set_duration (query, format, priv->duration);
          return TRUE;
        }
      }
      if (!pull && nmb_pad_peer_query (parse->sinkpad, query))
        return TRUE;
      if (format != NMB_FORMAT_TIME)
        return FALSE;
      gint64 size = upstream_size (parse), dur;
      if (size < 0 || !do_convert (parse, NMB_FORMAT_BYTES, size, NMB_FORMAT_TIME, &dur) || dur < 0)
        return FALSE;
      nmb_query_set_duration (query, format, dur);
      return TRUE;
    }
    case NMB_QUERY_SEEKING: {
      NmbFormat format;
      nmb_query_parse_seeking (query, &format, nullptr, nullptr, nullptr);
      // An upstream that cannot seek in this format is not the last word, because it may still
      // seek in bytes; the code then goes on to ask for that.
      if (!pull && nmb_pad_peer_query (parse->sinkpad, query)) {
        gboolean seekable = FALSE;
        nmb_query_parse_seeking (query, nullptr, &seekable, nullptr, nullptr);
        if (seekable)
          return TRUE;
      }
      if (format != NMB_FORMAT_TIME)
        return FALSE;
      gboolean seekable = FALSE;
      if (pull) {
        seekable = TRUE;
      } else {
        nmb::QueryRef bytes (nmb_query_new_seeking (NMB_FORMAT_BYTES));
        gint64 b;
        if (nmb_pad_peer_query (parse->sinkpad, bytes.get ()))
          nmb_query_parse_seeking (bytes.get (), nullptr, &seekable, nullptr, nullptr);
        // One second serves as a probe: if it converts to bytes, a TIME seek can be turned into a
        // byte seek.
        seekable = seekable && do_convert (parse, NMB_FORMAT_TIME, NMB_SECOND, NMB_FORMAT_BYTES, &b);
      }
      gint64 dur = -1;
      nmb::QueryRef dq (nmb_query_new_duration (NMB_FORMAT_TIME));
      // Asks through the same function, so the duration comes from the same order of sources as a
      // DURATION query. It stays -1 when they all fail.
      if (default_src_query (parse, dq.get ()))
        nmb_query_parse_duration (dq.get (), nullptr, &dur);
      nmb_query_set_seeking (query, format, seekable, 0, dur);
      return TRUE;
    }
    case NMB_QUERY_CONVERT: {
      NmbFormat sf, df;
      gint64 sv, dv;
      nmb_query_parse_convert (query, &sf, &sv, &df, nullptr);
      if (!do_convert (parse, sf, sv, df, &dv))
        return FALSE;
      nmb_query_set_convert (query, sf, sv, df, dv);
      return TRUE;
    }
    case NMB_QUERY_SEGMENT: {
      nmb::ObjectLock lock (parse);
      const NmbSegment *s = &parse->segment;
      gint64 start = (gint64)nmb_segment_to_stream_time (s, s->format, s->start);
      gint64 stop = NMB_CLOCK_TIME_IS_VALID (s->stop) ? (gint64)nmb_segment_to_stream_time (s, s->format, s->stop) : -1;
      nmb_query_set_segment (query, s->rate, s->format, start, stop);
      return TRUE;
    }
    default:
      return nmb_pad_query_default (parse->srcpad, NMB_OBJECT (parse), query);
  }
}

gboolean default_sink_query (NmbBaseParse *parse, NmbQuery *query)
{
  auto *klass = klass_of (parse);
  if (NMB_QUERY_TYPE (query) == NMB_QUERY_CAPS && klass->get_sink_caps) {
    NmbCaps *filter;
    nmb_query_parse_caps (query, &filter);
    nmb::CapsRef caps (klass->get_sink_caps (parse, filter));
    // Null caps from the subclass fail the query instead of falling back to the default answer.
    if (!caps)
      return FALSE;
    nmb_query_set_caps_result (query, caps.get ());
    return TRUE;
  }
  return nmb_pad_query_default (parse->sinkpad, NMB_OBJECT (parse), query);
}

NmbFlowReturn sink_chain (NmbPad *, NmbObject *parent, NmbBuffer *buffer)
{
  auto *parse = NMB_BASE_PARSE (parent);
  NmbBaseParsePrivate *priv = parse->priv;
  if (priv->passthrough) {
    // Buffers go on as they came, without framing or timestamps being added, but events held so
    // far still have to precede them.
    push_pending_events (parse);
    return nmb_pad_push (parse->srcpad, buffer);
  }
  if (NMB_BUFFER_IS_DISCONT (buffer) && nmb_adapter_available (priv->adapter) > 0) {
    /* Bytes before a discontinuity cannot complete a frame with those after it. */
    process (parse, true);
    nmb_adapter_clear (priv->adapter);
    priv->next_pts = priv->next_dts = NMB_CLOCK_TIME_NONE;
    parse->flags |= NMB_BASE_PARSE_FLAG_LOST_SYNC;
  }
  /* Even between frames, the jump goes on to the next frame out. */
  if (NMB_BUFFER_IS_DISCONT (buffer))
    priv->discont = true;
  // With an empty adapter this buffer's first byte becomes the adapter's, so its own offset
  // corrects the running count. With bytes already waiting, the count belongs to them and is kept.
  if (nmb_adapter_available (priv->adapter) == 0 && NMB_BUFFER_OFFSET_IS_VALID (buffer))
    priv->offset = NMB_BUFFER_OFFSET (buffer);
  nmb_adapter_push (priv->adapter, buffer);
  return process (parse, false);
}

gboolean sink_event (NmbPad *, NmbObject *parent, NmbEvent *event)
{
  auto *parse = NMB_BASE_PARSE (parent);
  auto *klass = klass_of (parse);
  if (klass->sink_event)
    return klass->sink_event (parse, event);
  return default_sink_event (parse, event);
}

gboolean src_event (NmbPad *, NmbObject *parent, NmbEvent *event)
{
  auto *parse = NMB_BASE_PARSE (parent);
  auto *klass = klass_of (parse);
  if (klass->src_event)
    return klass->src_event (parse, event);
  return default_src_event (parse, event);
}

gboolean sink_query (NmbPad *, NmbObject *parent, NmbQuery *query)
{
  auto *parse = NMB_BASE_PARSE (parent);
  auto *klass = klass_of (parse);
  return klass->sink_query ? klass->sink_query (parse, query) : default_sink_query (parse, query);
}

gboolean src_query (NmbPad *, NmbObject *parent, NmbQuery *query)
{
  auto *parse = NMB_BASE_PARSE (parent);
  auto *klass = klass_of (parse);
  return klass->src_query ? klass->src_query (parse, query) : default_src_query (parse, query);
}

/* Ends the stream after the loop stopped with ret. */
void pull_pause (NmbBaseParse *parse, NmbFlowReturn ret)
{
  // Pausing keeps the task from calling pull_loop again. When flushing, nothing is sent at all: a
  // flushing seek starts the task anew once it has moved the position.
  nmb_pad_pause_task (parse->sinkpad);
  if (ret == NMB_FLOW_FLUSHING)
    return;
  // Failures of this kind are told to the application by a message. The code then carries on to
  // the end of the stream, so that downstream can finish as well.
  if (ret == NMB_FLOW_NOT_LINKED || ret <= NMB_FLOW_NOT_NEGOTIATED)
    post_flow_error (parse, ret);
  if (parse->priv->segment_seqnum == 0)
    queue_segment (parse, 0);
  push_pending_events (parse);
  NmbSegment segment;
  {
    nmb::ObjectLock lock (parse);
    nmb_segment_copy_into (&parse->segment, &segment);
  }
  /* The end of a segment seek's segment is announced, not the end of the stream: the
   * application goes on with the next seek. */
  if (ret == NMB_FLOW_EOS && (segment.flags & NMB_SEGMENT_FLAG_SEGMENT) && segment.format == NMB_FORMAT_TIME) {
    // Without a stop there is no fixed end to report, so the position reached is given instead.
    gint64 position = NMB_CLOCK_TIME_IS_VALID (segment.stop) ? (gint64)segment.stop : (gint64)segment.position;
    NmbMessage *done = nmb_message_new_segment_done (NMB_OBJECT (parse), NMB_FORMAT_TIME, position);
    nmb_message_set_seqnum (done, parse->priv->segment_seqnum);
    nmb_element_post_message (NMB_ELEMENT (parse), done);
    NmbEvent *event = nmb_event_new_segment_done (NMB_FORMAT_TIME, position);
    nmb_event_set_seqnum (event, parse->priv->segment_seqnum);
    nmb_pad_push_event (parse->srcpad, event);
    return;
  }
  NmbEvent *eos = nmb_event_new_eos ();
  nmb_event_set_seqnum (eos, parse->priv->segment_seqnum);
  nmb_pad_push_event (parse->srcpad, eos);
}

/* Bytes to pull next: the read-ahead, or a whole frame larger than it. Such a frame is read in
 * one piece from its first byte: when a full read-ahead left only its start in the adapter,
 * those bytes (at most a read-ahead's worth) are dropped and read again, which costs less than
 * gathering the frame from two buffers, a copy of the whole frame. Each large frame then starts
 * an upstream buffer of its own, from which it goes out without being merged. After a short
 * answer upstream gives what it has: the missing bytes are asked for and gathered. */
guint pull_size (NmbBaseParsePrivate *priv)
{
  // With a minimum of 200000 and a full read-ahead of 65536 bytes in the adapter, the adapter is
  // emptied, pull_offset goes back by 65536 and 200000 bytes are asked for. After a short pull,
  // the same fill asks for the missing 134464 instead.
  const guint min = priv->min_frame_size;
  const gsize avail = nmb_adapter_available (priv->adapter);
  if (min <= pull_chunk || avail >= min)
    return std::max (pull_chunk, min);
  if (avail > 0 && avail <= pull_chunk && !priv->last_pull_short) {
    // priv->offset is not touched: it already names the byte that pull_offset goes back to.
    nmb_adapter_clear (priv->adapter);
    priv->pull_offset -= avail;
    return min;
  }
  return (guint)(min - avail);
}

void pull_loop (gpointer data)
{
  auto *parse = NMB_BASE_PARSE (data);
  NmbBaseParsePrivate *priv = parse->priv;
  if (!priv->stream_started) {
    /* Pulling, no stream-start comes from upstream: the id follows the URI upstream reads. */
    gchar *id = nmb_pad_create_stream_id (parse->srcpad, NMB_ELEMENT (parse), nullptr);
    nmb_pad_push_event (parse->srcpad, nmb_event_new_stream_start (id));
    g_free (id);
    priv->stream_started = true;
  }
  NmbBuffer *buf = nullptr;
  const guint want = pull_size (priv);
  NmbFlowReturn ret = nmb_pad_pull_range (parse->sinkpad, priv->pull_offset, want, &buf);
  // An empty buffer counts as the end; otherwise the loop would pull at the same position again
  // and again.
  if (ret == NMB_FLOW_OK && nmb_buffer_get_size (buf) == 0) {
    nmb_buffer_unref (buf);
    ret = NMB_FLOW_EOS;
  }
  if (ret == NMB_FLOW_EOS) {
    // An error while sending the last frames takes the place of EOS, so that pull_pause can report
    // it.
    ret = process (parse, true);
    pull_pause (parse, ret == NMB_FLOW_OK ? NMB_FLOW_EOS : ret);
    return;
  }
  if (ret != NMB_FLOW_OK) {
    pull_pause (parse, ret);
    return;
  }
  // The buffer's offset is about to be written and upstream may still hold the buffer. The offset
  // set is the position asked for, whatever upstream had put there.
  buf = nmb_buffer_make_writable (buf);
  NMB_BUFFER_OFFSET (buf) = priv->pull_offset;
  priv->pull_offset += nmb_buffer_get_size (buf);
  priv->last_pull_short = nmb_buffer_get_size (buf) < want;
  nmb_adapter_push (priv->adapter, buf);
  ret = process (parse, false);
  if (ret != NMB_FLOW_OK)
    pull_pause (parse, ret);
}

gboolean sink_activate_mode (NmbPad *pad, NmbObject *parent, NmbPadMode mode, gboolean active)
{
  auto *parse = NMB_BASE_PARSE (parent);
  NmbBaseParsePrivate *priv = parse->priv;
  auto *klass = klass_of (parse);
  if (mode != NMB_PAD_MODE_PUSH && mode != NMB_PAD_MODE_PULL)
    return FALSE;
  if (active) {
    // Comes before start, so that whatever the subclass sets up there is not wiped again.
    reset_stream (parse);
    if (klass->start && !klass->start (parse))
      return FALSE;
    priv->mode = mode;
    if (mode == NMB_PAD_MODE_PULL) {
      // No segment arrives from upstream in pull mode. Times therefore count from 0, and a segment
      // of our own is queued to go out ahead of the first frame.
      priv->next_pts = priv->next_dts = 0;
      queue_segment (parse, 0);
    }
    return TRUE;
  }
  // The task has to be gone before stop runs, because the loop could otherwise call handle_frame
  // while the subclass is tearing down.
  if (mode == NMB_PAD_MODE_PULL)
    nmb_pad_stop_task (pad);
  priv->mode = NMB_PAD_MODE_NONE;
  if (klass->stop)
    klass->stop (parse);
  return TRUE;
}

/* Pull when upstream serves byte ranges at random, push otherwise. */
gboolean sink_activate (NmbPad *pad, NmbObject *parent)
{
  nmb::QueryRef q (nmb_query_new_scheduling ());
  // Pulling needs an answer to the scheduling query, a seekable pull mode and a successful
  // activation. If one of these fails, the pad falls back to push mode.
  if (nmb_pad_peer_query (pad, q.get ()) &&
      nmb_query_has_scheduling_mode_with_flags (q.get (), NMB_PAD_MODE_PULL, NMB_SCHEDULING_FLAG_SEEKABLE) &&
      nmb_pad_activate_mode (pad, NMB_PAD_MODE_PULL, TRUE)) {
    /* Only now is the pad out of flushing: a task started earlier could fail its first pull. */
    return nmb_pad_start_task (pad, pull_loop, parent, nullptr);
  }
  return nmb_pad_activate_mode (pad, NMB_PAD_MODE_PUSH, TRUE);
}

gboolean element_send_event (NmbElement *element, NmbEvent *event)
{
  auto *parse = NMB_BASE_PARSE (element);
  /* Upstream events take the same way as those arriving from downstream. */
  if (NMB_EVENT_IS_UPSTREAM (event))
    return nmb_pad_send_event (parse->srcpad, event);
  return nmb_pad_send_event (parse->sinkpad, event);
}

} // namespace

static void nmb_base_parse_finalize (GObject *object)
{
  auto *parse = NMB_BASE_PARSE (object);
  g_object_unref (parse->priv->adapter);
  delete parse->priv;
  G_OBJECT_CLASS (nmb_base_parse_parent_class)->finalize (object);
}

static void nmb_base_parse_class_init (NmbBaseParseClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = nmb_base_parse_finalize;
  NMB_ELEMENT_CLASS (klass)->send_event = element_send_event;
  // GObject initializes a parent class before its subclasses, so these are defaults: a subclass
  // can replace a handler, or keep the old pointer and call it for what it does not handle itself.
  klass->sink_event = default_sink_event;
  klass->src_event = default_src_event;
  klass->sink_query = default_sink_query;
  klass->src_query = default_src_query;
  klass->convert = nmb_base_parse_convert_default;
}

static void nmb_base_parse_init (NmbBaseParse *parse, NmbElementClass *real_class)
{
  parse->priv = new NmbBaseParsePrivate ();
  parse->priv->adapter = nmb_adapter_new ();
  nmb_segment_init (&parse->segment, NMB_FORMAT_TIME);
  nmb_segment_init (&parse->priv->pending_seek_segment, NMB_FORMAT_TIME);
  // A subclass that registered no template for a pad still gets a plain one of the right
  // direction.
  NmbPadTemplate *templ = nmb_element_class_get_pad_template (real_class, "sink");
  parse->sinkpad = templ ? nmb_pad_new_from_template (templ, "sink") : nmb_pad_new ("sink", NMB_PAD_SINK);
  nmb_pad_set_activate_function_full (parse->sinkpad, sink_activate, nullptr, nullptr);
  nmb_pad_set_activatemode_function_full (parse->sinkpad, sink_activate_mode, nullptr, nullptr);
  nmb_pad_set_chain_function_full (parse->sinkpad, sink_chain, nullptr, nullptr);
  nmb_pad_set_event_function_full (parse->sinkpad, sink_event, nullptr, nullptr);
  nmb_pad_set_query_function_full (parse->sinkpad, sink_query, nullptr, nullptr);
  nmb_element_add_pad (NMB_ELEMENT (parse), parse->sinkpad);
  templ = nmb_element_class_get_pad_template (real_class, "src");
  parse->srcpad = templ ? nmb_pad_new_from_template (templ, "src") : nmb_pad_new ("src", NMB_PAD_SRC);
  nmb_pad_set_event_function_full (parse->srcpad, src_event, nullptr, nullptr);
  nmb_pad_set_query_function_full (parse->srcpad, src_query, nullptr, nullptr);
  nmb_pad_use_fixed_caps (parse->srcpad);
  nmb_element_add_pad (NMB_ELEMENT (parse), parse->srcpad);
}

extern "C" {

NmbBaseParseFrame *nmb_base_parse_frame_new (NmbBuffer *buffer, NmbBaseParseFrameFlags flags, gint overhead)
{
  auto *frame = g_new0 (NmbBaseParseFrame, 1);
  nmb_base_parse_frame_init (frame);
  // The frame holds a reference of its own, so the caller's stays with the caller.
  frame->buffer = buffer ? nmb_buffer_ref (buffer) : nullptr;
  frame->flags = flags;
  frame->overhead = overhead;
  frame->_private_flags = frame_private_allocated;
  return frame;
}

void nmb_base_parse_frame_init (NmbBaseParseFrame *frame)
{
  // Overwrites the struct without releasing anything, so it is for fresh memory. A frame that
  // holds buffers has to go through nmb_base_parse_frame_free first, or their references are lost.
  g_return_if_fail (frame != nullptr);
  *frame = NmbBaseParseFrame{};
  frame->offset = NMB_BUFFER_OFFSET_NONE;
}

NmbBaseParseFrame *nmb_base_parse_frame_copy (NmbBaseParseFrame *frame)
{
  g_return_val_if_fail (frame != nullptr, nullptr);
  // Both frames point at the same buffers, and the copy adds its own references. It is marked as
  // allocated even when the source was on the stack, so freeing it releases the struct too.
  auto *copy = g_new0 (NmbBaseParseFrame, 1);
  *copy = *frame;
  if (copy->buffer)
    nmb_buffer_ref (copy->buffer);
  if (copy->out_buffer)
    nmb_buffer_ref (copy->out_buffer);
  copy->_private_flags = frame_private_allocated;
  return copy;
}

void nmb_base_parse_frame_free (NmbBaseParseFrame *frame)
{
  g_return_if_fail (frame != nullptr);
  // The pointers end up null, so a frame on the stack can be cleared a second time without effect.
  nmb_buffer_replace (&frame->buffer, nullptr);
  nmb_buffer_replace (&frame->out_buffer, nullptr);
  if (frame->_private_flags & frame_private_allocated)
    g_free (frame);
}

void nmb_base_parse_set_min_frame_size (NmbBaseParse *parse, guint min_size)
{
  g_return_if_fail (NMB_IS_BASE_PARSE (parse));
  parse->priv->min_frame_size = MAX (min_size, 1u);
}

void nmb_base_parse_set_duration (NmbBaseParse *parse, NmbFormat fmt, gint64 duration, gint)
{
  g_return_if_fail (NMB_IS_BASE_PARSE (parse));
  bool changed;
  {
    nmb::ObjectLock lock (parse);
    // Compared and stored under one lock, with the message posted after it: whoever receives the
    // message may query the duration at once, and that takes the same lock.
    changed = parse->priv->duration_format != fmt || parse->priv->duration != duration;
    parse->priv->duration_format = fmt;
    parse->priv->duration = duration;
  }
  if (changed)
    nmb_element_post_message (NMB_ELEMENT (parse), nmb_message_new_duration_changed (NMB_OBJECT (parse)));
}

void nmb_base_parse_set_frame_rate (NmbBaseParse *parse, guint fps_num, guint fps_den, guint lead_in, guint lead_out)
{
  g_return_if_fail (NMB_IS_BASE_PARSE (parse));
  nmb::ObjectLock lock (parse);
  NmbBaseParsePrivate *priv = parse->priv;
  // Either number at zero means that no rate is known. Storing 0/1 keeps fps_d from being zero,
  // and the code elsewhere tests fps_n.
  if (fps_num == 0 || fps_den == 0) {
    priv->fps_n = 0;
    priv->fps_d = 1;
    priv->lead_in = priv->lead_out = 0;
    return;
  }
  priv->fps_n = fps_num;
  priv->fps_d = fps_den;
  priv->lead_in = lead_in;
  priv->lead_out = lead_out;
}

void nmb_base_parse_set_has_timing_info (NmbBaseParse *parse, gboolean has_timing)
{
  g_return_if_fail (NMB_IS_BASE_PARSE (parse));
  parse->priv->has_timing = has_timing;
}

void nmb_base_parse_set_syncable (NmbBaseParse *parse, gboolean syncable)
{
  g_return_if_fail (NMB_IS_BASE_PARSE (parse));
  parse->priv->syncable = syncable;
}

void nmb_base_parse_set_passthrough (NmbBaseParse *parse, gboolean passthrough)
{
  g_return_if_fail (NMB_IS_BASE_PARSE (parse));
  parse->priv->passthrough = passthrough;
}

void nmb_base_parse_set_pts_interpolation (NmbBaseParse *parse, gboolean pts_interpolate)
{
  g_return_if_fail (NMB_IS_BASE_PARSE (parse));
  parse->priv->pts_interpolate = pts_interpolate;
}

void nmb_base_parse_set_infer_ts (NmbBaseParse *parse, gboolean infer_ts)
{
  g_return_if_fail (NMB_IS_BASE_PARSE (parse));
  parse->priv->infer_ts = infer_ts;
}

void nmb_base_parse_set_average_bitrate (NmbBaseParse *parse, guint bitrate)
{
  g_return_if_fail (NMB_IS_BASE_PARSE (parse));
  nmb::ObjectLock lock (parse);
  parse->priv->bitrate = bitrate;
}

NmbFlowReturn nmb_base_parse_finish_frame (NmbBaseParse *parse, NmbBaseParseFrame *frame, gint size)
{
  g_return_val_if_fail (NMB_IS_BASE_PARSE (parse), NMB_FLOW_ERROR);
  g_return_val_if_fail (frame != nullptr, NMB_FLOW_ERROR);
  NmbBaseParsePrivate *priv = parse->priv;
  gsize offered = frame->buffer ? nmb_buffer_get_size (frame->buffer) : 0;
  // One offer can yield several frames. Of 300 bytes offered, finishing 100 and then 120 takes
  // bytes 0 to 99 and 100 to 219, and leaves 80 for a further call or for the next offer.
  gsize left = offered > priv->offer_consumed ? offered - priv->offer_consumed : 0;
  // A size out of range is cut to what is left, since the bytes beyond the offer have not been
  // seen by the subclass.
  if (size < 0 || (gsize)size > left) {
    g_warning ("%s: frame of %d bytes finished, %" G_GSIZE_FORMAT " were offered", NMB_OBJECT_NAME (parse), size, left);
    size = size < 0 ? 0 : (gint)left;
  }
  NmbBuffer *out = frame->out_buffer;
  frame->out_buffer = nullptr;
  // A buffer set by the subclass is sent in place of the input bytes. Otherwise the frame is a
  // region of the offer, and frames after the first leave out the timestamps, which belong to the
  // offer's first byte.
  if (!out && size > 0)
    out = nmb_buffer_copy_region (frame->buffer,
                                  priv->offer_consumed == 0
                                      ? NMB_BUFFER_COPY_ALL
                                      : (NmbBufferCopyFlags)(NMB_BUFFER_COPY_MEMORY | NMB_BUFFER_COPY_META),
                                  priv->offer_consumed, (gsize)size);
  // Read before the advance below, so that the frame carries the position where it starts.
  guint64 frame_offset = priv->offset;
  nmb_adapter_flush (priv->adapter, (gsize)size);
  priv->offset += (guint64)size;
  priv->progress = true;

  NmbFlowReturn ret = NMB_FLOW_OK;
  // With NO_FRAME or DROP set, the bytes are used up all the same but nothing goes downstream.
  if (out && !(frame->flags & (NMB_BASE_PARSE_FRAME_FLAG_NO_FRAME | NMB_BASE_PARSE_FRAME_FLAG_DROP))) {
    out = nmb_buffer_make_writable (out);
    NMB_BUFFER_OFFSET (out) = frame_offset;
    ret = push_out (parse, frame, out, (gsize)size);
  } else if (out) {
    nmb_buffer_unref (out);
  }
  // Raised only after push_out, because fill_timestamps takes zero here as the sign that the frame
  // begins the offer.
  priv->offer_consumed += (gsize)size;
  if (ret != NMB_FLOW_OK && priv->push_ret == NMB_FLOW_OK)
    priv->push_ret = ret;
  return ret;
}

NmbFlowReturn nmb_base_parse_push_frame (NmbBaseParse *parse, NmbBaseParseFrame *frame)
{
  g_return_val_if_fail (NMB_IS_BASE_PARSE (parse), NMB_FLOW_ERROR);
  g_return_val_if_fail (frame != nullptr, NMB_FLOW_ERROR);
  // Sends a buffer without using up any input: the adapter and offset stay as they are, unlike in
  // nmb_base_parse_finish_frame. The reference moves from the frame to push_out and both of the
  // frame's pointers are cleared, so the frame can still be freed afterwards.
  NmbBuffer *out = frame->out_buffer ? frame->out_buffer : frame->buffer;
  if (!out)
    return NMB_FLOW_OK;
  if (out == frame->out_buffer)
    nmb_buffer_replace (&frame->buffer, nullptr);
  frame->out_buffer = frame->buffer = nullptr;
  if (frame->flags & (NMB_BASE_PARSE_FRAME_FLAG_NO_FRAME | NMB_BASE_PARSE_FRAME_FLAG_DROP)) {
    nmb_buffer_unref (out);
    return NMB_FLOW_OK;
  }
  return push_out (parse, frame, out, nmb_buffer_get_size (out));
}

void nmb_base_parse_drain (NmbBaseParse *parse)
{
  g_return_if_fail (NMB_IS_BASE_PARSE (parse));
  // Treats the gathered bytes as the end of the data: handle_frame sees the DRAIN flag, and what
  // no frame claims is dropped.
  process (parse, true);
}

gboolean nmb_base_parse_add_index_entry (NmbBaseParse *parse, guint64 offset, NmbClockTime ts, gboolean key,
                                         gboolean force)
{
  g_return_val_if_fail (NMB_IS_BASE_PARSE (parse), FALSE);
  if (!key || !NMB_CLOCK_TIME_IS_VALID (ts))
    return FALSE;
  nmb::ObjectLock lock (parse);
  auto &index = parse->priv->index;
  // Finds the place that keeps the index sorted, then looks at the neighbour on either side. With
  // entries at 0 and 2 s, one at 2.5 s is refused as too close, while 1 s and 3 s are accepted.
  auto it = std::lower_bound (index.begin (), index.end (), ts,
                              [] (const IndexEntry &e, NmbClockTime t) { return e.ts < t; });
  // An equal time is refused even with force, which keeps the times in the index unique.
  if (it != index.end () && it->ts == ts)
    return FALSE;
  if (!force) {
    if (it != index.end () && it->ts - ts < NMB_SECOND)
      return FALSE;
    if (it != index.begin () && ts - std::prev (it)->ts < NMB_SECOND)
      return FALSE;
  }
  index.insert (it, IndexEntry{ts, offset});
  return TRUE;
}

gboolean nmb_base_parse_convert_default (NmbBaseParse *parse, NmbFormat src_format, gint64 src_value,
                                         NmbFormat dest_format, gint64 *dest_value)
{
  g_return_val_if_fail (NMB_IS_BASE_PARSE (parse), FALSE);
  g_return_val_if_fail (dest_value != nullptr, FALSE);
  if (src_format == dest_format) {
    *dest_value = src_value;
    return TRUE;
  }
  // -1 stands for an unknown value, such as an open stop, and is unknown in the other format too.
  if (src_value == -1) {
    *dest_value = -1;
    return TRUE;
  }
  if (src_value < 0)
    return FALSE;
  NmbBaseParsePrivate *priv = parse->priv;
  guint fps_n, fps_d, bitrate;
  gint64 duration;
  NmbFormat duration_format;
  guint64 frames, bytes;
  NmbClockTime time;
  {
    // Copied in one go so that the totals belong together. The lock is released before
    // upstream_size queries the peer pad.
    nmb::ObjectLock lock (parse);
    fps_n = priv->fps_n;
    fps_d = priv->fps_d;
    bitrate = priv->bitrate;
    duration = priv->duration;
    duration_format = priv->duration_format;
    frames = priv->frames_out;
    bytes = priv->bytes_out;
    time = priv->time_out;
  }
  auto v = (guint64)src_value;
  if ((src_format == NMB_FORMAT_TIME && dest_format == NMB_FORMAT_DEFAULT) ||
      (src_format == NMB_FORMAT_DEFAULT && dest_format == NMB_FORMAT_TIME)) {
    // At 25 frames per second, 2 s is 2000000000 * 25 / 1000000000 = 50 frames.
    if (fps_n == 0)
      return FALSE;
    *dest_value = src_format == NMB_FORMAT_TIME ? (gint64)nmb_util_uint64_scale (v, fps_n, NMB_SECOND * fps_d)
                                                : (gint64)nmb_util_uint64_scale (v, NMB_SECOND * fps_d, fps_n);
    return TRUE;
  }
  bool to_time = src_format == NMB_FORMAT_BYTES && dest_format == NMB_FORMAT_TIME;
  bool to_bytes = src_format == NMB_FORMAT_TIME && dest_format == NMB_FORMAT_BYTES;
  if (!to_time && !to_bytes)
    return FALSE;
  /* Best first: a known duration against the upstream size, a given bitrate, then what the
   * frames so far tell. */
  guint64 num = 0, den = 0; /* bytes per `den` nanoseconds */
  if (duration_format == NMB_FORMAT_TIME && duration > 0) {
    gint64 size = upstream_size (parse);
    if (size > 0) {
      num = (guint64)size;
      den = (guint64)duration;
    }
  }
  if (den == 0 && bitrate > 0) {
    // A bitrate of 128000 is 128000 bytes in 8 s, so 1 s converts to 16000 bytes and 16000 bytes
    // convert back to 1 s.
    num = bitrate;
    den = 8 * NMB_SECOND;
  }
  if (den == 0 && frames > 0 && fps_n > 0) {
    /* Bytes per frame times frames per second. */
    num = bytes * fps_n;
    // Ten frames of 1000 bytes at 25 frames per second give 250000 bytes per 10 s, which is 25000
    // bytes a second.
    den = frames * fps_d * NMB_SECOND;
  }
  if (den == 0 && time > 0) {
    num = bytes;
    den = time;
  }
  // Both are needed, as each is the divisor in one of the two directions.
  if (den == 0 || num == 0)
    return FALSE;
  *dest_value = to_bytes ? (gint64)nmb_util_uint64_scale (v, num, den) : (gint64)nmb_util_uint64_scale (v, den, num);
  return TRUE;
}

} // extern "C"
