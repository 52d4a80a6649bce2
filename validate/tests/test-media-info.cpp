// Media info: the key-file form, the comparison of a reference with a new inspection, and the
// inspection of real files (discovery and the playback tests).
#include <gtest/gtest.h>
#include <nmb/base/basesrc.h>
#include <nmb/nmb.h>
#include <nmb/validate/base/owned.h>
#include <nmb/validate/media-info.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "helpers/media-files.h"
#include "helpers/validate-fixture.h"

namespace {

using MediaInfoPtr = nmb::validate::Owned<NmbValidateMediaInfo, nmb_validate_media_info_free>;

// Time between frames in toy_file, so the length of a test file is its frame count times 100 ms.
constexpr NmbClockTime kStep = 100 * NMB_MSECOND;
// The frame rate of 10/1 fits kStep, one frame every 100 ms. A 4 by 4 GRAY8 frame takes 16 bytes,
// the payload size that toy_file gives a packet.
constexpr const char *kVideoCaps =
    "video/x-raw, format=(string)GRAY8, width=(int)4, height=(int)4, framerate=(fraction)10/1";
constexpr const char *kAudioCaps =
    "audio/x-raw, format=(string)S8, rate=(int)100, channels=(int)1, layout=(string)interleaved";

// A record owned by the test.
struct Info {
  NmbValidateMediaInfo mi;
  // Init and clear are paired here, so a test that leaves early through a failed ASSERT still
  // clears its record. What a test stores in mi must be heap data or a reference of its own, since
  // the destructor hands it to clear.
  Info () { nmb_validate_media_info_init (&mi); }
  ~Info () { nmb_validate_media_info_clear (&mi); }
};

// Gives each test its own directory for toy files and key files, with the report output in it. dir
// and output are empty until environment () has run.
class MediaInfoTest : public ValidateFixture {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }

  // The report outputs go to a file, so that what the comparison prints can be read back.
  std::map<std::string, std::string> environment () override
  {
    dir = test::make_temp_dir ();
    output = dir + "/output.txt";
    return {{"NMB_VALIDATE", "print_issues"}, {"NMB_VALIDATE_FILE", output}};
  }

  void TearDown () override
  {
    // The base class finishes first, while the output file it was pointed at still exists; the
    // directory goes after it.
    ValidateFixture::TearDown ();
    test::remove_tree (dir);
  }

  // Reads the whole file anew at each call, so the text holds what was printed up to that moment.
  std::string printed () { return test::read_file (output); }

  // Packets of @n_streams tracks of @frames frames each, interleaved in time order.
  std::string toy_file (const std::string &name, const std::vector<std::string> &caps, int frames)
  {
    std::vector<test::ToyPacket> packets;
    // Time is the outer loop and the track the inner one. Two caps and three frames give tracks 0,
    // 1, 0, 1, 0, 1 at 0, 0, 100, 100, 200 and 200 ms.
    for (int i = 0; i < frames; ++i)
      for (uint32_t s = 0; s < caps.size (); ++s)
        packets.push_back ({s, i * kStep, kStep, false, std::vector<uint8_t> (16, static_cast<uint8_t> (i))});
    std::string path = dir + "/" + name;
    // The duration told by the file is the end of the last frame: 5 frames make 500 ms. This is an
    // EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
    EXPECT_TRUE (test::write_toy_file (path, frames * kStep, caps, packets));
    return path;
  }

  std::string dir;
  std::string output;
};

// Each call allocates its own strings, stream info and caps, so two filled records share no
// pointer and a test can change or free parts of one alone. playback_error and track_switch_error
// stay as init left them; the comparison cases rely on the reverse error being the only one
// present.
void fill (NmbValidateMediaInfo &mi)
{
  mi.uri = g_strdup ("file:///media/a b.toy");
  mi.file_size = 12345;
  mi.duration = 2 * NMB_SECOND;
  mi.seekable = TRUE;
  mi.is_image = FALSE;
  mi.reverse_playback_error = g_strdup ("Reverse playback seek failed");
  // Zeroed memory leaves children null, which the round trip test checks after loading.
  mi.stream_info = g_new0 (NmbValidateStreamInfo, 1);
  mi.stream_info->caps = nmb_caps_from_string (kVideoCaps);
}

