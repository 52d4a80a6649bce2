// The one worker all HTTP sources of a process share: it exists exactly while a source is in
// READY or above, carries many transfers at once to their end, and lets a source go in the
// middle of its transfer without disturbing the others.
#include <gtest/gtest.h>

#include "source_pipeline.h"
#include "test_servers.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace curltest;

// The threads of this process named like the worker.
std::vector<std::string> worker_tids ()
{
  std::vector<std::string> tids;
  GDir *dir = g_dir_open ("/proc/self/task", 0, nullptr);
  while (const gchar *tid = dir ? g_dir_read_name (dir) : nullptr) {
    std::ifstream comm (std::string ("/proc/self/task/") + tid + "/comm");
    std::string name;
    std::getline (comm, name);
    if (name == "curl_multi_loop")
      tids.push_back (tid);
  }
  if (dir)
    g_dir_close (dir);
  return tids;
}

int worker_threads ()
{
  return (int)worker_tids ().size ();
}

// Processor time the worker used so far, in clock ticks.
long worker_cpu_ticks ()
{
  auto tids = worker_tids ();
  if (tids.size () != 1)
    return -1;
  std::ifstream stat ("/proc/self/task/" + tids[0] + "/stat");
  std::string line;
  std::getline (stat, line);
  // The fields after the name in parentheses: state is the third, utime the 14th, stime the 15th.
  std::istringstream rest (line.substr (line.rfind (')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string> (rest), std::istream_iterator<std::string> ()};
  return f.size () > 12 ? std::atol (f[11].c_str ()) + std::atol (f[12].c_str ()) : -1;
}

// The worker names its thread when it starts running: give it a moment.
int worker_threads_settled (int expected)
{
  for (int i = 0; i < 200 && worker_threads () != expected; ++i)
    g_usleep (10 * 1000);
  return worker_threads ();
}

class HttpSrcWorker : public ::testing::Test {
protected:
  static void SetUpTestSuite () { init_framework (); }
  void SetUp () override { ASSERT_TRUE (nginx.ok ()); }
  NginxServer nginx;
};

TEST_F (HttpSrcWorker, LivesExactlyWhileASourceIsReady)
{
  NmbElement *first = nmb_element_factory_make ("curlhttpsrc", nullptr);
  NmbElement *second = nmb_element_factory_make ("curlhttpsrc", nullptr);
  g_object_ref_sink (first);
  g_object_ref_sink (second);
  EXPECT_EQ (worker_threads (), 0);
  ASSERT_EQ (nmb_element_set_state (first, NMB_STATE_READY), NMB_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (worker_threads_settled (1), 1);
  ASSERT_EQ (nmb_element_set_state (second, NMB_STATE_READY), NMB_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (worker_threads (), 1);
  // With nothing to transfer it sleeps.
  const long idle = worker_cpu_ticks ();
  g_usleep (500 * 1000);
  EXPECT_LE (worker_cpu_ticks () - idle, 5);
  ASSERT_EQ (nmb_element_set_state (first, NMB_STATE_NULL), NMB_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (worker_threads (), 1);
  ASSERT_EQ (nmb_element_set_state (second, NMB_STATE_NULL), NMB_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (worker_threads (), 0);
  // And it comes back for the next one.
  ASSERT_EQ (nmb_element_set_state (first, NMB_STATE_READY), NMB_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (worker_threads_settled (1), 1);
  ASSERT_EQ (nmb_element_set_state (first, NMB_STATE_NULL), NMB_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (worker_threads (), 0);
  g_object_unref (first);
  g_object_unref (second);
}

TEST_F (HttpSrcWorker, SixteenSourcesAtOnceAllComplete)
{
  constexpr int kSources = 16;
  std::vector<std::string> files;
  std::string description;
  for (int i = 0; i < kSources; ++i) {
    files.push_back (test_bytes (1024 * 1024 + 1000 * i, 100 + i));
    const std::string name = "f" + std::to_string (i) + ".bin";
    nginx.put (name, files.back ());
    // Half of them over HTTPS with HTTP/2.
    const std::string url = i % 2 ? nginx.https_url ("/" + name) : nginx.url ("/" + name);
    description += "curlhttpsrc location=\"" + url + "\" ssl-ca-file=\"" + nginx.ca_file () + "\" ! fakesink name=s" +
                   std::to_string (i) + " sync=false ";
  }
  Pipeline p (description);
  ASSERT_TRUE (p.ok ());
  ASSERT_NE (p.set_state (NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  EXPECT_EQ (worker_threads_settled (1), 1);
  Outcome o = p.play_to_end ();
  ASSERT_TRUE (o.eos);
  ASSERT_TRUE (o.errors.empty ()) << o.errors[0].message;
  for (int i = 0; i < kSources; ++i)
    EXPECT_TRUE (p.received ("s" + std::to_string (i)).bytes == files[i]) << "source " << i;
  EXPECT_EQ (nginx.requests (kSources).size (), (std::size_t)kSources);
}

// Stopping a source whose request is under way waits for the worker to let go of its handle;
// the other source's transfer carries on to its end.
TEST_F (HttpSrcWorker, SourceStoppedMidTransferLeavesTheOthersRunning)
{
  const std::string big = test_bytes (32 * 1024 * 1024, 21);
  const std::string small = test_bytes (4 * 1024 * 1024, 22);
  nginx.put ("big.bin", big);
  nginx.put ("small.bin", small);
  Pipeline slow ("curlhttpsrc location=\"" + nginx.url ("/big.bin") + "\" ! fakesink name=sink sync=false");
  Pipeline other ("curlhttpsrc location=\"" + nginx.url ("/small.bin") + "\" ! fakesink name=sink sync=false");
  NmbPad *pad = nmb_element_get_static_pad (NMB_ELEMENT (slow.element ("sink")), "sink");
  nmb_pad_add_probe (
      pad, NMB_PAD_PROBE_TYPE_BUFFER,
      [] (NmbPad *, NmbPadProbeInfo *, gpointer) {
        g_usleep (50 * 1000);
        return NMB_PAD_PROBE_OK;
      },
      nullptr, nullptr);
  g_object_unref (pad);
  ASSERT_NE (slow.set_state (NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (slow.wait_for_bytes ("sink", 1));
  ASSERT_NE (other.set_state (NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  EXPECT_EQ (slow.set_state (NMB_STATE_NULL), NMB_STATE_CHANGE_SUCCESS);
  EXPECT_LT (slow.received ("sink").bytes.size (), big.size ());
  Outcome o = other.play_to_end ();
  ASSERT_TRUE (o.eos);
  EXPECT_TRUE (other.received ("sink").bytes == small);
}

// A slow downstream pauses its transfer instead of piling the body up: after a long stall the
// next buffer holds no more than the source keeps, not everything libcurl could have read, and
// the worker sleeps meanwhile.
TEST_F (HttpSrcWorker, SlowDownstreamPausesItsTransfer)
{
  const std::string bytes = test_bytes (32 * 1024 * 1024, 5);
  nginx.put ("big.bin", bytes);
  Pipeline p ("curlhttpsrc location=\"" + nginx.url ("/big.bin") + "\" ! fakesink name=sink sync=false");
  NmbPad *pad = nmb_element_get_static_pad (p.element ("sink"), "sink");
  static std::atomic<int> seen{0};
  seen = 0;
  nmb_pad_add_probe (
      pad, NMB_PAD_PROBE_TYPE_BUFFER,
      [] (NmbPad *, NmbPadProbeInfo *, gpointer) {
        if (seen++ == 0)
          g_usleep (2000 * 1000);
        return NMB_PAD_PROBE_OK;
      },
      nullptr, nullptr);
  g_object_unref (pad);
  ASSERT_NE (p.set_state (NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  while (seen == 0)
    g_usleep (1000);
  g_usleep (300 * 1000);
  const long stalled = worker_cpu_ticks ();
  g_usleep (1000 * 1000);
  EXPECT_LE (worker_cpu_ticks () - stalled, 20);

  Outcome o = p.play_to_end ();
  ASSERT_TRUE (o.eos);
  Received r = p.received ("sink");
  EXPECT_TRUE (r.bytes == bytes);
  ASSERT_GE (r.sizes.size (), 2u);
  EXPECT_LE (*std::max_element (r.sizes.begin (), r.sizes.end ()), 3u * 1024 * 1024) << r.sizes.size () << " buffers";
}

} // namespace
