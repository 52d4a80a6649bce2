/*
 * Turns raw video frames into YUV4MPEG2 output from inside the video encoder base class.
 * set_format picks the colour-space tag and works out the packed layout; handle_frame depends on
 * both and refuses a frame that arrives before a format is set. The output for a frame is built by
 * appending buffers: the stream header if it is still due, the frame line, then the picture. The
 * picture is cut from the input buffer when its layout already matches the stream and is repacked
 * otherwise. start resets the state, so a restarted element writes a new header.
 */
#include "y4menc.h"

#include <memory>

#include <nmb/debug.h>
#include <nmb/element.h>
#include <nmb/error.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/video/video-meta.h>

#include "y4mcopy.h"
#include "y4mformat.h"
#include "y4mstream.h"

NMB_DEBUG_CATEGORY_STATIC (y4menc_debug);
#define NMB_CAT_DEFAULT y4menc_debug

static NmbStaticPadTemplate sink_template =
    NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, NMB_Y4M_RAW_VIDEO_CAPS);
static NmbStaticPadTemplate src_template =
    NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "application/x-yuv4mpeg, y4mversion = (int) 2");

// The macro declares the class_init and init functions as statics at global scope. That is why
// those two stand outside the anonymous namespace: inside it they would be different functions and
// the declared ones would have no definition.
G_DEFINE_TYPE (NmbY4mEncode, nmb_y4m_encode, NMB_TYPE_VIDEO_ENCODER)

namespace {

// Lets the early returns in handle_frame drop a half-built output without an explicit unref.
struct BufferUnref {
  void operator() (NmbBuffer *b) const { nmb_buffer_unref (b); }
};
using BufferPtr = std::unique_ptr<NmbBuffer, BufferUnref>;

// The line is constant: every frame's buffer wraps the same bytes.
constexpr char frame_line[] = NMB_Y4M_FRAME_HEADER;

NmbBuffer *wrap_frame_line ()
{
  // No release callback is passed because the bytes are static. The read-only flag matters since
  // these bytes are shared by all frame lines: a write through one buffer would change the others.
  return nmb_buffer_new_wrapped_full (NMB_MEMORY_FLAG_READONLY, const_cast<char *> (frame_line),
                                      NMB_Y4M_FRAME_HEADER_LENGTH, 0, NMB_Y4M_FRAME_HEADER_LENGTH, nullptr, nullptr);
}

gboolean y4m_encode_start (NmbVideoEncoder *encoder)
{
  auto *self = NMB_Y4M_ENCODE (encoder);
  // With header cleared the next frame starts with a stream header again, and resetting info
  // brings the format back to unknown, which handle_frame tests before it does anything else.
  self->header = FALSE;
  nmb_video_info_init (&self->info);
  return TRUE;
}

gboolean nmb_y4m_encode_set_format (NmbVideoEncoder *encoder, NmbVideoCodecState *state)
{
  auto *self = NMB_Y4M_ENCODE (encoder);
  const NmbVideoInfo *info = &state->info;

  // A stream picture holds both fields: a buffer of one field would fill half of it.
  if (NMB_VIDEO_INFO_INTERLACE_MODE (info) == NMB_VIDEO_INTERLACE_MODE_ALTERNATE) {
    NMB_ERROR_OBJECT (self, "One field per buffer is not supported");
    nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_CORE_ERROR, NMB_CORE_ERROR_NEGOTIATION,
                              g_strdup ("One field per buffer (interlace-mode alternate) is not supported: a "
                                        "YUV4MPEG2 picture holds both fields of a frame"),
                              nullptr, __FILE__, G_STRFUNC, __LINE__);
    return FALSE;
  }

  // Format and siting must match one table row together. I420 with MPEG2 siting gives "420mpeg2",
  // but I420_10LE with MPEG2 siting has no row and is refused, although the format alone is
  // supported.
  const gchar *colorspace = nmb_y4m_colorspace_from_format (NMB_VIDEO_INFO_FORMAT (info), info->chroma_site);
  if (!colorspace) {
    NMB_ERROR_OBJECT (self, "Invalid format");
    return FALSE;
  }
  NmbVideoInfo out_info;
  if (!nmb_y4m_video_unpadded_info (&out_info, info)) {
    NMB_ERROR_OBJECT (self, "Invalid format");
    return FALSE;
  }
  // The fields are written only after every check has passed, so refused caps leave the previous
  // format's values consistent with each other. The tag points into a constant table and is not
  // freed.
  self->colorspace = colorspace;
  self->out_info = out_info;
  self->info = *info;
  // For I420 at 6x4 the packed strides are 6, 3 and 3 and the size is 24 + 6 + 6 = 36 bytes. An
  // input info with other strides or offsets counts as padded, and its pictures need repacking
  // unless a video meta says otherwise.
  self->padded = !nmb_video_info_is_equal (info, &out_info);

  NmbCaps *caps = nmb_static_pad_template_get_caps (&src_template);
  NmbVideoCodecState *output = nmb_video_encoder_set_output_state (encoder, caps, state);
  if (output)
    nmb_video_codec_state_unref (output);
  return nmb_video_encoder_negotiate (encoder);
}

