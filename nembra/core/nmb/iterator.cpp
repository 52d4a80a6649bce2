/*
 * Walks lists, single values and filtered sequences behind one interface, built from callbacks
 * kept in the iterator. Each kind puts its state after a common NmbIterator header and supplies
 * its own copy, next, resync and free functions. The public functions wrap these with the shared
 * work: locking, comparing the change cookie, the per-item callback and an optional pushed
 * iterator that is exhausted first. After RESYNC a caller has to resync before it can get further
 * items, and must then expect to see earlier ones again.
 */
#include <nmb/iterator.h>
#include <nmb/mutex.h>

#include <cstring>

namespace {

// The header must be the first member, since the callbacks cast between NmbIterator and this type.
// `orig` points at the owner's list head, so a resync sees a head that has changed; the owner
// reference keeps that location alive.
struct ListIterator {
  NmbIterator iterator;
  GObject *owner;
  GList **orig;
  GList *list; /* current position */
};

void list_copy (const NmbIterator *it, NmbIterator *copy)
{
  auto *src = reinterpret_cast<const ListIterator *> (it);
  auto *dst = reinterpret_cast<ListIterator *> (copy);
  // nmb_iterator_copy has already duplicated the bytes, position included. Only the owner needs
  // work: the copy must hold a reference of its own, because list_free drops one for each
  // iterator.
  if (src->owner)
    dst->owner = G_OBJECT (g_object_ref (src->owner));
}

NmbIteratorResult list_next (NmbIterator *it, GValue *elem)
{
  auto *li = reinterpret_cast<ListIterator *> (it);
  if (!li->list)
    return NMB_ITERATOR_DONE;
  gpointer data = li->list->data;
  // Steps on before returning, so the position is the next unread node. It may go stale once the
  // lock is released; the cookie check keeps it from being used after a change.
  li->list = li->list->next;
  g_value_init (elem, it->type);
  // For objects the GValue takes a reference, so the item outlives its removal from the list.
  // Other types are passed as a bare pointer with no such hold.
  if (G_TYPE_IS_OBJECT (it->type) || G_TYPE_IS_INTERFACE (it->type))
    g_value_set_object (elem, data);
  else
    g_value_set_pointer (elem, data);
  return NMB_ITERATOR_OK;
}

void list_resync (NmbIterator *it)
{
  auto *li = reinterpret_cast<ListIterator *> (it);
  li->list = *li->orig;
}

void list_free (NmbIterator *it)
{
  auto *li = reinterpret_cast<ListIterator *> (it);
  if (li->owner)
    g_object_unref (li->owner);
}

struct SingleIterator {
  NmbIterator iterator;
  GValue value;
  gboolean done;
};

void single_copy (const NmbIterator *it, NmbIterator *copy)
{
  auto *src = reinterpret_cast<const SingleIterator *> (it);
  auto *dst = reinterpret_cast<SingleIterator *> (copy);
  // The byte copy shares its contents with the source. It is reset without unsetting, then filled
  // with a proper copy, or both iterators would release the same contents.
  dst->value = G_VALUE_INIT;
  g_value_init (&dst->value, G_VALUE_TYPE (&src->value));
  g_value_copy (&src->value, &dst->value);
}

NmbIteratorResult single_next (NmbIterator *it, GValue *elem)
{
  auto *si = reinterpret_cast<SingleIterator *> (it);
  // An iterator made without a value is finished from the start.
  if (si->done || !G_IS_VALUE (&si->value))
    return NMB_ITERATOR_DONE;
  g_value_init (elem, G_VALUE_TYPE (&si->value));
  g_value_copy (&si->value, elem);
  si->done = TRUE;
  return NMB_ITERATOR_OK;
}

void single_resync (NmbIterator *it)
{
  reinterpret_cast<SingleIterator *> (it)->done = FALSE;
}

void single_free (NmbIterator *it)
{
  auto *si = reinterpret_cast<SingleIterator *> (it);
  if (G_IS_VALUE (&si->value))
    g_value_unset (&si->value);
}

struct FilterIterator {
  NmbIterator iterator;
  NmbIterator *slave;
  GCompareFunc func;
  GValue user_data;
};

void filter_copy (const NmbIterator *it, NmbIterator *copy)
{
  auto *src = reinterpret_cast<const FilterIterator *> (it);
  auto *dst = reinterpret_cast<FilterIterator *> (copy);
  // The wrapped iterator is owned, so the copy needs a separate one; sharing it would mix up the
  // positions and free it twice.
  dst->slave = nmb_iterator_copy (src->slave);
  dst->user_data = G_VALUE_INIT;
  if (G_IS_VALUE (&src->user_data)) {
    g_value_init (&dst->user_data, G_VALUE_TYPE (&src->user_data));
    g_value_copy (&src->user_data, &dst->user_data);
  }
}

NmbIteratorResult filter_next (NmbIterator *it, GValue *elem)
{
  auto *fi = reinterpret_cast<FilterIterator *> (it);
  for (;;) {
    GValue item = G_VALUE_INIT;
    NmbIteratorResult res = nmb_iterator_next (fi->slave, &item);
    // DONE, RESYNC and ERROR pass straight through. The filter has no cookie, so changes to the
    // list are noticed by the wrapped iterator.
    if (res != NMB_ITERATOR_OK)
      return res;
    // `func` gets pointers to GValues for both arguments, not the contents, and null when no user
    // data was given. A result of 0 means keep.
    bool match = fi->func (&item, G_IS_VALUE (&fi->user_data) ? &fi->user_data : nullptr) == 0;
    if (match) {
      g_value_init (elem, G_VALUE_TYPE (&item));
      g_value_copy (&item, elem);
      g_value_unset (&item);
      return NMB_ITERATOR_OK;
    }
    g_value_unset (&item);
  }
}

void filter_resync (NmbIterator *it)
{
  nmb_iterator_resync (reinterpret_cast<FilterIterator *> (it)->slave);
}

void filter_free (NmbIterator *it)
{
  auto *fi = reinterpret_cast<FilterIterator *> (it);
  nmb_iterator_free (fi->slave);
  if (G_IS_VALUE (&fi->user_data))
    g_value_unset (&fi->user_data);
}

} // namespace

