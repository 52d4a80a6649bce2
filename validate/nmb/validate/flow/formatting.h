/* The text of each line of an expected-flow log: buffers, events (segments and caps in their own
 * forms) and buffer metas, with the field filters a configuration applies. Logs are compared line
 * by line with stored files, so field order and number formats never change. */
#pragma once

#include <glib.h>
#include <nmb/buffer.h>
#include <nmb/event.h>
#include <nmb/structure.h>
#include <nmb/validate/flow/checksum-type.h>

namespace nmb::validate {

/* @logged_fields / @ignored_fields: NULL, or structures whose fields are named after an event type
 * or "buffer" and hold a field name or a list of field names to keep / to leave out. */
gchar *flow_format_buffer (NmbBuffer *buffer, ValidateFlowChecksumType checksum_type, const NmbStructure *logged_fields,
                           const NmbStructure *ignored_fields);

/* NULL when the event is not to be logged. */
gchar *flow_format_event (NmbEvent *event, const gchar *const *caps_properties, const NmbStructure *logged_fields,
                          const NmbStructure *ignored_fields, const gchar *const *ignored_event_types,
                          const gchar *const *logged_event_types, const gchar *const *logged_upstream_event_types);

} // namespace nmb::validate
