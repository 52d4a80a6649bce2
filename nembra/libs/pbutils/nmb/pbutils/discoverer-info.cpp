/*
 * Holds what was found out about a media source as a tree of reference-counted stream objects
 * under one result object, and gives callers read access to it. The nmb::pbutils functions build
 * it: caps choose the type of each stream object and fill its fields, tags are merged in, streams
 * are linked into chains or containers, and the finished tree is handed to the result. That last
 * step also flattens the tree into a list, which the per-type queries filter. Links forward and
 * downward own their target while links back are weak, so the tree contains no reference cycle.
 * Getters for objects and lists return new references, whereas strings and tag lists stay owned by
 * the object.
 */
#include "discoverer-private.h"

#include <nmb/structure.h>

#include <string_view>
#include <utility>

// Registers the enum type on first use. g_once_init_enter lets one thread do it while others wait,
// and the all-null last entry ends the table.
GType nmb_discoverer_result_get_type (void)
{
  static gsize type = 0;
  if (g_once_init_enter (&type)) {
    static const GEnumValue values[] = {
        {NMB_DISCOVERER_OK, "NMB_DISCOVERER_OK", "ok"},
        {NMB_DISCOVERER_URI_INVALID, "NMB_DISCOVERER_URI_INVALID", "uri-invalid"},
        {NMB_DISCOVERER_ERROR, "NMB_DISCOVERER_ERROR", "error"},
        {NMB_DISCOVERER_TIMEOUT, "NMB_DISCOVERER_TIMEOUT", "timeout"},
        {NMB_DISCOVERER_BUSY, "NMB_DISCOVERER_BUSY", "busy"},
        {NMB_DISCOVERER_MISSING_PLUGINS, "NMB_DISCOVERER_MISSING_PLUGINS", "missing-plugins"},
        {0, nullptr, nullptr}};
    g_once_init_leave (&type, g_enum_register_static ("NmbDiscovererResult", values));
  }
  return type;
}

/* ---- stream information ---- */

G_DEFINE_TYPE (NmbDiscovererStreamInfo, nmb_discoverer_stream_info, G_TYPE_OBJECT)

static void nmb_discoverer_stream_info_finalize (GObject *object)
{
  auto *self = NMB_DISCOVERER_STREAM_INFO (object);
  if (self->caps)
    nmb_caps_unref (self->caps);
  if (self->tags)
    nmb_tag_list_unref (self->tags);
  g_free (self->stream_id);
  // The object owns its successor, so dropping the last reference to the head of a chain releases
  // the following streams in turn, unless someone else holds them.
  g_clear_object (&self->next);
  g_weak_ref_clear (&self->previous);
  G_OBJECT_CLASS (nmb_discoverer_stream_info_parent_class)->finalize (object);
}

static void nmb_discoverer_stream_info_class_init (NmbDiscovererStreamInfoClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = nmb_discoverer_stream_info_finalize;
}

static void nmb_discoverer_stream_info_init (NmbDiscovererStreamInfo *self)
{
  // The weak reference has to be initialised before anything sets, reads or clears it; finalize
  // clears it again.
  g_weak_ref_init (&self->previous, nullptr);
}

G_DEFINE_TYPE (NmbDiscovererContainerInfo, nmb_discoverer_container_info, NMB_TYPE_DISCOVERER_STREAM_INFO)

static void nmb_discoverer_container_info_finalize (GObject *object)
{
  // The list owns one reference per child, handed over in container_info_append.
  g_list_free_full (NMB_DISCOVERER_CONTAINER_INFO (object)->streams, g_object_unref);
  G_OBJECT_CLASS (nmb_discoverer_container_info_parent_class)->finalize (object);
}

static void nmb_discoverer_container_info_class_init (NmbDiscovererContainerInfoClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = nmb_discoverer_container_info_finalize;
}

static void nmb_discoverer_container_info_init (NmbDiscovererContainerInfo *) {}

