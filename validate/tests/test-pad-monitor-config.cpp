// Minimum buffer rates configured for source pads ("core" entries, read once per process).
#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/validate/pad-monitor.h>

#include "helpers/validate-fixture.h"

namespace {

constexpr NmbClockTime S = NMB_SECOND;

class PadMonitorConfig : public ValidateFixture {
protected:
  std::map<std::string, std::string> environment () override
  {
    // Two entries for "fi": the later one wins, and keeps the start delay it does not set; one for
    // a pad name "other" that no faultinjector has.
    return {{"NMB_VALIDATE", "print_issues"},
            {"NMB_VALIDATE_CONFIG", "core, min-buffer-frequency=10.5, buffer-frequency-start=(NmbClockTime)5000000000, "
                                    "target-element-name=fi;"
                                    "core, min-buffer-frequency=20, target-element-name=fi;"
                                    "core, min-buffer-frequency=30.0, name=other, target-element-name=fi"}};
  }
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }

  NmbValidatePadMonitor *watch (NmbElement *element, const char *pad_name)
  {
    NmbPad *pad = nmb_element_get_static_pad (element, pad_name);
    NmbValidatePadMonitor *m = nmb_validate_pad_monitor_new (pad, runner, nullptr);
    nmb_object_unref (pad);
    return m;
  }
};

TEST_F (PadMonitorConfig, MatchingSourcePadsTakeTheLastMatchingEntry)
{
  NmbElement *fi = nmb_element_factory_make ("faultinjector", "fi");
  NmbElement *other = nmb_element_factory_make ("faultinjector", "fo");
  ASSERT_TRUE (fi && other);
  nmb_object_ref_sink (fi);
  nmb_object_ref_sink (other);
  NmbValidatePadMonitor *src = watch (fi, "src");
  NmbValidatePadMonitor *sink = watch (fi, "sink");
  NmbValidatePadMonitor *other_src = watch (other, "src");

  EXPECT_DOUBLE_EQ (src->min_buffer_frequency, 20.0);
  EXPECT_EQ (src->frequency_start, 5 * S);
  EXPECT_DOUBLE_EQ (sink->min_buffer_frequency, 0.0); // sink pads are never rate-checked
  EXPECT_DOUBLE_EQ (other_src->min_buffer_frequency, 0.0);

  // A deactivated pad (a pipeline stopped to READY) counts anew when it streams again, and is
  // still held to the configured rate.
  NmbPad *pad = nmb_element_get_static_pad (fi, "src");
  ASSERT_TRUE (nmb_pad_set_active (pad, TRUE));
  src->frequency_buffer_count = 7;
  ASSERT_TRUE (nmb_pad_set_active (pad, FALSE));
  EXPECT_EQ (src->frequency_buffer_count, 0);
  EXPECT_DOUBLE_EQ (src->min_buffer_frequency, 20.0);
  EXPECT_EQ (src->frequency_start, 5 * S);
  nmb_object_unref (pad);

  for (auto *m : {src, sink, other_src})
    g_object_unref (m);
  nmb_object_unref (fi);
  nmb_object_unref (other);
}

} // namespace
