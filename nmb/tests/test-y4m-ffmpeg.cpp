/* ffmpeg is the independent peer: it writes YUV4MPEG2 streams and raw pictures of the same
 * source, and the stream must cut into ffmpeg's raw pictures with this layout. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include "y4mcopy.h"
#include "y4mformat.h"
#include "y4mheader.h"
#include "y4mstream.h"

#include <nmb/buffer.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs args[0], looked up on PATH, to its end and returns everything it wrote to stdout. A program
// that can't be started gives a test failure and an empty string. A non-zero exit also records a
// failure but still returns the bytes read so far, and since neither case stops the calling test,
// callers need their own checks on the result.
std::string run_ffmpeg (const std::vector<std::string> &args)
{
  std::vector<gchar *> argv;
  // argv borrows the characters of args, which outlives the call, and the spawn function needs the
  // closing null pointer to find the end.
  for (const auto &a : args)
    argv.push_back (const_cast<gchar *> (a.c_str ()));
  argv.push_back (nullptr);
  gint status = 0;
  GError *error = nullptr;
  // The output is binary, so it is read from the pipe with its length.
  gint out_fd = -1;
  GPid pid = 0;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for the waitpid below; without it GLib would
  // collect the child itself and the exit status would be lost.
  if (!g_spawn_async_with_pipes (
          nullptr, argv.data (), nullptr,
          GSpawnFlags (G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
          &pid, nullptr, &out_fd, nullptr, &error)) {
    ADD_FAILURE () << "cannot run ffmpeg: " << error->message;
    g_error_free (error);
    return {};
  }
  std::string data;
  char chunk[65536];
  while (true) {
    // The pipe is drained until end of file before waiting for the child. Waiting first could
    // hang, because a child whose output exceeds the pipe's capacity blocks in its write and never
    // exits.
    const ssize_t n = read (out_fd, chunk, sizeof chunk);
    if (n <= 0)
      break;
    data.append (chunk, (size_t)n);
  }
  close (out_fd);
  waitpid (pid, &status, 0);
  g_spawn_close_pid (pid);
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "ffmpeg failed";
  return data;
}

// The part of the command line that is shared by every run: two pictures of a generated test
// pattern. The caller appends the output format and "-". Two runs with equal arguments see the
// same pictures, which is what makes their outputs comparable byte for byte.
std::vector<std::string> source_args (guint w, guint h, bool interlaced, const char *pix_fmt)
{
  std::vector<std::string> a = {
      "ffmpeg",    "-nostdin", "-v", "error",
      "-f",        "lavfi",    "-i", "testsrc=size=" + std::to_string (w) + "x" + std::to_string (h) + ":rate=25",
      "-frames:v", "2"};
  if (interlaced) {
    // setfield only marks the pictures as top field first and leaves the pixels alone, so the raw
    // output is unaffected.
    a.insert (a.end (), {"-vf", "setfield=tff"});
  }
  // ffmpeg's yuv4mpegpipe writer refuses pixel formats outside the official set, such as the deep
  // ones, unless strictness is lowered to -1.
  a.insert (a.end (), {"-pix_fmt", pix_fmt, "-strict", "-1"});
  return a;
}

struct PeerCase {
  // Also used as the name of the test instance, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char *pix_fmt;
  NmbVideoFormat format;
  bool deep; /* more than 8 bits a sample */
};

const PeerCase peers[] = {
    {"yuv420p", NMB_VIDEO_FORMAT_I420, false},         {"yuv422p", NMB_VIDEO_FORMAT_Y42B, false},
    {"yuv411p", NMB_VIDEO_FORMAT_Y41B, false},         {"yuv444p", NMB_VIDEO_FORMAT_Y444, false},
    {"yuva444p", NMB_VIDEO_FORMAT_A444, false},        {"gray", NMB_VIDEO_FORMAT_GRAY8, false},
    {"gray16le", NMB_VIDEO_FORMAT_GRAY16_LE, true},    {"gray10le", NMB_VIDEO_FORMAT_GRAY10_LE16, true},
    {"yuv420p10le", NMB_VIDEO_FORMAT_I420_10LE, true}, {"yuv420p12le", NMB_VIDEO_FORMAT_I420_12LE, true},
    {"yuv422p10le", NMB_VIDEO_FORMAT_I422_10LE, true}, {"yuv422p12le", NMB_VIDEO_FORMAT_I422_12LE, true},
    {"yuv444p10le", NMB_VIDEO_FORMAT_Y444_10LE, true}, {"yuv444p12le", NMB_VIDEO_FORMAT_Y444_12LE, true},
};

