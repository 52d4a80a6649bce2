/*
 * Turns each buffer's position in the stream into a picture number and attaches that number as a
 * time code. The base transform calls tagger_start, then tagger_set_caps with the framerate, then
 * tagger_transform_ip per buffer. The instance carries the framerate and the running count between
 * those calls.
 */
#include "timecodetagger.h"

#include <nmb/caps.h>
#include <nmb/padtemplate.h>
#include <nmb/structure.h>
#include <nmb/utils.h>
#include <nmb/video/video-timecode.h>

namespace {

NmbStaticPadTemplate sink_template =
    NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "video/x-raw; video/x-nmb-toy");
NmbStaticPadTemplate src_template =
    NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "video/x-raw; video/x-nmb-toy");

} // namespace

// The framerate is kept as a fraction; fps_n of 0 means there is no fixed rate and switches
// tagging off.
struct NmbTimeCodeTagger {
  NmbBaseTransform parent;
  /* With the stream lock. */
  gint fps_n;
  gint fps_d;
  /* The picture number the next buffer without a time stamp gets. */
  guint64 next_frame;
};

struct NmbTimeCodeTaggerClass {
  NmbBaseTransformClass parent_class;
};

G_DEFINE_TYPE (NmbTimeCodeTagger, nmb_time_code_tagger, NMB_TYPE_BASE_TRANSFORM)

namespace {

NmbTimeCodeTagger *self_of (gpointer p)
{
  return reinterpret_cast<NmbTimeCodeTagger *> (p);
}

// Until caps arrive the rate is 0/1, so a buffer would pass untagged. The count restarts here.
gboolean tagger_start (NmbBaseTransform *trans)
{
  auto *self = self_of (trans);
  self->fps_n = 0;
  self->fps_d = 1;
  self->next_frame = 0;
  return TRUE;
}

// A missing or unusable framerate is stored as 0/1 and does not fail the negotiation. next_frame
// is left alone, so the count runs on across a caps change.
gboolean tagger_set_caps (NmbBaseTransform *trans, NmbCaps *incaps, NmbCaps *)
{
  auto *self = self_of (trans);
  gint n = 0, d = 1;
  const NmbStructure *s = nmb_caps_get_structure (incaps, 0);
  if (!nmb_structure_get_fraction (s, "framerate", &n, &d) || n < 0 || d <= 0)
    n = 0, d = 1;
  self->fps_n = n;
  self->fps_d = d;
  return TRUE;
}

/* The picture at stream time t: rounded to the nearest picture so that time stamps computed
 * from the framerate with integer nanoseconds land on their own picture. */
guint64 frame_at (NmbClockTime t, gint fps_n, gint fps_d)
{
  // At 30/1 picture 2 is stamped 66666666 ns, which is 1.99999998 pictures; rounding gives 2 where
  // truncation would give 1.
  return nmb_util_uint64_scale_round (t, (guint64)fps_n, (guint64)fps_d * NMB_SECOND);
}

// At 25/1 a buffer with stream time 1 s becomes picture 25, and an unstamped one after it becomes
// 26.
NmbFlowReturn tagger_transform_ip (NmbBaseTransform *trans, NmbBuffer *buf)
{
  auto *self = self_of (trans);
  if (self->fps_n <= 0)
    return NMB_FLOW_OK;
  guint64 frame = self->next_frame;
  // The time stamp means something only relative to a segment. Without either, or when the
  // position lies outside the segment, the running count decides.
  if (NMB_BUFFER_PTS_IS_VALID (buf) && trans->have_segment) {
    NmbClockTime stream_time = nmb_segment_to_stream_time (&trans->segment, NMB_FORMAT_TIME, NMB_BUFFER_PTS (buf));
    if (NMB_CLOCK_TIME_IS_VALID (stream_time))
      frame = frame_at (stream_time, self->fps_n, self->fps_d);
  }
  // Set from the number actually used, so a jump in the time stamps also moves the count for the
  // buffers behind it.
  self->next_frame = frame + 1;

  NmbVideoTimeCode tc;
  // Starts at zero hours, minutes, seconds and frames; adding the picture number then does the
  // conversion.
  nmb_video_time_code_init (&tc, (guint)self->fps_n, (guint)self->fps_d, nullptr, NMB_VIDEO_TIME_CODE_FLAGS_NONE, 0, 0,
                            0, 0, 0);
  nmb_video_time_code_add_frames (&tc, (gint64)frame);
  // A code that is already there is replaced, so it does not sit beside the new one.
  if (auto *existing = nmb_buffer_get_video_time_code_meta (buf))
    nmb_buffer_remove_meta (buf, &existing->meta);
  nmb_buffer_add_video_time_code_meta (buf, &tc);
  nmb_video_time_code_clear (&tc);
  return NMB_FLOW_OK;
}

} // namespace

static void nmb_time_code_tagger_class_init (NmbTimeCodeTaggerClass *klass)
{
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  nmb_element_class_add_static_pad_template (element_class, &src_template);
  nmb_element_class_set_metadata (element_class, "Time-code tagger", "Filter/Video",
                                  "Adds a time-code meta to every video buffer", "Nembra stand-in");
  auto *trans_class = NMB_BASE_TRANSFORM_CLASS (klass);
  trans_class->start = tagger_start;
  trans_class->set_caps = tagger_set_caps;
  trans_class->transform_ip = tagger_transform_ip;
  /* Never passthrough: every buffer needs to be writable to take its meta. */
  trans_class->passthrough_on_same_caps = FALSE;
}

static void nmb_time_code_tagger_init (NmbTimeCodeTagger *self)
{
  // GObject zeroes the instance, so the denominator is the one field that needs a value.
  self->fps_d = 1;
  nmb_base_transform_set_in_place (NMB_BASE_TRANSFORM (self), TRUE);
}
