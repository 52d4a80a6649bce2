/* The discoverer on real files through the registry's "uridecodebin": YUV4MPEG2 streams written
 * by the test, whole and cut short. The YUV4MPEG2 plug-in is found on NMB_PLUGIN_PATH. */
#include <gtest/gtest.h>

#include <nmb/caps.h>
#include <nmb/init.h>
#include <nmb/pbutils/discoverer.h>
#include <nmb/structure.h>
#include <nmb/urihandler.h>

#include <glib/gstdio.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// At 25/1 frames per second the five frames last 5 / 25 s, so the whole file is expected to report
// 200 ms. Width and height are even, so the half-size chroma planes divide exactly.
constexpr int kWidth = 16, kHeight = 8, kFrames = 5, kFpsN = 25, kFpsD = 1;
// One I420 picture: 16 * 8 = 128 luma bytes plus two chroma planes of 8 * 4 = 32 bytes, 192 in
// all.
constexpr size_t kFrameBytes = kWidth * kHeight + 2 * (kWidth / 2) * (kHeight / 2);

// Builds the stream in memory: one text header line, then for each frame the line "FRAME" and the
// raw picture. The header takes 40 bytes and a frame 6 + 192 = 198, so two frames give 40 + 396 =
// 436 bytes. The truncation test cuts by these sizes.
std::string y4m_stream (int frames)
{
  std::string data = "YUV4MPEG2 W" + std::to_string (kWidth) + " H" + std::to_string (kHeight) + " F" +
                     std::to_string (kFpsN) + ":" + std::to_string (kFpsD) + " Ip A1:1 C420jpeg\n";
  for (int f = 0; f < frames; f++) {
    data += "FRAME\n";
    // The pattern starts at f * 7, so neighbouring frames differ: frame 0 begins with byte 0,
    // frame 1 with byte 7.
    for (size_t b = 0; b < kFrameBytes; b++)
      data += (char)((f * 7 + b) & 0xff);
  }
  return data;
}

/* The playback plug-in's toy multi-track container: magic, duration, caps per stream, then
 * packets (stream, pts, duration, flags, size, payload), all little-endian. */
template <typename T>
void put_le (std::string &out, T v)
{
  // Lowest byte first, whatever the host's byte order: a uint32_t of 32 comes out as 20 00 00 00
  // in hex. Widening to 64 bits before the shift keeps it valid for each field size used here.
  for (size_t i = 0; i < sizeof (T); i++)
    out += (char)((uint64_t)v >> (8 * i));
}

// Every track gets the same number of packets with the same payload size and timing. packets must
// not be 0, because the duration is divided by it.
std::string toy_container (uint64_t duration, const std::vector<std::string> &caps, int packets, uint32_t size)
{
  std::string out = "NMBTOY01";
  put_le<uint64_t> (out, duration);
  put_le<uint32_t> (out, (uint32_t)caps.size ());
  for (const auto &c : caps) {
    put_le<uint32_t> (out, (uint32_t)c.size ());
    out += c;
  }
  // Integer division: 120 ms over 3 packets gives steps of 40 ms, with pts 0, 40 and 80 ms. 100 ms
  // over 3 gives 33333333 ns, so the last packet then ends 1 ns before the declared duration.
  const uint64_t step = duration / (uint64_t)packets;
  for (int p = 0; p < packets; p++)
    for (uint32_t stream = 0; stream < caps.size (); stream++) {
      // The tracks are interleaved, one packet of each per time step. The explicit template
      // arguments fix the field widths whatever type is passed in, which makes each packet header
      // 4 + 8 + 8 + 4 + 4 = 28 bytes.
      put_le<uint32_t> (out, stream);
      put_le<uint64_t> (out, p * step);
      put_le<uint64_t> (out, step);
      put_le<uint32_t> (out, 0);
      put_le<uint32_t> (out, size);
      out += std::string (size, (char)(p + stream));
    }
  return out;
}

