/*
 * Implements the abstract base of the monitors: a GObject that watches one target object and acts
 * as a reporter towards the runner. Construction takes the descriptor and pipeline of the parent,
 * runs the subclass set-up, attaches matching overrides and last marks the target with a pointer
 * to the monitor, which nmb_validate_lookup_monitor reads back. Disposal undoes the mark, and
 * finalization frees what late calls may still read. Target and pipeline are weak references, so a
 * monitor keeps neither alive and their getters can return NULL. The overrides have a lock of
 * their own, and they adjust the severity of reports passing through.
 */
#include "nmb/validate/monitor.h"

#include <nmb/element.h>
#include <nmb/pad.h>
#include <nmb/pipeline.h>

#include "nmb/validate/config.h"
#include "nmb/validate/monitor/monitor-lifetime.h"
#include "nmb/validate/override-registry.h"
#include "nmb/validate/base/private.h"

namespace {

using nmb::validate::GCharPtr;
using nmb::validate::MonitorOverridesLock;
using nmb::validate::ObjectPtr;

// GObject reserves property id 0, so the real ids start at 1.
enum {
  PROP_0,
  PROP_OBJECT,
  PROP_PIPELINE,
  PROP_RUNNER,
  PROP_VALIDATE_PARENT,
  PROP_VERBOSITY,
};

// GObject hands out instance data zeroed, so setup_ok reads FALSE until monitor_constructed stores
// the result that monitor_create checks.
struct MonitorPrivate {
  // FALSE when the subclass set-up refused the target: the monitor must not take its place.
  gboolean setup_ok;
};

// Declared ahead because the type macro below names it, while its body needs the macros and
// functions that follow.
void reporter_iface_init (NmbValidateReporterInterface *iface);

} // namespace

// G_ADD_PRIVATE forms the name of the private struct by adding "Private" to the type name, so the
// struct above needs this alias.
typedef MonitorPrivate NmbValidateMonitorPrivate;

G_DEFINE_ABSTRACT_TYPE_WITH_CODE (NmbValidateMonitor, nmb_validate_monitor, NMB_TYPE_OBJECT,
                                  G_ADD_PRIVATE (NmbValidateMonitor)
                                      G_IMPLEMENT_INTERFACE (NMB_TYPE_VALIDATE_REPORTER, reporter_iface_init))

namespace {

MonitorPrivate *get_priv (NmbValidateMonitor *monitor)
{
  return static_cast<MonitorPrivate *> (nmb_validate_monitor_get_instance_private (monitor));
}

// Runs the report through the attached overrides in the order they were attached. Each one
// receives the level the previous one left, so the last has the final word. The report itself is
// always let through; only its level can change.
NmbValidateInterceptionReturn monitor_intercept_report (NmbValidateReporter *reporter, NmbValidateReport *report)
{
  auto *monitor = NMB_VALIDATE_MONITOR (reporter);
  MonitorOverridesLock lock (monitor);
  for (GList *l = monitor->overrides.head; l; l = l->next)
    report->level =
        nmb_validate_override_get_severity (NMB_VALIDATE_OVERRIDE (l->data), report->issue->issue_id, report->level);
  return NMB_VALIDATE_REPORTER_REPORT;
}

NmbValidateReportingDetails monitor_get_reporting_level (NmbValidateReporter *reporter)
{
  return NMB_VALIDATE_MONITOR (reporter)->level;
}

// The pipeline comes with a reference that the caller must drop, or is NULL once the pipeline is
// gone.
NmbPipeline *monitor_get_pipeline (NmbValidateReporter *reporter)
{
  return nmb_validate_monitor_get_pipeline (NMB_VALIDATE_MONITOR (reporter));
}

void reporter_iface_init (NmbValidateReporterInterface *iface)
{
  iface->intercept_report = monitor_intercept_report;
  iface->get_reporting_level = monitor_get_reporting_level;
  iface->get_pipeline = monitor_get_pipeline;
}

// Without a runner there is no configuration to ask, and UNKNOWN makes the search in
// find_reporting_level go on to the next name.
NmbValidateReportingDetails level_for_name (NmbValidateRunner *runner, const gchar *name)
{
  return runner ? nmb_validate_runner_get_reporting_level_for_name (runner, name) : NMB_VALIDATE_SHOW_UNKNOWN;
}

/* The configured level nearest to the target: "<element>__<pad>" for a pad, then the object's own
 * name, then each ancestor's name up to the top. */
NmbValidateReportingDetails find_reporting_level (NmbValidateMonitor *monitor)
{
  ObjectPtr<NmbValidateRunner> runner (nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (monitor)));
  ObjectPtr<GObject> current (G_OBJECT (nmb_validate_monitor_get_target (monitor)));

