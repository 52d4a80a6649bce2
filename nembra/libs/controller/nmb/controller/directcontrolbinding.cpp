/*
 * Implements a binding that converts a control source's number to the type of the bound property.
 * Both syncing and querying take a reference to the source under the binding's lock, evaluate it
 * without the lock and convert the number through to_gvalue. Syncing also remembers the last
 * number and skips the setter when it repeats, whereas querying leaves that memory alone.
 * Replacing the source resets it.
 */
#include <nmb/controller/directcontrolbinding.h>

#include <algorithm>
#include <cmath>

namespace {

enum { PROP_0, PROP_CONTROL_SOURCE, PROP_ABSOLUTE };

// Relative input is limited to 0..1 and spread over min..max, while absolute input is only limited
// to the range. On 0..255, relative 0.5 gives 127.5, which rounds to 128, and absolute 300 gives
// 255. The width hi - lo is computed in long double because in T it could overflow, as INT_MAX -
// INT_MIN does.
template <typename T>
T map_number (gdouble v, T min, T max, bool absolute)
{
  long double lo = (long double)min, hi = (long double)max;
  long double x = absolute ? (long double)v : lo + std::clamp ((long double)v, 0.0L, 1.0L) * (hi - lo);
  x = std::clamp (x, lo, hi);
  if constexpr (std::is_integral_v<T>)
    x = std::round (x);
  return std::clamp ((T)x, min, max);
}

/* Fills out (already initialised to the property's type); FALSE when the value has no meaning for
 * the property. */
bool to_gvalue (GParamSpec *pspec, gdouble v, bool absolute, GValue *out)
{
  // NaN has to be stopped here: std::clamp lets it through, and converting it to an integer is
  // undefined.
  if (!std::isfinite (v))
    return false;
  if (G_IS_PARAM_SPEC_INT (pspec)) {
    auto *p = G_PARAM_SPEC_INT (pspec);
    g_value_set_int (out, map_number (v, p->minimum, p->maximum, absolute));
  } else if (G_IS_PARAM_SPEC_UINT (pspec)) {
    auto *p = G_PARAM_SPEC_UINT (pspec);
    g_value_set_uint (out, map_number (v, p->minimum, p->maximum, absolute));
  } else if (G_IS_PARAM_SPEC_LONG (pspec)) {
    auto *p = G_PARAM_SPEC_LONG (pspec);
    g_value_set_long (out, map_number (v, p->minimum, p->maximum, absolute));
  } else if (G_IS_PARAM_SPEC_ULONG (pspec)) {
    auto *p = G_PARAM_SPEC_ULONG (pspec);
    g_value_set_ulong (out, map_number (v, p->minimum, p->maximum, absolute));
  } else if (G_IS_PARAM_SPEC_INT64 (pspec)) {
    auto *p = G_PARAM_SPEC_INT64 (pspec);
    g_value_set_int64 (out, map_number (v, p->minimum, p->maximum, absolute));
  } else if (G_IS_PARAM_SPEC_UINT64 (pspec)) {
    auto *p = G_PARAM_SPEC_UINT64 (pspec);
    g_value_set_uint64 (out, map_number (v, p->minimum, p->maximum, absolute));
  } else if (G_IS_PARAM_SPEC_FLOAT (pspec)) {
    auto *p = G_PARAM_SPEC_FLOAT (pspec);
    g_value_set_float (out, map_number (v, p->minimum, p->maximum, absolute));
  } else if (G_IS_PARAM_SPEC_DOUBLE (pspec)) {
    auto *p = G_PARAM_SPEC_DOUBLE (pspec);
    g_value_set_double (out, map_number (v, p->minimum, p->maximum, absolute));
  } else if (G_IS_PARAM_SPEC_BOOLEAN (pspec)) {
    // Relative input switches at the midpoint, absolute input at anything but zero, so 0.3 is
    // FALSE when relative and TRUE when absolute.
    g_value_set_boolean (out, absolute ? v != 0.0 : v >= 0.5);
  } else if (G_IS_PARAM_SPEC_ENUM (pspec)) {
    GEnumClass *klass = G_PARAM_SPEC_ENUM (pspec)->enum_class;
    if (klass->n_values == 0)
      return false;
    if (absolute) {
      // Absolute input is the enum's numeric value after rounding. A number the enum does not
      // define is refused and not moved to a neighbour.
      GEnumValue *ev = g_enum_get_value (klass, (gint)std::lround (v));
      if (!ev)
        return false;
      g_value_set_enum (out, ev->value);
    } else {
      // Relative input picks by position in the enum's table, not by numeric value, so gaps in the
      // numbering do not matter. With four entries, 0.5 * 3 is 1.5, which rounds to index 2.
      guint idx = (guint)std::lround (std::clamp (v, 0.0, 1.0) * (klass->n_values - 1));
      g_value_set_enum (out, klass->values[idx].value);
    }
  } else {
    // Types without a numeric reading, such as strings, end here, and out keeps its initial value.
    return false;
  }
  return true;
}

} // namespace

