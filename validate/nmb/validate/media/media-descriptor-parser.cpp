/*
 * Reads an XML media description into the node tree that the base descriptor holds, then lets a
 * caller tick off what playback really brings. GMarkup calls on_start_element for each opening
 * tag, and the data comes from attributes alone. The head of the stream list and the in_stream
 * flag tell which stream a segment, frame or tag belongs to. Lists are built by prepending, so
 * order_streams must run once after the text is read. After that, pads and tag lists are matched
 * against the nodes, and the two "all found" functions look for nodes still unmatched.
 */
#include "nmb/validate/media-descriptor-parser.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "nmb/validate/media/media-descriptor-private.h"
#include "nmb/validate/base/private.h"

using namespace nmb::validate;

// Text and context live as long as the parser object and are released in parser_finalize. Both
// strings stay null for a parser made from XML in memory.
struct _NmbValidateMediaDescriptorParserPrivate {
  gchar *xmlpath;
  // TRUE from the opening of a stream element to its end; tags_slot uses it to choose between the
  // stream's tags and the file's.
  gboolean in_stream;
  gchar *xmlcontent;
  GMarkupParseContext *parsecontext;
};

G_DEFINE_TYPE_WITH_PRIVATE (NmbValidateMediaDescriptorParser, nmb_validate_media_descriptor_parser,
                            NMB_TYPE_VALIDATE_MEDIA_DESCRIPTOR)

static void parser_finalize (GObject *object)
{
  auto *priv = NMB_VALIDATE_MEDIA_DESCRIPTOR_PARSER (object)->priv;
  g_free (priv->xmlpath);
  g_free (priv->xmlcontent);
  // The context is null until parse_text has run once, and g_markup_parse_context_free does not
  // take null.
  if (priv->parsecontext)
    g_markup_parse_context_free (priv->parsecontext);
  G_OBJECT_CLASS (nmb_validate_media_descriptor_parser_parent_class)->finalize (object);
}

static void nmb_validate_media_descriptor_parser_class_init (NmbValidateMediaDescriptorParserClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->finalize = parser_finalize;
}

static void nmb_validate_media_descriptor_parser_init (NmbValidateMediaDescriptorParser *self)
{
  // GObject hands out this block filled with zeros, so the strings and the context start as null
  // and in_stream as FALSE.
  self->priv = static_cast<NmbValidateMediaDescriptorParserPrivate *> (
      nmb_validate_media_descriptor_parser_get_instance_private (self));
}

namespace {

// Attribute lookup over GMarkup's parallel name and value arrays; order does not matter.
class Attributes {
public:
  Attributes (const gchar **names, const gchar **values) : names_ (names), values_ (values) {}

  // GMarkup ends the name array with null, which stops the scan. The result points into GMarkup's
  // own arrays and lasts only for the current callback, so anything kept must be copied, as dup
  // does.
  const gchar *get (std::string_view name) const
  {
    for (gsize i = 0; names_[i]; ++i)
      if (name == names_[i])
        return values_[i];
    return nullptr;
  }

  // Decimal, "0x" hexadecimal or "0" octal; text that is not a number reads as far as its digits go.
  guint64 u64 (std::string_view name) const
  {
    const gchar *v = get (name);
    // Base 0 lets the prefix choose: "16", "0x10" and "020" all give 16. An absent attribute gives
    // 0, and a number too large for 64 bits gives G_MAXUINT64.
    return v ? g_ascii_strtoull (v, nullptr, 0) : 0;
  }

  // Frame values write an unknown value as the word "unknown".
  guint64 u64_or_unknown (std::string_view name) const
  {
    // The word is matched in any letter case and becomes G_MAXUINT64; an absent attribute still
    // falls through to u64 and gives 0, so absent and unknown stay different.
    const gchar *v = get (name);
    if (v && g_ascii_strcasecmp (v, "unknown") == 0)
      return G_MAXUINT64;
    return u64 (name);
  }

  // Keeps the low 32 bits of the 64-bit value, so "-1" comes back as -1. Where a number must be
  // refused when it does not fit, exact_i32 is the one to use.
  gint i32 (std::string_view name) const { return static_cast<gint> (u64 (name)); }

