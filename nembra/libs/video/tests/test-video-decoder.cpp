/*
 * Tests the video decoder base class by running a toy subclass inside a harness. The harness
 * pushes one-byte buffers, events and queries into the pads; the base turns the input into codec
 * frames for the toy callbacks, which hand pictures back through the base, and the tests look at
 * the buffers, events and bus messages that come out. How many frames stay pending is set by the
 * toy's delay, which is what makes draining, flushing and frame lookup observable. Frames are
 * counted from handle_frame on, and the fixture's TearDown fails a test that leaves one alive.
 */
#include "codec-test-fixture.h"

#include <nmb/base/adapter.h>
#include <nmb/base/bufferpool.h>
#include <nmb/message.h>
#include <nmb/structure.h>
#include <nmb/video/video-buffer-pool.h>
#include <nmb/video/video-meta.h>
#include <nmb/video/videodecoder.h>

#include <string>
#include <vector>

/* A toy decoder: every input buffer is one picture whose first byte fills the GRAY8 output. It
 * keeps `delay` frames back, like a decoder with reordering, so that drain and flush matter. An
 * input byte of 0xff is undecodable and goes to the error budget. */
struct ToyDec {
  // Must stay the first member: GObject casts between ToyDec and its parent type rely on both
  // starting at the same address.
  NmbVideoDecoder parent;
  // How many frames may stay pending after a handle_frame call. With 0 each decodable frame is
  // output at once.
  guint delay;
  guint flushes;
  // Counts drain and finish calls together, since both class slots point to toy_drain.
  guint drains;
};
struct ToyDecClass {
  NmbVideoDecoderClass parent_class;
};

G_DEFINE_TYPE (ToyDec, toy_dec, NMB_TYPE_VIDEO_DECODER)

