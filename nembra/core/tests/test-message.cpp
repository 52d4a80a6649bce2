/*
 * Creates messages of many kinds, with and without a source object, and checks that the matching
 * parsers return what the constructors and setters put in. A MessageRef holds the reference from
 * each constructor and releases it at scope end. Some kinds are filled in steps, with the
 * constructor first and setters adding further values that have parsers of their own. Errors,
 * debug texts, tag lists, collections and streams come out owned by the caller, while error
 * details and property values stay with the message.
 */
#include <nmb/message.h>
#include <nmb/printf.h>
#include <nmb/utils.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using nmb::MessageRef;

/* A plain GObject as source: messages may come from any object. */
struct Source {
  // The object lives as long as this struct. Tests declare it before their messages, so it is
  // destroyed after them.
  Source () : obj (G_OBJECT (g_object_new (G_TYPE_OBJECT, nullptr))) {}
  ~Source () { g_object_unref (obj); }
  // The cast just supplies the pointer type the constructors take. The tests compare the pointer
  // and do not reach into it.
  NmbObject *src () const { return reinterpret_cast<NmbObject *> (obj); }
  GObject *obj;
};

TEST (Message, TypeNames)
{
  const struct {
    NmbMessageType type;
    const char *name;
  } cases[] = {{NMB_MESSAGE_EOS, "eos"},
               {NMB_MESSAGE_ERROR, "error"},
               {NMB_MESSAGE_WARNING, "warning"},
               {NMB_MESSAGE_STATE_CHANGED, "state-changed"},
               {NMB_MESSAGE_ASYNC_DONE, "async-done"},
               {NMB_MESSAGE_APPLICATION, "application"},
               {NMB_MESSAGE_ELEMENT, "element"},
               {NMB_MESSAGE_REQUEST_STATE, "request-state"},
               {NMB_MESSAGE_BUFFERING, "buffering"},
               {NMB_MESSAGE_LATENCY, "latency"},
               {NMB_MESSAGE_QOS, "qos"},
               {NMB_MESSAGE_PROPERTY_NOTIFY, "property-notify"},
               {NMB_MESSAGE_STREAM_COLLECTION, "stream-collection"},
               {NMB_MESSAGE_STREAMS_SELECTED, "streams-selected"},
               {NMB_MESSAGE_DURATION_CHANGED, "duration-changed"}};
  for (const auto &c : cases)
    EXPECT_STREQ (nmb_message_type_get_name (c.type), c.name);
  // Message types are registered as flags, not as an enum, so the nick is looked up through the
  // flags class.
  GFlagsClass *k = G_FLAGS_CLASS (g_type_class_ref (NMB_TYPE_MESSAGE_TYPE));
  EXPECT_EQ (g_flags_get_value_by_nick (k, "state-changed")->value, (guint)NMB_MESSAGE_STATE_CHANGED);
  g_type_class_unref (k);
}

TEST (Message, ErrorCarriesGErrorDebugAndDetails)
{
  Source s;
  GError *err = g_error_new_literal (g_quark_from_static_string ("test-domain"), 7, "broken");
  // The error is freed right after this call and still parses correctly later, so the message
  // keeps its own copy. The details structure is handed over and not freed here.
  MessageRef m (nmb_message_new_error_with_details (
      s.src (), err, "more info", nmb_structure_new ("details", "flow-return", G_TYPE_INT, -5, nullptr)));
  g_error_free (err);
  EXPECT_EQ (NMB_MESSAGE_SRC (m.get ()), s.src ());
  GError *got = nullptr;
  gchar *debug = nullptr;
  // The error and the debug text are given to the caller, who frees both. The details read further
  // down are borrowed.
  nmb_message_parse_error (m.get (), &got, &debug);
  ASSERT_NE (got, nullptr);
  EXPECT_EQ (got->code, 7);
  EXPECT_STREQ (got->message, "broken");
  EXPECT_STREQ (debug, "more info");
  g_error_free (got);
  g_free (debug);
  const NmbStructure *details = nullptr;
  nmb_message_parse_error_details (m.get (), &details);
  ASSERT_NE (details, nullptr);
  gint flow = 0;
  EXPECT_TRUE (nmb_structure_get_int (details, "flow-return", &flow));
  EXPECT_EQ (flow, -5);

  GError *w = g_error_new_literal (g_quark_from_static_string ("test-domain"), 1, "careful");
  MessageRef warn (nmb_message_new_warning (nullptr, w, nullptr));
  g_error_free (w);
  // Both variables still hold the pointers freed above, so the parser has to overwrite them,
  // writing NULL where the warning has no debug text.
  nmb_message_parse_warning (warn.get (), &got, &debug);
  EXPECT_STREQ (got->message, "careful");
  EXPECT_EQ (debug, nullptr);
  g_error_free (got);
  // The variable still points into the first message, and the parser resets it to NULL because
  // this warning has no details.
  nmb_message_parse_warning_details (warn.get (), &details);
  EXPECT_EQ (details, nullptr);
  EXPECT_STREQ (NMB_MESSAGE_SRC_NAME (warn.get ()), "(NULL)");
}

