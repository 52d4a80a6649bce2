// A minimal reporter for the tests: its interception result and reporting details are set by
// the test, and it counts the reports it was asked to intercept.
#pragma once

#include <nmb/validate/reporter.h>
#include <nmb/validate/runner.h>

#include <string>

G_BEGIN_DECLS

#define TEST_TYPE_REPORTER (test_reporter_get_type ())
G_DECLARE_FINAL_TYPE (TestReporter, test_reporter, TEST, REPORTER, GObject)

struct _TestReporter {
  GObject parent;
  NmbValidateInterceptionReturn interception;
  NmbValidateReportingDetails details;
  gint intercepted; /* bumped atomically: read it with g_atomic_int_get */
};

G_END_DECLS

/* A reporter named @name that reports to @runner (may be NULL). */
TestReporter *test_reporter_new (const char *name, NmbValidateRunner *runner);

namespace test {

// Reads a whole file, or "" when it does not exist.
std::string read_file (const std::string &path);
// A fresh, empty temporary folder; removed by the caller with remove_tree.
std::string make_temp_dir ();
void remove_tree (const std::string &path);
void write_file (const std::string &path, const std::string &content);

} // namespace test
