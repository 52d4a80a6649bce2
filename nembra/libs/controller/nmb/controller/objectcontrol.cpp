/*
 * Keeps a list of control bindings on an object and drives them together. The list hangs on the
 * object as qdata, is created by the first successful add and is guarded by the object's lock.
 * Operations that call into bindings first copy references out under that lock and then work
 * without it, so setters may use the object freely. Each property has at most one binding in the
 * list, and every listed binding has a resolved pspec.
 */
#include <nmb/controller/objectcontrol.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The list holds one strong reference per entry. last_sync is the time given to the previous sync,
// NMB_CLOCK_TIME_NONE before the first.
struct Bindings {
  std::vector<NmbControlBinding *> list; /* owned */
  NmbClockTime last_sync = NMB_CLOCK_TIME_NONE;
  ~Bindings ()
  {
    for (NmbControlBinding *b : list)
      g_object_unref (b);
  }
};

GQuark bindings_quark ()
{
  static GQuark q = g_quark_from_static_string ("nmb-control-bindings");
  return q;
}

/* Call with the object lock held. */
Bindings *bindings_of (NmbObject *object, bool create)
{
  auto *b = static_cast<Bindings *> (g_object_get_qdata (G_OBJECT (object), bindings_quark ()));
  if (!b && create) {
    b = new Bindings ();
    // The destroy function runs when the object is finalized, which releases the bindings along
    // with it.
    g_object_set_qdata_full (G_OBJECT (object), bindings_quark (), b,
                             [] (gpointer p) { delete static_cast<Bindings *> (p); });
  }
  return b;
}

/* References to the bindings, taken under the lock so that setters run without it. */
std::vector<nmb::ObjRef<NmbControlBinding>> snapshot (NmbObject *object, NmbClockTime *last_sync, NmbClockTime now)
{
  std::vector<nmb::ObjRef<NmbControlBinding>> out;
  nmb::ObjectLock lock (object);
  Bindings *b = bindings_of (object, false);
  if (!b)
    return out;
  for (NmbControlBinding *binding : b->list)
    out.push_back (nmb::ObjRef<NmbControlBinding>::ref (binding));
  // Reading the old time and storing the new one under a single lock gives each sync its
  // predecessor's time: syncs at 100 and then 200 receive NONE and then 100. Callers that only
  // look pass nullptr and leave the time alone.
  if (last_sync) {
    *last_sync = b->last_sync;
    b->last_sync = now;
  }
  return out;
}

} // namespace

extern "C" {

gboolean nmb_object_add_control_binding (NmbObject *object, NmbControlBinding *binding)
{
  g_return_val_if_fail (NMB_IS_OBJECT (object), FALSE);
  g_return_val_if_fail (NMB_IS_CONTROL_BINDING (binding), FALSE);
  // Sinking first means that a refused binding, if nobody else holds it, is freed on return. A
  // caller who wants to keep using it needs a reference of its own.
  nmb::ObjRef<NmbControlBinding> owned (static_cast<NmbControlBinding *> (g_object_ref_sink (binding)));
  nmb::ObjRef<NmbObject> bound (nmb_control_binding_get_object (binding));
  // The pspec test keeps unresolved bindings out of the list, where lookups read pspec->name
  // without checking.
  if (bound.get () != object || !binding->pspec)
    return FALSE;
  NmbControlBinding *replaced = nullptr;
  {
    nmb::ObjectLock lock (object);
    Bindings *b = bindings_of (object, true);
    for (NmbControlBinding *&slot : b->list) {
      // Adding the same binding again succeeds without change: owned drops the extra reference,
      // and the list keeps the one it has.
      if (slot == binding)
        return TRUE;
      // A new binding for the same property takes over the old one's slot, so the order in which
      // properties are synced stays the same.
      if (slot->pspec == binding->pspec) {
        replaced = slot;
        slot = owned.release ();
        break;
      }
    }
    if (!replaced)
      b->list.push_back (owned.release ());
  }
  // Released outside the lock, because a last unref runs the binding's dispose and finalize code.
  if (replaced)
    g_object_unref (replaced);
  return TRUE;
}

NmbControlBinding *nmb_object_get_control_binding (NmbObject *object, const gchar *property_name)
{
  g_return_val_if_fail (NMB_IS_OBJECT (object), nullptr);
  g_return_val_if_fail (property_name != nullptr, nullptr);
  nmb::ObjectLock lock (object);
  Bindings *b = bindings_of (object, false);
  if (!b)
    return nullptr;
  for (NmbControlBinding *binding : b->list)
    if (std::strcmp (binding->pspec->name, property_name) == 0)
      return static_cast<NmbControlBinding *> (g_object_ref (binding));
  return nullptr;
}

gboolean nmb_object_remove_control_binding (NmbObject *object, NmbControlBinding *binding)
{
  g_return_val_if_fail (NMB_IS_OBJECT (object), FALSE);
  g_return_val_if_fail (NMB_IS_CONTROL_BINDING (binding), FALSE);
  {
    nmb::ObjectLock lock (object);
    Bindings *b = bindings_of (object, false);
    if (!b)
      return FALSE;
    auto it = std::find (b->list.begin (), b->list.end (), binding);
    if (it == b->list.end ())
      return FALSE;
    b->list.erase (it);
  }
  // This drops the list's reference, which may be the last one, so the binding is not touched
  // afterwards.
  g_object_unref (binding);
  return TRUE;
}

gboolean nmb_object_has_active_control_bindings (NmbObject *object)
{
  g_return_val_if_fail (NMB_IS_OBJECT (object), FALSE);
  // An object without bindings gives an empty snapshot and so FALSE.
  for (auto &binding : snapshot (object, nullptr, NMB_CLOCK_TIME_NONE))
    if (!nmb_control_binding_is_disabled (binding.get ()))
      return TRUE;
  return FALSE;
}

gboolean nmb_object_sync_values (NmbObject *object, NmbClockTime timestamp)
{
  g_return_val_if_fail (NMB_IS_OBJECT (object), FALSE);
  if (!NMB_CLOCK_TIME_IS_VALID (timestamp))
    return FALSE;
  NmbClockTime last_sync = NMB_CLOCK_TIME_NONE;
  auto bindings = snapshot (object, &last_sync, timestamp);
  gboolean all = TRUE;
  // A failure does not stop the loop: the remaining bindings are still synced, and the result is
  // FALSE if one or more failed. With no bindings the result is TRUE.
  for (auto &binding : bindings)
    if (!nmb_control_binding_sync_values (binding.get (), object, timestamp, last_sync))
      all = FALSE;
  return all;
}

GValue *nmb_object_get_value (NmbObject *object, const gchar *property_name, NmbClockTime timestamp)
{
  // The reference from the lookup is held until the value has been computed. A property without a
  // binding gives NULL, not its current value.
  nmb::ObjRef<NmbControlBinding> binding (nmb_object_get_control_binding (object, property_name));
  return binding ? nmb_control_binding_get_value (binding.get (), timestamp) : nullptr;
}

} // extern "C"
