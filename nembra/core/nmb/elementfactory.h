/* NmbElementFactory: the feature that creates elements of one type by name. */
#pragma once

#include <glib.h>
#include <nmb/caps.h>
#include <nmb/object.h>
#include <nmb/pad.h>
#include <nmb/plugin.h>
#include <nmb/pluginfeature.h>

G_BEGIN_DECLS

#define NMB_TYPE_ELEMENT_FACTORY (nmb_element_factory_get_type ())
#define NMB_ELEMENT_FACTORY(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_ELEMENT_FACTORY, NmbElementFactory))
#define NMB_IS_ELEMENT_FACTORY(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_ELEMENT_FACTORY))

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

GType nmb_element_factory_get_type (void);

/* Registers a factory for `type` under `name` in the plug-in's registry (the default registry
 * when plugin is NULL). Registering the same name with the same type again only updates the
 * rank; another type under that name replaces the old factory. */
gboolean nmb_element_register (NmbPlugin *plugin, const gchar *name, guint rank, GType type);

/* The default registry's factory of that name (a new reference), or NULL. */
NmbElementFactory *nmb_element_factory_find (const gchar *name);

/* New elements (floating), or NULL when the factory is unknown or creation failed. */
NmbElement *nmb_element_factory_create (NmbElementFactory *factory, const gchar *name);
NmbElement *nmb_element_factory_make (const gchar *factoryname, const gchar *name);

GType nmb_element_factory_get_element_type (NmbElementFactory *factory);
const gchar *nmb_element_factory_get_metadata (NmbElementFactory *factory, const gchar *key);
/* NULL-terminated list of the metadata keys; free with g_strfreev. */
gchar **nmb_element_factory_get_metadata_keys (NmbElementFactory *factory);
/* TRUE when every "/"-separated word of `klass` is one of the factory's klass words. */
gboolean nmb_element_factory_has_klass (NmbElementFactory *factory, const gchar *klass);

/* URI handling of the element type: NMB_URI_UNKNOWN (0) when the type is no URI handler. */
guint nmb_element_factory_get_uri_type (NmbElementFactory *factory);
const gchar *const *nmb_element_factory_get_uri_protocols (NmbElementFactory *factory);
gboolean nmb_element_factory_supports_uri_protocol (NmbElementFactory *factory, const gchar *protocol);

/* The factory that created the element, or NULL (no new reference). */
NmbElementFactory *nmb_element_get_factory (NmbElement *element);

/* The pad templates of the factory's element class (NmbPadTemplate, not new references), or NULL. */
const GList *nmb_element_factory_get_pad_templates (NmbElementFactory *factory);
guint nmb_element_factory_get_num_pad_templates (NmbElementFactory *factory);
/* Whether a pad template of that direction accepts some of `caps` (any) or all of it (all). ANY
 * template caps accept everything. */
gboolean nmb_element_factory_can_sink_any_caps (NmbElementFactory *factory, const NmbCaps *caps);
gboolean nmb_element_factory_can_src_any_caps (NmbElementFactory *factory, const NmbCaps *caps);
gboolean nmb_element_factory_can_sink_all_caps (NmbElementFactory *factory, const NmbCaps *caps);
gboolean nmb_element_factory_can_src_all_caps (NmbElementFactory *factory, const NmbCaps *caps);

/* Kinds of factories, read from the klass words. Element kinds: a factory is of the list type when
 * it is of one of the kinds asked. Media kinds: when any is asked, the factory must name one. */
typedef guint64 NmbElementFactoryListType;
#define NMB_ELEMENT_FACTORY_TYPE_DECODER ((NmbElementFactoryListType)1 << 0)         /* "Decoder" */
#define NMB_ELEMENT_FACTORY_TYPE_ENCODER ((NmbElementFactoryListType)1 << 1)         /* "Encoder" */
#define NMB_ELEMENT_FACTORY_TYPE_SINK ((NmbElementFactoryListType)1 << 2)            /* "Sink" */
#define NMB_ELEMENT_FACTORY_TYPE_SRC ((NmbElementFactoryListType)1 << 3)             /* "Source" */
#define NMB_ELEMENT_FACTORY_TYPE_MUXER ((NmbElementFactoryListType)1 << 4)           /* "Muxer" */
#define NMB_ELEMENT_FACTORY_TYPE_DEMUXER ((NmbElementFactoryListType)1 << 5)         /* "Demuxer" */
#define NMB_ELEMENT_FACTORY_TYPE_PARSER ((NmbElementFactoryListType)1 << 6)          /* "Parser" */
#define NMB_ELEMENT_FACTORY_TYPE_PAYLOADER ((NmbElementFactoryListType)1 << 7)       /* "Payloader" */
#define NMB_ELEMENT_FACTORY_TYPE_DEPAYLOADER ((NmbElementFactoryListType)1 << 8)     /* "Depayloader" */
#define NMB_ELEMENT_FACTORY_TYPE_FORMATTER ((NmbElementFactoryListType)1 << 9)       /* "Formatter" */
#define NMB_ELEMENT_FACTORY_TYPE_DECRYPTOR ((NmbElementFactoryListType)1 << 10)      /* "Decryptor" */
#define NMB_ELEMENT_FACTORY_TYPE_ENCRYPTOR ((NmbElementFactoryListType)1 << 11)      /* "Encryptor" */
#define NMB_ELEMENT_FACTORY_TYPE_HARDWARE ((NmbElementFactoryListType)1 << 12)       /* "Hardware" */
#define NMB_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO ((NmbElementFactoryListType)1 << 49)    /* "Video" */
#define NMB_ELEMENT_FACTORY_TYPE_MEDIA_AUDIO ((NmbElementFactoryListType)1 << 50)    /* "Audio" */
#define NMB_ELEMENT_FACTORY_TYPE_MEDIA_IMAGE ((NmbElementFactoryListType)1 << 51)    /* "Image" */
#define NMB_ELEMENT_FACTORY_TYPE_MEDIA_SUBTITLE ((NmbElementFactoryListType)1 << 52) /* "Subtitle" */
#define NMB_ELEMENT_FACTORY_TYPE_MEDIA_METADATA ((NmbElementFactoryListType)1 << 53) /* "Metadata" */
/* Every element kind (no media restriction). */
#define NMB_ELEMENT_FACTORY_TYPE_ANY (((NmbElementFactoryListType)1 << 49) - 1)
#define NMB_ELEMENT_FACTORY_TYPE_MEDIA_ANY (~(NmbElementFactoryListType)0 << 48)
#define NMB_ELEMENT_FACTORY_TYPE_DECODABLE                                                                             \
  (NMB_ELEMENT_FACTORY_TYPE_DECODER | NMB_ELEMENT_FACTORY_TYPE_DEMUXER | NMB_ELEMENT_FACTORY_TYPE_DEPAYLOADER |        \
   NMB_ELEMENT_FACTORY_TYPE_PARSER | NMB_ELEMENT_FACTORY_TYPE_DECRYPTOR)

gboolean nmb_element_factory_list_is_type (NmbElementFactory *factory, NmbElementFactoryListType type);
/* Factories of the default registry of that type and at least that rank, best rank first, then by
 * name. New references: free with nmb_plugin_feature_list_free. */
GList *nmb_element_factory_list_get_elements (NmbElementFactoryListType type, guint minrank);
/* The factories of `list` with a pad template of `direction` that can take `caps` (all of it when
 * subsetonly, else some of it), in list order. New references. */
GList *nmb_element_factory_list_filter (GList *list, const NmbCaps *caps, NmbPadDirection direction,
                                        gboolean subsetonly);

G_END_DECLS
