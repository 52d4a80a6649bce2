// Loaded into the command-line tool by the tool tests (through NMB_VALIDATE_OVERRIDE, which runs
// the module at initialisation): action types that end a scenario, independent of the built-ins.
#include <gmodule.h>
#include <nmb/nmb.h>
#include <nmb/validate/validate.h>

namespace {

void request_null (NmbValidateScenario *scenario)
{
  NmbElement *pipeline = nmb_validate_scenario_get_pipeline (scenario);
  if (!pipeline)
    return;
  nmb_element_post_message (pipeline, nmb_message_new_request_state (NMB_OBJECT (scenario), NMB_STATE_NULL));
  nmb_object_unref (pipeline);
}

NmbValidateActionReturn execute_stop_now (NmbValidateScenario *scenario, NmbValidateAction *)
{
  request_null (scenario);
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

// Ends the stream from the application: the run goes on past the end of stream only when the tool
// leaves the end to the scenario (whose stop action then asks for the NULL state).
NmbValidateActionReturn execute_send_eos (NmbValidateScenario *scenario, NmbValidateAction *)
{
  NmbElement *pipeline = nmb_validate_scenario_get_pipeline (scenario);
  if (!pipeline)
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR;
  nmb_element_send_event (pipeline, nmb_event_new_eos ());
  nmb_object_unref (pipeline);
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

NmbValidateActionReturn execute_fail (NmbValidateScenario *scenario, NmbValidateAction *)
{
  nmb_validate_report (NMB_VALIDATE_REPORTER (scenario), NMB_VALIDATE_ISSUE_ID ("scenario::execution-error"),
                       "Failing on purpose");
  return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
}

// Shows which scenarios were loaded: configuration actions run as their scenario loads.
NmbValidateActionReturn execute_note (NmbValidateScenario *, NmbValidateAction *action)
{
  const gchar *text = nmb_structure_get_string (action->structure, "text");
  nmb_validate_printf (nullptr, "note: %s\n", text ? text : "");
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

// Prints a string property of the pipeline, so the tests see what an action changed.
NmbValidateActionReturn execute_print_property (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  const gchar *property = nmb_structure_get_string (action->structure, "property");
  NmbElement *pipeline = nmb_validate_scenario_get_pipeline (scenario);
  if (!pipeline || !property) {
    if (pipeline)
      nmb_object_unref (pipeline);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR;
  }
  gchar *value = nullptr;
  g_object_get (pipeline, property, &value, nullptr);
  nmb_validate_printf (nullptr, "property %s: %s\n", property, value ? value : "(null)");
  g_free (value);
  nmb_object_unref (pipeline);
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

} // namespace

// The registered functions live here: the module stays loaded after its loader lets it go.
extern "C" G_MODULE_EXPORT const gchar *g_module_check_init (GModule *module)
{
  g_module_make_resident (module);
  return nullptr;
}

extern "C" G_MODULE_EXPORT int nmb_validate_create_overrides (void)
{
  nmb_validate_register_action_type ("tool-test-stop", "tool-test", execute_stop_now, nullptr,
                                     "Asks for the NULL state at once", NMB_VALIDATE_ACTION_TYPE_NONE);
  nmb_validate_register_action_type ("tool-test-send-eos", "tool-test", execute_send_eos, nullptr,
                                     "Sends an end of stream into the pipeline", NMB_VALIDATE_ACTION_TYPE_NONE);
  nmb_validate_register_action_type ("tool-test-fail", "tool-test", execute_fail, nullptr, "Reports an execution error",
                                     NMB_VALIDATE_ACTION_TYPE_NONE);
  nmb_validate_register_action_type ("tool-test-note", "tool-test", execute_note, nullptr, "Prints its text",
                                     NMB_VALIDATE_ACTION_TYPE_CONFIG);
  nmb_validate_register_action_type ("tool-test-print-property", "tool-test", execute_print_property, nullptr,
                                     "Prints a string property of the pipeline", NMB_VALIDATE_ACTION_TYPE_NONE);
  return 0;
}