// Gives each test a temporary directory of its own and removes it afterwards. Tests create their
// files through write (), which remembers the paths so that TearDown can delete them.
class DiscovererFiles : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    // Set before nmb_init so that the path is already in the environment when the library starts;
    // TRUE replaces a value inherited from the shell.
    g_setenv ("NMB_PLUGIN_PATH", NMB_TEST_PLUGIN_DIR, TRUE);
    nmb_init (nullptr, nullptr);
  }

  void SetUp () override
  {
    dir_ = g_dir_make_tmp ("nmb-discoverer-XXXXXX", nullptr);
    ASSERT_NE (dir_, nullptr);
  }

  void TearDown () override
  {
    // The files have to go first: g_rmdir only removes an empty directory.
    for (const auto &path : files_)
      g_unlink (path.c_str ());
    g_rmdir (dir_);
    g_free (dir_);
  }

  // Stores data under the test's directory and returns the file's URI, the form the discoverer
  // takes. The size is passed explicitly because the toy container holds zero bytes, which would
  // end a C string early.
  std::string write (const char *name, const std::string &data)
  {
    gchar *path = g_build_filename (dir_, name, nullptr);
    EXPECT_TRUE (g_file_set_contents (path, data.data (), (gssize)data.size (), nullptr));
    // Reached even when the write above failed, since EXPECT_TRUE does not leave the function.
    files_.emplace_back (path);
    gchar *uri = nmb_filename_to_uri (path, nullptr);
    std::string out = uri;
    g_free (uri);
    g_free (path);
    return out;
  }

  gchar *dir_ = nullptr;
  std::vector<std::string> files_;
};

TEST_F (DiscovererFiles, Yuv4mpegFileGivesItsCapsStreamTreeAndDuration)
{
  std::string uri = write ("whole.y4m", y4m_stream (kFrames));
  NmbDiscoverer *d = nmb_discoverer_new (10 * NMB_SECOND, nullptr);
  ASSERT_NE (d, nullptr);
  GError *err = nullptr;
  NmbDiscovererInfo *info = nmb_discoverer_discover_uri (d, uri.c_str (), &err);
  ASSERT_NE (info, nullptr);
  ASSERT_EQ (nmb_discoverer_info_get_result (info), NMB_DISCOVERER_OK) << (err ? err->message : "");
  /* The YUV4MPEG2 parser is a demuxer: the file's own format is the container, the pictures it
   * carries the one stream inside it. */
  EXPECT_EQ (nmb_discoverer_info_get_duration (info), (NmbClockTime)kFrames * NMB_SECOND * kFpsD / kFpsN);
  NmbDiscovererStreamInfo *top = nmb_discoverer_info_get_stream_info (info);
  ASSERT_NE (top, nullptr);
  ASSERT_TRUE (NMB_IS_DISCOVERER_CONTAINER_INFO (top));
  NmbCaps *top_caps = nmb_discoverer_stream_info_get_caps (top);
  ASSERT_NE (top_caps, nullptr);
  EXPECT_STREQ (nmb_structure_get_name (nmb_caps_get_structure (top_caps, 0)), "application/x-yuv4mpeg");
  nmb_caps_unref (top_caps);
  GList *inside = nmb_discoverer_container_info_get_streams (NMB_DISCOVERER_CONTAINER_INFO (top));
  ASSERT_EQ (g_list_length (inside), 1u);
  // The list's references go with the list on the next line, so the stream needs one of its own to
  // stay usable until the end of the test.
  auto *next = NMB_DISCOVERER_STREAM_INFO (g_object_ref (inside->data));
  nmb_discoverer_stream_info_list_free (inside);
  ASSERT_TRUE (NMB_IS_DISCOVERER_VIDEO_INFO (next));
  // The link back to the container must lead to the very same object, not to an equal one. The
  // getter hands out a reference, hence the g_clear_object below.
  NmbDiscovererStreamInfo *back = nmb_discoverer_stream_info_get_previous (next);
  EXPECT_EQ (back, top);
  g_clear_object (&back);
  EXPECT_NE (nmb_discoverer_stream_info_get_stream_id (next), nullptr);

  auto *video = NMB_DISCOVERER_VIDEO_INFO (next);
  EXPECT_EQ (nmb_discoverer_video_info_get_width (video), (guint)kWidth);
  EXPECT_EQ (nmb_discoverer_video_info_get_height (video), (guint)kHeight);
  EXPECT_EQ (nmb_discoverer_video_info_get_framerate_num (video), (guint)kFpsN);
  EXPECT_EQ (nmb_discoverer_video_info_get_framerate_denom (video), (guint)kFpsD);
  NmbCaps *caps = nmb_discoverer_stream_info_get_caps (next);
  ASSERT_NE (caps, nullptr);
  const NmbStructure *s = nmb_caps_get_structure (caps, 0);
  EXPECT_STREQ (nmb_structure_get_name (s), "video/x-raw");
  // The header's C420jpeg has to arrive as I420 in the raw caps.
  EXPECT_STREQ (nmb_structure_get_string (s, "format"), "I420");
  nmb_caps_unref (caps);

  GList *videos = nmb_discoverer_info_get_video_streams (info);
  EXPECT_EQ (g_list_length (videos), 1u);
  nmb_discoverer_stream_info_list_free (videos);
  EXPECT_FALSE (nmb_discoverer_info_is_image (info));

  g_object_unref (next);
  g_object_unref (top);
  g_object_unref (info);
  g_object_unref (d);
}

