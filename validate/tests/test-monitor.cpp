// The monitor base class and the monitor factory: what a monitor knows of its object, the
// reporting details it takes from the names around its object, overrides, configured verbosity.
#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/validate/element-monitor.h>
#include <nmb/validate/monitor-factory.h>
#include <nmb/validate/monitor.h>
#include <nmb/validate/override-registry.h>
#include <nmb/validate/override.h>

#include <map>
#include <string>

#include "helpers/monitor-fixture.h"

// A concrete monitor of any object, so that the base class can be tested on its own.
G_DECLARE_FINAL_TYPE (TestMonitor, test_monitor, TEST, MONITOR, NmbValidateMonitor)
struct _TestMonitor {
  // The parent instance has to be the first member: GObject casts read a pointer to this struct as
  // a pointer to its NmbValidateMonitor.
  NmbValidateMonitor parent;
};
// The macro generates test_monitor_get_type, which new_test_monitor hands to monitor_create. Class
// and instance init stay empty, so no virtual function is overridden here and the base class shows
// its own behaviour.
G_DEFINE_TYPE (TestMonitor, test_monitor, NMB_TYPE_VALIDATE_MONITOR)
static void test_monitor_class_init (TestMonitorClass *) {}
static void test_monitor_init (TestMonitor *) {}

// This has to stand before the G_DECLARE_FINAL_TYPE below, because the autoptr support generated
// for PickyOverride chains up to the cleanup of its parent type.
G_DEFINE_AUTOPTR_CLEANUP_FUNC (NmbValidateOverride, g_object_unref)

// An override that counts the monitors it was attached to and may refuse them all.
G_DECLARE_FINAL_TYPE (PickyOverride, picky_override, PICKY, OVERRIDE, NmbValidateOverride)
struct _PickyOverride {
  NmbValidateOverride parent;
  // GObject zero-fills new instances, so an override refuses monitors until picky_override sets
  // this.
  gboolean accept;
  // Starts at zero for the same reason; only picky_attached changes it, so tests can compare it
  // with an exact count.
  int attached;
};
G_DEFINE_TYPE (PickyOverride, picky_override, NMB_TYPE_VALIDATE_OVERRIDE)
static gboolean picky_can_attach (NmbValidateOverride *o, NmbValidateMonitor *)
{
  // The monitor offered plays no part: the answer depends only on the flag, read at the time of
  // the call.
  return PICKY_OVERRIDE (o)->accept;
}
static void picky_attached (NmbValidateOverride *o)
{
  PICKY_OVERRIDE (o)->attached++;
}
static void picky_override_class_init (PickyOverrideClass *klass)
{
  auto *override_class = reinterpret_cast<NmbValidateOverrideClass *> (klass);
  // Both hooks are set on the class, so instances differ only in their fields.
  override_class->can_attach = picky_can_attach;
  override_class->attached = picky_attached;
}
static void picky_override_init (PickyOverride *) {}

namespace {

// Overrides and reports must name the same issue id to meet. Without an override the tests below
// expect this issue at level CRITICAL.
const NmbValidateIssueId kErrorOnBus = NMB_VALIDATE_ISSUE_ID ("runtime::error-on-bus");

NmbValidateMonitor *new_test_monitor (gpointer target, NmbValidateRunner *runner, NmbValidateMonitor *parent = nullptr)
{
  // The caller owns the monitor returned and gives it back with g_object_unref. Without a parent
  // it stands alone, as the top of its own hierarchy.
  return nmb::validate::monitor_create (test_monitor_get_type (), target, runner, parent, nullptr);
}

PickyOverride *picky_override (gboolean accept)
{
  // The caller gets a reference it must give back; MonitorOverrides::add stores it so that
  // TearDown can do so.
  auto *o = PICKY_OVERRIDE (g_object_ref_sink (g_object_new (picky_override_get_type (), nullptr)));
  o->accept = accept;
  return o;
}

} // namespace

class MonitorBase : public MonitorFixture {
protected:
  std::map<std::string, std::string> environment () override
  {
    // MonitorOverrides inherits this environment, so a change here reaches its tests as well.
    return {{"NMB_VALIDATE", "print_issues"}, {"NMB_VALIDATE_REPORTING_DETAILS", "all"}};
  }
};

