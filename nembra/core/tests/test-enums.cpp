/*
 * Registers one enum type and two flags types at run time and checks how their values turn into
 * text and back. The direct conversion calls are tried first, then typed fields inside a parsed
 * structure, and last a flag set subtype made from a flags type. Each getter registers its type on
 * the first call and returns the stored id afterwards, so a test whose text names a type calls the
 * getter before parsing. The aliases, zero value and combined value in the tables decide the
 * expected strings, so changing a table changes the results below.
 */
#include <nmb/enums.h>
#include <nmb/structure.h>
#include <nmb/value.h>

#include <gtest/gtest.h>

#include <string>

namespace {

/* An enum with an alias (3 twice) and a flags type with a zero value, an alias and a value that
 * is the OR of others, like the validation library's own types. */
GType test_return_get_type ()
{
  // The id is kept between calls because GLib accepts a type name only once per process.
  static GType t = 0;
  if (!t) {
    // GLib goes on using this table after registration instead of copying it, so it must be
    // static. The entry with NULL names ends it.
    static const GEnumValue values[] = {{0, "TEST_RETURN_ERROR", "error"},
                                        {1, "TEST_RETURN_OK", "ok"},
                                        {3, "TEST_RETURN_NON_BLOCKING", "non-blocking"},
                                        {3, "TEST_RETURN_INTERLACED", "interlaced"},
                                        {6, "TEST_RETURN_NUM_ENTRIES", "num-entries"},
                                        {0, NULL, NULL}};
    t = g_enum_register_static ("NmbTestReturn", values);
  }
  return t;
}

GType test_verbosity_get_type ()
{
  static GType t = 0;
  if (!t) {
    // 30 is 2 + 4 + 8 + 16. Bit 1 belongs to no value here, which the tests with 31 rely on.
    static const GFlagsValue values[] = {{0, "TEST_VERBOSITY_NONE", "none"},
                                         {2, "TEST_VERBOSITY_POSITION", "position"},
                                         {4, "TEST_VERBOSITY_MESSAGES", "messages"},
                                         {8, "TEST_VERBOSITY_PROPS", "props-changes"},
                                         {16, "TEST_VERBOSITY_NEW", "new-elements"},
                                         {30, "TEST_VERBOSITY_ALL", "all"},
                                         {0, NULL, NULL}};
    t = g_flags_register_static ("NmbTestVerbosity", values);
  }
  return t;
}

GType test_resolve_get_type ()
{
  static GType t = 0;
  if (!t) {
    // There is no zero value here, and 2 is registered twice, so the order of those two lines
    // decides which name is printed.
    static const GFlagsValue values[] = {{1, "TEST_RESOLVE_LOCAL_ONLY", "local-only"},
                                         {2, "TEST_RESOLVE_NO_FAILURE", "no-failure"},
                                         {2, "TEST_RESOLVE_NO_EXPRESSION", "no-expression"},
                                         {0, NULL, NULL}};
    t = g_flags_register_static ("NmbTestResolve", values);
  }
  return t;
}

// The converter returns a string the caller must free. Copying it into a std::string lets an
// expectation use the result inline.
std::string flags_text (GType t, guint v)
{
  gchar *s = nmb_flags_to_string (t, v);
  std::string r = s;
  g_free (s);
  return r;
}

} // namespace

TEST (Enums, EnumReadsNickNameOrNumberAndPrintsFirstAlias)
{
  struct {
    const char *text;
    gint value;
  } cases[] = {
      {"interlaced", 3},  {"non-blocking", 3}, {"TEST_RETURN_OK", 1}, {"6", 6}, {" ok ", 1},
      {"num-entries", 6}, {"42", 42},          {"0x10", 16},
  };
  // No case expects -1, so a call that returned TRUE without writing the value would be noticed.
  // 42 and 0x10 match no registered value and are still accepted as plain numbers.
  for (auto &c : cases) {
    gint v = -1;
    EXPECT_TRUE (nmb_enum_from_string (test_return_get_type (), c.text, &v)) << c.text;
    EXPECT_EQ (v, c.value) << c.text;
  }
  // Nicks are case-sensitive, and a number must use up the whole text, so "3x" does not read as 3.
  // A failed read leaves the output as it was.
  for (const char *bad : {"", "nope", "Ok", "1.5", "3x"}) {
    gint v = -1;
    EXPECT_FALSE (nmb_enum_from_string (test_return_get_type (), bad, &v)) << bad;
    EXPECT_EQ (v, -1);
  }
  gchar *s = nmb_enum_to_string (test_return_get_type (), 3);
  EXPECT_STREQ (s, "non-blocking");
  g_free (s);
  // A number without a registered value prints in decimal, a form the reader accepts, as "42"
  // shows above.
  s = nmb_enum_to_string (test_return_get_type (), 99);
  EXPECT_STREQ (s, "99");
  g_free (s);
}

TEST (Enums, FlagsPrintLargestContainedValuesFirst)
{
  GType t = test_verbosity_get_type ();
  EXPECT_EQ (flags_text (t, 30), "all");
  EXPECT_EQ (flags_text (t, 0), "none");
  // 6 is 4 + 2, and the larger value is printed first.
  EXPECT_EQ (flags_text (t, 6), "messages+position");
  // "all" covers 30 of the 31, and the 1 left over is added in hex.
  EXPECT_EQ (flags_text (t, 31), "all+0x1") << "uncovered bits stay visible and readable";
  EXPECT_EQ (flags_text (t, 0x40), "0x40");
  /* Ties go to the first registered value. */
  EXPECT_EQ (flags_text (test_resolve_get_type (), 3), "no-failure+local-only");
  EXPECT_EQ (flags_text (test_resolve_get_type (), 0), "0") << "no zero value registered";
}

