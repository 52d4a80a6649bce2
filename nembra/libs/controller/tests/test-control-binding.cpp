/*
 * Drives the properties of a small test object from an interpolation control source through direct
 * control bindings, then checks what the object holds. A typical test puts points into the source,
 * binds a property, syncs the object to a stream time and reads the struct fields directly. The
 * fixture builds a new object and source for each test, so points and bindings do not carry over.
 * Relative bindings spread source values from 0 to 1 over the property's range, while absolute
 * ones use them unscaled.
 */
#include <gtest/gtest.h>

#include <nmb/buffer.h>
#include <nmb/controller/controller.h>
#include <nmb/init.h>
#include <nmb/pad.h>
#include <nmb/paramspecs.h>

#include <cmath>
#include <vector>

/* An object with one controllable property of each kind a binding can drive. */
typedef struct {
  NmbObject parent;
  // GObject zero-fills instances, so level starts at 0.0 and not at the default of 5 in its param
  // spec, which is not a construct property. Tests that expect an untouched level compare with
  // 0.0.
  gdouble level;
  gint count;
  gboolean on;
  gint mode;
  gchar *label;
} TestControlled;
typedef struct {
  NmbObjectClass parent_class;
} TestControlledClass;

enum { PROP_0, PROP_LEVEL, PROP_COUNT, PROP_ON, PROP_MODE, PROP_LABEL, PROP_FIXED };

G_DEFINE_TYPE (TestControlled, test_controlled, NMB_TYPE_OBJECT)

static void tc_set (GObject *o, guint id, const GValue *v, GParamSpec *pspec)
{
  auto *self = (TestControlled *)o;
  switch (id) {
    case PROP_LEVEL:
      self->level = g_value_get_double (v);
      break;
    case PROP_COUNT:
      self->count = g_value_get_int (v);
      break;
    case PROP_ON:
      self->on = g_value_get_boolean (v);
      break;
    case PROP_MODE:
      self->mode = g_value_get_enum (v);
      break;
    case PROP_LABEL:
      // The object owns its label: the old string is freed here and the new one copied, since the
      // GValue keeps its own.
      g_free (self->label);
      self->label = g_value_dup_string (v);
      break;
    case PROP_FIXED:
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (o, id, pspec);
  }
}

static void tc_get (GObject *o, guint id, GValue *v, GParamSpec *pspec)
{
  auto *self = (TestControlled *)o;
  switch (id) {
    case PROP_LEVEL:
      g_value_set_double (v, self->level);
      break;
    case PROP_COUNT:
      g_value_set_int (v, self->count);
      break;
    case PROP_ON:
      g_value_set_boolean (v, self->on);
      break;
    case PROP_MODE:
      g_value_set_enum (v, self->mode);
      break;
    case PROP_LABEL:
      g_value_set_string (v, self->label);
      break;
    case PROP_FIXED:
      g_value_set_double (v, 0);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (o, id, pspec);
  }
}

static void tc_finalize (GObject *o)
{
  g_free (((TestControlled *)o)->label);
  G_OBJECT_CLASS (test_controlled_parent_class)->finalize (o);
}

static void test_controlled_class_init (TestControlledClass *klass)
{
  auto *gc = G_OBJECT_CLASS (klass);
  gc->set_property = tc_set;
  gc->get_property = tc_get;
  gc->finalize = tc_finalize;
  // The controllable flag is what lets a binding be attached; "fixed" is installed without it so
  // that the refusal can be tested.
  auto rw = (GParamFlags)(G_PARAM_READWRITE | NMB_PARAM_CONTROLLABLE);
  g_object_class_install_property (gc, PROP_LEVEL, g_param_spec_double ("level", "", "", 0, 10, 5, rw));
  g_object_class_install_property (gc, PROP_COUNT, g_param_spec_int ("count", "", "", -100, 100, 0, rw));
  g_object_class_install_property (gc, PROP_ON, g_param_spec_boolean ("on", "", "", FALSE, rw));
  g_object_class_install_property (gc, PROP_MODE,
                                   g_param_spec_enum ("mode", "", "", NMB_TYPE_INTERPOLATION_MODE, 0, rw));
  g_object_class_install_property (gc, PROP_LABEL, g_param_spec_string ("label", "", "", nullptr, rw));
  g_object_class_install_property (gc, PROP_FIXED, g_param_spec_double ("fixed", "", "", 0, 1, 0, G_PARAM_READWRITE));
}

