/* The framework's debug log: categories, levels, thresholds and the logging macros.
 *
 * The level is tested before any argument is formatted, so disabled log lines cost one compare.
 * Output goes straight to standard error (or to the installed log functions), never through
 * g_log: GLib warnings are reserved for real faults. */
#pragma once

#include <stdarg.h>

#include <glib-object.h>

G_BEGIN_DECLS

typedef enum {
  NMB_LEVEL_NONE = 0,
  NMB_LEVEL_ERROR = 1,
  NMB_LEVEL_WARNING = 2,
  NMB_LEVEL_FIXME = 3,
  NMB_LEVEL_INFO = 4,
  NMB_LEVEL_DEBUG = 5,
  NMB_LEVEL_LOG = 6,
  NMB_LEVEL_TRACE = 7,
  /* 8 is left free so that MEMDUMP stays above every text level. */
  NMB_LEVEL_MEMDUMP = 9,
  NMB_LEVEL_COUNT
} NmbDebugLevel;

#define NMB_LEVEL_DEFAULT NMB_LEVEL_NONE

#define NMB_TYPE_DEBUG_LEVEL (nmb_debug_level_get_type ())
GType nmb_debug_level_get_type (void);

/* Colours of a category's name in coloured output: one foreground, one background, and
 * attributes, or-ed together. */
typedef enum {
  NMB_DEBUG_FG_BLACK = 0x0000,
  NMB_DEBUG_FG_RED = 0x0001,
  NMB_DEBUG_FG_GREEN = 0x0002,
  NMB_DEBUG_FG_YELLOW = 0x0003,
  NMB_DEBUG_FG_BLUE = 0x0004,
  NMB_DEBUG_FG_MAGENTA = 0x0005,
  NMB_DEBUG_FG_CYAN = 0x0006,
  NMB_DEBUG_FG_WHITE = 0x0007,
  NMB_DEBUG_BG_BLACK = 0x0000,
  NMB_DEBUG_BG_RED = 0x0010,
  NMB_DEBUG_BG_GREEN = 0x0020,
  NMB_DEBUG_BG_YELLOW = 0x0030,
  NMB_DEBUG_BG_BLUE = 0x0040,
  NMB_DEBUG_BG_MAGENTA = 0x0050,
  NMB_DEBUG_BG_CYAN = 0x0060,
  NMB_DEBUG_BG_WHITE = 0x0070,
  NMB_DEBUG_BOLD = 0x0100,
  NMB_DEBUG_UNDERLINE = 0x0200
} NmbDebugColorFlags;

#define NMB_DEBUG_FG_MASK (0x000F)
#define NMB_DEBUG_BG_MASK (0x00F0)
#define NMB_DEBUG_FORMAT_MASK (0xFF00)

typedef struct _NmbDebugCategory NmbDebugCategory;
struct _NmbDebugCategory {
  /*< private >*/
  gint threshold; /* read and written atomically */
  guint color;
  gchar *name;
  gchar *description;
};

/* Lazily formatted message text handed to log functions. */
typedef struct _NmbDebugMessage NmbDebugMessage;
const gchar *nmb_debug_message_get (NmbDebugMessage *message);

/* A log function receives every line that passed the threshold. `object` is the GObject or mini
 * object the line is about, or NULL. */
typedef void (*NmbLogFunction) (NmbDebugCategory *category, NmbDebugLevel level, const gchar *file,
                                const gchar *function, gint line, gpointer object, NmbDebugMessage *message,
                                gpointer user_data);

/* Levels as text: "NONE", "ERROR", "WARNING", "FIXME", "INFO", "DEBUG", "LOG", "TRACE",
 * "MEMDUMP"; "" for other numbers. */
const gchar *nmb_debug_level_get_name (NmbDebugLevel level);

/* Categories live as long as the process; creating one with an existing name returns it. */
NmbDebugCategory *_nmb_debug_category_new (const gchar *name, guint color, const gchar *description);
NmbDebugCategory *_nmb_debug_get_category (const gchar *name);

/* The framework's category for costs worth knowing about (copies that a zero-copy path would
 * avoid, slow paths taken): "NMB_PERFORMANCE". */
