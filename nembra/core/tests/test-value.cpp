/*
 * Tests the conversion of GValues to and from text and the set operations on them. Most tests walk
 * a table of strings: Parsed turns each string into a value, the operation under test runs, and
 * the result is compared with another parsed string through nmb_value_compare. The parser and the
 * comparison are therefore tools for the later tests as well as subjects of the early ones, and a
 * fault in either shows up widely. The last tests add a type from outside, check type names and
 * register types from several threads.
 */
#include <nmb/caps.h>
#include <nmb/enums.h>
#include <nmb/value.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

/* Reads text into a fresh value; empty optional-like result via bool. */
struct Parsed {
  // Starting unset matters twice: it lets the text choose the type, and it lets the destructor
  // tell whether there is anything to release.
  GValue v = G_VALUE_INIT;
  bool ok = false;
  explicit Parsed (const char *text) { ok = nmb_value_deserialize (&v, text); }
  ~Parsed ()
  {
    if (G_IS_VALUE (&v))
      g_value_unset (&v);
  }
  // A failed parse gives a text that equals no type name, so it shows up as an ordinary mismatch
  // in the tables.
  std::string type () const { return ok ? g_type_name (G_VALUE_TYPE (&v)) : "(failed)"; }
  std::string text () const
  {
    if (!ok)
      return "(failed)";
    // The serialized string is owned by the caller, so it is copied and freed here.
    gchar *s = nmb_value_serialize (&v);
    std::string r = s ? s : "(null)";
    g_free (s);
    return r;
  }
};

// Does for values built by hand what Parsed::text does for parsed ones.
std::string serialize (const GValue *v)
{
  gchar *s = nmb_value_serialize (v);
  std::string r = s ? s : "(null)";
  g_free (s);
  return r;
}

} // namespace

TEST (Value, UntypedTextIsReadAsIntThenDoubleThenFractionThenBooleanThenString)
{
  // The type is the first that fits. 3000000000 is above the gint maximum of 2147483647 and
  // becomes gint64, and 18446744073709551615 needs guint64. Fractions are reduced, so 50/2 prints
  // as 25/1. Quotes force a string, and they are printed again only where the bare text would be
  // read differently: a space, an empty string or the word NULL.
  struct {
    const char *text, *type, *printed;
  } cases[] = {
      {"5", "gint", "5"},
      {"-17", "gint", "-17"},
      {"0x1f", "gint", "31"},
      {"3000000000", "gint64", "3000000000"},
      {"18446744073709551615", "guint64", "18446744073709551615"},
      {"5.0", "gdouble", "5.0"},
      {"0.1", "gdouble", "0.1"},
      {"-2.5e-3", "gdouble", "-0.0025"},
      {"1/2", "NmbFraction", "1/2"},
      {"50/2", "NmbFraction", "25/1"},
      {"-3/-6", "NmbFraction", "1/2"},
      {"true", "gboolean", "true"},
      {"No", "gboolean", "false"},
      {"I420", "gchararray", "I420"},
      {"inf", "gchararray", "inf"},
      {"video/x-raw", "gchararray", "video/x-raw"},
      {"\"with space\"", "gchararray", "\"with space\""},
      {"\"5\"", "gchararray", "5"},
      {"\"\"", "gchararray", "\"\""},
      {"\"NULL\"", "gchararray", "\"NULL\""},
  };
  for (auto &c : cases) {
    Parsed p (c.text);
    EXPECT_EQ (p.type (), c.type) << c.text;
    EXPECT_EQ (p.text (), c.printed) << c.text;
  }
}

TEST (Value, CastsSelectTheType)
{
  // A cast fixes the type before the text is read, so 42 can be a string and 1 a boolean. Bare
  // NULL after a string cast prints without quotes, unlike the quoted word in the previous table,
  // which keeps the two apart. Spaces inside the parentheses are ignored, and (fraction)29.97
  // becomes exactly 2997/100, with no guess at 30000/1001.
  struct {
    const char *text, *type, *printed;
  } cases[] = {
      {"(int)5", "gint", "5"},
      {"(uint)4294967295", "guint", "4294967295"},
      {"(int64)-9223372036854775808", "gint64", "-9223372036854775808"},
      {"(uint64)0xffffffffffffffff", "guint64", "18446744073709551615"},
      {"(double)1", "gdouble", "1.0"},
      {"(float)0.5", "gfloat", "0.5"},
      {"(boolean)1", "gboolean", "true"},
      {"(string)42", "gchararray", "42"},
      {"(string)NULL", "gchararray", "NULL"},
      {"(fraction)25", "NmbFraction", "25/1"},
      {"(fraction)29.97", "NmbFraction", "2997/100"},
      {"(fraction)0.5", "NmbFraction", "1/2"},
      {"(NmbClockTime)1000000000", "guint64", "1000000000"},
      {"(bitmask)0x3", "NmbBitmask", "0x0000000000000003"},
      {"(flagset)5:ff", "NmbFlagSet", "5:ff"},
      {"(gint)7", "gint", "7"},
      {"( int )7", "gint", "7"},
  };
  for (auto &c : cases) {
    Parsed p (c.text);
    EXPECT_EQ (p.type (), c.type) << c.text;
    EXPECT_EQ (p.text (), c.printed) << c.text;
  }
}

