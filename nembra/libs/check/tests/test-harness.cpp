/*
 * Tests the harness against Passer, a pass-through element defined here, so that what goes in on
 * one side predicts what comes out on the other. The fixture builds a fresh harness around one
 * Passer for each test and tears it down afterwards; the tests without the fixture make their own,
 * from a factory name, a launch line or an element. Passer starts no thread, so output is already
 * queued when a push returns and counters can be checked without waiting.
 */
#include <gtest/gtest.h>

#include <nmb/check/harness.h>
#include <nmb/clock.h>
#include <nmb/elementfactory.h>
#include <nmb/error.h>
#include <nmb/message.h>
#include <nmb/meta.h>
#include <nmb/query.h>

#include <thread>

/* The smallest element with a sink and a source pad: data and events go straight through,
 * queries go to the other side's peer. */
struct Passer {
  NmbElement parent;
  NmbPad *sinkpad;
  NmbPad *srcpad;
};
struct PasserClass {
  NmbElementClass parent_class;
};

// The macro declares passer_init and passer_class_init as static functions at global scope, so
// both have to be defined outside the anonymous namespaces.
G_DEFINE_TYPE (Passer, passer, NMB_TYPE_ELEMENT)

namespace {

NmbStaticPadTemplate passer_src = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");
NmbStaticPadTemplate passer_sink = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");

NmbFlowReturn passer_chain (NmbPad *, NmbObject *parent, NmbBuffer *buffer)
{
  return nmb_pad_push (((Passer *)parent)->srcpad, buffer);
}

} // namespace

static void passer_class_init (PasserClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &passer_src);
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &passer_sink);
}

static void passer_init (Passer *self)
{
  self->sinkpad = nmb_pad_new_from_static_template (&passer_sink, "sink");
  self->srcpad = nmb_pad_new_from_static_template (&passer_src, "src");
  // Only the chain function is set; events and queries are left to the pads' default handling.
  // Passer has no finalize either: the pads belong to the element once added.
  nmb_pad_set_chain_function_full (self->sinkpad, passer_chain, nullptr, nullptr);
  nmb_element_add_pad (NMB_ELEMENT (self), self->sinkpad);
  nmb_element_add_pad (NMB_ELEMENT (self), self->srcpad);
}

