/*
 * Exercises the interpolation control source on its own, with no object or binding involved. Tests
 * put points into a fresh source, then read values back at chosen times or inspect the stored
 * points. The at helper is for times that must have a value; checks for a missing value call the
 * source directly.
 */
#include <gtest/gtest.h>

#include <nmb/controller/controller.h>
#include <nmb/init.h>

#include <cmath>

namespace {

constexpr NmbClockTime kSecond = 1000000000;

class InterpolationSource : public ::testing::Test {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }
  void SetUp () override
  {
    source_ = (NmbTimedValueControlSource *)g_object_ref_sink (nmb_interpolation_control_source_new ());
  }
  void TearDown () override { g_object_unref (source_); }
  // v starts as NAN so that a failed read also fails the caller's comparison. EXPECT is used
  // because the ASSERT macros need a function returning void.
  gdouble at (NmbClockTime t)
  {
    gdouble v = NAN;
    EXPECT_TRUE (nmb_control_source_get_value (NMB_CONTROL_SOURCE (source_), t, &v)) << t;
    return v;
  }
  NmbTimedValueControlSource *source_ = nullptr;
};

TEST_F (InterpolationSource, ModeIsLinearByDefaultAndReadsByNick)
{
  gint mode = -1;
  g_object_get (source_, "mode", &mode, nullptr);
  // The literal pins the number behind the default mode, which comparing with the named constant
  // would not.
  EXPECT_EQ (mode, 1);
  GEnumClass *klass = (GEnumClass *)g_type_class_ref (NMB_TYPE_INTERPOLATION_MODE);
  EXPECT_EQ (g_enum_get_value_by_nick (klass, "linear")->value, NMB_INTERPOLATION_MODE_LINEAR);
  EXPECT_EQ (g_enum_get_value_by_nick (klass, "cubic-monotonic")->value, NMB_INTERPOLATION_MODE_CUBIC_MONOTONIC);
  g_type_class_unref (klass);
  EXPECT_STREQ (g_type_name (G_OBJECT_TYPE (source_)), "NmbInterpolationControlSource");
  EXPECT_TRUE (g_type_is_a (G_OBJECT_TYPE (source_), NMB_TYPE_TIMED_VALUE_CONTROL_SOURCE));
}

// At half a second linear gives 0.5. The natural spline adds (0.125 - 0.5) * -3 / 6 = 0.1875 to
// that, and the Hermite form gives 0.5 * 1 + 0.125 * 1 from the end value and the start slope.
TEST_F (InterpolationSource, EachModeMeetsThePointsAndFillsBetweenThem)
{
  nmb_timed_value_control_source_set (source_, 0, 0.0);
  nmb_timed_value_control_source_set (source_, kSecond, 1.0);
  nmb_timed_value_control_source_set (source_, 2 * kSecond, 0.0);
  struct {
    NmbInterpolationMode mode;
    gdouble at_half;
  } cases[] = {
      {NMB_INTERPOLATION_MODE_NONE, 0.0},
      {NMB_INTERPOLATION_MODE_LINEAR, 0.5},
      // Natural spline through (0,0) (1,1) (2,0): m1 = -3, so s(0.5) = 0.5 + 0.125 * 3 / 6 * ... = 0.6875.
      {NMB_INTERPOLATION_MODE_CUBIC, 0.6875},
      // The peak gets a flat slope, the start keeps the secant: hermite(0,1,1,0) at 0.5 = 0.625.
      {NMB_INTERPOLATION_MODE_CUBIC_MONOTONIC, 0.625},
  };
  for (auto c : cases) {
    g_object_set (source_, "mode", c.mode, nullptr);
    EXPECT_DOUBLE_EQ (at (0), 0.0) << c.mode;
    EXPECT_DOUBLE_EQ (at (kSecond), 1.0) << c.mode;
    EXPECT_DOUBLE_EQ (at (2 * kSecond), 0.0) << c.mode;
    EXPECT_NEAR (at (kSecond / 2), c.at_half, 1e-9) << c.mode;
  }
}

// Samples every 50 ms from 0 to 3 s inclusive. A cubic that kept a rising slope at the 1 s point
// would swing above 1.0 right after it.
TEST_F (InterpolationSource, MonotonicCubicNeverOvershootsAFlatStep)
{
  g_object_set (source_, "mode", NMB_INTERPOLATION_MODE_CUBIC_MONOTONIC, nullptr);
  nmb_timed_value_control_source_set (source_, 0, 0.0);
  nmb_timed_value_control_source_set (source_, kSecond, 1.0);
  nmb_timed_value_control_source_set (source_, 2 * kSecond, 1.0);
  nmb_timed_value_control_source_set (source_, 3 * kSecond, 1.0);
  for (NmbClockTime t = 0; t <= 3 * kSecond; t += kSecond / 20) {
    gdouble v = at (t);
    EXPECT_GE (v, 0.0) << t;
    EXPECT_LE (v, 1.0) << t;
  }
}

TEST_F (InterpolationSource, PointsAreAddedReplacedAndRemoved)
{
  EXPECT_FALSE (nmb_timed_value_control_source_set (source_, NMB_CLOCK_TIME_NONE, 1.0));
  EXPECT_FALSE (nmb_timed_value_control_source_set (source_, 0, NAN));
  // The later time goes in first, so the check on the list's head below shows that order comes
  // from time and not from insertion.
  EXPECT_TRUE (nmb_timed_value_control_source_set (source_, 2 * kSecond, 0.5));
  EXPECT_TRUE (nmb_timed_value_control_source_set (source_, kSecond, 0.25));
  // The same time again replaces 0.25, which is why the count is 2.
  EXPECT_TRUE (nmb_timed_value_control_source_set (source_, kSecond, 0.75));
  EXPECT_EQ (nmb_timed_value_control_source_get_count (source_), 2);
  GList *all = nmb_timed_value_control_source_get_all (source_);
  ASSERT_EQ (g_list_length (all), 2u);
  auto *first = (NmbTimedValue *)all->data;
  EXPECT_EQ (first->timestamp, kSecond);
  EXPECT_DOUBLE_EQ (first->value, 0.75);
  g_list_free_full (all, g_free);
  EXPECT_TRUE (nmb_timed_value_control_source_unset (source_, kSecond));
  EXPECT_FALSE (nmb_timed_value_control_source_unset (source_, kSecond));
  nmb_timed_value_control_source_unset_all (source_);
  gdouble v;
  EXPECT_FALSE (nmb_control_source_get_value (NMB_CONTROL_SOURCE (source_), kSecond, &v));
}

// Samples fall at 0.5, 1, 1.5 and 2 s. The first lies before the first point and is marked NaN
// while the call still returns TRUE; 1.5 s is halfway up the ramp, hence 0.5.
TEST_F (InterpolationSource, ValueArrayMarksTimesWithoutAValue)
{
  nmb_timed_value_control_source_set (source_, kSecond, 0.0);
  nmb_timed_value_control_source_set (source_, 2 * kSecond, 1.0);
  gdouble values[4];
  ASSERT_TRUE (nmb_control_source_get_value_array (NMB_CONTROL_SOURCE (source_), kSecond / 2, kSecond / 2, 4, values));
  EXPECT_TRUE (std::isnan (values[0]));
  EXPECT_DOUBLE_EQ (values[1], 0.0);
  EXPECT_DOUBLE_EQ (values[2], 0.5);
  EXPECT_DOUBLE_EQ (values[3], 1.0);
}

} // namespace
