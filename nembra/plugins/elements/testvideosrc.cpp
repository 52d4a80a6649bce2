// "testvideosrc": deterministic raw video. Format, size and frame rate come from the caps
// (default I420 320x240 at 30/1); "pattern" (controllable, taken per frame) picks the picture.
// The same frame index always gives the same bytes, also after a seek, so tests can compare
// output.
#include "elements.h"
#include "rawcaps.h"
#include "timelinesrc.h"

#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/memory.h>
#include <nmb/paramspecs.h>
#include <nmb/structure.h>
#include <nmb/utils.h>

#include <algorithm>
#include <cstring>
#include <string>

// Generates raw video frames whose bytes depend only on the negotiated format, the pattern and the
// frame index. For each frame, create works out the plane layout, allocates the memory and lets
// fill walk the pixels; pixel picks an RGB colour, to_yuv converts it, and fill stores it in the
// layout of the current format. timestamp and index_at map between frame index and time for the
// base class, which drives the calls. The pattern and frame rate are atomics because other threads
// use them, while format and size belong to the streaming thread.
typedef enum {
  NMB_TEST_VIDEO_SRC_SMPTE,
  NMB_TEST_VIDEO_SRC_SNOW,
  NMB_TEST_VIDEO_SRC_BLACK,
  NMB_TEST_VIDEO_SRC_WHITE,
  NMB_TEST_VIDEO_SRC_RED,
  NMB_TEST_VIDEO_SRC_GREEN,
  NMB_TEST_VIDEO_SRC_BLUE,
  NMB_TEST_VIDEO_SRC_CHECKERS1,
  NMB_TEST_VIDEO_SRC_BALL
} NmbTestVideoSrcPattern;

static GType pattern_get_type ()
{
  static const GEnumValue values[] = {{NMB_TEST_VIDEO_SRC_SMPTE, "SMPTE 100% color bars", "smpte"},
                                      {NMB_TEST_VIDEO_SRC_SNOW, "Random (television snow)", "snow"},
                                      {NMB_TEST_VIDEO_SRC_BLACK, "100% Black", "black"},
                                      {NMB_TEST_VIDEO_SRC_WHITE, "100% White", "white"},
                                      {NMB_TEST_VIDEO_SRC_RED, "Red", "red"},
                                      {NMB_TEST_VIDEO_SRC_GREEN, "Green", "green"},
                                      {NMB_TEST_VIDEO_SRC_BLUE, "Blue", "blue"},
                                      {NMB_TEST_VIDEO_SRC_CHECKERS1, "Checkers 1px", "checkers-1"},
                                      {NMB_TEST_VIDEO_SRC_BALL, "Moving ball", "ball"},
                                      {0, nullptr, nullptr}};
  // Registered once, on the first call; the table must outlive the call because GLib keeps a
  // pointer to it.
  static const GType type = g_enum_register_static ("NmbTestVideoSrcPattern", values);
  return type;
}

struct NmbTestVideoSrc {
  NmbTimelineSrc parent;
  gint pattern; // atomic: the application may change it while streaming
  // Negotiated format (streaming thread); the frame rate is also read by queries.
  std::string *format;
  gint width, height, fps_n, fps_d;
};
struct NmbTestVideoSrcClass {
  NmbTimelineSrcClass parent_class;
};

// Also defines nmb_test_video_src_parent_class, which finalize needs to chain up, and expects the
// class_init and init functions below under exactly these names.
G_DEFINE_TYPE (NmbTestVideoSrc, nmb_test_video_src, NMB_TYPE_TIMELINE_SRC)
#define TEST_VIDEO_SRC(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), nmb_test_video_src_get_type (), NmbTestVideoSrc))

enum { PROP_0, PROP_PATTERN };

#define VIDEO_CAPS                                                                                                     \
  "video/x-raw, format=(string){ I420, NV12, YUY2, RGB, RGBA, BGRA, GRAY8 }, "                                         \
  "width=(int)[ 1, 2147483647 ], height=(int)[ 1, 2147483647 ], "                                                      \
  "framerate=(fraction)[ 1/2147483647, 2147483647/1 ]"

static NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, VIDEO_CAPS);

