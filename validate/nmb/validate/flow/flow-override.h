/* One expected-flow check: an override attached by name to the monitor of one pad, which logs the
 * buffers and events passing there and, when the run stops, compares the log with the expectation
 * file (or writes that file on a first run). */
#pragma once

#include <stdio.h>

#include <glib-object.h>
#include <nmb/structure.h>
#include <nmb/validate/flow/checksum-type.h>
#include <nmb/validate/override.h>

G_BEGIN_DECLS

#define VALIDATE_TYPE_FLOW_OVERRIDE (validate_flow_override_get_type ())
#define VALIDATE_FLOW_OVERRIDE(obj)                                                                                    \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), VALIDATE_TYPE_FLOW_OVERRIDE, ValidateFlowOverride))
#define VALIDATE_IS_FLOW_OVERRIDE(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), VALIDATE_TYPE_FLOW_OVERRIDE))

typedef struct _ValidateFlowOverride ValidateFlowOverride;
typedef struct _ValidateFlowOverrideClass ValidateFlowOverrideClass;

typedef enum {
  VALIDATE_FLOW_MODE_WRITING_EXPECTATIONS = 0,
  VALIDATE_FLOW_MODE_CHECKING = 1,
} ValidateFlowMode;

/* The process-wide "generate-expectations" value of the configuration. */
typedef enum {
  VALIDATE_FLOW_GENERATE_UNSET = -1,
  VALIDATE_FLOW_GENERATE_FALSE = 0,
  VALIDATE_FLOW_GENERATE_TRUE = 1,
} ValidateFlowGenerate;

struct _ValidateFlowOverride {
  NmbValidateOverride parent;

  gchar *pad_name;
  gboolean record_buffers;
  ValidateFlowChecksumType checksum_type;
  gchar *expectations_dir;
  gchar *actual_results_dir;
  gboolean error_writing_file;
  gchar **caps_properties;
  NmbStructure *ignored_fields;
  NmbStructure *logged_fields;
  gchar **logged_event_types;
  gchar **logged_upstream_event_types;
  gchar **ignored_event_types;
  gchar *expectations_file_path;
  gchar *actual_results_file_path;
  ValidateFlowMode mode;
  gboolean was_attached;
  NmbStructure *config; /* borrowed: the configuration keeps it */
  gchar *output_file_path;
  FILE *output_file;
  GMutex output_file_mutex;

  /*< private >*/
  /* The runner whose "stopping" runs the end check; compared only. */
  gpointer stopping_runner;
  gboolean checked;
};

struct _ValidateFlowOverrideClass {
  NmbValidateOverrideClass parent_class;
};

GType validate_flow_override_get_type (void);

G_END_DECLS

namespace nmb::validate {

/* A flow from one "validateflow" entry, registered by name for its pad. A malformed entry ends
 * the process with a located error. */
ValidateFlowOverride *flow_override_new (NmbStructure *config);

/* Chooses between writing and checking, announces it, and opens the log for writing (creating
 * its folder). Fatal when the expectation file is needed but missing, or cannot be written. */
void flow_override_start (ValidateFlowOverride *flow, ValidateFlowGenerate generate);

/* Appends formatted text to the log; after a failed write nothing more is written. */
void flow_override_printf (ValidateFlowOverride *flow, const gchar *format, ...) G_GNUC_PRINTF (2, 3);

/* Makes @runner the flow's runner when no runner has been connected to it yet (its pad never got
 * a monitor); TRUE when it did. */
gboolean flow_override_adopt_runner (ValidateFlowOverride *flow, gpointer runner);

/* Closes the log and compares it with the expectation file (the end of the run). Runs once. */
void flow_override_check (ValidateFlowOverride *flow);

} // namespace nmb::validate
