/* NmbControlBinding: ties one property of an object to a control source. The binding's object name
 * is the property name. Objects keep their bindings (see objectcontrol.h); the binding holds only a
 * weak reference back to its object. */
#pragma once
#include <nmb/clocktime.h>
#include <nmb/object.h>

G_BEGIN_DECLS

#define NMB_TYPE_CONTROL_BINDING (nmb_control_binding_get_type ())
#define NMB_CONTROL_BINDING(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_CONTROL_BINDING, NmbControlBinding))
#define NMB_CONTROL_BINDING_CLASS(klass)                                                                               \
  (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_CONTROL_BINDING, NmbControlBindingClass))
#define NMB_IS_CONTROL_BINDING(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_CONTROL_BINDING))
#define NMB_CONTROL_BINDING_GET_CLASS(obj)                                                                             \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_CONTROL_BINDING, NmbControlBindingClass))

typedef struct _NmbControlBinding NmbControlBinding;
typedef struct _NmbControlBindingClass NmbControlBindingClass;

struct _NmbControlBinding {
  NmbObject parent;
  /*< public >*/
  /* The bound property; NULL when the object has no such writable, controllable property, and
   * such a binding is refused by nmb_object_add_control_binding. Read-only after construction. */
  GParamSpec *pspec;
  /*< private >*/
  GWeakRef object;
  gint disabled;
  gpointer _nmb_reserved[4];
};

struct _NmbControlBindingClass {
  NmbObjectClass parent_class;
  /* Sets the property to its value at timestamp; FALSE when there is none. */
  gboolean (*sync_values) (NmbControlBinding *binding, NmbObject *object, NmbClockTime timestamp,
                           NmbClockTime last_sync);
  /* Newly allocated value of the property's type, or NULL. */
  GValue *(*get_value) (NmbControlBinding *binding, NmbClockTime timestamp);
  /*< private >*/
  gpointer _nmb_reserved[4];
};

GType nmb_control_binding_get_type (void);

gboolean nmb_control_binding_sync_values (NmbControlBinding *binding, NmbObject *object, NmbClockTime timestamp,
                                          NmbClockTime last_sync);
/* Free the result with g_value_unset and g_free (or nmb_control_binding_value_free). */
GValue *nmb_control_binding_get_value (NmbControlBinding *binding, NmbClockTime timestamp);
void nmb_control_binding_value_free (GValue *value);
/* A disabled binding leaves its property alone when values are synced. */
void nmb_control_binding_set_disabled (NmbControlBinding *binding, gboolean disabled);
gboolean nmb_control_binding_is_disabled (NmbControlBinding *binding);
/* New reference to the bound object, or NULL once it is gone. */
NmbObject *nmb_control_binding_get_object (NmbControlBinding *binding);

G_END_DECLS
