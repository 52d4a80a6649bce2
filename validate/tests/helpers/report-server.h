// The report-server peer script started for one test: it listens on a free port of 127.0.0.1 and,
// once the library closed the link, gives one line per received frame ("N:key=value|...").
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

class ReportServerPeer {
public:
  ReportServerPeer ()
  {
    GError *error = nullptr;
    process_ = g_subprocess_new (G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "/usr/bin/python3",
                                 NMB_VALIDATE_TEST_SCRIPTS_DIR "/report_server.py", nullptr);
    if (!process_) {
      ADD_FAILURE () << error->message;
      g_error_free (error);
      return;
    }
    stdout_ = g_data_input_stream_new (g_subprocess_get_stdout_pipe (process_));
    gchar *line = g_data_input_stream_read_line (stdout_, nullptr, nullptr, nullptr);
    port_ = line ? atoi (line) : 0;
    g_free (line);
  }
  ~ReportServerPeer ()
  {
    if (stdout_)
      g_object_unref (stdout_);
    if (process_) {
      g_subprocess_force_exit (process_);
      g_object_unref (process_);
    }
  }
  ReportServerPeer (const ReportServerPeer &) = delete;
  ReportServerPeer &operator= (const ReportServerPeer &) = delete;

  std::string address () const { return "tcp://127.0.0.1:" + std::to_string (port_); }

  // The members of every frame ("key=value|..."), once the library closed the link.
  std::vector<std::string> frames ()
  {
    std::vector<std::string> lines;
    if (!stdout_)
      return lines;
    while (gchar *line = g_data_input_stream_read_line (stdout_, nullptr, nullptr, nullptr)) {
      std::string text (line);
      g_free (line);
      lines.push_back (text.substr (text.find (':') + 1));
    }
    g_subprocess_wait (process_, nullptr, nullptr);
    return lines;
  }

private:
  GSubprocess *process_ = nullptr;
  GDataInputStream *stdout_ = nullptr;
  int port_ = 0;
};
