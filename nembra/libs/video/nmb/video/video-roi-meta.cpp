/*
 * Attaches rectangles of interest to a buffer, each with an id, a parent id and a list of
 * parameter structures. Every add, including the one made by a copy, goes through
 * nmb_buffer_add_video_region_of_interest_meta_id, which numbers the region. The meta owns its
 * parameters: they are appended by pointer, duplicated on copy and released in roi_meta_free.
 */
#include <nmb/video/video-roi-meta.h>

namespace {

// An empty list is a null GList, so a region that never receives parameters can be freed without a
// special case.
gboolean roi_meta_init (NmbMeta *meta, gpointer, NmbBuffer *)
{
  auto *roi = (NmbVideoRegionOfInterestMeta *)meta;
  roi->roi_type = 0;
  roi->id = 0;
  roi->parent_id = -1;
  roi->x = roi->y = roi->w = roi->h = 0;
  roi->params = nullptr;
  return TRUE;
}

void roi_meta_free (NmbMeta *meta, NmbBuffer *)
{
  auto *roi = (NmbVideoRegionOfInterestMeta *)meta;
  g_list_free_full (roi->params, (GDestroyNotify)nmb_structure_free);
  roi->params = nullptr;
}

// Copies the region for any copy transform, without looking at the copied range.
gboolean roi_meta_transform (NmbBuffer *dest, NmbMeta *meta, NmbBuffer *, GQuark type, gpointer)
{
  if (!NMB_META_TRANSFORM_IS_COPY (type))
    return FALSE;
  auto *src = (NmbVideoRegionOfInterestMeta *)meta;
  auto *roi = nmb_buffer_add_video_region_of_interest_meta_id (dest, src->roi_type, src->x, src->y, src->w, src->h);
  if (!roi)
    return FALSE;
  // The add call has just numbered the region by its place in dest. Restoring the source id keeps
  // parent_id links valid: region 5 copied into an empty buffer would otherwise become 0, and its
  // children would point nowhere.
  roi->id = src->id;
  roi->parent_id = src->parent_id;
  // Duplicated because each meta frees its own list; sharing the structures would free them twice.
  for (GList *l = src->params; l; l = l->next)
    roi->params = g_list_append (roi->params, nmb_structure_copy ((NmbStructure *)l->data));
  return TRUE;
}

} // namespace

extern "C" {

GType nmb_video_region_of_interest_meta_api_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    static const gchar *tags[] = {NMB_META_TAG_VIDEO_STR, "orientation", "size", nullptr};
    g_once_init_leave (&type_id, nmb_meta_api_type_register ("NmbVideoRegionOfInterestMetaAPI", tags));
  }
  return (GType)type_id;
}

const NmbMetaInfo *nmb_video_region_of_interest_meta_get_info (void)
{
  static const NmbMetaInfo *info = nullptr;
  static gsize once = 0;
  if (g_once_init_enter (&once)) {
    info = nmb_meta_register (NMB_VIDEO_REGION_OF_INTEREST_META_API_TYPE, "NmbVideoRegionOfInterestMeta",
                              sizeof (NmbVideoRegionOfInterestMeta), roi_meta_init, roi_meta_free, roi_meta_transform);
    g_once_init_leave (&once, 1);
  }
  return info;
}

NmbVideoRegionOfInterestMeta *nmb_buffer_get_video_region_of_interest_meta_id (NmbBuffer *buffer, gint id)
{
  g_return_val_if_fail (buffer != nullptr, nullptr);
  gpointer state = nullptr;
  while (NmbMeta *meta = nmb_buffer_iterate_meta_filtered (buffer, &state, NMB_VIDEO_REGION_OF_INTEREST_META_API_TYPE))
    if (((NmbVideoRegionOfInterestMeta *)meta)->id == id)
      return (NmbVideoRegionOfInterestMeta *)meta;
  return nullptr;
}

// The type name is interned as a quark, so regions compare types as integers.
NmbVideoRegionOfInterestMeta *nmb_buffer_add_video_region_of_interest_meta (NmbBuffer *buffer, const gchar *roi_type,
                                                                            guint x, guint y, guint w, guint h)
{
  return nmb_buffer_add_video_region_of_interest_meta_id (buffer, g_quark_from_string (roi_type), x, y, w, h);
}

NmbVideoRegionOfInterestMeta *nmb_buffer_add_video_region_of_interest_meta_id (NmbBuffer *buffer, GQuark roi_type,
                                                                               guint x, guint y, guint w, guint h)
{
  g_return_val_if_fail (buffer != nullptr, nullptr);
  // Counted before the new meta is attached, so the first region gets 0 and, with two present, the
  // next gets 2.
  guint existing = nmb_buffer_get_n_meta (buffer, NMB_VIDEO_REGION_OF_INTEREST_META_API_TYPE);
  auto *roi = (NmbVideoRegionOfInterestMeta *)nmb_buffer_add_meta (
      buffer, nmb_video_region_of_interest_meta_get_info (), nullptr);
  if (!roi)
    return nullptr;
  roi->roi_type = roi_type;
  roi->id = (gint)existing;
  roi->x = x;
  roi->y = y;
  roi->w = w;
  roi->h = h;
  return roi;
}

// The pointer itself is stored, so the caller must not free s afterwards or add it to a second
// region.
void nmb_video_region_of_interest_meta_add_param (NmbVideoRegionOfInterestMeta *meta, NmbStructure *s)
{
  g_return_if_fail (meta != nullptr && s != nullptr);
  meta->params = g_list_append (meta->params, s);
}

// With several structures of one name, the one added first is returned.
NmbStructure *nmb_video_region_of_interest_meta_get_param (NmbVideoRegionOfInterestMeta *meta, const gchar *name)
{
  g_return_val_if_fail (meta != nullptr && name != nullptr, nullptr);
  for (GList *l = meta->params; l; l = l->next)
    if (nmb_structure_has_name ((NmbStructure *)l->data, name))
      return (NmbStructure *)l->data;
  return nullptr;
}

} // extern "C"
