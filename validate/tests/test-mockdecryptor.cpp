/*
 * Checks the mock decryptor element both through its caps function and inside a running pipeline.
 * The fixture starts the framework and validate, creates a runner, which makes the element
 * available, and only then asks the factory for the element. Caps tests turn strings into caps,
 * call the transform directly and compare the result. The pipeline test pushes one buffer from an
 * appsrc through the element to an appsink and compares bytes and caps. All tests share the
 * fixture's element reference, which must outlive any pipeline the element is put in.
 */
#include <gtest/gtest.h>
#include <nmb/app/appsink.h>
#include <nmb/app/appsrc.h>
#include <nmb/bin.h>
#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/elementfactory.h>
#include <nmb/init.h>
#include <nmb/pipeline.h>
#include <nmb/sample.h>
#include <nmb/validate/init.h>
#include <nmb/validate/mockdecryptor.h>
#include <nmb/validate/runner.h>

#include <string>
#include <vector>

namespace {

// encrypted () puts this value in both the inputs and the expected results, so it must be the
// protection system that the element writes when it turns clear caps into encrypted ones.
constexpr const char *kSystem = "edef8ba9-79d6-4ace-a3c8-27dcd51d21ed";

struct CapsCase {
  const char *what;
  NmbPadDirection direction;
  // Input, filter and expected result are caps strings; "EMPTY" stands for caps without any
  // structure, which is not the same as a null result.
  std::string caps;
  std::string filter; // empty: no filter
  std::string expected;
};

class MockDecryptor : public ::testing::Test {
protected:
  void SetUp () override
  {
    nmb_init (nullptr, nullptr);
    // Set ahead of nmb_validate_init, so the variable is there before any validate code runs.
    g_setenv ("NMB_VALIDATE", "print_issues", TRUE);
    nmb_validate_init ();
    // Every runner makes the element available.
    runner = nmb_validate_runner_new ();
    element = nmb_element_factory_make ("mockdecryptor", nullptr);
    ASSERT_NE (element, nullptr);
    // Takes over the floating reference. A pipeline that the element joins then adds its own, and
    // the element is still valid for TearDown after that pipeline is gone.
    nmb_object_ref_sink (element);
  }
  void TearDown () override
  {
    nmb_object_unref (element);
    g_object_unref (runner);
    nmb_validate_deinit ();
  }

  // The result belongs to the caller, who wraps it in a CapsRef. The input and filter caps are
  // released on return, and an empty filter string is passed as null.
  NmbCaps *transform (NmbPadDirection dir, const std::string &caps, const std::string &filter)
  {
    nmb::CapsRef in (nmb_caps_from_string (caps.c_str ()));
    nmb::CapsRef f (filter.empty () ? nullptr : nmb_caps_from_string (filter.c_str ()));
    return nmb_mockdecryptor_transform_caps (NMB_BASE_TRANSFORM (element), dir, in.get (), f.get ());
  }

