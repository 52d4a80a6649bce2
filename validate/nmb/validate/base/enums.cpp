/*
 * Gives a set of the validation library's enums and flags their GTypes, so that GLib can convert
 * the values to and from text and check them in properties. Each constant table pairs a value with
 * its full name and a short nick, and ends at the entry whose name is null. A getter registers its
 * table on its first call, through register_enum or register_flags, and afterwards returns the
 * stored GType. Nothing is registered up front, so g_type_from_name finds one of these types only
 * once its getter has run.
 */
#include "nmb/validate/enums.h"

namespace {

// The value tables are constant data registered once; the type system keeps pointers to them.
constexpr GEnumValue kReportLevel[] = {
    {NMB_VALIDATE_REPORT_LEVEL_CRITICAL, "NMB_VALIDATE_REPORT_LEVEL_CRITICAL", "critical"},
    {NMB_VALIDATE_REPORT_LEVEL_WARNING, "NMB_VALIDATE_REPORT_LEVEL_WARNING", "warning"},
    {NMB_VALIDATE_REPORT_LEVEL_ISSUE, "NMB_VALIDATE_REPORT_LEVEL_ISSUE", "issue"},
    {NMB_VALIDATE_REPORT_LEVEL_IGNORE, "NMB_VALIDATE_REPORT_LEVEL_IGNORE", "ignore"},
    {NMB_VALIDATE_REPORT_LEVEL_UNKNOWN, "NMB_VALIDATE_REPORT_LEVEL_UNKNOWN", "unknown"},
    {NMB_VALIDATE_REPORT_LEVEL_EXPECTED, "NMB_VALIDATE_REPORT_LEVEL_EXPECTED", "expected"},
    {NMB_VALIDATE_REPORT_LEVEL_NUM_ENTRIES, "NMB_VALIDATE_REPORT_LEVEL_NUM_ENTRIES", "num-entries"},
    {0, nullptr, nullptr}};

// The closing entry is recognised by its null name, not by its value 0, so a real constant equal
// to 0 may stand anywhere in the table. The count entry is registered like the others, and code
// that walks the enum class meets it too.
constexpr GEnumValue kReportingDetails[] = {{NMB_VALIDATE_SHOW_UNKNOWN, "NMB_VALIDATE_SHOW_UNKNOWN", "unknown"},
                                            {NMB_VALIDATE_SHOW_NONE, "NMB_VALIDATE_SHOW_NONE", "none"},
                                            {NMB_VALIDATE_SHOW_SYNTHETIC, "NMB_VALIDATE_SHOW_SYNTHETIC", "synthetic"},
                                            {NMB_VALIDATE_SHOW_SUBCHAIN, "NMB_VALIDATE_SHOW_SUBCHAIN", "subchain"},
                                            {NMB_VALIDATE_SHOW_MONITOR, "NMB_VALIDATE_SHOW_MONITOR", "monitor"},
                                            {NMB_VALIDATE_SHOW_ALL, "NMB_VALIDATE_SHOW_ALL", "all"},
                                            {NMB_VALIDATE_SHOW_SMART, "NMB_VALIDATE_SHOW_SMART", "smart"},
                                            {NMB_VALIDATE_SHOW_COUNT, "NMB_VALIDATE_SHOW_COUNT", "count"},
                                            {0, nullptr, nullptr}};

// A GLib enum property replaces a value that has no entry in its table with the property's
// default, so a new constant has to be added here before it can pass through one.
constexpr GEnumValue kInterceptionReturn[] = {{NMB_VALIDATE_REPORTER_DROP, "NMB_VALIDATE_REPORTER_DROP", "drop"},
                                              {NMB_VALIDATE_REPORTER_KEEP, "NMB_VALIDATE_REPORTER_KEEP", "keep"},
                                              {NMB_VALIDATE_REPORTER_REPORT, "NMB_VALIDATE_REPORTER_REPORT", "report"},
                                              {0, nullptr, nullptr}};

// For a nonzero word g_flags_get_first_value returns the first entry whose bits are all set in it,
// so the order of entries decides which name wins when they overlap. A zero word is treated apart:
// it gets the entry whose value is 0, or NULL when there is none.
constexpr GFlagsValue kIssueFlags[] = {
    {NMB_VALIDATE_ISSUE_FLAGS_NONE, "NMB_VALIDATE_ISSUE_FLAGS_NONE", "none"},
    {NMB_VALIDATE_ISSUE_FLAGS_FULL_DETAILS, "NMB_VALIDATE_ISSUE_FLAGS_FULL_DETAILS", "full-details"},
    {NMB_VALIDATE_ISSUE_FLAGS_NO_BACKTRACE, "NMB_VALIDATE_ISSUE_FLAGS_NO_BACKTRACE", "no-backtrace"},
    {NMB_VALIDATE_ISSUE_FLAGS_FORCE_BACKTRACE, "NMB_VALIDATE_ISSUE_FLAGS_FORCE_BACKTRACE", "force-backtrace"},
    {0, nullptr, nullptr}};

// The value field of GFlagsValue is unsigned, and brace initialisation refuses a constant that
// does not fit, so a negative flag here would stop the build.
constexpr GFlagsValue kDebugFlags[] = {
    {NMB_VALIDATE_FATAL_DEFAULT, "NMB_VALIDATE_FATAL_DEFAULT", "fatal-default"},
    {NMB_VALIDATE_FATAL_ISSUES, "NMB_VALIDATE_FATAL_ISSUES", "fatal-issues"},
    {NMB_VALIDATE_FATAL_WARNINGS, "NMB_VALIDATE_FATAL_WARNINGS", "fatal-warnings"},
    {NMB_VALIDATE_FATAL_CRITICALS, "NMB_VALIDATE_FATAL_CRITICALS", "fatal-criticals"},
    {NMB_VALIDATE_PRINT_ISSUES, "NMB_VALIDATE_PRINT_ISSUES", "print-issues"},
    {NMB_VALIDATE_PRINT_WARNINGS, "NMB_VALIDATE_PRINT_WARNINGS", "print-warnings"},
    {NMB_VALIDATE_PRINT_CRITICALS, "NMB_VALIDATE_PRINT_CRITICALS", "print-criticals"},
    {0, nullptr, nullptr}};

// The position of the all entry matters if it spans the bits of others: placed before them, it
// would be the first match for a full word and hide the single names.
constexpr GFlagsValue kVerbosityFlags[] = {
    {NMB_VALIDATE_VERBOSITY_NONE, "NMB_VALIDATE_VERBOSITY_NONE", "none"},
    {NMB_VALIDATE_VERBOSITY_POSITION, "NMB_VALIDATE_VERBOSITY_POSITION", "position"},
    {NMB_VALIDATE_VERBOSITY_MESSAGES, "NMB_VALIDATE_VERBOSITY_MESSAGES", "messages"},
    {NMB_VALIDATE_VERBOSITY_PROPS_CHANGES, "NMB_VALIDATE_VERBOSITY_PROPS_CHANGES", "props-changes"},
    {NMB_VALIDATE_VERBOSITY_NEW_ELEMENTS, "NMB_VALIDATE_VERBOSITY_NEW_ELEMENTS", "new-elements"},
    {NMB_VALIDATE_VERBOSITY_ALL, "NMB_VALIDATE_VERBOSITY_ALL", "all"},
    {0, nullptr, nullptr}};

// Should two of these constants share a number, g_enum_get_value returns the earlier entry, so
// non-blocking would win over interlaced. Looking up by nick would still find either one.
constexpr GEnumValue kActionReturn[] = {
    {NMB_VALIDATE_EXECUTE_ACTION_ERROR, "NMB_VALIDATE_EXECUTE_ACTION_ERROR", "error"},
    {NMB_VALIDATE_EXECUTE_ACTION_OK, "NMB_VALIDATE_EXECUTE_ACTION_OK", "ok"},
    {NMB_VALIDATE_EXECUTE_ACTION_ASYNC, "NMB_VALIDATE_EXECUTE_ACTION_ASYNC", "async"},
    {NMB_VALIDATE_EXECUTE_ACTION_NON_BLOCKING, "NMB_VALIDATE_EXECUTE_ACTION_NON_BLOCKING", "non-blocking"},
    {NMB_VALIDATE_EXECUTE_ACTION_INTERLACED, "NMB_VALIDATE_EXECUTE_ACTION_INTERLACED", "interlaced"},
    {NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED, "NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED", "error-reported"},
    {NMB_VALIDATE_EXECUTE_ACTION_IN_PROGRESS, "NMB_VALIDATE_EXECUTE_ACTION_IN_PROGRESS", "in-progress"},
    {NMB_VALIDATE_EXECUTE_ACTION_NONE, "NMB_VALIDATE_EXECUTE_ACTION_NONE", "none"},
    {NMB_VALIDATE_EXECUTE_ACTION_DONE, "NMB_VALIDATE_EXECUTE_ACTION_DONE", "done"},
    {0, nullptr, nullptr}};

// GLib builds the class mask by OR-ing the entries, and a flags property clears the bits outside
// that mask. A new action type flag therefore needs an entry here, or it is lost when it passes
// through such a property.
constexpr GFlagsValue kActionTypeFlags[] = {
    {NMB_VALIDATE_ACTION_TYPE_NONE, "NMB_VALIDATE_ACTION_TYPE_NONE", "none"},
    {NMB_VALIDATE_ACTION_TYPE_CONFIG, "NMB_VALIDATE_ACTION_TYPE_CONFIG", "config"},
    {NMB_VALIDATE_ACTION_TYPE_ASYNC, "NMB_VALIDATE_ACTION_TYPE_ASYNC", "async"},
    {NMB_VALIDATE_ACTION_TYPE_NON_BLOCKING, "NMB_VALIDATE_ACTION_TYPE_NON_BLOCKING", "non-blocking"},
    {NMB_VALIDATE_ACTION_TYPE_INTERLACED, "NMB_VALIDATE_ACTION_TYPE_INTERLACED", "interlaced"},
    {NMB_VALIDATE_ACTION_TYPE_CAN_EXECUTE_ON_ADDITION, "NMB_VALIDATE_ACTION_TYPE_CAN_EXECUTE_ON_ADDITION",
     "can-execute-on-addition"},
    {NMB_VALIDATE_ACTION_TYPE_NEEDS_CLOCK, "NMB_VALIDATE_ACTION_TYPE_NEEDS_CLOCK", "needs-clock"},
    {NMB_VALIDATE_ACTION_TYPE_NO_EXECUTION_NOT_FATAL, "NMB_VALIDATE_ACTION_TYPE_NO_EXECUTION_NOT_FATAL",
     "no-execution-not-fatal"},
    {NMB_VALIDATE_ACTION_TYPE_CAN_BE_OPTIONAL, "NMB_VALIDATE_ACTION_TYPE_CAN_BE_OPTIONAL", "can-be-optional"},
    {NMB_VALIDATE_ACTION_TYPE_DOESNT_NEED_PIPELINE, "NMB_VALIDATE_ACTION_TYPE_DOESNT_NEED_PIPELINE",
     "doesnt-need-pipeline"},
    {NMB_VALIDATE_ACTION_TYPE_HANDLED_IN_CONFIG, "NMB_VALIDATE_ACTION_TYPE_HANDLED_IN_CONFIG", "handled-in-config"},
    {NMB_VALIDATE_ACTION_TYPE_CHECK, "NMB_VALIDATE_ACTION_TYPE_CHECK", "check"},
    {0, nullptr, nullptr}};

// Nicks are compared exactly: "no-failure" is found by g_flags_get_value_by_nick, while
// "no_failure" is not.
constexpr GFlagsValue kResolveVariablesFlags[] = {
    {NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_ALL, "NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_ALL", "all"},
    {NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_LOCAL_ONLY, "NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_LOCAL_ONLY",
     "local-only"},
    {NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_NO_FAILURE, "NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_NO_FAILURE",
     "no-failure"},
    {NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_NO_EXPRESSION, "NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_NO_EXPRESSION",
     "no-expression"},
    {0, nullptr, nullptr}};

// There is no entry with the nick "none", so looking that nick up gives NULL for this type, though
// it succeeds for kIssueFlags.
constexpr GFlagsValue kObjectSetPropertyFlags[] = {
    {NMB_VALIDATE_OBJECT_SET_PROPERTY_FLAGS_OPTIONAL, "NMB_VALIDATE_OBJECT_SET_PROPERTY_FLAGS_OPTIONAL", "optional"},
    {NMB_VALIDATE_OBJECT_SET_PROPERTY_FLAGS_NO_VALUE_CHECK, "NMB_VALIDATE_OBJECT_SET_PROPERTY_FLAGS_NO_VALUE_CHECK",
     "no-value-check"},
    {0, nullptr, nullptr}};

// The full name and the nick are both lookup keys, for g_flags_get_value_by_name and
// g_flags_get_value_by_nick, so changing either string breaks callers that pass it as text.
constexpr GFlagsValue kMediaDescriptorWriterFlags[] = {
    {NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_NONE, "NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_NONE", "none"},
    {NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_NO_PARSER, "NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_NO_PARSER",
     "no-parser"},
    {NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL, "NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL", "full"},
    {NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_HANDLE_GLOGS, "NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_HANDLE_GLOGS",
     "handle-glogs"},
    {0, nullptr, nullptr}};

// Function-local statics give the once-only, thread-safe registration.
GType register_enum (const char *name, const GEnumValue *values)
{
  // Type names are unique in the whole process: registering a name a second time fails with a GLib
  // warning and returns 0, which is why callers have to store the result.
  return g_enum_register_static (name, values);
}
// Enum and flags tables have different element types, so handing a table to the wrong helper does
// not compile.
GType register_flags (const char *name, const GFlagsValue *values)
{
  return g_flags_register_static (name, values);
}

} // namespace