namespace {

using codec_test::first_byte;
using codec_test::live_frames;

// The upper bound of 4096 matters to the caps query test, which offers a downstream width of 8000
// to get an empty answer.
NmbStaticPadTemplate toy_dec_sink = NMB_STATIC_PAD_TEMPLATE (
    "sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "video/x-toy, width=(int)[ 1, 4096 ], height=(int)[ 1, 4096 ]");
NmbStaticPadTemplate toy_dec_src = NMB_STATIC_PAD_TEMPLATE (
    "src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "video/x-raw, format=GRAY8, width=(int)[ 1, 4096 ], height=(int)[ 1, 4096 ]");

// Keeps the input size and passes the input state as reference, so that fields such as the
// framerate carry over to the output caps.
gboolean toy_set_format (NmbVideoDecoder *dec, NmbVideoCodecState *state)
{
  NmbVideoCodecState *out =
      nmb_video_decoder_set_output_state (dec, NMB_VIDEO_FORMAT_GRAY8, state->info.width, state->info.height, state);
  if (!out)
    return FALSE;
  // set_output_state returns a reference of its own, which is not needed here.
  nmb_video_codec_state_unref (out);
  return TRUE;
}

// Consumes the frame reference on both paths: release_frame when no output buffer could be had,
// finish_frame otherwise. Callers must not touch the frame afterwards.
NmbFlowReturn output_frame (NmbVideoDecoder *dec, NmbVideoCodecFrame *frame)
{
  NmbFlowReturn ret = nmb_video_decoder_allocate_output_frame (dec, frame);
  if (ret != NMB_FLOW_OK) {
    nmb_video_decoder_release_frame (dec, frame);
    return ret;
  }
  nmb_buffer_memset (frame->output_buffer, 0, first_byte (frame->input_buffer),
                     nmb_buffer_get_size (frame->output_buffer));
  return nmb_video_decoder_finish_frame (dec, frame);
}

/* Outputs the oldest frames until at most `keep` are pending. */
NmbFlowReturn output_pending (NmbVideoDecoder *dec, guint keep)
{
  // output_oldest takes over the list and gives the callback an extra reference for each frame,
  // which output_frame consumes. With a delay of 2 and three frames pending, only the oldest goes
  // out.
  return codec_test::output_oldest (nmb_video_decoder_get_frames (dec), keep,
                                    [dec] (NmbVideoCodecFrame *f) { return output_frame (dec, f); });
}

NmbFlowReturn toy_handle_frame (NmbVideoDecoder *dec, NmbVideoCodecFrame *frame)
{
  // Counting starts before the first exit, so a frame leaked on the error path is noticed too.
  codec_test::track_frame (frame);
  if (first_byte (frame->input_buffer) == 0xff) {
    NmbFlowReturn ret = NMB_FLOW_OK;
    // Adds an error of weight 1 to the budget and stores the resulting flow in ret: OK while the
    // budget lasts, an error after that. The frame number is read here, so the frame may only be
    // released afterwards.
    NMB_VIDEO_DECODER_ERROR (dec, 1, STREAM, DECODE, (nullptr), ("frame %u is undecodable", frame->system_frame_number),
                             ret);
    nmb_video_decoder_release_frame (dec, frame);
    return ret;
  }
  // The frame stays on the base's pending list, so this reference can go; output_pending fetches
  // new references from that list, which includes the frame just received.
  nmb_video_codec_frame_unref (frame);
  return output_pending (dec, ((ToyDec *)dec)->delay);
}

NmbFlowReturn toy_drain (NmbVideoDecoder *dec)
{
  ((ToyDec *)dec)->drains++;
  return output_pending (dec, 0);
}

/* Unpacketized input: two bytes make a frame; a lone byte at the end is a frame too. */
NmbFlowReturn toy_parse (NmbVideoDecoder *dec, NmbVideoCodecFrame *, NmbAdapter *adapter, gboolean at_eos)
{
  gsize available = nmb_adapter_available (adapter);
  // A single byte has to wait for its partner unless the stream is ending. At the end with an
  // empty adapter there is nothing to cut, and the answer is again that data is needed.
  if (available < 2 && !(at_eos && available > 0))
    return NMB_VIDEO_DECODER_FLOW_NEED_DATA;
  // The size has to be added before have_frame is called, because that call closes the frame with
  // what was added to it so far.
  nmb_video_decoder_add_to_frame (dec, available < 2 ? 1 : 2);
  return nmb_video_decoder_have_frame (dec);
}

gboolean toy_flush (NmbVideoDecoder *dec)
{
  ((ToyDec *)dec)->flushes++;
  return TRUE;
}

} // namespace

// G_DEFINE_TYPE declares this function and toy_dec_init as static at global scope, so they have to
// be defined outside the unnamed namespace; inside it they would be different functions.
static void toy_dec_class_init (ToyDecClass *klass)
{
  auto *eclass = NMB_ELEMENT_CLASS (klass);
  // The template names are also the pad names that the harness connects to and the tests look up.
  nmb_element_class_add_static_pad_template (eclass, &toy_dec_sink);
  nmb_element_class_add_static_pad_template (eclass, &toy_dec_src);
  auto *dclass = NMB_VIDEO_DECODER_CLASS (klass);
  dclass->set_format = toy_set_format;
  dclass->handle_frame = toy_handle_frame;
  dclass->parse = toy_parse;
  dclass->drain = toy_drain;
  dclass->finish = toy_drain;
  dclass->flush = toy_flush;
}

// Nothing to set: GObject hands out zeroed instance memory, so delay and both counters start at 0.
static void toy_dec_init (ToyDec *) {}

namespace {

// One frame at the 25/1 framerate used in the tests' input caps: 1000 ms / 25 = 40 ms.
constexpr NmbClockTime kFrame = 40 * NMB_MSECOND;

// A one-byte input picture whose value is repeated over the whole output. DTS equals PTS, since
// the toy never reorders, and no buffer flags are set.
NmbBuffer *input (guint8 value, NmbClockTime pts, NmbClockTime duration = kFrame)
{
  NmbBuffer *buf = nmb_buffer_new_memdup (&value, 1);
  NMB_BUFFER_PTS (buf) = pts;
  NMB_BUFFER_DTS (buf) = pts;
  NMB_BUFFER_DURATION (buf) = duration;
  return buf;
}

/* What the harness's sink pad saw, buffers and events in one sequence. */
std::string buffer_value (NmbBuffer *buf)
{
  return "buffer " + std::to_string (first_byte (buf));
}

struct DecoderTest : codec_test::CodecTest<ToyDec> {
  // A reference to the fixture's pointer, not a copy of it, so dec follows when wrap stores a new
  // element.
  ToyDec *&dec = element;

  // Separate from start so that a test can change base settings before the element is put into a
  // harness.
  ToyDec *new_decoder () { return (ToyDec *)g_object_new (toy_dec_get_type (), nullptr); }

  void start (guint delay)
  {
    wrap (new_decoder ());
    // The delay has to be set before data flows, since handle_frame reads it for each decoded
    // frame.
    dec->delay = delay;
    ASSERT_TRUE (nmb_harness_set_src_caps_str (h, "video/x-toy, width=4, height=2, framerate=25/1"));
  }

  std::vector<NmbClockTime> pull_all_pts ()
  {
    // Empties the harness queue, so a second call only sees buffers that arrived in between.
    std::vector<NmbClockTime> out;
    while (NmbBuffer *buf = nmb_harness_try_pull (h)) {
      out.push_back (NMB_BUFFER_PTS (buf));
      nmb_buffer_unref (buf);
    }
    return out;
  }
};

TEST_F (DecoderTest, FramesComeOutWithInputTimestampsAndNegotiatedCaps)
{
  // With a delay of 2 the first two pushes output nothing and the next three output one frame
  // each.
  start (2);
  for (guint8 i = 0; i < 5; i++)
    ASSERT_EQ (nmb_harness_push (h, input (i + 1, i * kFrame)), NMB_FLOW_OK);
  /* Two frames stay inside the decoder until the stream ends. */
  EXPECT_EQ (nmb_harness_buffers_received (h), 3u);
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_eos ()));
  ASSERT_EQ (nmb_harness_buffers_received (h), 5u);
  EXPECT_EQ (dec->drains, 1u);

  for (guint8 i = 0; i < 5; i++) {
    nmb::BufferRef buf (nmb_harness_pull (h));
    ASSERT_TRUE (buf);
    EXPECT_EQ (NMB_BUFFER_PTS (buf.get ()), i * kFrame);
    EXPECT_EQ (NMB_BUFFER_DURATION (buf.get ()), kFrame);
    // A GRAY8 picture of 4x2 has one byte per pixel, 8 in all, and each must hold the input byte.
    EXPECT_EQ (nmb_buffer_get_size (buf.get ()), 8u);
    guint8 expected[8];
    memset (expected, i + 1, sizeof expected);
    EXPECT_EQ (nmb_buffer_memcmp (buf.get (), 0, expected, sizeof expected), 0);
    // Only the first buffer of the stream may carry the discontinuity flag.
    EXPECT_EQ (NMB_BUFFER_IS_DISCONT (buf.get ()), i == 0);
  }
  nmb::ObjRef<NmbPad> src (nmb_element_get_static_pad (h->element, "src"));
  nmb::CapsRef caps (nmb_pad_get_current_caps (src.get ()));
  nmb::CapsRef expected (
      nmb_caps_from_string ("video/x-raw, format=GRAY8, width=4, height=2, framerate=25/1, pixel-aspect-ratio=1/1"));
  ASSERT_TRUE (caps);
  // A subset test rather than equality, so the pad's caps may have more fields than the ones
  // listed.
  EXPECT_TRUE (nmb_caps_is_subset (caps.get (), expected.get ())) << nmb_caps_to_string (caps.get ());
}

TEST_F (DecoderTest, EosDrainsHeldFramesBeforeTheEosEvent)
{
  start (3);
  codec_test::Trace trace (buffer_value);
  trace.attach (h->sinkpad);
  for (guint8 i = 0; i < 3; i++)
    ASSERT_EQ (nmb_harness_push (h, input (i + 1, i * kFrame)), NMB_FLOW_OK);
  EXPECT_EQ (nmb_harness_buffers_received (h), 0u);
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_eos ()));
  // The trace also holds the events sent ahead of the first buffer, so only the last four entries
  // are compared.
  std::vector<std::string> tail (trace.items.end () - 4, trace.items.end ());
  EXPECT_EQ (tail, (std::vector<std::string>{"buffer 1", "buffer 2", "buffer 3", "eos"}));
  EXPECT_EQ (pull_all_pts (), (std::vector<NmbClockTime>{0, kFrame, 2 * kFrame}));
}