TEST (Value, ContainersAndRangesRoundTrip)
{
  // Printed elements carry their type so that mixed lists read back correctly; for nested
  // containers the cast names the innermost type, as in (int)< 1, 2 >. Square brackets hold a
  // range when numbers follow and a structure when a name does. One double end makes the whole
  // range double, and a trailing comma is accepted.
  struct {
    const char *text, *type, *printed;
  } cases[] = {
      {"{ 1, 2, 3 }", "NmbValueList", "{ (int)1, (int)2, (int)3 }"},
      {"(string){ I420, YV12 }", "NmbValueList", "{ (string)I420, (string)YV12 }"},
      {"{ 1, (string)a, 2.5 }", "NmbValueList", "{ (int)1, (string)a, (double)2.5 }"},
      {"{}", "NmbValueList", "{ }"},
      {"<1,2,3>", "NmbValueArray", "< (int)1, (int)2, (int)3 >"},
      {"< >", "NmbValueArray", "< >"},
      {"<< 1, 2 >, < 3 >>", "NmbValueArray", "< (int)< 1, 2 >, (int)< 3 > >"},
      {"[1, 10]", "NmbIntRange", "[ 1, 10 ]"},
      {"[ 0, 100, 5 ]", "NmbIntRange", "[ 0, 100, 5 ]"},
      {"(int64)[ 0, 10000000000 ]", "NmbInt64Range", "[ 0, 10000000000 ]"},
      {"[ 0.5, 2 ]", "NmbDoubleRange", "[ 0.5, 2.0 ]"},
      {"(double)[ 1, 2 ]", "NmbDoubleRange", "[ 1.0, 2.0 ]"},
      {"[ 0/1, 30/1 ]", "NmbFractionRange", "[ 0/1, 30/1 ]"},
      {"(fraction)[ 1, 60 ]", "NmbFractionRange", "[ 1/1, 60/1 ]"},
      {"[name, a=1]", "NmbStructure", "[name, a=(int)1]"},
      {"{ [a, x=1], [b] }", "NmbValueList", "{ [a, x=(int)1], [b] }"},
      {"{ [ 1, 2 ], 5 }", "NmbValueList", "{ (int)[ 1, 2 ], (int)5 }"},
      {"{ \"a b\",\n  \"c\",\n}", "NmbValueList", "{ (string)\"a b\", (string)c }"},
      {"< 1, >", "NmbValueArray", "< (int)1 >"},
  };
  for (auto &c : cases) {
    Parsed p (c.text);
    EXPECT_EQ (p.type (), c.type) << c.text;
    EXPECT_EQ (p.text (), c.printed) << c.text;
    /* What is printed reads back to an equal value. */
    Parsed again (p.text ().c_str ());
    // Stops before the comparison, which needs a value that was really read.
    ASSERT_TRUE (again.ok) << p.text ();
    EXPECT_EQ (nmb_value_compare (&p.v, &again.v), NMB_VALUE_EQUAL) << p.text ();
  }
}

TEST (Value, MalformedTextFailsAndLeavesDestinationAlone)
{
  // Covers missing text, numbers out of range for the cast, unclosed brackets and quotes, trailing
  // text and wrong ranges. [ 1, 10, 3 ] is refused although 1 + 3 * 3 is 10, whereas [ 0, 100, 5
  // ], whose ends are multiples of its step, is read above.
  const char *bad[] = {
      "",
      "(int)",
      "(int)abc",
      "(int)3000000000",
      "(uint)-1",
      "(nosuchtype)1",
      "(int",
      "\"unterminated",
      "\"ends with \\",
      "{ 1, 2",
      "{ 1 2 }",
      "< 1, 2",
      "[ 1 ]",
      "[ 1, 2, 3, 4 ]",
      "[ 5, 1 ]",
      "[ 1, 10, 3 ]",
      "[ 1.5, 2, 1 ]",
      "[ a, b ]x",
      "(fraction)1/0",
      "(boolean)maybe",
      "[name, a=]",
      "[name, a=1",
      "5 6",
      "(bitmask)-1",
      "(flagset)xyz",
      "{ , }",
      "(double)1e999",
      "@",
      "(string){ a, \"b }",
  };
  for (const char *text : bad) {
    GValue v = G_VALUE_INIT;
    GError *err = nullptr;
    EXPECT_FALSE (nmb_value_deserialize_full (&v, text, &err)) << text;
    // The destination must still be unset, which is also why nothing is released in this loop.
    EXPECT_FALSE (G_IS_VALUE (&v)) << text;
    // A missing error is recorded as a failure rather than dereferenced, so the remaining texts
    // are still tried.
    if (err) {
      EXPECT_EQ (err->domain, NMB_VALUE_ERROR);
      EXPECT_NE (std::string (err->message), "") << text;
      g_error_free (err);
    } else {
      ADD_FAILURE () << "no error for " << text;
    }
  }
  /* Into an initialised value: it keeps what it had. */
  GValue v = G_VALUE_INIT;
  g_value_init (&v, G_TYPE_INT);
  g_value_set_int (&v, 3);
  EXPECT_FALSE (nmb_value_deserialize (&v, "x"));
  EXPECT_EQ (g_value_get_int (&v), 3);
  g_value_unset (&v);
}

