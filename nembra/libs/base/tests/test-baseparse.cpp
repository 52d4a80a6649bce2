/*
 * Runs the base parser in small pipelines between a test source and a recording sink, and checks
 * the frames, segments, seqnums, seeks and query answers that come out. The elements meet in one
 * Shared record: a test fills its stream and switches before starting, the source hands the bytes
 * out in chunks or by range, the parser notes what it was offered, and the sink notes what it
 * received. After reaching a known state, the test reads the notes under the record's lock. The
 * last tests call the base parser's conversion and index functions directly, without a pipeline.
 */
#include <gtest/gtest.h>

#include <nmb/base/baseparse.h>
#include <nmb/base/basesink.h>
#include <nmb/base/pushsrc.h>
#include <nmb/bin.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/elementfactory.h>
#include <nmb/event.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/pipeline.h>
#include <nmb/query.h>
#include <nmb/utils.h>

#include <glib/gstdio.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

/* The stream the tests parse: frames of 16 bytes, each the sync word "SYNC", the frame number,
 * then 11 filler bytes; garbage may sit between frames and a truncated frame at the end. At 25
 * frames per second a frame is 40 ms and the stream runs at 400 bytes per second. */
constexpr guint frame_size = 16;
// Must agree with the 25/1 frame rate set in parse_start, since parse_convert and the expected
// timestamps are both computed from it.
constexpr NmbClockTime frame_time = 40 * NMB_MSECOND;

// The elements hold plain pointers to this record, so it has to outlive their streaming. The lock
// guards the stream and the recorded lists, which streaming code touches while the test may be
// reading; syncable and stamp_frames are read without it and so must be set before the pipeline
// starts.
struct Shared {
  std::mutex lock;
  bool syncable = true;
  /* The parser stamps each frame with its number's time, as one reading times from the stream. */
  bool stamp_frames = false;
  std::vector<guint8> stream;
  /* Parser: what each handle_frame call was offered. */
  std::vector<std::pair<gsize, guint>> offers;
  /* Push source: the byte positions its seeks asked for, and the one whose buffer it flags
   * DISCONT (a jump in the data). */
  std::vector<guint64> source_seeks;
  // The default is a position that no buffer starts at, so nothing is flagged unless a test sets
  // it.
  guint64 discont_at = G_MAXUINT64;
  /* Range source: the most bytes one answer holds (0: as many as asked). */
  guint max_answer = 0;
  /* Large-frame parser: memories of each offer large enough for a frame. */
  std::vector<guint> frame_memories;
  /* Sink */
  struct Rendered {
    NmbClockTime pts, duration;
    gsize size;
    // Byte 4 of the buffer, where append_frame puts the number; being one byte, it wraps after
    // 255.
    int number;
    bool discont;
  };
  std::vector<Rendered> rendered;
  std::vector<NmbSegment> segments;
  // Filled together with segments, so the same index in both lists belongs to the same event.
  std::vector<guint32> segment_seqnums;
};

/* A parser of the frames above. */
struct TestParse {
  // The parent structure comes first in each of these types: the object system and the casts below
  // rely on the instance and its parent sharing an address.
  NmbBaseParse parent;
  Shared *shared;
};
struct TestParseClass {
  NmbBaseParseClass parent_class;
};
/* The same parser without a convert of its own: the base estimates the bitrate. */
struct EstimatingParse {
  // Embedding TestParse keeps the inherited functions working, as they cast the instance to
  // TestParse to reach shared.
  TestParse parent;
};
struct EstimatingParseClass {
  TestParseClass parent_class;
};
/* A parser of frames larger than the read-ahead, after a short lead-in it skips. */
struct LargeParse {
  TestParse parent;
  // Cleared in large_start, so the lead-in is skipped once for each start.
  bool past_lead_in;
};
struct LargeParseClass {
  TestParseClass parent_class;
};
/* A push source handing out the stream in fixed chunks, seekable in BYTES only. */
struct ChunkSrc {
  NmbPushSrc parent;
  Shared *shared;
  // The next byte to hand out; moved by creating a buffer, by a seek and by a start.
  guint64 pos;
  guint chunk;
};
struct ChunkSrcClass {
  NmbPushSrcClass parent_class;
};
/* A source serving byte ranges of the stream. */
struct RangeSrc {
  NmbBaseSrc parent;
  Shared *shared;
};
struct RangeSrcClass {
  NmbBaseSrcClass parent_class;
};
struct RecordSink {
  NmbBaseSink parent;
  Shared *shared;
};
struct RecordSinkClass {
  NmbBaseSinkClass parent_class;
};

// Two parsers name the test parser as their parent, so they inherit its pad templates and
// functions and replace only what their class_init sets. The macros declare the class_init and
// init functions static at file scope, which is why those stand outside the unnamed namespaces,
// and also define record_sink_parent_class, which sink_event uses.
G_DEFINE_TYPE (TestParse, test_parse, NMB_TYPE_BASE_PARSE)
G_DEFINE_TYPE (EstimatingParse, estimating_parse, test_parse_get_type ())
G_DEFINE_TYPE (LargeParse, large_parse, test_parse_get_type ())
G_DEFINE_TYPE (ChunkSrc, chunk_src, NMB_TYPE_PUSH_SRC)
G_DEFINE_TYPE (RangeSrc, range_src, NMB_TYPE_BASE_SRC)
G_DEFINE_TYPE (RecordSink, record_sink, NMB_TYPE_BASE_SINK)

