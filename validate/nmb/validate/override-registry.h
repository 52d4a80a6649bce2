/* The process-wide registry of overrides, by element name pattern, klass or type, and the
 * loading of overrides from configuration, override files and override modules. */
#pragma once

#include <glib-object.h>
#include <nmb/validate/export.h>
#include <nmb/validate/override.h>

G_BEGIN_DECLS

typedef struct _NmbValidateOverrideRegistry NmbValidateOverrideRegistry;

/* Transfer none: the library keeps the registry. */
NMB_VALIDATE_API NmbValidateOverrideRegistry *nmb_validate_override_registry_get (void);

/* The three registrations take a reference of their own on @override (transfer none). */
NMB_VALIDATE_API void nmb_validate_override_register_by_name (const gchar *name, NmbValidateOverride *override);
NMB_VALIDATE_API void nmb_validate_override_register_by_klass (const gchar *klass, NmbValidateOverride *override);
NMB_VALIDATE_API void nmb_validate_override_register_by_type (GType gtype, NmbValidateOverride *override);

/* Transfer container: free the list with g_list_free; the registry keeps the overrides. */
NMB_VALIDATE_API GList *nmb_validate_override_registry_get_override_for_names (NmbValidateOverrideRegistry *registry,
                                                                               const gchar *name,
                                                                               ...) G_GNUC_NULL_TERMINATED;
/* Transfer container: free the list with g_list_free; the registry keeps the overrides. */
NMB_VALIDATE_API GList *nmb_validate_override_registry_get_override_list (NmbValidateOverrideRegistry *registry);
NMB_VALIDATE_API int nmb_validate_override_registry_preload (void);

G_END_DECLS

#ifdef __cplusplus
namespace nmb::validate {

/* The overrides a new monitor gets, in attaching order: those whose name pattern matches
 * @reporter_name, then (with an element) those registered by a type it is, then by a klass it
 * has. One entry per matching registration; a new reference each. */
GList *override_registry_get_matching (const gchar *reporter_name, NmbElement *element);
void override_registry_deinit (void);

} // namespace nmb::validate
#endif