TEST (Value, DeserializeIntoGivenType)
{
  GValue v = G_VALUE_INIT;
  // With the type known, unquoted text is taken whole, outer spaces and commas included. Quoted
  // text loses its quotes and escapes.
  g_value_init (&v, G_TYPE_STRING);
  ASSERT_TRUE (nmb_value_deserialize (&v, "  keeps spaces, commas  "));
  EXPECT_STREQ (g_value_get_string (&v), "  keeps spaces, commas  ");
  ASSERT_TRUE (nmb_value_deserialize (&v, "\"a \\\"b\\\"\""));
  EXPECT_STREQ (g_value_get_string (&v), "a \"b\"");
  g_value_unset (&v);

  g_value_init (&v, G_TYPE_DOUBLE);
  ASSERT_TRUE (nmb_value_deserialize (&v, "3"));
  EXPECT_EQ (g_value_get_double (&v), 3.0);
  g_value_unset (&v);

  // A lone value becomes a list of one. Reading again replaces the content, so the size is then 2
  // and not 3.
  g_value_init (&v, NMB_TYPE_LIST);
  ASSERT_TRUE (nmb_value_deserialize (&v, "5"));
  EXPECT_EQ (nmb_value_list_get_size (&v), 1u);
  ASSERT_TRUE (nmb_value_deserialize (&v, "{ a, b }"));
  EXPECT_EQ (nmb_value_list_get_size (&v), 2u);
  g_value_unset (&v);

  g_value_init (&v, NMB_TYPE_CAPS);
  // The semicolon separates the two structures of the caps, while commas separate fields inside
  // each.
  ASSERT_TRUE (nmb_value_deserialize (&v, "video/x-raw, width=(int)2; audio/x-raw"));
  EXPECT_EQ (nmb_caps_get_size ((NmbCaps *)g_value_get_boxed (&v)), 2u);
  EXPECT_FALSE (nmb_value_deserialize (&v, "video/x-raw, width="));
  g_value_unset (&v);

  g_value_init (&v, NMB_TYPE_STRUCTURE);
  ASSERT_TRUE (nmb_value_deserialize (&v, "s, a=1"));
  // A structure may be written with or without brackets, but an opened bracket has to be closed.
  ASSERT_TRUE (nmb_value_deserialize (&v, "[s, a=1]"));
  EXPECT_FALSE (nmb_value_deserialize (&v, "[s, a=1"));
  g_value_unset (&v);
}

TEST (Value, CompareOrdersNumbersAndTellsUnorderedKinds)
{
  // Order exists only within one type, so int 1 and double 1.0 are unordered, as are different
  // booleans. Lists are compared as sets, where { 1, 2 } equals { 2, 1 }; arrays depend on
  // position. Structure fields may come in any order.
  struct {
    const char *a, *b;
    int expected;
  } cases[] = {
      {"1", "2", NMB_VALUE_LESS_THAN},
      {"2", "1", NMB_VALUE_GREATER_THAN},
      {"2", "2", NMB_VALUE_EQUAL},
      {"1.5", "1.25", NMB_VALUE_GREATER_THAN},
      {"1/3", "1/2", NMB_VALUE_LESS_THAN},
      {"2/4", "1/2", NMB_VALUE_EQUAL},
      {"abc", "abd", NMB_VALUE_LESS_THAN},
      {"true", "false", NMB_VALUE_UNORDERED},
      {"true", "true", NMB_VALUE_EQUAL},
      {"1", "1.0", NMB_VALUE_UNORDERED},
      {"{ 1, 2 }", "{ 2, 1 }", NMB_VALUE_EQUAL},
      {"{ 1, 2 }", "{ 1, 3 }", NMB_VALUE_UNORDERED},
      {"< 1, 2 >", "< 2, 1 >", NMB_VALUE_UNORDERED},
      {"< 1, 2 >", "< 1, 2 >", NMB_VALUE_EQUAL},
      {"[ 1, 5 ]", "[ 1, 5 ]", NMB_VALUE_EQUAL},
      {"[ 1, 5 ]", "[ 1, 6 ]", NMB_VALUE_UNORDERED},
      {"[a, x=1, y=2]", "[a, y=2, x=1]", NMB_VALUE_EQUAL},
      {"[a, x=1]", "[a, x=2]", NMB_VALUE_UNORDERED},
  };
  for (auto &c : cases) {
    Parsed a (c.a), b (c.b);
    ASSERT_TRUE (a.ok && b.ok) << c.a << " / " << c.b;
    EXPECT_EQ (nmb_value_compare (&a.v, &b.v), c.expected) << c.a << " vs " << c.b;
  }
  /* NaN compares with nothing. */
  GValue n = G_VALUE_INIT;
  g_value_init (&n, G_TYPE_DOUBLE);
  g_value_set_double (&n, NAN);
  // The same object is on both sides, so a shortcut for identical pointers would fail here.
  EXPECT_EQ (nmb_value_compare (&n, &n), NMB_VALUE_UNORDERED);
  g_value_unset (&n);
}

