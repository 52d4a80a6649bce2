/* The expected-flow checks of a run: one flow per "validateflow" configuration entry, and the
 * "checkpoint" action that marks a point in every flow log. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Without any "validateflow" entry nothing at all is set up (no flows, no "checkpoint" action). */
void nmb_validate_flow_init (void);

G_END_DECLS

namespace nmb::validate {

/* Drops the process-wide list of flows. */
void flow_deinit (void);
/* Writes a checkpoint marker, with @text when not NULL, into the log of every flow. */
void flow_write_checkpoint (const gchar *text);

} // namespace nmb::validate
