/*
 * Checks how overrides change the severity of issues, both through direct calls and through files
 * named in NMB_VALIDATE_OVERRIDE. An override holds a severity table and optional handlers; the
 * registry finds overrides by name, klass or type for a given reporter. An entry that names no
 * target changes the default level of the issue itself, which is state of the whole process. Tests
 * that load files therefore do so in a child process, which also lets them check errors that end
 * the process.
 */
#include <gtest/gtest.h>
#include <nmb/validate/init.h>
#include <nmb/validate/issue.h>
#include <nmb/validate/output.h>
#include <nmb/validate/override-registry.h>
#include <nmb/validate/override.h>

#include <string>

#include "helpers/child-check.h"
#include "helpers/test-reporter.h"

namespace {

const NmbValidateIssueId kAfterEos = g_quark_from_static_string ("buffer::after-eos");

// Gives each test a clean start: no override variable from outside, a fresh directory for override
// files, and a registry that is torn down afterwards so that registrations do not reach the next
// test.
class OverrideRegistry : public ::testing::Test {
protected:
  void SetUp () override
  {
    g_unsetenv ("NMB_VALIDATE_OVERRIDE");
    g_setenv ("NMB_VALIDATE", "print_issues", TRUE);
    dir = test::make_temp_dir ();
  }
  void TearDown () override
  {
    nmb::validate::override_registry_deinit ();
    test::remove_tree (dir);
  }
  // Returns the full path, which serves as the value of NMB_VALIDATE_OVERRIDE; the file name also
  // shows up in the error messages that some tests match.
  std::string write (const std::string &name, const std::string &content)
  {
    std::string path = dir + "/" + name;
    test::write_file (path, content);
    return path;
  }
  std::string dir;
};

TEST (Override, SeverityTableFallsBackToTheDefault)
{
  NmbValidateOverride *o = nmb_validate_override_new ();
  // Nothing has been entered for this issue yet, so the level passed in as the default comes back.
  EXPECT_EQ (nmb_validate_override_get_severity (o, kAfterEos, NMB_VALIDATE_REPORT_LEVEL_ISSUE),
             NMB_VALIDATE_REPORT_LEVEL_ISSUE);
  nmb_validate_override_change_severity (o, kAfterEos, NMB_VALIDATE_REPORT_LEVEL_CRITICAL);
  // A second change for the same issue replaces the first, so the lookup below gives ignore and
  // not critical.
  nmb_validate_override_change_severity (o, kAfterEos, NMB_VALIDATE_REPORT_LEVEL_IGNORE);
  EXPECT_EQ (nmb_validate_override_get_severity (o, kAfterEos, NMB_VALIDATE_REPORT_LEVEL_ISSUE),
             NMB_VALIDATE_REPORT_LEVEL_IGNORE);
  // A plain override accepts any target, even a null monitor.
  EXPECT_TRUE (nmb_validate_override_can_attach (o, nullptr));
  g_object_unref (o);
}

// The handler is a plain function pointer and cannot carry state, so the calls are counted in a
// global.
int buffer_calls = 0;
// Does not look at its arguments, which lets the test pass null for the monitor and the buffer.
void count_buffer (NmbValidateOverride *, NmbValidateMonitor *, NmbBuffer *)
{
  ++buffer_calls;
}

TEST (Override, HandlersRunOnlyWhenSet)
{
  NmbValidateOverride *o = nmb_validate_override_new ();
  nmb_validate_override_buffer_handler (o, nullptr, nullptr);
  EXPECT_EQ (buffer_calls, 0);
  nmb_validate_override_set_buffer_handler (o, count_buffer);
  nmb_validate_override_buffer_handler (o, nullptr, nullptr);
  // The probe handler has a slot of its own. It was never set, so this call does nothing and the
  // count stays at 1.
  nmb_validate_override_buffer_probe_handler (o, nullptr, nullptr);
  EXPECT_EQ (buffer_calls, 1);
  // Setting null clears the slot again, and the next call must not raise the count.
  nmb_validate_override_set_buffer_handler (o, nullptr);
  nmb_validate_override_buffer_handler (o, nullptr, nullptr);
  EXPECT_EQ (buffer_calls, 1);
  g_object_unref (o);
}

// Registers two overrides twice each, with b first, to show that the list drops duplicates and
// that its order follows the kind of registration rather than the order of the calls.
TEST_F (OverrideRegistry, OverrideRegisteredTwiceIsListedOnce)
{
  NmbValidateOverride *a = nmb_validate_override_new ();
  NmbValidateOverride *b = nmb_validate_override_new ();
  nmb_validate_override_register_by_klass ("Sink", b);
  nmb_validate_override_register_by_name ("queue.*", a);
  nmb_validate_override_register_by_klass ("Codec", a);
  nmb_validate_override_register_by_type (G_TYPE_OBJECT, b);
  GList *list = nmb_validate_override_registry_get_override_list (nmb_validate_override_registry_get ());
  ASSERT_EQ (g_list_length (list), 2u);
  EXPECT_EQ (list->data, a); // name registrations come first
  EXPECT_EQ (list->next->data, b);
  // The list carries references of its own, so its elements are released with it; the references
  // from creation are dropped at the end of the test.
  g_list_free_full (list, g_object_unref);

  // Names that were never registered are passed over. The argument list is variadic and has to end
  // with NULL.
  GList *named = nmb_validate_override_registry_get_override_for_names (nmb_validate_override_registry_get (),
                                                                        "nothing", "queue.*", NULL);
  ASSERT_EQ (g_list_length (named), 1u);
  EXPECT_EQ (named->data, a);
  g_list_free_full (named, g_object_unref);
  g_object_unref (a);
  g_object_unref (b);
}

// The pattern need not cover the whole name: "fakesink" is found inside "fakesink0:sink", while
// "queue0" does not contain it and yields an empty list.
TEST_F (OverrideRegistry, NamePatternsMatchAnywhereInTheReporterName)
{
  NmbValidateOverride *a = nmb_validate_override_new ();
  nmb_validate_override_register_by_name ("fakesink", a);
  GList *pad = nmb::validate::override_registry_get_matching ("fakesink0:sink", nullptr);
  GList *other = nmb::validate::override_registry_get_matching ("queue0", nullptr);
  EXPECT_EQ (g_list_length (pad), 1u);
  EXPECT_EQ (g_list_length (other), 0u);
  g_list_free_full (pad, g_object_unref);
  g_list_free_full (other, g_object_unref);
  g_object_unref (a);
}

// The check runs in a child because a failed gtest expectation there would not reach the parent;
// the result travels through the exit code instead, and _exit (0) is reached at the end of the
// block.
TEST_F (OverrideRegistry, EntryWithoutTargetChangesTheDefaultLevelEverywhere)
{
  std::string file = write ("levels.override", "change-severity, issue-id=buffer::after-eos, new-severity=critical\n");
  EXPECT_EXIT (
      {
        g_setenv ("NMB_VALIDATE_OVERRIDE", file.c_str (), TRUE);
        ::testing::internal::CaptureStdout ();
        nmb_validate_init ();
        std::string out = ::testing::internal::GetCapturedStdout ();
        CHILD_CHECK (out.find ("**-> Changing issue 'buffer::after-eos' severity to: 'critical'\n") !=
                     std::string::npos);
        CHILD_CHECK (nmb_validate_issue_from_id (kAfterEos)->default_level == NMB_VALIDATE_REPORT_LEVEL_CRITICAL);
        // A text file counts no overrides.
        CHILD_CHECK (nmb_validate_override_registry_preload () == 0);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

// The entry names a factory that does not exist and a klass. The missing factory is no error, and
// exactly one override is registered, for the klass.
TEST_F (OverrideRegistry, UnknownFactoryWithKlassStillRegistersByKlass)
{
  std::string file = write ("klass.override", "change-severity, issue-id=buffer::after-eos, new-severity=warning, "
                                              "element-factory-name=no-such-factory, element-classification=Sink\n");
  EXPECT_EXIT (
      {
        g_setenv ("NMB_VALIDATE_OVERRIDE", file.c_str (), TRUE);
        nmb_validate_init ();
        GList *list = nmb_validate_override_registry_get_override_list (nmb_validate_override_registry_get ());
        CHILD_CHECK (g_list_length (list) == 1);
        CHILD_CHECK (nmb_validate_override_get_severity (NMB_VALIDATE_OVERRIDE (list->data), kAfterEos,
                                                         NMB_VALIDATE_REPORT_LEVEL_ISSUE) ==
                     NMB_VALIDATE_REPORT_LEVEL_WARNING);
        // The default level stays: the change applies through the klass registration only.
        CHILD_CHECK (nmb_validate_issue_from_id (kAfterEos)->default_level == NMB_VALIDATE_REPORT_LEVEL_ISSUE);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

// Configuration first, then every part of NMB_VALIDATE_OVERRIDE in order: the last one to change
// the default level wins.
struct OrderCase {
  bool module_first;
  NmbValidateReportLevel final_level;
};

class OverrideOrder : public OverrideRegistry, public ::testing::WithParamInterface<OrderCase> {};

// With the module first the level goes from warning (configuration) over critical (module) to
// ignore (file). With the file first it goes from warning over ignore to critical.
TEST_P (OverrideOrder, LevelsChangeInLoadingOrder)
{
  std::string file =
      write ("ignore.override", "change-issue-severity, issue-id=buffer::after-eos, new-severity=ignore\n");
  // The path comes in as a macro from the build. The expected count of 3 is the module's share,
  // since a text file counts none.
  std::string module = NMB_VALIDATE_TEST_OVERRIDE_MODULE;
  std::string value = GetParam ().module_first ? module + ";" + file : file + ";" + module;
  const NmbValidateReportLevel expected = GetParam ().final_level;
  EXPECT_EXIT (
      {
        g_setenv ("NMB_VALIDATE_CONFIG", "change-issue-severity, issue-id=buffer::after-eos, new-severity=warning",
                  TRUE);
        g_setenv ("NMB_VALIDATE_OVERRIDE", value.c_str (), TRUE);
        nmb_validate_report_init ();
        int loaded = nmb_validate_override_registry_preload ();
        CHILD_CHECK (loaded == 3);
        CHILD_CHECK (nmb_validate_issue_from_id (kAfterEos)->default_level == expected);
        GList *list = nmb_validate_override_registry_get_override_list (nmb_validate_override_registry_get ());
        CHILD_CHECK (g_list_length (list) == 3);
        GList *matching = nmb::validate::override_registry_get_matching ("module-src0", nullptr);
        CHILD_CHECK (g_list_length (matching) == 1);
        CHILD_CHECK (nmb_validate_override_get_severity (NMB_VALIDATE_OVERRIDE (matching->data), kAfterEos,
                                                         NMB_VALIDATE_REPORT_LEVEL_ISSUE) ==
                     NMB_VALIDATE_REPORT_LEVEL_IGNORE);
        _exit (0);
      },
      ::testing::ExitedWithCode (0), "");
}

INSTANTIATE_TEST_SUITE_P (Order, OverrideOrder,
                          ::testing::Values (OrderCase{true, NMB_VALIDATE_REPORT_LEVEL_IGNORE},
                                             OrderCase{false, NMB_VALIDATE_REPORT_LEVEL_CRITICAL}));

// The message is a regular expression matched after the location, which is why parentheses in the
// cases are escaped.
struct BadOverrideCase {
  const char *content;
  const char *message;
};

class BadOverrideFile : public OverrideRegistry, public ::testing::WithParamInterface<BadOverrideCase> {};

TEST_P (BadOverrideFile, EndsWithALocatedError)
{
  std::string file = write ("bad.override", std::string ("\n") + GetParam ().content + "\n");
  EXPECT_EXIT (
      {
        g_setenv ("NMB_VALIDATE_OVERRIDE", file.c_str (), TRUE);
        nmb_validate_init ();
        _exit (0);
      },
      ::testing::ExitedWithCode (238), std::string ("Bail out! ERROR: .*bad.override:2: ") + GetParam ().message);
}

// Each entry is wrong in one way: the action name, a missing issue id, an unregistered id, a
// missing severity, and an unknown level name. Where the message quotes the entry, its values are
// printed with their types, as in "(string)warning".
INSTANTIATE_TEST_SUITE_P (
    Entries, BadOverrideFile,
    ::testing::Values (
        BadOverrideCase{"change-level, issue-id=buffer::after-eos, new-severity=warning",
                        "Currently only 'change-severity' overrides are supported"},
        BadOverrideCase{"change-severity, new-severity=warning",
                        "No issue id provided in override: change-severity, new-severity=\\(string\\)warning"},
        BadOverrideCase{"change-severity, issue-id=no::such, new-severity=warning",
                        "No NmbValidateIssue registered for no::such"},
        BadOverrideCase{"change-severity, issue-id=buffer::after-eos",
                        "No 'new-severity' field found in change-severity, issue-id=\\(string\\)buffer::after-eos"},
        BadOverrideCase{"change-severity, issue-id=buffer::after-eos, new-severity=loud", "Unknown level name loud"}));

// "x" is no integer, so the entry never becomes a structure. The error then comes from the file
// reader, which gives the place as the range "1-1" instead of a single line number.
TEST_F (OverrideRegistry, UnparsableOverrideFileEndsWithTheReaderError)
{
  std::string file = write ("broken.override", "change-severity, issue-id=(int)x\n");
  EXPECT_EXIT (
      {
        g_setenv ("NMB_VALIDATE_OVERRIDE", file.c_str (), TRUE);
        nmb_validate_init ();
        _exit (0);
      },
      ::testing::ExitedWithCode (238), "Could not get structures from .*broken.override:\n\n.*:1-1: Invalid structure");
}

} // namespace
