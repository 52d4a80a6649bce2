/*
 * Exercises the structure type from text to memory and back: parsing, printing, typed access,
 * field edits, comparison, intersection and fixation. Many tests build their input by parsing a
 * string and judge the result by its printed form, so they lean on the round trip that the first
 * test pins down. Structures that a test parses or creates are freed by that test, while values
 * read out of one belong to it and are used before the free.
 */
#include <nmb/caps.h>
#include <nmb/structure.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies the printed text and frees the C string, so callers can compare it without cleanup of
// their own.
std::string to_text (const NmbStructure *s)
{
  gchar *t = nmb_structure_to_string (s);
  std::string r = t;
  g_free (t);
  return r;
}

/* Parses, prints, and checks that the printed form parses to an equal structure that prints the
 * same: the printer is deterministic and its output is in the reader's language. */
std::string round_trip (const char *text)
{
  GError *err = nullptr;
  NmbStructure *s = nmb_structure_from_string_full (text, nullptr, &err);
  if (!s) {
    // The reason becomes the return value, so a failing table row shows why the text was refused.
    std::string r = std::string ("(error) ") + err->message;
    g_error_free (err);
    return r;
  }
  std::string printed = to_text (s);
  NmbStructure *again = nmb_structure_new_from_string (printed.c_str ());
  // EXPECT with a separate test for null, because a fatal ASSERT can't be used in a function that
  // returns a value.
  EXPECT_NE (again, nullptr) << printed;
  if (again) {
    EXPECT_TRUE (nmb_structure_is_equal (s, again)) << printed;
    EXPECT_EQ (to_text (again), printed);
    nmb_structure_free (again);
  }
  nmb_structure_free (s);
  return printed;
}

} // namespace

TEST (Structure, TextRoundTrips)
{
  // Untyped values get their type from their form: 1 is an int, 99999999999 is too big for 32 bits
  // and becomes int64, -1.5 is a double, 30000/1001 a fraction, true a boolean, and other words
  // are strings. A repeated field keeps its last value, so a=1, a=2 gives 2.
  struct {
    // The printed form names the type before each value, but for nested structures. A list whose
    // elements share a type has it once before the bracket, as in (int)< 1, 2 >; a mixed one has
    // it on each element. Strings are quoted when they need it: "q" loses its quotes, while text
    // with spaces, non-ASCII letters or nothing in it keeps them.
    const char *in, *out;
  } cases[] = {
      {"name", "name"},
      {"name;", "name"},
      {"  name  ,  a = 1 ; ", "name, a=(int)1"},
      {"video/x-raw, width=320, height=240", "video/x-raw, width=(int)320, height=(int)240"},
      {"a, s=\"with \\\"quotes\\\" and \\\\ backslash\"", "a, s=(string)\"with \\\"quotes\\\" and \\\\ backslash\""},
      {"a, s=(string)\"\"", "a, s=(string)\"\""},
      {"a, s=(string)NULL", "a, s=(string)NULL"},
      {"a, path=/tmp/x.y-z_w:1+2", "a, path=(string)/tmp/x.y-z_w:1+2"},
      {"a, u=\"caf\xc3\xa9\"", "a, u=(string)\"caf\xc3\xa9\""},
      {"seek, flags=accurate+flush, rate=-1.5, start=(NmbClockTime)1000000000",
       "seek, flags=(string)accurate+flush, rate=(double)-1.5, start=(uint64)1000000000"},
      {"r, i=[1,10], s=[0, 100, 10], d=[0.5,1.5], f=[1/2, 3/1], l=(int64)[-5, 5]",
       "r, i=(int)[ 1, 10 ], s=(int)[ 0, 100, 10 ], d=(double)[ 0.5, 1.5 ], f=(fraction)[ 1/2, 3/1 ], l=(int64)[ -5, 5 "
       "]"},
      {"l, formats={ I420, YV12, NV12 }, mixed={ 1, a, 2.0 }",
       "l, formats=(string){ I420, YV12, NV12 }, mixed={ (int)1, (string)a, (double)2.0 }"},
      {"a, arr=< 1, 2 >, nested=< { 1, 2 }, 3 >", "a, arr=(int)< 1, 2 >, nested=< (int){ 1, 2 }, (int)3 >"},
      {"outer, inner=[in, x=1, deeper=[d, y=\"q\"]]", "outer, inner=[in, x=(int)1, deeper=[d, y=(string)q]]"},
      {"outer, list={ [a, x=1], [b, y={ 1, 2 }] }", "outer, list={ [a, x=(int)1], [b, y=(int){ 1, 2 }] }"},
      {"outer, s=(structure)\"in, x=1\"", "outer, s=[in, x=(int)1]"},
      {"c, caps=(NmbCaps)\"video/x-raw, width=(int)1; audio/x-raw\"",
       "c, caps=(NmbCaps)\"video/x-raw, width=(int)1; audio/x-raw\""},
      {"b, yes=true, no=FALSE, t=(boolean)yes", "b, yes=(boolean)true, no=(boolean)false, t=(boolean)true"},
      {"f, fr=30000/1001, neg=-1/2", "f, fr=(fraction)30000/1001, neg=(fraction)-1/2"},
      {"dup, a=1, a=2", "dup, a=(int)2"},
      {"n, big=99999999999, huge=(uint64)18446744073709551615",
       "n, big=(int64)99999999999, huge=(uint64)18446744073709551615"},
      {"multi,\n  a=1,\r\n  b=2\r\n", "multi, a=(int)1, b=(int)2"},
      {"meta,\n    args = {\n        \"fakesrc num-buffers=2 ! fakesink\",\n    },\n    configs = {\n        \"core, "
       "x=1\",\n    }",
       "meta, args=(string){ \"fakesrc num-buffers=2 ! fakesink\" }, configs=(string){ \"core, x=1\" }"},
  };
  for (auto &c : cases)
    EXPECT_EQ (round_trip (c.in), c.out) << c.in;
}

