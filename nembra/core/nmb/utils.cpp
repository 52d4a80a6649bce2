/*
 * Supplies the arithmetic that timing and negotiation code needs without overflow or rounding
 * surprises. The scaling functions share one 128-bit routine that differs only in rounding, and
 * the fraction functions compute in wide integers and pass through reduce, which checks that the
 * result fits in gint. Sequence numbers and group ids come from two independent atomic counters
 * that any thread may advance.
 */
#include <nmb/utils.h>

#include <atomic>
#include <cmath>
#include <cstdlib>

namespace {

std::atomic<guint32> seqnum_counter{0};
std::atomic<guint> group_id_counter{0};

/* The counter wraps; skipping 0 keeps "invalid" out of circulation. */
template <typename T>
T next_nonzero (std::atomic<T> &counter)
{
  // Relaxed order is enough because callers need distinct numbers, not ordering of other memory.
  // fetch_add returns the old value, so the first id is 1; an old value of all ones gives 0, and
  // the loop then takes 1.
  T v;
  do {
    v = counter.fetch_add (1, std::memory_order_relaxed) + 1;
  } while (v == 0);
  return v;
}

enum class Rounding { Floor, Nearest, Ceil };

guint64 scale (guint64 val, guint64 num, guint64 denom, Rounding r)
{
  if (denom == 0)
    return G_MAXUINT64;
  // The largest product plus the rounding term still fits in 128 bits. For 7 * 1 / 3 the sums are
  // 7, 8 and 9, giving 2 for Floor, 2 for Nearest and 3 for Ceil. An exact half rounds up under
  // Nearest: 5 / 2 gives 3.
  unsigned __int128 prod = (unsigned __int128)val * num;
  switch (r) {
    case Rounding::Floor:
      break;
    case Rounding::Nearest:
      prod += denom / 2;
      break;
    case Rounding::Ceil:
      prod += denom - 1;
      break;
  }
  unsigned __int128 res = prod / denom;
  if (res > G_MAXUINT64)
    return G_MAXUINT64;
  return (guint64)res;
}

guint64 scale_int (guint64 val, gint num, gint denom, Rounding r)
{
  // The check precedes the unsigned casts, which would turn a negative number into a huge one. A
  // num of 0 passes and scales to 0.
  if (num < 0 || denom <= 0)
    return G_MAXUINT64;
  return scale (val, (guint64)num, (guint64)denom, r);
}

bool fits_int (gint64 v)
{
  return v >= G_MININT && v <= G_MAXINT;
}

/* Reduces n/d, puts the sign on the numerator, and checks the range. */
bool reduce (gint64 n, gint64 d, gint *res_n, gint *res_d)
{
  // The outputs are written only on success. 6/-4 becomes -6/4, is divided by 2 and comes out as
  // -3/2; zero comes out as 0/1.
  if (d == 0)
    return false;
  if (d < 0) {
    n = -n;
    d = -d;
  }
  gint64 g = nmb_util_greatest_common_divisor_int64 (n, d);
  if (g > 1) {
    n /= g;
    d /= g;
  }
  if (n == 0)
    d = 1;
  if (!fits_int (n) || !fits_int (d))
    return false;
  *res_n = (gint)n;
  *res_d = (gint)d;
  return true;
}

} // namespace