G_DEFINE_TYPE (NmbDiscovererAudioInfo, nmb_discoverer_audio_info, NMB_TYPE_DISCOVERER_STREAM_INFO)

static void nmb_discoverer_audio_info_finalize (GObject *object)
{
  g_free (NMB_DISCOVERER_AUDIO_INFO (object)->language);
  G_OBJECT_CLASS (nmb_discoverer_audio_info_parent_class)->finalize (object);
}

static void nmb_discoverer_audio_info_class_init (NmbDiscovererAudioInfoClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = nmb_discoverer_audio_info_finalize;
}

static void nmb_discoverer_audio_info_init (NmbDiscovererAudioInfo *) {}

G_DEFINE_TYPE (NmbDiscovererVideoInfo, nmb_discoverer_video_info, NMB_TYPE_DISCOVERER_STREAM_INFO)

static void nmb_discoverer_video_info_class_init (NmbDiscovererVideoInfoClass *) {}

static void nmb_discoverer_video_info_init (NmbDiscovererVideoInfo *self)
{
  // Square pixels are assumed until caps give a valid ratio, so the ratio never reads as 0/0.
  self->par_num = 1;
  self->par_denom = 1;
}

G_DEFINE_TYPE (NmbDiscovererSubtitleInfo, nmb_discoverer_subtitle_info, NMB_TYPE_DISCOVERER_STREAM_INFO)

static void nmb_discoverer_subtitle_info_finalize (GObject *object)
{
  g_free (NMB_DISCOVERER_SUBTITLE_INFO (object)->language);
  G_OBJECT_CLASS (nmb_discoverer_subtitle_info_parent_class)->finalize (object);
}

static void nmb_discoverer_subtitle_info_class_init (NmbDiscovererSubtitleInfoClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = nmb_discoverer_subtitle_info_finalize;
}

static void nmb_discoverer_subtitle_info_init (NmbDiscovererSubtitleInfo *) {}

/* ---- the information of one discovery ---- */

G_DEFINE_TYPE (NmbDiscovererInfo, nmb_discoverer_info, G_TYPE_OBJECT)

static void nmb_discoverer_info_finalize (GObject *object)
{
  auto *self = NMB_DISCOVERER_INFO (object);
  g_free (self->uri);
  if (self->tags)
    nmb_tag_list_unref (self->tags);
  g_clear_object (&self->stream_info);
  g_list_free_full (self->all_streams, g_object_unref);
  g_strfreev (self->missing_details);
  G_OBJECT_CLASS (nmb_discoverer_info_parent_class)->finalize (object);
}

static void nmb_discoverer_info_class_init (NmbDiscovererInfoClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = nmb_discoverer_info_finalize;
}

static void nmb_discoverer_info_init (NmbDiscovererInfo *self)
{
  // Instances start zero-filled, and a duration of 0 would look like a real, empty length, so
  // unknown is set explicitly.
  self->duration = NMB_CLOCK_TIME_NONE;
}

