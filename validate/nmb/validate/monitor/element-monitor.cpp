/*
 * Watches one element and gives its pads monitors. Set-up publishes the monitor on the element,
 * notes what kind of element it is, connects to the pad-added signal, wraps the pads that exist
 * and finally applies matching property settings from the configuration. Pads that appear later
 * are wrapped from the signal handler. Bin monitors reuse this set-up by chaining up to it after
 * publishing themselves. The pad monitor list owns a reference per entry, is changed under the
 * monitor lock and is emptied in dispose.
 */
#include "nmb/validate/element-monitor.h"

#include <nmb/base/basesink.h>
#include <nmb/bin.h>
#include <nmb/pad.h>

#include "nmb/validate/config.h"
#include "nmb/validate/monitor-factory.h"
#include "nmb/validate/monitor/monitor-iterate.h"
#include "nmb/validate/monitor/monitor-lifetime.h"
#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/utils.h"

namespace {

using nmb::validate::for_each_iterated;
using nmb::validate::GCharPtr;
using nmb::validate::MonitorCall;
using nmb::validate::MonitorLock;
using nmb::validate::ObjectPtr;

// The target is held weakly, so this gives a new reference, or null when the element no longer
// exists.
NmbElement *target_element (NmbValidateElementMonitor *monitor)
{
  return NMB_ELEMENT (nmb_validate_monitor_get_target (NMB_VALIDATE_MONITOR (monitor)));
}

void wrap_pad (NmbValidateElementMonitor *monitor, NmbPad *pad)
{
  NMB_CAT_DEBUG_OBJECT (nmb_validate_debug, monitor, "Wrapping pad %s:%s",
                        NMB_PAD_PARENT (pad) ? NMB_OBJECT_NAME (NMB_PAD_PARENT (pad)) : "''", NMB_OBJECT_NAME (pad));
  ObjectPtr<NmbValidateRunner> runner (nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (monitor)));
  // This runs before the monitor lock is taken, so creating a pad monitor, with all its set-up,
  // does not happen under the parent's lock.
  NmbValidateMonitor *pad_monitor =
      nmb_validate_monitor_factory_create (NMB_OBJECT (pad), runner.get (), NMB_VALIDATE_MONITOR (monitor));
  g_return_if_fail (pad_monitor != NULL);
  MonitorLock lock (NMB_VALIDATE_MONITOR (monitor));
  // The list now owns the reference from the factory. A pad met by both the signal and the initial
  // iteration gets two entries for the same monitor, each with its own reference.
  monitor->pad_monitors = g_list_prepend (monitor->pad_monitors, pad_monitor);
}

void on_pad_added (NmbElement *element, NmbPad *pad, gpointer data)
{
  /* A demuxer adds pads from its streaming thread: the monitor may be going meanwhile. Only a
   * monitor still published on its element is used, and kept for the call. */
  MonitorCall call;
  // Only the pointer value is compared here; data is not dereferenced until the match shows that
  // this monitor is still the published one.
  if (nmb_validate_lookup_monitor (NMB_OBJECT (element)) != data)
    return;
  auto *monitor = NMB_VALIDATE_ELEMENT_MONITOR (data);
  ObjectPtr<NmbElement> target (target_element (monitor));
  g_return_if_fail (target.get () == element);
  wrap_pad (monitor, pad);
}

gboolean klass_contains (const gchar *klass, const gchar *word)
{
  // A case-sensitive substring test, so one klass can match several words. Codec/Decoder/Video
  // contains Decoder but none of the other words that inspect looks for.
  return klass && strstr (klass, word) != nullptr;
}

void inspect (NmbValidateElementMonitor *monitor, NmbElement *element)
{
  const gchar *klass = nmb_element_class_get_metadata (NMB_ELEMENT_GET_CLASS (element), "klass");
  if (!klass) {
    NMB_CAT_ERROR_OBJECT (nmb_validate_debug, monitor, "no klassname");
  } else {
    monitor->is_decoder = klass_contains (klass, "Decoder");
    monitor->is_encoder = klass_contains (klass, "Encoder");
    monitor->is_demuxer = klass_contains (klass, "Demuxer");
    monitor->is_converter = klass_contains (klass, "Converter");
  }
  // Sinks are recognised by their type rather than by klass, so this is set even for an element
  // without klass metadata.
  monitor->is_sink = NMB_IS_BASE_SINK (element);
}

