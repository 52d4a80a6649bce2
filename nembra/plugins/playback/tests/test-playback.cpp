/*
 * Records what test sources produce, writes it as a three-track toy file, then plays that file
 * through uridecodebin, playbin and playbin3 and compares what the sinks received with the
 * recorded packets. The file is made once and shared through a global. SinkLog collects buffers as
 * they are handed off and gives out copies under its mutex. A test builds its pipeline, prerolls
 * it if it has to act while paused, plays to EOS and then reads the logs. Errors are taken from
 * the bus, and a wait that runs out reports the state of the elements instead.
 */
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
#include <nmb/pad.h>
#include <nmb/parse-launch.h>
#include <nmb/pipeline.h>
#include <nmb/stream.h>
#include <nmb/streamcollection.h>
#include <nmb/structure.h>
#include <nmb/urihandler.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Upper bound of one wait in nanoseconds; wait_for divides it by 1000 because GLib's monotonic
// clock counts microseconds.
constexpr NmbClockTime kWait = 20 * NMB_SECOND;

std::string caps_text (NmbCaps *caps)
{
  if (!caps)
    return "(none)";
  gchar *s = nmb_caps_to_string (caps);
  std::string out = s;
  g_free (s);
  return out;
}

// Copies the data out, since the mapping ends before the return. A buffer that cannot be mapped
// gives an empty vector, which then fails the comparison with any packet that has data.
std::vector<uint8_t> bytes_of (NmbBuffer *buf)
{
  NmbMapInfo map;
  std::vector<uint8_t> out;
  if (nmb_buffer_map (buf, &map, NMB_MAP_READ)) {
    out.assign (map.data, map.data + map.size);
    nmb_buffer_unmap (buf, &map);
  }
  return out;
}

/* What a fakesink was handed, in order. */
struct SinkLog {
  struct Item {
    NmbClockTime pts;
    bool discont;
    std::vector<uint8_t> data;
  };
  // Guards items and caps while buffers arrive from streaming threads. The eos flag is atomic
  // instead, so the event probe sets it without taking the lock.
  std::mutex m;
  std::vector<Item> items;
  // Caps of the sink pad at the latest buffer that had any; a change in mid-stream overwrites the
  // earlier text.
  std::string caps;
  std::atomic<bool> eos{false};

  static void on_handoff (NmbElement *, NmbBuffer *buf, NmbPad *pad, gpointer data)
  {
    auto *log = static_cast<SinkLog *> (data);
    NmbCaps *caps = nmb_pad_get_current_caps (pad);
    std::lock_guard<std::mutex> lock (log->m);
    log->items.push_back ({NMB_BUFFER_PTS (buf), NMB_BUFFER_IS_DISCONT (buf) != 0, bytes_of (buf)});
    if (caps) {
      log->caps = caps_text (caps);
      nmb_caps_unref (caps);
    }
  }
  // Hands the raw address of this log to the signal and the probe with no destroy notify, so the
  // log must stay in place and outlive the sink's streaming. Call it before the sink gets data, or
  // the first buffers are missed.
  void attach (NmbElement *sink)
  {
    g_object_set (sink, "signal-handoffs", TRUE, nullptr);
    g_signal_connect (sink, "handoff", G_CALLBACK (on_handoff), this);
    nmb::ObjRef<NmbPad> pad (nmb_element_get_static_pad (sink, "sink"));
    // EOS is an event and not a buffer, so the handoff cannot show it. The probe only looks:
    // returning OK lets the event travel on to the sink.
    nmb_pad_add_probe (
        pad.get (), NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [] (NmbPad *, NmbPadProbeInfo *info, gpointer d) {
          if (NMB_EVENT_TYPE (NMB_PAD_PROBE_INFO_EVENT (info)) == NMB_EVENT_EOS)
            static_cast<SinkLog *> (d)->eos = true;
          return NMB_PAD_PROBE_OK;
        },
        this, nullptr);
  }
  // Returns a copy, so a caller can walk it without the lock even while buffers still arrive.
  std::vector<Item> snapshot ()
  {
    std::lock_guard<std::mutex> lock (m);
    return items;
  }
};

/* The first message of the types on the bus, or NULL after a bounded wait. */
NmbMessage *wait_for (NmbElement *pipeline, NmbMessageType types)
{
  NmbBus *bus = nmb_element_get_bus (pipeline);
  // The deadline is fixed once, so messages thrown away in the loop do not lengthen the wait: 20 s
  // becomes 20,000,000 microseconds, and each pass asks only for what is left of them.
  gint64 end = g_get_monotonic_time () + (gint64)(kWait / 1000);
  NmbMessage *msg = nullptr;
  while (!msg) {
    gint64 left = end - g_get_monotonic_time ();
    if (left <= 0)
      break;
    msg = nmb_bus_timed_pop_filtered (bus, (NmbClockTime)left * 1000, types);
    // The filter is a bit mask: the numbered extended types can slip through it.
    if (msg && (NMB_MESSAGE_TYPE (msg) & NMB_MESSAGE_EXTENDED) && NMB_MESSAGE_TYPE (msg) != types) {
      // The popped message is owned here and has to be released before the next pass. An extended
      // type gets through only when the caller asked for exactly that one type.
      nmb_message_unref (msg);
      msg = nullptr;
    }
  }
  g_object_unref (bus);
  // The caller owns the message and must unref it; NULL means that the time ran out.
  return msg;
}

