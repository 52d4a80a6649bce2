/*
 * Computes a value for a moment between timed control points. Each lookup copies the points from
 * the parent class, finds the last one at or before the requested time and applies the current
 * mode to the stretch up to the next point. The result is undefined before the first point, and
 * the last point's value holds from there on. The helpers take times as offsets in seconds and
 * rely on points sorted by strictly increasing timestamp, since they divide by the gaps.
 */
#include <nmb/controller/interpolationcontrolsource.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

enum { PROP_0, PROP_MODE };

/* Index of the last point at or before t, or -1. */
ptrdiff_t segment_of (const std::vector<NmbTimedValue> &p, NmbClockTime t)
{
  // upper_bound finds the first point later than t, and the one before it is the answer. With
  // points at 10, 20 and 30, t = 20 gives index 1 and t = 5 gives -1.
  auto it = std::upper_bound (p.begin (), p.end (), t,
                              [] (NmbClockTime ts, const NmbTimedValue &v) { return ts < v.timestamp; });
  return (it - p.begin ()) - 1;
}

// The earlier time comes first. A difference of 500000000 gives 0.5.
gdouble seconds_between (NmbClockTime a, NmbClockTime b)
{
  return (gdouble)(b - a) / 1e9;
}

// Cubic from y0 to y1 with slopes m0 and m1 at its ends, where x is the offset into a piece of
// length h. At t = 0 only the y0 term is left, at t = 1 only y1. The slopes are per second while t
// runs from 0 to 1, so they are multiplied by h.
gdouble hermite (gdouble y0, gdouble y1, gdouble m0, gdouble m1, gdouble h, gdouble x)
{
  gdouble t = x / h;
  gdouble t2 = t * t, t3 = t2 * t;
  return (2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + t) * h * m0 + (-2 * t3 + 3 * t2) * y1 + (t3 - t2) * h * m1;
}

/* Natural spline: second derivatives from the tridiagonal system, zero at both ends. */
gdouble natural_spline (const std::vector<NmbTimedValue> &p, size_t i, gdouble x)
{
  // Needs at least three points and an i that has a successor; interpolation_get_value ensures
  // both. The whole system is solved for every value, so the cost of a lookup grows with the
  // number of points.
  size_t n = p.size ();
  std::vector<gdouble> h (n - 1), m (n, 0.0), c (n, 0.0), d (n, 0.0);
  for (size_t k = 0; k + 1 < n; k++)
    h[k] = seconds_between (p[k].timestamp, p[k + 1].timestamp);
  // Thomas algorithm over the inner points.
  for (size_t k = 1; k + 1 < n; k++) {
    // Row k ties the curvature at a point to that of its neighbours, and r is six times the change
    // of slope there. For values 0, 1, 0 one second apart, b is 4 and r is -12, so m[1] becomes
    // -3. The zeros in c[0] and d[0] stand for the flat curvature at the first point.
    gdouble a = h[k - 1], b = 2 * (h[k - 1] + h[k]), cc = h[k];
    gdouble r = 6 * ((p[k + 1].value - p[k].value) / h[k] - (p[k].value - p[k - 1].value) / h[k - 1]);
    gdouble denom = b - a * c[k - 1];
    c[k] = cc / denom;
    d[k] = (r - a * d[k - 1]) / denom;
  }
  // Back substitution starts from m[n - 1], which stays zero, and stops at 1 so that m[0] stays
  // zero too.
  for (size_t k = n - 2; k >= 1; k--)
    m[k] = d[k] - c[k] * m[k + 1];
  gdouble hi = h[i];
  // a and b are the straight-line weights, and the cubic part vanishes at both ends. In the
  // example above, x = 0.5 in the first piece gives 0.5 + 0.1875 = 0.6875.
  gdouble a = (hi - x) / hi, b = x / hi;
  return a * p[i].value + b * p[i + 1].value + ((a * a * a - a) * m[i] + (b * b * b - b) * m[i + 1]) * hi * hi / 6.0;
}

/* Slopes that keep each piece between its two points. */
gdouble monotonic_cubic (const std::vector<NmbTimedValue> &p, size_t i, gdouble x)
{
  size_t n = p.size ();
  auto secant = [&] (size_t k) {
    return (p[k + 1].value - p[k].value) / seconds_between (p[k].timestamp, p[k + 1].timestamp);
  };
  auto slope_at = [&] (size_t k) -> gdouble {
    if (k == 0)
      return secant (0);
    if (k == n - 1)
      return secant (n - 2);
    gdouble s0 = secant (k - 1), s1 = secant (k);
    // At a peak, a valley or the edge of a flat stretch the slope is zero, so the curve turns at
    // the point itself and not beyond it.
    if (s0 * s1 <= 0)
      return 0.0;
    gdouble h0 = seconds_between (p[k - 1].timestamp, p[k].timestamp);
    gdouble h1 = seconds_between (p[k].timestamp, p[k + 1].timestamp);
    // Weighted harmonic mean of the two secants, which stays close to the gentler one. With equal
    // gaps, slopes 1 and 3 give 1.5, where a plain average would give 2.
    gdouble w1 = 2 * h1 + h0, w2 = h1 + 2 * h0;
    return (w1 + w2) / (w1 / s0 + w2 / s1);
  };
  gdouble h = seconds_between (p[i].timestamp, p[i + 1].timestamp);
  return hermite (p[i].value, p[i + 1].value, slope_at (i), slope_at (i + 1), h, x);
}

} // namespace

