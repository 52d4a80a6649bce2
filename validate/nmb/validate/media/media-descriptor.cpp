/*
 * Builds, serves and compares a tree that describes one media file: a file node owning streams,
 * which in turn own frames, segments and tags. Instance init creates an empty file node, finalize
 * frees the whole tree, and the accessors in between read from it. A comparison checks file-wide
 * values first, then the number of streams, then pairs each reference stream with a compared one
 * and checks caps, tags, segments and frames. Differences are sent as reports through the
 * reference descriptor, so the boolean result does not say whether the two descriptors are equal.
 */
#include "nmb/validate/media-descriptor.h"

#include <nmb/mutex-guard.h>

#include <cstring>
#include <string>
#include <string_view>

#include "nmb/validate/media/media-descriptor-private.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/monitor/monitor-hooks.h"
#include "nmb/validate/runner.h"

using namespace nmb::validate;

// GObject reserves property id 0, so the placeholder makes the first real id 1.
enum { PROP_0, PROP_RUNNER };

static void media_descriptor_reporter_init (NmbValidateReporterInterface *) {}

// The type is abstract, so only subclasses can be instantiated. Implementing the reporter
// interface is what makes the NMB_VALIDATE_REPORTER casts below valid, both for the runner
// property and for reporting differences.
G_DEFINE_ABSTRACT_TYPE_WITH_CODE (NmbValidateMediaDescriptor, nmb_validate_media_descriptor, NMB_TYPE_OBJECT,
                                  G_ADD_PRIVATE (NmbValidateMediaDescriptor)
                                      G_IMPLEMENT_INTERFACE (NMB_TYPE_VALIDATE_REPORTER,
                                                             media_descriptor_reporter_init))

namespace nmb::validate {

NmbValidateMediaFileNode *media_file_node_new ()
{
  auto *node = g_new0 (NmbValidateMediaFileNode, 1);
  // The zeroed allocation would give a duration of 0, which is a real value; an unknown duration
  // has to be set explicitly.
  node->duration = NMB_CLOCK_TIME_NONE;
  return node;
}

NmbValidateMediaStreamNode *media_stream_node_new ()
{
  return g_new0 (NmbValidateMediaStreamNode, 1);
}

// All fields start at zero, including the timestamps and is_keyframe. compare_frames takes zero as
// a real expected value, so whoever fills a reference frame must store NMB_CLOCK_TIME_NONE, or -1
// for is_keyframe, where the value is unknown.
NmbValidateMediaFrameNode *media_frame_node_new ()
{
  return g_new0 (NmbValidateMediaFrameNode, 1);
}

NmbValidateSegmentNode *media_segment_node_new ()
{
  auto *node = g_new0 (NmbValidateSegmentNode, 1);
  // A segment needs its own initialiser; zeroed memory alone is not relied on as a valid starting
  // state.
  nmb_segment_init (&node->segment, NMB_FORMAT_UNDEFINED);
  return node;
}

NmbValidateMediaTagsNode *media_tags_node_new ()
{
  return g_new0 (NmbValidateMediaTagsNode, 1);
}

NmbValidateMediaTagNode *media_tag_node_new ()
{
  return g_new0 (NmbValidateMediaTagNode, 1);
}

// Accepts null, and a node that was only partly filled: the tag list is checked before its unref,
// and g_free ignores null strings. The other free functions here follow the same pattern.
void media_tag_node_free (NmbValidateMediaTagNode *node)
{
  if (!node)
    return;
  if (node->taglist)
    nmb_tag_list_unref (node->taglist);
  g_free (node->str_open);
  g_free (node->str_close);
  g_free (node);
}

void media_tags_node_free (NmbValidateMediaTagsNode *node)
{
  if (!node)
    return;
  g_list_free_full (node->tags, [] (gpointer p) { media_tag_node_free (static_cast<NmbValidateMediaTagNode *> (p)); });
  g_free (node->str_open);
  g_free (node->str_close);
  g_free (node);
}

void media_frame_node_free (NmbValidateMediaFrameNode *node)
{
  if (!node)
    return;
  if (node->buf)
    nmb_buffer_unref (node->buf);
  g_free (node->checksum);
  g_free (node->str_open);
  g_free (node->str_close);
  g_free (node);
}

void media_segment_node_free (NmbValidateSegmentNode *node)
{
  if (!node)
    return;
  g_free (node->str_open);
  g_free (node->str_close);
  g_free (node);
}

// The node must hold its own reference on caps and pad, because both are dropped here. Frames and
// segments are freed together with their lists, and a null tags node is handled by
// media_tags_node_free.
void media_stream_node_free (NmbValidateMediaStreamNode *node)
{
  if (!node)
    return;
  if (node->caps)
    nmb_caps_unref (node->caps);
  g_list_free_full (node->frames,
                    [] (gpointer p) { media_frame_node_free (static_cast<NmbValidateMediaFrameNode *> (p)); });
  g_list_free_full (node->segments,
                    [] (gpointer p) { media_segment_node_free (static_cast<NmbValidateSegmentNode *> (p)); });
  if (node->pad)
    g_object_unref (node->pad);
  media_tags_node_free (node->tags);
  g_free (node->id);
  g_free (node->padname);
  g_free (node->str_open);
  g_free (node->str_close);
  g_free (node);
}

// Frees the tree from the top down, so pointers to any stream, frame, segment or tag node taken
// from it are dangling afterwards.
void media_file_node_free (NmbValidateMediaFileNode *node)
{
  if (!node)
    return;
  g_list_free_full (node->streams,
                    [] (gpointer p) { media_stream_node_free (static_cast<NmbValidateMediaStreamNode *> (p)); });
  media_tags_node_free (node->tags);
  if (node->caps)
    nmb_caps_unref (node->caps);
  g_free (node->uri);
  g_free (node->str_open);
  g_free (node->str_close);
  g_free (node);
}

bool taglists_equal (const NmbTagList *a, const NmbTagList *b)
{
  // A missing list equals only another missing list; the library comparison is reached only with
  // two real lists.
  if (!a || !b)
    return a == b;
  return nmb_tag_list_is_equal (a, b);
}

std::string taglist_text (const NmbTagList *taglist)
{
  if (!taglist)
    return "(NULL)";
  // The smart pointer frees the C string on return, after its text has been copied into the
  // returned std::string.
  GCharPtr text (nmb_tag_list_to_string (taglist));
  return text.get ();
}

} // namespace nmb::validate

