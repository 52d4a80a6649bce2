/* Validate plug-ins: framework plug-ins kept in a registry of the library's own. */
#pragma once

#include <glib.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

NMB_VALIDATE_API void nmb_validate_init_plugins (void);
void _nmb_validate_plugins_deinit (void);

G_END_DECLS
