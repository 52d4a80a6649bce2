/* Chroma siting: where the subsampled chroma samples sit relative to the luma samples. Caps
 * carry it as "chroma-site"; the YUV4MPEG2 colour-space tags tell 4:2:0 variants apart by it. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

typedef enum {
  NMB_VIDEO_CHROMA_SITE_UNKNOWN = 0,
  /* Centred between the luma samples (JPEG). */
  NMB_VIDEO_CHROMA_SITE_NONE = (1 << 0),
  NMB_VIDEO_CHROMA_SITE_H_COSITED = (1 << 1),
  NMB_VIDEO_CHROMA_SITE_V_COSITED = (1 << 2),
  NMB_VIDEO_CHROMA_SITE_ALT_LINE = (1 << 3),
  NMB_VIDEO_CHROMA_SITE_COSITED = (NMB_VIDEO_CHROMA_SITE_H_COSITED | NMB_VIDEO_CHROMA_SITE_V_COSITED),
  NMB_VIDEO_CHROMA_SITE_JPEG = NMB_VIDEO_CHROMA_SITE_NONE,
  NMB_VIDEO_CHROMA_SITE_MPEG2 = NMB_VIDEO_CHROMA_SITE_H_COSITED,
  NMB_VIDEO_CHROMA_SITE_DV = (NMB_VIDEO_CHROMA_SITE_COSITED | NMB_VIDEO_CHROMA_SITE_ALT_LINE),
} NmbVideoChromaSite;

/* Caps text: "jpeg" (1), "mpeg2" (2), "dv" (14), "cosited" (6), "v-cosited" (4), "alt-line" (8),
 * "unknown" (0); other combinations as their single flags joined with "+". Newly allocated. */
gchar *nmb_video_chroma_site_to_string (NmbVideoChromaSite site);
/* Reads what to_string writes; UNKNOWN for text it does not know (also NULL). */
NmbVideoChromaSite nmb_video_chroma_site_from_string (const gchar *s);

#define NMB_TYPE_VIDEO_CHROMA_SITE (nmb_video_chroma_site_get_type ())
GType nmb_video_chroma_site_get_type (void);

G_END_DECLS