using playback_test::error_text;

/* Every element of a bin with its state, to tell where a pipeline got stuck. */
std::string states_of (NmbElement *bin)
{
  std::string out;
  NmbIterator *it = nmb_bin_iterate_recurse (NMB_BIN (bin));
  GValue item = G_VALUE_INIT;
  NmbIteratorResult res;
  while ((res = nmb_iterator_next (it, &item)) != NMB_ITERATOR_DONE && res != NMB_ITERATOR_ERROR) {
    if (res == NMB_ITERATOR_RESYNC) {
      // The bin changed during the walk, which now starts over. The text is replaced rather than
      // extended, so elements already listed do not appear twice.
      out = " (resync)";
      nmb_iterator_resync (it);
      continue;
    }
    auto *e = NMB_ELEMENT (g_value_get_object (&item));
    NmbState state, pending;
    // A timeout of zero reads the state as it is now; waiting here would hang the report on the
    // very element that is stuck.
    nmb_element_get_state (e, &state, &pending, 0);
    out += std::string (" ") + NMB_OBJECT_NAME (e) + "=" + nmb_element_state_get_name (state) + "/" +
           nmb_element_state_get_name (pending);
    g_value_unset (&item);
  }
  g_value_unset (&item);
  nmb_iterator_free (it);
  NmbState state, pending;
  nmb_element_get_state (bin, &state, &pending, 0);
  // The bin's own state goes first, then its elements, in the form "state/pending:
  // name=state/pending name=state/pending".
  return std::string (nmb_element_state_get_name (state)) + "/" + nmb_element_state_get_name (pending) + ":" + out;
}

