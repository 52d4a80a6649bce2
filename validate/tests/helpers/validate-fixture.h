// Brings the validation library up for one test with a chosen environment, and down after it.
#pragma once

#include <gtest/gtest.h>
#include <nmb/validate/init.h>
#include <nmb/validate/runner.h>

#include <map>
#include <string>

#include "helpers/test-reporter.h"

class ValidateFixture : public ::testing::Test {
protected:
  // Variables set before initialisation; unset ones are removed from the environment.
  virtual std::map<std::string, std::string> environment ()
  {
    // Criticals are not fatal by default here: fatal paths are tested in child processes.
    return {{"NMB_VALIDATE", "print_issues"}};
  }

  void SetUp () override
  {
    for (const char *name : {"NMB_VALIDATE", "NMB_VALIDATE_FILE", "NMB_VALIDATE_REPORTING_DETAILS",
                             "NMB_VALIDATE_SERVER", "NMB_VALIDATE_UUID", "NMB_VALIDATE_CONFIG", "NMB_VALIDATE_OVERRIDE",
                             "NMB_VALIDATE_DEBUG_DUMP_DOT_URL", "NMB_DEBUG_DUMP_DOT_DIR"})
      g_unsetenv (name);
    for (const auto &[name, value] : environment ())
      g_setenv (name.c_str (), value.c_str (), TRUE);
    nmb_validate_init ();
    runner = nmb_validate_runner_new ();
  }

  void TearDown () override
  {
    for (TestReporter *r : reporters)
      g_object_unref (r);
    reporters.clear ();
    if (runner)
      g_object_unref (runner);
    runner = nullptr;
    nmb_validate_deinit ();
  }

  NmbValidateReporter *reporter (const char *name)
  {
    TestReporter *r = test_reporter_new (name, runner);
    reporters.push_back (r);
    return NMB_VALIDATE_REPORTER (r);
  }

  NmbValidateRunner *runner = nullptr;
  std::vector<TestReporter *> reporters;
};
