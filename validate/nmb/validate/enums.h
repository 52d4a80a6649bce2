/* Enumerations and flag sets of the validation library, registered with the type system so that
 * configuration files, scenarios and command lines can name their values. */
#pragma once

#include <glib-object.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

typedef enum {
  /* Among the first three levels a smaller number is more severe, so "at least a warning" is a
     test for less than or equal to 1. The later values do not continue that scale. */
  NMB_VALIDATE_REPORT_LEVEL_CRITICAL = 0,
  NMB_VALIDATE_REPORT_LEVEL_WARNING = 1,
  NMB_VALIDATE_REPORT_LEVEL_ISSUE = 2,
  NMB_VALIDATE_REPORT_LEVEL_IGNORE = 3,
  NMB_VALIDATE_REPORT_LEVEL_UNKNOWN = 4,
  NMB_VALIDATE_REPORT_LEVEL_EXPECTED = 5,
  /* One above the highest level, so it can size a table indexed by level. The values are written
     out, so a new level has to raise this number by hand. */
  NMB_VALIDATE_REPORT_LEVEL_NUM_ENTRIES = 6,
} NmbValidateReportLevel;

typedef enum {
  /* Zero-filled memory reads as UNKNOWN, which is different from NONE, the choice to show nothing. */
  NMB_VALIDATE_SHOW_UNKNOWN = 0,
  NMB_VALIDATE_SHOW_NONE = 1,
  NMB_VALIDATE_SHOW_SYNTHETIC = 2,
  NMB_VALIDATE_SHOW_SUBCHAIN = 3,
  NMB_VALIDATE_SHOW_MONITOR = 4,
  NMB_VALIDATE_SHOW_ALL = 5,
  NMB_VALIDATE_SHOW_SMART = 6,
  /* Counts the seven named values from 0 to 6 and is not a setting itself. */
  NMB_VALIDATE_SHOW_COUNT = 7,
  /*< private >*/
  /* Details given as numbers are kept whatever their value; this widens the type to hold them. */
  _NMB_VALIDATE_SHOW_ANY_NUMBER = G_MAXINT
} NmbValidateReportingDetails;

/* DROP is 0, so used as a condition the result tells dropping from the other two, but not KEEP
   from REPORT. */
typedef enum {
  NMB_VALIDATE_REPORTER_DROP = 0,
  NMB_VALIDATE_REPORTER_KEEP = 1,
  NMB_VALIDATE_REPORTER_REPORT = 2,
} NmbValidateInterceptionReturn;

/* Separate bits, meant to be combined. NO_BACKTRACE and FORCE_BACKTRACE do not exclude each other
   by value, so code that reads them must settle which one wins. */
typedef enum {
  NMB_VALIDATE_ISSUE_FLAGS_NONE = 0,
  NMB_VALIDATE_ISSUE_FLAGS_FULL_DETAILS = 1 << 0,
  NMB_VALIDATE_ISSUE_FLAGS_NO_BACKTRACE = 1 << 1,
  NMB_VALIDATE_ISSUE_FLAGS_FORCE_BACKTRACE = 1 << 2,
} NmbValidateIssueFlags;

/* The print bits repeat the fatal bits three places higher: issues 1 and 8, warnings 2 and 16,
   criticals 4 and 32. The pairs are independent, so a level can be printed without being fatal. */
typedef enum {
  NMB_VALIDATE_FATAL_DEFAULT = 0,
  NMB_VALIDATE_FATAL_ISSUES = 1 << 0,
  NMB_VALIDATE_FATAL_WARNINGS = 1 << 1,
  NMB_VALIDATE_FATAL_CRITICALS = 1 << 2,
  NMB_VALIDATE_PRINT_ISSUES = 1 << 3,
  NMB_VALIDATE_PRINT_WARNINGS = 1 << 4,
  NMB_VALIDATE_PRINT_CRITICALS = 1 << 5,
} NmbValidateDebugFlags;

/* Bit 0 is deliberately unused: ALL is the four meaningful bits, 30. */
typedef enum {
  NMB_VALIDATE_VERBOSITY_NONE = 0,
  NMB_VALIDATE_VERBOSITY_POSITION = 1 << 1,
  NMB_VALIDATE_VERBOSITY_MESSAGES = 1 << 2,
  NMB_VALIDATE_VERBOSITY_PROPS_CHANGES = 1 << 3,
  NMB_VALIDATE_VERBOSITY_NEW_ELEMENTS = 1 << 4,
  NMB_VALIDATE_VERBOSITY_ALL = (1 << 1) | (1 << 2) | (1 << 3) | (1 << 4),
} NmbValidateVerbosityFlags;

/* Not a boolean: ERROR is 0, but ERROR_REPORTED is 4 and would pass as true, so results have to be
   compared by name. */
typedef enum {
  NMB_VALIDATE_EXECUTE_ACTION_ERROR = 0,
  NMB_VALIDATE_EXECUTE_ACTION_OK = 1,
  NMB_VALIDATE_EXECUTE_ACTION_ASYNC = 2,
  /* Shares the value 3 with INTERLACED, so the two cannot be told apart at run time, and a switch
     with a case for both does not compile. */
  NMB_VALIDATE_EXECUTE_ACTION_NON_BLOCKING = 3,
  NMB_VALIDATE_EXECUTE_ACTION_INTERLACED = 3,
  /* The failure is already with the reporter, as in the property setter, so reporting it again
     would show it twice. */
  NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED = 4,
  NMB_VALIDATE_EXECUTE_ACTION_IN_PROGRESS = 5,
  NMB_VALIDATE_EXECUTE_ACTION_NONE = 6,
  NMB_VALIDATE_EXECUTE_ACTION_DONE = 7,
} NmbValidateActionReturn;