TEST_F (MonitorBase, KnowsItsObjectUnderItsNameAndIsFoundFromIt)
{
  NmbElement *identity = nmb_element_factory_make ("identity", "dec");
  // A new element has a floating reference. Sinking it makes the test the owner, so that the unref
  // further down really ends the element.
  nmb_object_ref_sink (identity);
  NmbValidateMonitor *m = new_test_monitor (identity, runner);
  ASSERT_NE (m, nullptr);

  EXPECT_EQ (nmb_validate_lookup_monitor (NMB_OBJECT (identity)), m);
  EXPECT_STREQ (nmb_validate_reporter_get_name (NMB_VALIDATE_REPORTER (m)), "dec");
  NmbObject *target = nmb_validate_monitor_get_target (m);
  EXPECT_EQ (target, NMB_OBJECT (identity));
  // The getter returned a reference of its own. Kept, it would hold the element alive and the
  // check of the weak target at the end would fail.
  nmb_object_unref (target);
  NmbValidateRunner *reporter_runner = nullptr;
  guint verbosity = 0;
  // g_object_get hands out a new reference for an object property, hence the unref of
  // reporter_runner below; the verbosity is a plain number.
  g_object_get (m, "validate-runner", &reporter_runner, "verbosity", &verbosity, nullptr);
  EXPECT_EQ (reporter_runner, runner);
  // This fixture's environment names no verbosity, so position is the value expected without
  // configuration.
  EXPECT_EQ (verbosity, static_cast<guint> (NMB_VALIDATE_VERBOSITY_POSITION));
  g_object_unref (reporter_runner);
  // A monitor without get_element has no element.
  EXPECT_EQ (nmb_validate_monitor_get_element (m), nullptr);
  EXPECT_EQ (nmb_validate_monitor_get_element_name (m), nullptr);

  // The element has to go before its monitor here: only then can the monitor be asked for a target
  // that no longer exists.
  nmb_object_unref (identity);
  GObject *gone = nullptr;
  g_object_get (m, "object", &gone, nullptr);
  EXPECT_EQ (gone, nullptr) << "the target is held weakly";
  g_object_unref (m);
}

TEST_F (MonitorBase, ChildTakesItsParentsPipelineAndParentStaysUnreferenced)
{
  launch ("fakesrc ! fakesink name=sink");
  NmbValidateMonitor *top = new_test_monitor (pipeline, runner);
  // Only the top monitor is told its pipeline. The child below gets none, so a right answer from
  // it has to come through its parent.
  g_object_set (top, "pipeline", pipeline, nullptr);
  NmbElement *sink = child ("sink");
  // Taken just before the child is made, so that a reference held by the child would show as one
  // more.
  guint parent_refs = G_OBJECT (top)->ref_count;
  NmbValidateMonitor *m = new_test_monitor (sink, runner, top);

  // This has to come before the read of validate-parent, since g_object_get itself adds a
  // reference to the parent.
  EXPECT_EQ (G_OBJECT (top)->ref_count, parent_refs);
  NmbValidateMonitor *parent = nullptr;
  g_object_get (m, "validate-parent", &parent, nullptr);
  EXPECT_EQ (parent, top);
  // EXPECT_EQ does not end the test, so a null result still gets here and must not be
  // unreferenced.
  if (parent)
    g_object_unref (parent);
  NmbPipeline *p = nmb_validate_monitor_get_pipeline (m);
  EXPECT_EQ (NMB_ELEMENT (p), pipeline);
  if (p)
    nmb_object_unref (p);
  // The same question through the reporter interface has to give the same pipeline, again as a
  // reference to give back.
  p = nmb_validate_reporter_get_pipeline (NMB_VALIDATE_REPORTER (m));
  EXPECT_EQ (NMB_ELEMENT (p), pipeline);
  if (p)
    nmb_object_unref (p);

  // The child goes first: it holds no reference that would keep its parent alive.
  g_object_unref (m);
  g_object_unref (top);
  nmb_object_unref (sink);
}

TEST_F (MonitorBase, ReleasedMonitorNoLongerAnswersForItsObject)
{
  NmbElement *identity = nmb_element_factory_make ("identity", nullptr);
  nmb_object_ref_sink (identity);
  // The monitor is made and released in one statement, while the test's own reference keeps the
  // element alive.
  g_object_unref (new_test_monitor (identity, runner));
  // The object outlives its monitor: a stale pointer here would hand out freed memory.
  EXPECT_EQ (nmb_validate_lookup_monitor (NMB_OBJECT (identity)), nullptr);
  // With the old monitor gone, the factory has to make a new one and the lookup has to lead to it.
  NmbValidateMonitor *again = nmb_validate_monitor_factory_create (NMB_OBJECT (identity), runner, nullptr);
  ASSERT_NE (again, nullptr);
  EXPECT_EQ (nmb_validate_lookup_monitor (NMB_OBJECT (identity)), again);
  g_object_unref (again);
  nmb_object_unref (identity);
}