/* Plays a launch line to its end and keeps what its sink "out" was handed. */
bool record (const std::string &launch, SinkLog *log)
{
  GError *err = nullptr;
  NmbElement *pipeline = nmb_parse_launch (launch.c_str (), &err);
  if (!pipeline) {
    ADD_FAILURE () << launch << ": " << (err ? err->message : "?");
    g_clear_error (&err);
    return false;
  }
  g_object_ref_sink (pipeline);
  // The launch line must name its sink "out". The log is attached before PLAYING, so the first
  // buffer is recorded too.
  NmbElement *out = nmb_bin_get_by_name (NMB_BIN (pipeline), "out");
  log->attach (out);
  g_object_unref (out);
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  NmbMessage *msg = wait_for (pipeline, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
  // A timeout leaves msg NULL and returns false with no failure added here, so the caller has to
  // check the result.
  bool ok = msg && NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_EOS;
  if (msg && !ok)
    ADD_FAILURE () << launch << ": " << error_text (msg);
  if (msg)
    nmb_message_unref (msg);
  // Going to NULL stops the streaming, so the log no longer changes when the caller reads its
  // fields without the lock.
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  g_object_unref (pipeline);
  return ok;
}

/* A toy file with one video and two audio tracks of test-source data, made once per run. */
struct Media {
  std::string dir;
  std::string path;
  std::string uri;
  // Indexed by track number, like packets below: 0 is the video, 1 and 2 are the audio tracks.
  std::vector<std::string> caps;                      /* per track */
  std::vector<std::vector<nmb::toy::Packet>> packets; /* per track */
};

// Shared by the suites of this program: filled by the first that runs, and still null at exit if
// none did.
Media *media;

/* The files the tests wrote go when the program ends. */
struct MediaCleanup {
  ~MediaCleanup ()
  {
    if (!media)
      return;
    playback_test::remove_media_dir (media->dir);
    delete media;
    media = nullptr;
  }
} media_cleanup;

void make_media ()
{
  media = new Media ();
  gchar *dir = g_dir_make_tmp ("nmb-playback-XXXXXX", nullptr);
  ASSERT_NE (dir, nullptr);
  media->dir = dir;
  g_free (dir);
  // The position in this list becomes the track number. At 20 frames a second a video buffer lasts
  // 50 ms, and so do 400 samples at 8000 Hz, so the three tracks have ten packets each on the same
  // time grid. The two audio sources differ in waveform, which lets track_of tell them apart by
  // their bytes.
  const std::string launches[] = {
      "testvideosrc num-buffers=10 pattern=ball ! "
      "video/x-raw,format=I420,width=32,height=24,framerate=20/1 ! fakesink name=out sync=false",
      "testaudiosrc num-buffers=10 samplesperbuffer=400 freq=440 ! "
      "audio/x-raw,format=S16LE,rate=8000,channels=1 ! fakesink name=out sync=false",
      "testaudiosrc num-buffers=10 samplesperbuffer=400 wave=square freq=1000 volume=0.5 ! "
      "audio/x-raw,format=S16LE,rate=8000,channels=1 ! fakesink name=out sync=false",
  };
  std::vector<nmb::toy::Packet> all;
  uint64_t duration = 0;
  for (uint32_t track = 0; track < 3; track++) {
    SinkLog log;
    ASSERT_TRUE (record (launches[track], &log));
    ASSERT_FALSE (log.items.empty ());
    media->caps.push_back (log.caps);
    std::vector<nmb::toy::Packet> packets;
    // The spacing of the first two buffers stands for every packet of the track; a lone buffer
    // would count as one second. With starts at 0 and 50 ms the step is 50 ms, and the last packet
    // at 450 ms brings the duration to 500 ms.
    NmbClockTime step = log.items.size () > 1 ? log.items[1].pts - log.items[0].pts : NMB_SECOND;
    for (const SinkLog::Item &item : log.items) {
      packets.push_back ({track, item.pts, step, 0, item.data});
      duration = std::max<uint64_t> (duration, item.pts + step);
    }
    media->packets.push_back (packets);
    all.insert (all.end (), packets.begin (), packets.end ());
  }
  // Interleaves the tracks by time, as they were appended one whole track after another. The sort
  // must be stable: packets of equal time then stay in the order 0, 1, 2, so the file's layout is
  // the same on each run.
  std::stable_sort (all.begin (), all.end (),
                    [] (const nmb::toy::Packet &a, const nmb::toy::Packet &b) { return a.pts < b.pts; });
  media->path = media->dir + "/three-tracks.toy";
  std::string why;
  ASSERT_TRUE (nmb::toy::write_file (media->path, {duration, media->caps}, all, &why)) << why;
  gchar *uri = nmb_filename_to_uri (media->path.c_str (), nullptr);
  media->uri = uri;
  g_free (uri);
}

/* The track whose packet at `pts` carries exactly `data`, or -1. */
int track_of (NmbClockTime pts, const std::vector<uint8_t> &data)
{
  // The lowest matching track wins, so the answer is only clear while no two tracks carry the same
  // bytes at the same time.
  for (size_t t = 0; t < media->packets.size (); t++)
    for (const nmb::toy::Packet &p : media->packets[t])
      if (p.pts == pts && p.data == data)
        return (int)t;
  return -1;
}

class Playback : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    // Two plug-in directories joined by a colon. The variable has to be in place before nmb_init,
    // where the plug-ins are looked for.
    std::string path = std::string (NMB_PLAYBACK_PLUGIN_DIR) + ":" + NMB_SMALL_PLUGIN_DIR;
    g_setenv ("NMB_PLUGIN_PATH", path.c_str (), TRUE);
    nmb_init (nullptr, nullptr);
    // PlayBinTest inherits this set-up, so it runs again for that suite; the check keeps the file
    // from being written twice.
    if (!media)
      make_media ();
  }
  void TearDown () override
  {
    // Runs before the fixture's members are destroyed, so sinks that log into video_ and audio_
    // have stopped by the time those logs go.
    if (pipeline_) {
      nmb_element_set_state (pipeline_, NMB_STATE_NULL);
      g_object_unref (pipeline_);
    }
  }
  // The element comes back with a floating reference, for a bin, a sink property or
  // g_object_ref_sink to take over. A missing factory is recorded as a failure and still returns
  // NULL.
  NmbElement *make (const char *factory, const char *name = nullptr)
  {
    NmbElement *e = nmb_element_factory_make (factory, name);
    EXPECT_NE (e, nullptr) << factory;
    return e;
  }
  /* A fakesink recording into log. */
  NmbElement *recording_sink (SinkLog *log, bool sync)
  {
    NmbElement *sink = make ("fakesink");
    g_object_set (sink, "sync", sync, nullptr);
    log->attach (sink);
    return sink;
  }
  /* Reaches PAUSED (prerolled) or fails with the bus's error. */
  void preroll ()
  {
    // The fatal assertions below end only this helper: the test that called it carries on after a
    // failure.
    NmbStateChangeReturn ret = nmb_element_set_state (pipeline_, NMB_STATE_PAUSED);
    ASSERT_NE (ret, NMB_STATE_CHANGE_FAILURE);
    // A change completed at once announces no ASYNC_DONE.
    NmbMessage *msg = ret == NMB_STATE_CHANGE_ASYNC
                          ? wait_for (pipeline_, (NmbMessageType)(NMB_MESSAGE_ASYNC_DONE | NMB_MESSAGE_ERROR))
                          : nmb_message_new_async_done (nullptr, NMB_CLOCK_TIME_NONE);
    // A change that finished at once is stood for by an ASYNC_DONE made on the spot, so both ways
    // share the checks below; NULL can only mean that the wait ran out.
    ASSERT_NE (msg, nullptr) << "no preroll: " << states_of (pipeline_);
    std::string text = NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_ERROR ? error_text (msg) : "";
    nmb_message_unref (msg);
    // The text was copied out and the message released first, because a failing ASSERT returns at
    // once and would leak it.
    ASSERT_EQ (text, "");
    NmbState state;
    EXPECT_EQ (nmb_element_get_state (pipeline_, &state, nullptr, kWait), NMB_STATE_CHANGE_SUCCESS);
    EXPECT_EQ (state, NMB_STATE_PAUSED);
  }
  // Hook for the text of a missing EOS; PlayBinTest overrides it to tell which sink saw the end
  // and how many buffers each got.
  virtual std::string extra_state () { return ""; }
  void play_to_eos ()
  {
    ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
    NmbMessage *msg = wait_for (pipeline_, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
    ASSERT_NE (msg, nullptr) << "no EOS: " << states_of (pipeline_) << extra_state ();
    std::string text = NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_ERROR ? error_text (msg) : "";
    nmb_message_unref (msg);
    ASSERT_EQ (text, "");
  }
  /* The packets of a track, as a sink would be handed them. */
  static std::vector<std::vector<uint8_t>> payloads (size_t track)
  {
    std::vector<std::vector<uint8_t>> out;
    for (const nmb::toy::Packet &p : media->packets[track])
      out.push_back (p.data);
    return out;
  }
  /* Equal payload lists, reported by count and first difference rather than in full. */
  static ::testing::AssertionResult same_payloads (const std::vector<std::vector<uint8_t>> &got,
                                                   const std::vector<std::vector<uint8_t>> &want)
  {
    // The counts are compared first, which also keeps want[i] in range in the loop below.
    if (got.size () != want.size ())
      return ::testing::AssertionFailure () << got.size () << " buffers, " << want.size () << " expected";
    for (size_t i = 0; i < got.size (); i++)
      if (got[i] != want[i])
        return ::testing::AssertionFailure () << "buffer " << i << " differs";
    return ::testing::AssertionSuccess ();
  }
  static std::vector<std::vector<uint8_t>> payloads (const std::vector<SinkLog::Item> &items)
  {
    std::vector<std::vector<uint8_t>> out;
    for (const SinkLog::Item &i : items)
      out.push_back (i.data);
    return out;
  }
  // Owned by the fixture once a test sets it; TearDown stops and releases it, so tests must not
  // unref it themselves.
  NmbElement *pipeline_ = nullptr;
};