namespace {

NmbStaticPadTemplate any_src = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");
NmbStaticPadTemplate any_sink = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");

gboolean parse_start (NmbBaseParse *parse)
{
  // With this minimum the base gathers 16 bytes before it offers anything; only the rest at the
  // end of the stream may be shorter.
  nmb_base_parse_set_min_frame_size (parse, frame_size);
  nmb_base_parse_set_frame_rate (parse, 25, 1, 0, 0);
  nmb_base_parse_set_syncable (parse, ((TestParse *)parse)->shared->syncable);
  return TRUE;
}

// Has three ways out: setting skipsize drops bytes in front of a sync word, returning OK with
// nothing set leaves the data unconsumed, and finish_frame consumes 16 bytes as one frame.
NmbFlowReturn parse_handle_frame (NmbBaseParse *parse, NmbBaseParseFrame *frame, gint *skipsize)
{
  Shared *shared = ((TestParse *)parse)->shared;
  NmbMapInfo info;
  if (!nmb_buffer_map (frame->buffer, &info, NMB_MAP_READ))
    return NMB_FLOW_ERROR;
  {
    std::lock_guard<std::mutex> g (shared->lock);
    // Recorded before any decision, so offers that end in a skip are counted as well.
    shared->offers.emplace_back (info.size, frame->flags);
  }
  const void *sync = memmem (info.data, info.size, "SYNC", 4);
  // Without a sync word the last 3 bytes are kept, as they may be the beginning of one: 16 bytes
  // without a match skip 13. The MIN stops the subtraction from wrapping when fewer than 3 bytes
  // are left, giving 0.
  gsize at = sync ? (gsize)((const guint8 *)sync - info.data) : info.size - MIN (info.size, 3u);
  nmb_buffer_unmap (frame->buffer, &info);
  if (at > 0) {
    *skipsize = (gint)at;
    return NMB_FLOW_OK;
  }
  /* A truncated frame at the end is not a frame. */
  if (info.size < frame_size)
    return NMB_FLOW_OK;
  if (shared->stamp_frames) {
    guint8 number = 0;
    nmb_buffer_extract (frame->buffer, 4, &number, 1);
    // The time goes on a separate output buffer holding just this frame, because the offered
    // buffer may contain bytes beyond it. Frame 5 gets 5 * 40 = 200 ms.
    frame->out_buffer = nmb_buffer_copy_region (frame->buffer, NMB_BUFFER_COPY_ALL, 0, frame_size);
    NMB_BUFFER_PTS (frame->out_buffer) = number * frame_time;
  }
  return nmb_base_parse_finish_frame (parse, frame, frame_size);
}

constexpr guint large_lead_in = 10;
constexpr guint large_frame_size = 100000; /* above the base's 64 KiB read-ahead */

// Replaces parse_start, so neither a frame rate nor the syncable setting is applied. The minimum
// starts at the 10 bytes of the lead-in and is raised once that has been seen.
gboolean large_start (NmbBaseParse *parse)
{
  ((LargeParse *)parse)->past_lead_in = false;
  nmb_base_parse_set_min_frame_size (parse, large_lead_in);
  return TRUE;
}

/* Looks at the frame without mapping it, so that the memories it came in stay as they are. */
NmbFlowReturn large_handle_frame (NmbBaseParse *parse, NmbBaseParseFrame *frame, gint *skipsize)
{
  auto *self = (LargeParse *)parse;
  if (!self->past_lead_in) {
    self->past_lead_in = true;
    // Raised before the skip is returned, so that the next offer is already gathered to the size
    // of a whole frame.
    nmb_base_parse_set_min_frame_size (parse, large_frame_size);
    *skipsize = large_lead_in;
    return NMB_FLOW_OK;
  }
  // A shorter offer is left alone and not recorded, which keeps frame_memories at one entry for
  // each finished frame.
  if (nmb_buffer_get_size (frame->buffer) < large_frame_size)
    return NMB_FLOW_OK;
  {
    std::lock_guard<std::mutex> g (self->parent.shared->lock);
    self->parent.shared->frame_memories.push_back (nmb_buffer_n_memory (frame->buffer));
  }
  return nmb_base_parse_finish_frame (parse, frame, large_frame_size);
}

// Divides before multiplying, so results round down to a whole frame: 300 ms is 7.5 frames and
// gives byte 7 * 16 = 112, and byte 90 gives 5 * 40 = 200 ms. Other format pairs are refused.
gboolean parse_convert (NmbBaseParse *, NmbFormat sf, gint64 sv, NmbFormat df, gint64 *dv)
{
  if (sf == df) {
    *dv = sv;
    return TRUE;
  }
  if (sf == NMB_FORMAT_TIME && df == NMB_FORMAT_BYTES) {
    *dv = sv / (gint64)frame_time * frame_size;
    return TRUE;
  }
  if (sf == NMB_FORMAT_BYTES && df == NMB_FORMAT_TIME) {
    *dv = sv / frame_size * (gint64)frame_time;
    return TRUE;
  }
  return FALSE;
}

NmbFlowReturn chunk_create (NmbPushSrc *psrc, NmbBuffer **buf)
{
  auto *src = (ChunkSrc *)psrc;
  std::lock_guard<std::mutex> g (src->shared->lock);
  const auto &s = src->shared->stream;
  if (src->pos >= s.size ())
    return NMB_FLOW_EOS;
  // The last chunk is cut to what is left: with 96 bytes and chunks of 10, the buffer at 90 holds
  // 6.
  gsize n = MIN ((gsize)src->chunk, s.size () - src->pos);
  *buf = nmb_buffer_new_memdup (s.data () + src->pos, n);
  NMB_BUFFER_OFFSET (*buf) = src->pos;
  // Matches only a buffer that starts exactly at the position, so a test has to choose one that is
  // a multiple of the chunk size.
  if (src->pos == src->shared->discont_at)
    NMB_BUFFER_FLAG_SET (*buf, NMB_BUFFER_FLAG_DISCONT);
  src->pos += n;
  return NMB_FLOW_OK;
}

gboolean chunk_do_seek (NmbBaseSrc *bsrc, NmbSegment *segment)
{
  auto *src = (ChunkSrc *)bsrc;
  std::lock_guard<std::mutex> g (src->shared->lock);
  // The segment is in BYTES here, so its start serves directly as a position in the stream.
  src->pos = segment->start;
  src->shared->source_seeks.push_back (segment->start);
  return TRUE;
}

gboolean src_seekable (NmbBaseSrc *)
{
  return TRUE;
}

gboolean chunk_start (NmbBaseSrc *bsrc)
{
  ((ChunkSrc *)bsrc)->pos = 0;
  return TRUE;
}

/* Both sources keep `shared` right after their base. */
Shared *shared_of (NmbBaseSrc *bsrc)
{
  // range_get_size is installed in both source classes, and their parent structures differ in
  // size, so the type has to pick the layout through which shared is read.
  return NMB_IS_PUSH_SRC (bsrc) ? ((ChunkSrc *)bsrc)->shared : ((RangeSrc *)bsrc)->shared;
}

gboolean range_get_size (NmbBaseSrc *bsrc, guint64 *size)
{
  Shared *shared = shared_of (bsrc);
  std::lock_guard<std::mutex> g (shared->lock);
  *size = shared->stream.size ();
  return TRUE;
}

NmbFlowReturn range_create (NmbBaseSrc *bsrc, guint64 offset, guint size, NmbBuffer **buf)
{
  auto *src = (RangeSrc *)bsrc;
  std::lock_guard<std::mutex> g (src->shared->lock);
  const auto &s = src->shared->stream;
  // Reading at or beyond the end is EOS; a range that only runs over the end is shortened below.
  if (offset >= s.size ())
    return NMB_FLOW_EOS;
  gsize n = MIN ((gsize)size, s.size () - offset);
  // The limit makes an answer shorter than both the request and the data left: asked for 100000
  // bytes with a limit of 4096, it returns 4096, and the caller has to come back for the rest.
  if (src->shared->max_answer)
    n = MIN (n, (gsize)src->shared->max_answer);
  *buf = nmb_buffer_new_memdup (s.data () + offset, n);
  return NMB_FLOW_OK;
}

NmbFlowReturn sink_render (NmbBaseSink *bsink, NmbBuffer *buffer)
{
  Shared *shared = ((RecordSink *)bsink)->shared;
  // Five bytes reach just past the sync word to the frame number at index 4.
  guint8 head[5] = {0};
  nmb_buffer_extract (buffer, 0, head, sizeof head);
  std::lock_guard<std::mutex> g (shared->lock);
  shared->rendered.push_back ({NMB_BUFFER_PTS (buffer), NMB_BUFFER_DURATION (buffer), nmb_buffer_get_size (buffer),
                               head[4], NMB_BUFFER_IS_DISCONT (buffer) != 0});
  return NMB_FLOW_OK;
}

gboolean sink_event (NmbBaseSink *bsink, NmbEvent *event)
{
  Shared *shared = ((RecordSink *)bsink)->shared;
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEGMENT) {
    // The lock is held for this block only, so the base class below handles the event without it.
    std::lock_guard<std::mutex> g (shared->lock);
    NmbSegment seg;
    nmb_event_copy_segment (event, &seg);
    shared->segments.push_back (seg);
    shared->segment_seqnums.push_back (nmb_event_get_seqnum (event));
  }
  // The base sink still needs the event after it was recorded; without chaining up it would not
  // learn of the new segment.
  return NMB_BASE_SINK_CLASS (record_sink_parent_class)->event (bsink, event);
}

} // namespace