NmbDebugCategory *_nmb_performance_category (void);
#define NMB_CAT_PERFORMANCE (_nmb_performance_category ())
/* Every category, sorted by name; free the list with g_slist_free. */
GSList *nmb_debug_get_all_categories (void);

const gchar *nmb_debug_category_get_name (NmbDebugCategory *category);
guint nmb_debug_category_get_color (NmbDebugCategory *category);
const gchar *nmb_debug_category_get_description (NmbDebugCategory *category);
NmbDebugLevel nmb_debug_category_get_threshold (NmbDebugCategory *category);
void nmb_debug_category_set_threshold (NmbDebugCategory *category, NmbDebugLevel level);
/* Back to what the default threshold and the name patterns give. */
void nmb_debug_category_reset_threshold (NmbDebugCategory *category);

void nmb_debug_set_default_threshold (NmbDebugLevel level);
NmbDebugLevel nmb_debug_get_default_threshold (void);
/* `name` is a glob pattern ("pad*"); later calls win over earlier ones for the categories they
 * match. */
void nmb_debug_set_threshold_for_name (const gchar *name, NmbDebugLevel level);
void nmb_debug_unset_threshold_for_name (const gchar *name);
/* "*:3,pad*:5,basesink:DEBUG": comma-separated entries, each a glob and a level (number or
 * level name, any case); a lone level sets the default threshold. Unreadable entries are
 * skipped. With `reset`, earlier name patterns are dropped and the default threshold returns to
 * NMB_LEVEL_DEFAULT first. The initial state comes from the NMB_DEBUG environment variable. */
void nmb_debug_set_threshold_from_string (const gchar *list, gboolean reset);

/* Logging can be switched off as a whole (the thresholds stay). */
void nmb_debug_set_active (gboolean active);
gboolean nmb_debug_is_active (void);
void nmb_debug_set_colored (gboolean colored);
gboolean nmb_debug_is_colored (void);

/* The highest threshold of any category: a quick pre-test for the macros. */
extern gint _nmb_debug_min_level;

void nmb_debug_log (NmbDebugCategory *category, NmbDebugLevel level, const gchar *file, const gchar *function,
                    gint line, gpointer object, const gchar *format, ...) G_GNUC_PRINTF (7, 8) G_GNUC_NO_INSTRUMENT;
void nmb_debug_log_valist (NmbDebugCategory *category, NmbDebugLevel level, const gchar *file, const gchar *function,
                           gint line, gpointer object, const gchar *format, va_list args) G_GNUC_NO_INSTRUMENT;
/* Logs `length` bytes of `data` as a hex dump, each line prefixed with `message`. */
void nmb_debug_log_memdump (NmbDebugCategory *category, gpointer object, const gchar *file, const gchar *function,
                            gint line, const gchar *message, gconstpointer data, gsize length);

/* Writes to standard error: elapsed time, pid, thread, level, category, file:line:function,
 * <object> and the message. Installed by default; user_data is ignored. */
void nmb_debug_log_default (NmbDebugCategory *category, NmbDebugLevel level, const gchar *file, const gchar *function,
                            gint line, gpointer object, NmbDebugMessage *message, gpointer user_data);
void nmb_debug_add_log_function (NmbLogFunction func, gpointer user_data, GDestroyNotify notify);
/* Return how many installations were removed. */
guint nmb_debug_remove_log_function (NmbLogFunction func);
guint nmb_debug_remove_log_function_by_data (gpointer data);

/* The ANSI escape sequence for a colour set ("" for 0); newly allocated. */
gchar *nmb_debug_construct_term_color (guint colorinfo);

typedef enum { NMB_STACK_TRACE_SHOW_NONE = 0, NMB_STACK_TRACE_SHOW_FULL = 1 << 0 } NmbStackTraceFlags;

/* The calling thread's back trace, one frame per line; NULL when none can be produced. */
gchar *nmb_debug_get_stack_trace (NmbStackTraceFlags flags);
void nmb_debug_print_stack_trace (void);