TEST (Value, IntersectTable)
{
  /* expected NULL: no intersection. */
  struct {
    // A result with one member becomes a plain value: [ 1, 10 ] and [ 10, 20 ] give 10. Stepped
    // ranges meet at common multiples: steps 2 and 3 give 6, and the last multiple up to 20 is 18.
    // A structure field found on one side only is kept. For flag sets, 1:3 and 1:5 agree on the
    // shared bit 1, so the second numbers join to 7; 1:1 and 0:1 disagree on it.
    const char *a, *b, *expected;
  } cases[] = {
      {"5", "[ 1, 10 ]", "(int)5"},
      {"[ 1, 10 ]", "11", nullptr},
      {"[ 1, 10 ]", "[ 5, 20 ]", "(int)[ 5, 10 ]"},
      {"[ 1, 10 ]", "[ 10, 20 ]", "(int)10"},
      {"[ 0, 20, 2 ]", "[ 0, 30, 3 ]", "(int)[ 0, 18, 6 ]"},
      {"[ 2, 10, 2 ]", "5", nullptr},
      {"[ 2, 10, 2 ]", "6", "(int)6"},
      {"[ 0.5, 2.0 ]", "[ 1.0, 3.0 ]", "(double)[ 1.0, 2.0 ]"},
      {"[ 0.5, 2.0 ]", "1.5", "(double)1.5"},
      {"[ 0/1, 30/1 ]", "25/1", "(fraction)25/1"},
      {"[ 0/1, 30/1 ]", "[ 25/1, 60/1 ]", "(fraction)[ 25/1, 30/1 ]"},
      {"[ 0/1, 30/1 ]", "60/1", nullptr},
      {"{ 1, 2, 3 }", "{ 3, 2, 9 }", "{ (int)2, (int)3 }"},
      {"{ 1, 2, 3 }", "2", "(int)2"},
      {"{ 1, 5 }", "[ 4, 10 ]", "(int)5"},
      {"(string){ I420, YV12 }", "NV12", nullptr},
      {"< 1, [ 1, 5 ] >", "< 1, 3 >", "< (int)1, (int)3 >"},
      {"< 1, 2 >", "< 1 >", nullptr},
      {"[s, a=[ 1, 4 ]]", "[s, a=3, b=x]", "[s, a=(int)3, b=(string)x]"},
      {"[s, a=1]", "[t, a=1]", nullptr},
      {"(flagset)1:3", "(flagset)1:5", "(flagset)1:7"},
      {"(flagset)1:1", "(flagset)0:1", nullptr},
      {"abc", "abc", "(string)abc"},
      {"abc", "5", nullptr},
  };
  for (auto &c : cases) {
    Parsed a (c.a), b (c.b);
    ASSERT_TRUE (a.ok && b.ok) << c.a << " / " << c.b;
    GValue r = G_VALUE_INIT;
    bool got = nmb_value_intersect (&r, &a.v, &b.v);
    EXPECT_EQ (got, c.expected != nullptr) << c.a << " & " << c.b;
    // A null destination asks only whether there is an intersection and has to give the same
    // answer.
    EXPECT_EQ (nmb_value_intersect (nullptr, &a.v, &b.v), got) << "test-only form agrees: " << c.a << " & " << c.b;
    if (got && c.expected) {
      Parsed e (c.expected);
      ASSERT_TRUE (e.ok) << c.expected;
      EXPECT_EQ (nmb_value_compare (&r, &e.v), NMB_VALUE_EQUAL)
          << c.a << " & " << c.b << " gave " << serialize (&r) << ", wanted " << c.expected;
    }
    // Without an intersection r was never initialised, so it is released only when it holds
    // something.
    if (G_IS_VALUE (&r))
      g_value_unset (&r);
  }
}

