/*
 * Keeps a set of feature names, stored as quarks without duplicates, or the special set ANY, which
 * holds no names. Names enter through the parser or through add, and both check their form first.
 * A set can be attached to the refcount of the caps that own it; from then on add and remove work
 * only while that count is 1, and it must be detached before it is freed.
 */
#include <nmb/capsfeatures.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// parent_refcount is NULL for a set that stands alone and otherwise points into the owning caps,
// which must therefore outlive the link. features keeps the order of adding, which the text form
// shows and comparison ignores.
struct _NmbCapsFeatures {
  GType type;
  gint *parent_refcount;
  bool is_any;
  std::vector<GQuark> features;
};

namespace {

bool writable (const NmbCapsFeatures *f)
{
  return !f->parent_refcount || g_atomic_int_get (f->parent_refcount) == 1;
}

/* "namespace:Name": letters, digits and "-_" on both sides of one colon. */
bool valid_feature (std::string_view s)
{
  // A colon at either end would leave one side empty, so ":a" and "a:" fail, as does "a:b:c" on
  // its second colon. The loop can then let ':' through, since just one is left.
  size_t colon = s.find (':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size () ||
      s.find (':', colon + 1) != std::string_view::npos)
    return false;
  for (char c : s)
    if (!g_ascii_isalnum (c) && c != ':' && c != '-' && c != '_')
      return false;
  return true;
}

NmbCapsFeatures *alloc (bool any)
{
  auto *f = new NmbCapsFeatures{nmb_caps_features_get_type (), nullptr, any, {}};
  return f;
}

} // namespace

