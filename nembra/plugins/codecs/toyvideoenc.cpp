/*
 * Encodes raw pictures into toy units, each with a header and either the picture or its XOR with
 * the one before. enc_set_format announces the toy caps; enc_handle_frame then chooses key or
 * delta, writes the unit and remembers the raw picture for the next one. Start, flush and a new
 * format drop that memory, which makes the next unit a key unit. Streaming state is under the
 * stream lock, while the interval is a property and uses the object lock.
 */
#include "toyvideoenc.h"

#include "mappedbuffer.h"
#include "toyframe.h"

#include <nmb/error.h>
#include <nmb/message.h>
#include <nmb/padtemplate.h>
#include <nmb/structure.h>
#include <nmb/video/video-format.h>

#include <cstring>
#include <vector>

namespace {

constexpr guint kDefaultKeyIntMax = 30;

// GObject reserves property id 0, so real properties start at 1.
enum { PROP_0, PROP_KEY_INT_MAX };

#define TOY_FORMATS "{ I420, NV12, YUY2, RGB, RGBA, BGRA, GRAY8 }"

NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS,
                                                              "video/x-raw, format=(string)" TOY_FORMATS
                                                              ", width=(int)[ 1, 32768 ], height=(int)[ 1, 32768 ], "
                                                              "framerate=(fraction)[ 0/1, 2147483647/1 ]");
NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS,
                                                             "video/x-nmb-toy, format=(string)" TOY_FORMATS
                                                             ", width=(int)[ 1, 32768 ], height=(int)[ 1, 32768 ], "
                                                             "framerate=(fraction)[ 0/1, 2147483647/1 ]");

} // namespace

// previous is a pointer because GObject allocates the instance without running C++ constructors.
struct NmbToyVideoEnc {
  NmbVideoEncoder parent;
  /* With the object lock. */
  guint key_int_max;
  /* With the stream lock. */
  guint since_key;
  // False forces a key unit next, whatever since_key says.
  bool have_previous;
  std::vector<uint8_t> *previous;
};

struct NmbToyVideoEncClass {
  NmbVideoEncoderClass parent_class;
};

G_DEFINE_TYPE (NmbToyVideoEnc, nmb_toy_video_enc, NMB_TYPE_VIDEO_ENCODER)

