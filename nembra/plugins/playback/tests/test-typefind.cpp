/*
 * Checks stream type detection at two levels: the search function on bare byte strings, and the
 * typefind element running between two pads the test makes itself. The fixture's sink pad, event
 * function and "have-type" handler write into one shared log, so a test can compare the order of
 * type, caps, data and EOS. A test sets properties or pull functions first, then calls
 * link_and_start(), then either pushes data itself or waits while the element pulls. Push tests
 * read the log right after pushing; pull tests first wait for an EOS, because the element streams
 * without the test driving it.
 */
#include <gtest/gtest.h>

#include "toycontainer.h"
#include "typefind.h"
#include "typefindfunctions.h"

#include <nmb/buffer.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/query.h>
#include <nmb/segment.h>
#include <nmb/structure.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Takes no ownership of the caps. NULL becomes "(none)", so a failed search can be compared as
// text like a successful one.
std::string caps_text (NmbCaps *caps)
{
  if (!caps)
    return "(none)";
  gchar *s = nmb_caps_to_string (caps);
  std::string out = s;
  g_free (s);
  return out;
}

// Passes the string's size, so zero bytes inside the data count. The caps found are the caller's
// to release, which happens only after their text has been copied.
std::string find_text (const std::string &data, bool complete)
{
  guint probability = 0;
  NmbCaps *caps =
      nmb::typefind::find (reinterpret_cast<const uint8_t *> (data.data ()), data.size (), complete, &probability);
  std::string out = caps_text (caps);
  if (caps)
    nmb_caps_unref (caps);
  return out;
}

} // namespace

/* Each registered function recognises its own start of stream, and only that. */
TEST (TypeFindFunctions, NameTheCapsOfKnownStreamStarts)
{
  // A toy file of one stream and no packets: the header alone must be enough to recognise the
  // format.
  std::vector<uint8_t> toy = nmb::toy::serialize ({0, {"audio/x-raw"}}, {});
  // The binary case below gives its length of 6 because its first byte is zero and would otherwise
  // end the string at once.
  struct Case {
    std::string data;
    bool complete;
    const char *caps;
  } cases[] = {
      {"YUV4MPEG2 W4 H4 F25:1 Ip A1:1 C420jpeg\nFRAME\n", false, "application/x-yuv4mpeg, y4mversion=(int)2"},
      {std::string (toy.begin (), toy.end ()), false, "application/x-nmb-toy"},
      {"1\n00:00:01,000 --> 00:00:02,000\nHello\n", true, "text/plain"},
      // A character cut by the end of what was read so far is still text...
      {"caf\xc3", false, "text/plain"},
      // ...but not when the stream really ends there.
      {"caf\xc3", true, "(none)"},
      {std::string ("\x00\x01\x02\x03\xff\xfe", 6), true, "(none)"},
      {"YUV4MPEG2", true, "text/plain"}, // no space after the signature: only text
      {"", true, "(none)"},
  };
  for (const Case &c : cases)
    EXPECT_EQ (find_text (c.data, c.complete), c.caps) << c.data;
}

