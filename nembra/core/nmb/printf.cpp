#include <nmb/printf.h>
#include <nmb/clocktime.h>
#include <nmb/bufferlist.h>
#include <nmb/caps.h>
#include <nmb/object.h>
#include <nmb/segment.h>
#include <nmb/structure.h>
#include <nmb/taglist.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

struct GFreeDeleter {
  void operator() (gpointer p) const { g_free (p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

/* Printers by type, and what is known about the first word of the pointers we were given. */
struct PrinterTable {
  std::shared_mutex lock;
  std::unordered_map<GType, NmbInfoPrinterFunc> printers;
  /* First words known to be boxed GTypes (mini objects, structures) or GObject class pointers. */
  std::unordered_set<GType> boxed_types;
  std::unordered_set<gsize> class_pointers;
};

void register_builtin_printers ();

PrinterTable &table ()
{
  static PrinterTable *t = new PrinterTable ();
  return *t;
}

/* Instances of boxed types that keep their GType in the first field (mini objects, structures)
 * and GObjects (whose first field is the class pointer) are told apart without dereferencing the
 * first word: a value is a boxed instance's type exactly when it is one of the children of
 * G_TYPE_BOXED. */
bool first_word_is_boxed_type (GType word)
{
  register_builtin_printers ();
  PrinterTable &t = table ();
  {
    std::shared_lock guard (t.lock);
    if (t.boxed_types.count (word) || t.printers.count (word))
      return true;
    if (t.class_pointers.count (word))
      return false;
  }
  guint n = 0;
  std::unique_ptr<GType, GFreeDeleter> children (g_type_children (G_TYPE_BOXED, &n));
  bool found = false;
  std::unique_lock guard (t.lock);
  for (guint i = 0; i < n; i++) {
    t.boxed_types.insert (children.get ()[i]);
    if (children.get ()[i] == word)
      found = true;
  }
  if (!found)
    t.class_pointers.insert (word);
  return found;
}

/* Printers of the core types; other libraries add theirs with nmb_info_register_printer. */
gchar *print_caps (gconstpointer p)
{
  return nmb_caps_to_string (static_cast<const NmbCaps *> (p));
}

gchar *print_structure (gconstpointer p)
{
  return nmb_structure_to_string (static_cast<const NmbStructure *> (p));
}

/* Objects are often printed by code that holds their lock (or an ancestor's), so the path is
 * built with try-locks: a lock that stays busy for a moment ends the walk, and that part prints as
 * the object's type and address instead of waiting (which could never end). */
bool try_lock_briefly (NmbObject *obj)
{
  for (int i = 0; i < 200; i++) {
    if (_nmb_mutex_trylock (NMB_OBJECT_GET_LOCK (obj)))
      return true;
    g_thread_yield ();
  }
  return false;
}

gchar *print_object (gconstpointer p)
{
  std::vector<std::string> parts; /* leaf first; each with its separator in front */
  NmbObject *cur = NMB_OBJECT (g_object_ref (const_cast<gpointer> (p)));
  while (cur) {
    NmbObject *parent = nullptr;
    const gchar *sep = NMB_OBJECT_GET_CLASS (cur)->path_string_separator;
    if (try_lock_briefly (cur)) {
      std::string name = cur->name ? cur->name : "";
      parent = cur->parent ? NMB_OBJECT (g_object_ref (cur->parent)) : nullptr;
      _nmb_mutex_unlock (NMB_OBJECT_GET_LOCK (cur));
      parts.push_back ((parent ? std::string (sep ? sep : "/") : std::string ("/")) + name);
    } else {
      char buf[96];
      g_snprintf (buf, sizeof buf, "/<%s@%p>", G_OBJECT_TYPE_NAME (cur), (void *)cur);
      parts.push_back (buf);
    }
    g_object_unref (cur);
    cur = parent;
  }
  std::string path;
  for (auto it = parts.rbegin (); it != parts.rend (); ++it)
    path += *it;
  return g_strdup (path.c_str ());
}

gchar *print_buffer (gconstpointer p)
{
  auto *b = static_cast<NmbBuffer *> (const_cast<gpointer> (p));
  return g_strdup_printf ("buffer: %p, pts " NMB_TIME_FORMAT ", dts " NMB_TIME_FORMAT ", dur " NMB_TIME_FORMAT
                          ", size %" G_GSIZE_FORMAT ", offset %" G_GINT64_FORMAT ", offset_end %" G_GINT64_FORMAT
                          ", flags 0x%x",
                          p, NMB_TIME_ARGS (b->pts), NMB_TIME_ARGS (b->dts), NMB_TIME_ARGS (b->duration),
                          nmb_buffer_get_size (b), (gint64)b->offset, (gint64)b->offset_end, NMB_BUFFER_FLAGS (b));
}

gchar *print_buffer_list (gconstpointer p)
{
  auto *l = static_cast<NmbBufferList *> (const_cast<gpointer> (p));
  return g_strdup_printf ("bufferlist: %p, %u buffers", p, nmb_buffer_list_length (l));
}

gchar *print_tag_list (gconstpointer p)
{
  return nmb_tag_list_to_string (static_cast<const NmbTagList *> (p));
}

void register_builtin_printers ()
{
  static const bool done = [] {
    nmb_info_register_printer (NMB_TYPE_TAG_LIST, print_tag_list);
    nmb_info_register_printer (NMB_TYPE_CAPS, print_caps);
    nmb_info_register_printer (NMB_TYPE_STRUCTURE, print_structure);
    nmb_info_register_printer (NMB_TYPE_OBJECT, print_object);
    nmb_info_register_printer (NMB_TYPE_BUFFER, print_buffer);
    nmb_info_register_printer (NMB_TYPE_BUFFER_LIST, print_buffer_list);
    return true;
  }();
  (void)done;
}

NmbInfoPrinterFunc find_printer (GType type)
{
  register_builtin_printers ();
  PrinterTable &t = table ();
  std::shared_lock guard (t.lock);
  for (GType x = type; x != 0; x = g_type_parent (x)) {
    auto it = t.printers.find (x);
    if (it != t.printers.end ())
      return it->second;
  }
  return nullptr;
}

/* Formats one value with a reconstructed conversion specification. */
template <typename T>
void append_formatted (std::string &out, const std::string &spec, T value)
{
  char small[128];
  int n = snprintf (small, sizeof small, spec.c_str (), value);
  if (n < 0)
    return;
  if ((size_t)n < sizeof small) {
    out.append (small, (size_t)n);
    return;
  }
  std::string big ((size_t)n + 1, '\0');
  snprintf (big.data (), big.size (), spec.c_str (), value);
  out.append (big.data (), (size_t)n);
}

enum class Length { None, HH, H, L, LL, J, Z, T, BigL };

std::string describe_time (const NmbClockTime *t)
{
  if (t == nullptr)
    return "(NULL)";
  char buf[64];
  g_snprintf (buf, sizeof buf, NMB_TIME_FORMAT, NMB_TIME_ARGS (*t));
  return buf;
}

std::string describe_segment (gconstpointer segment)
{
  GCharPtr text (nmb_segment_to_string (static_cast<const NmbSegment *> (segment)));
  return text.get ();
}

/* Reads the flags, width and precision of a conversion, from just after its '%', onto @spec; a
 * '*' width or precision is taken from @args. */
void read_flags_width_precision (const gchar *&p, va_list *args, std::string &spec)
{
  while (*p && strchr ("-+ #0'", *p))
    spec += *p++;
  if (*p == '*') {
    int width = va_arg (*args, int);
    spec += std::to_string (width); /* a negative width reads as the '-' flag, as it should */
    p++;
  } else {
    while (g_ascii_isdigit (*p))
      spec += *p++;
  }
  if (*p != '.')
    return;
  p++;
  if (*p == '*') {
    int precision = va_arg (*args, int);
    if (precision >= 0) /* a negative precision counts as none */
      spec += "." + std::to_string (precision);
    p++;
  } else {
    spec += '.';
    while (g_ascii_isdigit (*p))
      spec += *p++;
  }
}

Length read_length (const gchar *&p)
{
  switch (*p) {
    case 'h':
      p++;
      if (*p == 'h') {
        p++;
        return Length::HH;
      }
      return Length::H;
    case 'l':
      p++;
      if (*p == 'l') {
        p++;
        return Length::LL;
      }
      return Length::L;
    case 'q':
      p++;
      return Length::LL;
    case 'j':
      p++;
      return Length::J;
    case 'z':
    case 'Z':
      p++;
      return Length::Z;
    case 't':
      p++;
      return Length::T;
    case 'L':
      p++;
      return Length::BigL;
    default:
      return Length::None;
  }
}

/* The argument of a signed integer conversion, read at its promoted type and narrowed back. */
long long signed_argument (Length length, va_list *args)
{
  switch (length) {
    case Length::HH:
      return (signed char)va_arg (*args, int);
    case Length::H:
      return (short)va_arg (*args, int);
    case Length::L:
      return va_arg (*args, long);
    case Length::LL:
      return va_arg (*args, long long);
    case Length::J:
      return va_arg (*args, intmax_t);
    case Length::Z:
      return va_arg (*args, ssize_t);
    case Length::T:
      return va_arg (*args, ptrdiff_t);
    default:
      return va_arg (*args, int);
  }
}

unsigned long long unsigned_argument (Length length, va_list *args)
{
  switch (length) {
    case Length::HH:
      return (unsigned char)va_arg (*args, unsigned int);
    case Length::H:
      return (unsigned short)va_arg (*args, unsigned int);
    case Length::L:
      return va_arg (*args, unsigned long);
    case Length::LL:
      return va_arg (*args, unsigned long long);
    case Length::J:
      return va_arg (*args, uintmax_t);
    case Length::Z:
      return va_arg (*args, size_t);
    case Length::T:
      return (unsigned long long)va_arg (*args, ptrdiff_t);
    default:
      return va_arg (*args, unsigned int);
  }
}

/* "%p", or one of our extensions "%p\aA" (any described object), "%p\aB" (a segment) and "%p\aT"
 * (a clock time), whose two extra characters @p is moved past. */
void append_pointer (std::string &out, const std::string &spec, const gchar *&p, va_list *args)
{
  gpointer ptr = va_arg (*args, gpointer);
  if (p[0] != '\a' || (p[1] != 'A' && p[1] != 'B' && p[1] != 'T')) {
    append_formatted (out, spec + "p", ptr);
    return;
  }
  std::string text;
  if (p[1] == 'A') {
    GCharPtr d (nmb_info_describe (ptr));
    text = d.get ();
  } else if (p[1] == 'B') {
    text = describe_segment (ptr);
  } else {
    text = describe_time (static_cast<const NmbClockTime *> (ptr));
  }
  p += 2;
  /* Width, precision and '-' apply to the text as they would to a string. */
  append_formatted (out, spec + "s", text.c_str ());
}

/* Appends one conversion @conv with @spec (its '%', flags, width and precision) and @length;
 * false for a conversion we do not support. */
bool append_conversion (std::string &out, const std::string &spec, Length length, gchar conv, const gchar *&p,
                        va_list *args, int saved_errno)
{
  switch (conv) {
    case 'd':
    case 'i':
      append_formatted (out, spec + "ll" + conv, signed_argument (length, args));
      return true;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      append_formatted (out, spec + "ll" + conv, unsigned_argument (length, args));
      return true;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (length == Length::BigL)
        append_formatted (out, spec + "L" + conv, va_arg (*args, long double));
      else
        append_formatted (out, spec + conv, va_arg (*args, double));
      return true;
    case 'c':
      if (length == Length::L)
        append_formatted (out, spec + "lc", (wint_t)va_arg (*args, wint_t));
      else
        append_formatted (out, spec + "c", va_arg (*args, int));
      return true;
    case 's':
      if (length == Length::L) {
        const wchar_t *ws = va_arg (*args, const wchar_t *);
        if (ws == nullptr)
          append_formatted (out, spec + "s", "(null)");
        else
          append_formatted (out, spec + "ls", ws);
      } else {
        const char *s = va_arg (*args, const char *);
        append_formatted (out, spec + "s", s ? s : "(null)");
      }
      return true;
    case 'p':
      append_pointer (out, spec, p, args);
      return true;
    case 'n':
      /* Refused: writing through a pointer taken from a format is never wanted here. */
      (void)va_arg (*args, void *);
      return true;
    case 'm':
      append_formatted (out, spec + "s", g_strerror (saved_errno));
      return true;
    default:
      return false;
  }
}

/* The formatter proper; returns false on a malformed or unsupported format. */
bool format_into (std::string &out, const gchar *format, va_list *args)
{
  const int saved_errno = errno; /* for %m, before our own calls can change it */
  const gchar *p = format;
  while (*p) {
    if (*p != '%') {
      const gchar *next = strchr (p, '%');
      size_t len = next ? (size_t)(next - p) : strlen (p);
      out.append (p, len);
      p += len;
      continue;
    }
    p++;
    if (*p == '%') {
      out += '%';
      p++;
      continue;
    }
    /* Positional arguments ("%1$d") cannot be mixed with our sequential walk. */
    const gchar *digits_end = p;
    while (g_ascii_isdigit (*digits_end))
      digits_end++;
    if (digits_end != p && *digits_end == '$')
      return false;
    std::string spec = "%";
    read_flags_width_precision (p, args, spec);
    const Length length = read_length (p);
    const gchar conv = *p;
    if (conv == '\0')
      return false;
    p++;
    if (!append_conversion (out, spec, length, conv, p, args, saved_errno))
      return false;
  }
  return true;
}

} // namespace

extern "C" {

void nmb_info_register_printer (GType type, NmbInfoPrinterFunc func)
{
  g_return_if_fail (type != 0);
  PrinterTable &t = table ();
  std::unique_lock guard (t.lock);
  if (func)
    t.printers[type] = func;
  else
    t.printers.erase (type);
}

gboolean _nmb_info_is_type_instance (gconstpointer object)
{
  return object != nullptr && !first_word_is_boxed_type (*static_cast<const GType *> (object));
}

gchar *nmb_info_describe (gconstpointer object)
{
  if (object == nullptr)
    return g_strdup ("(NULL)");
  const GType word = *static_cast<const GType *> (object);
  if (first_word_is_boxed_type (word)) {
    if (NmbInfoPrinterFunc printer = find_printer (word)) {
      gchar *text = printer (object);
      return text ? text : g_strdup ("(NULL)");
    }
    return g_strdup_printf ("<%s@%p>", g_type_name (word), object);
  }
  GType type = G_TYPE_FROM_INSTANCE (object);
  if (NmbInfoPrinterFunc printer = find_printer (type)) {
    gchar *text = printer (object);
    return text ? text : g_strdup ("(NULL)");
  }
  return g_strdup_printf ("<%s@%p>", g_type_name (type), object);
}

gint nmb_info_vasprintf (gchar **result, const gchar *format, va_list args)
{
  g_return_val_if_fail (result != nullptr, -1);
  *result = nullptr;
  if (format == nullptr)
    return -1;
  std::string out;
  va_list copy;
  va_copy (copy, args);
  bool ok = format_into (out, format, &copy);
  va_end (copy);
  if (!ok)
    return -1;
  *result = g_strndup (out.data (), out.size ());
  return (gint)out.size ();
}

gchar *nmb_info_strdup_vprintf (const gchar *format, va_list args)
{
  gchar *result = nullptr;
  nmb_info_vasprintf (&result, format, args);
  return result;
}

gchar *nmb_info_strdup_printf (const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  gchar *result = nmb_info_strdup_vprintf (format, args);
  va_end (args);
  return result;
}

static void print_to (FILE *stream, bool newline, const gchar *format, va_list args)
{
  GCharPtr text (nmb_info_strdup_vprintf (format, args));
  if (text)
    fputs (text.get (), stream);
  if (newline)
    fputc ('\n', stream);
  fflush (stream);
}

void nmb_print (const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  print_to (stdout, false, format, args);
  va_end (args);
}

void nmb_println (const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  print_to (stdout, true, format, args);
  va_end (args);
}

void nmb_printerr (const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  print_to (stderr, false, format, args);
  va_end (args);
}

void nmb_printerrln (const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  print_to (stderr, true, format, args);
  va_end (args);
}

} // extern "C"