namespace {

// A coarse class of stream, which decides the object type to create and whether two caps describe
// the same sort of stream.
enum class Kind { kOther, kAudio, kVideo, kSubtitle };

// Judges by the name of the first structure only; null or empty caps give kOther. Still images
// count as video and are told apart later by is_image. The last subtitle prefix has no closing
// slash, so longer names that begin with it match as well.
Kind kind_of (NmbCaps *caps)
{
  if (!caps || nmb_caps_get_size (caps) == 0)
    return Kind::kOther;
  std::string_view name = nmb_structure_get_name (nmb_caps_get_structure (caps, 0));
  if (name.starts_with ("audio/"))
    return Kind::kAudio;
  if (name.starts_with ("text/") || name.starts_with ("subtitle/") || name.starts_with ("application/x-subtitle"))
    return Kind::kSubtitle;
  if (name.starts_with ("video/") || name.starts_with ("image/"))
    return Kind::kVideo;
  return Kind::kOther;
}

// Returns 0 when the field is missing, is not an int or is not positive. Zero therefore means
// unknown to the callers, and a negative value such as -1 cannot turn into a huge unsigned one.
guint positive_int (const NmbStructure *s, const char *field)
{
  gint v = 0;
  return nmb_structure_get_int (s, field, &v) && v > 0 ? (guint)v : 0;
}

/* Reads what the caps say and leaves the rest as it is. */
void read_video_fields (NmbDiscovererVideoInfo *v, NmbCaps *caps)
{
  // The caps must hold at least one structure; stream_info_complete_from_caps checks this before
  // calling.
  const NmbStructure *s = nmb_caps_get_structure (caps, 0);
  // A size that is already known is kept, so with repeated calls the first caps that state it win.
  if (!v->width)
    v->width = positive_int (s, "width");
  if (!v->height)
    v->height = positive_int (s, "height");
  gint n = 0, d = 0;
  // Only a positive denominator is ever stored, so 0 marks a rate not yet read. A numerator of 0
  // is accepted, because 0/1 is a meaningful rate that the image test below relies on.
  if (!v->framerate_denom && nmb_structure_get_fraction (s, "framerate", &n, &d) && n >= 0 && d > 0) {
    v->framerate_num = (guint)n;
    v->framerate_denom = (guint)d;
  }
  // Unlike size and rate, a valid ratio replaces the earlier one each time, since the 1/1 default
  // cannot be told apart from a value that was read.
  if (nmb_structure_has_field (s, "pixel-aspect-ratio") &&
      nmb_structure_get_fraction (s, "pixel-aspect-ratio", &n, &d) && n > 0 && d > 0) {
    v->par_num = (guint)n;
    v->par_denom = (guint)d;
  }
  const gchar *mode = nmb_structure_get_string (s, "interlace-mode");
  // The flag is only ever raised here: caps without the field, or progressive ones, leave an
  // earlier TRUE in place.
  if (mode && g_strcmp0 (mode, "progressive") != 0)
    v->interlaced = TRUE;
  std::string_view name = nmb_structure_get_name (s);
  // Worked out afresh on each call from the name and the stored rate. A video at 0/1 counts as an
  // image and one at 30/1 does not; with no rate known, only an image/ name makes it one.
  v->is_image = name.starts_with ("image/") || (v->framerate_denom && v->framerate_num == 0);
}

// Follows the same rule as the video size: 0 means unknown, and a value once found is not replaced
// by later caps.
void read_audio_fields (NmbDiscovererAudioInfo *a, NmbCaps *caps)
{
  const NmbStructure *s = nmb_caps_get_structure (caps, 0);
  if (!a->channels)
    a->channels = positive_int (s, "channels");
  if (!a->sample_rate)
    a->sample_rate = positive_int (s, "rate");
  if (!a->depth)
    a->depth = positive_int (s, "depth");
}

// Copies the first language code from the merged tags into audio or subtitle streams; other types
// have no place for it. A language already set stays, so later tags do not change it.
void read_language (NmbDiscovererStreamInfo *info)
{
  const gchar *lang = nullptr;
  if (!info->tags || !nmb_tag_list_peek_string_index (info->tags, "language-code", 0, &lang))
    return;
  gchar **slot = nullptr;
  if (NMB_IS_DISCOVERER_AUDIO_INFO (info))
    slot = &NMB_DISCOVERER_AUDIO_INFO (info)->language;
  else if (NMB_IS_DISCOVERER_SUBTITLE_INFO (info))
    slot = &NMB_DISCOVERER_SUBTITLE_INFO (info)->language;
  if (slot && !*slot)
    *slot = g_strdup (lang);
}

// Builds a new list of the entries that are of the given type or derive from it, each with its own
// reference, for nmb_discoverer_stream_info_list_free to release. Prepending and reversing once at
// the end keeps the order without walking the list for each entry.
GList *ref_list (GList *from, GType type)
{
  GList *out = nullptr;
  for (GList *l = from; l; l = l->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE (l->data, type))
      out = g_list_prepend (out, g_object_ref (l->data));
  return g_list_reverse (out);
}

// Walks depth first, listing a container before its children: a container holding audio and then
// video gives container, audio, video. The next chain of each child is followed too, so children
// of one container must not also be linked through next, or they would be listed more than once.
void collect (NmbDiscovererInfo *info, NmbDiscovererStreamInfo *s)
{
  for (; s; s = s->next) {
    info->all_streams = g_list_append (info->all_streams, g_object_ref (s));
    if (NMB_IS_DISCOVERER_CONTAINER_INFO (s))
      for (GList *l = NMB_DISCOVERER_CONTAINER_INFO (s)->streams; l; l = l->next)
        collect (info, NMB_DISCOVERER_STREAM_INFO (l->data));
  }
}

} // namespace