namespace {

/* A typefind element between a test source pad and a recording sink pad. */
class TypeFindElement : public ::testing::Test {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }
  // Leaves everything unlinked and inactive, so that a test can still set "force-caps" or make the
  // source pad pullable before link_and_start().
  void SetUp () override
  {
    // The fixture takes over the floating reference here and gives it back in TearDown().
    tf_ = NMB_ELEMENT (g_object_ref_sink (g_object_new (NMB_TYPE_TYPE_FIND_ELEMENT, nullptr)));
    bus_ = nmb_bus_new ();
    // The element has no pipeline around it, so it gets a bus directly; bus_error() reads its
    // errors from there.
    nmb_element_set_bus (tf_, bus_);
    // The type goes into the same log as caps and buffers, which is what lets a test prove that it
    // was announced first.
    g_signal_connect (tf_, "have-type", G_CALLBACK (+[] (NmbElement *, guint prob, NmbCaps *caps, gpointer data) {
                        auto *t = static_cast<TypeFindElement *> (data);
                        t->log_.push_back ("type:" + caps_text (caps));
                        t->probability_ = prob;
                      }),
                      this);
    up_ = (NmbPad *)g_object_ref_sink (nmb_pad_new ("up", NMB_PAD_SRC));
    down_ = (NmbPad *)g_object_ref_sink (nmb_pad_new ("down", NMB_PAD_SINK));
    // Each buffer adds one "buffer" entry to the log and its bytes to received_, so both the
    // number of buffers and the joined content can be checked. The function owns the buffer and
    // must drop it.
    nmb_pad_set_chain_function_full (
        down_,
        [] (NmbPad *pad, NmbObject *, NmbBuffer *buf) {
          auto *t = static_cast<TypeFindElement *> (pad->chaindata);
          NmbMapInfo map;
          nmb_buffer_map (buf, &map, NMB_MAP_READ);
          t->received_.append (reinterpret_cast<const char *> (map.data), map.size);
          nmb_buffer_unmap (buf, &map);
          t->log_.push_back ("buffer");
          nmb_buffer_unref (buf);
          return NMB_FLOW_OK;
        },
        this, nullptr);
    // Caps and EOS go into the ordered log; an event of whatever type goes into events_ with its
    // seqnum, for the seek test.
    nmb_pad_set_event_function_full (
        down_,
        [] (NmbPad *pad, NmbObject *, NmbEvent *event) -> gboolean {
          auto *t = static_cast<TypeFindElement *> (pad->eventdata);
          if (NMB_EVENT_TYPE (event) == NMB_EVENT_CAPS) {
            NmbCaps *caps = nullptr;
            nmb_event_parse_caps (event, &caps);
            t->log_.push_back ("caps:" + caps_text (caps));
          } else if (NMB_EVENT_TYPE (event) == NMB_EVENT_EOS) {
            t->log_.push_back ("eos");
          }
          // Recorded last: a test that waits for an event here sees everything before it.
          {
            std::lock_guard<std::mutex> lock (t->events_m_);
            guint64 start = 0;
            if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEGMENT) {
              const NmbSegment *seg = nullptr;
              nmb_event_parse_segment (event, &seg);
              // Only a segment has a start to record; for other events it stays 0.
              start = seg->start;
            }
            t->events_.push_back ({NMB_EVENT_TYPE (event), nmb_event_get_seqnum (event), start});
          }
          nmb_event_unref (event);
          return TRUE;
        },
        this, nullptr);
  }
  // The element goes to NULL first, while the pads, the bus and, in the pull tests, the data it
  // reads from still exist. Only then are the pads deactivated and the references dropped.
  void TearDown () override
  {
    nmb_element_set_state (tf_, NMB_STATE_NULL);
    nmb_pad_set_active (up_, FALSE);
    nmb_pad_set_active (down_, FALSE);
    g_object_unref (up_);
    g_object_unref (down_);
    nmb_element_set_bus (tf_, nullptr);
    g_object_unref (bus_);
    g_object_unref (tf_);
  }
  // Both outer pads are active before the element leaves NULL, because in pull mode it may start
  // reading and pushing as soon as it reaches PAUSED.
  void link_and_start ()
  {
    nmb::ObjRef<NmbPad> sink (nmb_element_get_static_pad (tf_, "sink"));
    nmb::ObjRef<NmbPad> src (nmb_element_get_static_pad (tf_, "src"));
    ASSERT_EQ (nmb_pad_link (up_, sink.get ()), NMB_PAD_LINK_OK);
    ASSERT_EQ (nmb_pad_link (src.get (), down_), NMB_PAD_LINK_OK);
    nmb_pad_set_active (down_, TRUE);
    nmb_pad_set_active (up_, TRUE);
    ASSERT_NE (nmb_element_set_state (tf_, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  }
  // Stream-start and then a segment must precede the first buffer. The segment is in BYTES, as
  // from a source that knows nothing of the format.
  void push_start ()
  {
    nmb_pad_push_event (up_, nmb_event_new_stream_start ("test"));
    NmbSegment segment;
    nmb_segment_init (&segment, NMB_FORMAT_BYTES);
    nmb_pad_push_event (up_, nmb_event_new_segment (&segment));
  }
  // Returns what the element answered, which is how a test sees a failed search from the upstream
  // side.
  NmbFlowReturn push (const std::string &bytes)
  {
    return nmb_pad_push (up_, nmb_buffer_new_memdup (bytes.data (), bytes.size ()));
  }
  /* The first error on the bus, or NULL. */
  GError *bus_error ()
  {
    NmbMessage *msg = nmb_bus_pop_filtered (bus_, NMB_MESSAGE_ERROR);
    if (!msg)
      return nullptr;
    GError *err = nullptr;
    // The error outlives the message and belongs to the caller, who frees it with g_error_free().
    nmb_message_parse_error (msg, &err, nullptr);
    nmb_message_unref (msg);
    return err;
  }

  NmbElement *tf_ = nullptr;
  NmbBus *bus_ = nullptr;
  NmbPad *up_ = nullptr;
  NmbPad *down_ = nullptr;
  struct Event {
    NmbEventType type;
    guint32 seqnum;
    guint64 start; /* of a segment */
  };
  // Guards events_ only. log_ and received_ are written without it, so a pull test reads them
  // after wait_eos() has seen the EOS that was recorded behind them.
  std::mutex events_m_;
  std::vector<Event> events_;
  // Entries are "type:<caps>", "caps:<caps>", "buffer" and "eos", in order of arrival.
  std::vector<std::string> log_;
  std::string received_;
  guint probability_ = 0;
};

} // namespace

