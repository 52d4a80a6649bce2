/* Optional checks that "extrachecks" configuration entries switch on. The one kind,
 * "num-instances", counts the elements of a klass added to a named pipeline and reports when the
 * count goes past, or at the end differs from, the configured number. */
#pragma once

#include <glib.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

/* Sets up one check per "extrachecks" entry that has "num-instances"; registers the issue
 * "extrachecks::wrong-number-of-instances" only when there is at least one "extrachecks" entry.
 * A check missing a mandatory field ends the process. Always TRUE. */
NMB_VALIDATE_API gboolean nmb_validate_extra_checks_init (void);

G_END_DECLS
