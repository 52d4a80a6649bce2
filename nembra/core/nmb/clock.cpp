/*
 * Turns an implementation's raw internal time into clock time through a linear calibration, and
 * manages the refcounted entries used to wait on a clock. Reading the time goes from the
 * subclass's get_internal_time through nmb_clock_adjust_unlocked, with the calibration read under
 * the object lock. Waiting goes from an entry made by new_entry to the class's wait or wait_async,
 * and a class without that hook yields NMB_CLOCK_UNSUPPORTED. Each entry holds a reference on its
 * clock until its last unref.
 */
#include <nmb/clock.h>

#include <new>

// The defaults form the identity calibration: with both offsets 0 and a rate of 1/1, clock time
// equals internal time.
struct _NmbClockPrivate {
  NmbClockTime internal_calibration = 0;
  NmbClockTime external_calibration = 0;
  NmbClockTime rate_numerator = 1;
  NmbClockTime rate_denominator = 1;
  NmbClockTime resolution = 1;
};

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE (NmbClock, nmb_clock, NMB_TYPE_OBJECT)

namespace {

using nmb::ObjectLock;

// The caller owns the single reference. g_new0 leaves the callback, its data and the flags zeroed,
// so nmb_clock_id_unref can test destroy_data even if no async wait was ever made.
NmbClockID new_entry (NmbClock *clock, NmbClockEntryType type, NmbClockTime time, NmbClockTime interval)
{
  auto *entry = g_new0 (NmbClockEntry, 1);
  entry->refcount = 1;
  entry->clock = NMB_CLOCK (nmb_object_ref (clock));
  entry->type = type;
  entry->time = time;
  entry->interval = interval;
  entry->status = NMB_CLOCK_OK;
  return entry;
}

/* a * b / c without overflowing the intermediate product */
NmbClockTime scale (NmbClockTime a, NmbClockTime b, NmbClockTime c)
{
  // nmb_clock_set_calibration refuses a zero denominator, so this only keeps a stray zero from
  // dividing.
  if (c == 0)
    return a;
  // The product is held in 128 bits and the division rounds down: 10 * 1 / 3 gives 3. The quotient
  // is cut to 64 bits.
  return static_cast<NmbClockTime> ((static_cast<unsigned __int128> (a) * b) / c);
}

} // namespace

static void nmb_clock_finalize (GObject *object)
{
  G_OBJECT_CLASS (nmb_clock_parent_class)->finalize (object);
}

static void nmb_clock_class_init (NmbClockClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = nmb_clock_finalize;
}

static void nmb_clock_init (NmbClock *clock)
{
  clock->priv = static_cast<NmbClockPrivate *> (nmb_clock_get_instance_private (clock));
  // Instance memory arrives zero-filled, so the struct is constructed in place to give the rates
  // and the resolution their value of 1. All its fields are plain integers, which is why finalize
  // has no destructor to run.
  new (clock->priv) NmbClockPrivate ();
}

NmbClockTime nmb_clock_get_internal_time (NmbClock *clock)
{
  g_return_val_if_fail (NMB_IS_CLOCK (clock), NMB_CLOCK_TIME_NONE);
  auto *klass = NMB_CLOCK_GET_CLASS (clock);
  if (!klass->get_internal_time)
    return 0;
  return klass->get_internal_time (clock);
}

// The caller holds the object lock, so that the four calibration values belong together. With
// internal 1000, external 5000 and rate 2/1, an internal time of 1500 gives 5000 + 500 * 2 = 6000.
NmbClockTime nmb_clock_adjust_unlocked (NmbClock *clock, NmbClockTime internal)
{
  g_return_val_if_fail (NMB_IS_CLOCK (clock), NMB_CLOCK_TIME_NONE);
  if (internal == NMB_CLOCK_TIME_NONE)
    return NMB_CLOCK_TIME_NONE;
  const auto *p = clock->priv;
  if (internal >= p->internal_calibration)
    return p->external_calibration + scale (internal - p->internal_calibration, p->rate_numerator, p->rate_denominator);
  // Times before the calibration point are scaled as a positive distance, because the type is
  // unsigned. In the same example 900 gives 5000 - 200 = 4800, and a distance larger than the
  // external time stops at 0 instead of wrapping.
  NmbClockTime back = scale (p->internal_calibration - internal, p->rate_numerator, p->rate_denominator);
  return back > p->external_calibration ? 0 : p->external_calibration - back;
}