namespace {

NmbToyVideoEnc *self_of (gpointer p)
{
  return reinterpret_cast<NmbToyVideoEnc *> (p);
}

// Posts an error on the bus and returns the matching flow value, so a caller can do both in one
// return. The text is duplicated because the message call takes ownership of the string.
NmbFlowReturn encode_error (NmbVideoEncoder *encoder, const char *text)
{
  nmb_element_message_full (NMB_ELEMENT (encoder), NMB_MESSAGE_ERROR, NMB_STREAM_ERROR, NMB_STREAM_ERROR_ENCODE,
                            g_strdup (text), nullptr, __FILE__, G_STRFUNC, __LINE__);
  return NMB_FLOW_ERROR;
}

// since_key needs no reset in flush or set_format: the key unit that follows them sets it to 0.
gboolean enc_start (NmbVideoEncoder *encoder)
{
  auto *self = self_of (encoder);
  self->since_key = 0;
  self->have_previous = false;
  self->previous->clear ();
  return TRUE;
}

gboolean enc_flush (NmbVideoEncoder *encoder)
{
  /* The first picture after a flush must not depend on what went before it. */
  self_of (encoder)->have_previous = false;
  return TRUE;
}

// The toy caps repeat the raw format, width and height, because the decoder has no other source
// for them; the header holds just the payload size.
gboolean enc_set_format (NmbVideoEncoder *encoder, NmbVideoCodecState *state)
{
  const gchar *format = nmb_video_format_to_string (NMB_VIDEO_INFO_FORMAT (&state->info));
  NmbCaps *caps = nmb_caps_new_simple (nmb::codecs::kToyCapsName, "format", G_TYPE_STRING, format, "width", G_TYPE_INT,
                                       NMB_VIDEO_INFO_WIDTH (&state->info), "height", G_TYPE_INT,
                                       NMB_VIDEO_INFO_HEIGHT (&state->info), nullptr);
  NmbVideoCodecState *out = nmb_video_encoder_set_output_state (encoder, caps, state);
  if (!out)
    return FALSE;
  nmb_video_codec_state_unref (out);
  /* A new format starts a new group of pictures. */
  self_of (encoder)->have_previous = false;
  return nmb_video_encoder_negotiate (encoder);
}

NmbFlowReturn enc_handle_frame (NmbVideoEncoder *encoder, NmbVideoCodecFrame *frame)
{
  auto *self = self_of (encoder);
  nmb::VideoCodecFramePtr owned (frame);
  nmb::codecs::MappedBuffer in (frame->input_buffer, NMB_MAP_READ);
  if (!in)
    return encode_error (encoder, "Could not read the input picture");
  auto picture = in.bytes ();

  // The property can be set from another thread, so it is copied once and the whole picture is
  // decided with that value.
  guint key_int_max;
  {
    nmb::ObjectLock lock (self);
    key_int_max = self->key_int_max;
  }
  bool forced = NMB_VIDEO_CODEC_FRAME_IS_FORCE_KEYFRAME (frame);
  // since_key counts the deltas since the last key unit. With an interval of 3 it is 0, 1 and 2
  // before the next three pictures: 1 >= 3 and 2 >= 3 fail, 3 >= 3 holds, so the third is a key
  // unit. An interval of 0 turns this term off. A change of size also needs a key unit, since the
  // XOR covers just the shorter picture.
  bool key = forced || !self->have_previous || self->previous->size () != picture.size () ||
             (key_int_max > 0 && self->since_key + 1 >= key_int_max);

  // A delta takes as much room as a key unit, because the XOR does not compress anything.
  NmbFlowReturn ret =
      nmb_video_encoder_allocate_output_frame (encoder, frame, nmb::codecs::kToyHeaderSize + picture.size ());
  if (ret != NMB_FLOW_OK)
    return ret;
  {
    nmb::codecs::MappedBuffer out (frame->output_buffer, NMB_MAP_WRITE);
    if (!out)
      return encode_error (encoder, "Could not write the output picture");
    auto bytes = out.bytes ();
    // The frame number is for information; the decoder does not use it.
    nmb::codecs::ToyFrameHeader header{key, (uint32_t)picture.size (), frame->system_frame_number};
    nmb::codecs::toy_frame_write_header (bytes.first<nmb::codecs::kToyHeaderSize> (), header);
    auto payload = bytes.subspan (nmb::codecs::kToyHeaderSize);
    if (key)
      std::memcpy (payload.data (), picture.data (), picture.size ());
    else
      nmb::codecs::toy_frame_xor (payload, picture, *self->previous);
  }
  // Keeps the raw picture, not the payload written, because the raw picture is what the decoder
  // will hold after this unit. It must follow the XOR above, which still needs the old one.
  self->previous->assign (picture.begin (), picture.end ());
  self->have_previous = true;

  // The flag is written in both branches, so it does not depend on what the output buffer carried
  // before.
  if (key) {
    NMB_VIDEO_CODEC_FRAME_SET_SYNC_POINT (frame);
    NMB_BUFFER_FLAG_UNSET (frame->output_buffer, NMB_BUFFER_FLAG_DELTA_UNIT);
    self->since_key = 0;
  } else {
    NMB_BUFFER_FLAG_SET (frame->output_buffer, NMB_BUFFER_FLAG_DELTA_UNIT);
    self->since_key++;
  }
  // Hands the frame over to the base class; until here owned held it for the early returns.
  return nmb_video_encoder_finish_frame (encoder, owned.release ());
}

void enc_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *self = self_of (object);
  switch (prop_id) {
    case PROP_KEY_INT_MAX: {
      nmb::ObjectLock lock (self);
      // Takes effect with the next picture: lowering the interval from 30 to 3 after ten deltas
      // makes that picture a key unit, since 11 >= 3.
      self->key_int_max = g_value_get_uint (value);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

void enc_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *self = self_of (object);
  switch (prop_id) {
    case PROP_KEY_INT_MAX: {
      nmb::ObjectLock lock (self);
      g_value_set_uint (value, self->key_int_max);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

// The vector goes first and the parent's finalize runs last, as GObject expects.
void enc_finalize (GObject *object)
{
  delete self_of (object)->previous;
  G_OBJECT_CLASS (nmb_toy_video_enc_parent_class)->finalize (object);
}

} // namespace

static void nmb_toy_video_enc_class_init (NmbToyVideoEncClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = enc_set_property;
  object_class->get_property = enc_get_property;
  object_class->finalize = enc_finalize;
  // The upper limit is G_MAXINT although the type is unsigned, and the default is the same
  // constant that instance init stores.
  g_object_class_install_property (
      object_class, PROP_KEY_INT_MAX,
      g_param_spec_uint ("key-int-max", "Key interval",
                         "Largest distance between key units in pictures (0: only the first and forced ones)", 0,
                         G_MAXINT, kDefaultKeyIntMax, (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

  auto *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  nmb_element_class_add_static_pad_template (element_class, &src_template);
  nmb_element_class_set_metadata (element_class, "Toy video encoder", "Codec/Encoder/Video",
                                  "Encodes raw video into key and delta units of the toy codec", "Nembra stand-in");

  auto *encoder_class = NMB_VIDEO_ENCODER_CLASS (klass);
  encoder_class->start = enc_start;
  encoder_class->flush = enc_flush;
  encoder_class->set_format = enc_set_format;
  encoder_class->handle_frame = enc_handle_frame;
}

// Runs before any property is set or picture handled, so previous is valid in all the callbacks.
static void nmb_toy_video_enc_init (NmbToyVideoEnc *self)
{
  self->key_int_max = kDefaultKeyIntMax;
  self->previous = new std::vector<uint8_t> ();
}
