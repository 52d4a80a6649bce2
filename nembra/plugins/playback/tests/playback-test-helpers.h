// Small helpers the playback tests share.
#pragma once

#include <nmb/message.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <string>

namespace playback_test {

/* "<message> / <debug>" of an ERROR message. */
inline std::string error_text (NmbMessage *msg)
{
  GError *err = nullptr;
  gchar *debug = nullptr;
  nmb_message_parse_error (msg, &err, &debug);
  std::string out = std::string (err ? err->message : "") + " / " + (debug ? debug : "");
  g_clear_error (&err);
  g_free (debug);
  return out;
}

/* Removes a folder of test media and the files in it. */
inline void remove_media_dir (const std::string &dir)
{
  if (GDir *d = g_dir_open (dir.c_str (), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name (d))
      g_remove ((dir + "/" + name).c_str ());
    g_dir_close (d);
  }
  g_rmdir (dir.c_str ());
}

} // namespace playback_test
