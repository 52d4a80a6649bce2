/*
 * Checks the GType registrations of the validate enums and flags: type names, nicks, numbers, and
 * what a lookup by number gives when several names share it. One parameterised test walks a table
 * of nicks and picks the enum or the flags lookup from the kind of type. The other tests look up
 * particular numbers or compare repeated calls of a get_type function. Class structures are
 * referenced before a lookup and released after the last use of the value found, since that value
 * lives inside the class.
 */
#include <gtest/gtest.h>
#include <nmb/validate/enums.h>

#include <string>

namespace {

struct NickCase {
  // A function rather than a GType, so that building the table registers nothing; the type is
  // first asked for inside the test.
  GType (*get_type) ();
  const char *type_name;
  const char *nick;
  int value;
};

class EnumNick : public ::testing::TestWithParam<NickCase> {};

TEST_P (EnumNick, NickParsesToItsNumber)
{
  const auto &c = GetParam ();
  GType type = c.get_type ();
  EXPECT_STREQ (g_type_name (type), c.type_name);
  // Enum and flags classes are different structures with separate lookup functions, so the branch
  // has to come before the class is cast.
  if (G_TYPE_IS_ENUM (type)) {
    auto *klass = static_cast<GEnumClass *> (g_type_class_ref (type));
    GEnumValue *v = g_enum_get_value_by_nick (klass, c.nick);
    ASSERT_NE (v, nullptr) << c.nick;
    EXPECT_EQ (v->value, c.value);
    g_type_class_unref (klass);
  } else {
    auto *klass = static_cast<GFlagsClass *> (g_type_class_ref (type));
    GFlagsValue *v = g_flags_get_value_by_nick (klass, c.nick);
    ASSERT_NE (v, nullptr) << c.nick;
    // Flag values are unsigned while the table holds int, hence the cast; the largest number
    // listed is 1024, so nothing is lost.
    EXPECT_EQ (static_cast<int> (v->value), c.value);
    g_type_class_unref (klass);
  }
}

// The rows cover numbers that are easy to break: "no-failure" and "no-expression" are both 2, the
// "none" of the writer flags is 1 rather than 0, and "all" is 30.
INSTANTIATE_TEST_SUITE_P (
    EdgeCases, EnumNick,
    ::testing::Values (NickCase{nmb_validate_action_return_get_type, "NmbValidateActionReturn", "interlaced", 3},
                       NickCase{nmb_validate_action_return_get_type, "NmbValidateActionReturn", "done", 7},
                       NickCase{nmb_validate_structure_resolve_variables_flags_get_type,
                                "NmbValidateStructureResolveVariablesFlags", "no-failure", 2},
                       NickCase{nmb_validate_structure_resolve_variables_flags_get_type,
                                "NmbValidateStructureResolveVariablesFlags", "no-expression", 2},
                       NickCase{nmb_validate_verbosity_flags_get_type, "NmbValidateVerbosityFlags", "all", 30},
                       NickCase{nmb_validate_media_descriptor_writer_flags_get_type,
                                "NmbValidateMediaDescriptorWriterFlags", "none", 1},
                       NickCase{nmb_validate_report_level_get_type, "NmbValidateReportLevel", "num-entries", 6},
                       NickCase{nmb_validate_reporting_details_get_type, "NmbValidateReportingDetails", "count", 7},
                       NickCase{nmb_validate_interception_return_get_type, "NmbValidateInterceptionReturn", "report",
                                2},
                       NickCase{nmb_validate_issue_flags_get_type, "NmbValidateIssueFlags", "force-backtrace", 4},
                       NickCase{nmb_validate_debug_flags_get_type, "NmbValidateDebugFlags", "print-criticals", 32},
                       NickCase{nmb_validate_action_type_flags_get_type, "NmbValidateActionTypeFlags", "interlaced", 8},
                       NickCase{nmb_validate_action_type_flags_get_type, "NmbValidateActionTypeFlags", "check", 1024},
                       NickCase{nmb_validate_object_set_property_flags_get_type, "NmbValidateObjectSetPropertyFlags",
                                "no-value-check", 2}));

// "interlaced" also has the number 3, as the table above shows. GLib returns the first entry with
// a matching number, so the order of registration decides which nick is printed.
TEST (Enums, AliasNumberNamesTheFirstRegisteredValue)
{
  auto *klass = static_cast<GEnumClass *> (g_type_class_ref (nmb_validate_action_return_get_type ()));
  GEnumValue *v = g_enum_get_value (klass, 3);
  ASSERT_NE (v, nullptr);
  EXPECT_STREQ (v->value_nick, "non-blocking");
  g_type_class_unref (klass);
}

// 30 is 2 + 4 + 8 + 16. Including bit 0 would give 31, and that bit has no name of its own.
TEST (Enums, VerbosityAllIsThirtyNotThirtyOne)
{
  auto *klass = static_cast<GFlagsClass *> (g_type_class_ref (nmb_validate_verbosity_flags_get_type ()));
  // Bit 0 names nothing.
  EXPECT_EQ (g_flags_get_first_value (klass, 1), nullptr);
  GFlagsValue *all = g_flags_get_value_by_nick (klass, "all");
  ASSERT_NE (all, nullptr);
  EXPECT_EQ (all->value, 30u);
  g_type_class_unref (klass);
}

TEST (Enums, ObjectSetPropertyFlagsHaveNoZeroValue)
{
  auto *klass = static_cast<GFlagsClass *> (g_type_class_ref (nmb_validate_object_set_property_flags_get_type ()));
  // For 0, GLib looks for an entry that is exactly zero, so a null result means that an empty set
  // of these flags has no name.
  EXPECT_EQ (g_flags_get_first_value (klass, 0), nullptr);
  g_type_class_unref (klass);
}

TEST (Enums, RegistrationIsStableAcrossCalls)
{
  EXPECT_EQ (nmb_validate_report_level_get_type (), nmb_validate_report_level_get_type ());
  EXPECT_EQ (g_type_from_name ("NmbValidateReportLevel"), nmb_validate_report_level_get_type ());
}

} // namespace
