/*
 * Checks the text that the framework's printf functions produce, including the markers written as
 * \a plus a letter after %p, which turn a pointer into the text of a time or object. Standard
 * conversions are compared with vsnprintf through the helper both; the extension tests compare
 * with fixed text, a known part of it, or the type's own to-string function. Many formats put an
 * ordinary argument after a special one, because a wrongly consumed argument would show up there.
 * Results are held in Text, so each string is freed when its scope ends.
 */
#include <nmb/clocktime.h>
#include <nmb/printf.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

namespace {

// Lets unique_ptr release GLib strings with g_free, as they come from GLib's allocator rather than
// from new.
struct GFree {
  void operator() (gpointer p) const { g_free (p); }
};
using Text = std::unique_ptr<gchar, GFree>;

/* Formats with both the framework's printf and the C library's, for formats without extensions:
 * they must agree byte for byte. */
G_GNUC_PRINTF (1, 2) std::pair<std::string, std::string> both (const char *format, ...)
{
  // Formatting uses up a va_list, so the second formatter needs its own copy, taken before the
  // first one runs.
  va_list a, b;
  va_start (a, format);
  va_copy (b, a);
  Text ours (nmb_info_strdup_vprintf (format, a));
  // vsnprintf cuts its output at 511 characters, so a longer case would compare unequal even if
  // both formatters agreed.
  char libc[512];
  vsnprintf (libc, sizeof libc, format, b);
  va_end (b);
  va_end (a);
  // A null result becomes the text <NULL>, since building a std::string from a null pointer is
  // undefined; the comparison then fails with readable output.
  return {ours ? ours.get () : "<NULL>", libc};
}

TEST (InfoPrintf, StandardConversionsMatchTheCLibrary)
{
  // The last row passes negative stars: width -6 means left-aligned in 6, and precision -1 counts
  // as none given, so 2.5 prints as 2.500000.
  const std::pair<std::string, std::string> cases[] = {
      both ("%d|%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42, 42),
      both ("%s|%10s|%-10s|%.2s|%*s|%-*s|%.*s", "abc", "abc", "abc", "abc", 6, "ab", 6, "ab", 1, "xyz"),
      both ("%lld %llu %lx %hhd %hd %hhu", (long long)-1234567890123LL, 18446744073709551615ULL, 0xdeadbeefUL,
            (signed char)-5, (short)-300, (unsigned char)250),
      both ("%jd %zu %td %zd", (intmax_t)-7, (size_t)99, (ptrdiff_t)-3, (ssize_t)-4),
      both ("%f %.3f %10.2f %e %g %G %a", 3.14159, 2.5, -1.125, 12345.678, 0.0001, 1e20, 1.0),
      both ("%Lf|%c|%5c|%x|%X|%#x|%o|%#o", (long double)1.5, 'z', 'q', 255u, 255u, 255u, 8u, 8u),
      both ("%p %%  %s", (void *)0x1234, "end"),
      both ("%*d|%-*d|%.*f", -6, 7, 4, 8, -1, 2.5),
  };
  for (const auto &[ours, libc] : cases)
    EXPECT_EQ (ours, libc);
}

TEST (InfoPrintf, ExtensionsKeepFollowingArgumentsAligned)
{
  // Times are passed by address, so %p consumes a normal pointer. 3 s plus 5 ns prints as
  // 0:00:03.000000005, and the none value as all nines.
  NmbClockTime t = 3 * NMB_SECOND + 5;
  NmbClockTime none = NMB_CLOCK_TIME_NONE;
  Text s (nmb_info_strdup_printf ("%d %p\aT %s %p\aA %lld %p\aT %5.1f %c %x|%8p\aA|", 7, &t, "mid", (void *)nullptr,
                                  (long long)-9, &none, 2.25, 'k', 0xabu, (void *)nullptr));
  ASSERT_NE (s, nullptr);
  EXPECT_STREQ (s.get (), "7 0:00:03.000000005 mid (NULL) -9 99:99:99.999999999   2.2 k ab|  (NULL)|");
}

TEST (InfoPrintf, NullPointersPrintAsNull)
{
  Text s (nmb_info_strdup_printf ("%p\aA %p\aB %p\aT", (void *)nullptr, (void *)nullptr, (void *)nullptr));
  EXPECT_STREQ (s.get (), "(NULL) (NULL) (NULL)");
}

TEST (InfoPrintf, PercentNIsRefusedButKeepsAlignment)
{
  // The pointer must still be consumed although nothing is stored through it; otherwise %s would
  // read &written instead of "cd".
  int written = 12345;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  Text s (nmb_info_strdup_printf ("ab%n%s", &written, "cd"));
#pragma GCC diagnostic pop
  EXPECT_STREQ (s.get (), "abcd");
  EXPECT_EQ (written, 12345);
}

TEST (InfoPrintf, MalformedFormatsGiveNull)
{
  // A lone percent at the end, a positional argument and an unknown conversion each make the whole
  // result null, not partial text.
  const char *bad[] = {"trailing %", "%1$d", "%k"};
  for (const char *f : bad)
    EXPECT_EQ (Text (nmb_info_strdup_printf (f, 1)), nullptr) << f;
}

TEST (InfoPrintf, GObjectsWithoutPrinterShowTypeName)
{
  GObject *o = G_OBJECT (g_object_new (G_TYPE_OBJECT, nullptr));
  Text s (nmb_info_strdup_printf ("%p\aA", (void *)o));
  // Only the prefix is compared because the rest depends on the object's address.
  EXPECT_TRUE (g_str_has_prefix (s.get (), "<GObject@")) << s.get ();
  g_object_unref (o);
}

TEST (ClockTimeFormat, PrintsHoursMinutesSecondsNanoseconds)
{
  // 3661 seconds is 1 hour, 1 minute and 1 second, so the extra 7 ns gives 1:01:01.000000007.
  const struct {
    NmbClockTime t;
    const char *text;
  } cases[] = {
      {0, "0:00:00.000000000"},
      {NMB_SECOND * 3661 + 7, "1:01:01.000000007"},
      {NMB_CLOCK_TIME_NONE, "99:99:99.999999999"},
  };
  for (const auto &c : cases) {
    char buf[64];
    g_snprintf (buf, sizeof buf, NMB_TIME_FORMAT, NMB_TIME_ARGS (c.t));
    EXPECT_STREQ (buf, c.text);
  }
  char buf[64];
  NmbClockTimeDiff d = -NMB_SECOND / 2;
  g_snprintf (buf, sizeof buf, NMB_STIME_FORMAT, NMB_STIME_ARGS (d));
  EXPECT_STREQ (buf, "-0:00:00.500000000");
}

} // namespace

#include <nmb/allocator.h>
#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/structure.h>

namespace {

TEST (InfoPrintf, CoreObjectsPrintAsTheirTextForms)
{
  NmbStructure *s = nmb_structure_new ("test", "width", G_TYPE_INT, 320, nullptr);
  NmbCaps *caps = nmb_caps_from_string ("video/x-raw, width=(int)320");
  NmbAllocator *alloc = nmb_allocator_find (nullptr);
  NmbBuffer *buf = nmb_buffer_new_allocate (nullptr, 4, nullptr);
  buf->pts = NMB_SECOND;
  // The trailing 5 proves that three object extensions in a row each consumed exactly one
  // argument.
  Text text (nmb_info_strdup_printf ("%p\aA|%p\aA|%p\aA|%d", (void *)s, (void *)caps, (void *)alloc, 5));
  Text stext (nmb_structure_to_string (s));
  Text ctext (nmb_caps_to_string (caps));
  Text path (nmb_object_get_path_string (NMB_OBJECT (alloc)));
  EXPECT_EQ (std::string (text.get ()), std::string (stext.get ()) + "|" + ctext.get () + "|" + path.get () + "|5");
  Text btext (nmb_info_strdup_printf ("%p\aA", (void *)buf));
  // Only pts was set, so dts shows the all-nines form of an unset time.
  EXPECT_NE (strstr (btext.get (), "pts 0:00:01.000000000, dts 99:99:99.999999999"), nullptr) << btext.get ();
  EXPECT_NE (strstr (btext.get (), "size 4"), nullptr) << btext.get ();
  nmb_buffer_unref (buf);
  nmb_object_unref (alloc);
  nmb_caps_unref (caps);
  nmb_structure_free (s);
}

gchar *custom_printer (gconstpointer)
{
  return g_strdup ("custom!");
}

TEST (InfoPrintf, RegisteredPrinterIsUsedForSubtypes)
{
  // The object is an instance of the registered type itself. It starts with a floating reference,
  // which the sink call turns into one the test owns and later drops.
  GObject *o = G_OBJECT (g_object_new (G_TYPE_INITIALLY_UNOWNED, nullptr));
  g_object_ref_sink (o);
  nmb_info_register_printer (G_TYPE_INITIALLY_UNOWNED, custom_printer);
  Text s (nmb_info_strdup_printf ("<%p\aA>", (void *)o));
  EXPECT_STREQ (s.get (), "<custom!>");
  // Registering null for the same type keeps custom_printer from staying in place for later tests
  // in the process.
  nmb_info_register_printer (G_TYPE_INITIALLY_UNOWNED, nullptr);
  g_object_unref (o);
}

} // namespace

#include <nmb/stream.h>

namespace {

TEST (InfoPrintf, ObjectPrintsWhileItsLockIsHeld)
{
  NmbStream *s = nmb_stream_new ("x", nullptr, NMB_STREAM_TYPE_AUDIO, NMB_STREAM_FLAG_NONE);
  g_object_ref_sink (s);
  nmb_object_set_name (NMB_OBJECT (s), "mystream");
  Text unlocked (nmb_info_strdup_printf ("%p\aA", (void *)s));
  EXPECT_STREQ (unlocked.get (), "/mystream");
  // The lock is held across the whole formatting call, so a printer that blocked waiting for it
  // would never return. The locked output shows type name and address in place of the object's
  // name.
  NMB_OBJECT_LOCK (s);
  Text locked (nmb_info_strdup_printf ("%p\aA", (void *)s));
  NMB_OBJECT_UNLOCK (s);
  EXPECT_TRUE (g_str_has_prefix (locked.get (), "/<NmbStream@")) << locked.get ();
  g_object_unref (s);
}

} // namespace
