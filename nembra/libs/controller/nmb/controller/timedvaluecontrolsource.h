/* NmbTimedValueControlSource: a control source holding (time, value) control points. Subclasses
 * decide what lies between the points. */
#pragma once
#include <nmb/controller/controlsource.h>

G_BEGIN_DECLS

#define NMB_TYPE_TIMED_VALUE_CONTROL_SOURCE (nmb_timed_value_control_source_get_type ())
#define NMB_TIMED_VALUE_CONTROL_SOURCE(obj)                                                                            \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_TIMED_VALUE_CONTROL_SOURCE, NmbTimedValueControlSource))
#define NMB_IS_TIMED_VALUE_CONTROL_SOURCE(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_TIMED_VALUE_CONTROL_SOURCE))

typedef struct _NmbTimedValueControlSource NmbTimedValueControlSource;
typedef struct _NmbTimedValueControlSourceClass NmbTimedValueControlSourceClass;

/* One control point. */
typedef struct {
  NmbClockTime timestamp;
  gdouble value;
} NmbTimedValue;

struct _NmbTimedValueControlSource {
  NmbControlSource parent;
  /*< private >*/
  gpointer priv;
  gpointer _nmb_reserved[4];
};

struct _NmbTimedValueControlSourceClass {
  NmbControlSourceClass parent_class;
  /*< private >*/
  gpointer _nmb_reserved[4];
};

GType nmb_timed_value_control_source_get_type (void);

/* Adds or replaces the point at timestamp. FALSE for an invalid time or a non-finite value. */
gboolean nmb_timed_value_control_source_set (NmbTimedValueControlSource *self, NmbClockTime timestamp, gdouble value);
/* FALSE when there was no point at that time. */
gboolean nmb_timed_value_control_source_unset (NmbTimedValueControlSource *self, NmbClockTime timestamp);
void nmb_timed_value_control_source_unset_all (NmbTimedValueControlSource *self);
gint nmb_timed_value_control_source_get_count (NmbTimedValueControlSource *self);
/* A copy of the points in time order: free with g_list_free_full (list, g_free). */
GList *nmb_timed_value_control_source_get_all (NmbTimedValueControlSource *self);

G_END_DECLS

#ifdef __cplusplus
#include <vector>
namespace nmb {
/* Snapshot of the control points in time order, for subclasses computing values between them. */
std::vector<NmbTimedValue> timed_value_points (NmbTimedValueControlSource *self);
} // namespace nmb
#endif