TEST (Value, CanIntersectTellsWhetherTypesMeet)
{
  // Only types count here, not contents: 5 and 6 can intersect although they have nothing in
  // common, while a double and an int range cannot. A list on either side might hold a matching
  // type, so { a, b } passes too.
  struct {
    const char *a, *b;
    bool expected;
  } cases[] = {
      {"5", "[ 1, 4 ]", true},       {"5", "6", true},           {"5", "(string)5", false}, {"5", "{ a, b }", true},
      {"1/2", "[ 0/1, 1/1 ]", true}, {"1.5", "[ 1, 2 ]", false},
  };
  for (auto &c : cases) {
    Parsed a (c.a), b (c.b);
    EXPECT_EQ (nmb_value_can_intersect (&a.v, &b.v), c.expected) << c.a << " ~ " << c.b;
  }
}

TEST (Value, SubsetUnionSubtract)
{
  // A structure is a subset only if it has the fields the other one constrains, so [s, b=2] fails
  // for lack of a. A range may be covered by several list members together: [ 1, 5 ] and [ 6, 10 ]
  // cover 1 to 10, but with [ 7, 10 ] the number 6 is left out.
  struct {
    const char *a, *b;
    bool subset;
  } subsets[] = {
      {"5", "[ 1, 10 ]", true},
      {"[ 2, 3 ]", "[ 1, 10 ]", true},
      {"[ 2, 30 ]", "[ 1, 10 ]", false},
      {"{ 1, 2 }", "{ 3, 2, 1 }", true},
      {"{ 1, 4 }", "{ 1, 2 }", false},
      {"I420", "{ I420, YV12 }", true},
      {"[s, a=1, b=2]", "[s, a=[ 0, 5 ]]", true},
      {"[s, b=2]", "[s, a=[ 0, 5 ]]", false},
      {"[ 1, 10 ]", "{ [ 1, 5 ], [ 6, 10 ] }", true},
      {"[ 1, 10 ]", "{ [ 1, 5 ], [ 7, 10 ] }", false},
  };
  for (auto &c : subsets) {
    Parsed a (c.a), b (c.b);
    EXPECT_EQ (nmb_value_is_subset (&a.v, &b.v), c.subset) << c.a << " <= " << c.b;
  }

  // Integer ranges merge with neighbours as well as overlaps: 6 directly follows [ 1, 5 ] and
  // gives [ 1, 6 ]. 1 and 3 leave a gap and become a list.
  struct {
    const char *a, *b, *expected;
  } unions[] = {
      {"[ 1, 5 ]", "6", "(int)[ 1, 6 ]"},
      {"[ 1, 5 ]", "[ 3, 9 ]", "(int)[ 1, 9 ]"},
      {"1", "3", "{ (int)1, (int)3 }"},
      {"2", "[ 1, 5 ]", "(int)[ 1, 5 ]"},
  };
  for (auto &c : unions) {
    Parsed a (c.a), b (c.b), e (c.expected);
    GValue r = G_VALUE_INIT;
    ASSERT_TRUE (nmb_value_union (&r, &a.v, &b.v));
    EXPECT_EQ (nmb_value_compare (&r, &e.v), NMB_VALUE_EQUAL) << c.a << " | " << c.b << " gave " << serialize (&r);
    g_value_unset (&r);
  }

  // Taking 5 out of [ 1, 10 ] splits it in two, and a single remaining number becomes a plain int.
  // A null expectation means that nothing is left, which the function reports by returning false.
  struct {
    const char *a, *b, *expected;
  } diffs[] = {
      {"[ 1, 10 ]", "5", "{ (int)[ 1, 4 ], (int)[ 6, 10 ] }"},
      {"[ 1, 10 ]", "[ 1, 9 ]", "(int)10"},
      {"[ 1, 10 ]", "[ 0, 20 ]", nullptr},
      {"{ 1, 2, 3 }", "2", "{ (int)1, (int)3 }"},
      {"{ 1, 2, 3 }", "{ 1, 3 }", "(int)2"},
      {"5", "6", "(int)5"},
      {"5", "[ 1, 10 ]", nullptr},
  };
  for (auto &c : diffs) {
    Parsed a (c.a), b (c.b);
    GValue r = G_VALUE_INIT;
    bool got = nmb_value_subtract (&r, &a.v, &b.v);
    EXPECT_EQ (got, c.expected != nullptr) << c.a << " - " << c.b;
    if (got && c.expected) {
      Parsed e (c.expected);
      EXPECT_EQ (nmb_value_compare (&r, &e.v), NMB_VALUE_EQUAL) << c.a << " - " << c.b << " gave " << serialize (&r);
    }
    if (G_IS_VALUE (&r))
      g_value_unset (&r);
  }
}

