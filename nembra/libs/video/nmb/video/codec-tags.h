/* The stream tags of a video decoder or encoder: upstream's, merged with the subclass's own.
 * Internal to nmbvideo-1.0 (C++ only); the owner guards it with its stream lock. */
#pragma once

#include <nmb/event.h>
#include <nmb/taglist.h>

namespace nmb::video {

class CodecTags {
public:
  CodecTags () = default;
  ~CodecTags () { clear (); }
  CodecTags (const CodecTags &) = delete;
  CodecTags &operator= (const CodecTags &) = delete;

  /* The subclass's tags (copied; NULL clears), merged with upstream's in `mode`. */
  void set_own (const NmbTagList *tags, NmbTagMergeMode mode);
  /* A tag event from upstream (taken over): stream tags are remembered, and when the subclass
   * has tags of its own the event that goes on carries both (same seqnum). */
  NmbEvent *upstream_event (NmbEvent *event);
  /* The merged tag event to push when the subclass changed its tags since, else NULL. */
  NmbEvent *take_update ();
  void clear ();

private:
  NmbTagList *upstream_ = nullptr;
  NmbTagList *own_ = nullptr;
  NmbTagMergeMode mode_ = NMB_TAG_MERGE_APPEND;
  bool changed_ = false;
};

} // namespace nmb::video
