/* Variables substituted into structures ("$(name)"), the process-wide global variables, and the
 * evaluation of expr(...) values after substitution. */
#pragma once

#include <nmb/structure.h>
#include <nmb/validate/enums.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

NMB_VALIDATE_API void nmb_validate_set_globals (NmbStructure *structure);

/* @source: the action, scenario or structure named in fatal messages, or NULL for @structure. */
NMB_VALIDATE_API void nmb_validate_structure_resolve_variables (gpointer source, NmbStructure *structure,
                                                                NmbStructure *local_variables,
                                                                NmbValidateStructureResolveVariablesFlags flags);
/* Transfer full: free with g_free. */
NMB_VALIDATE_API gchar *nmb_validate_replace_variables_in_string (gpointer source, NmbStructure *local_variables,
                                                                  const gchar *in_string,
                                                                  NmbValidateStructureResolveVariablesFlags flags);
NMB_VALIDATE_API void nmb_validate_structure_set_variables_from_struct_file (NmbStructure *vars,
                                                                             const gchar *struct_file);

G_END_DECLS