TEST (Message, ConstructorsAndParsersRoundTrip)
{
  Source s;
  MessageRef sc (nmb_message_new_state_changed (s.src (), NMB_STATE_READY, NMB_STATE_PAUSED, NMB_STATE_PLAYING));
  NmbState o = NMB_STATE_VOID_PENDING, n = NMB_STATE_VOID_PENDING, p = NMB_STATE_VOID_PENDING;
  nmb_message_parse_state_changed (sc.get (), &o, &n, &p);
  EXPECT_EQ (o, NMB_STATE_READY);
  EXPECT_EQ (n, NMB_STATE_PAUSED);
  EXPECT_EQ (p, NMB_STATE_PLAYING);

  MessageRef buf (nmb_message_new_buffering (s.src (), 42));
  // Of the figures 1, 2 and 3, the test reads the first and the last and skips the middle one with
  // a null output.
  nmb_message_set_buffering_stats (buf.get (), NMB_BUFFERING_LIVE, 1, 2, 3);
  gint percent = 0, in = 0;
  NmbBufferingMode mode = NMB_BUFFERING_STREAM;
  gint64 left = 0;
  nmb_message_parse_buffering (buf.get (), &percent);
  nmb_message_parse_buffering_stats (buf.get (), &mode, &in, nullptr, &left);
  EXPECT_EQ (percent, 42);
  EXPECT_EQ (mode, NMB_BUFFERING_LIVE);
  EXPECT_EQ (in, 1);
  EXPECT_EQ (left, 3);

  MessageRef ad (nmb_message_new_async_done (s.src (), 77));
  NmbClockTime rt = 0;
  nmb_message_parse_async_done (ad.get (), &rt);
  EXPECT_EQ (rt, 77u);

  MessageRef rs (nmb_message_new_request_state (s.src (), NMB_STATE_NULL));
  // The start value differs from the requested NULL state, so a parser that wrote nothing would
  // fail the check.
  NmbState st = NMB_STATE_PLAYING;
  nmb_message_parse_request_state (rs.get (), &st);
  EXPECT_EQ (st, NMB_STATE_NULL);

  // A QoS message is filled in three steps: the constructor, then the values, then the stats. Each
  // step has its own parser, and null outputs are skipped. Of the numbers 1 to 4 given here, the
  // third is read back as ts.
  MessageRef qos (nmb_message_new_qos (s.src (), TRUE, 1, 2, 3, 4));
  nmb_message_set_qos_values (qos.get (), -9, 0.5, 100);
  nmb_message_set_qos_stats (qos.get (), NMB_FORMAT_BUFFERS, 10, 1);
  gboolean live = FALSE;
  guint64 ts = 0, processed = 0;
  gint64 jitter = 0;
  nmb_message_parse_qos (qos.get (), &live, nullptr, nullptr, &ts, nullptr);
  nmb_message_parse_qos_values (qos.get (), &jitter, nullptr, nullptr);
  nmb_message_parse_qos_stats (qos.get (), nullptr, &processed, nullptr);
  EXPECT_TRUE (live);
  EXPECT_EQ (ts, 3u);
  EXPECT_EQ (jitter, -9);
  EXPECT_EQ (processed, 10u);

  MessageRef ss (nmb_message_new_stream_start (s.src ()));
  guint group = 0;
  // A new stream-start message carries no group id, and the parser reports that with FALSE until
  // one has been set.
  EXPECT_FALSE (nmb_message_parse_group_id (ss.get (), &group));
  nmb_message_set_group_id (ss.get (), 5);
  EXPECT_TRUE (nmb_message_parse_group_id (ss.get (), &group));
  EXPECT_EQ (group, 5u);

  MessageRef app (nmb_message_new_application (s.src (), nmb_structure_new_empty ("validate-segment")));
  EXPECT_TRUE (nmb_message_has_name (app.get (), "validate-segment"));

  MessageRef tag (nmb_message_new_tag (s.src (), nmb_tag_list_new (NMB_TAG_CODEC, "raw", nullptr)));
  NmbTagList *tl = nullptr;
  nmb_message_parse_tag (tag.get (), &tl);
  ASSERT_NE (tl, nullptr);
  // This parser gives the caller a reference to the list, unlike the one for tag events, so it
  // must be released.
  nmb_tag_list_unref (tl);

  GValue *v = g_new0 (GValue, 1); /* the message takes it */
  g_value_init (v, G_TYPE_INT);
  g_value_set_int (v, 3);
  MessageRef pn (nmb_message_new_property_notify (s.src (), "volume", v));
  NmbObject *obj = nullptr;
  const gchar *pname = nullptr;
  const GValue *pval = nullptr;
  // The object, name and value are all borrowed from the message, so nothing is released
  // afterwards.
  nmb_message_parse_property_notify (pn.get (), &obj, &pname, &pval);
  EXPECT_EQ (obj, s.src ());
  EXPECT_STREQ (pname, "volume");
  ASSERT_NE (pval, nullptr);
  EXPECT_EQ (g_value_get_int (pval), 3);
}