/* ---- uridecodebin ---- */

struct DecodedPad {
  std::string stream_id;
  std::string caps;
  // Borrowed from DecodeRun::logs, which keeps it alive.
  SinkLog *log;
};

struct DecodeRun {
  NmbElement *pipeline;
  std::mutex m;
  std::vector<DecodedPad> pads;
  std::atomic<int> no_more_pads{0};
  // Held by pointer so that each log keeps its address when the vector grows: the sinks' callbacks
  // store that address, and a SinkLog with its mutex cannot be moved anyway.
  std::vector<std::unique_ptr<SinkLog>> logs;
};

// Gives each new pad a queue and a recording fakesink of its own while the pad is being announced,
// so the link exists before data flows. Entries are added in the order of the announcements, which
// the test then compares with the track order.
void on_decoded_pad (NmbElement *, NmbPad *pad, gpointer data)
{
  auto *run = static_cast<DecodeRun *> (data);
  DecodedPad d;
  // The pad is announced with the stream's identity already on it.
  if (NmbEvent *start = nmb_pad_get_sticky_event (pad, NMB_EVENT_STREAM_START, 0)) {
    const gchar *id = nullptr;
    nmb_event_parse_stream_start (start, &id);
    // The id belongs to the event, so it is copied before the event is released.
    d.stream_id = id ? id : "";
    nmb_event_unref (start);
  }
  NmbCaps *caps = nmb_pad_get_current_caps (pad);
  d.caps = caps_text (caps);
  if (caps)
    nmb_caps_unref (caps);
  NmbElement *sink = nmb_element_factory_make ("fakesink", nullptr);
  g_object_set (sink, "sync", FALSE, nullptr);
  std::lock_guard<std::mutex> lock (run->m);
  run->logs.push_back (std::make_unique<SinkLog> ());
  d.log = run->logs.back ().get ();
  d.log->attach (sink);
  // One streaming thread feeds every pad: each sink prerolls behind a queue of its own.
  NmbElement *queue = nmb_element_factory_make ("queue", nullptr);
  nmb_bin_add_many (NMB_BIN (run->pipeline), queue, sink, nullptr);
  EXPECT_TRUE (nmb_element_link (queue, sink));
  nmb::ObjRef<NmbPad> sinkpad (nmb_element_get_static_pad (queue, "sink"));
  EXPECT_EQ (nmb_pad_link (pad, sinkpad.get ()), NMB_PAD_LINK_OK);
  // Elements added while the pipeline is already changing state have to be raised by hand. The
  // sink goes first, so that it is ready when the queue starts to push.
  nmb_element_set_state (sink, NMB_STATE_PAUSED);
  nmb_element_set_state (queue, NMB_STATE_PAUSED);
  run->pads.push_back (d);
}

