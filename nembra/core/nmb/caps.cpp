/*
 * Implements caps as a reference-counted mini object with a vector of entries behind the public
 * struct. ANY caps carry a flag and hold no entries; EMPTY caps have neither, so the set
 * operations settle these cases before they look at entries. Entries own their structure and
 * features, and both are linked to the refcount of the caps holding them, a link that must be cut
 * before they are freed or moved. Subset, merge and intersection compare entries pairwise, while
 * subtraction cuts structures into pieces and also serves the subset test when no single entry
 * suffices.
 */
#include <nmb/caps.h>

#include <nmb/parse.h>

#include <cstring>
#include <vector>

namespace {

struct Entry {
  NmbStructure *structure;
  NmbCapsFeatures *features; /* NULL: system memory */
};

// caps must stay the first member: the impl casts turn an NmbCaps pointer straight into a CapsImpl
// pointer. For the same reason caps have to come from caps_alloc, since a bare NmbCaps has no
// entries behind it.
struct CapsImpl {
  NmbCaps caps;
  std::vector<Entry> entries;
};

CapsImpl *impl (NmbCaps *c)
{
  return reinterpret_cast<CapsImpl *> (c);
}
const CapsImpl *impl (const NmbCaps *c)
{
  return reinterpret_cast<const CapsImpl *> (c);
}
std::vector<Entry> &entries (NmbCaps *c)
{
  return impl (c)->entries;
}
const std::vector<Entry> &entries (const NmbCaps *c)
{
  return impl (c)->entries;
}

bool is_any (const NmbCaps *c)
{
  return NMB_CAPS_FLAGS (c) & NMB_CAPS_FLAG_ANY;
}

// Frees what the entry owns but leaves the Entry itself in the vector, so the caller must clear or
// destroy the vector next. The parent links go first because nmb_caps_features_free refuses a set
// that still has one.
void release_entry (Entry &e)
{
  nmb_structure_set_parent_refcount (e.structure, nullptr);
  nmb_structure_free (e.structure);
  if (e.features) {
    nmb_caps_features_set_parent_refcount (e.features, nullptr);
    nmb_caps_features_free (e.features);
  }
}

void caps_free (NmbMiniObject *obj)
{
  NmbCaps *caps = NMB_CAPS_CAST (obj);
  for (auto &e : entries (caps))
    release_entry (e);
  delete impl (caps);
}

NmbMiniObject *caps_copy (const NmbMiniObject *obj);

NmbCaps *caps_alloc (guint flags)
{
  auto *c = new CapsImpl;
  nmb_mini_object_init (NMB_MINI_OBJECT_CAST (&c->caps), flags, NMB_TYPE_CAPS, caps_copy, nullptr, caps_free);
  return &c->caps;
}

/* Takes ownership of both. */
void append_entry (NmbCaps *caps, NmbStructure *s, NmbCapsFeatures *f)
{
  // Both links point at the refcount inside the caps, so whether the structure and features may be
  // changed follows from the caps. Neither may still have a parent:
  // nmb_caps_features_set_parent_refcount would keep the old link and return FALSE.
  nmb_structure_set_parent_refcount (s, &NMB_MINI_OBJECT_CAST (caps)->refcount);
  if (f)
    nmb_caps_features_set_parent_refcount (f, &NMB_MINI_OBJECT_CAST (caps)->refcount);
  entries (caps).push_back (Entry{s, f});
}

NmbMiniObject *caps_copy (const NmbMiniObject *obj)
{
  const NmbCaps *src = reinterpret_cast<const NmbCaps *> (obj);
  // Only the ANY flag is carried over; others, such as the mark that shared_caps sets, belong to
  // the one object.
  NmbCaps *c = caps_alloc (obj->flags & NMB_CAPS_FLAG_ANY);
  entries (c).reserve (entries (src).size ());
  for (auto &e : entries (src))
    append_entry (c, nmb_structure_copy (e.structure), e.features ? nmb_caps_features_copy (e.features) : nullptr);
  return NMB_MINI_OBJECT_CAST (c);
}

// Decides whether two feature sets have something in common and, if so, which set describes it.
// ANY gives way to the other side: ANY with NULL yields NULL, which is system memory. Without ANY
// the sets must be equal, as partial overlap does not count. *result points to one of the
// arguments, so copy it before storing it, and ignore it when false is returned.
bool features_meet (const NmbCapsFeatures *a, const NmbCapsFeatures *b, const NmbCapsFeatures **result)
{
  if (a && nmb_caps_features_is_any (a)) {
    *result = b;
    return true;
  }
  if (b && nmb_caps_features_is_any (b)) {
    *result = a;
    return true;
  }
  *result = a;
  return nmb_caps_features_is_equal (a, b);
}

// One-sided counterpart of features_meet: ANY as super takes in every set, but ANY as sub fits
// only into ANY. The order of the tests matters, since ANY inside ANY has to be accepted by the
// first one.
bool features_subset (const NmbCapsFeatures *sub, const NmbCapsFeatures *super)
{
  if (super && nmb_caps_features_is_any (super))
    return true;
  if (sub && nmb_caps_features_is_any (sub))
    return false;
  return nmb_caps_features_is_equal (sub, super);
}

// Asks whether a single entry holds all of s with f. A structure that needs two entries together
// is reported as not covered; nmb_caps_is_subset deals with that case itself, whereas the merge
// functions then add the structure. ANY caps have no entries, so callers test is_any first.
bool covered (const NmbCaps *caps, const NmbStructure *s, const NmbCapsFeatures *f)
{
  for (auto &e : entries (caps))
    if (features_subset (f, e.features) && nmb_structure_is_subset (s, e.structure))
      return true;
  return false;
}

// True for NULL, for an empty set and for a set naming just system memory, which
// nmb_caps_features_is_equal counts as the same. nmb_caps_to_string leaves such features out of
// the text.
bool is_default_features (const NmbCapsFeatures *f)
{
  return !f || (!nmb_caps_features_is_any (f) && nmb_caps_features_is_equal (f, nullptr));
}

/* Media of `min` that `sub` does not hold, as a list of structures (owned by the caller). */
std::vector<NmbStructure *> structure_subtract (const NmbStructure *min, const NmbStructure *sub)
{
  std::vector<NmbStructure *> out;
  if (nmb_structure_get_name_id (min) != nmb_structure_get_name_id (sub) || !nmb_structure_can_intersect (min, sub)) {
    out.push_back (nmb_structure_copy (min));
    return out;
  }
  if (nmb_structure_is_subset (min, sub))
    return out;
  /* A field sub constrains but min leaves open: its complement has no text form, keep min. */
  for (gint i = 0; i < nmb_structure_n_fields (sub); i++)
    if (!nmb_structure_has_field (min, nmb_structure_nth_field_name (sub, i))) {
      out.push_back (nmb_structure_copy (min));
      return out;
    }
  // cur is the part of min that still matches sub in the fields handled so far. Each round splits
  // off what lies outside sub in one field and narrows cur to the rest, so the pieces do not
  // overlap. With integer ranges, min a=[1,10] b=[1,10] less sub a=[1,5] b=[1,5] gives a=[6,10]
  // b=[1,10], then a=[1,5] b=[6,10].
  NmbStructure *cur = nmb_structure_copy (min);
  for (gint i = 0; i < nmb_structure_n_fields (sub); i++) {
    const gchar *name = nmb_structure_nth_field_name (sub, i);
    const GValue *mv = nmb_structure_get_value (cur, name);
    const GValue *sv = nmb_structure_get_value (sub, name);
    GValue d = G_VALUE_INIT;
    if (nmb_value_subtract (&d, mv, sv)) {
      NmbStructure *piece = nmb_structure_copy (cur);
      nmb_structure_take_value (piece, name, &d);
      out.push_back (piece);
    }
    GValue in = G_VALUE_INIT;
    // Without a common value in this field cur holds nothing of sub, so there is no narrowed cur
    // to carry on with.
    if (!nmb_value_intersect (&in, mv, sv))
      break;
    nmb_structure_take_value (cur, name, &in);
  }
  nmb_structure_free (cur);
  return out;
}

// Takes ownership of s and appends one structure per combination, the first list field varying
// slowest: format={A,B}, rate={1,2} comes out as A1, A2, B1, B2. Each call expands one list field;
// the recursion starts again from field 0 and so finds the next list, or a list nested in the
// element just set. An empty list yields no structure.
void expand_lists (std::vector<NmbStructure *> &out, NmbStructure *s)
{
  for (gint i = 0; i < nmb_structure_n_fields (s); i++) {
    const gchar *name = nmb_structure_nth_field_name (s, i);
    const GValue *v = nmb_structure_get_value (s, name);
    if (!NMB_VALUE_HOLDS_LIST (v))
      continue;
    for (guint j = 0; j < nmb_value_list_get_size (v); j++) {
      NmbStructure *c = nmb_structure_copy (s);
      nmb_structure_set_value (c, name, nmb_value_list_get_value (v, j));
      expand_lists (out, c);
    }
    nmb_structure_free (s);
    return;
  }
  out.push_back (s);
}

} // namespace