TEST_F (MonitorBase, FactoryHandsOutTheExistingMonitorOfAnObject)
{
  NmbElement *identity = nmb_element_factory_make ("identity", nullptr);
  nmb_object_ref_sink (identity);
  NmbValidateMonitor *first = nmb_validate_monitor_factory_create (NMB_OBJECT (identity), runner, nullptr);
  ASSERT_NE (first, nullptr);
  guint refs = G_OBJECT (first)->ref_count;
  NmbValidateMonitor *second = nmb_validate_monitor_factory_create (NMB_OBJECT (identity), runner, nullptr);
  EXPECT_EQ (second, first);
  // Each call gives the caller a reference: if the count was 1 after the first call, it is 2 now.
  // That is why the one monitor is unreferenced twice below.
  EXPECT_EQ (G_OBJECT (first)->ref_count, refs + 1);
  g_object_unref (second);
  g_object_unref (first);
  nmb_object_unref (identity);
}

TEST_F (MonitorBase, ConstructorsRefuseWrongTargetsAndMissingRunner)
{
  NmbElement *identity = nmb_element_factory_make ("identity", nullptr);
  nmb_object_ref_sink (identity);
  EXPECT_EQ (nmb_validate_monitor_factory_create (nullptr, runner, nullptr), nullptr);
  // Here the target is valid and only the runner is missing, so the refusal can be put down to the
  // runner.
  EXPECT_EQ (nmb_validate_element_monitor_new (identity, nullptr, nullptr), nullptr);
  // A refused construction must leave no trace on the element either, or a later lookup would find
  // a monitor that was never handed out.
  EXPECT_EQ (nmb_validate_lookup_monitor (NMB_OBJECT (identity)), nullptr);
  nmb_object_unref (identity);
}

// Where a monitor takes its reporting details from, nearest name first.
struct LevelCase {
  // Becomes the suffix of the test's name, so it has to be unique within its suite and made of
  // letters and digits.
  const char *name;
  // Comma-separated name:level pairs; element__pad names a pad together with its element, and a
  // level without a name is a general setting.
  const char *details;
  NmbValidateReportingDetails expected;
};

class ReportingLevel : public MonitorFixture, public ::testing::WithParamInterface<LevelCase> {
protected:
  std::map<std::string, std::string> environment () override
  {
    // Each parameter brings its own details string, so every case runs under another
    // configuration.
    return {{"NMB_VALIDATE", "print_issues"}, {"NMB_VALIDATE_REPORTING_DETAILS", GetParam ().details}};
  }
};

TEST_P (ReportingLevel, OfAPadComesFromTheNearestConfiguredName)
{
  // The pad src of element dec in bin outer of the pipeline.
  pipeline = nmb_pipeline_new ("top");
  NmbElement *outer = nmb_bin_new ("outer");
  NmbElement *dec = nmb_element_factory_make ("fakesrc", "dec");
  // The bin takes over the floating reference, so neither dec nor outer is unreferenced by the
  // test. The nesting is complete before the monitor is made, because the names around the pad
  // decide its level.
  nmb_bin_add (NMB_BIN (outer), dec);
  nmb_bin_add (NMB_BIN (pipeline), outer);
  NmbPad *src = nmb_element_get_static_pad (dec, "src");
  NmbValidateMonitor *m = new_test_monitor (src, runner);
  EXPECT_EQ (m->level, GetParam ().expected);
  g_object_unref (m);
  nmb_object_unref (src);
}

// Each of the first four rows drops the nearest name of the row before. With all four present,
// dec__src gives SHOW_ALL; without it src gives SHOW_NONE, then dec SHOW_SYNTHETIC, then outer
// SHOW_MONITOR. The last row names no object, so the monitor's own level stays UNKNOWN.
INSTANTIATE_TEST_SUITE_P (
    Names, ReportingLevel,
    ::testing::Values (
        LevelCase{"ElementAndPadBeforeAll", "dec__src:all,src:none,dec:synthetic,outer:monitor", NMB_VALIDATE_SHOW_ALL},
        LevelCase{"PadNameBeforeElement", "src:none,dec:synthetic,outer:monitor", NMB_VALIDATE_SHOW_NONE},
        LevelCase{"ElementBeforeBin", "dec:synthetic,outer:monitor", NMB_VALIDATE_SHOW_SYNTHETIC},
        LevelCase{"EnclosingBin", "outer:monitor", NMB_VALIDATE_SHOW_MONITOR},
        LevelCase{"NoNameConfigured", "smart", NMB_VALIDATE_SHOW_UNKNOWN}),
    [] (const auto &info) { return std::string (info.param.name); });

