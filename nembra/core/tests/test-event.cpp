/*
 * Builds events with their constructors, reads them back with the matching parsers, and checks the
 * type table, sequence numbers, copying, the optional structure and the printed form. An EventRef
 * owns the reference that a constructor returns and drops it at the end of its scope. What a
 * parser hands out differs by kind: segments, caps, tag lists and stream ids are borrowed from the
 * event, while stream collections and selected stream lists belong to the caller. The release
 * calls after each parse follow that split, so they must be kept in step with the parsers.
 */
#include <nmb/event.h>
#include <nmb/printf.h>
#include <nmb/utils.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nmb::EventRef;

TEST (Event, TypeNamesFlagsAndStickyOrder)
{
  const struct {
    NmbEventType type;
    const char *name;
    // Just the two flush types travel both ways in this table. Gap is serialized but not sticky,
    // so one flag does not imply the other.
    bool up, down, serialized, sticky;
  } cases[] = {
      {NMB_EVENT_FLUSH_START, "flush-start", true, true, false, false},
      {NMB_EVENT_FLUSH_STOP, "flush-stop", true, true, true, false},
      {NMB_EVENT_STREAM_START, "stream-start", false, true, true, true},
      {NMB_EVENT_CAPS, "caps", false, true, true, true},
      {NMB_EVENT_SEGMENT, "segment", false, true, true, true},
      {NMB_EVENT_TAG, "tag", false, true, true, true},
      {NMB_EVENT_EOS, "eos", false, true, true, true},
      {NMB_EVENT_GAP, "gap", false, true, true, false},
      {NMB_EVENT_QOS, "qos", true, false, false, false},
      {NMB_EVENT_SEEK, "seek", true, false, false, false},
      {NMB_EVENT_SELECT_STREAMS, "select-streams", true, false, false, false},
      {NMB_EVENT_CUSTOM_DOWNSTREAM_OOB, "custom-downstream-oob", false, true, false, false},
  };
  // The value lookup works on the class, so a reference to it is held while the loop uses the
  // entries it returns.
  GEnumClass *klass = G_ENUM_CLASS (g_type_class_ref (NMB_TYPE_EVENT_TYPE));
  for (const auto &c : cases) {
    EXPECT_STREQ (nmb_event_type_get_name (c.type), c.name);
    NmbEventTypeFlags f = nmb_event_type_get_flags (c.type);
    // The double negation turns the masked bit into 0 or 1, so it can be compared with the bool in
    // the table.
    EXPECT_EQ (!!(f & NMB_EVENT_TYPE_UPSTREAM), c.up) << c.name;
    EXPECT_EQ (!!(f & NMB_EVENT_TYPE_DOWNSTREAM), c.down) << c.name;
    EXPECT_EQ (!!(f & NMB_EVENT_TYPE_SERIALIZED), c.serialized) << c.name;
    EXPECT_EQ (!!(f & NMB_EVENT_TYPE_STICKY), c.sticky) << c.name;
    GEnumValue *v = g_enum_get_value (klass, c.type);
    ASSERT_NE (v, nullptr);
    EXPECT_STREQ (v->value_nick, c.name);
  }
  g_type_class_unref (klass);
  // Each entry is compared with the one before it. Five strict steps over six types are enough to
  // fix the whole order.
  const NmbEventType order[] = {NMB_EVENT_STREAM_START,      NMB_EVENT_CAPS, NMB_EVENT_SEGMENT,
                                NMB_EVENT_STREAM_COLLECTION, NMB_EVENT_TAG,  NMB_EVENT_EOS};
  for (gsize i = 1; i < G_N_ELEMENTS (order); i++)
    EXPECT_LT (nmb_event_type_to_sticky_ordering (order[i - 1]), nmb_event_type_to_sticky_ordering (order[i]));
}

TEST (Event, SeqnumsAreFreshNonZeroAndSettable)
{
  EventRef a (nmb_event_new_flush_start ());
  EventRef b (nmb_event_new_flush_start ());
  EXPECT_NE (nmb_event_get_seqnum (a.get ()), NMB_SEQNUM_INVALID);
  EXPECT_NE (nmb_event_get_seqnum (a.get ()), nmb_event_get_seqnum (b.get ()));
  // A number can be carried over to another event, which makes two separate events share it.
  nmb_event_set_seqnum (b.get (), nmb_event_get_seqnum (a.get ()));
  EXPECT_EQ (nmb_event_get_seqnum (b.get ()), nmb_event_get_seqnum (a.get ()));
  // A copy keeps the number of its source instead of drawing a fresh one.
  EventRef c (nmb_event_copy (a.get ()));
  EXPECT_EQ (nmb_event_get_seqnum (c.get ()), nmb_event_get_seqnum (a.get ()));
}