NMB_DEFINE_MINI_OBJECT_TYPE (NmbCaps, nmb_caps)

extern "C" {

NmbCaps *nmb_caps_ref (NmbCaps *caps)
{
  return NMB_CAPS_CAST (nmb_mini_object_ref (NMB_MINI_OBJECT_CAST (caps)));
}
void nmb_caps_unref (NmbCaps *caps)
{
  nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (caps));
}
NmbCaps *nmb_caps_copy (const NmbCaps *caps)
{
  return NMB_CAPS_CAST (nmb_mini_object_copy (NMB_MINI_OBJECT_CONST_CAST (caps)));
}
gboolean nmb_caps_replace (NmbCaps **old_caps, NmbCaps *new_caps)
{
  return nmb_mini_object_replace ((NmbMiniObject **)old_caps, NMB_MINI_OBJECT_CAST (new_caps));
}
gboolean nmb_caps_take (NmbCaps **old_caps, NmbCaps *new_caps)
{
  return nmb_mini_object_take ((NmbMiniObject **)old_caps, NMB_MINI_OBJECT_CAST (new_caps));
}

NmbCaps *nmb_caps_new_empty (void)
{
  return caps_alloc (0);
}
NmbCaps *nmb_caps_new_any (void)
{
  return caps_alloc (NMB_CAPS_FLAG_ANY);
}

