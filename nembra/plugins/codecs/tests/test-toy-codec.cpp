/* The toy encoder and decoder, each driven directly through its pads, and both together in a
 * pipeline. The plug-in is found through the registry like any other. */
#include <gtest/gtest.h>

#include <nmb/bin.h>
#include <nmb/buffer.h>
#include <nmb/bus.h>
#include <nmb/elementfactory.h>
#include <nmb/event.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/parse-launch.h>
#include <nmb/pipeline.h>
#include <nmb/segment.h>
#include <nmb/structure.h>
#include <nmb/video/video-event.h>
#include <nmb/video/video-info.h>

#include <mutex>
#include <tuple>
#include <string>
#include <variant>
#include <vector>

namespace {

using BufferRef = nmb::MiniRef<NmbBuffer>;
using EventRef = nmb::MiniRef<NmbEvent>;

// Copies the whole content out and leaves the buffer with the caller. The vector gets its size
// before the extract because out.size () is also the number of bytes asked for.
std::vector<uint8_t> bytes_of (NmbBuffer *buffer)
{
  std::vector<uint8_t> out (nmb_buffer_get_size (buffer));
  nmb_buffer_extract (buffer, 0, out.data (), out.size ());
  return out;
}

/* One element between a source pad and a sink pad of the test's own; everything the element
 * sends downstream is recorded in order. */
class Harness {
public:
  using Item = std::variant<BufferRef, EventRef>;

  // Builds the chain testsrc, element, testsink by hand. The element goes to PLAYING last, when
  // its links, its bus and both test pads are ready, so nothing it sends or posts goes unrecorded.
  // The constructor does not check the factory result, so the name must belong to a registered
  // plug-in.
  explicit Harness (const char *factory)
  {
    element_ = NMB_ELEMENT (g_object_ref_sink (nmb_element_factory_make (factory, nullptr)));
    src_ = NMB_PAD (g_object_ref_sink (nmb_pad_new ("testsrc", NMB_PAD_SRC)));
    sink_ = NMB_PAD (g_object_ref_sink (nmb_pad_new ("testsink", NMB_PAD_SINK)));
    // The pad callbacks are plain functions without a this pointer; of () gets the harness back
    // from this private pointer.
    nmb_pad_set_element_private (sink_, this);
    nmb_pad_set_chain_function (sink_, chain);
    nmb_pad_set_event_function (sink_, event);
    nmb_pad_set_event_function (src_, upstream_event);
    // These two references are needed just for linking and end with the constructor.
    nmb::ObjRef<NmbPad> esink (nmb_element_get_static_pad (element_, "sink"));
    nmb::ObjRef<NmbPad> esrc (nmb_element_get_static_pad (element_, "src"));
    nmb_pad_link (src_, esink.get ());
    nmb_pad_link (esrc.get (), sink_);
    // The bus stands in for a pipeline's, so a test can pop what the element posts, such as the
    // decoder's warning.
    bus_ = nmb_bus_new ();
    nmb_element_set_bus (element_, bus_);
    nmb_pad_set_active (src_, TRUE);
    nmb_pad_set_active (sink_, TRUE);
    nmb_element_set_state (element_, NMB_STATE_PLAYING);
  }

  // Stops the element first, then the pads around it, and drops the references last. The sink
  // pad's callbacks write into this object, so streaming has to end before the members go.
  ~Harness ()
  {
    nmb_element_set_state (element_, NMB_STATE_NULL);
    nmb_pad_set_active (src_, FALSE);
    nmb_pad_set_active (sink_, FALSE);
    nmb_object_unref (src_);
    nmb_object_unref (sink_);
    nmb_object_unref (element_);
    nmb_object_unref (bus_);
  }

  // Sends the events that must come before the first buffer, in their fixed order: stream-start,
  // caps, segment. Call it once per harness, after setting properties and before the first push
  // ().
  void start (const char *caps_text)
  {
    nmb_pad_push_event (src_, nmb_event_new_stream_start ("toy-test"));
    NmbCaps *caps = nmb_caps_from_string (caps_text);
    nmb_pad_push_event (src_, nmb_event_new_caps (caps));
    nmb_caps_unref (caps);
    NmbSegment segment;
    nmb_segment_init (&segment, NMB_FORMAT_TIME);
    nmb_pad_push_event (src_, nmb_event_new_segment (&segment));
  }

