/*
 * Wraps an int payload in a small reference-counted type and uses it to check counting, copy on
 * write, slot handling, attached data, the dispose hook and use as a boxed GValue. Each object
 * starts with one reference, and the last unref runs the dispose hook, if there is one, and then
 * the free function. That function adds to a shared counter that is not reset between tests, so
 * tests compare it with a reading taken beforehand.
 */
#include <nmb/miniobject.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

/* A minimal mini object with a payload, counting frees so tests see the lifetime. */
struct Thing {
  // This must stay the first member, because the casts between Thing and NmbMiniObject rely on
  // both having the same address.
  NmbMiniObject mini;
  int payload;
};

std::atomic<int> things_freed{0};

// Declared early because thing_new passes it on, while its body in turn calls thing_new.
NmbMiniObject *thing_copy (const NmbMiniObject *obj);
void thing_free (NmbMiniObject *obj)
{
  things_freed++;
  // Pairs with the new in thing_new.
  delete reinterpret_cast<Thing *> (obj);
}

GType thing_get_type ();
NMB_DEFINE_MINI_OBJECT_TYPE (NmbTestThing, thing)

Thing *thing_new (int payload)
{
  auto *t = new Thing;
  // The null argument is the dispose hook, which one test installs afterwards.
  nmb_mini_object_init (&t->mini, 0, thing_get_type (), thing_copy, nullptr, thing_free);
  t->payload = payload;
  return t;
}

// The copy is a new object with a count of 1, so it is writable at once whatever the count of its
// source.
NmbMiniObject *thing_copy (const NmbMiniObject *obj)
{
  return &thing_new (reinterpret_cast<const Thing *> (obj)->payload)->mini;
}

/* A dispose hook that keeps the object alive once, as a pool would. */
int resurrections = 0;
// Returning FALSE calls off the free, so the hook must have taken a reference first. The first
// call does that, and later calls return TRUE and let the object go.
gboolean resurrect_once (NmbMiniObject *obj)
{
  if (resurrections++ == 0) {
    nmb_mini_object_ref (obj);
    return FALSE;
  }
  return TRUE;
}

} // namespace

TEST (MiniObject, RefUnrefFreesOnLastReference)
{
  int before = things_freed;
  Thing *t = thing_new (1);
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (t), 1);
  nmb_mini_object_ref (&t->mini);
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (t), 2);
  nmb_mini_object_unref (&t->mini);
  EXPECT_EQ (things_freed, before);
  nmb_mini_object_unref (&t->mini);
  EXPECT_EQ (things_freed, before + 1);
}

TEST (MiniObject, MakeWritableCopiesOnlyWhenShared)
{
  Thing *t = thing_new (7);
  EXPECT_TRUE (nmb_mini_object_is_writable (&t->mini));
  EXPECT_EQ (nmb_mini_object_make_writable (&t->mini), &t->mini);

  nmb_mini_object_ref (&t->mini);
  EXPECT_FALSE (nmb_mini_object_is_writable (&t->mini));
  // The count is 2, so a copy is returned and one reference to the old object is used up.
  NmbMiniObject *w = nmb_mini_object_make_writable (&t->mini);
  ASSERT_NE (w, &t->mini);
  EXPECT_EQ (reinterpret_cast<Thing *> (w)->payload, 7);
  EXPECT_TRUE (nmb_mini_object_is_writable (w));
  /* The original lost the reference make_writable consumed. */
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (t), 1);
  nmb_mini_object_unref (w);
  nmb_mini_object_unref (&t->mini);
}

TEST (MiniObject, ReadOnlyLockMakesItUnwritable)
{
  Thing *t = thing_new (1);
  // The lock flag forbids writing even though the count is 1.
  NMB_MINI_OBJECT_FLAG_SET (t, NMB_MINI_OBJECT_FLAG_LOCK_READONLY);
  EXPECT_FALSE (nmb_mini_object_is_writable (&t->mini));
  nmb_mini_object_unref (&t->mini);
}