  // For a pad "sink" of element "dec0" inside bin "b", the names asked are "dec0__sink", "sink",
  // "dec0", "b" and so on upwards. The first one with a configured level ends the search, so a
  // setting on the pad beats one on its element.
  while (current && NMB_IS_OBJECT (current.get ())) {
    auto *object = NMB_OBJECT (current.get ());
    if (NMB_IS_PAD (object)) {
      ObjectPtr<NmbElement> element (nmb_pad_get_parent_element (NMB_PAD (object)));
      GCharPtr element_name (element ? nmb_object_get_name (NMB_OBJECT (element.get ())) : nullptr);
      GCharPtr pad_name (nmb_object_get_name (object));
      // A pad that has no parent element is looked up with two quote characters in place of the
      // element name, as in ''__sink.
      GCharPtr joined (
          g_strdup_printf ("%s__%s", element ? element_name.get () : "''", pad_name ? pad_name.get () : "(NULL)"));
      NmbValidateReportingDetails level = level_for_name (runner.get (), joined.get ());
      if (level != NMB_VALIDATE_SHOW_UNKNOWN)
        return level;
    }
    GCharPtr name (nmb_object_get_name (object));
    NmbValidateReportingDetails level = level_for_name (runner.get (), name.get ());
    if (level != NMB_VALIDATE_SHOW_UNKNOWN)
      return level;
    // The parent is fetched, with its own reference, before reset drops the current object, which
    // is therefore still valid while it is asked. A top-level object has no parent, and the NULL
    // ends the loop.
    current.reset (G_OBJECT (nmb_object_get_parent (object)));
  }
  return NMB_VALIDATE_SHOW_UNKNOWN;
}

// Goes through the whole configuration list, so when several entries set a verbosity the last one
// stays. The value is text that is converted to the flags of the property, and entries without one
// are passed over.
void apply_configured_verbosity (NmbValidateMonitor *monitor)
{
  GList *config = nmb_validate_plugin_get_config (nullptr);
  for (GList *l = config; l; l = l->next) {
    auto *structure = static_cast<NmbStructure *> (l->data);
    if (const gchar *verbosity = nmb_structure_get_string (structure, "verbosity"))
      nmb_util_set_object_arg (G_OBJECT (monitor), "verbosity", verbosity);
  }
}

// Verbosity and reporting level are settled before the subclass set-up runs, so that code can rely
// on both. The result of the set-up decides whether the monitor is published on its target.
gboolean monitor_setup (NmbValidateMonitor *monitor)
{
  NMB_CAT_LOG_OBJECT (nmb_validate_debug, monitor, "Starting monitor setup");
  apply_configured_verbosity (monitor);
  monitor->level = find_reporting_level (monitor);
  auto *klass = NMB_VALIDATE_MONITOR_GET_CLASS (monitor);
  return klass->setup ? klass->setup (monitor) : TRUE;
}

gboolean default_setup (NmbValidateMonitor *)
{
  return TRUE;
}