TEST (Enums, FlagsReadJoinedWords)
{
  struct {
    GType (*type) ();
    const char *text;
    guint value;
  } cases[] = {
      {test_verbosity_get_type, "all", 30},
      {test_verbosity_get_type, "position+messages", 6},
      {test_verbosity_get_type, "position | TEST_VERBOSITY_NEW", 18},
      {test_verbosity_get_type, "none", 0},
      {test_verbosity_get_type, "all+0x1", 31},
      {test_resolve_get_type, "no-expression", 2},
      {test_resolve_get_type, "no-failure", 2},
      {test_resolve_get_type, "local-only+no-expression", 3},
  };
  for (auto &c : cases) {
    // The start value is neither 0 nor any expected result, so the "none" case also proves that
    // the output was written.
    guint v = 0xdead;
    EXPECT_TRUE (nmb_flags_from_string (c.type (), c.text, &v)) << c.text;
    EXPECT_EQ (v, c.value) << c.text;
    /* What is printed reads back to the same number. */
    guint back = 0;
    EXPECT_TRUE (nmb_flags_from_string (c.type (), flags_text (c.type (), v).c_str (), &back));
    EXPECT_EQ (back, v);
  }
  // An empty part is refused at the start, in the middle and at the end. Empty text is not taken
  // as zero, although this type has a "none".
  for (const char *bad : {"", "position+", "+position", "position++messages", "bogus"}) {
    guint v = 0;
    EXPECT_FALSE (nmb_flags_from_string (test_verbosity_get_type (), bad, &v)) << bad;
  }
}

TEST (Enums, StructureFieldsCastToEnumAndFlagsTypes)
{
  // The text below names both types, so they have to be registered before it is parsed, also when
  // this test runs alone.
  test_return_get_type ();
  test_verbosity_get_type ();
  NmbStructure *s = nmb_structure_from_string (
      "x, r=(NmbTestReturn)interlaced, v=(NmbTestVerbosity)position+messages, n=(NmbTestReturn)1, plain=messages",
      NULL);
  ASSERT_NE (s, nullptr);
  gint r;
  guint v;
  ASSERT_TRUE (nmb_structure_get_enum (s, "r", test_return_get_type (), &r));
  EXPECT_EQ (r, 3);
  ASSERT_TRUE (nmb_structure_get_flags (s, "v", test_verbosity_get_type (), &v));
  EXPECT_EQ (v, 6u);
  ASSERT_TRUE (nmb_structure_get_enum (s, "n", test_return_get_type (), &r));
  EXPECT_EQ (r, 1);
  /* An untyped word is a string, readable as flags when asked for. */
  ASSERT_TRUE (nmb_structure_get_flags (s, "plain", test_verbosity_get_type (), &v));
  EXPECT_EQ (v, 4u);
  // Printing normalises the input: "interlaced" becomes the first alias of 3, the flags are
  // reordered, the number 1 becomes "ok" and the untyped word gains its string type.
  gchar *text = nmb_structure_to_string (s);
  EXPECT_STREQ (text, "x, r=(NmbTestReturn)non-blocking, v=(NmbTestVerbosity)messages+position, "
                      "n=(NmbTestReturn)ok, plain=(string)messages");
  g_free (text);
  nmb_structure_free (s);
  // One unreadable typed field makes the whole parse fail.
  EXPECT_EQ (nmb_structure_from_string ("x, r=(NmbTestReturn)bogus", NULL), nullptr);
}

TEST (Enums, FlagSetSubtypeForAFlagsType)
{
  GType set_type = nmb_flagset_register (test_verbosity_get_type ());
  ASSERT_NE (set_type, G_TYPE_INVALID);
  EXPECT_STREQ (g_type_name (set_type), "NmbTestVerbositySet");
  EXPECT_EQ (nmb_flagset_register (test_verbosity_get_type ()), set_type) << "registered once";
  EXPECT_TRUE (g_type_is_a (set_type, NMB_TYPE_FLAG_SET));

  // A flag set is written as flags:mask in hex, so 6:e has flags 6 and mask 14. The mask tells
  // which bits are decided.
  NmbStructure *s = nmb_structure_new_from_string ("x, typed=(NmbTestVerbositySet)6:e, plain=(flagset)2:2");
  ASSERT_NE (s, nullptr);
  const GValue *typed = nmb_structure_get_value (s, "typed");
  EXPECT_EQ (G_VALUE_TYPE (typed), set_type);
  EXPECT_EQ (nmb_value_get_flagset_flags (typed), 6u);
  EXPECT_EQ (nmb_value_get_flagset_mask (typed), 0xeu);
  gchar *text = nmb_structure_to_string (s);
  EXPECT_STREQ (text, "x, typed=(NmbTestVerbositySet)6:e, plain=(flagset)2:2");
  g_free (text);

  /* The typed set wins when meeting a plain one; conflicting decided bits do not meet. */
  GValue r = G_VALUE_INIT;
  // Bit 2 is the only one both masks decide, and it is set in both, so the two sets meet.
  ASSERT_TRUE (nmb_value_intersect (&r, nmb_structure_get_value (s, "plain"), typed));
  EXPECT_EQ (G_VALUE_TYPE (&r), set_type);
  g_value_unset (&r);
  GValue other = G_VALUE_INIT;
  g_value_init (&other, NMB_TYPE_FLAG_SET);
  // Flags 0 with mask 2 means that bit 2 is decided as clear, while the typed set has it set. The
  // null destination asks just for the answer.
  nmb_value_set_flagset (&other, 0, 2);
  EXPECT_FALSE (nmb_value_intersect (nullptr, &other, typed));
  g_value_unset (&other);
  // The typed pointer belongs to this structure, so it is freed only after the last intersection.
  nmb_structure_free (s);
}
