/* Shows how an actual expected-flow log differs from its expectation file, for a person reading
 * the run's standard error. */
#pragma once

#include <glib.h>

namespace nmb::validate {

/* Writes a unified diff of the two files to standard error, coloured when standard output
 * supports colour and the "bat" viewer is at hand, else as a Markdown "diff" code block. */
void flow_show_diff (const gchar *expectations_path, const gchar *actual_path);

} // namespace nmb::validate
