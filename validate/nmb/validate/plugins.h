/* Validate plug-ins: framework plug-ins kept in a registry of the library's own. */
#pragma once

#include <glib.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

NMB_VALIDATE_API void nmb_validate_init_plugins (void);

G_END_DECLS

#ifdef __cplusplus
namespace nmb::validate {

void plugins_deinit (void);

} // namespace nmb::validate
#endif