  NmbValidateRunner *runner = nullptr;
  NmbElement *element = nullptr;
};

// For "audio/mpeg" this gives application/x-cenc with original-media-type=(string)audio/mpeg and
// the protection system. More fields can be appended after a comma, as the cases below do.
std::string encrypted (const char *original)
{
  return std::string ("application/x-cenc, original-media-type=(string)") + original + ", protection-system=(string)" +
         kSystem;
}

TEST_F (MockDecryptor, CapsTransformFollowsDirection)
{
  // From the sink side, original-media-type becomes the structure name and the protection fields
  // go, while stream-format stays. From the source side the clear name moves into
  // original-media-type and fields such as width and rate are dropped. That is why the two
  // video/x-h264 structures of width 320 and 640 become equal and three inputs give two results.
  // In the filter case the filter lists audio first, but the result keeps video first.
  const std::vector<CapsCase> cases = {
      {"encrypted h264 gives clear h264 without protection fields", NMB_PAD_SINK,
       encrypted ("video/x-h264") + ", encryption-algorithm=(string)AES, cipher-mode=(string)cenc, "
                                    "encoding-scope=(string)sample, stream-format=(string)avc",
       "", "video/x-h264, stream-format=(string)avc"},
      {"structures without original-media-type contribute nothing", NMB_PAD_SINK,
       "application/x-cenc, protection-system=(string)x; video/x-raw", "", "EMPTY"},
      {"one usable structure among unusable ones", NMB_PAD_SINK, "video/x-raw; " + encrypted ("audio/mpeg"), "",
       "audio/mpeg"},
      {"clear caps lose the fields a decryptor cannot promise", NMB_PAD_SRC,
       "video/x-h264, width=(int)320, height=(int)240, framerate=(fraction)30/1, "
       "profile=(string)high, stream-format=(string)avc",
       "", encrypted ("video/x-h264") + ", stream-format=(string)avc"},
      {"structures equal once reduced are given once", NMB_PAD_SRC,
       "video/x-h264, width=(int)320; video/x-h264, width=(int)640, rate=(int)3; audio/mpeg", "",
       encrypted ("video/x-h264") + "; " + encrypted ("audio/mpeg")},
      {"a filter keeps the result's order", NMB_PAD_SINK, encrypted ("video/x-h264") + "; " + encrypted ("audio/mpeg"),
       "audio/mpeg; video/x-h264", "video/x-h264; audio/mpeg"},
      {"a filter that matches nothing empties the result", NMB_PAD_SINK, encrypted ("video/x-h264"), "audio/mpeg",
       "EMPTY"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.what);
    nmb::CapsRef got (transform (c.direction, c.caps, c.filter));
    // Even a case that expects "EMPTY" must give a caps object; null is kept for an unknown
    // direction.
    ASSERT_TRUE (got);
    nmb::CapsRef want (nmb_caps_from_string (c.expected.c_str ()));
    ASSERT_TRUE (want);
    gchar *text = nmb_caps_to_string (got.get ());
    // The strict comparison also looks at the order of structures, which the filter case depends
    // on.
    EXPECT_TRUE (nmb_caps_is_strictly_equal (got.get (), want.get ())) << text;
    g_free (text);
  }
}

TEST_F (MockDecryptor, UnknownDirectionGivesNoCaps)
{
  nmb::CapsRef got (transform (NMB_PAD_UNKNOWN, "video/x-h264", ""));
  EXPECT_FALSE (got);
}

TEST_F (MockDecryptor, FactoryCarriesItsMetadataAndRank)
{
  // The lookup gives a reference, which is released below once the metadata has been read.
  NmbElementFactory *factory = nmb_element_factory_find ("mockdecryptor");
  ASSERT_NE (factory, nullptr);
  EXPECT_EQ (nmb_plugin_feature_get_rank (NMB_PLUGIN_FEATURE (factory)), (guint)NMB_RANK_MARGINAL);
  EXPECT_STREQ (nmb_element_factory_get_metadata (factory, NMB_ELEMENT_METADATA_KLASS), "Decryptor");
  EXPECT_STREQ (nmb_element_factory_get_metadata (factory, NMB_ELEMENT_METADATA_LONGNAME),
                "Mock decryptor element for unit tests");
  nmb_object_unref (factory);
  // Registering again (every runner does) keeps the one factory.
  EXPECT_TRUE (nmb::validate::mockdecryptor_register ());
}

TEST_F (MockDecryptor, PipelinePassesBuffersUnchangedWithClearCaps)
{
  NmbElement *pipeline = nmb_pipeline_new ("decrypting");
  auto *src = static_cast<NmbElement *> (g_object_new (NMB_TYPE_APP_SRC, "format", NMB_FORMAT_TIME, nullptr));
  // With sync off the sink hands over the buffer at once and does not wait for the clock.
  auto *sink = static_cast<NmbElement *> (g_object_new (NMB_TYPE_APP_SINK, "sync", FALSE, nullptr));
  nmb::CapsRef caps (nmb_caps_from_string (encrypted ("video/x-h264").c_str ()));
  nmb_app_src_set_caps (NMB_APP_SRC (src), caps.get ());
  // The bin takes the floating references of src and sink, so they need no unref of their own
  // here.
  nmb_bin_add_many (NMB_BIN (pipeline), src, element, sink, nullptr);
  ASSERT_TRUE (nmb_element_link_many (src, element, sink, nullptr));
  ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);

  const guint8 payload[] = {0x00, 0x01, 0xfe, 0xff, 0x42, 0x00, 0x7f};
  NmbBuffer *in = nmb_buffer_new_memdup (payload, sizeof payload);
  NMB_BUFFER_PTS (in) = 0;
  // The push takes ownership of the buffer, so the test must not unref or use it afterwards; the
  // later comparison uses payload instead.
  EXPECT_EQ (nmb_app_src_push_buffer (NMB_APP_SRC (src), in), NMB_FLOW_OK);
  nmb_app_src_end_of_stream (NMB_APP_SRC (src));

  // The wait is limited to 10 s, so a stalled pipeline fails the test and does not hang it.
  NmbSample *sample = nmb_app_sink_try_pull_sample (NMB_APP_SINK (sink), 10 * NMB_SECOND);
  ASSERT_NE (sample, nullptr);
  // The buffer is borrowed from the sample, so the sample is released only after the last check.
  NmbBuffer *out = nmb_sample_get_buffer (sample);
  ASSERT_EQ (nmb_buffer_get_size (out), sizeof payload);
  EXPECT_EQ (nmb_buffer_memcmp (out, 0, payload, sizeof payload), 0);
  nmb::CapsRef clear (nmb_caps_from_string ("video/x-h264"));
  EXPECT_TRUE (nmb_caps_is_equal (nmb_sample_get_caps (sample), clear.get ()));
  nmb_sample_unref (sample);

  // An element has to be in the NULL state before its last reference goes, so the pipeline is
  // stopped first.
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  nmb_object_unref (pipeline);
}

} // namespace
