// Launch lines with nested bins, run with the stand-in elements: links that cross a bin's
// border go through ghost pads, so data flows as if the bins were not there.
#include <gtest/gtest.h>

#include <nmb/bin.h>
#include <nmb/buffer.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/error.h>
#include <nmb/ghostpad.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/parse-launch.h>
#include <nmb/pipeline.h>

#include <string>

namespace {

// Parses launch lines with bins in parentheses and checks that data crosses the bins' borders, or
// which error comes back when it cannot. parse() fills the shared pipeline and error and has to
// come first, because find() and buffers_to_end() work on that pipeline. buffers_to_end() plays
// it, counts one sink's handoff signals until EOS or an error, and takes it back to NULL.
// TearDown() releases whatever parse() left, also after a failed assertion.
class LaunchBins : public ::testing::Test {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }

  void TearDown () override
  {
    // A recoverable error comes together with a pipeline, so neither one rules out the other and
    // both are checked.
    if (error)
      g_error_free (error);
    if (pipeline) {
      nmb_element_set_state (pipeline, NMB_STATE_NULL);
      nmb_object_unref (pipeline);
    }
  }

  NmbElement *parse (const std::string &description)
  {
    pipeline = nmb_parse_launch (description.c_str (), &error);
    // Takes over the floating reference, which the unref in TearDown() gives back.
    if (pipeline)
      nmb_object_ref_sink (pipeline);
    return pipeline;
  }

  // Found anywhere below the pipeline; borrowed.
  NmbElement *find (const char *name)
  {
    // The reference from the lookup is dropped at once; the pipeline keeps the element alive, so
    // callers must not unref the result.
    NmbElement *e = nmb_bin_get_by_name (NMB_BIN (pipeline), name);
    if (e)
      nmb_object_unref (e);
    return e;
  }

