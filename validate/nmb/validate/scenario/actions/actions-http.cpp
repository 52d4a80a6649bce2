/* The HTTP actions: starting a local HTTP server program for a scenario, and sending it
 * requests. */
#include <climits>
#include <cstdarg>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "nmb/validate/scenario/actions/builtin-actions-private.h"
#include "nmb/validate/scenario/child-process.h"
#include "nmb/validate/scenario/http-client.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/reporter.h"
#include "nmb/validate/scenario/scenario-private.h"

using nmb::validate::ErrorPtr;
using nmb::validate::GCharPtr;
using nmb::validate::ObjectPtr;

namespace {

constexpr const char kServerPathVariable[] = "NMB_VALIDATE_LAUNCHER_HTTP_SERVER_PATH";
constexpr std::string_view kPortPrefix = "PORT: ";
constexpr const char kPortVariable[] = "http_server_port";
/* How long a server may take to tell its port when the action sets no "timeout". */
constexpr guint kStartBoundMs = 30000;

G_GNUC_PRINTF (3, 4)
NmbValidateActionReturn report_failure (NmbValidateScenario *scenario, NmbValidateAction *action, const char *format,
                                        ...)
{
  va_list args;
  va_start (args, format);
  GCharPtr text (g_strdup_vprintf (format, args));
  va_end (args);
  // Texts from servers and scenario files may hold '%': they go in as an argument.
  nmb_validate_report_action (NMB_VALIDATE_REPORTER (scenario), action,
                              NMB_VALIDATE_ISSUE_ID ("scenario::execution-error"), "%s", text.get ());
  return NMB_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
}

/* The port of a "PORT: <decimal>" line; anything may follow the number. */
bool parse_port_line (std::string_view line, int *port)
{
  if (line.substr (0, kPortPrefix.size ()) != kPortPrefix)
    return false;
  line.remove_prefix (kPortPrefix.size ());
  long long value = 0;
  std::size_t digits = 0;
  for (; digits < line.size () && g_ascii_isdigit (line[digits]); ++digits) {
    value = value * 10 + (line[digits] - '0');
    if (value > INT_MAX)
      return false;
  }
  if (digits == 0)
    return false;
  *port = static_cast<int> (value);
  return true;
}

/* The first line a server writes on its standard output, read for at most @bound_ms. */
struct FirstLine {
  bool read = false;
  /* The line when read, else why not. */
  std::string text;
};

struct LineRead {
  bool done = false;
  gchar *line = nullptr;
  gsize length = 0;
  GError *error = nullptr;
};

void line_read (GObject *source, GAsyncResult *result, gpointer data)
{
  auto *r = static_cast<LineRead *> (data);
  r->line = g_data_input_stream_read_line_finish (G_DATA_INPUT_STREAM (source), result, &r->length, &r->error);
  r->done = true;
}

FirstLine read_first_line (GInputStream *output, guint bound_ms)
{
  // The pipe stays open afterwards: the server goes on writing to it.
  ObjectPtr<GDataInputStream> lines (g_data_input_stream_new (output));
  g_filter_input_stream_set_close_base_stream (G_FILTER_INPUT_STREAM (lines.get ()), FALSE);

  GMainContext *context = g_main_context_new ();
  g_main_context_push_thread_default (context);
  GCancellable *cancellable = g_cancellable_new ();
  LineRead r;
  g_data_input_stream_read_line_async (lines.get (), G_PRIORITY_DEFAULT, cancellable, line_read, &r);
  const bool expired = !nmb::validate::iterate_until (context, r.done, bound_ms);
  if (expired) {
    g_cancellable_cancel (cancellable);
    while (!r.done)
      g_main_context_iteration (context, TRUE);
  }
  g_main_context_pop_thread_default (context);
  g_main_context_unref (context);
  g_object_unref (cancellable);

  FirstLine first;
  ErrorPtr error (r.error);
  if (r.line) {
    first.read = true;
    first.text.assign (r.line, r.length);
    g_free (r.line);
  } else if (expired) {
    first.text = nmb::validate::format ("no line within %u ms", bound_ms);
  } else if (error) {
    first.text = error->message;
  } else {
    // A server that ends its output without any line cannot tell its port either.
    first.text = "the server closed its output without writing a line";
  }
  return first;
}

/* "http_server_port" for a scenario's first server, then the first free "http_server_port_N". */
std::string next_port_variable (const NmbStructure *vars)
{
  if (!nmb_structure_has_field (vars, kPortVariable))
    return kPortVariable;
  for (int i = 1;; ++i) {
    std::string name = std::string (kPortVariable) + "_" + std::to_string (i);
    if (!nmb_structure_has_field (vars, name.c_str ()))
      return name;
  }
}

} // namespace

