/* The pending codec frames of a video decoder or encoder, oldest first, with the serialized
 * events held for them. Internal to nmbvideo-1.0 (C++ only); the owner guards it with its stream
 * lock. */
#pragma once

#include <nmb/event.h>
#include <nmb/video/video-utils.h>

#include <deque>
#include <vector>

namespace nmb::video {

class CodecFrameQueue {
public:
  CodecFrameQueue () = default;
  ~CodecFrameQueue () { clear (); }
  CodecFrameQueue (const CodecFrameQueue &) = delete;
  CodecFrameQueue &operator= (const CodecFrameQueue &) = delete;

  /* Numbers a new frame, hands it the events held since the last frame and keeps a reference. */
  void add (NmbVideoCodecFrame *frame);
  /* A serialized event (taken over) that waits for the next frame. */
  void hold_event (NmbEvent *event) { pending_events_.push_back (event); }
  /* Takes the frame out (dropping the queue's reference); its held events go to the next frame,
   * or back to the waiting ones, so that they still leave in order. */
  void remove (NmbVideoCodecFrame *frame);
  /* The events held for frames up to `upto` (inclusive; NULL: every frame, then the waiting
   * ones), oldest first, now the caller's. A frame no longer queued (a flush) has none. */
  std::vector<NmbEvent *> take_held_events (NmbVideoCodecFrame *upto);

  /* New references, or NULL. */
  NmbVideoCodecFrame *find (int system_frame_number) const;
  NmbVideoCodecFrame *oldest () const;
  /* A list of new references, oldest first. */
  GList *list () const;
  bool empty () const { return frames_.empty (); }

  /* Distance of a frame from the last sync point: 0 for a sync point, -1 before the first. */
  gint count_from_sync (bool sync_point);

  /* Drops every frame and held event; the numbering goes on (a flush). */
  void clear ();
  /* A new stream: numbering and sync distance start over. */
  void restart ()
  {
    clear ();
    next_number_ = 0;
  }

private:
  std::deque<NmbVideoCodecFrame *> frames_;
  std::vector<NmbEvent *> pending_events_;
  guint32 next_number_ = 0;
  gint distance_from_sync_ = -1;
};

} // namespace nmb::video