/* The library's own default category ("default"). A real variable, so that a file may
 * `#define NMB_CAT_DEFAULT my_category` after including this header. */
extern NmbDebugCategory *NMB_CAT_DEFAULT;

#define NMB_DEBUG_CATEGORY(cat) NmbDebugCategory *cat = NULL
#define NMB_DEBUG_CATEGORY_EXTERN(cat) extern NmbDebugCategory *cat
#define NMB_DEBUG_CATEGORY_STATIC(cat) static NmbDebugCategory *cat = NULL
#define NMB_DEBUG_CATEGORY_INIT(cat, name, color, description)                                                         \
  G_STMT_START                                                                                                         \
  {                                                                                                                    \
    if (cat == NULL)                                                                                                   \
      cat = _nmb_debug_category_new (name, color, description);                                                        \
  }                                                                                                                    \
  G_STMT_END
#define NMB_DEBUG_CATEGORY_GET(cat, name)                                                                              \
  G_STMT_START                                                                                                         \
  {                                                                                                                    \
    cat = _nmb_debug_get_category (name);                                                                              \
  }                                                                                                                    \
  G_STMT_END

#define NMB_CAT_LEVEL_LOG(cat, level, object, ...)                                                                     \
  G_STMT_START                                                                                                         \
  {                                                                                                                    \
    if (G_UNLIKELY ((gint)(level) <= g_atomic_int_get (&_nmb_debug_min_level)))                                        \
      nmb_debug_log ((cat), (level), __FILE__, G_STRFUNC, __LINE__, (gpointer)(object), __VA_ARGS__);                  \
  }                                                                                                                    \
  G_STMT_END

#define NMB_CAT_ERROR_OBJECT(cat, obj, ...) NMB_CAT_LEVEL_LOG (cat, NMB_LEVEL_ERROR, obj, __VA_ARGS__)
#define NMB_CAT_WARNING_OBJECT(cat, obj, ...) NMB_CAT_LEVEL_LOG (cat, NMB_LEVEL_WARNING, obj, __VA_ARGS__)
#define NMB_CAT_FIXME_OBJECT(cat, obj, ...) NMB_CAT_LEVEL_LOG (cat, NMB_LEVEL_FIXME, obj, __VA_ARGS__)
#define NMB_CAT_INFO_OBJECT(cat, obj, ...) NMB_CAT_LEVEL_LOG (cat, NMB_LEVEL_INFO, obj, __VA_ARGS__)
#define NMB_CAT_DEBUG_OBJECT(cat, obj, ...) NMB_CAT_LEVEL_LOG (cat, NMB_LEVEL_DEBUG, obj, __VA_ARGS__)
#define NMB_CAT_LOG_OBJECT(cat, obj, ...) NMB_CAT_LEVEL_LOG (cat, NMB_LEVEL_LOG, obj, __VA_ARGS__)
#define NMB_CAT_TRACE_OBJECT(cat, obj, ...) NMB_CAT_LEVEL_LOG (cat, NMB_LEVEL_TRACE, obj, __VA_ARGS__)

#define NMB_CAT_ERROR(cat, ...) NMB_CAT_LEVEL_LOG (cat, NMB_LEVEL_ERROR, NULL, __VA_ARGS__)
#define NMB_CAT_WARNING(cat, ...) NMB_CAT_LEVEL_LOG (cat, NMB_LEVEL_WARNING, NULL, __VA_ARGS__)
#define NMB_CAT_FIXME(cat, ...) NMB_CAT_LEVEL_LOG (cat, NMB_LEVEL_FIXME, NULL, __VA_ARGS__)
#define NMB_CAT_INFO(cat, ...) NMB_CAT_LEVEL_LOG (cat, NMB_LEVEL_INFO, NULL, __VA_ARGS__)
#define NMB_CAT_DEBUG(cat, ...) NMB_CAT_LEVEL_LOG (cat, NMB_LEVEL_DEBUG, NULL, __VA_ARGS__)
#define NMB_CAT_LOG(cat, ...) NMB_CAT_LEVEL_LOG (cat, NMB_LEVEL_LOG, NULL, __VA_ARGS__)
#define NMB_CAT_TRACE(cat, ...) NMB_CAT_LEVEL_LOG (cat, NMB_LEVEL_TRACE, NULL, __VA_ARGS__)