TEST_F (MediaInfoTest, SavedRecordLoadsBackTheSame)
{
  Info info;
  fill (info.mi);
  std::string path = dir + "/clip.media_info";
  GError *error = nullptr;
  ASSERT_TRUE (nmb_validate_media_info_save (&info.mi, path.c_str (), &error));

  // The same error variable can be passed again because the ASSERT above ends the test if saving
  // failed; GLib wants it null on the way in.
  MediaInfoPtr loaded (nmb_validate_media_info_load (path.c_str (), &error));
  ASSERT_NE (loaded, nullptr);
  EXPECT_EQ (error, nullptr);
  EXPECT_STREQ (loaded->uri, info.mi.uri);
  EXPECT_EQ (loaded->file_size, info.mi.file_size);
  EXPECT_EQ (loaded->duration, info.mi.duration);
  EXPECT_EQ (loaded->seekable, info.mi.seekable);
  EXPECT_EQ (loaded->is_image, info.mi.is_image);
  EXPECT_EQ (loaded->playback_error, nullptr) << "an empty error text reads as none";
  EXPECT_STREQ (loaded->reverse_playback_error, info.mi.reverse_playback_error);
  EXPECT_EQ (loaded->track_switch_error, nullptr);
  ASSERT_NE (loaded->stream_info, nullptr);
  EXPECT_TRUE (nmb_caps_is_equal (loaded->stream_info->caps, info.mi.stream_info->caps));
  EXPECT_EQ (loaded->stream_info->children, nullptr);
  // What was loaded compares equal to what was saved.
  EXPECT_TRUE (nmb_validate_media_info_compare (&info.mi, loaded.get ())) << printed ();
}

TEST_F (MediaInfoTest, UnknownDurationAndMissingCapsSurviveTheRoundTrip)
{
  Info info;
  // Only the URI is set. The duration and stream_info stay as init left them, and that state is
  // what the round trip has to bring back.
  info.mi.uri = g_strdup ("file:///x");
  gsize length = 0;
  gchar *text = nmb_validate_media_info_to_string (&info.mi, &length);
  ASSERT_NE (text, nullptr);
  // The length leaves out the closing NUL, as strlen does.
  EXPECT_EQ (length, strlen (text));
  EXPECT_EQ (std::string (text).find ("caps="), std::string::npos) << "caps are written only when known";
  std::string path = dir + "/x.media_info";
  test::write_file (path, text);
  g_free (text);
  MediaInfoPtr loaded (nmb_validate_media_info_load (path.c_str (), nullptr));
  ASSERT_NE (loaded, nullptr);
  EXPECT_EQ (loaded->duration, NMB_CLOCK_TIME_NONE);
  EXPECT_EQ (loaded->stream_info, nullptr);
}

TEST_F (MediaInfoTest, MissingRequiredKeyGivesTheRecordReadSoFarAndAnError)
{
  std::string path = dir + "/partial.media_info";
  // The text is a well-formed key file, so it is the lookup of a key that fails, not the parsing.
  // The values 5 and true are there to show that they are not picked up.
  test::write_file (path, "[file-info]\nuri=file:///media/clip.toy\n"
                          "[media-info]\nfile-duration=5\nseekable=true\n");
  GError *error = nullptr;
  MediaInfoPtr loaded (nmb_validate_media_info_load (path.c_str (), &error));
  // Record and error come back together here, so a non-null result alone does not tell that the
  // load was complete; the error has to be looked at too.
  ASSERT_NE (loaded, nullptr);
  ASSERT_NE (error, nullptr);
  g_error_free (error);
  EXPECT_STREQ (loaded->uri, "file:///media/clip.toy");
  // Nothing after the missing key was read.
  EXPECT_EQ (loaded->duration, NMB_CLOCK_TIME_NONE);
  EXPECT_FALSE (loaded->seekable);
}

TEST_F (MediaInfoTest, UnreadableKeyFileGivesNothing)
{
  GError *error = nullptr;
  EXPECT_EQ (nmb_validate_media_info_load ((dir + "/missing").c_str (), &error), nullptr);
  ASSERT_NE (error, nullptr);
  // Puts error back to null, as GLib requires before the same variable can take a second error.
  g_clear_error (&error);
  std::string path = dir + "/garbage";
  test::write_file (path, "this is [ not a key file");
  EXPECT_EQ (nmb_validate_media_info_load (path.c_str (), &error), nullptr);
  EXPECT_NE (error, nullptr);
  g_clear_error (&error);
}

// One case of the comparison. Both records start from fill () and only the extracted one is
// altered. The printed text is searched for in the output, so a part of a long message is enough.
struct Change {
  const char *name;
  std::function<void (NmbValidateMediaInfo &)> change; // applied to the extracted record
  const char *printed;                                 // nullptr: no difference
};

