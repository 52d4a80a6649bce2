// The pipeline monitor: bus messages turned into reports and printed lines, buffering sent to
// the report server, the position timer, stream collections, the scenario names of
// NMB_VALIDATE_SCENARIO and the not-negotiated diagnosis.
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <nmb/nmb.h>
#include <nmb/validate/monitor/pipeline-monitor-negotiation.h>
#include <nmb/validate/scenario/pipeline-monitor-scenario.h>
#include <nmb/validate/pipeline-monitor.h>
#include <nmb/validate/server-link.h>

#include <map>
#include <string>
#include <vector>

#include "helpers/monitor-fixture.h"
#include "helpers/report-server.h"

// Builds small pipelines, attaches a monitor to them and puts hand-made messages on the bus, then
// compares the reports, the captured stdout and the monitor's own fields with exact expected
// values. The shared fixture launches and names the pipeline before it creates the monitor,
// because names show up in the printed text. Tables of cases drive the parameterized tests, where
// a row holds the input and the expected outcome. The scenario name matching and the negotiation
// texts are called directly, without a pipeline, and two further tests check them again through a
// real one. Ownership is manual throughout: objects a test creates or looks up are released by it,
// while posted messages belong to the bus.
G_DEFINE_AUTOPTR_CLEANUP_FUNC (NmbElement, nmb_object_unref)

// A sink that answers it is 2 s into a stream of 1 s.
G_DECLARE_FINAL_TYPE (OverrunSink, overrun_sink, TEST, OVERRUN_SINK, NmbElement)
struct _OverrunSink {
  NmbElement parent;
};
// Besides the type functions this generates overrun_sink_parent_class, which the query handler
// falls back on.
G_DEFINE_TYPE (OverrunSink, overrun_sink, NMB_TYPE_ELEMENT)
static gboolean overrun_sink_query (NmbElement *element, NmbQuery *query)
{
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_POSITION:
      // The position lies beyond the duration answered below on purpose: 2 s against 1 s is what
      // makes PositionAtEos expect a position-superior-duration report.
      nmb_query_set_position (query, NMB_FORMAT_TIME, 2 * NMB_SECOND);
      return TRUE;
    case NMB_QUERY_DURATION:
      nmb_query_set_duration (query, NMB_FORMAT_TIME, 1 * NMB_SECOND);
      return TRUE;
    default:
      // Anything but position and duration keeps the inherited answer, so these two values are the
      // sole difference from a plain element.
      return NMB_ELEMENT_CLASS (overrun_sink_parent_class)->query (element, query);
  }
}
static void overrun_sink_class_init (OverrunSinkClass *klass)
{
  NMB_ELEMENT_CLASS (klass)->query = overrun_sink_query;
}
static void overrun_sink_init (OverrunSink *sink)
{
  // The element adds no pads, so nothing but this flag tells its bin that it is a sink.
  NMB_OBJECT_FLAG_SET (sink, NMB_ELEMENT_FLAG_SINK);
}

namespace {

// The message is taken literally, so a percent sign in it is not a format. The caller owns the
// error and frees it after posting.
GError *make_error (GQuark domain, gint code, const char *message)
{
  return g_error_new_literal (domain, code, message);
}

} // namespace

class PipelineMonitor : public MonitorFixture {
protected:
  // An override replaces the whole map and does not add to it, so a derived fixture has to repeat
  // the entries it still needs, as FailOnMissingPlugin does.
  std::map<std::string, std::string> environment () override
  {
    return {{"NMB_VALIDATE", "print_issues"}, {"NMB_VALIDATE_REPORTING_DETAILS", "all"}};
  }

  // The order matters: the base fixture comes first, then the pipeline, then its name, then the
  // monitor. The element names "src", "id" and "sink" are what the tests pass to child(), and
  // "top" appears in printed paths such as "/top/sink".
  void SetUp () override
  {
    MonitorFixture::SetUp ();
    launch ("fakesrc name=src ! identity name=id ! fakesink name=sink");
    nmb_object_set_name (NMB_OBJECT (pipeline), "top");
    monitor_pipeline ();
    // A fatal failure here keeps the test body from running, so pm() can cast without checking
    // again.
    ASSERT_TRUE (NMB_IS_VALIDATE_PIPELINE_MONITOR (monitor));
  }

  // Not to be used once a test has released the monitor and set the pointer to null.
  NmbValidatePipelineMonitor *pm () { return NMB_VALIDATE_PIPELINE_MONITOR (monitor); }

  // Posts @message from @source (default: the element "src") and answers what was printed.
  std::string post (NmbMessage *message)
  {
    // This reference is the function's own and is dropped below; the message is not released here
    // because posting hands it to the bus.
    NmbBus *bus = nmb_element_get_bus (pipeline);
    ::testing::internal::CaptureStdout ();
    // No main loop runs between the two capture calls, so what is answered is just what gets
    // printed while the message is being posted. GoogleTest allows one stdout capture at a time,
    // so post() must not be called inside another one.
    nmb_bus_post (bus, message);
    std::string printed = ::testing::internal::GetCapturedStdout ();
    nmb_object_unref (bus);
    return printed;
  }