static void test_parse_class_init (TestParseClass *klass)
{
  auto *eclass = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_add_static_pad_template (eclass, &any_src);
  nmb_element_class_add_static_pad_template (eclass, &any_sink);
  auto *pclass = NMB_BASE_PARSE_CLASS (klass);
  pclass->start = parse_start;
  pclass->handle_frame = parse_handle_frame;
  pclass->convert = parse_convert;
}
static void test_parse_init (TestParse *) {}

static void estimating_parse_class_init (EstimatingParseClass *klass)
{
  // Only the conversion is replaced; frames are still found by parse_handle_frame.
  NMB_BASE_PARSE_CLASS (klass)->convert = nmb_base_parse_convert_default;
}
static void estimating_parse_init (EstimatingParse *) {}

static void large_parse_class_init (LargeParseClass *klass)
{
  // The conversion is still the inherited one, which assumes 16-byte frames; the large-frame test
  // does not check times.
  NMB_BASE_PARSE_CLASS (klass)->start = large_start;
  NMB_BASE_PARSE_CLASS (klass)->handle_frame = large_handle_frame;
}
static void large_parse_init (LargeParse *) {}

static void chunk_src_class_init (ChunkSrcClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &any_src);
  auto *bclass = NMB_BASE_SRC_CLASS (klass);
  bclass->is_seekable = src_seekable;
  bclass->do_seek = chunk_do_seek;
  bclass->start = chunk_start;
  // The size is known in BYTES only, so a duration in TIME has to come from the parser.
  bclass->get_size = range_get_size;
  NMB_PUSH_SRC_CLASS (klass)->create = chunk_create;
}
static void chunk_src_init (ChunkSrc *src)
{
  // 10 does not divide 16, so by default frames straddle the source's buffers and the parser has
  // to join them.
  src->chunk = 10;
}

static void range_src_class_init (RangeSrcClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &any_src);
  auto *bclass = NMB_BASE_SRC_CLASS (klass);
  bclass->is_seekable = src_seekable;
  bclass->get_size = range_get_size;
  // Each call brings its own offset, so this source keeps no position and needs neither a start
  // nor a seek function.
  bclass->create = range_create;
}
static void range_src_init (RangeSrc *) {}

static void record_sink_class_init (RecordSinkClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &any_sink);
  auto *bclass = NMB_BASE_SINK_CLASS (klass);
  bclass->render = sink_render;
  bclass->event = sink_event;
}
static void record_sink_init (RecordSink *) {}