struct Size {
  guint w, h;
  bool interlaced;
};

// Odd sizes make subsampled chroma round up: yuv420p at 17x9 has 9x5 chroma planes, so a picture
// takes 153 + 2 * 45 = 243 bytes.
const Size sizes[] = {{16, 8, false}, {17, 9, false}, {6, 6, true}, {7, 5, true}};

class Y4mPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P (Y4mPeer, StreamCutsIntoFfmpegRawPictures)
{
  const PeerCase &c = GetParam ();
  for (const Size &s : sizes) {
    SCOPED_TRACE (std::to_string (s.w) + "x" + std::to_string (s.h) + (s.interlaced ? " interlaced" : ""));
    auto y4m_args = source_args (s.w, s.h, s.interlaced, c.pix_fmt);
    y4m_args.insert (y4m_args.end (), {"-f", "yuv4mpegpipe", "-"});
    auto raw_args = source_args (s.w, s.h, s.interlaced, c.pix_fmt);
    raw_args.insert (raw_args.end (), {"-f", "rawvideo", "-"});
    const std::string stream = run_ffmpeg (y4m_args);
    const std::string raw = run_ffmpeg (raw_args);
    ASSERT_FALSE (stream.empty ());
    ASSERT_FALSE (raw.empty ());

    // The result is the index of the newline, so it doubles as the length of the header text
    // without it.
    const gssize line = nmb_y4m_find_line (reinterpret_cast<const guint8 *> (stream.data ()), stream.size ());
    ASSERT_GT (line, 0);
    NmbY4mHeader header;
    gchar *error = nullptr;
    ASSERT_TRUE (nmb_y4m_parse_header (stream.data (), (gsize)line, &header, &error)) << error;
    EXPECT_EQ (header.format, c.format);
    EXPECT_EQ (header.width, s.w);
    EXPECT_EQ (header.height, s.h);
    EXPECT_EQ (!!header.interlaced, s.interlaced);
    EXPECT_EQ (header.fps_n, 25);
    EXPECT_EQ (header.fps_d, 1);

    NmbVideoInfo out, packed;
    ASSERT_TRUE (nmb_y4m_header_to_info (&header, &out, &packed, &error)) << error;
    // ffmpeg's raw pictures are its reader's layout: two of them.
    ASSERT_EQ (raw.size (), 2 * packed.size);

    // ffmpeg's writer drops the last byte of deep chroma rows at odd widths, so its streams are
    // only a reference where that does not happen.
    if (c.deep && (s.w % 2) == 1 && c.format != NMB_VIDEO_FORMAT_GRAY16_LE &&
        c.format != NMB_VIDEO_FORMAT_GRAY10_LE16 && c.format != NMB_VIDEO_FORMAT_Y444_10LE &&
        c.format != NMB_VIDEO_FORMAT_Y444_12LE)
      continue;
    // The first picture's line starts just past the header's newline.
    gsize pos = (gsize)line + 1;
    for (int frame = 0; frame < 2; frame++) {
      SCOPED_TRACE (frame);
      const gssize fl =
          nmb_y4m_find_line (reinterpret_cast<const guint8 *> (stream.data () + pos), stream.size () - pos);
      // A frame line may carry parameters after "FRAME", so five characters is the minimum and
      // only those five are compared.
      ASSERT_GE (fl, 5);
      EXPECT_EQ (stream.compare (pos, 5, "FRAME"), 0);
      pos += (gsize)fl + 1;
      // Checked first so that the memcmp can't run past the end of the stream.
      ASSERT_LE (pos + packed.size, stream.size ());
      EXPECT_EQ (std::memcmp (stream.data () + pos, raw.data () + frame * packed.size, packed.size), 0);
      pos += packed.size;
    }
    // Nothing may be left over after the second picture.
    EXPECT_EQ (pos, stream.size ());
  }
}

