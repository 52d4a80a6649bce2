/*
 * Implements a GObject that describes one stream by its id, caps, tags, type and flags. The id
 * sits in the public struct and is fixed at construction, while the other four live in private
 * data behind the object lock. GObject property writes are routed through the public setters, so a
 * direct call and g_object_set behave alike. A setter swaps the value under the lock, releases it,
 * and then emits "notify" only if the value really changed. Caps and tags are reference counted,
 * and readers get a reference of their own.
 */
#include <nmb/stream.h>
#include <nmb/typeregistration-private.h>

namespace {

// After init, the accessors read and write these fields under the object lock; finalize is the
// exception, since nobody else can hold the stream by then. caps and tags are each null or one
// reference owned by the stream.
struct NmbStreamPrivate {
  NmbCaps *caps;
  NmbTagList *tags;
  NmbStreamType type;
  NmbStreamFlags flags;
};

// GObject reserves property id 0, so the real ids start at 1 and props[PROP_0] stays null, as
// g_object_class_install_properties expects.
enum { PROP_0, PROP_STREAM_ID, PROP_STREAM_FLAGS, PROP_STREAM_TYPE, PROP_TAGS, PROP_CAPS, N_PROPS };
GParamSpec *props[N_PROPS];

} // namespace

extern "C" {

G_DEFINE_TYPE_WITH_PRIVATE (NmbStream, nmb_stream, NMB_TYPE_OBJECT)

static NmbStreamPrivate *priv_of (NmbStream *s)
{
  return static_cast<NmbStreamPrivate *> (s->priv);
}

// Registered as flags rather than as an enum because each type is a single bit, so one value can
// carry several types. The "stream-type" property relies on this, being a flags property.
GType nmb_stream_type_get_type (void)
{
  static const GFlagsValue values[] = {
      NMB_ENUM_VALUE (NMB_STREAM_TYPE_UNKNOWN, "unknown"), NMB_ENUM_VALUE (NMB_STREAM_TYPE_AUDIO, "audio"),
      NMB_ENUM_VALUE (NMB_STREAM_TYPE_VIDEO, "video"),     NMB_ENUM_VALUE (NMB_STREAM_TYPE_CONTAINER, "container"),
      NMB_ENUM_VALUE (NMB_STREAM_TYPE_TEXT, "text"),       NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::flags_type_once (id, "NmbStreamType", values);
}

GType nmb_stream_flags_get_type (void)
{
  static const GFlagsValue values[] = {NMB_ENUM_VALUE (NMB_STREAM_FLAG_NONE, "none"),
                                       NMB_ENUM_VALUE (NMB_STREAM_FLAG_SPARSE, "sparse"),
                                       NMB_ENUM_VALUE (NMB_STREAM_FLAG_SELECT, "select"),
                                       NMB_ENUM_VALUE (NMB_STREAM_FLAG_UNSELECT, "unselect"), NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::flags_type_once (id, "NmbStreamFlags", values);
}

// Matches exactly one type bit. A combination such as AUDIO | VIDEO (2 | 4 = 6) equals no case and
// gives NULL, as does 0. The returned strings are static and must not be freed.
const gchar *nmb_stream_type_get_name (NmbStreamType stype)
{
  switch (stype) {
    case NMB_STREAM_TYPE_UNKNOWN:
      return "unknown";
    case NMB_STREAM_TYPE_AUDIO:
      return "audio";
    case NMB_STREAM_TYPE_VIDEO:
      return "video";
    case NMB_STREAM_TYPE_CONTAINER:
      return "container";
    case NMB_STREAM_TYPE_TEXT:
      return "text";
    default:
      return nullptr;
  }
}

static void nmb_stream_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  NmbStream *stream = NMB_STREAM (object);
  switch (prop_id) {
    case PROP_STREAM_ID: {
      const gchar *id = g_value_get_string (value);
      // "stream-id" is a construct-only property, so this runs for every new stream, with NULL
      // when the caller gave no id. The fallback joins four 32-bit random numbers, each padded to
      // 8 hex digits, into a 32-digit id. Without the padding the length would vary.
      gchar *owned =
          id ? g_strdup (id)
             : g_strdup_printf ("%08x%08x%08x%08x", g_random_int (), g_random_int (), g_random_int (), g_random_int ());
      g_free (const_cast<gchar *> (stream->stream_id));
      stream->stream_id = owned;
      break;
    }
    case PROP_STREAM_FLAGS:
      nmb_stream_set_stream_flags (stream, (NmbStreamFlags)g_value_get_flags (value));
      break;
    case PROP_STREAM_TYPE:
      nmb_stream_set_stream_type (stream, (NmbStreamType)g_value_get_flags (value));
      break;
    case PROP_TAGS:
      // The boxed value is only borrowed from the GValue here; the setter takes the reference that
      // the stream keeps.
      nmb_stream_set_tags (stream, static_cast<NmbTagList *> (g_value_get_boxed (value)));
      break;
    case PROP_CAPS:
      nmb_stream_set_caps (stream, static_cast<NmbCaps *> (g_value_get_boxed (value)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void nmb_stream_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  NmbStream *stream = NMB_STREAM (object);
  switch (prop_id) {
    case PROP_STREAM_ID:
      g_value_set_string (value, stream->stream_id);
      break;
    case PROP_STREAM_FLAGS:
      g_value_set_flags (value, nmb_stream_get_stream_flags (stream));
      break;
    case PROP_STREAM_TYPE:
      g_value_set_flags (value, nmb_stream_get_stream_type (stream));
      break;
    case PROP_TAGS:
      // The getter already returns a new reference, so the GValue takes it over. g_value_set_boxed
      // would add a second one and leak the first.
      g_value_take_boxed (value, nmb_stream_get_tags (stream));
      break;
    case PROP_CAPS:
      g_value_take_boxed (value, nmb_stream_get_caps (stream));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

// Runs once the last reference is gone, so no lock is needed. The parent finalize comes last
// because it frees the instance memory that the stream and its private data live in.
static void nmb_stream_finalize (GObject *object)
{
  NmbStream *stream = NMB_STREAM (object);
  NmbStreamPrivate *p = priv_of (stream);
  if (p->caps)
    nmb_caps_unref (p->caps);
  if (p->tags)
    nmb_tag_list_unref (p->tags);
  g_free (const_cast<gchar *> (stream->stream_id));
  G_OBJECT_CLASS (nmb_stream_parent_class)->finalize (object);
}

static void nmb_stream_class_init (NmbStreamClass *klass)
{
  GObjectClass *oc = G_OBJECT_CLASS (klass);
  oc->set_property = nmb_stream_set_property;
  oc->get_property = nmb_stream_get_property;
  oc->finalize = nmb_stream_finalize;
  // With explicit notify, g_object_set does not emit "notify" by itself. The setters do it, and
  // only on a real change, so writing an equal value stays silent.
  const auto rw = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY);
  // Construct-only, so the id cannot change after creation. That is what lets
  // nmb_stream_get_stream_id hand out the pointer without a lock.
  props[PROP_STREAM_ID] =
      g_param_spec_string ("stream-id", "Stream ID", "The stream id", nullptr,
                           (GParamFlags)(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  props[PROP_STREAM_FLAGS] = g_param_spec_flags ("stream-flags", "Stream Flags", "The stream flags",
                                                 NMB_TYPE_STREAM_FLAGS, NMB_STREAM_FLAG_NONE, rw);
  props[PROP_STREAM_TYPE] = g_param_spec_flags ("stream-type", "Stream Type", "The type of stream",
                                                NMB_TYPE_STREAM_TYPE, NMB_STREAM_TYPE_UNKNOWN, rw);
  props[PROP_TAGS] = g_param_spec_boxed ("tags", "Tags", "The tags of the stream", NMB_TYPE_TAG_LIST, rw);
  props[PROP_CAPS] = g_param_spec_boxed ("caps", "Caps", "The caps of the stream", NMB_TYPE_CAPS, rw);
  g_object_class_install_properties (oc, N_PROPS, props);
}

static void nmb_stream_init (NmbStream *stream)
{
  // Instance init runs before the construction properties are applied, so priv is in place when
  // set_property reaches the setters.
  stream->priv = nmb_stream_get_instance_private (stream);
  // GObject zero-fills the instance, which suits flags (NONE is 0), caps and tags. UNKNOWN is 1,
  // so the type has to be set by hand.
  priv_of (stream)->type = NMB_STREAM_TYPE_UNKNOWN;
}

// Everything goes through properties, so the id fallback and the setters apply here as well. The
// setters take their own reference on caps, and the caller keeps its own. Tags start out null and
// are added with nmb_stream_set_tags.
NmbStream *nmb_stream_new (const gchar *stream_id, NmbCaps *caps, NmbStreamType type, NmbStreamFlags flags)
{
  return NMB_STREAM (g_object_new (NMB_TYPE_STREAM, "stream-id", stream_id, "caps", caps, "stream-type", type,
                                   "stream-flags", flags, nullptr));
}

// The string belongs to the stream and is valid only as long as the caller keeps the stream alive.
const gchar *nmb_stream_get_stream_id (NmbStream *stream)
{
  g_return_val_if_fail (NMB_IS_STREAM (stream), nullptr);
  return stream->stream_id;
}

void nmb_stream_set_stream_flags (NmbStream *stream, NmbStreamFlags flags)
{
  g_return_if_fail (NMB_IS_STREAM (stream));
  // Decided inside the lock but acted on after it. Handlers of "notify" run in this thread and may
  // call the getters, which take the same lock, so the emission must stay outside the locked
  // block.
  bool changed;
  {
    nmb::ObjectLock lock (stream);
    changed = priv_of (stream)->flags != flags;
    priv_of (stream)->flags = flags;
  }
  if (changed)
    g_object_notify_by_pspec (G_OBJECT (stream), props[PROP_STREAM_FLAGS]);
}

NmbStreamFlags nmb_stream_get_stream_flags (NmbStream *stream)
{
  g_return_val_if_fail (NMB_IS_STREAM (stream), NMB_STREAM_FLAG_NONE);
  nmb::ObjectLock lock (stream);
  return priv_of (stream)->flags;
}

void nmb_stream_set_stream_type (NmbStream *stream, NmbStreamType stream_type)
{
  g_return_if_fail (NMB_IS_STREAM (stream));
  bool changed;
  {
    nmb::ObjectLock lock (stream);
    changed = priv_of (stream)->type != stream_type;
    priv_of (stream)->type = stream_type;
  }
  if (changed)
    g_object_notify_by_pspec (G_OBJECT (stream), props[PROP_STREAM_TYPE]);
}

NmbStreamType nmb_stream_get_stream_type (NmbStream *stream)
{
  g_return_val_if_fail (NMB_IS_STREAM (stream), NMB_STREAM_TYPE_UNKNOWN);
  nmb::ObjectLock lock (stream);
  return priv_of (stream)->type;
}

void nmb_stream_set_tags (NmbStream *stream, NmbTagList *tags)
{
  g_return_if_fail (NMB_IS_STREAM (stream));
  bool changed;
  {
    nmb::ObjectLock lock (stream);
    // The result tells whether the stored pointer changed, and it drives the notification below.
    // Passing NULL clears the tags.
    changed = nmb_mini_object_replace (reinterpret_cast<NmbMiniObject **> (&priv_of (stream)->tags),
                                       NMB_MINI_OBJECT_CAST (tags));
  }
  if (changed)
    g_object_notify_by_pspec (G_OBJECT (stream), props[PROP_TAGS]);
}

NmbTagList *nmb_stream_get_tags (NmbStream *stream)
{
  g_return_val_if_fail (NMB_IS_STREAM (stream), nullptr);
  nmb::ObjectLock lock (stream);
  // The reference is taken while the lock is held. Otherwise another thread could replace the
  // tags, and drop the stream's reference, between the read and the ref.
  return priv_of (stream)->tags ? nmb_tag_list_ref (priv_of (stream)->tags) : nullptr;
}

void nmb_stream_set_caps (NmbStream *stream, NmbCaps *caps)
{
  g_return_if_fail (NMB_IS_STREAM (stream));
  bool changed;
  {
    nmb::ObjectLock lock (stream);
    // Swaps the reference in one step under the lock, as for the tags, so a concurrent
    // nmb_stream_get_caps sees either the old caps or the new ones.
    changed = nmb_mini_object_replace (reinterpret_cast<NmbMiniObject **> (&priv_of (stream)->caps),
                                       NMB_MINI_OBJECT_CAST (caps));
  }
  if (changed)
    g_object_notify_by_pspec (G_OBJECT (stream), props[PROP_CAPS]);
}

NmbCaps *nmb_stream_get_caps (NmbStream *stream)
{
  g_return_val_if_fail (NMB_IS_STREAM (stream), nullptr);
  nmb::ObjectLock lock (stream);
  return priv_of (stream)->caps ? nmb_caps_ref (priv_of (stream)->caps) : nullptr;
}

} // extern "C"