// Stores the target weakly and names the reporter after it. The name string is a fresh copy and
// passes to the reporter, so it is not freed here. A target that is not a framework object leaves
// the reporter without a name.
void set_target (NmbValidateMonitor *monitor, GObject *target)
{
  g_weak_ref_set (&monitor->target, target);
  if (target && NMB_IS_OBJECT (target))
    nmb_validate_reporter_set_name (NMB_VALIDATE_REPORTER (monitor), nmb_object_get_name (NMB_OBJECT (target)));
}

void monitor_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *monitor = NMB_VALIDATE_MONITOR (object);
  switch (prop_id) {
    case PROP_OBJECT: {
      // g_weak_ref_get returns a strong reference, which the smart pointer drops again. A monitor
      // that still has a live target refuses a second one, since the mark and the overrides belong
      // to the first.
      ObjectPtr<GObject> existing (static_cast<GObject *> (g_weak_ref_get (&monitor->target)));
      g_return_if_fail (existing == nullptr);
      set_target (monitor, static_cast<GObject *> (g_value_get_object (value)));
      break;
    }
    case PROP_PIPELINE:
      g_weak_ref_set (&monitor->pipeline, g_value_get_object (value));
      break;
    case PROP_RUNNER:
      nmb_validate_reporter_set_runner (NMB_VALIDATE_REPORTER (monitor),
                                        static_cast<NmbValidateRunner *> (g_value_get_object (value)));
      break;
    case PROP_VALIDATE_PARENT:
      // The parent is borrowed: no reference is taken here and none is dropped in disposal.
      monitor->parent = static_cast<NmbValidateMonitor *> (g_value_get_object (value));
      break;
    case PROP_VERBOSITY:
      monitor->verbosity = static_cast<NmbValidateVerbosityFlags> (g_value_get_flags (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

void monitor_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *monitor = NMB_VALIDATE_MONITOR (object);
  switch (prop_id) {
    case PROP_OBJECT:
      // The weak reference yields a new strong one, and take_object hands it to the value without
      // adding another, which would leak.
      g_value_take_object (value, g_weak_ref_get (&monitor->target));
      break;
    case PROP_PIPELINE:
      g_value_take_object (value, g_weak_ref_get (&monitor->pipeline));
      break;
    case PROP_RUNNER:
      g_value_take_object (value, nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (monitor)));
      break;
    case PROP_VALIDATE_PARENT:
      // Unlike the cases above, the parent is a borrowed pointer, so the value has to take its own
      // reference.
      g_value_set_object (value, monitor->parent);
      break;
    case PROP_VERBOSITY:
      g_value_set_flags (value, monitor->verbosity);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

// Runs once the construct properties are in place, so target, runner and parent are already known.
// The order matters: the descriptor and pipeline come from the parent first because the subclass
// set-up may need them, and a refused set-up returns before overrides are attached or the target
// is marked.
void monitor_constructed (GObject *object)
{
  G_OBJECT_CLASS (nmb_validate_monitor_parent_class)->constructed (object);
  auto *monitor = NMB_VALIDATE_MONITOR (object);

  if (NmbValidateMonitor *parent = monitor->parent) {
    nmb_validate_monitor_set_media_descriptor (monitor, parent->media_descriptor);
    // A live pipeline of the parent replaces the one given through the "pipeline" property; if the
    // parent has none, the given one stays.
    if (ObjectPtr<NmbPipeline> pipeline{nmb_validate_monitor_get_pipeline (parent)})
      g_weak_ref_set (&monitor->pipeline, pipeline.get ());
  }

  get_priv (monitor)->setup_ok = monitor_setup (monitor);
  if (!get_priv (monitor)->setup_ok)
    return;

  // Overrides go on before the target is marked, so whoever finds the monitor through the target
  // finds it with its overrides. The mark holds no reference, which is why disposal has to remove
  // it.
  nmb_validate_override_registry_attach_overrides (monitor);
  if (ObjectPtr<GObject> target{static_cast<GObject *> (g_weak_ref_get (&monitor->target))})
    g_object_set_data (target.get (), NMB_VALIDATE_MONITOR_DATA_KEY, monitor);
}

// Can run twice, because keep_while_called may take a new reference that is dropped later. Each
// step therefore tolerates a second pass: the queue is then empty and the target already NULL. The
// mark is removed only if it still points at this monitor, so a refused monitor leaves the mark of
// the one that holds the target.
void monitor_dispose (GObject *object)
{
  auto *monitor = NMB_VALIDATE_MONITOR (object);
  {
    MonitorOverridesLock lock (monitor);
    g_queue_clear (&monitor->overrides);
    g_atomic_int_set (&monitor->overrides_count, 0);
  }
  // An object that outlives its monitor must not keep pointing at it: the factory would hand
  // the freed monitor out again.
  if (ObjectPtr<GObject> target{static_cast<GObject *> (g_weak_ref_get (&monitor->target))})
    g_object_replace_data (target.get (), NMB_VALIDATE_MONITOR_DATA_KEY, monitor, nullptr, nullptr, nullptr);
  // Cleared after the mark is removed, because the step above still needs the target to find it.
  g_weak_ref_set (&monitor->target, nullptr);
  g_weak_ref_set (&monitor->pipeline, nullptr);
  G_OBJECT_CLASS (nmb_validate_monitor_parent_class)->dispose (object);
  // Unpublished now; a streaming thread still inside one of its calls keeps it until it leaves.
  nmb::validate::keep_while_called (object);
}

// Runs when no reference is left, including one kept for a running call. Locks and weak references
// are torn down here and not in disposal, since such a call may still use them after disposal has
// ended.
void monitor_finalize (GObject *object)
{
  auto *monitor = NMB_VALIDATE_MONITOR (object);
  // Here rather than at disposal: a call that was inside then may still read it.
  if (monitor->media_descriptor)
    g_object_unref (monitor->media_descriptor);
  monitor->media_descriptor = nullptr;
  nmb_validate_reporter_set_name (NMB_VALIDATE_REPORTER (monitor), nullptr);
  g_weak_ref_clear (&monitor->target);
  g_weak_ref_clear (&monitor->pipeline);
  _nmb_mutex_clear (&monitor->mutex);
  _nmb_mutex_clear (&monitor->overrides_mutex);
  G_OBJECT_CLASS (nmb_validate_monitor_parent_class)->finalize (object);
}

} // namespace

static void nmb_validate_monitor_class_init (NmbValidateMonitorClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->set_property = monitor_set_property;
  gobject_class->get_property = monitor_get_property;
  gobject_class->constructed = monitor_constructed;
  gobject_class->dispose = monitor_dispose;
  gobject_class->finalize = monitor_finalize;
  // Subclasses inherit this default that accepts the target, and replace it in their own class
  // set-up when they have work to do or may refuse.
  klass->setup = default_setup;

  const auto rw = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  const auto construct_only = static_cast<GParamFlags> (rw | G_PARAM_CONSTRUCT_ONLY);
  g_object_class_install_property (
      gobject_class, PROP_OBJECT,
      g_param_spec_object ("object", "Object", "The object to be monitored", G_TYPE_OBJECT, construct_only));
  // Construct but not construct-only: GObject sets it during creation, to NULL when no value is
  // given, and it can be changed later.
  g_object_class_install_property (
      gobject_class, PROP_PIPELINE,
      g_param_spec_object ("pipeline", "Pipeline", "The pipeline in which themonitored object is", NMB_TYPE_PIPELINE,
                           static_cast<GParamFlags> (rw | G_PARAM_CONSTRUCT)));
  g_object_class_install_property (gobject_class, PROP_RUNNER,
                                   g_param_spec_object ("validate-runner", "VALIDATE Runner",
                                                        "The Validate runner to report errors to",
                                                        NMB_TYPE_VALIDATE_RUNNER, construct_only));
  g_object_class_install_property (gobject_class, PROP_VALIDATE_PARENT,
                                   g_param_spec_object ("validate-parent", "VALIDATE parent monitor",
                                                        "The Validate monitor that is the parent of this one",
                                                        NMB_TYPE_VALIDATE_MONITOR, construct_only));
  g_object_class_install_property (
      gobject_class, PROP_VERBOSITY,
      g_param_spec_flags ("verbosity", "Verbosity", "The verbosity of NmbValidate on the monitor",
                          NMB_TYPE_VALIDATE_VERBOSITY_FLAGS, NMB_VALIDATE_VERBOSITY_POSITION, rw));
}

static void nmb_validate_monitor_init (NmbValidateMonitor *monitor)
{
  g_weak_ref_init (&monitor->target, nullptr);
  g_weak_ref_init (&monitor->pipeline, nullptr);
  g_mutex_init (&monitor->mutex);
  g_mutex_init (&monitor->overrides_mutex);
  g_queue_init (&monitor->overrides);
  // The verbosity property is not a construct property, so GObject does not apply its declared
  // default and it has to be stored here as well. The two values must stay the same.
  monitor->verbosity = NMB_VALIDATE_VERBOSITY_POSITION;
}

// Returns a new reference that the caller must drop, or NULL when the target has already been
// destroyed.
NmbObject *nmb_validate_monitor_get_target (NmbValidateMonitor *monitor)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_MONITOR (monitor), nullptr);
  return static_cast<NmbObject *> (g_weak_ref_get (&monitor->target));
}

