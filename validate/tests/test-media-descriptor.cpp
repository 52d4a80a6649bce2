// The descriptor model: accessors, expected buffers of a pad, and the comparison of two
// descriptors with the issue each difference raises.
#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/validate/media-descriptor-parser.h>
#include <nmb/validate/media-descriptor.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "helpers/media-descriptor-xml.h"
#include "helpers/validate-fixture.h"

namespace {

using test::XmlFile;
using test::XmlFrame;
using test::XmlSegment;
using test::XmlStream;

// Expected messages quote these caps as text, as the CapsField row does, so changing a field or
// the order of fields here means changing them too.
constexpr const char *kVideoCaps = "video/x-raw, format=(string)GRAY8, width=(int)4, height=(int)4";
constexpr const char *kAudioCaps = "audio/x-raw, format=(string)S8, rate=(int)100, channels=(int)1";

// Gives the hash as lowercase hexadecimal text, the form used at the start of the stream ids.
std::string sha256 (const std::string &text)
{
  // A length of -1 makes GLib hash up to the terminating zero.
  gchar *hash = g_compute_checksum_for_string (G_CHECKSUM_SHA256, text.c_str (), -1);
  std::string out = hash;
  g_free (hash);
  return out;
}

// A local two-stream file whose stream ids follow the hash of its URI.
XmlFile two_stream_file (const std::string &uri = "file:///media/clip.toy")
{
  XmlFile file;
  // The same URI goes into the file node and into the hash in the ids. The two must agree, since
  // the comparison recognises moved media by that relation.
  file.uri = uri;
  XmlStream video;
  video.id = sha256 (uri) + "/video";
  video.caps = kVideoCaps;
  video.padname = "src_0";
  video.segments = {XmlSegment{}};
  for (int i = 0; i < 4; ++i)
    video.frames.push_back (test::frame_at (i, 2));
  // Only the video stream has tags, so rows can remove them here or add unexpected ones to the
  // audio stream.
  video.tags = {"taglist, title=(string)Clip"};
  XmlStream audio;
  audio.id = sha256 (uri) + "/audio";
  audio.caps = kAudioCaps;
  audio.padname = "src_1";
  audio.segments = {XmlSegment{}};
  for (int i = 0; i < 4; ++i)
    audio.frames.push_back (test::frame_at (i, 1));
  // Video first, audio second: video(), the streams[1] row and each resize (1) rely on this order.
  file.streams = {video, audio};
  return file;
}

// Owns the parsed descriptors and gives the tests a copy of what the runner was told about them.
class MediaDescriptorTest : public ValidateFixture {
protected:
  // Every report filed on its own, so that each one can be read back from the runner.
  std::map<std::string, std::string> environment () override
  {
    return {{"NMB_VALIDATE", "print_issues"}, {"NMB_VALIDATE_REPORTING_DETAILS", "all"}};
  }

  // The descriptors were built on the base fixture's runner, so they are released before it is
  // torn down.
  void TearDown () override
  {
    for (auto *d : descriptors)
      g_object_unref (d);
    descriptors.clear ();
    ValidateFixture::TearDown ();
  }

  // Turns the file model into XML and parses that. A failure is shown with its message and the
  // XML, then null is returned, so tests assert the result before using it.
  NmbValidateMediaDescriptor *parse (const XmlFile &file)
  {
    GError *error = nullptr;
    std::string xml = test::to_xml (file);
    auto *parser = nmb_validate_media_descriptor_parser_new_from_xml (runner, xml.c_str (), &error);
    EXPECT_NE (parser, nullptr) << (error ? error->message : "") << "\n" << xml;
    if (error)
      g_error_free (error);
    // The constructor's reference passes to the fixture; tests only borrow the pointer returned
    // here.
    if (parser)
      descriptors.push_back (parser);
    return NMB_VALIDATE_MEDIA_DESCRIPTOR (parser);
  }

  // One report, with its texts copied. The reporter is a borrowed pointer, meant for comparing
  // addresses while the descriptors are alive.
  struct Seen {
    std::string issue;
    std::string message;
    NmbValidateReporter *reporter;
  };

