/* NmbTracerFactory: the feature naming a tracer type, so NMB_TRACERS can create it. */
#pragma once

#include <glib.h>
#include <nmb/pluginfeature.h>

G_BEGIN_DECLS

#define NMB_TYPE_TRACER_FACTORY (nmb_tracer_factory_get_type ())
#define NMB_TRACER_FACTORY(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_TRACER_FACTORY, NmbTracerFactory))
#define NMB_IS_TRACER_FACTORY(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_TRACER_FACTORY))

typedef struct _NmbTracerFactory NmbTracerFactory;
typedef struct _NmbTracerFactoryClass NmbTracerFactoryClass;

struct _NmbTracerFactory {
  NmbPluginFeature feature;
  /* Set by nmb_tracer_register after construction but before the factory is added to the registry,
     so a lookup there finds it filled in. Until then it is G_TYPE_INVALID, since GObject
     zero-fills instances and the init function sets nothing. */
  GType type;
  gpointer _nmb_reserved[4];
};

struct _NmbTracerFactoryClass {
  NmbPluginFeatureClass parent_class;
  gpointer _nmb_reserved[4];
};

GType nmb_tracer_factory_get_type (void);
GType nmb_tracer_factory_get_tracer_type (NmbTracerFactory *factory);

G_END_DECLS