namespace nmb::pbutils {

// Returns a new object that the caller owns. Caps of no known kind, or null, still give an object,
// of the plain base type whose nick is "unknown".
NmbDiscovererStreamInfo *stream_info_new_for_caps (NmbCaps *caps, const gchar *stream_id)
{
  GType type = NMB_TYPE_DISCOVERER_STREAM_INFO;
  switch (kind_of (caps)) {
    case Kind::kAudio:
      type = NMB_TYPE_DISCOVERER_AUDIO_INFO;
      break;
    case Kind::kVideo:
      type = NMB_TYPE_DISCOVERER_VIDEO_INFO;
      break;
    case Kind::kSubtitle:
      type = NMB_TYPE_DISCOVERER_SUBTITLE_INFO;
      break;
    case Kind::kOther:
      break;
  }
  auto *info = NMB_DISCOVERER_STREAM_INFO (g_object_new (type, nullptr));
  info->caps = caps ? nmb_caps_ref (caps) : nullptr;
  info->stream_id = g_strdup (stream_id);
  if (caps)
    stream_info_complete_from_caps (info, caps);
  return info;
}

// The caller decides that this is a container, because caps alone would mislead: kind_of would
// class a name like video/quicktime as video.
NmbDiscovererStreamInfo *container_info_new (NmbCaps *caps, const gchar *stream_id)
{
  auto *info = NMB_DISCOVERER_STREAM_INFO (g_object_new (NMB_TYPE_DISCOVERER_CONTAINER_INFO, nullptr));
  info->caps = caps ? nmb_caps_ref (caps) : nullptr;
  info->stream_id = g_strdup (stream_id);
  return info;
}

// Can be called again as fuller caps become known; it fills in fields but leaves the stored caps
// as they are. Containers, subtitles and plain streams have no fields to read from caps.
void stream_info_complete_from_caps (NmbDiscovererStreamInfo *info, NmbCaps *caps)
{
  if (!caps || nmb_caps_get_size (caps) == 0)
    return;
  if (NMB_IS_DISCOVERER_VIDEO_INFO (info))
    read_video_fields (NMB_DISCOVERER_VIDEO_INFO (info), caps);
  else if (NMB_IS_DISCOVERER_AUDIO_INFO (info))
    read_audio_fields (NMB_DISCOVERER_AUDIO_INFO (info), caps);
}

// Adds tags to those already gathered. Null or empty input changes nothing, so a stream without
// tags keeps a null list.
void stream_info_merge_tags (NmbDiscovererStreamInfo *info, const NmbTagList *tags)
{
  if (!tags || nmb_tag_list_is_empty (tags))
    return;
  // The merge yields a new list, so the old one is released afterwards, not before, as it is an
  // input. The new list must be in place before read_language looks at it.
  NmbTagList *merged = nmb_tag_list_merge (info->tags, tags, NMB_TAG_MERGE_APPEND);
  if (info->tags)
    nmb_tag_list_unref (info->tags);
  info->tags = merged;
  read_language (info);
}

// Takes over the caller's reference to next and drops the one held on the former successor. Null
// ends the chain.
void stream_info_set_next (NmbDiscovererStreamInfo *info, NmbDiscovererStreamInfo *next)
{
  g_clear_object (&info->next);
  info->next = next;
  if (next)
    g_weak_ref_set (&next->previous, info);
}

// Takes over the caller's reference to stream. For a child, previous leads to its container and
// not to the sibling before it.
void container_info_append (NmbDiscovererContainerInfo *container, NmbDiscovererStreamInfo *stream)
{
  container->streams = g_list_append (container->streams, stream);
  g_weak_ref_set (&stream->previous, container);
}

// Two unknown kinds do not count as equal, so null or unrecognised caps always give false. Names
// may differ within a kind: image/png and video/x-raw match.
bool same_stream_kind (NmbCaps *a, NmbCaps *b)
{
  Kind ka = kind_of (a);
  return ka != Kind::kOther && ka == kind_of (b);
}

NmbDiscovererInfo *info_new (const gchar *uri)
{
  auto *info = NMB_DISCOVERER_INFO (g_object_new (NMB_TYPE_DISCOVERER_INFO, nullptr));
  info->uri = g_strdup (uri);
  return info;
}

// Takes over the caller's reference to top; null leaves the result without streams. The flat list
// is a snapshot with references of its own, so streams added to the tree later are missing from
// the typed lists until this is called again. The tree should be complete first.
void info_set_stream_tree (NmbDiscovererInfo *info, NmbDiscovererStreamInfo *top)
{
  g_clear_object (&info->stream_info);
  // The exchange empties the field before the old list is freed, so it never points at released
  // nodes and collect starts from an empty list.
  g_list_free_full (std::exchange (info->all_streams, nullptr), g_object_unref);
  info->stream_info = top;
  collect (info, top);
}

// Tags for the source as a whole, merged like those of a stream but without the language step.
void info_merge_tags (NmbDiscovererInfo *info, const NmbTagList *tags)
{
  if (!tags || nmb_tag_list_is_empty (tags))
    return;
  NmbTagList *merged = nmb_tag_list_merge (info->tags, tags, NMB_TAG_MERGE_APPEND);
  if (info->tags)
    nmb_tag_list_unref (info->tags);
  info->tags = merged;
}

void info_set_missing_details (NmbDiscovererInfo *info, const std::vector<std::string> &details)
{
  g_strfreev (info->missing_details);
  // One extra zeroed slot ends the array: two details take three slots. An empty vector gives an
  // array holding just the terminator, not a null pointer.
  info->missing_details = g_new0 (gchar *, details.size () + 1);
  for (size_t i = 0; i < details.size (); i++)
    info->missing_details[i] = g_strdup (details[i].c_str ());
}

} // namespace nmb::pbutils

