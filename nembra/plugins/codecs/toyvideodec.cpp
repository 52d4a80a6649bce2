/*
 * Decodes toy units into raw pictures, keeping the last decoded picture as the reference for the
 * next delta. dec_set_format derives the raw output format from the input caps, and
 * dec_handle_frame then turns each unit into one picture or releases it without output. Start,
 * flush and a new format all invalidate the reference, after which deltas are dropped until a key
 * unit arrives. The callbacks share the reference under the stream lock.
 */
#include "toyvideodec.h"

#include "mappedbuffer.h"
#include "toyframe.h"

#include <nmb/error.h>
#include <nmb/padtemplate.h>
#include <nmb/structure.h>
#include <nmb/video/video-format.h>

#include <cstring>
#include <vector>

namespace {

#define TOY_FORMATS "{ I420, NV12, YUY2, RGB, RGBA, BGRA, GRAY8 }"

NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS,
                                                              "video/x-nmb-toy, format=(string)" TOY_FORMATS
                                                              ", width=(int)[ 1, 32768 ], height=(int)[ 1, 32768 ]");
NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS,
                                                             "video/x-raw, format=(string)" TOY_FORMATS
                                                             ", width=(int)[ 1, 32768 ], height=(int)[ 1, 32768 ], "
                                                             "framerate=(fraction)[ 0/1, 2147483647/1 ]");

} // namespace

struct NmbToyVideoDec {
  NmbVideoDecoder parent;
  /* With the stream lock: the last picture decoded, which the next delta unit applies to. */
  bool have_reference;
  // Held by pointer because GObject allocates the instance as raw memory and runs no C++
  // constructors. It exists from instance init until dec_finalize.
  std::vector<uint8_t> *reference;
};

struct NmbToyVideoDecClass {
  NmbVideoDecoderClass parent_class;
};

G_DEFINE_TYPE (NmbToyVideoDec, nmb_toy_video_dec, NMB_TYPE_VIDEO_DECODER)