TEST_F (DecoderTest, SerializedEventsWaitForTheFrameThatFollowsThem)
{
  start (1);
  codec_test::Trace trace (buffer_value);
  trace.attach (h->sinkpad);
  ASSERT_EQ (nmb_harness_push (h, input (1, 0)), NMB_FLOW_OK);
  NmbTagList *tags = nmb_tag_list_new_empty ();
  // Frame 1 is still pending when the tag arrives. The next push outputs frame 1 without the tag;
  // the tag belongs to frame 2 and goes out in front of it one push later.
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_tag (tags)));
  ASSERT_EQ (nmb_harness_push (h, input (2, kFrame)), NMB_FLOW_OK);
  ASSERT_EQ (nmb_harness_push (h, input (3, 2 * kFrame)), NMB_FLOW_OK);
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_eos ()));
  /* stream-start went through before the probe was there. */
  std::vector<std::string> expected{"caps", "segment", "buffer 1", "tag", "buffer 2", "buffer 3", "eos"};
  EXPECT_EQ (trace.items, expected);
}

TEST_F (DecoderTest, FlushStopDropsPendingFramesAndDecodingGoesOn)
{
  start (3);
  for (guint8 i = 0; i < 2; i++)
    ASSERT_EQ (nmb_harness_push (h, input (i + 1, i * kFrame)), NMB_FLOW_OK);
  // Both frames are still inside the decoder, as the delay is 3, so the flush has something to
  // drop.
  EXPECT_EQ (live_frames.load (), 2);
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_flush_start ()));
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_flush_stop (TRUE)));
  EXPECT_EQ (dec->flushes, 1u);
  EXPECT_EQ (live_frames.load (), 0);

  // Data after a flush needs a new segment first, as the flush discarded the old one.
  NmbSegment segment;
  nmb_segment_init (&segment, NMB_FORMAT_TIME);
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_segment (&segment)));
  ASSERT_EQ (nmb_harness_push (h, input (7, 0)), NMB_FLOW_OK);
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_eos ()));
  nmb::BufferRef buf (nmb_harness_pull (h));
  ASSERT_TRUE (buf);
  EXPECT_EQ (first_byte (buf.get ()), 7);
  // The first picture after a flush does not continue what was shown before it, so it is marked as
  // a discontinuity again.
  EXPECT_TRUE (NMB_BUFFER_IS_DISCONT (buf.get ()));
  EXPECT_EQ (nmb_harness_try_pull (h), nullptr);
}