static void test_controlled_init (TestControlled *) {}

namespace {

constexpr NmbClockTime kSecond = 1000000000;

// Owns one reference to the object and one to the source. ref_sink turns the floating reference of
// a new object into an owned one, which TearDown gives back, so a test can hand the source to
// several bindings and still use it afterwards.
class ControlBinding : public ::testing::Test {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }
  void SetUp () override
  {
    object_ = (TestControlled *)g_object_ref_sink (g_object_new (test_controlled_get_type (), nullptr));
    source_ = (NmbTimedValueControlSource *)g_object_ref_sink (nmb_interpolation_control_source_new ());
  }
  void TearDown () override
  {
    g_object_unref (source_);
    g_object_unref (object_);
  }
  NmbObject *obj () { return NMB_OBJECT (object_); }
  NmbControlSource *cs () { return NMB_CONTROL_SOURCE (source_); }
  TestControlled *object_ = nullptr;
  NmbTimedValueControlSource *source_ = nullptr;
};

// level runs from 0 to 10, so a source value of 0.25 at a quarter second becomes 0 + 0.25 * 10 =
// 2.5. At 3 s, past the last point, the source holds 1.0 and level stays at 10.
TEST_F (ControlBinding, RelativeLinearRampMapsOntoThePropertyRange)
{
  ASSERT_TRUE (nmb_timed_value_control_source_set (source_, 0, 0.0));
  ASSERT_TRUE (nmb_timed_value_control_source_set (source_, kSecond, 1.0));
  ASSERT_TRUE (nmb_object_add_control_binding (obj (), nmb_direct_control_binding_new (obj (), "level", cs ())));
  struct {
    NmbClockTime t;
    gdouble level;
  } cases[] = {{0, 0.0}, {kSecond / 4, 2.5}, {kSecond / 2, 5.0}, {kSecond, 10.0}, {3 * kSecond, 10.0}};
  for (auto c : cases) {
    EXPECT_TRUE (nmb_object_sync_values (obj (), c.t));
    EXPECT_DOUBLE_EQ (object_->level, c.level) << c.t;
  }
}

// The source rises by 40 over 2 s, so half a second gives -10 + 10 = 0 and one second gives 10.
// The 500 at 3 s lies above the maximum of count and is cut to 100.
TEST_F (ControlBinding, AbsoluteBindingUsesValuesAsTheyAreClampedToTheRange)
{
  nmb_timed_value_control_source_set (source_, 0, -10.0);
  nmb_timed_value_control_source_set (source_, 2 * kSecond, 30.0);
  nmb_timed_value_control_source_set (source_, 3 * kSecond, 500.0);
  ASSERT_TRUE (
      nmb_object_add_control_binding (obj (), nmb_direct_control_binding_new_absolute (obj (), "count", cs ())));
  struct {
    NmbClockTime t;
    gint count;
  } cases[] = {{0, -10}, {kSecond / 2, 0}, {kSecond, 10}, {2 * kSecond, 30}, {3 * kSecond, 100}};
  for (auto c : cases) {
    nmb_object_sync_values (obj (), c.t);
    EXPECT_EQ (object_->count, c.count) << c.t;
  }
}