  // A whole number in any C base that fits a signed 32-bit integer; an absent one is 0.
  bool exact_i32 (std::string_view name, gint *out) const
  {
    *out = 0;
    const gchar *v = get (name);
    if (!v)
      return true;
    gchar *end = nullptr;
    // g_ascii_strtoll sets errno on overflow but does not clear it on success, so a value left by
    // an earlier call would make a good number look bad.
    errno = 0;
    const gint64 value = g_ascii_strtoll (v, &end, 0);
    // An empty text stops at its start, "12ab" leaves "ab" behind, and 2147483648 is one above
    // G_MAXINT32: each is refused, and the output stays 0.
    if (end == v || *end || errno || value < G_MININT32 || value > G_MAXINT32)
      return false;
    *out = static_cast<gint> (value);
    return true;
  }

  gdouble dbl (std::string_view name) const
  {
    const gchar *v = get (name);
    // Reads the decimal point as in the C locale, so "1.5" is 1.5 whatever the process locale is;
    // an absent attribute gives 0.0.
    return v ? g_ascii_strtod (v, nullptr) : 0.0;
  }

  gchar *dup (std::string_view name) const { return g_strdup (get (name)); }

private:
  const gchar **names_;
  const gchar **values_;
};

NmbValidateMediaFileNode *file_node (NmbValidateMediaDescriptorParser *self)
{
  return NMB_VALIDATE_MEDIA_DESCRIPTOR (self)->priv->filenode;
}

// The newest stream is the head because parse_stream prepends. It stays current after its end tag
// until another stream opens, and is null before the first one.
NmbValidateMediaStreamNode *current_stream (NmbValidateMediaDescriptorParser *self)
{
  GList *streams = file_node (self)->streams;
  return streams ? static_cast<NmbValidateMediaStreamNode *> (streams->data) : nullptr;
}

// Sets the GError, which makes GMarkup stop the parse once the callback returns. The constant
// false lets parse_segment report and fail in one statement.
bool misplaced (GMarkupParseContext *context, const gchar *element, const char *where, GError **error)
{
  gint line = 0, column = 0;
  g_markup_parse_context_get_position (context, &line, &column);
  g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, "Line %d: element '%s' %s", line, element, where);
  return false;
}

// An absent uri keeps the one already there, while the other fields fall back to 0 or FALSE when
// their attribute is absent. Only the exact lower-case "true" makes the file seekable.
void parse_file (NmbValidateMediaFileNode *file, const Attributes &a)
{
  if (a.get ("uri")) {
    g_free (file->uri);
    file->uri = a.dup ("uri");
  }
  file->id = a.u64 ("id");
  file->frame_detection = a.i32 ("frame-detection");
  file->duration = a.u64 ("duration");
  file->seekable = g_strcmp0 (a.get ("seekable"), "true") == 0;
}

void parse_stream (NmbValidateMediaDescriptorParser *self, const Attributes &a)
{
  auto *stream = media_stream_node_new ();
  stream->id = a.dup ("id");
  // A stream without a caps attribute keeps null caps, and the add_stream function below then
  // passes over it for every pad.
  if (const gchar *caps = a.get ("caps"))
    stream->caps = nmb_caps_from_string (caps);
  stream->padname = a.dup ("padname");
  NmbValidateMediaFileNode *file = file_node (self);
  file->streams = g_list_prepend (file->streams, stream);
  // Set only once the stream is at the head of the list, so in_stream being TRUE means that
  // current_stream is not null; tags_slot relies on this.
  self->priv->in_stream = TRUE;
}

bool is_format (gint value)
{
  // Holding a reference makes sure the enumeration class is loaded while its values are searched;
  // it is dropped again before returning.
  GEnumClass *klass = static_cast<GEnumClass *> (g_type_class_ref (NMB_TYPE_FORMAT));
  bool known = g_enum_get_value (klass, value) != nullptr;
  g_type_class_unref (klass);
  return known;
}

bool is_segment_flags (gint value)
{
  GFlagsClass *klass = static_cast<GFlagsClass *> (g_type_class_ref (NMB_TYPE_SEGMENT_FLAGS));
  // No bit may lie outside the mask of known flags. With a mask of 7, the value 5 passes, while 8
  // is refused because 8 & ~7 is 8. Zero passes, so a segment without the attribute is accepted.
  bool known = value >= 0 && (static_cast<guint> (value) & ~klass->mask) == 0;
  g_type_class_unref (klass);
  return known;
}

