/*
 * Checks how a base source chooses its scheduling mode and where its buffers come from. The first
 * tests drive a byte source directly, asking whether it offers pull mode and then pulling ranges
 * through a linked pad. The allocation tests play a filling source into a sink that may propose a
 * buffer pool, and the sink notes the pool behind each buffer it renders. Comparing those pointers
 * shows whether the proposed pool, the source's own pool or none was used.
 */
#include <gtest/gtest.h>

#include <nmb/base/basesink.h>
#include <nmb/base/bufferpool.h>
#include <nmb/base/pushsrc.h>
#include <nmb/bin.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/message.h>
#include <nmb/pipeline.h>
#include <nmb/query.h>

#include <atomic>
#include <mutex>
#include <vector>

/* A source of 100 counting bytes served by offset: random access in BYTES. */
struct ByteSrc {
  NmbBaseSrc parent;
  // Counted in byte_start and byte_stop. They begin at 0 because GObject clears instance memory,
  // so the init function can stay empty.
  int starts, stops;
};
struct ByteSrcClass {
  NmbBaseSrcClass parent_class;
};
/* A push source that fills buffers it allocates through the base (alloc + fill). */
struct FillSrc {
  NmbPushSrc parent;
};
struct FillSrcClass {
  NmbPushSrcClass parent_class;
};
/* A source whose decide_allocation refuses. */
struct PickySrc {
  // Embedding FillSrc brings its pad template, fill function and block size along; the refusal is
  // the one difference.
  FillSrc parent;
};
struct PickySrcClass {
  FillSrcClass parent_class;
};
/* A sink proposing `proposed` (when set) and remembering the pools of the buffers it gets. */
struct PoolSink {
  NmbBaseSink parent;
  // Borrowed from the test, which keeps its own reference; null means the sink makes no proposal.
  NmbBufferPool *proposed;
  std::mutex *lock;
  // Pointers kept for comparison, without a reference. An entry is null if the buffer came from no
  // pool.
  std::vector<NmbBufferPool *> *seen;
};
struct PoolSinkClass {
  NmbBaseSinkClass parent_class;
};

G_DEFINE_TYPE (ByteSrc, byte_src, NMB_TYPE_BASE_SRC)
G_DEFINE_TYPE (FillSrc, fill_src, NMB_TYPE_PUSH_SRC)
G_DEFINE_TYPE (PickySrc, picky_src, fill_src_get_type ())
G_DEFINE_TYPE (PoolSink, pool_sink, NMB_TYPE_BASE_SINK)

namespace {

constexpr guint64 byte_src_size = 100;

NmbStaticPadTemplate src_templ = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "test/x-bytes");
NmbStaticPadTemplate sink_templ = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "test/x-bytes");

gboolean byte_start (NmbBaseSrc *src)
{
  ((ByteSrc *)src)->starts++;
  return TRUE;
}

gboolean byte_stop (NmbBaseSrc *src)
{
  ((ByteSrc *)src)->stops++;
  return TRUE;
}

gboolean byte_seekable (NmbBaseSrc *)
{
  return TRUE;
}

gboolean byte_size (NmbBaseSrc *, guint64 *size)
{
  *size = byte_src_size;
  return TRUE;
}

// Each byte is the low 8 bits of its own offset, so a read at 42 begins 42, 43, 44 and a test can
// tell from one byte where the data came from. The size limit is not checked here; the pull test
// expects the base class to apply it.
NmbFlowReturn byte_create (NmbBaseSrc *, guint64 offset, guint size, NmbBuffer **buf)
{
  std::vector<guint8> bytes (size);
  for (guint i = 0; i < size; i++)
    bytes[i] = (guint8)(offset + i);
  *buf = nmb_buffer_new_memdup (bytes.data (), size);
  return NMB_FLOW_OK;
}

