/*
 * Drives the video encoder base class through a harness, using a minimal subclass whose output can
 * be predicted from its input. A pushed picture reaches the subclass's frame handler, which
 * finishes the oldest pending frames until only the configured delay is left; finish drains the
 * rest at end of stream. A trace on the output pad turns units and events into strings such as
 * "key 1", so a test can compare their order in one step. Element settings have to be written
 * after the element is wrapped and before the caps or frames they should affect.
 */
#include "codec-test-fixture.h"

#include <nmb/structure.h>
#include <nmb/video/video-event.h>
#include <nmb/video/video-meta.h>
#include <nmb/video/videoencoder.h>

#include <string>
#include <vector>

/* A toy encoder: each GRAY8 picture becomes a one-byte unit holding the picture's first byte.
 * Only the first frame and frames marked FORCE_KEYFRAME are key units, unless `ignore_force`
 * frames in a row are to have their request ignored (as a busy encoder might). It keeps `delay`
 * frames back so that finish and flush matter. */
struct ToyEnc {
  // Must stay the first member: the casts between NmbVideoEncoder and ToyEnc rely on both starting
  // at the same address.
  NmbVideoEncoder parent;
  // With 0 each frame leaves in the call that brought it; with 2 the first unit leaves on the
  // third push.
  guint delay;
  guint ignore_force;
  guint flushes;
  bool with_headers;
};
struct ToyEncClass {
  NmbVideoEncoderClass parent_class;
};

// The macro declares toy_enc_init and toy_enc_class_init as static functions at file scope, which
// is why both are defined outside the anonymous namespaces.
G_DEFINE_TYPE (ToyEnc, toy_enc, NMB_TYPE_VIDEO_ENCODER)

namespace {

using codec_test::first_byte;
using codec_test::live_frames;

NmbStaticPadTemplate toy_enc_sink = NMB_STATIC_PAD_TEMPLATE (
    "sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "video/x-raw, format=GRAY8, width=(int)[ 1, 4096 ], height=(int)[ 1, 4096 ]");
NmbStaticPadTemplate toy_enc_src = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "video/x-toy");

// The output caps name only the media type; size and framerate reach the final caps from the input
// state passed along, as the first test checks. The output state has to be set before negotiating.
gboolean toy_set_format (NmbVideoEncoder *enc, NmbVideoCodecState *state)
{
  NmbVideoCodecState *out = nmb_video_encoder_set_output_state (enc, nmb_caps_from_string ("video/x-toy"), state);
  nmb_video_codec_state_unref (out);
  if (((ToyEnc *)enc)->with_headers) {
    // 'H' is 72, and unit_kind prints the first byte, so this buffer shows up in the trace as
    // "header 72".
    const guint8 header[] = {'H', 'D'};
    nmb_video_encoder_set_headers (enc, g_list_append (nullptr, nmb_buffer_new_memdup (header, sizeof header)));
  }
  return nmb_video_encoder_negotiate (enc);
}

// Uses up the caller's frame reference on both paths: dropped here if allocation fails, otherwise
// handed on to finish_frame.
NmbFlowReturn output_frame (NmbVideoEncoder *enc, NmbVideoCodecFrame *frame)
{
  auto *self = (ToyEnc *)enc;
  if (frame->system_frame_number == 0)
    NMB_VIDEO_CODEC_FRAME_SET_SYNC_POINT (frame);
  if (NMB_VIDEO_CODEC_FRAME_IS_FORCE_KEYFRAME (frame)) {
    // An ignored request uses up one count and leaves the frame a delta unit. With ignore_force at
    // 1, the first forced frame stays a delta and the next forced one becomes key.
    if (self->ignore_force > 0)
      self->ignore_force--;
    else
      NMB_VIDEO_CODEC_FRAME_SET_SYNC_POINT (frame);
  }
  NmbFlowReturn ret = nmb_video_encoder_allocate_output_frame (enc, frame, 1);
  if (ret != NMB_FLOW_OK) {
    nmb_video_codec_frame_unref (frame);
    return ret;
  }
  guint8 value = first_byte (frame->input_buffer);
  nmb_buffer_fill (frame->output_buffer, 0, &value, 1);
  return nmb_video_encoder_finish_frame (enc, frame);
}

// The pending list lives in the base class, not in ToyEnc. `keep` is how many of the newest frames
// stay behind: four frames pushed with keep 2 put out the first two.
NmbFlowReturn output_pending (NmbVideoEncoder *enc, guint keep)
{
  return codec_test::output_oldest (nmb_video_encoder_get_frames (enc), keep,
                                    [enc] (NmbVideoCodecFrame *f) { return output_frame (enc, f); });
}

NmbFlowReturn toy_handle_frame (NmbVideoEncoder *enc, NmbVideoCodecFrame *frame)
{
  // Has to come before the unref below, after which this function no longer owns a reference. The
  // flush test reads the resulting count from live_frames.
  codec_test::track_frame (frame);
  // Only the handler's own reference goes; the base class still lists the frame as pending, and
  // output_pending fetches it from there, perhaps several calls later.
  nmb_video_codec_frame_unref (frame);
  return output_pending (enc, ((ToyEnc *)enc)->delay);
}

NmbFlowReturn toy_finish (NmbVideoEncoder *enc)
{
  return output_pending (enc, 0);
}

// Only counts the call. The toy holds no frames of its own, so there is nothing for it to release.
gboolean toy_flush (NmbVideoEncoder *enc)
{
  ((ToyEnc *)enc)->flushes++;
  return TRUE;
}

} // namespace

