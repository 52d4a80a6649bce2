/* Internal to nembra-1.0: registering the core's enum, flags and mini-object boxed types once.
 * Not installed, not part of the exported API. */
#pragma once

#include <nmb/miniobject.h>
#include <nmb/printf.h>

#include <glib-object.h>

#include <cstddef>

/* A value-table row whose value name is the C constant's own spelling, so a table can never
 * disagree with the header it describes. */
#define NMB_ENUM_VALUE(value, nick)                                                                                    \
  {                                                                                                                    \
    value, #value, nick                                                                                                \
  }
#define NMB_ENUM_VALUES_END                                                                                            \
  {                                                                                                                    \
    0, nullptr, nullptr                                                                                                \
  }

namespace nmb::priv {

/* `slot` is the caller's static; GLib's once-guard makes the first call from several threads
 * register exactly one type. The value tables must be static: GLib keeps pointing at them. */
inline GType enum_type_once (gsize &slot, const char *name, const GEnumValue *values)
{
  if (g_once_init_enter (&slot))
    g_once_init_leave (&slot, g_enum_register_static (name, values));
  return static_cast<GType> (slot);
}

inline GType flags_type_once (gsize &slot, const char *name, const GFlagsValue *values)
{
  if (g_once_init_enter (&slot))
    g_once_init_leave (&slot, g_flags_register_static (name, values));
  return static_cast<GType> (slot);
}

/* Builds an enum type from a name table with `type`, `name` (the nick) and `value_name` members.
 * Each table type gets its own static value array. */
template <typename Entry, std::size_t N>
GType enum_type_from_table (gsize &slot, const char *name, const Entry (&table)[N])
{
  static GEnumValue values[N + 1];
  if (g_once_init_enter (&slot)) {
    for (std::size_t i = 0; i < N; i++)
      values[i] = {static_cast<gint> (table[i].type), table[i].value_name, table[i].name};
    values[N] = NMB_ENUM_VALUES_END;
    g_once_init_leave (&slot, g_enum_register_static (name, values));
  }
  return static_cast<GType> (slot);
}

/* A mini object exposed as a boxed type: copying refs, freeing unrefs, and "%p\aA" prints it
 * with `printer`. */
inline GType mini_object_boxed_type_once (gsize &slot, const char *name, NmbInfoPrinterFunc printer)
{
  if (g_once_init_enter (&slot)) {
    GType t = g_boxed_type_register_static (g_intern_static_string (name),
                                            reinterpret_cast<GBoxedCopyFunc> (nmb_mini_object_boxed_ref),
                                            reinterpret_cast<GBoxedFreeFunc> (nmb_mini_object_boxed_unref));
    if (printer)
      nmb_info_register_printer (t, printer);
    g_once_init_leave (&slot, t);
  }
  return static_cast<GType> (slot);
}

} // namespace nmb::priv
