// The one worker all HTTP sources of a process share: it exists exactly while a source is in
// READY or above, carries many transfers at once to their end, and lets a source go in the
// middle of its transfer without disturbing the others.
#include <gtest/gtest.h>

#include "httpsrc_pipeline.h"
#include "httpsrc_servers.h"

#include <fstream>
#include <string>

namespace {

using namespace httpsrc_test;

// Threads of this process named like the worker.
int worker_threads ()
{
  int n = 0;
  GDir *dir = g_dir_open ("/proc/self/task", 0, nullptr);
  while (const gchar *tid = dir ? g_dir_read_name (dir) : nullptr) {
    std::ifstream comm (std::string ("/proc/self/task/") + tid + "/comm");
    std::string name;
    std::getline (comm, name);
    n += name == "curl_multi_loop";
  }
  if (dir)
    g_dir_close (dir);
  return n;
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
  Nginx nginx;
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
    files.push_back (pattern_bytes (1024 * 1024 + 1000 * i, 100 + i));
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
  ASSERT_TRUE (o.errors.empty ()) << o.errors[0].text;
  for (int i = 0; i < kSources; ++i)
    EXPECT_TRUE (p.received ("s" + std::to_string (i)).bytes == files[i]) << "source " << i;
  EXPECT_EQ (nginx.requests (kSources).size (), (std::size_t)kSources);
}

// Stopping a source whose request is under way waits for the worker to let go of its handle;
// the other source's transfer carries on to its end.
TEST_F (HttpSrcWorker, SourceStoppedMidTransferLeavesTheOthersRunning)
{
  const std::string big = pattern_bytes (32 * 1024 * 1024, 21);
  const std::string small = pattern_bytes (4 * 1024 * 1024, 22);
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

} // namespace