extern "C" {

G_DEFINE_TYPE (NmbDirectControlBinding, nmb_direct_control_binding, NMB_TYPE_CONTROL_BINDING)

static void direct_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *self = NMB_DIRECT_CONTROL_BINDING (object);
  switch (prop_id) {
    case PROP_CONTROL_SOURCE: {
      auto *source = static_cast<NmbControlSource *> (g_value_get_object (value));
      // Sinking takes over a floating reference or adds one to a source that is already owned, so
      // the binding ends up with exactly one reference of its own in both cases.
      if (source)
        g_object_ref_sink (source);
      NmbControlSource *old;
      {
        // Only the pointer swap happens under the lock. The old source is released afterwards,
        // because dropping a last reference runs its dispose and finalize code.
        nmb::ObjectLock lock (self);
        old = self->control_source;
        self->control_source = source;
        // Forgetting the last number makes the next sync set the property even when the new source
        // yields the same value as the old one.
        self->have_last = FALSE;
      }
      if (old)
        g_object_unref (old);
      break;
    }
    case PROP_ABSOLUTE:
      // No lock is taken because the property is construct-only: the field does not change once
      // the binding is built.
      self->absolute = g_value_get_boolean (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void direct_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *self = NMB_DIRECT_CONTROL_BINDING (object);
  switch (prop_id) {
    case PROP_CONTROL_SOURCE: {
      nmb::ObjectLock lock (self);
      // g_value_set_object adds its own reference. That must happen inside the lock, or another
      // thread could replace and free the source in between.
      g_value_set_object (value, self->control_source);
      break;
    }
    case PROP_ABSOLUTE:
      g_value_set_boolean (value, self->absolute);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void direct_dispose (GObject *object)
{
  auto *self = NMB_DIRECT_CONTROL_BINDING (object);
  // GObject may run dispose more than once. g_clear_object also sets the pointer to NULL, so a
  // second pass does nothing.
  g_clear_object (&self->control_source);
  G_OBJECT_CLASS (nmb_direct_control_binding_parent_class)->dispose (object);
}

// The returned reference keeps the source alive while it is evaluated outside the lock, even if
// the property is given another source meanwhile. Callers must test for an empty result, since a
// binding can have no source.
static nmb::ObjRef<NmbControlSource> source_of (NmbDirectControlBinding *self)
{
  nmb::ObjectLock lock (self);
  return nmb::ObjRef<NmbControlSource>::ref (self->control_source);
}

// Returns a heap-allocated GValue that the caller owns. pspec is used unchecked because
// nmb_control_binding_get_value has already tested it.
static GValue *direct_get_value (NmbControlBinding *binding, NmbClockTime timestamp)
{
  auto *self = NMB_DIRECT_CONTROL_BINDING (binding);
  auto source = source_of (self);
  gdouble v;
  if (!source || !nmb_control_source_get_value (source.get (), timestamp, &v))
    return nullptr;
  GValue *out = g_new0 (GValue, 1);
  g_value_init (out, G_PARAM_SPEC_VALUE_TYPE (binding->pspec));
  // Failed conversion releases the value here, so the caller sees either a complete value or NULL.
  if (!to_gvalue (binding->pspec, v, self->absolute, out)) {
    nmb_control_binding_value_free (out);
    return nullptr;
  }
  return out;
}

static gboolean direct_sync_values (NmbControlBinding *binding, NmbObject *object, NmbClockTime timestamp, NmbClockTime)
{
  auto *self = NMB_DIRECT_CONTROL_BINDING (binding);
  auto source = source_of (self);
  gdouble v;
  if (!source || !nmb_control_source_get_value (source.get (), timestamp, &v))
    return FALSE;
  {
    // Setting an unchanged value again would only spam notify handlers once per buffer.
    nmb::ObjectLock lock (self);
    // The comparison uses the source's number, not the converted one: 0.5 followed by 0.501 sets
    // an integer property again even if both round to the same step. NaN never equals itself, so
    // it goes on to to_gvalue and is refused there.
    if (self->have_last && self->last_value == v)
      return TRUE;
    self->have_last = TRUE;
    self->last_value = v;
  }
  GValue out = G_VALUE_INIT;
  g_value_init (&out, G_PARAM_SPEC_VALUE_TYPE (binding->pspec));
  gboolean ok = to_gvalue (binding->pspec, v, self->absolute, &out);
  // The binding's lock is already released, so the property's setter and notify handlers can call
  // back into this binding.
  if (ok)
    g_object_set_property (G_OBJECT (object), binding->pspec->name, &out);
  g_value_unset (&out);
  return ok;
}

static void nmb_direct_control_binding_class_init (NmbDirectControlBindingClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->set_property = direct_set_property;
  gobject_class->get_property = direct_get_property;
  gobject_class->dispose = direct_dispose;
  NMB_CONTROL_BINDING_CLASS (klass)->sync_values = direct_sync_values;
  NMB_CONTROL_BINDING_CLASS (klass)->get_value = direct_get_value;
  g_object_class_install_property (
      gobject_class, PROP_CONTROL_SOURCE,
      g_param_spec_object ("control-source", "Control source", "The source of the values", NMB_TYPE_CONTROL_SOURCE,
                           (GParamFlags)(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (
      gobject_class, PROP_ABSOLUTE,
      g_param_spec_boolean ("absolute", "Absolute", "Use the values as they are instead of mapping 0..1 onto the range",
                            FALSE, (GParamFlags)(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));
}

static void nmb_direct_control_binding_init (NmbDirectControlBinding *) {}

static NmbControlBinding *make (NmbObject *object, const gchar *property_name, NmbControlSource *source,
                                gboolean absolute)
{
  // A property name that does not resolve still produces a binding, only one with a NULL pspec.
  // The refusal comes when it is added to the object.
  g_return_val_if_fail (NMB_IS_OBJECT (object), nullptr);
  g_return_val_if_fail (property_name != nullptr, nullptr);
  g_return_val_if_fail (source == nullptr || NMB_IS_CONTROL_SOURCE (source), nullptr);
  return NMB_CONTROL_BINDING (g_object_new (NMB_TYPE_DIRECT_CONTROL_BINDING, "name", property_name, "object", object,
                                            "control-source", source, "absolute", absolute, nullptr));
}

NmbControlBinding *nmb_direct_control_binding_new (NmbObject *object, const gchar *property_name,
                                                   NmbControlSource *source)
{
  return make (object, property_name, source, FALSE);
}

NmbControlBinding *nmb_direct_control_binding_new_absolute (NmbObject *object, const gchar *property_name,
                                                            NmbControlSource *source)
{
  return make (object, property_name, source, TRUE);
}

} // extern "C"
