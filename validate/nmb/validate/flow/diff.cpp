#include "nmb/validate/flow/diff.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <nmb/validate/utils.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "nmb/validate/base/private.h"

namespace {

/* Runs @argv and gives its standard output, which must be UTF-8 text; FALSE with @error when it
 * cannot be run or read. Waits for the child in this thread: no helper thread is started. */
bool run_for_output (const gchar *const *argv, std::string *output, GError **error)
{
  gchar *out = nullptr;
  if (!g_spawn_sync (nullptr, const_cast<gchar **> (argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                     nullptr, nullptr, error))
    return false;
  bool ok = g_utf8_validate (out, -1, nullptr);
  if (ok)
    *output = out;
  else
    g_set_error_literal (error, G_CONVERT_ERROR, G_CONVERT_ERROR_ILLEGAL_SEQUENCE, "Invalid UTF-8 in the output");
  g_free (out);
  return ok;
}

/* Passes the diff through "bat" for colours; the temporary file is left for the reader. */
bool colourise_with_bat (std::string *text, bool colored)
{
  // Without the viewer there is nothing to hand the file to: leave no stray file behind.
  gchar *bat = g_find_program_in_path ("bat");
  if (!bat) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Could not use bat: %s", "no \"bat\" program in the search path");
    return false;
  }
  g_free (bat);

  GError *error = nullptr;
  gchar *tmp_path = nullptr;
  gint fd = g_file_open_tmp ("XXXXXX.diff", &tmp_path, &error);
  bool ok = false;
  if (fd >= 0) {
    close (fd);
    if (g_file_set_contents (tmp_path, text->data (), static_cast<gssize> (text->size ()), &error)) {
      const gchar *argv[] = {"bat",    "-l",   "diff", "--paging", "never", "--color", colored ? "always" : "never",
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

} // namespace

void nmb::validate::flow_show_diff (const gchar *expectations_path, const gchar *actual_path)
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