// The buffer arrives already allocated by the base class, which is what makes the choice of pool
// visible in these tests. The fill value itself is not checked.
NmbFlowReturn fill_fill (NmbPushSrc *, NmbBuffer *buf)
{
  nmb_buffer_memset (buf, 0, 0x5a, nmb_buffer_get_size (buf));
  return NMB_FLOW_OK;
}

gboolean picky_decide (NmbBaseSrc *, NmbQuery *)
{
  return FALSE;
}

gboolean sink_propose (NmbBaseSink *bsink, NmbQuery *query)
{
  auto *sink = (PoolSink *)bsink;
  // Returning FALSE leaves the query without a pool, the case in which the source has to provide
  // one.
  if (!sink->proposed)
    return FALSE;
  // The size of 64 matches the block size set in fill_src_init, so a pool buffer holds one block.
  nmb_query_add_allocation_pool (query, sink->proposed, 64, 0, 0);
  return TRUE;
}

NmbFlowReturn sink_render (NmbBaseSink *bsink, NmbBuffer *buffer)
{
  auto *sink = (PoolSink *)bsink;
  std::lock_guard<std::mutex> g (*sink->lock);
  // The pool pointer is read while the buffer is still held by the caller.
  sink->seen->push_back (buffer->pool);
  return NMB_FLOW_OK;
}

} // namespace

static void byte_src_class_init (ByteSrcClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &src_templ);
  auto *b = NMB_BASE_SRC_CLASS (klass);
  b->start = byte_start;
  b->stop = byte_stop;
  b->is_seekable = byte_seekable;
  b->get_size = byte_size;
  b->create = byte_create;
}
static void byte_src_init (ByteSrc *) {}

static void fill_src_class_init (FillSrcClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &src_templ);
  NMB_PUSH_SRC_CLASS (klass)->fill = fill_fill;
}
static void fill_src_init (FillSrc *src)
{
  nmb_base_src_set_blocksize (NMB_BASE_SRC (src), 64);
}
static void picky_src_class_init (PickySrcClass *klass)
{
  // A class structure starts as a copy of its parent's, so this one assignment is enough and
  // fill_fill stays in place.
  NMB_BASE_SRC_CLASS (klass)->decide_allocation = picky_decide;
}
static void picky_src_init (PickySrc *) {}

static void pool_sink_class_init (PoolSinkClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &sink_templ);
  auto *b = NMB_BASE_SINK_CLASS (klass);
  b->propose_allocation = sink_propose;
  b->render = sink_render;
}
static void pool_sink_init (PoolSink *) {}