NmbCaps *nmb_caps_new_empty_simple (const char *media_type)
{
  NmbStructure *s = nmb_structure_new_empty (media_type);
  g_return_val_if_fail (s != NULL, NULL);
  NmbCaps *c = caps_alloc (0);
  append_entry (c, s, nullptr);
  return c;
}

NmbCaps *nmb_caps_new_simple (const char *media_type, const char *fieldname, ...)
{
  va_list args;
  va_start (args, fieldname);
  NmbStructure *s = nmb_structure_new_valist (media_type, fieldname, args);
  va_end (args);
  g_return_val_if_fail (s != NULL, NULL);
  NmbCaps *c = caps_alloc (0);
  append_entry (c, s, nullptr);
  return c;
}

NmbCaps *nmb_caps_new_full (NmbStructure *struct1, ...)
{
  NmbCaps *c = caps_alloc (0);
  va_list args;
  va_start (args, struct1);
  for (NmbStructure *s = struct1; s; s = va_arg (args, NmbStructure *))
    append_entry (c, s, nullptr);
  va_end (args);
  return c;
}

// Whole-text words are tried first, then structures are read one after another until the text is
// used up. Blank text counts as EMPTY. On bad text caps is dropped, which frees the structures
// gathered so far, so the caller gets either complete caps or NULL.
NmbCaps *nmb_caps_from_string_full (const gchar *string, GError **error)
{
  g_return_val_if_fail (string != NULL, NULL);
  std::string_view in (string);
  auto skip = [&] () {
    while (!in.empty () && g_ascii_isspace (in.front ()))
      in.remove_prefix (1);
  };
  skip ();
  std::string_view t = in;
  while (!t.empty () && g_ascii_isspace (t.back ()))
    t.remove_suffix (1);
  if (t == "ANY")
    return nmb_caps_new_any ();
  if (t == "EMPTY" || t == "NONE" || t.empty ())
    return nmb_caps_new_empty ();
  NmbCaps *caps = caps_alloc (0);
  nmb::text::Error err;
  while (true) {
    skip ();
    if (in.empty ())
      break;
    NmbCapsFeatures *f = nullptr;
    NmbStructure *s = nmb::text::read_structure (in, &f, true, err);
    if (!s) {
      nmb_caps_unref (caps);
      g_set_error (error, NMB_VALUE_ERROR, err.code, "%s", err.message.c_str ());
      return nullptr;
    }
    const gchar *name = nmb_structure_get_name (s);
    if (!strcmp (name, "ANY") || !strcmp (name, "EMPTY") || !strcmp (name, "NONE")) {
      /* These words are whole caps; as a media type they could not be printed unambiguously. */
      nmb_structure_free (s);
      if (f)
        nmb_caps_features_free (f);
      nmb_caps_unref (caps);
      g_set_error (error, NMB_VALUE_ERROR, NMB_VALUE_ERROR_SYNTAX, "\"%s\" is not a media type", name);
      return nullptr;
    }
    if (!in.empty () && in[0] == ']') {
      nmb_structure_free (s);
      if (f)
        nmb_caps_features_free (f);
      nmb_caps_unref (caps);
      g_set_error (error, NMB_VALUE_ERROR, NMB_VALUE_ERROR_SYNTAX, "unexpected ']' in caps");
      return nullptr;
    }
    append_entry (caps, s, f);
  }
  return caps;
}