TEST (Structure, CapsInsideAStructureComeBackIntact)
{
  // The quotes keep the inner commas and the semicolon away from the outer reader. The semicolon
  // separates two caps entries, hence the size of 2 below.
  NmbStructure *s = nmb_structure_new_from_string ("c, caps=(NmbCaps)\"video/x-raw, width=(int)1; audio/x-raw\"");
  ASSERT_NE (s, nullptr);
  const GValue *v = nmb_structure_get_value (s, "caps");
  ASSERT_TRUE (NMB_VALUE_HOLDS_CAPS (v));
  // Borrowed from the value inside s, so it is gone once s is freed.
  auto *caps = (NmbCaps *)g_value_get_boxed (v);
  EXPECT_EQ (nmb_caps_get_size (caps), 2u);
  nmb_structure_free (s);
}

TEST (Structure, MalformedTextGivesNullAndAReason)
{
  // Covers names with a bad first letter, missing or unclosed parts, unknown types and values that
  // parse but make no sense, such as the reversed range [ 3, 1 ] or the fraction 1/0. [ 1 ] is
  // refused as neither a range nor a nested structure. A comma at the end of the fields is an
  // error, although the round-trip table allows one at the end of a list.
  const char *bad[] = {
      "",
      "   ",
      "1name",
      "-name",
      "name,",
      "name, ",
      "name, =1",
      "name, a",
      "name, a=",
      "name, a=\"unterminated",
      "name, a=(int",
      "name, a=(int)x",
      "name, a=(unknowntype)1",
      "name, a={ 1, 2",
      "name, a=< 1, 2",
      "name, a=[ 1, 2",
      "name, a=[ 1 ]",
      "name, a=[inner, b=1",
      "name, a=1 b=2",
      "name a=1",
      "name, a=[ 3, 1 ]",
      "name, a=(fraction)1/0",
      "name, a=1; trailing",
      "name, a=1]",
      "name, a=\"x\\",
      "name, a={ [s, x=1 }",
      "name, a=(NmbCaps)\"video/x-raw, w=\"",
      "na\xc3\xa9me",
  };
  for (const char *text : bad) {
    GError *err = nullptr;
    EXPECT_EQ (nmb_structure_from_string_full (text, nullptr, &err), nullptr) << text;
    ASSERT_NE (err, nullptr) << text;
    EXPECT_STRNE (err->message, "") << text;
    g_error_free (err);
  }
}

