/*
 * Gives C structs that begin with an NmbMiniObject header reference counting, copy-on-write,
 * atomic pointer slots and keyed qdata. An object starts with one reference; dropping the last one
 * runs dispose, then the qdata notifies, then free. Counts and slots rely on atomics alone, while
 * the qdata lists share one global lock.
 */
#include <nmb/miniobject.h>

#include <mutex>
#include <vector>

namespace {

struct QData {
  GQuark quark;
  gpointer data;
  GDestroyNotify destroy;
};

/* Qdata is rare and small: one global lock keeps the mini object header small and the code
 * simple. Destroy notifies always run outside the lock, since they may unref other objects. */
std::mutex qdata_lock;

using QDataList = std::vector<QData>;

// Call with qdata_lock held.
QDataList *qdata_of (NmbMiniObject *obj)
{
  return static_cast<QDataList *> (obj->priv_qdata);
}

/* Called once the last reference is gone: nobody can set qdata any more, and the count's atomic
 * decrement orders what was set before it, so an object without qdata (nearly every buffer)
 * needs no look under the global lock. */
void free_qdata (NmbMiniObject *obj)
{
  if (!obj->priv_qdata)
    return;
  QDataList *list;
  {
    std::lock_guard<std::mutex> g (qdata_lock);
    list = qdata_of (obj);
    obj->priv_qdata = nullptr;
  }
  if (!list)
    return;
  // The list is already detached and the lock released, so a notify that reads this object's qdata
  // finds none and does not deadlock.
  for (auto &q : *list)
    if (q.destroy)
      q.destroy (q.data);
  delete list;
}

} // namespace