  // Lists what the runner holds now, from all comparisons of the test so far, in the order the
  // runner gives.
  std::vector<Seen> reports ()
  {
    std::vector<Seen> seen;
    GList *list = nmb_validate_runner_get_reports (runner);
    for (GList *l = list; l; l = l->next) {
      auto *report = static_cast<NmbValidateReport *> (l->data);
      seen.push_back (
          {g_quark_to_string (nmb_validate_report_get_issue_id (report)), report->message, report->reporter});
    }
    // Frees the list and drops its report references, which is why the loop copies the strings
    // first.
    g_list_free_full (list, reinterpret_cast<GDestroyNotify> (nmb_validate_report_unref));
    return seen;
  }

  // One owned reference per entry, filled by parse.
  std::vector<NmbValidateMediaDescriptorParser *> descriptors;
};

TEST_F (MediaDescriptorTest, AccessorsReadTheFileNode)
{
  XmlFile file = two_stream_file ();
  // This is 2^64-1, the value of NMB_CLOCK_TIME_NONE, so an unset duration passes through the
  // parser as unset.
  file.duration = "18446744073709551615";
  file.seekable = false;
  NmbValidateMediaDescriptor *d = parse (file);
  ASSERT_NE (d, nullptr);
  EXPECT_EQ (nmb_validate_media_descriptor_get_duration (d), NMB_CLOCK_TIME_NONE);
  EXPECT_FALSE (nmb_validate_media_descriptor_get_seekable (d));
  EXPECT_TRUE (nmb_validate_media_descriptor_detects_frames (d));
  EXPECT_TRUE (nmb_validate_media_descriptor_has_frame_info (d));

  // The second file differs in two ways, no frames listed and frame detection 0, and both
  // accessors must then give FALSE.
  for (XmlStream &s : file.streams)
    s.frames.clear ();
  file.frame_detection = 0;
  NmbValidateMediaDescriptor *empty = parse (file);
  ASSERT_NE (empty, nullptr);
  EXPECT_FALSE (nmb_validate_media_descriptor_detects_frames (empty));
  EXPECT_FALSE (nmb_validate_media_descriptor_has_frame_info (empty));
}

TEST_F (MediaDescriptorTest, PadsAreNamedAfterTheStreamsInListOrder)
{
  NmbValidateMediaDescriptor *d = parse (two_stream_file ());
  ASSERT_NE (d, nullptr);
  // The pads are made from the stream nodes. The caller owns both the list and the pads, as the
  // release below shows.
  GList *pads = nmb_validate_media_descriptor_get_pads (d);
  std::vector<std::string> names;
  for (GList *l = pads; l; l = l->next) {
    names.push_back (NMB_PAD_NAME (l->data));
    // A descriptor does not know which way its pads face, so they have no direction.
    EXPECT_EQ (NMB_PAD_DIRECTION (l->data), NMB_PAD_UNKNOWN);
  }
  g_list_free_full (pads, g_object_unref);
  // The parser puts each stream at the head of the list: the last one read comes first.
  EXPECT_EQ (names, (std::vector<std::string>{"src_1", "src_0"}));
}

TEST_F (MediaDescriptorTest, AccessorsRefuseWhatIsNoDescriptor)
{
  // A plain GObject has a valid type but not the descriptor's, so the accessors can examine it and
  // refuse it.
  GObject *other = G_OBJECT (g_object_new (G_TYPE_OBJECT, nullptr));
  // A reinterpret_cast avoids the checking cast macro, leaving the accessors' own check as the one
  // under test.
  auto *not_descriptor = reinterpret_cast<NmbValidateMediaDescriptor *> (other);
  int warnings = 0;
  // Counts the critical messages of this log domain instead of printing them. The lambda captures
  // nothing so that it converts to a C callback, and the counter travels as user data.
  guint handler = g_log_set_handler (
      "nmbvalidate", G_LOG_LEVEL_CRITICAL,
      [] (const gchar *, GLogLevelFlags, const gchar *, gpointer count) { ++*static_cast<int *> (count); }, &warnings);
  EXPECT_FALSE (nmb_validate_media_descriptor_detects_frames (not_descriptor));
  // A refused call gives 0, not NMB_CLOCK_TIME_NONE, so it cannot be told from a real duration of
  // 0 by the value alone.
  EXPECT_EQ (nmb_validate_media_descriptor_get_duration (not_descriptor), 0u);
  EXPECT_FALSE (nmb_validate_media_descriptor_get_seekable (not_descriptor));
  EXPECT_FALSE (nmb_validate_media_descriptor_has_frame_info (not_descriptor));
  // The handler holds the address of a local variable, so it must be gone before the test returns.
  g_log_remove_handler ("nmbvalidate", handler);
  // One message for each of the four calls.
  EXPECT_EQ (warnings, 4);
  g_object_unref (other);
}

// Expected buffers: every stream without a pad, the stream whose pad it is, or the first stream
// whose caps the pad's caps fit.
class ExpectedBuffersTest : public MediaDescriptorTest {
protected:
  // Gives an unlinked source pad whose caps can be read back, because the sticky events stay on
  // it.
  NmbPad *pad_with_caps (const char *caps_text)
  {
    NmbPad *pad = nmb_pad_new ("src", NMB_PAD_SRC);
    g_object_ref_sink (pad);
    // Must come before the events, which an inactive pad refuses. Stream-start then has to precede
    // the caps.
    nmb_pad_set_active (pad, TRUE);
    NmbCaps *caps = nmb_caps_from_string (caps_text);
    EXPECT_TRUE (nmb_pad_push_event (pad, nmb_event_new_stream_start ("s")));
    EXPECT_TRUE (nmb_pad_push_event (pad, nmb_event_new_caps (caps)));
    nmb_caps_unref (caps);
    pads.push_back (pad);
    return pad;
  }

