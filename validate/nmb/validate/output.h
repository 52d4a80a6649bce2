/* The one printing path of the library and its tool, the report printers, and the two ways a run
 * ends on a fatal condition. */
#pragma once

#include <glib-object.h>
#include <nmb/structure.h>
#include <nmb/validate/enums.h>
#include <nmb/validate/export.h>
#include <nmb/validate/report.h>

G_BEGIN_DECLS

/* Reads NMB_VALIDATE, loads the issues, opens the outputs of NMB_VALIDATE_FILE and links to the
 * report server of NMB_VALIDATE_SERVER. Called by nmb_validate_init(). */
NMB_VALIDATE_API void nmb_validate_report_init (void);

/* @source: NULL, a reporter, an NmbObject or any GObject; it chooses the prefix of the text. */
NMB_VALIDATE_API void nmb_validate_printf (gpointer source, const gchar *format, ...) G_GNUC_PRINTF (2, 3);
NMB_VALIDATE_API void nmb_validate_printf_valist (gpointer source, const gchar *format, va_list args)
    G_GNUC_PRINTF (2, 0);

/* Prints the position line and sends it to the report server; takes @extra_info. */
NMB_VALIDATE_API void nmb_validate_print_position (NmbClockTime position, NmbClockTime duration, gdouble rate,
                                                   gchar *extra_info);

NMB_VALIDATE_API void nmb_validate_report_print_level (NmbValidateReport *report);
NMB_VALIDATE_API void nmb_validate_report_print_detected_on (NmbValidateReport *report);
NMB_VALIDATE_API void nmb_validate_report_print_details (NmbValidateReport *report);
NMB_VALIDATE_API void nmb_validate_report_print_description (NmbValidateReport *report);
NMB_VALIDATE_API void nmb_validate_report_printf (NmbValidateReport *report);
NMB_VALIDATE_API gboolean nmb_validate_report_should_print (NmbValidateReport *report);

NMB_VALIDATE_API void nmb_validate_skip_test (const gchar *format, ...) G_GNUC_PRINTF (1, 2);
NMB_VALIDATE_API G_GNUC_NORETURN void nmb_validate_abort (const gchar *format, ...) G_GNUC_PRINTF (1, 2);
/* @structure_or_action: an NmbStructure carrying the reader's annotations, or NULL. */
NMB_VALIDATE_API G_GNUC_NORETURN void nmb_validate_error_structure (gpointer structure_or_action, const gchar *format,
                                                                    ...) G_GNUC_PRINTF (2, 3);

G_END_DECLS
