/*
 * Checks small helpers by feeding them fixed inputs and comparing with results worked out by hand:
 * sequence numbers, 64-bit scaling, fractions, and the names of flow returns, formats and errors.
 * Most cases sit in local tables walked by a loop, so a new case is usually one more row. The
 * tests share no state of their own, and strings or enum classes obtained from the library are
 * released in the test that asked for them.
 */
#include <nmb/error.h>
#include <nmb/flow.h>
#include <nmb/format.h>
#include <nmb/utils.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST (Seqnum, NeverZeroAndUniqueAcrossThreads)
{
  // Each thread fills its own vector, so no lock is needed, and seen is sized beforehand so that
  // the references held by the threads stay valid.
  std::vector<std::vector<guint32>> seen (4);
  std::vector<std::thread> threads;
  for (auto &v : seen)
    threads.emplace_back ([&v] {
      for (int i = 0; i < 1000; i++)
        v.push_back (nmb_util_seqnum_next ());
    });
  for (auto &t : threads)
    t.join ();
  std::set<guint32> all;
  for (const auto &v : seen)
    for (guint32 s : v) {
      EXPECT_NE (s, NMB_SEQNUM_INVALID);
      all.insert (s);
    }
  // A set drops duplicates, so 4 threads times 1000 numbers give 4000 entries only if none was
  // handed out twice.
  EXPECT_EQ (all.size (), 4000u);
}

TEST (Seqnum, CompareOrdersAcrossWrapAround)
{
  EXPECT_LT (nmb_util_seqnum_compare (1, 2), 0);
  EXPECT_GT (nmb_util_seqnum_compare (2, 1), 0);
  EXPECT_EQ (nmb_util_seqnum_compare (7, 7), 0);
  // The largest number counts as older than 1, because the counter wraps and skips zero; a plain
  // comparison would say the opposite.
  EXPECT_LT (nmb_util_seqnum_compare (G_MAXUINT32, 1), 0);
}

