#include <gtest/gtest.h>

#include "playback-test-helpers.h"
#include "toycontainer.h"

#include <nmb/bin.h>
#include <nmb/buffer.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/elementfactory.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/task.h>
#include <nmb/pad.h>
#include <nmb/parse-launch.h>
#include <nmb/pipeline.h>
#include <nmb/segment.h>
#include <nmb/urihandler.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr NmbClockTime kWait = 20 * NMB_SECOND;
constexpr NmbClockTime kStep = 100 * NMB_MSECOND; /* one packet or picture */
constexpr int kPackets = 20;                      /* per stream: two seconds */
constexpr int kGop = 5;                           /* video key unit every half second */

using playback_test::error_text;

/* Test media written once per run: a toy file with a video and an audio track and a
 * YUV4MPEG2 file, both two seconds long. */
struct Media {
  std::string dir;
  std::string toy_uri;
  std::string y4m_uri;
  ~Media () { playback_test::remove_media_dir (dir); }
};

std::unique_ptr<Media> media;

std::string uri_of (const std::string &path)
{
  gchar *uri = nmb_filename_to_uri (path.c_str (), nullptr);
  std::string out = uri;
  g_free (uri);
  return out;
}

void make_media ()
{
  media = std::make_unique<Media> ();
  gchar *dir = g_dir_make_tmp ("nmb-seek-XXXXXX", nullptr);
  ASSERT_NE (dir, nullptr);
  media->dir = dir;
  g_free (dir);

  nmb::toy::Header header;
  header.duration = kPackets * kStep;
  header.caps = {"video/x-raw, format=(string)GRAY8, width=(int)4, height=(int)4, framerate=(fraction)10/1",
                 "audio/x-raw, format=(string)S8, rate=(int)100, channels=(int)1, layout=(string)interleaved"};
  std::vector<nmb::toy::Packet> packets;
  for (int i = 0; i < kPackets; i++) {
    // The payload names its stream and index, so a sink's buffers can be checked by content.
    packets.push_back (
        {0, i * kStep, kStep, (i % kGop) ? nmb::toy::kFlagDelta : 0u, std::vector<uint8_t> (16, (uint8_t)i)});
    packets.push_back ({1, i * kStep, kStep, 0, std::vector<uint8_t> (10, (uint8_t)(100 + i))});
  }
  std::string why;
  std::string toy = media->dir + "/two-tracks.toy";
  ASSERT_TRUE (nmb::toy::write_file (toy, header, packets, &why)) << why;
  media->toy_uri = uri_of (toy);

  std::string y4m = "YUV4MPEG2 W4 H4 F10:1 Ip A1:1 C420jpeg\n";
  for (int i = 0; i < kPackets; i++)
    y4m += "FRAME\n" + std::string (24, (char)i);
  std::string path = media->dir + "/small.y4m";
  ASSERT_TRUE (g_file_set_contents (path.c_str (), y4m.data (), (gssize)y4m.size (), nullptr));
  media->y4m_uri = uri_of (path);
}

/* What one sink saw, in order: buffers and the events that tell a seek's story. */
struct SinkLog {
  struct Item {
    NmbEventType type; /* NMB_EVENT_UNKNOWN for a buffer */
    NmbClockTime pts;
    guint32 seqnum;
    NmbSegment segment; /* SEGMENT only */
  };
  std::mutex m;
  std::vector<Item> items;

  static NmbPadProbeReturn probe (NmbPad *, NmbPadProbeInfo *info, gpointer data)
  {
    auto *log = static_cast<SinkLog *> (data);
    Item item{NMB_EVENT_UNKNOWN, NMB_CLOCK_TIME_NONE, 0, {}};
    if (info->type & NMB_PAD_PROBE_TYPE_BUFFER) {
      item.pts = NMB_BUFFER_PTS (NMB_PAD_PROBE_INFO_BUFFER (info));
    } else {
      NmbEvent *event = NMB_PAD_PROBE_INFO_EVENT (info);
      item.type = NMB_EVENT_TYPE (event);
      item.seqnum = nmb_event_get_seqnum (event);
      if (item.type == NMB_EVENT_SEGMENT)
        nmb_event_copy_segment (event, &item.segment);
      else if (item.type != NMB_EVENT_FLUSH_START && item.type != NMB_EVENT_FLUSH_STOP && item.type != NMB_EVENT_EOS &&
               item.type != NMB_EVENT_SEGMENT_DONE)
        return NMB_PAD_PROBE_OK;
    }
    std::lock_guard<std::mutex> lock (log->m);
    log->items.push_back (item);
    return NMB_PAD_PROBE_OK;
  }
  void attach (NmbElement *sink)
  {
    nmb::ObjRef<NmbPad> pad (nmb_element_get_static_pad (sink, "sink"));
    nmb_pad_add_probe (pad.get (),
                       (NmbPadProbeType)(NMB_PAD_PROBE_TYPE_BUFFER | NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                         NMB_PAD_PROBE_TYPE_EVENT_FLUSH),
                       probe, this, nullptr);
  }
  /* What came after the last FLUSH_STOP (everything without one). */
  std::vector<Item> since_flush ()
  {
    std::lock_guard<std::mutex> lock (m);
    auto it =
        std::find_if (items.rbegin (), items.rend (), [] (const Item &i) { return i.type == NMB_EVENT_FLUSH_STOP; });
    return std::vector<Item> (it.base (), items.end ());
  }
  std::vector<Item> of (NmbEventType type)
  {
    std::lock_guard<std::mutex> lock (m);
    std::vector<Item> out;
    for (const Item &i : items)
      if (i.type == type)
        out.push_back (i);
    return out;
  }
  size_t count (NmbEventType type) { return of (type).size (); }
  /* The log as text, for failure messages. */
  std::string text ()
  {
    std::lock_guard<std::mutex> lock (m);
    std::string out;
    for (const Item &i : items) {
      if (i.type == NMB_EVENT_UNKNOWN)
        out += " buffer@" + std::to_string (i.pts / NMB_MSECOND);
      else
        out += std::string (" ") + nmb_event_type_get_name (i.type) + "#" + std::to_string (i.seqnum);
    }
    return out;
  }
};