// The first point is at 1 s, so half a second has no value: sync reports FALSE and level keeps its
// zero-filled 0.0. At 1 s the 0.2 maps to 0.2 * 10 = 2.0.
TEST_F (ControlBinding, NoValueBeforeTheFirstPointLeavesThePropertyAlone)
{
  nmb_timed_value_control_source_set (source_, kSecond, 0.2);
  nmb_object_add_control_binding (obj (), nmb_direct_control_binding_new (obj (), "level", cs ()));
  EXPECT_FALSE (nmb_object_sync_values (obj (), kSecond / 2));
  EXPECT_DOUBLE_EQ (object_->level, 0.0);
  EXPECT_EQ (nmb_object_get_value (obj (), "level", kSecond / 2), nullptr);
  EXPECT_TRUE (nmb_object_sync_values (obj (), kSecond));
  EXPECT_DOUBLE_EQ (object_->level, 2.0);
}

TEST_F (ControlBinding, BooleanAndEnumPropertiesFollowRelativeValues)
{
  nmb_timed_value_control_source_set (source_, 0, 0.0);
  nmb_timed_value_control_source_set (source_, kSecond, 1.0);
  // Stepping keeps the source at 0.0 until the point at 1 s; linear mode would give 0.5 at the
  // half-second check. This is the source's own mode, separate from the bound "mode" property of
  // the test object.
  g_object_set (source_, "mode", NMB_INTERPOLATION_MODE_NONE, nullptr);
  nmb_object_add_control_binding (obj (), nmb_direct_control_binding_new (obj (), "on", cs ()));
  nmb_object_add_control_binding (obj (), nmb_direct_control_binding_new (obj (), "mode", cs ()));
  nmb_object_sync_values (obj (), kSecond / 2);
  EXPECT_FALSE (object_->on);
  EXPECT_EQ (object_->mode, NMB_INTERPOLATION_MODE_NONE);
  nmb_object_sync_values (obj (), kSecond);
  EXPECT_TRUE (object_->on);
  // Relative 1.0 lands on the upper end of the enum, as it lands on TRUE for the boolean.
  EXPECT_EQ (object_->mode, NMB_INTERPOLATION_MODE_CUBIC_MONOTONIC);
}

TEST_F (ControlBinding, BindingsAreRefusedForPropertiesThatCannotBeControlled)
{
  for (const char *name : {"fixed", "no-such-property"}) {
    // The expectation has to be set before the constructor runs, because the warning is logged
    // there. The constructor still returns a binding; the refusal comes from the add call, which
    // also releases it, hence no unref here.
    g_test_expect_message ("NembraController", G_LOG_LEVEL_WARNING, "*");
    NmbControlBinding *b = nmb_direct_control_binding_new (obj (), name, cs ());
    g_test_assert_expected_messages ();
    ASSERT_NE (b, nullptr);
    EXPECT_FALSE (nmb_object_add_control_binding (obj (), b)) << name;
    EXPECT_EQ (nmb_object_get_control_binding (obj (), name), nullptr);
  }
}

// label is controllable, so the add succeeds, but sync has no way to turn the number into a
// string: it returns FALSE and label stays NULL.
TEST_F (ControlBinding, StringPropertyIsBoundButNeverGetsANumber)
{
  nmb_timed_value_control_source_set (source_, 0, 1.0);
  EXPECT_TRUE (nmb_object_add_control_binding (obj (), nmb_direct_control_binding_new (obj (), "label", cs ())));
  EXPECT_FALSE (nmb_object_sync_values (obj (), 0));
  EXPECT_EQ (object_->label, nullptr);
}

TEST_F (ControlBinding, BindingForAnotherObjectIsRefused)
{
  auto *other = (NmbObject *)g_object_ref_sink (g_object_new (test_controlled_get_type (), nullptr));
  EXPECT_FALSE (nmb_object_add_control_binding (obj (), nmb_direct_control_binding_new (other, "level", cs ())));
  g_object_unref (other);
}