/* A packed copy of the input picture, or NULL when it cannot be mapped or allocated. */
NmbBuffer *nmb_y4m_encode_copy_buffer (NmbY4mEncode *self, NmbBuffer *input)
{
  NmbBuffer *out = nmb_buffer_new_allocate (nullptr, self->out_info.size, nullptr);
  if (!out)
    return nullptr;
  if (!nmb_y4m_copy_picture (out, &self->out_info, input, &self->info)) {
    nmb_buffer_unref (out);
    return nullptr;
  }
  return out;
}

NmbFlowReturn nmb_y4m_encode_handle_frame (NmbVideoEncoder *encoder, NmbVideoCodecFrame *frame)
{
  auto *self = NMB_Y4M_ENCODE (encoder);

  // The frame has not been handed to finish_frame on this path, so its reference is dropped here.
  if (NMB_VIDEO_INFO_FORMAT (&self->info) == NMB_VIDEO_FORMAT_UNKNOWN) {
    nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_CORE_ERROR, NMB_CORE_ERROR_NEGOTIATION,
                              nullptr, g_strdup ("format wasn't negotiated"), __FILE__, G_STRFUNC, __LINE__);
    nmb_video_codec_frame_unref (frame);
    return NMB_FLOW_NOT_NEGOTIATED;
  }

  BufferPtr output;
  if (!self->header) {
    // The field order of the whole stream: the one the caps declare, else its first picture's.
    const NmbVideoFieldOrder order = NMB_VIDEO_INFO_FIELD_ORDER (&self->info);
    // Caps that declare bottom field first give FALSE whatever the buffer flags say; the flag of
    // this buffer counts only when the caps leave the order unknown.
    const gboolean tff = order != NMB_VIDEO_FIELD_ORDER_UNKNOWN
                             ? order == NMB_VIDEO_FIELD_ORDER_TOP_FIELD_FIRST
                             : nmb_buffer_has_flags (frame->input_buffer, NMB_VIDEO_BUFFER_FLAG_TFF);
    gchar *text = nmb_y4m_stream_header (&self->info, self->colorspace, tff);
    NMB_DEBUG_OBJECT (self, "stream header %s", text);
    // strlen leaves out the terminating NUL, which must not end up in the stream.
    output.reset (nmb_buffer_new_wrapped (text, strlen (text)));
    // Append takes over both buffers, so output gives up its pointer first and then holds the
    // joined result.
    output.reset (nmb_buffer_append (output.release (), wrap_frame_line ()));
    self->header = TRUE;
  } else {
    output.reset (wrap_frame_line ());
  }

  NmbBuffer *input = frame->input_buffer;
  const NmbVideoMeta *meta = nmb_buffer_get_video_meta (input);
  BufferPtr picture;
  // A buffer too short for the picture goes the copy way, whose mapping refuses it.
  const bool share = nmb_y4m_picture_is_packed (&self->out_info, meta, self->padded) &&
                     nmb_buffer_get_size (input) >= self->out_info.size;
  // The region stops at the packed size: a 40-byte buffer holding a 36-byte picture contributes 36
  // bytes. Trailing bytes would be read as the start of the next frame line and break the stream.
  if (share)
    picture.reset (nmb_buffer_copy_region (input, NMB_BUFFER_COPY_MEMORY, 0, self->out_info.size));
  else
    picture.reset (nmb_y4m_encode_copy_buffer (self, input));
  if (!picture) {
    nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_WARNING, NMB_STREAM_ERROR, NMB_STREAM_ERROR_FORMAT,
                              nullptr, g_strdup ("invalid video buffer"), __FILE__, G_STRFUNC, __LINE__);
    // Finished without output: the frame leaves the encoder and nothing is pushed for it.
    nmb_video_encoder_finish_frame (encoder, frame);
    return NMB_FLOW_ERROR;
  }

  output.reset (nmb_buffer_append (output.release (), picture.release ()));
  NMB_LOG_OBJECT (self, "output buffer %p", (void *)output.get ());
  frame->output_buffer = output.release ();
  return nmb_video_encoder_finish_frame (encoder, frame);
}

} // namespace

static void nmb_y4m_encode_class_init (NmbY4mEncodeClass *klass)
{
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  auto *encoder_class = NMB_VIDEO_ENCODER_CLASS (klass);

  NMB_DEBUG_CATEGORY_INIT (y4menc_debug, "y4menc", 0, "y4menc element");

  nmb_element_class_add_static_pad_template (element_class, &src_template);
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  nmb_element_class_set_static_metadata (element_class, "YUV4MPEG video encoder", "Codec/Encoder/Video",
                                         "Encodes a YUV frame into the yuv4mpeg format (mjpegtools)",
                                         "The Nembra team");

  encoder_class->start = y4m_encode_start;
  encoder_class->set_format = nmb_y4m_encode_set_format;
  encoder_class->handle_frame = nmb_y4m_encode_handle_frame;
}

static void nmb_y4m_encode_init (NmbY4mEncode *self)
{
  NMB_OBJECT_FLAG_SET (NMB_VIDEO_ENCODER_SINK_PAD (self), NMB_PAD_FLAG_ACCEPT_TEMPLATE);
  // Covers the time before start or set_format has run, so that the format test in handle_frame
  // reads an initialised value.
  nmb_video_info_init (&self->info);
  nmb_video_info_init (&self->out_info);
}