extern "C" {

GType nmb_caps_features_get_type (void)
{
  static gsize id = 0;
  if (g_once_init_enter (&id)) {
    GType t =
        g_boxed_type_register_static (g_intern_static_string ("NmbCapsFeatures"),
                                      (GBoxedCopyFunc)nmb_caps_features_copy, (GBoxedFreeFunc)nmb_caps_features_free);
    g_once_init_leave (&id, t);
  }
  return (GType)id;
}

NmbCapsFeatures *nmb_caps_features_new_empty (void)
{
  return alloc (false);
}
NmbCapsFeatures *nmb_caps_features_new_any (void)
{
  return alloc (true);
}

NmbCapsFeatures *nmb_caps_features_new_single (const gchar *feature)
{
  NmbCapsFeatures *f = alloc (false);
  nmb_caps_features_add (f, feature);
  return f;
}

NmbCapsFeatures *nmb_caps_features_new (const gchar *feature1, ...)
{
  NmbCapsFeatures *f = alloc (false);
  va_list args;
  va_start (args, feature1);
  for (const gchar *name = feature1; name; name = va_arg (args, const gchar *))
    nmb_caps_features_add (f, name);
  va_end (args);
  return f;
}

// Reads names separated by commas; one bad name drops the whole set and returns NULL. ANY counts
// only as the entire text, so "ANY, a:b" fails for want of a colon in its first word. Blank text
// gives an empty set.
NmbCapsFeatures *nmb_caps_features_from_string (const gchar *features)
{
  g_return_val_if_fail (features != NULL, NULL);
  std::string_view s (features);
  auto trim = [] (std::string_view x) {
    while (!x.empty () && g_ascii_isspace (x.front ()))
      x.remove_prefix (1);
    while (!x.empty () && g_ascii_isspace (x.back ()))
      x.remove_suffix (1);
    return x;
  };
  s = trim (s);
  if (s == "ANY")
    return nmb_caps_features_new_any ();
  NmbCapsFeatures *f = alloc (false);
  while (!s.empty ()) {
    size_t comma = s.find (',');
    std::string_view word = trim (s.substr (0, comma));
    if (!valid_feature (word)) {
      nmb_caps_features_free (f);
      return nullptr;
    }
    GQuark q = g_quark_from_string (std::string (word).c_str ());
    if (std::find (f->features.begin (), f->features.end (), q) == f->features.end ())
      f->features.push_back (q);
    if (comma == std::string_view::npos)
      break;
    s.remove_prefix (comma + 1);
    // Without this test "a:b," would pass, since the loop would end on the empty rest.
    if (trim (s).empty ()) {
      nmb_caps_features_free (f);
      return nullptr;
    }
  }
  return f;
}

gchar *nmb_caps_features_to_string (const NmbCapsFeatures *features)
{
  g_return_val_if_fail (features != NULL, NULL);
  if (features->is_any)
    return g_strdup ("ANY");
  std::string out;
  for (GQuark q : features->features) {
    if (!out.empty ())
      out += ", ";
    out += g_quark_to_string (q);
  }
  return g_strdup (out.c_str ());
}

// The copy starts without a parent, so it can be changed or attached to other caps.
NmbCapsFeatures *nmb_caps_features_copy (const NmbCapsFeatures *features)
{
  g_return_val_if_fail (features != NULL, NULL);
  NmbCapsFeatures *f = alloc (features->is_any);
  f->features = features->features;
  return f;
}

void nmb_caps_features_free (NmbCapsFeatures *features)
{
  g_return_if_fail (features != NULL);
  g_return_if_fail (features->parent_refcount == NULL);
  delete features;
}

// Attaching works only on a set without a parent, which keeps two caps from owning the same one.
// Passing NULL detaches and succeeds whether or not there was a link.
gboolean nmb_caps_features_set_parent_refcount (NmbCapsFeatures *features, gint *refcount)
{
  g_return_val_if_fail (features != NULL, FALSE);
  if (refcount && features->parent_refcount)
    return FALSE;
  features->parent_refcount = refcount;
  return TRUE;
}

guint nmb_caps_features_get_size (const NmbCapsFeatures *features)
{
  g_return_val_if_fail (features != NULL, 0);
  return (guint)features->features.size ();
}

const gchar *nmb_caps_features_get_nth (const NmbCapsFeatures *features, guint i)
{
  g_return_val_if_fail (features != NULL, NULL);
  g_return_val_if_fail (i < features->features.size (), NULL);
  return g_quark_to_string (features->features[i]);
}

gboolean nmb_caps_features_contains (const NmbCapsFeatures *features, const gchar *feature)
{
  g_return_val_if_fail (features != NULL && feature != NULL, FALSE);
  if (features->is_any)
    return TRUE;
  // g_quark_try_string adds nothing to the quark table and gives 0 for a string never interned,
  // which no set can hold.
  GQuark q = g_quark_try_string (feature);
  return q && std::find (features->features.begin (), features->features.end (), q) != features->features.end ();
}

void nmb_caps_features_add (NmbCapsFeatures *features, const gchar *feature)
{
  g_return_if_fail (features != NULL && feature != NULL);
  g_return_if_fail (writable (features));
  g_return_if_fail (!features->is_any);
  g_return_if_fail (valid_feature (feature));
  GQuark q = g_quark_from_string (feature);
  if (std::find (features->features.begin (), features->features.end (), q) == features->features.end ())
    features->features.push_back (q);
}

void nmb_caps_features_remove (NmbCapsFeatures *features, const gchar *feature)
{
  g_return_if_fail (features != NULL && feature != NULL);
  g_return_if_fail (writable (features));
  GQuark q = g_quark_try_string (feature);
  features->features.erase (std::remove (features->features.begin (), features->features.end (), q),
                            features->features.end ());
}

// NULL is a caller error here although it stands for system memory elsewhere, so code with
// optional features tests for NULL first.
gboolean nmb_caps_features_is_any (const NmbCapsFeatures *features)
{
  g_return_val_if_fail (features != NULL, FALSE);
  return features->is_any;
}

// ANY equals only ANY. Otherwise both sides become sorted quark lists, so the order of adding
// plays no part. NULL turns into a list of just system memory and an empty set gets the same entry
// further down, so those two compare equal.
gboolean nmb_caps_features_is_equal (const NmbCapsFeatures *features1, const NmbCapsFeatures *features2)
{
  static GQuark sysmem = g_quark_from_static_string (NMB_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY);
  auto norm = [] (const NmbCapsFeatures *f, bool *any) {
    std::vector<GQuark> v;
    *any = f && f->is_any;
    if (!f)
      v.push_back (sysmem);
    else
      v = f->features;
    std::sort (v.begin (), v.end ());
    return v;
  };
  bool any1, any2;
  auto a = norm (features1, &any1), b = norm (features2, &any2);
  if (any1 || any2)
    return any1 == any2;
  /* An empty set is the same as the default (system memory). */
  if (a.empty ())
    a.push_back (sysmem);
  if (b.empty ())
    b.push_back (sysmem);
  return a == b;
}

} // extern "C"
