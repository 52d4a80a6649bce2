/* The private records of actions and action types, shared by the scenario sources. */
#pragma once

#include <glib-object.h>
#include <nmb/clocktime.h>

#include <string>
#include <nmb/structure.h>

#include "nmb/validate/action.h"
#include "nmb/validate/enums.h"

struct _NmbValidateActionPrivate {
  /* The structure as first filled, before variables were resolved. */
  NmbStructure *main_structure;
  NmbValidateActionReturn state;
  gboolean printed;
  guint subaction_level;
  gboolean optional;
  NmbClockTime execution_time;
  NmbClockTime execution_duration;
  NmbClockTime timeout;
  GWeakRef scenario;
  gboolean needs_playback_parsing;
  gboolean pending_set_done;
  GMainContext *context;
  GValue it_value;
  GWeakRef sub_pipeline;
};

struct _NmbValidateActionTypePrivate {
  gint n_calls;
};

namespace nmb::validate {

/* The location that structure errors name for an action: file, line and source context. */
struct ActionLocation {
  const char *filename;
  int lineno;
  const char *debug;
};
ActionLocation action_location (const NmbValidateAction *action);

/* The prefix nmb_validate_printf() writes for an action or an action type as its source; FALSE
 * when nothing at all is to be printed. */
bool action_printf_prefix (gpointer source, std::string &prefix);

/* Whether @source points at an action or an action type (both are mini objects, not GObjects). */
bool is_action_or_action_type (gpointer source);

} // namespace nmb::validate
