/*
 * Filters log messages by category threshold and hands those that pass to the registered log
 * functions. Thresholds come from a default level plus glob patterns, set from NMB_DEBUG or the
 * setters under DebugState::lock, and are cached atomically in each category so that the check on
 * the logging path takes no lock. A message that passes goes from nmb_debug_log_valist to
 * dispatch, which calls the log functions under a shared functions_lock. The default one takes
 * DebugState::lock to read the colour setting, so code holding that lock must not log.
 */
#include <nmb/debug.h>
#include <nmb/typeregistration-private.h>
#include <nmb/clocktime.h>
#include <nmb/object.h>
#include <nmb/printf.h>
#include <nmb/utils.h>

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
// Filled in by state (), which therefore has to run before this is read.
NmbDebugCategory *NMB_CAT_DEFAULT = nullptr;
// Despite its name this holds the highest threshold of any category, or 0 while logging is
// inactive; see update_min_level.
gint _nmb_debug_min_level = 0;
}

// Lives on the stack of nmb_debug_log_valist for one dispatch. The text stays NULL until a log
// function asks for it, so log functions must not keep the message or its text after they return.
struct _NmbDebugMessage {
  const gchar *format;
  va_list args;
  gchar *text;
};

namespace {

struct PatternSpecDeleter {
  void operator() (GPatternSpec *p) const { g_pattern_spec_free (p); }
};

// The glob text is kept beside the compiled spec because patterns are replaced and removed by
// comparing that text.
struct NamePattern {
  std::string glob;
  std::unique_ptr<GPatternSpec, PatternSpecDeleter> spec;
  NmbDebugLevel level;
};

// The notify, if set, is run on data when the function is removed.
struct LogFunction {
  NmbLogFunction func;
  gpointer data;
  GDestroyNotify notify;
};

/* Everything the log shares between threads. Function-local so that categories created from
 * other files' static initialisers find it ready. */
struct DebugState {
  std::mutex lock; /* categories, patterns, default threshold */
  std::vector<NmbDebugCategory *> categories;
  std::vector<NamePattern> patterns;
  NmbDebugLevel default_threshold = NMB_LEVEL_DEFAULT;
  bool active = true;
  bool colored = false;
  NmbClockTime start_time = 0;