// The writing side: a stream made of our header text and pictures packed from the framework's
// padded layout decodes in ffmpeg to exactly the raw pictures it started from.
TEST_P (Y4mPeer, FfmpegReadsBackPackedPictures)
{
  const PeerCase &c = GetParam ();
  for (const Size &s : sizes) {
    SCOPED_TRACE (std::to_string (s.w) + "x" + std::to_string (s.h) + (s.interlaced ? " interlaced" : ""));
    auto raw_args = source_args (s.w, s.h, s.interlaced, c.pix_fmt);
    raw_args.insert (raw_args.end (), {"-f", "rawvideo", "-"});
    const std::string raw = run_ffmpeg (raw_args);

    NmbVideoInfo info;
    nmb_video_info_init (&info);
    ASSERT_TRUE (nmb_video_info_set_interlaced_format (
        &info, c.format, s.interlaced ? NMB_VIDEO_INTERLACE_MODE_INTERLEAVED : NMB_VIDEO_INTERLACE_MODE_PROGRESSIVE,
        s.w, s.h));
    info.fps_n = 25;
    info.fps_d = 1;
    // Gray has no chroma planes, so its tag is looked up with an unknown site; the other formats
    // use the jpeg site.
    const bool gray = NMB_VIDEO_INFO_IS_GRAY (&info);
    const char *tag =
        nmb_y4m_colorspace_from_format (c.format, gray ? NMB_VIDEO_CHROMA_SITE_UNKNOWN : NMB_VIDEO_CHROMA_SITE_JPEG);
    ASSERT_NE (tag, nullptr);
    NmbVideoInfo packed;
    ASSERT_TRUE (nmb_y4m_video_unpadded_info (&packed, &info));
    // The loop below slices raw at multiples of packed.size, which is valid only if ffmpeg's
    // pictures have exactly that size.
    ASSERT_EQ (raw.size (), 2 * packed.size);

    gchar *header = nmb_y4m_stream_header (&info, tag, TRUE);
    std::string stream (header);
    g_free (header);
    for (int frame = 0; frame < 2; frame++) {
      NmbBuffer *in = nmb_buffer_new_memdup (raw.data () + frame * packed.size, packed.size);
      NmbBuffer *padded = nmb_buffer_new_allocate (nullptr, info.size, nullptr);
      NmbBuffer *out = nmb_buffer_new_allocate (nullptr, packed.size, nullptr);
      // Each picture goes from packed to the framework's layout and back. The destination and its
      // layout come first in both calls, and a wrong stride or offset in either layout would show
      // up as changed pixels after decoding.
      EXPECT_TRUE (nmb_y4m_copy_picture (padded, &info, in, &packed));
      EXPECT_TRUE (nmb_y4m_copy_picture (out, &packed, padded, &info));
      std::string picture (packed.size, '\0');
      nmb_buffer_extract (out, 0, picture.data (), picture.size ());
      stream += NMB_Y4M_FRAME_HEADER + picture;
      nmb_buffer_unref (in);
      nmb_buffer_unref (padded);
      nmb_buffer_unref (out);
    }

    gchar *path = nullptr;
    const gint fd = g_file_open_tmp ("y4m-peer-XXXXXX.y4m", &path, nullptr);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (write (fd, stream.data (), stream.size ()), (ssize_t)stream.size ());
    // The file is complete and closed before ffmpeg opens it by name, and it can be unlinked
    // afterwards because run_ffmpeg returns only once the child has exited.
    close (fd);
    const std::string decoded = run_ffmpeg ({"ffmpeg", "-nostdin", "-v", "error", "-f", "yuv4mpegpipe", "-i", path,
                                             "-f", "rawvideo", "-pix_fmt", c.pix_fmt, "-"});
    g_unlink (path);
    g_free (path);
    // Compared as a bool so that a mismatch reports the two sizes instead of dumping binary
    // pictures.
    EXPECT_TRUE (decoded == raw) << "ffmpeg decoded " << decoded.size () << " bytes, expected " << raw.size ();
  }
}

INSTANTIATE_TEST_SUITE_P (Formats, Y4mPeer, ::testing::ValuesIn (peers),
                          [] (const auto &info) { return std::string (info.param.pix_fmt); });

} // namespace
