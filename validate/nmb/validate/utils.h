/* Small value functions shared by the library and its tool: clock times, enumerations, flag
 * sets and string lists from structure fields, verified property setting, element matching. */
#pragma once

#include <glib-object.h>
#include <nmb/clocktime.h>
#include <nmb/structure.h>
#include <nmb/validate/enums.h>
#include <nmb/validate/export.h>
#include <nmb/validate/reporter.h>

G_BEGIN_DECLS

typedef struct _NmbElement NmbElement;

NMB_VALIDATE_API gboolean nmb_validate_utils_get_clocktime (NmbStructure *structure, const gchar *name,
                                                            NmbClockTime *retval);
/* Reads "h:mm:ss.nnnnnnnnn"; FALSE (and -1) when the text does not have that form. */
NMB_VALIDATE_API gboolean nmb_validate_convert_string_to_clocktime (const gchar *strtime, NmbClockTime *retval);
NMB_VALIDATE_API gboolean nmb_validate_utils_enum_from_str (GType type, const gchar *str_enum, guint *enum_value);
NMB_VALIDATE_API guint nmb_validate_utils_flags_from_str (GType type, const gchar *str_flags);
/* Transfer full: free with g_strfreev. */
NMB_VALIDATE_API gchar **nmb_validate_utils_get_strv (NmbStructure *str, const gchar *fieldname);

NMB_VALIDATE_API NmbValidateActionReturn nmb_validate_object_set_property (NmbValidateReporter *reporter,
                                                                           GObject *object, const gchar *property,
                                                                           const GValue *value, gboolean optional);
NMB_VALIDATE_API NmbValidateActionReturn
nmb_validate_object_set_property_full (NmbValidateReporter *reporter, GObject *object, const gchar *property,
                                       const GValue *value, NmbValidateObjectSetPropertyFlags flags);

NMB_VALIDATE_API gboolean nmb_validate_element_has_klass (NmbElement *element, const gchar *klass);
NMB_VALIDATE_API gboolean nmb_validate_element_matches_target (NmbElement *element, NmbStructure *s);

NMB_VALIDATE_API gboolean nmb_validate_has_colored_output (void);
NMB_VALIDATE_API void nmb_validate_spin_on_fault_signals (void);
NMB_VALIDATE_API void nmb_validate_set_sink_globals (NmbStructure *meta, const gchar *testfile, gboolean use_fakesinks);

G_END_DECLS