// Flags and format go into enumeration types: a number that is none of their values is refused
// before it is stored.
bool parse_segment (GMarkupParseContext *context, NmbValidateMediaStreamNode *stream, const Attributes &a,
                    GError **error)
{
  gint flags = 0, format = 0;
  if (!a.exact_i32 ("flags", &flags) || !is_segment_flags (flags))
    return misplaced (context, "segment", "has invalid segment flags", error);
  if (!a.exact_i32 ("format", &format) || !is_format (format))
    return misplaced (context, "segment", "has an invalid format", error);
  // Created only after both checks, so a refused segment leaves nothing to free.
  auto *node = media_segment_node_new ();
  node->next_frame_id = a.i32 ("next-frame-id");
  NmbSegment &s = node->segment;
  s.flags = static_cast<NmbSegmentFlags> (flags);
  s.rate = a.dbl ("rate");
  s.applied_rate = a.dbl ("applied-rate");
  s.format = static_cast<NmbFormat> (format);
  s.base = a.u64 ("base");
  s.offset = a.u64 ("offset");
  s.start = a.u64 ("start");
  s.stop = a.u64 ("stop");
  s.time = a.u64 ("time");
  s.position = a.u64 ("position");
  s.duration = a.u64 ("duration");
  // Prepended while reading, put back in file order once at the end.
  stream->segments = g_list_prepend (stream->segments, node);
  return true;
}

// Compares instead of subtracting, because the difference of two 64-bit ids need not fit a gint.
// An unknown id is G_MAXUINT64 and so sorts last.
gint frame_id_order (gconstpointer a, gconstpointer b)
{
  guint64 ia = static_cast<const NmbValidateMediaFrameNode *> (a)->id;
  guint64 ib = static_cast<const NmbValidateMediaFrameNode *> (b)->id;
  return ia < ib ? -1 : (ia > ib ? 1 : 0);
}

// The checksum attribute must be present, since its length is taken below; on_start_element
// refuses a frame without one before coming here.
void parse_frame (NmbValidateMediaStreamNode *stream, const Attributes &a)
{
  auto *frame = media_frame_node_new ();
  frame->id = a.u64_or_unknown ("id");
  frame->offset = a.u64_or_unknown ("offset");
  frame->offset_end = a.u64_or_unknown ("offset-end");
  frame->duration = a.u64_or_unknown ("duration");
  frame->pts = a.u64_or_unknown ("pts");
  frame->dts = a.u64_or_unknown ("dts");
  frame->running_time = a.u64_or_unknown ("running-time");
  frame->checksum = a.dup ("checksum");
  // Three states: "true" gives 1, "unknown" gives -1, and anything else, an absent attribute
  // included, gives 0.
  const gchar *keyframe = a.get ("is-keyframe");
  if (keyframe && g_ascii_strcasecmp (keyframe, "true") == 0)
    frame->is_keyframe = 1;
  else if (keyframe && g_ascii_strcasecmp (keyframe, "unknown") == 0)
    frame->is_keyframe = -1;
  else
    frame->is_keyframe = 0;

  // The expected buffer carries the checksum text (with its NUL) as its data, so that a pad
  // monitor can compare it with the checksum of what flows.
  frame->buf = nmb_buffer_new_memdup (frame->checksum, strlen (frame->checksum) + 1);
  NMB_BUFFER_OFFSET (frame->buf) = frame->offset;
  NMB_BUFFER_OFFSET_END (frame->buf) = frame->offset_end;
  NMB_BUFFER_DURATION (frame->buf) = frame->duration;
  NMB_BUFFER_PTS (frame->buf) = frame->pts;
  NMB_BUFFER_DTS (frame->buf) = frame->dts;
  // Only a frame known not to be a keyframe is marked as a delta unit; the unknown state, -1,
  // leaves the flag clear.
  if (frame->is_keyframe == 0)
    NMB_BUFFER_FLAG_SET (frame->buf, NMB_BUFFER_FLAG_DELTA_UNIT);

  // Prepended while reading and sorted by id once at the end: the stable sort of the reversed
  // list puts frames of equal id in the order a sorted insertion of each would.
  stream->frames = g_list_prepend (stream->frames, frame);
}

// Frames read with ids 2, 0, 1 stand as 1, 0, 2 after prepending and as 0, 1, 2 after the sort.
// Running this twice on the same nodes would turn the segments round again.
void order_streams (NmbValidateMediaFileNode *file)
{
  for (GList *l = file->streams; l; l = l->next) {
    auto *stream = static_cast<NmbValidateMediaStreamNode *> (l->data);
    stream->segments = g_list_reverse (stream->segments);
    stream->frames = g_list_sort (stream->frames, frame_id_order);
    // Taken after the sort, because sorting changes which link is the head.
    stream->cframe = stream->frames;
  }
}

// Returns the address of the pointer rather than the pointer, so that the "tags" branch can create
// the node in place and the "tag" branch can see that none exists yet.
NmbValidateMediaTagsNode **tags_slot (NmbValidateMediaDescriptorParser *self)
{
  if (self->priv->in_stream)
    return &current_stream (self)->tags;
  return &file_node (self)->tags;
}

