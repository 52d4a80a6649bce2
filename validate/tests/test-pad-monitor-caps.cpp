// Caps rules of the pad monitor: mandatory raw fields, fields a codec keeps, proxied caps answers.
#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/validate/base/owned.h>
#include <nmb/validate/monitor/pad-monitor-caps.h>

#include <memory>
#include <string>
#include <vector>

using namespace nmb::validate::pad;

namespace {

using nmb::StructurePtr;
using nmb::validate::CapsPtr;

// Parses the text and passes ownership to the caller. A failed parse is recorded with EXPECT_NE,
// as the ASSERT macros need a function that returns void, so the result may then hold null.
CapsPtr caps (const char *text)
{
  NmbCaps *c = nmb_caps_from_string (text);
  EXPECT_NE (c, nullptr) << text;
  return CapsPtr (c);
}

// Reduces findings to their issue names and keeps their order, so comparing the vectors checks the
// number and the order of the findings as well.
std::vector<std::string> issues (const Findings &f)
{
  std::vector<std::string> out;
  for (const Finding &x : f)
    out.push_back (x.issue);
  return out;
}

// The library is initialised once for the whole suite, before any test parses caps.
class PadMonitorCaps : public ::testing::Test {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }
};

// An empty list of issues means that the caps must pass without a finding.
struct CompletenessCase {
  const char *caps;
  std::vector<std::string> issues;
};

// Raw video needs format, width, height and framerate; lists and ranges count as accepted types.
// The pixel aspect ratio may be left out but must have the right type when present. Raw audio
// needs a channel mask for 6 channels but not for 2, and the integer 63 is refused although it
// equals the bitmask 0x3f. Encoded formats have no mandatory fields here.
TEST_F (PadMonitorCaps, RawCapsCarryTheirMandatoryFieldsWithAcceptedTypes)
{
  const CompletenessCase cases[] = {
      {"video/x-raw, format=I420, width=320, height=240, framerate=30/1", {}},
      {"video/x-raw, format={ I420, NV12 }, width=[ 1, 100 ], height=240, framerate=[ 0/1, 30/1 ]", {}},
      {"video/x-raw, format=I420, width=320, height=240, framerate=30/1, pixel-aspect-ratio=(string)square",
       {"caps::field-has-bad-type"}},
      {"video/x-raw, format=I420, height=240, framerate=30/1", {"caps::is-missing-field"}},
      {"video/x-raw, format=I420, width=(string)wide, height=240",
       {"caps::field-has-bad-type", "caps::is-missing-field"}},
      {"audio/x-raw, format=S16LE, layout=interleaved, rate=48000, channels=2", {}},
      {"audio/x-raw, format=S16LE, layout=interleaved, rate=48000, channels=6", {"caps::is-missing-field"}},
      {"audio/x-raw, format=S16LE, layout=interleaved, rate=48000, channels=6, channel-mask=(bitmask)0x3f", {}},
      {"audio/x-raw, format=S16LE, layout=interleaved, rate=48000, channels=6, channel-mask=63",
       {"caps::field-has-bad-type"}},
      {"audio/x-raw, format=S16LE, layout=interleaved, rate=(double)48000.0, channels=2", {"caps::field-has-bad-type"}},
      {"video/x-h264, width=320", {}},
      {"audio/mpeg", {}},
  };
  for (const auto &c : cases) {
    Findings f;
    // The temporary caps live until the end of this statement, so the raw pointer is valid during
    // the call. The check adds to f, which is why every case starts with an empty one.
    check_caps_complete (caps (c.caps).get (), f);
    EXPECT_EQ (issues (f), c.issues) << c.caps;
  }
}

// The message gives the type found, the full structure with its types, and the accepted types.
// Here width is a string where an integer or an integer range is expected.
TEST_F (PadMonitorCaps, FindingMessagesNameFieldTypesAndStructure)
{
  Findings f;
  check_caps_complete (caps ("video/x-raw, format=I420, width=(string)wide, height=2, framerate=1/1").get (), f);
  ASSERT_EQ (f.size (), 1u);
  EXPECT_EQ (f[0].message, "Field 'width' has wrong type gchararray in structure 'video/x-raw, format=(string)I420, "
                           "width=(string)wide, height=(int)2, framerate=(fraction)1/1'. Expected: gint / NmbIntRange");
  // Without this the finding of the first check would still be in front, and the size would be 2.
  f.clear ();
  check_caps_complete (caps ("audio/x-raw, format=S16LE, rate=1, channels=1").get (), f);
  ASSERT_EQ (f.size (), 1u);
  EXPECT_EQ (f[0].message, "Field 'layout' is missing from structure: audio/x-raw, format=(string)S16LE, "
                           "rate=(int)1, channels=(int)1");
}

