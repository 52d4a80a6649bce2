// The pad monitor on real pads: what each faulty stream raises, and that a sound one raises nothing.
#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/validate/override.h>
#include <nmb/validate/pad-monitor.h>
#include <nmb/validate/reporter.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "helpers/validate-fixture.h"

namespace {

// Drives a source pad and a sink pad by hand and compares the issue ids their monitors have
// reported. PadMonitorLink sets the pads' own functions first, wraps them with monitors, then
// links and activates; tests push events and buffers on src, send seeks upstream from sink, and
// read the outcome with issues or message. SinkState and SrcState hold the answers those functions
// give, so a test can change them in mid-stream. Derived fixtures vary the event function or the
// environment. Tests on the bare ValidateFixture make their own pads and decide themselves when
// monitors come and go.
constexpr NmbClockTime S = NMB_SECOND;

// What the sink pad's own functions saw and answer; reached through the slots' data, so it also
// shows that wrapping kept each function's data.
struct SinkState {
  // Returned for each buffer after it has been counted, so buffers includes those answered with
  // EOS or an error.
  NmbFlowReturn chain_return = NMB_FLOW_OK;
  // Written into the answer of an accept-caps query by sink_query. FALSE makes a pushed caps event
  // fail before the sink takes it.
  gboolean accept_caps = TRUE;
  int buffers = 0;
  int events = 0;
};

struct SrcState {
  // The answer src_event gives to a seek. FALSE plays an element that refuses it; the seek is
  // counted in either case.
  gboolean handle_seek = TRUE;
  int seeks = 0;
};

NmbFlowReturn sink_chain (NmbPad *pad, NmbObject *, NmbBuffer *buffer)
{
  auto *state = static_cast<SinkState *> (pad->chaindata);
  state->buffers++;
  // The chain function owns the buffer it is handed, so it has to drop it whatever it returns.
  nmb_buffer_unref (buffer);
  return state->chain_return;
}

gboolean sink_event (NmbPad *pad, NmbObject *, NmbEvent *event)
{
  auto *state = static_cast<SinkState *> (pad->eventdata);
  state->events++;
  nmb_event_unref (event);
  return TRUE;
}

NmbFlowReturn sink_event_full (NmbPad *pad, NmbObject *, NmbEvent *event)
{
  auto *state = static_cast<SinkState *> (pad->eventdata);
  state->events++;
  // Read before the unref below, which may free the event. Only a gap is answered with FLUSHING,
  // so the stream start, caps and segment of start_stream still succeed.
  const bool gap = NMB_EVENT_TYPE (event) == NMB_EVENT_GAP;
  nmb_event_unref (event);
  return gap ? NMB_FLOW_FLUSHING : NMB_FLOW_OK;
}

gboolean sink_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  auto *state = static_cast<SinkState *> (pad->querydata);
  if (NMB_QUERY_TYPE (query) == NMB_QUERY_ACCEPT_CAPS) {
    // The verdict travels inside the query, and the TRUE returned below only says that the query
    // was answered. Refusing caps is thus an answered query with a FALSE result.
    nmb_query_set_accept_caps_result (query, state->accept_caps);
    return TRUE;
  }
  return nmb_pad_query_default (pad, parent, query);
}

gboolean src_event (NmbPad *pad, NmbObject *, NmbEvent *event)
{
  auto *state = static_cast<SrcState *> (pad->eventdata);
  gboolean ret = TRUE;
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEEK) {
    state->seeks++;
    ret = state->handle_seek;
  }
  // The event is owned here as in the sink's functions, and is dropped whether or not the seek was
  // accepted.
  nmb_event_unref (event);
  return ret;
}

// The buffer belongs to the caller until it is pushed. The flag is left to the caller because the
// monitor expects it on the first buffer of a stream and on the first after a flush.
NmbBuffer *buffer_at (NmbClockTime pts, NmbClockTime duration, bool discont)
{
  NmbBuffer *b = nmb_buffer_new_allocate (nullptr, 4, nullptr);
  NMB_BUFFER_PTS (b) = pts;
  NMB_BUFFER_DURATION (b) = duration;
  if (discont)
    NMB_BUFFER_FLAG_SET (b, NMB_BUFFER_FLAG_DISCONT);
  return b;
}

// A seqnum of 0 keeps the number the new event got by itself. Any other value makes the segment an
// answer to the seek or flush with that number.
NmbEvent *segment_event (guint64 start, guint32 seqnum = 0)
{
  NmbSegment segment;
  nmb_segment_init (&segment, NMB_FORMAT_TIME);
  segment.start = start;
  segment.time = start;
  segment.position = start;
  NmbEvent *e = nmb_event_new_segment (&segment);
  if (seqnum)
    nmb_event_set_seqnum (e, seqnum);
  return e;
}

// Gives the same event back so that creating, numbering and pushing fit in one expression. The
// number has to be set before the push, which gives the event away.
NmbEvent *with_seqnum (NmbEvent *e, guint32 seqnum)
{
  nmb_event_set_seqnum (e, seqnum);
  return e;
}

