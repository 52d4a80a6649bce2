/*
 * Defines the plugin feature that carries a tracer's GType; nmb_tracer_register fills it in and
 * _nmb_tracing_init instantiates from it.
 */
#include <nmb/tracerfactory.h>

G_DEFINE_TYPE (NmbTracerFactory, nmb_tracer_factory, NMB_TYPE_PLUGIN_FEATURE)

static void nmb_tracer_factory_class_init (NmbTracerFactoryClass *) {}

static void nmb_tracer_factory_init (NmbTracerFactory *) {}

GType nmb_tracer_factory_get_tracer_type (NmbTracerFactory *factory)
{
  g_return_val_if_fail (NMB_IS_TRACER_FACTORY (factory), G_TYPE_INVALID);
  return factory->type;
}