namespace {

// Asks the source pad for its scheduling modes. Push is expected from each source asked, so that
// is checked here; pull counts if it is offered together with the seekable flag.
bool offers_pull (NmbElement *src)
{
  nmb::QueryRef q (nmb_query_new_scheduling ());
  EXPECT_TRUE (nmb_pad_query (NMB_BASE_SRC_PAD (src), q.get ()));
  EXPECT_TRUE (nmb_query_has_scheduling_mode (q.get (), NMB_PAD_MODE_PUSH));
  return nmb_query_has_scheduling_mode_with_flags (q.get (), NMB_PAD_MODE_PULL, NMB_SCHEDULING_FLAG_SEEKABLE);
}

TEST (BaseSrcModes, OnlySeekableByteSourcesOfferPull)
{
  auto *bytes = NMB_ELEMENT (g_object_new (byte_src_get_type (), nullptr));
  EXPECT_TRUE (offers_pull (bytes));
  /* The question started and stopped the source once. */
  EXPECT_EQ (((ByteSrc *)bytes)->starts, 1);
  EXPECT_EQ (((ByteSrc *)bytes)->stops, 1);
  // The conditions are broken one at a time: live is switched back off before the format changes,
  // so each refusal has a single cause.
  nmb_base_src_set_live (NMB_BASE_SRC (bytes), TRUE);
  EXPECT_FALSE (offers_pull (bytes));
  nmb_base_src_set_live (NMB_BASE_SRC (bytes), FALSE);
  nmb_base_src_set_format (NMB_BASE_SRC (bytes), NMB_FORMAT_TIME);
  EXPECT_FALSE (offers_pull (bytes));
  nmb_object_unref (bytes);

  auto *push = NMB_ELEMENT (g_object_new (fill_src_get_type (), nullptr));
  EXPECT_FALSE (offers_pull (push));
  nmb_object_unref (push);
}

TEST (BaseSrcModes, PulledRangesComeFromCreateAndEndAtTheSize)
{
  auto *src = NMB_ELEMENT (g_object_new (byte_src_get_type (), nullptr));
  // No bin adopts the source or the pad in this test, so it takes ownership of both and releases
  // them at the end.
  nmb_object_ref_sink (src);
  NmbPad *sinkpad = nmb_pad_new ("sink", NMB_PAD_SINK);
  nmb_object_ref_sink (sinkpad);
  ASSERT_EQ (nmb_pad_link (NMB_BASE_SRC_PAD (src), sinkpad), NMB_PAD_LINK_OK);
  // Activating the sink pad in pull mode also switches the linked source pad to pull and starts
  // the source, as the next two checks confirm.
  ASSERT_TRUE (nmb_pad_activate_mode (sinkpad, NMB_PAD_MODE_PULL, TRUE));
  EXPECT_EQ (nmb_pad_get_mode (NMB_BASE_SRC_PAD (src)), NMB_PAD_MODE_PULL);
  EXPECT_EQ (((ByteSrc *)src)->starts, 1);

  struct Case {
    guint64 offset;
    guint size;
    NmbFlowReturn ret;
    gsize got;
  };
  // With 100 bytes in total, 10 bytes at offset 95 are cut to the 5 that remain. Offset 100 is
  // already past the last byte, so it gives EOS, as does 1000.
  for (Case c : {Case{0, 10, NMB_FLOW_OK, 10}, Case{42, 8, NMB_FLOW_OK, 8}, Case{95, 10, NMB_FLOW_OK, 5},
                 Case{100, 10, NMB_FLOW_EOS, 0}, Case{1000, 1, NMB_FLOW_EOS, 0}}) {
    SCOPED_TRACE (testing::Message () << "offset " << c.offset << " size " << c.size);
    NmbBuffer *buf = nullptr;
    ASSERT_EQ (nmb_pad_pull_range (sinkpad, c.offset, c.size, &buf), c.ret);
    // On EOS there is no buffer to inspect or release.
    if (c.ret != NMB_FLOW_OK)
      continue;
    ASSERT_NE (buf, nullptr);
    EXPECT_EQ (nmb_buffer_get_size (buf), c.got);
    EXPECT_EQ (NMB_BUFFER_OFFSET (buf), c.offset);
    guint8 first = 0;
    nmb_buffer_extract (buf, 0, &first, 1);
    EXPECT_EQ (first, (guint8)c.offset);
    nmb_buffer_unref (buf);
  }
  // Leaving pull mode stops the source again, and a later pull must fail rather than restart it.
  ASSERT_TRUE (nmb_pad_activate_mode (sinkpad, NMB_PAD_MODE_PULL, FALSE));
  EXPECT_EQ (nmb_pad_get_mode (NMB_BASE_SRC_PAD (src)), NMB_PAD_MODE_NONE);
  EXPECT_EQ (((ByteSrc *)src)->stops, 1);
  NmbBuffer *buf = nullptr;
  EXPECT_NE (nmb_pad_pull_range (sinkpad, 0, 1, &buf), NMB_FLOW_OK);
  nmb_object_unref (sinkpad);
  nmb_object_unref (src);
}

class Allocation : public ::testing::Test {
protected:
  // Builds the pipeline for one source type. Lock, vector and pool are set before the state
  // changes, because the sink callbacks use them. A failed ASSERT here leaves this helper but not
  // the calling test.
  void build (GType src_type, NmbBufferPool *proposed)
  {
    pipeline = nmb_pipeline_new ("p");
    src = NMB_ELEMENT (g_object_new (src_type, "num-buffers", 3, nullptr));
    auto *s = (PoolSink *)g_object_new (pool_sink_get_type (), "sync", FALSE, nullptr);
    s->proposed = proposed;
    s->lock = &lock;
    s->seen = &seen;
    sink = NMB_ELEMENT (s);
    nmb_bin_add_many (NMB_BIN (pipeline), src, sink, NULL);
    ASSERT_TRUE (nmb_element_link (src, sink));
    bus = nmb_pipeline_get_bus (NMB_PIPELINE (pipeline));
  }
  void TearDown () override
  {
    // A test that ends before calling build has no pipeline to take down.
    if (pipeline) {
      nmb_element_set_state (pipeline, NMB_STATE_NULL);
      nmb_object_unref (bus);
      nmb_object_unref (pipeline);
    }
  }
  // Plays until EOS or an error and returns which one came; a timeout gives UNKNOWN, which matches
  // neither expectation. The type is copied out before the message is released.
  NmbMessageType play ()
  {
    nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
    NmbMessage *msg =
        nmb_bus_timed_pop_filtered (bus, 5 * NMB_SECOND, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
    NmbMessageType type = msg ? NMB_MESSAGE_TYPE (msg) : NMB_MESSAGE_UNKNOWN;
    if (msg)
      nmb_message_unref (msg);
    return type;
  }
  NmbElement *pipeline = nullptr, *src = nullptr, *sink = nullptr;
  NmbBus *bus = nullptr;
  std::mutex lock;
  std::vector<NmbBufferPool *> seen;
};

TEST_F (Allocation, DownstreamsPoolServesTheSourcesBuffers)
{
  // The test's own reference keeps the pool valid after the source drops it, so its state can
  // still be examined at the end.
  NmbBufferPool *pool = nmb_buffer_pool_new ();
  build (fill_src_get_type (), pool);
  ASSERT_EQ (play (), NMB_MESSAGE_EOS);
  {
    std::lock_guard<std::mutex> g (lock);
    ASSERT_EQ (seen.size (), 3u);
    for (NmbBufferPool *p : seen)
      EXPECT_EQ (p, pool);
  }
  // The getter hands out a reference, which is released below.
  NmbBufferPool *decided = nmb_base_src_get_buffer_pool (NMB_BASE_SRC (src));
  EXPECT_EQ (decided, pool);
  if (decided)
    nmb_object_unref (decided);
  // Stops the pipeline ahead of TearDown so that the release of the pool can be checked.
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  /* Stopping lets the pool go. */
  EXPECT_EQ (nmb_base_src_get_buffer_pool (NMB_BASE_SRC (src)), nullptr);
  EXPECT_FALSE (nmb_buffer_pool_is_active (pool));
  nmb_object_unref (pool);
}

TEST_F (Allocation, WithoutAProposalTheSourceMakesItsOwnPool)
{
  build (fill_src_get_type (), nullptr);
  ASSERT_EQ (play (), NMB_MESSAGE_EOS);
  std::lock_guard<std::mutex> g (lock);
  ASSERT_EQ (seen.size (), 3u);
  // The null check comes first: without it, three buffers from no pool at all would also compare
  // equal.
  ASSERT_NE (seen[0], nullptr);
  for (NmbBufferPool *p : seen)
    EXPECT_EQ (p, seen[0]);
}

TEST_F (Allocation, RefusedAllocationStopsTheStreamWithAnError)
{
  build (picky_src_get_type (), nullptr);
  EXPECT_EQ (play (), NMB_MESSAGE_ERROR);
  std::lock_guard<std::mutex> g (lock);
  // The refusal has to take effect before the first buffer reaches the sink.
  EXPECT_TRUE (seen.empty ());
}

} // namespace
