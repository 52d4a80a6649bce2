/*
 * Translates multiview modes to and from their caps text and registers the GLib types for modes,
 * flags and flag sets. The mode table is the common source for both translations and for the enum
 * type, so a new mode needs a single entry there. Each type is registered on the first call of its
 * getter and cached for later calls.
 */
#include <nmb/video/video-multiview.h>

#include <nmb/value.h>

#include <cstring>

namespace {

// GLib keeps a pointer to this table after registration, so it must stay in static storage. The
// last entry has value 0, the same as MONO; loops must therefore stop on the null nick and not on
// the value.
const GEnumValue mode_values[] = {
    {NMB_VIDEO_MULTIVIEW_MODE_NONE, "NMB_VIDEO_MULTIVIEW_MODE_NONE", "none"},
    {NMB_VIDEO_MULTIVIEW_MODE_MONO, "NMB_VIDEO_MULTIVIEW_MODE_MONO", "mono"},
    {NMB_VIDEO_MULTIVIEW_MODE_LEFT, "NMB_VIDEO_MULTIVIEW_MODE_LEFT", "left"},
    {NMB_VIDEO_MULTIVIEW_MODE_RIGHT, "NMB_VIDEO_MULTIVIEW_MODE_RIGHT", "right"},
    {NMB_VIDEO_MULTIVIEW_MODE_SIDE_BY_SIDE, "NMB_VIDEO_MULTIVIEW_MODE_SIDE_BY_SIDE", "side-by-side"},
    {NMB_VIDEO_MULTIVIEW_MODE_SIDE_BY_SIDE_QUINCUNX, "NMB_VIDEO_MULTIVIEW_MODE_SIDE_BY_SIDE_QUINCUNX",
     "side-by-side-quincunx"},
    {NMB_VIDEO_MULTIVIEW_MODE_COLUMN_INTERLEAVED, "NMB_VIDEO_MULTIVIEW_MODE_COLUMN_INTERLEAVED", "column-interleaved"},
    {NMB_VIDEO_MULTIVIEW_MODE_ROW_INTERLEAVED, "NMB_VIDEO_MULTIVIEW_MODE_ROW_INTERLEAVED", "row-interleaved"},
    {NMB_VIDEO_MULTIVIEW_MODE_TOP_BOTTOM, "NMB_VIDEO_MULTIVIEW_MODE_TOP_BOTTOM", "top-bottom"},
    {NMB_VIDEO_MULTIVIEW_MODE_CHECKERBOARD, "NMB_VIDEO_MULTIVIEW_MODE_CHECKERBOARD", "checkerboard"},
    {NMB_VIDEO_MULTIVIEW_MODE_FRAME_BY_FRAME, "NMB_VIDEO_MULTIVIEW_MODE_FRAME_BY_FRAME", "frame-by-frame"},
    {NMB_VIDEO_MULTIVIEW_MODE_MULTIVIEW_FRAME_BY_FRAME, "NMB_VIDEO_MULTIVIEW_MODE_MULTIVIEW_FRAME_BY_FRAME",
     "multiview-frame-by-frame"},
    {NMB_VIDEO_MULTIVIEW_MODE_SEPARATED, "NMB_VIDEO_MULTIVIEW_MODE_SEPARATED", "separated"},
    {0, nullptr, nullptr},
};

} // namespace

extern "C" {

// The returned text belongs to the static table and must not be freed. Mode 3, for example, gives
// "side-by-side".
const gchar *nmb_video_multiview_mode_to_caps_string (NmbVideoMultiviewMode mview_mode)
{
  // The table does hold a "none" entry for the enum type; without this early return that word
  // would end up in caps.
  if (mview_mode == NMB_VIDEO_MULTIVIEW_MODE_NONE)
    return nullptr;
  for (const GEnumValue *v = mode_values; v->value_nick; v++)
    if (v->value == mview_mode)
      return v->value_nick;
  return nullptr;
}

// The comparison is exact and case-sensitive, so "Mono" gives NONE. Null, unknown text and "none"
// all give the same result, and a caller cannot tell them apart.
NmbVideoMultiviewMode nmb_video_multiview_mode_from_caps_string (const gchar *caps_mview_mode)
{
  if (!caps_mview_mode)
    return NMB_VIDEO_MULTIVIEW_MODE_NONE;
  for (const GEnumValue *v = mode_values; v->value_nick; v++)
    if (v->value != NMB_VIDEO_MULTIVIEW_MODE_NONE && strcmp (v->value_nick, caps_mview_mode) == 0)
      return (NmbVideoMultiviewMode)v->value;
  return NMB_VIDEO_MULTIVIEW_MODE_NONE;
}

GType nmb_video_multiview_mode_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id))
    g_once_init_leave (&type_id, g_enum_register_static ("NmbVideoMultiviewMode", mode_values));
  return (GType)type_id;
}

GType nmb_video_multiview_flags_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    // Static for the same reason as the mode table: the registered type goes on using the array.
    static const GFlagsValue values[] = {
        {NMB_VIDEO_MULTIVIEW_FLAGS_NONE, "NMB_VIDEO_MULTIVIEW_FLAGS_NONE", "none"},
        {NMB_VIDEO_MULTIVIEW_FLAGS_RIGHT_VIEW_FIRST, "NMB_VIDEO_MULTIVIEW_FLAGS_RIGHT_VIEW_FIRST", "right-view-first"},
        {NMB_VIDEO_MULTIVIEW_FLAGS_LEFT_FLIPPED, "NMB_VIDEO_MULTIVIEW_FLAGS_LEFT_FLIPPED", "left-flipped"},
        {NMB_VIDEO_MULTIVIEW_FLAGS_LEFT_FLOPPED, "NMB_VIDEO_MULTIVIEW_FLAGS_LEFT_FLOPPED", "left-flopped"},
        {NMB_VIDEO_MULTIVIEW_FLAGS_RIGHT_FLIPPED, "NMB_VIDEO_MULTIVIEW_FLAGS_RIGHT_FLIPPED", "right-flipped"},
        {NMB_VIDEO_MULTIVIEW_FLAGS_RIGHT_FLOPPED, "NMB_VIDEO_MULTIVIEW_FLAGS_RIGHT_FLOPPED", "right-flopped"},
        {NMB_VIDEO_MULTIVIEW_FLAGS_HALF_ASPECT, "NMB_VIDEO_MULTIVIEW_FLAGS_HALF_ASPECT", "half-aspect"},
        {NMB_VIDEO_MULTIVIEW_FLAGS_MIXED_MONO, "NMB_VIDEO_MULTIVIEW_FLAGS_MIXED_MONO", "mixed-mono"},
        {0, nullptr, nullptr},
    };
    g_once_init_leave (&type_id, g_flags_register_static ("NmbVideoMultiviewFlags", values));
  }
  return (GType)type_id;
}

GType nmb_video_multiview_flagset_get_type (void)
{
  static gsize type_id = 0;
  // Evaluating the argument registers the flags type first if needed, so the flag set always has
  // its base type whichever getter is called first.
  if (g_once_init_enter (&type_id))
    g_once_init_leave (&type_id, nmb_flagset_register (NMB_TYPE_VIDEO_MULTIVIEW_FLAGS));
  return (GType)type_id;
}

} // extern "C"
