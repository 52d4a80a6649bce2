/* End to end with ffmpeg as the independent peer, through real pipelines:
 *   ffmpeg's stream -> filesrc ! y4mdec ! filesink  equals ffmpeg's own raw decode, and
 *   raw pictures -> appsrc ! y4menc ! filesink  reads back in ffmpeg with the frame checksums of
 *   those pictures.
 * One ffmpeg run makes both the stream and the raw pictures of a case, one more reads ours. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <nmb/app/appsrc.h>
#include <nmb/nmb.h>
#include <nmb/video/video-info.h>

#include "y4mcopy.h"
#include "y4mformat.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int n_frames = 2;

void init_once ()
{
  static bool done = false;
  if (!done) {
    g_setenv ("NMB_PLUGIN_PATH", NMB_SMALL_PLUGIN_DIR, TRUE);
    nmb_init (nullptr, nullptr);
    done = true;
  }
}

/* Runs argv; its standard output, or "" with a test failure when it does not exit with 0. */
std::string run (const std::vector<std::string> &args)
{
  std::vector<gchar *> argv;
  for (const auto &a : args)
    argv.push_back (const_cast<gchar *> (a.c_str ()));
  argv.push_back (nullptr);
  gchar *out = nullptr;
  gchar *err = nullptr;
  gint status = 0;
  GError *error = nullptr;
  if (!g_spawn_sync (nullptr, argv.data (), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status,
                     &error)) {
    ADD_FAILURE () << "cannot run " << args[0] << ": " << error->message;
    g_error_free (error);
    return {};
  }
  std::string result = out ? out : "";
  if (!g_spawn_check_wait_status (status, nullptr)) {
    ADD_FAILURE () << args[0] << " failed: " << (err ? err : "");
    result.clear ();
  }
  g_free (out);
  g_free (err);
  return result;
}

