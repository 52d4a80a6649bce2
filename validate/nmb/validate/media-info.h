/* What is known about one media file from discovery and from three playback tests, with a
 * key-file form for keeping a reference and a comparison that prints what changed. */
#pragma once

#include <glib.h>
#include <nmb/caps.h>
#include <nmb/clocktime.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

typedef struct _NmbValidateStreamInfo NmbValidateStreamInfo;
struct _NmbValidateStreamInfo {
  NmbCaps *caps;
  GList *children; /* NmbValidateStreamInfo, in the container's stream order */
};

typedef struct {
  NmbClockTime duration;
  gboolean is_image;
  guint64 file_size;
  gboolean seekable;
  gchar *playback_error;
  gchar *reverse_playback_error;
  gchar *track_switch_error;
  gchar *uri;
  gboolean discover_only;
  NmbValidateStreamInfo *stream_info;
  /*< private >*/
  gpointer _nmb_reserved[4];
} NmbValidateMediaInfo;

NMB_VALIDATE_API void nmb_validate_media_info_init (NmbValidateMediaInfo *mi);
NMB_VALIDATE_API void nmb_validate_media_info_clear (NmbValidateMediaInfo *mi);
NMB_VALIDATE_API void nmb_validate_media_info_free (NmbValidateMediaInfo *mi);
/* Discovers @uri and, unless @discover_only, plays it forward, in reverse and across its tracks. */
NMB_VALIDATE_API gboolean nmb_validate_media_info_inspect_uri (NmbValidateMediaInfo *mi, const gchar *uri,
                                                               gboolean discover_only, GError **err);
/* Transfer full: free with g_free. */
NMB_VALIDATE_API gchar *nmb_validate_media_info_to_string (NmbValidateMediaInfo *mi, gsize *length);
NMB_VALIDATE_API gboolean nmb_validate_media_info_save (NmbValidateMediaInfo *mi, const gchar *path, GError **err);
/* NULL when the key file cannot be loaded; a record with @err set when a required key is missing. Transfer full: free
 * with nmb_validate_media_info_free; @err is the caller's to free. */
NMB_VALIDATE_API NmbValidateMediaInfo *nmb_validate_media_info_load (const gchar *path, GError **err);
/* Prints each difference of @extracted from @expected; FALSE when any was found. */
NMB_VALIDATE_API gboolean nmb_validate_media_info_compare (NmbValidateMediaInfo *expected,
                                                           NmbValidateMediaInfo *extracted);

G_END_DECLS