TEST (Value, FixedAndFixate)
{
  // A null fixated text marks a value that is already fixed, for which nmb_value_fixate returns
  // false and leaves r unset. Lists give their first member, so { 3, 1 } gives 3, and ranges give
  // their lower end. This works inwards: { [ 2, 4 ], 1 } picks the range and then 2. Even the
  // one-member list { 7 } does not count as fixed.
  struct {
    const char *text;
    bool fixed;
    const char *fixated;
  } cases[] = {
      {"5", true, nullptr},
      {"< 1, 2 >", true, nullptr},
      {"< 1, [ 2, 4 ] >", false, "< (int)1, (int)2 >"},
      {"{ 3, 1 }", false, "(int)3"},
      {"{ 7 }", false, "(int)7"},
      {"[ 4, 9 ]", false, "(int)4"},
      {"[ 0.5, 9 ]", false, "(double)0.5"},
      {"[ 15/1, 30/1 ]", false, "(fraction)15/1"},
      {"{ [ 2, 4 ], 1 }", false, "(int)2"},
      {"[s, a={ x, y }]", false, "[s, a=(string)x]"},
  };
  for (auto &c : cases) {
    Parsed p (c.text);
    ASSERT_TRUE (p.ok) << c.text;
    EXPECT_EQ ((bool)nmb_value_is_fixed (&p.v), c.fixed) << c.text;
    GValue r = G_VALUE_INIT;
    bool did = nmb_value_fixate (&r, &p.v);
    EXPECT_EQ (did, c.fixated != nullptr) << c.text;
    if (did) {
      Parsed e (c.fixated);
      EXPECT_TRUE (nmb_value_is_fixed (&r));
      EXPECT_EQ (nmb_value_compare (&r, &e.v), NMB_VALUE_EQUAL) << c.text << " fixated to " << serialize (&r);
      g_value_unset (&r);
    }
  }
}

TEST (Value, DoublesRoundTripExactly)
{
  // A constant seed repeats the same numbers on each run, so a failure can be reproduced.
  std::mt19937_64 rng (12345);
  std::uniform_int_distribution<guint64> bits;
  int checked = 0;
  for (int i = 0; i < 2000; i++) {
    guint64 b = bits (rng);
    gdouble d;
    // Random bits are used as a double to reach all magnitudes, including very small ones that a
    // uniform range of doubles would hardly hit.
    memcpy (&d, &b, sizeof d);
    // Infinities and NaN are left out because they have no number text to read back.
    if (!std::isfinite (d))
      continue;
    GValue v = G_VALUE_INIT;
    g_value_init (&v, G_TYPE_DOUBLE);
    g_value_set_double (&v, d);
    std::string s = serialize (&v);
    GValue back = G_VALUE_INIT;
    g_value_init (&back, G_TYPE_DOUBLE);
    ASSERT_TRUE (nmb_value_deserialize (&back, s.c_str ())) << s;
    // Comparing bytes is stricter than ==, which would take -0.0 for 0.0.
    EXPECT_EQ (memcmp (&d, &back.data[0].v_double, sizeof d), 0) << s;
    g_value_unset (&v);
    g_value_unset (&back);
    checked++;
  }
  // Guards against a loop that skipped most of its numbers and so proved little.
  EXPECT_GT (checked, 1000);
  // Limits that random bits are unlikely to hit: the largest and smallest normal doubles, the
  // smallest subnormal, negative zero and values where the printed form may change.
  for (gdouble d : {0.1, 1.0 / 3, DBL_MAX, DBL_MIN, 5e-324, -0.0, 1e21, 123456789.0}) {
    GValue v = G_VALUE_INIT;
    g_value_init (&v, G_TYPE_DOUBLE);
    g_value_set_double (&v, d);
    // The cast makes sure the value is a double, so v_double is the member to look at.
    Parsed p (("(double)" + serialize (&v)).c_str ());
    ASSERT_TRUE (p.ok) << serialize (&v);
    EXPECT_EQ (memcmp (&d, &p.v.data[0].v_double, sizeof d), 0) << serialize (&v);
    g_value_unset (&v);
  }
}

/* A locale whose decimal separator is a comma; when none is installed one is compiled into a
 * temporary folder (a single-byte charset keeps that quick). */
