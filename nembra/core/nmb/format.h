/* Units in which positions, durations and segments are expressed. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

typedef enum {
  NMB_FORMAT_UNDEFINED = 0,
  NMB_FORMAT_DEFAULT = 1,
  NMB_FORMAT_BYTES = 2,
  NMB_FORMAT_TIME = 3,
  NMB_FORMAT_BUFFERS = 4,
  NMB_FORMAT_PERCENT = 5
} NmbFormat;

/* Percent positions are scaled so that NMB_FORMAT_PERCENT_MAX is 100%. */
#define NMB_FORMAT_PERCENT_MAX G_GINT64_CONSTANT (1000000)
#define NMB_FORMAT_PERCENT_SCALE G_GINT64_CONSTANT (10000)

#define NMB_TYPE_FORMAT (nmb_format_get_type ())
GType nmb_format_get_type (void);

/* Upper-case names: "UNDEFINED", "DEFAULT", "BYTES", "TIME", "BUFFERS", "PERCENT"; NULL for an
 * unknown format. Static strings. */
const gchar *nmb_format_get_name (NmbFormat format);
/* Reads an upper- or lower-case name or the enum's nick; NMB_FORMAT_UNDEFINED when unknown. */
NmbFormat nmb_format_get_by_nick (const gchar *nick);
GQuark nmb_format_to_quark (NmbFormat format);

G_END_DECLS
