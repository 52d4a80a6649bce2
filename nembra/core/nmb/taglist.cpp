/*
 * Keeps media tags in reference-counted lists, each wrapping a structure whose fields are the
 * tags, and a process-wide registry that gives every known tag its value type, flag and texts. A
 * field holds either one plain value or a list of values, and the readers hide that difference
 * behind an index. Additions look up the tag's type in the registry and then go through add_one,
 * which applies the merge mode; merging whole lists feeds the fields of one structure into another
 * by the same route. Changes need a writable list, which depends on its refcount.
 */
#include <nmb/taglist.h>
#include <nmb/typeregistration-private.h>
#include <nmb/value.h>

#include <gobject/gvaluecollector.h>

#include <map>
#include <mutex>
#include <string>

namespace {

struct TagInfo {
  GType type;
  NmbTagFlag flag;
  std::string nick;
  std::string blurb;
};

// The lock covers the map once the registry is published. Entries are added but not changed or
// removed here.
struct TagRegistry {
  std::mutex lock;
  std::map<std::string, TagInfo> tags;
};

void add_builtin (TagRegistry &r, const char *name, NmbTagFlag flag, GType type, const char *nick, const char *blurb)
{
  r.tags.emplace (name, TagInfo{type, flag, nick, blurb});
}

// Built on first use; the language makes concurrent first callers wait for the initializer, so the
// built-in tags go in without taking the lock. The object is not deleted, so lookups still work
// while the process shuts down.
TagRegistry &registry ()
{
  static TagRegistry *r = [] {
    auto *reg = new TagRegistry ();
    const GType s = G_TYPE_STRING, u = G_TYPE_UINT, d = G_TYPE_DOUBLE;
    add_builtin (*reg, NMB_TAG_TITLE, NMB_TAG_FLAG_META, s, "title", "commonly used title");
    add_builtin (*reg, NMB_TAG_ARTIST, NMB_TAG_FLAG_META, s, "artist", "person(s) responsible for the recording");
    add_builtin (*reg, NMB_TAG_ALBUM, NMB_TAG_FLAG_META, s, "album", "album containing this data");
    add_builtin (*reg, NMB_TAG_GENRE, NMB_TAG_FLAG_META, s, "genre", "genre this data belongs to");
    add_builtin (*reg, NMB_TAG_COMMENT, NMB_TAG_FLAG_META, s, "comment", "free text commenting the data");
    add_builtin (*reg, NMB_TAG_DESCRIPTION, NMB_TAG_FLAG_META, s, "description", "short text describing the content");
    add_builtin (*reg, NMB_TAG_ORGANIZATION, NMB_TAG_FLAG_META, s, "organization", "organization");
    add_builtin (*reg, NMB_TAG_LOCATION, NMB_TAG_FLAG_META, s, "location", "origin of media as a URI");
    add_builtin (*reg, NMB_TAG_LANGUAGE_CODE, NMB_TAG_FLAG_META, s, "language code", "language code (ISO-639)");
    add_builtin (*reg, NMB_TAG_LANGUAGE_NAME, NMB_TAG_FLAG_META, s, "language name", "language name");
    add_builtin (*reg, NMB_TAG_DATE_TIME, NMB_TAG_FLAG_META, G_TYPE_DATE_TIME, "date and time",
                 "date and time the data was created");
    add_builtin (*reg, NMB_TAG_CODEC, NMB_TAG_FLAG_ENCODED, s, "codec", "codec the data is stored in");
    add_builtin (*reg, NMB_TAG_VIDEO_CODEC, NMB_TAG_FLAG_ENCODED, s, "video codec",
                 "codec the video data is stored in");
    add_builtin (*reg, NMB_TAG_AUDIO_CODEC, NMB_TAG_FLAG_ENCODED, s, "audio codec",
                 "codec the audio data is stored in");
    add_builtin (*reg, NMB_TAG_SUBTITLE_CODEC, NMB_TAG_FLAG_ENCODED, s, "subtitle codec",
                 "codec the subtitle data is stored in");
    add_builtin (*reg, NMB_TAG_CONTAINER_FORMAT, NMB_TAG_FLAG_ENCODED, s, "container format",
                 "container format the data is stored in");
    add_builtin (*reg, NMB_TAG_ENCODER, NMB_TAG_FLAG_META, s, "encoder", "encoder used to encode this stream");
    add_builtin (*reg, NMB_TAG_ENCODER_VERSION, NMB_TAG_FLAG_META, u, "encoder version", "version of the encoder");
    add_builtin (*reg, NMB_TAG_BITRATE, NMB_TAG_FLAG_ENCODED, u, "bitrate", "exact or average bitrate in bits/s");
    add_builtin (*reg, NMB_TAG_NOMINAL_BITRATE, NMB_TAG_FLAG_ENCODED, u, "nominal bitrate",
                 "nominal bitrate in bits/s");
    add_builtin (*reg, NMB_TAG_MINIMUM_BITRATE, NMB_TAG_FLAG_ENCODED, u, "minimum bitrate",
                 "minimum bitrate in bits/s");
    add_builtin (*reg, NMB_TAG_MAXIMUM_BITRATE, NMB_TAG_FLAG_ENCODED, u, "maximum bitrate",
                 "maximum bitrate in bits/s");
    add_builtin (*reg, NMB_TAG_TRACK_NUMBER, NMB_TAG_FLAG_META, u, "track number", "track number inside a collection");
    add_builtin (*reg, NMB_TAG_TRACK_COUNT, NMB_TAG_FLAG_META, u, "track count", "count of tracks inside collection");
    add_builtin (*reg, NMB_TAG_DURATION, NMB_TAG_FLAG_DECODED, G_TYPE_UINT64, "duration", "length in nanoseconds");
    add_builtin (*reg, NMB_TAG_BEATS_PER_MINUTE, NMB_TAG_FLAG_META, d, "beats per minute",
                 "number of beats per minute");
    add_builtin (*reg, NMB_TAG_TRACK_GAIN, NMB_TAG_FLAG_META, d, "replaygain track gain", "track gain in dB");
    add_builtin (*reg, NMB_TAG_TRACK_PEAK, NMB_TAG_FLAG_META, d, "replaygain track peak", "peak of the track");
    return reg;
  }();
  return *r;
}

// Copies the entry out under the lock, so callers work on their own TagInfo and hold no pointer
// into the map. A null out asks only whether the tag exists, and a null tag counts as unknown.
bool tag_info (const gchar *tag, TagInfo *out)
{
  if (tag == nullptr)
    return false;
  TagRegistry &r = registry ();
  std::lock_guard guard (r.lock);
  auto it = r.tags.find (tag);
  if (it == r.tags.end ())
    return false;
  if (out)
    *out = it->second;
  return true;
}

// The public list must stay the first member: callers hold a pointer to it, and impl casts that
// pointer back to the whole object. The structure belongs to the list, while the scope is kept
// beside it and so takes no part in printing or comparing.
struct TagListImpl {
  NmbTagList list;
  NmbStructure *structure;
  NmbTagScope scope;
};

// Drops const as well, so functions that were given a const list must only read through the
// result.
TagListImpl *impl (const NmbTagList *l)
{
  return reinterpret_cast<TagListImpl *> (const_cast<NmbTagList *> (l));
}

void taglist_free (NmbMiniObject *obj)
{
  auto *ti = reinterpret_cast<TagListImpl *> (obj);
  // The structure points at the refcount inside ti, so it is detached before either of them is
  // freed.
  nmb_structure_set_parent_refcount (ti->structure, nullptr);
  nmb_structure_free (ti->structure);
  g_free (ti);
}

NmbMiniObject *taglist_copy (const NmbMiniObject *obj)
{
  return NMB_MINI_OBJECT_CAST (nmb_tag_list_copy (reinterpret_cast<const NmbTagList *> (obj)));
}

/* Takes ownership of s. */
NmbTagList *taglist_new_with (NmbStructure *s)
{
  auto *ti = g_new0 (TagListImpl, 1);
  nmb_mini_object_init (NMB_MINI_OBJECT_CAST (&ti->list), 0, NMB_TYPE_TAG_LIST, taglist_copy, nullptr, taglist_free);
  ti->structure = s;
  ti->scope = NMB_TAG_SCOPE_STREAM;
  // Ties the structure to the list's refcount, so the structure can be changed under the same
  // condition as the list that owns it.
  nmb_structure_set_parent_refcount (s, &ti->list.mini_object.refcount);
  return &ti->list;
}

bool writable (NmbTagList *l)
{
  return nmb_mini_object_is_writable (NMB_MINI_OBJECT_CAST (l));
}

/* Calls f on each single value of v (the elements of a list, or v itself). */
template <typename F>
void each_value (const GValue *v, F f)
{
  if (NMB_VALUE_HOLDS_LIST (v)) {
    for (guint i = 0; i < nmb_value_list_get_size (v); i++)
      f (nmb_value_list_get_value (v, i));
  } else {
    f (v);
  }
}

// Tells whether some single value in the first argument equals v. each_value cannot be stopped
// early, so after a hit the remaining elements are visited but no longer compared.
bool contains (const GValue *list_or_value, const GValue *v)
{
  bool found = false;
  each_value (list_or_value, [&] (const GValue *x) {
    if (!found && nmb_value_compare (x, v) == NMB_VALUE_EQUAL)
      found = true;
  });
  return found;
}

// Applies one merge mode to one tag. It checks neither writability nor the value's type, which is
// left to the callers. Modes without a case, such as NMB_TAG_MERGE_UNDEFINED, leave the list as it
// was.
void add_one (TagListImpl *ti, NmbTagMergeMode mode, const gchar *tag, const GValue *value)
{
  const GValue *existing = nmb_structure_get_value (ti->structure, tag);
  switch (mode) {
    case NMB_TAG_MERGE_REPLACE_ALL:
    case NMB_TAG_MERGE_REPLACE:
      nmb_structure_set_value (ti->structure, tag, value);
      return;
    case NMB_TAG_MERGE_KEEP:
    case NMB_TAG_MERGE_KEEP_ALL:
      if (existing == nullptr)
        nmb_structure_set_value (ti->structure, tag, value);
      return;
    // Both modes build a fresh list and skip values present on both sides. With a, b stored and b,
    // c added, append gives a, b, c, keeping the stored position of b, while prepend gives b, c,
    // a, keeping the new one. The field is written last because existing points into the
    // structure.
    case NMB_TAG_MERGE_APPEND:
    case NMB_TAG_MERGE_PREPEND: {
      if (existing == nullptr) {
        nmb_structure_set_value (ti->structure, tag, value);
        return;
      }
      GValue merged = G_VALUE_INIT;
      g_value_init (&merged, NMB_TYPE_LIST);
      const bool append = mode == NMB_TAG_MERGE_APPEND;
      if (!append)
        each_value (value, [&] (const GValue *x) { nmb_value_list_append_value (&merged, x); });
      each_value (existing, [&] (const GValue *x) {
        if (append || !contains (value, x))
          nmb_value_list_append_value (&merged, x);
      });
      if (append)
        each_value (value, [&] (const GValue *x) {
          if (!contains (existing, x))
            nmb_value_list_append_value (&merged, x);
        });
      // Adding a to a stored a leaves one element, which is stored as a plain value again so that
      // a single value does not become a one-element list. The element lives inside merged, hence
      // the unset only after the store.
      if (nmb_value_list_get_size (&merged) == 1) {
        nmb_structure_set_value (ti->structure, tag, nmb_value_list_get_value (&merged, 0));
        g_value_unset (&merged);
      } else {
        // The structure takes merged over, so it is not unset on this branch.
        nmb_structure_take_value (ti->structure, tag, &merged);
      }
      return;
    }
    default:
      return;
  }
}

// Requires the registered type exactly, with no conversion: an int does not fit a uint tag. One
// wrong element rejects a whole list, an empty list passes, and an unknown tag fits nothing.
bool value_fits_tag (const gchar *tag, const GValue *value)
{
  TagInfo info;
  if (!tag_info (tag, &info))
    return false;
  bool ok = true;
  each_value (value, [&] (const GValue *x) {
    if (G_VALUE_TYPE (x) != info.type)
      ok = false;
  });
  return ok;
}

gchar *taglist_serialize (const GValue *v)
{
  auto *l = static_cast<const NmbTagList *> (g_value_get_boxed (v));
  return l ? nmb_tag_list_to_string (l) : nullptr;
}

gboolean taglist_deserialize (GValue *dest, const gchar *s)
{
  NmbTagList *l = nmb_tag_list_new_from_string (s);
  if (l == nullptr)
    return FALSE;
  // Hands the new list's only reference to dest, so no unref follows.
  g_value_take_boxed (dest, l);
  return TRUE;
}

// Tag lists have no order, so the answer is equal or unordered, never less or greater. The pointer
// test also makes two empty boxes equal, and after it a single null side is unordered.
gint taglist_compare (const GValue *a, const GValue *b)
{
  auto *la = static_cast<const NmbTagList *> (g_value_get_boxed (a));
  auto *lb = static_cast<const NmbTagList *> (g_value_get_boxed (b));
  if (la == lb)
    return NMB_VALUE_EQUAL;
  if (la == nullptr || lb == nullptr)
    return NMB_VALUE_UNORDERED;
  return nmb_tag_list_is_equal (la, lb) ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
}

/* Date-times of tags read and print as ISO 8601 text. */
gchar *date_time_serialize (const GValue *v)
{
  auto *dt = static_cast<GDateTime *> (g_value_get_boxed (v));
  return dt ? g_date_time_format_iso8601 (dt) : nullptr;
}

gboolean date_time_deserialize (GValue *dest, const gchar *s)
{
  GTimeZone *utc = g_time_zone_new_utc ();
  // UTC applies only to text that names no zone: 2020-01-02T03:04:05 is read as UTC, whereas a
  // +02:00 suffix is honoured.
  GDateTime *dt = g_date_time_new_from_iso8601 (s, utc);
  g_time_zone_unref (utc);
  if (dt == nullptr)
    return FALSE;
  g_value_take_boxed (dest, dt);
  return TRUE;
}

gint date_time_compare (const GValue *a, const GValue *b)
{
  auto *da = static_cast<GDateTime *> (g_value_get_boxed (a));
  auto *db = static_cast<GDateTime *> (g_value_get_boxed (b));
  if (da == nullptr || db == nullptr)
    return da == db ? NMB_VALUE_EQUAL : NMB_VALUE_UNORDERED;
  // Compares instants rather than printed text, so 12:00+02:00 and 10:00Z on the same day are
  // equal.
  gint c = g_date_time_compare (da, db);
  return c < 0 ? NMB_VALUE_LESS_THAN : (c > 0 ? NMB_VALUE_GREATER_THAN : NMB_VALUE_EQUAL);
}

} // namespace