// gtest builds a new fixture for every parameter, so text printed by one case can't satisfy
// another.
class MediaInfoCompareTest : public MediaInfoTest, public ::testing::WithParamInterface<Change> {};

TEST_P (MediaInfoCompareTest, PrintsWhatChanged)
{
  const Change &c = GetParam ();
  Info expected, extracted;
  fill (expected.mi);
  fill (extracted.mi);
  c.change (extracted.mi);
  gboolean same = nmb_validate_media_info_compare (&expected.mi, &extracted.mi);
  // Without an expected text only the result is checked; the output then serves as the failure
  // message.
  if (!c.printed) {
    EXPECT_TRUE (same) << printed ();
    return;
  }
  EXPECT_FALSE (same);
  EXPECT_NE (printed ().find (c.printed), std::string::npos) << printed ();
}

// Messages are matched as written, so rewording one in the comparison means changing it here too.
// The old values come from fill (): 2 * NMB_SECOND prints as 0:00:02.000000000, and an unknown
// duration as 99:99:99.999999999.
const Change kChanges[] = {
    {"Duration", [] (NmbValidateMediaInfo &mi) { mi.duration = NMB_CLOCK_TIME_NONE; },
     "Duration changed: 0:00:02.000000000 -> 99:99:99.999999999\n"},
    {"FileSize", [] (NmbValidateMediaInfo &mi) { mi.file_size = 1; }, "File size changed: 12345 -> 1\n"},
    {"NoLongerSeekable", [] (NmbValidateMediaInfo &mi) { mi.seekable = FALSE; }, "File isn't seekable anymore\n"},
    {"NowSeekableIsFine", [] (NmbValidateMediaInfo &) {}, nullptr},
    {"PlaybackFails", [] (NmbValidateMediaInfo &mi) { mi.playback_error = g_strdup ("boom"); },
     "Playback is now failing with: boom\n"},
    {"TrackSwitchFails", [] (NmbValidateMediaInfo &mi) { mi.track_switch_error = g_strdup ("stuck"); },
     "Track switching is now failing with: stuck\n"},
    {"KnownReverseFailureIsNoChange",
     [] (NmbValidateMediaInfo &mi) {
       // The text from fill () is freed before it is replaced. Both records then hold a reverse
       // error in different words, and the comparison takes that as the same state.
       g_free (mi.reverse_playback_error);
       mi.reverse_playback_error = g_strdup ("another text");
     },
     nullptr},
    {"DiscoverOnlySkipsThePlaybackTests",
     [] (NmbValidateMediaInfo &mi) {
       // The same "boom" is a difference in the PlaybackFails case; with discover_only set on the
       // extracted record it is not reported.
       mi.discover_only = TRUE;
       mi.playback_error = g_strdup ("boom");
     },
     nullptr},
    {"Caps",
     [] (NmbValidateMediaInfo &mi) {
       nmb_caps_unref (mi.stream_info->caps);
       mi.stream_info->caps = nmb_caps_from_string (kAudioCaps);
     },
     "Media caps changed: 'video/x-raw"},
    {"NoStreamInfo",
     [] (NmbValidateMediaInfo &mi) {
       // The caps go before the struct that points to them. The null then keeps the destructor of
       // Info from clearing freed memory.
       nmb_caps_unref (mi.stream_info->caps);
       g_free (mi.stream_info);
       mi.stream_info = nullptr;
     },
     "Stream infos could not be retrieved, an error occured\n"},
};

// The case name ends the test name, as in PrintsWhatChanged/Duration, so names in kChanges must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P (MediaInfo, MediaInfoCompareTest, ::testing::ValuesIn (kChanges),
                          [] (const auto &info) { return std::string (info.param.name); });

TEST_F (MediaInfoTest, DiscoveryOfAVideoFile)
{
  std::string path = toy_file ("video.toy", {kVideoCaps}, 5);
  Info info;
  GError *error = nullptr;
  // TRUE asks for discovery only; the tests that pass FALSE get the playback tests as well.
  EXPECT_TRUE (nmb_validate_media_info_inspect_uri (&info.mi, test::uri_of (path).c_str (), TRUE, &error))
      << (error ? error->message : "");
  EXPECT_EQ (info.mi.uri, test::uri_of (path));
  // The size is read back from the file, so the check holds however many bytes the container adds
  // to the payloads.
  EXPECT_EQ (info.mi.file_size, test::read_file (path).size ());
  EXPECT_EQ (info.mi.duration, 5 * kStep);
  EXPECT_TRUE (info.mi.seekable);
  EXPECT_FALSE (info.mi.is_image);
  ASSERT_NE (info.mi.stream_info, nullptr);
  EXPECT_NE (info.mi.stream_info->caps, nullptr);
  // Discovery alone runs no playback test.
  EXPECT_EQ (info.mi.playback_error, nullptr);
  EXPECT_EQ (info.mi.reverse_playback_error, nullptr);
  EXPECT_EQ (info.mi.track_switch_error, nullptr);
}

