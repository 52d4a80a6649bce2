/* Error domains of the framework: GQuarks, their codes as enum types, and default texts. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

typedef enum {
  /* Counting starts at 1, so 0 is not a core code. Later values follow by position, and inserting
     one in the middle renumbers the rest. */
  NMB_CORE_ERROR_FAILED = 1,
  NMB_CORE_ERROR_TOO_LAZY,
  NMB_CORE_ERROR_NOT_IMPLEMENTED,
  NMB_CORE_ERROR_STATE_CHANGE,
  NMB_CORE_ERROR_PAD,
  NMB_CORE_ERROR_THREAD,
  NMB_CORE_ERROR_NEGOTIATION,
  NMB_CORE_ERROR_EVENT,
  NMB_CORE_ERROR_SEEK,
  NMB_CORE_ERROR_CAPS,
  NMB_CORE_ERROR_TAG,
  NMB_CORE_ERROR_MISSING_PLUGIN,
  NMB_CORE_ERROR_CLOCK,
  NMB_CORE_ERROR_DISABLED,
  /* One past the last real code, here 15. It has no default text, and a new code belongs just
     before it. */
  NMB_CORE_ERROR_NUM_ERRORS
} NmbCoreError;

typedef enum {
  NMB_LIBRARY_ERROR_FAILED = 1,
  NMB_LIBRARY_ERROR_TOO_LAZY,
  NMB_LIBRARY_ERROR_INIT,
  NMB_LIBRARY_ERROR_SHUTDOWN,
  NMB_LIBRARY_ERROR_SETTINGS,
  NMB_LIBRARY_ERROR_ENCODE,
  /* Evaluates to 7 and moves up when a code is added above it. */
  NMB_LIBRARY_ERROR_NUM_ERRORS
} NmbLibraryError;

typedef enum {
  NMB_RESOURCE_ERROR_FAILED = 1,
  NMB_RESOURCE_ERROR_TOO_LAZY,
  NMB_RESOURCE_ERROR_NOT_FOUND,
  NMB_RESOURCE_ERROR_BUSY,
  NMB_RESOURCE_ERROR_OPEN_READ,
  NMB_RESOURCE_ERROR_OPEN_WRITE,
  NMB_RESOURCE_ERROR_OPEN_READ_WRITE,
  NMB_RESOURCE_ERROR_CLOSE,
  NMB_RESOURCE_ERROR_READ,
  NMB_RESOURCE_ERROR_WRITE,
  NMB_RESOURCE_ERROR_SEEK,
  NMB_RESOURCE_ERROR_SYNC,
  NMB_RESOURCE_ERROR_SETTINGS,
  NMB_RESOURCE_ERROR_NO_SPACE_LEFT,
  NMB_RESOURCE_ERROR_NOT_AUTHORIZED,
  /* Evaluates to 16, one more than the number of real codes because counting starts at 1. */
  NMB_RESOURCE_ERROR_NUM_ERRORS
} NmbResourceError;

typedef enum {
  NMB_STREAM_ERROR_FAILED = 1,
  NMB_STREAM_ERROR_TOO_LAZY,
  NMB_STREAM_ERROR_NOT_IMPLEMENTED,
  NMB_STREAM_ERROR_TYPE_NOT_FOUND,
  NMB_STREAM_ERROR_WRONG_TYPE,
  NMB_STREAM_ERROR_CODEC_NOT_FOUND,
  NMB_STREAM_ERROR_DECODE,
  NMB_STREAM_ERROR_ENCODE,
  NMB_STREAM_ERROR_DEMUX,
  NMB_STREAM_ERROR_MUX,
  NMB_STREAM_ERROR_FORMAT,
  NMB_STREAM_ERROR_DECRYPT,
  NMB_STREAM_ERROR_DECRYPT_NOKEY,
  /* Evaluates to 14; it is also registered with the enum type although it stands for no error. */
  NMB_STREAM_ERROR_NUM_ERRORS
} NmbStreamError;

typedef enum {
  /* This domain starts at 0, so a zero code is a syntax error and cannot be used to mean "no
     error". */
  NMB_PARSE_ERROR_SYNTAX = 0,
  NMB_PARSE_ERROR_NO_SUCH_ELEMENT,
  NMB_PARSE_ERROR_NO_SUCH_PROPERTY,
  NMB_PARSE_ERROR_LINK,
  NMB_PARSE_ERROR_COULD_NOT_SET_PROPERTY,
  NMB_PARSE_ERROR_EMPTY_BIN,
  NMB_PARSE_ERROR_EMPTY,
  /* The last code is 7 and no end marker follows, so loops over this enum need another limit. */
  NMB_PARSE_ERROR_DELAYED_LINK
} NmbParseError;

/* The domain macros expand to function calls, so they cannot serve as case labels or as static
   initialisers in C. */
#define NMB_CORE_ERROR (nmb_core_error_quark ())
#define NMB_LIBRARY_ERROR (nmb_library_error_quark ())
#define NMB_RESOURCE_ERROR (nmb_resource_error_quark ())
#define NMB_STREAM_ERROR (nmb_stream_error_quark ())
#define NMB_PARSE_ERROR (nmb_parse_error_quark ())

/* Quark strings: "nmb-core-error-quark", "nmb-library-error-quark", "nmb-resource-error-quark",
 * "nmb-stream-error-quark", "nmb-parse-error-quark". */
GQuark nmb_core_error_quark (void);
GQuark nmb_library_error_quark (void);
GQuark nmb_resource_error_quark (void);
GQuark nmb_stream_error_quark (void);
GQuark nmb_parse_error_quark (void);

/* The type macros also call a function, and using one registers the type if that has not happened
   yet. */
#define NMB_TYPE_CORE_ERROR (nmb_core_error_get_type ())
#define NMB_TYPE_LIBRARY_ERROR (nmb_library_error_get_type ())
#define NMB_TYPE_RESOURCE_ERROR (nmb_resource_error_get_type ())
#define NMB_TYPE_STREAM_ERROR (nmb_stream_error_get_type ())
#define NMB_TYPE_PARSE_ERROR (nmb_parse_error_get_type ())
GType nmb_core_error_get_type (void);
GType nmb_library_error_get_type (void);
GType nmb_resource_error_get_type (void);
GType nmb_stream_error_get_type (void);
GType nmb_parse_error_get_type (void);

/* The default human-readable text for a code of one of the five domains; a newly allocated
 * string, a generic text for unknown domains or codes. */
gchar *nmb_error_get_message (GQuark domain, gint code);

G_END_DECLS
