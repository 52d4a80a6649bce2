/* Library-internal declarations shared between the validation library's sources. */
#pragma once

#include <glib-object.h>
#include <nmb/clocktime.h>
#include <nmb/debug.h>

#include <memory>
#include <string>

#include "nmb/validate/enums.h"

extern "C" {
/* "validate": the library's general category. */
NMB_DEBUG_CATEGORY_EXTERN (nmb_validate_debug);
/* "nmbvalidatereport": reports, printing and the report server. */
NMB_DEBUG_CATEGORY_EXTERN (nmb_validate_report_debug);
}

#define NMB_VALIDATE_LOG(level, ...) NMB_CAT_LEVEL_LOG (nmb_validate_debug, level, NULL, __VA_ARGS__)
#define NMB_VALIDATE_REPORT_LOG(level, ...) NMB_CAT_LEVEL_LOG (nmb_validate_report_debug, level, NULL, __VA_ARGS__)

namespace nmb::validate {

/* Owning wrappers for GLib allocations. */
struct GFreeDeleter {
  void operator() (gpointer p) const { g_free (p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct StrvDeleter {
  void operator() (gchar **p) const { g_strfreev (p); }
};
using StrvPtr = std::unique_ptr<gchar *, StrvDeleter>;

struct ObjectUnref {
  void operator() (gpointer p) const
  {
    if (p)
      g_object_unref (p);
  }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

/* Formats with the framework's printf extensions ("%p\aA", "%p\aB", "%p\aT"). The argument list
 * is copied, so the caller's list stays usable. */
std::string vformat (const char *format, va_list args);
std::string format (const char *format, ...) G_GNUC_PRINTF (1, 2);

/* The colour sequences of error texts: red and reset when @fd supports colour, else empty. */
std::string red_color (int fd);
std::string reset_color (int fd);

/* Creates the library's debug categories (idempotent). */
void ensure_debug_categories ();

/* Monotonic time taken when the library was initialised (dot-file names count from it). */
NmbClockTime library_start_time ();

} // namespace nmb::validate