// Element names without a branch here, such as the "streams" and "segments" wrappers, are passed
// over without an error, and their children are handled as usual.
void on_start_element (GMarkupParseContext *context, const gchar *element, const gchar **names, const gchar **values,
                       gpointer user_data, GError **error)
{
  auto *self = static_cast<NmbValidateMediaDescriptorParser *> (user_data);
  const Attributes a (names, values);
  const std::string_view name = element;

  if (name == "file") {
    parse_file (file_node (self), a);
  } else if (name == "stream") {
    parse_stream (self, a);
  } else if (name == "segment" || name == "frame") {
    NmbValidateMediaStreamNode *stream = current_stream (self);
    if (!stream) {
      misplaced (context, element, "comes before any stream", error);
      return;
    }
    if (name == "segment") {
      // The returned bool is not needed: a refusal has already set the error, and that is what
      // GMarkup looks at.
      parse_segment (context, stream, a, error);
    } else if (!a.get ("checksum")) {
      misplaced (context, element, "has no checksum", error);
    } else {
      parse_frame (stream, a);
    }
  } else if (name == "tags") {
    NmbValidateMediaTagsNode **slot = tags_slot (self);
    // A second "tags" element of the same owner adds to the first instead of losing it.
    if (!*slot)
      *slot = media_tags_node_new ();
  } else if (name == "tag") {
    NmbValidateMediaTagsNode *tags = *tags_slot (self);
    if (!tags) {
      misplaced (context, element, "is outside any tags element", error);
      return;
    }
    auto *tag = media_tag_node_new ();
    // A tag without content keeps a null tag list. No list can match it later, so all_tags_found
    // will answer FALSE for that file when the tag is one of the file's own.
    if (const gchar *content = a.get ("content"))
      tag->taglist = nmb_tag_list_new_from_string (content);
    tags->tags = g_list_prepend (tags->tags, tag);
  }
}

void on_end_element (GMarkupParseContext *, const gchar *element, gpointer user_data, GError **)
{
  // From here on a tags element belongs to the file again. The stream itself stays at the head of
  // the list.
  if (strcmp (element, "stream") == 0)
    static_cast<NmbValidateMediaDescriptorParser *> (user_data)->priv->in_stream = FALSE;
}

// Only logs: GMarkup still owns the error and passes it on to the caller of the parse, so it must
// not be freed here.
void on_error (GMarkupParseContext *, GError *error, gpointer)
{
  NMB_VALIDATE_LOG (NMB_LEVEL_ERROR, "Error parsing file: %s", error->message);
}

const GMarkupParser markup_parser = {on_start_element, on_end_element, nullptr, nullptr, on_error};

bool parse_text (NmbValidateMediaDescriptorParser *self, const gchar *text, gsize length, GError **error)
{
  auto *priv = self->priv;
  if (priv->parsecontext)
    g_markup_parse_context_free (priv->parsecontext);
  priv->parsecontext = g_markup_parse_context_new (&markup_parser, G_MARKUP_TREAT_CDATA_AS_TEXT, self, nullptr);
  // The end_parse call catches text that stops with elements still open. It is skipped when the
  // parse has failed, so the error is set only once.
  const bool parsed = g_markup_parse_context_parse (priv->parsecontext, text, static_cast<gssize> (length), error) &&
                      g_markup_parse_context_end_parse (priv->parsecontext, error);
  // Also runs after a failed parse, which leaves the nodes read so far in their final order.
  order_streams (file_node (self));
  return parsed;
}

NmbValidateMediaDescriptorParser *parser_new (NmbValidateRunner *runner)
{
  return static_cast<NmbValidateMediaDescriptorParser *> (
      g_object_ref_sink (g_object_new (NMB_TYPE_VALIDATE_MEDIA_DESCRIPTOR_PARSER, "validate-runner", runner, nullptr)));
}

// The type check comes first because file_node casts the object and reads its private part.
bool has_file_node (NmbValidateMediaDescriptorParser *parser)
{
  return NMB_IS_VALIDATE_MEDIA_DESCRIPTOR_PARSER (parser) && file_node (parser);
}

} // namespace

