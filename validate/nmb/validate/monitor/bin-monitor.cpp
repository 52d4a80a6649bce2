/*
 * Watches a bin and gives each element in it a monitor of its own. Set-up publishes the monitor on
 * the bin, connects to the added and removed signals, wraps the elements already present and then
 * runs the element monitor's set-up for the bin's own pads. Later additions arrive through the
 * signal and take the same wrapping path. The child list holds one reference per entry and is
 * guarded by the monitor lock; dispose disconnects the signals, then purges and releases the
 * scenario and the children.
 */
#include "nmb/validate/bin-monitor.h"

#include "nmb/validate/monitor-factory.h"
#include "nmb/validate/monitor/monitor-iterate.h"
#include "nmb/validate/monitor/monitor-lifetime.h"
#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"

namespace {

using nmb::validate::for_each_iterated;
using nmb::validate::MonitorCall;
using nmb::validate::MonitorLock;
using nmb::validate::MonitorOverridesLock;
using nmb::validate::ObjectPtr;

enum {
  PROP_0,
  PROP_HANDLES_STATES,
};

// Returns a new reference, or null once the bin is gone, since the monitor refers to its target
// weakly. Callers put the result in an ObjectPtr to release it.
NmbBin *target_bin (NmbValidateBinMonitor *monitor)
{
  return NMB_BIN (nmb_validate_monitor_get_target (NMB_VALIDATE_MONITOR (monitor)));
}

const gchar *reporter_name (NmbValidateBinMonitor *monitor)
{
  return nmb_validate_reporter_get_name (NMB_VALIDATE_REPORTER (monitor));
}

void wrap_element (NmbValidateBinMonitor *monitor, NmbElement *element)
{
  auto *base = NMB_VALIDATE_MONITOR (monitor);
  NMB_CAT_DEBUG_OBJECT (nmb_validate_debug, monitor, "Wrapping element %s", NMB_OBJECT_NAME (element));
  ObjectPtr<NmbValidateRunner> runner (nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (monitor)));
  // The factory returns a new reference either way: to a monitor the element already carries, or
  // to one created with this monitor as parent. That reference ends up in the child list.
  NmbValidateMonitor *element_monitor = nmb_validate_monitor_factory_create (NMB_OBJECT (element), runner.get (), base);
  g_return_if_fail (element_monitor != NULL);

  // A child follows its bin's verbosity, whatever the configuration gave it.
  element_monitor->verbosity = base->verbosity;
  {
    // The overrides lock ends with this block because it must not be held together with the
    // monitor lock, which is taken further down.
    MonitorOverridesLock lock (base);
    for (GList *l = base->overrides.head; l; l = l->next)
      nmb_validate_override_element_added_handler (NMB_VALIDATE_OVERRIDE (l->data), base, element);
  }
  if (base->verbosity & NMB_VALIDATE_VERBOSITY_NEW_ELEMENTS)
    nmb_validate_printf (nullptr, "(element-added) %s added to %s\n", NMB_OBJECT_NAME (element),
                         reporter_name (monitor));
  MonitorLock lock (base);
  // The list takes over the factory's reference. An element added while set-up is iterating can be
  // listed twice; each entry then owns its own reference, so releasing entry by entry in dispose
  // stays balanced.
  monitor->element_monitors = g_list_prepend (monitor->element_monitors, element_monitor);
}

/* Elements come and go from streaming threads too (a decoding bin plugging its elements): only a
 * monitor still published on its bin is used, and kept for the call. */
void on_element_added (NmbBin *bin, NmbElement *element, gpointer data)
{
  MonitorCall call;
  // The data pointer is compared before it is dereferenced. A monitor that is no longer published
  // on the bin does not match, and the signal is ignored.
  if (nmb_validate_lookup_monitor (NMB_OBJECT (bin)) != data)
    return;
  auto *monitor = NMB_VALIDATE_BIN_MONITOR (data);
  ObjectPtr<NmbBin> target (target_bin (monitor));
  g_return_if_fail (target.get () == bin);
  wrap_element (monitor, element);
}