NmbIterator *nmb_iterator_new (guint size, GType type, GMutex *lock, guint32 *master_cookie,
                               NmbIteratorCopyFunction copy, NmbIteratorNextFunction next, NmbIteratorItemFunction item,
                               NmbIteratorResyncFunction resync, NmbIteratorFreeFunction free)
{
  g_return_val_if_fail (size >= sizeof (NmbIterator), nullptr);
  g_return_val_if_fail (next != nullptr && resync != nullptr && free != nullptr, nullptr);
  // Zeroed memory leaves `pushed` null and clears the state behind the header. The cookie is read
  // without taking `lock`, so the caller has to keep the list from changing while the iterator is
  // made.
  auto *it = static_cast<NmbIterator *> (g_malloc0 (size));
  it->copy = copy;
  it->next = next;
  it->item = item;
  it->resync = resync;
  it->free = free;
  it->type = type;
  it->lock = lock;
  it->master_cookie = master_cookie;
  it->cookie = master_cookie ? *master_cookie : 0;
  it->size = size;
  return it;
}

NmbIterator *nmb_iterator_new_list (GType type, GMutex *lock, guint32 *master_cookie, GList **list, GObject *owner,
                                    NmbIteratorItemFunction item)
{
  g_return_val_if_fail (list != nullptr, nullptr);
  auto *it = nmb_iterator_new (sizeof (ListIterator), type, lock, master_cookie, list_copy, list_next, item,
                               list_resync, list_free);
  auto *li = reinterpret_cast<ListIterator *> (it);
  li->owner = owner ? G_OBJECT (g_object_ref (owner)) : nullptr;
  li->orig = list;
  li->list = *list;
  return it;
}