NmbCaps *nmb_caps_from_string (const gchar *string)
{
  return nmb_caps_from_string_full (string, NULL);
}

gchar *nmb_caps_to_string (const NmbCaps *caps)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps), NULL);
  if (is_any (caps))
    return g_strdup ("ANY");
  if (entries (caps).empty ())
    return g_strdup ("EMPTY");
  std::string out;
  for (auto &e : entries (caps)) {
    if (!out.empty ())
      out += "; ";
    if (is_default_features (e.features)) {
      nmb::text::write_structure (out, e.structure);
      continue;
    }
    std::string s;
    nmb::text::write_structure (s, e.structure);
    // The features belong right after the media type, so the structure is written to s first and
    // then split at the length of its name. For video/x-raw that is 11: the first 11 characters,
    // the features in parentheses, then the fields. This relies on write_structure beginning with
    // the name as it stands.
    size_t name_len = strlen (nmb_structure_get_name (e.structure));
    gchar *f = nmb_caps_features_to_string (e.features);
    out.append (s, 0, name_len);
    out += '(';
    out += f;
    out += ')';
    out.append (s, name_len, std::string::npos);
    g_free (f);
  }
  return g_strdup (out.c_str ());
}

// Creates both objects on the first call, with g_once_init_enter letting one thread do it while
// others wait. The static pointers keep a reference of their own, so a caller's reference is not
// the only one and make_writable copies instead of changing the shared object.
static NmbCaps *shared_caps (bool any)
{
  static NmbCaps *empty_caps, *any_caps;
  static gsize once = 0;
  if (g_once_init_enter (&once)) {
    empty_caps = nmb_caps_new_empty ();
    any_caps = nmb_caps_new_any ();
    NMB_MINI_OBJECT_FLAG_SET (empty_caps, NMB_MINI_OBJECT_FLAG_MAY_BE_LEAKED);
    NMB_MINI_OBJECT_FLAG_SET (any_caps, NMB_MINI_OBJECT_FLAG_MAY_BE_LEAKED);
    g_once_init_leave (&once, 1);
  }
  return nmb_caps_ref (any ? any_caps : empty_caps);
}

NmbCaps *nmb_caps_ref_shared_empty (void)
{
  return shared_caps (false);
}
NmbCaps *nmb_caps_ref_shared_any (void)
{
  return shared_caps (true);
}

void nmb_caps_append_structure_full (NmbCaps *caps, NmbStructure *structure, NmbCapsFeatures *features)
{
  g_return_if_fail (NMB_IS_CAPS (caps));
  g_return_if_fail (structure != NULL);
  g_return_if_fail (nmb_caps_is_writable (caps));
  // ANY already includes the structure. It is freed all the same, because ownership passed to this
  // function, and ANY caps stay without entries.
  if (is_any (caps)) {
    nmb_structure_free (structure);
    if (features)
      nmb_caps_features_free (features);
    return;
  }
  append_entry (caps, structure, features);
}

void nmb_caps_append_structure (NmbCaps *caps, NmbStructure *structure)
{
  nmb_caps_append_structure_full (caps, structure, nullptr);
}