std::vector<NmbClockTime> buffers_in (const std::vector<SinkLog::Item> &items)
{
  std::vector<NmbClockTime> out;
  for (const SinkLog::Item &i : items)
    if (i.type == NMB_EVENT_UNKNOWN)
      out.push_back (i.pts);
  return out;
}

/* The last segment among the items; an undefined one when there is none. */
NmbSegment last_segment (const std::vector<SinkLog::Item> &items, guint32 *seqnum = nullptr)
{
  NmbSegment seg;
  nmb_segment_init (&seg, NMB_FORMAT_UNDEFINED);
  for (const SinkLog::Item &i : items)
    if (i.type == NMB_EVENT_SEGMENT) {
      seg = i.segment;
      if (seqnum)
        *seqnum = i.seqnum;
    }
  return seg;
}

class UriDecodeSeek : public ::testing::Test {
public:
  static void SetUpTestSuite ()
  {
    std::string path = std::string (NMB_PLAYBACK_PLUGIN_DIR) + ":" + NMB_SMALL_PLUGIN_DIR;
    g_setenv ("NMB_PLUGIN_PATH", path.c_str (), TRUE);
    nmb_init (nullptr, nullptr);
    if (!media)
      make_media ();
  }
  void TearDown () override { stop (); }
  void stop ()
  {
    if (HasFailure ())
      for (SinkLog *log : logs ())
        ADD_FAILURE () << "sink saw:" << log->text ();
    if (pipeline_) {
      nmb_element_set_state (pipeline_, NMB_STATE_NULL);
      nmb_object_unref (pipeline_);
      pipeline_ = nullptr;
    }
    for (NmbMessage *msg : seen_)
      nmb_message_unref (msg);
    seen_.clear ();
    std::lock_guard<std::mutex> lock (m_);
    logs_.clear ();
    for (NmbPad *p : entries_)
      g_object_unref (p);
    entries_.clear ();
    next_entry_ = 0;
  }

  /* pipeline (uridecodebin uri=...) with a fakesink straight on each decoded pad. */
  void build (const std::string &uri, size_t sinks, bool sync = false)
  {
    pipeline_ = NMB_ELEMENT (g_object_ref_sink (nmb_pipeline_new (nullptr)));
    dbin_ = nmb_element_factory_make ("uridecodebin", nullptr);
    ASSERT_NE (dbin_, nullptr);
    g_object_set (dbin_, "uri", uri.c_str (), nullptr);
    g_signal_connect (dbin_, "pad-added", G_CALLBACK (on_pad_added), this);
    nmb_bin_add (NMB_BIN (pipeline_), dbin_);
    for (size_t i = 0; i < sinks; i++)
      entries_.push_back (add_sink (sync));
  }
  /* A recording fakesink in the pipeline; gives its sink pad. */
  NmbPad *add_sink (bool sync)
  {
    NmbElement *sink = nmb_element_factory_make ("fakesink", nullptr);
    g_object_set (sink, "sync", sync, nullptr);
    auto log = std::make_unique<SinkLog> ();
    log->attach (sink);
    nmb_bin_add (NMB_BIN (pipeline_), sink);
    std::lock_guard<std::mutex> lock (m_);
    logs_.push_back (std::move (log));
    return nmb_element_get_static_pad (sink, "sink");
  }
  /* Each new pad links to the next sink made beforehand; the sinks start with the pipeline. */
  static void on_pad_added (NmbElement *, NmbPad *pad, gpointer data)
  {
    auto *self = static_cast<UriDecodeSeek *> (data);
    NmbPad *entry = nullptr;
    {
      std::lock_guard<std::mutex> lock (self->m_);
      if (self->next_entry_ < self->entries_.size ())
        entry = self->entries_[self->next_entry_++];
    }
    ASSERT_NE (entry, nullptr) << "more pads than sinks";
    EXPECT_EQ (nmb_pad_link (pad, entry), NMB_PAD_LINK_OK);
  }
  std::vector<SinkLog *> logs ()
  {
    std::lock_guard<std::mutex> lock (m_);
    std::vector<SinkLog *> out;
    for (auto &l : logs_)
      out.push_back (l.get ());
    return out;
  }