static void toy_enc_class_init (ToyEncClass *klass)
{
  auto *eclass = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_add_static_pad_template (eclass, &toy_enc_sink);
  nmb_element_class_add_static_pad_template (eclass, &toy_enc_src);
  auto *vclass = NMB_VIDEO_ENCODER_CLASS (klass);
  vclass->set_format = toy_set_format;
  vclass->handle_frame = toy_handle_frame;
  vclass->finish = toy_finish;
  vclass->flush = toy_flush;
}

// Can stay empty because GObject zero-fills new instances: no delay, no ignored requests, no
// flushes and no headers.
static void toy_enc_init (ToyEnc *) {}

namespace {

// One frame at 25 frames per second, matching the framerate in the caps that start sets.
constexpr NmbClockTime kFrame = 40 * NMB_MSECOND;

// The 8 bytes are one 4x2 GRAY8 picture, the size start negotiates. All bytes are equal, so the
// one-byte unit tells which picture it came from.
NmbBuffer *picture (guint8 value, NmbClockTime pts)
{
  guint8 data[8];
  memset (data, value, sizeof data);
  NmbBuffer *buf = nmb_buffer_new_memdup (data, sizeof data);
  NMB_BUFFER_PTS (buf) = pts;
  NMB_BUFFER_DURATION (buf) = kFrame;
  return buf;
}

/* Buffers as "header", "key" or "delta" with their value. */
std::string unit_kind (NmbBuffer *buf)
{
  // The header flag is tested first, since a header buffer would otherwise be named by its delta
  // flag. A unit with neither flag counts as key.
  const char *kind = NMB_BUFFER_FLAG_IS_SET (buf, NMB_BUFFER_FLAG_HEADER)       ? "header"
                     : NMB_BUFFER_FLAG_IS_SET (buf, NMB_BUFFER_FLAG_DELTA_UNIT) ? "delta"
                                                                                : "key";
  return std::string (kind) + " " + std::to_string (first_byte (buf));
}

struct EncoderTest : codec_test::CodecTest<ToyEnc> {
  // A reference to the fixture's pointer rather than a copy, so it follows when wrap puts an
  // element there.
  ToyEnc *&enc = element;
  codec_test::Trace trace{unit_kind};

  ToyEnc *new_encoder () { return (ToyEnc *)g_object_new (toy_enc_get_type (), nullptr); }

  // The order matters: the fields exist only once the element is wrapped, the trace must be
  // attached before anything flows, and the caps come last because they trigger toy_set_format,
  // which reads with_headers.
  void start (guint delay, bool with_headers = false)
  {
    wrap (new_encoder ());
    enc->delay = delay;
    enc->with_headers = with_headers;
    trace.attach (h->sinkpad);
    ASSERT_TRUE (nmb_harness_set_src_caps_str (h, "video/x-raw, format=GRAY8, width=4, height=2, framerate=25/1"));
  }

