/* NmbDynamicTypeFactory: makes a type known to the registry by name, so a plug-in can provide a
 * type (a flag set, an enum) that nothing instantiates through a factory. */
#pragma once

#include <glib.h>
#include <nmb/plugin.h>
#include <nmb/pluginfeature.h>

G_BEGIN_DECLS

#define NMB_TYPE_DYNAMIC_TYPE_FACTORY (nmb_dynamic_type_factory_get_type ())
#define NMB_DYNAMIC_TYPE_FACTORY(obj)                                                                                  \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_DYNAMIC_TYPE_FACTORY, NmbDynamicTypeFactory))
#define NMB_IS_DYNAMIC_TYPE_FACTORY(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_DYNAMIC_TYPE_FACTORY))

typedef struct _NmbDynamicTypeFactory NmbDynamicTypeFactory;
typedef struct _NmbDynamicTypeFactoryClass NmbDynamicTypeFactoryClass;

struct _NmbDynamicTypeFactory {
  NmbPluginFeature feature;
  GType type;
  gpointer _nmb_reserved[4];
};

struct _NmbDynamicTypeFactoryClass {
  NmbPluginFeatureClass parent_class;
  gpointer _nmb_reserved[4];
};

GType nmb_dynamic_type_factory_get_type (void);

/* Registers the type under its type name; registering it again answers TRUE. */
gboolean nmb_dynamic_type_register (NmbPlugin *plugin, GType type);
/* The registered type of that name, or G_TYPE_INVALID. */
GType nmb_dynamic_type_factory_load (const gchar *factoryname);

G_END_DECLS
