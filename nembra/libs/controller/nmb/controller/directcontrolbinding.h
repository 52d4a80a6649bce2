/* NmbDirectControlBinding: the control source's value goes straight to the property. Relative
 * bindings map 0..1 onto the property's range; absolute ones use the value itself, clamped to the
 * range. Numeric, boolean and enum properties can be bound. */
#pragma once
#include <nmb/controller/controlbinding.h>
#include <nmb/controller/controlsource.h>

G_BEGIN_DECLS

#define NMB_TYPE_DIRECT_CONTROL_BINDING (nmb_direct_control_binding_get_type ())
#define NMB_DIRECT_CONTROL_BINDING(obj)                                                                                \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_DIRECT_CONTROL_BINDING, NmbDirectControlBinding))
#define NMB_IS_DIRECT_CONTROL_BINDING(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_DIRECT_CONTROL_BINDING))

typedef struct _NmbDirectControlBinding NmbDirectControlBinding;
typedef struct _NmbDirectControlBindingClass NmbDirectControlBindingClass;

struct _NmbDirectControlBinding {
  NmbControlBinding parent;
  /*< private >*/
  NmbControlSource *control_source; /* with LOCK */
  gboolean absolute;
  gboolean have_last; /* with LOCK */
  gdouble last_value; /* with LOCK */
  gpointer _nmb_reserved[4];
};

struct _NmbDirectControlBindingClass {
  NmbControlBindingClass parent_class;
  /*< private >*/
  gpointer _nmb_reserved[4];
};

GType nmb_direct_control_binding_get_type (void);

/* New floating bindings of property_name on object, driven by source. */
NmbControlBinding *nmb_direct_control_binding_new (NmbObject *object, const gchar *property_name,
                                                   NmbControlSource *source);
NmbControlBinding *nmb_direct_control_binding_new_absolute (NmbObject *object, const gchar *property_name,
                                                            NmbControlSource *source);

G_END_DECLS