#define NMB_ERROR_OBJECT(obj, ...) NMB_CAT_LEVEL_LOG (NMB_CAT_DEFAULT, NMB_LEVEL_ERROR, obj, __VA_ARGS__)
#define NMB_WARNING_OBJECT(obj, ...) NMB_CAT_LEVEL_LOG (NMB_CAT_DEFAULT, NMB_LEVEL_WARNING, obj, __VA_ARGS__)
#define NMB_FIXME_OBJECT(obj, ...) NMB_CAT_LEVEL_LOG (NMB_CAT_DEFAULT, NMB_LEVEL_FIXME, obj, __VA_ARGS__)
#define NMB_INFO_OBJECT(obj, ...) NMB_CAT_LEVEL_LOG (NMB_CAT_DEFAULT, NMB_LEVEL_INFO, obj, __VA_ARGS__)
#define NMB_DEBUG_OBJECT(obj, ...) NMB_CAT_LEVEL_LOG (NMB_CAT_DEFAULT, NMB_LEVEL_DEBUG, obj, __VA_ARGS__)
#define NMB_LOG_OBJECT(obj, ...) NMB_CAT_LEVEL_LOG (NMB_CAT_DEFAULT, NMB_LEVEL_LOG, obj, __VA_ARGS__)
#define NMB_TRACE_OBJECT(obj, ...) NMB_CAT_LEVEL_LOG (NMB_CAT_DEFAULT, NMB_LEVEL_TRACE, obj, __VA_ARGS__)

#define NMB_ERROR(...) NMB_CAT_LEVEL_LOG (NMB_CAT_DEFAULT, NMB_LEVEL_ERROR, NULL, __VA_ARGS__)
#define NMB_WARNING(...) NMB_CAT_LEVEL_LOG (NMB_CAT_DEFAULT, NMB_LEVEL_WARNING, NULL, __VA_ARGS__)
#define NMB_FIXME(...) NMB_CAT_LEVEL_LOG (NMB_CAT_DEFAULT, NMB_LEVEL_FIXME, NULL, __VA_ARGS__)
#define NMB_INFO(...) NMB_CAT_LEVEL_LOG (NMB_CAT_DEFAULT, NMB_LEVEL_INFO, NULL, __VA_ARGS__)
#define NMB_DEBUG(...) NMB_CAT_LEVEL_LOG (NMB_CAT_DEFAULT, NMB_LEVEL_DEBUG, NULL, __VA_ARGS__)
#define NMB_LOG(...) NMB_CAT_LEVEL_LOG (NMB_CAT_DEFAULT, NMB_LEVEL_LOG, NULL, __VA_ARGS__)
#define NMB_TRACE(...) NMB_CAT_LEVEL_LOG (NMB_CAT_DEFAULT, NMB_LEVEL_TRACE, NULL, __VA_ARGS__)

#define NMB_CAT_MEMDUMP_OBJECT(cat, obj, msg, data, length)                                                            \
  G_STMT_START                                                                                                         \
  {                                                                                                                    \
    if (G_UNLIKELY ((gint)NMB_LEVEL_MEMDUMP <= g_atomic_int_get (&_nmb_debug_min_level)))                              \
      nmb_debug_log_memdump ((cat), (gpointer)(obj), __FILE__, G_STRFUNC, __LINE__, (msg), (data), (length));          \
  }                                                                                                                    \
  G_STMT_END
#define NMB_CAT_MEMDUMP(cat, msg, data, length) NMB_CAT_MEMDUMP_OBJECT (cat, NULL, msg, data, length)
#define NMB_MEMDUMP(msg, data, length) NMB_CAT_MEMDUMP_OBJECT (NMB_CAT_DEFAULT, NULL, msg, data, length)
#define NMB_MEMDUMP_OBJECT(obj, msg, data, length) NMB_CAT_MEMDUMP_OBJECT (NMB_CAT_DEFAULT, obj, msg, data, length)

G_END_DECLS