extern "C" {

GType nmb_interpolation_mode_get_type (void)
{
  static const GEnumValue values[] = {
      {NMB_INTERPOLATION_MODE_NONE, "NMB_INTERPOLATION_MODE_NONE", "none"},
      {NMB_INTERPOLATION_MODE_LINEAR, "NMB_INTERPOLATION_MODE_LINEAR", "linear"},
      {NMB_INTERPOLATION_MODE_CUBIC, "NMB_INTERPOLATION_MODE_CUBIC", "cubic"},
      {NMB_INTERPOLATION_MODE_CUBIC_MONOTONIC, "NMB_INTERPOLATION_MODE_CUBIC_MONOTONIC", "cubic-monotonic"},
      {0, nullptr, nullptr}};
  // The function-local static registers the type once, even with concurrent first calls. GType
  // keeps the pointer to values, so that table must be static as well.
  static GType type = g_enum_register_static ("NmbInterpolationMode", values);
  return type;
}

G_DEFINE_TYPE (NmbInterpolationControlSource, nmb_interpolation_control_source, NMB_TYPE_TIMED_VALUE_CONTROL_SOURCE)

static gboolean interpolation_get_value (NmbControlSource *source, NmbClockTime timestamp, gdouble *value)
{
  auto *self = NMB_INTERPOLATION_CONTROL_SOURCE (source);
  std::vector<NmbTimedValue> p = nmb::timed_value_points (NMB_TIMED_VALUE_CONTROL_SOURCE (source));
  ptrdiff_t i = segment_of (p, timestamp);
  // Nothing is known before the first point, so the property keeps its own value there.
  if (i < 0)
    return FALSE;
  size_t k = (size_t)i;
  // Past this test a next point exists and x lies strictly inside the piece, which the mode
  // formulas below depend on.
  if (k + 1 == p.size () || p[k].timestamp == timestamp) {
    *value = p[k].value;
    return TRUE;
  }
  gdouble x = seconds_between (p[k].timestamp, timestamp);
  switch ((NmbInterpolationMode)g_atomic_int_get (&self->mode)) {
    case NMB_INTERPOLATION_MODE_NONE:
      *value = p[k].value;
      break;
    // With 0 at 1 s and 10 at 3 s, a lookup at 1.5 s has x = 0.5 and h = 2 and gives 2.5.
    case NMB_INTERPOLATION_MODE_LINEAR: {
      gdouble h = seconds_between (p[k].timestamp, p[k + 1].timestamp);
      *value = p[k].value + (p[k + 1].value - p[k].value) * (x / h);
      break;
    }
    // Two points leave no inner point to solve for, so the curve is the straight line between
    // them.
    case NMB_INTERPOLATION_MODE_CUBIC:
      *value = p.size () < 3 ? p[k].value + (p[k + 1].value - p[k].value) *
                                                (x / seconds_between (p[k].timestamp, p[k + 1].timestamp))
                             : natural_spline (p, k, x);
      break;
    case NMB_INTERPOLATION_MODE_CUBIC_MONOTONIC:
      *value = monotonic_cubic (p, k, x);
      break;
    default:
      return FALSE;
  }
  return TRUE;
}

static void interpolation_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *self = NMB_INTERPOLATION_CONTROL_SOURCE (object);
  if (prop_id == PROP_MODE)
    g_atomic_int_set (&self->mode, g_value_get_enum (value));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

static void interpolation_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *self = NMB_INTERPOLATION_CONTROL_SOURCE (object);
  if (prop_id == PROP_MODE)
    g_value_set_enum (value, g_atomic_int_get (&self->mode));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

static void nmb_interpolation_control_source_class_init (NmbInterpolationControlSourceClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->set_property = interpolation_set_property;
  gobject_class->get_property = interpolation_get_property;
  NMB_CONTROL_SOURCE_CLASS (klass)->get_value = interpolation_get_value;
  g_object_class_install_property (gobject_class, PROP_MODE,
                                   g_param_spec_enum ("mode", "Mode", "How values between control points are computed",
                                                      NMB_TYPE_INTERPOLATION_MODE, NMB_INTERPOLATION_MODE_LINEAR,
                                                      (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

static void nmb_interpolation_control_source_init (NmbInterpolationControlSource *self)
{
  // The property is not a construct one, so GObject does not apply its declared default. This must
  // match the default given in class_init.
  self->mode = NMB_INTERPOLATION_MODE_LINEAR;
}

NmbControlSource *nmb_interpolation_control_source_new (void)
{
  return NMB_CONTROL_SOURCE (g_object_new (NMB_TYPE_INTERPOLATION_CONTROL_SOURCE, nullptr));
}

} // extern "C"
