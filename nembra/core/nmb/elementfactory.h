/* NmbElementFactory: the feature that creates elements of one type by name. */
#pragma once

#include <glib.h>
#include <nmb/object.h>
#include <nmb/plugin.h>
#include <nmb/pluginfeature.h>

G_BEGIN_DECLS

#define NMB_TYPE_ELEMENT_FACTORY (nmb_element_factory_get_type())
#define NMB_ELEMENT_FACTORY(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), NMB_TYPE_ELEMENT_FACTORY, NmbElementFactory))
#define NMB_IS_ELEMENT_FACTORY(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), NMB_TYPE_ELEMENT_FACTORY))

typedef struct _NmbElement NmbElement;
typedef struct _NmbElementFactory NmbElementFactory;
typedef struct _NmbElementFactoryClass NmbElementFactoryClass;
typedef struct _NmbElementFactoryPrivate NmbElementFactoryPrivate;

/* Metadata keys copied from the element class when the factory is registered. */
#define NMB_ELEMENT_METADATA_LONGNAME "long-name"
#define NMB_ELEMENT_METADATA_KLASS "klass"
#define NMB_ELEMENT_METADATA_DESCRIPTION "description"
#define NMB_ELEMENT_METADATA_AUTHOR "author"

struct _NmbElementFactory {
  NmbPluginFeature feature;

  /*< private >*/
  NmbElementFactoryPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbElementFactoryClass {
  NmbPluginFeatureClass parent_class;
  gpointer _nmb_reserved[4];
};

GType nmb_element_factory_get_type(void);

/* Registers a factory for `type` under `name` in the plug-in's registry (the default registry
 * when plugin is NULL). Registering the same name with the same type again only updates the
 * rank; another type under that name replaces the old factory. */
gboolean nmb_element_register(NmbPlugin *plugin, const gchar *name, guint rank, GType type);

/* The default registry's factory of that name (a new reference), or NULL. */
NmbElementFactory *nmb_element_factory_find(const gchar *name);

/* New elements (floating), or NULL when the factory is unknown or creation failed. */
NmbElement *nmb_element_factory_create(NmbElementFactory *factory, const gchar *name);
NmbElement *nmb_element_factory_make(const gchar *factoryname, const gchar *name);

GType nmb_element_factory_get_element_type(NmbElementFactory *factory);
const gchar *nmb_element_factory_get_metadata(NmbElementFactory *factory, const gchar *key);
/* NULL-terminated list of the metadata keys; free with g_strfreev. */
gchar **nmb_element_factory_get_metadata_keys(NmbElementFactory *factory);
/* TRUE when every "/"-separated word of `klass` is one of the factory's klass words. */
gboolean nmb_element_factory_has_klass(NmbElementFactory *factory, const gchar *klass);

/* URI handling of the element type: NMB_URI_UNKNOWN (0) when the type is no URI handler. */
guint nmb_element_factory_get_uri_type(NmbElementFactory *factory);
const gchar *const *nmb_element_factory_get_uri_protocols(NmbElementFactory *factory);
gboolean nmb_element_factory_supports_uri_protocol(NmbElementFactory *factory, const gchar *protocol);

/* The factory that created the element, or NULL (no new reference). */
NmbElementFactory *nmb_element_get_factory(NmbElement *element);

G_END_DECLS
