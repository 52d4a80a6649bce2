/* The link to the report server: length-prefixed JSON objects over TCP. */
#pragma once

#include <glib.h>
#include <json-glib/json-glib.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

/* Frames @root (4-byte big-endian length, then the compact JSON text) and sends it to the report
 * server. Takes @root (transfer full); without a link the node is only freed. */
NMB_VALIDATE_API void nmb_validate_send (JsonNode *root);

/* TRUE while a report-server link exists. */
NMB_VALIDATE_API gboolean nmb_validate_has_server_link (void);

G_END_DECLS

#ifdef __cplusplus
namespace nmb::validate {

void server_link_open (void);
void server_link_close (void);

} // namespace nmb::validate
#endif
