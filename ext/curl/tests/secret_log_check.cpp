// Linked into a test program, this keeps the program's whole debug log at the highest level and
// fails the program at its end when a secret registered with register_secret or
// register_credentials shows up in it.
#include "curl_test_support.h"

#include <nmb/debug.h>

#include <gtest/gtest.h>

namespace {

class SecretLogCheck : public ::testing::Environment {
public:
  void SetUp () override
  {
    nmb_debug_set_default_threshold (NMB_LEVEL_MEMDUMP);
    curltest::capture_debug_log ("*:9");
  }
  void TearDown () override
  {
    size_t mark = 0;
    const std::string text = curltest::captured_log (&mark);
    EXPECT_FALSE (text.empty ()) << "the debug log captured nothing";
    // For looking into a failure: CURL_TEST_LOG=<file> keeps the whole log.
    if (const char *keep = g_getenv ("CURL_TEST_LOG"))
      g_file_set_contents (keep, text.data (), (gssize)text.size (), nullptr);
    for (const auto &secret : curltest::registered_secrets ()) {
      size_t at = text.find (secret);
      if (at == std::string::npos)
        continue;
      size_t from = text.rfind ('\n', at);
      from = from == std::string::npos ? 0 : from + 1;
      ADD_FAILURE () << "the debug log holds the secret \"" << secret
                     << "\": " << text.substr (from, std::min<size_t> (300, text.size () - from));
    }
  }
};

[[maybe_unused]] ::testing::Environment *const secret_log_check =
    ::testing::AddGlobalTestEnvironment (new SecretLogCheck ());

} // namespace
