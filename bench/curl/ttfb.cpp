// Time to the first byte of an HTTP source while another one streams: a first pipeline reads a
// large file without pause (starting over whenever it ends); a second one, made afresh each round,
// reads a small file, and the time from asking it to play to its first buffer is taken.
//
//   ttfb STREAM_URL SMALL_URL ROUNDS
//
// Prints one line per round ("ttfb-ms N.NNN") and a last one with the median.
#include <nmb/nmb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct FirstByte {
  std::mutex mutex;
  std::condition_variable cond;
  bool seen = false;
  Clock::time_point at;
};

// Taken where the buffer reaches the sink, before it waits for the pipeline's state change.
NmbPadProbeReturn on_buffer (NmbPad *, NmbPadProbeInfo *, gpointer data)
{
  auto *first = static_cast<FirstByte *> (data);
  std::lock_guard<std::mutex> lock (first->mutex);
  if (!first->seen) {
    first->seen = true;
    first->at = Clock::now ();
    first->cond.notify_all ();
  }
  return NMB_PAD_PROBE_OK;
}

NmbElement *make (const std::string &url)
{
  std::string description = "curlhttpsrc location=\"" + url + "\" ! fakesink name=sink sync=false";
  GError *error = nullptr;
  NmbElement *p = nmb_parse_launch (description.c_str (), &error);
  if (!p || error) {
    std::fprintf (stderr, "cannot build %s: %s\n", description.c_str (), error ? error->message : "?");
    std::exit (1);
  }
  return NMB_ELEMENT (g_object_ref_sink (p));
}

// Keeps the streaming pipeline busy: back to the start whenever it reaches the end.
void keep_streaming (NmbElement *stream)
{
  NmbBus *bus = nmb_element_get_bus (stream);
  while (NmbMessage *m = nmb_bus_timed_pop (bus, 0)) {
    if (NMB_MESSAGE_TYPE (m) == NMB_MESSAGE_EOS)
      nmb_element_seek_simple (stream, NMB_FORMAT_BYTES, NMB_SEEK_FLAG_FLUSH, 0);
    if (NMB_MESSAGE_TYPE (m) == NMB_MESSAGE_ERROR) {
      std::fprintf (stderr, "the streaming pipeline failed\n");
      std::exit (1);
    }
    nmb_message_unref (m);
  }
  g_object_unref (bus);
}

} // namespace

int main (int argc, char **argv)
{
  nmb_init (&argc, &argv);
  if (argc != 4) {
    std::fprintf (stderr, "usage: %s STREAM_URL SMALL_URL ROUNDS\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi (argv[3]);
  NmbElement *stream = make (argv[1]);
  nmb_element_set_state (stream, NMB_STATE_PLAYING);
  g_usleep (300 * 1000);

  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    keep_streaming (stream);
    NmbElement *second = make (argv[2]);
    NmbElement *sink = nmb_bin_get_by_name (NMB_BIN (second), "sink");
    NmbPad *pad = nmb_element_get_static_pad (sink, "sink");
    FirstByte first;
    nmb_pad_add_probe (pad, NMB_PAD_PROBE_TYPE_BUFFER, on_buffer, &first, nullptr);
    g_object_unref (pad);
    const auto start = Clock::now ();
    nmb_element_set_state (second, NMB_STATE_PLAYING);
    {
      std::unique_lock<std::mutex> lock (first.mutex);
      if (!first.cond.wait_for (lock, std::chrono::seconds (10), [&] { return first.seen; })) {
        std::fprintf (stderr, "no first byte within 10 s\n");
        return 1;
      }
    }
    const double ms = std::chrono::duration<double, std::milli> (first.at - start).count ();
    times.push_back (ms);
    std::printf ("ttfb-ms %.3f\n", ms);
    nmb_element_set_state (second, NMB_STATE_NULL);
    g_object_unref (sink);
    g_object_unref (second);
  }
  nmb_element_set_state (stream, NMB_STATE_NULL);
  g_object_unref (stream);
  std::sort (times.begin (), times.end ());
  std::printf ("median-ttfb-ms %.3f\n", times[times.size () / 2]);
  return 0;
}