TEST_F (Playback, UriDecodeBinExposesEveryTrackRawWithItsStreamIdAndPlaysItWhole)
{
  pipeline_ = NMB_ELEMENT (g_object_ref_sink (nmb_pipeline_new (nullptr)));
  NmbElement *dbin = make ("uridecodebin");
  g_object_set (dbin, "uri", media->uri.c_str (), nullptr);
  DecodeRun run;
  run.pipeline = pipeline_;
  g_signal_connect (dbin, "pad-added", G_CALLBACK (on_decoded_pad), &run);
  g_signal_connect (dbin, "no-more-pads",
                    G_CALLBACK (+[] (NmbElement *, gpointer d) { static_cast<DecodeRun *> (d)->no_more_pads++; }),
                    &run);
  nmb_bin_add (NMB_BIN (pipeline_), dbin);
  preroll ();
  NmbElement *source = nullptr;
  g_object_get (dbin, "source", &source, nullptr);
  ASSERT_NE (source, nullptr);
  EXPECT_TRUE (g_type_is_a (G_OBJECT_TYPE (source), NMB_TYPE_URI_HANDLER));
  g_object_unref (source);
  play_to_eos ();

  // Exactly one announcement is wanted, and it has to come after preroll began and before EOS
  // ended the run.
  EXPECT_EQ (run.no_more_pads.load (), 1);
  ASSERT_EQ (run.pads.size (), media->packets.size ());
  std::vector<std::string> ids;
  for (size_t i = 0; i < run.pads.size (); i++) {
    const DecodedPad &d = run.pads[i];
    EXPECT_FALSE (d.stream_id.empty ());
    ids.push_back (d.stream_id);
    // Pads come in track order; each carries its track's caps and every one of its packets.
    EXPECT_EQ (d.caps, media->caps[i]);
    // The two payloads overloads meet here: one strips the sink's log to its bytes, the other
    // takes the recorded packets of track i.
    EXPECT_TRUE (same_payloads (payloads (d.log->snapshot ()), payloads (i))) << "track " << i;
  }
  std::sort (ids.begin (), ids.end ());
  // Once sorted, equal ids are neighbours, and std::unique returns the end only if it found none
  // to drop.
  EXPECT_EQ (std::unique (ids.begin (), ids.end ()), ids.end ()) << "stream ids are distinct";
}

TEST_F (Playback, UriDecodeBinReportsUnplayableUrisWithAClearError)
{
  struct Case {
    std::string uri;
    GQuark domain;
    gint code;
    std::string text_has;
  } cases[] = {
      {"file://" + media->dir + "/no-such-file.toy", NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_NOT_FOUND,
       "no-such-file.toy"},
      {"nosuchscheme://host/file", NMB_CORE_ERROR, NMB_CORE_ERROR_MISSING_PLUGIN, "nosuchscheme"},
      {"not a uri", NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_NOT_FOUND, "not a uri"},
  };
  for (const Case &c : cases) {
    // Each case gets a pipeline of its own, as a failed one is not used again; pipeline_ stays
    // null and TearDown has nothing to do.
    NmbElement *pipeline = NMB_ELEMENT (g_object_ref_sink (nmb_pipeline_new (nullptr)));
    NmbElement *dbin = make ("uridecodebin");
    g_object_set (dbin, "uri", c.uri.c_str (), nullptr);
    nmb_bin_add (NMB_BIN (pipeline), dbin);
    // These URIs have to fail within the state change itself, before any data flows; the reason is
    // then read from the bus.
    EXPECT_EQ (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE) << c.uri;
    NmbMessage *msg = wait_for (pipeline, NMB_MESSAGE_ERROR);
    ASSERT_NE (msg, nullptr) << c.uri;
    GError *err = nullptr;
    nmb_message_parse_error (msg, &err, nullptr);
    EXPECT_TRUE (g_error_matches (err, c.domain, c.code)) << c.uri << ": " << err->message;
    EXPECT_NE (std::string (err->message).find (c.text_has), std::string::npos) << err->message;
    g_error_free (err);
    nmb_message_unref (msg);
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    g_object_unref (pipeline);
  }
}

TEST_F (Playback, UriDecodeBinWithoutADecoderPostsMissingPluginAndCodecNotFound)
{
  std::string path = media->dir + "/unknown-codec.toy";
  std::string why;
  // One track with a single three-byte packet, under caps chosen so that no decoder matches. The
  // container itself is valid, so the failure comes from the codec and not from the file.
  ASSERT_TRUE (nmb::toy::write_file (path, {1000, {"video/x-nmb-no-such-codec"}}, {{0, 0, 1000, 0, {1, 2, 3}}}, &why))
      << why;
  gchar *uri = nmb_filename_to_uri (path.c_str (), nullptr);
  pipeline_ = NMB_ELEMENT (g_object_ref_sink (nmb_pipeline_new (nullptr)));
  NmbElement *dbin = make ("uridecodebin");
  g_object_set (dbin, "uri", uri, nullptr);
  g_free (uri);
  std::string unknown;
  g_signal_connect (dbin, "unknown-type", G_CALLBACK (+[] (NmbElement *, NmbPad *, NmbCaps *caps, gpointer d) {
                      *static_cast<std::string *> (d) = caps_text (caps);
                    }),
                    &unknown);
  nmb_bin_add (NMB_BIN (pipeline_), dbin);
  nmb_element_set_state (pipeline_, NMB_STATE_PAUSED);
  // The messages are taken in the order expected on the bus: first the element message that names
  // the missing plug-in, then the error that ends the attempt.
  NmbMessage *element_msg = wait_for (pipeline_, NMB_MESSAGE_ELEMENT);
  ASSERT_NE (element_msg, nullptr);
  // The structure is part of the message, so it is read before the message is released.
  const NmbStructure *s = nmb_message_get_structure (element_msg);
  EXPECT_STREQ (nmb_structure_get_name (s), "missing-plugin");
  EXPECT_STREQ (nmb_structure_get_string (s, "type"), "decoder");
  nmb_message_unref (element_msg);
  NmbMessage *msg = wait_for (pipeline_, NMB_MESSAGE_ERROR);
  ASSERT_NE (msg, nullptr);
  GError *err = nullptr;
  nmb_message_parse_error (msg, &err, nullptr);
  EXPECT_TRUE (g_error_matches (err, NMB_STREAM_ERROR, NMB_STREAM_ERROR_CODEC_NOT_FOUND)) << err->message;
  EXPECT_NE (std::string (err->message).find ("video/x-nmb-no-such-codec"), std::string::npos) << err->message;
  g_error_free (err);
  nmb_message_unref (msg);
  EXPECT_EQ (unknown, "video/x-nmb-no-such-codec");
}