  /* The first message of the types (or an error), or NULL after a bounded wait. Messages of
   * other types are kept for later waits: a segment may end before the pipeline has prerolled. */
  NmbMessage *wait_for (NmbMessageType types)
  {
    types = (NmbMessageType)(types | NMB_MESSAGE_ERROR);
    for (auto it = seen_.begin (); it != seen_.end (); ++it)
      if (NMB_MESSAGE_TYPE (*it) & types) {
        NmbMessage *msg = *it;
        seen_.erase (it);
        return msg;
      }
    nmb::ObjRef<NmbBus> bus (nmb_element_get_bus (pipeline_));
    gint64 end = g_get_monotonic_time () + (gint64)(kWait / NMB_USECOND);
    while (g_get_monotonic_time () < end) {
      NmbMessage *msg = nmb_bus_timed_pop (bus.get (), (NmbClockTime)(end - g_get_monotonic_time ()) * NMB_USECOND);
      if (!msg)
        break;
      if (!(NMB_MESSAGE_TYPE (msg) & NMB_MESSAGE_EXTENDED) && (NMB_MESSAGE_TYPE (msg) & types))
        return msg;
      seen_.push_back (msg);
    }
    return nullptr;
  }
  /* Waits for a message of the type; an error or a timeout fails the test. */
  ::testing::AssertionResult expect_message (NmbMessageType type, guint32 *seqnum = nullptr)
  {
    NmbMessage *msg = wait_for (type);
    if (!msg)
      return ::testing::AssertionFailure () << "no " << nmb_message_type_get_name (type) << " message";
    if (NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_ERROR) {
      std::string text = error_text (msg);
      nmb_message_unref (msg);
      return ::testing::AssertionFailure () << "error: " << text;
    }
    if (seqnum)
      *seqnum = nmb_message_get_seqnum (msg);
    nmb_message_unref (msg);
    return ::testing::AssertionSuccess ();
  }
  void preroll ()
  {
    ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
    ASSERT_TRUE (expect_message (NMB_MESSAGE_ASYNC_DONE));
    NmbState state = NMB_STATE_VOID_PENDING;
    ASSERT_EQ (nmb_element_get_state (pipeline_, &state, nullptr, kWait), NMB_STATE_CHANGE_SUCCESS);
    ASSERT_EQ (state, NMB_STATE_PAUSED);
  }
  /* Sends a TIME seek to the pipeline and gives its seqnum (0 when refused). */
  guint32 seek (NmbSeekFlags flags, NmbClockTime start, NmbClockTime stop = NMB_CLOCK_TIME_NONE, gdouble rate = 1.0)
  {
    NmbEvent *event = nmb_event_new_seek (rate, NMB_FORMAT_TIME, flags, NMB_SEEK_TYPE_SET, (gint64)start,
                                          NMB_CLOCK_TIME_IS_VALID (stop) ? NMB_SEEK_TYPE_SET : NMB_SEEK_TYPE_NONE,
                                          NMB_CLOCK_TIME_IS_VALID (stop) ? (gint64)stop : -1);
    guint32 seqnum = nmb_event_get_seqnum (event);
    return nmb_element_send_event (pipeline_, event) ? seqnum : 0;
  }
  /* Bounded wait for a condition the streaming threads make true. */
  template <typename F>
  static bool wait_until (F done)
  {
    for (int i = 0; i < 4000; i++) {
      if (done ())
        return true;
      g_usleep (5000);
    }
    return false;
  }
  /* Bounded wait until every sink has `count` buffers after its last flush. */
  bool wait_buffers (size_t sinks, size_t count)
  {
    for (int i = 0; i < 4000; i++) {
      std::vector<SinkLog *> all = logs ();
      size_t ready = 0;
      for (SinkLog *l : all)
        ready += buffers_in (l->since_flush ()).size () >= count;
      if (all.size () >= sinks && ready >= sinks)
        return true;
      g_usleep (5000);
    }
    return false;
  }
  NmbElement *typefind () { return nmb_bin_get_by_name (NMB_BIN (dbin_), "typefind"); }

  NmbElement *pipeline_ = nullptr;
  NmbElement *dbin_ = nullptr;    /* owned by the pipeline */
  std::vector<NmbPad *> entries_; /* where decoded pads link, one reference each */
  size_t next_entry_ = 0;
  std::vector<NmbMessage *> seen_;
  std::mutex m_;
  std::vector<std::unique_ptr<SinkLog>> logs_;
};

} // namespace

/* The typefinder pulls from a file source the bin is still starting. Start-up is repeated to
 * catch an activation race: every round must preroll, with the typefinder pulling. */
/* Whoever pulls from the file source does it from the task of the pad it is linked to: once a
 * decoder pulls through the typefinder, the typefinder's own task no longer runs. */
NmbPadProbeReturn pulled_from_its_task (NmbPad *pad, NmbPadProbeInfo *, gpointer data)
{
  nmb::ObjRef<NmbPad> peer (nmb_pad_get_peer (pad));
  if (!peer)
    return NMB_PAD_PROBE_OK;
  nmb::ObjRef<NmbTask> task;
  {
    nmb::ObjectLock lock (peer.get ());
    if (peer.get ()->task)
      task = nmb::ObjRef<NmbTask>::ref (peer.get ()->task);
  }
  if (!task)
    return NMB_PAD_PROBE_OK;
  nmb::ObjectLock lock (task.get ());
  NmbTask *t = task.get ();
  if (t->state == NMB_TASK_STARTED && t->thread && t->thread != g_thread_self ())
    static_cast<std::atomic<int> *> (data)->fetch_add (1);
  return NMB_PAD_PROBE_OK;
}