extern "C" {

NmbClockTime nmb_util_get_timestamp (void)
{
  // GLib's clock counts microseconds, so the nanosecond result moves in steps of 1000.
  return (NmbClockTime)g_get_monotonic_time () * NMB_USECOND;
}

guint32 nmb_util_seqnum_next (void)
{
  return next_nonzero (seqnum_counter);
}

gint32 nmb_util_seqnum_compare (guint32 s1, guint32 s2)
{
  /* Interpreting the wrapped difference as signed orders numbers across the wrap. */
  return (gint32)(s1 - s2);
}

guint nmb_util_group_id_next (void)
{
  return next_nonzero (group_id_counter);
}

guint64 nmb_util_uint64_scale (guint64 val, guint64 num, guint64 denom)
{
  return scale (val, num, denom, Rounding::Floor);
}

guint64 nmb_util_uint64_scale_round (guint64 val, guint64 num, guint64 denom)
{
  return scale (val, num, denom, Rounding::Nearest);
}

guint64 nmb_util_uint64_scale_ceil (guint64 val, guint64 num, guint64 denom)
{
  return scale (val, num, denom, Rounding::Ceil);
}

guint64 nmb_util_uint64_scale_int (guint64 val, gint num, gint denom)
{
  return scale_int (val, num, denom, Rounding::Floor);
}

guint64 nmb_util_uint64_scale_int_round (guint64 val, gint num, gint denom)
{
  return scale_int (val, num, denom, Rounding::Nearest);
}

guint64 nmb_util_uint64_scale_int_ceil (guint64 val, gint num, gint denom)
{
  return scale_int (val, num, denom, Rounding::Ceil);
}

gint64 nmb_util_greatest_common_divisor_int64 (gint64 a, gint64 b)
{
  /* Work on magnitudes as unsigned so that G_MININT64 does not overflow. */
  guint64 ua = a < 0 ? (guint64)0 - (guint64)a : (guint64)a;
  guint64 ub = b < 0 ? (guint64)0 - (guint64)b : (guint64)b;
  // Euclid's algorithm: 12 and 18 go to (18, 12), (12, 6), (6, 0), so the answer is 6. With one
  // argument 0 the result is the other's magnitude, and with both 0 it is 0.
  while (ub != 0) {
    guint64 t = ua % ub;
    ua = ub;
    ub = t;
  }
  return ua > (guint64)G_MAXINT64 ? G_MAXINT64 : (gint64)ua;
}

gint nmb_util_greatest_common_divisor (gint a, gint b)
{
  gint64 g = nmb_util_greatest_common_divisor_int64 (a, b);
  // The magnitude of G_MININT is one more than G_MAXINT, so gcd (G_MININT, 0) has to be clamped.
  return g > G_MAXINT ? G_MAXINT : (gint)g;
}

void nmb_util_double_to_fraction (gdouble src, gint *dest_n, gint *dest_d)
{
  g_return_if_fail (dest_n != nullptr && dest_d != nullptr);
  if (!std::isfinite (src)) {
    *dest_n = 0;
    *dest_d = 1;
    return;
  }
  const bool negative = src < 0;
  gdouble v = std::fabs (src);
  if (v > G_MAXINT) {
    *dest_n = negative ? -G_MAXINT : G_MAXINT;
    *dest_d = 1;
    return;
  }
  /* Continued fraction expansion; stop when the next convergent no longer fits or the value is
   * represented closely enough. */
  gint64 n0 = 0, d0 = 1, n1 = 1, d1 = 0;
  gdouble x = v;
  for (int i = 0; i < 30; i++) {
    gdouble a = std::floor (x);
    if (a > G_MAXINT)
      break;
    // The terms stay below 2^31, so the products fit in 64 bits. For 0.75 the terms 0, 1, 3 give
    // 0/1, 1/1 and 3/4.
    gint64 ai = (gint64)a;
    gint64 n2 = ai * n1 + n0;
    gint64 d2 = ai * d1 + d0;
    // Testing before the shift below keeps n1/d1 at the last convergent that fits.
    if (!fits_int (n2) || !fits_int (d2))
      break;
    n0 = n1;
    d0 = d1;
    n1 = n2;
    d1 = d2;
    gdouble frac = x - a;
    if (frac < 1e-10 || std::fabs ((gdouble)n1 / (gdouble)d1 - v) < v * 1e-10)
      break;
    x = 1.0 / frac;
  }
  if (d1 == 0) {
    n1 = 0;
    d1 = 1;
  }
  gint64 g = nmb_util_greatest_common_divisor_int64 (n1, d1);
  if (g > 1) {
    n1 /= g;
    d1 /= g;
  }
  *dest_n = (gint)(negative ? -n1 : n1);
  *dest_d = (gint)d1;
}

void nmb_util_fraction_to_double (gint src_n, gint src_d, gdouble *dest)
{
  g_return_if_fail (dest != nullptr);
  g_return_if_fail (src_d != 0);
  *dest = (gdouble)src_n / (gdouble)src_d;
}

gboolean nmb_util_fraction_multiply (gint a_n, gint a_d, gint b_n, gint b_d, gint *res_n, gint *res_d)
{
  g_return_val_if_fail (res_n != nullptr && res_d != nullptr, FALSE);
  if (a_d == 0 || b_d == 0)
    return FALSE;
  // Widening one factor first makes the product exact: 2/3 * 3/4 is 6/12, which reduces to 1/2.
  return reduce ((gint64)a_n * b_n, (gint64)a_d * b_d, res_n, res_d);
}

gboolean nmb_util_fraction_add (gint a_n, gint a_d, gint b_n, gint b_d, gint *res_n, gint *res_d)
{
  g_return_val_if_fail (res_n != nullptr && res_d != nullptr, FALSE);
  if (a_d == 0 || b_d == 0)
    return FALSE;
  /* The cross products fit in 64 bits; their sum may need 65, so check in 128. */
  __int128 n = (__int128)a_n * b_d + (__int128)b_n * a_d;
  __int128 d = (__int128)a_d * b_d;
  if (n > G_MAXINT64 || n < G_MININT64)
    return FALSE;
  return reduce ((gint64)n, (gint64)d, res_n, res_d);
}

gint nmb_util_fraction_compare (gint a_n, gint a_d, gint b_n, gint b_d)
{
  g_return_val_if_fail (a_d != 0 && b_d != 0, 0);
  /* Normalise denominators to positive so that cross-multiplication keeps the order. */
  gint64 an = a_n, ad = a_d, bn = b_n, bd = b_d;
  if (ad < 0) {
    an = -an;
    ad = -ad;
  }
  if (bd < 0) {
    bn = -bn;
    bd = -bd;
  }
  // 1/-2 against 1/3 has become -1/2, so -3 is compared with 2 and the answer is -1.
  gint64 l = an * bd, r = bn * ad;
  return l < r ? -1 : (l > r ? 1 : 0);
}

} // extern "C"