extern "C" {

// The first call registers the boxed type together with the compare and text functions for tag
// lists and for GDateTime. Other threads wait in g_once_init_enter until the id is published, so
// they do not see the type before its value tables are registered.
GType nmb_tag_list_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    // Copying a boxed value goes through nmb_mini_object_boxed_ref rather than nmb_tag_list_copy,
    // so it does not duplicate the tags.
    GType t =
        g_boxed_type_register_static (g_intern_static_string ("NmbTagList"), (GBoxedCopyFunc)nmb_mini_object_boxed_ref,
                                      (GBoxedFreeFunc)nmb_mini_object_boxed_unref);
    NmbValueTable table{};
    table.type = t;
    table.compare = taglist_compare;
    table.serialize = taglist_serialize;
    table.deserialize = taglist_deserialize;
    nmb_value_register (&table);
    NmbValueTable dt{};
    dt.type = G_TYPE_DATE_TIME;
    dt.compare = date_time_compare;
    dt.serialize = date_time_serialize;
    dt.deserialize = date_time_deserialize;
    nmb_value_register (&dt);
    g_once_init_leave (&type_id, t);
  }
  return (GType)type_id;
}

GType nmb_tag_merge_mode_get_type (void)
{
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_TAG_MERGE_UNDEFINED, "undefined"),
                                      NMB_ENUM_VALUE (NMB_TAG_MERGE_REPLACE_ALL, "replace-all"),
                                      NMB_ENUM_VALUE (NMB_TAG_MERGE_REPLACE, "replace"),
                                      NMB_ENUM_VALUE (NMB_TAG_MERGE_APPEND, "append"),
                                      NMB_ENUM_VALUE (NMB_TAG_MERGE_PREPEND, "prepend"),
                                      NMB_ENUM_VALUE (NMB_TAG_MERGE_KEEP, "keep"),
                                      NMB_ENUM_VALUE (NMB_TAG_MERGE_KEEP_ALL, "keep-all"),
                                      NMB_ENUM_VALUE (NMB_TAG_MERGE_COUNT, "count"),
                                      NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::enum_type_once (id, "NmbTagMergeMode", values);
}

