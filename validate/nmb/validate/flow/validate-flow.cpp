/*
 * Turns the "validateflow" configuration entries into a process-wide list of flow overrides, and
 * sends checkpoint markers and end-of-run checks to them. Init creates and starts the flows,
 * publishes them in the list, then hooks the runner's "stopping" signal and registers the
 * "checkpoint" action. The hook and the checkpoint writer work on a referenced snapshot, so
 * neither holds the mutex while calling into a flow. Deinit empties the list and removes the hook.
 */
#include "nmb/validate/flow/validate-flow.h"

#include <nmb/structure.h>

#include <mutex>
#include <vector>

#include "nmb/validate/action-type.h"
#include "nmb/validate/action.h"
#include "nmb/validate/config.h"
#include "nmb/validate/flow/flow-override.h"
#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/reporter.h"
#include "nmb/validate/runner.h"

namespace {

// Guards the vector alone. Init and deinit use the two hook variables below without it, so those
// two calls must not overlap.
std::mutex flows_mutex;
std::vector<ValidateFlowOverride *> flows; // one reference each
gulong stopping_hook = 0;
guint stopping_signal = 0;

// The references are taken under the lock, so a concurrent deinit cannot free a flow that is still
// in use here. The caller must unref each entry.
std::vector<ValidateFlowOverride *> flows_snapshot ()
{
  std::lock_guard<std::mutex> lock (flows_mutex);
  std::vector<ValidateFlowOverride *> copy;
  for (auto *flow : flows)
    copy.push_back (static_cast<ValidateFlowOverride *> (g_object_ref (flow)));
  return copy;
}

/* A flow learns its runner only from a monitor it is attached to, so a flow whose pad never got
 * a monitor would never be checked and its "not attached" never reported. Any runner that stops
 * checks such flows itself. */
gboolean check_unconnected_flows (GSignalInvocationHint *, guint n_values, const GValue *values, gpointer)
{
  if (n_values < 1)
    return TRUE;
  auto *runner = static_cast<NmbValidateRunner *> (g_value_get_object (&values[0]));
  for (auto *flow : flows_snapshot ()) {
    if (nmb::validate::flow_override_adopt_runner (flow, runner))
      nmb::validate::flow_override_check (flow);
    g_object_unref (flow);
  }
  // TRUE keeps the hook installed; FALSE would remove it, and runners that stop later would go
  // unchecked.
  return TRUE;
}

NmbValidateActionReturn execute_checkpoint (NmbValidateScenario *, NmbValidateAction *action)
{
  nmb::validate::flow_write_checkpoint (nmb_structure_get_string (action->structure, "text"));
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

// The registry keeps a bytewise copy; the texts must outlive it.
NmbValidateActionParameter checkpoint_parameters[] = {
    {"text", "Text that will be logged in validateflow", FALSE, "string", nullptr, nullptr, nullptr, {}},
    {nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, nullptr, {}},
};

} // namespace

extern "C" {

void nmb_validate_flow_init (void)
{
  GList *entries = nmb_validate_get_config ("validateflow");
  if (!entries)
    return;

  ValidateFlowGenerate generate = VALIDATE_FLOW_GENERATE_UNSET;
  std::vector<ValidateFlowOverride *> created;
  for (GList *l = entries; l; l = l->next) {
    auto *entry = static_cast<NmbStructure *> (l->data);
    // A "pad" field makes the entry a flow of its own; without one it is a setting for all flows,
    // and the last such entry wins.
    if (nmb_structure_has_field (entry, "generate-expectations") && !nmb_structure_has_field (entry, "pad")) {
      gboolean value = FALSE;
      if (!nmb_structure_get_boolean (entry, "generate-expectations", &value))
        nmb_validate_error_structure (entry, "Field 'generate-expectations' should be a boolean");
      generate = value ? VALIDATE_FLOW_GENERATE_TRUE : VALIDATE_FLOW_GENERATE_FALSE;
      continue;
    }
    created.push_back (nmb::validate::flow_override_new (entry));
  }
  g_list_free (entries);

  // Starting waits until all entries are read, so the setting also reaches flows listed before it:
  // with flow A, generate-expectations=true, flow B, both A and B start with
  // VALIDATE_FLOW_GENERATE_TRUE.
  for (auto *flow : created)
    nmb::validate::flow_override_start (flow, generate);
  {
    std::lock_guard<std::mutex> lock (flows_mutex);
    flows.insert (flows.end (), created.begin (), created.end ());
  }

  // A repeated init adds flows but must not add a second hook, which would run the check twice per
  // stop.
  if (!stopping_hook) {
    // The signal exists once the class does, and no runner may have been made yet.
    gpointer klass = g_type_class_ref (NMB_TYPE_VALIDATE_RUNNER);
    stopping_signal = g_signal_lookup ("stopping", NMB_TYPE_VALIDATE_RUNNER);
    g_type_class_unref (klass);
    stopping_hook = g_signal_add_emission_hook (stopping_signal, 0, check_unconnected_flows, nullptr, nullptr);
  }
  nmb_validate_register_action_type (
      "checkpoint", "validateflow", execute_checkpoint, checkpoint_parameters,
      "Prints a line of text in validateflow logs so that it's easy to distinguish buffers and events "
      "ocurring before or after a given action.",
      NMB_VALIDATE_ACTION_TYPE_NONE);
}

} // extern "C"

void nmb::validate::flow_deinit (void)
{
  std::vector<ValidateFlowOverride *> dropped;
  {
    std::lock_guard<std::mutex> lock (flows_mutex);
    // Swapping the list out lets the unrefs below run unlocked; std::mutex is not recursive, so a
    // finalizer that came back to the list would deadlock.
    dropped.swap (flows);
  }
  if (stopping_hook) {
    g_signal_remove_emission_hook (stopping_signal, stopping_hook);
    stopping_hook = 0;
  }
  for (auto *flow : dropped)
    g_object_unref (flow);
}

void nmb::validate::flow_write_checkpoint (const gchar *text)
{
  for (auto *flow : flows_snapshot ()) {
    if (text)
      nmb::validate::flow_override_printf (flow, "\nCHECKPOINT: %s\n\n", text);
    else
      nmb::validate::flow_override_printf (flow, "\nCHECKPOINT\n\n");
    g_object_unref (flow);
  }
}
