/* The tool's own action type: a subtitle file beside the media a playbin pipeline plays. */
#pragma once

#include <nmb/validate/action.h>
#include <nmb/validate/enums.h>

G_BEGIN_DECLS

/* Registers "set-subtitle"; later calls do nothing. */
void nmb_validate_launcher_register_set_subtitle (void);

G_END_DECLS

namespace nmb::validate {

NmbValidateActionReturn execute_set_subtitle (NmbValidateScenario *scenario, NmbValidateAction *action);

} // namespace nmb::validate
