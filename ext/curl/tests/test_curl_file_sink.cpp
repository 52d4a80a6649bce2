// curlfilesink writes real files through libcurl's FILE protocol; these tests also pin the base
// sink's hand-over, file switching and failure reporting, which every curl sink shares.
#include "curl_test_support.h"
#include "scratch_dir.h"

#include <nmb/base/bufferpool.h>
#include <nmb/elementfactory.h>
#include <nmb/event.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using curltest::BusError;
using curltest::make_buffer;
using curltest::read_file;
using curltest::ScratchDir;
using curltest::test_bytes;

class CurlFileSink : public ::testing::Test {
protected:
  void SetUp () override { curltest::init_framework (); }

  /* A running curlfilesink writing into the scratch folder, driven by a harness. */
  NmbHarness *start (const std::string &file_name, bool create_dirs = false)
  {
    // Sinking the floating reference gives the fixture one of its own, so sink_ stays usable for
    // property changes while the harness runs and has to be released separately from it.
    sink_ = NMB_ELEMENT (nmb_object_ref_sink (nmb_element_factory_make ("curlfilesink", nullptr)));
    g_object_set (sink_, "location", location ().c_str (), "file-name", file_name.c_str (), "create-dirs", create_dirs,
                  nullptr);
    return nmb_harness_new_with_element (sink_, "sink", nullptr);
  }
  void TearDown () override
  {
    // Tests that start several sinks release each one themselves and reset sink_ to null, which
    // this check allows for.
    if (sink_)
      nmb_object_unref (sink_);
  }
  std::string location () const { return "file://" + dir_.path () + "/"; }
  std::string path (const std::string &name) const { return dir_.path () + "/" + name; }

  ScratchDir dir_;
  NmbElement *sink_ = nullptr;
};

TEST_F (CurlFileSink, FiveMegabytesArriveUnchangedWhateverTheBufferSize)
{
  const std::string data = test_bytes (5 * 1000 * 1000, 1);
  curltest::write_file (path ("source.bin"), data);
  // The two sizes cover many small buffers and a few large ones: 5,000,000 bytes make 1221 blocks
  // of 4096 bytes, the last with 2880, but only 5 blocks of 1 MiB.
  for (int blocksize : {4096, 1 << 20}) {
    const std::string name = "copy-" + std::to_string (blocksize) + ".bin";
    auto result =
        curltest::run_launch ("filesrc location=" + path ("source.bin") + " blocksize=" + std::to_string (blocksize) +
                              " ! curlfilesink location=" + location () + " file-name=" + name);
    EXPECT_TRUE (result.eos) << (result.errors.empty () ? "" : result.errors[0].text ());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE (read_file (path (name)) == data) << name;
  }
}

TEST_F (CurlFileSink, CreateDirsMakesTheMissingFolders)
{
  const struct {
    bool create_dirs;
    bool arrives;
  } cases[] = {{true, true}, {false, false}};
  for (const auto &c : cases) {
    // Each case has its own top folder, so the folders created by the first case cannot make the
    // second succeed.
    const std::string name = std::string (c.create_dirs ? "made" : "missing") + "/deeper/b.raw";
    NmbHarness *h = start (name, c.create_dirs);
    nmb_harness_push (h, make_buffer ("payload"));
    // The result of the push is not checked, because the transfer may fail only later; the errors
    // are collected after the end of the stream.
    nmb_harness_push_event (h, nmb_event_new_eos ());
    auto errors = curltest::take_errors (h);
    nmb_harness_teardown (h);
    // The next start() overwrites sink_, so this case's reference is dropped first. The null left
    // behind also keeps TearDown from releasing it again.
    nmb_object_unref (std::exchange (sink_, nullptr));
    EXPECT_EQ (std::filesystem::exists (path (name)), c.arrives) << name;
    if (c.arrives) {
      EXPECT_EQ (read_file (path (name)), "payload");
      EXPECT_TRUE (errors.empty ()) << errors[0].text ();
    } else {
      ASSERT_EQ (errors.size (), 1u);
      EXPECT_EQ (errors[0].message, "Failed to transfer data");
      // The fixed message says only that the transfer failed; libcurl's own reason is looked for
      // in the debug text and the status code field in the details.
      EXPECT_NE (errors[0].debug.find ("Curl easy error: "), std::string::npos) << errors[0].debug;
      EXPECT_NE (errors[0].details.find ("curl-status-code"), std::string::npos) << errors[0].details;
    }
  }
}

