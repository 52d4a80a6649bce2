/*
 * Keeps codec frames in arrival order and lets serialized events leave in the order they came.
 * Waiting events move onto the next frame added, and a removed frame passes its events to its
 * successor. Taking events out also empties the frames, so an event has one owner at a time.
 */
#include <nmb/video/codec-frame-queue.h>

#include <algorithm>

namespace nmb::video {

void CodecFrameQueue::add (NmbVideoCodecFrame *frame)
{
  frame->system_frame_number = next_number_++;
  // Walks backwards because prepending reverses: waiting A, B before a frame's own C gives A, B,
  // C.
  for (auto it = pending_events_.rbegin (); it != pending_events_.rend (); ++it)
    frame->events = g_list_prepend (frame->events, *it);
  pending_events_.clear ();
  frames_.push_back (nmb_video_codec_frame_ref (frame));
}

void CodecFrameQueue::remove (NmbVideoCodecFrame *frame)
{
  auto it = std::find (frames_.begin (), frames_.end (), frame);
  if (it == frames_.end ())
    return;
  auto next = std::next (it);
  if (frame->events) {
    // The removed frame's events are older, so A joined to B, C gives A, B, C. The concat relinks
    // the nodes, so there is no list to free here.
    if (next != frames_.end ()) {
      (*next)->events = g_list_concat (frame->events, (*next)->events);
    } else {
      std::vector<NmbEvent *> moved;
      for (GList *l = frame->events; l; l = l->next)
        moved.push_back (static_cast<NmbEvent *> (l->data));
      g_list_free (frame->events);
      // Events already waiting came after the last frame, so the moved ones go in front.
      pending_events_.insert (pending_events_.begin (), moved.begin (), moved.end ());
    }
    frame->events = nullptr;
  }
  // The erase invalidates `it`, so the reference is dropped through the caller's pointer.
  frames_.erase (it);
  nmb_video_codec_frame_unref (frame);
}

std::vector<NmbEvent *> CodecFrameQueue::take_held_events (NmbVideoCodecFrame *upto)
{
  std::vector<NmbEvent *> out;
  // Without this check an unknown frame would never match below and the loop would take the events
  // of the whole queue.
  if (upto && std::find (frames_.begin (), frames_.end (), upto) == frames_.end ())
    return out;
  for (NmbVideoCodecFrame *f : frames_) {
    for (GList *l = f->events; l; l = l->next)
      out.push_back (static_cast<NmbEvent *> (l->data));
    g_list_free (f->events);
    f->events = nullptr;
    if (f == upto)
      break;
  }
  if (!upto) {
    out.insert (out.end (), pending_events_.begin (), pending_events_.end ());
    pending_events_.clear ();
  }
  return out;
}

NmbVideoCodecFrame *CodecFrameQueue::find (int system_frame_number) const
{
  // Refused before the cast below, which would turn -1 into 4294967295.
  if (system_frame_number < 0)
    return nullptr;
  for (NmbVideoCodecFrame *f : frames_) {
    if (f->system_frame_number == (guint32)system_frame_number)
      return nmb_video_codec_frame_ref (f);
  }
  return nullptr;
}

NmbVideoCodecFrame *CodecFrameQueue::oldest () const
{
  return frames_.empty () ? nullptr : nmb_video_codec_frame_ref (frames_.front ());
}

GList *CodecFrameQueue::list () const
{
  GList *list = nullptr;
  for (auto it = frames_.rbegin (); it != frames_.rend (); ++it)
    list = g_list_prepend (list, nmb_video_codec_frame_ref (*it));
  return list;
}

// A sync point and two frames after it give 0, 1, 2; frames before the first sync point stay at
// -1.
gint CodecFrameQueue::count_from_sync (bool sync_point)
{
  if (sync_point)
    distance_from_sync_ = 0;
  else if (distance_from_sync_ >= 0)
    distance_from_sync_++;
  return distance_from_sync_;
}

void CodecFrameQueue::clear ()
{
  for (NmbVideoCodecFrame *f : frames_)
    nmb_video_codec_frame_unref (f);
  frames_.clear ();
  for (NmbEvent *e : pending_events_)
    nmb_event_unref (e);
  pending_events_.clear ();
  distance_from_sync_ = -1;
}

} // namespace nmb::video