TEST_F (DecoderTest, OutputIsClippedToTheSegment)
{
  // Sends its own stream-start, caps and segment instead of using start, because the segment has
  // to begin at 100 ms. The delay remains 0, so each push outputs at once.
  wrap (new_decoder ());
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_stream_start ("clip")));
  nmb::CapsRef caps (nmb_caps_from_string ("video/x-toy, width=4, height=2, framerate=25/1"));
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_caps (caps.get ())));
  NmbSegment segment;
  nmb_segment_init (&segment, NMB_FORMAT_TIME);
  segment.start = 100 * NMB_MSECOND;
  segment.time = segment.start;
  segment.position = segment.start;
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_segment (&segment)));
  for (guint8 i = 0; i < 4; i++)
    ASSERT_EQ (nmb_harness_push (h, input (i + 1, i * kFrame)), NMB_FLOW_OK);

  std::vector<std::pair<NmbClockTime, NmbClockTime>> got;
  while (NmbBuffer *buf = nmb_harness_try_pull (h)) {
    got.emplace_back (NMB_BUFFER_PTS (buf), NMB_BUFFER_DURATION (buf));
    nmb_buffer_unref (buf);
  }
  // Frames 0-40 and 40-80 end before the segment starts and vanish. Frame 80-120 is cut to
  // 100-120, leaving 20 ms, and frame 120-160 passes unchanged.
  std::vector<std::pair<NmbClockTime, NmbClockTime>> expected{{100 * NMB_MSECOND, 20 * NMB_MSECOND},
                                                              {120 * NMB_MSECOND, kFrame}};
  EXPECT_EQ (got, expected);
}