// A source pad linked to a sink pad, both watched, without elements around them.
class PadMonitorLink : public ValidateFixture {
protected:
  void SetUp () override
  {
    ValidateFixture::SetUp ();
    // A new pad carries a floating reference. Sinking it makes the fixture the owner, and TearDown
    // gives that reference back.
    src = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("src", NMB_PAD_SRC)));
    sink = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("sink", NMB_PAD_SINK)));
    nmb_pad_set_event_function_full (src, src_event, &src_state, nullptr);
    nmb_pad_set_chain_function_full (sink, sink_chain, &sink_state, nullptr);
    if (full_sink_event ())
      nmb_pad_set_event_full_function_full (sink, sink_event_full, &sink_state, nullptr);
    else
      nmb_pad_set_event_function_full (sink, sink_event, &sink_state, nullptr);
    nmb_pad_set_query_function_full (sink, sink_query, &sink_state, nullptr);
    // The monitors save the functions they find on the pads and put wrappers in their place, so
    // the functions above have to be set by now. One set later would replace the wrapper and
    // bypass the monitor.
    src_monitor = nmb_validate_pad_monitor_new (src, runner, nullptr);
    sink_monitor = nmb_validate_pad_monitor_new (sink, runner, nullptr);
    ASSERT_NE (src_monitor, nullptr);
    ASSERT_NE (sink_monitor, nullptr);
    ASSERT_EQ (nmb_pad_link (src, sink), NMB_PAD_LINK_OK);
    // The sink goes active first, so that the source never pushes to a pad that cannot take data.
    // TearDown goes the other way round.
    nmb_pad_set_active (sink, TRUE);
    nmb_pad_set_active (src, TRUE);
  }

  void TearDown () override
  {
    nmb_pad_set_active (src, FALSE);
    nmb_pad_set_active (sink, FALSE);
    nmb_pad_unlink (src, sink);
    // Releasing a monitor writes the saved functions back to its pad, so the pads are released
    // only afterwards.
    g_object_unref (src_monitor);
    g_object_unref (sink_monitor);
    nmb_object_unref (src);
    nmb_object_unref (sink);
    ValidateFixture::TearDown ();
  }

  // Read in SetUp, when the derived object is complete, so an override takes effect. A call from
  // the base constructor would not reach it.
  virtual bool full_sink_event () { return false; }

  // Sends a flushing seek of @flags to @start upstream and answers it as a source does (flush
  // and segment with its seqnum); gives that seqnum, and a copy of the seek in @copy when asked.
  guint32 answered_flushing_seek (NmbSeekFlags flags, gint64 start, NmbEvent **copy = nullptr)
  {
    NmbEvent *seek = nmb_event_new_seek (1.0, NMB_FORMAT_TIME, flags, NMB_SEEK_TYPE_SET, start, NMB_SEEK_TYPE_NONE, -1);
    const guint32 seqnum = nmb_event_get_seqnum (seek);
    // Copied before the push below gives the seek away. The copy keeps the seqnum, which makes it
    // the same seek to a monitor.
    if (copy)
      *copy = nmb_event_copy (seek);
    // Pushed on the sink, an upstream event arrives at src_event. This expects handle_seek to be
    // TRUE, so the helper does not fit a test of refused seeks.
    EXPECT_TRUE (nmb_pad_push_event (sink, seek));
    nmb_pad_push_event (src, with_seqnum (nmb_event_new_flush_start (), seqnum));
    nmb_pad_push_event (src, with_seqnum (nmb_event_new_flush_stop (TRUE), seqnum));
    nmb_pad_push_event (src, segment_event (start, seqnum));
    return seqnum;
  }

  // Stream start, raw video caps and a TIME segment from 0, as a sound source sends them; gives
  // the segment's seqnum, which the stream's EOS carries.
  guint32 start_stream ()
  {
    EXPECT_TRUE (nmb_pad_push_event (src, nmb_event_new_stream_start ("s")));
    NmbCaps *caps = nmb_caps_from_string ("video/x-raw, format=I420, width=2, height=2, framerate=1/1");
    EXPECT_TRUE (nmb_pad_push_event (src, nmb_event_new_caps (caps)));
    nmb_caps_unref (caps);
    NmbEvent *segment = segment_event (0);
    // Read while the event is still owned here; after the push below it may be gone.
    const guint32 seqnum = nmb_event_get_seqnum (segment);
    EXPECT_TRUE (nmb_pad_push_event (src, segment));
    return seqnum;
  }

  // The set drops repeats and order, so it tells which rules were broken and not how often.
  // PadMonitorRepeats counts with times instead.
  static std::set<std::string> issues (NmbValidatePadMonitor *monitor)
  {
    std::set<std::string> out;
    GList *reports = nmb_validate_reporter_get_reports (NMB_VALIDATE_REPORTER (monitor));
    for (GList *l = reports; l; l = l->next)
      out.insert (g_quark_to_string (nmb_validate_report_get_issue_id (static_cast<NmbValidateReport *> (l->data))));
    // The list and a reference to each report in it belong to the caller. The ids were copied into
    // strings above, so nothing returned points into a freed report.
    g_list_free_full (reports, [] (gpointer r) { nmb_validate_report_unref (static_cast<NmbValidateReport *> (r)); });
    return out;
  }

  // An empty string stands for no report as well as for a report without a message. Comparing with
  // the expected text therefore fails too when the issue was never raised.
  static std::string message (NmbValidatePadMonitor *monitor, const char *issue)
  {
    NmbValidateReport *r =
        nmb_validate_reporter_get_report (NMB_VALIDATE_REPORTER (monitor), g_quark_from_string (issue));
    if (!r)
      return "";
    gchar *m = nmb_validate_report_get_message (r);
    std::string out = m ? m : "";
    g_free (m);
    return out;
  }

  NmbPad *src = nullptr;
  NmbPad *sink = nullptr;
  // The pads hold plain pointers to these two states, set without a destroy function. As members
  // they live until after TearDown, when no pad can call back into them.
  SinkState sink_state;
  SrcState src_state;
  NmbValidatePadMonitor *src_monitor = nullptr;
  NmbValidatePadMonitor *sink_monitor = nullptr;
};

using Issues = std::set<std::string>;

TEST_F (PadMonitorLink, SoundStreamRaisesNothing)
{
  // The EOS below has to carry this number; another one would be reported as a wrong EOS seqnum.
  // Only the first buffer needs the DISCONT flag, as the second follows it without a gap: 0 + 1 s
  // = 1 s.
  const guint32 seqnum = start_stream ();
  EXPECT_EQ (nmb_pad_push (src, buffer_at (0, S, true)), NMB_FLOW_OK);
  EXPECT_EQ (nmb_pad_push (src, buffer_at (S, S, false)), NMB_FLOW_OK);
  EXPECT_TRUE (nmb_pad_push_event (src, with_seqnum (nmb_event_new_eos (), seqnum)));
  EXPECT_EQ (sink_state.buffers, 2);
  EXPECT_EQ (issues (src_monitor), Issues{});
  EXPECT_EQ (issues (sink_monitor), Issues{});
}