static void media_descriptor_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  switch (prop_id) {
    case PROP_RUNNER:
      // The property is a construct property, so this also runs while the object is being built,
      // with a null runner if none was given.
      nmb_validate_reporter_set_runner (NMB_VALIDATE_REPORTER (object),
                                        static_cast<NmbValidateRunner *> (g_value_get_object (value)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void media_descriptor_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  switch (prop_id) {
    case PROP_RUNNER:
      // The value takes over the reference handed out by the getter, so nothing is unreffed here.
      g_value_take_object (value, nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (object)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void media_descriptor_finalize (GObject *object)
{
  auto *self = NMB_VALIDATE_MEDIA_DESCRIPTOR (object);
  media_file_node_free (self->priv->filenode);
  self->priv->filenode = nullptr;
  _nmb_mutex_clear (&self->lock);
  // Chaining up comes last because the parent's finalize ends the object's life; self must not be
  // touched after it.
  G_OBJECT_CLASS (nmb_validate_media_descriptor_parent_class)->finalize (object);
}

namespace {

bool descriptor_frames (NmbValidateMediaDescriptor *descriptor, NmbPad *pad, GList **out)
{
  // The detection flag is tested first, so a descriptor without frame detection returns false and
  // leaves *out unchanged. Passing no comparison keeps the buffers in the order of the stream's
  // frame list.
  return nmb_validate_media_descriptor_detects_frames (descriptor) &&
         nmb_validate_media_descriptor_get_buffers (descriptor, pad, nullptr, out);
}

} // namespace

static void nmb_validate_media_descriptor_class_init (NmbValidateMediaDescriptorClass *klass)
{
  // Pad monitors read a descriptor's frames through this hook; none can hold one before now.
  nmb::validate::set_descriptor_frames_hook (descriptor_frames);
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->finalize = media_descriptor_finalize;
  gobject_class->set_property = media_descriptor_set_property;
  gobject_class->get_property = media_descriptor_get_property;
  g_object_class_install_property (
      gobject_class, PROP_RUNNER,
      g_param_spec_object ("validate-runner", "VALIDATE Runner", "The Validate runner to report errors to",
                           NMB_TYPE_VALIDATE_RUNNER,
                           static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));
}

// Runs before construct properties are set, so the file node already exists by the time
// set_property or subclass code sees the object.
static void nmb_validate_media_descriptor_init (NmbValidateMediaDescriptor *self)
{
  self->priv =
      static_cast<NmbValidateMediaDescriptorPrivate *> (nmb_validate_media_descriptor_get_instance_private (self));
  g_mutex_init (&self->lock);
  self->priv->filenode = media_file_node_new ();
}

namespace {

NmbValidateIssueId issue (const char *name)
{
  // The quark table keeps the pointer instead of copying the text, so the name must live as long
  // as the process. Pass string literals only.
  return g_quark_from_static_string (name);
}

std::string_view view (const char *s)
{
  // Building a string_view from a null pointer is undefined, so null becomes an empty view, which
  // matches none of the URI prefixes tested below.
  return s ? std::string_view (s) : std::string_view ();
}

// Stream ids of local files carry the hash of their URI before the first "/"; moving the file
// changes that hash, so ids of local (or loopback) media also match on what follows it.
// The host must be the loopback address itself: "http://127.0.0.1.example.org/" is not local.
bool is_loopback_http (std::string_view uri)
{
  constexpr std::string_view kPrefix = "http://127.0.0.1";
  if (!uri.starts_with (kPrefix))
    return false;
  uri.remove_prefix (kPrefix.size ());
  // The character after the address decides. A remainder of ":8080/a" is accepted, while "0/a" is
  // rejected because the digit makes it a different host.
  return uri.empty () || uri.front () == ':' || uri.front () == '/' || uri.front () == '?' || uri.front () == '#';
}

// Tries exact ids first, where two null ids also match, then the relaxed rule for local media.
// Only the reference file's URI is consulted, so the compared file may live anywhere.
bool streams_match (const NmbValidateMediaFileNode *ref_file, const NmbValidateMediaStreamNode *ref,
                    const NmbValidateMediaStreamNode *compared)
{
  if (g_strcmp0 (ref->id, compared->id) == 0)
    return true;
  std::string_view uri = view (ref_file->uri);
  if (!uri.starts_with ("file://") && !uri.starts_with ("imagesequence:/") && !is_loopback_http (uri))
    return false;
  if (!ref->id)
    return false;
  // The URI cannot be null here, since a null one would have failed the prefix test above. The
  // length of -1 hashes up to the terminating zero.
  GCharPtr hash (g_compute_checksum_for_string (G_CHECKSUM_SHA256, ref_file->uri, -1));
  std::string_view ref_id = ref->id;
  // An id that is just the hash has no part after it to compare, so it matches whatever the
  // compared id is.
  if (ref_id == hash.get ())
    return true;
  if (!ref_id.starts_with (hash.get ()) || !compared->id)
    return false;
  // Both tails include the slash. With H as the reference hash, "H/001" matches "K/001" but not
  // "K/002", and an id without a slash does not match.
  const char *ref_tail = strchr (ref->id, '/');
  const char *compared_tail = strchr (compared->id, '/');
  return ref_tail && compared_tail && strcmp (ref_tail, compared_tail) == 0;
}

// Fields that depend on the parser or muxer in the chain rather than on the media itself.
CapsPtr comparable_caps (const NmbCaps *caps)
{
  if (!caps)
    return nullptr;
  // Fields are removed from a copy, so the descriptor's own caps stay complete and can still be
  // printed in full when a mismatch is reported.
  CapsPtr copy (nmb_caps_copy (caps));
  for (guint i = 0; i < nmb_caps_get_size (copy.get ()); ++i)
    nmb_structure_remove_fields (nmb_caps_get_structure (copy.get (), i), "stream-format", "codec_data", "parsed",
                                 "frames", "alignment", nullptr);
  return copy;
}

bool has_tags (const NmbValidateMediaTagsNode *tags)
{
  // A tags node with an empty list counts as having no tags, the same as no node at all.
  return tags && tags->tags;
}

// Dereferences tags without a check, so call it only after has_tags has returned true for the same
// node.
std::string tags_lines (const NmbValidateMediaTagsNode *tags)
{
  std::string text;
  for (GList *l = tags->tags; l; l = l->next) {
    if (!text.empty ())
      text += "\n";
    text += taglist_text (static_cast<NmbValidateMediaTagNode *> (l->data)->taglist);
  }
  return text;
}

void compare_tags (NmbValidateReporter *reporter, const NmbValidateMediaStreamNode *ref,
                   const NmbValidateMediaStreamNode *compared)
{
  const NmbValidateIssueId id = issue ("file-checking::tag-detection-incorrect");
  const char *stream_id = ref->id ? ref->id : "(NULL)";
  if (!has_tags (ref->tags) && !has_tags (compared->tags))
    return;
  // At least one side has tags from here on, so if the compared stream has none, the reference
  // does, and its tags can be listed.
  if (!has_tags (compared->tags)) {
    nmb_validate_report (reporter, id,
                         "Reference descriptor for stream %s has tags:\n %s\n but NO tags found on the stream",
                         stream_id, tags_lines (ref->tags).c_str ());
    return;
  }
  if (!has_tags (ref->tags)) {
    nmb_validate_report (reporter, id, "Reference descriptor for stream %s has NO tags but tags found: %s", stream_id,
                         tags_lines (compared->tags).c_str ());
    return;
  }
  // The check runs one way and ignores order: reference lists A, B pass against B, C, A, and the
  // extra C is not reported. The first reference list without an equal ends the search.
  for (GList *r = ref->tags->tags; r; r = r->next) {
    auto *rtag = static_cast<NmbValidateMediaTagNode *> (r->data);
    bool found = false;
    for (GList *c = compared->tags->tags; c && !found; c = c->next)
      found = taglists_equal (rtag->taglist, static_cast<NmbValidateMediaTagNode *> (c->data)->taglist);
    if (!found) {
      nmb_validate_report (reporter, id,
                           "Reference descriptor for stream %s has tags %s but no equivalent taglist "
                           "was found on the compared stream",
                           stream_id, taglist_text (rtag->taglist).c_str ());
      return;
    }
  }
}

std::string segment_text (const NmbSegment *segment)
{
  GCharPtr text (nmb_segment_to_string (segment));
  return text.get ();
}

void compare_segments (NmbValidateReporter *reporter, const NmbValidateMediaStreamNode *ref,
                       const NmbValidateMediaStreamNode *compared)
{
  const NmbValidateIssueId id = issue ("file-checking::segment-incorrect");
  const char *stream_id = ref->id ? ref->id : "(NULL)";
  const guint ref_count = g_list_length (ref->segments);
  const guint compared_count = g_list_length (compared->segments);
  // A reference without segments expects nothing, so no report is made whatever the compared
  // stream has. A different count is reported but does not stop the function.
  if (ref_count && ref_count != compared_count) {
    std::string listing;
    for (GList *l = ref->segments; l; l = l->next)
      listing += "-" + segment_text (&static_cast<NmbValidateSegmentNode *> (l->data)->segment) + "\n";
    for (GList *l = compared->segments; l; l = l->next)
      listing += "+" + segment_text (&static_cast<NmbValidateSegmentNode *> (l->data)->segment) + "\n";
    nmb_validate_report (reporter, id, "Stream reference has %i segments, compared one has %i segments\n%s", ref_count,
                         compared_count, listing.c_str ());
  }

  gint index = 0;
  // Stops at the end of the shorter list: with 3 reference and 2 compared segments, the pairs at
  // index 0 and 1 are still checked. The first difference found in a pair ends the comparison.
  for (GList *r = ref->segments, *c = compared->segments; r && c; r = r->next, c = c->next, ++index) {
    auto *rnode = static_cast<NmbValidateSegmentNode *> (r->data);
    auto *cnode = static_cast<NmbValidateSegmentNode *> (c->data);
    const NmbSegment &rs = rnode->segment;
    const NmbSegment &cs = cnode->segment;
    if (rnode->next_frame_id != cnode->next_frame_id) {
      nmb_validate_report (reporter, id,
                           "Segment %p\aB didn't come before the same frame ID, expected to come "
                           "before %d, came before %d",
                           &rs, rnode->next_frame_id, cnode->next_frame_id);
      return;
    }
    if (rs.flags != cs.flags) {
      nmb_validate_report (reporter, id, "Stream %s segment %d has flags mismatch, Expected %d got: %d", stream_id,
                           index, rs.flags, cs.flags);
      return;
    }
    if (rs.rate != cs.rate) {
      nmb_validate_report (reporter, id, "Stream %s segment %d has rate mismatch, Expected %f got: %f", stream_id,
                           index, rs.rate, cs.rate);
      return;
    }
    if (rs.applied_rate != cs.applied_rate) {
      nmb_validate_report (reporter, id, "Stream %s segment %d has applied_rate mismatch, Expected %f got: %f",
                           stream_id, index, rs.applied_rate, cs.applied_rate);
      return;
    }
    // Pairs a label with a pointer to member so that one loop can check all the 64-bit fields.
    // Unlike the frame fields, these have no wildcard: an unknown value matches only the same
    // unknown value.
    struct Field {
      const char *name;
      guint64 NmbSegment::*member;
    };
    static constexpr Field fields[] = {
        {"base", &NmbSegment::base}, {"offset", &NmbSegment::offset}, {"start", &NmbSegment::start},
        {"stop", &NmbSegment::stop}, {"time", &NmbSegment::time},     {"duration", &NmbSegment::duration},
    };
    for (const Field &f : fields) {
      if (rs.*f.member != cs.*f.member) {
        nmb_validate_report (reporter, id, "Stream %s segment %d has %s mismatch, Expected %llu got: %llu", stream_id,
                             index, f.name, (unsigned long long)(rs.*f.member), (unsigned long long)(cs.*f.member));
        return;
      }
    }
  }
}

void compare_frames (NmbValidateReporter *reporter, const NmbValidateMediaStreamNode *ref,
                     const NmbValidateMediaStreamNode *compared)
{
  const NmbValidateIssueId id = issue ("file-checking::frames-incorrect");
  const char *stream_id = ref->id ? ref->id : "(NULL)";
  const guint ref_count = g_list_length (ref->frames);
  const guint compared_count = g_list_length (compared->frames);
  // Frames are paired by position, so lists of different lengths are not compared any further; one
  // missing frame would shift all the pairs after it.
  if (ref_count != compared_count) {
    nmb_validate_report (reporter, id, "Stream reference has %i frames, compared one has %i frames", ref_count,
                         compared_count);
    return;
  }
  for (GList *r = ref->frames, *c = compared->frames; r && c; r = r->next, c = c->next) {
    auto *rf = static_cast<NmbValidateMediaFrameNode *> (r->data);
    auto *cf = static_cast<NmbValidateMediaFrameNode *> (c->data);
    if (rf->id != cf->id) {
      nmb_validate_report (reporter, id, "Stream frame %s ids mismatch: %llu != %llu", stream_id,
                           (unsigned long long)rf->id, (unsigned long long)cf->id);
      return;
    }
    struct Field {
      const char *name;
      NmbClockTime NmbValidateMediaFrameNode::*member;
    };
    static constexpr Field fields[] = {
        {"pts", &NmbValidateMediaFrameNode::pts},
        {"dts", &NmbValidateMediaFrameNode::dts},
        {"duration", &NmbValidateMediaFrameNode::duration},
        {"running_time", &NmbValidateMediaFrameNode::running_time},
    };
    for (const Field &f : fields) {
      // An unknown reference value accepts whatever the compared frame has.
      if (rf->*f.member == NMB_CLOCK_TIME_NONE || rf->*f.member == cf->*f.member)
        continue;
      nmb_validate_report (reporter, id, "Stream %s frames with id %llu have %s mismatch. Expected %llu, got %llu",
                           stream_id, (unsigned long long)rf->id, f.name, (unsigned long long)(rf->*f.member),
                           (unsigned long long)(cf->*f.member));
      return;
    }
    // A reference value of -1 means unknown and accepts either state, as NMB_CLOCK_TIME_NONE does
    // for the times above.
    if (rf->is_keyframe != -1 && rf->is_keyframe != cf->is_keyframe) {
      nmb_validate_report (reporter, id, "Stream %s frames with id %llu have is_keyframe mismatch. Expected %d, got %d",
                           stream_id, (unsigned long long)rf->id, rf->is_keyframe, cf->is_keyframe);
      return;
    }
  }
}

void compare_streams (NmbValidateReporter *reporter, const NmbValidateMediaStreamNode *ref,
                      const NmbValidateMediaStreamNode *compared)
{
  CapsPtr ref_caps = comparable_caps (ref->caps);
  CapsPtr compared_caps = comparable_caps (compared->caps);
  // If either side is null, the pointers are compared instead: two nulls are equal, and a null
  // never equals a real copy. The library comparison therefore gets two valid caps.
  const bool caps_equal = (!ref_caps || !compared_caps) ? ref_caps == compared_caps
                                                        : nmb_caps_is_equal (ref_caps.get (), compared_caps.get ());
  // The report prints the original caps, so it can show fields such as codec_data that played no
  // part in the decision.
  if (!caps_equal)
    nmb_validate_report (reporter, issue ("file-checking::profile-incorrect"),
                         "Reference descriptor for stream %s has caps: %s but compared stream %s has caps: %s",
                         ref->id ? ref->id : "(NULL)", caps_text (ref->caps).c_str (),
                         compared->id ? compared->id : "(NULL)", caps_text (compared->caps).c_str ());
  // A caps mismatch does not end the checks; tags, segments and frames each make their own
  // reports.
  compare_tags (reporter, ref, compared);
  compare_segments (reporter, ref, compared);
  compare_frames (reporter, ref, compared);
}

// Returns null both for a wrong type and for a missing file node, which lets the accessors below
// guard against the two with one test.
NmbValidateMediaFileNode *file_node_of (NmbValidateMediaDescriptor *self)
{
  return NMB_IS_VALIDATE_MEDIA_DESCRIPTOR (self) ? self->priv->filenode : nullptr;
}

} // namespace

extern "C" {

// The node stays owned by the descriptor and is freed when that is finalized, so callers must not
// free it or keep it longer.
NmbValidateMediaFileNode *nmb_validate_media_descriptor_get_file_node (NmbValidateMediaDescriptor *self)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_MEDIA_DESCRIPTOR (self), nullptr);
  return self->priv->filenode;
}

gboolean nmb_validate_media_descriptor_detects_frames (NmbValidateMediaDescriptor *self)
{
  g_return_val_if_fail (file_node_of (self), FALSE);
  return self->priv->filenode->frame_detection;
}

// An invalid descriptor yields 0, whereas a valid one whose duration was never set yields
// NMB_CLOCK_TIME_NONE.
NmbClockTime nmb_validate_media_descriptor_get_duration (NmbValidateMediaDescriptor *self)
{
  g_return_val_if_fail (file_node_of (self), 0);
  return self->priv->filenode->duration;
}

gboolean nmb_validate_media_descriptor_get_seekable (NmbValidateMediaDescriptor *self)
{
  g_return_val_if_fail (file_node_of (self), FALSE);
  return self->priv->filenode->seekable;
}

// Looks for recorded frame nodes in the streams, independently of the frame_detection flag, so the
// two queries can give different answers.
gboolean nmb_validate_media_descriptor_has_frame_info (NmbValidateMediaDescriptor *self)
{
  g_return_val_if_fail (file_node_of (self), FALSE);
  for (GList *l = self->priv->filenode->streams; l; l = l->next)
    if (static_cast<NmbValidateMediaStreamNode *> (l->data)->frames)
      return TRUE;
  return FALSE;
}

GList *nmb_validate_media_descriptor_get_pads (NmbValidateMediaDescriptor *self)
{
  g_return_val_if_fail (file_node_of (self), nullptr);
  GList *pads = nullptr;
  for (GList *l = self->priv->filenode->streams; l; l = l->next) {
    auto *stream = static_cast<NmbValidateMediaStreamNode *> (l->data);
    // Creates a new pad from the recorded name instead of returning stream->pad. Prepending and
    // reversing once at the end keeps stream order without walking the list for each append.
    pads = g_list_prepend (pads, nmb_pad_new (stream->padname, NMB_PAD_UNKNOWN));
  }
  return g_list_reverse (pads);
}

// With a null pad, buffers of every stream are gathered; otherwise only those of the first stream
// that belongs to the pad. *bufs must be null or a valid list, since new entries are joined to it.
// Each added buffer carries a new reference that the caller has to drop.
gboolean nmb_validate_media_descriptor_get_buffers (NmbValidateMediaDescriptor *self, NmbPad *pad, GCompareFunc compare,
                                                    GList **bufs)
{
  g_return_val_if_fail (file_node_of (self), FALSE);
  g_return_val_if_fail (bufs != nullptr, FALSE);
  CapsPtr pad_caps (pad ? nmb_pad_get_current_caps (pad) : nullptr);
  gboolean found = FALSE;
  for (GList *l = self->priv->filenode->streams; l; l = l->next) {
    auto *stream = static_cast<NmbValidateMediaStreamNode *> (l->data);
    // A stream bound to a pad matches that pad alone. An unbound one matches by caps, if the pad's
    // current caps are a subset of the stream's.
    bool belongs = !pad || stream->pad == pad ||
                   (!stream->pad && pad_caps && stream->caps && nmb_caps_is_subset (pad_caps.get (), stream->caps));
    if (!belongs)
      continue;
    // Gathered newest first and then ordered once: with a comparison, a stable sort of the
    // newest-first buffers before the given ones orders equal buffers as inserting each in turn
    // would; without one, reversing gives the frame order after the given buffers.
    GList *added = nullptr;
    for (GList *f = stream->frames; f; f = f->next) {
      auto *frame = static_cast<NmbValidateMediaFrameNode *> (f->data);
      // Frames recorded by the writer carry only their checksum text, no buffer.
      if (frame->buf)
        added = g_list_prepend (added, nmb_buffer_ref (frame->buf));
    }
    // With X already in *bufs and frames A then B, added holds B, A. Without a comparison the
    // result is X, A, B; with one that finds all three equal it is B, A, X.
    if (compare)
      *bufs = g_list_sort (g_list_concat (added, *bufs), compare);
    else
      *bufs = g_list_concat (*bufs, g_list_reverse (added));
    // Set as soon as a stream belongs, so TRUE can come with no buffers added when its frames hold
    // only checksums.
    found = TRUE;
    if (pad)
      break;
  }
  return found;
}

// Returns FALSE for an invalid descriptor or a different number of streams, and TRUE once the
// streams have been gone through, even if differences were reported on the way.
gboolean nmb_validate_media_descriptors_compare (NmbValidateMediaDescriptor *ref, NmbValidateMediaDescriptor *compared)
{
  g_return_val_if_fail (file_node_of (ref), FALSE);
  g_return_val_if_fail (file_node_of (compared), FALSE);
  auto *reporter = NMB_VALIDATE_REPORTER (ref);
  const NmbValidateMediaFileNode *rfile = ref->priv->filenode;
  const NmbValidateMediaFileNode *cfile = compared->priv->filenode;

  if (rfile->duration != cfile->duration)
    nmb_validate_report (reporter, issue ("file-checking::duration-incorrect"),
                         "Duration %s is different from the reference %s", time_text (cfile->duration).c_str (),
                         time_text (rfile->duration).c_str ());

  // The negations reduce both flags to 0 or 1, so two different non-zero values still count as the
  // same answer.
  if (!rfile->seekable != !cfile->seekable)
    nmb_validate_report (reporter, issue ("file-checking::seekable-incorrect"),
                         "File known as %s but is reported %s now", rfile->seekable ? "seekable" : "not seekable",
                         cfile->seekable ? "seekable" : "not seekable");

  const guint ref_count = g_list_length (rfile->streams);
  const guint compared_count = g_list_length (cfile->streams);
  // The loop below looks only for reference streams in the compared file; this check is what
  // catches a compared file with more streams than expected.
  if (ref_count != compared_count) {
    nmb_validate_report (reporter, issue ("file-checking::profile-incorrect"),
                         "Reference descriptor has %i streams != compared which has %i streams", ref_count,
                         compared_count);
    return FALSE;
  }

  for (GList *r = rfile->streams; r; r = r->next) {
    auto *rstream = static_cast<NmbValidateMediaStreamNode *> (r->data);
    NmbValidateMediaStreamNode *match = nullptr;
    for (GList *c = cfile->streams; c && !match; c = c->next) {
      auto *cstream = static_cast<NmbValidateMediaStreamNode *> (c->data);
      if (streams_match (rfile, rstream, cstream))
        match = cstream;
    }
    // A reference stream without a partner is reported and the loop moves on, so the remaining
    // streams are still compared.
    if (match)
      compare_streams (reporter, rstream, match);
    else
      nmb_validate_report (reporter, issue ("file-checking::profile-incorrect"),
                           "Could not find stream %s in the compared descriptor", rstream->id ? rstream->id : "(NULL)");
  }
  return TRUE;
}

} // extern "C"