/* "core" configuration entries of the form
 *   core, action=set-property, target-element-klass=Sink, property-name=sync, property-value=false
 * are left to the monitors: they apply to each matching element when it gets its monitor. */
void apply_set_property_entries (NmbValidateElementMonitor *monitor, NmbElement *element)
{
  for (GList *l = nmb_validate_plugin_get_config (nullptr); l; l = l->next) {
    auto *entry = static_cast<NmbStructure *> (l->data);
    if (g_strcmp0 (nmb_structure_get_string (entry, "action"), "set-property") != 0)
      continue;
    // The klass is optional: an entry without one applies to any element that has the property.
    // With the example above, a source is passed over here, while a sink goes on to the check for
    // a sync property.
    if (const gchar *klass = nmb_structure_get_string (entry, "target-element-klass"))
      if (!nmb_validate_element_has_klass (element, klass))
        continue;
    const gchar *property = nmb_structure_get_string (entry, "property-name");
    // Looking the property up first lets one entry cover elements that lack it: they are skipped
    // without a report.
    if (!property || !g_object_class_find_property (G_OBJECT_GET_CLASS (element), property))
      continue;
    const GValue *value = nmb_structure_get_value (entry, "property-value");
    if (!value)
      continue;
    // The text form serves the message alone; the property is set from the original value, with
    // this monitor as the reporter.
    GCharPtr text (nmb_value_serialize (value));
    nmb_validate_printf (monitor, "Setting %s to %s", property, text.get ());
    nmb_validate_object_set_property (NMB_VALIDATE_REPORTER (monitor), G_OBJECT (element), property, value, FALSE);
  }
}

gboolean element_monitor_do_setup (NmbValidateMonitor *base)
{
  auto *monitor = NMB_VALIDATE_ELEMENT_MONITOR (base);
  ObjectPtr<NmbObject> target (nmb_validate_monitor_get_target (base));
  if (!target || !NMB_IS_ELEMENT (target.get ())) {
    NMB_CAT_WARNING_OBJECT (nmb_validate_debug, monitor, "Trying to create element monitor with other type of object");
    return FALSE;
  }
  /* A bin monitor publishes itself before it chains up here. */
  NmbValidateMonitor *existing = nmb_validate_lookup_monitor (target.get ());
  // For a bin, the monitor found is this one and set-up goes on. Any other monitor already owns
  // the target, so this one is refused before it changes anything.
  if (existing && existing != base) {
    NMB_CAT_WARNING_OBJECT (nmb_validate_debug, monitor, "Pad already has a validate-monitor associated");
    return FALSE;
  }
  /* Published before the handler is connected: a pad added meanwhile is wrapped by this monitor. */
  g_object_set_data (G_OBJECT (target.get ()), NMB_VALIDATE_MONITOR_DATA_KEY, base);
  auto *element = NMB_ELEMENT (target.get ());
  // Bins skip the inspection, so their kind flags keep the zero that GObject gives new instances.
  if (!NMB_IS_BIN (element))
    inspect (monitor, element);

  // Connecting before iterating means that a pad added between the two steps is not missed. At
  // worst it is wrapped twice, and then the factory hands back the existing monitor.
  monitor->pad_added_id = g_signal_connect (element, "pad-added", G_CALLBACK (on_pad_added), monitor);
  for_each_iterated (nmb_element_iterate_pads (element),
                     [monitor] (gpointer pad) { wrap_pad (monitor, NMB_PAD (pad)); });
  // For bins this runs as well, through the chained set-up, so an entry can also set a property on
  // a bin or pipeline.
  apply_set_property_entries (monitor, element);
  return TRUE;
}