TEST_F (PadMonitorLink, WrappingKeepsThePadsFunctionsAndTheirData)
{
  EXPECT_EQ (sink->chainfunc, nmb_validate_pad_monitor_chain_func);
  EXPECT_EQ (sink->chaindata, &sink_state);
  EXPECT_EQ (sink->eventfunc, nmb_validate_pad_monitor_sink_event_func);
  EXPECT_EQ (src->eventfunc, nmb_validate_pad_monitor_src_event_func);
  // The source pad gets a get-range wrapper although the fixture sets no such function on it,
  // while the sink has none at all.
  EXPECT_EQ (src->getrangefunc, nmb_validate_pad_monitor_getrange_func);
  EXPECT_EQ (sink->getrangefunc, nullptr);
  EXPECT_STREQ (nmb_validate_reporter_get_name (NMB_VALIDATE_REPORTER (sink_monitor)), "'':sink");

  // Wrapping again through a new monitor is refused: the pad keeps its first monitor, and a buffer
  // passes the wrapper once on its way to the element's own function.
  NmbValidatePadMonitor *again = nmb_validate_pad_monitor_new (sink, runner, nullptr);
  EXPECT_EQ (again, sink_monitor);
  // The second call gave out a reference of its own, which is dropped here. The one the fixture
  // holds stays for TearDown.
  g_object_unref (again);
  EXPECT_EQ (nmb_validate_lookup_monitor (NMB_OBJECT (sink)), NMB_VALIDATE_MONITOR (sink_monitor));
  EXPECT_EQ (sink->chainfunc, nmb_validate_pad_monitor_chain_func);
  EXPECT_EQ (sink->chaindata, &sink_state);
  start_stream ();
  EXPECT_EQ (nmb_pad_push (src, buffer_at (0, S, true)), NMB_FLOW_OK);
  EXPECT_EQ (sink_state.buffers, 1);
}

TEST_F (PadMonitorLink, FirstBufferWithoutDiscontIsReportedOnce)
{
  start_stream ();
  // Stream start, caps and segment are in order, so the absent flag is the only rule broken and
  // the set can be compared exactly.
  nmb_pad_push (src, buffer_at (0, S, false));
  EXPECT_EQ (issues (sink_monitor), Issues{"buffer::missing-discont"});
  EXPECT_EQ (message (sink_monitor, "buffer::missing-discont"), "Buffer is missing a DISCONT flag");
}

TEST_F (PadMonitorLink, BufferBeforeSegmentIsReported)
{
  nmb_pad_push_event (src, nmb_event_new_stream_start ("s"));
  nmb_pad_push (src, buffer_at (0, S, true));
  // Looks for this one id and leaves room for others, as the stream also lacks its caps.
  EXPECT_TRUE (issues (src_monitor).count ("buffer::before-segment"));
  EXPECT_TRUE (issues (sink_monitor).count ("buffer::before-segment"));
  EXPECT_EQ (message (sink_monitor, "buffer::before-segment"), "Received buffer before Segment event");
}

TEST_F (PadMonitorLink, BufferAfterAnEosReturnIsReportedOnBothSides)
{
  start_stream ();
  // The end of stream comes from the flow return alone; no EOS event is sent. The buffer answered
  // with EOS is fine, and the fault is the next one, pushed although upstream had been told to
  // stop.
  sink_state.chain_return = NMB_FLOW_EOS;
  EXPECT_EQ (nmb_pad_push (src, buffer_at (0, S, true)), NMB_FLOW_EOS);
  EXPECT_EQ (issues (sink_monitor), Issues{});
  nmb_pad_push (src, buffer_at (S, S, false));
  EXPECT_EQ (issues (src_monitor), Issues{"buffer::after-eos"});
  EXPECT_EQ (issues (sink_monitor), Issues{"buffer::after-eos"});
  // Upstream reported it first: the runner gets it once.
  EXPECT_EQ (nmb_validate_runner_get_reports_count (runner), 1u);
}

TEST_F (PadMonitorLink, EosBeforeSegmentIsReported)
{
  nmb_pad_push_event (src, nmb_event_new_stream_start ("s"));
  nmb_pad_push_event (src, nmb_event_new_eos ());
  EXPECT_TRUE (issues (sink_monitor).count ("event::eos-without-segment"));
}

TEST_F (PadMonitorLink, InvalidSeqnumIsReported)
{
  start_stream ();
  NmbEvent *gap = nmb_event_new_gap (0, S);
  NMB_EVENT_SEQNUM (gap) = 0; // the framework never hands out 0: a broken element must write it
  nmb_pad_push_event (src, gap);
  EXPECT_TRUE (issues (src_monitor).count ("event::invalid-seqnum"));
  EXPECT_TRUE (issues (sink_monitor).count ("event::invalid-seqnum"));
}

// One way of answering a seek. A delta of 0 repeats the seek's seqnum and any other value plays an
// event that does not belong to it. The segment's time is separate from seek_start so that it can
// miss the requested position. Both issue sets are compared exactly, so an unexpected extra report
// fails the case. The name becomes part of the test's name and has to be unique.
struct SeekCase {
  const char *name;
  NmbSeekFlags flags;
  gint64 seek_start;
  guint32 flush_start_delta, flush_stop_delta, segment_delta, eos_delta; // seqnum offsets from the seek
  guint64 segment_time;
  Issues src, sink;
};

class PadMonitorSeek : public PadMonitorLink, public ::testing::WithParamInterface<SeekCase> {};

