/* Inside the library: the chain of streams behind a pad a decoding bin exposed, read from the
 * linked pads once the pipeline has prerolled. */
#pragma once

#include <nmb/caps.h>
#include <nmb/pad.h>
#include <nmb/taglist.h>

#include <string>
#include <vector>

namespace nmb::pbutils {

struct ChainLevel {
  MiniRef<NmbCaps> caps;
  std::string stream_id;
  MiniRef<NmbTagList> tags;
  /* The pad of this level belongs to a demuxer: the level above it is the container. */
  bool demuxed = false;
};

/* The levels from the source down to exposed, one per distinct caps; levels without caps (bytes
 * before a type is known) are left out. Bounded, so a looped graph cannot hang it. */
std::vector<ChainLevel> walk_stream_chain (NmbPad *exposed);

} // namespace nmb::pbutils