class LonelyPadLevel : public MonitorFixture, public ::testing::WithParamInterface<LevelCase> {
protected:
  std::map<std::string, std::string> environment () override
  {
    return {{"NMB_VALIDATE", "print_issues"}, {"NMB_VALIDATE_REPORTING_DETAILS", GetParam ().details}};
  }
};

TEST_P (LonelyPadLevel, UsesTwoQuotesForTheMissingElement)
{
  // The pad is never added to an element, so there is no element name to put before the double
  // underscore.
  NmbPad *pad = nmb_pad_new ("lonely", NMB_PAD_SRC);
  nmb_object_ref_sink (pad);
  NmbValidateMonitor *m = new_test_monitor (pad, runner);
  EXPECT_EQ (m->level, GetParam ().expected);
  g_object_unref (m);
  nmb_object_unref (pad);
}

// Both names match in the first row, and the quoted form wins with SHOW_ALL over SHOW_NONE; in the
// second row only the pad's own name is left.
INSTANTIATE_TEST_SUITE_P (Names, LonelyPadLevel,
                          ::testing::Values (LevelCase{"QuotesFirst", "''__lonely:all,lonely:none",
                                                       NMB_VALIDATE_SHOW_ALL},
                                             LevelCase{"ThenItsOwnName", "lonely:none", NMB_VALIDATE_SHOW_NONE}),
                          [] (const auto &info) { return std::string (info.param.name); });

class MonitorOverrides : public MonitorBase {
protected:
  // The level of the error report that @m files, after its overrides.
  NmbValidateReportLevel reported_level (NmbValidateMonitor *m)
  {
    nmb_validate_report (NMB_VALIDATE_REPORTER (m), kErrorOnBus, "boom");
    NmbValidateReport *report = nmb_validate_reporter_get_report (NMB_VALIDATE_REPORTER (m), kErrorOnBus);
    EXPECT_NE (report, nullptr);
    // A missing report has already failed the expectation above; UNKNOWN keeps the test from
    // reading through a null pointer.
    return report ? report->level : NMB_VALIDATE_REPORT_LEVEL_UNKNOWN;
  }

  void SetUp () override
  {
    // The base set-up comes first because the monitor made below needs the fixture's runner.
    MonitorBase::SetUp ();
    target = nmb_element_factory_make ("identity", nullptr);
    nmb_object_ref_sink (target);
    m = new_test_monitor (target, runner);
  }
  void TearDown () override
  {
    // Released in the reverse order of creation: the monitor, its target, then the overrides, and
    // the fixture's own state last.
    g_object_unref (m);
    nmb_object_unref (target);
    for (auto *o : overrides)
      g_object_unref (o);
    MonitorBase::TearDown ();
  }
  PickyOverride *add (gboolean accept)
  {
    overrides.push_back (picky_override (accept));
    return overrides.back ();
  }

  NmbElement *target = nullptr;
  NmbValidateMonitor *m = nullptr;
  // Holds one reference for each override made by add, so tests may read their fields until
  // TearDown.
  std::vector<PickyOverride *> overrides;
};

TEST_F (MonitorOverrides, EachOverrideSeesTheLevelLeftByThePreviousOne)
{
  PickyOverride *to_issue = add (TRUE);
  PickyOverride *untouched = add (TRUE);
  nmb_validate_override_change_severity (NMB_VALIDATE_OVERRIDE (to_issue), kErrorOnBus,
                                         NMB_VALIDATE_REPORT_LEVEL_ISSUE);
  nmb_validate_monitor_attach_override (m, NMB_VALIDATE_OVERRIDE (to_issue));
  // Attached second, without any severity change: the level goes from CRITICAL to ISSUE and has to
  // stay there. An override that started again from the original level would bring CRITICAL back.
  nmb_validate_monitor_attach_override (m, NMB_VALIDATE_OVERRIDE (untouched));
  EXPECT_EQ (reported_level (m), NMB_VALIDATE_REPORT_LEVEL_ISSUE);

  NmbValidateRunner *override_runner = nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (to_issue));
  EXPECT_EQ (override_runner, runner) << "an override without runner serves the monitor's";
  if (override_runner)
    g_object_unref (override_runner);
  // Filing a report must not count as attaching: the number is still 1 after reported_level.
  EXPECT_EQ (to_issue->attached, 1);
}