namespace {

// Smallest multiple of n that is not below v, for v of at least 0: 5 rounds up to 8 with n = 4,
// and 8 stays 8.
constexpr gint round_up (gint v, gint n)
{
  return (v + n - 1) / n * n;
}

struct Rgb {
  guint8 r, g, b;
};

struct Layout {
  gsize size = 0;
  gint stride[3] = {0, 0, 0};
  gsize offset[3] = {0, 0, 0};
};

// Plane layout of the video library: each plane's rows rounded up to 4 bytes, chroma planes
// of half (rounded up) width and height.
Layout layout_of (const std::string &format, gint w, gint h)
{
  Layout l;
  // Halves are rounded up so that the last column and row of an odd-sized picture still have a
  // chroma sample: width 5 gives 3.
  gint cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (format == "I420") {
    // At 320x240 the strides are 320, 160 and 160, the chroma planes start at 76800 and 96000, and
    // the size is 115200 bytes.
    l.stride[0] = round_up (w, 4);
    l.stride[1] = l.stride[2] = round_up (cw, 4);
    l.offset[1] = (gsize)l.stride[0] * h;
    l.offset[2] = l.offset[1] + (gsize)l.stride[1] * ch;
    l.size = l.offset[2] + (gsize)l.stride[2] * ch;
  } else if (format == "NV12") {
    l.stride[0] = round_up (w, 4);
    // U and V share one plane as byte pairs, so a row takes two bytes per chroma sample: width 5
    // needs 6, padded to 8.
    l.stride[1] = round_up (cw * 2, 4);
    l.offset[1] = (gsize)l.stride[0] * h;
    l.size = l.offset[1] + (gsize)l.stride[1] * ch;
  } else if (format == "YUY2") {
    // Two pixels share four bytes, and an odd last pixel still takes a whole group: width 5 gives
    // 12 bytes per row.
    l.stride[0] = round_up (cw * 4, 4);
    l.size = (gsize)l.stride[0] * h;
  } else if (format == "RGB") {
    l.stride[0] = round_up (w * 3, 4);
    l.size = (gsize)l.stride[0] * h;
  } else if (format == "RGBA" || format == "BGRA") {
    l.stride[0] = w * 4;
    l.size = (gsize)l.stride[0] * h;
  } else { // GRAY8
    l.stride[0] = round_up (w, 4);
    l.size = (gsize)l.stride[0] * h;
  }
  return l;
}

// Colour of one pixel of frame n. Except for snow, which draws from rand, it depends only on the
// arguments, so pixels could be asked for in any order. An unknown pattern gives black.
Rgb pixel (gint pattern, gint x, gint y, gint w, gint h, guint64 n, GRand *rand)
{
  static const Rgb bars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                             {255, 0, 255},   {255, 0, 0},   {0, 0, 255}};
  switch (pattern) {
    case NMB_TEST_VIDEO_SRC_SMPTE:
      // Splits the width into seven bars: at width 320, columns 0 to 45 are the first bar and
      // column 46 starts the second, since 46 * 7 / 320 is 1. The upper bound keeps the index
      // inside the table.
      return bars[std::min (6, x * 7 / std::max (1, w))];
    case NMB_TEST_VIDEO_SRC_SNOW: {
      // Takes one random number per pixel, so the picture depends on fill visiting the pixels in a
      // fixed order. Equal components keep it grey.
      guint8 v = (guint8)g_rand_int_range (rand, 0, 256);
      return {v, v, v};
    }
    case NMB_TEST_VIDEO_SRC_BLACK:
      return {0, 0, 0};
    case NMB_TEST_VIDEO_SRC_WHITE:
      return {255, 255, 255};
    case NMB_TEST_VIDEO_SRC_RED:
      return {255, 0, 0};
    case NMB_TEST_VIDEO_SRC_GREEN:
      return {0, 255, 0};
    case NMB_TEST_VIDEO_SRC_BLUE:
      return {0, 0, 255};
    case NMB_TEST_VIDEO_SRC_CHECKERS1:
      return ((x + y) & 1) ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
    case NMB_TEST_VIDEO_SRC_BALL: {
      // The ball is a filled square with an eighth of the shorter side, at least one pixel. It
      // moves 4 right and 3 down per frame and wraps around: at 320x240 it is 30 wide, and frame
      // 80 puts it at 320 % 290 = 30 and 240 % 210 = 30. The lower bound of 1 on the divisor
      // avoids a modulo by zero when the ball is as large as the picture.
      gint size = std::max (1, std::min (w, h) / 8);
      gint cx = (gint)((n * 4) % (guint64)std::max (1, w - size));
      gint cy = (gint)((n * 3) % (guint64)std::max (1, h - size));
      bool in = x >= cx && x < cx + size && y >= cy && y < cy + size;
      return in ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
    }
  }
  return {0, 0, 0};
}