TEST_P (PadMonitorSeek, SeqnumsAfterASeekFollowTheSeek)
{
  const SeekCase &c = GetParam ();
  start_stream ();
  // Brings the stream past its first buffer, so the seek meets a running stream and the later
  // DISCONT buffer starts a new stretch.
  nmb_pad_push (src, buffer_at (0, S, true));
  NmbEvent *seek =
      nmb_event_new_seek (1.0, NMB_FORMAT_TIME, c.flags, NMB_SEEK_TYPE_SET, c.seek_start, NMB_SEEK_TYPE_NONE, -1);
  const guint32 seqnum = nmb_event_get_seqnum (seek);
  ASSERT_TRUE (nmb_pad_push_event (sink, seek));
  // Makes sure that the seek reached the source's own function exactly once; the expectations on
  // the answer below mean nothing without it.
  ASSERT_EQ (src_state.seeks, 1);
  if (c.flags & NMB_SEEK_FLAG_FLUSH) {
    nmb_pad_push_event (src, with_seqnum (nmb_event_new_flush_start (), seqnum + c.flush_start_delta));
    nmb_pad_push_event (src, with_seqnum (nmb_event_new_flush_stop (TRUE), seqnum + c.flush_stop_delta));
  }
  // Built by hand and not with segment_event, which would make time equal to start.
  NmbSegment segment;
  nmb_segment_init (&segment, NMB_FORMAT_TIME);
  segment.start = c.seek_start;
  segment.time = c.segment_time;
  segment.position = c.seek_start;
  nmb_pad_push_event (src, with_seqnum (nmb_event_new_segment (&segment), seqnum + c.segment_delta));
  nmb_pad_push (src, buffer_at (c.seek_start, S, true));
  nmb_pad_push_event (src, with_seqnum (nmb_event_new_eos (), seqnum + c.eos_delta));
  EXPECT_EQ (issues (src_monitor), c.src);
  EXPECT_EQ (issues (sink_monitor), c.sink);
}

const NmbSeekFlags FLUSH = NMB_SEEK_FLAG_FLUSH;
// Combining two enumerators gives an integer, which C++ does not convert back to the enumeration
// by itself.
const NmbSeekFlags FLUSH_ACCURATE = static_cast<NmbSeekFlags> (NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_ACCURATE);

// In the segment case the EOS is shifted by the same 7, so it agrees with its segment and only the
// segment is reported. The late accurate answer keeps start at 10 s and sets time to 9 s + 0.5 s,
// so it is time that is held against the seek. Wrong segment and EOS numbers are expected from
// both monitors, wrong flush numbers and the wrong time from the source pad's alone.
INSTANTIATE_TEST_SUITE_P (
    Seeks, PadMonitorSeek,
    ::testing::Values (SeekCase{"flushing_seek_all_matching", FLUSH, 10 * S, 0, 0, 0, 0, 10 * S, {}, {}},
                       SeekCase{"segment_with_other_seqnum",
                                FLUSH,
                                10 * S,
                                0,
                                0,
                                7,
                                7,
                                10 * S,
                                {"event::segment-has-wrong-seqnum"},
                                {"event::segment-has-wrong-seqnum"}},
                       SeekCase{"eos_with_other_seqnum",
                                FLUSH,
                                10 * S,
                                0,
                                0,
                                0,
                                5,
                                10 * S,
                                {"event::eos-has-wrong-seqnum"},
                                {"event::eos-has-wrong-seqnum"}},
                       SeekCase{"flush_start_with_other_seqnum",
                                FLUSH,
                                10 * S,
                                3,
                                0,
                                0,
                                0,
                                10 * S,
                                {"event::flush-start-has-wrong-seqnum"},
                                {}},
                       // The segment does belong to the seek: only the flush-stop is wrong.
                       SeekCase{"flush_stop_with_other_seqnum",
                                FLUSH,
                                10 * S,
                                0,
                                3,
                                0,
                                0,
                                10 * S,
                                {"event::flush-stop-has-wrong-seqnum"},
                                {}},
                       SeekCase{"accurate_seek_answered_at_another_time",
                                FLUSH_ACCURATE,
                                10 * S,
                                0,
                                0,
                                0,
                                0,
                                9 * S + S / 2,
                                {"event::segment-has-wrong-start"},
                                {}},
                       SeekCase{"accurate_seek_answered_exactly", FLUSH_ACCURATE, 10 * S, 0, 0, 0, 0, 10 * S, {}, {}}),
    [] (const ::testing::TestParamInfo<SeekCase> &info) { return std::string (info.param.name); });

// Seeks of both kinds in a row: the segment of the non-flushing seek belongs to a seek the pad
// sent, not to a stale flush, and so does the EOS after it.
TEST_F (PadMonitorLink, NonFlushingSeekAfterAFlushingOneIsAnsweredByItsOwnSegment)
{
  start_stream ();
  answered_flushing_seek (NMB_SEEK_FLAG_FLUSH, 2 * S);
  nmb_pad_push (src, buffer_at (2 * S, S, true));

  NmbEvent *plain =
      nmb_event_new_seek (1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_NONE, NMB_SEEK_TYPE_SET, 5 * S, NMB_SEEK_TYPE_NONE, -1);
  const guint32 second = nmb_event_get_seqnum (plain);
  ASSERT_TRUE (nmb_pad_push_event (sink, plain));
  // No flush comes before this segment. Its number has to be matched with the second seek, not
  // with the flush of the first, whose number was the last one seen on a flush.
  nmb_pad_push_event (src, segment_event (5 * S, second));
  nmb_pad_push (src, buffer_at (5 * S, S, true));
  nmb_pad_push_event (src, with_seqnum (nmb_event_new_eos (), second));
  EXPECT_EQ (issues (src_monitor), Issues{});
  EXPECT_EQ (issues (sink_monitor), Issues{});
}

// With several sinks each sends its copy of a seek; a copy reaching the source pad after the
// seek's flush and segment passed is answered already: it is not waited for as a seek of its own.
TEST_F (PadMonitorLink, LateCopyOfAnAnsweredSeekLeavesNoRecord)
{
  start_stream ();
  NmbEvent *copy = nullptr;
  const guint32 seqnum = answered_flushing_seek (NMB_SEEK_FLAG_FLUSH, 2 * S, &copy);
  // The test depends on this: with a number of its own the copy would be a new seek, and a second
  // record would be right.
  ASSERT_EQ (nmb_event_get_seqnum (copy), seqnum);
  ASSERT_TRUE (nmb_pad_push_event (sink, copy));
  // The one record is that of the answered seek, which stays in the list. The late copy adds none.
  EXPECT_EQ (g_list_length (src_monitor->seek_records), 1u);
  EXPECT_EQ (issues (src_monitor), Issues{});
}

