/*
 * Implements the abstract source of values over time as wrappers that check their arguments and
 * then dispatch to the class methods. No get_value is installed here, so a subclass that lacks one
 * yields FALSE, while get_value_array has a default built on repeated single lookups.
 */
#include <nmb/controller/controlsource.h>

#include <cmath>

extern "C" {

G_DEFINE_ABSTRACT_TYPE (NmbControlSource, nmb_control_source, NMB_TYPE_OBJECT)

static gboolean default_get_value_array (NmbControlSource *self, NmbClockTime timestamp, NmbClockTime interval,
                                         guint n_values, gdouble *values)
{
  gboolean any = FALSE;
  for (guint i = 0; i < n_values; i++) {
    gdouble v;
    // A start of 100 with an interval of 10 and three values asks for 100, 110 and 120. Calling
    // the wrapper gives each computed time the same validity check as a single lookup.
    if (nmb_control_source_get_value (self, timestamp + i * interval, &v)) {
      values[i] = v;
      any = TRUE;
    } else {
      values[i] = NAN;
    }
  }
  // One slot with a value is enough for TRUE, so callers must still look for NAN in the others.
  // Zero slots give FALSE.
  return any;
}

static void nmb_control_source_class_init (NmbControlSourceClass *klass)
{
  klass->get_value_array = default_get_value_array;
}

static void nmb_control_source_init (NmbControlSource *) {}

gboolean nmb_control_source_get_value (NmbControlSource *self, NmbClockTime timestamp, gdouble *value)
{
  g_return_val_if_fail (NMB_IS_CONTROL_SOURCE (self), FALSE);
  g_return_val_if_fail (value != nullptr, FALSE);
  if (!NMB_CLOCK_TIME_IS_VALID (timestamp))
    return FALSE;
  NmbControlSourceClass *klass = NMB_CONTROL_SOURCE_GET_CLASS (self);
  return klass->get_value ? klass->get_value (self, timestamp, value) : FALSE;
}

gboolean nmb_control_source_get_value_array (NmbControlSource *self, NmbClockTime timestamp, NmbClockTime interval,
                                             guint n_values, gdouble *values)
{
  g_return_val_if_fail (NMB_IS_CONTROL_SOURCE (self), FALSE);
  g_return_val_if_fail (values != nullptr || n_values == 0, FALSE);
  if (!NMB_CLOCK_TIME_IS_VALID (timestamp) || !NMB_CLOCK_TIME_IS_VALID (interval))
    return FALSE;
  return NMB_CONTROL_SOURCE_GET_CLASS (self)->get_value_array (self, timestamp, interval, n_values, values);
}

} // extern "C"