  // The buffer belongs to the element after this call, so a test that still needs its bytes copies
  // them beforehand.
  NmbFlowReturn push (NmbBuffer *buffer) { return nmb_pad_push (src_, buffer); }
  gboolean send_downstream (NmbEvent *event) { return nmb_pad_push_event (src_, event); }
  // An event pushed on the harness's sink pad travels against the data flow and enters the element
  // through its source pad.
  gboolean send_upstream (NmbEvent *event) { return nmb_pad_push_event (sink_, event); }

  // Hands over what was recorded and leaves the list empty, so a second call returns just what
  // arrived in between.
  std::vector<Item> take ()
  {
    std::lock_guard guard (lock_);
    return std::exchange (items_, {});
  }

  // Empties the record through take (), so events recorded among the buffers are dropped here. A
  // test that cares about the order of events and buffers uses take () directly.
  std::vector<BufferRef> buffers ()
  {
    std::vector<BufferRef> out;
    for (auto &item : take ())
      if (auto *b = std::get_if<BufferRef> (&item))
        out.push_back (std::move (*b));
    return out;
  }

  NmbBus *bus () const { return bus_; }
  NmbElement *element () const { return element_; }

private:
  static Harness *of (NmbPad *pad) { return static_cast<Harness *> (nmb_pad_get_element_private (pad)); }

  // The callee owns a pushed buffer; BufferRef keeps that reference until the test lets go of the
  // item.
  static NmbFlowReturn chain (NmbPad *pad, NmbObject *, NmbBuffer *buffer)
  {
    Harness *h = of (pad);
    std::lock_guard guard (h->lock_);
    h->items_.emplace_back (BufferRef (buffer));
    return NMB_FLOW_OK;
  }

  // Events go into the same list as buffers, which lets a test compare their positions.
  static gboolean event (NmbPad *pad, NmbObject *, NmbEvent *event)
  {
    Harness *h = of (pad);
    std::lock_guard guard (h->lock_);
    h->items_.emplace_back (EventRef (event));
    return TRUE;
  }

  // Swallows whatever the element passes on upstream. The event is owned here, so it is released
  // even though nothing reads it.
  static gboolean upstream_event (NmbPad *, NmbObject *, NmbEvent *event)
  {
    nmb_event_unref (event);
    return TRUE;
  }

  NmbElement *element_;
  NmbPad *src_;
  NmbPad *sink_;
  NmbBus *bus_;
  // Guards items_, which the pad callbacks fill and take () empties.
  std::mutex lock_;
  std::vector<Item> items_;
};

constexpr const char *kRawCaps =
    "video/x-raw, format=(string)GRAY8, width=(int)8, height=(int)4, framerate=(fraction)30/1";
// GRAY8 has one byte per pixel, so a picture is 32 bytes.
constexpr gsize kRawSize = 8 * 4;
// Integer division: 33333333 ns, slightly less than a thirtieth of a second.
constexpr NmbClockTime kFrameDuration = NMB_SECOND / 30;

/* Picture i: every byte different from the same byte of the pictures around it. */
NmbBuffer *raw_picture (guint i)
{
  NmbBuffer *buffer = nmb_buffer_new_allocate (nullptr, kRawSize, nullptr);
  std::vector<uint8_t> data (kRawSize);
  // Byte 0 is 1 in picture 0, 38 in picture 1 and 75 in picture 2. Neighbouring pictures differ by
  // 37 modulo 256 in each byte, so a delta payload has no zero bytes and a decoder that skipped
  // the XOR would be noticed.
  for (gsize b = 0; b < kRawSize; b++)
    data[b] = (uint8_t)(i * 37 + b * 11 + 1);
  nmb_buffer_fill (buffer, 0, data.data (), data.size ());
  NMB_BUFFER_PTS (buffer) = i * kFrameDuration;
  NMB_BUFFER_DURATION (buffer) = kFrameDuration;
  return buffer;
}

// The encoder sets this flag on delta units and clears it on key units, so its absence means a key
// unit.
bool is_delta (const BufferRef &b)
{
  return NMB_BUFFER_FLAG_IS_SET (b.get (), NMB_BUFFER_FLAG_DELTA_UNIT);
}

// The library is initialised once for the whole suite, before a test makes its first element.
class ToyCodec : public ::testing::Test {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }
};