TEST_F (PadMonitorLink, AccurateSeekStartIsComparedOnlyOnTheFirstSegmentAnsweringIt)
{
  start_stream ();
  const guint32 seqnum = answered_flushing_seek (FLUSH_ACCURATE, 10 * S);
  EXPECT_EQ (issues (src_monitor), Issues{});
  // A later segment of the same seek (an update) may start elsewhere.
  nmb_pad_push_event (src, segment_event (12 * S, seqnum));
  EXPECT_EQ (issues (src_monitor), Issues{});
}

TEST_F (PadMonitorLink, SecondFlushStartBeforeFlushStopIsUnexpected)
{
  start_stream ();
  nmb_pad_push_event (src, nmb_event_new_flush_start ());
  // No seek is under way, so the seqnums of these flushes are not compared with anything. Only the
  // order of the events is at fault.
  nmb_pad_push_event (src, nmb_event_new_flush_start ());
  EXPECT_EQ (issues (src_monitor), Issues{"event::flush-start-unexpected"});
  EXPECT_EQ (message (src_monitor, "event::flush-start-unexpected"),
             "Received flush-start from when flush-stop was expected");
}

TEST_F (PadMonitorLink, FlushStopWithoutFlushStartIsUnexpected)
{
  start_stream ();
  nmb_pad_push_event (src, nmb_event_new_flush_stop (TRUE));
  EXPECT_TRUE (issues (src_monitor).count ("event::flush-stop-unexpected"));
}

TEST_F (PadMonitorLink, FlushBringsBackTheDiscontAndSegmentExpectations)
{
  start_stream ();
  nmb_pad_push (src, buffer_at (0, S, true));
  nmb_pad_push_event (src, nmb_event_new_flush_start ());
  NmbEvent *stop = nmb_event_new_flush_stop (TRUE);
  // The segment after the flush takes the number of the flush-stop, which has to be read before
  // the push gives the event away.
  const guint32 seqnum = nmb_event_get_seqnum (stop);
  nmb_pad_push_event (src, stop);
  EXPECT_EQ (issues (sink_monitor), Issues{});
  nmb_pad_push_event (src, segment_event (0, seqnum));
  // The flag would not be needed on a following buffer. The flush makes this a first buffer again,
  // and the new segment meets the other expectation, so one issue is left.
  nmb_pad_push (src, buffer_at (0, S, false));
  EXPECT_EQ (issues (sink_monitor), Issues{"buffer::missing-discont"});
}

TEST_F (PadMonitorLink, RefusedSeekLeavesNoRecord)
{
  src_state.handle_seek = FALSE;
  start_stream ();
  NmbEvent *seek =
      nmb_event_new_seek (1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_SET, 0, NMB_SEEK_TYPE_NONE, -1);
  EXPECT_FALSE (nmb_pad_push_event (sink, seek));
  // A record left behind would make the monitor wait for a flush and a segment that a refused seek
  // never brings.
  EXPECT_EQ (src_monitor->seek_records, nullptr);
  // So a later flush with any seqnum is no seek's flush.
  nmb_pad_push_event (src, nmb_event_new_flush_start ());
  EXPECT_EQ (issues (src_monitor), Issues{});
}

TEST_F (PadMonitorLink, IdenticalCapsTwiceOnASinkPadIsADuplicate)
{
  start_stream ();
  NmbCaps *caps = nmb_caps_from_string ("video/x-raw, format=I420, width=2, height=2, framerate=1/1");
  NmbEvent *again = nmb_event_new_caps (caps);
  // Sent straight to the sink, so the event does not pass the source pad and its monitor has
  // nothing to report. The caps are a new object with the same content, so comparing pointers
  // would miss the duplicate.
  EXPECT_EQ (nmb_pad_send_event (sink, again), TRUE);
  nmb_caps_unref (caps);
  EXPECT_EQ (issues (sink_monitor), Issues{"event::caps-duplicate"});
  EXPECT_EQ (issues (src_monitor), Issues{});
}

TEST_F (PadMonitorLink, IncompleteRawCapsAreReportedOnBothPads)
{
  // Format, layout, rate and channels are given, but with six channels raw audio also has to tell
  // which channel is which, and there is no channel-mask.
  NmbCaps *caps = nmb_caps_from_string ("audio/x-raw, format=S16LE, layout=interleaved, rate=48000, channels=6");
  nmb_pad_push_event (src, nmb_event_new_stream_start ("s"));
  nmb_pad_push_event (src, nmb_event_new_caps (caps));
  nmb_caps_unref (caps);
  EXPECT_EQ (issues (src_monitor), Issues{"caps::is-missing-field"});
  EXPECT_EQ (issues (sink_monitor), Issues{"caps::is-missing-field"});
}

TEST_F (PadMonitorLink, CapsFlagsFollowTheLastAcceptedCaps)
{
  start_stream ();
  EXPECT_TRUE (sink_monitor->caps_video);
  EXPECT_TRUE (sink_monitor->caps_raw);
  EXPECT_FALSE (sink_monitor->caps_audio);
  // Refused caps change nothing.
  sink_state.accept_caps = FALSE;
  NmbCaps *audio = nmb_caps_from_string ("audio/x-raw, format=S16LE, layout=interleaved, rate=8000, channels=1");
  // The sink is asked first and refuses, so the push fails. The flags must go on describing the
  // video caps that are still in force.
  EXPECT_FALSE (nmb_pad_push_event (src, nmb_event_new_caps (audio)));
  EXPECT_TRUE (sink_monitor->caps_video);
  ASSERT_NE (sink_monitor->refused_caps, nullptr);
  EXPECT_TRUE (nmb_caps_is_equal (sink_monitor->refused_caps, audio));
  // Remembered until the pad accepts again.
  sink_state.accept_caps = TRUE;
  // An accept-caps query alone clears the remembered refusal; no caps event has to follow.
  EXPECT_TRUE (nmb_pad_query_accept_caps (sink, audio));
  EXPECT_EQ (sink_monitor->refused_caps, nullptr);
  nmb_caps_unref (audio);
}

