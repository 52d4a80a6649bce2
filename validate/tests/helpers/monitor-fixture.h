// Pipelines of the stand-in under monitors: the library brought up with a chosen environment, a
// pipeline made from a launch line, and the monitor tree the factory puts on it.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/validate/monitor-factory.h>
#include <nmb/validate/monitor.h>

#include <cstdio>
#include <string>
#include <vector>

#include "helpers/validate-fixture.h"

class MonitorFixture : public ValidateFixture {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }

  void TearDown () override
  {
    // Stopped before its monitors go: the pad monitors' functions stay installed on the pads.
    if (pipeline)
      nmb_element_set_state (pipeline, NMB_STATE_NULL);
    if (monitor)
      g_object_unref (monitor);
    monitor = nullptr;
    if (pipeline)
      nmb_object_unref (pipeline);
    pipeline = nullptr;
    ValidateFixture::TearDown ();
  }

  // Builds the pipeline of @description; fails the test when it does not parse.
  NmbElement *launch (const char *description)
  {
    GError *error = nullptr;
    pipeline = nmb_parse_launch (description, &error);
    EXPECT_EQ (error, nullptr) << (error ? error->message : "");
    if (error)
      g_error_free (error);
    return pipeline;
  }

  // Puts the top-level monitor on the pipeline.
  NmbValidateMonitor *monitor_pipeline ()
  {
    monitor = nmb_validate_monitor_factory_create (NMB_OBJECT (pipeline), runner, nullptr);
    return monitor;
  }

  NmbElement *child (const char *name) { return nmb_bin_get_by_name (NMB_BIN (pipeline), name); }

  // Sets the state and waits (bounded) for the change to complete.
  NmbStateChangeReturn set_state_and_wait (NmbState state)
  {
    NmbStateChangeReturn ret = nmb_element_set_state (pipeline, state);
    if (ret == NMB_STATE_CHANGE_ASYNC)
      ret = nmb_element_get_state (pipeline, nullptr, nullptr, 10 * NMB_SECOND);
    return ret;
  }

  // Plays the pipeline to its end (bounded wait on EOS or ERROR), then stops it.
  NmbMessageType play_to_end ()
  {
    nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
    NmbBus *bus = nmb_element_get_bus (pipeline);
    NmbMessage *msg = nmb_bus_timed_pop_filtered (bus, 10 * NMB_SECOND,
                                                  static_cast<NmbMessageType> (NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
    NmbMessageType type = msg ? NMB_MESSAGE_TYPE (msg) : NMB_MESSAGE_UNKNOWN;
    if (msg)
      nmb_message_unref (msg);
    nmb_object_unref (bus);
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    return type;
  }

  // The issue ids of the reports the runner received, in order.
  std::vector<std::string> issues ()
  {
    std::vector<std::string> ids;
    GList *reports = nmb_validate_runner_get_reports (runner);
    for (GList *l = reports; l; l = l->next)
      ids.emplace_back (g_quark_to_string (static_cast<NmbValidateReport *> (l->data)->issue->issue_id));
    g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (nmb_validate_report_unref));
    return ids;
  }

  // The message of the first report of @issue, or "" when none came.
  std::string report_message (const char *issue)
  {
    std::string message;
    GList *reports = nmb_validate_runner_get_reports (runner);
    for (GList *l = reports; l; l = l->next) {
      auto *report = static_cast<NmbValidateReport *> (l->data);
      if (message.empty () && g_strcmp0 (g_quark_to_string (report->issue->issue_id), issue) == 0)
        message = report->message ? report->message : "";
    }
    g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (nmb_validate_report_unref));
    return message;
  }

  NmbElement *pipeline = nullptr;
  NmbValidateMonitor *monitor = nullptr;
};

// The library reads its configuration once per process: a test of configured behaviour runs its
// body in a fresh process of this test program, where its own environment is the first one read.
// The parent shows only what that process wrote on standard error, so each failed check is written
// there too.
template <typename Body>
void in_fresh_process (Body &&body)
{
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  EXPECT_EXIT (
      {
        ::testing::TestPartResultArray results;
        {
          ::testing::ScopedFakeTestPartResultReporter reporter (
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
          body ();
        }
        bool failed = ::testing::Test::HasFailure ();
        for (int i = 0; i < results.size (); i++) {
          const ::testing::TestPartResult &result = results.GetTestPartResult (i);
          if (!result.failed ())
            continue;
          failed = true;
          fprintf (stderr, "%s:%d: Failure\n%s\n", result.file_name () ? result.file_name () : "?",
                   result.line_number (), result.message ());
        }
        _exit (failed ? 1 : 0);
      },
      ::testing::ExitedWithCode (0), "");
}
