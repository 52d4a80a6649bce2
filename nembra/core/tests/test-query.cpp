/*
 * Builds queries, writes answers into them and reads them back, checking that a parse call returns
 * what was set, or a fixed default while nothing has been answered. The queries live in a QueryRef
 * and reach the C calls through get(), so the tests contain no unref for them. No state is shared
 * between the tests. Many out-parameters start at a value the call must overwrite, so a parse that
 * writes nothing makes the check fail.
 */
#include <nmb/buffer.h>
#include <nmb/printf.h>
#include <nmb/query.h>

#include <gtest/gtest.h>

namespace {

using nmb::QueryRef;

TEST (Query, TypeNamesAndDirections)
{
  // Allocation and drain travel downstream only and are serialized with the data flow, scheduling
  // goes upstream only, and the remaining rows go both ways without serialization.
  const struct {
    NmbQueryType type;
    const char *name;
    bool up, down, serialized;
  } cases[] = {
      {NMB_QUERY_POSITION, "position", true, true, false},
      {NMB_QUERY_DURATION, "duration", true, true, false},
      {NMB_QUERY_ACCEPT_CAPS, "accept-caps", true, true, false},
      {NMB_QUERY_CAPS, "caps", true, true, false},
      {NMB_QUERY_ALLOCATION, "allocation", false, true, true},
      {NMB_QUERY_SCHEDULING, "scheduling", true, false, false},
      {NMB_QUERY_DRAIN, "drain", false, true, true},
      {NMB_QUERY_URI, "uri", true, true, false},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ (nmb_query_type_get_name (c.type), c.name);
    NmbQueryTypeFlags f = nmb_query_type_get_flags (c.type);
    // The double negation turns the masked bit into a bool. Without it a flag bit worth 2, say,
    // would not equal true, and the row would fail although the flag is set.
    EXPECT_EQ (!!(f & NMB_QUERY_TYPE_UPSTREAM), c.up) << c.name;
    EXPECT_EQ (!!(f & NMB_QUERY_TYPE_DOWNSTREAM), c.down) << c.name;
    EXPECT_EQ (!!(f & NMB_QUERY_TYPE_SERIALIZED), c.serialized) << c.name;
  }
}

TEST (Query, UnansweredValuesReadAsNone)
{
  QueryRef pos (nmb_query_new_position (NMB_FORMAT_TIME));
  NmbFormat f = NMB_FORMAT_UNDEFINED;
  // Starting at 5 means the -1 can only come from the parse call. The format asked for is known
  // before anyone answers, the position is not.
  gint64 cur = 5;
  nmb_query_parse_position (pos.get (), &f, &cur);
  EXPECT_EQ (f, NMB_FORMAT_TIME);
  EXPECT_EQ (cur, -1);
  QueryRef dur (nmb_query_new_duration (NMB_FORMAT_TIME));
  gint64 d = 5;
  nmb_query_parse_duration (dur.get (), nullptr, &d);
  EXPECT_EQ (d, -1);
}

TEST (Query, AnswersRoundTrip)
{
  QueryRef pos (nmb_query_new_position (NMB_FORMAT_TIME));
  nmb_query_set_position (pos.get (), NMB_FORMAT_TIME, 3 * NMB_SECOND);
  gint64 cur = 0;
  nmb_query_parse_position (pos.get (), nullptr, &cur);
  EXPECT_EQ (cur, 3 * NMB_SECOND);

  QueryRef lat (nmb_query_new_latency ());
  // The maximum is left at NONE, which has to come back as exactly that value and not as a number
  // derived from the minimum of 10.
  nmb_query_set_latency (lat.get (), TRUE, 10, NMB_CLOCK_TIME_NONE);
  gboolean live = FALSE;
  NmbClockTime mn = 0, mx = 0;
  nmb_query_parse_latency (lat.get (), &live, &mn, &mx);
  EXPECT_TRUE (live);
  EXPECT_EQ (mn, 10u);
  EXPECT_EQ (mx, NMB_CLOCK_TIME_NONE);

  QueryRef seg (nmb_query_new_segment (NMB_FORMAT_TIME));
  nmb_query_set_segment (seg.get (), -1.5, NMB_FORMAT_TIME, 1, 9);
  gdouble rate = 0;
  gint64 start = 0, stop = 0;
  nmb_query_parse_segment (seg.get (), &rate, nullptr, &start, &stop);
  EXPECT_EQ (rate, -1.5);
  EXPECT_EQ (start, 1);
  EXPECT_EQ (stop, 9);

  QueryRef seeking (nmb_query_new_seeking (NMB_FORMAT_TIME));
  nmb_query_set_seeking (seeking.get (), NMB_FORMAT_TIME, TRUE, 0, 100);
  gboolean seekable = FALSE;
  gint64 end = 0;
  nmb_query_parse_seeking (seeking.get (), nullptr, &seekable, nullptr, &end);
  EXPECT_TRUE (seekable);
  EXPECT_EQ (end, 100);

  QueryRef conv (nmb_query_new_convert (NMB_FORMAT_BYTES, 100, NMB_FORMAT_TIME));
  nmb_query_set_convert (conv.get (), NMB_FORMAT_BYTES, 100, NMB_FORMAT_TIME, 2000);
  gint64 dv = 0;
  NmbFormat df = NMB_FORMAT_UNDEFINED;
  nmb_query_parse_convert (conv.get (), nullptr, nullptr, &df, &dv);
  EXPECT_EQ (df, NMB_FORMAT_TIME);
  EXPECT_EQ (dv, 2000);

  QueryRef formats (nmb_query_new_formats ());
  // The formats follow as variable arguments, so the count must equal the number passed.
  nmb_query_set_formats (formats.get (), 2, NMB_FORMAT_TIME, NMB_FORMAT_BYTES);
  guint n = 0;
  nmb_query_parse_n_formats (formats.get (), &n);
  // An assertion that ends the test, because index 1 below exists only when there are two formats.
  ASSERT_EQ (n, 2u);
  // df still holds time from the conversion, so reading bytes proves that this call wrote it and
  // that formats keep the order in which they were given.
  nmb_query_parse_nth_format (formats.get (), 1, &df);
  EXPECT_EQ (df, NMB_FORMAT_BYTES);

  QueryRef buf (nmb_query_new_buffering (NMB_FORMAT_PERCENT));
  // Two calls fill separate parts of the same answer. Both parts are read only afterwards, which
  // shows that setting the stats leaves busy and 42 alone.
  nmb_query_set_buffering_percent (buf.get (), TRUE, 42);
  nmb_query_set_buffering_stats (buf.get (), NMB_BUFFERING_DOWNLOAD, 10, 20, 30);
  gboolean busy = FALSE;
  gint percent = 0, in = 0;
  NmbBufferingMode mode = NMB_BUFFERING_STREAM;
  gint64 left = 0;
  nmb_query_parse_buffering_percent (buf.get (), &busy, &percent);
  nmb_query_parse_buffering_stats (buf.get (), &mode, &in, nullptr, &left);
  EXPECT_TRUE (busy);
  EXPECT_EQ (percent, 42);
  EXPECT_EQ (mode, NMB_BUFFERING_DOWNLOAD);
  EXPECT_EQ (in, 10);
  EXPECT_EQ (left, 30);
}

TEST (Query, CapsAndAcceptCaps)
{
  NmbCaps *filter = nmb_caps_from_string ("video/x-raw");
  NmbCaps *result = nmb_caps_from_string ("video/x-raw, width=(int)320");
  QueryRef q (nmb_query_new_caps (filter));
  NmbCaps *got = nullptr;
  nmb_query_parse_caps (q.get (), &got);
  // A pointer comparison: the query hands back the very caps it was given, not an equal copy. The
  // test does not unref what the caps parse calls return, since those pointers are borrowed.
  EXPECT_EQ (got, filter);
  // got still points to filter here, so the null has to be written by the call: no result has been
  // set yet.
  nmb_query_parse_caps_result (q.get (), &got);
  EXPECT_EQ (got, nullptr);
  nmb_query_set_caps_result (q.get (), result);
  nmb_query_parse_caps_result (q.get (), &got);
  EXPECT_EQ (got, result);
  QueryRef none (nmb_query_new_caps (nullptr));
  nmb_query_parse_caps (none.get (), &got);
  EXPECT_EQ (got, nullptr);

  QueryRef ac (nmb_query_new_accept_caps (result));
  // Starts as TRUE to show that an unanswered accept-caps query reads as not accepted.
  gboolean accepted = TRUE;
  nmb_query_parse_accept_caps_result (ac.get (), &accepted);
  EXPECT_FALSE (accepted);
  nmb_query_set_accept_caps_result (ac.get (), TRUE);
  nmb_query_parse_accept_caps_result (ac.get (), &accepted);
  EXPECT_TRUE (accepted);
  nmb_caps_unref (filter);
  nmb_caps_unref (result);
}

TEST (Query, AllocationPoolsParamsAndMetasSurviveCopies)
{
  QueryRef q (nmb_query_new_allocation (nullptr, TRUE));
  nmb_query_add_allocation_pool (q.get (), nullptr, 4096, 2, 0);
  NmbAllocator *alloc = nmb_allocator_find (nullptr);
  NmbAllocationParams params;
  nmb_allocation_params_init (&params);
  params.align = 15;
  nmb_query_add_allocation_param (q.get (), alloc, &params);
  NmbStructure *mp = nmb_structure_new ("meta-params", "x", G_TYPE_INT, 1, nullptr);
  nmb_query_add_allocation_meta (q.get (), NMB_PARENT_BUFFER_META_API_TYPE, mp);
  // The caller keeps ownership of the structure passed to the add call. Freeing it before the copy
  // is made shows that the query does not depend on it.
  nmb_structure_free (mp);

  QueryRef copy (nmb_query_copy (q.get ()));
  // mx starts at 9 because the expected maximum is 0, which an untouched zero would also satisfy.
  guint size = 0, mn = 0, mx = 9;
  ASSERT_EQ (nmb_query_get_n_allocation_pools (copy.get ()), 1u);
  nmb_query_parse_nth_allocation_pool (copy.get (), 0, nullptr, &size, &mn, &mx);
  EXPECT_EQ (size, 4096u);
  EXPECT_EQ (mn, 2u);
  EXPECT_EQ (mx, 0u);
  NmbAllocator *got_alloc = nullptr;
  NmbAllocationParams got_params;
  ASSERT_EQ (nmb_query_get_n_allocation_params (copy.get ()), 1u);
  nmb_query_parse_nth_allocation_param (copy.get (), 0, &got_alloc, &got_params);
  EXPECT_EQ (got_alloc, alloc);
  EXPECT_EQ (got_params.align, 15u);
  // The parsed allocator comes with a reference of its own, to be dropped here in addition to the
  // one from nmb_allocator_find.
  nmb_object_unref (got_alloc);
  guint index = 9;
  EXPECT_TRUE (nmb_query_find_allocation_meta (copy.get (), NMB_PARENT_BUFFER_META_API_TYPE, &index));
  EXPECT_EQ (index, 0u);
  const NmbStructure *got_mp = nullptr;
  EXPECT_EQ (nmb_query_parse_nth_allocation_meta (copy.get (), 0, &got_mp), NMB_PARENT_BUFFER_META_API_TYPE);
  ASSERT_NE (got_mp, nullptr);
  EXPECT_TRUE (nmb_structure_has_name (got_mp, "meta-params"));
  // Removing the meta from the copy must leave the original's list as it was, so the two queries
  // cannot share their arrays.
  nmb_query_remove_nth_allocation_meta (copy.get (), 0);
  EXPECT_FALSE (nmb_query_find_allocation_meta (copy.get (), NMB_PARENT_BUFFER_META_API_TYPE, nullptr));
  EXPECT_TRUE (nmb_query_find_allocation_meta (q.get (), NMB_PARENT_BUFFER_META_API_TYPE, nullptr));
  nmb_object_unref (alloc);
}

TEST (Query, SchedulingModes)
{
  QueryRef q (nmb_query_new_scheduling ());
  nmb_query_set_scheduling (q.get (), NMB_SCHEDULING_FLAG_SEEKABLE, 1, -1, 0);
  nmb_query_add_scheduling_mode (q.get (), NMB_PAD_MODE_PUSH);
  nmb_query_add_scheduling_mode (q.get (), NMB_PAD_MODE_PULL);
  EXPECT_EQ (nmb_query_get_n_scheduling_modes (q.get ()), 2u);
  // Modes keep the order of the add calls, so index 1 is the second one, pull.
  EXPECT_EQ (nmb_query_parse_nth_scheduling_mode (q.get (), 1), NMB_PAD_MODE_PULL);
  EXPECT_TRUE (nmb_query_has_scheduling_mode_with_flags (q.get (), NMB_PAD_MODE_PULL, NMB_SCHEDULING_FLAG_SEEKABLE));
  // Pull mode is present, but sequential was not among the flags set, and the check needs both the
  // mode and the flag.
  EXPECT_FALSE (nmb_query_has_scheduling_mode_with_flags (q.get (), NMB_PAD_MODE_PULL, NMB_SCHEDULING_FLAG_SEQUENTIAL));
}

TEST (Query, UriWithRedirection)
{
  QueryRef q (nmb_query_new_uri ());
  gchar *uri = nullptr;
  nmb_query_parse_uri (q.get (), &uri);
  EXPECT_EQ (uri, nullptr);
  nmb_query_set_uri (q.get (), "http://a/");
  nmb_query_set_uri_redirection (q.get (), "http://b/");
  nmb_query_set_uri_redirection_permanent (q.get (), TRUE);
  nmb_query_parse_uri (q.get (), &uri);
  EXPECT_STREQ (uri, "http://a/");
  // Parsing a URI yields a string the caller must free. It has to go before uri is reused for the
  // redirection, or the first string would leak.
  g_free (uri);
  nmb_query_parse_uri_redirection (q.get (), &uri);
  EXPECT_STREQ (uri, "http://b/");
  g_free (uri);
  gboolean permanent = FALSE;
  nmb_query_parse_uri_redirection_permanent (q.get (), &permanent);
  EXPECT_TRUE (permanent);
}

TEST (Query, PrintfShowsTypeAndFields)
{
  QueryRef q (nmb_query_new_duration (NMB_FORMAT_TIME));
  // The bell character and the letter after %p select the query's text form instead of a plain
  // address. The duration prints as -1 because nobody has answered.
  gchar *s = nmb_info_strdup_printf ("%p\aA", (void *)q.get ());
  EXPECT_STREQ (s, "query duration NmbQueryDuration, format=(NmbFormat)time, duration=(int64)-1");
  g_free (s);
}

} // namespace