TEST_F (DiscovererFiles, ToyContainerGivesItsDurationAndOneStreamPerTrack)
{
  // The duration is written into the container's header and must be reported unchanged. The
  // 32-byte payload fits both tracks: one 8x4 GRAY8 picture, or 16 mono S16LE samples.
  constexpr uint64_t kDuration = 120 * NMB_MSECOND;
  std::string uri =
      write ("tracks.toy", toy_container (kDuration,
                                          {"video/x-raw, format=(string)GRAY8, width=(int)8, height=(int)4, "
                                           "framerate=(fraction)25/1",
                                           "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, "
                                           "rate=(int)8000, channels=(int)1"},
                                          3, 32));
  NmbDiscoverer *d = nmb_discoverer_new (10 * NMB_SECOND, nullptr);
  ASSERT_NE (d, nullptr);
  GError *err = nullptr;
  NmbDiscovererInfo *info = nmb_discoverer_discover_uri (d, uri.c_str (), &err);
  ASSERT_NE (info, nullptr);
  ASSERT_EQ (nmb_discoverer_info_get_result (info), NMB_DISCOVERER_OK) << (err ? err->message : "");
  EXPECT_EQ (nmb_discoverer_info_get_duration (info), kDuration);

  NmbDiscovererStreamInfo *top = nmb_discoverer_info_get_stream_info (info);
  ASSERT_NE (top, nullptr);
  ASSERT_TRUE (NMB_IS_DISCOVERER_CONTAINER_INFO (top));
  NmbCaps *top_caps = nmb_discoverer_stream_info_get_caps (top);
  ASSERT_NE (top_caps, nullptr);
  EXPECT_STREQ (nmb_structure_get_name (nmb_caps_get_structure (top_caps, 0)), "application/x-nmb-toy");
  nmb_caps_unref (top_caps);

  GList *videos = nmb_discoverer_info_get_video_streams (info);
  ASSERT_EQ (g_list_length (videos), 1u);
  // Borrowed from the list, so it is only valid until the list is freed below; the audio track is
  // handled the same way.
  auto *video = NMB_DISCOVERER_VIDEO_INFO (videos->data);
  EXPECT_EQ (nmb_discoverer_video_info_get_width (video), 8u);
  EXPECT_EQ (nmb_discoverer_video_info_get_height (video), 4u);
  nmb_discoverer_stream_info_list_free (videos);
  GList *audios = nmb_discoverer_info_get_audio_streams (info);
  ASSERT_EQ (g_list_length (audios), 1u);
  auto *audio = NMB_DISCOVERER_AUDIO_INFO (audios->data);
  EXPECT_EQ (nmb_discoverer_audio_info_get_channels (audio), 1u);
  EXPECT_EQ (nmb_discoverer_audio_info_get_sample_rate (audio), 8000u);
  nmb_discoverer_stream_info_list_free (audios);

  g_object_unref (top);
  g_object_unref (info);
  g_object_unref (d);
}

