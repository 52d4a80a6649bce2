/*
 * Checks the input selector from outside, with test pads on both sides of it. The fixture links a
 * recording pad downstream; add_input links an upstream pad to a requested sink pad and starts a
 * stream, and push sends a buffer carrying a number. What comes through lands in log_ as short
 * strings, which the tests compare with the exact sequence expected. Some tests replace the pad
 * functions to watch queries, upstream events or a refused buffer instead. Inputs are addressed by
 * their position in inputs_, so removing one shifts those after it.
 */
#include <gtest/gtest.h>

#include "inputselector.h"

#include <nmb/buffer.h>
#include <nmb/event.h>
#include <nmb/init.h>
#include <nmb/pad.h>
#include <nmb/query.h>
#include <nmb/segment.h>

#include <string>
#include <vector>

namespace {

/* A selector with n upstream pads the test pushes on and one downstream pad that records. */
class InputSelector : public ::testing::Test {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }
  void SetUp () override
  {
    sel_ = NMB_ELEMENT (g_object_ref_sink (g_object_new (NMB_TYPE_INPUT_SELECTOR, nullptr)));
    out_ = (NmbPad *)g_object_ref_sink (nmb_pad_new ("out", NMB_PAD_SINK));
    nmb_pad_set_chain_function_full (
        out_,
        [] (NmbPad *pad, NmbObject *, NmbBuffer *buf) {
          auto *t = static_cast<InputSelector *> (pad->chaindata);
          // A buffer is logged as its offset behind "b", or behind "D" when it is flagged as a
          // discontinuity: offset 5 gives "b5" or "D5".
          std::string entry = NMB_BUFFER_IS_DISCONT (buf) ? "D" : "b";
          entry += std::to_string (NMB_BUFFER_OFFSET (buf));
          t->log_.push_back (entry);
          nmb_buffer_unref (buf);
          return NMB_FLOW_OK;
        },
        this, nullptr);
    nmb_pad_set_event_function_full (
        out_,
        [] (NmbPad *pad, NmbObject *, NmbEvent *event) -> gboolean {
          auto *t = static_cast<InputSelector *> (pad->eventdata);
          // Other events, such as the segment add_input sends, are accepted without a log entry,
          // so the expected lists leave them out.
          if (NMB_EVENT_TYPE (event) == NMB_EVENT_STREAM_START) {
            const gchar *id = nullptr;
            nmb_event_parse_stream_start (event, &id);
            t->log_.push_back (std::string ("start:") + id);
          } else if (NMB_EVENT_TYPE (event) == NMB_EVENT_CAPS) {
            NmbCaps *caps = nullptr;
            nmb_event_parse_caps (event, &caps);
            gchar *text = nmb_caps_to_string (caps);
            t->log_.push_back (std::string ("caps:") + text);
            g_free (text);
          }
          nmb_event_unref (event);
          return TRUE;
        },
        this, nullptr);
    nmb::ObjRef<NmbPad> src (nmb_element_get_static_pad (sel_, "src"));
    ASSERT_EQ (nmb_pad_link (src.get (), out_), NMB_PAD_LINK_OK);
    // The recording pad is active before the selector goes to PAUSED, so it can take the first
    // event an input sends.
    nmb_pad_set_active (out_, TRUE);
    ASSERT_NE (nmb_element_set_state (sel_, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  }
  void TearDown () override
  {
    // The selector is stopped before its inputs are taken apart, then each upstream pad is shut
    // before its sink pad is released.
    nmb_element_set_state (sel_, NMB_STATE_NULL);
    for (auto &[up, sink] : inputs_) {
      nmb_pad_set_active (up, FALSE);
      nmb_element_release_request_pad (sel_, sink);
      g_object_unref (sink);
      g_object_unref (up);
    }
    nmb_pad_set_active (out_, FALSE);
    g_object_unref (out_);
    g_object_unref (sel_);
  }
  /* Requests a sink pad and starts a stream on it named by index. */
  NmbPad *add_input ()
  {
    NmbPad *sink = nmb_element_request_pad_simple (sel_, "sink_%u");
    EXPECT_NE (sink, nullptr);
    NmbPad *up = (NmbPad *)g_object_ref_sink (nmb_pad_new (nullptr, NMB_PAD_SRC));
    EXPECT_EQ (nmb_pad_link (up, sink), NMB_PAD_LINK_OK);
    nmb_pad_set_active (up, TRUE);
    // Read before the new pair is stored, so the first input is "stream0" and the number matches
    // its index in inputs_.
    std::string id = "stream" + std::to_string (inputs_.size ());
    nmb_pad_push_event (up, nmb_event_new_stream_start (id.c_str ()));
    NmbSegment segment;
    nmb_segment_init (&segment, NMB_FORMAT_TIME);
    nmb_pad_push_event (up, nmb_event_new_segment (&segment));
    // The pair holds one reference to each pad, which TearDown drops; a test that removes an input
    // itself must drop them and erase the pair.
    inputs_.emplace_back (up, sink);
    return sink;
  }
  void push (size_t input, guint64 tag)
  {
    NmbBuffer *buf = nmb_buffer_new ();
    NMB_BUFFER_OFFSET (buf) = tag;
    // Expected for inactive inputs too: the selector drops their buffers, but must not report that
    // upstream as an error.
    EXPECT_EQ (nmb_pad_push (inputs_[input].first, buf), NMB_FLOW_OK);
  }
  NmbElement *sel_ = nullptr;
  NmbPad *out_ = nullptr;
  std::vector<std::pair<NmbPad *, NmbPad *>> inputs_;
  std::vector<std::string> log_;
};

TEST_F (InputSelector, RequestPadsAreNumberedAndCounted)
{
  NmbPad *a = add_input ();
  NmbPad *b = add_input ();
  EXPECT_STREQ (NMB_OBJECT_NAME (a), "sink_0");
  EXPECT_STREQ (NMB_OBJECT_NAME (b), "sink_1");
  guint n = 0;
  NmbPad *active = nullptr;
  g_object_get (sel_, "n-pads", &n, "active-pad", &active, nullptr);
  EXPECT_EQ (n, 2u);
  // Nothing has set the property yet, so the pad requested first is the active one.
  EXPECT_EQ (active, a);
  // g_object_get returns an object property with a reference of its own.
  g_object_unref (active);
}

TEST_F (InputSelector, OnlyTheActivePadPassesAndASwitchReplaysItsStreamWithDiscont)
{
  add_input ();
  NmbPad *second = add_input ();
  push (0, 1);
  push (1, 2);
  push (0, 3);
  g_object_set (sel_, "active-pad", second, nullptr);
  push (0, 4);
  push (1, 5);
  push (1, 6);
  // Buffers 2 and 4 are missing because their pads were inactive when they came. The stream start
  // of the second input was sent long before the switch and shows up again ahead of 5, and 6
  // follows without a discontinuity.
  std::vector<std::string> expected{"start:stream0", "b1", "b3", "start:stream1", "D5", "b6"};
  EXPECT_EQ (log_, expected);
}

/* Switching between tracks of one format does not send their (equal) caps again; a track of
 * another format does. */
TEST_F (InputSelector, ASwitchSendsCapsOnlyWhenTheyDiffer)
{
  NmbPad *inputs[3];
  const char *caps_of[3] = {"audio/x-raw, rate=(int)8000", "audio/x-raw, rate=(int)8000",
                            "audio/x-raw, rate=(int)16000"};
  for (int i = 0; i < 3; i++) {
    inputs[i] = add_input ();
    NmbCaps *caps = nmb_caps_from_string (caps_of[i]);
    nmb_pad_push_event (inputs_[i].first, nmb_event_new_caps (caps));
    nmb_caps_unref (caps);
  }
  push (0, 1);
  g_object_set (sel_, "active-pad", inputs[1], nullptr);
  push (1, 2);
  g_object_set (sel_, "active-pad", inputs[2], nullptr);
  push (2, 3);
  // The switch to the second input brings its stream start but no caps, as both run at 8000; the
  // third runs at 16000, so its caps appear before D3.
  std::vector<std::string> expected{"start:stream0", "caps:audio/x-raw, rate=(int)8000",  "b1", "start:stream1", "D2",
                                    "start:stream2", "caps:audio/x-raw, rate=(int)16000", "D3"};
  EXPECT_EQ (log_, expected);
}

TEST_F (InputSelector, SelectingAForeignPadKeepsTheSelection)
{
  NmbPad *first = add_input ();
  NmbPad *foreign = (NmbPad *)g_object_ref_sink (nmb_pad_new ("foreign", NMB_PAD_SINK));
  // Has to be announced before the property is set. The assertion after it fails if the warning
  // did not come, so the refusal must be reported and not just ignored.
  g_test_expect_message (nullptr, G_LOG_LEVEL_WARNING, "*not one of its sink pads*");
  g_object_set (sel_, "active-pad", foreign, nullptr);
  g_test_assert_expected_messages ();
  NmbPad *active = nullptr;
  g_object_get (sel_, "active-pad", &active, nullptr);
  // The refused pad leaves the first input active, not an empty selection.
  EXPECT_EQ (active, first);
  g_object_unref (active);
  g_object_unref (foreign);
}

TEST_F (InputSelector, ReleasingTheActivePadSelectsAnother)
{
  NmbPad *first = add_input ();
  NmbPad *second = add_input ();
  // The binding copies the pair, so both pointers stay usable after the erase below.
  auto [up, sink] = inputs_[0];
  nmb_pad_set_active (up, FALSE);
  nmb_element_release_request_pad (sel_, first);
  g_object_unref (sink);
  g_object_unref (up);
  // Without this, TearDown would release the same input again. The second input moves to index 0,
  // which is where push (0, 7) sends.
  inputs_.erase (inputs_.begin ());
  guint n = 0;
  NmbPad *active = nullptr;
  g_object_get (sel_, "n-pads", &n, "active-pad", &active, nullptr);
  EXPECT_EQ (n, 1u);
  EXPECT_EQ (active, second);
  g_object_unref (active);
  push (0, 7);
  // "start:stream0" is there although no buffer was sent on that input: the stream start of the
  // active pad passes at once. The first buffer of the input taking over is marked as a
  // discontinuity.
  std::vector<std::string> expected{"start:stream0", "start:stream1", "D7"};
  EXPECT_EQ (log_, expected);
}

TEST_F (InputSelector, SeeksReachEveryInputAndOtherUpstreamEventsOnlyTheActiveOne)
{
  add_input ();
  NmbPad *second = add_input ();
  add_input ();
  // Sized up front and not resized later, since the probes keep pointers to its elements.
  std::vector<std::vector<std::string>> seen (inputs_.size ());
  // These functions accept and release whatever reaches the upstream pads, so the pushes below can
  // succeed; the recording is done by the probes.
  for (size_t i = 0; i < inputs_.size (); i++)
    nmb_pad_set_event_function_full (
        inputs_[i].first,
        [] (NmbPad *, NmbObject *, NmbEvent *event) -> gboolean {
          nmb_event_unref (event);
          return TRUE;
        },
        nullptr, nullptr);
  for (size_t i = 0; i < inputs_.size (); i++)
    nmb_pad_add_probe (
        inputs_[i].first, NMB_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [] (NmbPad *, NmbPadProbeInfo *info, gpointer d) {
          static_cast<std::vector<std::string> *> (d)->push_back (
              nmb_event_type_get_name (NMB_EVENT_TYPE (NMB_PAD_PROBE_INFO_EVENT (info))));
          return NMB_PAD_PROBE_OK;
        },
        &seen[i], nullptr);
  // Done with the probes in place, so the exact lists below also show that the switch itself sends
  // nothing upstream.
  g_object_set (sel_, "active-pad", second, nullptr);
  EXPECT_TRUE (
      nmb_pad_push_event (out_, nmb_event_new_seek (1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_SET,
                                                    NMB_SECOND, NMB_SEEK_TYPE_NONE, NMB_CLOCK_TIME_NONE)));
  EXPECT_TRUE (nmb_pad_push_event (out_, nmb_event_new_qos (NMB_QOS_TYPE_UNDERFLOW, 1.0, 0, 0)));
  std::vector<std::string> seek{"seek"}, seek_qos{"seek", "qos"};
  // Inputs 0 and 2 are inactive and see the seek alone; input 1 is active and gets the QOS event
  // after it.
  EXPECT_EQ (seen[0], seek);
  EXPECT_EQ (seen[1], seek_qos);
  EXPECT_EQ (seen[2], seek);
}

TEST_F (InputSelector, QueriesFromDownstreamAreAnsweredByTheActiveInput)
{
  add_input ();
  NmbPad *second = add_input ();
  // Each input answers its own duration: 1 s and 2 s.
  nmb_pad_set_query_function_full (
      inputs_[0].first,
      [] (NmbPad *, NmbObject *, NmbQuery *query) -> gboolean {
        nmb_query_set_duration (query, NMB_FORMAT_TIME, NMB_SECOND);
        return NMB_QUERY_TYPE (query) == NMB_QUERY_DURATION;
      },
      nullptr, nullptr);
  nmb_pad_set_query_function_full (
      inputs_[1].first,
      [] (NmbPad *, NmbObject *, NmbQuery *query) -> gboolean {
        nmb_query_set_duration (query, NMB_FORMAT_TIME, 2 * NMB_SECOND);
        return NMB_QUERY_TYPE (query) == NMB_QUERY_DURATION;
      },
      nullptr, nullptr);
  gint64 duration = -1;
  // The recording pad asks its peer, the selector's source pad, which has to hand the query on to
  // the active input.
  EXPECT_TRUE (nmb_pad_peer_query_duration (out_, NMB_FORMAT_TIME, &duration));
  EXPECT_EQ (duration, (gint64)NMB_SECOND);
  g_object_set (sel_, "active-pad", second, nullptr);
  EXPECT_TRUE (nmb_pad_peer_query_duration (out_, NMB_FORMAT_TIME, &duration));
  // The same question now gives 2 s instead of 1 s, so the answer follows the switch and is not
  // kept from the first query.
  EXPECT_EQ (duration, (gint64)(2 * NMB_SECOND));
}

/* Downstream shuts while the buffer of a pad that was just switched away from is out: that pad's
 * upstream goes on, the new active pad's data still flows. */
TEST_F (InputSelector, ABufferRefusedAfterItsPadWasSwitchedAwayDoesNotStopItsUpstream)
{
  add_input ();
  NmbPad *second = add_input ();
  struct Switch {
    NmbElement *sel;
    NmbPad *to;
    bool done = false;
  } sw{sel_, second};
  // Replaces the recording function of the fixture, so nothing is logged here. The first buffer
  // switches pads while it is still being pushed and is then refused; later ones are accepted.
  nmb_pad_set_chain_function_full (
      out_,
      [] (NmbPad *pad, NmbObject *, NmbBuffer *buf) {
        auto *s = static_cast<Switch *> (pad->chaindata);
        nmb_buffer_unref (buf);
        if (s->done)
          return NMB_FLOW_OK;
        s->done = true;
        g_object_set (s->sel, "active-pad", s->to, nullptr);
        return NMB_FLOW_FLUSHING;
      },
      &sw, nullptr);
  NmbBuffer *buf = nmb_buffer_new ();
  // Downstream returned FLUSHING, but the first input was inactive by then, so its upstream must
  // see OK.
  EXPECT_EQ (nmb_pad_push (inputs_[0].first, buf), NMB_FLOW_OK);
  EXPECT_TRUE (sw.done);
  // The check inside push shows that the second input, now active, gets OK from downstream.
  push (1, 1);
}

} // namespace