NmbClockTime nmb_clock_get_time (NmbClock *clock)
{
  g_return_val_if_fail (NMB_IS_CLOCK (clock), NMB_CLOCK_TIME_NONE);
  NmbClockTime internal = nmb_clock_get_internal_time (clock);
  // Taken only after the internal time has been read, so the subclass's get_internal_time runs
  // without this lock held by us.
  ObjectLock guard (clock);
  return nmb_clock_adjust_unlocked (clock, internal);
}

NmbClockTime nmb_clock_get_resolution (NmbClock *clock)
{
  g_return_val_if_fail (NMB_IS_CLOCK (clock), 0);
  auto *klass = NMB_CLOCK_GET_CLASS (clock);
  if (klass->get_resolution)
    return klass->get_resolution (clock);
  return 1;
}

// Returns the resolution in force afterwards, which need not be the one asked for. The stored
// value serves only as the old resolution handed to change_resolution; without a get_resolution
// hook the reported value stays 1.
NmbClockTime nmb_clock_set_resolution (NmbClock *clock, NmbClockTime resolution)
{
  g_return_val_if_fail (NMB_IS_CLOCK (clock), 0);
  g_return_val_if_fail (resolution != 0, 0);
  auto *klass = NMB_CLOCK_GET_CLASS (clock);
  if (klass->change_resolution)
    clock->priv->resolution = klass->change_resolution (clock, clock->priv->resolution, resolution);
  return nmb_clock_get_resolution (clock);
}

void nmb_clock_set_calibration (NmbClock *clock, NmbClockTime internal, NmbClockTime external, NmbClockTime rate_num,
                                NmbClockTime rate_denom)
{
  g_return_if_fail (NMB_IS_CLOCK (clock));
  g_return_if_fail (rate_num != NMB_CLOCK_TIME_NONE);
  g_return_if_fail (rate_denom > 0 && rate_denom != NMB_CLOCK_TIME_NONE);
  ObjectLock guard (clock);
  auto *p = clock->priv;
  p->internal_calibration = internal;
  p->external_calibration = external;
  p->rate_numerator = rate_num;
  p->rate_denominator = rate_denom;
}

void nmb_clock_get_calibration (NmbClock *clock, NmbClockTime *internal, NmbClockTime *external, NmbClockTime *rate_num,
                                NmbClockTime *rate_denom)
{
  g_return_if_fail (NMB_IS_CLOCK (clock));
  ObjectLock guard (clock);
  const auto *p = clock->priv;
  if (internal)
    *internal = p->internal_calibration;
  if (external)
    *external = p->external_calibration;
  if (rate_num)
    *rate_num = p->rate_numerator;
  if (rate_denom)
    *rate_denom = p->rate_denominator;
}

// The base class has no notion of being out of sync, so any valid clock answers TRUE.
gboolean nmb_clock_is_synced (NmbClock *clock)
{
  g_return_val_if_fail (NMB_IS_CLOCK (clock), FALSE);
  return TRUE;
}

NmbClockID nmb_clock_new_single_shot_id (NmbClock *clock, NmbClockTime time)
{
  g_return_val_if_fail (NMB_IS_CLOCK (clock), nullptr);
  return new_entry (clock, NMB_CLOCK_ENTRY_SINGLE, time, NMB_CLOCK_TIME_NONE);
}

NmbClockID nmb_clock_new_periodic_id (NmbClock *clock, NmbClockTime start_time, NmbClockTime interval)
{
  g_return_val_if_fail (NMB_IS_CLOCK (clock), nullptr);
  g_return_val_if_fail (start_time != NMB_CLOCK_TIME_NONE, nullptr);
  g_return_val_if_fail (interval != 0 && interval != NMB_CLOCK_TIME_NONE, nullptr);
  return new_entry (clock, NMB_CLOCK_ENTRY_PERIODIC, start_time, interval);
}

NmbClockID nmb_clock_id_ref (NmbClockID id)
{
  g_return_val_if_fail (id != nullptr, nullptr);
  g_atomic_int_inc (&NMB_CLOCK_ENTRY (id)->refcount);
  return id;
}

void nmb_clock_id_unref (NmbClockID id)
{
  g_return_if_fail (id != nullptr);
  auto *entry = NMB_CLOCK_ENTRY (id);
  if (!g_atomic_int_dec_and_test (&entry->refcount))
    return;
  // The user data is released while the entry still holds its clock, so destroy_data runs before
  // the clock reference is dropped.
  if (entry->destroy_data)
    entry->destroy_data (entry->user_data);
  nmb_object_unref (entry->clock);
  g_free (entry);
}