TEST_F (DecoderTest, SinkCapsQueryProxiesDownstreamPictureFields)
{
  wrap (new_decoder ());
  nmb::ObjRef<NmbPad> sink (nmb_element_get_static_pad (h->element, "sink"));

  /* Downstream takes anything: the template stands. */
  nmb::CapsRef any (nmb_pad_query_caps (sink.get (), nullptr));
  nmb::CapsRef templ (nmb_caps_from_string (toy_dec_sink.caps_string));
  ASSERT_TRUE (any);
  EXPECT_TRUE (nmb_caps_is_equal (any.get (), templ.get ())) << nmb_caps_to_string (any.get ());

  // The framerate and pixel aspect ratio are not in the sink template, so finding them in the
  // answer shows they were copied from downstream. The format describes raw pictures and must not
  // be copied.
  nmb_harness_set_sink_caps_str (h, "video/x-raw, format=GRAY8, width=320, height=240, framerate=30/1, "
                                    "pixel-aspect-ratio=1/1");
  nmb::CapsRef caps (nmb_pad_query_caps (sink.get (), nullptr));
  ASSERT_TRUE (caps);
  ASSERT_EQ (nmb_caps_get_size (caps.get ()), 1u);
  const NmbStructure *s = nmb_caps_get_structure (caps.get (), 0);
  EXPECT_STREQ (nmb_structure_get_name (s), "video/x-toy");
  gint width = 0, height = 0, n = 0, d = 0;
  EXPECT_TRUE (nmb_structure_get_int (s, "width", &width));
  EXPECT_TRUE (nmb_structure_get_int (s, "height", &height));
  EXPECT_EQ (width, 320);
  EXPECT_EQ (height, 240);
  EXPECT_TRUE (nmb_structure_get_fraction (s, "framerate", &n, &d));
  EXPECT_EQ (n * 1000 / d, 30000);
  EXPECT_TRUE (nmb_structure_get_fraction (s, "pixel-aspect-ratio", &n, &d));
  EXPECT_FALSE (nmb_structure_has_field (s, "format"));

  /* A size downstream takes but the template does not: nothing is left. */
  nmb_harness_set_sink_caps_str (h, "video/x-raw, format=GRAY8, width=8000, height=240");
  nmb::CapsRef none (nmb_pad_query_caps (sink.get (), nullptr));
  ASSERT_TRUE (none);
  EXPECT_TRUE (nmb_caps_is_empty (none.get ()));
  // 4x2 fits the template but not the 8000x240 downstream wants, so it is refused as long as
  // accept-caps uses the full caps query.
  nmb::CapsRef refused (nmb_caps_from_string ("video/x-toy, width=4, height=2"));
  EXPECT_FALSE (nmb_pad_query_accept_caps (sink.get (), refused.get ()));
  /* Accept-caps from the template alone no longer asks downstream. */
  nmb_video_decoder_set_use_default_pad_acceptcaps (NMB_VIDEO_DECODER (dec), TRUE);
  EXPECT_TRUE (nmb_pad_query_accept_caps (sink.get (), refused.get ()));
}

TEST_F (DecoderTest, ErrorBudgetPostsWarningsThenOneErrorWhenExhausted)
{
  start (0);
  nmb_video_decoder_set_max_errors (NMB_VIDEO_DECODER (dec), 1);
  EXPECT_EQ (nmb_video_decoder_get_max_errors (NMB_VIDEO_DECODER (dec)), 1);
  nmb::ObjRef<NmbBus> bus (nmb_harness_get_bus (h));

  struct Step {
    NmbFlowReturn flow;
    NmbMessageType posted;
  };
  // Each bad frame weighs 1 and the limit is 1. The first brings the count to 1, which is still
  // allowed and gives a warning; the second brings it to 2, which ends the stream with an error.
  const Step steps[] = {{NMB_FLOW_OK, NMB_MESSAGE_WARNING}, {NMB_FLOW_ERROR, NMB_MESSAGE_ERROR}};
  int i = 0;
  for (const Step &step : steps) {
    EXPECT_EQ (nmb_harness_push (h, input (0xff, i * kFrame)), step.flow) << "step " << i;
    // A timeout of 0 is enough, because the message is posted from within the push.
    NmbMessage *msg =
        nmb_bus_timed_pop_filtered (bus.get (), 0, (NmbMessageType)(NMB_MESSAGE_ERROR | NMB_MESSAGE_WARNING));
    ASSERT_NE (msg, nullptr) << "step " << i;
    EXPECT_EQ (NMB_MESSAGE_TYPE (msg), step.posted) << "step " << i;
    GError *err = nullptr;
    gchar *debug = nullptr;
    if (step.posted == NMB_MESSAGE_ERROR)
      nmb_message_parse_error (msg, &err, &debug);
    else
      nmb_message_parse_warning (msg, &err, &debug);
    EXPECT_TRUE (g_error_matches (err, NMB_STREAM_ERROR, NMB_STREAM_ERROR_DECODE));
    EXPECT_NE (std::string (debug ? debug : "").find ("undecodable"), std::string::npos);
    g_clear_error (&err);
    g_free (debug);
    nmb_message_unref (msg);
    i++;
  }
  EXPECT_EQ (nmb_harness_buffers_received (h), 0u);
}

