// What the curl element tests share: framework start-up with the curl plug-in on the plug-in path,
// running a pipeline or a harness to its end and collecting the errors it posts, and the check
// that no password given to an element ever reaches the debug log.
#pragma once

#include <nmb/bus.h>
#include <nmb/check/harness.h>
#include <nmb/element.h>

#include <string>
#include <vector>

namespace curltest {

/* nmb_init with the curl plug-in's build folder on the plug-in path and no proxy from the
 * environment; once per process. */
void init_framework ();

struct BusError {
  std::string domain, message, debug, details, source;
  int code = 0;
  std::string text () const { return message + " (" + debug + ") " + details; }
};

struct RunResult {
  bool eos = false;
  bool timed_out = false;
  std::vector<BusError> errors;
};

/* Sets the pipeline PLAYING, waits (at most `seconds`) for EOS or an error, then sets it NULL. */
RunResult run_to_end (NmbElement *pipeline, double seconds = 60.0);
/* Parses and runs a launch description. */
RunResult run_launch (const std::string &description, double seconds = 60.0);

/* Files to push through a sink: each name is set as "file-name" before its buffers. */
struct FileToSend {
  std::string name;
  std::vector<std::string> buffers;
};
struct SendResult {
  NmbFlowReturn last_flow = NMB_FLOW_OK; /* of the last push that was made */
  bool eos_handled = false;
  std::vector<BusError> errors;
};
/* Drives the element (which takes its remaining properties from the caller) with a harness:
 * sends the caps when given, pushes every file's buffers, then EOS, and stops it. Pushing stops
 * at the first failure. */
SendResult send_files (NmbElement *sink, const std::vector<FileToSend> &files, const char *caps = nullptr);

/* What an error message carries. */
BusError bus_error (NmbMessage *msg);

/* The error messages waiting on a bus (taken off it). */
std::vector<BusError> take_errors (NmbBus *bus);
std::vector<BusError> take_errors (NmbHarness *h);

/* A buffer holding a copy of data. */
NmbBuffer *make_buffer (const std::string &data);

/* Some bytes that do not repeat in short periods (every byte value occurs). */
std::string test_bytes (size_t size, unsigned seed);

/* Sends the debug log to the capture (from the first call on) and sets the given thresholds
 * ("category:level,..."). */
void capture_debug_log (const char *thresholds);

/* Texts that must never reach the log; a program with secret_log_check.cpp fails at its end when
 * one shows up in its whole log. register_credentials adds the password together with the
 * encodings that carry it in protocols (base64 of it, of "user:password" and of
 * "\0user\0password"). */
void register_secret (const std::string &secret);
void register_credentials (const std::string &user, const std::string &password);
std::vector<std::string> registered_secrets ();

/* The debug log captured since `mark` (a value returned by an earlier call, 0: from the start);
 * *mark moves to the end. */
std::string captured_log (size_t *mark);

/* The debug log written while the object lives, with the curl elements' categories at their
 * highest level. */
class LogCapture {
public:
  LogCapture ()
  {
    capture_debug_log ("curl*:9");
    captured_log (&mark_);
  }
  std::string text () const
  {
    size_t mark = mark_;
    return captured_log (&mark);
  }

private:
  size_t mark_ = 0;
};

} // namespace curltest