void nmb_caps_append (NmbCaps *caps1, NmbCaps *caps2)
{
  g_return_if_fail (NMB_IS_CAPS (caps1) && NMB_IS_CAPS (caps2));
  g_return_if_fail (nmb_caps_is_writable (caps1));
  // If either side is ANY the result is ANY, so caps1 gives up its entries and takes the flag. ANY
  // caps with entries would break the rule that the size and subset functions count on.
  if (is_any (caps1) || is_any (caps2)) {
    for (auto &e : entries (caps1))
      release_entry (e);
    entries (caps1).clear ();
    NMB_MINI_OBJECT_FLAG_SET (caps1, NMB_CAPS_FLAG_ANY);
    nmb_caps_unref (caps2);
    return;
  }
  // The entries are moved, not copied, so caps2 must not be shared: make_writable yields a private
  // copy if someone else holds a reference. Each old parent link is cut before append_entry sets
  // the new one.
  caps2 = nmb_caps_make_writable (caps2);
  for (auto &e : entries (caps2)) {
    nmb_structure_set_parent_refcount (e.structure, nullptr);
    if (e.features)
      nmb_caps_features_set_parent_refcount (e.features, nullptr);
    append_entry (caps1, e.structure, e.features);
  }
  // Emptied before the unref, which would otherwise free structures that caps1 now owns.
  entries (caps2).clear ();
  nmb_caps_unref (caps2);
}

// Consumes all three arguments and returns the caps to use from then on, which may be a copy if
// caps was shared. Coverage is tested before make_writable, so a structure that adds nothing costs
// no copy. Older entries that the new structure covers in turn stay in place; nmb_caps_simplify
// removes those.
NmbCaps *nmb_caps_merge_structure_full (NmbCaps *caps, NmbStructure *structure, NmbCapsFeatures *features)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps), NULL);
  g_return_val_if_fail (structure != NULL, caps);
  if (is_any (caps) || covered (caps, structure, features)) {
    nmb_structure_free (structure);
    if (features)
      nmb_caps_features_free (features);
    return caps;
  }
  caps = nmb_caps_make_writable (caps);
  append_entry (caps, structure, features);
  return caps;
}

NmbCaps *nmb_caps_merge_structure (NmbCaps *caps, NmbStructure *structure)
{
  return nmb_caps_merge_structure_full (caps, structure, nullptr);
}

NmbCaps *nmb_caps_merge (NmbCaps *caps1, NmbCaps *caps2)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps1) && NMB_IS_CAPS (caps2), NULL);
  if (is_any (caps1)) {
    nmb_caps_unref (caps2);
    return caps1;
  }
  if (is_any (caps2)) {
    nmb_caps_unref (caps1);
    return caps2;
  }
  // caps2 may be shared, so its structures are copied instead of moved. caps1 is reassigned each
  // round because merging may replace it.
  for (auto &e : entries (caps2))
    caps1 = nmb_caps_merge_structure_full (caps1, nmb_structure_copy (e.structure),
                                           e.features ? nmb_caps_features_copy (e.features) : nullptr);
  nmb_caps_unref (caps2);
  return caps1;
}

void nmb_caps_remove_structure (NmbCaps *caps, guint idx)
{
  NmbStructure *s = nmb_caps_steal_structure (caps, idx);
  if (s)
    nmb_structure_free (s);
}

// The structure leaves with its parent link cut, so the caller may change or free it. Its features
// are not handed over but freed, and later entries move down by one index.
NmbStructure *nmb_caps_steal_structure (NmbCaps *caps, guint index)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps), NULL);
  g_return_val_if_fail (nmb_caps_is_writable (caps), NULL);
  g_return_val_if_fail (index < entries (caps).size (), NULL);
  Entry e = entries (caps)[index];
  entries (caps).erase (entries (caps).begin () + index);
  nmb_structure_set_parent_refcount (e.structure, nullptr);
  if (e.features) {
    nmb_caps_features_set_parent_refcount (e.features, nullptr);
    nmb_caps_features_free (e.features);
  }
  return e.structure;
}

guint nmb_caps_get_size (const NmbCaps *caps)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps), 0);
  return (guint)entries (caps).size ();
}

NmbStructure *nmb_caps_get_structure (const NmbCaps *caps, guint index)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps), NULL);
  g_return_val_if_fail (index < entries (caps).size (), NULL);
  return entries (caps)[index].structure;
}

