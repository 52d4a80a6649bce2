/* Control bindings attached to an object: at most one per property. Elements with controllable
 * properties call nmb_object_sync_values with each buffer's stream time. */
#pragma once
#include <nmb/controller/controlbinding.h>

G_BEGIN_DECLS

/* Takes (sinks) binding, which must have been made for object and a controllable property; a
 * binding already on that property is replaced. FALSE (binding released) otherwise. */
gboolean nmb_object_add_control_binding (NmbObject *object, NmbControlBinding *binding);
/* New reference, or NULL when the property is not bound. */
NmbControlBinding *nmb_object_get_control_binding (NmbObject *object, const gchar *property_name);
/* FALSE when binding was not attached to object. */
gboolean nmb_object_remove_control_binding (NmbObject *object, NmbControlBinding *binding);
gboolean nmb_object_has_active_control_bindings (NmbObject *object);
/* Brings every bound property to its value at timestamp. FALSE when a binding had no value. */
gboolean nmb_object_sync_values (NmbObject *object, NmbClockTime timestamp);
/* Newly allocated value of the property at timestamp (free with nmb_control_binding_value_free), or
 * NULL when it is not bound or has no value then. */
GValue *nmb_object_get_value (NmbObject *object, const gchar *property_name, NmbClockTime timestamp);

G_END_DECLS
