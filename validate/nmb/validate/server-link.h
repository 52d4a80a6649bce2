/* The link to the report server: length-prefixed JSON objects over TCP. */
#pragma once

#include <glib.h>
#include <json-glib/json-glib.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

/* Frames @root (4-byte big-endian length, then the compact JSON text) and sends it to the report
 * server. Takes @root (transfer full); without a link the node is only freed. */
NMB_VALIDATE_API void nmb_validate_send (JsonNode *root);

G_END_DECLS