  // Looks the element up on first use and keeps that one reference in src_. Callers borrow the
  // pointer and must not unref it.
  NmbObject *src ()
  {
    if (!src_)
      src_ = child ("src");
    return NMB_OBJECT (src_);
  }

  void TearDown () override
  {
    if (src_)
      nmb_object_unref (src_);
    // BufferingToServer calls TearDown() by hand and GoogleTest calls it again afterwards; the
    // reset keeps the second run from dropping the same reference twice.
    src_ = nullptr;
    MonitorFixture::TearDown ();
  }

  NmbElement *src_ = nullptr;
};

// Which report an error message on the bus becomes.
struct ErrorCase {
  const char *name;
  // A function rather than a value, since quarks are assigned at run time; the test calls it when
  // the case runs, not while the static table is built.
  GQuark (*domain) ();
  gint code;
  // With 1 the message is posted with null details, not with a structure that holds 1.
  gint flow_return; // "flow-return" detail, 1 for none
  const char *issue;
};

// The rows pin down when an error counts as a negotiation failure: a FORMAT stream error does even
// without details, a FAILED one needs the not-negotiated flow value, and a DECODE one stays a
// plain bus error although it carries that same flow value.
const ErrorCase kErrorCases[] = {
    {"FormatIsNotNegotiatedWithoutDetails", nmb_stream_error_quark, NMB_STREAM_ERROR_FORMAT, 1,
     "runtime::not-negotiated"},
    {"FailedWithNotNegotiatedFlow", nmb_stream_error_quark, NMB_STREAM_ERROR_FAILED, NMB_FLOW_NOT_NEGOTIATED,
     "runtime::not-negotiated"},
    {"FailedWithOtherFlow", nmb_stream_error_quark, NMB_STREAM_ERROR_FAILED, NMB_FLOW_ERROR, "runtime::error-on-bus"},
    {"FailedWithoutDetails", nmb_stream_error_quark, NMB_STREAM_ERROR_FAILED, 1, "runtime::error-on-bus"},
    {"DecodeError", nmb_stream_error_quark, NMB_STREAM_ERROR_DECODE, NMB_FLOW_NOT_NEGOTIATED, "runtime::error-on-bus"},
    {"CoreError", nmb_core_error_quark, NMB_CORE_ERROR_STATE_CHANGE, 1, "runtime::error-on-bus"},
};

// The parameter comes in through WithParamInterface because the fixture already derives from the
// GoogleTest base class, which must not be inherited twice.
class BusErrors : public PipelineMonitor, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P (BusErrors, BecomeTheirReportAndMarkTheError)
{
  const ErrorCase &c = GetParam ();
  GError *error = make_error (c.domain (), c.code, "it broke");
  NmbStructure *details =
      c.flow_return == 1 ? nullptr : nmb_structure_new ("details", "flow-return", G_TYPE_INT, c.flow_return, nullptr);
  post (nmb_message_new_error_with_details (src (), error, "debug text", details));
  g_error_free (error);

  // The whole list is compared, so a case also fails when the message produces a second report
  // next to the expected one.
  EXPECT_EQ (issues (), std::vector<std::string>{c.issue});
  std::string message = report_message (c.issue);
  // Calling rfind with position 0 tests for a prefix. The rest is left open because the first kind
  // goes on with a diagnosis and the second with text after the bracket that this test does not
  // fix.
  if (g_str_equal (c.issue, "runtime::not-negotiated"))
    EXPECT_EQ (message.rfind ("Error message posted by: src", 0), 0u) << message;
  else
    EXPECT_EQ (message.rfind ("Got error: it broke -- Debug message: debug text (", 0), 0u) << message;
  // The flag is expected for both kinds of report, so it follows from the error message itself and
  // not from how it was classified.
  EXPECT_TRUE (pm ()->got_error);
}

// The lambda turns the row's name into the test's suffix, as in
// Kinds/BusErrors.BecomeTheirReportAndMarkTheError/DecodeError. Names must therefore be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P (Kinds, BusErrors, ::testing::ValuesIn (kErrorCases),
                          [] (const auto &info) { return std::string (info.param.name); });