namespace {

struct HarnessFixture : ::testing::Test {
  NmbHarness *h = nullptr;
  void SetUp () override
  {
    // The new element is handed over without an unref here, because the harness sinks its floating
    // reference.
    h = nmb_harness_new_with_element (NMB_ELEMENT (g_object_new (passer_get_type (), nullptr)), "sink", "src");
    ASSERT_NE (h, nullptr);
    ASSERT_NE (h->srcpad, nullptr);
    ASSERT_NE (h->sinkpad, nullptr);
  }
  void TearDown () override { nmb_harness_teardown (h); }
};

// Setting the caps sends stream-start and caps, and the first push adds the segment, which gives
// three events in that order. The buffers carry byte i at i seconds, so a swapped or lost one
// shows up in both the timestamp and the content.
TEST_F (HarnessFixture, PushedBuffersComeOutInOrderAfterStreamStartCapsAndSegment)
{
  ASSERT_TRUE (nmb_harness_set_src_caps_str (h, "test/x-data, n=1"));
  for (guint8 i = 0; i < 3; i++) {
    NmbBuffer *buf = nmb_buffer_new_memdup (&i, 1);
    NMB_BUFFER_PTS (buf) = i * NMB_SECOND;
    ASSERT_EQ (nmb_harness_push (h, buf), NMB_FLOW_OK);
  }
  EXPECT_EQ (nmb_harness_buffers_received (h), 3u);
  for (guint8 i = 0; i < 3; i++) {
    nmb::BufferRef buf (nmb_harness_pull (h));
    ASSERT_TRUE (buf);
    EXPECT_EQ (NMB_BUFFER_PTS (buf.get ()), i * NMB_SECOND);
    EXPECT_EQ (nmb_buffer_memcmp (buf.get (), 0, &i, 1), 0);
  }
  // try_pull, because pull would wait for its full timeout on an empty queue.
  EXPECT_EQ (nmb_harness_try_pull (h), nullptr);
  EXPECT_EQ (nmb_harness_buffers_in_queue (h), 0u);

  const NmbEventType expected[] = {NMB_EVENT_STREAM_START, NMB_EVENT_CAPS, NMB_EVENT_SEGMENT};
  EXPECT_EQ (nmb_harness_events_received (h), 3u);
  for (NmbEventType type : expected) {
    NmbEvent *event = nmb_harness_try_pull_event (h);
    ASSERT_NE (event, nullptr);
    EXPECT_EQ (NMB_EVENT_TYPE (event), type) << nmb_event_type_get_name (type);
    nmb_event_unref (event);
  }
  EXPECT_EQ (nmb_harness_try_pull_event (h), nullptr);
}

// The event enters at the element's source pad, crosses to its sink pad and arrives at the
// harness's source pad before the push returns, so the count can be read before pulling.
TEST_F (HarnessFixture, UpstreamEventsReachTheHarnessSourcePad)
{
  ASSERT_TRUE (nmb_harness_push_upstream_event (h, nmb_event_new_reconfigure ()));
  EXPECT_EQ (nmb_harness_upstream_events_received (h), 1u);
  NmbEvent *event = nmb_harness_pull_upstream_event (h);
  ASSERT_NE (event, nullptr);
  EXPECT_EQ (NMB_EVENT_TYPE (event), NMB_EVENT_RECONFIGURE);
  nmb_event_unref (event);
  EXPECT_EQ (nmb_harness_try_pull_upstream_event (h), nullptr);
}

// Queries go out from the element's source pad to its peer, which is the harness's sink pad. With
// widths 1 to 100 offered, 50 is accepted and 500 is not.
TEST_F (HarnessFixture, SinkCapsAnswerCapsAndAcceptCapsQueries)
{
  nmb_harness_set_sink_caps_str (h, "test/x-data, width=(int)[ 1, 100 ]");
  nmb::ObjRef<NmbPad> src (nmb_element_get_static_pad (h->element, "src"));
  nmb::CapsRef caps (nmb_pad_peer_query_caps (src.get (), nullptr));
  ASSERT_TRUE (caps);
  nmb::CapsRef expected (nmb_caps_from_string ("test/x-data, width=(int)[ 1, 100 ]"));
  EXPECT_TRUE (nmb_caps_is_equal (caps.get (), expected.get ()));
  nmb::CapsRef in (nmb_caps_from_string ("test/x-data, width=50"));
  nmb::CapsRef out (nmb_caps_from_string ("test/x-data, width=500"));
  EXPECT_TRUE (nmb_pad_peer_query_accept_caps (src.get (), in.get ()));
  EXPECT_FALSE (nmb_pad_peer_query_accept_caps (src.get (), out.get ()));
}

TEST_F (HarnessFixture, AllocationQueriesListOnlyTheProposedMetas)
{
  nmb::ObjRef<NmbPad> src (nmb_element_get_static_pad (h->element, "src"));
  nmb::CapsRef caps (nmb_caps_from_string ("test/x-data"));
  GType api = nmb_parent_buffer_meta_api_get_type ();

  NmbQuery *query = nmb_query_new_allocation (caps.get (), TRUE);
  ASSERT_TRUE (nmb_pad_peer_query (src.get (), query));
  EXPECT_FALSE (nmb_query_find_allocation_meta (query, api, nullptr));
  EXPECT_EQ (nmb_query_get_n_allocation_params (query), 1u);
  nmb_query_unref (query);

  nmb_harness_add_propose_allocation_meta (h, api, nullptr);
  // The answer is written into the query itself, so a fresh one is needed to see the added meta.
  query = nmb_query_new_allocation (caps.get (), TRUE);
  ASSERT_TRUE (nmb_pad_peer_query (src.get (), query));
  EXPECT_TRUE (nmb_query_find_allocation_meta (query, api, nullptr));
  nmb_query_unref (query);
}

TEST_F (HarnessFixture, CrankReleasesOneClockWaitAtItsTime)
{
  nmb_harness_use_testclock (h);
  nmb::ObjRef<NmbTestClock> clock (nmb_harness_get_testclock (h));
  ASSERT_TRUE (clock);
  nmb::ObjRef<NmbClock> used (nmb_element_get_clock (h->element));
  EXPECT_EQ ((gpointer)used.get (), (gpointer)clock.get ());

  NmbClockID id = nmb_clock_new_single_shot_id (NMB_CLOCK (clock.get ()), 3 * NMB_SECOND);
  NmbClockReturn waited = NMB_CLOCK_ERROR;
  // The wait blocks until the crank, so it needs a thread of its own. Either side may get there
  // first, since the crank waits for a pending entry; waited and id are used here again only after
  // the join.
  std::thread waiter ([&] { waited = nmb_clock_id_wait (id, nullptr); });
  EXPECT_TRUE (nmb_harness_crank_single_clock_wait (h));
  waiter.join ();
  nmb_clock_id_unref (id);
  EXPECT_EQ (waited, NMB_CLOCK_OK);
  EXPECT_EQ (nmb_clock_get_time (NMB_CLOCK (clock.get ())), 3 * NMB_SECOND);
}

TEST (Harness, UnknownFactoryGivesNoHarness)
{
  EXPECT_EQ (nmb_harness_new ("no-such-element-factory"), nullptr);
}

TEST (Harness, FactoryNamesAndLaunchLinesBuildTheElementsUnderTest)
{
  ASSERT_TRUE (nmb_element_register (nullptr, "harnesspasser", 0, passer_get_type ()));
  // The null entry stands for the plain factory call. The other two are a single element and a
  // chain, and all three must carry a buffer through without caps being set first.
  const char *descriptions[] = {nullptr, "harnesspasser", "harnesspasser ! harnesspasser name=second"};
  for (const char *description : descriptions) {
    NmbHarness *h = description ? nmb_harness_new_parse (description) : nmb_harness_new ("harnesspasser");
    ASSERT_NE (h, nullptr) << (description ? description : "factory");
    ASSERT_NE (h->srcpad, nullptr);
    ASSERT_NE (h->sinkpad, nullptr);
    guint8 v = 5;
    EXPECT_EQ (nmb_harness_push (h, nmb_buffer_new_memdup (&v, 1)), NMB_FLOW_OK);
    nmb::BufferRef buf (nmb_harness_pull (h));
    EXPECT_TRUE (buf) << (description ? description : "factory");
    nmb_harness_teardown (h);
  }
  EXPECT_EQ (nmb_harness_new_parse ("harnesspasser ! ! harnesspasser"), nullptr);
}

TEST (Harness, ErrorsPostedByTheElementReachItsBus)
{
  NmbHarness *h =
      nmb_harness_new_with_element (NMB_ELEMENT (g_object_new (passer_get_type (), nullptr)), "sink", "src");
  GError *err = g_error_new_literal (NMB_STREAM_ERROR, NMB_STREAM_ERROR_FAILED, "broken");
  nmb_element_post_message (h->element, nmb_message_new_error (NMB_OBJECT (h->element), err, nullptr));
  g_error_free (err);
  nmb::ObjRef<NmbBus> bus (nmb_harness_get_bus (h));
  // A timeout of 0 requires the message to be on the bus already, as posting happens in this
  // thread.
  NmbMessage *msg = nmb_bus_timed_pop_filtered (bus.get (), 0, NMB_MESSAGE_ERROR);
  ASSERT_NE (msg, nullptr);
  nmb_message_unref (msg);
  nmb_harness_teardown (h);
}

} // namespace