NmbClockTime nmb_clock_id_get_time (NmbClockID id)
{
  g_return_val_if_fail (id != nullptr, NMB_CLOCK_TIME_NONE);
  return NMB_CLOCK_ENTRY_TIME (id);
}

// The entry's own reference keeps the clock alive, so a valid id yields a new reference that the
// caller must release.
NmbClock *nmb_clock_id_get_clock (NmbClockID id)
{
  g_return_val_if_fail (id != nullptr, nullptr);
  return NMB_CLOCK (nmb_object_ref (NMB_CLOCK_ENTRY (id)->clock));
}

gboolean nmb_clock_id_uses_clock (NmbClockID id, NmbClock *clock)
{
  g_return_val_if_fail (id != nullptr, FALSE);
  return NMB_CLOCK_ENTRY (id)->clock == clock;
}

// Compares instead of subtracting, since a 64-bit unsigned difference does not fit a gint.
// NMB_CLOCK_TIME_NONE is the largest value and sorts last; different entries with equal times
// compare as 0.
gint nmb_clock_id_compare_func (gconstpointer id1, gconstpointer id2)
{
  NmbClockTime a = static_cast<const NmbClockEntry *> (id1)->time;
  NmbClockTime b = static_cast<const NmbClockEntry *> (id2)->time;
  if (a == b)
    return 0;
  return a < b ? -1 : 1;
}

NmbClockReturn nmb_clock_id_wait (NmbClockID id, NmbClockTimeDiff *jitter)
{
  g_return_val_if_fail (id != nullptr, NMB_CLOCK_ERROR);
  auto *entry = NMB_CLOCK_ENTRY (id);
  if (entry->time == NMB_CLOCK_TIME_NONE)
    return NMB_CLOCK_BADTIME;
  NmbClock *clock = entry->clock;
  auto *klass = NMB_CLOCK_GET_CLASS (clock);
  if (!klass->wait)
    return NMB_CLOCK_UNSUPPORTED;
  NmbClockTimeDiff local_jitter = 0;
  // The implementation gets a usable jitter pointer even when the caller passes NULL.
  NmbClockReturn ret = klass->wait (clock, entry, jitter ? jitter : &local_jitter);
  // A periodic entry moves on by one interval whatever the wait returned, so the same id can be
  // waited on again: start 1000 with interval 500 waits for 1000, then 1500, then 2000.
  if (entry->type == NMB_CLOCK_ENTRY_PERIODIC) {
    NMB_OBJECT_LOCK (clock);
    entry->time += entry->interval;
    NMB_OBJECT_UNLOCK (clock);
  }
  return ret;
}

// Takes over user_data once id and func pass the check: it is destroyed at once on the two early
// returns below, otherwise when a later async wait replaces it or the entry's last reference goes.
NmbClockReturn nmb_clock_id_wait_async (NmbClockID id, NmbClockCallback func, gpointer user_data,
                                        GDestroyNotify destroy_data)
{
  g_return_val_if_fail (id != nullptr && func != nullptr, NMB_CLOCK_ERROR);
  auto *entry = NMB_CLOCK_ENTRY (id);
  NmbClock *clock = entry->clock;
  if (entry->time == NMB_CLOCK_TIME_NONE) {
    if (destroy_data)
      destroy_data (user_data);
    return NMB_CLOCK_BADTIME;
  }
  auto *klass = NMB_CLOCK_GET_CLASS (clock);
  if (!klass->wait_async) {
    if (destroy_data)
      destroy_data (user_data);
    return NMB_CLOCK_UNSUPPORTED;
  }
  NMB_OBJECT_LOCK (clock);
  // Data from an earlier async wait on this id is released before its fields are overwritten, as
  // nothing else would still point to it.
  if (entry->destroy_data)
    entry->destroy_data (entry->user_data);
  entry->func = func;
  entry->user_data = user_data;
  entry->destroy_data = destroy_data;
  NMB_OBJECT_UNLOCK (clock);
  return klass->wait_async (clock, entry);
}

void nmb_clock_id_unschedule (NmbClockID id)
{
  g_return_if_fail (id != nullptr);
  auto *entry = NMB_CLOCK_ENTRY (id);
  auto *klass = NMB_CLOCK_GET_CLASS (entry->clock);
  if (klass->unschedule)
    klass->unschedule (entry->clock, entry);
}
