/* What the descriptor's two fillers, the writer and the parser, share: the private part, node
 * construction and release, and owning wrappers for the framework's reference-counted types. */
#pragma once

#include <nmb/validate/media-descriptor.h>

#include <memory>
#include <string>

#include "nmb/validate/base/owned.h"

struct _NmbValidateMediaDescriptorPrivate {
  NmbValidateMediaFileNode *filenode;
};

namespace nmb::validate {

/* New, empty nodes; every field zero except the ones a node needs from the start. */
NmbValidateMediaFileNode *media_file_node_new ();
NmbValidateMediaStreamNode *media_stream_node_new ();
NmbValidateMediaFrameNode *media_frame_node_new ();
NmbValidateSegmentNode *media_segment_node_new ();
NmbValidateMediaTagsNode *media_tags_node_new ();
NmbValidateMediaTagNode *media_tag_node_new ();

void media_file_node_free (NmbValidateMediaFileNode *node);
void media_stream_node_free (NmbValidateMediaStreamNode *node);
void media_frame_node_free (NmbValidateMediaFrameNode *node);
void media_segment_node_free (NmbValidateSegmentNode *node);
void media_tags_node_free (NmbValidateMediaTagsNode *node);
void media_tag_node_free (NmbValidateMediaTagNode *node);

/* Tag lists compared as the framework compares them; two missing lists are equal. */
bool taglists_equal (const NmbTagList *a, const NmbTagList *b);

/* Text of a possibly missing tag list. */
std::string taglist_text (const NmbTagList *taglist);

} // namespace nmb::validate