NmbValidateActionReturn nmb::validate::execute_http_request (NmbValidateScenario *scenario, NmbValidateAction *action)
{
  GError *error = nullptr;
  if (run_http_request (action->structure, &error))
    return NMB_VALIDATE_EXECUTE_ACTION_OK;
  ErrorPtr owned (error);
  return report_failure (scenario, action, "Failed to execute HTTP request: %s",
                         error && error->message ? error->message : "Unknown error");
}

NmbValidateActionReturn nmb::validate::execute_start_http_server (NmbValidateScenario *scenario,
                                                                  NmbValidateAction *action)
{
  const gchar *program = g_getenv (kServerPathVariable);
  if (!program)
    return report_failure (scenario, action, "%s not set", kServerPathVariable);
  if (!g_file_test (program, G_FILE_TEST_IS_REGULAR))
    return report_failure (scenario, action, "HTTP server script not found at: %s", program);

  const gchar *folder = nmb_structure_get_string (action->structure, "working-directory");
  if (!folder)
    return report_failure (scenario, action, "working-directory not specified");
  if (!g_file_test (folder, G_FILE_TEST_IS_DIR))
    return report_failure (scenario, action, "working-directory '%s' doesn't exist", folder);

  gboolean no_pipe = FALSE;
  nmb_structure_get_boolean (action->structure, "no-pipe", &no_pipe);

  // The port line comes on standard output, so that is always piped.
  auto flags = static_cast<GSubprocessFlags> (G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                              (no_pipe ? G_SUBPROCESS_FLAGS_NONE : G_SUBPROCESS_FLAGS_STDERR_PIPE));
  ObjectPtr<GSubprocessLauncher> launcher (g_subprocess_launcher_new (flags));
  g_subprocess_launcher_set_cwd (launcher.get (), folder);
  nmb::validate::child_launcher_prepare (launcher.get ());
  const gchar *argv[] = {program, "0", nullptr};
  GError *error = nullptr;
  ObjectPtr<GSubprocess> process (g_subprocess_launcher_spawnv (launcher.get (), argv, &error));
  if (!process) {
    ErrorPtr owned (error);
    return report_failure (scenario, action, "Failed to start HTTP server: %s", error->message);
  }
  // Its standard error is read and dropped from the start, so that a server that talks there
  // before it tells its port does not block on a full pipe.
  if (GInputStream *errors = g_subprocess_get_stderr_pipe (process.get ()))
    nmb::validate::child_process_drain (process.get (), errors);

  // A server that cannot tell its port is of no use: it is not left running.
  FirstLine first = read_first_line (g_subprocess_get_stdout_pipe (process.get ()),
                                     nmb::validate::action_time_bound_ms (action, kStartBoundMs));
  if (!first.read) {
    nmb::validate::child_process_end (process.get ());
    return report_failure (scenario, action, "Failed to read server output: %s", first.text.c_str ());
  }

  int port = 0;
  if (!parse_port_line (first.text, &port)) {
    nmb::validate::child_process_end (process.get ());
    return report_failure (scenario, action, "Failed to parse port number from server output: %s", first.text.c_str ());
  }

  // What the server writes from now on is dropped too.
  nmb::validate::child_process_drain (process.get (), g_subprocess_get_stdout_pipe (process.get ()));

  NmbValidateScenarioPrivate *priv = scenario->priv;
  if (!priv->http_servers)
    priv->http_servers = g_ptr_array_new_with_free_func (g_object_unref);
  g_object_set_data (G_OBJECT (process.get ()), "nmb-validate-http-server-port", GINT_TO_POINTER (port));
  g_ptr_array_add (priv->http_servers, process.release ());

  const std::string variable = next_port_variable (priv->vars);
  nmb_structure_set (priv->vars, variable.c_str (), G_TYPE_INT, port, nullptr);
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}