TEST_F (MonitorOverrides, LaterOverrideDecidesLast)
{
  PickyOverride *to_issue = add (TRUE);
  PickyOverride *to_warning = add (TRUE);
  nmb_validate_override_change_severity (NMB_VALIDATE_OVERRIDE (to_issue), kErrorOnBus,
                                         NMB_VALIDATE_REPORT_LEVEL_ISSUE);
  nmb_validate_override_change_severity (NMB_VALIDATE_OVERRIDE (to_warning), kErrorOnBus,
                                         NMB_VALIDATE_REPORT_LEVEL_WARNING);
  // The order of these two calls is what is tested: CRITICAL becomes ISSUE, then WARNING. Swapped,
  // the result would be ISSUE.
  nmb_validate_monitor_attach_override (m, NMB_VALIDATE_OVERRIDE (to_issue));
  nmb_validate_monitor_attach_override (m, NMB_VALIDATE_OVERRIDE (to_warning));
  EXPECT_EQ (reported_level (m), NMB_VALIDATE_REPORT_LEVEL_WARNING);
}

TEST_F (MonitorOverrides, RefusedOverrideChangesNothingAndIsNotToldAttached)
{
  PickyOverride *refused = add (FALSE);
  // IGNORE is far from the expected CRITICAL, so the level would give away an override applied in
  // spite of its refusal.
  nmb_validate_override_change_severity (NMB_VALIDATE_OVERRIDE (refused), kErrorOnBus,
                                         NMB_VALIDATE_REPORT_LEVEL_IGNORE);
  nmb_validate_monitor_attach_override (m, NMB_VALIDATE_OVERRIDE (refused));
  EXPECT_EQ (reported_level (m), NMB_VALIDATE_REPORT_LEVEL_CRITICAL);
  EXPECT_EQ (refused->attached, 0);
  EXPECT_EQ (g_queue_get_length (&m->overrides), 0u);
}

TEST_F (MonitorOverrides, RegisteredOverrideIsAttachedAtCreation)
{
  PickyOverride *registered = add (TRUE);
  nmb_validate_override_change_severity (NMB_VALIDATE_OVERRIDE (registered), kErrorOnBus,
                                         NMB_VALIDATE_REPORT_LEVEL_WARNING);
  // Has to happen before the watched monitor is created, since overrides are picked up at
  // creation. The anchors make the pattern match the whole name only.
  nmb_validate_override_register_by_name ("^named-one$", NMB_VALIDATE_OVERRIDE (registered));
  NmbElement *named = nmb_element_factory_make ("identity", "named-one");
  nmb_object_ref_sink (named);
  // No attach call follows: the count of 1 below can come only from the creation itself.
  NmbValidateMonitor *watched = new_test_monitor (named, runner);
  EXPECT_EQ (registered->attached, 1);
  EXPECT_EQ (reported_level (watched), NMB_VALIDATE_REPORT_LEVEL_WARNING);
  EXPECT_EQ (reported_level (m), NMB_VALIDATE_REPORT_LEVEL_CRITICAL) << "other names keep theirs";
  g_object_unref (watched);
  nmb_object_unref (named);
}

class ConfiguredVerbosity : public MonitorFixture {
protected:
  std::map<std::string, std::string> environment () override
  {
    // A semicolon separates the two core entries, and a plus sign joins flags within one.
    return {{"NMB_VALIDATE", "print_issues"},
            {"NMB_VALIDATE_CONFIG", "core, verbosity=messages;core, verbosity=position+new-elements"}};
  }
};

TEST_F (ConfiguredVerbosity, LaterCoreEntryWins)
{
  in_fresh_process ([&] {
    NmbElement *identity = nmb_element_factory_make ("identity", nullptr);
    nmb_object_ref_sink (identity);
    NmbValidateMonitor *m = new_test_monitor (identity, runner);
    // The comparison is exact: position and new-elements from the second entry, with nothing of
    // messages left. The later entry therefore replaces the earlier one and is not added to it.
    EXPECT_EQ (static_cast<guint> (m->verbosity),
               static_cast<guint> (NMB_VALIDATE_VERBOSITY_POSITION | NMB_VALIDATE_VERBOSITY_NEW_ELEMENTS));
    g_object_unref (m);
    nmb_object_unref (identity);
  });
}
