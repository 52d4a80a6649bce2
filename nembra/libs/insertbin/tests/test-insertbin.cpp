/*
 * Tests drive an insert bin from outside: the fixture pushes empty buffers into its sink pad and
 * records what leaves its source pad. Small filter elements each stamp one decimal digit into a
 * buffer's offset, so a single number shows which elements it crossed and in what order. Results
 * of changes arrive through a callback that stores them in a local record, which the tests compare
 * with the offsets. Buffers can only be pushed once start() has activated the pads and sent the
 * opening events.
 */
#include <gtest/gtest.h>

#include <nmb/buffer.h>
#include <nmb/event.h>
#include <nmb/init.h>
#include <nmb/insertbin/insertbin.h>
#include <nmb/pad.h>
#include <nmb/segment.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

/* A filter that appends its tag to a record carried in the buffer's offset: each element multiplies
 * the offset by 10 and adds its digit, so the final offset spells the order the buffer went through. */
typedef struct {
  NmbElement parent;
  NmbPad *sinkpad;
  NmbPad *srcpad;
  guint digit;
} TestDigit;
typedef struct {
  NmbElementClass parent_class;
} TestDigitClass;

G_DEFINE_TYPE (TestDigit, test_digit, NMB_TYPE_ELEMENT)

static NmbStaticPadTemplate digit_sink = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");
static NmbStaticPadTemplate digit_src = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");

static void test_digit_class_init (TestDigitClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &digit_sink);
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &digit_src);
  nmb_element_class_set_static_metadata (NMB_ELEMENT_CLASS (klass), "Digit", "Filter", "Tags buffers", "tests");
}

static void test_digit_init (TestDigit *self)
{
  self->sinkpad = nmb_pad_new_from_static_template (&digit_sink, "sink");
  self->srcpad = nmb_pad_new_from_static_template (&digit_src, "src");
  // The lambda captures nothing, so it converts to a plain function pointer and has to find its
  // element through the parent argument. The buffer is made writable before the offset is changed
  // because it may be shared, and the possibly new pointer is the one pushed on.
  nmb_pad_set_chain_function (self->sinkpad, [] (NmbPad *, NmbObject *parent, NmbBuffer *buf) {
    auto *d = (TestDigit *)parent;
    buf = nmb_buffer_make_writable (buf);
    NMB_BUFFER_OFFSET (buf) = NMB_BUFFER_OFFSET (buf) * 10 + d->digit;
    return nmb_pad_push (d->srcpad, buf);
  });
  nmb_element_add_pad (NMB_ELEMENT (self), self->sinkpad);
  nmb_element_add_pad (NMB_ELEMENT (self), self->srcpad);
}