TEST_F (CurlFileSink, ANewFileNameStartsTheNextFileWithTheNextBuffer)
{
  NmbHarness *h = start ("one.bin");
  std::string one, two;
  // Piece lengths grow by one byte each time, from 1000 to 1049 here and from 3000 to 3049 below.
  // The seeds do not overlap either (0 to 49, then 100 to 149), so a piece lost, repeated or
  // written to the wrong file shows up in the comparison.
  for (int i = 0; i < 50; ++i) {
    const std::string piece = test_bytes (1000 + i, i);
    one += piece;
    ASSERT_EQ (nmb_harness_push (h, make_buffer (piece)), NMB_FLOW_OK);
  }
  // No end of stream is sent between the files: the property change alone must close off the first
  // one. Buffers already pushed still belong to one.bin, even if they have not been written yet.
  g_object_set (sink_, "file-name", "two.bin", nullptr);
  for (int i = 0; i < 50; ++i) {
    const std::string piece = test_bytes (3000 + i, 100 + i);
    two += piece;
    ASSERT_EQ (nmb_harness_push (h, make_buffer (piece)), NMB_FLOW_OK);
  }
  nmb_harness_push_event (h, nmb_event_new_eos ());
  EXPECT_TRUE (curltest::take_errors (h).empty ());
  nmb_harness_teardown (h);
  EXPECT_TRUE (read_file (path ("one.bin")) == one);
  EXPECT_TRUE (read_file (path ("two.bin")) == two);
}

TEST_F (CurlFileSink, FileNamesMayNotLeaveTheTargetFolder)
{
  // The names cover a direct step up, a climb out after entering a subfolder, dots written as
  // percent escapes, and an absolute path. Folder creation is on, so a missing folder cannot be
  // what stops them.
  for (const char *name : {"../escaped.bin", "sub/../../escaped.bin", "%2e%2e/escaped.bin", "/escaped.bin"}) {
    NmbHarness *h = start (name, true);
    NmbFlowReturn ret = NMB_FLOW_OK;
    // The thread refuses the name; the next buffer reports it.
    for (int i = 0; i < 100 && ret == NMB_FLOW_OK; ++i) {
      ret = nmb_harness_push (h, make_buffer ("data"));
      // The pause gives the transfer thread time to act; 100 tries of 10 ms bound the wait to
      // roughly a second.
      if (ret == NMB_FLOW_OK)
        g_usleep (10000);
    }
    EXPECT_EQ (ret, NMB_FLOW_ERROR) << name;
    auto errors = curltest::take_errors (h);
    nmb_harness_teardown (h);
    nmb_object_unref (std::exchange (sink_, nullptr));
    ASSERT_EQ (errors.size (), 1u) << name;
    EXPECT_EQ (errors[0].message, std::string ("file name '") + name + "' leaves the target folder");
    EXPECT_EQ (errors[0].domain, "nmb-resource-error-quark");
  }
  // The relative names would land next to the scratch folder and the absolute one in the root, so
  // both places are checked.
  EXPECT_FALSE (std::filesystem::exists (std::filesystem::path (dir_.path ()).parent_path () / "escaped.bin"));
  EXPECT_FALSE (std::filesystem::exists ("/escaped.bin"));
}

