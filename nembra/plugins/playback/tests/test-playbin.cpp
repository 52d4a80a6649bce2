/* Playbin and playbin3 behaviour seen from an application: stream selection, subtitles, flags,
 * sinks and the preroll of a state change, on a toy file the tests write. */
#include <gtest/gtest.h>

#include "playback-test-helpers.h"
#include "toycontainer.h"

#include <nmb/bin.h>
#include <nmb/buffer.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/elementfactory.h>
#include <nmb/event.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/pipeline.h>
#include <nmb/query.h>
#include <nmb/stream.h>
#include <nmb/streamcollection.h>
#include <nmb/urihandler.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr NmbClockTime kWait = 20 * NMB_SECOND;
constexpr int kPackets = 200; /* per track: 10 s, more than the queues on the way hold */
constexpr NmbClockTime kStep = NMB_SECOND / 20;
const char *const kSubtitles = "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01,000 --> 00:00:02,000\nWorld\n";

/* Track t's packet i carries bytes that tell both apart. */
std::vector<uint8_t> payload (int track, int i, size_t size)
{
  std::vector<uint8_t> data (size, (uint8_t)i);
  data[0] = (uint8_t)(track + 1);
  return data;
}

int track_of (const std::vector<uint8_t> &data)
{
  return data.empty () ? -1 : data[0] - 1;
}

/* One video and two audio tracks of raw data; a text file beside it. */
struct Media {
  std::string dir, uri, sub_uri, sub_name;
};

Media *media;

struct MediaCleanup {
  ~MediaCleanup ()
  {
    if (!media)
      return;
    playback_test::remove_media_dir (media->dir);
    delete media;
  }
} media_cleanup;

void make_media ()
{
  media = new Media ();
  gchar *dir = g_dir_make_tmp ("nmb-playbin-XXXXXX", nullptr);
  ASSERT_NE (dir, nullptr);
  media->dir = dir;
  g_free (dir);
  nmb::toy::Header header;
  header.duration = kPackets * kStep;
  header.caps = {"video/x-raw, format=(string)I420, width=(int)8, height=(int)8, framerate=(fraction)20/1",
                 "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, rate=(int)8000, channels=(int)1",
                 "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, rate=(int)8000, channels=(int)1"};
  std::vector<nmb::toy::Packet> packets;
  for (int i = 0; i < kPackets; i++)
    for (uint32_t t = 0; t < 3; t++)
      packets.push_back ({t, i * kStep, kStep, 0, payload ((int)t, i, t == 0 ? 96 : 800)});
  std::string path = media->dir + "/tracks.toy";
  std::string why;
  ASSERT_TRUE (nmb::toy::write_file (path, header, packets, &why)) << why;
  gchar *uri = nmb_filename_to_uri (path.c_str (), nullptr);
  media->uri = uri;
  g_free (uri);
  // Named the way set-subtitle names a file: the media's base name and a suffix.
  media->sub_name = "tracks.toy.en.srt";
  std::ofstream (media->dir + "/" + media->sub_name) << kSubtitles;
  uri = nmb_filename_to_uri ((media->dir + "/" + media->sub_name).c_str (), nullptr);
  media->sub_uri = uri;
  g_free (uri);
}

/* What a fakesink was handed. */
struct SinkLog {
  struct Item {
    NmbClockTime pts;
    bool discont;
    std::vector<uint8_t> data;
  };
  std::mutex m;
  std::vector<Item> items;
  std::atomic<bool> eos{false};

