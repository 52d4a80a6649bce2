/*
 * Implements the abstract base that ties one property of an object to values that change over
 * time. Construction resolves the target and the binding's own name to a GParamSpec, and the sync
 * and value calls test that result before they dispatch to a subclass through the class struct.
 * The target is held through a GWeakRef, so a binding does not keep it alive. The disabled flag is
 * read and written atomically, so it can be switched without a lock while another thread syncs.
 */
#include <nmb/controller/controlbinding.h>

#include <nmb/paramspecs.h>

namespace {
enum { PROP_0, PROP_OBJECT };
}

extern "C" {

G_DEFINE_ABSTRACT_TYPE (NmbControlBinding, nmb_control_binding, NMB_TYPE_OBJECT)

static void binding_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *self = NMB_CONTROL_BINDING (object);
  if (prop_id == PROP_OBJECT)
    g_weak_ref_set (&self->object, g_value_get_object (value));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

static void binding_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *self = NMB_CONTROL_BINDING (object);
  // g_weak_ref_get returns a new strong reference or NULL, and g_value_take_object hands that
  // reference to the GValue, so there is nothing to unref here.
  if (prop_id == PROP_OBJECT)
    g_value_take_object (value, g_weak_ref_get (&self->object));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

/* The property is looked up once, when both the object and the name are known. */
static void binding_constructed (GObject *gobject)
{
  G_OBJECT_CLASS (nmb_control_binding_parent_class)->constructed (gobject);
  auto *self = NMB_CONTROL_BINDING (gobject);
  nmb::ObjRef<GObject> target (static_cast<GObject *> (g_weak_ref_get (&self->object)));
  const gchar *name = NMB_OBJECT_NAME (self);
  // An early return leaves pspec NULL. The binding still exists, but syncing it succeeds without
  // doing anything and asking it for a value gives NULL.
  if (!target || !name)
    return;
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (target.get ()), name);
  if (!pspec) {
    g_warning ("%s has no property \"%s\" to bind", G_OBJECT_TYPE_NAME (target.get ()), name);
    return;
  }
  // Both bits must be set, hence the comparison with needed instead of a test for non-zero: a
  // property that is writable but not controllable is refused. Construct-only properties can be
  // writable too, yet cannot be set after construction, so they need their own test.
  const GParamFlags needed = (GParamFlags)(G_PARAM_WRITABLE | NMB_PARAM_CONTROLLABLE);
  if ((pspec->flags & needed) != needed || (pspec->flags & G_PARAM_CONSTRUCT_ONLY)) {
    g_warning ("property \"%s\" of %s is not writable and controllable", name, G_OBJECT_TYPE_NAME (target.get ()));
    return;
  }
  // Borrowed: g_object_class_find_property adds no reference, and finalize releases none.
  self->pspec = pspec;
}

static void binding_finalize (GObject *gobject)
{
  // GObject tracks a GWeakRef by its address, so it must be cleared before this instance's memory
  // goes away.
  g_weak_ref_clear (&NMB_CONTROL_BINDING (gobject)->object);
  G_OBJECT_CLASS (nmb_control_binding_parent_class)->finalize (gobject);
}

static void nmb_control_binding_class_init (NmbControlBindingClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->set_property = binding_set_property;
  gobject_class->get_property = binding_get_property;
  gobject_class->constructed = binding_constructed;
  gobject_class->finalize = binding_finalize;
  g_object_class_install_property (
      gobject_class, PROP_OBJECT,
      g_param_spec_object ("object", "Object", "The object whose property is controlled", NMB_TYPE_OBJECT,
                           (GParamFlags)(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));
}

static void nmb_control_binding_init (NmbControlBinding *self)
{
  // Instance init runs before construct properties are set, so the weak reference is ready when
  // binding_set_property stores the object.
  g_weak_ref_init (&self->object, nullptr);
}

gboolean nmb_control_binding_sync_values (NmbControlBinding *binding, NmbObject *object, NmbClockTime timestamp,
                                          NmbClockTime last_sync)
{
  g_return_val_if_fail (NMB_IS_CONTROL_BINDING (binding), FALSE);
  g_return_val_if_fail (NMB_IS_OBJECT (object), FALSE);
  // A disabled or unresolved binding counts as success, so it does not make nmb_object_sync_values
  // report failure. A subclass without sync_values does.
  if (g_atomic_int_get (&binding->disabled) || !binding->pspec)
    return TRUE;
  auto sync = NMB_CONTROL_BINDING_GET_CLASS (binding)->sync_values;
  return sync ? sync (binding, object, timestamp, last_sync) : FALSE;
}

GValue *nmb_control_binding_get_value (NmbControlBinding *binding, NmbClockTime timestamp)
{
  g_return_val_if_fail (NMB_IS_CONTROL_BINDING (binding), nullptr);
  auto get = NMB_CONTROL_BINDING_GET_CLASS (binding)->get_value;
  // The disabled flag is not consulted, so a disabled binding can still be asked for its value.
  // Implementations may rely on pspec being set.
  return get && binding->pspec ? get (binding, timestamp) : nullptr;
}

void nmb_control_binding_value_free (GValue *value)
{
  if (!value)
    return;
  g_value_unset (value);
  g_free (value);
}

void nmb_control_binding_set_disabled (NmbControlBinding *binding, gboolean disabled)
{
  g_return_if_fail (NMB_IS_CONTROL_BINDING (binding));
  g_atomic_int_set (&binding->disabled, disabled ? 1 : 0);
}

gboolean nmb_control_binding_is_disabled (NmbControlBinding *binding)
{
  g_return_val_if_fail (NMB_IS_CONTROL_BINDING (binding), TRUE);
  return g_atomic_int_get (&binding->disabled) != 0;
}

NmbObject *nmb_control_binding_get_object (NmbControlBinding *binding)
{
  g_return_val_if_fail (NMB_IS_CONTROL_BINDING (binding), nullptr);
  return static_cast<NmbObject *> (g_weak_ref_get (&binding->object));
}

} // extern "C"