TEST (Event, SeekRoundTrip)
{
  EventRef e (nmb_event_new_seek (2.0, NMB_FORMAT_TIME, (NmbSeekFlags)(NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_ACCURATE),
                                  NMB_SEEK_TYPE_SET, 10 * NMB_SECOND, NMB_SEEK_TYPE_NONE, -1));
  ASSERT_TRUE (e);
  // The outputs start at values other than the expected ones, for example SET for the stop type
  // where NONE is due, so a field the parser left out would show up.
  gdouble rate = 0;
  NmbFormat format = NMB_FORMAT_UNDEFINED;
  NmbSeekFlags flags = NMB_SEEK_FLAG_NONE;
  NmbSeekType st = NMB_SEEK_TYPE_NONE, sp = NMB_SEEK_TYPE_SET;
  gint64 start = 0, stop = 0;
  nmb_event_parse_seek (e.get (), &rate, &format, &flags, &st, &start, &sp, &stop);
  EXPECT_EQ (rate, 2.0);
  EXPECT_EQ (format, NMB_FORMAT_TIME);
  EXPECT_EQ (flags, NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_ACCURATE);
  EXPECT_EQ (st, NMB_SEEK_TYPE_SET);
  EXPECT_EQ (start, 10 * NMB_SECOND);
  EXPECT_EQ (sp, NMB_SEEK_TYPE_NONE);
  EXPECT_EQ (stop, -1);
  // The structure is borrowed from the event, so just the text is freed. Flags print in the
  // printer's own order, accurate before flush, though the seek was built the other way round.
  gchar *text = nmb_structure_to_string (nmb_event_get_structure (e.get ()));
  EXPECT_NE (strstr (text, "flags=(NmbSeekFlags)accurate+flush"), nullptr) << text;
  g_free (text);
}