TEST_F (PadMonitorLink, CapsQueryRemembersFilterAndResult)
{
  NmbCaps *filter = nmb_caps_from_string ("video/x-raw");
  // Asked through the source's peer, so the query runs into the sink's wrapper and from there to
  // the default handling in sink_query. The result belongs to the caller and is dropped below.
  NmbCaps *result = nmb_pad_peer_query_caps (src, filter);
  ASSERT_NE (result, nullptr);
  ASSERT_NE (sink_monitor->caps_query_filter, nullptr);
  EXPECT_TRUE (nmb_caps_is_equal (sink_monitor->caps_query_filter, filter));
  ASSERT_NE (sink_monitor->caps_query_result, nullptr);
  EXPECT_TRUE (nmb_caps_is_equal (sink_monitor->caps_query_result, result));
  nmb_caps_unref (result);
  nmb_caps_unref (filter);
}

TEST_F (PadMonitorLink, DeactivationResetsTheStream)
{
  start_stream ();
  nmb_pad_push (src, buffer_at (0, S, true));
  // Only the sink is deactivated, after a segment and a buffer went through it. Its monitor has to
  // be back at the start: no segment, waiting for a first buffer, and 0 for no EOS seqnum to
  // compare with.
  nmb_pad_set_active (sink, FALSE);
  EXPECT_FALSE (sink_monitor->segment_received);
  EXPECT_TRUE (sink_monitor->awaiting_first_buffer);
  EXPECT_EQ (sink_monitor->eos_seqnum_expected, 0u);
  // Leaves both pads active, as TearDown expects to find them.
  nmb_pad_set_active (sink, TRUE);
}

class PadMonitorFullEvent : public PadMonitorLink {
protected:
  bool full_sink_event () override { return true; }
};

TEST_F (PadMonitorFullEvent, FlowReturnsOfAFullEventFunctionPassThrough)
{
  EXPECT_EQ (sink->eventfullfunc, nmb_validate_pad_monitor_sink_event_full_func);
  EXPECT_EQ (sink->eventdata, &sink_state);
  start_stream ();
  // Sending an event gives only a boolean, so the FLUSHING of sink_event_full shows up as FALSE.
  EXPECT_EQ (nmb_pad_send_event (sink, nmb_event_new_gap (0, S)), FALSE);
  EXPECT_EQ (nmb_pad_send_event (sink, nmb_event_new_gap (0, S)), FALSE);
  NmbEvent *gap = nmb_event_new_gap (0, S);
  // The function called below uses up one reference. The extra one keeps the event alive across
  // the call and is dropped at the end.
  nmb_event_ref (gap);
  // Through the full wrapper directly: the element's own return value, not a boolean.
  EXPECT_EQ (nmb_validate_pad_monitor_sink_event_full_func (sink, nullptr, gap), NMB_FLOW_FLUSHING);
  nmb_event_unref (gap);
}

class PadMonitorLevels : public PadMonitorLink {
protected:
  std::map<std::string, std::string> environment () override
  {
    // The entry names one reporter and its level. The sink monitor is called '':sink, and since
    // the colon separates name and level here, the one in the name is written as two underscores.
    return {{"NMB_VALIDATE", "print_issues"}, {"NMB_VALIDATE_REPORTING_DETAILS", "''__sink:none"}};
  }
};

TEST_F (PadMonitorLevels, MonitorWithLevelNoneDropsItsReports)
{
  nmb_pad_push_event (src, nmb_event_new_stream_start ("s"));
  nmb_pad_push_event (src, nmb_event_new_eos ());
  // Both pads see the same EOS without a segment. The source's report shows that the rule was
  // broken, so the empty set comes from the level and not from a check that was skipped.
  EXPECT_EQ (issues (sink_monitor), Issues{});
  EXPECT_TRUE (issues (src_monitor).count ("event::eos-without-segment"));
}

// With every repeat kept, how often each rule was broken.
class PadMonitorRepeats : public PadMonitorLink {
protected:
  std::map<std::string, std::string> environment () override
  {
    // The level decides whether repeats of an issue are kept with its first report. Without them
    // times could not tell one breach from several.
    return {{"NMB_VALIDATE", "print_issues"}, {"NMB_VALIDATE_REPORTING_DETAILS", "all"}};
  }
  static guint times (NmbValidatePadMonitor *monitor, const char *issue)
  {
    NmbValidateReport *r =
        nmb_validate_reporter_get_report (NMB_VALIDATE_REPORTER (monitor), g_quark_from_string (issue));
    // The first report is not in its own list of repeats, hence the 1 added. Two breaches give one
    // report with one repeat, so 2, and no report gives 0.
    return r ? 1 + g_list_length (r->repeated_reports) : 0;
  }
};

TEST_F (PadMonitorRepeats, FirstBufferRulesAreCheckedOncePerFlush)
{
  nmb_pad_push_event (src, nmb_event_new_stream_start ("s"));
  nmb_pad_push (src, buffer_at (0, S, false));
  // This buffer has no segment either, yet neither count goes up, because the rules apply to the
  // first buffer only.
  nmb_pad_push (src, buffer_at (S, S, false));
  EXPECT_EQ (times (sink_monitor, "buffer::before-segment"), 1u);
  EXPECT_EQ (times (sink_monitor, "buffer::missing-discont"), 1u);
  // The flush makes the next buffer a first one again. Four buffers in two stretches thus give a
  // count of two for each rule.
  nmb_pad_push_event (src, nmb_event_new_flush_start ());
  nmb_pad_push_event (src, nmb_event_new_flush_stop (TRUE));
  nmb_pad_push (src, buffer_at (0, S, false));
  nmb_pad_push (src, buffer_at (S, S, false));
  EXPECT_EQ (times (sink_monitor, "buffer::before-segment"), 2u);
  EXPECT_EQ (times (sink_monitor, "buffer::missing-discont"), 2u);
}

// What an attached override was handed, by handler.
struct OverrideCalls {
  // Calls are kept in the order they came in, so a test can check that the source pad's monitor
  // was served before the sink's.
  std::map<std::string, std::vector<NmbValidateMonitor *>> seen;
};
// The handlers are lambdas without captures and get no data argument, so they find the running
// test's record through this pointer. It has to be set before an override can be called.
OverrideCalls *override_calls = nullptr;

void record (const char *what, NmbValidateMonitor *monitor)
{
  override_calls->seen[what].push_back (monitor);
}