// The structures are empty, so the name alone decides. A container such as video/quicktime is not
// video despite its prefix, and an encoded stream is video but not raw video.
TEST_F (PadMonitorCaps, MediaKindsLeaveContainersOut)
{
  StructurePtr qt (nmb_structure_new_empty ("video/quicktime"));
  StructurePtr h264 (nmb_structure_new_empty ("video/x-h264"));
  StructurePtr pcm (nmb_structure_new_empty ("audio/x-raw"));
  EXPECT_FALSE (structure_is_video (qt.get ()));
  EXPECT_TRUE (structure_is_video (h264.get ()));
  EXPECT_FALSE (structure_is_raw_video (h264.get ()));
  EXPECT_TRUE (structure_is_audio (pcm.get ()));
  EXPECT_TRUE (structure_is_raw_audio (pcm.get ()));
}

TEST_F (PadMonitorCaps, PendingFieldsTakeSizeAndRateOnlyAndMustComeBackEqual)
{
  StructurePtr pending (nmb_structure_new_empty ("pending-fields"));
  CapsPtr in = caps ("video/x-raw, format=I420, width=640, height=480, framerate=25/1");
  collect_pending_fields (nmb_caps_get_structure (in.get (), 0), pending.get ());
  // The caps have four fields, but the format is left out because a codec is free to change it:
  // width, height and framerate remain.
  EXPECT_EQ (nmb_structure_n_fields (pending.get ()), 3);
  EXPECT_FALSE (nmb_structure_has_field (pending.get (), "format"));

  // All rows use NV12 where the input had I420, and the first one passes, so a changed format is
  // no finding. A width of 320 against the pending 640 is an unexpected value, and a width that is
  // absent is reported as not found.
  struct Case {
    const char *out;
    std::vector<std::string> issues;
  } cases[] = {
      {"video/x-raw, format=NV12, width=640, height=480, framerate=25/1", {}},
      {"video/x-raw, format=NV12, width=320, height=480, framerate=25/1", {"caps::field-unexpected-value"}},
      {"video/x-raw, format=NV12, height=480, framerate=25/1", {"caps::expected-field-not-found"}},
  };
  for (const auto &c : cases) {
    Findings f;
    // The same pending structure serves all cases, so the check must leave it as it was.
    check_pending_fields (pending.get (), caps (c.out).get (), f);
    EXPECT_EQ (issues (f), c.issues) << c.out;
  }

  // Collecting adds to the structure it is given, so the audio fields go into a fresh one. Rate
  // and channels are taken; format and layout are not.
  StructurePtr audio_pending (nmb_structure_new_empty ("pending-fields"));
  CapsPtr audio = caps ("audio/x-raw, format=S16LE, layout=interleaved, rate=44100, channels=2");
  collect_pending_fields (nmb_caps_get_structure (audio.get (), 0), audio_pending.get ());
  EXPECT_TRUE (nmb_structure_has_field (audio_pending.get (), "rate"));
  EXPECT_TRUE (nmb_structure_has_field (audio_pending.get (), "channels"));
  EXPECT_EQ (nmb_structure_n_fields (audio_pending.get ()), 2);
}

// A value counts as contained when the second structure holds it as the same value, as a member of
// a list or array, or within a range. For the range [ 100, 320 ] that means 320 is accepted and
// 321 is not. A field missing from the first structure is a failure only when it is mandatory.
TEST_F (PadMonitorCaps, FieldContainment)
{
  struct Case {
    const char *p, *s, *field;
    bool mandatory, contained;
  } cases[] = {
      {"v, width=320", "v", "width", true, true},  // absent from the other side
      {"v", "v, width=320", "width", true, false}, // mandatory, absent from answer
      {"v", "v, pixel-aspect-ratio=1/1", "pixel-aspect-ratio", false, true},
      {"v, width=[ 1, 100 ]", "v, width=320", "width", true, true}, // unfixed answer keeps anything
      {"v, width=320", "v, width=320", "width", true, true},
      {"v, width=320", "v, width=640", "width", true, false},
      {"v, width=320", "v, width={ 640, 320 }", "width", true, true},
      {"v, width=320", "v, width=< 640, 320 >", "width", true, true},
      {"v, width=320", "v, width=[ 100, 320 ]", "width", true, true}, // bounds included
      {"v, width=321", "v, width=[ 100, 320 ]", "width", true, false},
      {"v, framerate=30/1", "v, framerate=[ 0/1, 30/1 ]", "framerate", true, true},
      {"v, framerate=31/1", "v, framerate=[ 0/1, 30/1 ]", "framerate", true, false},
  };
  for (const auto &c : cases) {
    StructurePtr p (nmb_structure_new_from_string (c.p));
    StructurePtr s (nmb_structure_new_from_string (c.s));
    // A text that does not parse gives null, and the call below needs both structures, so the test
    // stops here.
    ASSERT_TRUE (p && s);
    EXPECT_EQ (structures_field_is_contained (p.get (), s.get (), c.field, c.mandatory), c.contained)
        << c.p << " / " << c.s;
  }
}