TEST (Scale, RoundsWithoutOverflow)
{
  // Each row gives val * num / denom rounded down, to nearest and up: 5 * 1 / 2 is 2.5, so 2, 3
  // and 3. The large rows have products beyond 64 bits; a quotient that fits is still exact, and
  // one that does not, such as the maximum times 3/2, saturates at G_MAXUINT64.
  const struct {
    guint64 val, num, denom, floor, round, ceil;
  } cases[] = {
      {10, 1, 3, 3, 3, 4},
      {5, 1, 2, 2, 3, 3},
      {G_MAXUINT64, 2, 4, G_MAXUINT64 / 2, G_MAXUINT64 / 2 + 1, G_MAXUINT64 / 2 + 1},
      {G_GUINT64_CONSTANT (1) << 62, 1000000000, 1000000000, G_GUINT64_CONSTANT (1) << 62, G_GUINT64_CONSTANT (1) << 62,
       G_GUINT64_CONSTANT (1) << 62},
      {G_MAXUINT64, 3, 2, G_MAXUINT64, G_MAXUINT64, G_MAXUINT64},
      {7, 0, 5, 0, 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ (nmb_util_uint64_scale (c.val, c.num, c.denom), c.floor) << c.val << "*" << c.num << "/" << c.denom;
    EXPECT_EQ (nmb_util_uint64_scale_round (c.val, c.num, c.denom), c.round);
    EXPECT_EQ (nmb_util_uint64_scale_ceil (c.val, c.num, c.denom), c.ceil);
  }
  // A zero denominator gives the saturated value, not a crash.
  EXPECT_EQ (nmb_util_uint64_scale (1, 1, 0), G_MAXUINT64);
  EXPECT_EQ (nmb_util_uint64_scale_int (90000, NMB_SECOND / 1000, 90), 1000000000u);
  EXPECT_EQ (nmb_util_uint64_scale_int_round (1, 1, 2), 1u);
}

TEST (Fraction, DoubleToFractionFindsSimpleRatios)
{
  // The sign goes to the numerator, zero becomes 0/1, and 29.97002997 is matched to 30000/1001
  // although its decimals are cut short.
  const struct {
    double d;
    gint n, den;
  } cases[] = {{0.5, 1, 2}, {29.97002997, 30000, 1001}, {-0.25, -1, 4}, {25.0, 25, 1}, {0.0, 0, 1}};
  for (const auto &c : cases) {
    gint n, d;
    nmb_util_double_to_fraction (c.d, &n, &d);
    EXPECT_EQ (n, c.n) << c.d;
    EXPECT_EQ (d, c.den) << c.d;
  }
}

TEST (Fraction, ArithmeticReducesAndDetectsOverflow)
{
  gint n, d;
  // 18/12 reduces to 3/2.
  ASSERT_TRUE (nmb_util_fraction_multiply (2, 3, 9, 4, &n, &d));
  EXPECT_EQ (n, 3);
  EXPECT_EQ (d, 2);
  ASSERT_TRUE (nmb_util_fraction_add (1, 6, 1, 3, &n, &d));
  EXPECT_EQ (n, 1);
  EXPECT_EQ (d, 2);
  // Twice G_MAXINT fits no gint even after reducing, so the call reports failure.
  EXPECT_FALSE (nmb_util_fraction_multiply (G_MAXINT, 1, 2, 1, &n, &d));
  EXPECT_EQ (nmb_util_fraction_compare (1, 3, 1, 2), -1);
  EXPECT_EQ (nmb_util_fraction_compare (2, 4, 1, 2), 0);
  // A negative denominator is taken into account: -1/2 is less than -1/3.
  EXPECT_EQ (nmb_util_fraction_compare (1, -2, -1, 3), -1);
  EXPECT_EQ (nmb_util_greatest_common_divisor (12, -18), 6);
}

TEST (FlowReturn, NamesAndEnumNicks)
{
  const struct {
    NmbFlowReturn ret;
    const char *name;
  } cases[] = {{NMB_FLOW_OK, "ok"},
               {NMB_FLOW_NOT_LINKED, "not-linked"},
               {NMB_FLOW_FLUSHING, "flushing"},
               {NMB_FLOW_EOS, "eos"},
               {NMB_FLOW_NOT_NEGOTIATED, "not-negotiated"},
               {NMB_FLOW_ERROR, "error"},
               {NMB_FLOW_NOT_SUPPORTED, "not-supported"},
               {(NmbFlowReturn)110, "custom-success"},
               {(NmbFlowReturn)-110, "custom-error"},
               {(NmbFlowReturn)-50, "unknown"}};
  GEnumClass *klass = G_ENUM_CLASS (g_type_class_ref (NMB_TYPE_FLOW_RETURN));
  for (const auto &c : cases) {
    EXPECT_STREQ (nmb_flow_get_name (c.ret), c.name);
    // Only codes in this range are looked up in the enum class; custom and unknown codes have a
    // name but no registered value to compare with.
    if (c.ret >= NMB_FLOW_NOT_SUPPORTED && c.ret <= NMB_FLOW_OK) {
      GEnumValue *v = g_enum_get_value (klass, c.ret);
      ASSERT_NE (v, nullptr);
      EXPECT_STREQ (v->value_nick, c.name);
    }
  }
  g_type_class_unref (klass);
}

TEST (Format, UpperCaseNamesAndLookup)
{
  EXPECT_STREQ (nmb_format_get_name (NMB_FORMAT_TIME), "TIME");
  EXPECT_STREQ (nmb_format_get_name (NMB_FORMAT_PERCENT), "PERCENT");
  EXPECT_EQ (nmb_format_get_name ((NmbFormat)42), nullptr);
  EXPECT_EQ (nmb_format_get_by_nick ("time"), NMB_FORMAT_TIME);
  // Lookup ignores case, so the upper-case names from nmb_format_get_name can be read back.
  EXPECT_EQ (nmb_format_get_by_nick ("BYTES"), NMB_FORMAT_BYTES);
  EXPECT_EQ (nmb_format_get_by_nick ("nonsense"), NMB_FORMAT_UNDEFINED);
  EXPECT_STREQ (g_type_name (NMB_TYPE_FORMAT), "NmbFormat");
}

TEST (ErrorDomains, QuarksCodesAndTexts)
{
  EXPECT_STREQ (g_quark_to_string (NMB_CORE_ERROR), "nmb-core-error-quark");
  EXPECT_STREQ (g_quark_to_string (NMB_STREAM_ERROR), "nmb-stream-error-quark");
  // These numbers are pinned because inserting a code in the middle of an enum would shift them
  // for existing callers.
  EXPECT_EQ (NMB_CORE_ERROR_MISSING_PLUGIN, 12);
  EXPECT_EQ (NMB_CORE_ERROR_STATE_CHANGE, 4);
  EXPECT_EQ (NMB_STREAM_ERROR_DECODE, 7);
  EXPECT_EQ (NMB_STREAM_ERROR_FORMAT, 11);
  EXPECT_EQ (NMB_LIBRARY_ERROR_FAILED, 1);
  gchar *text = nmb_error_get_message (NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_NOT_FOUND);
  EXPECT_STREQ (text, "Resource not found.");
  g_free (text);
  // An unknown code still yields an allocated text, which must be freed like any other.
  text = nmb_error_get_message (NMB_CORE_ERROR, 999);
  EXPECT_TRUE (g_str_has_prefix (text, "No error message")) << text;
  g_free (text);
  GEnumClass *klass = G_ENUM_CLASS (g_type_class_ref (NMB_TYPE_PARSE_ERROR));
  EXPECT_EQ (g_enum_get_value_by_nick (klass, "no-such-element")->value, NMB_PARSE_ERROR_NO_SUCH_ELEMENT);
  g_type_class_unref (klass);
}

} // namespace