TEST_F (PadMonitorLink, AttachedOverridesSeeWhatPassesEachPad)
{
  OverrideCalls calls;
  override_calls = &calls;
  NmbValidateOverride *override = nmb_validate_override_new ();
  nmb_validate_override_set_buffer_handler (
      override, [] (NmbValidateOverride *, NmbValidateMonitor *m, NmbBuffer *) { record ("buffer", m); });
  nmb_validate_override_set_buffer_probe_handler (
      override, [] (NmbValidateOverride *, NmbValidateMonitor *m, NmbBuffer *) { record ("buffer-probe", m); });
  nmb_validate_override_set_event_handler (override, [] (NmbValidateOverride *, NmbValidateMonitor *m, NmbEvent *e) {
    // Stream start, caps and segment pass the same handler. Keeping the EOS alone gives one entry
    // for each pad.
    if (NMB_EVENT_TYPE (e) == NMB_EVENT_EOS)
      record ("eos", m);
  });
  nmb_validate_override_set_setcaps_handler (
      override, [] (NmbValidateOverride *, NmbValidateMonitor *m, NmbCaps *) { record ("setcaps", m); });
  nmb_validate_override_set_query_handler (override, [] (NmbValidateOverride *, NmbValidateMonitor *m, NmbQuery *q) {
    if (NMB_QUERY_TYPE (q) == NMB_QUERY_CAPS)
      record ("caps-query", m);
  });
  NmbValidateMonitor *src_m = NMB_VALIDATE_MONITOR (src_monitor);
  NmbValidateMonitor *sink_m = NMB_VALIDATE_MONITOR (sink_monitor);
  // The same override goes on both monitors, so the monitor argument is what tells the two pads
  // apart in the record.
  nmb_validate_monitor_attach_override (src_m, override);
  nmb_validate_monitor_attach_override (sink_m, override);

  const guint32 seqnum = start_stream ();
  nmb_pad_push (src, buffer_at (0, S, true));
  nmb_pad_push_event (src, with_seqnum (nmb_event_new_eos (), seqnum));
  NmbCaps *any = nmb_pad_peer_query_caps (src, nullptr);
  nmb_caps_unref (any);

  using Seen = std::vector<NmbValidateMonitor *>;
  // One buffer makes one entry under each name: the sink's monitor calls the buffer handler and
  // the source's monitor calls the probe handler.
  EXPECT_EQ (calls.seen["buffer"], Seen{sink_m});
  EXPECT_EQ (calls.seen["buffer-probe"], Seen{src_m});
  EXPECT_EQ (calls.seen["eos"], (Seen{src_m, sink_m}));
  EXPECT_EQ (calls.seen["setcaps"], (Seen{src_m, sink_m}));
  // The peer query starts at the sink, so the source's monitor never sees it.
  EXPECT_EQ (calls.seen["caps-query"], Seen{sink_m});
  // The record is a local of this test, so the pointer is cleared before it goes out of scope.
  override_calls = nullptr;
  g_object_unref (override);
}

TEST_F (ValidateFixture, ReleasedMonitorGivesThePadItsFunctionsBack)
{
  SinkState state;
  NmbPad *src = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("src", NMB_PAD_SRC)));
  NmbPad *sink = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("sink", NMB_PAD_SINK)));
  nmb_pad_set_chain_function_full (sink, sink_chain, &state, nullptr);
  nmb_pad_set_event_function_full (sink, sink_event, &state, nullptr);
  NmbValidatePadMonitor *monitor = nmb_validate_pad_monitor_new (sink, runner, nullptr);
  ASSERT_EQ (sink->chainfunc, nmb_validate_pad_monitor_chain_func);
  // A second monitor for the same pad is the first one again and unwraps nothing when released.
  NmbValidatePadMonitor *again = nmb_validate_pad_monitor_new (sink, runner, nullptr);
  EXPECT_EQ (again, monitor);
  g_object_unref (again);
  // This drops the last reference, which is when the saved functions and their data go back to the
  // pad.
  g_object_unref (monitor);

  EXPECT_EQ (sink->chainfunc, sink_chain);
  EXPECT_EQ (sink->chaindata, &state);
  EXPECT_EQ (sink->eventfunc, sink_event);
  EXPECT_EQ (sink->queryfunc, nullptr);
  EXPECT_EQ (nmb_validate_lookup_monitor (NMB_OBJECT (sink)), nullptr);
  // The pad goes on working without its monitor.
  ASSERT_EQ (nmb_pad_link (src, sink), NMB_PAD_LINK_OK);
  nmb_pad_set_active (sink, TRUE);
  nmb_pad_set_active (src, TRUE);
  nmb_pad_push_event (src, nmb_event_new_stream_start ("s"));
  // No segment was sent, which the monitor would have reported. The pad's own function does not
  // mind, and the buffer is counted through the restored data pointer.
  EXPECT_EQ (nmb_pad_push (src, buffer_at (0, S, true)), NMB_FLOW_OK);
  EXPECT_EQ (state.buffers, 1);
  // The stream start is certain to have arrived; the framework may send the sink other events too,
  // so only a lower bound is checked.
  EXPECT_GE (state.events, 1);
  nmb_pad_set_active (src, FALSE);
  nmb_pad_set_active (sink, FALSE);
  nmb_object_unref (src);
  nmb_object_unref (sink);
}