namespace {

NmbToyVideoDec *self_of (gpointer p)
{
  return reinterpret_cast<NmbToyVideoDec *> (p);
}

// Clears both the flag and the bytes, so nothing from an earlier run is applied to a delta.
gboolean dec_start (NmbVideoDecoder *decoder)
{
  auto *self = self_of (decoder);
  self->have_reference = false;
  self->reference->clear ();
  return TRUE;
}

// Pictures after a flush need not follow those before it, so the next delta must not use the old
// reference.
gboolean dec_flush (NmbVideoDecoder *decoder)
{
  self_of (decoder)->have_reference = false;
  return TRUE;
}

// Refuses caps without a known format and a positive size. The raw output takes the same format,
// width and height, since the payload is the picture itself.
gboolean dec_set_format (NmbVideoDecoder *decoder, NmbVideoCodecState *state)
{
  const NmbStructure *s = nmb_caps_get_structure (state->caps, 0);
  NmbVideoFormat format = nmb_video_format_from_string (nmb_structure_get_string (s, "format"));
  gint width = 0, height = 0;
  if (format == NMB_VIDEO_FORMAT_UNKNOWN || !nmb_structure_get_int (s, "width", &width) ||
      !nmb_structure_get_int (s, "height", &height) || width <= 0 || height <= 0)
    return FALSE;
  NmbVideoCodecState *out = nmb_video_decoder_set_output_state (decoder, format, (guint)width, (guint)height, state);
  if (!out)
    return FALSE;
  // Just the reference returned by the call is dropped; the output state itself stays in use by
  // the base class.
  nmb_video_codec_state_unref (out);
  self_of (decoder)->have_reference = false;
  return nmb_video_decoder_negotiate (decoder);
}

// Reports the unit and gives its frame back without output. The return value starts as OK and the
// error macro may replace it, so the caller has to pass it on.
NmbFlowReturn damaged (NmbVideoDecoder *decoder, nmb::VideoCodecFramePtr frame, const char *why)
{
  NmbFlowReturn ret = NMB_FLOW_OK;
  NMB_VIDEO_DECODER_ERROR (decoder, 1, STREAM, DECODE, ("Could not decode a toy video frame"), ("%s", why), ret);
  nmb_video_decoder_release_frame (decoder, frame.release ());
  return ret;
}

NmbFlowReturn dec_handle_frame (NmbVideoDecoder *decoder, NmbVideoCodecFrame *frame)
{
  auto *self = self_of (decoder);
  // Takes over the frame; release () later hands it to the base class call that ends it.
  nmb::VideoCodecFramePtr owned (frame);
  // The picture is built in memory of its own, because the payload is a view into the input
  // mapping, which ends with the block below.
  std::vector<uint8_t> picture;
  bool key;
  {
    nmb::codecs::MappedBuffer in (frame->input_buffer, NMB_MAP_READ);
    if (!in)
      return damaged (decoder, std::move (owned), "the input buffer could not be read");
    auto bytes = in.bytes ();
    auto header = nmb::codecs::toy_frame_read_header (bytes);
    if (!header)
      return damaged (decoder, std::move (owned), "no valid toy frame header");
    key = header->key;
    auto payload = bytes.subspan (nmb::codecs::kToyHeaderSize);
    if (key) {
      picture.assign (payload.begin (), payload.end ());
    } else {
      // The sizes must agree as well, because the XOR stops at the shorter input and would leave
      // the rest of the picture zero.
      if (!self->have_reference || self->reference->size () != payload.size ()) {
        /* Waiting for a key unit: nothing to show yet. */
        nmb_video_decoder_release_frame (decoder, owned.release ());
        return NMB_FLOW_OK;
      }
      picture.resize (payload.size ());
      nmb::codecs::toy_frame_xor (picture, payload, *self->reference);
    }
  }

  NmbFlowReturn ret = nmb_video_decoder_allocate_output_frame (decoder, frame);
  if (ret != NMB_FLOW_OK)
    return ret;
  {
    nmb::codecs::MappedBuffer out (frame->output_buffer, NMB_MAP_WRITE);
    // The header's size was checked against the unit, but not against the caps. This comparison
    // does that and keeps the copy within the output buffer.
    if (!out || out.bytes ().size () != picture.size ())
      return damaged (decoder, std::move (owned), "the picture size does not match the caps");
    // Has to come before picture is moved into the reference, since the move takes its bytes away.
    std::memcpy (out.bytes ().data (), picture.data (), picture.size ());
  }
  if (key)
    NMB_VIDEO_CODEC_FRAME_SET_SYNC_POINT (frame);
  *self->reference = std::move (picture);
  self->have_reference = true;
  return nmb_video_decoder_finish_frame (decoder, owned.release ());
}

// Frees the vector made at instance init, then lets the parent class finish.
void dec_finalize (GObject *object)
{
  delete self_of (object)->reference;
  G_OBJECT_CLASS (nmb_toy_video_dec_parent_class)->finalize (object);
}

} // namespace

static void nmb_toy_video_dec_class_init (NmbToyVideoDecClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = dec_finalize;
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  nmb_element_class_add_static_pad_template (element_class, &src_template);
  nmb_element_class_set_metadata (element_class, "Toy video decoder", "Codec/Decoder/Video",
                                  "Decodes the toy codec's key and delta units into raw video", "Nembra stand-in");
  auto *decoder_class = NMB_VIDEO_DECODER_CLASS (klass);
  decoder_class->start = dec_start;
  decoder_class->flush = dec_flush;
  decoder_class->set_format = dec_set_format;
  decoder_class->handle_frame = dec_handle_frame;
}

static void nmb_toy_video_dec_init (NmbToyVideoDec *self)
{
  self->reference = new std::vector<uint8_t> ();
  // Tells the base class that a buffer holds one whole unit, so no parsing step is needed to find
  // its borders.
  nmb_video_decoder_set_packetized (NMB_VIDEO_DECODER (self), TRUE);
}