NmbCapsFeatures *nmb_caps_get_features (const NmbCaps *caps, guint index)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps), NULL);
  g_return_val_if_fail (index < entries (caps).size (), NULL);
  return entries (caps)[index].features;
}

void nmb_caps_set_features (NmbCaps *caps, guint index, NmbCapsFeatures *features)
{
  g_return_if_fail (NMB_IS_CAPS (caps));
  g_return_if_fail (nmb_caps_is_writable (caps));
  g_return_if_fail (index < entries (caps).size ());
  Entry &e = entries (caps)[index];
  if (e.features) {
    nmb_caps_features_set_parent_refcount (e.features, nullptr);
    nmb_caps_features_free (e.features);
  }
  e.features = features;
  if (features)
    nmb_caps_features_set_parent_refcount (features, &NMB_MINI_OBJECT_CAST (caps)->refcount);
}

// An index past the end gives EMPTY caps, not NULL.
NmbCaps *nmb_caps_copy_nth (const NmbCaps *caps, guint nth)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps), NULL);
  NmbCaps *c = caps_alloc (0);
  if (nth < entries (caps).size ()) {
    const Entry &e = entries (caps)[nth];
    append_entry (c, nmb_structure_copy (e.structure), e.features ? nmb_caps_features_copy (e.features) : nullptr);
  }
  return c;
}

void nmb_caps_set_value (NmbCaps *caps, const char *field, const GValue *value)
{
  g_return_if_fail (NMB_IS_CAPS (caps));
  g_return_if_fail (nmb_caps_is_writable (caps));
  for (auto &e : entries (caps))
    nmb_structure_set_value (e.structure, field, value);
}

void nmb_caps_set_simple (NmbCaps *caps, const char *field, ...)
{
  g_return_if_fail (NMB_IS_CAPS (caps));
  g_return_if_fail (nmb_caps_is_writable (caps));
  va_list args;
  va_start (args, field);
  for (auto &e : entries (caps)) {
    // Reading the arguments uses up a va_list, so each structure gets its own copy starting at the
    // first value.
    va_list copy;
    va_copy (copy, args);
    nmb_structure_set_valist (e.structure, field, copy);
    va_end (copy);
  }
  va_end (args);
}

gboolean nmb_caps_is_any (const NmbCaps *caps)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps), FALSE);
  return is_any (caps);
}

gboolean nmb_caps_is_empty (const NmbCaps *caps)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps), FALSE);
  return !is_any (caps) && entries (caps).empty ();
}

gboolean nmb_caps_is_fixed (const NmbCaps *caps)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps), FALSE);
  if (is_any (caps) || entries (caps).size () != 1)
    return FALSE;
  const Entry &e = entries (caps)[0];
  if (e.features && nmb_caps_features_is_any (e.features))
    return FALSE;
  return nmb_structure_is_fixed (e.structure);
}

gboolean nmb_caps_is_subset_structure_full (const NmbCaps *caps, const NmbStructure *structure,
                                            const NmbCapsFeatures *features)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps) && structure != NULL, FALSE);
  return is_any (caps) || covered (caps, structure, features);
}

gboolean nmb_caps_is_subset_structure (const NmbCaps *caps, const NmbStructure *structure)
{
  return nmb_caps_is_subset_structure_full (caps, structure, nullptr);
}

// Checks each entry of subset by itself, so EMPTY, which has none, is a subset of any caps.
// Subtraction runs only if the test against single entries fails: rate=[1,10] is covered by
// neither rate=[1,5] nor rate=[6,10], but taking away the first leaves [6,10] and the second then
// leaves nothing.
gboolean nmb_caps_is_subset (const NmbCaps *subset, const NmbCaps *superset)
{
  g_return_val_if_fail (NMB_IS_CAPS (subset) && NMB_IS_CAPS (superset), FALSE);
  if (is_any (superset))
    return TRUE;
  if (is_any (subset))
    return FALSE;
  for (auto &e : entries (subset)) {
    if (covered (superset, e.structure, e.features))
      continue;
    /* A structure may be spread over several of the superset's: it is covered when nothing of it
     * is left after taking all of them away. */
    NmbCaps *one = nmb_caps_copy_nth (subset, (guint)(&e - entries (subset).data ()));
    NmbCaps *rest = nmb_caps_subtract (one, const_cast<NmbCaps *> (superset));
    bool gone = nmb_caps_is_empty (rest);
    nmb_caps_unref (rest);
    nmb_caps_unref (one);
    if (!gone)
      return FALSE;
  }
  return TRUE;
}