  /* The trace from the first buffer on (stream-start, caps and segment come first anyway). */
  std::vector<std::string> data_trace ()
  {
    std::lock_guard<std::mutex> lock (trace.mutex);
    // A force-key-unit event also counts as a start, as it may precede the first unit. If nothing
    // matches, the result is empty.
    auto it = std::find_if (trace.items.begin (), trace.items.end (), [] (const std::string &s) {
      return s.rfind ("key", 0) == 0 || s.rfind ("delta", 0) == 0 || s.rfind ("header", 0) == 0 ||
             s == "force-key-unit";
    });
    return std::vector<std::string> (it, trace.items.end ());
  }
};

TEST_F (EncoderTest, FramesComeOutInOrderWithTimestampsAndOutputCaps)
{
  start (2);
  for (guint8 i = 0; i < 4; i++)
    ASSERT_EQ (nmb_harness_push (h, picture (i + 1, i * kFrame)), NMB_FLOW_OK);
  // With a delay of 2, the third push releases picture 1 and the fourth releases picture 2. The
  // other two leave only when EOS makes toy_finish drain them, ahead of the "eos" entry.
  EXPECT_EQ (nmb_harness_buffers_received (h), 2u);
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_eos ()));
  EXPECT_EQ (data_trace (), (std::vector<std::string>{"key 1", "delta 2", "delta 3", "delta 4", "eos"}));
  for (guint8 i = 0; i < 4; i++) {
    nmb::BufferRef buf (nmb_harness_pull (h));
    ASSERT_TRUE (buf);
    EXPECT_EQ (NMB_BUFFER_PTS (buf.get ()), i * kFrame);
    EXPECT_EQ (NMB_BUFFER_DURATION (buf.get ()), kFrame);
    EXPECT_EQ (nmb_buffer_get_size (buf.get ()), 1u);
  }
  nmb::ObjRef<NmbPad> src (nmb_element_get_static_pad (h->element, "src"));
  nmb::CapsRef caps (nmb_pad_get_current_caps (src.get ()));
  nmb::CapsRef expected (nmb_caps_from_string ("video/x-toy, width=4, height=2, framerate=25/1"));
  ASSERT_TRUE (caps);
  // A subset check lets the real caps carry further fields but still demands the size and
  // framerate, which toy_set_format never wrote itself.
  EXPECT_TRUE (nmb_caps_is_subset (caps.get (), expected.get ())) << nmb_caps_to_string (caps.get ());
}

TEST_F (EncoderTest, StreamHeadersGoOutFlaggedBeforeTheFirstUnit)
{
  start (0, true);
  ASSERT_EQ (nmb_harness_push (h, picture (1, 0)), NMB_FLOW_OK);
  ASSERT_EQ (nmb_harness_push (h, picture (2, kFrame)), NMB_FLOW_OK);
  EXPECT_EQ (data_trace (), (std::vector<std::string>{"header 72", "key 1", "delta 2"}));
}

TEST_F (EncoderTest, UpstreamKeyUnitRequestMakesTheNextFrameKeyAfterADownstreamEvent)
{
  start (0);
  ASSERT_EQ (nmb_harness_push (h, picture (1, 0)), NMB_FLOW_OK);
  ASSERT_EQ (nmb_harness_push (h, picture (2, kFrame)), NMB_FLOW_OK);
  // No running time means as soon as possible. TRUE and 7 are the all-headers flag and the count,
  // both expected back in the downstream event.
  ASSERT_TRUE (
      nmb_harness_push_upstream_event (h, nmb_video_event_new_upstream_force_key_unit (NMB_CLOCK_TIME_NONE, TRUE, 7)));
  /* Answered by the encoder: nothing goes further upstream. */
  EXPECT_EQ (nmb_harness_upstream_events_received (h), 0u);
  ASSERT_EQ (nmb_harness_push (h, picture (3, 2 * kFrame)), NMB_FLOW_OK);
  ASSERT_EQ (nmb_harness_push (h, picture (4, 3 * kFrame)), NMB_FLOW_OK);
  EXPECT_EQ (data_trace (), (std::vector<std::string>{"key 1", "delta 2", "force-key-unit", "key 3", "delta 4"}));

  ASSERT_EQ (trace.key_unit_events.size (), 1u);
  NmbClockTime timestamp, stream_time, running_time;
  gboolean all_headers = FALSE;
  guint count = 0;
  ASSERT_TRUE (nmb_video_event_parse_downstream_force_key_unit (trace.key_unit_events[0], &timestamp, &stream_time,
                                                                &running_time, &all_headers, &count));
  // 80 ms, the time of the third picture, although the request itself named no time.
  EXPECT_EQ (timestamp, 2 * kFrame);
  EXPECT_EQ (running_time, 2 * kFrame);
  EXPECT_TRUE (all_headers);
  EXPECT_EQ (count, 7u);
}

TEST_F (EncoderTest, DownstreamKeyUnitRequestWaitsForItsRunningTime)
{
  start (0);
  // Asks for a key unit at 80 ms. The picture at 40 ms therefore stays a delta although the
  // request is already waiting.
  NmbEvent *request =
      nmb_video_event_new_downstream_force_key_unit (NMB_CLOCK_TIME_NONE, NMB_CLOCK_TIME_NONE, 2 * kFrame, FALSE, 1);
  ASSERT_EQ (nmb_harness_push (h, picture (1, 0)), NMB_FLOW_OK);
  ASSERT_TRUE (nmb_harness_push_event (h, request));
  for (guint8 i = 1; i < 4; i++)
    ASSERT_EQ (nmb_harness_push (h, picture (i + 1, i * kFrame)), NMB_FLOW_OK);
  EXPECT_EQ (data_trace (), (std::vector<std::string>{"key 1", "delta 2", "force-key-unit", "key 3", "delta 4"}));
  ASSERT_EQ (trace.key_unit_events.size (), 1u);
  gboolean all_headers = TRUE;
  ASSERT_TRUE (nmb_video_event_parse_downstream_force_key_unit (trace.key_unit_events[0], nullptr, nullptr, nullptr,
                                                                &all_headers, nullptr));
  EXPECT_FALSE (all_headers);
}