namespace {

// A size below 16 writes a truncated frame; a larger one would read past the local array. The
// filler is one repeated value and so cannot contain a sync word. The number is stored in one
// byte, so frame 300 carries 44.
void append_frame (std::vector<guint8> &s, int number, gsize size = frame_size)
{
  guint8 f[frame_size] = {'S', 'Y', 'N', 'C', (guint8)number};
  for (gsize i = 5; i < frame_size; i++)
    f[i] = (guint8)(0xa0 + number);
  s.insert (s.end (), f, f + size);
}

void append_garbage (std::vector<guint8> &s, gsize n)
{
  // The letter does not occur in the sync word, so garbage cannot be mistaken for the start of a
  // frame.
  s.insert (s.end (), n, (guint8)'x');
}

enum class Mode { push, pull };

/* chunk src or range src ! parser ! sink in a pipeline. */
class ParsePipeline {
public:
  // Builds the three elements and links them without starting anything, so a test can still fill
  // shared afterwards. The chunk size matters in push mode only.
  ParsePipeline (Mode mode, GType parse_type = test_parse_get_type (), guint chunk = 10)
  {
    pipeline = nmb_pipeline_new ("p");
    if (mode == Mode::push) {
      auto *s = (ChunkSrc *)g_object_new (chunk_src_get_type (), nullptr);
      s->shared = &shared;
      s->chunk = chunk;
      src = NMB_ELEMENT (s);
    } else {
      auto *s = (RangeSrc *)g_object_new (range_src_get_type (), nullptr);
      s->shared = &shared;
      src = NMB_ELEMENT (s);
    }
    // The cast holds for the derived parsers too, since each embeds TestParse as its first member.
    auto *p = (TestParse *)g_object_new (parse_type, nullptr);
    p->shared = &shared;
    parse = NMB_ELEMENT (p);
    // With sync off the sink does not wait for the clock, so long streams play as fast as they can
    // be parsed.
    auto *k = (RecordSink *)g_object_new (record_sink_get_type (), "sync", FALSE, nullptr);
    k->shared = &shared;
    sink = NMB_ELEMENT (k);
    nmb_bin_add_many (NMB_BIN (pipeline), src, parse, sink, NULL);
    nmb_element_link_many (src, parse, sink, NULL);
    bus = nmb_pipeline_get_bus (NMB_PIPELINE (pipeline));
  }
  ~ParsePipeline ()
  {
    // Stopping comes first: streaming must have ended before the bus, the pipeline and then the
    // shared member go away.
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_object_unref (bus);
    // The bin owns the source, parser and sink that were added to it, so releasing the pipeline
    // releases them too.
    nmb_object_unref (pipeline);
  }
  bool preroll ()
  {
    nmb_element_set_state (pipeline, NMB_STATE_PAUSED);
    // The state change may finish later, once a buffer reaches the sink, so the wait is what makes
    // last_sample usable. A time-out counts as failure.
    return nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND) == NMB_STATE_CHANGE_SUCCESS;
  }
  /* Plays to the end; the EOS message's seqnum, or 0 on an error or time-out. */
  guint32 play_to_eos ()
  {
    nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
    // Waiting for errors as well ends a broken run at once instead of after 20 seconds.
    NmbMessage *msg =
        nmb_bus_timed_pop_filtered (bus, 20 * NMB_SECOND, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
    if (!msg)
      return 0;
    guint32 seqnum = NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_EOS ? nmb_message_get_seqnum (msg) : 0;
    nmb_message_unref (msg);
    return seqnum;
  }
  NmbPadMode parser_mode () { return nmb_pad_get_mode (NMB_BASE_PARSE_SINK_PAD (parse)); }
  /* The prerolled buffer's frame number and pts. */
  std::pair<int, NmbClockTime> last_sample ()
  {
    NmbSample *sample = nmb_base_sink_get_last_sample (NMB_BASE_SINK (sink));
    // No frame has the number -1, so a missing sample fails the comparisons in the tests.
    if (!sample)
      return {-1, NMB_CLOCK_TIME_NONE};
    NmbBuffer *b = nmb_sample_get_buffer (sample);
    guint8 head[5] = {0};
    nmb_buffer_extract (b, 0, head, sizeof head);
    std::pair<int, NmbClockTime> r{head[4], NMB_BUFFER_PTS (b)};
    nmb_sample_unref (sample);
    return r;
  }

  Shared shared;
  NmbElement *pipeline, *src, *parse, *sink;
  NmbBus *bus;
};

struct StreamCase {
  const char *name;
  Mode mode;
  guint chunk;                /* push mode: bytes per source buffer */
  // May be shorter than the number of frames: 3, 0, 20 with 12 frames puts garbage before the
  // first and the third.
  std::vector<gsize> garbage; /* bytes of garbage before each frame (missing: none) */
  gsize frames;
  gsize tail; /* bytes of a truncated frame at the end */
};

class ParseStreamTest : public ::testing::TestWithParam<StreamCase> {};

// Plays each stream to its end and checks what the sink received, then what the parser was
// offered. The rendered count must equal the whole frames alone, so neither garbage nor the
// truncated tail may get through.
TEST_P (ParseStreamTest, CutsFramesSkipsGarbageAndDrainsTheRestAtEos)
{
  const StreamCase &c = GetParam ();
  ParsePipeline p (c.mode, test_parse_get_type (), c.chunk);
  for (gsize i = 0; i < c.frames; i++) {
    if (i < c.garbage.size ())
      append_garbage (p.shared.stream, c.garbage[i]);
    append_frame (p.shared.stream, (int)i);
  }
  if (c.tail)
    append_frame (p.shared.stream, 99, c.tail);
  ASSERT_NE (p.play_to_eos (), 0u);
  // The mode is negotiated by the pads, so this makes sure that the case tested the path it names.
  EXPECT_EQ (p.parser_mode (), c.mode == Mode::pull ? NMB_PAD_MODE_PULL : NMB_PAD_MODE_PUSH);

  std::lock_guard<std::mutex> g (p.shared.lock);
  ASSERT_EQ (p.shared.rendered.size (), c.frames);
  for (gsize i = 0; i < c.frames; i++) {
    const auto &r = p.shared.rendered[i];
    // The expected number is wrapped to a byte like the stored one, which matters for the case
    // with 4500 frames.
    EXPECT_EQ (r.number, (int)(guint8)i);
    EXPECT_EQ (r.size, frame_size);
    // Times count frames, not bytes, so garbage between frames does not shift them: frame 3 is at
    // 120 ms whatever was skipped before it.
    EXPECT_EQ (r.pts, i * frame_time) << "frame " << i;
    EXPECT_EQ (r.duration, frame_time);
    // Only the first frame is marked; skipped garbage does not count as a discontinuity.
    EXPECT_EQ (r.discont, i == 0) << "frame " << i;
  }
  ASSERT_FALSE (p.shared.segments.empty ());
  EXPECT_EQ (p.shared.segments[0].format, NMB_FORMAT_TIME);
  EXPECT_EQ (p.shared.segments[0].start, 0u);

  /* Below the minimum frame size only what is left at the end is offered, flagged DRAIN. */
  ASSERT_FALSE (p.shared.offers.empty ());
  // Leaves out the last offer, the only one that may be short or flagged DRAIN.
  for (gsize i = 0; i + 1 < p.shared.offers.size (); i++) {
    EXPECT_GE (p.shared.offers[i].first, frame_size) << "offer " << i;
    EXPECT_FALSE (p.shared.offers[i].second & NMB_BASE_PARSE_FRAME_FLAG_DRAIN) << "offer " << i;
  }
  const auto &last = p.shared.offers.back ();
  if (c.tail) {
    EXPECT_EQ (last.first, c.tail);
    EXPECT_TRUE (last.second & NMB_BASE_PARSE_FRAME_FLAG_DRAIN);
  }
}

// The pull case with 4500 frames is 72000 bytes, more than the 64 KiB read-ahead, so one read
// cannot cover it. The case with only a tail has no frames at all, yet its 9 bytes must be
// offered, flagged DRAIN, and a segment must still reach the sink.
INSTANTIATE_TEST_SUITE_P (
    Streams, ParseStreamTest,
    ::testing::Values (StreamCase{"push_aligned", Mode::push, 16, {}, 6, 0},
                       StreamCase{"push_small_chunks_with_garbage", Mode::push, 10, {5, 0, 0, 7, 0, 3}, 8, 0},
                       StreamCase{"push_byte_by_byte_with_tail", Mode::push, 1, {2, 1}, 4, 9},
                       StreamCase{"push_odd_chunks", Mode::push, 7, {0, 3, 0}, 5, 0},
                       StreamCase{"push_short_tail_only", Mode::push, 10, {}, 0, 9},
                       StreamCase{"pull_with_garbage_and_tail", Mode::pull, 0, {3, 0, 20}, 12, 5},
                       StreamCase{"pull_over_several_reads", Mode::pull, 0, {}, 4500, 0}),
    [] (const ::testing::TestParamInfo<StreamCase> &info) { return std::string (info.param.name); });

/* "SYN" followed by a real frame: the scan must not lose the frame behind a partial word. */
TEST (BaseParse, PartialSyncWordBeforeAFrameIsSkippedAsGarbage)
{
  // Chunks of 3 put the partial word alone in the first buffer. The first complete sync word
  // starts at byte 3, so exactly three bytes have to be skipped.
  ParsePipeline p (Mode::push, test_parse_get_type (), 3);
  p.shared.stream = {'S', 'Y', 'N'};
  append_frame (p.shared.stream, 0);
  append_frame (p.shared.stream, 1);
  ASSERT_NE (p.play_to_eos (), 0u);
  std::lock_guard<std::mutex> g (p.shared.lock);
  ASSERT_EQ (p.shared.rendered.size (), 2u);
  EXPECT_EQ (p.shared.rendered[0].number, 0);
  EXPECT_EQ (p.shared.rendered[1].number, 1);
}

/* Pulling frames larger than the read-ahead: each is offered in one memory, the first too, whose
 * start the read-ahead had already brought in. A source that answers with fewer bytes than asked
 * gives the same frames, gathered from its pieces. */
TEST (BaseParse, PulledLargeFramesComeInOneMemoryUnlessUpstreamAnswersShort)
{
  // 0 lets the source answer in full, 4096 breaks each frame into many pieces, and 70000 exceeds
  // the 64 KiB read-ahead but still falls short of a 100000-byte frame.
  for (guint max_answer : {0u, 4096u, 70000u}) {
    SCOPED_TRACE ("answers of at most " + std::to_string (max_answer) + " bytes");
    ParsePipeline p (Mode::pull, large_parse_get_type ());
    p.shared.max_answer = max_answer;
    // The large-frame parser skips these 10 bytes by count and does not look at them.
    append_garbage (p.shared.stream, large_lead_in);
    for (int i = 0; i < 3; i++) {
      std::vector<guint8> frame (large_frame_size, (guint8)(0xa0 + i));
      memcpy (frame.data (), "SYNC", 4);
      frame[4] = (guint8)i;
      p.shared.stream.insert (p.shared.stream.end (), frame.begin (), frame.end ());
    }
    ASSERT_NE (p.play_to_eos (), 0u);
    std::lock_guard<std::mutex> g (p.shared.lock);
    ASSERT_EQ (p.shared.rendered.size (), 3u);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ (p.shared.rendered[i].number, i);
      EXPECT_EQ (p.shared.rendered[i].size, large_frame_size);
    }
    ASSERT_EQ (p.shared.frame_memories.size (), 3u);
    // The exact count is checked only for full answers; with short ones it depends on how the
    // pieces fall, so it is enough that the first frame has several.
    if (max_answer == 0)
      EXPECT_EQ (p.shared.frame_memories, std::vector<guint> (3, 1u));
    else
      EXPECT_GT (p.shared.frame_memories[0], 1u);
  }
}