TEST_F (DecoderTest, OutputPoolCarriesVideoMetaOnlyWhenDownstreamTakesIt)
{
  for (bool meta : {false, true}) {
    // The allocation answer has to be in place before caps and data make the decoder negotiate, so
    // each round builds a fresh harness.
    wrap (new_decoder ());
    if (meta)
      nmb_harness_add_propose_allocation_meta (h, nmb_video_meta_api_get_type (), nullptr);
    ASSERT_TRUE (nmb_harness_set_src_caps_str (h, "video/x-toy, width=6, height=3, framerate=25/1"));
    ASSERT_EQ (nmb_harness_push (h, input (9, 0)), NMB_FLOW_OK);
    nmb::ObjRef<NmbBufferPool> pool (nmb_video_decoder_get_buffer_pool (NMB_VIDEO_DECODER (dec)));
    ASSERT_TRUE (pool);
    nmb::StructurePtr config (nmb_buffer_pool_get_config (pool.get ()));
    EXPECT_EQ (nmb_buffer_pool_config_has_option (config.get (), NMB_BUFFER_POOL_OPTION_VIDEO_META), meta);
    nmb::BufferRef buf (nmb_harness_pull (h));
    ASSERT_TRUE (buf);
    EXPECT_EQ (nmb_buffer_get_video_meta (buf.get ()) != nullptr, meta);
    nmb_harness_teardown (h);
    // Cleared so that TearDown does not tear the same harness down twice; if an assertion ends the
    // test earlier, h is still set and TearDown does the work.
    h = nullptr;
  }
}

TEST_F (DecoderTest, DataBeforeCapsIsRefusedWhenAFormatIsNeeded)
{
  ToyDec *toy = new_decoder ();
  // No caps are ever sent in this test, so the push must fail with an error message on the bus
  // instead of reaching the toy.
  nmb_video_decoder_set_needs_format (NMB_VIDEO_DECODER (toy), TRUE);
  wrap (toy);
  EXPECT_EQ (nmb_harness_push (h, input (1, 0)), NMB_FLOW_NOT_NEGOTIATED);
  nmb::ObjRef<NmbBus> bus (nmb_harness_get_bus (h));
  NmbMessage *msg = nmb_bus_timed_pop_filtered (bus.get (), 0, NMB_MESSAGE_ERROR);
  ASSERT_NE (msg, nullptr);
  nmb_message_unref (msg);
}

TEST_F (DecoderTest, FramesCanBeFoundBySystemFrameNumberWhilePending)
{
  // A delay of 5 keeps all three frames pending. They are numbered from 0 in order of arrival, so
  // 1 is the second frame and 3 does not exist yet.
  start (5);
  for (guint8 i = 0; i < 3; i++)
    ASSERT_EQ (nmb_harness_push (h, input (i + 1, i * kFrame)), NMB_FLOW_OK);
  auto *base = NMB_VIDEO_DECODER (dec);
  NmbVideoCodecFrame *f1 = nmb_video_decoder_get_frame (base, 1);
  ASSERT_NE (f1, nullptr);
  EXPECT_EQ (f1->system_frame_number, 1u);
  EXPECT_EQ (f1->pts, kFrame);
  nmb_video_codec_frame_unref (f1);
  EXPECT_EQ (nmb_video_decoder_get_frame (base, 3), nullptr);
  EXPECT_EQ (nmb_video_decoder_get_frame (base, -1), nullptr);
  NmbVideoCodecFrame *oldest = nmb_video_decoder_get_oldest_frame (base);
  ASSERT_NE (oldest, nullptr);
  EXPECT_EQ (oldest->system_frame_number, 0u);
  // The input buffers are not flagged as delta units, so their frames count as sync points.
  EXPECT_TRUE (NMB_VIDEO_CODEC_FRAME_IS_SYNC_POINT (oldest));
  nmb_video_codec_frame_unref (oldest);
}

