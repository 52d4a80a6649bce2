/*
 * Provides a GObject reporter whose interception answer and detail level are plain fields that a
 * test can change at will, and which counts the reports offered to it. The interface hooks only
 * read those fields, while the runner is reached through the interface's own property or its
 * setter. Linking this code in also registers a test environment that sets the death-test style
 * for the whole program. The rest are small helpers for temporary folders and files.
 */
#include "helpers/test-reporter.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// GObject reserves property id 0, so the real ids start at 1.
enum { PROP_0, PROP_RUNNER };

// Counts the report whatever the answer is, so a test can also see those it chose to hold back.
NmbValidateInterceptionReturn test_intercept (NmbValidateReporter *reporter, NmbValidateReport *)
{
  auto *self = TEST_REPORTER (reporter);
  // Several threads may report through one reporter at once.
  g_atomic_int_inc (&self->intercepted);
  return self->interception;
}

NmbValidateReportingDetails test_reporting_level (NmbValidateReporter *reporter)
{
  return TEST_REPORTER (reporter)->details;
}

// Only these two hooks are replaced; the other slots of the interface stay as they were.
void test_reporter_iface_init (NmbValidateReporterInterface *iface)
{
  iface->intercept_report = test_intercept;
  iface->get_reporting_level = test_reporting_level;
}

// Children of death tests re-run the program instead of forking it: safe with threads, and a
// child starts without the state that earlier tests left in the process (the configuration is
// read once per process). Set from an environment, after the flags exist and were parsed.
class DeathTestStyle : public ::testing::Environment {
public:
  // This runs inside RUN_ALL_TESTS, so it also overrides a style given on the command line.
  void SetUp () override { GTEST_FLAG_SET (death_test_style, "threadsafe"); }
};
// The variable exists so that the registration runs during static initialisation, before main().
// GoogleTest owns the environment and deletes it.
[[maybe_unused]] ::testing::Environment *const death_test_style =
    ::testing::AddGlobalTestEnvironment (new DeathTestStyle);

} // namespace

G_DEFINE_TYPE_WITH_CODE (TestReporter, test_reporter, G_TYPE_OBJECT,
                         G_IMPLEMENT_INTERFACE (NMB_TYPE_VALIDATE_REPORTER, test_reporter_iface_init))

static void test_reporter_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  if (prop_id == PROP_RUNNER)
    nmb_validate_reporter_set_runner (NMB_VALIDATE_REPORTER (object),
                                      static_cast<NmbValidateRunner *> (g_value_get_object (value)));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

static void test_reporter_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  // Hands the reference returned by the getter to the value, which drops it when it is unset.
  if (prop_id == PROP_RUNNER)
    g_value_take_object (value, nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (object)));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

static void test_reporter_class_init (TestReporterClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->set_property = test_reporter_set_property;
  gobject_class->get_property = test_reporter_get_property;
  // The property is declared by the reporter interface; overriding it ties it to the id that both
  // accessors above test for.
  g_object_class_override_property (gobject_class, PROP_RUNNER, "validate-runner");
}

static void test_reporter_init (TestReporter *self)
{
  self->interception = NMB_VALIDATE_REPORTER_REPORT;
  self->details = NMB_VALIDATE_SHOW_UNKNOWN;
  self->intercepted = 0;
}

// The setter is given a heap copy of the name, so the caller's string need not outlive this call.
// Without a runner the reporter is left unattached. The caller owns the result.
TestReporter *test_reporter_new (const char *name, NmbValidateRunner *runner)
{
  auto *reporter = TEST_REPORTER (g_object_new (TEST_TYPE_REPORTER, nullptr));
  nmb_validate_reporter_set_name (NMB_VALIDATE_REPORTER (reporter), g_strdup (name));
  if (runner)
    nmb_validate_reporter_set_runner (NMB_VALIDATE_REPORTER (reporter), runner);
  return reporter;
}

namespace test {

// A file that cannot be opened gives "", the same as an empty one.
std::string read_file (const std::string &path)
{
  std::ifstream in (path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf ();
  return ss.str ();
}

std::string make_temp_dir ()
{
  // GLib replaces the X letters to get a unique folder in the system's temporary directory. On
  // failure the result is "".
  gchar *dir = g_dir_make_tmp ("nmbvalidate-test-XXXXXX", nullptr);
  std::string result = dir ? dir : "";
  g_free (dir);
  return result;
}

void remove_tree (const std::string &path)
{
  // make_temp_dir() gives "" when it fails, and the fixtures pass that on here.
  if (path.empty ())
    return;
  GDir *dir = g_dir_open (path.c_str (), 0, nullptr);
  if (dir) {
    // GLib leaves out "." and "..", so the recursion only goes downwards.
    while (const char *name = g_dir_read_name (dir)) {
      std::string child = path + "/" + name;
      if (g_file_test (child.c_str (), G_FILE_TEST_IS_DIR))
        remove_tree (child);
      else
        g_unlink (child.c_str ());
    }
    g_dir_close (dir);
  }
  // Only an empty folder can be removed, hence the children first.
  g_rmdir (path.c_str ());
}

// Replaces existing content. The folder must exist already, and a failed write is not reported.
void write_file (const std::string &path, const std::string &content)
{
  std::ofstream out (path, std::ios::binary);
  out << content;
}

} // namespace test
