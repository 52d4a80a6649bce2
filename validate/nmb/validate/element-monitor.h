/* The monitor of one element: what kind of element it is, a pad monitor for each of its pads,
 * and the "set-property" configuration entries applied to it. */
#pragma once

#include <glib-object.h>
#include <nmb/element.h>
#include <nmb/validate/export.h>
#include <nmb/validate/monitor.h>

/* Gives the declarations C linkage, so that C and C++ code link to the same symbols. */
G_BEGIN_DECLS

typedef struct _NmbValidateElementMonitor NmbValidateElementMonitor;
typedef struct _NmbValidateElementMonitorClass NmbValidateElementMonitorClass;

#define NMB_TYPE_VALIDATE_ELEMENT_MONITOR (nmb_validate_element_monitor_get_type ())
/* The checked cast: GObject warns when the instance has another type, unless cast checks are
   disabled. */
#define NMB_VALIDATE_ELEMENT_MONITOR(obj)                                                                              \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_VALIDATE_ELEMENT_MONITOR, NmbValidateElementMonitor))
#define NMB_VALIDATE_ELEMENT_MONITOR_CLASS(klass)                                                                      \
  (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_VALIDATE_ELEMENT_MONITOR, NmbValidateElementMonitorClass))
#define NMB_IS_VALIDATE_ELEMENT_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_VALIDATE_ELEMENT_MONITOR))
#define NMB_IS_VALIDATE_ELEMENT_MONITOR_CLASS(klass)                                                                   \
  (G_TYPE_CHECK_CLASS_TYPE ((klass), NMB_TYPE_VALIDATE_ELEMENT_MONITOR))
#define NMB_VALIDATE_ELEMENT_MONITOR_GET_CLASS(obj)                                                                    \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_VALIDATE_ELEMENT_MONITOR, NmbValidateElementMonitorClass))
/* A plain cast without any type check. The ELEMENT_IS_ macros below go through it, so their
   argument must already be known to be a non-null element monitor. */
#define NMB_VALIDATE_ELEMENT_MONITOR_CAST(obj) ((NmbValidateElementMonitor *)(obj))

#define NMB_VALIDATE_ELEMENT_MONITOR_ELEMENT_IS_DECODER(m) (NMB_VALIDATE_ELEMENT_MONITOR_CAST (m)->is_decoder)
#define NMB_VALIDATE_ELEMENT_MONITOR_ELEMENT_IS_ENCODER(m) (NMB_VALIDATE_ELEMENT_MONITOR_CAST (m)->is_encoder)
#define NMB_VALIDATE_ELEMENT_MONITOR_ELEMENT_IS_DEMUXER(m) (NMB_VALIDATE_ELEMENT_MONITOR_CAST (m)->is_demuxer)
#define NMB_VALIDATE_ELEMENT_MONITOR_ELEMENT_IS_CONVERTER(m) (NMB_VALIDATE_ELEMENT_MONITOR_CAST (m)->is_converter)
#define NMB_VALIDATE_ELEMENT_MONITOR_ELEMENT_IS_SINK(m) (NMB_VALIDATE_ELEMENT_MONITOR_CAST (m)->is_sink)

/* The flags are separate fields, so an element can be of more than one kind at once. */
struct _NmbValidateElementMonitor {
  /* Must stay the first member: GObject treats a pointer to this structure as a pointer to its
     parent type as well. */
  NmbValidateMonitor parent;

  gulong pad_added_id;
  /* Code that walks or changes the list holds the monitor lock, and removing an entry means giving
     up its reference too. */
  GList *pad_monitors; /* NmbValidatePadMonitor, newest first; one reference each; monitor lock */

  gboolean is_decoder;
  gboolean is_encoder;
  gboolean is_demuxer;
  gboolean is_converter;
  gboolean is_sink;

  /*< private >*/
  gpointer _nmb_reserved[4];
};

struct _NmbValidateElementMonitorClass {
  /* First for the same reason as in the instance structure: the parent's class functions find
     their slots at the start. */
  NmbValidateMonitorClass parent_class;

  /*< private >*/
  gpointer _nmb_reserved[4];
};

/* The cast and check macros above call this for the type, so they are not constant expressions. */
NMB_VALIDATE_API GType nmb_validate_element_monitor_get_type (void);

/* Transfer full: free with nmb_object_unref. */
NMB_VALIDATE_API NmbValidateElementMonitor *
nmb_validate_element_monitor_new (NmbElement *element, NmbValidateRunner *runner, NmbValidateMonitor *parent);

G_END_DECLS
