/* NmbDiscoverer: finds out what a URI holds by playing it to PAUSED through "uridecodebin" with a
 * fake sink on every stream, then reading caps, tags, duration and seekability. One discovery at a
 * time runs per discoverer; each one is bounded by the discoverer's timeout, so a stalled or
 * truncated file ends with TIMEOUT instead of hanging. */
#pragma once

#include <glib-object.h>
#include <nmb/clocktime.h>
#include <nmb/pbutils/discoverer-info.h>

G_BEGIN_DECLS

#define NMB_TYPE_DISCOVERER (nmb_discoverer_get_type ())
#define NMB_DISCOVERER(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_DISCOVERER, NmbDiscoverer))
#define NMB_IS_DISCOVERER(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_DISCOVERER))

typedef struct _NmbDiscoverer NmbDiscoverer;
typedef struct _NmbDiscovererClass NmbDiscovererClass;
typedef struct _NmbDiscovererPrivate NmbDiscovererPrivate;

struct _NmbDiscoverer {
  GObject parent;
  /*< private >*/
  NmbDiscovererPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbDiscovererClass {
  GObjectClass parent_class;
  gpointer _nmb_reserved[4];
};

GType nmb_discoverer_get_type (void);

/* timeout: the longest one discovery may take, in nanoseconds (property "timeout"), between one
 * millisecond and one hour; anything else sets err and gives NULL. */
NmbDiscoverer *nmb_discoverer_new (NmbClockTime timeout, GError **err);

/* Discovers uri synchronously in the calling thread. The information is always returned (NULL
 * only for a NULL discoverer or uri); its result says what happened. An unusable URI
 * (URI_INVALID) and a failure of the media (ERROR) also set err with the reason; TIMEOUT, BUSY
 * (another discovery runs on this discoverer) and MISSING_PLUGINS do not. */
NmbDiscovererInfo *nmb_discoverer_discover_uri (NmbDiscoverer *discoverer, const gchar *uri, GError **err);

G_END_DECLS