extern "C" {

GType nmb_validate_report_level_get_type (void)
{
  // A thread that arrives while another is still registering waits for the initialisation to end,
  // and both then see the same GType.
  static const GType type = register_enum ("NmbValidateReportLevel", kReportLevel);
  return type;
}

GType nmb_validate_reporting_details_get_type (void)
{
  static const GType type = register_enum ("NmbValidateReportingDetails", kReportingDetails);
  return type;
}

GType nmb_validate_interception_return_get_type (void)
{
  static const GType type = register_enum ("NmbValidateInterceptionReturn", kInterceptionReturn);
  return type;
}

GType nmb_validate_issue_flags_get_type (void)
{
  static const GType type = register_flags ("NmbValidateIssueFlags", kIssueFlags);
  return type;
}

GType nmb_validate_debug_flags_get_type (void)
{
  static const GType type = register_flags ("NmbValidateDebugFlags", kDebugFlags);
  return type;
}

GType nmb_validate_verbosity_flags_get_type (void)
{
  static const GType type = register_flags ("NmbValidateVerbosityFlags", kVerbosityFlags);
  return type;
}

GType nmb_validate_action_return_get_type (void)
{
  // Registered as an enum, so a return code has to equal one entry; codes OR-ed together would
  // have no name of their own.
  static const GType type = register_enum ("NmbValidateActionReturn", kActionReturn);
  return type;
}

GType nmb_validate_action_type_flags_get_type (void)
{
  // Registered as flags, because an action type may carry several of them in its one flags word.
  static const GType type = register_flags ("NmbValidateActionTypeFlags", kActionTypeFlags);
  return type;
}

GType nmb_validate_structure_resolve_variables_flags_get_type (void)
{
  static const GType type = register_flags ("NmbValidateStructureResolveVariablesFlags", kResolveVariablesFlags);
  return type;
}

GType nmb_validate_object_set_property_flags_get_type (void)
{
  static const GType type = register_flags ("NmbValidateObjectSetPropertyFlags", kObjectSetPropertyFlags);
  return type;
}

GType nmb_validate_media_descriptor_writer_flags_get_type (void)
{
  static const GType type = register_flags ("NmbValidateMediaDescriptorWriterFlags", kMediaDescriptorWriterFlags);
  return type;
}

} // extern "C"
