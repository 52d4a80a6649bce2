/*
 * Holds the output state and the allocator a codec negotiates with downstream. Setting a state
 * marks it as changed; send_caps pushes its caps and takes the mark away. It also fills in default
 * allocation caps, which query_allocation then asks about, so it comes first, and both need a
 * state to be set. take_allocator keeps the result for later buffers.
 */
#include <nmb/video/codec-output.h>

#include <nmb/caps.h>
#include <nmb/event.h>

#include <utility>

namespace nmb::video {

void replace_state (NmbVideoCodecState **slot, NmbVideoCodecState *state)
{
  // The slot holds the new state before the old reference goes, so it never points at a released
  // one.
  if (NmbVideoCodecState *old = std::exchange (*slot, state))
    nmb_video_codec_state_unref (old);
}

void CodecOutput::set_state (NmbVideoCodecState *state)
{
  replace_state (&state_, state);
  state_changed_ = true;
}

bool CodecOutput::send_caps (NmbElement *element, NmbPad *srcpad)
{
  if (!state_->allocation_caps)
    state_->allocation_caps = nmb_caps_ref (state_->caps);
  nmb::CapsRef current (nmb_pad_get_current_caps (srcpad));
  // Equal caps are not sent again, so a renegotiation that changes nothing in them stays quiet
  // downstream.
  if (!current || !nmb_caps_is_equal (current.get (), state_->caps)) {
    if (NmbEvent *start = nmb_pad_get_sticky_event (srcpad, NMB_EVENT_STREAM_START, 0)) {
      nmb_event_unref (start);
    } else {
      /* Upstream sent no stream-start: make one so that the caps have a stream to belong to. */
      gchar *id = g_strdup_printf ("%s-%p", NMB_OBJECT_NAME (element), (void *)element);
      nmb_pad_push_event (srcpad, nmb_event_new_stream_start (id));
      g_free (id);
    }
    // On a refusal state_changed_ is left as it was, so a new state still counts as not
    // negotiated.
    if (!nmb_pad_push_event (srcpad, nmb_event_new_caps (state_->caps)))
      return false;
  }
  state_changed_ = false;
  return true;
}

NmbQuery *CodecOutput::query_allocation (NmbPad *srcpad, bool *answered)
{
  NmbQuery *query = nmb_query_new_allocation (state_->allocation_caps, TRUE);
  *answered = nmb_pad_peer_query (srcpad, query);
  return query;
}

void CodecOutput::take_allocator (NmbQuery *query)
{
  // Clearing first means that an answer without allocation parameters leaves no allocator and
  // default parameters, not those of an earlier negotiation.
  clear_allocator ();
  if (nmb_query_get_n_allocation_params (query) > 0)
    nmb_query_parse_nth_allocation_param (query, 0, &allocator_, &params_);
}

void CodecOutput::get_allocator (NmbAllocator **allocator, NmbAllocationParams *params) const
{
  if (allocator)
    *allocator = allocator_ ? NMB_ALLOCATOR (nmb_object_ref (allocator_)) : nullptr;
  if (params)
    *params = params_;
}

void CodecOutput::clear_allocator ()
{
  if (NmbAllocator *old = std::exchange (allocator_, nullptr))
    nmb_object_unref (old);
  nmb_allocation_params_init (&params_);
}

void CodecOutput::clear ()
{
  replace_state (&state_, nullptr);
  state_changed_ = false;
  clear_allocator ();
}

} // namespace nmb::video
