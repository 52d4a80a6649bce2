/* Graphviz pictures of a bin: its elements (nested bins as clusters), their pads and links.
 * Files are written only when NMB_DEBUG_DUMP_DOT_DIR names a folder, as
 * "<folder>/<name>.dot", first under a hidden temporary name and then renamed, so a watcher
 * never sees a half-written graph. Properties holding secrets are never shown. */
#pragma once

#include <glib.h>
#include <nmb/bin.h>

G_BEGIN_DECLS

typedef enum {
  NMB_DEBUG_GRAPH_SHOW_MEDIA_TYPE = (1 << 0),
  NMB_DEBUG_GRAPH_SHOW_CAPS_DETAILS = (1 << 1),
  NMB_DEBUG_GRAPH_SHOW_NON_DEFAULT_PARAMS = (1 << 2),
  NMB_DEBUG_GRAPH_SHOW_STATES = (1 << 3),
  NMB_DEBUG_GRAPH_SHOW_FULL_PARAMS = (1 << 4),
  NMB_DEBUG_GRAPH_SHOW_ALL = ((1 << 4) - 1),
  NMB_DEBUG_GRAPH_SHOW_VERBOSE = (gint)(0xffffffff)
} NmbDebugGraphDetails;

GType nmb_debug_graph_details_get_type (void);
#define NMB_TYPE_DEBUG_GRAPH_DETAILS (nmb_debug_graph_details_get_type ())

/* The graph as text; newly allocated. */
gchar *nmb_debug_bin_to_dot_data (NmbBin *bin, NmbDebugGraphDetails details);
void nmb_debug_bin_to_dot_file (NmbBin *bin, NmbDebugGraphDetails details, const gchar *file_name);
/* As above, the name prefixed with the time since the framework started and "-":
 * "0:00:01.234567890-name.dot". */
void nmb_debug_bin_to_dot_file_with_ts (NmbBin *bin, NmbDebugGraphDetails details, const gchar *file_name);

#define NMB_DEBUG_BIN_TO_DOT_FILE(bin, details, file_name) nmb_debug_bin_to_dot_file ((bin), (details), (file_name))
#define NMB_DEBUG_BIN_TO_DOT_FILE_WITH_TS(bin, details, file_name)                                                     \
  nmb_debug_bin_to_dot_file_with_ts ((bin), (details), (file_name))

G_END_DECLS
