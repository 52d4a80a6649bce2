/*
 * Registers the position units as a GLib enum type and converts between a unit, its upper-case
 * name and a GQuark. Both directions of the name lookup share one table indexed by the enum value.
 */
#include <nmb/format.h>
#include <nmb/typeregistration-private.h>

namespace {

const GEnumValue format_values[] = {NMB_ENUM_VALUE (NMB_FORMAT_UNDEFINED, "undefined"),
                                    NMB_ENUM_VALUE (NMB_FORMAT_DEFAULT, "default"),
                                    NMB_ENUM_VALUE (NMB_FORMAT_BYTES, "bytes"),
                                    NMB_ENUM_VALUE (NMB_FORMAT_TIME, "time"),
                                    NMB_ENUM_VALUE (NMB_FORMAT_BUFFERS, "buffers"),
                                    NMB_ENUM_VALUE (NMB_FORMAT_PERCENT, "percent"),
                                    NMB_ENUM_VALUES_END};

// Entry i must stay in step with NmbFormat and with format_values, because nmb_format_get_by_nick
// reads both tables with one index and casts it to the format.
const char *const format_names[] = {"UNDEFINED", "DEFAULT", "BYTES", "TIME", "BUFFERS", "PERCENT"};

} // namespace

extern "C" {

GType nmb_format_get_type (void)
{
  static gsize id = 0;
  return nmb::priv::enum_type_once (id, "NmbFormat", format_values);
}

const gchar *nmb_format_get_name (NmbFormat format)
{
  if ((int)format < 0 || (int)format >= (int)G_N_ELEMENTS (format_names))
    return nullptr;
  return format_names[format];
}

NmbFormat nmb_format_get_by_nick (const gchar *nick)
{
  if (nick == nullptr)
    return NMB_FORMAT_UNDEFINED;
  for (guint i = 0; i < G_N_ELEMENTS (format_names); i++) {
    if (g_ascii_strcasecmp (nick, format_names[i]) == 0 || g_strcmp0 (nick, format_values[i].value_name) == 0)
      return (NmbFormat)i;
  }
  return NMB_FORMAT_UNDEFINED;
}

GQuark nmb_format_to_quark (NmbFormat format)
{
  const gchar *name = nmb_format_get_name (format);
  // An unknown format has no name and gives 0, GLib's "no quark" value.
  return name ? g_quark_from_static_string (name) : 0;
}

} // extern "C"
