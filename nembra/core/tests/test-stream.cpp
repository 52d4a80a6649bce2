/*
 * Checks stream objects and the collections that hold them: property reads, change notifications,
 * made-up ids and the order of streams in a collection. Two tests work on single streams; the last
 * fills a collection and listens to its streams through one signal on the collection. What a test
 * creates and keeps for itself has its floating reference sunk, so one unref at the end drops it,
 * while streams passed to the collection are handed over unsunk.
 */
#include <nmb/streamcollection.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST (Stream, PropertiesAndNotifications)
{
  NmbCaps *caps = nmb_caps_from_string ("video/x-raw");
  NmbStream *s = nmb_stream_new ("id-1", caps, NMB_STREAM_TYPE_VIDEO, NMB_STREAM_FLAG_SELECT);
  g_object_ref_sink (s);
  EXPECT_STREQ (nmb_stream_get_stream_id (s), "id-1");
  EXPECT_EQ (nmb_stream_get_stream_type (s), NMB_STREAM_TYPE_VIDEO);
  EXPECT_EQ (nmb_stream_get_stream_flags (s), NMB_STREAM_FLAG_SELECT);
  // The getter hands out a reference of its own, so got is released separately from caps, which
  // the test still holds.
  NmbCaps *got = nmb_stream_get_caps (s);
  EXPECT_TRUE (nmb_caps_is_equal (got, caps));
  nmb_caps_unref (got);
  int notified = 0;
  // The swapped connect passes &notified as the first argument, so the handler can take the
  // counter alone.
  g_signal_connect_swapped (s, "notify::tags", G_CALLBACK (+[] (int *n) { (*n)++; }), &notified);
  NmbTagList *tags = nmb_tag_list_new (NMB_TAG_TITLE, "t", nullptr);
  nmb_stream_set_tags (s, tags);
  nmb_stream_set_tags (s, tags); /* same value: no second notification */
  EXPECT_EQ (notified, 1);
  nmb_tag_list_unref (tags);
  nmb_caps_unref (caps);
  g_object_unref (s);
  EXPECT_STREQ (nmb_stream_type_get_name (NMB_STREAM_TYPE_AUDIO), "audio");
  EXPECT_EQ (nmb_stream_type_get_name ((NmbStreamType)(NMB_STREAM_TYPE_AUDIO | NMB_STREAM_TYPE_VIDEO)), nullptr);
}

TEST (Stream, GeneratedIdsDiffer)
{
  // Both streams get the same arguments and a null id, so each has to make up an id that differs
  // from the other's.
  NmbStream *a =
      NMB_STREAM (g_object_ref_sink (nmb_stream_new (nullptr, nullptr, NMB_STREAM_TYPE_AUDIO, NMB_STREAM_FLAG_NONE)));
  NmbStream *b =
      NMB_STREAM (g_object_ref_sink (nmb_stream_new (nullptr, nullptr, NMB_STREAM_TYPE_AUDIO, NMB_STREAM_FLAG_NONE)));
  ASSERT_NE (nmb_stream_get_stream_id (a), nullptr);
  EXPECT_STRNE (nmb_stream_get_stream_id (a), nmb_stream_get_stream_id (b));
  g_object_unref (a);
  g_object_unref (b);
}

TEST (StreamCollection, HoldsStreamsInOrderAndRelaysNotifications)
{
  NmbStreamCollection *c = nmb_stream_collection_new ("upstream");
  g_object_ref_sink (c);
  nmb_stream_collection_add_stream (c, nmb_stream_new ("v", nullptr, NMB_STREAM_TYPE_VIDEO, NMB_STREAM_FLAG_NONE));
  nmb_stream_collection_add_stream (c, nmb_stream_new ("a", nullptr, NMB_STREAM_TYPE_AUDIO, NMB_STREAM_FLAG_NONE));
  EXPECT_STREQ (nmb_stream_collection_get_upstream_id (c), "upstream");
  ASSERT_EQ (nmb_stream_collection_get_size (c), 2u);
  EXPECT_STREQ (nmb_stream_get_stream_id (nmb_stream_collection_get_stream (c, 1)), "a");
  // Index 2 is one past the last of two streams and gives null.
  EXPECT_EQ (nmb_stream_collection_get_stream (c, 2), nullptr);
  std::string seen;
  // The detail after "::" filters by property: the flag change on "v" is heard, the type change on
  // "a" is not, so seen ends as "v" and not "va".
  g_signal_connect (c, "stream-notify::stream-flags",
                    G_CALLBACK (+[] (NmbStreamCollection *, NmbStream *s, GParamSpec *, std::string *out) {
                      *out += nmb_stream_get_stream_id (s);
                    }),
                    &seen);
  nmb_stream_set_stream_flags (nmb_stream_collection_get_stream (c, 0), NMB_STREAM_FLAG_SELECT);
  nmb_stream_set_stream_type (nmb_stream_collection_get_stream (c, 1), NMB_STREAM_TYPE_TEXT);
  EXPECT_EQ (seen, "v");
  g_object_unref (c);
}

} // namespace
