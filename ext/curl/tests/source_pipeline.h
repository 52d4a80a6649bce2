// Pipelines of the HTTP source under test: built from a launch line, their fakesinks' bytes
// collected, played until the end of the stream or an error with a bounded wait, and the
// messages that matter kept for the checks.
#pragma once

#include "curl_test_support.h"

#include <nmb/nmb.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace curltest {

// What one fakesink received.
struct Received {
  std::string bytes;
  std::vector<guint64> offsets;
  std::vector<gsize> sizes;
  std::vector<bool> discont;
};

struct Outcome {
  bool eos = false;
  bool timed_out = false;
  std::vector<BusError> errors;
  // Text of every "http-headers" element message, in order.
  std::vector<std::string> headers;
  int duration_changes = 0;
};

class Pipeline {
public:
  // Every fakesink of the description gets its bytes collected (give them names).
  explicit Pipeline (const std::string &description);
  ~Pipeline ();
  Pipeline (const Pipeline &) = delete;
  Pipeline &operator= (const Pipeline &) = delete;

  bool ok () const { return pipeline_ != nullptr; }
  NmbElement *get () const { return pipeline_; }
  // A child by name (the pipeline keeps the reference).
  NmbElement *element (const std::string &name) const;
  NmbStateChangeReturn set_state (NmbState state) const;

  // Plays (when not yet playing) and reads the bus until EOS or an error, at most timeout_s.
  Outcome play_to_end (int timeout_s = 60);
  // Reads the bus for the messages so far without waiting.
  Outcome drain_bus ();
  Received received (const std::string &sink);
  // Forgets what the sink received so far.
  void clear (const std::string &sink);
  // Waits (at most timeout_ms) until the sink holds at least `bytes` bytes.
  bool wait_for_bytes (const std::string &sink, std::size_t bytes, int timeout_ms = 20000);

private:
  void take (NmbMessage *message, Outcome &outcome);
  static void on_handoff (NmbElement *sink, NmbBuffer *buffer, NmbPad *pad, gpointer data);

  NmbElement *pipeline_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, Received> received_;
};

} // namespace curltest
