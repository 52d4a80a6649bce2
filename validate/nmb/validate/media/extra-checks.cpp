#include "nmb/validate/extra-checks.h"

#include <nmb/bin.h>
#include <nmb/element.h>
#include <nmb/pipeline.h>
#include <nmb/structure.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nmb/validate/bin-monitor.h"
#include "nmb/validate/config.h"
#include "nmb/validate/issue.h"
#include "nmb/validate/monitor.h"
#include "nmb/validate/output.h"
#include "nmb/validate/override-registry.h"
#include "nmb/validate/override.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/reporter.h"
#include "nmb/validate/runner.h"
#include "nmb/validate/utils.h"

namespace {

constexpr const char *kWrongNumberOfInstances = "extrachecks::wrong-number-of-instances";
constexpr const char *kCheckDataKey = "check-data";

struct NumInstancesCheck {
  std::string pipeline_name;
  std::string klass;
  gint expected = 0;
  // Only grows: an element removed later still counted once. Bins may gain elements from
  // several streaming threads at once.
  std::atomic<gint> count{0};
  // The runner whose "stopping" runs the end check; compared only, never dereferenced. Monitors
  // may attach the check from several threads.
  std::atomic<gpointer> connected_runner{nullptr};
};

NumInstancesCheck *check_of (NmbValidateOverride *override)
{
  return static_cast<NumInstancesCheck *> (g_object_get_data (G_OBJECT (override), kCheckDataKey));
}

void register_issue ()
{
  NmbValidateIssueId id = NMB_VALIDATE_ISSUE_ID (kWrongNumberOfInstances);
  if (nmb_validate_issue_from_id (id))
    return;
  nmb_validate_issue_register (nmb_validate_issue_new (
      id, "The configured number of possible instances of an element type in a pipeline is not respected.",
      "The `num-instances` extra checks allow user to make sure that a previously defined number of "
      "instances of an element is added in a given pipeline, that test failed.",
      NMB_VALIDATE_REPORT_LEVEL_CRITICAL));
}

void count_element (NmbValidateOverride *override, NmbValidateMonitor *bin_monitor, NmbElement *element)
{
  NumInstancesCheck *check = check_of (override);
  NmbPipeline *pipeline = nmb_validate_monitor_get_pipeline (bin_monitor);
  if (!pipeline)
    return;
  const gchar *name = NMB_OBJECT_NAME (pipeline);
  if (name && check->pipeline_name == name && nmb_validate_element_has_klass (element, check->klass.c_str ())) {
    const gint count = ++check->count;
    if (count > check->expected)
      nmb_validate_report (NMB_VALIDATE_REPORTER (override), NMB_VALIDATE_ISSUE_ID (kWrongNumberOfInstances),
                           "%d instances allows in pipeline %s but already %d where added.", check->expected,
                           check->pipeline_name.c_str (), count);
  }
  nmb_object_unref (pipeline);
}

// A bin monitor wraps the children its bin already holds before its overrides attach, so the
// element-added handler never hears of them: the check counts them when it joins the monitor.
// Joining runs can_attach and then attached in the same thread, and only attached sees the
// runner the reports go to.
thread_local NmbValidateMonitor *joining_monitor = nullptr;

gboolean note_joining_monitor (NmbValidateOverride *, NmbValidateMonitor *monitor)
{
  joining_monitor = monitor;
  return TRUE;
}

void count_existing_children (NmbValidateOverride *override)
{
  NmbValidateMonitor *monitor = std::exchange (joining_monitor, nullptr);
  // The check also joins the monitors of a bin's pads: only the bin's own monitor counts.
  if (!monitor || !NMB_IS_VALIDATE_BIN_MONITOR (monitor))
    return;
  NmbElement *element = nmb_validate_monitor_get_element (monitor);
  if (!element)
    return;
  std::vector<NmbElement *> children;
  if (NMB_IS_BIN (element)) {
    NmbIterator *it = nmb_bin_iterate_elements (NMB_BIN (element));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
      switch (nmb_iterator_next (it, &item)) {
        case NMB_ITERATOR_OK:
          children.push_back (NMB_ELEMENT (g_value_dup_object (&item)));
          g_value_unset (&item);
          break;
        case NMB_ITERATOR_RESYNC:
          for (NmbElement *child : children)
            nmb_object_unref (child);
          children.clear ();
          nmb_iterator_resync (it);
          break;
        default:
          done = true;
      }
    }
    nmb_iterator_free (it);
  }
  for (NmbElement *child : children) {
    count_element (override, monitor, child);
    nmb_object_unref (child);
  }
  nmb_object_unref (element);
}