TEST_F (UriDecodeSeek, TypeFindPullsFromFileSourceWhileTheBinStartsIt)
{
  std::atomic<int> foreign_pulls{0};
  for (int round = 0; round < 25; round++) {
    SCOPED_TRACE (round);
    build (round % 2 ? media->y4m_uri : media->toy_uri, round % 2 ? 1 : 2);
    g_signal_connect (dbin_, "notify::source", G_CALLBACK (+[] (GObject *dbin, GParamSpec *, std::atomic<int> *count) {
                        NmbElement *source = nullptr;
                        g_object_get (dbin, "source", &source, nullptr);
                        if (!source)
                          return;
                        nmb::ObjRef<NmbPad> src (nmb_element_get_static_pad (source, "src"));
                        if (src)
                          nmb_pad_add_probe (src.get (),
                                             (NmbPadProbeType)(NMB_PAD_PROBE_TYPE_BUFFER | NMB_PAD_PROBE_TYPE_PULL),
                                             pulled_from_its_task, count, nullptr);
                        g_object_unref (source);
                      }),
                      &foreign_pulls);
    preroll ();
    EXPECT_EQ (foreign_pulls.load (), 0) << "pulled from the file source beside the typefinder's running task";
    if (HasFatalFailure ())
      return;
    nmb::ObjRef<NmbElement> tf (typefind ());
    ASSERT_TRUE (tf);
    nmb::ObjRef<NmbPad> sink (nmb_element_get_static_pad (tf.get (), "sink"));
    EXPECT_EQ (nmb_pad_get_mode (sink.get ()), NMB_PAD_MODE_PULL);
    stop ();
  }
}

/* A demuxer's streams come from one thread: uridecodebin queues each of them, so two sinks
 * linked straight to its pads both preroll. */
TEST_F (UriDecodeSeek, TwoSinksPrerollStraightOnTheDecodedPads)
{
  build (media->toy_uri, 2);
  preroll ();
  std::vector<SinkLog *> all = logs ();
  ASSERT_EQ (all.size (), 2u);
  for (SinkLog *log : all)
    EXPECT_EQ (buffers_in (log->since_flush ()), std::vector<NmbClockTime> ({0}));
}

/* Whoever handles "pad-added" finds the stream's identity on the pad: its stream-start (with an id)
 * and its caps, for decoded pads too. The ids derive from the URI, the same on every run. */
TEST_F (UriDecodeSeek, DecodedPadsAreAnnouncedWithTheirStreamStartAndCaps)
{
  std::map<std::string, std::vector<std::string>> first_run;
  for (const std::string *uri : {&media->y4m_uri, &media->toy_uri, &media->y4m_uri, &media->toy_uri}) {
    SCOPED_TRACE (*uri);
    struct Seen {
      std::mutex m;
      std::vector<std::string> pads; /* "<id>|<caps name>" per pad */
    } seen;
    pipeline_ = NMB_ELEMENT (g_object_ref_sink (nmb_pipeline_new (nullptr)));
    NmbElement *dbin = nmb_element_factory_make ("uridecodebin", nullptr);
    ASSERT_NE (dbin, nullptr);
    g_object_set (dbin, "uri", uri->c_str (), nullptr);
    nmb_bin_add (NMB_BIN (pipeline_), dbin);
    g_signal_connect (dbin, "pad-added", G_CALLBACK (+[] (NmbElement *, NmbPad *pad, Seen *seen) {
                        std::string entry;
                        if (NmbEvent *start = nmb_pad_get_sticky_event (pad, NMB_EVENT_STREAM_START, 0)) {
                          const gchar *id = nullptr;
                          nmb_event_parse_stream_start (start, &id);
                          entry += id ? id : "";
                          nmb_event_unref (start);
                        }
                        entry += "|";
                        if (NmbCaps *caps = nmb_pad_get_current_caps (pad)) {
                          entry += nmb_structure_get_name (nmb_caps_get_structure (caps, 0));
                          nmb_caps_unref (caps);
                        }
                        std::lock_guard<std::mutex> lock (seen->m);
                        seen->pads.push_back (entry);
                      }),
                      &seen);
    nmb_element_set_state (pipeline_, NMB_STATE_PAUSED);
    /* Nothing is linked: the streams end not-linked once announced, which is fine here. */
    bool done = wait_until ([&] {
      std::lock_guard<std::mutex> lock (seen.m);
      return seen.pads.size () == (uri == &media->y4m_uri ? 1u : 2u);
    });
    ASSERT_TRUE (done);
    // A copy: the streaming threads may still take the lock until stop() has ended them.
    std::vector<std::string> pads;
    {
      std::lock_guard<std::mutex> lock (seen.m);
      pads = seen.pads;
    }
    gchar *hash = g_compute_checksum_for_string (G_CHECKSUM_SHA256, uri->c_str (), -1);
    for (const std::string &entry : pads) {
      EXPECT_EQ (entry.rfind (hash, 0), 0u) << "stream id not derived from the URI: " << entry;
      EXPECT_NE (entry.back (), '|') << "no caps: " << entry;
    }
    g_free (hash);
    std::vector<std::string> sorted = pads;
    std::sort (sorted.begin (), sorted.end ());
    auto [it, first] = first_run.emplace (*uri, sorted);
    if (!first) {
      EXPECT_EQ (sorted, it->second) << "another run, other ids";
    }
    stop ();
  }
}