std::string read_file (const std::string &path)
{
  std::ifstream in (path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf ();
  return ss.str ();
}

void write_file (const std::string &path, const std::string &bytes)
{
  std::ofstream out (path, std::ios::binary);
  out.write (bytes.data (), (std::streamsize)bytes.size ());
}

/* A scratch folder removed with everything in it. */
class TempDir {
public:
  TempDir ()
  {
    gchar *made = g_dir_make_tmp ("y4m-peer-XXXXXX", nullptr);
    path_ = made;
    g_free (made);
  }
  ~TempDir ()
  {
    if (GDir *dir = g_dir_open (path_.c_str (), 0, nullptr)) {
      while (const gchar *name = g_dir_read_name (dir))
        g_unlink ((path_ + "/" + name).c_str ());
      g_dir_close (dir);
    }
    g_rmdir (path_.c_str ());
  }
  std::string file (const char *name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

/* Waits for the end of a started pipeline. Empty on EOS, else the error text. */
std::string wait_for_end (NmbElement *pipeline)
{
  NmbBus *bus = nmb_pipeline_get_bus (NMB_PIPELINE (pipeline));
  NmbMessage *msg =
      nmb_bus_timed_pop_filtered (bus, 30 * NMB_SECOND, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
  std::string result;
  if (!msg) {
    result = "timed out";
  } else if (NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_ERROR) {
    GError *e = nullptr;
    gchar *debug = nullptr;
    nmb_message_parse_error (msg, &e, &debug);
    result = std::string (e->message) + " (" + (debug ? debug : "") + ")";
    g_error_free (e);
    g_free (debug);
  }
  if (msg)
    nmb_message_unref (msg);
  nmb_object_unref (bus);
  return result;
}

/* Runs a launch description to its end. When pictures are given, the pipeline starts with an
 * appsrc named "src" that they are pushed into, timed at 25 per second. Empty on EOS, else the
 * error text. */
std::string run_pipeline (const std::string &description, const std::vector<std::string> &pictures = {})
{
  init_once ();
  GError *error = nullptr;
  NmbElement *pipeline = nmb_parse_launch (description.c_str (), &error);
  if (!pipeline || error) {
    std::string text = error ? error->message : "no pipeline";
    g_clear_error (&error);
    if (pipeline)
      nmb_object_unref (nmb_object_ref_sink (pipeline));
    return text;
  }
  nmb_object_ref_sink (pipeline);
  std::string result;
  if (nmb_element_set_state (pipeline, NMB_STATE_PLAYING) == NMB_STATE_CHANGE_FAILURE) {
    result = "cannot start";
  } else {
    if (!pictures.empty ()) {
      NmbElement *src = nmb_bin_get_by_name (NMB_BIN (pipeline), "src");
      EXPECT_NE (src, nullptr);
      if (src) {
        NmbClockTime pts = 0;
        for (const std::string &p : pictures) {
          NmbBuffer *buf = nmb_buffer_new_memdup (p.data (), p.size ());
          NMB_BUFFER_PTS (buf) = pts;
          NMB_BUFFER_DURATION (buf) = NMB_SECOND / 25;
          pts += NMB_SECOND / 25;
          EXPECT_EQ (nmb_app_src_push_buffer (NMB_APP_SRC (src), buf), NMB_FLOW_OK);
        }
        nmb_app_src_end_of_stream (NMB_APP_SRC (src));
        nmb_object_unref (src);
      }
    }
    result = wait_for_end (pipeline);
  }
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  nmb_object_unref (pipeline);
  return result;
}

struct Format {
  const char *pix_fmt;
  NmbVideoFormat format;
  /* ffmpeg's writer shortens the chroma rows of these at odd widths. */
  bool short_odd_rows;
};

const Format formats[] = {
    {"yuv420p", NMB_VIDEO_FORMAT_I420, false},          {"yuv422p", NMB_VIDEO_FORMAT_Y42B, false},
    {"yuv411p", NMB_VIDEO_FORMAT_Y41B, false},          {"yuv444p", NMB_VIDEO_FORMAT_Y444, false},
    {"yuva444p", NMB_VIDEO_FORMAT_A444, false},         {"gray", NMB_VIDEO_FORMAT_GRAY8, false},
    {"gray16le", NMB_VIDEO_FORMAT_GRAY16_LE, false},    {"gray10le", NMB_VIDEO_FORMAT_GRAY10_LE16, false},
    {"yuv420p10le", NMB_VIDEO_FORMAT_I420_10LE, true},  {"yuv420p12le", NMB_VIDEO_FORMAT_I420_12LE, true},
    {"yuv422p10le", NMB_VIDEO_FORMAT_I422_10LE, true},  {"yuv422p12le", NMB_VIDEO_FORMAT_I422_12LE, true},
    {"yuv444p10le", NMB_VIDEO_FORMAT_Y444_10LE, false}, {"yuv444p12le", NMB_VIDEO_FORMAT_Y444_12LE, false},
};

struct Size {
  guint w, h;
  bool interlaced;
};

const Size sizes[] = {{16, 8, false}, {17, 9, false}, {8, 6, true}, {7, 5, true}};

/* ffmpeg's arguments for one output of the test source. */
std::vector<std::string> output_args (const Format &f, const Size &s, const char *muxer, const std::string &path)
{
  std::vector<std::string> a = {"-frames:v", std::to_string (n_frames)};
  if (s.interlaced)
    a.insert (a.end (), {"-vf", "setfield=tff"});
  a.insert (a.end (), {"-pix_fmt", f.pix_fmt, "-strict", "-1", "-f", muxer, path});
  return a;
}

NmbVideoInfo video_info (NmbVideoFormat format, const Size &s)
{
  NmbVideoInfo info;
  nmb_video_info_init (&info);
  EXPECT_TRUE (nmb_video_info_set_interlaced_format (
      &info, format, s.interlaced ? NMB_VIDEO_INTERLACE_MODE_INTERLEAVED : NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE, s.w,
      s.h));
  info.fps_n = 25;
  info.fps_d = 1;
  return info;
}

/* Pictures re-laid from one layout to another, picture by picture. */
std::string relayout (const std::string &pictures, const NmbVideoInfo &from, const NmbVideoInfo &to)
{
  std::string out;
  for (gsize pos = 0; pos + from.size <= pictures.size (); pos += from.size) {
    NmbBuffer *src = nmb_buffer_new_memdup (pictures.data () + pos, from.size);
    NmbBuffer *dest = nmb_buffer_new_allocate (nullptr, to.size, nullptr);
    nmb_buffer_memset (dest, 0, 0, to.size);
    EXPECT_TRUE (nmb_y4m_copy_picture (dest, &to, src, &from));
    std::string bytes (to.size, '\0');
    nmb_buffer_extract (dest, 0, bytes.data (), bytes.size ());
    out += bytes;
    nmb_buffer_unref (src);
    nmb_buffer_unref (dest);
  }
  return out;
}

/* The MD5 column of ffmpeg's framemd5 lines. */
std::vector<std::string> framemd5_sums (const std::string &text)
{
  std::vector<std::string> sums;
  std::istringstream in (text);
  std::string line;
  while (std::getline (in, line)) {
    if (line.empty () || line[0] == '#')
      continue;
    const auto comma = line.rfind (',');
    std::string sum = line.substr (comma + 1);
    sum.erase (0, sum.find_first_not_of (' '));
    sums.push_back (sum);
  }
  return sums;
}

std::vector<std::string> md5_per_picture (const std::string &pictures, gsize size)
{
  std::vector<std::string> sums;
  for (gsize pos = 0; pos + size <= pictures.size (); pos += size) {
    gchar *sum = g_compute_checksum_for_data (G_CHECKSUM_MD5, (const guchar *)pictures.data () + pos, size);
    sums.emplace_back (sum);
    g_free (sum);
  }
  return sums;
}

class Y4mPeerPipeline : public ::testing::TestWithParam<Format> {};

std::string size_name (const Size &s)
{
  return std::to_string (s.w) + "x" + std::to_string (s.h) + (s.interlaced ? "i" : "p");
}

// All sizes of a format in two ffmpeg runs: one writes every stream and raw file, the other
// reads back every stream y4menc wrote.
TEST_P (Y4mPeerPipeline, RoundTripsWithFfmpeg)
{
  const Format &f = GetParam ();
  TempDir dir;
  std::vector<std::string> make = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  for (const Size &s : sizes)
    make.insert (make.end (), {"-f", "lavfi", "-i",
                               "testsrc=size=" + std::to_string (s.w) + "x" + std::to_string (s.h) + ":rate=25"});
  for (guint i = 0; i < G_N_ELEMENTS (sizes); i++) {
    const std::string stem = dir.file (size_name (sizes[i]).c_str ());
    for (const auto &[muxer, ext] : {std::pair ("yuv4mpegpipe", ".y4m"), std::pair ("rawvideo", ".raw")}) {
      make.insert (make.end (), {"-map", std::to_string (i) + ":v"});
      const auto out = output_args (f, sizes[i], muxer, stem + ext);
      make.insert (make.end (), out.begin (), out.end ());
    }
  }
  run (make);

  std::vector<std::string> read_back = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  std::vector<std::string> expected_sums;
  for (guint i = 0; i < G_N_ELEMENTS (sizes); i++) {
    const Size &s = sizes[i];
    SCOPED_TRACE (size_name (s));
    const std::string stem = dir.file (size_name (s).c_str ());
    const std::string raw_pictures = read_file (stem + ".raw");
    const NmbVideoInfo info = video_info (f.format, s);
    NmbVideoInfo packed;
    ASSERT_TRUE (nmb_y4m_video_unpadded_info (&packed, &info));
    ASSERT_EQ (raw_pictures.size (), n_frames * packed.size);

    // Reading: ffmpeg's stream through y4mdec. filesink takes no video meta, so the pictures
    // arrive in the default layout, which is packed again for the comparison.
    if (!(f.short_odd_rows && s.w % 2 == 1)) {
      EXPECT_EQ (run_pipeline ("filesrc location=" + stem + ".y4m ! y4mdec ! filesink location=" + stem + ".ours.raw"),
                 "");
      const std::string decoded = read_file (stem + ".ours.raw");
      EXPECT_EQ (decoded.size (), n_frames * info.size);
      EXPECT_TRUE (relayout (decoded, info, packed) == raw_pictures) << "y4mdec's pictures differ from ffmpeg's";
    }

    // Writing: the raw pictures in the default layout through y4menc.
    const std::string padded = relayout (raw_pictures, packed, info);
    std::vector<std::string> pictures;
    for (gsize pos = 0; pos < padded.size (); pos += info.size)
      pictures.push_back (padded.substr (pos, info.size));
    NmbCaps *caps = nmb_video_info_to_caps (&info);
    gchar *caps_text = nmb_caps_to_string (caps);
    nmb_caps_unref (caps);
    EXPECT_EQ (run_pipeline (std::string ("appsrc name=src format=time caps=\"") + caps_text +
                                 "\" ! y4menc ! filesink location=" + stem + ".ours.y4m",
                             pictures),
               "");
    g_free (caps_text);
    for (const std::string &sum : md5_per_picture (raw_pictures, packed.size))
      expected_sums.push_back (size_name (s) + " " + sum);
  }

  for (const Size &s : sizes)
    read_back.insert (read_back.end (), {"-f", "yuv4mpegpipe", "-i", dir.file (size_name (s).c_str ()) + ".ours.y4m"});
  for (guint i = 0; i < G_N_ELEMENTS (sizes); i++)
    read_back.insert (read_back.end (), {"-map", std::to_string (i) + ":v", "-pix_fmt", f.pix_fmt, "-f", "framemd5",
                                         dir.file (size_name (sizes[i]).c_str ()) + ".md5"});
  run (read_back);
  std::vector<std::string> sums;
  for (const Size &s : sizes)
    for (const std::string &sum : framemd5_sums (read_file (dir.file (size_name (s).c_str ()) + ".md5")))
      sums.push_back (size_name (s) + " " + sum);
  EXPECT_EQ (sums, expected_sums);
}

INSTANTIATE_TEST_SUITE_P (Formats, Y4mPeerPipeline, ::testing::ValuesIn (formats),
                          [] (const auto &info) { return std::string (info.param.pix_fmt); });

/* ffmpeg's raw pictures of one case, with the stream it wrote for them. */
struct Made {
  std::string stream, pictures;
};

Made make (const TempDir &dir, const Format &f, const Size &s, const char *stem)
{
  const std::string y4m = dir.file ((std::string (stem) + ".y4m").c_str ());
  const std::string raw = dir.file ((std::string (stem) + ".raw").c_str ());
  std::vector<std::string> args = {
      "ffmpeg", "-nostdin", "-v",
      "error",  "-y",       "-f",
      "lavfi",  "-i",       "testsrc=size=" + std::to_string (s.w) + "x" + std::to_string (s.h) + ":rate=25"};
  for (const auto &out : {output_args (f, s, "yuv4mpegpipe", y4m), output_args (f, s, "rawvideo", raw)})
    args.insert (args.end (), out.begin (), out.end ());
  run (args);
  return {read_file (y4m), read_file (raw)};
}

std::string decode_with_y4mdec (const TempDir &dir, const std::string &stream)
{
  const std::string in = dir.file ("in.y4m"), out = dir.file ("out.raw");
  write_file (in, stream);
  const std::string error = run_pipeline ("filesrc location=" + in + " ! y4mdec ! filesink location=" + out, {});
  EXPECT_EQ (error, "");
  return read_file (out);
}

// Streams other writers make: unknown and "X" tokens in the header, parameters on the frame
// lines. ffmpeg reads them as the same pictures, and so must y4mdec.
TEST (Y4mPeerStreams, ExtraTokensAndFrameParameters)
{
  TempDir dir;
  const Size s{16, 8, false};
  const Made m = make (dir, formats[0], s, "base");
  const gsize size = m.pictures.size () / n_frames;
  std::string stream = "YUV4MPEG2 W16 H8 F25:1 Ip A1:1 C420jpeg XYSCSS=420JPEG XCOLORRANGE=LIMITED Qfuture\n";
  for (int i = 0; i < n_frames; i++)
    stream += (i == 0 ? "FRAME Ip Xcomment\n" : "FRAME\n") + m.pictures.substr (i * size, size);
  const std::string path = dir.file ("extra.y4m");
  write_file (path, stream);
  EXPECT_TRUE (run ({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "rawvideo", "-"}) == m.pictures);
  EXPECT_TRUE (decode_with_y4mdec (dir, stream) == m.pictures);
}

// Two of ffmpeg's streams one after the other: the second header renegotiates.
TEST (Y4mPeerStreams, MidStreamHeaderChange)
{
  TempDir dir;
  const Made a = make (dir, formats[0], {16, 8, false}, "a");
  const Made b = make (dir, formats[5], {8, 4, false}, "b");
  EXPECT_TRUE (decode_with_y4mdec (dir, a.stream + b.stream) == a.pictures + b.pictures);
}

// A whole stream shorter than the header's 128-byte window.
TEST (Y4mPeerStreams, StreamShorterThanHeaderWindow)
{
  TempDir dir;
  const Made m = make (dir, formats[5], {4, 2, false}, "tiny");
  ASSERT_LT (m.stream.size (), 128u);
  EXPECT_TRUE (decode_with_y4mdec (dir, m.stream) == m.pictures);
}

} // namespace