  // Separate from lock, because log functions run with this one held and may need the other, as
  // nmb_debug_log_default does.
  std::shared_mutex functions_lock;
  std::vector<LogFunction> functions;
};

// Takes the state as a parameter because it also runs while state () is still building it; calling
// state () from here would re-enter the initialiser of its own static.
void apply_from_string (DebugState &s, const gchar *list, bool reset);

DebugState &state ()
{
  static DebugState *s = [] {
    auto *st = new DebugState (); /* lives as long as the process, like the categories */
    st->start_time = nmb_util_get_timestamp ();
    // Colour starts on only when stderr is a terminal. Setting NMB_DEBUG_NO_COLOR to anything,
    // even nothing, turns it off.
    st->colored = isatty (STDERR_FILENO) && g_getenv ("NMB_DEBUG_NO_COLOR") == nullptr;
    st->functions.push_back ({nmb_debug_log_default, nullptr, nullptr});
    auto *def = g_new0 (NmbDebugCategory, 1);
    def->name = g_strdup ("default");
    def->description = g_strdup ("default category of the framework");
    def->color = NMB_DEBUG_UNDERLINE;
    st->categories.push_back (def);
    NMB_CAT_DEFAULT = def;
    if (const gchar *env = g_getenv ("NMB_DEBUG"))
      apply_from_string (*st, env, false);
    else
      g_atomic_int_set (&def->threshold, st->default_threshold);
    return st;
  }();
  return *s;
}

/* Bring the library up when it is loaded, so NMB_DEBUG takes effect even before any category is
 * created. */
[[maybe_unused]] const bool loaded = (state (), true);

// The last matching pattern wins, not the most specific one. With "caps*" at 5 followed by
// "capsfeatures" at 2, the category capsfeatures gets 2; added the other way round it gets 5.
NmbDebugLevel threshold_for (DebugState &s, const gchar *name)
{
  NmbDebugLevel level = s.default_threshold;
  for (const auto &p : s.patterns) {
    if (g_pattern_spec_match_string (p.spec.get (), name))
      level = p.level;
  }
  return level;
}

/* Called with s.lock held after any threshold change. */
void update_min_level (DebugState &s)
{
  gint max = 0;
  for (auto *c : s.categories)
    max = std::max (max, g_atomic_int_get (&c->threshold));
  // With thresholds 2, 5 and 3 this stores 5. Storing 0 while inactive makes nmb_debug_log_valist
  // drop everything without touching the thresholds, so they are still there on reactivation.
  g_atomic_int_set (&_nmb_debug_min_level, s.active ? max : 0);
}

// Called with s.lock held. It overwrites every category's threshold, including one set directly
// through nmb_debug_category_set_threshold.
void recompute_all (DebugState &s)
{
  for (auto *c : s.categories)
    g_atomic_int_set (&c->threshold, threshold_for (s, c->name));
  update_min_level (s);
}

// Accepts a number or a level name in any letter case, with surrounding blanks. On failure *level
// is left untouched, so callers must check the result.
bool parse_level (std::string_view text, NmbDebugLevel *level)
{
  while (!text.empty () && g_ascii_isspace (text.front ()))
    text.remove_prefix (1);
  while (!text.empty () && g_ascii_isspace (text.back ()))
    text.remove_suffix (1);
  if (text.empty ())
    return false;
  if (std::all_of (text.begin (), text.end (), [] (char c) { return g_ascii_isdigit (c); })) {
    // Three digits at most keep std::stoi within range. So "999" is clamped to the highest level,
    // while "0005" is refused.
    if (text.size () > 3)
      return false;
    int v = std::stoi (std::string (text));
    if (v >= NMB_LEVEL_COUNT)
      v = NMB_LEVEL_COUNT - 1;
    *level = (NmbDebugLevel)v;
    return true;
  }
  static const struct {
    const char *name;
    NmbDebugLevel level;
  } names[] = {{"none", NMB_LEVEL_NONE},      {"error", NMB_LEVEL_ERROR}, {"warning", NMB_LEVEL_WARNING},
               {"warn", NMB_LEVEL_WARNING},   {"fixme", NMB_LEVEL_FIXME}, {"info", NMB_LEVEL_INFO},
               {"debug", NMB_LEVEL_DEBUG},    {"log", NMB_LEVEL_LOG},     {"trace", NMB_LEVEL_TRACE},
               {"memdump", NMB_LEVEL_MEMDUMP}};
  for (const auto &n : names) {
    // The text is a slice without a terminating NUL, so the lengths are compared first. That also
    // keeps "warn" from matching as a prefix of "warning".
    if (text.size () == strlen (n.name) && g_ascii_strncasecmp (text.data (), n.name, text.size ()) == 0) {
      *level = n.level;
      return true;
    }
  }
  return false;
}

void add_pattern_locked (DebugState &s, std::string_view glob, NmbDebugLevel level)
{
  std::string g (glob);
  // Dropping an equal glob first keeps one entry for each text and moves it to the end, where it
  // takes precedence over older patterns.
  std::erase_if (s.patterns, [&] (const NamePattern &p) { return p.glob == g; });
  NamePattern p{g, std::unique_ptr<GPatternSpec, PatternSpecDeleter> (g_pattern_spec_new (g.c_str ())), level};
  s.patterns.push_back (std::move (p));
}

// Reads a comma-separated list where "glob:level" adds a pattern and a bare level sets the
// default. "3,caps*:debug" makes 3 the default and DEBUG the level for names starting with caps.
// Malformed entries are skipped and the rest still apply. Outside start-up the caller holds
// s.lock.
void apply_from_string (DebugState &s, const gchar *list, bool reset)
{
  if (reset) {
    s.patterns.clear ();
    s.default_threshold = NMB_LEVEL_DEFAULT;
  }
  std::string_view rest (list ? list : "");
  while (!rest.empty ()) {
    size_t comma = rest.find (',');
    std::string_view entry = rest.substr (0, comma);
    // The last entry has no comma, so rest becomes empty and the loop ends.
    rest = comma == std::string_view::npos ? std::string_view () : rest.substr (comma + 1);
    // Splitting at the last colon lets the glob contain colons itself: "a:b:4" is glob "a:b" at
    // level 4.
    size_t colon = entry.rfind (':');
    NmbDebugLevel level;
    if (colon == std::string_view::npos) {
      if (parse_level (entry, &level))
        s.default_threshold = level;
      continue;
    }
    std::string_view glob = entry.substr (0, colon);
    while (!glob.empty () && g_ascii_isspace (glob.front ()))
      glob.remove_prefix (1);
    while (!glob.empty () && g_ascii_isspace (glob.back ()))
      glob.remove_suffix (1);
    if (glob.empty () || !parse_level (entry.substr (colon + 1), &level))
      continue;
    add_pattern_locked (s, glob, level);
  }
  // Done once after the whole list, so categories are matched against the final patterns and
  // default.
  recompute_all (s);
}

const char *level_color (NmbDebugLevel level)
{
  switch (level) {
    case NMB_LEVEL_ERROR:
      return "\033[1;31m";
    case NMB_LEVEL_WARNING:
      return "\033[1;33m";
    case NMB_LEVEL_FIXME:
      return "\033[1;35m";
    case NMB_LEVEL_INFO:
      return "\033[1;32m";
    case NMB_LEVEL_DEBUG:
      return "\033[1;36m";
    case NMB_LEVEL_LOG:
      return "\033[1;37m";
    // NONE, TRACE and MEMDUMP have no case of their own and share this colour.
    default:
      return "\033[1;34m";
  }
}

struct GFreeDeleter {
  void operator() (gpointer p) const { g_free (p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

/* The label of a log line's object: an NmbObject by its name, read only when its lock is free at
 * once, since log lines are often written with that lock held. */
gchar *object_label (gpointer object)
{
  // The pointer may be something other than a GObject, so it is probed before any type cast. The
  // returned string belongs to the caller.
  if (object && _nmb_info_is_type_instance (object) && NMB_IS_OBJECT (object)) {
    NmbObject *obj = NMB_OBJECT (object);
    if (_nmb_mutex_trylock (NMB_OBJECT_GET_LOCK (obj))) {
      gchar *name = g_strdup (obj->name ? obj->name : "(NULL)");
      _nmb_mutex_unlock (NMB_OBJECT_GET_LOCK (obj));
      return name;
    }
    // The lock is held somewhere, perhaps by this very thread, so the label falls back to type
    // name and address, which need no lock.
    return g_strdup_printf ("%s@%p", G_OBJECT_TYPE_NAME (obj), object);
  }
  return nmb_info_describe (object);
}

void dispatch (NmbDebugCategory *category, NmbDebugLevel level, const gchar *file, const gchar *function, gint line,
               gpointer object, NmbDebugMessage *message)
{
  DebugState &s = state ();
  // Held during the calls, so remove_functions, which needs the lock exclusively, cannot release a
  // function's data while it is in use. For the same reason a log function must not add or remove
  // log functions.
  std::shared_lock guard (s.functions_lock);
  for (const auto &f : s.functions)
    f.func (category, level, file, function, line, object, message, f.data);
}

} // namespace

extern "C" {

GType nmb_debug_level_get_type (void)
{
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_LEVEL_NONE, "none"),
                                      NMB_ENUM_VALUE (NMB_LEVEL_ERROR, "error"),
                                      NMB_ENUM_VALUE (NMB_LEVEL_WARNING, "warning"),
                                      NMB_ENUM_VALUE (NMB_LEVEL_FIXME, "fixme"),
                                      NMB_ENUM_VALUE (NMB_LEVEL_INFO, "info"),
                                      NMB_ENUM_VALUE (NMB_LEVEL_DEBUG, "debug"),
                                      NMB_ENUM_VALUE (NMB_LEVEL_LOG, "log"),
                                      NMB_ENUM_VALUE (NMB_LEVEL_TRACE, "trace"),
                                      NMB_ENUM_VALUE (NMB_LEVEL_MEMDUMP, "memdump"),
                                      NMB_ENUM_VALUE (NMB_LEVEL_COUNT, "count"),
                                      NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::enum_type_once (id, "NmbDebugLevel", values);
}

// Returns static strings. A value outside the listed levels gives an empty string, not NULL, so
// the result can go straight to a "%s".
const gchar *nmb_debug_level_get_name (NmbDebugLevel level)
{
  switch (level) {
    case NMB_LEVEL_NONE:
      return "NONE";
    case NMB_LEVEL_ERROR:
      return "ERROR";
    case NMB_LEVEL_WARNING:
      return "WARNING";
    case NMB_LEVEL_FIXME:
      return "FIXME";
    case NMB_LEVEL_INFO:
      return "INFO";
    case NMB_LEVEL_DEBUG:
      return "DEBUG";
    case NMB_LEVEL_LOG:
      return "LOG";
    case NMB_LEVEL_TRACE:
      return "TRACE";
    case NMB_LEVEL_MEMDUMP:
      return "MEMDUMP";
    default:
      return "";
  }
}

// Formats on the first call and caches the result, so several log functions share one formatting
// and a message nobody reads costs none. The string belongs to the message.
const gchar *nmb_debug_message_get (NmbDebugMessage *message)
{
  if (message->text == nullptr) {
    va_list copy;
    // Formatting uses up a va_list, so it works on a copy and leaves message->args to the va_end
    // in nmb_debug_log_valist.
    va_copy (copy, message->args);
    message->text = nmb_info_strdup_vprintf (message->format, copy);
    va_end (copy);
    if (message->text == nullptr)
      message->text = g_strdup ("");
  }
  return message->text;
}

// Returns the existing category when the name is taken, in which case the colour and description
// passed here are ignored. Categories are not freed, so callers may keep the pointer.
NmbDebugCategory *_nmb_debug_category_new (const gchar *name, guint color, const gchar *description)
{
  g_return_val_if_fail (name != nullptr, nullptr);
  DebugState &s = state ();
  std::lock_guard guard (s.lock);
  for (auto *c : s.categories) {
    if (strcmp (c->name, name) == 0)
      return c;
  }
  auto *cat = g_new0 (NmbDebugCategory, 1);
  cat->name = g_strdup (name);
  cat->color = color;
  cat->description = g_strdup (description ? description : "no description");
  // Patterns set before the category existed take effect here, which is how NMB_DEBUG reaches
  // categories created later.
  g_atomic_int_set (&cat->threshold, threshold_for (s, name));
  s.categories.push_back (cat);
  update_min_level (s);
  return cat;
}

NmbDebugCategory *_nmb_debug_get_category (const gchar *name)
{
  if (name == nullptr)
    return nullptr;
  DebugState &s = state ();
  std::lock_guard guard (s.lock);
  for (auto *c : s.categories) {
    if (strcmp (c->name, name) == 0)
      return c;
  }
  return nullptr;
}

// The caller frees the list but not its elements. They are sorted by name, so creation order does
// not show.
GSList *nmb_debug_get_all_categories (void)
{
  DebugState &s = state ();
  std::lock_guard guard (s.lock);
  GSList *list = nullptr;
  for (auto *c : s.categories)
    list = g_slist_prepend (list, c);
  return g_slist_sort (list, [] (gconstpointer a, gconstpointer b) {
    return strcmp (static_cast<const NmbDebugCategory *> (a)->name, static_cast<const NmbDebugCategory *> (b)->name);
  });
}

const gchar *nmb_debug_category_get_name (NmbDebugCategory *category)
{
  return category ? category->name : nullptr;
}

guint nmb_debug_category_get_color (NmbDebugCategory *category)
{
  return category ? category->color : 0;
}

const gchar *nmb_debug_category_get_description (NmbDebugCategory *category)
{
  return category ? category->description : nullptr;
}

NmbDebugLevel nmb_debug_category_get_threshold (NmbDebugCategory *category)
{
  return category ? (NmbDebugLevel)g_atomic_int_get (&category->threshold) : NMB_LEVEL_NONE;
}

// The value lasts only until the next change to the patterns or the default, which recomputes
// every category.
void nmb_debug_category_set_threshold (NmbDebugCategory *category, NmbDebugLevel level)
{
  g_return_if_fail (category != nullptr);
  DebugState &s = state ();
  std::lock_guard guard (s.lock);
  g_atomic_int_set (&category->threshold, level);
  update_min_level (s);
}

// Drops a directly set level and goes back to what the patterns and the default give for this
// name.
void nmb_debug_category_reset_threshold (NmbDebugCategory *category)
{
  g_return_if_fail (category != nullptr);
  DebugState &s = state ();
  std::lock_guard guard (s.lock);
  g_atomic_int_set (&category->threshold, threshold_for (s, category->name));
  update_min_level (s);
}

void nmb_debug_set_default_threshold (NmbDebugLevel level)
{
  DebugState &s = state ();
  std::lock_guard guard (s.lock);
  s.default_threshold = level;
  recompute_all (s);
}

NmbDebugLevel nmb_debug_get_default_threshold (void)
{
  DebugState &s = state ();
  std::lock_guard guard (s.lock);
  return s.default_threshold;
}

// The name is a glob, taken whole: commas and colons have no special meaning here, unlike in
// nmb_debug_set_threshold_from_string.
void nmb_debug_set_threshold_for_name (const gchar *name, NmbDebugLevel level)
{
  g_return_if_fail (name != nullptr);
  DebugState &s = state ();
  std::lock_guard guard (s.lock);
  add_pattern_locked (s, name, level);
  recompute_all (s);
}

void nmb_debug_unset_threshold_for_name (const gchar *name)
{
  g_return_if_fail (name != nullptr);
  DebugState &s = state ();
  std::lock_guard guard (s.lock);
  // Compares the pattern text, not what it matches: unsetting "capsfeatures" leaves a "caps*"
  // pattern in force.
  std::erase_if (s.patterns, [&] (const NamePattern &p) { return p.glob == name; });
  recompute_all (s);
}

void nmb_debug_set_threshold_from_string (const gchar *list, gboolean reset)
{
  DebugState &s = state ();
  std::lock_guard guard (s.lock);
  apply_from_string (s, list, reset);
}

void nmb_debug_set_active (gboolean active)
{
  DebugState &s = state ();
  std::lock_guard guard (s.lock);
  s.active = active;
  update_min_level (s);
}

gboolean nmb_debug_is_active (void)
{
  DebugState &s = state ();
  std::lock_guard guard (s.lock);
  return s.active;
}

void nmb_debug_set_colored (gboolean colored)
{
  DebugState &s = state ();
  std::lock_guard guard (s.lock);
  s.colored = colored;
}

gboolean nmb_debug_is_colored (void)
{
  DebugState &s = state ();
  std::lock_guard guard (s.lock);
  return s.colored;
}

void nmb_debug_log (NmbDebugCategory *category, NmbDebugLevel level, const gchar *file, const gchar *function,
                    gint line, gpointer object, const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  nmb_debug_log_valist (category, level, file, function, line, object, format, args);
  va_end (args);
}

void nmb_debug_log_valist (NmbDebugCategory *category, NmbDebugLevel level, const gchar *file, const gchar *function,
                           gint line, gpointer object, const gchar *format, va_list args)
{
  // Called first for its side effect: it makes sure NMB_CAT_DEFAULT exists before the fallback
  // below reads it.
  DebugState &s = state ();
  if (category == nullptr)
    category = NMB_CAT_DEFAULT;
  // Rejects before any formatting, using atomic reads only. With a category threshold of 4, a
  // level 4 message passes and a level 5 one is dropped.
  if (format == nullptr || level <= NMB_LEVEL_NONE || (gint)level > g_atomic_int_get (&category->threshold) ||
      g_atomic_int_get (&_nmb_debug_min_level) == 0)
    return;
  (void)s;
  NmbDebugMessage message;
  message.format = format;
  // The caller still owns args and ends it, so the message carries its own copy, ended after
  // dispatch.
  va_copy (message.args, args);
  message.text = nullptr;
  dispatch (category, level, file, function, line, object, &message);
  va_end (message.args);
  g_free (message.text);
}

void nmb_debug_log_memdump (NmbDebugCategory *category, gpointer object, const gchar *file, const gchar *function,
                            gint line, const gchar *message, gconstpointer data, gsize length)
{
  if (category == nullptr)
    category = NMB_CAT_DEFAULT;
  // Checked here as well as in nmb_debug_log, to avoid building the text of a dump that would be
  // dropped.
  if ((gint)NMB_LEVEL_MEMDUMP > g_atomic_int_get (&category->threshold))
    return;
  const auto *bytes = static_cast<const guint8 *> (data);
  // One log message for each 16 bytes: 20 bytes give a line at offset 00000000 and one with the
  // last 4 at 00000010. The off == 0 test lets an empty block still print one line.
  for (gsize off = 0; off < length || off == 0; off += 16) {
    std::string hex, ascii;
    for (gsize i = off; i < off + 16 && i < length; i++) {
      // Two hex digits, a space and the terminating NUL fill this exactly.
      char b[4];
      g_snprintf (b, sizeof b, "%02x ", bytes[i]);
      hex += b;
      ascii += g_ascii_isprint (bytes[i]) ? (char)bytes[i] : '.';
    }
    // Sixteen bytes at three characters each make 48, so padding the hex to that width keeps the
    // text column aligned on a short last line.
    nmb_debug_log (category, NMB_LEVEL_MEMDUMP, file, function, line, object,
                   "%s: %08" G_GSIZE_MODIFIER "x: %-48.48s %s", message ? message : "", off, hex.c_str (),
                   ascii.c_str ());
    if (length == 0)
      break;
  }
}

void nmb_debug_log_default (NmbDebugCategory *category, NmbDebugLevel level, const gchar *file, const gchar *function,
                            gint line, gpointer object, NmbDebugMessage *message, gpointer)
{
  DebugState &s = state ();
  // Time since the shared state was built, not wall-clock time.
  NmbClockTime elapsed = nmb_util_get_timestamp () - s.start_time;
  GCharPtr obj (object ? object_label (object) : nullptr);
  // Keeps only the part after the last slash, so "nembra/core/nmb/clock.cpp" prints as
  // "clock.cpp"; a NULL file prints as empty.
  const gchar *base = file ? strrchr (file, '/') : nullptr;
  base = base ? base + 1 : (file ? file : "");
  bool colored = nmb_debug_is_colored ();
  GCharPtr cat_color (colored ? nmb_debug_construct_term_color (category->color) : g_strdup (""));
  GCharPtr line_text (g_strdup_printf (NMB_TIME_FORMAT " %6d %14p %s%-7s%s %s%20s%s %s:%d:%s:%s%s%s %s\n",
                                       NMB_TIME_ARGS (elapsed), (int)getpid (), (void *)g_thread_self (),
                                       colored ? level_color (level) : "", nmb_debug_level_get_name (level),
                                       colored ? "\033[00m" : "", cat_color.get (), category->name,
                                       colored ? "\033[00m" : "", base, line, function ? function : "", obj ? "<" : "",
                                       obj ? obj.get () : "", obj ? ">" : "", nmb_debug_message_get (message)));
  /* One write per line, so lines from several threads do not interleave. */
  fputs (line_text.get (), stderr);
  fflush (stderr);
}

// The same function may be registered more than once and is then called once for each entry, in
// the order added.
void nmb_debug_add_log_function (NmbLogFunction func, gpointer user_data, GDestroyNotify notify)
{
  g_return_if_fail (func != nullptr);
  DebugState &s = state ();
  std::unique_lock guard (s.functions_lock);
  s.functions.push_back ({func, user_data, notify});
}

static guint remove_functions (bool (*match) (const LogFunction &, gpointer), gpointer key)
{
  DebugState &s = state ();
  std::vector<LogFunction> removed;
  {
    std::unique_lock guard (s.functions_lock);
    // The stable partition keeps the remaining functions in their calling order and gathers the
    // matches at the end, ready to be cut off.
    auto it = std::stable_partition (s.functions.begin (), s.functions.end (),
                                     [&] (const LogFunction &f) { return !match (f, key); });
    removed.assign (it, s.functions.end ());
    s.functions.erase (it, s.functions.end ());
  }
  // Notifies run after the lock is released, so one that logs or registers a function does not
  // block on functions_lock.
  for (const auto &f : removed) {
    if (f.notify)
      f.notify (f.data);
  }
  return (guint)removed.size ();
}

// Removes every entry with this function, whatever its data, and returns how many there were.
// Passing nmb_debug_log_default silences the built-in output.
guint nmb_debug_remove_log_function (NmbLogFunction func)
{
  return remove_functions ([] (const LogFunction &f, gpointer key) { return (gpointer)f.func == key; }, (gpointer)func);
}

// A NULL data matches every entry registered without data, the built-in default function included.
guint nmb_debug_remove_log_function_by_data (gpointer data)
{
  return remove_functions ([] (const LogFunction &f, gpointer key) { return f.data == key; }, data);
}

// Builds one escape sequence, which the caller frees. The leading 00 clears earlier attributes
// before the new ones apply, so NMB_DEBUG_UNDERLINE alone gives "\033[00;04m". Colour bits that
// are all zero add no code and leave the terminal's own colour.
gchar *nmb_debug_construct_term_color (guint colorinfo)
{
  if (colorinfo == 0)
    return g_strdup ("\033[00m");
  GString *color = g_string_new ("\033[00");
  if (colorinfo & NMB_DEBUG_BOLD)
    g_string_append (color, ";01");
  if (colorinfo & NMB_DEBUG_UNDERLINE)
    g_string_append (color, ";04");
  if (colorinfo & NMB_DEBUG_FG_MASK)
    g_string_append_printf (color, ";3%1u", colorinfo & NMB_DEBUG_FG_MASK);
  if (colorinfo & NMB_DEBUG_BG_MASK)
    g_string_append_printf (color, ";4%1u", (colorinfo & NMB_DEBUG_BG_MASK) >> 4);
  g_string_append_c (color, 'm');
  return g_string_free (color, FALSE);
}

// Returns NULL when there is no frame beyond this function's own or the symbols cannot be had. At
// most 64 frames are captured, this one included, and the flags have no effect.
gchar *nmb_debug_get_stack_trace (NmbStackTraceFlags)
{
  void *frames[64];
  int n = backtrace (frames, G_N_ELEMENTS (frames));
  if (n <= 1)
    return nullptr;
  // backtrace_symbols returns the pointers and their strings in a single block, so freeing the
  // array frees them all.
  std::unique_ptr<char *, GFreeDeleter> symbols (backtrace_symbols (frames, n));
  if (!symbols)
    return nullptr;
  GString *out = g_string_new (nullptr);
  /* Frame 0 is this function. */
  for (int i = 1; i < n; i++)
    g_string_append_printf (out, "%s\n", symbols.get ()[i]);
  return g_string_free (out, FALSE);
}

// Writes straight to stderr, past the thresholds and the log functions.
void nmb_debug_print_stack_trace (void)
{
  GCharPtr trace (nmb_debug_get_stack_trace (NMB_STACK_TRACE_SHOW_FULL));
  if (trace) {
    fputs (trace.get (), stderr);
    fflush (stderr);
  }
}

// The category is created on the first call, and the static initialiser makes that happen once
// even with several threads calling.
NmbDebugCategory *_nmb_performance_category (void)
{
  static NmbDebugCategory *const category = _nmb_debug_category_new ("NMB_PERFORMANCE", NMB_DEBUG_BOLD, "performance");
  return category;
}

} // extern "C"
