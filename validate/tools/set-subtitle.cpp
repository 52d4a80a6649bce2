/*
 * Registers the "set-subtitle" scenario action and carries it out: it works out a subtitle URI
 * from the media a playbin pipeline is playing and sets it as the pipeline's "suburi" property.
 * Registration hands the function and its parameter table to the validate library, which calls the
 * function with the scenario and the action. The folder and base name come from "current-uri", so
 * the pipeline must have one before the action runs. Each failure is reported on the scenario and
 * returns before the property is touched.
 */
#include "set-subtitle.h"

#include <gio/gio.h>
#include <nmb/element.h>
#include <nmb/validate/action-type.h>
#include <nmb/validate/output.h>
#include <nmb/validate/reporter.h>
#include <nmb/validate/scenario.h>

#include <string>

#include "nmb/validate/base/owned.h"

namespace {

using nmb::validate::GCharPtr;
using nmb::validate::ObjectPtr;

// The entry with the null name ends the table, so a new parameter goes before it.
NmbValidateActionParameter set_subtitle_params[] = {
    {"subtitle-file",
     "Sets a subtitles file on a playbin pipeline",
     TRUE,
     "string (A URI)",
     nullptr,
     nullptr,
     nullptr,
     {}},
    {nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, nullptr, {}},
};

} // namespace

NmbValidateActionReturn nmb::validate::execute_set_subtitle (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  ObjectPtr<NmbElement> pipeline (nmb_validate_scenario_get_pipeline (scenario));
  if (!pipeline) {
    nmb_validate_report (NMB_VALIDATE_REPORTER (scenario), NMB_VALIDATE_ISSUE_ID ("scenario::execution-error"),
                         "Can't execute a '%s' action after the pipeline has been destroyed.", action->type);
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  // Null when the field is absent and also when it holds something other than a string, so a bare
  // number ends in the report below too.
  const gchar *subtitle_file = nmb_structure_get_string (action->structure, "subtitle-file");
  if (!subtitle_file) {
    nmb_validate_report (NMB_VALIDATE_REPORTER (scenario), NMB_VALIDATE_ISSUE_ID ("scenario::execution-error"),
                         "No 'subtitle-file' specified in 'set-subtile'");
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR;
  }

  gchar *current_uri = nullptr;
  g_object_get (pipeline.get (), "current-uri", &current_uri, nullptr);
  GCharPtr uri (current_uri);
  if (!uri) {
    nmb_validate_report (NMB_VALIDATE_REPORTER (scenario), NMB_VALIDATE_ISSUE_ID ("scenario::execution-error"),
                         "The pipeline plays no URI to put the subtitle file beside");
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  ObjectPtr<GFile> media (g_file_new_for_uri (uri.get ()));
  // A URI that names the root of its file system has no parent; the check below keeps that null
  // folder from the resolve step.
  ObjectPtr<GFile> folder (g_file_get_parent (media.get ()));
  GCharPtr base (g_file_get_basename (media.get ()));
  if (!folder || !base) {
    nmb_validate_report (NMB_VALIDATE_REPORTER (scenario), NMB_VALIDATE_ISSUE_ID ("scenario::execution-error"),
                         "The URI '%s' has no folder to put the subtitle file in", uri.get ());
    return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }

  // The names are joined as they stand: the subtitle value is a suffix of the media's name.
  std::string name;
  if (const gchar *dir = nmb_structure_get_string (action->structure, "subtitle-dir")) {
    name = dir;
    name += G_DIR_SEPARATOR_S;
  }
  name += base.get ();
  name += subtitle_file;

  ObjectPtr<GFile> subtitle (g_file_resolve_relative_path (folder.get (), name.c_str ()));
  // Going through GFile escapes the joined name again: a space that g_file_get_basename unescaped
  // comes back as %20.
  GCharPtr suburi (g_file_get_uri (subtitle.get ()));
  nmb_validate_printf (action, "Setting subtitle file to: %s", suburi.get ());
  g_object_set (pipeline.get (), "suburi", suburi.get (), nullptr);
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

extern "C" {

void nmb_validate_launcher_register_set_subtitle (void)
{
  static bool registered = false;
  if (registered)
    return;
  registered = true;
  nmb_validate_register_action_type ("set-subtitle", "validate-launcher", nmb::validate::execute_set_subtitle,
                                     set_subtitle_params,
                                     "Action to set a subtitle file to use on a playbin pipeline.\n"
                                     "The subtitles file that will be used should be specified\n"
                                     "relative to the playbin URI in use thanks to the subtitle-file\n"
                                     "action property. You can also specify a folder with subtitle-dir\n"
                                     "For example if playbin.uri='file://some/uri.mov'\n"
                                     "and action looks like 'set-subtitle, subtitle-file=en.srt'\n"
                                     "the subtitle URI will be set to 'file:///some/uri.mov.en.srt'\n",
                                     NMB_VALIDATE_ACTION_TYPE_NONE);
}

} // extern "C"
