/* The output side a video decoder or encoder negotiates: the output state, whether downstream
 * has seen it, and the allocator the last allocation query decided. Internal to nmbvideo-1.0
 * (C++ only); the owner guards it with its stream lock. */
#pragma once

#include <nmb/allocator.h>
#include <nmb/buffer.h>
#include <nmb/element.h>
#include <nmb/pad.h>
#include <nmb/query.h>
#include <nmb/video/video-utils.h>

namespace nmb::video {

/* Drops the state in *slot and keeps `state` (taken over; may be NULL) there instead. */
void replace_state (NmbVideoCodecState **slot, NmbVideoCodecState *state);

/* Runs `negotiate` (the subclass's or the base's) after taking the reconfigure mark off the src
 * pad; a failure puts the mark back so that the next buffer tries again. */
template <typename Negotiate>
gboolean run_negotiation (NmbPad *srcpad, Negotiate &&negotiate)
{
  nmb_pad_check_reconfigure (srcpad);
  gboolean ret = negotiate ();
  if (!ret)
    nmb_pad_mark_reconfigure (srcpad);
  return ret;
}

class CodecOutput {
public:
  CodecOutput () { nmb_allocation_params_init (&params_); }
  ~CodecOutput () { clear (); }
  CodecOutput (const CodecOutput &) = delete;
  CodecOutput &operator= (const CodecOutput &) = delete;

  /* Borrowed; NULL before the subclass set one. */
  NmbVideoCodecState *state () const { return state_; }
  /* A new reference, or NULL. */
  NmbVideoCodecState *ref_state () const { return state_ ? nmb_video_codec_state_ref (state_) : nullptr; }
  /* Keeps `state` (taken over) for the next negotiation. */
  void set_state (NmbVideoCodecState *state);

  /* A new output state, or downstream asking to renegotiate. */
  bool needs_negotiation (NmbPad *srcpad) const
  {
    return state_ && (state_changed_ || nmb_pad_needs_reconfigure (srcpad));
  }

  /* Sends the state's caps (completed and fixed by the caller) out of srcpad when they differ
   * from the current ones, after a stream-start of our own when upstream sent none. FALSE when
   * downstream refused them. The state counts as negotiated afterwards. */
  bool send_caps (NmbElement *element, NmbPad *srcpad);
  /* An allocation query for the state's allocation caps (the caps, by default), already asked
   * downstream; `answered` tells whether anybody answered it. */
  NmbQuery *query_allocation (NmbPad *srcpad, bool *answered);
  /* Keeps the first allocator and parameters of a decided allocation query. */
  void take_allocator (NmbQuery *query);

  /* A buffer of `size` bytes from the kept allocator. */
  NmbBuffer *allocate (gsize size) { return nmb_buffer_new_allocate (allocator_, size, &params_); }
  /* New reference (or NULL) and a copy of the parameters. */
  void get_allocator (NmbAllocator **allocator, NmbAllocationParams *params) const;

  void clear_allocator ();
  /* Forgets the state and the allocator (a stopped element). */
  void clear ();

private:
  NmbVideoCodecState *state_ = nullptr;
  bool state_changed_ = false;
  NmbAllocator *allocator_ = nullptr;
  NmbAllocationParams params_{};
};

} // namespace nmb::video
