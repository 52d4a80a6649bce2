/* Bringing the validation library up and down. */
#pragma once

#include <glib.h>
#include <nmb/validate/export.h>
#include <nmb/validate/runner.h>

G_BEGIN_DECLS

NMB_VALIDATE_API void nmb_validate_init (void);
NMB_VALIDATE_API void nmb_validate_deinit (void);
NMB_VALIDATE_API void nmb_validate_init_debug (void);
NMB_VALIDATE_API gboolean nmb_validate_is_initialized (void);

G_END_DECLS

#ifdef __cplusplus
namespace nmb::validate {

/* The default runner that initialisation leaves waiting for nmb_validate_runner_new(). */
void set_waiting_runner (NmbValidateRunner *runner, gboolean owned);
void clear_waiting_runner (NmbValidateRunner *runner);
NmbValidateRunner *take_waiting_runner (void);

} // namespace nmb::validate
#endif
