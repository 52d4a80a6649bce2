/* Walks a framework iterator of objects for the monitors: a resync starts over from the first
 * item (so an item may be visited twice), the end or an error stops the walk. */
#pragma once

#include <glib-object.h>
#include <nmb/iterator.h>

namespace nmb::validate {

template <typename Visit>
void for_each_iterated (NmbIterator *it, Visit &&visit)
{
  if (!it)
    return;
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (nmb_iterator_next (it, &item)) {
      case NMB_ITERATOR_OK:
        visit (g_value_get_object (&item));
        g_value_unset (&item);
        break;
      case NMB_ITERATOR_RESYNC:
        nmb_iterator_resync (it);
        break;
      default:
        done = true;
        break;
    }
  }
  if (G_IS_VALUE (&item))
    g_value_unset (&item);
  nmb_iterator_free (it);
}

} // namespace nmb::validate