void on_element_removed (NmbBin *bin, NmbElement *element, gpointer data)
{
  MonitorCall call;
  if (nmb_validate_lookup_monitor (NMB_OBJECT (bin)) != data)
    return;
  auto *monitor = NMB_VALIDATE_BIN_MONITOR (data);
  // The child's monitor stays listed until this monitor goes: reports may still name it.
  if (NMB_VALIDATE_MONITOR (monitor)->verbosity & NMB_VALIDATE_VERBOSITY_NEW_ELEMENTS)
    nmb_validate_printf (nullptr, "(element-removed) %s removed from %s\n", NMB_OBJECT_NAME (element),
                         reporter_name (monitor));
}

// The element monitor's versions of the two methods, saved in class_init before they are replaced,
// so that the bin versions can chain up to them.
gboolean (*element_monitor_setup) (NmbValidateMonitor *) = nullptr;
void (*element_set_media_descriptor) (NmbValidateMonitor *, NmbValidateMediaDescriptor *) = nullptr;

gboolean bin_monitor_setup (NmbValidateMonitor *base)
{
  auto *monitor = NMB_VALIDATE_BIN_MONITOR (base);
  ObjectPtr<NmbObject> target (nmb_validate_monitor_get_target (base));
  if (!target || !NMB_IS_BIN (target.get ())) {
    NMB_CAT_WARNING_OBJECT (nmb_validate_debug, monitor, "Trying to create bin monitor with other type of object");
    return FALSE;
  }
  // Both refusals come before anything is published or connected, so a rejected monitor leaves the
  // target as it was.
  if (nmb_validate_lookup_monitor (target.get ())) {
    NMB_CAT_WARNING_OBJECT (nmb_validate_debug, monitor, "Bin already has a validate-monitor associated");
    return FALSE;
  }
  /* Published before the handlers are connected: an element added meanwhile is wrapped by this
   * monitor. */
  g_object_set_data (G_OBJECT (target.get ()), NMB_VALIDATE_MONITOR_DATA_KEY, base);
  auto *bin = NMB_BIN (target.get ());
  monitor->element_added_id = g_signal_connect (bin, "element-added", G_CALLBACK (on_element_added), monitor);
  monitor->element_removed_id = g_signal_connect (bin, "element-removed", G_CALLBACK (on_element_removed), monitor);
  // Iterating after connecting closes the gap between the two: an element added in between is
  // caught by the signal, the iteration or both. The opposite order could miss it.
  for_each_iterated (nmb_bin_iterate_elements (bin),
                     [monitor] (gpointer element) { wrap_element (monitor, NMB_ELEMENT (element)); });
  // The element set-up finds this monitor already published on the target and accepts it because
  // it is the same object; it then handles the bin's pads and the configured properties.
  return element_monitor_setup (base);
}

void bin_set_media_descriptor (NmbValidateMonitor *base, NmbValidateMediaDescriptor *media_descriptor)
{
  {
    // Children are updated under this monitor's lock, so the list cannot change during the walk. A
    // child that is itself a bin takes its own lock further down, which makes the locking order
    // parent before child.
    MonitorLock lock (base);
    for (GList *l = NMB_VALIDATE_BIN_MONITOR (base)->element_monitors; l; l = l->next)
      nmb_validate_monitor_set_media_descriptor (NMB_VALIDATE_MONITOR (l->data), media_descriptor);
  }
  // Chaining up covers the pads of the bin itself, which are not in the child list.
  element_set_media_descriptor (base, media_descriptor);
}

} // namespace

G_DEFINE_TYPE (NmbValidateBinMonitor, nmb_validate_bin_monitor, NMB_TYPE_VALIDATE_ELEMENT_MONITOR)