// The sizes and rates in the result must fit the other side. A range passes if it includes the
// value, so [ 1, 4096 ] is fine for 320 while a fixed 640 is not. Audio is not compared with
// video, but 44100 against 48000 within audio is a finding. In the last case the first structure
// does not fit, and the second one is enough to pass.
TEST_F (PadMonitorCaps, ProxiedAnswerKeepsDownstreamSizes)
{
  struct Case {
    const char *result, *other;
    std::vector<std::string> issues;
  } cases[] = {
      {"video/x-h264, width=320, height=240, framerate=30/1", "video/x-raw, width=320, height=240, framerate=30/1", {}},
      {"video/x-h264, width=640, height=240, framerate=30/1",
       "video/x-raw, width=320, height=240, framerate=30/1",
       {"caps::not-proxying-fields"}},
      {"video/x-h264, width=[ 1, 4096 ], height=[ 1, 4096 ], framerate=[ 0/1, 100/1 ]",
       "video/x-raw, width=320, height=240, framerate=30/1",
       {}},
      {"audio/mpeg, rate=44100, channels=2", "video/x-raw, width=320, height=240, framerate=30/1", {}},
      {"audio/mpeg, rate=44100, channels=2", "audio/x-raw, rate=48000, channels=2", {"caps::not-proxying-fields"}},
      {"video/x-h264, width=640; video/x-h264, width=320, height=240, framerate=30/1",
       "video/x-raw, width=320, height=240, framerate=30/1",
       {}},
  };
  for (const auto &c : cases) {
    Findings f;
    check_caps_proxied (caps (c.result).get (), caps (c.other).get (), f);
    EXPECT_EQ (issues (f), c.issues) << c.result << " / " << c.other;
  }
}

// The result takes its structures from the template and only the size or rate fields from the
// filter. Both template structures come through, even the audio one that has no counterpart in a
// video filter, and codec fields such as profile are left behind.
TEST_F (PadMonitorCaps, FilterForOtherSideTakesTemplateWithFilterSizes)
{
  CapsPtr templ = caps ("video/x-raw, format={ I420, NV12 }; audio/x-raw");
  CapsPtr filter = caps ("video/x-h264, width=320, height=240, profile=high");
  CapsPtr result (nmb_caps_new_empty ());
  append_filter_for_template (result.get (), templ.get (), filter.get ());
  ASSERT_EQ (nmb_caps_get_size (result.get ()), 2u);
  const NmbStructure *v = nmb_caps_get_structure (result.get (), 0);
  EXPECT_STREQ (nmb_structure_get_name (v), "video/x-raw");
  // Starts at 0 so that a failed read cannot look like the expected 320.
  gint width = 0;
  EXPECT_TRUE (nmb_structure_get_int (v, "width", &width));
  EXPECT_EQ (width, 320);
  EXPECT_FALSE (nmb_structure_has_field (v, "profile"));

  // The same template with an audio filter: the video structure at index 0 must not receive the
  // rate, while the audio structure at index 1 gets rate and channels but not layer.
  CapsPtr audio_filter = caps ("audio/mpeg, rate=8000, channels=1, layer=3");
  CapsPtr audio_result (nmb_caps_new_empty ());
  append_filter_for_template (audio_result.get (), templ.get (), audio_filter.get ());
  ASSERT_EQ (nmb_caps_get_size (audio_result.get ()), 2u);
  EXPECT_FALSE (nmb_structure_has_field (nmb_caps_get_structure (audio_result.get (), 0), "rate"));
  const NmbStructure *a = nmb_caps_get_structure (audio_result.get (), 1);
  EXPECT_TRUE (nmb_structure_has_field (a, "rate"));
  EXPECT_TRUE (nmb_structure_has_field (a, "channels"));
  EXPECT_FALSE (nmb_structure_has_field (a, "layer"));
}

} // namespace