/* Pushed data is held until the type is sure; the type is announced, then the caps, then every
 * byte in order. */
TEST_F (TypeFindElement, PushModeAnnouncesTypeBeforeAnyData)
{
  link_and_start ();
  push_start ();
  const std::string header = "YUV4MPEG2 W4 H2 F25:1 Ip A1:1 C420jpeg\n";
  // Five bytes, "YUV4M", stop inside the signature. The push still returns OK, since holding data
  // back is no failure.
  EXPECT_EQ (push (header.substr (0, 5)), NMB_FLOW_OK);
  EXPECT_TRUE (log_.empty ()) << "nothing leaves before the type is known";
  EXPECT_EQ (push (header.substr (5)), NMB_FLOW_OK);
  EXPECT_EQ (push ("FRAME\n"), NMB_FLOW_OK);
  nmb_pad_push_event (up_, nmb_event_new_eos ());
  const std::string caps = "application/x-yuv4mpeg, y4mversion=(int)2";
  // Three buffers for three pushes of 5, 34 and 6 bytes: the held pieces leave as they came,
  // neither merged nor split.
  std::vector<std::string> want = {"type:" + caps, "caps:" + caps, "buffer", "buffer", "buffer", "eos"};
  EXPECT_EQ (log_, want);
  EXPECT_EQ (received_, header + "FRAME\n");
  EXPECT_EQ (probability_, nmb::typefind::kMaximum);
  nmb::ObjRef<NmbPad> src (nmb_element_get_static_pad (tf_, "src"));
  NmbCaps *prop = nullptr;
  // The getter hands out a reference of its own, which is dropped below.
  g_object_get (tf_, "caps", &prop, nullptr);
  EXPECT_EQ (caps_text (prop), caps);
  if (prop)
    nmb_caps_unref (prop);
}

/* A short text is only recognised at the end of the stream, with everything it held. */
TEST_F (TypeFindElement, ShortStreamIsTypedAtEos)
{
  link_and_start ();
  push_start ();
  EXPECT_EQ (push ("hello "), NMB_FLOW_OK);
  EXPECT_EQ (push ("world\n"), NMB_FLOW_OK);
  // The search can name text/plain on incomplete data, as the cut character case above shows. The
  // empty log proves that the element does not settle on it this early.
  EXPECT_TRUE (log_.empty ());
  nmb_pad_push_event (up_, nmb_event_new_eos ());
  std::vector<std::string> want = {"type:text/plain", "caps:text/plain", "buffer", "buffer", "eos"};
  EXPECT_EQ (log_, want);
  EXPECT_EQ (received_, "hello world\n");
}

/* "force-caps" names the type at once, whatever the bytes. */
TEST_F (TypeFindElement, ForcedCapsSkipTheSearch)
{
  NmbCaps *forced = nmb_caps_from_string ("video/x-raw, format=(string)GRAY8");
  g_object_set (tf_, "force-caps", forced, nullptr);
  nmb_caps_unref (forced);
  link_and_start ();
  push_start ();
  // Two bytes that are no text, and no EOS: they can only come out because the caps were forced.
  EXPECT_EQ (push (std::string ("\x00\x01", 2)), NMB_FLOW_OK);
  ASSERT_FALSE (log_.empty ());
  EXPECT_EQ (log_[0], "type:video/x-raw, format=(string)GRAY8");
  EXPECT_EQ (received_.size (), 2u);
}

