/* NmbPlugin: a unit of registration. Static plug-ins are registered by their own register
 * function; shared-object plug-ins are found on the plug-in path and entered through their
 * exported nmb_plugin_<name>_get_desc. */
#pragma once

#include <glib.h>
#include <gmodule.h>
#include <nmb/debug.h>
#include <nmb/object.h>
#include <nmb/pluginfeature.h>

G_BEGIN_DECLS

#define NMB_TYPE_PLUGIN (nmb_plugin_get_type ())
#define NMB_PLUGIN(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_PLUGIN, NmbPlugin))
#define NMB_IS_PLUGIN(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_PLUGIN))
#define NMB_PLUGIN_CAST(obj) ((NmbPlugin *)(obj))

typedef struct _NmbPluginClass NmbPluginClass;
typedef struct _NmbPluginPrivate NmbPluginPrivate;

/* The framework version plug-ins are checked against: a plug-in built for another major
 * version, or for a newer minor version, is refused. */
#define NMB_VERSION_MAJOR 1
#define NMB_VERSION_MINOR 27
#define NMB_VERSION_MICRO 1

#define NMB_PLUGIN_ERROR (nmb_plugin_error_quark ())
GQuark nmb_plugin_error_quark (void);

typedef enum {
  NMB_PLUGIN_ERROR_MODULE,        /* the file is not a loadable plug-in */
  NMB_PLUGIN_ERROR_DEPENDENCIES,  /* built for an incompatible framework version */
  NMB_PLUGIN_ERROR_NAME_MISMATCH, /* the descriptor's name is not the one the file promises */
  NMB_PLUGIN_ERROR_INIT           /* the plug-in's init function refused */
} NmbPluginError;

typedef gboolean (*NmbPluginInitFunc) (NmbPlugin *plugin);

/* The debug category of plug-in loading ("NMB_PLUGIN_LOADING"); plug-ins log their own
 * registration failures there too. */
NmbDebugCategory *_nmb_plugin_loading_category (void);
#define NMB_CAT_PLUGIN_LOADING (_nmb_plugin_loading_category ())

/* What a plug-in says about itself. Field order follows the arguments of
 * nmb_plugin_register_static, plus the release date. */
typedef struct _NmbPluginDesc {
  gint major_version;
  gint minor_version;
  const gchar *name;
  const gchar *description;
  NmbPluginInitFunc plugin_init;
  const gchar *version;
  const gchar *license;
  const gchar *source;
  const gchar *package;
  const gchar *origin;
  const gchar *release_datetime;
  gpointer _nmb_reserved[4];
} NmbPluginDesc;

struct _NmbPlugin {
  NmbObject object;

  /*< private >*/
  NmbPluginPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbPluginClass {
  NmbObjectClass parent_class;
  gpointer _nmb_reserved[4];
};

GType nmb_plugin_get_type (void);

/* Registers a plug-in compiled into the program (or loaded by other means) with the default
 * registry and runs its init function. Registering a name that is already there answers TRUE
 * without running init again. */
gboolean nmb_plugin_register_static (gint major_version, gint minor_version, const gchar *name,
                                     const gchar *description, NmbPluginInitFunc init_func, const gchar *version,
                                     const gchar *license, const gchar *source, const gchar *package,
                                     const gchar *origin);

/* Loads a plug-in file into the default registry. A new reference, or NULL with an error. A file
 * already loaded gives its plug-in again. */
NmbPlugin *nmb_plugin_load_file (const gchar *filename, GError **error);
/* The default registry's plug-in of that name (a new reference), or NULL. */
NmbPlugin *nmb_plugin_load_by_name (const gchar *name);

const gchar *nmb_plugin_get_name (NmbPlugin *plugin);
const gchar *nmb_plugin_get_description (NmbPlugin *plugin);
const gchar *nmb_plugin_get_filename (NmbPlugin *plugin);
const gchar *nmb_plugin_get_version (NmbPlugin *plugin);
const gchar *nmb_plugin_get_license (NmbPlugin *plugin);
const gchar *nmb_plugin_get_source (NmbPlugin *plugin);
const gchar *nmb_plugin_get_package (NmbPlugin *plugin);
const gchar *nmb_plugin_get_origin (NmbPlugin *plugin);
const gchar *nmb_plugin_get_release_date_string (NmbPlugin *plugin);
gboolean nmb_plugin_is_loaded (NmbPlugin *plugin);

void nmb_plugin_list_free (GList *list);

/* Plug-ins built as shared objects export these two symbols; name is an identifier (curl,
 * coreelements). The source module comes from NMB_PLUGIN_SOURCE when the build defines it, else
 * it is the package; the release date from NMB_PLUGIN_RELEASE_DATETIME. */
#ifdef NMB_PLUGIN_SOURCE
#define _NMB_PLUGIN_SOURCE_OR(package) NMB_PLUGIN_SOURCE
#else
#define _NMB_PLUGIN_SOURCE_OR(package) package
#endif
#ifndef NMB_PLUGIN_RELEASE_DATETIME
#define NMB_PLUGIN_RELEASE_DATETIME NULL
#endif

#define NMB_PLUGIN_DEFINE(p_major, p_minor, p_name, p_description, p_init, p_version, p_license, p_package, p_origin)  \
  G_BEGIN_DECLS                                                                                                        \
  G_MODULE_EXPORT const NmbPluginDesc *G_PASTE (G_PASTE (nmb_plugin_, p_name), _get_desc) (void);                      \
  G_MODULE_EXPORT gboolean G_PASTE (G_PASTE (nmb_plugin_, p_name), _register) (void);                                  \
  static const NmbPluginDesc G_PASTE (nmb_plugin_desc_, p_name) = {p_major,                                            \
                                                                   p_minor,                                            \
                                                                   G_STRINGIFY (p_name),                               \
                                                                   p_description,                                      \
                                                                   p_init,                                             \
                                                                   p_version,                                          \
                                                                   p_license,                                          \
                                                                   _NMB_PLUGIN_SOURCE_OR (p_package),                  \
                                                                   p_package,                                          \
                                                                   p_origin,                                           \
                                                                   NMB_PLUGIN_RELEASE_DATETIME,                        \
                                                                   {NULL, NULL, NULL, NULL}};                          \
  const NmbPluginDesc *G_PASTE (G_PASTE (nmb_plugin_, p_name), _get_desc) (void)                                       \
  {                                                                                                                    \
    return &G_PASTE (nmb_plugin_desc_, p_name);                                                                        \
  }                                                                                                                    \
  gboolean G_PASTE (G_PASTE (nmb_plugin_, p_name), _register) (void)                                                   \
  {                                                                                                                    \
    const NmbPluginDesc *d = &G_PASTE (nmb_plugin_desc_, p_name);                                                      \
    return nmb_plugin_register_static (d->major_version, d->minor_version, d->name, d->description, d->plugin_init,    \
                                       d->version, d->license, d->source, d->package, d->origin);                      \
  }                                                                                                                    \
  G_END_DECLS

/* Internal, for the registry. */
NmbPlugin *_nmb_plugin_new_from_desc (const NmbPluginDesc *desc, const gchar *filename, GModule *module);
gboolean _nmb_plugin_run_init (NmbPlugin *plugin, GError **error);
gpointer _nmb_plugin_get_registry (NmbPlugin *plugin);
void _nmb_plugin_set_registry (NmbPlugin *plugin, gpointer registry);
NmbPlugin *_nmb_plugin_load_file_into (gpointer registry, const gchar *filename, GError **error);

G_END_DECLS