// Covers the special value 0, the all-key case 1, an interval that divides the nine pictures
// evenly and one that does not.
TEST_F (ToyCodec, EncoderMakesGroupsOfKeyIntMaxPictures)
{
  constexpr guint kPictures = 9;
  for (guint key_int_max : {0u, 1u, 3u, 4u}) {
    Harness h ("toyvideoenc");
    g_object_set (h.element (), "key-int-max", key_int_max, nullptr);
    h.start (kRawCaps);
    for (guint i = 0; i < kPictures; i++)
      ASSERT_EQ (h.push (raw_picture (i)), NMB_FLOW_OK);
    auto out = h.buffers ();
    ASSERT_EQ (out.size (), kPictures) << "key-int-max " << key_int_max;
    for (guint i = 0; i < kPictures; i++) {
      // With 3 the key units are pictures 0, 3 and 6, with 4 they are 0, 4 and 8, with 1 all nine,
      // and with 0 just the first.
      bool key_expected = key_int_max == 0 ? i == 0 : i % key_int_max == 0;
      EXPECT_EQ (!is_delta (out[i]), key_expected) << "key-int-max " << key_int_max << ", picture " << i;
      EXPECT_EQ (NMB_BUFFER_PTS (out[i].get ()), i * kFrameDuration);
    }
  }
}

/* Both directions ask for a key unit; the next picture out is one, and a downstream
 * force-key-unit event goes out right in front of it. */
TEST_F (ToyCodec, ForceKeyUnitMakesTheNextOutputAKeyUnit)
{
  for (bool upstream : {true, false}) {
    SCOPED_TRACE (upstream ? "upstream" : "downstream");
    Harness h ("toyvideoenc");
    // With 0 the interval never asks for a key unit, so one after the first picture can come from
    // the request alone.
    g_object_set (h.element (), "key-int-max", 0u, nullptr);
    h.start (kRawCaps);
    for (guint i = 0; i < 3; i++)
      ASSERT_EQ (h.push (raw_picture (i)), NMB_FLOW_OK);
    // Drops the start events and the first three units, so the positions below count from the
    // request.
    h.take ();

    if (upstream)
      ASSERT_TRUE (h.send_upstream (nmb_video_event_new_upstream_force_key_unit (NMB_CLOCK_TIME_NONE, FALSE, 1)));
    else
      ASSERT_TRUE (h.send_downstream (nmb_video_event_new_downstream_force_key_unit (
          NMB_CLOCK_TIME_NONE, NMB_CLOCK_TIME_NONE, NMB_CLOCK_TIME_NONE, FALSE, 1)));
    ASSERT_EQ (h.push (raw_picture (3)), NMB_FLOW_OK);
    ASSERT_EQ (h.push (raw_picture (4)), NMB_FLOW_OK);

    auto items = h.take ();
    // Positions in the recorded list; -1 means not found yet. Just the first match of either kind
    // is kept.
    int fku_at = -1, first_buffer_at = -1;
    std::vector<BufferRef> out;
    for (size_t i = 0; i < items.size (); i++) {
      if (auto *e = std::get_if<EventRef> (&items[i])) {
        if (nmb_video_event_is_force_key_unit (e->get ()) && fku_at < 0)
          fku_at = (int)i;
      } else {
        if (first_buffer_at < 0)
          first_buffer_at = (int)i;
        out.push_back (std::get<BufferRef> (items[i]));
      }
    }
    ASSERT_EQ (out.size (), 2u);
    EXPECT_FALSE (is_delta (out[0])) << "the picture after the request is a key unit";
    EXPECT_TRUE (is_delta (out[1])) << "the request is answered once";
    ASSERT_GE (fku_at, 0) << "no downstream force-key-unit event";
    EXPECT_LT (fku_at, first_buffer_at);
    // The outputs are not wanted; the call checks that the event parses in its downstream form.
    EXPECT_TRUE (nmb_video_event_parse_downstream_force_key_unit (std::get<EventRef> (items[fku_at]).get (), nullptr,
                                                                  nullptr, nullptr, nullptr, nullptr));
  }
}