TEST_F (DecoderTest, UnpacketizedInputIsCutIntoFramesByParse)
{
  ToyDec *toy = new_decoder ();
  // Has to be switched off before data arrives, so that input goes through toy_parse instead of
  // becoming one frame per buffer.
  nmb_video_decoder_set_packetized (NMB_VIDEO_DECODER (toy), FALSE);
  EXPECT_FALSE (nmb_video_decoder_get_packetized (NMB_VIDEO_DECODER (toy)));
  wrap (toy);
  ASSERT_TRUE (nmb_harness_set_src_caps_str (h, "video/x-toy, width=4, height=2, framerate=25/1"));
  const guint8 first[] = {1, 1, 2};
  const guint8 second[] = {2, 3};
  NmbBuffer *a = nmb_buffer_new_memdup (first, sizeof first);
  NMB_BUFFER_PTS (a) = 0;
  // The cuts do not follow the buffers: the first frame is 1 1, the second joins the last byte of
  // a with the first of b, and the lone 3 becomes a frame only at EOS. This buffer has no
  // timestamp, so the later times must come from the 25/1 framerate.
  NmbBuffer *b = nmb_buffer_new_memdup (second, sizeof second);
  ASSERT_EQ (nmb_harness_push (h, a), NMB_FLOW_OK);
  ASSERT_EQ (nmb_harness_push (h, b), NMB_FLOW_OK);
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_eos ()));

  /* Frames without a timestamp of their own follow the previous one by the frame duration. */
  const std::pair<guint8, NmbClockTime> expected[] = {{1, 0}, {2, kFrame}, {3, 2 * kFrame}};
  for (const auto &[value, pts] : expected) {
    nmb::BufferRef buf (nmb_harness_try_pull (h));
    ASSERT_TRUE (buf) << "frame " << int (value);
    EXPECT_EQ (first_byte (buf.get ()), value);
    EXPECT_EQ (NMB_BUFFER_PTS (buf.get ()), pts) << "frame " << int (value);
  }
  EXPECT_EQ (nmb_harness_try_pull (h), nullptr);
}

/* The QoS messages the decoder posted so far: (running time, dropped total). */
std::vector<std::pair<NmbClockTime, guint64>> qos_drops (NmbHarness *h)
{
  nmb::ObjRef<NmbBus> bus (nmb_harness_get_bus (h));
  std::vector<std::pair<NmbClockTime, guint64>> out;
  // Takes the messages off the bus, so a second call would report only newer drops.
  while (NmbMessage *msg = nmb_bus_timed_pop_filtered (bus.get (), 0, NMB_MESSAGE_QOS)) {
    guint64 running = 0, processed = 0, dropped = 0;
    NmbFormat format = NMB_FORMAT_UNDEFINED;
    nmb_message_parse_qos (msg, nullptr, &running, nullptr, nullptr, nullptr);
    nmb_message_parse_qos_stats (msg, &format, &processed, &dropped);
    EXPECT_EQ (format, NMB_FORMAT_BUFFERS);
    EXPECT_GE (processed, dropped);
    out.emplace_back (running, dropped);
    nmb_message_unref (msg);
  }
  return out;
}

TEST_F (DecoderTest, PicturesDownstreamWouldShowTooLateAreDroppedAndCounted)
{
  /* A QoS event at running time 100 ms: (jitter, frames pushed after it, what comes out). A late
   * sink (positive jitter) wants nothing before 100 ms + twice the jitter; an early one nothing
   * before 100 ms + jitter. Frames last 40 ms and start at 0, 40, 80, ... ms. */
  struct Case {
    // Observed time minus due time at the sink, so a positive value means the picture came late.
    NmbClockTimeDiff jitter;
    std::vector<NmbClockTime> pushed;
    std::vector<NmbClockTime> out;
  };
  const Case cases[] = {
      /* Earliest 140 ms: 80-120 and 100-140 end too soon; 120-160 still shows. */
      {20 * NMB_MSECOND, {80 * NMB_MSECOND, 100 * NMB_MSECOND, 120 * NMB_MSECOND}, {120 * NMB_MSECOND}},
      /* Earliest 90 ms: 40-80 is gone, 80-120 ends after it. */
      {-10 * NMB_MSECOND, {40 * NMB_MSECOND, 80 * NMB_MSECOND}, {80 * NMB_MSECOND}},
      /* Earliest 100 ms: 60-100 ends exactly then and cannot be shown. */
      {0, {60 * NMB_MSECOND, 100 * NMB_MSECOND}, {100 * NMB_MSECOND}},
  };
  for (const Case &c : cases) {
    start (0);
    /* Before any QoS event nothing is dropped. */
    ASSERT_EQ (nmb_harness_push (h, input (1, 0)), NMB_FLOW_OK);
    // The fourth argument is the running time the report refers to. With a jitter of 20 ms the
    // decoder must skip whatever ends by 100 + 2 * 20 = 140 ms.
    ASSERT_TRUE (nmb_harness_push_upstream_event (
        h, nmb_event_new_qos (NMB_QOS_TYPE_UNDERFLOW, 1.5, c.jitter, 100 * NMB_MSECOND)));
    // Dropping a late picture is no failure, so the push still returns OK.
    for (NmbClockTime pts : c.pushed)
      ASSERT_EQ (nmb_harness_push (h, input (2, pts)), NMB_FLOW_OK);
    std::vector<NmbClockTime> expected{0};
    expected.insert (expected.end (), c.out.begin (), c.out.end ());
    EXPECT_EQ (pull_all_pts (), expected) << "jitter " << c.jitter;

    const guint64 n_dropped = c.pushed.size () - c.out.size ();
    auto drops = qos_drops (h);
    ASSERT_EQ (drops.size (), n_dropped) << "jitter " << c.jitter;
    for (guint64 i = 0; i < n_dropped; i++) {
      // The dropped pictures come first in each pushed list, and running time equals PTS here, so
      // both lists can be compared by index.
      EXPECT_EQ (drops[i].first, c.pushed[i]);
      EXPECT_EQ (drops[i].second, i + 1) << "the dropped count is a running total";
    }
    nmb_harness_teardown (h);
    h = nullptr;
  }
}

