// nmb-validate-1.0: runs one pipeline under the validation library and turns what it found into
// the exit status.
#include <glib.h>
#include <nmb/nmb.h>
#include <nmb/validate/validate.h>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nmb/validate/base/owned.h"
#include "nmb/validate/base/secrets.h"
#include "set-subtitle.h"

NMB_DEBUG_CATEGORY_STATIC (nmb_validate_launcher_debug);
#undef NMB_CAT_DEFAULT
#define NMB_CAT_DEFAULT nmb_validate_launcher_debug

namespace {

gint result = 0;
NmbElement *pipeline = nullptr;
GMainLoop *main_loop = nullptr;
bool buffering = false;

struct BusRecord {
  GMainLoop *loop;
  NmbValidateMonitor *monitor;
  // The stream ended (EOS or an error) and did not start again since.
  bool stream_ended = false;
  // The scenario has no action left that it must run.
  bool scenario_done = false;
  // The look at an asynchronous change to PLAYING, while it is under way.
  guint state_watch = 0;
  // The look at whether the scenario is over, once something changed that may end it.
  guint over_check = 0;
};

// How often the pipeline's asynchronous change to PLAYING is looked at while it is under way.
constexpr guint kStateWatchIntervalMs = 50;

using nmb::validate::ErrorPtr;
using nmb::validate::GCharPtr;
using nmb::validate::OptionContextPtr;
using nmb::validate::StrvPtr;

constexpr const char *kProgramName = "nmb-validate-1.0";
constexpr const char *kSummary =
    "Runs a nmb launch pipeline, adding monitors to it to identify issues in the used elements. At the end a "
    "report will be printed. To view issues as they are created, set the env var NMB_DEBUG=validate:2 and it "
    "will be printed as nembra debugging";

void dump_dot (const gchar *name)
{
  if (pipeline && NMB_IS_BIN (pipeline))
    nmb_debug_bin_to_dot_file_with_ts (NMB_BIN (pipeline), NMB_DEBUG_GRAPH_SHOW_ALL, name);
}

void handle_buffering (NmbMessage *message, NmbValidateMonitor *monitor)
{
  gboolean handles_states = FALSE;
  g_object_get (monitor, "handles-states", &handles_states, nullptr);
  NmbState target = NMB_STATE_PLAYING;
  if (handles_states && NMB_IS_VALIDATE_BIN_MONITOR (monitor)) {
    if (NmbValidateScenario *scenario = NMB_VALIDATE_BIN_MONITOR (monitor)->scenario)
      target = nmb_validate_scenario_get_target_state (scenario);
  }
  if (!buffering)
    nmb_validate_printf (nullptr, "\n");

  NmbBufferingMode mode = NMB_BUFFERING_STREAM;
  nmb_message_parse_buffering_stats (message, &mode, nullptr, nullptr, nullptr);
  if (mode == NMB_BUFFERING_LIVE)
    return;
  gint percent = 0;
  nmb_message_parse_buffering (message, &percent);
  if (percent == 100) {
    if (buffering) {
      buffering = false;
      if (target == NMB_STATE_PLAYING)
        nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
    }
  } else if (!buffering) {
    nmb_element_set_state (pipeline, NMB_STATE_PAUSED);
    buffering = true;
  }
}

// The scenario attached to the pipeline, when one is: its stop ends the run.
NmbValidateScenario *attached_scenario (NmbValidateMonitor *monitor)
{
  return NMB_IS_VALIDATE_BIN_MONITOR (monitor) ? NMB_VALIDATE_BIN_MONITOR (monitor)->scenario : nullptr;
}

bool pipeline_is_down ()
{
  NmbState state = NMB_STATE_VOID_PENDING, pending = NMB_STATE_VOID_PENDING;
  nmb_element_get_state (pipeline, &state, &pending, 0);
  return state == NMB_STATE_NULL && pending == NMB_STATE_VOID_PENDING;
}

// A scenario that runs out of actions without stopping leaves nothing to wait for once the stream
// has ended or the pipeline is down: no stop will come to end the run.
gboolean quit_when_scenario_is_over_cb (gpointer data)
{
  auto *record = static_cast<BusRecord *> (data);
  record->over_check = 0;
  if (!record->scenario_done || !(record->stream_ended || pipeline_is_down ()))
    return G_SOURCE_REMOVE;
  if (!g_main_loop_is_running (record->loop))
    return G_SOURCE_REMOVE;
  nmb_validate_printf (nullptr, "Scenario done and %s, quitting mainloop\n",
                       record->stream_ended ? "the stream ended" : "the pipeline is down");
  g_main_loop_quit (record->loop);
  return G_SOURCE_REMOVE;
}

// The look comes after the bus messages already posted: a scenario that stops once the stream
// ended (its generated stop) has posted its request for NULL by then, and that request ends the run.
void quit_when_scenario_is_over (BusRecord *record)
{
  if (!record->over_check)
    record->over_check = g_idle_add_full (G_PRIORITY_LOW, quit_when_scenario_is_over_cb, record, nullptr);
}

void scenario_done_cb (NmbValidateScenario *, gpointer data)
{
  auto *record = static_cast<BusRecord *> (data);
  record->scenario_done = true;
  quit_when_scenario_is_over (record);
}

// A change to PLAYING that fails after it went asynchronous posts no message: without a look at the
// pipeline's state the run would wait for ever. The look ends once the change is over, or once
// something else than this change to PLAYING is under way.
gboolean watch_state_change_cb (gpointer data)
{
  auto *record = static_cast<BusRecord *> (data);
  NmbState state = NMB_STATE_VOID_PENDING, pending = NMB_STATE_VOID_PENDING;
  const NmbStateChangeReturn ret = nmb_element_get_state (pipeline, &state, &pending, 0);
  if (ret == NMB_STATE_CHANGE_FAILURE) {
    nmb_validate_printf (nullptr, "Pipeline failed to go to PLAYING state\n");
    result = -1;
    g_main_loop_quit (record->loop);
    record->state_watch = 0;
    return G_SOURCE_REMOVE;
  }
  NMB_OBJECT_LOCK (pipeline);
  const NmbState target = NMB_STATE_TARGET (pipeline);
  NMB_OBJECT_UNLOCK (pipeline);
  if (ret != NMB_STATE_CHANGE_ASYNC || pending == NMB_STATE_VOID_PENDING || target != NMB_STATE_PLAYING) {
    record->state_watch = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

} // namespace

extern "C" gboolean bus_callback (NmbBus *, NmbMessage *message, gpointer data)
{
  auto *record = static_cast<BusRecord *> (data);
  switch (NMB_MESSAGE_TYPE (message)) {
    case NMB_MESSAGE_ERROR:
      dump_dot ("nmb-validate.error");
      [[fallthrough]];
    case NMB_MESSAGE_EOS:
      // A scenario attached to the pipeline ends the run with its stop once it has seen the end; one
      // that has nothing left to do will not.
      record->stream_ended = true;
      if (!attached_scenario (record->monitor))
        g_main_loop_quit (record->loop);
      else
        quit_when_scenario_is_over (record);
      break;
    case NMB_MESSAGE_ASYNC_DONE:
      // The pipeline prerolled again (after a flushing seek): the stream goes on.
      if (NMB_MESSAGE_SRC (message) == NMB_OBJECT (pipeline))
        record->stream_ended = false;
      break;
    case NMB_MESSAGE_WARNING: {
      GError *error = nullptr;
      gchar *debug = nullptr;
      nmb_message_parse_warning (message, &error, &debug);
      ErrorPtr owned_error (error);
      GCharPtr owned_debug (debug);
      dump_dot ("nmb-validate.warning");
      GCharPtr path (NMB_MESSAGE_SRC (message) ? nmb_object_get_path_string (NMB_MESSAGE_SRC (message)) : nullptr);
      nmb_validate_printf (nullptr, "WARNING: from element %s: %s\n", path ? path.get () : "(null)",
                           error ? error->message : "(null)");
      if (debug)
        nmb_validate_printf (nullptr, "Additional debug info:\n%s\n", debug);
      break;
    }
    case NMB_MESSAGE_BUFFERING:
      handle_buffering (message, record->monitor);
      break;
    case NMB_MESSAGE_STATE_CHANGED: {
      if (NMB_MESSAGE_SRC (message) != NMB_OBJECT (pipeline))
        break;
      NmbState old_state, new_state, pending;
      nmb_message_parse_state_changed (message, &old_state, &new_state, &pending);
      NMB_DEBUG ("State changed (old: %s, new: %s, pending: %s)", nmb_element_state_get_name (old_state),
                 nmb_element_state_get_name (new_state), nmb_element_state_get_name (pending));
      std::string name = std::string ("nmb-validate.") + nmb_element_state_get_name (old_state) + "_" +
                         nmb_element_state_get_name (new_state);
      dump_dot (name.c_str ());
      break;
    }
    case NMB_MESSAGE_LATENCY:
      if (pipeline && NMB_IS_BIN (pipeline))
        nmb_bin_recalculate_latency (NMB_BIN (pipeline));
      break;
    case NMB_MESSAGE_REQUEST_STATE: {
      NmbObject *src = NMB_MESSAGE_SRC (message);
      if (!src || !NMB_IS_VALIDATE_SCENARIO (src))
        break;
      NmbState state = NMB_STATE_VOID_PENDING;
      nmb_message_parse_request_state (message, &state);
      if (state == NMB_STATE_NULL) {
        nmb_validate_printf (src, "State change request NULL, quitting mainloop\n");
        g_main_loop_quit (record->loop);
      }
      break;
    }
    default:
      break;
  }
  return TRUE;
}

namespace {

bool starts_with_playbin (const gchar *arg)
{
  return g_ascii_strncasecmp (arg, "playbin", 7) == 0;
}

// Whether the pipeline holds a live source, one whose "is-live" is set.
bool is_live (NmbElement *pipeline)
{
  bool live = false;
  nmb::validate::IteratorPtr it (nmb_bin_iterate_recurse (NMB_BIN (pipeline)));
  GValue item = G_VALUE_INIT;
  while (!live && nmb_iterator_next (it.get (), &item) == NMB_ITERATOR_OK) {
    GObject *element = G_OBJECT (g_value_get_object (&item));
    GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (element), "is-live");
    if (pspec && pspec->value_type == G_TYPE_BOOLEAN && (pspec->flags & G_PARAM_READABLE)) {
      gboolean value = FALSE;
      g_object_get (element, "is-live", &value, nullptr);
      live = value;
    }
    g_value_unset (&item);
  }
  return live;
}

void print_help (GOptionContext *context, bool through_printf)
{
  GCharPtr help (g_option_context_get_help (context, TRUE, nullptr));
  if (through_printf)
    nmb_validate_printf (nullptr, "%s", help.get ());
  else
    g_print ("%s", help.get ());
}

// What the command line asked for.
struct Options {
  GCharPtr test_file, scenario, configs, media_info, verbosity, output_file;
  gboolean list_scenarios = FALSE, inspect_action_type = FALSE, print_issue_types = FALSE, use_fakesinks = FALSE;
};

// Initialises the framework and reads the tool's options out of @argc and @argv, which keep the
// rest; ends the process on a bare call (after the help) or an unreadable command line.
OptionContextPtr parse_options (int &argc, char **&argv, Options &o)
{
  gchar *test_file = nullptr, *scenario = nullptr, *configs = nullptr, *media_info = nullptr, *verbosity = nullptr,
        *output_file = nullptr;
  const GOptionEntry entries[] = {
      {"set-test-file", '\0', 0, G_OPTION_ARG_FILENAME, &test_file, "Let you set a all container testfile", nullptr},
      {"set-scenario", '\0', 0, G_OPTION_ARG_FILENAME, &scenario,
       "Let you set a scenario, it can be a full path to a scenario file or the name of the scenario (name of the "
       "file without the '.scenario' extension).",
       nullptr},
      {"list-scenarios", 'l', 0, G_OPTION_ARG_NONE, &o.list_scenarios, "List the available scenarios that can be run",
       nullptr},
      {"use-fakesinks", 'm', 0, G_OPTION_ARG_NONE, &o.use_fakesinks,
       "Use fakesinks when possible. This will have effect when using test files.", nullptr},
      {"verbosity", 'v', 0, G_OPTION_ARG_STRING, &verbosity,
       "Set overall verbosity as defined by NmbValidateVerbosityFlags as a string", nullptr},
      {"scenarios-defs-output-file", '\0', 0, G_OPTION_ARG_FILENAME, &output_file,
       "The output file to store scenarios details. Implies --list-scenarios", nullptr},
      {"inspect-action-type", 't', 0, G_OPTION_ARG_NONE, &o.inspect_action_type,
       "Inspect the available action types with which to write scenarios. Specify an action type if you want its "
       "full description. If no action type is given the full list of available ones gets printed.Note that "
       "passing \"all\" as action type name, makes it output the full documentation for all types.",
       nullptr},
      {"print-issue-types", '\0', 0, G_OPTION_ARG_NONE, &o.print_issue_types,
       "List all known issue types and their descriptions.", nullptr},
      {"set-media-info", '\0', 0, G_OPTION_ARG_FILENAME, &media_info,
       "Set a media_info XML file descriptor to share information about the media file that will be reproduced.",
       nullptr},
      {"set-configs", '\0', 0, G_OPTION_ARG_STRING, &configs,
       "Select a config scenario (one including 'is-config=true' in its description). Specify multiple ones using "
       "':' as separator. This option overrides the NMB_VALIDATE_SCENARIO environment variable.",
       nullptr},
      {nullptr, '\0', 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };

  OptionContextPtr context (g_option_context_new ("PIPELINE-DESCRIPTION"));
  g_option_context_add_main_entries (context.get (), entries, nullptr);
  g_option_context_set_summary (context.get (), kSummary);

  if (argc == 1) {
    print_help (context.get (), false);
    exit (1);
  }

  // The framework takes its own options out first, so the tool's parser sees only its own.
  nmb_init (&argc, &argv);
  GError *parse_error = nullptr;
  bool parsed = g_option_context_parse (context.get (), &argc, &argv, &parse_error);
  o.test_file.reset (test_file);
  o.scenario.reset (scenario);
  o.configs.reset (configs);
  o.media_info.reset (media_info);
  o.verbosity.reset (verbosity);
  o.output_file.reset (output_file);
  if (!parsed) {
    g_printerr ("Error initializing: %s\n", parse_error->message);
    g_error_free (parse_error);
    exit (1);
  }
  return context;
}

int real_main (int argc, char **argv);

// A test file names the arguments to run with: the tool runs again on them.
int run_test_file (const Options &o)
{
  if (o.scenario)
    nmb_validate_abort ("Can not specify scenario and testfile at the same time");
  NmbStructure *meta = nmb_validate_setup_test_file (o.test_file.get (), o.use_fakesinks);
  StrvPtr args (nmb_validate_utils_get_strv (meta, "args"));
  if (!args) {
    GCharPtr text (nmb_structure_to_string (meta));
    nmb_validate_abort ("No 'args' in .validatetest meta structure: %s", text.get ());
  }
  std::vector<char *> new_argv;
  new_argv.push_back (const_cast<char *> (kProgramName));
  for (gchar **a = args.get (); *a; ++a)
    new_argv.push_back (*a);
  new_argv.push_back (nullptr);
  return real_main (static_cast<int> (new_argv.size () - 1), new_argv.data ());
}

// The scenario and the config scenarios reach the library through its environment variable.
void set_scenario_variable (const Options &o)
{
  if (o.scenario) {
    std::string value = o.scenario.get ();
    if (o.configs)
      value = value + ":" + o.configs.get ();
    g_setenv ("NMB_VALIDATE_SCENARIO", value.c_str (), TRUE);
  } else if (o.configs) {
    g_setenv ("NMB_VALIDATE_SCENARIO", o.configs.get (), TRUE);
  }
}

// The options that list or print something instead of running a pipeline: their exit status.
std::optional<int> answer_query (const Options &o, int argc, char **argv)
{
  if (o.list_scenarios || o.output_file) {
    // The listing answers 1 when a named scenario file does not parse, 0 otherwise.
    return nmb_validate_list_scenarios (argv + 1, argc - 1, o.output_file.get ()) ? 1 : 0;
  }
  if (o.inspect_action_type) {
    nmb_validate_launcher_register_set_subtitle ();
    if (nmb_validate_print_action_types (const_cast<const gchar **> (argv + 1), argc - 1))
      return 0;
    NMB_ERROR ("Could not print all wanted types");
    return -1;
  }
  if (o.print_issue_types) {
    nmb_validate_print_issues ();
    return 0;
  }
  return std::nullopt;
}

// Makes the global `pipeline` (a pipeline, wrapping a lone element) from the description in the
// arguments; false when the description has an error, with the missing-plugin case a skip.
bool make_pipeline (int argc, char **argv)
{
  GError *error = nullptr;
  if (argc == 2) {
    nmb_validate_printf (nullptr, "**-> Pipeline: '%s'**\n",
                         nmb::validate::launch_line_without_secrets (argv[1]).c_str ());
    pipeline = nmb_parse_launch (argv[1], &error);
  } else {
    pipeline = nmb_parse_launchv (const_cast<const gchar **> (argv + 1), &error);
  }
  if (!pipeline) {
    nmb_validate_printf (nullptr, "Failed to create pipeline: %s\n", error ? error->message : "unknown reason");
    exit (1);
  }
  if (error) {
    if (g_error_matches (error, NMB_PARSE_ERROR, NMB_PARSE_ERROR_NO_SUCH_ELEMENT) &&
        !nmb_validate_fail_on_missing_plugin ())
      nmb_validate_skip_test ("missing plugin: %s", error->message);
    g_printerr ("Erroneous pipeline: %s\n", error->message ? error->message : "unknown reason");
    g_error_free (error);
    nmb_object_unref (nmb_object_ref_sink (pipeline));
    pipeline = nullptr;
    return false;
  }
  nmb_object_ref_sink (pipeline);

  if (!NMB_IS_PIPELINE (pipeline)) {
    NmbElement *wrapper = nmb_pipeline_new ("");
    nmb_object_ref_sink (wrapper);
    nmb_bin_add (NMB_BIN (wrapper), pipeline);
    nmb_object_unref (pipeline);
    pipeline = wrapper;
  }
  nmb_pipeline_set_auto_flush_bus (NMB_PIPELINE (pipeline), FALSE);
  return true;
}

// The monitor of the whole pipeline, with the verbosity and the media-info file asked for.
NmbValidateMonitor *attach_monitor (NmbValidateRunner *runner, const Options &o)
{
  NmbValidateMonitor *monitor = nmb_validate_monitor_factory_create (NMB_OBJECT (pipeline), runner, nullptr);
  if (o.verbosity)
    nmb_util_set_object_arg (G_OBJECT (monitor), "verbosity", o.verbosity.get ());
  nmb_validate_reporter_set_handle_g_logs (NMB_VALIDATE_REPORTER (monitor));

  if (o.media_info) {
    GError *media_error = nullptr;
    NmbValidateMediaDescriptorParser *parser =
        nmb_validate_media_descriptor_parser_new (runner, o.media_info.get (), &media_error);
    if (!parser) {
      NMB_ERROR ("Could not use %s as a media-info file (error: %s)", o.media_info.get (),
                 media_error && media_error->message ? media_error->message : "Unknown error");
      if (media_error)
        g_error_free (media_error);
      exit (1);
    }
    nmb_validate_monitor_set_media_descriptor (monitor, NMB_VALIDATE_MEDIA_DESCRIPTOR (parser));
    g_object_unref (parser);
  }
  return monitor;
}

// Sets the pipeline to PLAYING unless the scenario does it; false when that failed at once.
bool start_pipeline (NmbValidateMonitor *monitor, BusRecord &record)
{
  nmb_validate_printf (nullptr, "**-> Starting pipeline**\n");
  gboolean handles_states = FALSE;
  g_object_get (monitor, "handles-states", &handles_states, nullptr);
  if (handles_states) {
    nmb_validate_printf (nullptr, "**-> Letting scenario handle set state**\n");
    return true;
  }
  NmbStateChangeReturn ret = nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  if (ret == NMB_STATE_CHANGE_FAILURE) {
    nmb_validate_printf (nullptr, "Pipeline failed to go to PLAYING state\n");
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    result = -1;
    return false;
  }
  // A live pipeline still answers ASYNC on its way to PLAYING (its sinks wait for a first
  // buffer): its sources tell that it is live.
  if (ret == NMB_STATE_CHANGE_ASYNC && is_live (pipeline))
    ret = NMB_STATE_CHANGE_NO_PREROLL;
  if (ret == NMB_STATE_CHANGE_ASYNC) {
    nmb_validate_printf (nullptr, "Prerolling...\r");
    record.state_watch = g_timeout_add (kStateWatchIntervalMs, watch_state_change_cb, &record);
  } else if (ret == NMB_STATE_CHANGE_NO_PREROLL)
    nmb_validate_printf (nullptr, "Pipeline is live.\n");
  nmb_validate_printf (nullptr, "**-> Pipeline started**\n");
  return true;
}

// Plays the pipeline under @monitor until the run is over, then takes the pipeline down.
void play (NmbValidateMonitor *monitor)
{
  main_loop = g_main_loop_new (nullptr, FALSE);
  BusRecord record{main_loop, monitor};
  NmbBus *bus = nmb_pipeline_get_bus (NMB_PIPELINE (pipeline));
  nmb_bus_add_signal_watch (bus);
  gulong handler = g_signal_connect (bus, "message", G_CALLBACK (bus_callback), &record);
  NmbValidateScenario *scenario_attached = attached_scenario (monitor);
  gulong done_handler =
      scenario_attached ? g_signal_connect (scenario_attached, "done", G_CALLBACK (scenario_done_cb), &record) : 0;

  if (start_pipeline (monitor, record)) {
    g_main_loop_run (main_loop);
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_element_get_state (pipeline, nullptr, nullptr, NMB_CLOCK_TIME_NONE);
    nmb_bus_set_flushing (bus, TRUE);
  }
  if (done_handler)
    g_signal_handler_disconnect (scenario_attached, done_handler);
  // Nothing may look at the run once it is over (the record goes with this frame).
  for (guint source : {record.state_watch, record.over_check})
    if (source)
      g_source_remove (source);
  g_signal_handler_disconnect (bus, handler);
  nmb_bus_remove_signal_watch (bus);
  nmb_object_unref (bus);
}

// Runs the pipeline of the arguments under the library's monitors: the process's exit status.
int run_pipeline (const Options &o, int argc, char **argv)
{
  NmbValidateRunner *runner = nmb_validate_runner_new ();
  if (!runner) {
    g_printerr ("Failed to setup Validate Runner\n");
    exit (1);
  }
  if (!make_pipeline (argc, argv)) {
    g_object_unref (runner);
    return 1;
  }
  nmb_validate_spin_on_fault_signals ();
  for (int i = 1; i < argc; ++i) {
    if (starts_with_playbin (argv[i])) {
      nmb_validate_launcher_register_set_subtitle ();
      break;
    }
  }

  NmbValidateMonitor *monitor = attach_monitor (runner, o);
  play (monitor);

  // Also after a failed start: what the monitors found on the way is what explains it.
  int code = nmb_validate_runner_exit (runner, TRUE);
  if (result == 0) {
    result = code;
    if (code != 0)
      nmb_validate_printf (nullptr, "Returning %d as errors were found\n", code);
  }

  g_main_loop_unref (main_loop);
  main_loop = nullptr;
  nmb_object_unref (pipeline);
  pipeline = nullptr;
  g_object_unref (runner);
  nmb_validate_reporter_purge_reports (NMB_VALIDATE_REPORTER (monitor));
  g_object_unref (monitor);
  nmb_validate_printf (nullptr, "\n=======> Test %s (Return value: %i)\n\n", result ? "FAILED" : "PASSED", result);
  nmb_validate_deinit ();
  nmb_deinit ();
  return result;
}

int real_main (int argc, char **argv)
{
  setlocale (LC_ALL, "");
  g_set_prgname (kProgramName);
  Options options;
  OptionContextPtr context = parse_options (argc, argv, options);
  nmb_validate_init_debug ();
  if (!nmb_validate_launcher_debug)
    NMB_DEBUG_CATEGORY_INIT (nmb_validate_launcher_debug, "validate-launcher", 0, "Validate launcher");

  if (options.test_file)
    return run_test_file (options);
  set_scenario_variable (options);
  nmb_validate_init ();
  if (std::optional<int> status = answer_query (options, argc, argv))
    return *status;
  if (argc == 1) {
    print_help (context.get (), true);
    exit (1);
  }
  return run_pipeline (options, argc, argv);
}

} // namespace

int main (int argc, char **argv)
{
  return real_main (argc, argv);
}