/* Key and delta units go through the decoder back to the pictures the encoder was given. */
TEST_F (ToyCodec, DecoderRestoresEncodedPictures)
{
  Harness enc ("toyvideoenc");
  // Seven pictures give key units 0, 3 and 6 with two deltas after each of the first two. The
  // second delta of a pair decodes correctly only if the decoder moved its reference on to the
  // first.
  g_object_set (enc.element (), "key-int-max", 3u, nullptr);
  enc.start (kRawCaps);
  std::vector<std::vector<uint8_t>> originals;
  for (guint i = 0; i < 7; i++) {
    NmbBuffer *picture = raw_picture (i);
    // Has to happen before the push, which gives the picture away.
    originals.push_back (bytes_of (picture));
    ASSERT_EQ (enc.push (picture), NMB_FLOW_OK);
  }
  auto encoded = enc.buffers ();
  ASSERT_EQ (encoded.size (), originals.size ());

  Harness dec ("toyvideodec");
  dec.start ("video/x-nmb-toy, format=(string)GRAY8, width=(int)8, height=(int)4, framerate=(fraction)30/1");
  // release () passes the unit's reference on to the push, leaving the entry in encoded empty.
  for (auto &unit : encoded)
    ASSERT_EQ (dec.push (unit.release ()), NMB_FLOW_OK);
  auto decoded = dec.buffers ();
  ASSERT_EQ (decoded.size (), originals.size ());
  for (size_t i = 0; i < decoded.size (); i++) {
    EXPECT_EQ (bytes_of (decoded[i].get ()), originals[i]) << "picture " << i;
    EXPECT_EQ (NMB_BUFFER_PTS (decoded[i].get ()), i * kFrameDuration);
  }
}

/* A delta unit means nothing before its key unit, and a damaged unit is a decoding error
 * within the error budget: neither stops the pictures that can be decoded. */
TEST_F (ToyCodec, DecoderSkipsWhatItCannotDecodeAndGoesOn)
{
  Harness enc ("toyvideoenc");
  // Units 0 and 2 are key units, 1 and 3 are deltas.
  g_object_set (enc.element (), "key-int-max", 2u, nullptr);
  enc.start (kRawCaps);
  for (guint i = 0; i < 4; i++)
    ASSERT_EQ (enc.push (raw_picture (i)), NMB_FLOW_OK);
  auto encoded = enc.buffers ();
  ASSERT_EQ (encoded.size (), 4u);
  ASSERT_TRUE (is_delta (encoded[1]));

  Harness dec ("toyvideodec");
  dec.start ("video/x-nmb-toy, format=(string)GRAY8, width=(int)8, height=(int)4, framerate=(fraction)30/1");
  /* A delta unit with nothing before it, then garbage, then a whole group. */
  ASSERT_EQ (dec.push (nmb_buffer_copy (encoded[1].get ())), NMB_FLOW_OK);
  // 40 bytes are more than a header needs, so this unit is refused for its first four bytes and
  // not for its length.
  NmbBuffer *garbage = nmb_buffer_new_allocate (nullptr, 40, nullptr);
  nmb_buffer_memset (garbage, 0, 0xee, 40);
  ASSERT_EQ (dec.push (garbage), NMB_FLOW_OK);
  ASSERT_EQ (dec.push (encoded[2].release ()), NMB_FLOW_OK);
  ASSERT_EQ (dec.push (encoded[3].release ()), NMB_FLOW_OK);
  auto decoded = dec.buffers ();
  ASSERT_EQ (decoded.size (), 2u);
  // raw_picture () gives the same bytes for the same number, so the expected picture is simply
  // made again. Pictures 2 and 3 are the ones expected because unit 0 was never sent and unit 1
  // had no reference.
  EXPECT_EQ (bytes_of (decoded[0].get ()), bytes_of (nmb::MiniRef<NmbBuffer> (raw_picture (2)).get ()));
  EXPECT_EQ (bytes_of (decoded[1].get ()), bytes_of (nmb::MiniRef<NmbBuffer> (raw_picture (3)).get ()));
  nmb::MiniRef<NmbMessage> warning (nmb_bus_pop_filtered (dec.bus (), NMB_MESSAGE_WARNING));
  EXPECT_TRUE (warning) << "the damaged unit is reported";
}