extern "C" {

NmbValidateMediaDescriptorParser *nmb_validate_media_descriptor_parser_new (NmbValidateRunner *runner,
                                                                            const gchar *xmlpath, GError **error)
{
  g_return_val_if_fail (xmlpath != nullptr, nullptr);
  gchar *content = nullptr;
  gsize length = 0;
  if (!g_file_get_contents (xmlpath, &content, &length, error))
    return nullptr;
  ObjectPtr<NmbValidateMediaDescriptorParser> parser (parser_new (runner));
  parser->priv->xmlpath = g_strdup (xmlpath);
  // The parser takes over the text before parsing starts, so a failed parse frees it together with
  // the object.
  parser->priv->xmlcontent = content;
  if (!parse_text (parser.get (), content, length, error))
    return nullptr;
  return parser.release ();
}

// The caller keeps its text: it is neither copied nor held after the parse. With no path stored,
// get_xml_path returns NULL for such a parser.
NmbValidateMediaDescriptorParser *nmb_validate_media_descriptor_parser_new_from_xml (NmbValidateRunner *runner,
                                                                                     const gchar *xml, GError **error)
{
  g_return_val_if_fail (xml != nullptr, nullptr);
  ObjectPtr<NmbValidateMediaDescriptorParser> parser (parser_new (runner));
  if (!parse_text (parser.get (), xml, strlen (xml), error))
    return nullptr;
  return parser.release ();
}

gchar *nmb_validate_media_descriptor_parser_get_xml_path (NmbValidateMediaDescriptorParser *parser)
{
  g_return_val_if_fail (has_file_node (parser), nullptr);
  return g_strdup (parser->priv->xmlpath);
}

// Gives the pad to the first stream that has equal caps and no pad yet. Two pads with the same
// caps therefore take two different streams, and a third finds none and gets FALSE.
gboolean nmb_validate_media_descriptor_parser_add_stream (NmbValidateMediaDescriptorParser *parser, NmbPad *pad)
{
  g_return_val_if_fail (has_file_node (parser), FALSE);
  g_return_val_if_fail (NMB_IS_PAD (pad), FALSE);
  CapsPtr caps (nmb_pad_query_caps (pad, nullptr));
  if (!caps)
    return FALSE;
  for (GList *l = file_node (parser)->streams; l; l = l->next) {
    auto *stream = static_cast<NmbValidateMediaStreamNode *> (l->data);
    if (stream->pad || !stream->caps || !nmb_caps_is_equal (stream->caps, caps.get ()))
      continue;
    // The node holds its own reference to the pad, and a set pad is also the mark that
    // all_stream_found looks for.
    stream->pad = static_cast<NmbPad *> (g_object_ref (pad));
    return TRUE;
  }
  return FALSE;
}

// A file without streams counts as complete and gives TRUE.
gboolean nmb_validate_media_descriptor_parser_all_stream_found (NmbValidateMediaDescriptorParser *parser)
{
  g_return_val_if_fail (has_file_node (parser), FALSE);
  for (GList *l = file_node (parser)->streams; l; l = l->next)
    if (!static_cast<NmbValidateMediaStreamNode *> (l->data)->pad)
      return FALSE;
  return TRUE;
}

// Looks only at the tags of the file itself, not at those inside streams. FALSE means that the
// list was not expected, or that the file has no tags at all.
gboolean nmb_validate_media_descriptor_parser_add_taglist (NmbValidateMediaDescriptorParser *parser,
                                                           NmbTagList *taglist)
{
  g_return_val_if_fail (has_file_node (parser), FALSE);
  g_return_val_if_fail (NMB_IS_TAG_LIST (taglist), FALSE);
  NmbValidateMediaTagsNode *tags = file_node (parser)->tags;
  if (!tags)
    return FALSE;
  for (GList *l = tags->tags; l; l = l->next) {
    auto *tag = static_cast<NmbValidateMediaTagNode *> (l->data);
    if (!tag->taglist || !nmb_tag_list_is_equal (tag->taglist, taglist))
      continue;
    tag->found = TRUE;
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Adding tag %p\aA", taglist);
    return TRUE;
  }
  return FALSE;
}

gboolean nmb_validate_media_descriptor_parser_all_tags_found (NmbValidateMediaDescriptorParser *parser)
{
  g_return_val_if_fail (has_file_node (parser), FALSE);
  NmbValidateMediaTagsNode *tags = file_node (parser)->tags;
  if (!tags)
    return TRUE;
  gboolean all_found = TRUE;
  for (GList *l = tags->tags; l; l = l->next) {
    auto *tag = static_cast<NmbValidateMediaTagNode *> (l->data);
    // The loop goes on after the first missing tag so that the log names each of them.
    if (tag->found)
      continue;
    if (tag->taglist)
      NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Tag not found %s", taglist_text (tag->taglist).c_str ());
    else
      NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Tag not properly deserialized");
    all_found = FALSE;
  }
  return all_found;
}

} // extern "C"