/* ---- public accessors ---- */

NmbCaps *nmb_discoverer_stream_info_get_caps (NmbDiscovererStreamInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_STREAM_INFO (info), nullptr);
  // The caller gets a reference of its own and must release it, unlike the tags and stream id
  // below.
  return info->caps ? nmb_caps_ref (info->caps) : nullptr;
}

const NmbTagList *nmb_discoverer_stream_info_get_tags (NmbDiscovererStreamInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_STREAM_INFO (info), nullptr);
  // Borrowed from the stream: the pointer may go stale at the next tag merge or when the stream is
  // released, so callers that keep it longer need their own reference.
  return info->tags;
}

const gchar *nmb_discoverer_stream_info_get_stream_id (NmbDiscovererStreamInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_STREAM_INFO (info), nullptr);
  return info->stream_id;
}

NmbDiscovererStreamInfo *nmb_discoverer_stream_info_get_previous (NmbDiscovererStreamInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_STREAM_INFO (info), nullptr);
  // Gives a new reference to the preceding stream or the enclosing container, or null if there is
  // none or it has already been destroyed. A caller holding just an inner stream can therefore
  // lose the way back.
  return NMB_DISCOVERER_STREAM_INFO (g_weak_ref_get (&info->previous));
}

NmbDiscovererStreamInfo *nmb_discoverer_stream_info_get_next (NmbDiscovererStreamInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_STREAM_INFO (info), nullptr);
  return info->next ? NMB_DISCOVERER_STREAM_INFO (g_object_ref (info->next)) : nullptr;
}