extern "C" {

// These are plain writes, so call this before another thread can see the object.
void nmb_mini_object_init (NmbMiniObject *mini_object, guint flags, GType type, NmbMiniObjectCopyFunction copy_func,
                           NmbMiniObjectDisposeFunction dispose_func, NmbMiniObjectFreeFunction free_func)
{
  g_return_if_fail (mini_object != NULL);
  mini_object->type = type;
  mini_object->refcount = 1;
  mini_object->lockstate = 0;
  mini_object->flags = flags;
  mini_object->copy = copy_func;
  mini_object->dispose = dispose_func;
  mini_object->free = free_func;
  mini_object->priv_qdata = nullptr;
  mini_object->_nmb_reserved[0] = mini_object->_nmb_reserved[1] = nullptr;
}

NmbMiniObject *nmb_mini_object_ref (NmbMiniObject *mini_object)
{
  g_return_val_if_fail (mini_object != NULL, NULL);
  g_atomic_int_inc (&mini_object->refcount);
  return mini_object;
}

void nmb_mini_object_unref (NmbMiniObject *mini_object)
{
  g_return_if_fail (mini_object != NULL);
  g_return_if_fail (g_atomic_int_get (&mini_object->refcount) > 0);
  // Only the thread that takes the count from 1 to 0 goes on to the teardown; going from 2 to 1
  // returns here.
  if (!g_atomic_int_dec_and_test (&mini_object->refcount))
    return;
  /* A dispose hook may resurrect the object (e.g. return a buffer to its pool). */
  if (mini_object->dispose && !mini_object->dispose (mini_object))
    return;
  // Not reached when dispose keeps the object, so its qdata survive. Must come before free, which
  // may release the header holding the list pointer.
  free_qdata (mini_object);
  if (mini_object->free)
    mini_object->free (mini_object);
}

NmbMiniObject *nmb_mini_object_copy (const NmbMiniObject *mini_object)
{
  g_return_val_if_fail (mini_object != NULL, NULL);
  g_return_val_if_fail (mini_object->copy != NULL, NULL);
  return mini_object->copy (mini_object);
}

gboolean nmb_mini_object_is_writable (const NmbMiniObject *mini_object)
{
  g_return_val_if_fail (mini_object != NULL, FALSE);
  if (mini_object->flags & NMB_MINI_OBJECT_FLAG_LOCK_READONLY)
    return FALSE;
  return g_atomic_int_get (&mini_object->refcount) == 1;
}

NmbMiniObject *nmb_mini_object_make_writable (NmbMiniObject *mini_object)
{
  g_return_val_if_fail (mini_object != NULL, NULL);
  if (nmb_mini_object_is_writable (mini_object))
    return mini_object;
  // With a count of 2, the original falls to 1 and the caller's reference is exchanged for the
  // copy. Copying comes first because the unref may free the original if the other holder has let
  // go meanwhile.
  NmbMiniObject *copy = nmb_mini_object_copy (mini_object);
  nmb_mini_object_unref (mini_object);
  return copy;
}

gboolean nmb_mini_object_replace (NmbMiniObject **olddata, NmbMiniObject *newdata)
{
  g_return_val_if_fail (olddata != NULL, FALSE);
  NmbMiniObject *old = static_cast<NmbMiniObject *> (g_atomic_pointer_get (olddata));
  if (old == newdata)
    return FALSE;
  // Referenced before the swap: once it is in the slot, another thread may steal and drop it.
  if (newdata)
    nmb_mini_object_ref (newdata);
  // A failed exchange means the slot changed; reloading makes sure that the reference dropped
  // below is that of the pointer really displaced.
  while (!g_atomic_pointer_compare_and_exchange (olddata, old, newdata))
    old = static_cast<NmbMiniObject *> (g_atomic_pointer_get (olddata));
  if (old)
    nmb_mini_object_unref (old);
  // The reload may have found newdata already there; then the extra reference was dropped again
  // and the result is FALSE.
  return old != newdata;
}

gboolean nmb_mini_object_take (NmbMiniObject **olddata, NmbMiniObject *newdata)
{
  g_return_val_if_fail (olddata != NULL, FALSE);
  NmbMiniObject *old = static_cast<NmbMiniObject *> (g_atomic_pointer_get (olddata));
  if (old == newdata) {
    /* The caller's reference is handed over even when nothing changes. */
    if (newdata)
      nmb_mini_object_unref (newdata);
    return FALSE;
  }
  // No reference is added: the caller's own moves into the slot.
  while (!g_atomic_pointer_compare_and_exchange (olddata, old, newdata))
    old = static_cast<NmbMiniObject *> (g_atomic_pointer_get (olddata));
  if (old)
    nmb_mini_object_unref (old);
  return old != newdata;
}

NmbMiniObject *nmb_mini_object_steal (NmbMiniObject **olddata)
{
  g_return_val_if_fail (olddata != NULL, NULL);
  NmbMiniObject *old;
  // The slot's reference passes to the caller with the count unchanged; an empty slot ends the
  // loop without an exchange.
  do {
    old = static_cast<NmbMiniObject *> (g_atomic_pointer_get (olddata));
  } while (old && !g_atomic_pointer_compare_and_exchange (olddata, old, NULL));
  return old;
}

// NULL data removes the entry, and the destroy passed with it is ignored.
void nmb_mini_object_set_qdata (NmbMiniObject *object, GQuark quark, gpointer data, GDestroyNotify destroy)
{
  g_return_if_fail (object != NULL);
  g_return_if_fail (quark > 0);
  QData old{0, nullptr, nullptr};
  {
    std::lock_guard<std::mutex> g (qdata_lock);
    QDataList *list = qdata_of (object);
    // Removing from an object without qdata creates no list, which keeps the early exit in
    // free_qdata. A list once made stays until then, even when emptied.
    if (!list && data) {
      list = new QDataList;
      object->priv_qdata = list;
    }
    if (list) {
      auto it = list->begin ();
      for (; it != list->end (); ++it)
        if (it->quark == quark)
          break;
      if (it != list->end ()) {
        old = *it;
        if (data)
          *it = QData{quark, data, destroy};
        else
          list->erase (it);
      } else if (data) {
        list->push_back (QData{quark, data, destroy});
      }
    }
  }
  if (old.destroy)
    old.destroy (old.data);
}

gpointer nmb_mini_object_get_qdata (NmbMiniObject *object, GQuark quark)
{
  g_return_val_if_fail (object != NULL, NULL);
  // Covers the lookup only; the caller must see to it that the entry is not replaced while it uses
  // the data.
  std::lock_guard<std::mutex> g (qdata_lock);
  if (QDataList *list = qdata_of (object))
    for (auto &q : *list)
      if (q.quark == quark)
        return q.data;
  return nullptr;
}

gpointer nmb_mini_object_steal_qdata (NmbMiniObject *object, GQuark quark)
{
  g_return_val_if_fail (object != NULL, NULL);
  std::lock_guard<std::mutex> g (qdata_lock);
  if (QDataList *list = qdata_of (object))
    for (auto it = list->begin (); it != list->end (); ++it)
      if (it->quark == quark) {
        // Read before erase invalidates the iterator. The entry's destroy is not called, as the
        // data now belongs to the caller.
        gpointer data = it->data;
        list->erase (it);
        return data;
      }
  return nullptr;
}

// A boxed copy is one more reference to the same object; NULL passes through quietly, where
// nmb_mini_object_ref would log a critical.
gpointer nmb_mini_object_boxed_ref (gpointer object)
{
  return object ? nmb_mini_object_ref (static_cast<NmbMiniObject *> (object)) : nullptr;
}

void nmb_mini_object_boxed_unref (gpointer object)
{
  if (object)
    nmb_mini_object_unref (static_cast<NmbMiniObject *> (object));
}

} // extern "C"
