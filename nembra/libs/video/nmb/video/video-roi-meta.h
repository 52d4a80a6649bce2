/* Region-of-interest meta: a rectangle of the picture (x, y, width, height in pixels) with a type
 * (e.g. "face"), an id, the id of an enclosing region, and free-form parameter structures. */
#pragma once

#include <glib-object.h>
#include <nmb/buffer.h>
#include <nmb/meta.h>
#include <nmb/structure.h>

G_BEGIN_DECLS

typedef struct {
  NmbMeta meta;
  GQuark roi_type;
  gint id;
  /* -1 when the region stands alone. */
  gint parent_id;
  guint x;
  guint y;
  guint w;
  guint h;
  /* NmbStructure parameters, owned by the meta. */
  GList *params;
} NmbVideoRegionOfInterestMeta;

/* API "NmbVideoRegionOfInterestMetaAPI", implementation "NmbVideoRegionOfInterestMeta". */
#define NMB_VIDEO_REGION_OF_INTEREST_META_API_TYPE (nmb_video_region_of_interest_meta_api_get_type ())
GType nmb_video_region_of_interest_meta_api_get_type (void);
const NmbMetaInfo *nmb_video_region_of_interest_meta_get_info (void);

#define nmb_buffer_get_video_region_of_interest_meta(b)                                                                \
  ((NmbVideoRegionOfInterestMeta *)nmb_buffer_get_meta ((b), NMB_VIDEO_REGION_OF_INTEREST_META_API_TYPE))
/* The region with this id, or NULL. */
NmbVideoRegionOfInterestMeta *nmb_buffer_get_video_region_of_interest_meta_id (NmbBuffer *buffer, gint id);
/* Ids are given in the order regions are added to a buffer, from 0. */
NmbVideoRegionOfInterestMeta *nmb_buffer_add_video_region_of_interest_meta (NmbBuffer *buffer, const gchar *roi_type,
                                                                            guint x, guint y, guint w, guint h);
NmbVideoRegionOfInterestMeta *nmb_buffer_add_video_region_of_interest_meta_id (NmbBuffer *buffer, GQuark roi_type,
                                                                               guint x, guint y, guint w, guint h);
/* Takes ownership of s. */
void nmb_video_region_of_interest_meta_add_param (NmbVideoRegionOfInterestMeta *meta, NmbStructure *s);
/* The parameter structure of that name, owned by the meta, or NULL. */
NmbStructure *nmb_video_region_of_interest_meta_get_param (NmbVideoRegionOfInterestMeta *meta, const gchar *name);

G_END_DECLS