NmbPipeline *nmb_validate_monitor_get_pipeline (NmbValidateMonitor *monitor)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_MONITOR (monitor), nullptr);
  return static_cast<NmbPipeline *> (g_weak_ref_get (&monitor->pipeline));
}

// The base class knows no element. The subclass supplies it, and without that hook the answer is
// NULL, so callers must allow for it.
NmbElement *nmb_validate_monitor_get_element (NmbValidateMonitor *monitor)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_MONITOR (monitor), nullptr);
  auto *klass = NMB_VALIDATE_MONITOR_GET_CLASS (monitor);
  return klass->get_element ? klass->get_element (monitor) : nullptr;
}

// The name is a copy for the caller to free, or NULL when the monitor has no element.
gchar *nmb_validate_monitor_get_element_name (NmbValidateMonitor *monitor)
{
  ObjectPtr<NmbElement> element (nmb_validate_monitor_get_element (monitor));
  return element ? nmb_object_get_name (NMB_OBJECT (element.get ())) : nullptr;
}

// The monitor owns one reference to its descriptor, and NULL clears it. The subclass hook runs
// after the field is updated. During construction with a parent this happens before the subclass
// set-up, so a hook must not count on anything that set-up creates.
void nmb_validate_monitor_set_media_descriptor (NmbValidateMonitor *monitor,
                                                NmbValidateMediaDescriptor *media_descriptor)
{
  g_return_if_fail (NMB_IS_VALIDATE_MONITOR (monitor));
  NMB_CAT_LOG_OBJECT (nmb_validate_debug, monitor, "Set media desc: %p\aA", media_descriptor);
  // Take the new reference before dropping the old one: the two may be the same descriptor.
  if (media_descriptor)
    g_object_ref (media_descriptor);
  if (monitor->media_descriptor)
    g_object_unref (monitor->media_descriptor);
  monitor->media_descriptor = media_descriptor;
  auto *klass = NMB_VALIDATE_MONITOR_GET_CLASS (monitor);
  if (klass->set_media_descriptor)
    klass->set_media_descriptor (monitor, media_descriptor);
}