TEST_F (CurlFileSink, AnEmptyBufferStartsNothing)
{
  NmbHarness *h = start ("never.bin");
  // The push itself succeeds, yet no file may appear, not even an empty one at the end of the
  // stream.
  EXPECT_EQ (nmb_harness_push (h, nmb_buffer_new ()), NMB_FLOW_OK);
  nmb_harness_push_event (h, nmb_event_new_eos ());
  EXPECT_TRUE (curltest::take_errors (h).empty ());
  nmb_harness_teardown (h);
  EXPECT_FALSE (std::filesystem::exists (path ("never.bin")));
}

TEST_F (CurlFileSink, AfterAFailureEveryBufferFailsAndTheErrorIsPostedOnce)
{
  // Folder creation is off by default in start(), so the missing folders make the transfer fail.
  NmbHarness *h = start ("no/such/folder/x.bin");
  NmbFlowReturn ret = NMB_FLOW_OK;
  for (int i = 0; i < 100 && ret == NMB_FLOW_OK; ++i) {
    ret = nmb_harness_push (h, make_buffer ("data"));
    if (ret == NMB_FLOW_OK)
      g_usleep (10000);
  }
  ASSERT_EQ (ret, NMB_FLOW_ERROR);
  // These pushes come after the failure is known, so each must be refused at once, while the check
  // below still finds a single error.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ (nmb_harness_push (h, make_buffer ("more")), NMB_FLOW_ERROR);
  auto errors = curltest::take_errors (h);
  nmb_harness_teardown (h);
  ASSERT_EQ (errors.size (), 1u);
  EXPECT_EQ (errors[0].message, "Failed to transfer data");
}

// The sink hands buffers libcurl has read back to the streaming thread to free; a source whose
// pool holds only two buffers must still get them back while it cannot render anything.
TEST_F (CurlFileSink, AnUpstreamPoolOfTwoBuffersNeverRunsDry)
{
  constexpr guint kSize = 4096;
  NmbBufferPool *pool = nmb_buffer_pool_new ();
  NmbStructure *config = nmb_buffer_pool_get_config (pool);
  // A minimum of 0 and a maximum of 2 mean that a third buffer is available only after an earlier
  // one has come back.
  nmb_buffer_pool_config_set_params (config, nullptr, kSize, 0, 2);
  ASSERT_TRUE (nmb_buffer_pool_set_config (pool, config));
  ASSERT_TRUE (nmb_buffer_pool_set_active (pool, TRUE));

  NmbHarness *h = start ("pooled.bin");
  // With 200 blocks and two buffers, the pool must get buffers back at least 198 times for the
  // loop to finish.
  const std::string data = test_bytes (200 * kSize, 7);
  NmbBufferPoolAcquireParams params{};
  // Without this flag the acquire call would block on an empty pool, and the deadline below would
  // never be looked at.
  params.flags = NMB_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
  for (size_t off = 0; off < data.size (); off += kSize) {
    NmbBuffer *buf = nullptr;
    // Bounded: a buffer the sink keeps for good would leave the pool empty for ever.
    const gint64 deadline = g_get_monotonic_time () + 10 * G_USEC_PER_SEC;
    while (nmb_buffer_pool_acquire_buffer (pool, &buf, &params) != NMB_FLOW_OK && g_get_monotonic_time () < deadline)
      g_usleep (500);
    ASSERT_NE (buf, nullptr) << "no pool buffer came back after " << off / kSize << " buffers";
    nmb_buffer_fill (buf, 0, data.data () + off, kSize);
    ASSERT_EQ (nmb_harness_push (h, buf), NMB_FLOW_OK);
  }
  nmb_harness_push_event (h, nmb_event_new_eos ());
  EXPECT_TRUE (curltest::take_errors (h).empty ());
  nmb_harness_teardown (h);
  // The harness is torn down first, so the sink is finished with the pool's buffers before the
  // pool is shut down.
  nmb_buffer_pool_set_active (pool, FALSE);
  nmb_object_unref (pool);
  EXPECT_TRUE (read_file (path ("pooled.bin")) == data);
}

} // namespace