/* ---- playbin ---- */

class PlayBinTest : public Playback {
protected:
  void make_playbin (const char *factory)
  {
    // The playbin is itself the top-level pipeline, so no other bin is needed. Both sinks follow
    // the clock, and the half-second file plays in about real time.
    pipeline_ = NMB_ELEMENT (g_object_ref_sink (make (factory)));
    g_object_set (pipeline_, "uri", media->uri.c_str (), "video-sink", recording_sink (&video_, true), "audio-sink",
                  recording_sink (&audio_, true), nullptr);
  }
  std::string extra_state () override
  {
    return std::string (" video eos ") + (video_.eos ? "yes" : "no") + " (" +
           std::to_string (video_.snapshot ().size ()) + " buffers), audio eos " + (audio_.eos ? "yes" : "no") + " (" +
           std::to_string (audio_.snapshot ().size ()) + " buffers)";
  }
  gint get_int (const char *name)
  {
    // The value -2 stays if the property is not written, and it equals none of the counts and
    // indexes the tests expect.
    gint v = -2;
    g_object_get (pipeline_, name, &v, nullptr);
    return v;
  }
  SinkLog video_, audio_;
};

TEST_F (PlayBinTest, PlaysOneVideoAndTheFirstAudioTrackToEos)
{
  make_playbin ("playbin");
  EXPECT_STREQ (G_OBJECT_TYPE_NAME (pipeline_), "NmbPlayBin");
  preroll ();
  EXPECT_EQ (get_int ("n-video"), 1);
  EXPECT_EQ (get_int ("n-audio"), 2);
  EXPECT_EQ (get_int ("n-text"), 0);
  EXPECT_EQ (get_int ("current-audio"), 0);
  gchar *current = nullptr;
  g_object_get (pipeline_, "current-uri", &current, nullptr);
  EXPECT_EQ (std::string (current ? current : ""), media->uri);
  g_free (current);
  // The audio selector is found the way track-switch checks look for it.
  NmbPad *pad = nullptr;
  g_signal_emit_by_name (pipeline_, "get-audio-pad", 1, &pad);
  ASSERT_NE (pad, nullptr);
  // The parent comes with a reference of its own, released below. Both audio tracks feed this one
  // selector, hence the two pads.
  NmbObject *selector = nmb_object_get_parent (NMB_OBJECT (pad));
  EXPECT_TRUE (g_str_has_prefix (NMB_OBJECT_NAME (selector), "inputselector")) << NMB_OBJECT_NAME (selector);
  guint n_pads = 0;
  g_object_get (selector, "n-pads", &n_pads, nullptr);
  EXPECT_EQ (n_pads, 2u);
  nmb_object_unref (selector);
  g_object_unref (pad);
  play_to_eos ();
  // Video is file track 0, so audio index 0 of the playbin is file track 1.
  EXPECT_TRUE (same_payloads (payloads (video_.snapshot ()), payloads (0)));
  EXPECT_TRUE (same_payloads (payloads (audio_.snapshot ()), payloads (1)));
}

TEST_F (PlayBinTest, FlagsLeaveOutTypesThatDoNotPlay)
{
  make_playbin ("playbin");
  // The test keeps its own reference to the sink, so that its parent can still be checked after
  // playback.
  NmbElement *videosink = nullptr;
  g_object_get (pipeline_, "video-sink", &videosink, nullptr);
  // Audio only: the video sink stays out of the pipeline.
  nmb_util_set_object_arg (G_OBJECT (pipeline_), "flags", "audio");
  play_to_eos ();
  // The video track is counted, it only does not play.
  EXPECT_EQ (get_int ("n-video"), 1);
  EXPECT_EQ (get_int ("n-audio"), 2);
  EXPECT_TRUE (video_.snapshot ().empty ());
  EXPECT_EQ (NMB_OBJECT_PARENT (videosink), nullptr);
  EXPECT_TRUE (same_payloads (payloads (audio_.snapshot ()), payloads (1)));
  g_object_unref (videosink);
}

/* Whatever arrives after a switch comes from the new track: first a DISCONT buffer, each buffer
 * the new track's packet of the same time, up to the end. */
void expect_switched_to (const std::vector<SinkLog::Item> &items, int from, int to)
{
  // With from 1 and to 2, a log of tracks 1 1 2 2 passes, while 1 2 1 fails in the second loop. A
  // buffer that matches no packet gives -1 and fails in either loop. A log that starts with the
  // new track passes too, as the first loop is then empty.
  auto first_new = std::find_if (items.begin (), items.end (),
                                 [&] (const SinkLog::Item &i) { return track_of (i.pts, i.data) == to; });
  ASSERT_NE (first_new, items.end ()) << "no buffer of track " << to;
  EXPECT_TRUE (first_new->discont);
  for (auto it = items.begin (); it != first_new; ++it)
    EXPECT_EQ (track_of (it->pts, it->data), from);
  for (auto it = first_new; it != items.end (); ++it)
    EXPECT_EQ (track_of (it->pts, it->data), to);
  EXPECT_EQ (items.back ().pts, media->packets[to].back ().pts) << "the new track plays to its end";
}