namespace {

void bin_monitor_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  switch (prop_id) {
    case PROP_HANDLES_STATES: {
      gboolean handles = FALSE;
      // The getter returns a new reference or null, and ObjectPtr drops it on leaving the case.
      // With no scenario, or one lacking the property, the answer stays FALSE.
      ObjectPtr<GObject> scenario (
          G_OBJECT (nmb_validate_bin_monitor_get_scenario (NMB_VALIDATE_BIN_MONITOR (object))));
      if (scenario && g_object_class_find_property (G_OBJECT_GET_CLASS (scenario.get ()), "handles-states"))
        g_object_get (scenario.get (), "handles-states", &handles, nullptr);
      g_value_set_boolean (value, handles);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

void bin_monitor_dispose (GObject *object)
{
  auto *monitor = NMB_VALIDATE_BIN_MONITOR (object);
  // The bin may already be gone, in which case its signal connections went with it and there is
  // nothing to disconnect.
  if (ObjectPtr<NmbBin> bin{target_bin (monitor)}) {
    if (monitor->element_added_id)
      g_signal_handler_disconnect (bin.get (), monitor->element_added_id);
    if (monitor->element_removed_id)
      g_signal_handler_disconnect (bin.get (), monitor->element_removed_id);
  }
  // GObject may run dispose more than once. Clearing the ids here, and the scenario and child list
  // below, leaves a second run nothing to release.
  monitor->element_added_id = monitor->element_removed_id = 0;

  if (NmbValidateScenario *scenario = monitor->scenario) {
    monitor->scenario = nullptr;
    nmb_validate_reporter_purge_reports (NMB_VALIDATE_REPORTER (scenario));
    g_object_unref (scenario);
  }

  GList *children;
  {
    MonitorLock lock (NMB_VALIDATE_MONITOR (monitor));
    // The list is detached under the lock and released outside it, because dropping the last
    // reference to a child can run that child's whole dispose.
    children = monitor->element_monitors;
    monitor->element_monitors = nullptr;
  }
  for (GList *l = children; l; l = l->next) {
    nmb_validate_reporter_purge_reports (NMB_VALIDATE_REPORTER (l->data));
    g_object_unref (l->data);
  }
  g_list_free (children);
  G_OBJECT_CLASS (nmb_validate_bin_monitor_parent_class)->dispose (object);
}

} // namespace

static void nmb_validate_bin_monitor_class_init (NmbValidateBinMonitorClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->get_property = bin_monitor_get_property;
  gobject_class->dispose = bin_monitor_dispose;

  auto *monitor_class = NMB_VALIDATE_MONITOR_CLASS (klass);
  // A new class structure starts as a copy of its parent's, so these slots still hold the element
  // monitor's functions. Reading them after the assignments below would make each bin method call
  // itself without end.
  element_monitor_setup = monitor_class->setup;
  element_set_media_descriptor = monitor_class->set_media_descriptor;
  monitor_class->setup = bin_monitor_setup;
  monitor_class->set_media_descriptor = bin_set_media_descriptor;

  g_object_class_install_property (
      gobject_class, PROP_HANDLES_STATES,
      g_param_spec_boolean ("handles-states", "Handles state",
                            "True if the application should not set handle the first state change "
                            " False if it is application responsibility",
                            FALSE, static_cast<GParamFlags> (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
}

static void nmb_validate_bin_monitor_init (NmbValidateBinMonitor *) {}

NmbValidateBinMonitor *nmb_validate_bin_monitor_new (NmbBin *bin, NmbValidateRunner *runner, NmbValidateMonitor *parent)
{
  g_return_val_if_fail (NMB_IS_BIN (bin), nullptr);
  g_return_val_if_fail (runner != NULL, nullptr);
  return NMB_VALIDATE_BIN_MONITOR (
      nmb::validate::monitor_create (NMB_TYPE_VALIDATE_BIN_MONITOR, bin, runner, parent, nullptr));
}

NmbValidateScenario *nmb_validate_bin_monitor_get_scenario (NmbValidateBinMonitor *monitor)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_BIN_MONITOR (monitor), nullptr);
  // The caller receives its own reference and has to release it; null means that no scenario is
  // set.
  return monitor->scenario ? static_cast<NmbValidateScenario *> (g_object_ref (monitor->scenario)) : nullptr;
}