// The four specific types each derive directly from the base type, so the order of the checks does
// not affect the answer. The strings are static and must not be freed.
const gchar *nmb_discoverer_stream_info_get_stream_type_nick (NmbDiscovererStreamInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_STREAM_INFO (info), nullptr);
  if (NMB_IS_DISCOVERER_CONTAINER_INFO (info))
    return "container";
  if (NMB_IS_DISCOVERER_AUDIO_INFO (info))
    return "audio";
  if (NMB_IS_DISCOVERER_VIDEO_INFO (info))
    return "video";
  if (NMB_IS_DISCOVERER_SUBTITLE_INFO (info))
    return "subtitles";
  return "unknown";
}

// Releases both the nodes and the reference each one holds, as the list getters hand them out.
void nmb_discoverer_stream_info_list_free (GList *infos)
{
  g_list_free_full (infos, g_object_unref);
}

GList *nmb_discoverer_container_info_get_streams (NmbDiscovererContainerInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_CONTAINER_INFO (info), nullptr);
  // Every child is a stream info, so this filter lets all of them through; nested containers
  // appear as single entries and are not expanded.
  return ref_list (info->streams, NMB_TYPE_DISCOVERER_STREAM_INFO);
}

// Generates one getter per number. The fallback is returned when the instance check fails: 0 for
// unknown, but 1 for both halves of the pixel aspect ratio, so a caller can still divide by it.
#define ACCESSOR(Type, TYPE_CHECK, name, field, fallback)                                                              \
  guint name (Type *info)                                                                                              \
  {                                                                                                                    \
    g_return_val_if_fail (TYPE_CHECK (info), fallback);                                                                \
    return info->field;                                                                                                \
  }

ACCESSOR (NmbDiscovererAudioInfo, NMB_IS_DISCOVERER_AUDIO_INFO, nmb_discoverer_audio_info_get_channels, channels, 0)
ACCESSOR (NmbDiscovererAudioInfo, NMB_IS_DISCOVERER_AUDIO_INFO, nmb_discoverer_audio_info_get_sample_rate, sample_rate,
          0)
ACCESSOR (NmbDiscovererAudioInfo, NMB_IS_DISCOVERER_AUDIO_INFO, nmb_discoverer_audio_info_get_depth, depth, 0)
ACCESSOR (NmbDiscovererVideoInfo, NMB_IS_DISCOVERER_VIDEO_INFO, nmb_discoverer_video_info_get_width, width, 0)
ACCESSOR (NmbDiscovererVideoInfo, NMB_IS_DISCOVERER_VIDEO_INFO, nmb_discoverer_video_info_get_height, height, 0)
ACCESSOR (NmbDiscovererVideoInfo, NMB_IS_DISCOVERER_VIDEO_INFO, nmb_discoverer_video_info_get_framerate_num,
          framerate_num, 0)
ACCESSOR (NmbDiscovererVideoInfo, NMB_IS_DISCOVERER_VIDEO_INFO, nmb_discoverer_video_info_get_framerate_denom,
          framerate_denom, 0)
ACCESSOR (NmbDiscovererVideoInfo, NMB_IS_DISCOVERER_VIDEO_INFO, nmb_discoverer_video_info_get_par_num, par_num, 1)
ACCESSOR (NmbDiscovererVideoInfo, NMB_IS_DISCOVERER_VIDEO_INFO, nmb_discoverer_video_info_get_par_denom, par_denom, 1)
#undef ACCESSOR

const gchar *nmb_discoverer_audio_info_get_language (NmbDiscovererAudioInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_AUDIO_INFO (info), nullptr);
  return info->language;
}

gboolean nmb_discoverer_video_info_is_interlaced (NmbDiscovererVideoInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_VIDEO_INFO (info), FALSE);
  return info->interlaced;
}