TEST (BaseParse, EosCarriesTheSegmentSeqnumInPullMode)
{
  ParsePipeline p (Mode::pull);
  for (int i = 0; i < 3; i++)
    append_frame (p.shared.stream, i);
  guint32 eos_seqnum = p.play_to_eos ();
  ASSERT_NE (eos_seqnum, 0u);
  std::lock_guard<std::mutex> g (p.shared.lock);
  // No seek is sent, so one segment is expected, and the EOS message on the bus must carry that
  // segment's seqnum.
  ASSERT_EQ (p.shared.segment_seqnums.size (), 1u);
  EXPECT_EQ (eos_seqnum, p.shared.segment_seqnums[0]);
}

/* Pulling, the parser makes the stream's id: the same file gives the same id on every run. */
TEST (BaseParse, PulledStreamIdIsTheHashOfTheUriUpstreamReads)
{
  nmb_init (nullptr, nullptr);
  gchar *dir = g_dir_make_tmp ("baseparse-XXXXXX", nullptr);
  ASSERT_NE (dir, nullptr);
  gchar *path = g_build_filename (dir, "frames.bin", nullptr);
  std::vector<guint8> data;
  for (int i = 0; i < 3; i++)
    append_frame (data, i);
  ASSERT_TRUE (g_file_set_contents (path, (const gchar *)data.data (), (gssize)data.size (), nullptr));
  gchar *uri = g_filename_to_uri (path, nullptr, nullptr);
  // A length of -1 hashes the string up to its terminator.
  gchar *expected = g_compute_checksum_for_string (G_CHECKSUM_SHA256, uri, -1);

  // The second run builds everything anew, so an id that depended on the run, such as a random
  // one, would differ from the expected hash.
  for (int run = 0; run < 2; run++) {
    // Declared before the elements that point to it and left only after the pipeline has been
    // stopped and released.
    Shared shared;
    NmbElement *pipeline = nmb_pipeline_new ("p");
    NmbElement *src = nmb_element_factory_make ("filesrc", nullptr);
    ASSERT_NE (src, nullptr);
    g_object_set (src, "location", path, nullptr);
    auto *tp = (TestParse *)g_object_new (test_parse_get_type (), nullptr);
    tp->shared = &shared;
    auto *k = (RecordSink *)g_object_new (record_sink_get_type (), "sync", FALSE, nullptr);
    k->shared = &shared;
    nmb_bin_add_many (NMB_BIN (pipeline), src, NMB_ELEMENT (tp), NMB_ELEMENT (k), NULL);
    ASSERT_TRUE (nmb_element_link_many (src, NMB_ELEMENT (tp), NMB_ELEMENT (k), NULL));
    nmb_element_set_state (pipeline, NMB_STATE_PAUSED);
    ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
    // The id is made by the parser only when it pulls, so the mode is confirmed before the id is
    // checked.
    EXPECT_EQ (nmb_pad_get_mode (NMB_BASE_PARSE_SINK_PAD (tp)), NMB_PAD_MODE_PULL);
    NmbPad *sinkpad = nmb_element_get_static_pad (NMB_ELEMENT (k), "sink");
    // Sticky events stay on the pad after they pass, so the stream start can still be read once
    // the pipeline has prerolled.
    NmbEvent *start = nmb_pad_get_sticky_event (sinkpad, NMB_EVENT_STREAM_START, 0);
    ASSERT_NE (start, nullptr);
    const gchar *id = nullptr;
    nmb_event_parse_stream_start (start, &id);
    EXPECT_STREQ (id, expected) << "run " << run;
    // The id is read before this point, since it is not a copy that the test owns.
    nmb_event_unref (start);
    nmb_object_unref (sinkpad);
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_object_unref (pipeline);
  }
  // The file goes first, because only an empty directory can be removed.
  g_remove (path);
  g_rmdir (dir);
  g_free (expected);
  g_free (uri);
  g_free (path);
  g_free (dir);
}

