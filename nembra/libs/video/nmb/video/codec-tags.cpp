/*
 * Merges upstream's stream tags with the subclass's own into tag events. An event passing through
 * upstream_event is replaced by a merged one, while take_update makes one when the own tags
 * changed in between. The shared changed_ flag keeps take_update from repeating what
 * upstream_event has already merged.
 */
#include <nmb/video/codec-tags.h>

#include <utility>

namespace nmb::video {

namespace {

void replace (NmbTagList **slot, NmbTagList *tags)
{
  if (NmbTagList *old = std::exchange (*slot, tags))
    nmb_tag_list_unref (old);
}

} // namespace

void CodecTags::set_own (const NmbTagList *tags, NmbTagMergeMode mode)
{
  replace (&own_, tags ? nmb_tag_list_copy (tags) : nullptr);
  mode_ = mode;
  // Set for NULL tags too, so that removing the own tags also reaches take_update.
  changed_ = true;
}

NmbEvent *CodecTags::upstream_event (NmbEvent *event)
{
  NmbTagList *tags = nullptr;
  nmb_event_parse_tag (event, &tags);
  // Tags of another scope pass through untouched and are not remembered.
  if (!tags || nmb_tag_list_get_scope (tags) != NMB_TAG_SCOPE_STREAM)
    return event;
  replace (&upstream_, nmb_tag_list_copy (tags));
  if (!own_)
    return event;
  /* Our own tags ride along with every upstream update. */
  NmbEvent *merged = nmb_event_new_tag (nmb_tag_list_merge (upstream_, own_, mode_));
  nmb_event_set_seqnum (merged, nmb_event_get_seqnum (event));
  nmb_event_unref (event);
  changed_ = false;
  return merged;
}

NmbEvent *CodecTags::take_update ()
{
  if (!changed_)
    return nullptr;
  changed_ = false;
  NmbTagList *merged = nmb_tag_list_merge (upstream_, own_, mode_);
  // A merge that yields no list gives no event, yet the change counts as taken.
  return merged ? nmb_event_new_tag (merged) : nullptr;
}

void CodecTags::clear ()
{
  replace (&upstream_, nullptr);
  replace (&own_, nullptr);
  changed_ = false;
}

} // namespace nmb::video