TEST_F (MediaInfoTest, ContainerStreamsBecomeChildrenAndPlaybackTestsRun)
{
  std::string path = toy_file ("two.toy", {kVideoCaps, kAudioCaps}, 3);
  Info info;
  GError *error = nullptr;
  // The result is kept and not required to be TRUE, since a refused reverse playback makes it
  // FALSE while error stays null.
  gboolean ok = nmb_validate_media_info_inspect_uri (&info.mi, test::uri_of (path).c_str (), FALSE, &error);
  EXPECT_EQ (error, nullptr);
  g_clear_error (&error);
  EXPECT_EQ (info.mi.playback_error, nullptr) << info.mi.playback_error;
  // One track of each type: no selector has two inputs, so there is nothing to switch.
  EXPECT_EQ (info.mi.track_switch_error, nullptr) << info.mi.track_switch_error;
  // The framework's toy demuxer may refuse to play backwards; the refusal is recorded as such.
  if (info.mi.reverse_playback_error) {
    EXPECT_STREQ (info.mi.reverse_playback_error, "Reverse playback seek failed");
  }
  EXPECT_EQ (ok, info.mi.reverse_playback_error == nullptr) << "the result tells whether every test passed";

  ASSERT_NE (info.mi.stream_info, nullptr);
  // This is an ASSERT because the next line reads the first list element. The video track is
  // expected there, as toy_file was given its caps first.
  ASSERT_EQ (g_list_length (info.mi.stream_info->children), 2u);
  auto *first = static_cast<NmbValidateStreamInfo *> (info.mi.stream_info->children->data);
  NmbCaps *video = nmb_caps_from_string (kVideoCaps);
  // A subset is enough, so the discovered caps may carry more fields than kVideoCaps.
  EXPECT_TRUE (first->caps && nmb_caps_is_subset (first->caps, video));
  nmb_caps_unref (video);
}

// Two tracks of one type meet in an input selector. The track switch test plays each of them for
// five seconds in real time, so the media must last longer than that for every track: this is
// the one slow test here.
TEST_F (MediaInfoTest, TrackSwitchPlaysEveryTrackOfASelector)
{
  // 110 frames of 100 ms make 11 s, more than the 10 s that two tracks of five seconds each take.
  std::string path = toy_file ("two-audio.toy", {kAudioCaps, kAudioCaps}, 110);
  Info info;
  // The result is ignored because a refused reverse playback would turn it FALSE too; the two
  // error texts below are what matters here.
  nmb_validate_media_info_inspect_uri (&info.mi, test::uri_of (path).c_str (), FALSE, nullptr);
  EXPECT_EQ (info.mi.playback_error, nullptr) << info.mi.playback_error;
  EXPECT_EQ (info.mi.track_switch_error, nullptr) << info.mi.track_switch_error;
}

TEST_F (MediaInfoTest, ImageSkipsSeekabilityAndPlaybackTests)
{
  std::string path = toy_file ("still.toy",
                               {"video/x-raw, format=(string)GRAY8, width=(int)4, height=(int)4, "
                                "framerate=(fraction)0/1"},
                               1);
  Info info;
  // Playback tests are asked for, yet TRUE can be required: none runs for an image, so a refusal
  // to play backwards can't spoil the result.
  EXPECT_TRUE (nmb_validate_media_info_inspect_uri (&info.mi, test::uri_of (path).c_str (), FALSE, nullptr));
  EXPECT_TRUE (info.mi.is_image);
  EXPECT_FALSE (info.mi.seekable) << "seekability is not asked of an image";
  EXPECT_EQ (info.mi.playback_error, nullptr);
}

// "endless://" media: a source of toy-container bytes that, once it gave them all, gives empty
// buffers for ever instead of ending. The container tells a duration of 300 ms.
std::string endless_bytes;