// Wrappers remember per thread which monitor a pad has: a pad's monitor released and a new one
// put on the pad, the same thread's next buffer goes to the new one (the old one is freed).
TEST_F (ValidateFixture, MonitorPutOnAPadAgainGetsItsBuffers)
{
  SinkState state;
  NmbPad *src = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("src", NMB_PAD_SRC)));
  NmbPad *sink = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("sink", NMB_PAD_SINK)));
  nmb_pad_set_chain_function_full (sink, sink_chain, &state, nullptr);
  nmb_pad_set_event_function_full (sink, sink_event, &state, nullptr);
  ASSERT_EQ (nmb_pad_link (src, sink), NMB_PAD_LINK_OK);
  nmb_pad_set_active (sink, TRUE);
  nmb_pad_set_active (src, TRUE);
  nmb_pad_push_event (src, nmb_event_new_stream_start ("s"));
  // True if the monitor holds a report of this issue. It takes the monitor as an argument because
  // three of them are compared here.
  const auto reported = [] (NmbValidatePadMonitor *m, const char *issue) {
    return nmb_validate_reporter_get_report (NMB_VALIDATE_REPORTER (m), g_quark_from_string (issue)) != nullptr;
  };

  // Put on a pad that is already linked and active, after the stream start has passed, so the
  // monitor joins in mid-stream.
  NmbValidatePadMonitor *first = nmb_validate_pad_monitor_new (sink, runner, nullptr);
  // Makes this thread remember the first monitor for the pad, which is the state the rest of the
  // test needs.
  EXPECT_EQ (nmb_pad_push (src, buffer_at (0, S, true)), NMB_FLOW_OK);
  EXPECT_TRUE (reported (first, "buffer::before-segment"));
  g_object_unref (first);
  // The allocator hands the freed monitor's memory to the next monitor made: a decoy on another
  // pad takes it, so a wrapper still holding the old pointer would feed the decoy.
  NmbPad *other = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("other", NMB_PAD_SINK)));
  NmbValidatePadMonitor *decoy = nmb_validate_pad_monitor_new (other, runner, nullptr);

  NmbValidatePadMonitor *second = nmb_validate_pad_monitor_new (sink, runner, nullptr);
  ASSERT_EQ (sink->chainfunc, nmb_validate_pad_monitor_chain_func);
  // For the first monitor this would be a second buffer, which needs no DISCONT flag. For the new
  // one it is the first, so the report proves who received it.
  EXPECT_EQ (nmb_pad_push (src, buffer_at (S, S, false)), NMB_FLOW_OK);
  EXPECT_TRUE (reported (second, "buffer::missing-discont"));
  EXPECT_TRUE (reported (second, "buffer::before-segment"));
  EXPECT_EQ (state.buffers, 2);
  // No data ever goes to the decoy's pad, so a report here could only come through a pointer to
  // the old monitor.
  EXPECT_FALSE (reported (decoy, "buffer::missing-discont"));
  g_object_unref (second);
  g_object_unref (decoy);
  nmb_object_unref (other);

  nmb_pad_set_active (src, FALSE);
  nmb_pad_set_active (sink, FALSE);
  nmb_object_unref (src);
  nmb_object_unref (sink);
}

// Get-range from the puller's task thread, and from elsewhere.
NmbFlowReturn src_getrange (NmbPad *, NmbObject *, guint64, guint, NmbBuffer **buffer)
{
  *buffer = nmb_buffer_new_allocate (nullptr, 1, nullptr);
  return NMB_FLOW_OK;
}

// Written by the task's thread and read by the test's thread, hence the atomics.
struct PullState {
  std::atomic<int> pulls{0};
  std::atomic<NmbFlowReturn> last{NMB_FLOW_OK};
};

void pull_loop (gpointer data)
{
  auto *pad = static_cast<NmbPad *> (data);
  // The loop's only argument is the pad, so the state comes along as data on the pad object. It is
  // used without a null check and must be attached before the task starts.
  auto *state = static_cast<PullState *> (g_object_get_data (G_OBJECT (pad), "pull-state"));
  // The task calls this function again and again until it is stopped. Only the first round pulls;
  // later rounds just sleep, so the report count stays still while the test looks at it.
  if (state->pulls.load () < 1) {
    NmbBuffer *b = nullptr;
    state->last = nmb_pad_pull_range (pad, 0, 1, &b);
    if (b)
      nmb_buffer_unref (b);
    // Raised after the result is stored, so a test that sees 1 also sees the final flow return.
    state->pulls++;
  }
  g_usleep (1000);
}

TEST_F (ValidateFixture, PullFromTheTaskThreadIsFineFromAnotherThreadIsReported)
{
  NmbPad *src = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("src", NMB_PAD_SRC)));
  NmbPad *sink = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("sink", NMB_PAD_SINK)));
  // Set before the monitor is made, so that the wrapper has a function to call.
  nmb_pad_set_getrange_function (src, src_getrange);
  NmbValidatePadMonitor *monitor = nmb_validate_pad_monitor_new (src, runner, nullptr);
  ASSERT_EQ (nmb_pad_link (src, sink), NMB_PAD_LINK_OK);
  ASSERT_TRUE (nmb_pad_activate_mode (sink, NMB_PAD_MODE_PULL, TRUE));
  PullState state;
  g_object_set_data (G_OBJECT (sink), "pull-state", &state);
  ASSERT_TRUE (nmb_pad_start_task (sink, pull_loop, sink, nullptr));
  // Waits in steps of 1 ms for at most 5000 rounds, about five seconds, so a task that never pulls
  // fails the assertion below and does not hang the test.
  for (int i = 0; i < 5000 && state.pulls.load () < 1; i++)
    g_usleep (1000);
  ASSERT_EQ (state.pulls.load (), 1);
  EXPECT_EQ (state.last.load (), NMB_FLOW_OK);
  EXPECT_EQ (nmb_validate_reporter_get_reports_count (NMB_VALIDATE_REPORTER (monitor)), 0);

  NmbBuffer *b = nullptr;
  // The task is still running, so the sink has a thread of its own and this one is not it. The
  // monitor reports the pull but lets it through.
  EXPECT_EQ (nmb_pad_pull_range (sink, 0, 1, &b), NMB_FLOW_OK); // still the saved function's result
  if (b)
    nmb_buffer_unref (b);
  EXPECT_NE (nmb_validate_reporter_get_report (NMB_VALIDATE_REPORTER (monitor),
                                               g_quark_from_string ("threading::pull-range-from-wrong-thread")),
             nullptr);
  // Waits for the loop to end. The loop uses the local state, which must not go out of scope
  // before that.
  nmb_pad_stop_task (sink);
  nmb_pad_activate_mode (sink, NMB_PAD_MODE_PULL, FALSE);
  g_object_unref (monitor);
  nmb_object_unref (src);
  nmb_object_unref (sink);
}

} // namespace