  // The bytes of an expected buffer are its frame's checksum text, read here as a string that ends
  // at its terminating zero. Each text is copied before the buffer is unmapped.
  static std::vector<std::string> checksums (GList *bufs)
  {
    std::vector<std::string> out;
    for (GList *l = bufs; l; l = l->next) {
      NmbMapInfo map;
      EXPECT_TRUE (nmb_buffer_map (static_cast<NmbBuffer *> (l->data), &map, NMB_MAP_READ));
      out.emplace_back (reinterpret_cast<const char *> (map.data));
      nmb_buffer_unmap (static_cast<NmbBuffer *> (l->data), &map);
    }
    return out;
  }

  // Pads are deactivated before their last reference is dropped, and only then does the parent
  // fixture release the descriptors.
  void TearDown () override
  {
    for (NmbPad *pad : pads) {
      nmb_pad_set_active (pad, FALSE);
      g_object_unref (pad);
    }
    MediaDescriptorTest::TearDown ();
  }

  // One owned reference per pad made by pad_with_caps.
  std::vector<NmbPad *> pads;
};

TEST_F (ExpectedBuffersTest, WithoutPadEveryStreamGivesItsFrames)
{
  NmbValidateMediaDescriptor *d = parse (two_stream_file ());
  ASSERT_NE (d, nullptr);
  GList *bufs = nullptr;
  EXPECT_TRUE (nmb_validate_media_descriptor_get_buffers (d, nullptr, nullptr, &bufs));
  // Two streams of four frames each.
  EXPECT_EQ (g_list_length (bufs), 8u);
  g_list_free_full (bufs, reinterpret_cast<GDestroyNotify> (nmb_buffer_unref));
}

TEST_F (ExpectedBuffersTest, PadCapsPickTheFirstFittingStream)
{
  XmlFile file = two_stream_file ();
  // Checksums name the stream so that the buffers tell where they came from.
  for (XmlStream &s : file.streams)
    for (XmlFrame &f : s.frames)
      f.checksum = s.padname + "-" + f.id;
  NmbValidateMediaDescriptor *d = parse (file);
  ASSERT_NE (d, nullptr);

  GList *bufs = nullptr;
  // The audio caps fit only src_1, so the video frames stay out although no stream is tied to this
  // pad. Without a compare function the buffers come in frame order.
  EXPECT_TRUE (nmb_validate_media_descriptor_get_buffers (d, pad_with_caps (kAudioCaps), nullptr, &bufs));
  EXPECT_EQ (checksums (bufs), (std::vector<std::string>{"src_1-0", "src_1-1", "src_1-2", "src_1-3"}));
  g_list_free_full (bufs, reinterpret_cast<GDestroyNotify> (nmb_buffer_unref));

  // The old list was just freed, so the pointer is cleared. The call below then has to leave it
  // null, because no stream's caps fit text/x-raw.
  bufs = nullptr;
  EXPECT_FALSE (nmb_validate_media_descriptor_get_buffers (d, pad_with_caps ("text/x-raw"), nullptr, &bufs));
  EXPECT_EQ (bufs, nullptr);
}

TEST_F (ExpectedBuffersTest, CompareFunctionOrdersTheBuffers)
{
  XmlFile file = two_stream_file ();
  // One stream is enough here and keeps the expected order free of ties between streams.
  file.streams.resize (1);
  // Frames in id order but with falling timestamps: sorting by pts reverses them.
  for (XmlFrame &f : file.streams[0].frames)
    f.pts = std::to_string (1000 - std::stoi (f.id));
  NmbValidateMediaDescriptor *d = parse (file);
  ASSERT_NE (d, nullptr);
  GList *bufs = nullptr;
  // Compares instead of subtracting, because the difference of two unsigned 64-bit times would not
  // fit the gint result.
  auto by_pts = [] (gconstpointer a, gconstpointer b) -> gint {
    NmbClockTime pa = NMB_BUFFER_PTS (a), pb = NMB_BUFFER_PTS (b);
    return pa < pb ? -1 : (pa > pb ? 1 : 0);
  };
  EXPECT_TRUE (nmb_validate_media_descriptor_get_buffers (d, nullptr, by_pts, &bufs));
  std::vector<NmbClockTime> pts;
  for (GList *l = bufs; l; l = l->next)
    pts.push_back (NMB_BUFFER_PTS (l->data));
  // Ids 0 to 3 got pts 1000, 999, 998 and 997, so the sorted list is the reverse of the file's
  // order.
  EXPECT_EQ (pts, (std::vector<NmbClockTime>{997, 998, 999, 1000}));
  g_list_free_full (bufs, reinterpret_cast<GDestroyNotify> (nmb_buffer_unref));
}

// ---- Comparison ---------------------------------------------------------------------------

TEST_F (MediaDescriptorTest, EqualDescriptorsCompareWithoutReports)
{
  // Parsed twice, so that two separate objects with equal contents are compared and not one object
  // with itself.
  NmbValidateMediaDescriptor *ref = parse (two_stream_file ());
  NmbValidateMediaDescriptor *compared = parse (two_stream_file ());
  ASSERT_TRUE (ref && compared);
  EXPECT_TRUE (nmb_validate_media_descriptors_compare (ref, compared));
  EXPECT_TRUE (reports ().empty ());
}

// One row of the comparison table: a single change to the compared file and the report it must
// raise.
struct Difference {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char *name;
  std::function<void (XmlFile &)> change; // applied to the compared file only
  const char *issue;                      // nullptr: no report expected
  const char *message;                    // part of the report's message
};

class DifferenceTest : public MediaDescriptorTest, public ::testing::WithParamInterface<Difference> {};

// The reference is always the unchanged two-stream file, so the row's change is the only
// difference between the two descriptors.
TEST_P (DifferenceTest, RaisesItsIssueAndStillMatchesTheStreams)
{
  const Difference &d = GetParam ();
  XmlFile compared_file = two_stream_file ();
  d.change (compared_file);
  NmbValidateMediaDescriptor *ref = parse (two_stream_file ());
  NmbValidateMediaDescriptor *compared = parse (compared_file);
  ASSERT_TRUE (ref && compared);
  // TRUE even where a report follows: the result tells that the streams were compared, and the
  // reports tell what differed.
  EXPECT_TRUE (nmb_validate_media_descriptors_compare (ref, compared));
  std::vector<Seen> seen = reports ();
  if (!d.issue) {
    // The streamed text is evaluated only if the expectation fails, when there is a first element,
    // so front() is never called on an empty vector.
    EXPECT_TRUE (seen.empty ()) << seen.front ().issue << ": " << seen.front ().message;
    return;
  }
  // Exactly one report: a change must not raise further issues as a side effect. It is asserted
  // because seen[0] is read next.
  ASSERT_EQ (seen.size (), 1u);
  EXPECT_EQ (seen[0].issue, d.issue);
  EXPECT_NE (seen[0].message.find (d.message), std::string::npos) << seen[0].message;
  // Comparing addresses works because both descriptors stay alive until TearDown.
  EXPECT_EQ (seen[0].reporter, NMB_VALIDATE_REPORTER (ref)) << "the reference reports every difference";
}

// Returns a reference into the file, so a row's change is written to the file itself and not to a
// copy.
XmlStream &video (XmlFile &f)
{
  return f.streams[0];
}

// In the segment and frame rows the expected value is the reference's and the other one is set by
// the row. The Duration message names the compared value first: an unset time prints as
// 99:99:99.999999999, against the reference's 2 seconds. A row with two null pointers states that
// its change must go unreported.
const Difference kDifferences[] = {
    {"Duration", [] (XmlFile &f) { f.duration = "18446744073709551615"; }, "file-checking::duration-incorrect",
     "Duration 99:99:99.999999999 is different from the reference 0:00:02.000000000"},
    {"Seekability", [] (XmlFile &f) { f.seekable = false; }, "file-checking::seekable-incorrect",
     "File known as seekable but is reported not seekable now"},
    {"CapsField",
     [] (XmlFile &f) { video (f).caps = "video/x-raw, format=(string)GRAY8, width=(int)8, height=(int)4"; },
     "file-checking::profile-incorrect", "has caps: video/x-raw, format=(string)GRAY8, width=(int)4"},
    {"CapsCodecDataAndStreamFormatOnly",
     [] (XmlFile &f) {
       // Adds two fields that the reference lacks. A difference in codec_data and stream-format
       // alone is ignored, while the changed width in the row above is reported.
       video (f).caps = std::string (kVideoCaps) + ", codec_data=(string)abcd, stream-format=(string)avc";
     },
     nullptr, nullptr},
    {"MissingTags", [] (XmlFile &f) { video (f).tags.clear (); }, "file-checking::tag-detection-incorrect",
     "has tags:\n taglist, title=(string)Clip\n but NO tags found on the stream"},
    {"UnexpectedTags", [] (XmlFile &f) { f.streams[1].tags = {"taglist, title=(string)Other"}; },
     "file-checking::tag-detection-incorrect", "has NO tags but tags found: taglist, title=(string)Other"},
    {"OtherTags", [] (XmlFile &f) { video (f).tags = {"taglist, title=(string)Other"}; },
     "file-checking::tag-detection-incorrect",
     "has tags taglist, title=(string)Clip but no equivalent taglist was found on the compared stream"},
    {"SegmentCount", [] (XmlFile &f) { video (f).segments.push_back (XmlSegment{}); },
     "file-checking::segment-incorrect", "Stream reference has 1 segments, compared one has 2 segments\n-"},
    {"SegmentNextFrame", [] (XmlFile &f) { video (f).segments[0].next_frame_id = 2; },
     "file-checking::segment-incorrect",
     "didn't come before the same frame ID, expected to come before 0, came before 2"},
    {"SegmentFlags", [] (XmlFile &f) { video (f).segments[0].flags = 1; }, "file-checking::segment-incorrect",
     "segment 0 has flags mismatch, Expected 0 got: 1"},
    {"SegmentRate", [] (XmlFile &f) { video (f).segments[0].rate = "2.0"; }, "file-checking::segment-incorrect",
     "segment 0 has rate mismatch, Expected 1.000000 got: 2.000000"},
    {"SegmentAppliedRate", [] (XmlFile &f) { video (f).segments[0].applied_rate = "0.5"; },
     "file-checking::segment-incorrect", "segment 0 has applied_rate mismatch, Expected 1.000000 got: 0.500000"},
    {"SegmentBase", [] (XmlFile &f) { video (f).segments[0].base = 7; }, "file-checking::segment-incorrect",
     "segment 0 has base mismatch, Expected 0 got: 7"},
    {"SegmentOffset", [] (XmlFile &f) { video (f).segments[0].offset = 7; }, "file-checking::segment-incorrect",
     "segment 0 has offset mismatch"},
    {"SegmentStart", [] (XmlFile &f) { video (f).segments[0].start = 7; }, "file-checking::segment-incorrect",
     "segment 0 has start mismatch"},
    {"SegmentStop", [] (XmlFile &f) { video (f).segments[0].stop = "7"; }, "file-checking::segment-incorrect",
     "segment 0 has stop mismatch, Expected 18446744073709551615 got: 7"},
    {"SegmentTime", [] (XmlFile &f) { video (f).segments[0].time = 7; }, "file-checking::segment-incorrect",
     "segment 0 has time mismatch"},
    {"SegmentDuration", [] (XmlFile &f) { video (f).segments[0].duration = "7"; }, "file-checking::segment-incorrect",
     "segment 0 has duration mismatch"},
    {"SegmentFormatAndPositionAreNotCompared",
     [] (XmlFile &f) {
       // Both fields are changed in one row, so the silence covers the two together.
       video (f).segments[0].format = 2;
       video (f).segments[0].position = 99;
     },
     nullptr, nullptr},
    {"FrameCount", [] (XmlFile &f) { video (f).frames.pop_back (); }, "file-checking::frames-incorrect",
     "Stream reference has 4 frames, compared one has 3 frames"},
    {"FrameId", [] (XmlFile &f) { video (f).frames[3].id = "9"; }, "file-checking::frames-incorrect",
     "ids mismatch: 3 != 9"},
    {"FramePts", [] (XmlFile &f) { video (f).frames[1].pts = "5"; }, "file-checking::frames-incorrect",
     "frames with id 1 have pts mismatch. Expected 100000000, got 5"},
    {"FrameDts", [] (XmlFile &f) { video (f).frames[1].dts = "unknown"; }, "file-checking::frames-incorrect",
     "frames with id 1 have dts mismatch. Expected 100000000, got 18446744073709551615"},
    {"FrameDuration", [] (XmlFile &f) { video (f).frames[2].duration = "5"; }, "file-checking::frames-incorrect",
     "frames with id 2 have duration mismatch"},
    {"FrameRunningTime", [] (XmlFile &f) { video (f).frames[2].running_time = "5"; }, "file-checking::frames-incorrect",
     "frames with id 2 have running_time mismatch"},
    {"FrameKeyframe", [] (XmlFile &f) { video (f).frames[0].is_keyframe = "false"; }, "file-checking::frames-incorrect",
     "frames with id 0 have is_keyframe mismatch. Expected 1, got 0"},
    {"OnlyTheFirstFrameDifferenceIsReported",
     [] (XmlFile &f) {
       // Frames 1 and 2 both differ, but a single report naming id 1 is expected, so the frame
       // comparison ends at the first difference.
       video (f).frames[1].pts = "5";
       video (f).frames[2].pts = "6";
     },
     "file-checking::frames-incorrect", "with id 1 have pts mismatch"},
};

// The generator names each test after its row, as in
// Comparison/DifferenceTest.RaisesItsIssueAndStillMatchesTheStreams/Duration, so a failure or a
// test filter points at one row.
INSTANTIATE_TEST_SUITE_P (Comparison, DifferenceTest, ::testing::ValuesIn (kDifferences),
                          [] (const auto &info) { return std::string (info.param.name); });

// The rule works in one direction: an unknown value in the reference accepts anything, whereas an
// unknown value in the compared file is a difference, as the FrameDts row shows.
TEST_F (MediaDescriptorTest, UnknownReferenceValuesAcceptAnything)
{
  XmlFile ref_file = two_stream_file ();
  // Refers to the frame inside ref_file, so the assignments below change the file before it is
  // parsed.
  XmlFrame &frame = video (ref_file).frames[1];
  frame.pts = frame.dts = frame.duration = frame.running_time = "unknown";
  frame.is_keyframe = "unknown";
  XmlFile compared_file = two_stream_file ();
  XmlFrame &other = video (compared_file).frames[1];
  // Differs from each time that the unchanged frame would have, so the comparison can pass only
  // because the reference values are unknown.
  other.pts = other.dts = other.duration = other.running_time = "12345";
  other.is_keyframe = "true";
  NmbValidateMediaDescriptor *ref = parse (ref_file);
  NmbValidateMediaDescriptor *compared = parse (compared_file);
  ASSERT_TRUE (ref && compared);
  EXPECT_TRUE (nmb_validate_media_descriptors_compare (ref, compared));
  EXPECT_TRUE (reports ().empty ());
}

TEST_F (MediaDescriptorTest, DifferentStreamCountsReportOnceAndStop)
{
  XmlFile compared_file = two_stream_file ();
  // Drops the audio stream, which leaves two streams against one.
  compared_file.streams.pop_back ();
  video (compared_file).frames.clear (); // would be a frame difference if streams were compared
  NmbValidateMediaDescriptor *ref = parse (two_stream_file ());
  NmbValidateMediaDescriptor *compared = parse (compared_file);
  ASSERT_TRUE (ref && compared);
  // FALSE marks a comparison given up before the streams were compared, unlike the differences in
  // the table, which still give TRUE.
  EXPECT_FALSE (nmb_validate_media_descriptors_compare (ref, compared));
  std::vector<Seen> seen = reports ();
  // A second report here would mean that the cleared frames had been looked at.
  ASSERT_EQ (seen.size (), 1u);
  EXPECT_EQ (seen[0].issue, "file-checking::profile-incorrect");
  EXPECT_EQ (seen[0].message, "Reference descriptor has 2 streams != compared which has 1 streams");
}

// Stream ids of local media start with the hash of the file's URI: the same media at another
// place keeps what follows the first "/".
struct Matching {
  const char *name;
  // Sets both the reference's URI and the hash in its ids. The compared file always has the same
  // local URI.
  const char *ref_uri;
  bool same_tail; // compared ids keep the reference's part after "/"
  bool match;
};

class StreamMatchingTest : public MediaDescriptorTest, public ::testing::WithParamInterface<Matching> {};

TEST_P (StreamMatchingTest, MatchesMovedLocalMediaOnly)
{
  // The two files lie at different URIs, so the hashes in their ids differ in each row and a match
  // has to come from the part after the "/".
  const Matching &m = GetParam ();
  XmlFile ref_file = two_stream_file (m.ref_uri);
  XmlFile compared_file = two_stream_file ("file:///elsewhere/clip.toy");
  // With one stream on each side a failed match gives exactly one report, and the stream counts
  // still agree.
  ref_file.streams.resize (1);
  compared_file.streams.resize (1);
  // Turns the tail "/video" into "/video-renamed", so neither part of the id agrees any more.
  if (!m.same_tail)
    for (XmlStream &s : compared_file.streams)
      s.id += "-renamed";
  NmbValidateMediaDescriptor *ref = parse (ref_file);
  NmbValidateMediaDescriptor *compared = parse (compared_file);
  ASSERT_TRUE (ref && compared);
  // TRUE even when the stream is not found, so the reports below are what tells the two outcomes
  // apart.
  EXPECT_TRUE (nmb_validate_media_descriptors_compare (ref, compared));
  std::vector<Seen> seen = reports ();
  if (m.match) {
    EXPECT_TRUE (seen.empty ()) << seen.front ().message;
    return;
  }
  ASSERT_EQ (seen.size (), 1u);
  EXPECT_EQ (seen[0].issue, "file-checking::profile-incorrect");
  EXPECT_EQ (seen[0].message, "Could not find stream " + video (ref_file).id + " in the compared descriptor");
}

const Matching kMatchings[] = {
    {"LocalFile", "file:///media/clip.toy", true, true},
    {"LoopbackHttp", "http://127.0.0.1:8080/clip.toy", true, true},
    {"ImageSequence", "imagesequence:/media/%05d.png", true, true},
    {"LocalFileOtherTail", "file:///media/clip.toy", false, false},
    {"RemoteHttp", "http://media.example.com/clip.toy", true, false},
    {"LoopbackHttpWithoutPort", "http://127.0.0.1/clip.toy", true, true},
    {"HostThatOnlyStartsLikeLoopback", "http://127.0.0.1.example.org/clip.toy", true, false},
    {"LoopbackDigitsFollowedByMore", "http://127.0.0.10/clip.toy", true, false},
};

INSTANTIATE_TEST_SUITE_P (Comparison, StreamMatchingTest, ::testing::ValuesIn (kMatchings),
                          [] (const auto &info) { return std::string (info.param.name); });

TEST_F (MediaDescriptorTest, ReferenceIdThatIsTheUriHashMatchesAnyStream)
{
  XmlFile ref_file = two_stream_file ();
  ref_file.streams.resize (1);
  // The id is the bare hash with no "/" and no tail, so it says nothing about which track is
  // meant.
  video (ref_file).id = sha256 (ref_file.uri);
  XmlFile compared_file = two_stream_file ();
  compared_file.streams.resize (1);
  // Has neither a hash nor a "/", so no part of this id could match by itself; the form of the
  // reference's id alone decides.
  video (compared_file).id = "unrelated";
  NmbValidateMediaDescriptor *ref = parse (ref_file);
  NmbValidateMediaDescriptor *compared = parse (compared_file);
  ASSERT_TRUE (ref && compared);
  EXPECT_TRUE (nmb_validate_media_descriptors_compare (ref, compared));
  // The streams are otherwise equal, so once they are paired nothing is left to report.
  EXPECT_TRUE (reports ().empty ());
}

} // namespace