TEST_F (PlayBinTest, CurrentAudioSwitchesTrackAndPostsStreamStart)
{
  make_playbin ("playbin");
  preroll ();
  // Set while paused, when the old track's preroll buffer may already be in the sink; that is why
  // the check below allows buffers of track 1 ahead of track 2.
  g_object_set (pipeline_, "current-audio", 1, nullptr);
  EXPECT_EQ (get_int ("current-audio"), 1);
  // A stream-start message from the playbin tells the switch has reached the sinks' side.
  ASSERT_NE (nmb_element_set_state (pipeline_, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  NmbMessage *start = wait_for (pipeline_, (NmbMessageType)(NMB_MESSAGE_STREAM_START | NMB_MESSAGE_ERROR));
  ASSERT_NE (start, nullptr);
  EXPECT_EQ (NMB_MESSAGE_TYPE (start), NMB_MESSAGE_STREAM_START);
  EXPECT_EQ (NMB_MESSAGE_SRC (start), NMB_OBJECT (pipeline_));
  nmb_message_unref (start);
  play_to_eos ();
  // The playbin counts audio tracks from 0 and the file counts the video as well, so current-audio
  // 0 and 1 are file tracks 1 and 2.
  expect_switched_to (audio_.snapshot (), 1, 2);
}

TEST_F (PlayBinTest, SelectorActivePadSwitchesTrackWithStreamStartAndDiscont)
{
  make_playbin ("playbin");
  preroll ();
  NmbPad *old_pad = nullptr, *new_pad = nullptr;
  g_signal_emit_by_name (pipeline_, "get-audio-pad", 0, &old_pad);
  g_signal_emit_by_name (pipeline_, "get-audio-pad", 1, &new_pad);
  ASSERT_TRUE (old_pad && new_pad);
  // As a track switch check does: wait for the stream-start leaving the new pad's selector.
  NmbElement *selector = NMB_ELEMENT (nmb_object_get_parent (NMB_OBJECT (new_pad)));
  nmb::ObjRef<NmbPad> src (nmb_element_get_static_pad (selector, "src"));
  // Counted from here on: the stream-start of the old track went by during preroll, before the
  // probe was there, so the switch alone should bring the count to 1.
  std::atomic<int> starts{0};
  nmb_pad_add_probe (
      src.get (), NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [] (NmbPad *, NmbPadProbeInfo *info, gpointer d) {
        if (NMB_EVENT_TYPE (NMB_PAD_PROBE_INFO_EVENT (info)) == NMB_EVENT_STREAM_START)
          (*static_cast<std::atomic<int> *> (d))++;
        return NMB_PAD_PROBE_OK;
      },
      &starts, nullptr);
  // The switch is made on the selector, behind the playbin's back; current-audio is read later to
  // see that the playbin noticed.
  g_object_set (selector, "active-pad", new_pad, nullptr);
  play_to_eos ();
  EXPECT_EQ (starts.load (), 1);
  EXPECT_EQ (get_int ("current-audio"), 1) << "the playbin follows its selector";
  expect_switched_to (audio_.snapshot (), 1, 2);
  g_object_unref (selector);
  g_object_unref (old_pad);
  g_object_unref (new_pad);
}

/* ---- playbin3 ---- */

struct Selection {
  // Guards the fields below, which are written in whichever thread posts the message and read by
  // the test.
  std::mutex m;
  std::vector<std::string> collection_ids;
  // Only compared with the pipeline; no reference is held.
  NmbObject *collection_src = nullptr;
  std::vector<std::string> wanted;
  gboolean sent = FALSE;
  std::vector<std::string> selected;
  int n_selected_messages = 0;
};

/* Answers a collection with a selection of the video and the second audio track, in the posting
 * thread, as a scenario's select-streams does; records the confirmations. */
void on_sync_message (NmbBus *, NmbMessage *msg, gpointer d)
{
  auto *sel = static_cast<Selection *> (d);
  if (NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_STREAM_COLLECTION) {
    NmbStreamCollection *c = nullptr;
    nmb_message_parse_stream_collection (msg, &c);
    std::vector<std::string> ids;
    for (guint i = 0; i < nmb_stream_collection_get_size (c); i++)
      ids.push_back (nmb_stream_get_stream_id (nmb_stream_collection_get_stream (c, i)));
    g_object_unref (c);
    GList *list = nullptr;
    std::vector<std::string> wanted;
    // With any other number of streams the list stays empty, and an empty selection is sent.
    if (ids.size () == 3)
      wanted = {ids[0], ids[2]}; // video and the second audio track
    for (const std::string &id : wanted)
      list = g_list_append (list, g_strdup (id.c_str ()));
    // Sent before the lock is taken: the confirmation may be posted from inside this call, which
    // would re-enter this handler in the same thread and block on a mutex that is already held.
    gboolean sent = nmb_element_send_event (NMB_ELEMENT (NMB_MESSAGE_SRC (msg)), nmb_event_new_select_streams (list));
    g_list_free_full (list, g_free);
    std::lock_guard<std::mutex> lock (sel->m);
    sel->collection_ids = ids;
    sel->collection_src = NMB_MESSAGE_SRC (msg);
    sel->wanted = wanted;
    sel->sent = sent;
  } else if (NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_STREAMS_SELECTED) {
    std::lock_guard<std::mutex> lock (sel->m);
    sel->n_selected_messages++;
    // Only the latest confirmation is kept; the counter tells whether there was more than one.
    sel->selected.clear ();
    for (guint i = 0; i < nmb_message_streams_selected_get_size (msg); i++) {
      NmbStream *s = nmb_message_streams_selected_get_stream (msg, i);
      sel->selected.push_back (nmb_stream_get_stream_id (s));
      g_object_unref (s);
    }
  }
}

TEST_F (PlayBinTest, PlayBin3PostsOneCollectionAndHonoursSelectStreams)
{
  make_playbin ("playbin3");
  EXPECT_STREQ (G_OBJECT_TYPE_NAME (pipeline_), "NmbPlayBin3");
  Selection sel;
  NmbBus *bus = nmb_element_get_bus (pipeline_);
  // Emission is turned on and the handler connected before the state change, so that the first
  // collection is not missed.
  nmb_bus_enable_sync_message_emission (bus);
  // Answered in the posting thread, as a scenario's select-streams does.
  g_signal_connect (bus, "sync-message", G_CALLBACK (on_sync_message), &sel);
  play_to_eos ();
  // The handler points at a local that is gone before TearDown runs, so it is disconnected here.
  g_signal_handlers_disconnect_by_data (bus, &sel);
  nmb_bus_disable_sync_message_emission (bus);
  g_object_unref (bus);
  std::lock_guard<std::mutex> lock (sel.m);
  ASSERT_EQ (sel.collection_ids.size (), 3u);
  EXPECT_EQ (sel.collection_src, NMB_OBJECT (pipeline_)) << "the collection comes from the playbin itself";
  EXPECT_TRUE (sel.sent);
  EXPECT_EQ (sel.n_selected_messages, 1);
  EXPECT_EQ (sel.selected, sel.wanted);
  EXPECT_TRUE (same_payloads (payloads (audio_.snapshot ()), payloads (2))) << "only the selected audio track plays";
  EXPECT_TRUE (same_payloads (payloads (video_.snapshot ()), payloads (0)));
}

TEST_F (PlayBinTest, PlayBin3RefusesASelectionOfUnknownStreams)
{
  make_playbin ("playbin3");
  preroll ();
  GList *list = g_list_append (nullptr, g_strdup ("no-such-stream"));
  // The refusal has to show in the return value and leave the default choice alone, which the
  // playback below confirms with file track 1.
  EXPECT_FALSE (nmb_element_send_event (pipeline_, nmb_event_new_select_streams (list)));
  g_list_free_full (list, g_free);
  // Without a selection the first track of each type plays.
  play_to_eos ();
  EXPECT_TRUE (same_payloads (payloads (audio_.snapshot ()), payloads (1)));
}

/* ---- YUV4MPEG2 through the y4m plug-in ---- */

TEST_F (PlayBinTest, Yuv4mpegFilePlaysThroughPlayBin)
{
  nmb::ObjRef<NmbElementFactory> y4mdec (nmb_element_factory_find ("y4mdec"));
  ASSERT_TRUE (y4mdec) << "the y4m plug-in is built with the project and must be found";
  const int w = 6, h = 4, frames = 3;
  // Size of a 4:2:0 frame with the chroma sides rounded up: 6 * 4 = 24 luma bytes and two planes
  // of 3 * 2 = 6, so 36 in all.
  const int frame_size = w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
  std::string path = media->dir + "/small.y4m";
  {
    // The inner scope closes the stream, so the whole file is on disk before the playbin opens it.
    // Frames are filled with 16, 56 and 96, which lets the first byte of a buffer tell its frame.
    std::ofstream f (path, std::ios::binary);
    f << "YUV4MPEG2 W" << w << " H" << h << " F25:1 Ip A1:1 C420jpeg\n";
    for (int i = 0; i < frames; i++)
      f << "FRAME\n" << std::string (frame_size, (char)(16 + 40 * i));
  }
  gchar *uri = nmb_filename_to_uri (path.c_str (), nullptr);
  pipeline_ = NMB_ELEMENT (g_object_ref_sink (make ("playbin")));
  g_object_set (pipeline_, "uri", uri, "video-sink", recording_sink (&video_, false), "audio-sink",
                recording_sink (&audio_, false), nullptr);
  g_free (uri);
  play_to_eos ();
  EXPECT_EQ (get_int ("n-video"), 1);
  EXPECT_EQ (get_int ("n-audio"), 0);
  auto items = video_.snapshot ();
  ASSERT_EQ (items.size (), (size_t)frames);
  for (int i = 0; i < frames; i++)
    EXPECT_EQ (items[i].data.at (0), (uint8_t)(16 + 40 * i)) << "frame " << i;
  EXPECT_NE (video_.caps.find ("width=(int)6"), std::string::npos) << video_.caps;
  EXPECT_NE (video_.caps.find ("format=(string)I420"), std::string::npos) << video_.caps;
}

} // namespace
