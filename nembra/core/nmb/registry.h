/* NmbRegistry: the plug-ins and features known to the process. One default registry serves
 * element creation and parse-launch; private registries (for instance of validate plug-ins) are
 * plain new objects filled by scanning folders. */
#pragma once

#include <glib.h>
#include <nmb/object.h>
#include <nmb/plugin.h>
#include <nmb/pluginfeature.h>

G_BEGIN_DECLS

#define NMB_TYPE_REGISTRY (nmb_registry_get_type ())
#define NMB_REGISTRY(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_REGISTRY, NmbRegistry))
#define NMB_IS_REGISTRY(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_REGISTRY))

typedef struct _NmbRegistry NmbRegistry;
typedef struct _NmbRegistryClass NmbRegistryClass;
typedef struct _NmbRegistryPrivate NmbRegistryPrivate;

/* Signals: "plugin-added" (NmbPlugin*) and "feature-added" (NmbPluginFeature*), emitted without
 * the registry's lock held, in the thread that added them. */
struct _NmbRegistry {
  NmbObject object;

  /*< private >*/
  NmbRegistryPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbRegistryClass {
  NmbObjectClass parent_class;
  gpointer _nmb_reserved[4];
};

GType nmb_registry_get_type (void);

/* The process's default registry (no new reference); created on first use. */
NmbRegistry *nmb_registry_get (void);

/* Adds a plug-in; the registry sinks a floating reference or takes a new one. A plug-in whose
 * name is already registered is refused (FALSE). */
gboolean nmb_registry_add_plugin (NmbRegistry *registry, NmbPlugin *plugin);
/* Removes the plug-in and every feature it registered. */
void nmb_registry_remove_plugin (NmbRegistry *registry, NmbPlugin *plugin);

/* Adds a feature, replacing a feature of the same name and type. */
gboolean nmb_registry_add_feature (NmbRegistry *registry, NmbPluginFeature *feature);
void nmb_registry_remove_feature (NmbRegistry *registry, NmbPluginFeature *feature);

/* Lookups answer new references, or NULL. */
NmbPlugin *nmb_registry_find_plugin (NmbRegistry *registry, const gchar *name);
NmbPluginFeature *nmb_registry_find_feature (NmbRegistry *registry, const gchar *name, GType type);
NmbPluginFeature *nmb_registry_lookup_feature (NmbRegistry *registry, const gchar *name);
NmbPlugin *nmb_registry_lookup (NmbRegistry *registry, const gchar *filename);

/* New lists of new references, in registration order. A type of G_TYPE_INVALID or
 * NMB_TYPE_PLUGIN_FEATURE lists every feature. */
GList *nmb_registry_get_plugin_list (NmbRegistry *registry);
GList *nmb_registry_get_feature_list (NmbRegistry *registry, GType type);
GList *nmb_registry_get_feature_list_by_plugin (NmbRegistry *registry, const gchar *name);

/* Changes every time a feature is added or removed: callers caching lookups compare it. */
guint32 nmb_registry_get_feature_list_cookie (NmbRegistry *registry);

/* Loads every plug-in file found in the folder and its sub-folders. TRUE when something was
 * added. A folder that does not exist is scanned as empty. */
gboolean nmb_registry_scan_path (NmbRegistry *registry, const gchar *path);

/* TRUE when a feature of that name exists and its plug-in meets the version. */
gboolean nmb_registry_check_feature_version (NmbRegistry *registry, const gchar *feature_name, guint min_major,
                                             guint min_minor, guint min_micro);

/* Scanning never forks a helper process here; the switch is kept for callers that turn it off
 * around their own scans. */
gboolean nmb_registry_fork_is_enabled (void);
void nmb_registry_fork_set_enabled (gboolean enabled);

/* Internal: drops the default registry (at de-initialisation). */
void _nmb_registry_cleanup (void);

G_END_DECLS
