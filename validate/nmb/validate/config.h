/* The run's configuration entries, from NMB_VALIDATE_CONFIG, read once per process. */
#pragma once

#include <glib.h>
#include <nmb/plugin.h>
#include <nmb/structure.h>
#include <nmb/validate/export.h>

G_BEGIN_DECLS

/* Entries named after @plugin ("core" for NULL), counted once per asker and cached. Transfer none: the list and
 * its entries belong to the library. */
NMB_VALIDATE_API GList *nmb_validate_plugin_get_config (NmbPlugin *plugin);
/* A new list of the entries named @name (every entry, uncounted, for NULL); Transfer container:
 * free the list with g_list_free; the entries belong to the library. */
NMB_VALIDATE_API GList *nmb_validate_get_config (const gchar *name);
NMB_VALIDATE_API gboolean nmb_validate_fail_on_missing_plugin (void);

G_END_DECLS

#ifdef __cplusplus
namespace nmb::validate {

/* TRUE once the entries were read (a test file must be loaded before). */
gboolean config_was_read (void);
/* Forgets the entries (the configuration is still never read twice in one process). */
void config_deinit (void);

} // namespace nmb::validate
#endif