namespace {

// Returns a floating reference: the insert bin sinks it when it takes the element, and a test that
// keeps the element for itself must sink it first.
NmbElement *digit (guint d)
{
  auto *e = (TestDigit *)g_object_new (test_digit_get_type (), nullptr);
  e->digit = d;
  return NMB_ELEMENT (e);
}

// Holds one entry per callback, in the order the callbacks ran. The element pointers are not
// references, so they are valid only while something else keeps the elements alive.
struct Outcome {
  std::vector<std::pair<NmbElement *, bool>> calls;
};

void record (NmbInsertBin *, NmbElement *element, gboolean success, gpointer user_data)
{
  static_cast<Outcome *> (user_data)->calls.emplace_back (element, success);
}

/* The insert bin between a source pad the test pushes on and a sink pad that records offsets. */
class InsertBin : public ::testing::Test {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }
  void SetUp () override
  {
    // Sinking the floating references makes the fixture an owner of all three objects until
    // TearDown releases them.
    bin_ = (NmbInsertBin *)g_object_ref_sink (nmb_insert_bin_new ("ib"));
    src_ = (NmbPad *)g_object_ref_sink (nmb_pad_new ("src", NMB_PAD_SRC));
    sink_ = (NmbPad *)g_object_ref_sink (nmb_pad_new ("sink", NMB_PAD_SINK));
    // The fixture pointer travels as the pad's chain data, which is how the captureless lambda
    // reaches seen_.
    nmb_pad_set_chain_function_full (
        sink_,
        [] (NmbPad *pad, NmbObject *, NmbBuffer *buf) {
          static_cast<InsertBin *> (pad->chaindata)->seen_.push_back (NMB_BUFFER_OFFSET (buf));
          nmb_buffer_unref (buf);
          return NMB_FLOW_OK;
        },
        this, nullptr);
    nmb::ObjRef<NmbPad> binsink (nmb_element_get_static_pad (NMB_ELEMENT (bin_), "sink"));
    nmb::ObjRef<NmbPad> binsrc (nmb_element_get_static_pad (NMB_ELEMENT (bin_), "src"));
    ASSERT_EQ (nmb_pad_link (src_, binsink.get ()), NMB_PAD_LINK_OK);
    ASSERT_EQ (nmb_pad_link (binsrc.get (), sink_), NMB_PAD_LINK_OK);
  }
  void TearDown () override
  {
    // The bin is stopped and both outer pads are deactivated before the references go, so nothing
    // is still active when the objects are released.
    nmb_element_set_state (NMB_ELEMENT (bin_), NMB_STATE_NULL);
    nmb_pad_set_active (src_, FALSE);
    nmb_pad_set_active (sink_, FALSE);
    g_object_unref (src_);
    g_object_unref (sink_);
    g_object_unref (bin_);
  }
  void start ()
  {
    ASSERT_NE (nmb_element_set_state (NMB_ELEMENT (bin_), NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
    nmb_pad_set_active (sink_, TRUE);
    nmb_pad_set_active (src_, TRUE);
    // Stream start and then segment have to precede the first buffer, so they are sent here once
    // for the whole test.
    nmb_pad_push_event (src_, nmb_event_new_stream_start ("s"));
    NmbSegment segment;
    nmb_segment_init (&segment, NMB_FORMAT_TIME);
    nmb_pad_push_event (src_, nmb_event_new_segment (&segment));
  }
  // Sends a buffer with offset 0 and returns the last recorded offset, or G_MAXUINT64 if none has
  // ever come out. That value differs from the 0 an empty chain gives.
  guint64 push_one ()
  {
    NmbBuffer *buf = nmb_buffer_new ();
    NMB_BUFFER_OFFSET (buf) = 0;
    EXPECT_EQ (nmb_pad_push (src_, buf), NMB_FLOW_OK);
    return seen_.empty () ? G_MAXUINT64 : seen_.back ();
  }
  NmbInsertBin *bin_ = nullptr;
  NmbPad *src_ = nullptr;
  NmbPad *sink_ = nullptr;
  std::vector<guint64> seen_;
};

TEST_F (InsertBin, EmptyBinPassesDataThrough)
{
  start ();
  EXPECT_EQ (push_one (), 0u);
}

TEST_F (InsertBin, ChangesKeepTheRequestedOrderWhileDataFlows)
{
  start ();
  Outcome out;
  NmbElement *two = digit (2), *four = digit (4);
  nmb_insert_bin_append (bin_, two, record, &out);
  EXPECT_EQ (push_one (), 2u);
  nmb_insert_bin_prepend (bin_, digit (1), record, &out);
  nmb_insert_bin_append (bin_, four, record, &out);
  // The offset grows as 0, 1, 12, 124: the prepended element is met first and the appended one
  // last.
  EXPECT_EQ (push_one (), 124u);
  // Signal emission passes the same arguments as the C function after the instance, so these two
  // steps also cover the signal interface.
  g_signal_emit_by_name (bin_, "insert-after", digit (3), two, record, &out);
  EXPECT_EQ (push_one (), 1234u);
  g_signal_emit_by_name (bin_, "insert-before", digit (5), four, record, &out);
  EXPECT_EQ (push_one (), 12354u);
  // This extra reference keeps the element alive after the bin lets go of it, so that its parent
  // and state can still be read.
  g_object_ref (four);
  nmb_insert_bin_remove (bin_, four, record, &out);
  EXPECT_EQ (push_one (), 1235u);
  EXPECT_EQ (NMB_OBJECT_PARENT (four), nullptr);
  EXPECT_EQ (NMB_STATE (four), NMB_STATE_NULL);
  g_object_unref (four);
  ASSERT_EQ (out.calls.size (), 6u);
  for (auto &[element, ok] : out.calls)
    EXPECT_TRUE (ok) << NMB_OBJECT_NAME (element);
}

TEST_F (InsertBin, ImpossibleChangesReportFailureAndLeaveTheChainAsItWas)
{
  start ();
  Outcome out;
  NmbElement *kept = digit (7);
  nmb_insert_bin_append (bin_, kept, record, &out);
  // These three are sunk because their changes are meant to fail, and the test still needs valid
  // pointers to them afterwards.
  NmbElement *stranger = (NmbElement *)g_object_ref_sink (digit (9));
  NmbElement *orphan = (NmbElement *)g_object_ref_sink (digit (8));
  NmbElement *no_pads = (NmbElement *)g_object_ref_sink (nmb_bin_new ("nopads"));
  // Each expectation matches one warning and is set just before the call that logs it. The four
  // causes are a sibling outside the chain, an element that is not in the bin, an element without
  // pads, and one that already has a parent.
  g_test_expect_message ("NembraInsertBin", G_LOG_LEVEL_WARNING, "*");
  nmb_insert_bin_insert_before (bin_, orphan, stranger, record, &out);
  g_test_expect_message ("NembraInsertBin", G_LOG_LEVEL_WARNING, "*");
  nmb_insert_bin_remove (bin_, stranger, record, &out);
  g_test_expect_message ("NembraInsertBin", G_LOG_LEVEL_WARNING, "*");
  nmb_insert_bin_append (bin_, no_pads, record, &out);
  g_test_expect_message ("NembraInsertBin", G_LOG_LEVEL_WARNING, "*");
  nmb_insert_bin_append (bin_, kept, record, &out);
  g_test_assert_expected_messages ();
  EXPECT_EQ (push_one (), 7u);
  ASSERT_EQ (out.calls.size (), 5u);
  // Entry 0 belongs to the successful append of the kept element; entries 1 to 4 are the refused
  // changes.
  EXPECT_TRUE (out.calls[0].second);
  for (size_t i = 1; i < out.calls.size (); i++)
    EXPECT_FALSE (out.calls[i].second) << i;
  EXPECT_EQ (NMB_OBJECT_PARENT (orphan), nullptr);
  g_object_unref (stranger);
  g_object_unref (orphan);
  g_object_unref (no_pads);
}

/* While a streaming thread is inside the bin the change waits, then applies before the next item. */
TEST_F (InsertBin, ChangeDuringStreamingWaitsForTheNextItem)
{
  start ();
  nmb::ObjRef<NmbPad> binsink (nmb_element_get_static_pad (NMB_ELEMENT (bin_), "sink"));
  std::atomic<int> phase{0};
  std::thread streaming ([&] {
    // Holding the sink pad's stream lock imitates a thread that is in the middle of passing data
    // through the bin.
    NMB_PAD_STREAM_LOCK (binsink.get ());
    phase = 1;
    // Both waits are bounded to 10000 sleeps of one millisecond, about ten seconds, so a failure
    // cannot hang the test run.
    for (int i = 0; i < 10000 && phase.load () != 2; i++)
      g_usleep (1000);
    NMB_PAD_STREAM_UNLOCK (binsink.get ());
  });
  for (int i = 0; i < 10000 && phase.load () != 1; i++)
    g_usleep (1000);
  Outcome out;
  nmb_insert_bin_append (bin_, digit (6), record, &out);
  // The append has returned without calling back, which shows that it was queued rather than
  // applied or refused.
  EXPECT_TRUE (out.calls.empty ());
  phase = 2;
  // Joining first guarantees that the stream lock is free again before the push needs it.
  streaming.join ();
  EXPECT_EQ (push_one (), 6u);
  ASSERT_EQ (out.calls.size (), 1u);
  EXPECT_TRUE (out.calls[0].second);
}

TEST_F (InsertBin, ElementAddedToAPausedBinFollowsItsState)
{
  start ();
  NmbElement *e = digit (1);
  // A null callback is allowed when the caller does not need the outcome.
  nmb_insert_bin_append (bin_, e, nullptr, nullptr);
  EXPECT_EQ (NMB_STATE (e), NMB_STATE_PAUSED);
}

} // namespace