TEST_F (EncoderTest, AnIgnoredKeyUnitRequestCarriesOverToTheNextFrame)
{
  start (0);
  enc->ignore_force = 1;
  ASSERT_EQ (nmb_harness_push (h, picture (1, 0)), NMB_FLOW_OK);
  ASSERT_TRUE (
      nmb_harness_push_upstream_event (h, nmb_video_event_new_upstream_force_key_unit (NMB_CLOCK_TIME_NONE, FALSE, 2)));
  ASSERT_EQ (nmb_harness_push (h, picture (2, kFrame)), NMB_FLOW_OK);
  ASSERT_EQ (nmb_harness_push (h, picture (3, 2 * kFrame)), NMB_FLOW_OK);
  // No event precedes "delta 2": it is announced only ahead of the unit that really comes out as
  // key.
  EXPECT_EQ (data_trace (), (std::vector<std::string>{"key 1", "delta 2", "force-key-unit", "key 3"}));
}

TEST_F (EncoderTest, FlushStopDropsPendingFramesAndEncodingGoesOn)
{
  // Two pictures are fewer than the delay of 3, so both are still pending when the flush arrives.
  start (3);
  for (guint8 i = 0; i < 2; i++)
    ASSERT_EQ (nmb_harness_push (h, picture (i + 1, i * kFrame)), NMB_FLOW_OK);
  EXPECT_EQ (live_frames.load (), 2);
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_flush_start ()));
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_flush_stop (TRUE)));
  EXPECT_EQ (enc->flushes, 1u);
  EXPECT_EQ (live_frames.load (), 0);
  EXPECT_EQ (nmb_harness_buffers_received (h), 0u);

  NmbSegment segment;
  // Sent between the flush and the next picture so that picture 9 has a segment to be timed
  // against.
  nmb_segment_init (&segment, NMB_FORMAT_TIME);
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_segment (&segment)));
  ASSERT_EQ (nmb_harness_push (h, picture (9, 0)), NMB_FLOW_OK);
  // A single frame stays behind the delay of 3 until EOS drains it.
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_eos ()));
  nmb::BufferRef buf (nmb_harness_pull (h));
  ASSERT_TRUE (buf);
  EXPECT_EQ (first_byte (buf.get ()), 9);
  EXPECT_TRUE (NMB_BUFFER_IS_DISCONT (buf.get ()));
}

TEST_F (EncoderTest, SinkCapsProxyDownstreamSizeAndRefuseOtherFormats)
{
  // Skips start, because the downstream caps must be the only size restriction when the sink pad
  // is queried.
  wrap (new_encoder ());
  nmb_harness_set_sink_caps_str (h, "video/x-toy, width=64, height=48");
  nmb::ObjRef<NmbPad> sink (nmb_element_get_static_pad (h->element, "sink"));
  nmb::CapsRef caps (nmb_pad_query_caps (sink.get (), nullptr));
  // GRAY8 comes from the sink template and 64x48 from the downstream caps.
  nmb::CapsRef expected (nmb_caps_from_string ("video/x-raw, format=GRAY8, width=64, height=48"));
  ASSERT_TRUE (caps);
  EXPECT_TRUE (nmb_caps_is_equal (caps.get (), expected.get ())) << nmb_caps_to_string (caps.get ());

  nmb::CapsRef other_size (nmb_caps_from_string ("video/x-raw, format=GRAY8, width=4, height=2"));
  EXPECT_FALSE (nmb_pad_query_accept_caps (sink.get (), other_size.get ()));
  EXPECT_FALSE (nmb_harness_set_src_caps (h, nmb_caps_ref (other_size.get ())));
  EXPECT_EQ (nmb_harness_push (h, picture (1, 0)), NMB_FLOW_NOT_NEGOTIATED);
}

TEST_F (EncoderTest, AllocationProposalOffersTheVideoMeta)
{
  // Caps are negotiated first, so the query meets an encoder that already knows its format.
  start (0);
  nmb::CapsRef caps (nmb_caps_from_string ("video/x-raw, format=GRAY8, width=4, height=2"));
  NmbQuery *query = nmb_query_new_allocation (caps.get (), TRUE);
  nmb::ObjRef<NmbPad> sink (nmb_element_get_static_pad (h->element, "sink"));
  ASSERT_TRUE (nmb_pad_query (sink.get (), query));
  EXPECT_TRUE (nmb_query_find_allocation_meta (query, nmb_video_meta_api_get_type (), nullptr));
  nmb_query_unref (query);
}

} // namespace