  void attach (NmbElement *sink)
  {
    g_object_set (sink, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
    g_signal_connect (sink, "handoff", G_CALLBACK (+[] (NmbElement *, NmbBuffer *buf, NmbPad *, gpointer d) {
                        auto *log = static_cast<SinkLog *> (d);
                        NmbMapInfo map;
                        std::vector<uint8_t> data;
                        if (nmb_buffer_map (buf, &map, NMB_MAP_READ)) {
                          data.assign (map.data, map.data + map.size);
                          nmb_buffer_unmap (buf, &map);
                        }
                        std::lock_guard<std::mutex> lock (log->m);
                        log->items.push_back ({NMB_BUFFER_PTS (buf), NMB_BUFFER_IS_DISCONT (buf) != 0, data});
                      }),
                      this);
    nmb::ObjRef<NmbPad> pad (nmb_element_get_static_pad (sink, "sink"));
    nmb_pad_add_probe (
        pad.get (), NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [] (NmbPad *, NmbPadProbeInfo *info, gpointer d) {
          if (NMB_EVENT_TYPE (NMB_PAD_PROBE_INFO_EVENT (info)) == NMB_EVENT_EOS)
            static_cast<SinkLog *> (d)->eos = true;
          return NMB_PAD_PROBE_OK;
        },
        this, nullptr);
  }
  std::vector<Item> snapshot ()
  {
    std::lock_guard<std::mutex> lock (m);
    return items;
  }
  std::vector<int> tracks ()
  {
    std::vector<int> out;
    for (const Item &i : snapshot ())
      out.push_back (track_of (i.data));
    return out;
  }
};

using playback_test::error_text;

/* Stream ids of the collection and of every STREAMS_SELECTED, seen in the posting thread; the
 * first collection may be answered there with a selection, as a scenario's select-streams does. */
struct Selections {
  std::mutex m;
  std::vector<std::string> collection;
  std::vector<std::vector<std::string>> selected;
  std::vector<int> answer; /* indexes into the first collection; empty: no answer */
  bool answered = false;
  gboolean answer_sent = FALSE;

