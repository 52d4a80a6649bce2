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

/* nmb_init with the curl plug-in's build folder on the plug-in path; once per process. */
void init_framework ();

struct BusError {
  std::string domain, message, debug, details;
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

/* The error messages waiting on a bus (taken off it). */
std::vector<BusError> take_errors (NmbBus *bus);
std::vector<BusError> take_errors (NmbHarness *h);

/* A buffer holding a copy of data. */
NmbBuffer *make_buffer (const std::string &data);

/* Some bytes that do not repeat in short periods (every byte value occurs). */
std::string test_bytes (size_t size, unsigned seed);

/* The log check: every log line of the process is kept at the highest level, and at the end the
 * program fails when one of these texts shows up in them. register_credentials adds the
 * password together with the encodings that carry it in protocols (base64 of it, of
 * "user:password" and of "\0user\0password"). */
void register_secret (const std::string &secret);
void register_credentials (const std::string &user, const std::string &password);

/* The debug log captured since `mark` (a value returned by an earlier call, 0: from the start);
 * *mark moves to the end. */
std::string captured_log (size_t *mark);

} // namespace curltest