TEST_F (DiscovererFiles, TrackWithoutDecoderGivesMissingPluginsWithItsDetail)
{
  std::string uri =
      write ("undecodable.toy", toy_container (100 * NMB_MSECOND, {"video/x-undecodable, width=(int)2"}, 3, 4));
  NmbDiscoverer *d = nmb_discoverer_new (10 * NMB_SECOND, nullptr);
  ASSERT_NE (d, nullptr);
  GError *err = nullptr;
  NmbDiscovererInfo *info = nmb_discoverer_discover_uri (d, uri.c_str (), &err);
  ASSERT_NE (info, nullptr);
  EXPECT_EQ (nmb_discoverer_info_get_result (info), NMB_DISCOVERER_MISSING_PLUGINS) << (err ? err->message : "");
  // The array belongs to info and is not freed here, so it has to be read before info is released.
  const gchar *const *details = nmb_discoverer_info_get_missing_elements_installer_details (info);
  ASSERT_NE (details, nullptr);
  ASSERT_NE (details[0], nullptr);
  EXPECT_NE (std::string (details[0]).find ("video/x-undecodable"), std::string::npos) << details[0];
  g_clear_error (&err);
  g_object_unref (info);
  g_object_unref (d);
}

/* A stream cut in the middle of a picture, and one cut inside its header: the discovery ends
 * (whatever it makes of the file) well within its timeout, never waiting for data that will not
 * come. */
TEST_F (DiscovererFiles, TruncatedFilesNeverHang)
{
  // From the 436 bytes of two frames, the first case drops 96 and keeps 340: the first picture is
  // whole and the second has half of its 192 bytes. The second case keeps 12 bytes, "YUV4MPEG2
  // W1", which has no line end to close the header.
  std::string whole = y4m_stream (2);
  struct Case {
    const char *name;
    std::string data;
  } cases[] = {
      {"cut-in-picture.y4m", whole.substr (0, whole.size () - kFrameBytes / 2)},
      {"cut-in-header.y4m", whole.substr (0, 12)},
  };
  constexpr NmbClockTime kTimeout = 20 * NMB_SECOND;
  // One discoverer serves both files, so the first cut stream must also leave it fit for another
  // discovery.
  NmbDiscoverer *d = nmb_discoverer_new (kTimeout, nullptr);
  ASSERT_NE (d, nullptr);
  for (const auto &c : cases) {
    std::string uri = write (c.name, c.data);
    GError *err = nullptr;
    // The steady clock is not moved by changes to the system time, which could otherwise distort
    // the measured span.
    auto start = std::chrono::steady_clock::now ();
    NmbDiscovererInfo *info = nmb_discoverer_discover_uri (d, uri.c_str (), &err);
    auto spent = std::chrono::steady_clock::now () - start;
    ASSERT_NE (info, nullptr) << c.name;
    EXPECT_NE (nmb_discoverer_info_get_result (info), NMB_DISCOVERER_TIMEOUT) << c.name;
    EXPECT_LT (spent, std::chrono::nanoseconds (kTimeout)) << c.name;
    // Any result but a timeout is accepted, yet an error has to come with a message that is not
    // empty.
    if (nmb_discoverer_info_get_result (info) == NMB_DISCOVERER_ERROR) {
      ASSERT_NE (err, nullptr) << c.name;
      EXPECT_NE (err->message[0], '\0') << c.name;
    }
    g_clear_error (&err);
    g_object_unref (info);
  }
  g_object_unref (d);
}

} // namespace
