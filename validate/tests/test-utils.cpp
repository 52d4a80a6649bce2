/*
 * Checks the helpers that turn structure fields and text into clock times, enums, flags and string
 * lists, and those that choose sinks, match elements and set properties. Most tests parse a line
 * of structure text, pass it to one helper and compare the result. Input that must end the run is
 * tried in a child process, whose exit and message are checked. Two small types defined between
 * the tests supply an element with a known klass and an object whose setter changes what it is
 * given. The sink test works on the process-wide globals, where each call replaces the values of
 * the one before.
 */
#include <gtest/gtest.h>
#include <nmb/element.h>
#include <nmb/structure.h>
#include <nmb/validate/reporter.h>
#include <nmb/validate/utils.h>
#include <nmb/validate/config/variables-private.h>

#include <string>

#include "helpers/test-reporter.h"
#include "helpers/validate-fixture.h"

namespace {

// The expected time is compared for failures too: a field that cannot be read must give FALSE and
// also set the output to NMB_CLOCK_TIME_NONE. That value alone is no sign of failure, since -1
// yields it with TRUE.
struct ClockCase {
  const char *structure;
  gboolean ok;
  NmbClockTime expected;
};

class ClockTime : public ::testing::TestWithParam<ClockCase> {};

TEST_P (ClockTime, ReadsEveryFieldForm)
{
  const ClockCase &c = GetParam ();
  NmbStructure *s = nmb_structure_new_from_string (c.structure);
  ASSERT_NE (s, nullptr) << c.structure;
  // Starts at 0, which no case expects, so a helper that left the output untouched would be
  // noticed.
  NmbClockTime t = 0;
  EXPECT_EQ (nmb_validate_utils_get_clocktime (s, "t", &t), c.ok) << c.structure;
  EXPECT_EQ (t, c.expected) << c.structure;
  nmb_structure_free (s);
}

// Text is hours:minutes:seconds.fraction: 1:02:03.000000004 is 3600 + 120 + 3 = 3723 seconds and 4
// nanoseconds, so 3723000000004. Doubles are seconds and integers are nanoseconds, so 1.5 gives
// 1500000000 while 42 stays 42. 0.3 has no exact binary form and must still not come out one
// nanosecond short. 5124095:34:33.709551614 is 18446744073709551614, the largest time below
// NMB_CLOCK_TIME_NONE.
INSTANTIATE_TEST_SUITE_P (
    Forms, ClockTime,
    ::testing::Values (
        ClockCase{"x, t=\"0:00:01.500000000\"", TRUE, 1500000000},
        // The fraction is decimal, whatever its number of digits.
        ClockCase{"x, t=\"0:00:01.5\"", TRUE, 1500000000}, ClockCase{"x, t=\"0:00:01.05\"", TRUE, 1050000000},
        ClockCase{"x, t=\"0:00:00.000000001\"", TRUE, 1},
        ClockCase{"x, t=\"5124095:34:33.709551614\"", TRUE, NMB_CLOCK_TIME_NONE - 1},
        ClockCase{"x, t=\"0:00:01.\"", FALSE, NMB_CLOCK_TIME_NONE},
        ClockCase{"x, t=\"1:02:03.000000004\"", TRUE, 3723000000004},
        ClockCase{"x, t=\"soon\"", FALSE, NMB_CLOCK_TIME_NONE}, ClockCase{"x, t=\"1:02\"", FALSE, NMB_CLOCK_TIME_NONE},
        ClockCase{"x, t=(double)0.3", TRUE, 300000000}, ClockCase{"x, t=(double)1.5", TRUE, 1500000000},
        ClockCase{"x, t=(double)-1", TRUE, NMB_CLOCK_TIME_NONE}, ClockCase{"x, t=(int)-1", TRUE, NMB_CLOCK_TIME_NONE},
        ClockCase{"x, t=(int)42", TRUE, 42}, ClockCase{"x, t=(uint64)7", TRUE, 7}, ClockCase{"x, t=(int64)9", TRUE, 9},
        ClockCase{"x, t=(uint)11", TRUE, 11}, ClockCase{"x, t=(boolean)true", FALSE, NMB_CLOCK_TIME_NONE},
        ClockCase{"x, other=1", FALSE, NMB_CLOCK_TIME_NONE}));

// A value written as a time that no time can be ends the run, naming the file and line it came from.
TEST (ClockTimeRefused, NegativeAndWrappedValuesEndTheRunWithTheirLocation)
{
  // The second value is one nanosecond above the largest valid time and would equal
  // NMB_CLOCK_TIME_NONE. The third has an hour count beyond 64 bits. Of the negative doubles just
  // -1 means no time, so -2 and -0.5 are refused, and 1e30 seconds does not fit.
  for (const char *value : {"\"-1:00:00.0\"", "\"5124095:34:33.709551615\"", "\"99999999999999999999:00:00.0\"",
                            "(double)-2", "(double)-0.5", "(double)1e30"}) {
    // The location fields are written by hand here, and the message is expected to quote them as
    // file:line.
    std::string text = std::string ("x, t=") + value + ", __filename__=/some/where.scenario, __lineno__=12";
    EXPECT_EXIT (
        {
          NmbStructure *s = nmb_structure_new_from_string (text.c_str ());
          NmbClockTime t = 0;
          nmb_validate_utils_get_clocktime (s, "t", &t);
          fprintf (stderr, "accepted as %" G_GUINT64_FORMAT "\n", t);
          exit (0);
        },
        ::testing::ExitedWithCode (238), "/some/where.scenario:12: Invalid clock time .* in field `t`")
        << value;
  }
}

TEST (EnumFromText, NicksNamesAndNumbersThroughTheDeserialiser)
{
  // Not reset between the calls. The expected values 3, 6 and 7 all differ, so a stale result
  // would be caught.
  guint v = 0;
  EXPECT_TRUE (nmb_validate_utils_enum_from_str (NMB_TYPE_VALIDATE_ACTION_RETURN, "interlaced", &v));
  EXPECT_EQ (v, 3u);
  EXPECT_TRUE (nmb_validate_utils_enum_from_str (NMB_TYPE_VALIDATE_REPORT_LEVEL, "num-entries", &v));
  EXPECT_EQ (v, 6u);
  EXPECT_TRUE (nmb_validate_utils_enum_from_str (NMB_TYPE_VALIDATE_REPORTING_DETAILS, "count", &v));
  EXPECT_EQ (v, 7u);
  EXPECT_EQ (nmb_validate_utils_flags_from_str (NMB_TYPE_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_FLAGS, "no-expression"),
             2u);
  // Flags joined by `+` are combined into one mask. In the line after it, `none` is a flag with a
  // value of its own, 1, and does not mean zero.
  EXPECT_EQ (nmb_validate_utils_flags_from_str (NMB_TYPE_VALIDATE_VERBOSITY_FLAGS, "position+messages"), 6u);
  EXPECT_EQ (nmb_validate_utils_flags_from_str (NMB_TYPE_VALIDATE_MEDIA_DESCRIPTOR_WRITER_FLAGS, "none"), 1u);
}

TEST (EnumFromText, VerbosityAllPrintsBackAsAll)
{
  GValue v = G_VALUE_INIT;
  g_value_init (&v, NMB_TYPE_VALIDATE_VERBOSITY_FLAGS);
  // 30 is 2 + 4 + 8 + 16. The serialiser has to find the one nick that covers the whole mask
  // instead of listing the single flags.
  g_value_set_flags (&v, 30);
  gchar *text = nmb_value_serialize (&v);
  EXPECT_STREQ (text, "all");
  g_free (text);
  g_value_unset (&v);
}

TEST (EnumFromText, UnknownTextEndsTheRun)
{
  // No exit call follows, as a statement that returns normally already fails a death test.
  EXPECT_EXIT (
      {
        guint v;
        nmb_validate_utils_enum_from_str (NMB_TYPE_VALIDATE_REPORT_LEVEL, "loud", &v);
      },
      ::testing::ExitedWithCode (238), "Bail out! Invalid enum: loud");
  EXPECT_EXIT (nmb_validate_utils_flags_from_str (NMB_TYPE_VALIDATE_DEBUG_FLAGS, "very-fatal"),
               ::testing::ExitedWithCode (238), "Bail out! Invalid flags: very-fatal");
}

TEST (StringList, FromStringOrListOfStrings)
{
  NmbStructure *s = nmb_structure_new_from_string ("x, one=\"a\", many={ \"b\", \"c\" }");
  // A lone string becomes an array of one, so callers can treat both forms alike. An absent field
  // gives null, not an empty array. The arrays belong to the caller and are released with
  // g_strfreev.
  gchar **one = nmb_validate_utils_get_strv (s, "one");
  ASSERT_NE (one, nullptr);
  EXPECT_EQ (g_strv_length (one), 1u);
  EXPECT_STREQ (one[0], "a");
  gchar **many = nmb_validate_utils_get_strv (s, "many");
  ASSERT_NE (many, nullptr);
  EXPECT_EQ (g_strv_length (many), 2u);
  EXPECT_STREQ (many[1], "c");
  EXPECT_EQ (nmb_validate_utils_get_strv (s, "none"), nullptr);
  g_strfreev (one);
  g_strfreev (many);
  nmb_structure_free (s);
}

TEST (StringList, OtherTypesAreFatal)
{
  // EXPECT_DEATH takes any non-zero exit or a signal, where the refusals above ask for status 238.
  EXPECT_DEATH (
      {
        NmbStructure *s = nmb_structure_new_from_string ("x, n=(int)3");
        nmb_validate_utils_get_strv (s, "n");
      },
      "n must have type list of string \\(or a string\\), e.g. n=\\{ val1, val2 \\}, got: \"3\"");
}

TEST (SinkGlobals, FollowFakesinksAndClockSync)
{
  // Clock sync matters just while fake sinks are asked for. With the last argument FALSE the same
  // meta yields the automatic sinks, and a null meta counts as not needing the clock.
  NmbStructure *meta = nmb_structure_new_from_string ("meta, need-clock-sync=true");
  nmb_validate_set_sink_globals (meta, "ignored", TRUE);
  EXPECT_STREQ (nmb_structure_get_string (nmb::validate::get_globals (), "videosink"),
                "fakevideosink qos=true max-lateness=20000000");
  EXPECT_STREQ (nmb_structure_get_string (nmb::validate::get_globals (), "audiosink"), "fakesink sync=true");
  nmb_validate_set_sink_globals (nullptr, nullptr, TRUE);
  EXPECT_STREQ (nmb_structure_get_string (nmb::validate::get_globals (), "videosink"), "fakevideosink sync=false");
  EXPECT_STREQ (nmb_structure_get_string (nmb::validate::get_globals (), "audiosink"), "fakesink");
  nmb_validate_set_sink_globals (meta, nullptr, FALSE);
  EXPECT_STREQ (nmb_structure_get_string (nmb::validate::get_globals (), "videosink"), "autovideosink");
  EXPECT_STREQ (nmb_structure_get_string (nmb::validate::get_globals (), "audiosink"), "autoaudiosink");
  nmb_structure_free (meta);
}

// An element type with a klass, for the matching functions.
struct TestKlassElement {
  // GObject casts between an instance and its parent type, so the parent has to be the first
  // member. The same holds for the class structure.
  NmbElement parent;
};
struct TestKlassElementClass {
  NmbElementClass parent_class;
};
// The macro generates test_klass_element_get_type and declares the class_init and init functions,
// so the two definitions below must keep these exact names, even the empty one.
G_DEFINE_TYPE (TestKlassElement, test_klass_element, NMB_TYPE_ELEMENT)
void test_klass_element_class_init (TestKlassElementClass *klass)
{
  // The third argument is the klass that the matching tests look for, word by word.
  nmb_element_class_set_metadata (NMB_ELEMENT_CLASS (klass), "Test", "Codec/Decoder/Video", "test", "tests");
}
void test_klass_element_init (TestKlassElement *) {}

TEST (ElementMatching, KlassWordsInAnyOrderAndTargets)
{
  // Sinking the reference makes the test its owner, balanced by the unref at the end.
  auto *element = static_cast<NmbElement *> (
      g_object_ref_sink (g_object_new (test_klass_element_get_type (), "name", "dec0", nullptr)));
  EXPECT_TRUE (nmb_validate_element_has_klass (element, "Codec/Decoder"));
  EXPECT_TRUE (nmb_validate_element_has_klass (element, "Video/Codec"));
  // An empty pattern has no word that could be missing, so it matches. In the next check `Codec`
  // is found but `Encoder` is not, and one missing word is enough to fail.
  EXPECT_TRUE (nmb_validate_element_has_klass (element, ""));
  EXPECT_FALSE (nmb_validate_element_has_klass (element, "Codec/Encoder"));

  struct TargetCase {
    const char *structure;
    gboolean matches;
  };
  // The criteria are alternatives: in the fourth case the name is wrong but the klass fits, which
  // is a match. A structure without a target field matches nothing.
  const TargetCase cases[] = {
      {"t, target-element-name=dec0", TRUE},
      {"t, target-element-name=dec1", FALSE},
      {"t, target-element-klass=Decoder", TRUE},
      {"t, target-element-name=dec1, target-element-klass=Video", TRUE},
      {"t, target-element-factory-name=dec", FALSE}, // no factory made it
      {"t, other=1", FALSE},
  };
  for (const auto &c : cases) {
    NmbStructure *s = nmb_structure_new_from_string (c.structure);
    EXPECT_EQ (nmb_validate_element_matches_target (element, s), c.matches) << c.structure;
    nmb_structure_free (s);
  }
  g_object_unref (element);
}

// A property that refuses some values, to show the read-back check.
struct StubbornObject {
  GObject parent;
  gboolean flag;
  int level;
};
struct StubbornObjectClass {
  GObjectClass parent_class;
};
G_DEFINE_TYPE (StubbornObject, stubborn_object, G_TYPE_OBJECT)
enum { PROP_FLAG = 1, PROP_LEVEL };
void stubborn_set (GObject *o, guint id, const GValue *v, GParamSpec *)
{
  auto *self = reinterpret_cast<StubbornObject *> (o);
  if (id == PROP_FLAG)
    self->flag = g_value_get_boolean (v);
  // 50 passes the declared range of 0 to 100 but is stored as 10, so reading it back shows the
  // difference.
  if (id == PROP_LEVEL)
    self->level = MIN (g_value_get_int (v), 10); // silently clamps
}
void stubborn_get (GObject *o, guint id, GValue *v, GParamSpec *)
{
  auto *self = reinterpret_cast<StubbornObject *> (o);
  if (id == PROP_FLAG)
    g_value_set_boolean (v, self->flag);
  if (id == PROP_LEVEL)
    g_value_set_int (v, self->level);
}
void stubborn_object_class_init (StubbornObjectClass *klass)
{
  // The accessors must be in place before the properties are installed, because GObject refuses a
  // readable or writable property whose class lacks them.
  G_OBJECT_CLASS (klass)->set_property = stubborn_set;
  G_OBJECT_CLASS (klass)->get_property = stubborn_get;
  // Property ids start at 1 because GObject reserves 0.
  g_object_class_install_property (G_OBJECT_CLASS (klass), PROP_FLAG,
                                   g_param_spec_boolean ("flag", "", "", FALSE, G_PARAM_READWRITE));
  g_object_class_install_property (G_OBJECT_CLASS (klass), PROP_LEVEL,
                                   g_param_spec_int ("level", "", "", 0, 100, 0, G_PARAM_READWRITE));
}
void stubborn_object_init (StubbornObject *) {}

using SetProperty = ValidateFixture;

TEST_F (SetProperty, StringIsDeserialisedAndReadBackVerified)
{
  NmbValidateReporter *r = reporter ("scenario");
  GObject *o = G_OBJECT (g_object_new (stubborn_object_get_type (), nullptr));
  GValue v = G_VALUE_INIT;
  g_value_init (&v, G_TYPE_STRING);
  // The property is a boolean but the value is a string, so the helper has to convert it first.
  // Text that does not convert, as further down, is an error that has already been reported.
  g_value_set_string (&v, "true");
  EXPECT_EQ (nmb_validate_object_set_property (r, o, "flag", &v, FALSE), NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_TRUE (reinterpret_cast<StubbornObject *> (o)->flag);

  g_value_set_string (&v, "not-a-bool");
  EXPECT_EQ (nmb_validate_object_set_property (r, o, "flag", &v, FALSE), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);

  GValue i = G_VALUE_INIT;
  g_value_init (&i, G_TYPE_INT);
  g_value_set_int (&i, 50);
  EXPECT_EQ (nmb_validate_object_set_property (r, o, "level", &i, FALSE), NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED);
  NmbValidateReport *report =
      nmb_validate_reporter_get_report (r, g_quark_from_static_string ("scenario::execution-error"));
  ASSERT_NE (report, nullptr);
  EXPECT_NE (std::string (report->message).find ("Could not set"), std::string::npos) << report->message;
  // The setter still stores 10, but without the value check the mismatch is not looked for and the
  // call succeeds.
  EXPECT_EQ (
      nmb_validate_object_set_property_full (r, o, "level", &i, NMB_VALIDATE_OBJECT_SET_PROPERTY_FLAGS_NO_VALUE_CHECK),
      NMB_VALIDATE_EXECUTE_ACTION_OK);

  // The last argument marks the property as optional: a missing one is then no error. Otherwise
  // the result is the plain ERROR, not ERROR_REPORTED.
  EXPECT_EQ (nmb_validate_object_set_property (r, o, "missing", &i, TRUE), NMB_VALIDATE_EXECUTE_ACTION_OK);
  EXPECT_EQ (nmb_validate_object_set_property (r, o, "missing", &i, FALSE), NMB_VALIDATE_EXECUTE_ACTION_ERROR);
  g_value_unset (&v);
  g_object_unref (o);
}

} // namespace