TEST_F (PipelineMonitor, GotErrorIsClearedWhenThePipelineGoesBelowPaused)
{
  // The pipeline has to be up first; otherwise the later step to READY would not be a change from
  // PAUSED downwards and nothing would clear the flag.
  ASSERT_NE (set_state_and_wait (NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  GError *error = make_error (NMB_CORE_ERROR, NMB_CORE_ERROR_FAILED, "boom");
  post (nmb_message_new_error (src (), error, nullptr));
  g_error_free (error);
  EXPECT_TRUE (pm ()->got_error);
  set_state_and_wait (NMB_STATE_READY);
  EXPECT_FALSE (pm ()->got_error);
}

TEST_F (PipelineMonitor, WarningBecomesWarningOnBus)
{
  GError *error = make_error (NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_NOT_FOUND, "not there");
  post (nmb_message_new_warning (src (), error, "looked hard"));
  g_error_free (error);
  EXPECT_EQ (issues (), std::vector<std::string>{"runtime::warning-on-bus"});
  EXPECT_EQ (report_message ("runtime::warning-on-bus"), "Got warning: not there -- Debug message: looked hard");
  // Unlike an error, a warning leaves the flag alone.
  EXPECT_FALSE (pm ()->got_error);
}

// By default a missing plugin does not count as an issue: a skip line in TAP form is printed, made
// of the error and its debug text, and no report is created.
TEST_F (PipelineMonitor, MissingPluginSkipsTheTestByDefault)
{
  GError *error = make_error (NMB_CORE_ERROR, NMB_CORE_ERROR_MISSING_PLUGIN, "no decoder");
  std::string printed = post (nmb_message_new_error (src (), error, "for x/y"));
  g_error_free (error);
  EXPECT_TRUE (issues ().empty ());
  EXPECT_NE (printed.find ("ok 1 # SKIP missing plugin: no decoder -- Debug message: for x/y\n"), std::string::npos)
      << printed;
}

class FailOnMissingPlugin : public PipelineMonitor {
protected:
  std::map<std::string, std::string> environment () override
  {
    return {{"NMB_VALIDATE", "print_issues"},
            {"NMB_VALIDATE_REPORTING_DETAILS", "all"},
            {"NMB_VALIDATE_CONFIG", "core, fail-on-missing-plugin=true"}};
  }
};

// The same message as in the test above, but the configuration entry turns the skip line into a
// report, with the text starting "Error:" instead. Posting and checking both happen inside the
// lambda, because the report is made in the process that runs it.
TEST_F (FailOnMissingPlugin, MissingPluginIsReported)
{
  in_fresh_process ([&] {
    GError *error = make_error (NMB_CORE_ERROR, NMB_CORE_ERROR_MISSING_PLUGIN, "no decoder");
    post (nmb_message_new_error (src (), error, "for x/y"));
    g_error_free (error);
    EXPECT_EQ (report_message ("runtime::missing-plugin"), "Error: no decoder -- Debug message: for x/y");
  });
}

// The head of the printed message by its source.
struct SourceCase {
  const char *name;
  const char *source; // "element", "pad", "lonely-pad", "object" or "none"
  // The %s that follows the number takes the message type, so the arguments must be given as
  // seqnum, then type.
  const char *head;   // with %u for the seqnum
};

// A pad is printed with its parent's name in front, and a pad without a parent gets '' in that
// place. With no source the whole "from" part is left out.
const SourceCase kSourceCases[] = {
    {"Element", "element", "Got message #%u from element \"id\" (%s): "},
    {"Pad", "pad", "Got message #%u from pad \"id:src\" (%s): "},
    {"PadWithoutElement", "lonely-pad", "Got message #%u from pad \"'':lonely\" (%s): "},
    {"OtherObject", "object", "Got message #%u from object \"clocky\" (%s): "},
    {"NoSource", "none", "Got message #%u (%s): "},
};

class MessageVerbosity : public PipelineMonitor, public ::testing::WithParamInterface<SourceCase> {};

TEST_P (MessageVerbosity, PrintsEachMessageWithItsSource)
{
  g_object_set (monitor, "verbosity", NMB_VALIDATE_VERBOSITY_MESSAGES, nullptr);
  const SourceCase &c = GetParam ();
  // Stays null for "none", and the messages are then created without a source.
  NmbObject *source = nullptr;
  std::string kind = c.source;
  NmbElement *id = child ("id");
  if (kind == "element")
    source = NMB_OBJECT (g_object_ref (id));
  if (kind == "pad")
    source = NMB_OBJECT (nmb_element_get_static_pad (id, "src"));
  if (kind == "lonely-pad")
    source = NMB_OBJECT (nmb_object_ref_sink (nmb_pad_new ("lonely", NMB_PAD_SRC)));
  if (kind == "object") {
    // A clock serves as an object that is neither element nor pad. As in the other branches,
    // exactly one reference is held afterwards: new objects have their floating reference sunk,
    // existing ones are referenced, so one unref at the end fits all kinds.
    source = NMB_OBJECT (nmb_object_ref_sink (g_object_new (nmb_system_clock_get_type (), nullptr)));
    nmb_object_set_name (source, "clocky");
  }
  nmb_object_unref (id);

  NmbMessage *with = nmb_message_new_application (source, nmb_structure_new ("hello", "n", G_TYPE_INT, 1, nullptr));
  // The number differs from message to message, so it cannot stand in the table. It is read before
  // posting, while the message still belongs to the test.
  guint32 seqnum = NMB_MESSAGE_SEQNUM (with);
  std::string printed = post (with);
  // For the Element row and a seqnum of 12 this gives: Got message #12 from element "id"
  // (application): followed by the structure's text.
  gchar *head = g_strdup_printf (c.head, seqnum, "application");
  EXPECT_EQ (printed, std::string (head) + "hello, n=(int)1\n");
  g_free (head);

  // An EOS carries no structure.
  NmbMessage *without = nmb_message_new_eos (source);
  seqnum = NMB_MESSAGE_SEQNUM (without);
  head = g_strdup_printf (c.head, seqnum, "eos");
  EXPECT_EQ (post (without), std::string (head) + "no message details\n");
  g_free (head);
  if (source)
    nmb_object_unref (source);
}

INSTANTIATE_TEST_SUITE_P (Sources, MessageVerbosity, ::testing::ValuesIn (kSourceCases),
                          [] (const auto &info) { return std::string (info.param.name); });

TEST_F (PipelineMonitor, MessagesAreNotPrintedWithoutMessagesVerbosity)
{
  // Comparing with the empty string also shows that an application message prints no issue.
  EXPECT_EQ (post (nmb_message_new_application (src (), nmb_structure_new_empty ("hello"))), "");
}

TEST_F (PipelineMonitor, PropertyChangesArePrintedWhileAskedFor)
{
  EXPECT_EQ (pm ()->deep_notify_id, 0u);
  // Setting the property on a live monitor takes effect at once: the handler id goes from 0 to a
  // real one without the monitor being created anew.
  g_object_set (monitor, "verbosity", NMB_VALIDATE_VERBOSITY_PROPS_CHANGES, nullptr);
  EXPECT_NE (pm ()->deep_notify_id, 0u);

  NmbElement *sink = child ("sink");
  ::testing::internal::CaptureStdout ();
  g_object_set (sink, "silent", FALSE, nullptr);
  std::string printed = ::testing::internal::GetCapturedStdout ();
  EXPECT_NE (printed.find ("/top/sink: silent = false\n"), std::string::npos) << printed;

  // The new value replaces the old flags instead of adding to them, so asking for positions alone
  // ends the property printing and the id returns to 0.
  g_object_set (monitor, "verbosity", NMB_VALIDATE_VERBOSITY_POSITION, nullptr);
  EXPECT_EQ (pm ()->deep_notify_id, 0u);
  ::testing::internal::CaptureStdout ();
  g_object_set (sink, "silent", TRUE, nullptr);
  EXPECT_EQ (::testing::internal::GetCapturedStdout (), "");
  nmb_object_unref (sink);
}

TEST_F (PipelineMonitor, StreamCollectionAndSelectionAreKept)
{
  NmbStreamCollection *collection = nmb_stream_collection_new ("upstream");
  NmbStream *video = nmb_stream_new ("v", nullptr, NMB_STREAM_TYPE_VIDEO, NMB_STREAM_FLAG_NONE);
  NmbStream *audio = nmb_stream_new ("a", nullptr, NMB_STREAM_TYPE_AUDIO, NMB_STREAM_FLAG_NONE);
  // The collection takes over the reference it is given, so an extra one is passed and the test
  // keeps its own for the comparisons and the unrefs at the end.
  nmb_stream_collection_add_stream (collection, NMB_STREAM (g_object_ref (video)));
  nmb_stream_collection_add_stream (collection, NMB_STREAM (g_object_ref (audio)));
  post (nmb_message_new_stream_collection (src (), collection));
  EXPECT_EQ (pm ()->stream_collection, collection);

  NmbMessage *selected = nmb_message_new_streams_selected (src (), collection);
  // Audio goes first although the collection lists video first, so the checks below show that the
  // order of the message is kept, not that of the collection.
  nmb_message_streams_selected_add (selected, audio);
  nmb_message_streams_selected_add (selected, video);
  post (selected);
  ASSERT_EQ (g_list_length (pm ()->streams_selected), 2u);
  EXPECT_EQ (g_list_nth_data (pm ()->streams_selected, 0), audio);
  EXPECT_EQ (g_list_nth_data (pm ()->streams_selected, 1), video);

  selected = nmb_message_new_streams_selected (src (), collection);
  nmb_message_streams_selected_add (selected, video);
  post (selected);
  ASSERT_EQ (g_list_length (pm ()->streams_selected), 1u) << "a new selection replaces the old one";
  EXPECT_EQ (pm ()->streams_selected->data, video);

  // It has the same upstream id as the first collection, so the pointer comparison is what tells
  // the two apart.
  NmbStreamCollection *next = nmb_stream_collection_new ("upstream");
  post (nmb_message_new_stream_collection (src (), next));
  EXPECT_EQ (pm ()->stream_collection, next);
  nmb_object_unref (next);
  nmb_object_unref (collection);
  nmb_object_unref (video);
  nmb_object_unref (audio);
}

TEST_F (PipelineMonitor, PositionTimerRunsFromPausedUntilBelowPaused)
{
  // An id of 0 stands for no running timer.
  EXPECT_EQ (pm ()->print_position_source, 0u);
  ASSERT_NE (set_state_and_wait (NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  EXPECT_NE (pm ()->print_position_source, 0u);
  set_state_and_wait (NMB_STATE_NULL);
  EXPECT_EQ (pm ()->print_position_source, 0u);
}

TEST_F (PipelineMonitor, ForcedSubPipelineRunsTheGivenScenarioWithoutPositionTimer)
{
  NmbElement *sub = nmb_pipeline_new ("sub");
  // Takes over the floating reference, so the test owns the pipeline until its unref at the end.
  // The source and sink go to the bin instead and are not released here.
  nmb_object_ref_sink (sub);
  NmbElement *s = nmb_element_factory_make ("fakesrc", nullptr);
  NmbElement *k = nmb_element_factory_make ("fakesink", nullptr);
  nmb_bin_add (NMB_BIN (sub), s);
  nmb_bin_add (NMB_BIN (sub), k);
  nmb_element_link (s, k);
  // This test sets up no file for "sub-scenario"; the handles-states=true read back further down
  // can be traced to this structure.
  GList *structs = g_list_append (nullptr, nmb_structure_new_from_string ("meta, handles-states=true"));
  NmbValidatePipelineMonitor *sub_monitor =
      nmb_validate_pipeline_monitor_new_full (NMB_PIPELINE (sub), runner, nullptr, "sub-scenario", structs, TRUE);
  ASSERT_NE (sub_monitor, nullptr);
  gboolean handles = FALSE;
  g_object_get (sub_monitor, "handles-states", &handles, nullptr);
  EXPECT_TRUE (handles) << "the scenario comes from the given structures";
  nmb_element_set_state (sub, NMB_STATE_PAUSED);
  // Waits up to 10 s for the state change, so the check below is not passed merely because PAUSED
  // was not reached yet. In that state an ordinary monitor has its timer running, as the test
  // before this one shows.
  nmb_element_get_state (sub, nullptr, nullptr, 10 * NMB_SECOND);
  EXPECT_EQ (sub_monitor->print_position_source, 0u);
  // Elements must be back in the NULL state before their last reference goes.
  nmb_element_set_state (sub, NMB_STATE_NULL);
  g_object_unref (sub_monitor);
  nmb_object_unref (sub);
}

TEST_F (PipelineMonitor, BufferingStartsProgressesAndEndsWithTheTimer)
{
  // PAUSED starts the position timer, without which its stop during buffering could not be seen.
  ASSERT_NE (set_state_and_wait (NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  std::string printed = post (nmb_message_new_buffering (src (), 50));
  // The first percentage prints the start line as well, later ones just the progress, and 100
  // prints the end line without a percentage. The carriage return lets the next progress text
  // overwrite this one on a terminal.
  EXPECT_EQ (printed, "\nStart buffering\nBuffering... 50%  \r");
  EXPECT_TRUE (pm ()->buffering);
  EXPECT_EQ (pm ()->print_position_source, 0u) << "no position while buffering";
  EXPECT_EQ (post (nmb_message_new_buffering (src (), 70)), "Buffering... 70%  \r");
  EXPECT_EQ (post (nmb_message_new_buffering (src (), 100)), "\nDone buffering\n");
  EXPECT_FALSE (pm ()->buffering);
  // The end of buffering brings the timer back without a state change.
  EXPECT_NE (pm ()->print_position_source, 0u);
}

class BufferingToServer : public PipelineMonitor {
protected:
  std::map<std::string, std::string> environment () override
  {
    return {{"NMB_VALIDATE", "print_issues"},
            {"NMB_VALIDATE_SERVER", server.address ()},
            {"NMB_VALIDATE_UUID", "monitor-run"}};
  }
  // Created together with the fixture object, before SetUp() runs, so the address exists when
  // environment() is asked for it. It also outlives the early TearDown(), which lets the frames be
  // read afterwards.
  ReportServerPeer server;
};

TEST_F (BufferingToServer, SendsEachStateWithItsPercentage)
{
  for (gint percent : {50, 70, 100})
    post (nmb_message_new_buffering (src (), percent));
  // The link closes when the library goes down.
  TearDown ();
  std::vector<std::string> buffering;
  // Other frames may arrive over the same link, so those of the buffering type are picked out and
  // their order is kept.
  for (const std::string &frame : server.frames ())
    if (frame.rfind ("type=\"buffering\"", 0) == 0)
      buffering.push_back (frame);
  EXPECT_EQ (buffering, (std::vector<std::string>{
                            "type=\"buffering\"|state=\"started\"|position=50",
                            "type=\"buffering\"|state=\"progress\"|position=70",
                            "type=\"buffering\"|state=\"done\"|position=100",
                        }));
}

// Builds on MonitorFixture directly, because it needs a pipeline holding just the overrun sink and
// not the launched one of PipelineMonitor.
class PositionAtEos : public MonitorFixture, public ::testing::WithParamInterface<bool> {
protected:
  std::map<std::string, std::string> environment () override
  {
    return {{"NMB_VALIDATE", "print_issues"}, {"NMB_VALIDATE_REPORTING_DETAILS", "all"}};
  }
};

TEST_P (PositionAtEos, IsPrintedAndCheckedOnlyWithPositionVerbosity)
{
  const bool with_position = GetParam ();
  pipeline = nmb_pipeline_new ("top");
  nmb_object_ref_sink (pipeline);
  // Made straight from its type, since the type is not registered under a factory name. The bin
  // takes the floating reference, so there is no unref for it here.
  auto *sink = NMB_ELEMENT (g_object_new (overrun_sink_get_type (), "name", "overrun", nullptr));
  nmb_bin_add (NMB_BIN (pipeline), sink);
  monitor_pipeline ();
  g_object_set (monitor, "verbosity", with_position ? NMB_VALIDATE_VERBOSITY_POSITION : NMB_VALIDATE_VERBOSITY_NONE,
                nullptr);

  NmbBus *bus = nmb_element_get_bus (pipeline);
  ::testing::internal::CaptureStdout ();
  nmb_bus_post (bus, nmb_message_new_eos (NMB_OBJECT (sink)));
  std::string printed = ::testing::internal::GetCapturedStdout ();
  nmb_object_unref (bus);

  // Whether the text was found is compared with the parameter, so one statement demands the line
  // in one case and its absence in the other.
  EXPECT_EQ (printed.find ("<position: 0:00:02.000000000 duration: 0:00:01.000000000 speed: 1.000000 />") !=
                 std::string::npos,
             with_position)
      << printed;
  // Without position verbosity the sink is just as wrong, yet nothing is reported: the check goes
  // together with the printing. An issue that was not reported gives an empty message.
  EXPECT_EQ (report_message ("query::position-superior-duration"),
             with_position ? "Reported position 0:00:02.000000000 > reported duration 0:00:01.000000000" : "");
}

INSTANTIATE_TEST_SUITE_P (Verbosity, PositionAtEos, ::testing::Bool (),
                          [] (const auto &info) { return std::string (info.param ? "Position" : "None"); });

TEST_F (PipelineMonitor, EachMonitorHasItsOwnPipelineKind)
{
  EXPECT_FALSE (pm ()->is_playbin);
  EXPECT_FALSE (pm ()->is_playbin3);
  // The two flags exclude each other: a playbin3 is not counted as a playbin as well.
  for (auto [factory, playbin, playbin3] : {std::tuple{"playbin", true, false}, std::tuple{"playbin3", false, true}}) {
    NmbElement *p = nmb_element_factory_make (factory, nullptr);
    ASSERT_NE (p, nullptr) << factory;
    nmb_object_ref_sink (p);
    // Created through the factory and kept locally, since the fixture's own pipeline and monitor
    // are still in use.
    NmbValidateMonitor *m = nmb_validate_monitor_factory_create (NMB_OBJECT (p), runner, nullptr);
    ASSERT_TRUE (NMB_IS_VALIDATE_PIPELINE_MONITOR (m));
    // The fields are converted to bool so that they compare by truth and not by integer value.
    EXPECT_EQ (bool (NMB_VALIDATE_PIPELINE_MONITOR (m)->is_playbin), playbin) << factory;
    EXPECT_EQ (bool (NMB_VALIDATE_PIPELINE_MONITOR (m)->is_playbin3), playbin3) << factory;
    g_object_unref (m);
    nmb_object_unref (p);
  }
}

TEST_F (PipelineMonitor, ReleasedMonitorIsNoLongerCalledByTheBus)
{
  g_object_unref (monitor);
  // The fixture must not be left with a pointer to a released monitor. The pipeline and its bus
  // live on, so the post below still has somewhere to go.
  monitor = nullptr;
  GError *error = make_error (NMB_CORE_ERROR, NMB_CORE_ERROR_FAILED, "after");
  post (nmb_message_new_error (src (), error, nullptr));
  g_error_free (error);
  // With a live monitor a core error like this one would have become an error-on-bus report.
  EXPECT_TRUE (issues ().empty ());
}

// NMB_VALIDATE_SCENARIO entries and the pipeline names they apply to.
struct ScenarioCase {
  const char *name;
  // Entries are separated by semicolons, and an entry is a name, optionally followed by an arrow
  // and a pattern for the pipeline's name.
  const char *value;
  const char *pipeline;
  std::vector<std::string> expected;
};

class ScenarioEntries : public ValidateFixture, public ::testing::WithParamInterface<ScenarioCase> {};

TEST_P (ScenarioEntries, GiveTheScenarioNamesOfAPipeline)
{
  const ScenarioCase &c = GetParam ();
  // Value and pipeline name are passed as arguments, so these cases do not depend on the variable
  // being set in the environment.
  EXPECT_EQ (nmb::validate::scenario_names_for_pipeline (c.value, c.pipeline), c.expected);
}

// The scan goes from left to right and stops at the first pattern that does not fit, keeping what
// it has gathered: "a->pipe*;b->other" gives a, while the reverse order gives nothing, as a is
// never reached. A colon does not separate entries. "pipeline0?" asks for ten characters and
// pipeline0 has nine. In "a->p->q" the name is a and the pattern is "p->q".
INSTANTIATE_TEST_SUITE_P (
    Environment, ScenarioEntries,
    ::testing::Values (ScenarioCase{"PlainName", "seek_forward", "pipeline0", {"seek_forward"}},
                       ScenarioCase{
                           "SeveralNamesInOneEntry", "play_15s:seek_back", "pipeline0", {"play_15s:seek_back"}},
                       ScenarioCase{"MatchingPatternFirst", "a->pipe*;b->other", "pipeline0", {"a"}},
                       ScenarioCase{"NonMatchingPatternEndsTheScan", "b->other;a->pipe*", "pipeline0", {}},
                       ScenarioCase{"QuestionMarkIsOneCharacter", "a->pipeline?", "pipeline0", {"a"}},
                       ScenarioCase{"QuestionMarkNeedsACharacter", "a->pipeline0?", "pipeline0", {}},
                       ScenarioCase{"EveryMatchingEntryInOrder", "a;b->*0;c", "pipeline0", {"a", "b", "c"}},
                       ScenarioCase{"EmptyEntriesAreSkipped", ";a;;", "pipeline0", {"a"}},
                       ScenarioCase{"OnlyTheFirstArrowSplits", "a->p->q", "p->q", {"a"}}),
    [] (const auto &info) { return std::string (info.param.name); });

// A scenario named in NMB_VALIDATE_SCENARIO is created for the pipelines its pattern matches.
struct ScenarioAttachCase {
  const char *name;
  const char *value;
  bool attached;
};

class ScenarioFromEnvironment : public MonitorFixture, public ::testing::WithParamInterface<ScenarioAttachCase> {
protected:
  // The file has to exist before the monitor looks for it, so it is written on construction, ahead
  // of SetUp(). Its name without the extension is the scenario name used in the table.
  ScenarioFromEnvironment () : dir (test::make_temp_dir ())
  {
    test::write_file (dir + "/handled.scenario", "meta, handles-states=true\n");
  }
  ~ScenarioFromEnvironment () override { test::remove_tree (dir); }

  std::map<std::string, std::string> environment () override
  {
    return {{"NMB_VALIDATE", "print_issues"},
            {"NMB_VALIDATE_SCENARIOS_PATH", dir},
            {"NMB_VALIDATE_SCENARIO", GetParam ().value}};
  }
  // The variables are removed after the base teardown, so that tests running later in the same
  // process do not get this scenario attached or look in the removed directory.
  void TearDown () override
  {
    MonitorFixture::TearDown ();
    g_unsetenv ("NMB_VALIDATE_SCENARIOS_PATH");
    g_unsetenv ("NMB_VALIDATE_SCENARIO");
  }

  std::string dir;
};

TEST_P (ScenarioFromEnvironment, IsAttachedToMatchingPipelinesOnly)
{
  launch ("fakesrc ! fakesink");
  // Patterns are matched against this name, so it must be set before the monitor is created: "t?p"
  // fits "top" but would not fit a generated name.
  nmb_object_set_name (NMB_OBJECT (pipeline), "top");
  monitor_pipeline ();
  // The caller gets a reference of its own when there is a scenario, hence the unref at the end,
  // and null when none was attached.
  NmbValidateScenario *scenario = nmb_validate_bin_monitor_get_scenario (NMB_VALIDATE_BIN_MONITOR (monitor));
  EXPECT_EQ (scenario != nullptr, GetParam ().attached);
  gboolean handles = FALSE;
  g_object_get (monitor, "handles-states", &handles, nullptr);
  EXPECT_EQ (bool (handles), GetParam ().attached) << "the monitor answers from its scenario";
  if (scenario)
    g_object_unref (scenario);
}

// In the last row the second entry would fit "top", but the scan has already ended at the first
// one, so no scenario is attached.
INSTANTIATE_TEST_SUITE_P (
    Patterns, ScenarioFromEnvironment,
    ::testing::Values (ScenarioAttachCase{"NoPattern", "handled", true},
                       ScenarioAttachCase{"MatchingPattern", "handled->t?p", true},
                       ScenarioAttachCase{"MatchingEntryFirst", "handled->top;handled->other", true},
                       ScenarioAttachCase{"NonMatchingEntryFirst", "handled->other;handled->top", false}),
    [] (const auto &info) { return std::string (info.param.name); });

// The explanations of the not-negotiated report, from the caps a pad monitor remembered.
TEST (NotNegotiatedText, EmptyFilterNamesTheSuspect)
{
  // An empty filter is reported before any comparison: the possible caps are valid here and do not
  // appear in the text.
  NmbCaps *filter = nmb_caps_new_empty ();
  NmbCaps *possible = nmb_caps_from_string ("video/x-raw, format=I420");
  EXPECT_EQ (nmb::validate::explain_empty_caps ("sink:sink", filter, possible, "/pipeline0/src"),
             "\n Caps negotiation failed starting from pad 'sink:sink' as the QUERY_CAPS returned EMPTY caps"
             "\n - The QUERY filter caps is EMPTY, this is invalid and is a bug in a previous element "
             "(probably in: '/pipeline0/src')\n");
  // A null suspect is replaced by fixed words, so callers need not know one.
  EXPECT_NE (nmb::validate::explain_empty_caps ("sink:sink", filter, possible, nullptr).find ("'no suspect'"),
             std::string::npos);
  nmb_caps_unref (filter);
  nmb_caps_unref (possible);
}

TEST (NotNegotiatedText, EmptyCapsListsNameAndFieldMismatches)
{
  // The filter's structures are taken in turn against the single downstream one. The first has the
  // same name, so its fields are compared and both mismatches are listed: RGB against I420, and 20
  // outside 1 to 10. The second already differs by name, which gives one line and no field
  // comparison.
  NmbCaps *filter = nmb_caps_from_string ("video/x-raw, format=RGB, width=[ 1, 10 ]; audio/x-raw");
  NmbCaps *possible = nmb_caps_from_string ("video/x-raw, format=I420, width=20");
  std::string text = nmb::validate::explain_empty_caps ("dec:sink", filter, possible, nullptr);
  EXPECT_EQ (text, "\n Caps negotiation failed starting from pad 'dec:sink' as the QUERY_CAPS returned EMPTY caps"
                   " for the following possible reasons:"
                   "\n    -> Field 'format' downstream value from structure 0 '(gchararray)I420' can't intersect "
                   "with filter value from structure number 0 '(gchararray)RGB'"
                   "\n    -> Field 'width' downstream value from structure 0 '(gint)20' can't intersect with "
                   "filter value from structure number 0 '(NmbIntRange)[ 1, 10 ]'"
                   "\n    -> Downstream caps struct 0 name 'video/x-raw' differs from filter caps struct 1 name "
                   "'audio/x-raw'");
  nmb_caps_unref (filter);
  nmb_caps_unref (possible);
}

TEST (NotNegotiatedText, TypesThatCannotMeetAreSaidSo)
{
  // A string and an integer can never intersect whatever their values, so the sentence ends with
  // the types as the reason.
  NmbCaps *filter = nmb_caps_from_string ("video/x-raw, width=(string)wide");
  NmbCaps *possible = nmb_caps_from_string ("video/x-raw, width=(int)20");
  std::string text = nmb::validate::explain_empty_caps ("dec:sink", filter, possible, nullptr);
  EXPECT_NE (text.find ("'(gint)20' can't intersect with filter value from structure number 0 "
                        "'(gchararray)wide' because of their types."),
             std::string::npos)
      << text;
  nmb_caps_unref (filter);
  nmb_caps_unref (possible);
}

TEST (NotNegotiatedText, WithoutAReasonTheGatheredCapsAreGiven)
{
  // Both caps are the same, so the comparison finds nothing to name and the text falls back on
  // printing the two in full.
  NmbCaps *filter = nmb_caps_from_string ("video/x-raw, format=I420");
  NmbCaps *possible = nmb_caps_from_string ("video/x-raw, format=I420");
  EXPECT_EQ (nmb::validate::explain_empty_caps ("dec:sink", filter, possible, nullptr),
             "\n Caps negotiation failed starting from pad 'dec:sink' as the QUERY_CAPS returned EMPTY caps"
             ". The exact reason could not be determined but here is the gathered information:\n"
             " - dec:sink last query caps filter: video/x-raw, format=(string)I420\n"
             " - dec:sink possible caps (as returned by a query on it without filter): "
             "video/x-raw, format=(string)I420\n");
  nmb_caps_unref (filter);
  nmb_caps_unref (possible);
}

TEST (NotNegotiatedText, RefusedCapsAreExplainedAgainstWhatThePadAccepts)
{
  // The shared wording is kept but the roles change: the refused caps appear as the downstream
  // value and the accepted ones as the filter. RGB is held against structure 0, which fails by
  // name, and then against structure 1, which has the right name but I420 as its format.
  NmbCaps *refused = nmb_caps_from_string ("video/x-raw, format=RGB");
  NmbCaps *possible = nmb_caps_from_string ("audio/x-raw; video/x-raw, format=I420");
  EXPECT_EQ (nmb::validate::explain_refused_caps ("conv:sink", refused, possible),
             "\n Caps negotiation failed at pad 'conv:sink' as it refused caps: video/x-raw, format=(string)RGB"
             "\n    -> Downstream caps struct 0 name 'video/x-raw' differs from filter caps struct 0 name "
             "'audio/x-raw'"
             " for the following possible reasons:"
             "\n    -> Field 'format' downstream value from structure 0 '(gchararray)RGB' can't intersect "
             "with filter value from structure number 1 '(gchararray)I420'");
  nmb_caps_unref (refused);
  nmb_caps_unref (possible);
}

class NotNegotiatedPipeline : public MonitorFixture {
protected:
  std::map<std::string, std::string> environment () override
  {
    return {{"NMB_VALIDATE", "print_issues"}, {"NMB_VALIDATE_REPORTING_DETAILS", "all"}};
  }
};

TEST_F (NotNegotiatedPipeline, NamesTheElementThatPostedAndThePadThatFailed)
{
  launch ("testvideosrc name=src num-buffers=1 ! capsfilter name=filter ! fakesink");
  // Set once linked: caps the source cannot make.
  NmbElement *filter = child ("filter");
  NmbCaps *nothing = nmb_caps_from_string ("video/x-nothing");
  g_object_set (filter, "caps", nothing, nullptr);
  nmb_caps_unref (nothing);
  nmb_object_unref (filter);
  // The monitor is created after the caps are set and before the pipeline plays, so it is in place
  // when negotiation fails.
  monitor_pipeline ();
  EXPECT_EQ (play_to_end (), NMB_MESSAGE_ERROR) << "caps nobody offers end the stream with an error";

  std::string text = report_message ("runtime::not-negotiated");
  EXPECT_EQ (text.rfind ("Error message posted by: src", 0), 0u) << text;
  // Both explanations, for EMPTY caps and for refused caps, begin with these words, so the test
  // holds whichever one the failure leads to.
  EXPECT_NE (text.find ("\n Caps negotiation failed "), std::string::npos) << text;
}