/* The two elements in one pipeline, with the stand-in's test source and sink. */
TEST_F (ToyCodec, RoundTripThroughAPipelineRestoresTheFrames)
{
  // Snow gives noisy pictures, and ten of them with an interval of 4 make key units 0, 4 and 8.
  // The identity element is there to give the raw pictures a named pad to probe.
  GError *err = nullptr;
  NmbElement *pipeline = nmb_parse_launch (
      "testvideosrc pattern=snow num-buffers=10 ! video/x-raw,format=I420,width=64,height=48 ! "
      "identity name=before ! toyvideoenc key-int-max=4 ! toyvideodec ! fakesink name=sink sync=false",
      &err);
  ASSERT_NE (pipeline, nullptr) << (err ? err->message : "");
  // The parser can report an error and still return a pipeline, so both are checked. The message
  // is read only when the assertion fails, that is when err is set.
  ASSERT_EQ (err, nullptr) << err->message;
  g_object_ref_sink (pipeline);

  // One record for each side of the codec. The probes keep plain pointers to them, so both must
  // outlive the streaming.
  struct Seen {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> frames;
  } before, after;
  // Captures nothing, so it converts to the C callback type; the record to fill comes in through
  // data.
  auto record = [] (NmbPad *, NmbPadProbeInfo *info, gpointer data) -> NmbPadProbeReturn {
    auto *seen = static_cast<Seen *> (data);
    std::lock_guard guard (seen->lock);
    seen->frames.push_back (bytes_of (static_cast<NmbBuffer *> (info->data)));
    return NMB_PAD_PROBE_OK;
  };
  // Probes are added before the pipeline starts, so the first frame is seen on both sides.
  for (auto [name, pad_name, seen] : {std::tuple{"before", "src", &before}, std::tuple{"sink", "sink", &after}}) {
    nmb::ObjRef<NmbElement> e (nmb_bin_get_by_name (NMB_BIN (pipeline), name));
    nmb::ObjRef<NmbPad> pad (nmb_element_get_static_pad (e.get (), pad_name));
    nmb_pad_add_probe (pad.get (), NMB_PAD_PROBE_TYPE_BUFFER, record, seen, nullptr);
  }

  ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  nmb::ObjRef<NmbBus> bus (nmb_pipeline_get_bus (NMB_PIPELINE (pipeline)));
  // Waiting for errors as well ends the test at once when an element fails. If neither message
  // comes within 60 seconds msg is empty and the next assertion fails.
  nmb::MiniRef<NmbMessage> msg (
      nmb_bus_timed_pop_filtered (bus.get (), 60 * NMB_SECOND, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR)));
  ASSERT_TRUE (msg);
  EXPECT_EQ (NMB_MESSAGE_TYPE (msg.get ()), NMB_MESSAGE_EOS);
  // Streaming has ended once this returns, so the frames can be read below without their locks.
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  g_object_unref (pipeline);

  // The count is checked against the fixed number first; two empty records would otherwise compare
  // as equal.
  ASSERT_EQ (before.frames.size (), 10u);
  ASSERT_EQ (after.frames.size (), before.frames.size ());
  for (size_t i = 0; i < before.frames.size (); i++)
    EXPECT_EQ (after.frames[i], before.frames[i]) << "frame " << i;
}

// Looks the classes up in the factory metadata, without making an element.
TEST_F (ToyCodec, ElementsCarryTheirCodecClasses)
{
  struct {
    const char *factory, *klass;
  } cases[] = {{"toyvideoenc", "Codec/Encoder/Video"}, {"toyvideodec", "Codec/Decoder/Video"}};
  for (auto c : cases) {
    NmbElementFactory *f = nmb_element_factory_find (c.factory);
    ASSERT_NE (f, nullptr) << c.factory;
    EXPECT_STREQ (nmb_element_factory_get_metadata (f, "klass"), c.klass);
    // The lookup returned a reference of its own.
    g_object_unref (f);
  }
}

} // namespace