/* Bit 0 has no name, but a flags word of exactly 1 still means a config action. */
typedef enum {
  NMB_VALIDATE_ACTION_TYPE_NONE = 0,
  NMB_VALIDATE_ACTION_TYPE_CONFIG = 1 << 1,
  NMB_VALIDATE_ACTION_TYPE_ASYNC = 1 << 2,
  /* The same bit, 8, as INTERLACED: setting or testing one is setting or testing the other. */
  NMB_VALIDATE_ACTION_TYPE_NON_BLOCKING = 1 << 3,
  NMB_VALIDATE_ACTION_TYPE_INTERLACED = 1 << 3,
  NMB_VALIDATE_ACTION_TYPE_CAN_EXECUTE_ON_ADDITION = 1 << 4,
  NMB_VALIDATE_ACTION_TYPE_NEEDS_CLOCK = 1 << 5,
  NMB_VALIDATE_ACTION_TYPE_NO_EXECUTION_NOT_FATAL = 1 << 6,
  NMB_VALIDATE_ACTION_TYPE_CAN_BE_OPTIONAL = 1 << 7,
  NMB_VALIDATE_ACTION_TYPE_DOESNT_NEED_PIPELINE = 1 << 8,
  NMB_VALIDATE_ACTION_TYPE_HANDLED_IN_CONFIG = 1 << 9,
  NMB_VALIDATE_ACTION_TYPE_CHECK = 1 << 10,
} NmbValidateActionTypeFlags;

/* NO_EXPRESSION shares its bit with NO_FAILURE: lenient resolution asks for both at once. */
typedef enum {
  /* No restriction: locals and then globals are searched, an undefined variable is an error, and
     expressions are evaluated. */
  NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_ALL = 0,
  NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_LOCAL_ONLY = 1 << 0,
  NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_NO_FAILURE = 1 << 1,
  NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_NO_EXPRESSION = 1 << 1,
} NmbValidateStructureResolveVariablesFlags;

/* There is no name for 0, so a caller that wants neither flag has to cast 0 to this type in C++. */
typedef enum {
  NMB_VALIDATE_OBJECT_SET_PROPERTY_FLAGS_OPTIONAL = 1 << 0,
  /* Skips the read-back after setting, for properties that do not return exactly what was written. */
  NMB_VALIDATE_OBJECT_SET_PROPERTY_FLAGS_NO_VALUE_CHECK = 1 << 1,
} NmbValidateObjectSetPropertyFlags;

/* NONE is 1, not 0. */
typedef enum {
  /* Takes up a bit of its own, so a word of 0 does not equal NONE, and NONE together with FULL is
     5. */
  NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_NONE = 1 << 0,
  NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_NO_PARSER = 1 << 1,
  NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL = 1 << 2,
  NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS_HANDLE_GLOGS = 1 << 3,
} NmbValidateMediaDescriptorWriterFlags;

/* One registration function for each type above. A new enumeration needs its function here and its
   macro below. */
NMB_VALIDATE_API GType nmb_validate_report_level_get_type (void);
NMB_VALIDATE_API GType nmb_validate_reporting_details_get_type (void);
NMB_VALIDATE_API GType nmb_validate_interception_return_get_type (void);
NMB_VALIDATE_API GType nmb_validate_issue_flags_get_type (void);
NMB_VALIDATE_API GType nmb_validate_debug_flags_get_type (void);
NMB_VALIDATE_API GType nmb_validate_verbosity_flags_get_type (void);
NMB_VALIDATE_API GType nmb_validate_action_return_get_type (void);
NMB_VALIDATE_API GType nmb_validate_action_type_flags_get_type (void);
NMB_VALIDATE_API GType nmb_validate_structure_resolve_variables_flags_get_type (void);
NMB_VALIDATE_API GType nmb_validate_object_set_property_flags_get_type (void);
NMB_VALIDATE_API GType nmb_validate_media_descriptor_writer_flags_get_type (void);

/* These expand to function calls, so they cannot serve as case labels or as static initializers in
   C. */
#define NMB_TYPE_VALIDATE_REPORT_LEVEL (nmb_validate_report_level_get_type ())
#define NMB_TYPE_VALIDATE_REPORTING_DETAILS (nmb_validate_reporting_details_get_type ())
#define NMB_TYPE_VALIDATE_INTERCEPTION_RETURN (nmb_validate_interception_return_get_type ())
#define NMB_TYPE_VALIDATE_ISSUE_FLAGS (nmb_validate_issue_flags_get_type ())
#define NMB_TYPE_VALIDATE_DEBUG_FLAGS (nmb_validate_debug_flags_get_type ())
#define NMB_TYPE_VALIDATE_VERBOSITY_FLAGS (nmb_validate_verbosity_flags_get_type ())
#define NMB_TYPE_VALIDATE_ACTION_RETURN (nmb_validate_action_return_get_type ())
#define NMB_TYPE_VALIDATE_ACTION_TYPE_FLAGS (nmb_validate_action_type_flags_get_type ())
#define NMB_TYPE_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_FLAGS (nmb_validate_structure_resolve_variables_flags_get_type ())
#define NMB_TYPE_VALIDATE_OBJECT_SET_PROPERTY_FLAGS (nmb_validate_object_set_property_flags_get_type ())
#define NMB_TYPE_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS (nmb_validate_media_descriptor_writer_flags_get_type ())

G_END_DECLS