TEST (Structure, EndPointerStopsAfterOneStructure)
{
  const char *text = "first, a=1; second, b=2";
  gchar *end = nullptr;
  NmbStructure *s = nmb_structure_from_string (text, &end);
  ASSERT_NE (s, nullptr);
  EXPECT_TRUE (nmb_structure_has_name (s, "first"));
  // The semicolon is consumed but the blank after it is not; the next call skips that blank
  // itself.
  EXPECT_STREQ (end, " second, b=2");
  nmb_structure_free (s);
  // end serves as input and output at once. This works because its old value is passed as the text
  // before the call stores the new one.
  s = nmb_structure_from_string (end, &end);
  ASSERT_NE (s, nullptr);
  EXPECT_TRUE (nmb_structure_has_name (s, "second"));
  EXPECT_STREQ (end, "");
  nmb_structure_free (s);
  /* Without an end pointer, text after the structure is an error. */
  EXPECT_EQ (nmb_structure_from_string (text, NULL), nullptr);
}

TEST (Structure, TypedSettersAndGetters)
{
  // Variadic arguments aren't converted to the named type, so each has to have the right width
  // already, hence 7u and the gint64 cast. A fraction takes two ints, and NULL ends the list.
  NmbStructure *s =
      nmb_structure_new ("test", "i", G_TYPE_INT, -5, "u", G_TYPE_UINT, 7u, "i64", G_TYPE_INT64, (gint64)-1, "u64",
                         G_TYPE_UINT64, G_MAXUINT64, "d", G_TYPE_DOUBLE, 0.5, "b", G_TYPE_BOOLEAN, TRUE, "s",
                         G_TYPE_STRING, "text", "f", NMB_TYPE_FRACTION, 30000, 1001, NULL);
  ASSERT_NE (s, nullptr);
  gint i;
  guint u;
  gint64 i64;
  guint64 u64;
  gdouble d;
  gboolean b;
  gint n, dd;
  NmbClockTime ct;
  EXPECT_TRUE (nmb_structure_get_int (s, "i", &i) && i == -5);
  EXPECT_TRUE (nmb_structure_get_uint (s, "u", &u) && u == 7u);
  EXPECT_TRUE (nmb_structure_get_int64 (s, "i64", &i64) && i64 == -1);
  EXPECT_TRUE (nmb_structure_get_uint64 (s, "u64", &u64) && u64 == G_MAXUINT64);
  EXPECT_TRUE (nmb_structure_get_double (s, "d", &d) && d == 0.5);
  EXPECT_TRUE (nmb_structure_get_boolean (s, "b", &b) && b);
  // The string is borrowed from the structure and isn't freed here, unlike the one
  // nmb_structure_get returns below.
  EXPECT_STREQ (nmb_structure_get_string (s, "s"), "text");
  EXPECT_TRUE (nmb_structure_get_fraction (s, "f", &n, &dd) && n == 30000 && dd == 1001);
  EXPECT_TRUE (nmb_structure_get_clock_time (s, "u64", &ct) && ct == G_MAXUINT64);
  // A signed 64-bit field is accepted as a time too, and -1 comes out as G_MAXUINT64, the value
  // that stands for no time.
  EXPECT_TRUE (nmb_structure_get_clock_time (s, "i64", &ct) && ct == G_MAXUINT64) << "-1 is no time";
  /* Wrong type or missing field: FALSE and the output untouched. */
  i = 99;
  EXPECT_FALSE (nmb_structure_get_int (s, "d", &i));
  EXPECT_FALSE (nmb_structure_get_int (s, "missing", &i));
  EXPECT_EQ (i, 99);
  EXPECT_EQ (nmb_structure_get_string (s, "i"), nullptr);
  // A plain int is not taken as a time, in contrast to the two 64-bit types above.
  EXPECT_FALSE (nmb_structure_get_clock_time (s, "i", &ct));
  EXPECT_TRUE (nmb_structure_has_field_typed (s, "f", NMB_TYPE_FRACTION));
  EXPECT_FALSE (nmb_structure_has_field_typed (s, "f", G_TYPE_INT));
  // A missing field is reported through G_TYPE_INVALID, so the type can be asked for without
  // checking first that the field exists.
  EXPECT_EQ (nmb_structure_get_field_type (s, "nothing"), G_TYPE_INVALID);

  gchar *str = nullptr;
  gint fn = 0, fd = 0;
  // Reads several fields in one call. The fraction fills two outputs, and the string is a copy
  // that the caller frees.
  EXPECT_TRUE (
      nmb_structure_get (s, "s", G_TYPE_STRING, &str, "f", NMB_TYPE_FRACTION, &fn, &fd, "i", G_TYPE_INT, &i, NULL));
  EXPECT_STREQ (str, "text");
  EXPECT_EQ (fn, 30000);
  g_free (str);
  EXPECT_FALSE (nmb_structure_get (s, "s", G_TYPE_INT, &i, NULL));
  nmb_structure_free (s);
}