gboolean nmb_discoverer_video_info_is_image (NmbDiscovererVideoInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_VIDEO_INFO (info), FALSE);
  return info->is_image;
}

const gchar *nmb_discoverer_subtitle_info_get_language (NmbDiscovererSubtitleInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_SUBTITLE_INFO (info), nullptr);
  return info->language;
}

const gchar *nmb_discoverer_info_get_uri (NmbDiscovererInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_INFO (info), nullptr);
  return info->uri;
}

NmbDiscovererResult nmb_discoverer_info_get_result (NmbDiscovererInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_INFO (info), NMB_DISCOVERER_ERROR);
  return info->result;
}

NmbClockTime nmb_discoverer_info_get_duration (NmbDiscovererInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_INFO (info), NMB_CLOCK_TIME_NONE);
  return info->duration;
}

gboolean nmb_discoverer_info_get_seekable (NmbDiscovererInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_INFO (info), FALSE);
  return info->seekable;
}

const NmbTagList *nmb_discoverer_info_get_tags (NmbDiscovererInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_INFO (info), nullptr);
  return info->tags;
}

NmbDiscovererStreamInfo *nmb_discoverer_info_get_stream_info (NmbDiscovererInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_INFO (info), nullptr);
  // Returns the root of the tree with a new reference, from which next and the container lists
  // lead to the rest.
  return info->stream_info ? NMB_DISCOVERER_STREAM_INFO (g_object_ref (info->stream_info)) : nullptr;
}

// Lists the streams without the containers. It has its own loop because ref_list can only select a
// type, not leave one out.
GList *nmb_discoverer_info_get_stream_list (NmbDiscovererInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_INFO (info), nullptr);
  GList *out = nullptr;
  for (GList *l = info->all_streams; l; l = l->next)
    if (!NMB_IS_DISCOVERER_CONTAINER_INFO (l->data))
      out = g_list_prepend (out, g_object_ref (l->data));
  return g_list_reverse (out);
}

GList *nmb_discoverer_info_get_container_streams (NmbDiscovererInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_INFO (info), nullptr);
  // The typed lists filter the flattened tree, so they also find streams nested inside containers,
  // in the order collect met them.
  return ref_list (info->all_streams, NMB_TYPE_DISCOVERER_CONTAINER_INFO);
}

GList *nmb_discoverer_info_get_audio_streams (NmbDiscovererInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_INFO (info), nullptr);
  return ref_list (info->all_streams, NMB_TYPE_DISCOVERER_AUDIO_INFO);
}

GList *nmb_discoverer_info_get_video_streams (NmbDiscovererInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_INFO (info), nullptr);
  return ref_list (info->all_streams, NMB_TYPE_DISCOVERER_VIDEO_INFO);
}

GList *nmb_discoverer_info_get_subtitle_streams (NmbDiscovererInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_INFO (info), nullptr);
  return ref_list (info->all_streams, NMB_TYPE_DISCOVERER_SUBTITLE_INFO);
}

// True only for exactly one video stream that is an image, with no audio. A lone picture
// qualifies, but a song with cover art has one image and one audio stream and does not. Containers
// and subtitles are not counted.
gboolean nmb_discoverer_info_is_image (NmbDiscovererInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_INFO (info), FALSE);
  guint videos = 0, images = 0, audios = 0;
  for (GList *l = info->all_streams; l; l = l->next) {
    if (NMB_IS_DISCOVERER_AUDIO_INFO (l->data))
      audios++;
    else if (NMB_IS_DISCOVERER_VIDEO_INFO (l->data)) {
      videos++;
      images += NMB_DISCOVERER_VIDEO_INFO (l->data)->is_image ? 1 : 0;
    }
  }
  return videos == 1 && images == 1 && audios == 0;
}

const gchar *const *nmb_discoverer_info_get_missing_elements_installer_details (NmbDiscovererInfo *info)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER_INFO (info), nullptr);
  // Borrowed, and replaced whenever the details are set again. It is null if they were never set.
  return info->missing_details;
}