  // Buffers the sink rendered, after playing to the end (EOS expected).
  int buffers_to_end (const char *sink)
  {
    int count = 0;
    NmbElement *out = find (sink);
    EXPECT_NE (out, nullptr);
    // ASSERT_* cannot be used in a function that returns a value; -1 can never equal an expected
    // count.
    if (!out)
      return -1;
    g_object_set (out, "signal-handoffs", TRUE, nullptr);
    // The plus sign turns the captureless lambda into a plain function pointer, which G_CALLBACK
    // can cast; the counter travels as user data.
    g_signal_connect (out, "handoff",
                      G_CALLBACK (+[] (NmbElement *, NmbBuffer *, NmbPad *, gpointer n) { ++*static_cast<int *> (n); }),
                      &count);
    EXPECT_NE (nmb_element_set_state (pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
    NmbBus *bus = nmb_element_get_bus (pipeline);
    // Waiting for ERROR as well lets a broken pipeline fail at once instead of after five seconds.
    NmbMessage *m =
        nmb_bus_timed_pop_filtered (bus, 5 * NMB_SECOND, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
    nmb_object_unref (bus);
    EXPECT_NE (m, nullptr);
    if (m) {
      EXPECT_EQ (NMB_MESSAGE_TYPE (m), NMB_MESSAGE_EOS);
      nmb_message_unref (m);
    }
    // Stopped before count is read, so that no handler is still adding to it.
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    return count;
  }

  NmbElement *pipeline = nullptr;
  GError *error = nullptr;
};

// The name becomes part of the test's name, so it may hold only letters and digits. The
// description must yield 3 buffers and call its sink "out".
struct FlowCase {
  const char *name;
  const char *description;
};

class LaunchBinsFlow : public LaunchBins, public ::testing::WithParamInterface<FlowCase> {};

TEST_P (LaunchBinsFlow, DataCrossesTheBinBorders)
{
  ASSERT_NE (parse (GetParam ().description), nullptr) << (error ? error->message : "");
  // The message is evaluated only if the check fails, which is when error is set.
  EXPECT_EQ (error, nullptr) << error->message;
  EXPECT_EQ (buffers_to_end ("out"), 3);
}

INSTANTIATE_TEST_SUITE_P (
    Lines, LaunchBinsFlow,
    ::testing::Values (
        FlowCase{"BinAsSource", "bin.( fakesrc num-buffers=3 ! identity ) ! fakesink name=out sync=false"},
        FlowCase{"BinAsSink", "fakesrc num-buffers=3 ! ( identity ! fakesink name=out sync=false )"},
        FlowCase{"ReferenceIntoABin", "( fakesrc name=s num-buffers=3 ) s. ! fakesink name=out sync=false"},
        FlowCase{"BetweenTwoBins",
                 "( fakesrc name=s num-buffers=3 ) ( identity name=id ! fakesink name=out sync=false ) s. ! id."},
        FlowCase{"TwoLevelsDeep", "( ( fakesrc name=s num-buffers=3 ) ) fakesink name=out sync=false s. ! out."},
        FlowCase{"CapsAcrossBins",
                 "( testvideosrc name=s num-buffers=3 ) s. ! video/x-raw,format=GRAY8,width=8,height=2 ! "
                 "( fakesink name=out sync=false )"}),
    [] (const ::testing::TestParamInfo<FlowCase> &info) { return std::string (info.param.name); });

TEST_F (LaunchBins, CrossingLinksGhostTheInnerPads)
{
  ASSERT_NE (parse ("( name=inner fakesrc name=s ) fakesink name=out s. ! out."), nullptr);
  ASSERT_EQ (error, nullptr) << error->message;
  NmbElement *inner = find ("inner");
  ASSERT_NE (inner, nullptr);
  // The generated name is part of what is tested: the first source pad ghosted on the bin is
  // expected to be "src_0".
  NmbPad *ghost = nmb_element_get_static_pad (inner, "src_0");
  ASSERT_NE (ghost, nullptr);
  ASSERT_TRUE (NMB_IS_GHOST_PAD (ghost));
  NmbPad *target = nmb_ghost_pad_get_target (NMB_GHOST_PAD (ghost));
  NmbPad *fakesrc_pad = nmb_element_get_static_pad (find ("s"), "src");
  EXPECT_EQ (target, fakesrc_pad);
  NmbPad *peer = nmb_pad_get_peer (ghost);
  NmbPad *sink_pad = nmb_element_get_static_pad (find ("out"), "sink");
  EXPECT_EQ (peer, sink_pad);
  // Each getter gave a reference of its own, so target and fakesrc_pad are both released although
  // they are the same pad.
  for (NmbPad *p : {ghost, target, fakesrc_pad, peer, sink_pad})
    if (p)
      nmb_object_unref (p);
}

// Errors keep their rules: what could not be linked is a recoverable LINK error, and the rest
// of the description is still built.
TEST_F (LaunchBins, BinWithoutAFreePadGivesALinkError)
{
  // Inside the bin the two elements use up each other's pads, so nothing is left to ghost for the
  // outer link.
  ASSERT_NE (parse ("bin.( fakesrc ! fakesink ) ! fakesink name=out"), nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_TRUE (g_error_matches (error, NMB_PARSE_ERROR, NMB_PARSE_ERROR_LINK)) << error->message;
  EXPECT_NE (std::string (error->message).find ("could not link"), std::string::npos) << error->message;
  EXPECT_NE (find ("out"), nullptr);
}

TEST_F (LaunchBins, ReferenceToAMissingElementInsideABinIsALinkError)
{
  ASSERT_NE (parse ("( fakesrc name=s ) nothere. ! fakesink"), nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_TRUE (g_error_matches (error, NMB_PARSE_ERROR, NMB_PARSE_ERROR_LINK));
  EXPECT_STREQ (error->message, "no element named \"nothere\" to link with");
}

TEST_F (LaunchBins, UnknownBinTypeIsASyntaxError)
{
  // Unlike a link error, a syntax error gives no pipeline at all, so TearDown() has only the error
  // to free.
  EXPECT_EQ (parse ("nosuchbin.( fakesrc ) ! fakesink"), nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_TRUE (g_error_matches (error, NMB_PARSE_ERROR, NMB_PARSE_ERROR_SYNTAX));
}

} // namespace