TEST (Message, MessagesWithoutFieldsHaveNoStructureAndFreshSeqnums)
{
  MessageRef eos (nmb_message_new_eos (nullptr));
  MessageRef lat (nmb_message_new_latency (nullptr));
  EXPECT_EQ (nmb_message_get_structure (eos.get ()), nullptr);
  EXPECT_EQ (nmb_message_get_structure (lat.get ()), nullptr);
  EXPECT_NE (nmb_message_get_seqnum (eos.get ()), NMB_SEQNUM_INVALID);
  EXPECT_NE (nmb_message_get_seqnum (eos.get ()), nmb_message_get_seqnum (lat.get ()));
  // The number 1234 replaces the fresh one, and the copy made next takes it over.
  nmb_message_set_seqnum (lat.get (), 1234);
  MessageRef copy (nmb_message_copy (lat.get ()));
  EXPECT_EQ (nmb_message_get_seqnum (copy.get ()), 1234u);
}

TEST (Message, StreamCollectionAndSelection)
{
  NmbStreamCollection *c = nmb_stream_collection_new (nullptr);
  g_object_ref_sink (c);
  NmbStream *v = nmb_stream_new ("v", nullptr, NMB_STREAM_TYPE_VIDEO, NMB_STREAM_FLAG_NONE);
  // The collection takes over the stream, so the test has no unref for it and can use the pointer
  // as long as the collection lives.
  nmb_stream_collection_add_stream (c, v);
  // The collection already contains the stream, but the selection starts empty. One explicit add
  // therefore gives a size of 1, not 2.
  MessageRef sel (nmb_message_new_streams_selected (nullptr, c));
  nmb_message_streams_selected_add (sel.get (), v);
  EXPECT_EQ (nmb_message_streams_selected_get_size (sel.get ()), 1u);
  NmbStream *got = nmb_message_streams_selected_get_stream (sel.get (), 0);
  EXPECT_EQ (got, v);
  g_object_unref (got);
  // With one selected stream, index 1 is past the end and gives null.
  EXPECT_EQ (nmb_message_streams_selected_get_stream (sel.get (), 1), nullptr);
  MessageRef copy (nmb_message_copy (sel.get ()));
  NmbStreamCollection *gc = nullptr;
  // The copy carries both the collection and the selected streams, and the parser adds a reference
  // for the caller.
  nmb_message_parse_streams_selected (copy.get (), &gc);
  EXPECT_EQ (gc, c);
  g_object_unref (gc);
  EXPECT_EQ (nmb_message_streams_selected_get_size (copy.get ()), 1u);
  MessageRef col (nmb_message_new_stream_collection (nullptr, c));
  nmb_message_parse_stream_collection (col.get (), &gc);
  EXPECT_EQ (gc, c);
  g_object_unref (gc);
  g_object_unref (c);
}

TEST (Message, SinkMessageEventCarriesTheMessage)
{
  MessageRef eos (nmb_message_new_eos (nullptr));
  nmb::EventRef e (nmb_event_new_sink_message ("sink-eos", eos.get ()));
  NmbMessage *got = nullptr;
  // The event carries this very message and not a copy. The parser's extra reference is dropped
  // below, and the MessageRef keeps its own.
  nmb_event_parse_sink_message (e.get (), &got);
  EXPECT_EQ (got, eos.get ());
  nmb_message_unref (got);
}

TEST (Message, PrintfShowsTypeSourceSeqnumAndFields)
{
  MessageRef m (nmb_message_new_async_done (nullptr, 5));
  gchar *s = nmb_info_strdup_printf ("%p\aA", (void *)m.get ());
  // The sequence number is fresh for each message, so the expected text is built from the actual
  // one. A missing source prints as (NULL).
  std::string expect = "message async-done from (NULL) (seqnum " + std::to_string (nmb_message_get_seqnum (m.get ())) +
                       ") NmbMessageAsyncDone, running-time=(uint64)5";
  EXPECT_EQ (s, expect);
  g_free (s);
}

} // namespace