TEST (MiniObject, ReplaceTakeSteal)
{
  Thing *a = thing_new (1), *b = thing_new (2);
  NmbMiniObject *slot = nullptr;
  EXPECT_TRUE (nmb_mini_object_replace (&slot, &a->mini));
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (a), 2);
  // Storing the same object again reports no change and adds no reference, so the count stays at
  // 2.
  EXPECT_FALSE (nmb_mini_object_replace (&slot, &a->mini));
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (a), 2);

  /* take hands over the caller's reference and drops the old one */
  EXPECT_TRUE (nmb_mini_object_take (&slot, &b->mini));
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (a), 1);
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (b), 1);

  // Stealing empties the slot without touching the count, so the unref below frees the object.
  NmbMiniObject *stolen = nmb_mini_object_steal (&slot);
  EXPECT_EQ (stolen, &b->mini);
  EXPECT_EQ (slot, nullptr);
  nmb_mini_object_unref (stolen);
  nmb_mini_object_unref (&a->mini);
}

TEST (MiniObject, QdataIsDestroyedOnReplaceAndFree)
{
  // Static, so that the lambda needs no capture and can be passed as a plain function pointer. It
  // is reset in case the test runs more than once.
  static int destroyed;
  destroyed = 0;
  auto destroy = [] (gpointer) { destroyed++; };
  GQuark q = g_quark_from_static_string ("test-qdata");
  Thing *t = thing_new (1);
  nmb_mini_object_set_qdata (&t->mini, q, GINT_TO_POINTER (1), destroy);
  EXPECT_EQ (nmb_mini_object_get_qdata (&t->mini, q), GINT_TO_POINTER (1));
  nmb_mini_object_set_qdata (&t->mini, q, GINT_TO_POINTER (2), destroy);
  EXPECT_EQ (destroyed, 1);
  // Stealing hands the data back without calling its destroy function, so the counter stays at 1.
  EXPECT_EQ (nmb_mini_object_steal_qdata (&t->mini, q), GINT_TO_POINTER (2));
  EXPECT_EQ (destroyed, 1);
  EXPECT_EQ (nmb_mini_object_get_qdata (&t->mini, q), nullptr);
  nmb_mini_object_set_qdata (&t->mini, q, GINT_TO_POINTER (3), destroy);
  nmb_mini_object_unref (&t->mini);
  EXPECT_EQ (destroyed, 2);
}

TEST (MiniObject, DisposeMayKeepTheObjectAlive)
{
  resurrections = 0;
  int before = things_freed;
  Thing *t = thing_new (1);
  t->mini.dispose = resurrect_once;
  nmb_mini_object_unref (&t->mini);
  EXPECT_EQ (things_freed, before);
  // The last unref ran the hook, whose own reference leaves the count at 1.
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (t), 1);
  nmb_mini_object_unref (&t->mini);
  EXPECT_EQ (things_freed, before + 1);
}

TEST (MiniObject, BoxedTypeCopiesByReference)
{
  Thing *t = thing_new (5);
  GValue v = G_VALUE_INIT;
  g_value_init (&v, thing_get_type ());
  EXPECT_STREQ (g_type_name (thing_get_type ()), "NmbTestThing");
  // Setting the value takes a reference to the same object, 1 to 2, and unsetting it gives that
  // back.
  g_value_set_boxed (&v, t);
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (t), 2);
  g_value_unset (&v);
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (t), 1);
  nmb_mini_object_unref (&t->mini);
}

TEST (MiniObject, ConcurrentRefUnrefKeepsCountExact)
{
  Thing *t = thing_new (1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back ([t] {
      // Each round adds one reference and drops one. The test's own reference keeps the count
      // above zero throughout, so no thread can free the object.
      for (int j = 0; j < 10000; j++) {
        nmb_mini_object_ref (&t->mini);
        nmb_mini_object_unref (&t->mini);
      }
    });
  // The count is final only after all four threads have ended.
  for (auto &th : threads)
    th.join ();
  EXPECT_EQ (NMB_MINI_OBJECT_REFCOUNT_VALUE (t), 1);
  nmb_mini_object_unref (&t->mini);
}
