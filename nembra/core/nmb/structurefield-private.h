/* Internal to nembra-1.0: typed reads of the fields that events, queries and messages keep in
 * their structures. Not installed, not part of the exported API. */
#pragma once

#include <nmb/query.h>
#include <nmb/structure.h>

#include <glib-object.h>

#include <type_traits>

namespace nmb::priv {

/* Stores the field into *out when it exists and holds a matching type; otherwise *out keeps
 * whatever default the caller put there. Events and queries built by hand may lack fields or
 * carry them with a near type, and a parse function must not crash on them. */
template <typename T>
void read_field (const NmbStructure *s, const char *name, T *out)
{
  if (out == nullptr || s == nullptr)
    return;
  const GValue *v = nmb_structure_get_value (s, name);
  if (v == nullptr)
    return;
  if constexpr (std::is_same_v<T, gint64>) {
    if (G_VALUE_HOLDS_INT64 (v))
      *out = g_value_get_int64 (v);
  } else if constexpr (std::is_same_v<T, guint64>) {
    if (G_VALUE_HOLDS_UINT64 (v))
      *out = g_value_get_uint64 (v);
  } else if constexpr (std::is_same_v<T, gdouble>) {
    if (G_VALUE_HOLDS_DOUBLE (v))
      *out = g_value_get_double (v);
  } else if constexpr (std::is_same_v<T, gint>) {
    /* gboolean and gint are the same C type: the field's own type decides. */
    if (G_VALUE_HOLDS_BOOLEAN (v))
      *out = g_value_get_boolean (v);
    else if (G_VALUE_HOLDS_INT (v))
      *out = g_value_get_int (v);
  } else if constexpr (std::is_same_v<T, guint>) {
    if (G_VALUE_HOLDS_FLAGS (v))
      *out = g_value_get_flags (v);
    else if (G_VALUE_HOLDS_UINT (v))
      *out = g_value_get_uint (v);
  } else if constexpr (std::is_enum_v<T>) {
    if (G_VALUE_HOLDS_ENUM (v))
      *out = static_cast<T> (g_value_get_enum (v));
    else if (G_VALUE_HOLDS_FLAGS (v))
      *out = static_cast<T> (g_value_get_flags (v));
    else if (G_VALUE_HOLDS_INT (v))
      *out = static_cast<T> (g_value_get_int (v));
  } else {
    static_assert (sizeof (T) == 0, "unsupported field type");
  }
}

/* The structure a mini object carries, made on first write: named after the object's type and
 * tied to its refcount so that it is writable exactly when the object is. */
inline NmbStructure *structure_on_demand (NmbStructure *&slot, GQuark name, gint *refcount)
{
  if (slot == nullptr) {
    slot = nmb_structure_new_id_empty (name);
    nmb_structure_set_parent_refcount (slot, refcount);
  }
  return slot;
}

/* Buffering statistics, which buffering queries and messages carry with the same fields. */
inline void set_buffering_stats (NmbStructure *s, NmbBufferingMode mode, gint avg_in, gint avg_out,
                                 gint64 buffering_left)
{
  nmb_structure_set (s, "buffering-mode", NMB_TYPE_BUFFERING_MODE, mode, "avg-in-rate", G_TYPE_INT, avg_in,
                     "avg-out-rate", G_TYPE_INT, avg_out, "buffering-left", G_TYPE_INT64, buffering_left, nullptr);
}

inline void read_buffering_stats (const NmbStructure *s, NmbBufferingMode *mode, gint *avg_in, gint *avg_out,
                                  gint64 *buffering_left)
{
  read_field (s, "buffering-mode", mode);
  read_field (s, "avg-in-rate", avg_in);
  read_field (s, "avg-out-rate", avg_out);
  read_field (s, "buffering-left", buffering_left);
}

} // namespace nmb::priv