void check_final_count (NmbValidateRunner *, NmbValidateOverride *override)
{
  NumInstancesCheck *check = check_of (override);
  const gint count = check->count;
  if (count != check->expected)
    nmb_validate_report (NMB_VALIDATE_REPORTER (override), NMB_VALIDATE_ISSUE_ID (kWrongNumberOfInstances),
                         "%d instances expected in pipeline %s but %d where added.", check->expected,
                         check->pipeline_name.c_str (), count);
}

void runner_set (NmbValidateOverride *override, GParamSpec *, gpointer)
{
  NumInstancesCheck *check = check_of (override);
  NmbValidateRunner *runner = nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (override));
  // Every monitor the override is attached to sets the runner again: connect to each runner once.
  gpointer previous = check->connected_runner.load ();
  if (runner && previous != runner && check->connected_runner.compare_exchange_strong (previous, runner)) {
    g_signal_connect_object (runner, "stopping", G_CALLBACK (check_final_count), override, G_CONNECT_DEFAULT);
  }
  if (runner)
    g_object_unref (runner);
}

} // namespace

// The check's override: an override that also counts what its bins held before it joined them.
typedef NmbValidateOverride NmbValidateNumInstancesOverride;
typedef NmbValidateOverrideClass NmbValidateNumInstancesOverrideClass;
G_DEFINE_TYPE (NmbValidateNumInstancesOverride, nmb_validate_num_instances_override, NMB_TYPE_VALIDATE_OVERRIDE)

static void nmb_validate_num_instances_override_class_init (NmbValidateNumInstancesOverrideClass *klass)
{
  klass->can_attach = note_joining_monitor;
  klass->attached = count_existing_children;
}

static void nmb_validate_num_instances_override_init (NmbValidateNumInstancesOverride *) {}

namespace {

void set_up_num_instances (NmbStructure *entry)
{
  auto check = std::make_unique<NumInstancesCheck> ();
  if (!nmb_structure_get_int (entry, "num-instances", &check->expected))
    nmb_validate_abort ("[CONFIG ERROR] Mandatory field `num-instances` not found in extra-check `num-instances`");
  const gchar *pipeline_name = nmb_structure_get_string (entry, "pipeline-name");
  if (!pipeline_name)
    nmb_validate_abort ("[CONFIG ERROR] Mandatory field `pipeline` not found in extra-check `num-instances`");
  const gchar *klass = nmb_structure_get_string (entry, "element-klass");
  if (!klass)
    nmb_validate_abort ("[CONFIG ERROR] Mandatory field `element-klass` not found in extra-check `num-instances`");
  check->pipeline_name = pipeline_name;
  check->klass = klass;

  // Its reports say which check found the fault.
  std::string name = "num-instances-in-" + check->pipeline_name;
  auto *override = static_cast<NmbValidateOverride *> (g_object_ref_sink (
      g_object_new (nmb_validate_num_instances_override_get_type (), "name", name.c_str (), nullptr)));
  g_object_set_data_full (G_OBJECT (override), kCheckDataKey, check.release (),
                          [] (gpointer data) { delete static_cast<NumInstancesCheck *> (data); });
  nmb_validate_override_set_element_added_handler (override, count_element);
  g_signal_connect (override, "notify::validate-runner", G_CALLBACK (runner_set), nullptr);
  // By the bin type, so that every bin monitor (pipelines included) gets the check.
  nmb_validate_override_register_by_type (NMB_TYPE_BIN, override);
  g_object_unref (override);
}

} // namespace

extern "C" gboolean nmb_validate_extra_checks_init (void)
{
  GList *entries = nmb_validate_get_config ("extrachecks");
  if (!entries)
    return TRUE;
  for (GList *l = entries; l; l = l->next) {
    auto *entry = static_cast<NmbStructure *> (l->data);
    if (nmb_structure_has_field (entry, "num-instances"))
      set_up_num_instances (entry);
  }
  g_list_free (entries);
  register_issue ();
  return TRUE;
}