/* Unknown bytes give a clear stream error, at the search limit or at the end of the stream. */
TEST_F (TypeFindElement, UnknownDataPostsTypeNotFound)
{
  link_and_start ();
  push_start ();
  std::string junk (1000, '\x01');
  NmbFlowReturn ret = NMB_FLOW_OK;
  // Allows at most 8 x 1000 = 8000 bytes, so the search limit has to be reached within that. The
  // loop ends at the first push that is refused.
  for (int i = 0; i < 8 && ret == NMB_FLOW_OK; i++)
    ret = push (junk);
  EXPECT_EQ (ret, NMB_FLOW_ERROR);
  GError *err = bus_error ();
  ASSERT_NE (err, nullptr);
  EXPECT_TRUE (g_error_matches (err, NMB_STREAM_ERROR, NMB_STREAM_ERROR_TYPE_NOT_FOUND)) << err->message;
  EXPECT_STREQ (err->message, "Could not determine type of stream.");
  g_error_free (err);
  EXPECT_EQ (std::find (log_.begin (), log_.end (), "buffer"), log_.end ());
}

TEST_F (TypeFindElement, EmptyStreamPostsNotEnoughData)
{
  link_and_start ();
  push_start ();
  nmb_pad_push_event (up_, nmb_event_new_eos ());
  GError *err = bus_error ();
  ASSERT_NE (err, nullptr);
  EXPECT_TRUE (g_error_matches (err, NMB_STREAM_ERROR, NMB_STREAM_ERROR_TYPE_NOT_FOUND));
  // The error code is the same as for unknown data; only the message tells an empty stream apart.
  EXPECT_STREQ (err->message, "Stream doesn't contain enough data.");
  g_error_free (err);
}

namespace {

/* An upstream that can only be pulled from: bytes served by offset. */
struct PullSource {
  std::string data;
  int pulls = 0;
};

} // namespace

/* Upstream that can be pulled from is read by the element itself; with a downstream that wants
 * pushing it pushes the whole stream, and it answers a BYTES seek from downstream by reading on
 * from the byte asked, the flush and segment carrying the seek's seqnum. */
class TypeFindPull : public TypeFindElement {
protected:
  // Call before link_and_start(): the element must find the getrange and scheduling answers in
  // place when it starts.
  void serve (const std::string &data)
  {
    source_.data = data;
    nmb_pad_set_getrange_function_full (
        up_,
        [] (NmbPad *pad, NmbObject *, guint64 offset, guint length, NmbBuffer **out) {
          auto *s = static_cast<PullSource *> (pad->getrangedata);
          s->pulls++;
          // Reading at or past the end is EOS. This also keeps the subtraction below from wrapping
          // around.
          if (offset >= s->data.size ())
            return NMB_FLOW_EOS;
          // The last read may be short: with 10 bytes of data, 4 asked at offset 8 give 2.
          size_t n = std::min<size_t> (length, s->data.size () - offset);
          *out = nmb_buffer_new_memdup (s->data.data () + offset, n);
          return NMB_FLOW_OK;
        },
        &source_, nullptr);
    nmb_pad_set_query_function_full (
        up_,
        [] (NmbPad *pad, NmbObject *parent, NmbQuery *query) -> gboolean {
          if (NMB_QUERY_TYPE (query) != NMB_QUERY_SCHEDULING)
            return nmb_pad_query_default (pad, parent, query);
          nmb_query_set_scheduling (query, NMB_SCHEDULING_FLAG_SEEKABLE, 1, -1, 0);
          // Both modes are offered, so ending up in PULL is the element's own choice, which the
          // first pull test checks.
          nmb_query_add_scheduling_mode (query, NMB_PAD_MODE_PULL);
          nmb_query_add_scheduling_mode (query, NMB_PAD_MODE_PUSH);
          return TRUE;
        },
        nullptr, nullptr);
  }
  /* Bounded wait for the n-th EOS downstream. */
  bool wait_eos (size_t n)
  {
    // At most 1000 x 5 ms, about five seconds. The lock is released before each sleep, or the
    // event function could never add the EOS.
    for (int i = 0; i < 1000; i++) {
      {
        std::lock_guard<std::mutex> lock (events_m_);
        if ((size_t)std::count_if (events_.begin (), events_.end (),
                                   [] (const Event &e) { return e.type == NMB_EVENT_EOS; }) >= n)
          return true;
      }
      g_usleep (5000);
    }
    return false;
  }
  PullSource source_;
};

