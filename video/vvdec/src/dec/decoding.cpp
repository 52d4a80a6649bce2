/* The decoding path: decoder creation on new caps, one access unit per codec frame into
 * libvvdec, restarts, drain, finish, flush and stop. Presentation timestamps stay with the base
 * class's codec frames; the access unit carries the frame's system frame number as its
 * composition timestamp, which comes back on the picture. */
#include <nmb/buffer.h>
#include <nmb/error.h>

#include "category.h"
#include "element.h"
#include "failure.h"
#include "formats.h"

namespace nmb::vvdec {

namespace {

/* An input buffer mapped for reading for the duration of a scope. */
class ReadMapping {
public:
  explicit ReadMapping (NmbBuffer *buffer) : buffer_ (buffer), ok_ (nmb_buffer_map (buffer, &info_, NMB_MAP_READ)) {}
  ~ReadMapping ()
  {
    if (ok_)
      nmb_buffer_unmap (buffer_, &info_);
  }
  ReadMapping (const ReadMapping &) = delete;
  ReadMapping &operator= (const ReadMapping &) = delete;
  bool ok () const { return ok_; }
  guint8 *data () const { return info_.data; }
  gsize size () const { return info_.size; }

private:
  NmbBuffer *buffer_;
  NmbMapInfo info_ = NMB_MAP_INFO_INIT;
  bool ok_;
};

/* With the state lock held: a new decoder from the current settings. */
DecoderPtr create_decoder (Instance &inst)
{
  std::lock_guard<std::mutex> settings (inst.settings_lock);
  return DecoderHandle::open (inst.settings);
}

/* A decoder that was flushed does not decode again (DecoderHandle::needs_replacing): a new one
 * with the same settings takes over, and the old one closes once its last picture comes back. */
bool ensure_decoder_usable (NmbVVdeC *self, DecoderState &state)
{
  if (!state.decoder->needs_replacing ())
    return true;
  NMB_DEBUG_OBJECT (self, "Decoding on after a flush with a new decoder instance");
  DecoderPtr fresh = DecoderHandle::open (state.decoder->settings ());
  if (!fresh) {
    NMB_ERROR_OBJECT (self, "Failed to create new decoder instance");
    return false;
  }
  state.decoder = std::move (fresh);
  return true;
}

/* A picture libvvdec returned, kept alive by a handle from now on. */
PicturePtr wrap (const DecoderPtr &decoder, vvdecFrame *picture)
{
  return picture ? std::make_shared<PictureHandle> (decoder, picture) : nullptr;
}

/* With the state lock held: every picture still in the decoder is released unseen. */
bool flush_decoder (NmbVVdeC *self, DecoderState &state)
{
  for (;;) {
    vvdecFrame *picture = nullptr;
    int code = state.decoder->flush (&picture);
    bool had_picture = wrap (state.decoder, picture) != nullptr;
    if (code == VVDEC_OK && had_picture)
      continue;
    if (code == VVDEC_OK || code == VVDEC_EOF || code == VVDEC_ERR_RESTART_REQUIRED)
      return true;
    NMB_ERROR_OBJECT (self, "Decoder returned error while flushing: %s", result_text (code).c_str ());
    return false;
  }
}

NmbFlowReturn drain_or_finish (NmbVVdeC *self, const char *what,
                               NmbFlowReturn (*NmbVideoDecoderClass::*slot) (NmbVideoDecoder *))
{
  NMB_INFO_OBJECT (self, "%s", what);
  Instance &inst = instance_of (self);
  {
    StateLock lock (inst.state_lock);
    if (inst.state) {
      NmbFlowReturn ret = forward_pending_frames (self, lock);
      if (ret != NMB_FLOW_OK)
        return ret;
    }
  }
  auto base = parent_class ()->*slot;
  return base ? base (NMB_VIDEO_DECODER (self)) : NMB_FLOW_OK;
}

} // namespace

gboolean set_format (NmbVVdeC *self, NmbVideoCodecState *input_state)
{
  Instance &inst = instance_of (self);
  nmb::VideoCodecStatePtr input (nmb_video_codec_state_ref (input_state));
  StateLock lock (inst.state_lock);
  std::lock_guard<std::mutex> settings (inst.settings_lock);

  /* What the old decoder still holds goes out before the new one takes over. */
  if (inst.state && forward_pending_frames (self, lock) != NMB_FLOW_OK) {
    NMB_ERROR_OBJECT (self, "Failed to forward pending frames");
    return FALSE;
  }
  NMB_TRACE_OBJECT (self, "Creating decoder with %s", inst.settings.describe ().c_str ());
  DecoderPtr decoder = DecoderHandle::open (inst.settings);
  if (!decoder) {
    NMB_ERROR_OBJECT (self, "Failed to create decoder instance");
    return FALSE;
  }
  DecoderState state;
  state.decoder = std::move (decoder);
  state.input_state.reset (nmb_video_codec_state_ref (input.get ()));
  inst.state = std::move (state);

  NmbVideoDecoderClass *base = parent_class ();
  if (base->set_format && !base->set_format (NMB_VIDEO_DECODER (self), input.get ())) {
    NMB_CAT_ERROR_OBJECT (_nmb_debug_get_category ("default"), self, "parent function `set_format` failed");
    return FALSE;
  }
  return TRUE;
}

NmbFlowReturn handle_frame (NmbVVdeC *self, NmbVideoCodecFrame *codec_frame)
{
  nmb::VideoCodecFramePtr frame (codec_frame);
  /* The element's own hold of the stream lock while it has the codec frame. */
  StreamHold hold (self);
  const guint32 number = frame->system_frame_number;
  NMB_TRACE_OBJECT (self, "Decoding frame %u", number);
  ensure (frame->input_buffer != nullptr, "frame has input buffer");
  nmb::BufferRef input = nmb::BufferRef::ref (frame->input_buffer);

  Instance &inst = instance_of (self);
  StateLock lock (inst.state_lock);
  if (!inst.state)
    return NMB_FLOW_FLUSHING;
  ReadMapping mapping (input.get ());
  if (!mapping.ok ())
    return NMB_FLOW_ERROR;

  /* libvvdec wants a payload pointer even for an empty unit. */
  static guint8 empty_payload;
  vvdecAccessUnit au;
  vvdec_accessUnit_default (&au);
  au.payload = mapping.size () > 0 ? mapping.data () : &empty_payload;
  au.payloadSize = au.payloadUsedSize = (int)mapping.size ();
  au.cts = number;
  au.ctsValid = true;
  au.dts = NMB_BUFFER_DTS_IS_VALID (input.get ()) ? NMB_BUFFER_DTS (input.get ()) : 0;
  au.dtsValid = NMB_BUFFER_DTS_IS_VALID (input.get ());
  au.rap = NMB_VIDEO_CODEC_FRAME_IS_SYNC_POINT (frame.get ());

  /* Undecodable input counts against the base class's error budget; within it decoding goes
   * on. A unit libvvdec reports as undecodable stays pending, since libvvdec may still make a
   * picture of what it could read (which then finds its codec frame as any other); a unit no
   * decoder took is given up. */
  auto report_undecodable = [&] (bool taken) {
    lock.unlock ();
    NmbFlowReturn ret = _nmb_video_decoder_error (
        NMB_VIDEO_DECODER (self), 1, NMB_STREAM_ERROR, NMB_STREAM_ERROR_DECODE, nullptr,
        g_strdup_printf ("Discarding frame %u because it's undecodable", number), __FILE__, G_STRFUNC, __LINE__);
    if (ret == NMB_FLOW_OK && !taken) {
      hold.release ();
      nmb_video_decoder_release_frame (NMB_VIDEO_DECODER (self), frame.release ());
    }
    return ret;
  };

  /* A restart demanded by the decoder discards it; the unit that asked for it goes to the new
   * decoder once, so that it is decoded rather than lost. */
  bool restarted = false;
  for (;;) {
    if (!ensure_decoder_usable (self, *inst.state))
      return NMB_FLOW_ERROR;
    DecoderPtr decoder = inst.state->decoder;
    vvdecFrame *raw_picture = nullptr;
    int code = decoder->decode (&au, &raw_picture);
    PicturePtr picture = wrap (decoder, raw_picture);

    switch (code) {
      case VVDEC_OK:
        return picture ? handle_decoded_frame (self, lock, std::move (picture)) : NMB_FLOW_OK;
      case VVDEC_TRY_AGAIN:
        /* The codec frame waits in the base class until its picture comes out. */
        NMB_TRACE_OBJECT (self, "Decoder returned TryAgain");
        return NMB_FLOW_OK;
      case VVDEC_ERR_DEC_INPUT:
        return report_undecodable (true);
      case VVDEC_ERR_RESTART_REQUIRED: {
        NMB_WARNING_OBJECT (self, "decoder requires restart");
        NmbFlowReturn ret = forward_pending_frames (self, lock);
        if (ret != NMB_FLOW_OK)
          return ret;
        DecoderPtr fresh = create_decoder (inst);
        if (!fresh) {
          NMB_ERROR_OBJECT (self, "Failed to create new decoder instance");
          return NMB_FLOW_ERROR;
        }
        inst.state->decoder = std::move (fresh);
        if (restarted) {
          /* A fresh decoder could not take it either: the unit itself is broken. */
          return report_undecodable (false);
        }
        restarted = true;
        continue;
      }
      default:
        NMB_ERROR_OBJECT (self, "decoder returned error: %s", result_text (code).c_str ());
        return NMB_FLOW_ERROR;
    }
  }
}

NmbFlowReturn forward_pending_frames (NmbVVdeC *self, StateLock &lock)
{
  Instance &inst = instance_of (self);
  /* The end of the input is announced before the flush calls: a flush straight after a unit
   * libvvdec failed to parse while tuning in makes it drop every pending picture, whereas the
   * empty unit lets it finish them. */
  bool end_announced = false;
  for (;;) {
    if (!inst.state) {
      lock.unlock ();
      return NMB_FLOW_FLUSHING;
    }
    DecoderPtr decoder = inst.state->decoder;
    /* A flushed decoder holds nothing more, and any call but another flush would make it reset
     * and take back the pictures it handed out. */
    if (!end_announced && decoder->needs_replacing ())
      return NMB_FLOW_OK;
    vvdecFrame *raw_picture = nullptr;
    int code;
    if (!end_announced) {
      end_announced = true;
      code = decoder->end_of_input (&raw_picture);
      /* Whatever it says, the flush calls below give the rest. */
      if (!raw_picture && code != VVDEC_ERR_RESTART_REQUIRED)
        continue;
    } else {
      code = decoder->flush (&raw_picture);
    }
    PicturePtr picture = wrap (decoder, raw_picture);
    if (picture) {
      NMB_TRACE_OBJECT (self, "Forwarding pending frame.");
      NmbFlowReturn ret = handle_decoded_frame (self, lock, std::move (picture));
      if (ret != NMB_FLOW_OK)
        return ret;
      continue;
    }
    if (code == VVDEC_OK || code == VVDEC_EOF || code == VVDEC_ERR_RESTART_REQUIRED)
      return NMB_FLOW_OK;
    NMB_ERROR_OBJECT (self, "Decoder returned error while flushing: %s", result_text (code).c_str ());
    lock.unlock ();
    return NMB_FLOW_ERROR;
  }
}

NmbFlowReturn drain (NmbVVdeC *self)
{
  return drain_or_finish (self, "Draining", &NmbVideoDecoderClass::drain);
}

NmbFlowReturn finish (NmbVVdeC *self)
{
  return drain_or_finish (self, "Finishing", &NmbVideoDecoderClass::finish);
}

gboolean flush (NmbVVdeC *self)
{
  NMB_INFO_OBJECT (self, "Flushing");
  Instance &inst = instance_of (self);
  StateLock lock (inst.state_lock);
  return inst.state ? flush_decoder (self, *inst.state) : TRUE;
}

gboolean stop (NmbVVdeC *self)
{
  NMB_INFO_OBJECT (self, "Stopping");
  Instance &inst = instance_of (self);
  std::optional<DecoderState> old;
  {
    StateLock lock (inst.state_lock);
    old.swap (inst.state);
  }
  return TRUE;
}

} // namespace nmb::vvdec