/* A launch line links the decoded pad when it appears, through the bin's pad template. */
TEST_F (UriDecodeSeek, LaunchLineLinksTheDecodedPadWhenItAppears)
{
  GError *error = nullptr;
  std::string line = "uridecodebin uri=" + media->y4m_uri + " ! fakesink sync=false";
  pipeline_ = nmb_parse_launch (line.c_str (), &error);
  ASSERT_NE (pipeline_, nullptr) << (error ? error->message : "");
  ASSERT_EQ (error, nullptr) << error->message;
  nmb_object_ref_sink (pipeline_);
  ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (expect_message (NMB_MESSAGE_EOS, nullptr));
}

/* Without any seek, each stream's EOS still carries the seqnum of the segment it ends. */
TEST_F (UriDecodeSeek, EosCarriesTheSegmentSeqnumWithoutSeek)
{
  build (media->toy_uri, 2, false);
  preroll ();
  ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (expect_message (NMB_MESSAGE_EOS, nullptr));
  for (SinkLog *log : logs ()) {
    std::vector<SinkLog::Item> segments = log->of (NMB_EVENT_SEGMENT), eos = log->of (NMB_EVENT_EOS);
    ASSERT_FALSE (segments.empty ());
    ASSERT_EQ (eos.size (), 1u);
    EXPECT_EQ (eos[0].seqnum, segments.back ().seqnum);
  }
}

namespace {

struct MediaCase {
  const char *name;
  std::string Media::*uri;
  size_t sinks;
};

const MediaCase kMedia[] = {
    {"toy container", &Media::toy_uri, 2},
    {"YUV4MPEG2", &Media::y4m_uri, 1},
};

} // namespace

/* A flushing seek in PAUSED: the flush and the new segment carry the seek's seqnum, every sink
 * prerolls again on a first buffer at the target, and position and duration answer. */
TEST_F (UriDecodeSeek, FlushingSeekInPausedPrerollsAgainAtTheTarget)
{
  for (const MediaCase &c : kMedia) {
    SCOPED_TRACE (c.name);
    build ((*media).*c.uri, c.sinks);
    preroll ();
    gint64 duration = -1;
    EXPECT_TRUE (nmb_element_query_duration (pipeline_, NMB_FORMAT_TIME, &duration));
    EXPECT_EQ (duration, (gint64)(kPackets * kStep));
    guint32 seqnum = seek (NMB_SEEK_FLAG_FLUSH, 10 * kStep);
    ASSERT_NE (seqnum, 0u);
    ASSERT_TRUE (expect_message (NMB_MESSAGE_ASYNC_DONE));
    std::vector<SinkLog *> all = logs ();
    ASSERT_EQ (all.size (), c.sinks);
    for (SinkLog *log : all) {
      ASSERT_EQ (log->count (NMB_EVENT_FLUSH_START), 1u);
      EXPECT_EQ (log->of (NMB_EVENT_FLUSH_START)[0].seqnum, seqnum);
      ASSERT_EQ (log->count (NMB_EVENT_FLUSH_STOP), 1u);
      EXPECT_EQ (log->of (NMB_EVENT_FLUSH_STOP)[0].seqnum, seqnum);
      std::vector<SinkLog::Item> after = log->since_flush ();
      guint32 seg_seqnum = 0;
      NmbSegment seg = last_segment (after, &seg_seqnum);
      EXPECT_EQ (seg.format, NMB_FORMAT_TIME);
      EXPECT_EQ (seg_seqnum, seqnum);
      EXPECT_EQ (seg.start, 10 * kStep);
      EXPECT_EQ (buffers_in (after), std::vector<NmbClockTime> ({10 * kStep}));
    }
    // Prerolled, the position is at the target or, answered by a demuxer that has filled its
    // streams' queues, a little past it.
    gint64 position = -1;
    EXPECT_TRUE (nmb_element_query_position (pipeline_, NMB_FORMAT_TIME, &position));
    EXPECT_GE (position, (gint64)(10 * kStep));
    EXPECT_LE (position, duration);
    stop ();
  }
}

/* KEY_UNIT moves the start to the video key unit the snap flags choose (one every five
 * packets); every stream starts there. */