// An override that declines the monitor is logged and left out. An accepted one is queued under
// the overrides lock, and it is told of the attachment after the lock is released, so its code
// does not run with the lock held.
void nmb_validate_monitor_attach_override (NmbValidateMonitor *monitor, NmbValidateOverride *override)
{
  g_return_if_fail (NMB_IS_VALIDATE_MONITOR (monitor));
  g_return_if_fail (NMB_IS_VALIDATE_OVERRIDE (override));
  if (!nmb_validate_override_can_attach (override, monitor)) {
    NMB_CAT_INFO_OBJECT (nmb_validate_debug, monitor, "Can not attach override %s",
                         nmb_validate_reporter_get_name (NMB_VALIDATE_REPORTER (override)));
    return;
  }
  {
    MonitorOverridesLock lock (monitor);
    ObjectPtr<NmbValidateRunner> runner (nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (monitor)));
    ObjectPtr<NmbValidateRunner> override_runner (nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (override)));
    // An override without a runner adopts the one of the first monitor it is attached to. From
    // then on, a monitor with another runner gets an error and does not queue it.
    if (!override_runner)
      nmb_validate_reporter_set_runner (NMB_VALIDATE_REPORTER (override), runner.get ());
    else
      // An override serves one runner.
      g_return_if_fail (override_runner == runner);
    g_queue_push_tail (&monitor->overrides, override);
    // Mirrors the queue length in an atomic, so that the number can be read without taking the
    // lock. It has to be updated wherever the queue changes, as disposal does too.
    g_atomic_int_set (&monitor->overrides_count, static_cast<gint> (monitor->overrides.length));
  }
  nmb_validate_override_attached (override);
}

