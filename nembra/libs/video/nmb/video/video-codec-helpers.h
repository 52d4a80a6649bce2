/* Pieces the video decoder and encoder bases share. Internal to nmbvideo-1.0 (C++ only). */
#pragma once

#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/meta.h>
#include <nmb/pad.h>
#include <nmb/video/video-utils.h>

#include <functional>

namespace nmb::video {

/* Caps the sink pad of a codec takes: `caps` (or the sink template) with the width, height,
 * framerate and pixel-aspect-ratio of each structure downstream accepts copied in, within the
 * template and the filter. Downstream ANY, EMPTY-free failure or no peer gives the template. */
NmbCaps *proxy_sink_caps (NmbPad *sinkpad, NmbPad *srcpad, NmbCaps *caps, NmbCaps *filter);

/* A new state (one reference) for input caps: info from the caps when they describe video, an
 * empty info otherwise; the caps are kept. */
NmbVideoCodecState *codec_state_from_caps (NmbCaps *caps);

/* Copies the metas of `from` to `to` that `keep` accepts, through their copy transforms. */
void copy_metas (NmbBuffer *from, NmbBuffer *to, const std::function<bool (NmbMeta *)> &keep);

/* Default meta policy of the codec bases: metas whose API has no tags, or only `allowed_tag`
 * (NULL: none). */
bool meta_has_only_tag (NmbMeta *meta, const char *allowed_tag);

} // namespace nmb::video