NmbElement *element_monitor_get_element (NmbValidateMonitor *monitor)
{
  ObjectPtr<NmbObject> target (nmb_validate_monitor_get_target (monitor));
  if (!target || !NMB_IS_ELEMENT (target.get ()))
    return nullptr;
  // Releasing the pointer hands its reference to the caller instead of dropping it at the end of
  // the scope.
  return NMB_ELEMENT (target.release ());
}

void element_set_media_descriptor (NmbValidateMonitor *monitor, NmbValidateMediaDescriptor *media_descriptor)
{
  ObjectPtr<NmbElement> element (nmb_validate_monitor_get_element (monitor));
  if (!element)
    return;
  // This walks the element's current pads rather than the monitor list, so a pad that was removed
  // gets no new descriptor even though its monitor is still listed. The lookup returns a borrowed
  // pointer, and pads without a monitor are skipped.
  for_each_iterated (nmb_element_iterate_pads (element.get ()), [media_descriptor] (gpointer pad) {
    if (NmbValidateMonitor *pad_monitor = nmb_validate_lookup_monitor (NMB_OBJECT (pad)))
      nmb_validate_monitor_set_media_descriptor (pad_monitor, media_descriptor);
  });
}

} // namespace

G_DEFINE_TYPE (NmbValidateElementMonitor, nmb_validate_element_monitor, NMB_TYPE_VALIDATE_MONITOR)

namespace {

void element_monitor_dispose (GObject *object)
{
  auto *monitor = NMB_VALIDATE_ELEMENT_MONITOR (object);
  if (monitor->pad_added_id) {
    // If the element is already gone, the connection went with it; the id is cleared in both cases
    // so that a repeated dispose does not disconnect again.
    if (ObjectPtr<NmbElement> element{target_element (monitor)})
      g_signal_handler_disconnect (element.get (), monitor->pad_added_id);
    monitor->pad_added_id = 0;
  }
  GList *pad_monitors;
  {
    MonitorLock lock (NMB_VALIDATE_MONITOR (monitor));
    // Taking the whole list under the lock leaves an empty one behind. The entries can then be
    // purged and released without holding the lock while a pad monitor is torn down.
    pad_monitors = monitor->pad_monitors;
    monitor->pad_monitors = nullptr;
  }
  for (GList *l = pad_monitors; l; l = l->next) {
    // Reports are purged while the list's reference still keeps the pad monitor alive; after the
    // unref it may no longer exist.
    nmb_validate_reporter_purge_reports (NMB_VALIDATE_REPORTER (l->data));
    g_object_unref (l->data);
  }
  g_list_free (pad_monitors);
  G_OBJECT_CLASS (nmb_validate_element_monitor_parent_class)->dispose (object);
}

} // namespace

static void nmb_validate_element_monitor_class_init (NmbValidateElementMonitorClass *klass)
{
  G_OBJECT_CLASS (klass)->dispose = element_monitor_dispose;
  auto *monitor_class = NMB_VALIDATE_MONITOR_CLASS (klass);
  // The bin monitor class inherits these entries and saves setup and set_media_descriptor before
  // overriding them, so changes to either function also affect bins.
  monitor_class->setup = element_monitor_do_setup;
  monitor_class->get_element = element_monitor_get_element;
  monitor_class->set_media_descriptor = element_set_media_descriptor;
}

static void nmb_validate_element_monitor_init (NmbValidateElementMonitor *) {}

NmbValidateElementMonitor *nmb_validate_element_monitor_new (NmbElement *element, NmbValidateRunner *runner,
                                                             NmbValidateMonitor *parent)
{
  g_return_val_if_fail (NMB_IS_ELEMENT (element), nullptr);
  g_return_val_if_fail (runner != NULL, nullptr);
  return NMB_VALIDATE_ELEMENT_MONITOR (
      nmb::validate::monitor_create (NMB_TYPE_VALIDATE_ELEMENT_MONITOR, element, runner, parent, nullptr));
}