TEST_F (UriDecodeSeek, KeyUnitSeekStartsOnTheChosenKeyUnit)
{
  struct Case {
    int flags;
    NmbClockTime target, start;
  } cases[] = {
      {NMB_SEEK_FLAG_KEY_UNIT, 12 * kStep, 10 * kStep},
      {NMB_SEEK_FLAG_KEY_UNIT | NMB_SEEK_FLAG_SNAP_BEFORE, 14 * kStep, 10 * kStep},
      {NMB_SEEK_FLAG_KEY_UNIT | NMB_SEEK_FLAG_SNAP_AFTER, 11 * kStep, 15 * kStep},
      {NMB_SEEK_FLAG_KEY_UNIT | NMB_SEEK_FLAG_SNAP_NEAREST, 13 * kStep, 15 * kStep},
      {NMB_SEEK_FLAG_KEY_UNIT | NMB_SEEK_FLAG_SNAP_NEAREST, 7 * kStep, 5 * kStep},
  };
  build (media->toy_uri, 2);
  preroll ();
  for (const Case &c : cases) {
    SCOPED_TRACE (c.target / kStep);
    guint32 seqnum = seek ((NmbSeekFlags)(NMB_SEEK_FLAG_FLUSH | c.flags), c.target);
    ASSERT_NE (seqnum, 0u);
    ASSERT_TRUE (expect_message (NMB_MESSAGE_ASYNC_DONE));
    for (SinkLog *log : logs ()) {
      std::vector<SinkLog::Item> after = log->since_flush ();
      guint32 seg_seqnum = 0;
      EXPECT_EQ (last_segment (after, &seg_seqnum).start, c.start);
      EXPECT_EQ (seg_seqnum, seqnum);
      EXPECT_EQ (buffers_in (after), std::vector<NmbClockTime> ({c.start}));
    }
  }
}

/* Without KEY_UNIT a stream with delta units starts on the key unit before the target, which the
 * segment then clips; a stream of key units starts at the target. */
TEST_F (UriDecodeSeek, AccurateSeekStartsEachStreamOnItsKeyUnitBeforeTheTarget)
{
  build (media->toy_uri, 2);
  preroll ();
  guint32 seqnum = seek ((NmbSeekFlags)(NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_ACCURATE), 12 * kStep);
  ASSERT_NE (seqnum, 0u);
  ASSERT_TRUE (expect_message (NMB_MESSAGE_ASYNC_DONE));
  std::vector<SinkLog *> all = logs ();
  ASSERT_EQ (all.size (), 2u);
  std::vector<NmbClockTime> firsts;
  for (SinkLog *log : all) {
    std::vector<SinkLog::Item> after = log->since_flush ();
    EXPECT_EQ (last_segment (after).start, 12 * kStep);
    std::vector<NmbClockTime> bufs = buffers_in (after);
    ASSERT_FALSE (bufs.empty ());
    firsts.push_back (bufs[0]);
  }
  std::sort (firsts.begin (), firsts.end ());
  EXPECT_EQ (firsts, std::vector<NmbClockTime> ({10 * kStep, 12 * kStep}));
}

/* A flushing seek while playing (synchronised sinks): the pipeline loses its state, plays on
 * from the target to the end, and the EOS carries the seek's seqnum. */
TEST_F (UriDecodeSeek, FlushingSeekInPlayingPlaysFromTheTargetToEos)
{
  for (const MediaCase &c : kMedia) {
    SCOPED_TRACE (c.name);
    build ((*media).*c.uri, c.sinks, true);
    preroll ();
    ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
    ASSERT_TRUE (wait_buffers (c.sinks, 2));
    guint32 seqnum = seek (NMB_SEEK_FLAG_FLUSH, 15 * kStep);
    ASSERT_NE (seqnum, 0u);
    guint32 eos_seqnum = 0;
    ASSERT_TRUE (expect_message (NMB_MESSAGE_EOS, &eos_seqnum));
    EXPECT_EQ (eos_seqnum, seqnum);
    for (SinkLog *log : logs ()) {
      std::vector<SinkLog::Item> after = log->since_flush ();
      EXPECT_EQ (buffers_in (after),
                 std::vector<NmbClockTime> ({15 * kStep, 16 * kStep, 17 * kStep, 18 * kStep, 19 * kStep}));
      ASSERT_FALSE (after.empty ());
      EXPECT_EQ (after.back ().type, NMB_EVENT_EOS);
      EXPECT_EQ (after.back ().seqnum, seqnum);
    }
    stop ();
  }
}

/* A stop ends the streams there: the last buffer is the one before it, then EOS. */
TEST_F (UriDecodeSeek, SeekWithStopReachesEosAtTheStop)
{
  for (const MediaCase &c : kMedia) {
    SCOPED_TRACE (c.name);
    build ((*media).*c.uri, c.sinks);
    preroll ();
    guint32 seqnum = seek (NMB_SEEK_FLAG_FLUSH, 5 * kStep, 8 * kStep);
    ASSERT_NE (seqnum, 0u);
    ASSERT_TRUE (expect_message (NMB_MESSAGE_ASYNC_DONE));
    ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
    guint32 eos_seqnum = 0;
    ASSERT_TRUE (expect_message (NMB_MESSAGE_EOS, &eos_seqnum));
    EXPECT_EQ (eos_seqnum, seqnum);
    for (SinkLog *log : logs ()) {
      std::vector<SinkLog::Item> after = log->since_flush ();
      EXPECT_EQ (last_segment (after).stop, 8 * kStep);
      EXPECT_EQ (buffers_in (after), std::vector<NmbClockTime> ({5 * kStep, 6 * kStep, 7 * kStep}));
    }
    stop ();
  }
}

/* A segment seek ends with SEGMENT_DONE instead of EOS; a non-flushing segment seek from there
 * plays the next segment on, each with its own seqnum. */