// Serves endless_bytes by offset. With 1000 bytes and a size of 4096, the call at offset 0 gives
// 1000 bytes and a call at offset 1000 gives an empty buffer. Returning NMB_FLOW_OK there, and not
// an end of stream, is what keeps the playback waiting.
NmbFlowReturn endless_create (NmbBaseSrc *, guint64 offset, guint size, NmbBuffer **buf)
{
  if (offset >= endless_bytes.size ()) {
    // Waits 10 ms before each empty buffer, so the streaming thread does not spin.
    g_usleep (10000);
    *buf = nmb_buffer_new ();
    return NMB_FLOW_OK;
  }
  const std::size_t n = std::min<std::size_t> (size, endless_bytes.size () - offset);
  *buf = nmb_buffer_new_memdup (endless_bytes.data () + offset, n);
  return NMB_FLOW_OK;
}

const gchar *const *endless_protocols (GType)
{
  // Static, because the caller gets a bare pointer to the list; the null entry marks its end.
  static const gchar *const protocols[] = {"endless", nullptr};
  return protocols;
}

void endless_uri_handler_init (gpointer g_iface, gpointer)
{
  auto *iface = static_cast<NmbURIHandlerInterface *> (g_iface);
  iface->get_type = [] (GType) { return NMB_URI_SRC; };
  iface->get_protocols = endless_protocols;
  iface->get_uri = [] (NmbURIHandler *) { return g_strdup ("endless:///media"); };
  // Any URI is accepted and ignored, since the source has just one medium to give.
  iface->set_uri = [] (NmbURIHandler *, const gchar *, GError **) -> gboolean { return TRUE; };
}

// Registers a subclass of the base source at run time. A GType name can be registered only once in
// a process, so one test calls this. A failed ASSERT in here returns to the caller and does not
// stop the test by itself.
void register_endless_source ()
{
  GTypeQuery info;
  // The subclass adds no fields, so the parent's class and instance sizes are reused; its data
  // lives in the global endless_bytes instead.
  g_type_query (NMB_TYPE_BASE_SRC, &info);
  GType type = g_type_register_static_simple (
      NMB_TYPE_BASE_SRC, "TestEndlessSrc", info.class_size,
      [] (gpointer klass, gpointer) {
        auto *element_class = static_cast<NmbElementClass *> (klass);
        NmbCaps *any = nmb_caps_new_any ();
        nmb_element_class_add_pad_template (element_class,
                                            nmb_pad_template_new ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, any));
        nmb_caps_unref (any);
        nmb_element_class_set_metadata (element_class, "Endless source", "Source", "Never ends", "tests");
        static_cast<NmbBaseSrcClass *> (klass)->create = endless_create;
      },
      info.instance_size, nullptr, static_cast<GTypeFlags> (0));
  const GInterfaceInfo uri_handler{endless_uri_handler_init, nullptr, nullptr};
  // The interface is added before the element is registered, so the type already handles "endless"
  // URIs when it becomes available.
  g_type_add_interface_static (type, NMB_TYPE_URI_HANDLER, &uri_handler);
  ASSERT_TRUE (nmb_element_register (nullptr, "testendlesssrc", NMB_RANK_PRIMARY, type));
}

// A source that never ends cannot hold the inspection: each playback wait ends, as an error, after
// a bound that follows the duration the media tells.
TEST_F (MediaInfoTest, PlaybackThatNeverEndsTimesOutAsAnError)
{
  std::string path = toy_file ("endless.toy", {kVideoCaps}, 3);
  // The bytes must be in place before the inspection starts, because the source reads them from
  // this global. The toy file itself is never opened through its own URI.
  endless_bytes = test::read_file (path);
  register_endless_source ();
  Info info;
  GError *error = nullptr;
  EXPECT_FALSE (nmb_validate_media_info_inspect_uri (&info.mi, "endless:///media", FALSE, &error));
  // A playback that fails is told by the FALSE result and the text in the record, not through the
  // GError.
  EXPECT_EQ (error, nullptr) << error->message;
  g_clear_error (&error);
  EXPECT_EQ (info.mi.duration, 3 * kStep);
  ASSERT_NE (info.mi.playback_error, nullptr);
  // The 6.2 s belong to media of 300 ms; another frame count above would change this text.
  EXPECT_STREQ (info.mi.playback_error, "Playback timed out: no end of stream within 6.2 s");
}

TEST_F (MediaInfoTest, UndiscoverableUriFails)
{
  Info info;
  std::string path = dir + "/missing.toy";
  GError *error = nullptr;
  EXPECT_FALSE (nmb_validate_media_info_inspect_uri (&info.mi, test::uri_of (path).c_str (), TRUE, &error));
  g_clear_error (&error);
  // Inspection stores the URI even on failure, so the record still tells which media it was about.
  EXPECT_EQ (info.mi.uri, test::uri_of (path)) << "the URI is kept even when discovery fails";
}

} // namespace
