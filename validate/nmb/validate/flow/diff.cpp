#include "nmb/validate/flow/diff.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <nmb/validate/utils.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "nmb/validate/private.h"

namespace {

/* Runs @argv and gives its standard output; FALSE with @error when it cannot be run or read. */
bool run_for_output (const gchar *const *argv, std::string *output, GError **error)
{
  GSubprocess *process = g_subprocess_newv (argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, error);
  if (!process)
    return false;
  gchar *out = nullptr;
  bool ok = g_subprocess_communicate_utf8 (process, nullptr, nullptr, &out, nullptr, error);
  if (ok)
    *output = out ? out : "";
  g_free (out);
  g_object_unref (process);
  return ok;
}

/* Passes the diff through "bat" for colours; the temporary file is left for the reader. */
bool colourise_with_bat (std::string *text, bool colored)
{
  GError *error = nullptr;
  gchar *tmp_path = nullptr;
  gint fd = g_file_open_tmp ("XXXXXX.diff", &tmp_path, &error);
  bool ok = false;
  if (fd >= 0) {
    close (fd);
    if (g_file_set_contents (tmp_path, text->data (), static_cast<gssize> (text->size ()), &error)) {
      const gchar *argv[] = {"bat", "-l", "diff", "--paging", "never", "--color", colored ? "always" : "never",
                             tmp_path, nullptr};
      std::string output;
      if (run_for_output (argv, &output, &error)) {
        *text = std::move (output);
        ok = true;
      }
    }
  }
  if (!ok)
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Could not use bat: %s", error ? error->message : "unknown error");
  g_clear_error (&error);
  g_free (tmp_path);
  return ok;
}

}  // namespace

extern "C" void validate_flow_show_diff (const gchar *expectations_path, const gchar *actual_path)
{
  const gchar *argv[] = {"diff", "-u", "--", expectations_path, actual_path, nullptr};
  std::string text;
  GError *error = nullptr;
  if (!run_for_output (argv, &text, &error)) {
    fprintf (stderr, "Cannot show more details, failed to run diff: %s", error ? error->message : "unknown error");
    g_clear_error (&error);
    return;
  }

  bool colored = nmb_validate_has_colored_output ();
  if (!colourise_with_bat (&text, colored))
    colored = false;

  if (colored)
    fprintf (stderr, "%s%s%s\n", "", text.c_str (), "");
  else
    fprintf (stderr, "%s%s%s\n", "``` diff\n", text.c_str (), "\n```");
}
