/*
 * Activates a sink pad in pull mode if its peer offers that and activation succeeds, and in push
 * mode otherwise.
 */
#include "sinkactivation.h"

#include <nmb/query.h>

gboolean nmb_playback_activate_pull_or_push (NmbPad *pad)
{
  NmbQuery *query = nmb_query_new_scheduling ();
  gboolean pull = nmb_pad_peer_query (pad, query) && nmb_query_has_scheduling_mode (query, NMB_PAD_MODE_PULL);
  nmb_query_unref (query);
  if (pull && nmb_pad_activate_mode (pad, NMB_PAD_MODE_PULL, TRUE))
    return TRUE;
  return nmb_pad_activate_mode (pad, NMB_PAD_MODE_PUSH, TRUE);
}