static bool use_comma_locale ()
{
  // setlocale returns null for a locale that is not installed, and the separator is checked as
  // well, so a name alone is not enough.
  for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"})
    if (setlocale (LC_NUMERIC, name) && strcmp (localeconv ()->decimal_point, ",") == 0)
      return true;
  gchar *dir = g_dir_make_tmp ("nmb-locale-XXXXXX", nullptr);
  if (!dir)
    return false;
  gchar *target = g_build_filename (dir, "de_DE", NULL);
  gchar *argv[] = {(gchar *)"localedef",  (gchar *)"-i", (gchar *)"de_DE", (gchar *)"-f",
                   (gchar *)"ISO-8859-1", target,        nullptr};
  gint status = -1;
  // A missing or failing localedef is not handled here; the setlocale call below then finds no
  // locale and the function returns false.
  g_spawn_sync (nullptr, argv, nullptr,
                (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                nullptr, nullptr, nullptr, &status, nullptr);
  g_free (target);
  // The C library looks for locales in this folder, so the variable has to be set before setlocale
  // is called.
  g_setenv ("LOCPATH", dir, TRUE);
  bool ok = setlocale (LC_NUMERIC, "de_DE") && strcmp (localeconv ()->decimal_point, ",") == 0;
  /* The loaded locale stays usable once its files are gone. */
  std::error_code ec;
  // The overload with an error code does not throw, so a failed clean-up cannot end the test.
  std::filesystem::remove_all (dir, ec);
  g_unsetenv ("LOCPATH");
  g_free (dir);
  return ok;
}

TEST (Value, DoublesIgnoreTheNumericLocale)
{
  if (!use_comma_locale ())
    GTEST_SKIP () << "no locale with a decimal comma could be set up";
  Parsed p ("0.25");
  EXPECT_EQ (p.type (), "gdouble");
  EXPECT_EQ (p.text (), "0.25");
  // A comma separates the ends of a range, so a locale-dependent decimal comma would make this
  // text ambiguous.
  Parsed r ("[ 0.5, 1.75 ]");
  EXPECT_EQ (r.text (), "[ 0.5, 1.75 ]");
  GValue v = G_VALUE_INIT;
  g_value_init (&v, G_TYPE_DOUBLE);
  g_value_set_double (&v, 1234.5678);
  EXPECT_EQ (serialize (&v), "1234.5678");
  g_value_unset (&v);
  // The locale belongs to the whole process and would otherwise carry over into later tests.
  setlocale (LC_NUMERIC, "C");
}

TEST (Value, ListAndArrayHelpers)
{
  GValue list = G_VALUE_INIT, e = G_VALUE_INIT, other = G_VALUE_INIT, merged = G_VALUE_INIT;
  g_value_init (&list, NMB_TYPE_LIST);
  g_value_init (&e, G_TYPE_INT);
  for (int i : {2, 3}) {
    g_value_set_int (&e, i);
    // The list keeps a copy, so e can be given a new number and used again.
    nmb_value_list_append_value (&list, &e);
  }
  g_value_set_int (&e, 1);
  nmb_value_list_prepend_value (&list, &e);
  EXPECT_EQ (serialize (&list), "{ (int)1, (int)2, (int)3 }");
  g_value_set_int (&e, 3);
  // Merging drops duplicates: 3 is already in the list, so the size stays 3. Concatenating keeps
  // it and gives 4.
  nmb_value_list_merge (&merged, &list, &e);
  EXPECT_EQ (nmb_value_list_get_size (&merged), 3u);
  // The next call needs an unset destination again.
  g_value_unset (&merged);
  nmb_value_list_concat (&merged, &list, &e);
  EXPECT_EQ (nmb_value_list_get_size (&merged), 4u);
  g_value_unset (&merged);

  g_value_init (&other, NMB_TYPE_ARRAY);
  nmb_value_array_append_value (&other, &e);
  // This form moves the value into the array and leaves e unset, which is why e is not released at
  // the end.
  nmb_value_array_append_and_take_value (&other, &e);
  EXPECT_FALSE (G_IS_VALUE (&e));
  EXPECT_EQ (nmb_value_array_get_size (&other), 2u);
  EXPECT_EQ (g_value_get_int (nmb_value_array_get_value (&other, 1)), 3);
  g_value_unset (&other);
  g_value_unset (&list);
}

TEST (Value, FractionsReduceAndTransformToString)
{
  GValue f = G_VALUE_INIT, s = G_VALUE_INIT;
  g_value_init (&f, NMB_TYPE_FRACTION);
  // The sign moves to the numerator, so 30000/-1001 is stored as -30000/1001. Zero is stored with
  // denominator 1.
  nmb_value_set_fraction (&f, 30000, -1001);
  EXPECT_EQ (nmb_value_get_fraction_numerator (&f), -30000);
  EXPECT_EQ (nmb_value_get_fraction_denominator (&f), 1001);
  nmb_value_set_fraction (&f, 0, 5);
  EXPECT_EQ (nmb_value_get_fraction_denominator (&f), 1);
  g_value_init (&s, G_TYPE_STRING);
  nmb_value_set_fraction (&f, 60, 2);
  ASSERT_TRUE (g_value_transform (&f, &s));
  EXPECT_STREQ (g_value_get_string (&s), "30/1");
  g_value_unset (&s);
  g_value_unset (&f);
}

namespace {
/* An outside type that plugs into the value functions, as segments and tag lists do. */
struct Point {
  int x, y;
};
GType point_get_type ()
{
  // The static is initialised once even with several threads, which matters because a type name
  // can be registered only once. Copies are made with new and released with delete, so the two
  // functions belong together.
  static GType t = g_boxed_type_register_static (
      "NmbTestPoint", [] (gpointer p) -> gpointer { return new Point (*(Point *)p); },
      [] (gpointer p) { delete (Point *)p; });
  return t;
}
} // namespace

TEST (Value, RegisteredTypesUseTheirOwnTextAndComparison)
{
  // Entries not set below stay null. The lambdas capture nothing, as they must to become plain
  // function pointers.
  NmbValueTable table = {};
  table.type = point_get_type ();
  table.compare = [] (const GValue *a, const GValue *b) {
    auto *p = (Point *)g_value_get_boxed (a), *q = (Point *)g_value_get_boxed (b);
    return p->x == q->x && p->y == q->y ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
  };
  table.serialize = [] (const GValue *v) {
    auto *p = (Point *)g_value_get_boxed (v);
    return g_strdup_printf ("%d:%d", p->x, p->y);
  };
  table.deserialize = [] (GValue *dest, const gchar *s) -> gboolean {
    Point p;
    // Both numbers are required, so "zz" yields 0 matches and the parse fails without touching
    // dest.
    if (sscanf (s, "%d:%d", &p.x, &p.y) != 2)
      return FALSE;
    // The boxed setter copies the point through the registered copy function, so the local one may
    // go out of scope.
    g_value_set_boxed (dest, &p);
    return TRUE;
  };
  nmb_value_register (&table);

  Parsed p ("(NmbTestPoint)3:4");
  ASSERT_TRUE (p.ok);
  EXPECT_EQ (p.text (), "3:4");
  // Quotes are removed before the type's own function sees the text, so both spellings give the
  // same point.
  Parsed q ("(NmbTestPoint)\"3:4\"");
  ASSERT_TRUE (q.ok);
  EXPECT_EQ (nmb_value_compare (&p.v, &q.v), NMB_VALUE_EQUAL);
  Parsed bad ("(NmbTestPoint)zz");
  EXPECT_FALSE (bad.ok);
}

TEST (Value, TypeNamesAreTheRegisteredOnes)
{
  struct {
    GType (*get) ();
    const char *name;
  } cases[] = {
      {nmb_fraction_get_type, "NmbFraction"},
      {nmb_int_range_get_type, "NmbIntRange"},
      {nmb_int64_range_get_type, "NmbInt64Range"},
      {nmb_double_range_get_type, "NmbDoubleRange"},
      {nmb_fraction_range_get_type, "NmbFractionRange"},
      {nmb_value_list_get_type, "NmbValueList"},
      {nmb_value_array_get_type, "NmbValueArray"},
      {nmb_bitmask_get_type, "NmbBitmask"},
      {nmb_flagset_get_type, "NmbFlagSet"},
  };
  for (auto &c : cases) {
    // This call comes before the lookup by name because it registers the type; g_type_from_name
    // finds only registered ones.
    EXPECT_STREQ (g_type_name (c.get ()), c.name);
    EXPECT_EQ (g_type_from_name (c.name), c.get ());
  }
}

/* Under ctest each case runs in a process of its own, so here the types are used for the first
 * time, from several threads at once. */
TEST (Value, FirstUseFromManyThreadsRegistersEachTypeOnce)
{
  GType (*getters[]) () = {nmb_fraction_get_type,     nmb_int_range_get_type,      nmb_int64_range_get_type,
                           nmb_double_range_get_type, nmb_fraction_range_get_type, nmb_value_list_get_type,
                           nmb_value_array_get_type,  nmb_bitmask_get_type,        nmb_flagset_get_type};
  constexpr int n = G_N_ELEMENTS (getters);
  // Each thread writes only its own slot, so the array needs no lock, and the joins make the
  // results visible.
  GType got[n] = {};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++)
    threads.emplace_back ([&, i] {
      ready++;
      // Holds each thread until all have started, so that the getters overlap as much as possible
      // and do not simply run one after another.
      while (ready.load () < n)
        std::this_thread::yield ();
      got[i] = getters[i]();
    });
  for (auto &t : threads)
    t.join ();
  for (int i = 0; i < n; i++) {
    EXPECT_NE (got[i], G_TYPE_INVALID);
    // A later call must return the type that the thread got.
    EXPECT_EQ (got[i], getters[i]());
    // Compares each pair once, to catch two getters that ended up with the same type.
    for (int j = 0; j < i; j++)
      EXPECT_NE (got[i], got[j]);
  }
}