// BT.601 limited range.
void to_yuv (Rgb c, guint8 &y, guint8 &u, guint8 &v)
{
  // Fixed-point weights over 256, with 128 added before the division. White gives Y 235 and black
  // 16; red gives 82, 91 and 240. The division truncates towards zero, so replacing it with a
  // right shift would change negative chroma terms: U of red would become 90.
  y = (guint8)((66 * c.r + 129 * c.g + 25 * c.b + 128) / 256 + 16);
  u = (guint8)((-38 * c.r - 74 * c.g + 112 * c.b + 128) / 256 + 128);
  v = (guint8)((112 * c.r - 94 * c.g - 18 * c.b + 128) / 256 + 128);
}

// Paints frame n into data, which must hold l.size bytes laid out by layout_of for the same format
// and size. The pattern is read once so that a change during the frame cannot mix two pictures.
void fill (NmbTestVideoSrc *self, guint64 n, guint8 *data, const Layout &l)
{
  const std::string &f = *self->format;
  gint w = self->width, h = self->height;
  gint pattern = g_atomic_int_get (&self->pattern);
  // Seeded from the frame index alone, so snow repeats after a seek. The seed keeps the low 32
  // bits of n.
  GRand *rand = g_rand_new_with_seed ((guint32)n);
  // The loop does not write the row padding, nor the second luma byte of the last YUY2 group when
  // the width is odd. Without the clearing, those bytes would be leftover heap contents and equal
  // frames would not compare equal.
  memset (data, 0, l.size);
  for (gint y = 0; y < h; ++y) {
    for (gint x = 0; x < w; ++x) {
      Rgb c = pixel (pattern, x, y, w, h, n, rand);
      guint8 Y, U, V;
      to_yuv (c, Y, U, V);
      if (f == "I420") {
        data[l.offset[0] + (gsize)y * l.stride[0] + x] = Y;
        // Each 2x2 block takes its chroma from its top left pixel, without averaging. Even
        // coordinates always exist, so odd sizes need no special case.
        if (!(x & 1) && !(y & 1)) {
          data[l.offset[1] + (gsize)(y / 2) * l.stride[1] + x / 2] = U;
          data[l.offset[2] + (gsize)(y / 2) * l.stride[2] + x / 2] = V;
        }
      } else if (f == "NV12") {
        data[(gsize)y * l.stride[0] + x] = Y;
        if (!(x & 1) && !(y & 1)) {
          // Here x is even, so it is already the byte offset of the U and V pair.
          data[l.offset[1] + (gsize)(y / 2) * l.stride[1] + x] = U;
          data[l.offset[1] + (gsize)(y / 2) * l.stride[1] + x + 1] = V;
        }
      } else if (f == "YUY2") {
        // Byte order is Y0 U Y1 V. Pixel 3 belongs to the group at byte 4 and writes its luma to
        // byte 6; chroma comes from the even pixel.
        guint8 *p = data + (gsize)y * l.stride[0] + (x / 2) * 4;
        p[(x & 1) ? 2 : 0] = Y;
        if (!(x & 1)) {
          p[1] = U;
          p[3] = V;
        }
      } else if (f == "RGB") {
        guint8 *p = data + (gsize)y * l.stride[0] + x * 3;
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
      } else if (f == "RGBA") {
        guint8 *p = data + (gsize)y * l.stride[0] + x * 4;
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
      } else if (f == "BGRA") {
        guint8 *p = data + (gsize)y * l.stride[0] + x * 4;
        p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
      } else {
        data[(gsize)y * l.stride[0] + x] = Y;
      }
    }
  }
  g_rand_free (rand);
}

NmbCaps *fixate (NmbBaseSrc *, NmbCaps *caps)
{
  using nmb::elements::CapsDefault;
  return nmb::elements::fixate_with_defaults (
      caps, {CapsDefault::integer ("width", 320), CapsDefault::integer ("height", 240),
             CapsDefault::fraction ("framerate", 30, 1), CapsDefault::string ("format", "I420")});
}