NmbIterator *nmb_iterator_new_single (GType type, const GValue *object)
{
  auto *it = nmb_iterator_new (sizeof (SingleIterator), type, nullptr, nullptr, single_copy, single_next, nullptr,
                               single_resync, single_free);
  auto *si = reinterpret_cast<SingleIterator *> (it);
  si->value = G_VALUE_INIT;
  if (object && G_IS_VALUE (object)) {
    g_value_init (&si->value, G_VALUE_TYPE (object));
    g_value_copy (object, &si->value);
  }
  return it;
}

NmbIterator *nmb_iterator_copy (const NmbIterator *it)
{
  g_return_val_if_fail (it != nullptr, nullptr);
  auto *copy = static_cast<NmbIterator *> (g_memdup2 (it, it->size));
  // A pushed iterator belongs to the original alone. The copy keeps the cookie, so it too reports
  // changes made since the original last synchronised.
  copy->pushed = nullptr;
  if (it->copy)
    it->copy (it, copy);
  return copy;
}

void nmb_iterator_free (NmbIterator *it)
{
  if (!it)
    return;
  if (it->pushed)
    nmb_iterator_free (it->pushed);
  it->free (it);
  g_free (it);
}

NmbIteratorResult nmb_iterator_next (NmbIterator *it, GValue *elem)
{
  g_return_val_if_fail (it != nullptr && elem != nullptr, NMB_ITERATOR_ERROR);
  // `elem` must be an uninitialised GValue, because the next functions call g_value_init on it.
  // Callers unset it between items.
  g_return_val_if_fail (!G_IS_VALUE (elem), NMB_ITERATOR_ERROR);

  for (;;) {
    // Pushed items skip this iterator's `item` callback, and the recursive call is made before
    // taking this lock. Only DONE removes the pushed iterator; other results are returned and
    // leave it in place.
    if (it->pushed) {
      NmbIteratorResult res = nmb_iterator_next (it->pushed, elem);
      if (res != NMB_ITERATOR_DONE)
        return res;
      nmb_iterator_free (it->pushed);
      it->pushed = nullptr;
    }
    if (it->lock)
      _nmb_mutex_lock (it->lock);
    NmbIteratorResult res;
    // If the cookie was 4 and a change made the master 5, each call answers RESYNC until
    // nmb_iterator_resync stores 5. The position is not touched, as its node may be gone.
    if (it->master_cookie && it->cookie != *it->master_cookie) {
      res = NMB_ITERATOR_RESYNC;
    } else {
      res = it->next (it, elem);
      if (res == NMB_ITERATOR_OK && it->item) {
        // The callback runs with the lock held, so it must not wait for that lock. It may push
        // another iterator and return SKIP: the loop then starts over and goes through the pushed
        // one.
        switch (it->item (it, elem)) {
          case NMB_ITERATOR_ITEM_SKIP:
            g_value_unset (elem);
            if (it->lock)
              _nmb_mutex_unlock (it->lock);
            continue;
          case NMB_ITERATOR_ITEM_END:
            g_value_unset (elem);
            res = NMB_ITERATOR_DONE;
            break;
          case NMB_ITERATOR_ITEM_PASS:
            break;
        }
      }
    }
    if (it->lock)
      _nmb_mutex_unlock (it->lock);
    return res;
  }
}

void nmb_iterator_resync (NmbIterator *it)
{
  g_return_if_fail (it != nullptr);
  if (it->pushed) {
    nmb_iterator_free (it->pushed);
    it->pushed = nullptr;
  }
  if (it->lock)
    _nmb_mutex_lock (it->lock);
  // Position and cookie are renewed under the same lock, so they describe the same state of the
  // list. Were the cookie read later, a change in between would go unnoticed.
  it->resync (it);
  if (it->master_cookie)
    it->cookie = *it->master_cookie;
  if (it->lock)
    _nmb_mutex_unlock (it->lock);
}

