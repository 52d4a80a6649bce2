/*
 * Turns chroma siting values into caps text and back, and registers them as a GLib flags type.
 * Writing and reading follow the same order: the table of whole values is tried first, then the
 * text is built or split as single flags joined with "+". The two tables are therefore the shared
 * vocabulary, and a name changed in one of them changes what both directions accept.
 */
#include <nmb/video/video-chroma.h>

#include <string>
#include <string_view>

namespace {

struct SiteName {
  NmbVideoChromaSite site;
  const char *name;
};

/* Whole values first: they win over spelling a value out flag by flag. */
constexpr SiteName site_names[] = {
    {NMB_VIDEO_CHROMA_SITE_UNKNOWN, "unknown"},   {NMB_VIDEO_CHROMA_SITE_JPEG, "jpeg"},
    {NMB_VIDEO_CHROMA_SITE_MPEG2, "mpeg2"},       {NMB_VIDEO_CHROMA_SITE_DV, "dv"},
    {NMB_VIDEO_CHROMA_SITE_COSITED, "cosited"},   {NMB_VIDEO_CHROMA_SITE_V_COSITED, "v-cosited"},
    {NMB_VIDEO_CHROMA_SITE_ALT_LINE, "alt-line"},
};

// Only these words may be joined with "+"; aliases such as "jpeg" or "dv" count only as a whole
// text.
constexpr SiteName single_flags[] = {
    {NMB_VIDEO_CHROMA_SITE_NONE, "none"},
    {NMB_VIDEO_CHROMA_SITE_H_COSITED, "h-cosited"},
    {NMB_VIDEO_CHROMA_SITE_V_COSITED, "v-cosited"},
    {NMB_VIDEO_CHROMA_SITE_ALT_LINE, "alt-line"},
};

} // namespace

extern "C" {

gchar *nmb_video_chroma_site_to_string (NmbVideoChromaSite site)
{
  for (const auto &n : site_names)
    if (n.site == site)
      return g_strdup (n.name);
  std::string out;
  // Bits not yet named. For 10 (2 + 8) no whole value matches, so the loop writes
  // "h-cosited+alt-line" and leaves 0 here.
  guint rest = site;
  for (const auto &f : single_flags) {
    if (rest & f.site) {
      if (!out.empty ())
        out += '+';
      out += f.name;
      rest &= ~(guint)f.site;
    }
  }
  // One bit without a name makes the whole value "unknown" instead of a partial list.
  if (rest != 0 || out.empty ())
    return g_strdup ("unknown");
  return g_strdup (out.c_str ());
}

NmbVideoChromaSite nmb_video_chroma_site_from_string (const gchar *s)
{
  if (!s)
    return NMB_VIDEO_CHROMA_SITE_UNKNOWN;
  std::string_view text (s);
  for (const auto &n : site_names)
    if (text == n.name)
      return n.site;
  guint site = 0;
  while (!text.empty ()) {
    auto plus = text.find ('+');
    std::string_view word = text.substr (0, plus);
    bool known = false;
    for (const auto &f : single_flags) {
      if (word == f.name) {
        site |= f.site;
        known = true;
      }
    }
    // A single unrecognised word discards the flags gathered so far.
    if (!known)
      return NMB_VIDEO_CHROMA_SITE_UNKNOWN;
    if (plus == std::string_view::npos)
      break;
    text.remove_prefix (plus + 1);
  }
  return (NmbVideoChromaSite)site;
}

GType nmb_video_chroma_site_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    static const GFlagsValue values[] = {
        {NMB_VIDEO_CHROMA_SITE_UNKNOWN, "NMB_VIDEO_CHROMA_SITE_UNKNOWN", "unknown"},
        {NMB_VIDEO_CHROMA_SITE_NONE, "NMB_VIDEO_CHROMA_SITE_NONE", "none"},
        {NMB_VIDEO_CHROMA_SITE_H_COSITED, "NMB_VIDEO_CHROMA_SITE_H_COSITED", "h-cosited"},
        {NMB_VIDEO_CHROMA_SITE_V_COSITED, "NMB_VIDEO_CHROMA_SITE_V_COSITED", "v-cosited"},
        {NMB_VIDEO_CHROMA_SITE_ALT_LINE, "NMB_VIDEO_CHROMA_SITE_ALT_LINE", "alt-line"},
        {NMB_VIDEO_CHROMA_SITE_COSITED, "NMB_VIDEO_CHROMA_SITE_COSITED", "cosited"},
        {NMB_VIDEO_CHROMA_SITE_DV, "NMB_VIDEO_CHROMA_SITE_DV", "dv"},
        {0, nullptr, nullptr},
    };
    g_once_init_leave (&type_id, g_flags_register_static ("NmbVideoChromaSite", values));
  }
  return (GType)type_id;
}

} // extern "C"