TEST_F (UriDecodeSeek, SegmentSeekEndsWithSegmentDoneAndChainsWithoutFlushing)
{
  build (media->toy_uri, 2);
  preroll ();
  const NmbSeekFlags segment = (NmbSeekFlags)(NMB_SEEK_FLAG_SEGMENT | NMB_SEEK_FLAG_KEY_UNIT);
  guint32 first = seek ((NmbSeekFlags)(segment | NMB_SEEK_FLAG_FLUSH), 5 * kStep, 8 * kStep);
  ASSERT_NE (first, 0u);
  ASSERT_TRUE (expect_message (NMB_MESSAGE_ASYNC_DONE));
  ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  guint32 done_seqnum = 0;
  ASSERT_TRUE (expect_message (NMB_MESSAGE_SEGMENT_DONE, &done_seqnum));
  EXPECT_EQ (done_seqnum, first);

  guint32 second = seek (segment, 0, 3 * kStep);
  ASSERT_NE (second, 0u);
  NmbMessage *msg = wait_for (NMB_MESSAGE_SEGMENT_DONE);
  ASSERT_NE (msg, nullptr);
  ASSERT_EQ (NMB_MESSAGE_TYPE (msg), NMB_MESSAGE_SEGMENT_DONE) << error_text (msg);
  EXPECT_EQ (nmb_message_get_seqnum (msg), second);
  NmbFormat format;
  gint64 position = -1;
  nmb_message_parse_segment_done (msg, &format, &position);
  nmb_message_unref (msg);
  EXPECT_EQ (format, NMB_FORMAT_TIME);
  EXPECT_EQ (position, (gint64)(3 * kStep));

  // The message comes from the demuxer; the streams' queues may still be passing the end on.
  for (SinkLog *log : logs ())
    EXPECT_TRUE (wait_until ([log] { return log->count (NMB_EVENT_SEGMENT_DONE) == 2; }));
  for (SinkLog *log : logs ()) {
    std::vector<SinkLog::Item> after = log->since_flush ();
    EXPECT_EQ (log->count (NMB_EVENT_FLUSH_STOP), 1u) << "the second seek does not flush";
    EXPECT_EQ (log->count (NMB_EVENT_EOS), 0u);
    std::vector<SinkLog::Item> segments, dones;
    for (const SinkLog::Item &i : after) {
      if (i.type == NMB_EVENT_SEGMENT)
        segments.push_back (i);
      if (i.type == NMB_EVENT_SEGMENT_DONE)
        dones.push_back (i);
    }
    ASSERT_EQ (segments.size (), 2u);
    EXPECT_EQ (segments[0].seqnum, first);
    EXPECT_EQ (segments[1].seqnum, second);
    EXPECT_EQ (segments[1].segment.start, 0u);
    EXPECT_TRUE (segments[1].segment.flags & NMB_SEGMENT_FLAG_SEGMENT);
    ASSERT_EQ (dones.size (), 2u);
    EXPECT_EQ (dones[1].seqnum, second);
    EXPECT_EQ (buffers_in (after), std::vector<NmbClockTime> ({5 * kStep, 6 * kStep, 7 * kStep, 0, kStep, 2 * kStep}));
  }
}

/* The rate is kept in the segment; reverse playback is refused and leaves the pipeline as it was. */
TEST_F (UriDecodeSeek, RateIsKeptAndReversePlaybackRefused)
{
  build (media->toy_uri, 2);
  preroll ();
  EXPECT_EQ (seek (NMB_SEEK_FLAG_FLUSH, 10 * kStep, NMB_CLOCK_TIME_NONE, -1.0), 0u);
  guint32 seqnum = seek (NMB_SEEK_FLAG_FLUSH, 10 * kStep, NMB_CLOCK_TIME_NONE, 2.0);
  ASSERT_NE (seqnum, 0u);
  ASSERT_TRUE (expect_message (NMB_MESSAGE_ASYNC_DONE));
  for (SinkLog *log : logs ()) {
    EXPECT_EQ (log->count (NMB_EVENT_FLUSH_STOP), 1u) << "only the accepted seek flushes";
    guint32 seg_seqnum = 0;
    NmbSegment seg = last_segment (log->since_flush (), &seg_seqnum);
    EXPECT_EQ (seg.rate, 2.0);
    EXPECT_EQ (seg.start, 10 * kStep);
    EXPECT_EQ (seg_seqnum, seqnum);
  }
}

/* Pushed data (a queue in front of the demuxer): a flushing TIME seek goes upstream as a
 * flushing BYTES seek from the key units it needs, keeping its seqnum; a non-flushing one
 * cannot be done that way and is refused. */