GType nmb_tag_scope_get_type (void)
{
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_TAG_SCOPE_STREAM, "stream"),
                                      NMB_ENUM_VALUE (NMB_TAG_SCOPE_GLOBAL, "global"), NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::enum_type_once (id, "NmbTagScope", values);
}

GType nmb_tag_flag_get_type (void)
{
  static const GEnumValue values[] = {
      NMB_ENUM_VALUE (NMB_TAG_FLAG_UNDEFINED, "undefined"), NMB_ENUM_VALUE (NMB_TAG_FLAG_META, "meta"),
      NMB_ENUM_VALUE (NMB_TAG_FLAG_ENCODED, "encoded"),     NMB_ENUM_VALUE (NMB_TAG_FLAG_DECODED, "decoded"),
      NMB_ENUM_VALUE (NMB_TAG_FLAG_COUNT, "count"),         NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::enum_type_once (id, "NmbTagFlag", values);
}

void nmb_tag_register (const gchar *name, NmbTagFlag flag, GType type, const gchar *nick, const gchar *blurb)
{
  g_return_if_fail (name != nullptr && type != G_TYPE_INVALID);
  TagRegistry &r = registry ();
  std::lock_guard guard (r.lock);
  // emplace leaves an existing entry alone: the first registration of a name wins, built-in tags
  // included, and a second one is silently ignored.
  r.tags.emplace (name, TagInfo{type, flag, nick ? nick : name, blurb ? blurb : ""});
}

gboolean nmb_tag_exists (const gchar *tag)
{
  return tag_info (tag, nullptr);
}

GType nmb_tag_get_type (const gchar *tag)
{
  TagInfo info;
  return tag_info (tag, &info) ? info.type : G_TYPE_INVALID;
}

const gchar *nmb_tag_get_nick (const gchar *tag)
{
  TagInfo info;
  /* Interned so the pointer stays valid without holding the registry. */
  return tag_info (tag, &info) ? g_intern_string (info.nick.c_str ()) : nullptr;
}

const gchar *nmb_tag_get_description (const gchar *tag)
{
  TagInfo info;
  // info is a local copy that dies on return, so its text is interned before the pointer leaves.
  return tag_info (tag, &info) ? g_intern_string (info.blurb.c_str ()) : nullptr;
}

NmbTagFlag nmb_tag_get_flag (const gchar *tag)
{
  TagInfo info;
  return tag_info (tag, &info) ? info.flag : NMB_TAG_FLAG_UNDEFINED;
}

NmbTagList *nmb_tag_list_new_empty (void)
{
  return taglist_new_with (nmb_structure_new_empty ("taglist"));
}

// Takes the first tag name itself, because nmb_tag_list_add_valist expects it as a separate
// argument and reads the rest from var_args. A leading NULL gives an empty list.
NmbTagList *nmb_tag_list_new_valist (va_list var_args)
{
  NmbTagList *list = nmb_tag_list_new_empty ();
  const gchar *tag = va_arg (var_args, const gchar *);
  if (tag)
    nmb_tag_list_add_valist (list, NMB_TAG_MERGE_APPEND, tag, var_args);
  return list;
}

NmbTagList *nmb_tag_list_new (const gchar *tag, ...)
{
  NmbTagList *list = nmb_tag_list_new_empty ();
  if (tag) {
    va_list args;
    va_start (args, tag);
    nmb_tag_list_add_valist (list, NMB_TAG_MERGE_APPEND, tag, args);
    va_end (args);
  }
  return list;
}

// Returns null for null text, for text that does not parse and for a structure not named taglist.
// The fields are kept as parsed, without consulting the registry, and the scope starts as stream
// because the text does not carry it.
NmbTagList *nmb_tag_list_new_from_string (const gchar *str)
{
  if (str == nullptr)
    return nullptr;
  NmbStructure *s = nmb_structure_from_string (str, nullptr);
  if (s == nullptr)
    return nullptr;
  if (!nmb_structure_has_name (s, "taglist")) {
    nmb_structure_free (s);
    return nullptr;
  }
  return taglist_new_with (s);
}

gchar *nmb_tag_list_to_string (const NmbTagList *list)
{
  g_return_val_if_fail (list != nullptr, nullptr);
  return nmb_structure_to_string (impl (list)->structure);
}

// Duplicates the structure, so the result has its own refcount and can be changed without touching
// the source. The scope lies outside the structure and has to be carried over separately.
NmbTagList *nmb_tag_list_copy (const NmbTagList *list)
{
  g_return_val_if_fail (list != nullptr, nullptr);
  NmbTagList *copy = taglist_new_with (nmb_structure_copy (impl (list)->structure));
  impl (copy)->scope = impl (list)->scope;
  return copy;
}

void nmb_tag_list_set_scope (NmbTagList *list, NmbTagScope scope)
{
  g_return_if_fail (list != nullptr && writable (list));
  impl (list)->scope = scope;
}

NmbTagScope nmb_tag_list_get_scope (const NmbTagList *list)
{
  g_return_val_if_fail (list != nullptr, NMB_TAG_SCOPE_STREAM);
  return impl (list)->scope;
}

gboolean nmb_tag_list_is_empty (const NmbTagList *list)
{
  g_return_val_if_fail (list != nullptr, TRUE);
  return nmb_structure_n_fields (impl (list)->structure) == 0;
}

// Looks at the structures only: two lists with the same tags but different scopes are equal.
gboolean nmb_tag_list_is_equal (const NmbTagList *list1, const NmbTagList *list2)
{
  g_return_val_if_fail (list1 != nullptr && list2 != nullptr, FALSE);
  return nmb_structure_is_equal (impl (list1)->structure, impl (list2)->structure);
}

// Counts tags, not values: a list whose only tag holds three artists gives 1, and
// nmb_tag_list_get_tag_size then gives 3 for it.
gint nmb_tag_list_n_tags (const NmbTagList *list)
{
  g_return_val_if_fail (list != nullptr, 0);
  return nmb_structure_n_fields (impl (list)->structure);
}

const gchar *nmb_tag_list_nth_tag_name (const NmbTagList *list, guint index)
{
  g_return_val_if_fail (list != nullptr, nullptr);
  return nmb_structure_nth_field_name (impl (list)->structure, index);
}

guint nmb_tag_list_get_tag_size (const NmbTagList *list, const gchar *tag)
{
  g_return_val_if_fail (list != nullptr, 0);
  const GValue *v = nmb_structure_get_value (impl (list)->structure, tag);
  if (v == nullptr)
    return 0;
  return NMB_VALUE_HOLDS_LIST (v) ? nmb_value_list_get_size (v) : 1;
}

// A value of the wrong type, or for an unregistered tag, is dropped without a message, whereas
// null arguments and a list that is not writable are reported by the checks.
void nmb_tag_list_add_value (NmbTagList *list, NmbTagMergeMode mode, const gchar *tag, const GValue *value)
{
  g_return_if_fail (list != nullptr && tag != nullptr && value != nullptr);
  g_return_if_fail (writable (list));
  if (!value_fits_tag (tag, value))
    return;
  add_one (impl (list), mode, tag, value);
}

// Reads value and tag name in turn until a NULL name. The registry decides how each argument is
// read, so callers must pass exactly that C type: a double tag needs 120.0, not 120. Pairs handled
// before an error stay in the list.
void nmb_tag_list_add_valist (NmbTagList *list, NmbTagMergeMode mode, const gchar *tag, va_list var_args)
{
  g_return_if_fail (list != nullptr && writable (list));
  while (tag) {
    TagInfo info;
    if (!tag_info (tag, &info)) {
      /* Without a type the argument cannot be skipped safely: stop here. */
      g_critical ("nmb_tag_list_add: unknown tag \"%s\"", tag);
      return;
    }
    GValue v = G_VALUE_INIT;
    gchar *error = nullptr;
    // Initialises v itself, which is why v starts out zeroed. The flags of 0 make it copy strings,
    // so the caller keeps its own and v is unset after the add.
    G_VALUE_COLLECT_INIT (&v, info.type, var_args, 0, &error);
    if (error) {
      g_critical ("nmb_tag_list_add: %s", error);
      g_free (error);
      return;
    }
    add_one (impl (list), mode, tag, &v);
    g_value_unset (&v);
    tag = va_arg (var_args, const gchar *);
  }
}

void nmb_tag_list_add (NmbTagList *list, NmbTagMergeMode mode, const gchar *tag, ...)
{
  va_list args;
  va_start (args, tag);
  nmb_tag_list_add_valist (list, mode, tag, args);
  va_end (args);
}

void nmb_tag_list_remove_tag (NmbTagList *list, const gchar *tag)
{
  g_return_if_fail (list != nullptr && tag != nullptr && writable (list));
  nmb_structure_remove_field (impl (list)->structure, tag);
}

// Carries each tag of from into the other list under one mode. Types are not checked again here,
// and from is only read.
void nmb_tag_list_insert (NmbTagList *into, const NmbTagList *from, NmbTagMergeMode mode)
{
  g_return_if_fail (into != nullptr && from != nullptr && writable (into));
  if (mode == NMB_TAG_MERGE_KEEP_ALL)
    return;
  TagListImpl *ti = impl (into);
  // Clearing first is what sets this mode apart from replace: with title and artist in the target
  // and only title in the source, replace-all leaves just title, while replace keeps artist too.
  if (mode == NMB_TAG_MERGE_REPLACE_ALL)
    nmb_structure_remove_all_fields (ti->structure);
  const NmbStructure *src = impl (from)->structure;
  for (gint i = 0; i < nmb_structure_n_fields (src); i++) {
    const gchar *tag = nmb_structure_nth_field_name (src, (guint)i);
    const GValue *v = nmb_structure_get_value (src, tag);
    // One element at a time would go wrong here: replace would end with only the last element, and
    // keep would store the first and then refuse the rest.
    if (mode == NMB_TAG_MERGE_REPLACE || mode == NMB_TAG_MERGE_REPLACE_ALL || mode == NMB_TAG_MERGE_KEEP) {
      add_one (ti, mode, tag, v); /* the whole value at once */
    } else if (mode == NMB_TAG_MERGE_PREPEND) {
      add_one (ti, mode, tag, v);
    } else {
      // Each step compares with what the steps before it stored, so repeats inside the source
      // collapse too: b, b appended to a gives a, b.
      each_value (v, [&] (const GValue *x) { add_one (ti, mode, tag, x); });
    }
  }
}

// Returns a new list owned by the caller and leaves both inputs unchanged. With one input null the
// result is a copy of the other whatever the mode, and with both null it is null. The scope comes
// from the list that was copied.
NmbTagList *nmb_tag_list_merge (const NmbTagList *list1, const NmbTagList *list2, NmbTagMergeMode mode)
{
  if (list1 == nullptr && list2 == nullptr)
    return nullptr;
  if (list1 == nullptr)
    return nmb_tag_list_copy (list2);
  NmbTagList *result = nmb_tag_list_copy (list1);
  if (list2)
    nmb_tag_list_insert (result, list2, mode);
  return result;
}

// Passes names only; func fetches the values itself. The walk goes by position, so func must not
// add or remove tags of this list, or the walk could skip or repeat some.
void nmb_tag_list_foreach (const NmbTagList *list, NmbTagForeachFunc func, gpointer user_data)
{
  g_return_if_fail (list != nullptr && func != nullptr);
  const NmbStructure *s = impl (list)->structure;
  for (gint i = 0; i < nmb_structure_n_fields (s); i++)
    func (list, nmb_structure_nth_field_name (s, (guint)i), user_data);
}

// Treats a plain value as a list of one, so index 0 works for both forms and an index past the end
// gives null. The result points into the list and must not be freed or kept across changes to it.
const GValue *nmb_tag_list_get_value_index (const NmbTagList *list, const gchar *tag, guint index)
{
  g_return_val_if_fail (list != nullptr && tag != nullptr, nullptr);
  const GValue *v = nmb_structure_get_value (impl (list)->structure, tag);
  if (v == nullptr)
    return nullptr;
  if (NMB_VALUE_HOLDS_LIST (v))
    return index < nmb_value_list_get_size (v) ? nmb_value_list_get_value (v, index) : nullptr;
  return index == 0 ? v : nullptr;
}

// Reduces a tag to one value. Several strings are joined, so A and B become "A, B"; for other
// types only the first value is copied. dest must be uninitialised, since it is initialised here,
// and stays untouched when FALSE is returned for a missing tag.
gboolean nmb_tag_list_copy_value (GValue *dest, const NmbTagList *list, const gchar *tag)
{
  g_return_val_if_fail (dest != nullptr && list != nullptr && tag != nullptr, FALSE);
  guint n = nmb_tag_list_get_tag_size (list, tag);
  if (n == 0)
    return FALSE;
  const GValue *first = nmb_tag_list_get_value_index (list, tag, 0);
  if (n > 1 && G_VALUE_HOLDS_STRING (first)) {
    GString *joined = g_string_new (nullptr);
    for (guint i = 0; i < n; i++) {
      const GValue *v = nmb_tag_list_get_value_index (list, tag, i);
      if (i)
        g_string_append (joined, ", ");
      g_string_append (joined, g_value_get_string (v) ? g_value_get_string (v) : "");
    }
    g_value_init (dest, G_TYPE_STRING);
    g_value_take_string (dest, g_string_free (joined, FALSE));
    return TRUE;
  }
  g_value_init (dest, G_VALUE_TYPE (first));
  g_value_copy (first, dest);
  return TRUE;
}

// Lends the string stored in the list, so the caller must not free it. A stored null string yields
// FALSE, though *value has then been set to null.
gboolean nmb_tag_list_peek_string_index (const NmbTagList *list, const gchar *tag, guint index, const gchar **value)
{
  g_return_val_if_fail (value != nullptr, FALSE);
  const GValue *v = nmb_tag_list_get_value_index (list, tag, index);
  if (v == nullptr || !G_VALUE_HOLDS_STRING (v))
    return FALSE;
  *value = g_value_get_string (v);
  return *value != nullptr;
}

// Returns a copy to be released with g_free. It peeks into a local first, so *value is left alone
// on FALSE.
gboolean nmb_tag_list_get_string_index (const NmbTagList *list, const gchar *tag, guint index, gchar **value)
{
  g_return_val_if_fail (value != nullptr, FALSE);
  const gchar *s = nullptr;
  if (!nmb_tag_list_peek_string_index (list, tag, index, &s))
    return FALSE;
  *value = g_strdup (s);
  return TRUE;
}

gboolean nmb_tag_list_get_string (const NmbTagList *list, const gchar *tag, gchar **value)
{
  return nmb_tag_list_get_string_index (list, tag, 0, value);
}

// Generates getters for the first value of a tag. They do not convert: the stored type must match,
// or the getter returns FALSE with *value unchanged, so a default set beforehand survives.
#define TYPED_GETTER(fn, ctype, holds, getter)                                                                         \
  gboolean fn (const NmbTagList *list, const gchar *tag, ctype *value)                                                 \
  {                                                                                                                    \
    g_return_val_if_fail (value != nullptr, FALSE);                                                                    \
    const GValue *v = nmb_tag_list_get_value_index (list, tag, 0);                                                     \
    if (v == nullptr || !holds (v))                                                                                    \
      return FALSE;                                                                                                    \
    *value = getter (v);                                                                                               \
    return TRUE;                                                                                                       \
  }

// For example, NMB_TAG_BITRATE is registered as uint, so this getter reads it and
// nmb_tag_list_get_int returns FALSE.
TYPED_GETTER (nmb_tag_list_get_uint, guint, G_VALUE_HOLDS_UINT, g_value_get_uint)
TYPED_GETTER (nmb_tag_list_get_int, gint, G_VALUE_HOLDS_INT, g_value_get_int)
TYPED_GETTER (nmb_tag_list_get_uint64, guint64, G_VALUE_HOLDS_UINT64, g_value_get_uint64)
TYPED_GETTER (nmb_tag_list_get_double, gdouble, G_VALUE_HOLDS_DOUBLE, g_value_get_double)
TYPED_GETTER (nmb_tag_list_get_boolean, gboolean, G_VALUE_HOLDS_BOOLEAN, g_value_get_boolean)

gboolean nmb_tag_list_get_date_time (const NmbTagList *list, const gchar *tag, GDateTime **value)
{
  g_return_val_if_fail (value != nullptr, FALSE);
  const GValue *v = nmb_tag_list_get_value_index (list, tag, 0);
  // An empty box is rejected as well, since the reference below needs a real date. That reference
  // is the caller's to release with g_date_time_unref.
  if (v == nullptr || !G_VALUE_HOLDS (v, G_TYPE_DATE_TIME) || g_value_get_boxed (v) == nullptr)
    return FALSE;
  *value = g_date_time_ref (static_cast<GDateTime *> (g_value_get_boxed (v)));
  return TRUE;
}

// The structure still belongs to the list and goes away with it, so callers read it without
// freeing it.
const NmbStructure *nmb_tag_list_get_structure (const NmbTagList *list)
{
  g_return_val_if_fail (list != nullptr, nullptr);
  return impl (list)->structure;
}

} // extern "C"