struct SeekCase {
  const char *name;
  Mode mode;
  // Chooses between parse_convert and the base's estimating conversion.
  bool own_convert;
  bool syncable;
};

class ParseSeekTest : public ::testing::TestWithParam<SeekCase> {};

/* A flushing seek to frame 5 in TIME: the parser (pull) or the source (push, asked in BYTES
 * since it refuses TIME) starts at frame 5's byte, the new TIME segment keeps the seek's seqnum,
 * and the first frame shown is frame 5 at its time. An unsyncable stream restarts from its
 * first byte and the sink clips the frames before the target. */
TEST_P (ParseSeekTest, FlushingSeekKeepsTheSeqnumAndRestartsAtTheFrame)
{
  const SeekCase &c = GetParam ();
  ParsePipeline p (c.mode, c.own_convert ? test_parse_get_type () : estimating_parse_get_type (), frame_size);
  p.shared.syncable = c.syncable;
  for (int i = 0; i < 20; i++)
    append_frame (p.shared.stream, i);
  // The seek is sent only after frame 0 has reached the sink, so it acts on a running stream whose
  // first segment is already out.
  ASSERT_TRUE (p.preroll ());
  EXPECT_EQ (p.parser_mode (), c.mode == Mode::pull ? NMB_PAD_MODE_PULL : NMB_PAD_MODE_PUSH);
  EXPECT_EQ (p.last_sample ().first, 0);

  NmbEvent *seek = nmb_event_new_seek (1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_SET,
                                       (gint64)(5 * frame_time), NMB_SEEK_TYPE_NONE, -1);
  // Read before sending, because the event is handed over by the call.
  guint32 seqnum = nmb_event_get_seqnum (seek);
  ASSERT_TRUE (nmb_element_send_event (p.pipeline, seek));
  ASSERT_EQ (nmb_element_get_state (p.pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);

  auto [number, pts] = p.last_sample ();
  EXPECT_EQ (number, 5);
  EXPECT_EQ (pts, 5 * frame_time);
  {
    std::lock_guard<std::mutex> g (p.shared.lock);
    // One segment from the start and one from the seek.
    ASSERT_EQ (p.shared.segments.size (), 2u);
    EXPECT_EQ (p.shared.segments[1].format, NMB_FORMAT_TIME);
    EXPECT_EQ (p.shared.segments[1].start, 5 * frame_time);
    EXPECT_EQ (p.shared.segment_seqnums[1], seqnum);
    if (c.mode == Mode::push) {
      ASSERT_EQ (p.shared.source_seeks.size (), 1u);
      // 5 * 16 = 80, whether the byte comes from parse_convert or from the estimated bitrate.
      EXPECT_EQ (p.shared.source_seeks[0], 5u * frame_size);
    }
  }
  guint32 eos_seqnum = p.play_to_eos ();
  EXPECT_EQ (eos_seqnum, seqnum);
  std::lock_guard<std::mutex> g (p.shared.lock);
  ASSERT_FALSE (p.shared.rendered.empty ());
  // Frame 0 was only prerolled and then flushed, so it does not appear among the rendered frames.
  EXPECT_EQ (p.shared.rendered.front ().number, 5);
  /* The DISCONT went with the first frame after the seek, clipped or not. */
  EXPECT_EQ (p.shared.rendered.front ().discont, c.syncable);
  EXPECT_EQ (p.shared.rendered.back ().number, 19);
  EXPECT_EQ (p.shared.rendered.back ().pts, 19 * frame_time);
}

INSTANTIATE_TEST_SUITE_P (Seeks, ParseSeekTest,
                          ::testing::Values (SeekCase{"push_bytes_upstream", Mode::push, true, true},
                                             SeekCase{"push_estimated_bitrate", Mode::push, false, true},
                                             SeekCase{"pull_convert", Mode::pull, true, true},
                                             SeekCase{"pull_estimated_bitrate", Mode::pull, false, true},
                                             SeekCase{"pull_unsyncable_from_the_start", Mode::pull, true, false}),
                          [] (const ::testing::TestParamInfo<SeekCase> &info) {
                            return std::string (info.param.name);
                          });

/* Pulling, a segment seek ends its segment with SEGMENT_DONE (message and event, the seek's
 * seqnum), not with EOS: the application chains the next seek. */
TEST (BaseParse, SegmentSeekEndsWithSegmentDoneInPullMode)
{
  ParsePipeline p (Mode::pull, test_parse_get_type (), frame_size);
  for (int i = 0; i < 20; i++)
    append_frame (p.shared.stream, i);
  ASSERT_TRUE (p.preroll ());
  // 8 * 40 = 320 ms, so the segment covers frames 5, 6 and 7.
  const gint64 stop = 8 * frame_time;
  NmbEvent *seek =
      nmb_event_new_seek (1.0, NMB_FORMAT_TIME, (NmbSeekFlags)(NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_SEGMENT),
                          NMB_SEEK_TYPE_SET, (gint64)(5 * frame_time), NMB_SEEK_TYPE_SET, stop);
  guint32 seqnum = nmb_event_get_seqnum (seek);
  ASSERT_TRUE (nmb_element_send_event (p.pipeline, seek));
  ASSERT_EQ (nmb_element_get_state (p.pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  nmb_element_set_state (p.pipeline, NMB_STATE_PLAYING);
  // EOS and errors are in the filter too, so a wrong ending shows up at once as the wrong message
  // type rather than as a time-out.
  NmbMessage *msg = nmb_bus_timed_pop_filtered (
      p.bus, 10 * NMB_SECOND, (NmbMessageType)(NMB_MESSAGE_SEGMENT_DONE | NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
  ASSERT_NE (msg, nullptr);
  ASSERT_EQ (NMB_MESSAGE_TYPE (msg), NMB_MESSAGE_SEGMENT_DONE);
  NmbFormat format;
  gint64 position;
  nmb_message_parse_segment_done (msg, &format, &position);
  EXPECT_EQ (format, NMB_FORMAT_TIME);
  EXPECT_EQ (position, stop);
  EXPECT_EQ (nmb_message_get_seqnum (msg), seqnum);
  nmb_message_unref (msg);
  /* No EOS follows. */
  msg = nmb_bus_timed_pop_filtered (p.bus, 100 * NMB_MSECOND, NMB_MESSAGE_EOS);
  EXPECT_EQ (msg, nullptr);
  // Releases the message when the expectation above has failed, as that does not end the test.
  if (msg)
    nmb_message_unref (msg);
}

/* A seek from frame 5 to a stop: the frame the stop falls in is still shown, one starting at the
 * stop is not, in both modes (pushed, the source is asked for bytes). */
TEST (BaseParse, SeekStopKeepsTheFrameItFallsIn)
{
  // The two stops are 300 ms, in the middle of frame 7, and 320 ms, where frame 7 ends and frame 8
  // begins. Both must give the same frames.
  struct Case {
    Mode mode;
    NmbClockTime stop;
  };
  const Case cases[] = {
      {Mode::push, 7 * frame_time + frame_time / 2},
      {Mode::push, 8 * frame_time},
      {Mode::pull, 7 * frame_time + frame_time / 2},
      {Mode::pull, 8 * frame_time},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE ((c.mode == Mode::push ? "push, stop " : "pull, stop ") + std::to_string (c.stop));
    ParsePipeline p (c.mode, test_parse_get_type (), frame_size);
    for (int i = 0; i < 20; i++)
      append_frame (p.shared.stream, i);
    ASSERT_TRUE (p.preroll ());
    NmbEvent *seek = nmb_event_new_seek (1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_SET,
                                         (gint64)(5 * frame_time), NMB_SEEK_TYPE_SET, (gint64)c.stop);
    guint32 seqnum = nmb_event_get_seqnum (seek);
    ASSERT_TRUE (nmb_element_send_event (p.pipeline, seek));
    ASSERT_EQ (nmb_element_get_state (p.pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
    EXPECT_EQ (p.play_to_eos (), seqnum);
    std::lock_guard<std::mutex> g (p.shared.lock);
    std::vector<int> numbers;
    for (const auto &r : p.shared.rendered) {
      // Looks only at frames from the target on, so any earlier ones would not affect the
      // comparison.
      if (r.pts >= 5 * frame_time)
        numbers.push_back (r.number);
    }
    // Pushed, 300 ms converts to byte 112, which is where frame 7 starts, so the bytes asked of
    // the source must reach further than the plain conversion for frame 7 to arrive.
    EXPECT_EQ (numbers, (std::vector<int>{5, 6, 7}));
    ASSERT_FALSE (p.shared.rendered.empty ());
    EXPECT_EQ (p.shared.rendered.back ().size, frame_size) << "the last frame is whole";
  }
}

/* A seek into the middle of frame 5 of a parser that stamps its frames: the frame starts before
 * the segment, and the parser's position is the segment's start, not unknown. */
TEST (BaseParse, PositionOfAFrameStartingBeforeTheSegmentIsTheSegmentStart)
{
  for (Mode mode : {Mode::push, Mode::pull}) {
    SCOPED_TRACE (mode == Mode::push ? "push" : "pull");
    ParsePipeline p (mode, test_parse_get_type (), frame_size);
    p.shared.stamp_frames = true;
    for (int i = 0; i < 20; i++)
      append_frame (p.shared.stream, i);
    ASSERT_TRUE (p.preroll ());
    // 220 ms, while frame 5 is stamped 200 ms. The conversion rounds down to byte 80, so reading
    // restarts at the beginning of that frame.
    const NmbClockTime target = 5 * frame_time + frame_time / 2;
    ASSERT_TRUE (nmb_element_send_event (p.pipeline, nmb_event_new_seek (1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH,
                                                                         NMB_SEEK_TYPE_SET, (gint64)target,
                                                                         NMB_SEEK_TYPE_NONE, -1)));
    ASSERT_EQ (nmb_element_get_state (p.pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
    EXPECT_EQ (p.last_sample ().first, 5);
    nmb::QueryRef query (nmb_query_new_position (NMB_FORMAT_TIME));
    ASSERT_TRUE (nmb_pad_query (NMB_BASE_PARSE_SRC_PAD (p.parse), query.get ()));
    gint64 position = -1;
    nmb_query_parse_position (query.get (), nullptr, &position);
    // Must be 220 ms, the segment's start, although the frame's own time is 200 ms.
    EXPECT_EQ (position, (gint64)target);
  }
}

/* A discontinuity that arrives between frames, with nothing gathered to throw away, still marks
 * the next frame: downstream must know the data jumped. */
TEST (BaseParse, DiscontinuityBetweenFramesMarksTheNextFrame)
{
  ParsePipeline p (Mode::push, test_parse_get_type (), frame_size);
  for (int i = 0; i < 8; i++)
    append_frame (p.shared.stream, i);
  // Byte 80 is where the sixth buffer starts, as chunks and frames are both 16 bytes; the jump
  // thus falls exactly between two frames.
  p.shared.discont_at = 5 * frame_size;
  ASSERT_TRUE (p.preroll ());
  EXPECT_NE (p.play_to_eos (), 0u);
  std::lock_guard<std::mutex> g (p.shared.lock);
  std::vector<int> marked;
  for (const auto &r : p.shared.rendered) {
    if (r.discont)
      marked.push_back (r.number);
  }
  // Frame 0 is marked as the first of the stream, and frame 5 because of the flagged buffer.
  EXPECT_EQ (marked, (std::vector<int>{0, 5}));
}

TEST (BaseParse, AnswersDurationAndPositionInTime)
{
  for (Mode mode : {Mode::push, Mode::pull}) {
    SCOPED_TRACE (mode == Mode::pull ? "pull" : "push");
    ParsePipeline p (mode, test_parse_get_type (), frame_size);
    for (int i = 0; i < 10; i++)
      append_frame (p.shared.stream, i);
    ASSERT_TRUE (p.preroll ());
    NmbPad *src = NMB_BASE_PARSE_SRC_PAD (p.parse);
    gint64 dur = -1;
    /* The push source knows its size in bytes only; the parser converts. */
    ASSERT_TRUE (nmb_pad_query_duration (src, NMB_FORMAT_TIME, &dur));
    // 10 frames are 160 bytes, and 160 / 16 * 40 = 400 ms.
    EXPECT_EQ (dur, (gint64)(10 * frame_time));
    gint64 pos = -1;
    ASSERT_TRUE (nmb_pad_query_position (src, NMB_FORMAT_TIME, &pos));
    // Only the first frame has reached the paused sink, so the position is still the start.
    EXPECT_EQ (pos, 0);
    nmb::QueryRef seeking (nmb_query_new_seeking (NMB_FORMAT_TIME));
    ASSERT_TRUE (nmb_pad_query (src, seeking.get ()));
    gboolean seekable = FALSE;
    nmb_query_parse_seeking (seeking.get (), nullptr, &seekable, nullptr, nullptr);
    EXPECT_TRUE (seekable);
  }
}

TEST (BaseParse, DefaultConversionNeedsSomethingToGoOn)
{
  // The parser is not started, so the frame rate that parse_start would set is absent and the
  // conversion begins with nothing to work from.
  auto *parse = NMB_BASE_PARSE (g_object_new (estimating_parse_get_type (), nullptr));
  gint64 out = -1;
  /* No frames, no bitrate, no duration: no guess. */
  EXPECT_FALSE (nmb_base_parse_convert_default (parse, NMB_FORMAT_TIME, NMB_SECOND, NMB_FORMAT_BYTES, &out));
  // 8000 bits per second are 1000 bytes per second, so 2 seconds give 2000 bytes and 500 bytes
  // give half a second.
  nmb_base_parse_set_average_bitrate (parse, 8000);
  ASSERT_TRUE (nmb_base_parse_convert_default (parse, NMB_FORMAT_TIME, 2 * NMB_SECOND, NMB_FORMAT_BYTES, &out));
  EXPECT_EQ (out, 2000);
  ASSERT_TRUE (nmb_base_parse_convert_default (parse, NMB_FORMAT_BYTES, 500, NMB_FORMAT_TIME, &out));
  EXPECT_EQ (out, (gint64)(NMB_SECOND / 2));
  // The bitrate says nothing about frames, so DEFAULT stays refused until a frame rate is set.
  EXPECT_FALSE (nmb_base_parse_convert_default (parse, NMB_FORMAT_TIME, NMB_SECOND, NMB_FORMAT_DEFAULT, &out));
  nmb_base_parse_set_frame_rate (parse, 30000, 1001, 0, 0);
  ASSERT_TRUE (nmb_base_parse_convert_default (parse, NMB_FORMAT_DEFAULT, 30, NMB_FORMAT_TIME, &out));
  // At 30000/1001 frames per second, 30 frames last 30 * 1001 / 30000 = 1.001 seconds, computed by
  // scaling to avoid overflow and rounding errors.
  EXPECT_EQ (out, (gint64)nmb_util_uint64_scale (30, 1001 * NMB_SECOND, 30000));
  nmb_object_unref (parse);
}

TEST (BaseParse, IndexKeepsKeyEntriesASecondApartUnlessForced)
{
  auto *parse = NMB_BASE_PARSE (g_object_new (test_parse_get_type (), nullptr));
  EXPECT_TRUE (nmb_base_parse_add_index_entry (parse, 0, 0, TRUE, FALSE));
  // Half a second after the entry at 0 is too close.
  EXPECT_FALSE (nmb_base_parse_add_index_entry (parse, 100, NMB_SECOND / 2, TRUE, FALSE));
  // Far enough away at 3 seconds, but refused because it is not a key entry.
  EXPECT_FALSE (nmb_base_parse_add_index_entry (parse, 100, 3 * NMB_SECOND, FALSE, FALSE));
  EXPECT_TRUE (nmb_base_parse_add_index_entry (parse, 300, 3 * NMB_SECOND, TRUE, FALSE));
  // Forcing overrides the spacing, even for an entry that lies before the latest one.
  EXPECT_TRUE (nmb_base_parse_add_index_entry (parse, 100, NMB_SECOND / 2, TRUE, TRUE));
  // Forcing does not admit the same entry a second time.
  EXPECT_FALSE (nmb_base_parse_add_index_entry (parse, 100, NMB_SECOND / 2, TRUE, TRUE));
  nmb_object_unref (parse);
}

} // namespace
