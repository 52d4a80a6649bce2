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
  /* The scenario's anchor (shared with its other actions), or NULL without a scenario. */
  GWeakRef *scenario;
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

/* Lets the output describe actions and action types (idempotent); called as each is created. */
void install_action_source_hooks ();

} // namespace nmb::validate