  static void on_sync (NmbBus *, NmbMessage *msg, gpointer d)
  {
    auto *self = static_cast<Selections *> (d);
    std::unique_lock<std::mutex> lock (self->m);
    if (NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_STREAM_COLLECTION) {
      NmbStreamCollection *c = nullptr;
      nmb_message_parse_stream_collection (msg, &c);
      self->collection.clear ();
      for (guint i = 0; i < nmb_stream_collection_get_size (c); i++)
        self->collection.push_back (nmb_stream_get_stream_id (nmb_stream_collection_get_stream (c, i)));
      g_object_unref (c);
      if (self->answer.empty () || self->answered)
        return;
      self->answered = true;
      std::vector<std::string> ids;
      for (int i : self->answer)
        ids.push_back (self->collection.at (i));
      lock.unlock ();
      gboolean sent = send (NMB_ELEMENT (NMB_MESSAGE_SRC (msg)), ids);
      lock.lock ();
      self->answer_sent = sent;
    } else if (NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_STREAMS_SELECTED) {
      std::vector<std::string> ids;
      for (guint i = 0; i < nmb_message_streams_selected_get_size (msg); i++) {
        NmbStream *s = nmb_message_streams_selected_get_stream (msg, i);
        ids.push_back (nmb_stream_get_stream_id (s));
        g_object_unref (s);
      }
      self->selected.push_back (ids);
    }
  }
  static gboolean send (NmbElement *element, const std::vector<std::string> &ids)
  {
    GList *list = nullptr;
    for (const std::string &id : ids)
      list = g_list_append (list, g_strdup (id.c_str ()));
    gboolean sent = nmb_element_send_event (element, nmb_event_new_select_streams (list));
    g_list_free_full (list, g_free);
    return sent;
  }
  std::vector<std::string> ids (std::initializer_list<int> indexes)
  {
    std::lock_guard<std::mutex> lock (m);
    std::vector<std::string> out;
    for (int i : indexes)
      out.push_back (collection.at (i));
    return out;
  }
  std::vector<std::string> last_selected ()
  {
    std::lock_guard<std::mutex> lock (m);
    return selected.empty () ? std::vector<std::string>{"(none)"} : selected.back ();
  }
};

/* Holds a pad's data until released: a sink behind it cannot preroll meanwhile. */
struct Gate {
  NmbPad *pad = nullptr;
  gulong id = 0;
  void close (NmbElement *element, const char *pad_name)
  {
    pad = nmb_element_get_static_pad (element, pad_name);
    id = nmb_pad_add_probe (
        pad, NMB_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
        [] (NmbPad *, NmbPadProbeInfo *, gpointer) { return NMB_PAD_PROBE_OK; }, nullptr, nullptr);
  }
  void open ()
  {
    if (pad && id)
      nmb_pad_remove_probe (pad, id);
    id = 0;
  }
  ~Gate ()
  {
    open ();
    if (pad)
      g_object_unref (pad);
  }
};

class PlayBin : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    std::string path = std::string (NMB_PLAYBACK_PLUGIN_DIR) + ":" + NMB_SMALL_PLUGIN_DIR;
    g_setenv ("NMB_PLUGIN_PATH", path.c_str (), TRUE);
    nmb_init (nullptr, nullptr);
    if (!media)
      make_media ();
  }
  void TearDown () override
  {
    if (bus_) {
      g_signal_handlers_disconnect_by_data (bus_, &sel_);
      nmb_bus_disable_sync_message_emission (bus_);
      g_object_unref (bus_);
    }
    if (pipeline_) {
      nmb_element_set_state (pipeline_, NMB_STATE_NULL);
      g_object_unref (pipeline_);
    }
    for (NmbElement *s : sinks_)
      g_object_unref (s);
  }
  NmbElement *sink (SinkLog *log)
  {
    NmbElement *s = nmb_element_factory_make ("fakesink", nullptr);
    EXPECT_NE (s, nullptr);
    log->attach (s);
    sinks_.push_back (NMB_ELEMENT (g_object_ref_sink (s)));
    return s;
  }
  void make (const char *factory)
  {
    pipeline_ = nmb_element_factory_make (factory, nullptr);
    ASSERT_NE (pipeline_, nullptr) << factory;
    g_object_ref_sink (pipeline_);
    // sinks_ holds them in this order: video, audio, text.
    NmbElement *v = sink (&video_), *a = sink (&audio_), *t = sink (&text_);
    g_object_set (pipeline_, "uri", media->uri.c_str (), "video-sink", v, "audio-sink", a, "text-sink", t, nullptr);
    bus_ = nmb_element_get_bus (pipeline_);
    nmb_bus_enable_sync_message_emission (bus_);
    g_signal_connect (bus_, "sync-message", G_CALLBACK (Selections::on_sync), &sel_);
  }
  NmbMessage *pop (NmbMessageType types) { return nmb_bus_timed_pop_filtered (bus_, kWait, types); }
  /* Waits for the change under way to end in PAUSED. */
  void expect_paused ()
  {
    NmbState state = NMB_STATE_VOID_PENDING;
    EXPECT_EQ (nmb_element_get_state (pipeline_, &state, nullptr, kWait), NMB_STATE_CHANGE_SUCCESS);
    EXPECT_EQ (state, NMB_STATE_PAUSED);
  }
  void play_to_eos ()
  {
    ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
    NmbMessage *msg = pop ((NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
    ASSERT_NE (msg, nullptr) << "no EOS";
    std::string text = NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_ERROR ? error_text (msg) : "";
    nmb_message_unref (msg);
    ASSERT_EQ (text, "");
  }
  gint get_int (const char *name)
  {
    gint v = -2;
    g_object_get (pipeline_, name, &v, nullptr);
    return v;
  }
  bool in_playbin (NmbElement *element) { return NMB_OBJECT_PARENT (element) == NMB_OBJECT (pipeline_); }
  NmbElement *pipeline_ = nullptr;
  NmbBus *bus_ = nullptr;
  std::vector<NmbElement *> sinks_;
  SinkLog video_, audio_, text_;
  Selections sel_;
};

/* Every buffer is of the track; the track plays on to its last packet. */
void expect_only_track (const std::vector<SinkLog::Item> &items, int track)
{
  ASSERT_FALSE (items.empty ()) << "track " << track << " never played";
  for (const SinkLog::Item &i : items)
    EXPECT_EQ (track_of (i.data), track) << "buffer at " << i.pts;
  EXPECT_EQ (items.back ().pts, (kPackets - 1) * kStep);
}

TEST_F (PlayBin, PausedIsReachedOnlyOnceEverySinkPrerolled)
{
  make ("playbin");
  // The audio sink cannot preroll before the gate opens.
  Gate gate;
  gate.close (sinks_[1], "sink");
  NmbStateChangeReturn ret = nmb_element_set_state (pipeline_, NMB_STATE_PAUSED);
  EXPECT_EQ (ret, NMB_STATE_CHANGE_ASYNC);
  NmbState state, pending;
  EXPECT_EQ (nmb_element_get_state (pipeline_, &state, &pending, 200 * NMB_MSECOND), NMB_STATE_CHANGE_ASYNC);
  EXPECT_EQ (pending, NMB_STATE_PAUSED);
  gate.open ();
  expect_paused ();
  // Both sinks hold their preroll buffer once the playbin says PAUSED.
  for (NmbElement *s : {sinks_[0], sinks_[1]}) {
    EXPECT_EQ (nmb_element_get_state (s, &state, nullptr, 0), NMB_STATE_CHANGE_SUCCESS) << NMB_OBJECT_NAME (s);
    EXPECT_EQ (state, NMB_STATE_PAUSED) << NMB_OBJECT_NAME (s);
  }
  NmbMessage *done = pop (NMB_MESSAGE_ASYNC_DONE);
  ASSERT_NE (done, nullptr);
  EXPECT_EQ (NMB_MESSAGE_SRC (done), NMB_OBJECT (pipeline_));
  nmb_message_unref (done);
}

TEST_F (PlayBin, PlayBin3DeselectedTypeStopsFlowingAndComesBackWhenSelectedAgain)
{
  make ("playbin3");
  sel_.answer = {0}; // video only
  ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  // The audio sink is not waited for: the pipeline prerolls on video alone.
  expect_paused ();
  {
    std::lock_guard<std::mutex> lock (sel_.m);
    ASSERT_EQ (sel_.collection.size (), 3u);
    EXPECT_TRUE (sel_.answer_sent);
  }
  EXPECT_EQ (sel_.last_selected (), sel_.ids ({0}));
  EXPECT_FALSE (in_playbin (sinks_[1])) << "the audio sink is out while audio is not selected";
  // Data that got through before the collection was answered stays; nothing comes after it.
  const size_t early = audio_.snapshot ().size ();
  EXPECT_LE (early, 1u);

  // Audio again, with the second track: its sink is back and joins the paused pipeline at once.
  EXPECT_TRUE (Selections::send (pipeline_, sel_.ids ({0, 2})));
  EXPECT_EQ (sel_.last_selected (), sel_.ids ({0, 2}));
  EXPECT_TRUE (in_playbin (sinks_[1]));
  expect_paused ();
  play_to_eos ();
  auto items = audio_.snapshot ();
  ASSERT_GT (items.size (), early);
  expect_only_track ({items.begin () + (long)early, items.end ()}, 2);
  EXPECT_TRUE (items[early].discont);
  EXPECT_EQ (video_.snapshot ().size (), (size_t)kPackets);
}

TEST_F (PlayBin, PlayBin3SwitchesAudioTrackBySelectStreams)
{
  make ("playbin3");
  ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  expect_paused ();
  // The default selection: the first track of each type.
  EXPECT_EQ (sel_.last_selected (), sel_.ids ({0, 1}));
  // What a playbin3 switch-track sends and then waits for: exactly the streams asked for.
  EXPECT_TRUE (Selections::send (pipeline_, sel_.ids ({0, 2})));
  EXPECT_EQ (sel_.last_selected (), sel_.ids ({0, 2}));
  play_to_eos ();
  auto tracks = audio_.tracks ();
  auto first_new = std::find (tracks.begin (), tracks.end (), 2);
  ASSERT_NE (first_new, tracks.end ());
  EXPECT_TRUE (std::all_of (tracks.begin (), first_new, [] (int t) { return t == 1; }));
  EXPECT_TRUE (std::all_of (first_new, tracks.end (), [] (int t) { return t == 2; }));
  EXPECT_TRUE (audio_.snapshot ()[first_new - tracks.begin ()].discont);
  EXPECT_EQ (audio_.snapshot ().back ().pts, (kPackets - 1) * kStep);
}

TEST_F (PlayBin, PlayBin3RefusesEmptySelectionsAndKeepsPlaying)
{
  make ("playbin3");
  ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  expect_paused ();
  EXPECT_FALSE (Selections::send (pipeline_, {}));
  EXPECT_FALSE (Selections::send (pipeline_, {"no-such-stream"}));
  EXPECT_EQ (sel_.last_selected (), sel_.ids ({0, 1}));
  play_to_eos ();
  expect_only_track (audio_.snapshot (), 1);
}

std::string text_of (const std::vector<SinkLog::Item> &items)
{
  std::string out;
  for (const SinkLog::Item &i : items)
    out.append (i.data.begin (), i.data.end ());
  return out;
}

TEST_F (PlayBin, SubtitleUriPlaysAsTextTrack)
{
  make ("playbin");
  g_object_set (pipeline_, "suburi", media->sub_uri.c_str (), nullptr);
  play_to_eos ();
  EXPECT_EQ (get_int ("n-text"), 1);
  EXPECT_EQ (get_int ("current-text"), 0);
  gchar *current = nullptr;
  g_object_get (pipeline_, "current-suburi", &current, nullptr);
  EXPECT_STREQ (current, media->sub_uri.c_str ());
  g_free (current);
  EXPECT_EQ (text_of (text_.snapshot ()), kSubtitles);
  EXPECT_TRUE (text_.eos);
  EXPECT_EQ (video_.snapshot ().size (), (size_t)kPackets);
}

/* As set-subtitle does: a name beside "current-uri", given while the playbin goes to PAUSED. */
TEST_F (PlayBin, SubtitleSetWhileGoingToPausedJoinsTheTracks)
{
  make ("playbin");
  Gate gate;
  gate.close (sinks_[0], "sink");
  ASSERT_EQ (nmb_element_set_state (pipeline_, NMB_STATE_PAUSED), NMB_STATE_CHANGE_ASYNC);
  gchar *current = nullptr;
  g_object_get (pipeline_, "current-uri", &current, nullptr);
  ASSERT_NE (current, nullptr);
  EXPECT_EQ (std::string (current), media->uri);
  gchar *file = g_filename_from_uri (current, nullptr, nullptr);
  g_free (current);
  ASSERT_NE (file, nullptr);
  gchar *folder = g_path_get_dirname (file);
  gchar *base = g_path_get_basename (file);
  std::string name = std::string (base) + ".en.srt";
  gchar *path = g_build_filename (folder, name.c_str (), nullptr);
  gchar *suburi = nmb_filename_to_uri (path, nullptr);
  EXPECT_STREQ (suburi, media->sub_uri.c_str ());
  g_object_set (pipeline_, "suburi", suburi, nullptr);
  g_free (suburi);
  g_free (path);
  g_free (base);
  g_free (folder);
  g_free (file);
  gate.open ();
  expect_paused ();
  play_to_eos ();
  EXPECT_EQ (get_int ("n-text"), 1);
  EXPECT_EQ (text_of (text_.snapshot ()), kSubtitles);
}

TEST_F (PlayBin, FlagsLeaveTypesUnplayed)
{
  struct Case {
    const char *flags;
    bool video, audio, text;
  } cases[] = {
      {"video", true, false, false},
      {"audio", false, true, false},
      {"video+audio", true, true, false},
      {"audio+text", false, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.flags);
    TearDown ();
    pipeline_ = nullptr;
    bus_ = nullptr;
    sinks_.clear ();
    for (SinkLog *log : {&video_, &audio_, &text_}) {
      std::lock_guard<std::mutex> lock (log->m);
      log->items.clear ();
    }
    make ("playbin");
    g_object_set (pipeline_, "suburi", media->sub_uri.c_str (), nullptr);
    ASSERT_TRUE (nmb_util_set_object_arg (G_OBJECT (pipeline_), "flags", c.flags));
    play_to_eos ();
    // The tracks are there whether they play or not.
    EXPECT_EQ (get_int ("n-video"), 1);
    EXPECT_EQ (get_int ("n-audio"), 2);
    EXPECT_EQ (get_int ("n-text"), 1);
    EXPECT_EQ (video_.snapshot ().size (), c.video ? (size_t)kPackets : 0u);
    EXPECT_EQ (audio_.snapshot ().size (), c.audio ? (size_t)kPackets : 0u);
    EXPECT_EQ (text_of (text_.snapshot ()), c.text ? kSubtitles : "");
  }
}

/* What switch-track does with "disable" on a playbin: the type's flag goes while paused. */
TEST_F (PlayBin, ClearingATypeFlagWhilePausedStopsThatTypeAndTheRestPlaysToEos)
{
  make ("playbin");
  ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  expect_paused ();
  size_t before = audio_.snapshot ().size ();
  ASSERT_TRUE (nmb_util_set_object_arg (G_OBJECT (pipeline_), "flags", "video+text"));
  EXPECT_FALSE (in_playbin (sinks_[1]));
  play_to_eos ();
  EXPECT_EQ (audio_.snapshot ().size (), before);
  EXPECT_EQ (video_.snapshot ().size (), (size_t)kPackets);
}

/* A type that was off when the tracks were found comes in when its flag is set while paused: its
 * sink joins, and it plays its first track from where the stream is to the end. */
TEST_F (PlayBin, SettingATypeFlagThatWasOffAtTheStartBringsItsTracksIn)
{
  make ("playbin");
  ASSERT_TRUE (nmb_util_set_object_arg (G_OBJECT (pipeline_), "flags", "video"));
  ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  expect_paused ();
  EXPECT_FALSE (in_playbin (sinks_[1]));
  ASSERT_TRUE (nmb_util_set_object_arg (G_OBJECT (pipeline_), "flags", "video+audio"));
  EXPECT_TRUE (in_playbin (sinks_[1]));
  expect_paused ();
  play_to_eos ();
  auto audio = audio_.snapshot ();
  ASSERT_FALSE (audio.empty ());
  expect_only_track (audio, 1);
  EXPECT_TRUE (audio.front ().discont);
  EXPECT_EQ (audio.back ().pts, (kPackets - 1) * kStep);
  EXPECT_EQ (video_.snapshot ().size (), (size_t)kPackets);
}

TEST_F (PlayBin, SinksReplacedBeforePausedAreTheOnesUsed)
{
  make ("playbin");
  SinkLog video2, audio2;
  NmbElement *vs = sink (&video2), *as = sink (&audio2);
  g_object_set (pipeline_, "video-sink", vs, "audio-sink", as, nullptr);
  NmbElement *got = nullptr;
  g_object_get (pipeline_, "video-sink", &got, nullptr);
  EXPECT_EQ (got, vs);
  g_object_unref (got);
  play_to_eos ();
  EXPECT_EQ (video2.snapshot ().size (), (size_t)kPackets);
  expect_only_track (audio2.snapshot (), 1);
  EXPECT_TRUE (video_.snapshot ().empty ());
  EXPECT_TRUE (audio_.snapshot ().empty ());
  EXPECT_FALSE (in_playbin (sinks_[0]));
  EXPECT_FALSE (in_playbin (sinks_[1]));
}

TEST_F (PlayBin, PositionAndDurationQueriesAnswerThroughTheSelectors)
{
  make ("playbin");
  ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  expect_paused ();
  gint64 duration = -1, position = -1;
  EXPECT_TRUE (nmb_element_query_duration (pipeline_, NMB_FORMAT_TIME, &duration));
  EXPECT_EQ (duration, (gint64)(kPackets * kStep));
  EXPECT_TRUE (nmb_element_query_position (pipeline_, NMB_FORMAT_TIME, &position));
  EXPECT_GE (position, 0);
  EXPECT_LE (position, duration);
}

TEST_F (PlayBin, FlushingSeekWhilePlayingGoesThroughTheSelectorsToTheDemuxer)
{
  make ("playbin");
  // Played at the clock's pace, so the seek lands while the streams are still running.
  g_object_set (sinks_[0], "sync", TRUE, nullptr);
  g_object_set (sinks_[1], "sync", TRUE, nullptr);
  ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  NmbState state;
  ASSERT_EQ (nmb_element_get_state (pipeline_, &state, nullptr, kWait), NMB_STATE_CHANGE_SUCCESS);
  ASSERT_EQ (state, NMB_STATE_PLAYING);
  const NmbClockTime target = (kPackets - 10) * kStep;
  ASSERT_TRUE (nmb_element_seek_simple (pipeline_, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, (gint64)target));
  NmbMessage *msg = pop ((NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
  ASSERT_NE (msg, nullptr) << "no EOS after the seek";
  std::string text = NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_ERROR ? error_text (msg) : "";
  nmb_message_unref (msg);
  ASSERT_EQ (text, "");
  for (auto [log, track] : {std::pair{&video_, 0}, std::pair{&audio_, 1}}) {
    // Playback was far from the target: what got there came after the seek. It starts at the
    // target and holds every packet of the track from there to the end.
    auto items = log->snapshot ();
    auto first = std::find_if (items.begin (), items.end (), [&] (const SinkLog::Item &i) { return i.pts >= target; });
    ASSERT_NE (first, items.end ()) << "track " << track;
    EXPECT_EQ (first->pts, target) << "track " << track;
    EXPECT_EQ (items.end () - first, 10) << "track " << track;
    for (auto it = first; it != items.end (); ++it)
      EXPECT_EQ (track_of (it->data), track);
  }
  gint64 position = -1;
  EXPECT_TRUE (nmb_element_query_position (pipeline_, NMB_FORMAT_TIME, &position));
  EXPECT_GE (position, (gint64)target);
}

} // namespace

/* An EOS the application sends to a playing playbin (the scenario "eos" action) is accepted and
 * ends the playback with an EOS message, never an error. */
TEST_F (PlayBin, EosSentWhilePlayingIsAcceptedAndEndsThePlayback)
{
  make ("playbin");
  for (NmbElement *s : sinks_) /* in real time: the 10 s media is still playing when the EOS comes */
    g_object_set (s, "sync", TRUE, nullptr);
  ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  ASSERT_EQ (nmb_element_get_state (pipeline_, nullptr, nullptr, kWait), NMB_STATE_CHANGE_SUCCESS);
  EXPECT_TRUE (nmb_element_send_event (pipeline_, nmb_event_new_eos ()));
  /* What the queues already hold still plays (about 2 s), then the end: well before the media's. */
  NmbMessage *msg =
      nmb_bus_timed_pop_filtered (bus_, 8 * NMB_SECOND, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
  ASSERT_NE (msg, nullptr) << "no EOS";
  EXPECT_EQ (NMB_MESSAGE_TYPE (msg), NMB_MESSAGE_EOS)
      << (NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_ERROR ? error_text (msg) : "");
  nmb_message_unref (msg);
}