TEST_F (TypeFindPull, ReadsUpstreamItselfAndPushesTheWholeStream)
{
  // A payload of 9000 bytes makes the stream long enough that reading it takes more than one pull.
  std::vector<uint8_t> toy =
      nmb::toy::serialize ({0, {"audio/x-raw"}}, {{0, 0, 10, 0, std::vector<uint8_t> (9000, 7)}});
  serve (std::string (toy.begin (), toy.end ()));
  link_and_start ();
  ASSERT_TRUE (wait_eos (1));
  nmb::ObjRef<NmbPad> sink (nmb_element_get_static_pad (tf_, "sink"));
  EXPECT_EQ (nmb_pad_get_mode (sink.get ()), NMB_PAD_MODE_PULL);
  ASSERT_FALSE (log_.empty ());
  EXPECT_EQ (log_[0], "type:application/x-nmb-toy");
  EXPECT_EQ (log_.back (), "eos");
  EXPECT_EQ (received_, source_.data);
  EXPECT_GT (source_.pulls, 1);
}

TEST_F (TypeFindPull, BytesSeekFromDownstreamReadsOnFromTheByteAsked)
{
  std::string data = "YUV4MPEG2 W4 H2 F25:1 Ip A1:1 C420jpeg\n" + std::string (10000, 'x') + "tail";
  serve (data);
  link_and_start ();
  ASSERT_TRUE (wait_eos (1));
  // The data is 39 + 10000 + 4 = 10043 bytes long, so the seek goes to 10039, where "tail" begins.
  const size_t from = data.size () - 4;
  // After the end only a flushing seek starts the stream again; twice, to see it restart.
  struct Case {
    NmbSeekFlags flags;
    std::vector<NmbEventType> events;
  } cases[] = {
      {NMB_SEEK_FLAG_FLUSH, {NMB_EVENT_FLUSH_START, NMB_EVENT_FLUSH_STOP, NMB_EVENT_SEGMENT, NMB_EVENT_EOS}},
      {NMB_SEEK_FLAG_FLUSH, {NMB_EVENT_FLUSH_START, NMB_EVENT_FLUSH_STOP, NMB_EVENT_SEGMENT, NMB_EVENT_EOS}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.flags);
    NmbEvent *seek =
        nmb_event_new_seek (1.0, NMB_FORMAT_BYTES, c.flags, NMB_SEEK_TYPE_SET, (gint64)from, NMB_SEEK_TYPE_NONE, -1);
    // Read before the push, which gives the event away.
    const guint32 seqnum = nmb_event_get_seqnum (seek);
    {
      // Cleared before the seek, so that wait_eos (1) can only be satisfied by a new EOS. The lock
      // must be gone before the push, since the event function takes it for the flush events.
      std::lock_guard<std::mutex> lock (events_m_);
      events_.clear ();
    }
    received_.clear ();
    EXPECT_TRUE (nmb_pad_push_event (down_, seek));
    ASSERT_TRUE (wait_eos (1));
    // Taken only after wait_eos(), which locks the same non-recursive mutex itself.
    std::lock_guard<std::mutex> lock (events_m_);
    std::vector<NmbEventType> types;
    guint64 segment_start = 0;
    // The stream's identity (stream-start, caps) goes again after a flush as it is.
    for (const Event &e : events_) {
      if (e.type == NMB_EVENT_STREAM_START || e.type == NMB_EVENT_CAPS)
        continue;
      types.push_back (e.type);
      // The EOS is included: it must name the seek whose segment it ends.
      EXPECT_EQ (e.seqnum, seqnum) << nmb_event_type_get_name (e.type);
      if (e.type == NMB_EVENT_SEGMENT)
        segment_start = e.start;
    }
    EXPECT_EQ (types, c.events);
    EXPECT_EQ (segment_start, from);
    EXPECT_EQ (received_, "tail");
  }
  // A TIME seek means nothing to a byte reader.
  EXPECT_FALSE (nmb_pad_push_event (down_, nmb_event_new_seek (1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH,
                                                               NMB_SEEK_TYPE_SET, 0, NMB_SEEK_TYPE_NONE, -1)));
}