void nmb_iterator_push (NmbIterator *it, NmbIterator *other)
{
  g_return_if_fail (it != nullptr && other != nullptr);
  // There is one slot, not a stack: pushing again frees the earlier iterator, even if it is only
  // partly read.
  if (it->pushed)
    nmb_iterator_free (it->pushed);
  it->pushed = other;
}

NmbIterator *nmb_iterator_filter (NmbIterator *it, GCompareFunc func, const GValue *user_data)
{
  g_return_val_if_fail (it != nullptr && func != nullptr, nullptr);
  auto *res = nmb_iterator_new (sizeof (FilterIterator), it->type, nullptr, nullptr, filter_copy, filter_next, nullptr,
                                filter_resync, filter_free);
  auto *fi = reinterpret_cast<FilterIterator *> (res);
  // Ownership passes here, so the caller must no longer free `it`; filter_free does that. The
  // filter itself needs no lock, as the wrapped iterator takes its own.
  fi->slave = it;
  fi->func = func;
  fi->user_data = G_VALUE_INIT;
  if (user_data && G_IS_VALUE (user_data)) {
    g_value_init (&fi->user_data, G_VALUE_TYPE (user_data));
    g_value_copy (user_data, &fi->user_data);
  }
  return res;
}

NmbIteratorResult nmb_iterator_fold (NmbIterator *it, NmbIteratorFoldFunction func, GValue *ret, gpointer user_data)
{
  g_return_val_if_fail (it != nullptr && func != nullptr, NMB_ITERATOR_ERROR);
  for (;;) {
    GValue item = G_VALUE_INIT;
    NmbIteratorResult res = nmb_iterator_next (it, &item);
    // DONE means that the items ran out, OK that `func` stopped the walk. RESYNC goes to the
    // caller, since `ret` may already hold a partial result that has to be reset first.
    if (res != NMB_ITERATOR_OK)
      return res;
    gboolean go_on = func (&item, ret, user_data);
    g_value_unset (&item);
    if (!go_on)
      return NMB_ITERATOR_OK;
  }
}

NmbIteratorResult nmb_iterator_foreach (NmbIterator *it, NmbIteratorForeachFunction func, gpointer user_data)
{
  g_return_val_if_fail (it != nullptr && func != nullptr, NMB_ITERATOR_ERROR);
  for (;;) {
    GValue item = G_VALUE_INIT;
    NmbIteratorResult res = nmb_iterator_next (it, &item);
    // OK is never returned: a full walk ends with DONE. After RESYNC, a caller that resyncs and
    // tries again will have `func` see earlier items twice.
    if (res != NMB_ITERATOR_OK)
      return res;
    func (&item, user_data);
    g_value_unset (&item);
  }
}

gboolean nmb_iterator_find_custom (NmbIterator *it, GCompareFunc func, GValue *elem, gpointer user_data)
{
  g_return_val_if_fail (it != nullptr && func != nullptr && elem != nullptr, FALSE);
  for (;;) {
    GValue item = G_VALUE_INIT;
    NmbIteratorResult res = nmb_iterator_next (it, &item);
    if (res == NMB_ITERATOR_RESYNC) {
      nmb_iterator_resync (it);
      continue;
    }
    if (res != NMB_ITERATOR_OK)
      return FALSE;
    // Unlike in a filter, `user_data` reaches `func` as given, not wrapped in a GValue. `elem`
    // must be uninitialised and is written only on a match.
    if (func (&item, user_data) == 0) {
      g_value_init (elem, G_VALUE_TYPE (&item));
      g_value_copy (&item, elem);
      g_value_unset (&item);
      return TRUE;
    }
    g_value_unset (&item);
  }
}