TEST (Event, ConstructorsAndParsersRoundTrip)
{
  NmbSegment seg;
  nmb_segment_init (&seg, NMB_FORMAT_TIME);
  seg.start = 5;
  EventRef segment (nmb_event_new_segment (&seg));
  const NmbSegment *got = nullptr;
  // The result points at the segment held by the event. It is not freed here and must not be used
  // after the event is gone.
  nmb_event_parse_segment (segment.get (), &got);
  ASSERT_NE (got, nullptr);
  EXPECT_TRUE (nmb_segment_is_equal (got, &seg));

  NmbCaps *caps = nmb_caps_from_string ("audio/x-raw, rate=(int)48000");
  EventRef caps_ev (nmb_event_new_caps (caps));
  NmbCaps *got_caps = nullptr;
  nmb_event_parse_caps (caps_ev.get (), &got_caps);
  // The same caps object comes back, without a reference for the caller. The single unref below
  // pays for the one created from the string.
  EXPECT_EQ (got_caps, caps);
  nmb_caps_unref (caps);

  EventRef ss (nmb_event_new_stream_start ("my-stream"));
  // Group id and stream flags are not constructor arguments, so they are added to the finished
  // event.
  nmb_event_set_group_id (ss.get (), 7);
  nmb_event_set_stream_flags (ss.get (), NMB_STREAM_FLAG_SPARSE);
  const gchar *id = nullptr;
  guint group = 0;
  NmbStreamFlags sflags = NMB_STREAM_FLAG_NONE;
  nmb_event_parse_stream_start (ss.get (), &id);
  EXPECT_STREQ (id, "my-stream");
  EXPECT_TRUE (nmb_event_parse_group_id (ss.get (), &group));
  EXPECT_EQ (group, 7u);
  nmb_event_parse_stream_flags (ss.get (), &sflags);
  EXPECT_EQ (sflags, NMB_STREAM_FLAG_SPARSE);
  EventRef ss2 (nmb_event_new_stream_start ("other"));
  // Without a group id the parser returns FALSE, so callers have to check the result before using
  // the number.
  EXPECT_FALSE (nmb_event_parse_group_id (ss2.get (), &group));

  // Timestamp 10 plus difference -20 would give -10. The difference is therefore raised to -10,
  // which brings the sum to exactly 0.
  EventRef qos (nmb_event_new_qos (NMB_QOS_TYPE_UNDERFLOW, 0.5, -20, 10));
  NmbQOSType qt = NMB_QOS_TYPE_OVERFLOW;
  gdouble prop = 0;
  NmbClockTimeDiff diff = 0;
  NmbClockTime ts = 0;
  nmb_event_parse_qos (qos.get (), &qt, &prop, &diff, &ts);
  EXPECT_EQ (qt, NMB_QOS_TYPE_UNDERFLOW);
  EXPECT_EQ (prop, 0.5);
  EXPECT_EQ (diff, -10); /* clamped: timestamp + diff never below 0 */
  EXPECT_EQ (ts, 10u);

  // A duration of NONE is allowed and comes back unchanged.
  EventRef gap (nmb_event_new_gap (NMB_SECOND, NMB_CLOCK_TIME_NONE));
  NmbClockTime gts = 0, gdur = 0;
  nmb_event_parse_gap (gap.get (), &gts, &gdur);
  EXPECT_EQ (gts, (NmbClockTime)NMB_SECOND);
  EXPECT_EQ (gdur, NMB_CLOCK_TIME_NONE);

  EventRef fs (nmb_event_new_flush_stop (TRUE));
  gboolean reset = FALSE;
  nmb_event_parse_flush_stop (fs.get (), &reset);
  EXPECT_TRUE (reset);

  EventRef lat (nmb_event_new_latency (42));
  NmbClockTime l = 0;
  nmb_event_parse_latency (lat.get (), &l);
  EXPECT_EQ (l, 42u);

  EventRef sd (nmb_event_new_segment_done (NMB_FORMAT_BYTES, 77));
  NmbFormat f = NMB_FORMAT_UNDEFINED;
  gint64 pos = 0;
  nmb_event_parse_segment_done (sd.get (), &f, &pos);
  EXPECT_EQ (f, NMB_FORMAT_BYTES);
  EXPECT_EQ (pos, 77);

  EventRef step (nmb_event_new_step (NMB_FORMAT_BUFFERS, 3, 1.0, TRUE, FALSE));
  guint64 amount = 0;
  gboolean flush = FALSE, inter = TRUE;
  // Outputs that are not wanted may be null, here the format and the rate. The two booleans start
  // opposite to what is expected.
  nmb_event_parse_step (step.get (), nullptr, &amount, nullptr, &flush, &inter);
  EXPECT_EQ (amount, 3u);
  EXPECT_TRUE (flush);
  EXPECT_FALSE (inter);

  EventRef gd (nmb_event_new_stream_group_done (9));
  guint gid = 0;
  nmb_event_parse_stream_group_done (gd.get (), &gid);
  EXPECT_EQ (gid, 9u);
}

TEST (Event, EventsWithoutFieldsHaveNoStructure)
{
  EventRef eos (nmb_event_new_eos ());
  EventRef fs (nmb_event_new_flush_start ());
  EventRef rc (nmb_event_new_reconfigure ());
  EXPECT_EQ (nmb_event_get_structure (eos.get ()), nullptr);
  EXPECT_EQ (nmb_event_get_structure (fs.get ()), nullptr);
  EXPECT_EQ (nmb_event_get_structure (rc.get ()), nullptr);
  // Asking for a writable structure creates one named after the event type if there was none. The
  // null checks above therefore have to come first.
  NmbStructure *s = nmb_event_writable_structure (eos.get ());
  ASSERT_NE (s, nullptr);
  EXPECT_STREQ (nmb_structure_get_name (s), "eos");
}