TEST (Structure, FieldsKeepOrderAndMayStartWithDigitsFromCode)
{
  NmbStructure *s = nmb_structure_new_empty ("order");
  nmb_structure_set (s, "zeta", G_TYPE_INT, 1, "alpha", G_TYPE_INT, 2, "1st", G_TYPE_INT, 3, NULL);
  // Replacing a value keeps the field's place even when its type changes, so zeta stays first and
  // the count stays at 3.
  nmb_structure_set (s, "zeta", G_TYPE_STRING, "replaced", NULL);
  ASSERT_EQ (nmb_structure_n_fields (s), 3);
  EXPECT_STREQ (nmb_structure_nth_field_name (s, 0), "zeta");
  EXPECT_STREQ (nmb_structure_nth_field_name (s, 2), "1st");
  std::string text = to_text (s);
  EXPECT_EQ (text, "order, zeta=(string)replaced, alpha=(int)2, 1st=(int)3");
  // A field name that starts with a digit has to read back as well, although a structure name such
  // as "1name" is refused.
  NmbStructure *back = nmb_structure_new_from_string (text.c_str ());
  ASSERT_NE (back, nullptr);
  EXPECT_TRUE (nmb_structure_is_equal (s, back));
  nmb_structure_free (back);

  // The unknown name "nope" is passed over and doesn't keep "alpha" from being removed.
  nmb_structure_remove_fields (s, "alpha", "nope", NULL);
  EXPECT_EQ (to_text (s), "order, zeta=(string)replaced, 1st=(int)3");
  nmb_structure_remove_all_fields (s);
  EXPECT_EQ (nmb_structure_n_fields (s), 0);
  nmb_structure_set_name (s, "renamed");
  EXPECT_EQ (to_text (s), "renamed");
  nmb_structure_free (s);
}