TEST_F (UriDecodeSeek, PushModeSeekGoesUpstreamInBytes)
{
  pipeline_ = NMB_ELEMENT (g_object_ref_sink (nmb_pipeline_new (nullptr)));
  NmbElement *src = nmb_element_factory_make ("filesrc", nullptr);
  NmbElement *queue = nmb_element_factory_make ("queue", nullptr);
  NmbElement *demux = nmb_element_factory_make ("toydemux", nullptr);
  ASSERT_TRUE (src && queue && demux);
  gchar *path = g_filename_from_uri (media->toy_uri.c_str (), nullptr, nullptr);
  g_object_set (src, "location", path, nullptr);
  g_free (path);
  nmb_bin_add_many (NMB_BIN (pipeline_), src, queue, demux, nullptr);
  ASSERT_TRUE (nmb_element_link_many (src, queue, demux, nullptr));
  // Each stream behind a queue of its own, as uridecodebin does it.
  for (int i = 0; i < 2; i++) {
    NmbElement *q = nmb_element_factory_make ("queue", nullptr);
    nmb_bin_add (NMB_BIN (pipeline_), q);
    nmb::ObjRef<NmbPad> qsrc (nmb_element_get_static_pad (q, "src"));
    nmb::ObjRef<NmbPad> sink (add_sink (false));
    ASSERT_EQ (nmb_pad_link (qsrc.get (), sink.get ()), NMB_PAD_LINK_OK);
    entries_.push_back (nmb_element_get_static_pad (q, "sink"));
  }
  g_signal_connect (demux, "pad-added", G_CALLBACK (on_pad_added), this);
  preroll ();
  nmb::ObjRef<NmbPad> demux_sink (nmb_element_get_static_pad (demux, "sink"));
  EXPECT_EQ (nmb_pad_get_mode (demux_sink.get ()), NMB_PAD_MODE_PUSH);

  EXPECT_EQ (seek (NMB_SEEK_FLAG_KEY_UNIT, 12 * kStep), 0u) << "a non-flushing seek cannot go upstream in bytes";
  guint32 seqnum = seek ((NmbSeekFlags)(NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_KEY_UNIT), 12 * kStep);
  ASSERT_NE (seqnum, 0u);
  ASSERT_TRUE (expect_message (NMB_MESSAGE_ASYNC_DONE));
  std::vector<SinkLog *> all = logs ();
  ASSERT_EQ (all.size (), 2u);
  for (SinkLog *log : all) {
    ASSERT_EQ (log->count (NMB_EVENT_FLUSH_STOP), 1u);
    EXPECT_EQ (log->of (NMB_EVENT_FLUSH_START)[0].seqnum, seqnum);
    EXPECT_EQ (log->of (NMB_EVENT_FLUSH_STOP)[0].seqnum, seqnum);
    std::vector<SinkLog::Item> after = log->since_flush ();
    guint32 seg_seqnum = 0;
    EXPECT_EQ (last_segment (after, &seg_seqnum).start, 10 * kStep);
    EXPECT_EQ (seg_seqnum, seqnum);
    EXPECT_EQ (buffers_in (after), std::vector<NmbClockTime> ({10 * kStep}));
  }
  ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  guint32 eos_seqnum = 0;
  ASSERT_TRUE (expect_message (NMB_MESSAGE_EOS, &eos_seqnum));
  EXPECT_EQ (eos_seqnum, seqnum);
  for (SinkLog *log : all)
    EXPECT_EQ (buffers_in (log->since_flush ()).size (), 10u);
}

/* Damaged toy files read in pull mode: a file cut inside a packet plays the whole packets before
 * the cut and ends; a packet of an unknown stream stops with a clear error. */
TEST_F (UriDecodeSeek, DamagedToyFilesEndCleanlyOrFailWithAReason)
{
  nmb::toy::Header header;
  header.duration = 4 * kStep;
  header.caps = {"audio/x-raw, format=(string)S8, rate=(int)100, channels=(int)1, layout=(string)interleaved"};
  std::vector<nmb::toy::Packet> packets;
  for (int i = 0; i < 4; i++)
    packets.push_back ({0, i * kStep, kStep, 0, std::vector<uint8_t> (10, (uint8_t)i)});
  const std::vector<uint8_t> whole = nmb::toy::serialize (header, packets);
  const size_t packet = nmb::toy::kPacketHeaderSize + 10;
  const size_t first_packet = whole.size () - 4 * packet;
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    const char *error; /* nullptr: plays to EOS */
    size_t buffers;
  } cases[] = {
      {"cut inside the third packet", std::vector<uint8_t> (whole.begin (), whole.end () - packet - 5), nullptr, 2},
      {"unknown stream in the second packet", whole, "The toy container holds a corrupt packet.", 1},
  };
  cases[1].bytes[first_packet + packet] = 7; // stream index, little-endian u32
  for (Case &c : cases) {
    SCOPED_TRACE (c.name);
    std::string path = media->dir + "/damaged.toy";
    ASSERT_TRUE (g_file_set_contents (path.c_str (), (const gchar *)c.bytes.data (), (gssize)c.bytes.size (), nullptr));
    build (uri_of (path), 1);
    ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
    NmbMessage *msg = wait_for (NMB_MESSAGE_EOS);
    ASSERT_NE (msg, nullptr);
    std::string error = NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_ERROR ? error_text (msg) : "";
    nmb_message_unref (msg);
    if (c.error)
      EXPECT_EQ (error.substr (0, error.find (" / ")), c.error);
    else
      EXPECT_EQ (error, "");
    // The stream ends in either case; the message may come before the queue has passed it on.
    std::vector<SinkLog *> all = logs ();
    ASSERT_EQ (all.size (), 1u);
    EXPECT_TRUE (wait_until ([&] { return all[0]->count (NMB_EVENT_EOS) == 1; }));
    EXPECT_EQ (buffers_in (all[0]->since_flush ()).size (), c.buffers);
    stop ();
    g_remove (path.c_str ());
  }
}