TEST (Event, TagEventTakesTheListAndStreamCollectionRidesBeside)
{
  // The event takes over the new tag list, so the test never releases it. The parser then lends
  // the list out, while the title is a copy to be freed.
  EventRef tag (nmb_event_new_tag (nmb_tag_list_new (NMB_TAG_TITLE, "x", nullptr)));
  NmbTagList *tl = nullptr;
  nmb_event_parse_tag (tag.get (), &tl);
  ASSERT_NE (tl, nullptr);
  gchar *title = nullptr;
  EXPECT_TRUE (nmb_tag_list_get_string (tl, NMB_TAG_TITLE, &title));
  g_free (title);

  NmbStreamCollection *c = nmb_stream_collection_new ("up");
  // A new collection starts with a floating reference. Sinking it makes the reference ours, and
  // the last unref of the test releases it.
  g_object_ref_sink (c);
  EventRef ce (nmb_event_new_stream_collection (c));
  EventRef copy (nmb_event_copy (ce.get ()));
  NmbStreamCollection *got = nullptr;
  // Parsing the copy shows that copying an event carries the collection along. The parser adds a
  // reference for the caller, so the result needs its own unref.
  nmb_event_parse_stream_collection (copy.get (), &got);
  EXPECT_EQ (got, c);
  g_object_unref (got);
  g_object_unref (c);
}

TEST (Event, SelectStreamsCarriesIdsInOrder)
{
  GList *ids = nullptr;
  ids = g_list_append (ids, (gpointer) "video-1");
  ids = g_list_append (ids, (gpointer) "audio-2");
  EventRef e (nmb_event_new_select_streams (ids));
  // The list nodes are gone before the event is parsed, so the event cannot depend on the caller's
  // list.
  g_list_free (ids);
  GList *got = nullptr;
  nmb_event_parse_select_streams (e.get (), &got);
  ASSERT_EQ (g_list_length (got), 2u);
  EXPECT_STREQ (static_cast<const char *> (got->data), "video-1");
  EXPECT_STREQ (static_cast<const char *> (got->next->data), "audio-2");
  // Here the caller owns both the nodes and the strings in them.
  g_list_free_full (got, g_free);
}

TEST (Event, CustomEventsAndWritableStructure)
{
  EventRef e (
      nmb_event_new_custom (NMB_EVENT_CUSTOM_DOWNSTREAM, nmb_structure_new ("my-event", "n", G_TYPE_INT, 1, nullptr)));
  EXPECT_TRUE (nmb_event_has_name (e.get (), "my-event"));
  EXPECT_FALSE (nmb_event_has_name (e.get (), "other"));
  // Only one reference exists at this point, so the structure may be changed in place. The new 2
  // replaces the 1 given at creation.
  nmb_structure_set (nmb_event_writable_structure (e.get ()), "n", G_TYPE_INT, 2, nullptr);
  gint n = 0;
  EXPECT_TRUE (nmb_structure_get_int (nmb_event_get_structure (e.get ()), "n", &n));
  EXPECT_EQ (n, 2);
  /* A shared event is not writable: make_writable copies, keeping the seqnum. */
  NmbEvent *shared = nmb_event_ref (e.get ());
  // The call uses up the reference held in shared, so just the new event is released below, while
  // the first one stays with its EventRef.
  NmbEvent *w = nmb_event_make_writable (shared);
  EXPECT_NE (w, e.get ());
  EXPECT_EQ (nmb_event_get_seqnum (w), nmb_event_get_seqnum (e.get ()));
  nmb_event_unref (w);
}

TEST (Event, PrintfShowsTypeSeqnumAndFields)
{
  EventRef eos (nmb_event_new_eos ());
  // The two characters after %p select a description of the object instead of its address.
  gchar *s = nmb_info_strdup_printf ("%p\aA", (void *)eos.get ());
  std::string expect = "event eos (seqnum " + std::to_string (nmb_event_get_seqnum (eos.get ())) + ") (no structure)";
  EXPECT_EQ (s, expect);
  g_free (s);
  EventRef lat (nmb_event_new_latency (5));
  s = nmb_info_strdup_printf ("%p\aA", (void *)lat.get ());
  EXPECT_NE (strstr (s, "NmbEventLatency, latency=(uint64)5"), nullptr) << s;
  g_free (s);
}

TEST (Event, InvalidSeekIsRefused)
{
  // A rate of 0 is refused, and so below is a forward seek whose stop of 3 lies before its start
  // of 9. Both return null instead of an event.
  EXPECT_EQ (
      nmb_event_new_seek (0.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_NONE, NMB_SEEK_TYPE_SET, 0, NMB_SEEK_TYPE_NONE, -1),
      nullptr);
  EXPECT_EQ (nmb_event_new_seek (1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_NONE, NMB_SEEK_TYPE_SET, 9, NMB_SEEK_TYPE_SET, 3),
             nullptr);
}

} // namespace
