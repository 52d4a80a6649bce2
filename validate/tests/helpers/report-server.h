// The report-server peer script started for one test: it listens on a free port of 127.0.0.1 and,
// once the library closed the link, gives one line per received frame ("N:key=value|...").
// Started with posix_spawn and read with plain reads: no GLib worker thread takes part, so the
// thread checker sees every step.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

class ReportServerPeer {
public:
  ReportServerPeer ()
  {
    int fds[2];
    if (pipe2 (fds, O_CLOEXEC) != 0) {
      ADD_FAILURE () << "pipe2 failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, fds[1], STDOUT_FILENO);
    char python[] = "/usr/bin/python3";
    char script[] = NMB_VALIDATE_TEST_SCRIPTS_DIR "/report_server.py";
    char *argv[] = {python, script, nullptr};
    const int rc = posix_spawn (&pid_, python, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy (&actions);
    close (fds[1]);
    if (rc != 0) {
      ADD_FAILURE () << "could not start the report server: " << strerror (rc);
      close (fds[0]);
      pid_ = -1;
      return;
    }
    out_ = fdopen (fds[0], "r");
    std::string line;
    port_ = read_line (line) ? atoi (line.c_str ()) : 0;
  }
  ~ReportServerPeer ()
  {
    if (out_)
      fclose (out_);
    if (pid_ > 0) {
      kill (pid_, SIGKILL);
      waitpid (pid_, nullptr, 0);
    }
  }
  ReportServerPeer (const ReportServerPeer &) = delete;
  ReportServerPeer &operator= (const ReportServerPeer &) = delete;

  int port () const { return port_; }
  std::string address () const { return "tcp://127.0.0.1:" + std::to_string (port_); }

  // Every frame line as the script wrote it ("N:key=value|..."), once the library closed the link.
  std::vector<std::string> lines ()
  {
    std::vector<std::string> out;
    std::string line;
    while (read_line (line))
      out.push_back (line);
    if (pid_ > 0) {
      waitpid (pid_, nullptr, 0);
      pid_ = -1;
    }
    return out;
  }

  // The members of every frame ("key=value|..."), once the library closed the link.
  std::vector<std::string> frames ()
  {
    std::vector<std::string> out;
    for (const std::string &line : lines ())
      out.push_back (line.substr (line.find (':') + 1));
    return out;
  }

private:
  bool read_line (std::string &line)
  {
    line.clear ();
    if (!out_)
      return false;
    int c;
    while ((c = fgetc (out_)) != EOF && c != '\n')
      line.push_back (static_cast<char> (c));
    return c != EOF || !line.empty ();
  }

  pid_t pid_ = -1;
  FILE *out_ = nullptr;
  int port_ = 0;
};
