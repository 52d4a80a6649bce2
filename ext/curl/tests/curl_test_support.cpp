/*
 * Runs an element or a pipeline to its end and turns the error messages on its bus into plain
 * structs, beside a process-wide capture of the debug log. run_launch builds a pipeline for
 * run_to_end, while send_files drives a single sink through a harness; both set the NULL state
 * before draining the bus with take_errors. The capture keeps the log text and the registered
 * secrets behind one mutex, and readers move through the text with a mark. init_framework has to
 * run before the framework is used.
 */
#include "curl_test_support.h"

#include <nmb/buffer.h>
#include <nmb/debug.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/parse-launch.h>
#include <nmb/structure.h>

#include <gtest/gtest.h>

#include <mutex>
#include <random>

namespace curltest {

namespace {

// The lock guards both text and secrets, since log lines can arrive from streaming threads while a
// test reads or registers.
struct CapturedLog {
  std::mutex lock;
  std::string text;
  std::vector<std::string> secrets;
};

// Allocated once and not deleted, so a thread that still logs while static objects are destroyed
// finds a live capture.
CapturedLog &capture ()
{
  static CapturedLog *c = new CapturedLog ();
  return *c;
}

void capture_log (NmbDebugCategory *, NmbDebugLevel, const gchar *, const gchar *, gint, gpointer,
                  NmbDebugMessage *message, gpointer)
{
  const gchar *text = nmb_debug_message_get (message);
  CapturedLog &c = capture ();
  std::lock_guard guard (c.lock);
  // The stamp is in milliseconds and wraps every 1000 s: 1234567890 us gives 1234567 ms, written
  // as 234567.
  c.text.append (std::to_string (g_get_monotonic_time () / 1000 % 1000000)).append (" ");
  c.text.append (text ? text : "").push_back ('\n');
}

// The size is passed explicitly, so text with embedded NUL bytes is encoded whole.
std::string base64 (const std::string &s)
{
  gchar *b = g_base64_encode (reinterpret_cast<const guchar *> (s.data ()), s.size ());
  std::string out (b);
  g_free (b);
  return out;
}

} // namespace

// Copies everything into strings, so the result outlives the message. The error and the debug text
// are freed here; of the details, only the string made from them is.
BusError bus_error (NmbMessage *msg)
{
  BusError e;
  GError *gerror = nullptr;
  gchar *debug = nullptr;
  nmb_message_parse_error (msg, &gerror, &debug);
  if (gerror) {
    e.domain = g_quark_to_string (gerror->domain);
    e.code = gerror->code;
    e.message = gerror->message;
  }
  e.debug = debug ? debug : "";
  const NmbStructure *details = nullptr;
  nmb_message_parse_error_details (msg, &details);
  if (details) {
    gchar *s = nmb_structure_to_string (details);
    e.details = s;
    g_free (s);
  }
  if (NMB_MESSAGE_SRC (msg))
    e.source = NMB_OBJECT_NAME (NMB_MESSAGE_SRC (msg));
  g_clear_error (&gerror);
  g_free (debug);
  return e;
}

void init_framework ()
{
  static std::once_flag once;
  // The environment is changed before nmb_init, so the framework starts with the plug-in path in
  // place and libcurl finds no proxy variables later.
  std::call_once (once, [] {
    for (const char *name : {"http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"})
      g_unsetenv (name);
    g_setenv ("NMB_PLUGIN_PATH", NMB_CURL_PLUGIN_DIR, TRUE);
    nmb_init (nullptr, nullptr);
  });
}

RunResult run_to_end (NmbElement *pipeline, double seconds)
{
  RunResult r;
  NmbBus *bus = nmb_element_get_bus (pipeline);
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  const gint64 end = g_get_monotonic_time () + (gint64)(seconds * G_USEC_PER_SEC);
  for (;;) {
    // The wait is recomputed each round from a fixed deadline, so an empty pop cannot extend the
    // total time. Microseconds become nanoseconds: 60 s left is 60000000 us, passed as
    // 60000000000.
    gint64 left = end - g_get_monotonic_time ();
    if (left <= 0) {
      r.timed_out = true;
      break;
    }
    NmbMessage *msg = nmb_bus_timed_pop_filtered (bus, (NmbClockTime)left * 1000,
                                                  (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
    if (!msg)
      continue;
    const bool eos = NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_EOS;
    if (eos)
      r.eos = true;
    else
      r.errors.push_back (bus_error (msg));
    nmb_message_unref (msg);
    break;
  }
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  // Errors posted while stopping count too.
  for (auto &e : take_errors (bus))
    r.errors.push_back (e);
  nmb_object_unref (bus);
  return r;
}

RunResult run_launch (const std::string &description, double seconds)
{
  GError *error = nullptr;
  NmbElement *pipeline = nmb_parse_launch (description.c_str (), &error);
  // A pipeline that comes back together with an error is rejected too. The caller then gets a
  // result with neither eos nor errors, and the test is already marked as failed.
  if (!pipeline || error) {
    ADD_FAILURE () << "cannot build " << description << ": " << (error ? error->message : "");
    g_clear_error (&error);
    if (pipeline)
      nmb_object_unref (pipeline);
    return {};
  }
  RunResult r = run_to_end (pipeline, seconds);
  nmb_object_unref (pipeline);
  return r;
}

std::vector<BusError> take_errors (NmbBus *bus)
{
  std::vector<BusError> out;
  // A timeout of 0 takes only what is already queued, so the loop ends at the first empty pop.
  while (NmbMessage *msg = nmb_bus_timed_pop_filtered (bus, 0, NMB_MESSAGE_ERROR)) {
    out.push_back (bus_error (msg));
    nmb_message_unref (msg);
  }
  return out;
}

std::vector<BusError> take_errors (NmbHarness *h)
{
  NmbBus *bus = nmb_harness_get_bus (h);
  auto out = take_errors (bus);
  nmb_object_unref (bus);
  return out;
}

// With files a {x, y} and b {z}, a failed push of y leaves b's name unset, z unsent and EOS
// skipped, so eos_handled stays false. An empty list sends EOS alone.
SendResult send_files (NmbElement *sink, const std::vector<FileToSend> &files, const char *caps)
{
  SendResult r;
  // An empty first name leaves "file-name" unset.
  if (!files.empty () && !files.front ().name.empty ())
    g_object_set (sink, "file-name", files.front ().name.c_str (), nullptr);
  NmbHarness *h = nmb_harness_new_with_element (sink, "sink", nullptr);
  if (caps)
    nmb_harness_set_src_caps_str (h, caps);
  for (size_t i = 0; i < files.size () && r.last_flow == NMB_FLOW_OK; ++i) {
    if (i > 0)
      g_object_set (sink, "file-name", files[i].name.c_str (), nullptr);
    for (const auto &data : files[i].buffers) {
      r.last_flow = nmb_harness_push (h, make_buffer (data));
      if (r.last_flow != NMB_FLOW_OK)
        break;
    }
  }
  if (r.last_flow == NMB_FLOW_OK)
    r.eos_handled = nmb_harness_push_event (h, nmb_event_new_eos ());
  // Errors posted while stopping count too; the harness drops what is left on its bus.
  nmb_element_set_state (sink, NMB_STATE_NULL);
  r.errors = take_errors (h);
  nmb_harness_teardown (h);
  return r;
}

NmbBuffer *make_buffer (const std::string &data)
{
  return nmb_buffer_new_memdup (data.data (), data.size ());
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
std::string test_bytes (size_t size, unsigned seed)
{
  std::mt19937 gen (seed);
  std::string out (size, '\0');
  for (auto &c : out)
    c = static_cast<char> (gen () & 0xff);
  return out;
}

void register_secret (const std::string &secret)
{
  CapturedLog &c = capture ();
  std::lock_guard guard (c.lock);
  c.secrets.push_back (secret);
  c.secrets.push_back (base64 (secret));
}

void register_credentials (const std::string &user, const std::string &password)
{
  register_secret (password);
  register_secret (user + ":" + password);
  // The length of 1 is needed: built from "\0" alone, the string would be empty. User "u" and
  // password "p" give the four bytes NUL, u, NUL, p.
  register_secret (std::string ("\0", 1) + user + std::string ("\0", 1) + password);
}

// The log function is swapped once, but the thresholds are applied on each call.
void capture_debug_log (const char *thresholds)
{
  static std::once_flag once;
  std::call_once (once, [] {
    nmb_debug_remove_log_function (nmb_debug_log_default);
    nmb_debug_add_log_function (capture_log, nullptr, nullptr);
  });
  nmb_debug_set_threshold_from_string (thresholds, FALSE);
}

// Returns a copy, so the caller can go through it without holding the lock that logging needs.
std::vector<std::string> registered_secrets ()
{
  CapturedLog &c = capture ();
  std::lock_guard guard (c.lock);
  return c.secrets;
}

// The mark is a byte offset into text that is only appended to: with 100 bytes captured, a mark of
// 40 returns the last 60 and becomes 100. The min keeps substr from throwing on a mark beyond the
// end.
std::string captured_log (size_t *mark)
{
  CapturedLog &c = capture ();
  std::lock_guard guard (c.lock);
  std::string out = c.text.substr (std::min (*mark, c.text.size ()));
  *mark = c.text.size ();
  return out;
}

} // namespace curltest