// The pointer returned is borrowed from the mark on the object. A caller that keeps it must take a
// reference, as the factory does.
NmbValidateMonitor *nmb_validate_lookup_monitor (NmbObject *object)
{
  g_return_val_if_fail (G_IS_OBJECT (object), nullptr);
  return static_cast<NmbValidateMonitor *> (g_object_get_data (G_OBJECT (object), NMB_VALIDATE_MONITOR_DATA_KEY));
}

// Picks the registered overrides that match the reporter name or the element. The name is set
// together with the target, so this has to run after the properties are in place. The returned
// list carries a reference for each entry, released along with the list.
void nmb_validate_override_registry_attach_overrides (NmbValidateMonitor *monitor)
{
  g_return_if_fail (NMB_IS_VALIDATE_MONITOR (monitor));
  ObjectPtr<NmbElement> element (nmb_validate_monitor_get_element (monitor));
  GList *matching = nmb::validate::override_registry_get_matching (
      nmb_validate_reporter_get_name (NMB_VALIDATE_REPORTER (monitor)), element.get ());
  for (GList *l = matching; l; l = l->next)
    nmb_validate_monitor_attach_override (monitor, NMB_VALIDATE_OVERRIDE (l->data));
  g_list_free_full (matching, g_object_unref);
}

// Creates a monitor of the given type and returns a reference the caller owns. If the set-up
// refused the target, the new monitor is dropped and the one already on the target is returned
// instead, or NULL when there is none.
NmbValidateMonitor *nmb::validate::monitor_create (GType type, gpointer target, NmbValidateRunner *runner,
                                                   NmbValidateMonitor *parent, NmbPipeline *pipeline)
{
  g_return_val_if_fail (g_type_is_a (type, NMB_TYPE_VALIDATE_MONITOR), nullptr);
  g_return_val_if_fail (G_IS_OBJECT (target), nullptr);
  // ref_sink turns the floating reference of a new object into a real one owned by the caller. The
  // pipeline is passed only when given; otherwise it can still come from the parent during
  // construction.
  auto *monitor = NMB_VALIDATE_MONITOR (g_object_ref_sink (
      pipeline ? g_object_new (type, "object", target, "validate-runner", runner, "validate-parent", parent, "pipeline",
                               pipeline, nullptr)
               : g_object_new (type, "object", target, "validate-runner", runner, "validate-parent", parent, nullptr)));
  if (get_priv (monitor)->setup_ok)
    return monitor;

  // Another monitor got to the target first: it stays, this one goes.
  g_object_unref (monitor);
  NmbValidateMonitor *existing = nmb_validate_lookup_monitor (NMB_OBJECT (target));
  return existing ? NMB_VALIDATE_MONITOR (g_object_ref (existing)) : nullptr;
}
