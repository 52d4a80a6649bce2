/*
 * Drives a stream selector through hand-made pads and checks which streams it announces, lets
 * through or refuses. The fixture puts the element in PAUSED with its own bus, links an upstream
 * and a downstream pad per track, and pushes buffers whose offset is the track number. What
 * reaches the downstream pads lands in one shared vector, so a test compares plain lists of
 * numbers, while announcements are read back from the bus. Tracks must be linked and started
 * before buffers are pushed. A separate test runs a whole launched pipeline and counts log
 * complaints up to its disposal.
 */
#include <gtest/gtest.h>

#include "streamselector.h"

#include <nmb/parse-launch.h>
#include <nmb/bus.h>
#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/event.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/segment.h>
#include <nmb/stream.h>
#include <nmb/streamcollection.h>

#include <string>
#include <vector>

namespace {

struct Track {
  const char *id;
  const char *caps;
  // Not sent to the element: start_track passes on just the id and caps. It serves as the expected
  // value in entry, so the selector has to arrive at the type by itself.
  NmbStreamType type;
};

/* Tracks fed into a stream selector, each output recorded by track number. */
class StreamSelector : public ::testing::Test {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }
  void SetUp () override
  {
    // Sinking the floating reference makes the fixture an owner, which the final unref in TearDown
    // balances.
    sel_ = NMB_ELEMENT (g_object_ref_sink (g_object_new (NMB_TYPE_STREAM_SELECTOR, nullptr)));
    bus_ = nmb_bus_new ();
    nmb_element_set_bus (sel_, bus_);
    ASSERT_NE (nmb_element_set_state (sel_, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  }
  void TearDown () override
  {
    nmb_element_set_state (sel_, NMB_STATE_NULL);
    // The element is already in NULL here, so the pads are taken down after it has stopped. The
    // request pad is handed back to the element before the fixture drops its own reference to it.
    for (Io &io : ios_) {
      nmb_pad_set_active (io.up, FALSE);
      nmb_pad_set_active (io.down, FALSE);
      nmb_element_release_request_pad (sel_, io.sink);
      g_object_unref (io.sink);
      g_object_unref (io.up);
      g_object_unref (io.down);
    }
    nmb_element_set_bus (sel_, nullptr);
    g_object_unref (bus_);
    g_object_unref (sel_);
  }
  /* Requests a pad for the track and links it; its stream starts with start_track. */
  void link_track ()
  {
    Io io;
    io.sink = nmb_element_request_pad_simple (sel_, "sink_%u");
    ASSERT_NE (io.sink, nullptr);
    // Cuts the five characters of "sink_" to pair the pads: "sink_0" leaves "0", which gives
    // "src_0".
    std::string src_name = "src_" + std::string (NMB_OBJECT_NAME (io.sink)).substr (5);
    nmb::ObjRef<NmbPad> src (nmb_element_get_static_pad (sel_, src_name.c_str ()));
    ASSERT_TRUE (src) << src_name;
    io.up = (NmbPad *)g_object_ref_sink (nmb_pad_new (nullptr, NMB_PAD_SRC));
    io.down = (NmbPad *)g_object_ref_sink (nmb_pad_new (nullptr, NMB_PAD_SINK));
    // The lambda captures nothing so that it converts to a C function pointer; the vector travels
    // as user data and comes back through chaindata. The offset is read before the unref, which
    // may free the buffer.
    nmb_pad_set_chain_function_full (
        io.down,
        [] (NmbPad *pad, NmbObject *, NmbBuffer *buf) {
          static_cast<std::vector<guint64> *> (pad->chaindata)->push_back (NMB_BUFFER_OFFSET (buf));
          nmb_buffer_unref (buf);
          return NMB_FLOW_OK;
        },
        &seen_, nullptr);
    ASSERT_EQ (nmb_pad_link (io.up, io.sink), NMB_PAD_LINK_OK);
    ASSERT_EQ (nmb_pad_link (src.get (), io.down), NMB_PAD_LINK_OK);
    // The receiving end is activated before the sending end, so it is ready when the first event
    // arrives.
    nmb_pad_set_active (io.down, TRUE);
    nmb_pad_set_active (io.up, TRUE);
    ios_.push_back (io);
  }
  void start_track (size_t i, const Track &t)
  {
    // Stream start, caps and segment go out in this order, ahead of the buffers from push_all.
    nmb_pad_push_event (ios_[i].up, nmb_event_new_stream_start (t.id));
    NmbCaps *caps = nmb_caps_from_string (t.caps);
    nmb_pad_push_event (ios_[i].up, nmb_event_new_caps (caps));
    nmb_caps_unref (caps);
    NmbSegment segment;
    nmb_segment_init (&segment, NMB_FORMAT_TIME);
    nmb_pad_push_event (ios_[i].up, nmb_event_new_segment (&segment));
  }
  /* Links every track first, as a launch line does, then starts their streams. */
  void add_tracks (std::initializer_list<Track> tracks)
  {
    // Remembers where this batch begins, so a later call starts just its own tracks. With two
    // tracks present, a third is started at index 2.
    size_t first = ios_.size ();
    for (size_t i = 0; i < tracks.size (); i++)
      link_track ();
    size_t i = first;
    for (const Track &t : tracks)
      start_track (i++, t);
  }
  void push_all ()
  {
    for (size_t i = 0; i < ios_.size (); i++) {
      NmbBuffer *buf = nmb_buffer_new ();
      NMB_BUFFER_OFFSET (buf) = i;
      // OK is expected for a deselected track too: its buffer is dropped without an error going
      // upstream.
      EXPECT_EQ (nmb_pad_push (ios_[i].up, buf), NMB_FLOW_OK);
    }
  }
  /* The messages of one type on the bus, in order. */
  std::vector<NmbMessage *> take (NmbMessageType type)
  {
    std::vector<NmbMessage *> out;
    while (NmbMessage *m = nmb_bus_pop (bus_)) {
      if (NMB_MESSAGE_TYPE (m) == type)
        out.push_back (m);
      else
        nmb_message_unref (m);
    }
    return out;
  }
  struct Io {
    NmbPad *sink, *up, *down;
  };
  NmbElement *sel_ = nullptr;
  NmbBus *bus_ = nullptr;
  // The position in this vector is the track number that push_all writes into the buffer offset.
  std::vector<Io> ios_;
  std::vector<guint64> seen_;
};

// Two audio tracks let a test choose between streams of the same type.
const Track kTracks[] = {{"video0", "video/x-raw, width=(int)8", NMB_STREAM_TYPE_VIDEO},
                         {"audio0", "audio/x-raw, rate=(int)8000", NMB_STREAM_TYPE_AUDIO},
                         {"audio1", "audio/x-raw, rate=(int)16000", NMB_STREAM_TYPE_AUDIO}};

/* The streams of one collection, as "id:type" in order. */
std::vector<std::string> streams_of (NmbMessage *msg)
{
  // Stays null if the message yields no collection, and the result is then an empty list.
  NmbStreamCollection *collection = nullptr;
  nmb_message_parse_stream_collection (msg, &collection);
  std::vector<std::string> out;
  for (guint i = 0; collection && i < nmb_stream_collection_get_size (collection); i++) {
    // This stream is borrowed from the collection, so it is not unreffed; the collection itself
    // is, once the strings are copied.
    NmbStream *s = nmb_stream_collection_get_stream (collection, i);
    out.push_back (std::string (nmb_stream_get_stream_id (s)) + ":" + std::to_string (nmb_stream_get_stream_type (s)));
  }
  if (collection)
    g_object_unref (collection);
  return out;
}

// Must build the same "id:type" form as streams_of, with the type as a number, since the tests
// compare the two.
std::string entry (const Track &t)
{
  return std::string (t.id) + ":" + std::to_string (t.type);
}

TEST_F (StreamSelector, TheStreamsOfAllRequestedPadsAreAnnouncedInOneCollection)
{
  // One call links the three pads before any stream starts, which is why a single message is
  // expected.
  add_tracks ({kTracks[0], kTracks[1], kTracks[2]});
  auto msgs = take (NMB_MESSAGE_STREAM_COLLECTION);
  ASSERT_EQ (msgs.size (), 1u);
  EXPECT_EQ (streams_of (msgs[0]),
             (std::vector<std::string>{entry (kTracks[0]), entry (kTracks[1]), entry (kTracks[2])}));
  for (NmbMessage *m : msgs)
    nmb_message_unref (m);
  push_all ();
  EXPECT_EQ (seen_, (std::vector<guint64>{0, 1, 2}));
}

TEST_F (StreamSelector, AStreamAddedLaterAnnouncesTheGrownCollection)
{
  // Two calls make two batches, so the collections hold two and then three streams.
  add_tracks ({kTracks[0], kTracks[1]});
  add_tracks ({kTracks[2]});
  auto msgs = take (NMB_MESSAGE_STREAM_COLLECTION);
  ASSERT_EQ (msgs.size (), 2u);
  EXPECT_EQ (streams_of (msgs[0]), (std::vector<std::string>{entry (kTracks[0]), entry (kTracks[1])}));
  EXPECT_EQ (streams_of (msgs[1]),
             (std::vector<std::string>{entry (kTracks[0]), entry (kTracks[1]), entry (kTracks[2])}));
  for (NmbMessage *m : msgs)
    nmb_message_unref (m);
}

TEST_F (StreamSelector, SelectStreamsLetsOnlyTheChosenOnesThroughAndConfirmsThem)
{
  add_tracks ({kTracks[0], kTracks[1], kTracks[2]});
  for (NmbMessage *m : take (NMB_MESSAGE_STREAM_COLLECTION))
    nmb_message_unref (m);
  // The list points at string literals, so g_list_free releases the nodes and leaves the ids
  // alone.
  GList *ids = g_list_append (g_list_append (nullptr, (gpointer) "video0"), (gpointer) "audio1");
  EXPECT_TRUE (nmb_element_send_event (sel_, nmb_event_new_select_streams (ids)));
  g_list_free (ids);
  auto msgs = take (NMB_MESSAGE_STREAMS_SELECTED);
  ASSERT_EQ (msgs.size (), 1u);
  // Fatal on mismatch, because the loop below reads indexes 0 and 1.
  ASSERT_EQ (nmb_message_streams_selected_get_size (msgs[0]), 2u);
  std::vector<std::string> chosen;
  for (guint i = 0; i < 2; i++) {
    NmbStream *s = nmb_message_streams_selected_get_stream (msgs[0], i);
    chosen.push_back (nmb_stream_get_stream_id (s));
    g_object_unref (s);
  }
  EXPECT_EQ (chosen, (std::vector<std::string>{"video0", "audio1"}));
  nmb_message_unref (msgs[0]);
  push_all ();
  // Track 1 is audio0, which was not chosen, so its offset is missing.
  EXPECT_EQ (seen_, (std::vector<guint64>{0, 2}));
}

TEST_F (StreamSelector, SelectionNamingAnUnknownStreamIsRefusedAndChangesNothing)
{
  add_tracks ({kTracks[0], kTracks[1], kTracks[2]});
  // One known and one unknown id: the request must fail as a whole, not select video0 alone.
  GList *ids = g_list_append (g_list_append (nullptr, (gpointer) "video0"), (gpointer) "subtitle9");
  EXPECT_FALSE (nmb_element_send_event (sel_, nmb_event_new_select_streams (ids)));
  g_list_free (ids);
  EXPECT_TRUE (take (NMB_MESSAGE_STREAMS_SELECTED).empty ());
  push_all ();
  EXPECT_EQ (seen_, (std::vector<guint64>{0, 1, 2}));
}

} // namespace

namespace {

/* Disposing a pipeline disposes the element with its request pads still in place: its source pads
 * go first, and the release of each sink pad must not touch them again (GLib criticals, freed
 * memory). */
TEST (StreamSelectorDispose, RequestPadsLeftInPlaceAreReleasedCleanly)
{
  // This test does not use the fixture, so it initialises the library itself and can run alone.
  nmb_init (nullptr, nullptr);
  int complaints = 0;
  // Counts criticals and warnings of this log domain. The counter is a local, so the handler has
  // to be removed before the test returns.
  guint handler = g_log_set_handler (
      "Nembra", (GLogLevelFlags)(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
      [] (const gchar *, GLogLevelFlags, const gchar *, gpointer data) { ++*static_cast<int *> (data); }, &complaints);
  GError *error = nullptr;
  // Naming ss.sink_0 and ss.sink_1 makes the parser request both pads, and nothing here releases
  // them. Three buffers per source bring the stream to its end quickly.
  NmbElement *pipeline = nmb_parse_launch ("testvideosrc num-buffers=3 ! ss.sink_0 streamselector name=ss ! fakesink "
                                           "testaudiosrc num-buffers=3 ! ss.sink_1 ss. ! fakesink",
                                           &error);
  ASSERT_NE (pipeline, nullptr) << (error ? error->message : "");
  nmb_object_ref_sink (pipeline);
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  NmbBus *bus = nmb_element_get_bus (pipeline);
  // Either message ends the wait, and the timeout keeps a stalled pipeline from hanging the test.
  // The check after it is not fatal, so the cleanup still runs.
  NmbMessage *msg =
      nmb_bus_timed_pop_filtered (bus, 10 * NMB_SECOND, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
  EXPECT_NE (msg, nullptr);
  if (msg)
    nmb_message_unref (msg);
  nmb_object_unref (bus);
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  // Drops the test's reference so that the pipeline is disposed while the handler is still
  // installed and can count complaints from the disposal.
  nmb_object_unref (pipeline);
  g_log_remove_handler ("Nembra", handler);
  EXPECT_EQ (complaints, 0);
}

} // namespace
