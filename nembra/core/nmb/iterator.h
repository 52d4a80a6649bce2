/* NmbIterator: walks a list that another thread may change, reporting RESYNC when it did. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

typedef struct _NmbIterator NmbIterator;

typedef enum {
  NMB_ITERATOR_DONE = 0,
  NMB_ITERATOR_OK = 1,
  NMB_ITERATOR_RESYNC = 2,
  NMB_ITERATOR_ERROR = 3
} NmbIteratorResult;

typedef enum { NMB_ITERATOR_ITEM_SKIP = 0, NMB_ITERATOR_ITEM_PASS = 1, NMB_ITERATOR_ITEM_END = 2 } NmbIteratorItem;

typedef void (*NmbIteratorCopyFunction) (const NmbIterator *it, NmbIterator *copy);
typedef NmbIteratorItem (*NmbIteratorItemFunction) (NmbIterator *it, const GValue *item);
typedef NmbIteratorResult (*NmbIteratorNextFunction) (NmbIterator *it, GValue *result);
typedef void (*NmbIteratorResyncFunction) (NmbIterator *it);
typedef void (*NmbIteratorFreeFunction) (NmbIterator *it);
typedef void (*NmbIteratorForeachFunction) (const GValue *item, gpointer user_data);
typedef gboolean (*NmbIteratorFoldFunction) (const GValue *item, GValue *ret, gpointer user_data);

/* `lock` guards the iterated list and `master_cookie`; whoever changes the list increments the
 * cookie, and the next call of nmb_iterator_next answers RESYNC. */
struct _NmbIterator {
  NmbIteratorCopyFunction copy;
  NmbIteratorNextFunction next;
  NmbIteratorItemFunction item;
  NmbIteratorResyncFunction resync;
  NmbIteratorFreeFunction free;

  NmbIterator *pushed;
  GType type;
  GMutex *lock;
  guint32 cookie;
  guint32 *master_cookie;
  guint size;

  /*< private >*/
  gpointer _nmb_reserved[4];
};

/* Builds an iterator from the functions given; `size` is the size of the structure to allocate,
 * at least sizeof(NmbIterator), so implementations can keep their state after it. */
NmbIterator *nmb_iterator_new (guint size, GType type, GMutex *lock, guint32 *master_cookie,
                               NmbIteratorCopyFunction copy, NmbIteratorNextFunction next, NmbIteratorItemFunction item,
                               NmbIteratorResyncFunction resync, NmbIteratorFreeFunction free);
/* Iterates `*list` of objects (of type `type`), which `owner` keeps alive (a reference is held). */
NmbIterator *nmb_iterator_new_list (GType type, GMutex *lock, guint32 *master_cookie, GList **list, GObject *owner,
                                    NmbIteratorItemFunction item);
/* Yields `object` once. */
NmbIterator *nmb_iterator_new_single (GType type, const GValue *object);

NmbIterator *nmb_iterator_copy (const NmbIterator *it);
void nmb_iterator_free (NmbIterator *it);

NmbIteratorResult nmb_iterator_next (NmbIterator *it, GValue *elem);
void nmb_iterator_resync (NmbIterator *it);
/* Goes through `other` first, then on with `it`; `it` owns `other`. */
void nmb_iterator_push (NmbIterator *it, NmbIterator *other);

/* A new iterator over the items for which `func` returns 0; it takes `it` over. */
NmbIterator *nmb_iterator_filter (NmbIterator *it, GCompareFunc func, const GValue *user_data);
NmbIteratorResult nmb_iterator_fold (NmbIterator *it, NmbIteratorFoldFunction func, GValue *ret, gpointer user_data);
NmbIteratorResult nmb_iterator_foreach (NmbIterator *it, NmbIteratorForeachFunction func, gpointer user_data);
/* The first item for which `func(item, user_data)` returns 0, copied into `elem`. A resync
 * restarts the search. */
gboolean nmb_iterator_find_custom (NmbIterator *it, GCompareFunc func, GValue *elem, gpointer user_data);

G_END_DECLS
