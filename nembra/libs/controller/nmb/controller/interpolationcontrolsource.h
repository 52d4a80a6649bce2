/* NmbInterpolationControlSource: a timed-value control source that fills the time between control
 * points by its "mode". */
#pragma once
#include <nmb/controller/timedvaluecontrolsource.h>

G_BEGIN_DECLS

typedef enum {
  NMB_INTERPOLATION_MODE_NONE = 0,           /* each point holds until the next */
  NMB_INTERPOLATION_MODE_LINEAR = 1,         /* straight lines between points */
  NMB_INTERPOLATION_MODE_CUBIC = 2,          /* natural cubic spline through every point */
  NMB_INTERPOLATION_MODE_CUBIC_MONOTONIC = 3 /* cubic that never overshoots between two points */
} NmbInterpolationMode;

#define NMB_TYPE_INTERPOLATION_MODE (nmb_interpolation_mode_get_type ())
GType nmb_interpolation_mode_get_type (void);

#define NMB_TYPE_INTERPOLATION_CONTROL_SOURCE (nmb_interpolation_control_source_get_type ())
#define NMB_INTERPOLATION_CONTROL_SOURCE(obj)                                                                          \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_INTERPOLATION_CONTROL_SOURCE, NmbInterpolationControlSource))
#define NMB_IS_INTERPOLATION_CONTROL_SOURCE(obj)                                                                       \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_INTERPOLATION_CONTROL_SOURCE))

typedef struct _NmbInterpolationControlSource NmbInterpolationControlSource;
typedef struct _NmbInterpolationControlSourceClass NmbInterpolationControlSourceClass;

struct _NmbInterpolationControlSource {
  NmbTimedValueControlSource parent;
  /*< private >*/
  gint mode; /* NmbInterpolationMode, read atomically */
  gpointer _nmb_reserved[4];
};

struct _NmbInterpolationControlSourceClass {
  NmbTimedValueControlSourceClass parent_class;
  /*< private >*/
  gpointer _nmb_reserved[4];
};

GType nmb_interpolation_control_source_get_type (void);

/* New floating source in linear mode. */
NmbControlSource *nmb_interpolation_control_source_new (void);

G_END_DECLS