TEST_F (ControlBinding, AddingASecondBindingReplacesTheFirstAndExposesItsSource)
{
  nmb_object_add_control_binding (obj (), nmb_direct_control_binding_new (obj (), "level", cs ()));
  NmbControlSource *second = nmb_interpolation_control_source_new ();
  nmb_timed_value_control_source_set (NMB_TIMED_VALUE_CONTROL_SOURCE (second), 0, 0.5);
  nmb_object_add_control_binding (obj (), nmb_direct_control_binding_new (obj (), "level", second));
  // This reference keeps b alive once it is detached, so the second remove call below still passes
  // a valid object.
  NmbControlBinding *b = nmb_object_get_control_binding (obj (), "level");
  ASSERT_NE (b, nullptr);
  NmbControlSource *got = nullptr;
  g_object_get (b, "control-source", &got, nullptr);
  EXPECT_EQ (got, second);
  g_object_unref (got);
  nmb_object_sync_values (obj (), 0);
  // The first binding's source has no points, so this can only come from the second one: 0.5 * 10.
  EXPECT_DOUBLE_EQ (object_->level, 5.0);
  EXPECT_TRUE (nmb_object_remove_control_binding (obj (), b));
  EXPECT_FALSE (nmb_object_remove_control_binding (obj (), b));
  EXPECT_FALSE (nmb_object_has_active_control_bindings (obj ()));
  g_object_unref (b);
}

TEST_F (ControlBinding, DisabledBindingLeavesThePropertyAlone)
{
  nmb_timed_value_control_source_set (source_, 0, 1.0);
  nmb_object_add_control_binding (obj (), nmb_direct_control_binding_new (obj (), "level", cs ()));
  NmbControlBinding *b = nmb_object_get_control_binding (obj (), "level");
  nmb_control_binding_set_disabled (b, TRUE);
  // A disabled binding stays attached but does not count as active.
  EXPECT_FALSE (nmb_object_has_active_control_bindings (obj ()));
  nmb_object_sync_values (obj (), 0);
  EXPECT_DOUBLE_EQ (object_->level, 0.0);
  nmb_control_binding_set_disabled (b, FALSE);
  nmb_object_sync_values (obj (), 0);
  EXPECT_DOUBLE_EQ (object_->level, 10.0);
  g_object_unref (b);
}

/* The way elements use bindings: each buffer's time syncs the properties before it is handled. */
TEST_F (ControlBinding, PropertyFollowsTheRampAtEachBufferTime)
{
  nmb_timed_value_control_source_set (source_, 0, 0.0);
  nmb_timed_value_control_source_set (source_, 4 * kSecond / 10, 1.0);
  nmb_object_add_control_binding (obj (), nmb_direct_control_binding_new (obj (), "level", cs ()));
  // Reaches the chain function as user data, so it must outlive the pad's use of it.
  struct Seen {
    TestControlled *object;
    std::vector<gdouble> levels;
  } seen{object_, {}};
  NmbPad *pad = (NmbPad *)g_object_ref_sink (nmb_pad_new ("sink", NMB_PAD_SINK));
  nmb_pad_set_chain_function_full (
      pad,
      [] (NmbPad *pad, NmbObject *, NmbBuffer *buf) -> NmbFlowReturn {
        auto *s = static_cast<Seen *> (pad->chaindata);
        // Syncing comes first so that the level recorded is the one for this buffer's time.
        nmb_object_sync_values (NMB_OBJECT (s->object), NMB_BUFFER_PTS (buf));
        s->levels.push_back (s->object->level);
        nmb_buffer_unref (buf);
        return NMB_FLOW_OK;
      },
      &seen, nullptr);
  ASSERT_TRUE (nmb_pad_set_active (pad, TRUE));
  for (int i = 0; i < 5; i++) {
    NmbBuffer *buf = nmb_buffer_new ();
    // Multiplying before dividing keeps the integer times exact: i = 3 gives 300000000, three
    // quarters along the 0.4 s ramp, so level is 7.5.
    NMB_BUFFER_PTS (buf) = i * kSecond / 10;
    EXPECT_EQ (nmb_pad_chain (pad, buf), NMB_FLOW_OK) << i;
  }
  g_object_unref (pad);
  std::vector<gdouble> expected{0.0, 2.5, 5.0, 7.5, 10.0};
  ASSERT_EQ (seen.levels.size (), expected.size ());
  for (size_t i = 0; i < expected.size (); i++)
    EXPECT_NEAR (seen.levels[i], expected[i], 1e-9) << i;
}

} // namespace