TEST (Structure, ForeachToleratesFieldsAddedAndRemoved)
{
  NmbStructure *s = nmb_structure_new_from_string ("s, a=1, b=2, c=3, d=4");
  ASSERT_NE (s, nullptr);
  std::vector<std::string> seen;
  // The callback is a plain function pointer, so its lambda can't capture; what it needs travels
  // through the data pointer.
  struct Ctx {
    NmbStructure *s;
    std::vector<std::string> *seen;
  } ctx{s, &seen};
  /* Visiting "a" removes "b" and adds "e": b is skipped, e (new) is not visited. */
  nmb_structure_foreach (
      s,
      [] (GQuark q, const GValue *, gpointer data) -> gboolean {
        auto *c = static_cast<Ctx *> (data);
        c->seen->push_back (g_quark_to_string (q));
        // True just during the first visit, since the name was pushed right above; the fields are
        // changed once, while the walk is under way.
        if (c->seen->size () == 1) {
          nmb_structure_remove_field (c->s, "b");
          nmb_structure_set (c->s, "e", G_TYPE_INT, 5, NULL);
        }
        return TRUE;
      },
      &ctx);
  EXPECT_EQ (seen, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ (to_text (s), "s, a=(int)1, c=(int)3, d=(int)4, e=(int)5");

  /* Filter-and-map removes what the callback refuses and keeps changes. */
  nmb_structure_filter_and_map_in_place (
      s,
      [] (GQuark, GValue *v, gpointer) -> gboolean {
        // The fields now hold 1, 3, 4 and 5. The 4 is even and gets dropped; the others become 10,
        // 30 and 50.
        if (g_value_get_int (v) % 2 == 0)
          return FALSE;
        g_value_set_int (v, g_value_get_int (v) * 10);
        return TRUE;
      },
      nullptr);
  EXPECT_EQ (to_text (s), "s, a=(int)10, c=(int)30, e=(int)50");

  /* Returning FALSE stops foreach. */
  int count = 0;
  // The counter goes to 1 and the walk continues, then to 2 and the callback returns FALSE, so the
  // third field isn't visited and foreach itself returns FALSE.
  EXPECT_FALSE (nmb_structure_foreach (
      s, [] (GQuark, const GValue *, gpointer c) -> gboolean { return ++*static_cast<int *> (c) < 2; }, &count));
  EXPECT_EQ (count, 2);
  nmb_structure_free (s);
}

TEST (Structure, EqualitySubsetIntersection)
{
  // Names have to match, and a field that one side lacks puts no limit on the other: "s" meets "s,
  // x=1" in "s, x=1". For the subset test a may have extra fields, as x=1, y=2 lies within x=[ 0,
  // 5 ], but a has to be at least as narrow in the fields of b, so "s" isn't a subset of "s, x=1".
  struct {
    const char *a, *b;
    bool equal, a_subset_b, intersects;
    // Null means that nothing is left in common, and the intersection has to return null as well.
    const char *intersection;
  } cases[] = {
      {"s, x=1, y=2", "s, y=2, x=1", true, true, true, "s, x=1, y=2"},
      {"s, x=1", "t, x=1", false, false, false, nullptr},
      {"s, x=1, y=2", "s, x=[ 0, 5 ]", false, true, true, "s, x=1, y=2"},
      {"s, x=[ 0, 5 ]", "s, x=1, y=2", false, false, true, "s, x=1, y=2"},
      {"s, x={ a, b }", "s, x=b", false, false, true, "s, x=b"},
      {"s, x=7", "s, x=[ 0, 5 ]", false, false, false, nullptr},
      {"s", "s, x=1", false, false, true, "s, x=1"},
  };
  for (auto &c : cases) {
    NmbStructure *a = nmb_structure_new_from_string (c.a), *b = nmb_structure_new_from_string (c.b);
    ASSERT_TRUE (a && b) << c.a << " / " << c.b;
    EXPECT_EQ ((bool)nmb_structure_is_equal (a, b), c.equal) << c.a << " == " << c.b;
    EXPECT_EQ ((bool)nmb_structure_is_subset (a, b), c.a_subset_b) << c.a << " <= " << c.b;
    EXPECT_EQ ((bool)nmb_structure_can_intersect (a, b), c.intersects) << c.a << " ~ " << c.b;
    NmbStructure *r = nmb_structure_intersect (a, b);
    EXPECT_EQ (r != nullptr, c.intersection != nullptr);
    if (r && c.intersection) {
      NmbStructure *e = nmb_structure_new_from_string (c.intersection);
      // Compares structures and not text, because equality ignores field order, as the first row
      // shows.
      EXPECT_TRUE (nmb_structure_is_equal (r, e)) << c.a << " & " << c.b << " gave " << to_text (r);
      nmb_structure_free (e);
    }
    if (r)
      nmb_structure_free (r);
    nmb_structure_free (a);
    nmb_structure_free (b);
  }
}

TEST (Structure, FixateNearest)
{
  NmbStructure *s = nmb_structure_new_from_string (
      "v, w=[ 16, 4096, 16 ], h={ 240, 480, 720 }, fr=[ 1/1, 60/1 ], fr2={ 25/1, 30000/1001 }, "
      "d=[ 0.5, 2.0 ], b={ false, true }, str={ a, b, c }, fixed=5");
  ASSERT_NE (s, nullptr);
  // The range counts in steps of 16, so the neighbours of 1001 are 992, which is 9 away, and 1008,
  // which is 7 away; 1008 wins. For h, 480 is 20 away from 500 and 720 is 220 away.
  EXPECT_TRUE (nmb_structure_fixate_field_nearest_int (s, "w", 1001));
  EXPECT_TRUE (nmb_structure_fixate_field_nearest_int (s, "h", 500));
  // A target outside the range ends at its border: 100/1 becomes 60/1, and below 3.0 becomes 2.0.
  // For fr2, 30000/1001 is about 29.97 and so nearer to 30 than 25/1.
  EXPECT_TRUE (nmb_structure_fixate_field_nearest_fraction (s, "fr", 100, 1));
  EXPECT_TRUE (nmb_structure_fixate_field_nearest_fraction (s, "fr2", 30, 1));
  EXPECT_TRUE (nmb_structure_fixate_field_nearest_double (s, "d", 3.0));
  EXPECT_TRUE (nmb_structure_fixate_field_boolean (s, "b", TRUE));
  EXPECT_TRUE (nmb_structure_fixate_field_string (s, "str", "c"));
  // A field that already has a single value counts as success and keeps it: 5 stays, not 9.
  EXPECT_TRUE (nmb_structure_fixate_field_nearest_int (s, "fixed", 9)) << "already fixed";
  EXPECT_FALSE (nmb_structure_fixate_field_nearest_int (s, "str", 1));
  EXPECT_FALSE (nmb_structure_fixate_field_nearest_int (s, "missing", 1));
  EXPECT_EQ (to_text (s), "v, w=(int)1008, h=(int)480, fr=(fraction)60/1, fr2=(fraction)30000/1001, d=(double)2.0, "
                          "b=(boolean)true, str=(string)c, fixed=(int)5");
  EXPECT_TRUE (nmb_structure_is_fixed (s));
  nmb_structure_free (s);

  s = nmb_structure_new_from_string ("v, a={ 3, 1 }, r=[ 2, 8 ], n=[x, y={ 1, 2 }]");
  EXPECT_FALSE (nmb_structure_is_fixed (s));
  // Without a target, the first entry of a list and the low end of a range are taken, so { 3, 1 }
  // gives 3 and not the smaller 1. Nested structures are fixated too.
  nmb_structure_fixate (s);
  EXPECT_EQ (to_text (s), "v, a=(int)3, r=(int)2, n=[x, y=(int)1]");
  nmb_structure_free (s);
}

TEST (Structure, ParentRefcountControlsWritability)
{
  NmbStructure *s = nmb_structure_new_empty ("owned");
  // Stands in for the reference count of an owner. The structure keeps its address and reads it
  // anew each time, so changing the variable is enough to switch writability.
  gint refcount = 1;
  EXPECT_TRUE (nmb_structure_set_parent_refcount (s, &refcount));
  EXPECT_FALSE (nmb_structure_set_parent_refcount (s, &refcount)) << "one owner at a time";
  EXPECT_TRUE (nmb_structure_is_writable (s));
  refcount = 2;
  EXPECT_FALSE (nmb_structure_is_writable (s));
  // Back to a single reference before the setter runs, so that the structure is writable when it
  // is changed.
  refcount = 1;
  nmb_structure_set (s, "x", G_TYPE_INT, 1, NULL);
  EXPECT_TRUE (nmb_structure_has_field (s, "x"));
  // Detaches the counter, which is a local variable, before the structure is freed.
  nmb_structure_set_parent_refcount (s, nullptr);
  nmb_structure_free (s);
}

TEST (Structure, BoxedTypeCopiesDeeply)
{
  NmbStructure *s = nmb_structure_new_from_string ("b, l={ 1, 2 }");
  GValue v = G_VALUE_INIT;
  g_value_init (&v, NMB_TYPE_STRUCTURE);
  EXPECT_STREQ (g_type_name (NMB_TYPE_STRUCTURE), "NmbStructure");
  // Setting a boxed value stores a copy, which v owns. It therefore still prints after s is freed
  // and lasts until g_value_unset.
  g_value_set_boxed (&v, s);
  auto *copy = (NmbStructure *)g_value_get_boxed (&v);
  EXPECT_NE (copy, s);
  EXPECT_TRUE (nmb_structure_is_equal (copy, s));
  nmb_structure_free (s);
  EXPECT_EQ (to_text (copy), "b, l=(int){ 1, 2 }");
  g_value_unset (&v);
}

TEST (Structure, DeepNestingIsRefusedNotFatal)
{
  // Each opener makes the reader go one level deeper, 100000 times over. Without a depth limit a
  // recursive reader could use up its stack; here it has to come back with an ordinary error.
  for (const char *open : {"{ ", "< ", "[n, f="}) {
    std::string deep = "s, f=";
    for (int i = 0; i < 100000; i++)
      deep += open;
    GError *err = nullptr;
    EXPECT_EQ (nmb_structure_from_string_full (deep.c_str (), nullptr, &err), nullptr) << open;
    ASSERT_NE (err, nullptr);
    g_error_free (err);
  }
  /* Reasonable nesting still reads. */
  std::string ok = "s, f=";
  // Fifty balanced levels have to stay within whatever limit refuses the texts above.
  for (int i = 0; i < 50; i++)
    ok += "{ ";
  ok += "1";
  for (int i = 0; i < 50; i++)
    ok += " }";
  NmbStructure *s = nmb_structure_new_from_string (ok.c_str ());
  ASSERT_NE (s, nullptr);
  nmb_structure_free (s);
}
