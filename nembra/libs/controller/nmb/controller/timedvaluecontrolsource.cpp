/*
 * Keeps control points in a time-ordered map behind the object's priv pointer and lets each value
 * hold until the next point. Readers and writers of the map take the object lock, so one thread
 * can read values while another edits points. Setting or unsetting a point releases that lock
 * before emitting its signal. Subclasses that replace get_value read the points through
 * nmb::timed_value_points.
 */
#include <nmb/controller/timedvaluecontrolsource.h>

#include <cmath>
#include <map>
#include <new>

namespace {

// Keyed by time, so a time has at most one value and iteration runs in time order.
struct Points {
  std::map<NmbClockTime, gdouble> values;
};

enum { SIGNAL_VALUE_ADDED, SIGNAL_VALUE_CHANGED, SIGNAL_VALUE_REMOVED, N_SIGNALS };
guint signals[N_SIGNALS];

// The result refers to shared state: take the object lock before calling and keep it while using
// the reference.
Points &points_of (NmbTimedValueControlSource *self)
{
  return *static_cast<Points *> (self->priv);
}

} // namespace

extern "C" {

G_DEFINE_TYPE (NmbTimedValueControlSource, nmb_timed_value_control_source, NMB_TYPE_CONTROL_SOURCE)

static void nmb_timed_value_control_source_finalize (GObject *object)
{
  auto *self = NMB_TIMED_VALUE_CONTROL_SOURCE (object);
  delete static_cast<Points *> (self->priv);
  self->priv = nullptr;
  G_OBJECT_CLASS (nmb_timed_value_control_source_parent_class)->finalize (object);
}

/* Without interpolation a point holds until the next one. */
static gboolean step_get_value (NmbControlSource *source, NmbClockTime timestamp, gdouble *value)
{
  auto *self = NMB_TIMED_VALUE_CONTROL_SOURCE (source);
  nmb::ObjectLock lock (self);
  auto &values = points_of (self).values;
  // upper_bound finds the first point strictly later than timestamp, so the one before it is in
  // force. With points at 1 s and 3 s, asking for 1 s or 2 s yields the first, 5 s yields the
  // second, and 0.5 s has no value. An empty map also ends up at begin and returns FALSE.
  auto it = values.upper_bound (timestamp);
  if (it == values.begin ())
    return FALSE;
  *value = std::prev (it)->second;
  return TRUE;
}

static void nmb_timed_value_control_source_class_init (NmbTimedValueControlSourceClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = nmb_timed_value_control_source_finalize;
  NMB_CONTROL_SOURCE_CLASS (klass)->get_value = step_get_value;
  /* Each carries the point's time and value. */
  signals[SIGNAL_VALUE_ADDED] = g_signal_new ("value-added", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_FIRST, 0, nullptr,
                                              nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_UINT64, G_TYPE_DOUBLE);
  signals[SIGNAL_VALUE_CHANGED] =
      g_signal_new ("value-changed", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_FIRST, 0, nullptr, nullptr, nullptr,
                    G_TYPE_NONE, 2, G_TYPE_UINT64, G_TYPE_DOUBLE);
  signals[SIGNAL_VALUE_REMOVED] =
      g_signal_new ("value-removed", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_FIRST, 0, nullptr, nullptr, nullptr,
                    G_TYPE_NONE, 2, G_TYPE_UINT64, G_TYPE_DOUBLE);
}

static void nmb_timed_value_control_source_init (NmbTimedValueControlSource *self)
{
  self->priv = new Points ();
}

gboolean nmb_timed_value_control_source_set (NmbTimedValueControlSource *self, NmbClockTime timestamp, gdouble value)
{
  g_return_val_if_fail (NMB_IS_TIMED_VALUE_CONTROL_SOURCE (self), FALSE);
  if (!NMB_CLOCK_TIME_IS_VALID (timestamp) || !std::isfinite (value))
    return FALSE;
  bool added;
  {
    nmb::ObjectLock lock (self);
    // Overwrites a point already at this time and reports which of the two happened; that picks
    // the signal below.
    auto [it, inserted] = points_of (self).values.insert_or_assign (timestamp, value);
    (void)it;
    added = inserted;
  }
  // The lock is released by now, so a handler may call back into this source.
  g_signal_emit (self, signals[added ? SIGNAL_VALUE_ADDED : SIGNAL_VALUE_CHANGED], 0, (guint64)timestamp, value);
  return TRUE;
}

gboolean nmb_timed_value_control_source_unset (NmbTimedValueControlSource *self, NmbClockTime timestamp)
{
  g_return_val_if_fail (NMB_IS_TIMED_VALUE_CONTROL_SOURCE (self), FALSE);
  gdouble old;
  {
    nmb::ObjectLock lock (self);
    auto &values = points_of (self).values;
    auto it = values.find (timestamp);
    if (it == values.end ())
      return FALSE;
    // Saved before the erase because value-removed reports it.
    old = it->second;
    values.erase (it);
  }
  g_signal_emit (self, signals[SIGNAL_VALUE_REMOVED], 0, (guint64)timestamp, old);
  return TRUE;
}

// Drops the points in one step and emits no value-removed for them.
void nmb_timed_value_control_source_unset_all (NmbTimedValueControlSource *self)
{
  g_return_if_fail (NMB_IS_TIMED_VALUE_CONTROL_SOURCE (self));
  nmb::ObjectLock lock (self);
  points_of (self).values.clear ();
}

gint nmb_timed_value_control_source_get_count (NmbTimedValueControlSource *self)
{
  g_return_val_if_fail (NMB_IS_TIMED_VALUE_CONTROL_SOURCE (self), 0);
  nmb::ObjectLock lock (self);
  return (gint)points_of (self).values.size ();
}

GList *nmb_timed_value_control_source_get_all (NmbTimedValueControlSource *self)
{
  g_return_val_if_fail (NMB_IS_TIMED_VALUE_CONTROL_SOURCE (self), nullptr);
  GList *list = nullptr;
  // Works on a snapshot, so the lock is not held while the list is built. Prepending and reversing
  // once keeps time order without walking the list for each point.
  for (const NmbTimedValue &p : nmb::timed_value_points (self)) {
    auto *copy = g_new (NmbTimedValue, 1);
    *copy = p;
    list = g_list_prepend (list, copy);
  }
  return g_list_reverse (list);
}

} // extern "C"

// Copies under the lock, so the caller can compute on the result while other threads change the
// points.
std::vector<NmbTimedValue> nmb::timed_value_points (NmbTimedValueControlSource *self)
{
  std::vector<NmbTimedValue> out;
  nmb::ObjectLock lock (self);
  for (const auto &[t, v] : points_of (self).values)
    out.push_back (NmbTimedValue{t, v});
  return out;
}