gboolean nmb_caps_is_always_compatible (const NmbCaps *caps1, const NmbCaps *caps2)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps1) && NMB_IS_CAPS (caps2), FALSE);
  return nmb_caps_is_subset (caps1, caps2);
}

gboolean nmb_caps_is_equal_fixed (const NmbCaps *caps1, const NmbCaps *caps2)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps1) && NMB_IS_CAPS (caps2), FALSE);
  if (entries (caps1).size () != 1 || entries (caps2).size () != 1)
    return FALSE;
  const Entry &a = entries (caps1)[0], &b = entries (caps2)[0];
  return nmb_caps_features_is_equal (a.features, b.features) && nmb_structure_is_equal (a.structure, b.structure);
}

// Compares content, not form: unless both are fixed, each must be a subset of the other. One
// structure with rate=[1,10] thus equals two with [1,5] and [6,10], which
// nmb_caps_is_strictly_equal tells apart.
gboolean nmb_caps_is_equal (const NmbCaps *caps1, const NmbCaps *caps2)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps1) && NMB_IS_CAPS (caps2), FALSE);
  if (caps1 == caps2)
    return TRUE;
  if (nmb_caps_is_fixed (caps1) && nmb_caps_is_fixed (caps2))
    return nmb_caps_is_equal_fixed (caps1, caps2);
  return nmb_caps_is_subset (caps1, caps2) && nmb_caps_is_subset (caps2, caps1);
}

gboolean nmb_caps_is_strictly_equal (const NmbCaps *caps1, const NmbCaps *caps2)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps1) && NMB_IS_CAPS (caps2), FALSE);
  if (is_any (caps1) != is_any (caps2) || entries (caps1).size () != entries (caps2).size ())
    return FALSE;
  for (size_t i = 0; i < entries (caps1).size (); i++) {
    const Entry &a = entries (caps1)[i], &b = entries (caps2)[i];
    if (!nmb_caps_features_is_equal (a.features, b.features) || !nmb_structure_is_equal (a.structure, b.structure))
      return FALSE;
  }
  return TRUE;
}

gboolean nmb_caps_can_intersect (const NmbCaps *caps1, const NmbCaps *caps2)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps1) && NMB_IS_CAPS (caps2), FALSE);
  // EMPTY is tested before ANY, because ANY and EMPTY have nothing in common.
  if (nmb_caps_is_empty (caps1) || nmb_caps_is_empty (caps2))
    return FALSE;
  if (is_any (caps1) || is_any (caps2))
    return TRUE;
  for (auto &a : entries (caps1))
    for (auto &b : entries (caps2)) {
      const NmbCapsFeatures *f;
      if (features_meet (a.features, b.features, &f) && nmb_structure_can_intersect (a.structure, b.structure))
        return TRUE;
    }
  return FALSE;
}

// The outer loop runs over caps1, which gives its order precedence: caps1 with A, B and caps2 with
// B, A yields A, B. Each hit goes through merge, which drops a result that an earlier one already
// covers. The shortcuts return a new reference to an argument, so the result may be shared and
// must be made writable before it is changed.
NmbCaps *nmb_caps_intersect (NmbCaps *caps1, NmbCaps *caps2)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps1) && NMB_IS_CAPS (caps2), NULL);
  if (caps1 == caps2 || is_any (caps2))
    return nmb_caps_ref (caps1);
  if (is_any (caps1))
    return nmb_caps_ref (caps2);
  NmbCaps *result = caps_alloc (0);
  for (auto &a : entries (caps1))
    for (auto &b : entries (caps2)) {
      const NmbCapsFeatures *f;
      if (!features_meet (a.features, b.features, &f))
        continue;
      NmbStructure *s = nmb_structure_intersect (a.structure, b.structure);
      if (s)
        result = nmb_caps_merge_structure_full (result, s, f ? nmb_caps_features_copy (f) : nullptr);
    }
  return result;
}

