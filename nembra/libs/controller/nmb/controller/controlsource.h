/* NmbControlSource: something that yields a value for any running time. Bindings turn those
 * values into property values. */
#pragma once
#include <nmb/clocktime.h>
#include <nmb/object.h>

G_BEGIN_DECLS

#define NMB_TYPE_CONTROL_SOURCE (nmb_control_source_get_type ())
#define NMB_CONTROL_SOURCE(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_CONTROL_SOURCE, NmbControlSource))
#define NMB_CONTROL_SOURCE_CLASS(klass)                                                                                \
  (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_CONTROL_SOURCE, NmbControlSourceClass))
#define NMB_IS_CONTROL_SOURCE(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_CONTROL_SOURCE))
#define NMB_CONTROL_SOURCE_GET_CLASS(obj)                                                                              \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_CONTROL_SOURCE, NmbControlSourceClass))

typedef struct _NmbControlSource NmbControlSource;
typedef struct _NmbControlSourceClass NmbControlSourceClass;

struct _NmbControlSource {
  NmbObject parent;
  /*< private >*/
  gpointer _nmb_reserved[4];
};

struct _NmbControlSourceClass {
  NmbObjectClass parent_class;
  /* FALSE when the source has no value at that time. */
  gboolean (*get_value) (NmbControlSource *self, NmbClockTime timestamp, gdouble *value);
  /* Fills n_values values at timestamp, timestamp + interval, ...; NAN where there is none.
   * The default asks get_value for each. */
  gboolean (*get_value_array) (NmbControlSource *self, NmbClockTime timestamp, NmbClockTime interval, guint n_values,
                               gdouble *values);
  /*< private >*/
  gpointer _nmb_reserved[4];
};

GType nmb_control_source_get_type (void);

gboolean nmb_control_source_get_value (NmbControlSource *self, NmbClockTime timestamp, gdouble *value);
gboolean nmb_control_source_get_value_array (NmbControlSource *self, NmbClockTime timestamp, NmbClockTime interval,
                                             guint n_values, gdouble *values);

G_END_DECLS
