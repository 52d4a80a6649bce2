/* Small numeric helpers: timestamps, sequence numbers, overflow-free scaling, fractions. */
#pragma once

#include <glib-object.h>
#include <nmb/clocktime.h>

G_BEGIN_DECLS

/* Monotonic time in nanoseconds, for log lines and timing. */
NmbClockTime nmb_util_get_timestamp (void);

/* Sequence numbers tie together events and messages that belong to one operation (a seek and its
 * flushes, a segment and its EOS). 0 means "invalid" and is never returned. */
#define NMB_SEQNUM_INVALID (0u)
guint32 nmb_util_seqnum_next (void);
/* Negative when s1 is before s2, taking wrap-around into account. */
gint32 nmb_util_seqnum_compare (guint32 s1, guint32 s2);

/* Group ids for streams that belong together; never 0. */
#define NMB_GROUP_ID_INVALID (0u)
guint nmb_util_group_id_next (void);

/* val * num / denom without intermediate overflow. On overflow of the result, or with a zero
 * denominator, the result is G_MAXUINT64. */
guint64 nmb_util_uint64_scale (guint64 val, guint64 num, guint64 denom);
guint64 nmb_util_uint64_scale_round (guint64 val, guint64 num, guint64 denom);
guint64 nmb_util_uint64_scale_ceil (guint64 val, guint64 num, guint64 denom);
/* Same with int multipliers; num and denom must be positive. */
guint64 nmb_util_uint64_scale_int (guint64 val, gint num, gint denom);
guint64 nmb_util_uint64_scale_int_round (guint64 val, gint num, gint denom);
guint64 nmb_util_uint64_scale_int_ceil (guint64 val, gint num, gint denom);

gint nmb_util_greatest_common_divisor (gint a, gint b);
gint64 nmb_util_greatest_common_divisor_int64 (gint64 a, gint64 b);

/* Closest fraction within the gint range (continued fractions), reduced. */
void nmb_util_double_to_fraction (gdouble src, gint *dest_n, gint *dest_d);
void nmb_util_fraction_to_double (gint src_n, gint src_d, gdouble *dest);
/* FALSE when the exact result does not fit in gint. Results are reduced. */
gboolean nmb_util_fraction_multiply (gint a_n, gint a_d, gint b_n, gint b_d, gint *res_n, gint *res_d);
gboolean nmb_util_fraction_add (gint a_n, gint a_d, gint b_n, gint b_d, gint *res_n, gint *res_d);
/* -1, 0, 1; denominators must not be 0. */
gint nmb_util_fraction_compare (gint a_n, gint a_d, gint b_n, gint b_d);

G_END_DECLS
