#include "stream-chain.h"

#include <nmb/element.h>
#include <nmb/event.h>
#include <nmb/ghostpad.h>
#include <nmb/iterator.h>

#include <algorithm>
#include <string_view>

namespace nmb::pbutils {

namespace {

constexpr int kMaxDepth = 64;

using PadRef = ObjRef<NmbPad>;

bool is_ghost (NmbPad *pad)
{
  return G_TYPE_CHECK_INSTANCE_TYPE (pad, nmb_ghost_pad_get_type ());
}

/* The internal half of a ghost pad is a proxy pad that is not itself a ghost pad. */
bool is_ghost_internal (NmbPad *pad)
{
  return G_TYPE_CHECK_INSTANCE_TYPE (pad, nmb_proxy_pad_get_type ()) && !is_ghost (pad);
}

bool is_demuxer (NmbElement *element)
{
  const gchar *klass = nmb_element_get_metadata (element, "klass");
  return klass && std::string_view (klass).find ("Demux") != std::string_view::npos;
}

PadRef first_sink_pad (NmbElement *element)
{
  PadRef pad (nmb_element_get_static_pad (element, "sink"));
  if (pad)
    return pad;
  NmbIterator *it = nmb_element_iterate_sink_pads (element);
  GValue v = G_VALUE_INIT;
  if (nmb_iterator_next (it, &v) == NMB_ITERATOR_OK)
    pad = PadRef::ref (NMB_PAD (g_value_get_object (&v)));
  g_value_unset (&v);
  nmb_iterator_free (it);
  return pad;
}

/* From a ghost pad to the pad really producing the data. */
PadRef resolve_ghost_src (PadRef pad)
{
  for (int i = 0; pad && is_ghost (pad.get ()) && i < kMaxDepth; i++)
    pad = PadRef (nmb_ghost_pad_get_target (NMB_GHOST_PAD (pad.get ())));
  return pad;
}

/* From a sink pad's peer through the ghost sink pads of enclosing bins to the outer source pad. */
PadRef resolve_upstream (PadRef peer)
{
  for (int i = 0; peer && is_ghost_internal (peer.get ()) && i < kMaxDepth; i++) {
    PadRef ghost (NMB_PAD (nmb_proxy_pad_get_internal (NMB_PROXY_PAD (peer.get ()))));
    peer = ghost ? PadRef (nmb_pad_get_peer (ghost.get ())) : PadRef ();
  }
  return peer;
}

ChainLevel level_of (NmbPad *pad)
{
  ChainLevel level;
  level.caps = MiniRef<NmbCaps> (nmb_pad_get_current_caps (pad));
  if (gchar *id = nmb_pad_get_stream_id (pad)) {
    level.stream_id = id;
    g_free (id);
  }
  if (NmbEvent *tag = nmb_pad_get_sticky_event (pad, NMB_EVENT_TAG, 0)) {
    NmbTagList *list = nullptr;
    nmb_event_parse_tag (tag, &list);
    level.tags = MiniRef<NmbTagList>::ref (list);
    nmb_event_unref (tag);
  }
  return level;
}

} // namespace

std::vector<ChainLevel> walk_stream_chain (NmbPad *exposed)
{
  std::vector<ChainLevel> down; // from exposed upwards
  PadRef pad = PadRef::ref (exposed);
  for (int depth = 0; pad && depth < kMaxDepth; depth++) {
    PadRef real = resolve_ghost_src (pad);
    if (!real)
      break;
    ChainLevel level = level_of (real.get ());
    ObjRef<NmbElement> element (nmb_pad_get_parent_element (real.get ()));
    level.demuxed = element && is_demuxer (element.get ());
    if (level.caps) {
      if (!down.empty () && nmb_caps_is_equal (down.back ().caps.get (), level.caps.get ())) {
        /* The same stream seen again further up: keep the upper pad's id and tags, they are the
         * ones the source gave it. */
        down.back ().demuxed = down.back ().demuxed || level.demuxed;
        if (!level.stream_id.empty ())
          down.back ().stream_id = level.stream_id;
        if (level.tags)
          down.back ().tags = level.tags;
      } else {
        down.push_back (std::move (level));
      }
    } else if (level.demuxed && !down.empty ()) {
      down.back ().demuxed = true;
    }
    if (!element)
      break;
    PadRef sink = first_sink_pad (element.get ());
    if (!sink)
      break;
    pad = resolve_upstream (PadRef (nmb_pad_get_peer (sink.get ())));
  }
  std::reverse (down.begin (), down.end ());
  return down;
}

} // namespace nmb::pbutils