// Format, width and height are required and are checked before any field changes, so refused caps
// leave the old format intact.
gboolean set_caps (NmbBaseSrc *src, NmbCaps *caps)
{
  auto *self = TEST_VIDEO_SRC (src);
  const NmbStructure *s = nmb_caps_get_structure (caps, 0);
  const gchar *format = s ? nmb_structure_get_string (s, "format") : nullptr;
  gint width = 0, height = 0, fps_n = 0, fps_d = 0;
  if (!format || !nmb_structure_get_int (s, "width", &width) || !nmb_structure_get_int (s, "height", &height) ||
      width <= 0 || height <= 0)
    return FALSE;
  // A missing or non-positive frame rate falls back to 30/1 instead of failing; timestamp and
  // index_at divide by these numbers, so neither may be zero.
  if (!nmb_structure_get_fraction (s, "framerate", &fps_n, &fps_d) || fps_n <= 0 || fps_d <= 0) {
    fps_n = 30;
    fps_d = 1;
  }
  *self->format = format;
  self->width = width;
  self->height = height;
  g_atomic_int_set (&self->fps_n, fps_n);
  g_atomic_int_set (&self->fps_d, fps_d);
  return TRUE;
}

// Computed from the index each time, so rounding does not accumulate: at 30/1 frame 1 starts at
// about 33.3 ms and frame 30 at exactly one second.
NmbClockTime timestamp (NmbTimelineSrc *src, guint64 n)
{
  auto *self = TEST_VIDEO_SRC (src);
  return nmb_util_uint64_scale (n, (guint64)g_atomic_int_get (&self->fps_d) * NMB_SECOND,
                                (guint64)g_atomic_int_get (&self->fps_n));
}

// Estimate of the frame at a given time, such as 15 for half a second at 30/1; the base class
// adjusts it to the stamped frame edges.
guint64 index_at (NmbTimelineSrc *src, NmbClockTime time)
{
  auto *self = TEST_VIDEO_SRC (src);
  return nmb_util_uint64_scale (time, (guint64)g_atomic_int_get (&self->fps_n),
                                (guint64)g_atomic_int_get (&self->fps_d) * NMB_SECOND);
}

// The layout is derived anew for each frame, so it always matches the last set_caps. The memory
// passes to the buffer.
NmbFlowReturn create (NmbTimelineSrc *src, guint64 n, NmbBuffer **buffer)
{
  auto *self = TEST_VIDEO_SRC (src);
  Layout l = layout_of (*self->format, self->width, self->height);
  auto *data = static_cast<guint8 *> (g_malloc (l.size));
  fill (self, n, data, l);
  *buffer = nmb_buffer_new_wrapped (data, l.size);
  return NMB_FLOW_OK;
}

} // namespace

static void test_video_src_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  if (id == PROP_PATTERN)
    g_atomic_int_set (&TEST_VIDEO_SRC (object)->pattern, g_value_get_enum (value));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
}

static void test_video_src_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  if (id == PROP_PATTERN)
    g_value_set_enum (value, g_atomic_int_get (&TEST_VIDEO_SRC (object)->pattern));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
}

static void test_video_src_finalize (GObject *object)
{
  // Frees the string allocated in init, before the parent's finalize releases what it owns.
  delete TEST_VIDEO_SRC (object)->format;
  G_OBJECT_CLASS (nmb_test_video_src_parent_class)->finalize (object);
}

static void nmb_test_video_src_class_init (NmbTestVideoSrcClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = test_video_src_set_property;
  object_class->get_property = test_video_src_get_property;
  object_class->finalize = test_video_src_finalize;
  g_object_class_install_property (
      object_class, PROP_PATTERN,
      g_param_spec_enum (
          "pattern", "Pattern", "Type of test pattern to generate", pattern_get_type (), NMB_TEST_VIDEO_SRC_SMPTE,
          static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | NMB_PARAM_CONTROLLABLE)));
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_set_metadata (element_class, "Video test source", "Source/Video",
                                  "Creates a deterministic, seekable test video stream", "The Nembra team");
  nmb_element_class_add_static_pad_template (element_class, &src_template);
  auto *base_class = NMB_BASE_SRC_CLASS (klass);
  base_class->fixate = fixate;
  base_class->set_caps = set_caps;
  auto *timeline_class = NMB_TIMELINE_SRC_CLASS (klass);
  timeline_class->timestamp = timestamp;
  timeline_class->index_at = index_at;
  timeline_class->fill = create;
}

static void nmb_test_video_src_init (NmbTestVideoSrc *self)
{
  // Held by pointer because GObject allocates the instance as zeroed memory and runs no C++
  // constructors on it. The pattern is not set here: zero is the first enum value, smpte, which
  // matches the property default.
  self->format = new std::string ("I420");
  self->width = 320;
  self->height = 240;
  // Valid before negotiation, since a duration query may reach timestamp before set_caps has run.
  self->fps_n = 30;
  self->fps_d = 1;
}