NmbCaps *nmb_caps_subtract (NmbCaps *minuend, NmbCaps *subtrahend)
{
  g_return_val_if_fail (NMB_IS_CAPS (minuend) && NMB_IS_CAPS (subtrahend), NULL);
  if (is_any (subtrahend))
    return nmb_caps_new_empty ();
  // ANY less some structures cannot be written as a list of structures, so ANY stays ANY.
  if (is_any (minuend) || nmb_caps_is_empty (subtrahend))
    return nmb_caps_copy (minuend);
  NmbCaps *result = caps_alloc (0);
  for (auto &m : entries (minuend)) {
    std::vector<NmbStructure *> pieces{nmb_structure_copy (m.structure)};
    // pieces is what is left of m so far. Each structure taken away is applied to all remaining
    // pieces, and the results in next replace them; once pieces is empty the later rounds change
    // nothing.
    for (auto &s : entries (subtrahend)) {
      const NmbCapsFeatures *f;
      if (!features_meet (m.features, s.features, &f))
        continue;
      std::vector<NmbStructure *> next;
      for (NmbStructure *p : pieces) {
        auto d = structure_subtract (p, s.structure);
        next.insert (next.end (), d.begin (), d.end ());
        nmb_structure_free (p);
      }
      pieces.swap (next);
    }
    for (NmbStructure *p : pieces)
      append_entry (result, p, m.features ? nmb_caps_features_copy (m.features) : nullptr);
  }
  return result;
}

NmbCaps *nmb_caps_normalize (NmbCaps *caps)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps), NULL);
  if (is_any (caps))
    return caps;
  NmbCaps *result = caps_alloc (0);
  for (auto &e : entries (caps)) {
    std::vector<NmbStructure *> out;
    // Expands a copy, as caps may be shared with others; the reference passed in is dropped only
    // after the loop.
    expand_lists (out, nmb_structure_copy (e.structure));
    for (NmbStructure *s : out)
      append_entry (result, s, e.features ? nmb_caps_features_copy (e.features) : nullptr);
  }
  nmb_caps_unref (caps);
  return result;
}

// Compares each structure with the others one at a time, so one that is covered only by two others
// together stays.
NmbCaps *nmb_caps_simplify (NmbCaps *caps)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps), NULL);
  if (is_any (caps) || entries (caps).size () < 2)
    return caps;
  NmbCaps *result = caps_alloc (0);
  const auto &src = entries (caps);
  for (size_t i = 0; i < src.size (); i++) {
    bool redundant = false;
    for (size_t j = 0; j < src.size () && !redundant; j++) {
      if (i == j || !features_subset (src[i].features, src[j].features) ||
          !nmb_structure_is_subset (src[i].structure, src[j].structure))
        continue;
      /* Of two equal structures the first stays. */
      bool equal = nmb_structure_is_subset (src[j].structure, src[i].structure) &&
                   features_subset (src[j].features, src[i].features);
      // A larger structure wins; between equals the lower index does. With three equal ones, i=0
      // finds only higher j and stays, while i=1 and i=2 meet j=0 and go. Without the index test
      // all three would be dropped.
      redundant = !equal || j < i;
    }
    if (!redundant)
      append_entry (result, nmb_structure_copy (src[i].structure),
                    src[i].features ? nmb_caps_features_copy (src[i].features) : nullptr);
  }
  // src refers into caps, so this reference may go only after the loop.
  nmb_caps_unref (caps);
  return result;
}

NmbCaps *nmb_caps_truncate (NmbCaps *caps)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps), NULL);
  if (is_any (caps) || entries (caps).size () <= 1)
    return caps;
  caps = nmb_caps_make_writable (caps);
  while (entries (caps).size () > 1)
    nmb_caps_remove_structure (caps, (guint)entries (caps).size () - 1);
  return caps;
}

NmbCaps *nmb_caps_fixate (NmbCaps *caps)
{
  g_return_val_if_fail (NMB_IS_CAPS (caps), NULL);
  if (is_any (caps) || entries (caps).empty ())
    return caps;
  caps = nmb_caps_truncate (caps);
  // nmb_caps_truncate returns caps of one structure untouched, shared or not, so they have to be
  // made writable here before the structure is changed.
  caps = nmb_caps_make_writable (caps);
  nmb_structure_fixate (entries (caps)[0].structure);
  return caps;
}

} // extern "C"
