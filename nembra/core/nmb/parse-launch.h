/* Building elements and pipelines from launch descriptions:
 *   "fakesrc num-buffers=3 ! identity name=id ! fakesink"
 *   "tee name=t ! queue ! fakesink  t. ! queue ! fakesink"
 *   "testvideosrc ! video/x-raw,width=320 ! fakesink"   (a caps-filtered link)
 *   "( queue ! identity )" or "bin.( ... )"              (nested bins)
 * Errors use the NMB_PARSE_ERROR domain of <nmb/error.h>. */
#pragma once

#include <glib.h>
#include <nmb/element.h>

G_BEGIN_DECLS

typedef enum {
  NMB_PARSE_FLAG_NONE = 0,
  /* Any error gives NULL, also the recoverable ones. */
  NMB_PARSE_FLAG_FATAL_ERRORS = (1 << 0),
  /* A single element is put into a bin too. */
  NMB_PARSE_FLAG_NO_SINGLE_ELEMENT_BINS = (1 << 1),
  /* The top-level container is a bin, not a pipeline. */
  NMB_PARSE_FLAG_PLACE_IN_BIN = (1 << 2)
} NmbParseFlags;

typedef struct _NmbParseContext NmbParseContext;

/* Collects the factory names the description asked for and did not find. */
NmbParseContext *nmb_parse_context_new (void);
void nmb_parse_context_free (NmbParseContext *context);
/* NULL-terminated copy, or NULL when nothing was missing; free with g_strfreev. */
gchar **nmb_parse_context_get_missing_elements (NmbParseContext *context);

/* A syntax error gives NULL and the error. A missing element, an unknown property, a value that
 * does not read or a link that fails gives what could be built and a recoverable error (the
 * first one met). A description of one element gives that element itself. Floating result. */
NmbElement *nmb_parse_launch (const gchar *pipeline_description, GError **error);
NmbElement *nmb_parse_launch_full (const gchar *pipeline_description, NmbParseContext *context, NmbParseFlags flags,
                                   GError **error);
/* The arguments are joined as separate words (white space inside one is kept). */
NmbElement *nmb_parse_launchv (const gchar **argv, GError **error);
NmbElement *nmb_parse_launchv_full (const gchar **argv, NmbParseContext *context, NmbParseFlags flags, GError **error);
/* The description in a new bin; with ghost_unlinked_pads, the first unlinked source and sink
 * pads inside are ghosted as "src" and "sink". */
NmbElement *nmb_parse_bin_from_description (const gchar *bin_description, gboolean ghost_unlinked_pads, GError **error);

G_END_DECLS
