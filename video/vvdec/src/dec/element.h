/* The instance data of NmbVVdeC and the class operations, shared by the files that implement
 * them: vvdec.cpp (type, properties, allocation, the failure guard around every operation),
 * decoding.cpp (the decoding path) and pictureoutput.cpp (decoded pictures out). */
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include <nmb/video/video-info.h>
#include <nmb/video/video-utils.h>

#include "decoderhandle.h"
#include "settings.h"
#include "vvdec.h"

namespace nmb::vvdec {

/* The running decoder and what goes with it; present from a successful set_format until stop. */
struct DecoderState {
  /* The output format last negotiated; none after each set_format until a picture negotiates. */
  std::optional<NmbVideoInfo> output_info;
  DecoderPtr decoder;
  /* The caps and info given to the latest set_format; the reference for every output state. */
  nmb::VideoCodecStatePtr input_state;
  /* Downstream accepts video meta; set when the base decides an allocation. */
  bool video_meta_supported = false;
};

/* Lock order: the base's stream lock, then state_lock, then settings_lock; a decoder's call
 * lock is innermost. Neither of the two is recursive. */
struct Instance {
  std::mutex state_lock;
  std::optional<DecoderState> state;
  std::mutex settings_lock;
  Settings settings;
  /* Set by the failure guard; never cleared. */
  std::atomic<bool> failed{false};
};

using StateLock = std::unique_lock<std::mutex>;

Instance &instance_of (NmbVVdeC *self);
NmbVideoDecoderClass *parent_class ();

/* Holds the base's recursive stream lock for a scope; can let go of it early. */
class StreamHold {
public:
  explicit StreamHold (NmbVVdeC *self) : self_ (self) { NMB_VIDEO_DECODER_STREAM_LOCK (self_); }
  ~StreamHold () { release (); }
  StreamHold (const StreamHold &) = delete;
  StreamHold &operator= (const StreamHold &) = delete;
  void release ()
  {
    if (self_)
      NMB_VIDEO_DECODER_STREAM_UNLOCK (std::exchange (self_, nullptr));
  }

private:
  NmbVVdeC *self_;
};

/* Decoding (decoding.cpp). Each runs inside the failure guard. */
gboolean set_format (NmbVVdeC *self, NmbVideoCodecState *input_state);
NmbFlowReturn handle_frame (NmbVVdeC *self, NmbVideoCodecFrame *frame);
NmbFlowReturn drain (NmbVVdeC *self);
NmbFlowReturn finish (NmbVVdeC *self);
gboolean flush (NmbVVdeC *self);
gboolean stop (NmbVVdeC *self);

/* Outputs every picture the decoder still holds. Called with `lock` (the state lock) held; on
 * OK it is held again when the call returns, otherwise it has been released. */
NmbFlowReturn forward_pending_frames (NmbVVdeC *self, StateLock &lock);

/* Picture output (pictureoutput.cpp): makes `picture` the output of its codec frame. Same lock
 * contract as forward_pending_frames. */
NmbFlowReturn handle_decoded_frame (NmbVVdeC *self, StateLock &lock, PicturePtr picture);

} // namespace nmb::vvdec
