/*
 * Keeps an ordered list of buffers as a reference-counted mini object, with the vector in a
 * private C++ struct that is reached by casting the public pointer. The list owns one reference
 * per stored buffer: insert takes the caller's, removal and the free hook release it, and the
 * getters only lend it. Functions that change the list check that it is writable first, and the
 * copy hook handed to the mini object makes a shallow copy.
 */
#include <nmb/bufferlist.h>

#include <vector>

namespace {

// mini_object has to stay the first member: the casts between NmbMiniObject, NmbBufferList and
// this struct rely on all three sharing one address.
struct ListImpl {
  NmbBufferList *self () { return reinterpret_cast<NmbBufferList *> (this); }
  NmbMiniObject mini_object;
  std::vector<NmbBuffer *> buffers;
};

ListImpl *impl (NmbBufferList *l)
{
  return reinterpret_cast<ListImpl *> (l);
}

void list_free (NmbMiniObject *obj)
{
  auto *li = reinterpret_cast<ListImpl *> (obj);
  // The vector holds raw pointers, so deleting it releases no buffer; each reference is given back
  // here first.
  for (NmbBuffer *b : li->buffers)
    nmb_buffer_unref (b);
  delete li;
}

NmbMiniObject *list_mini_copy (const NmbMiniObject *obj)
{
  return NMB_MINI_OBJECT_CAST (nmb_buffer_list_copy (reinterpret_cast<const NmbBufferList *> (obj)));
}

bool writable (NmbBufferList *l)
{
  return nmb_mini_object_is_writable (NMB_MINI_OBJECT_CAST (l));
}

} // namespace

struct _NmbBufferList {
  NmbMiniObject mini_object;
};

NMB_DEFINE_MINI_OBJECT_TYPE (NmbBufferList, nmb_buffer_list)

extern "C" {

NmbBufferList *nmb_buffer_list_new_sized (guint size)
{
  auto *li = new ListImpl ();
  // Only capacity is set aside: the length starts at 0 and the list can grow past size.
  li->buffers.reserve (size);
  nmb_mini_object_init (&li->mini_object, 0, NMB_TYPE_BUFFER_LIST, list_mini_copy, nullptr, list_free);
  return li->self ();
}

NmbBufferList *nmb_buffer_list_new (void)
{
  return nmb_buffer_list_new_sized (8);
}

guint nmb_buffer_list_length (NmbBufferList *list)
{
  g_return_val_if_fail (list != nullptr, 0);
  return (guint)impl (list)->buffers.size ();
}

NmbBuffer *nmb_buffer_list_get (NmbBufferList *list, guint idx)
{
  g_return_val_if_fail (list != nullptr, nullptr);
  auto &v = impl (list)->buffers;
  return idx < v.size () ? v[idx] : nullptr;
}

NmbBuffer *nmb_buffer_list_get_writable (NmbBufferList *list, guint idx)
{
  g_return_val_if_fail (list != nullptr && writable (list), nullptr);
  auto &v = impl (list)->buffers;
  if (idx >= v.size ())
    return nullptr;
  // The call may return a different buffer, so the result has to go back into the slot.
  v[idx] = nmb_buffer_make_writable (v[idx]);
  return v[idx];
}

void nmb_buffer_list_insert (NmbBufferList *list, gint idx, NmbBuffer *buffer)
{
  g_return_if_fail (list != nullptr && buffer != nullptr);
  // The buffer's reference already belongs to this function, so a refused insert still has to
  // release it.
  if (!writable (list)) {
    g_critical ("nmb_buffer_list_insert: list %p is not writable", (void *)list);
    nmb_buffer_unref (buffer);
    return;
  }
  auto &v = impl (list)->buffers;
  // With 3 buffers, idx 1 inserts before the second one, while -1, 3 or 9 append.
  if (idx < 0 || (gsize)idx >= v.size ())
    v.push_back (buffer);
  else
    v.insert (v.begin () + idx, buffer);
}

void nmb_buffer_list_remove (NmbBufferList *list, guint idx, guint length)
{
  g_return_if_fail (list != nullptr && writable (list));
  auto &v = impl (list)->buffers;
  // Testing idx first keeps the subtraction from wrapping, and no sum is formed that could
  // overflow. With 5 buffers and idx 3, length may be at most 2.
  g_return_if_fail (idx <= v.size () && length <= v.size () - idx);
  for (guint i = idx; i < idx + length; i++)
    nmb_buffer_unref (v[i]);
  v.erase (v.begin () + idx, v.begin () + idx + length);
}

gboolean nmb_buffer_list_foreach (NmbBufferList *list, NmbBufferListFunc func, gpointer user_data)
{
  g_return_val_if_fail (list != nullptr && func != nullptr, FALSE);
  auto &v = impl (list)->buffers;
  const bool can_change = writable (list);
  guint idx = 0;
  // i moves on only when the slot keeps a buffer. Removing A from A, B, C puts B in slot 0, so i
  // stays 0 and B is visited next.
  for (gsize i = 0; i < v.size ();) {
    NmbBuffer *buf = v[i];
    NmbBuffer *seen = buf;
    gboolean go_on = func (&buf, idx++, user_data);
    if (buf != seen) {
      if (!can_change) {
        g_critical ("nmb_buffer_list_foreach: cannot change a read-only list");
      } else if (buf == nullptr) {
        /* The callback took over (or dropped) the reference of the removed buffer. */
        v.erase (v.begin () + (gssize)i);
        if (!go_on)
          return FALSE;
        continue;
      } else {
        // The slot takes over the reference of the new buffer; the old one is not released here,
        // that is left to the callback.
        v[i] = buf;
      }
    }
    if (!go_on)
      return FALSE;
    i++;
  }
  return TRUE;
}

NmbBufferList *nmb_buffer_list_copy (const NmbBufferList *list)
{
  g_return_val_if_fail (list != nullptr, nullptr);
  auto &src = impl (const_cast<NmbBufferList *> (list))->buffers;
  NmbBufferList *copy = nmb_buffer_list_new_sized ((guint)src.size ());
  for (NmbBuffer *b : src)
    impl (copy)->buffers.push_back (nmb_buffer_ref (b));
  return copy;
}

NmbBufferList *nmb_buffer_list_copy_deep (const NmbBufferList *list)
{
  g_return_val_if_fail (list != nullptr, nullptr);
  auto &src = impl (const_cast<NmbBufferList *> (list))->buffers;
  NmbBufferList *copy = nmb_buffer_list_new_sized ((guint)src.size ());
  for (NmbBuffer *b : src) {
    // A buffer that fails to copy is skipped, so the result can be shorter than the source.
    if (NmbBuffer *c = nmb_buffer_copy_deep (b))
      impl (copy)->buffers.push_back (c);
  }
  return copy;
}

gsize nmb_buffer_list_calculate_size (NmbBufferList *list)
{
  g_return_val_if_fail (list != nullptr, 0);
  gsize total = 0;
  for (NmbBuffer *b : impl (list)->buffers)
    total += nmb_buffer_get_size (b);
  return total;
}

} // extern "C"