TEST_F (DecoderTest, AFlushForgetsTheQosLateness)
{
  start (0);
  // A jitter of 1 s at running time 0 makes 2 s the earliest useful time, so the frame at 0-40 ms
  // is dropped. After the flush the same timestamp must get through.
  ASSERT_TRUE (nmb_harness_push_upstream_event (h, nmb_event_new_qos (NMB_QOS_TYPE_UNDERFLOW, 2.0, NMB_SECOND, 0)));
  ASSERT_EQ (nmb_harness_push (h, input (1, 0)), NMB_FLOW_OK);
  EXPECT_EQ (nmb_harness_buffers_received (h), 0u);
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_flush_start ()));
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_flush_stop (TRUE)));
  NmbSegment segment;
  nmb_segment_init (&segment, NMB_FORMAT_TIME);
  ASSERT_TRUE (nmb_harness_push_event (h, nmb_event_new_segment (&segment)));
  ASSERT_EQ (nmb_harness_push (h, input (2, 0)), NMB_FLOW_OK);
  EXPECT_EQ (pull_all_pts (), (std::vector<NmbClockTime>{0}));
}

TEST_F (DecoderTest, ASubclassDropCarriesTheDroppedCount)
{
  start (5);
  for (guint8 i = 0; i < 2; i++)
    ASSERT_EQ (nmb_harness_push (h, input (i + 1, i * kFrame)), NMB_FLOW_OK);
  auto *base = NMB_VIDEO_DECODER (dec);
  for (int n = 0; n < 2; n++) {
    NmbVideoCodecFrame *frame = nmb_video_decoder_get_frame (base, n);
    ASSERT_NE (frame, nullptr);
    // Consumes the reference from get_frame and takes the frame off the pending list, which is why
    // no oldest frame is left at the end.
    ASSERT_EQ (nmb_video_decoder_drop_frame (base, frame), NMB_FLOW_OK);
  }
  auto drops = qos_drops (h);
  ASSERT_EQ (drops.size (), 2u);
  EXPECT_EQ (drops[0].second, 1u);
  EXPECT_EQ (drops[1].second, 2u);
  EXPECT_EQ (nmb_video_decoder_get_oldest_frame (base), nullptr);
}

TEST_F (DecoderTest, LatencyAnswerAddsTheDecoderLatency)
{
  start (0);
  nmb_video_decoder_set_latency (NMB_VIDEO_DECODER (dec), 2 * kFrame, 3 * kFrame);
  NmbQuery *query = nmb_query_new_latency ();
  nmb::ObjRef<NmbPad> src (nmb_element_get_static_pad (h->element, "src"));
  ASSERT_TRUE (nmb_pad_query (src.get (), query));
  // Starts as TRUE so that the FALSE expected below has to come from the query.
  gboolean live = TRUE;
  NmbClockTime min = 0, max = 0;
  nmb_query_parse_latency (query, &live, &min, &max);
  EXPECT_FALSE (live);
  EXPECT_EQ (min, 2 * kFrame);
  /* Upstream has no upper bound, so neither has the whole. */
  EXPECT_EQ (max, NMB_CLOCK_TIME_NONE);
  nmb_query_unref (query);
}

} // namespace
