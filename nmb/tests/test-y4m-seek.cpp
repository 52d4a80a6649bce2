/* y4mdec in real pipelines, pulling from filesrc or pushed through a queue: TIME seeks land on
 * the picture containing the target with the target as segment start and the seek's seqnum,
 * timestamps are exact picture times to the end of the stream, and pulled pictures are not
 * copied after the read. Every picture carries its number in its first two bytes, so the tests
 * see which picture came out, not only its time. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <nmb/nmb.h>

#include "y4mpictureclock.h"
#include "y4mpictureindex.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

void init_once ()
{
  static bool done = false;
  if (!done) {
    g_setenv ("NMB_PLUGIN_PATH", NMB_SMALL_PLUGIN_DIR, TRUE);
    nmb_init (nullptr, nullptr);
    done = true;
  }
}

struct StreamSpec {
  guint fps_n, fps_d;
  guint pictures;
  /* Frame lines carry parameters of varying length. */
  bool frame_parameters;
  /* I420 pictures of width x height. */
  guint width = 8, height = 4;
};

std::string make_stream (const StreamSpec &s)
{
  std::string out = "YUV4MPEG2 W" + std::to_string (s.width) + " H" + std::to_string (s.height) + " F" +
                    std::to_string (s.fps_n) + ":" + std::to_string (s.fps_d) + " Ip A1:1 C420jpeg\n";
  const gsize picture_size = (gsize)s.width * s.height * 3 / 2;
  for (guint n = 0; n < s.pictures; n++) {
    out += "FRAME";
    if (s.frame_parameters)
      out += " X" + std::string (n % 7, 'p');
    out += "\n";
    std::string picture (picture_size, (char)0x80);
    picture[0] = (char)(n & 0xff);
    picture[1] = (char)(n >> 8);
    out += picture;
  }
  return out;
}

/* Start of picture n, computed apart from the element: floor (n * 1e9 * den / num). */
NmbClockTime exact_time (guint64 n, guint fps_n, guint fps_d)
{
  return (NmbClockTime)((unsigned __int128)n * 1000000000u * fps_d / fps_n);
}

/* A scratch file removed at the end. */
class TempFile {
public:
  explicit TempFile (const std::string &bytes)
  {
    gchar *name = nullptr;
    const gint fd = g_file_open_tmp ("y4m-seek-XXXXXX.y4m", &name, nullptr);
    path_ = name ? name : "";
    g_free (name);
    if (fd >= 0)
      close (fd);
    std::ofstream (path_, std::ios::binary).write (bytes.data (), (std::streamsize)bytes.size ());
  }
  ~TempFile () { g_unlink (path_.c_str ()); }
  const std::string &path () const { return path_; }

private:
  std::string path_;
};

struct SeenBuffer {
  NmbClockTime pts, duration;
  guint picture;
  bool discont;
};

/* What reaches the sink after the segment of a given seek: that segment and the buffers behind
 * it. With no seqnum set, everything from the start. */
class SinkRecorder {
public:
  explicit SinkRecorder (NmbPad *pad) : pad_ (pad)
  {
    id_ = nmb_pad_add_probe (pad, (NmbPadProbeType)(NMB_PAD_PROBE_TYPE_BUFFER | NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                             on_data, this, nullptr);
  }
  ~SinkRecorder () { nmb_pad_remove_probe (pad_, id_); }

  void expect_seek (guint32 seqnum)
  {
    std::lock_guard lock (mutex_);
    seqnum_ = seqnum;
    recording_ = false;
    segment_.reset ();
    buffers_.clear ();
    eos_ = false;
  }
  /* Waits (bounded) for n buffers after the awaited segment, or for EOS. */
  bool wait_buffers (gsize n)
  {
    std::unique_lock lock (mutex_);
    return cond_.wait_for (lock, std::chrono::seconds (20), [&] { return buffers_.size () >= n || eos_; }) &&
           buffers_.size () >= n;
  }
  bool wait_eos ()
  {
    std::unique_lock lock (mutex_);
    return cond_.wait_for (lock, std::chrono::seconds (20), [&] { return eos_; });
  }
  std::optional<NmbSegment> segment ()
  {
    std::lock_guard lock (mutex_);
    return segment_;
  }
  std::vector<SeenBuffer> buffers ()
  {
    std::lock_guard lock (mutex_);
    return buffers_;
  }

private:
  static NmbPadProbeReturn on_data (NmbPad *, NmbPadProbeInfo *info, gpointer data)
  {
    auto *self = static_cast<SinkRecorder *> (data);
    std::lock_guard lock (self->mutex_);
    if (info->type & NMB_PAD_PROBE_TYPE_BUFFER) {
      NmbBuffer *b = NMB_PAD_PROBE_INFO_BUFFER (info);
      if (!self->recording_)
        return NMB_PAD_PROBE_OK;
      guint8 head[2] = {0, 0};
      nmb_buffer_extract (b, 0, head, 2);
      self->buffers_.push_back (SeenBuffer{NMB_BUFFER_PTS (b), NMB_BUFFER_DURATION (b), (guint)(head[0] | head[1] << 8),
                                           NMB_BUFFER_IS_DISCONT (b) != 0});
    } else {
      NmbEvent *e = NMB_PAD_PROBE_INFO_EVENT (info);
      if (NMB_EVENT_TYPE (e) == NMB_EVENT_SEGMENT && (!self->seqnum_ || nmb_event_get_seqnum (e) == self->seqnum_)) {
        const NmbSegment *seg = nullptr;
        nmb_event_parse_segment (e, &seg);
        self->segment_ = *seg;
        self->recording_ = true;
      } else if (NMB_EVENT_TYPE (e) == NMB_EVENT_EOS && self->recording_) {
        self->eos_ = true;
      }
    }
    self->cond_.notify_all ();
    return NMB_PAD_PROBE_OK;
  }

  NmbPad *pad_;
  gulong id_ = 0;
  std::mutex mutex_;
  std::condition_variable cond_;
  guint32 seqnum_ = 0;
  bool recording_ = false;
  bool eos_ = false;
  std::optional<NmbSegment> segment_;
  std::vector<SeenBuffer> buffers_;
};

/* "filesrc ! [queue !] y4mdec ! fakesink" on a file, with the sink's pad recorded. */
class Pipeline {
public:
  Pipeline (const std::string &path, bool push, bool sync)
  {
    init_once ();
    const std::string desc = "filesrc location=\"" + path + "\" ! " + (push ? "queue ! " : "") +
                             "y4mdec ! fakesink name=sink sync=" + (sync ? "true" : "false");
    GError *error = nullptr;
    pipeline_ = nmb_parse_launch (desc.c_str (), &error);
    if (error) {
      ADD_FAILURE () << desc << ": " << error->message;
      g_error_free (error);
    }
    if (!pipeline_)
      return;
    nmb_object_ref_sink (pipeline_);
    NmbElement *sink = nmb_bin_get_by_name (NMB_BIN (pipeline_), "sink");
    pad_ = nmb_element_get_static_pad (sink, "sink");
    nmb_object_unref (sink);
    recorder_.emplace (pad_);
  }
  ~Pipeline ()
  {
    if (!pipeline_)
      return;
    nmb_element_set_state (pipeline_, NMB_STATE_NULL);
    recorder_.reset ();
    nmb_object_unref (pad_);
    nmb_object_unref (pipeline_);
  }
  explicit operator bool () const { return pipeline_ != nullptr; }
  NmbElement *get () const { return pipeline_; }
  SinkRecorder &recorder () { return *recorder_; }

  /* Sets the state and waits for it; false on failure or timeout. */
  bool set_state (NmbState state)
  {
    if (nmb_element_set_state (pipeline_, state) == NMB_STATE_CHANGE_FAILURE)
      return false;
    NmbState now = NMB_STATE_VOID_PENDING;
    return nmb_element_get_state (pipeline_, &now, nullptr, 20 * NMB_SECOND) == NMB_STATE_CHANGE_SUCCESS &&
           now == state;
  }
  /* The text of an error posted so far, or "". */
  std::string error ()
  {
    NmbBus *bus = nmb_element_get_bus (pipeline_);
    std::string text;
    while (NmbMessage *m = nmb_bus_pop_filtered (bus, NMB_MESSAGE_ERROR)) {
      GError *e = nullptr;
      gchar *debug = nullptr;
      nmb_message_parse_error (m, &e, &debug);
      text += std::string (e->message) + " (" + (debug ? debug : "") + ") ";
      g_error_free (e);
      g_free (debug);
      nmb_message_unref (m);
    }
    nmb_object_unref (bus);
    return text;
  }
  /* Drops the messages posted so far but errors, so that waits see only what follows. */
  void forget_messages ()
  {
    NmbBus *bus = nmb_element_get_bus (pipeline_);
    while (NmbMessage *m = nmb_bus_pop_filtered (bus, (NmbMessageType)(NMB_MESSAGE_ANY & ~NMB_MESSAGE_ERROR)))
      nmb_message_unref (m);
    nmb_object_unref (bus);
  }
  /* Waits for the ASYNC_DONE of a flushing seek in PAUSED. */
  bool wait_async_done ()
  {
    NmbBus *bus = nmb_element_get_bus (pipeline_);
    NmbMessage *m =
        nmb_bus_timed_pop_filtered (bus, 20 * NMB_SECOND, (NmbMessageType)(NMB_MESSAGE_ASYNC_DONE | NMB_MESSAGE_ERROR));
    const bool done = m && NMB_MESSAGE_TYPE (m) == NMB_MESSAGE_ASYNC_DONE;
    if (m)
      nmb_message_unref (m);
    nmb_object_unref (bus);
    return done;
  }

private:
  NmbElement *pipeline_ = nullptr;
  NmbPad *pad_ = nullptr;
  std::optional<SinkRecorder> recorder_;
};

const StreamSpec plain_30{30, 1, 150, false};
const StreamSpec with_parameters_30{30, 1, 150, true};
/* Pictures larger than a read, so that upstream is still reading when a non-flushing seek comes
 * (past its end a stream takes no more data without a flush) and each read holds about one
 * picture (a non-flushing seek waits for what was read to go out). */
const StreamSpec large_30{30, 1, 150, false, 256, 192};

struct SeekCase {
  const char *name;
  StreamSpec stream;
  bool push;
  bool playing;
  guint flags;
  NmbClockTime target;
  guint expected_picture;
  NmbClockTime expected_start; /* the segment's start: the target, or the picture start it snapped to */
};

constexpr guint flush = NMB_SEEK_FLAG_FLUSH;
constexpr guint accurate = NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_ACCURATE;
constexpr guint key_unit = NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_KEY_UNIT;

const SeekCase seek_cases[] = {
    // Pull mode, prerolled.
    {"PullPausedAligned", plain_30, false, false, flush, NMB_SECOND, 30, NMB_SECOND},
    {"PullPausedAccurateBetweenPictures", plain_30, false, false, accurate, 510 * NMB_MSECOND, 15, 510 * NMB_MSECOND},
    {"PullPausedAtRoundedPictureStart", plain_30, false, false, accurate, 33333333, 1, 33333333},
    {"PullPausedKeyUnit", plain_30, false, false, key_unit, 2345 * NMB_MSECOND, 70, 2345 * NMB_MSECOND},
    {"PullPausedKeyUnitSnapBefore", plain_30, false, false, key_unit | NMB_SEEK_FLAG_SNAP_BEFORE, 2345 * NMB_MSECOND,
     70, 2333333333},
    {"PullPausedKeyUnitSnapAfter", plain_30, false, false, key_unit | NMB_SEEK_FLAG_SNAP_AFTER, 2345 * NMB_MSECOND, 71,
     2366666666},
    {"PullPausedLastPicture", plain_30, false, false, accurate, 4990 * NMB_MSECOND, 149, 4990 * NMB_MSECOND},
    {"PullPausedFrameParameters", with_parameters_30, false, false, accurate, 4010 * NMB_MSECOND, 120,
     4010 * NMB_MSECOND},
    // Pull mode, playing.
    {"PullPlayingFlushing", plain_30, false, true, flush, 2 * NMB_SECOND, 60, 2 * NMB_SECOND},
    {"PullPlayingAccurate", plain_30, false, true, accurate, 2510 * NMB_MSECOND, 75, 2510 * NMB_MSECOND},
    {"PullPlayingNonFlushing", large_30, false, true, 0, 3 * NMB_SECOND, 90, 3 * NMB_SECOND},
    {"PullPlayingFrameParameters", with_parameters_30, false, true, flush, 2 * NMB_SECOND, 60, 2 * NMB_SECOND},
    // Push mode through a queue.
    {"PushPausedAligned", plain_30, true, false, flush, NMB_SECOND, 30, NMB_SECOND},
    {"PushPausedAccurateBetweenPictures", plain_30, true, false, accurate, 510 * NMB_MSECOND, 15, 510 * NMB_MSECOND},
    {"PushPausedKeyUnitSnapBefore", plain_30, true, false, key_unit | NMB_SEEK_FLAG_SNAP_BEFORE, 2345 * NMB_MSECOND, 70,
     2333333333},
    {"PushPausedFrameParameters", with_parameters_30, true, false, accurate, 4010 * NMB_MSECOND, 120,
     4010 * NMB_MSECOND},
    {"PushPlayingFlushing", plain_30, true, true, flush, 2 * NMB_SECOND, 60, 2 * NMB_SECOND},
    {"PushPlayingAccurate", plain_30, true, true, accurate, 2510 * NMB_MSECOND, 75, 2510 * NMB_MSECOND},
    {"PushPlayingNonFlushing", large_30, true, true, 0, 3 * NMB_SECOND, 90, 3 * NMB_SECOND},
};

class Y4mDecSeek : public ::testing::TestWithParam<SeekCase> {};

TEST_P (Y4mDecSeek, FirstBufferIsThePictureContainingTheTarget)
{
  const SeekCase &c = GetParam ();
  TempFile file (make_stream (c.stream));
  Pipeline p (file.path (), c.push, true);
  ASSERT_TRUE (p);
  ASSERT_TRUE (p.set_state (NMB_STATE_PAUSED)) << p.error ();
  if (c.playing) {
    ASSERT_TRUE (p.set_state (NMB_STATE_PLAYING)) << p.error ();
  }

  NmbEvent *seek = nmb_event_new_seek (1.0, NMB_FORMAT_TIME, (NmbSeekFlags)c.flags, NMB_SEEK_TYPE_SET, (gint64)c.target,
                                       NMB_SEEK_TYPE_NONE, -1);
  const guint32 seqnum = nmb_event_get_seqnum (seek);
  p.recorder ().expect_seek (seqnum);
  p.forget_messages ();
  ASSERT_TRUE (nmb_element_send_event (p.get (), seek));
  if (!c.playing) {
    ASSERT_TRUE (p.wait_async_done ()) << p.error ();
  }
  // A paused sink holds the first picture; a playing one goes on.
  ASSERT_TRUE (p.recorder ().wait_buffers (c.playing ? 2 : 1)) << p.error ();

  const auto segment = p.recorder ().segment ();
  ASSERT_TRUE (segment);
  EXPECT_EQ (segment->format, NMB_FORMAT_TIME);
  EXPECT_EQ (segment->start, c.expected_start);
  EXPECT_EQ (segment->time, c.expected_start);

  const auto buffers = p.recorder ().buffers ();
  const guint fps_n = c.stream.fps_n, fps_d = c.stream.fps_d;
  EXPECT_EQ (buffers[0].picture, c.expected_picture);
  EXPECT_EQ (buffers[0].pts, exact_time (c.expected_picture, fps_n, fps_d));
  EXPECT_LE (buffers[0].pts, c.expected_start);
  EXPECT_GT (buffers[0].pts + buffers[0].duration, c.expected_start);
  // Without a flush a pushed stream marks the jump only on its input: see
  // NonFlushingPushedSeekMarksTheJump.
  if ((c.flags & NMB_SEEK_FLAG_FLUSH) || !c.push) {
    EXPECT_TRUE (buffers[0].discont);
  }
  if (c.playing) {
    EXPECT_EQ (buffers[1].picture, c.expected_picture + 1);
    EXPECT_EQ (buffers[1].pts, exact_time (c.expected_picture + 1, fps_n, fps_d));
  }

  gint64 position = -1;
  ASSERT_TRUE (nmb_element_query_position (p.get (), NMB_FORMAT_TIME, &position));
  if (c.playing)
    EXPECT_GE (position, (gint64)c.expected_start);
  else if (buffers[0].pts == c.expected_start) {
    // A prerolled picture that starts before the segment: see PositionBeforeFirstPicture.
    EXPECT_EQ (position, (gint64)c.expected_start);
  }
  EXPECT_EQ (p.error (), "");
}

INSTANTIATE_TEST_SUITE_P (Modes, Y4mDecSeek, ::testing::ValuesIn (seek_cases),
                          [] (const ::testing::TestParamInfo<SeekCase> &info) {
                            return std::string (info.param.name);
                          });

/* Seeks back and forth in one pipeline: the positions learnt on the way serve the later ones. */
TEST (Y4mDecSeeks, BackAndForthLandOnTheirPictures)
{
  for (const bool push : {false, true}) {
    SCOPED_TRACE (push ? "push" : "pull");
    TempFile file (make_stream (with_parameters_30));
    Pipeline p (file.path (), push, true);
    ASSERT_TRUE (p);
    ASSERT_TRUE (p.set_state (NMB_STATE_PAUSED)) << p.error ();
    for (const guint picture : {100u, 20u, 101u, 0u, 149u, 57u}) {
      SCOPED_TRACE (picture);
      const NmbClockTime target = exact_time (picture, 30, 1) + 1;
      NmbEvent *seek = nmb_event_new_seek (1.0, NMB_FORMAT_TIME, (NmbSeekFlags)accurate, NMB_SEEK_TYPE_SET,
                                           (gint64)target, NMB_SEEK_TYPE_NONE, -1);
      p.recorder ().expect_seek (nmb_event_get_seqnum (seek));
      p.forget_messages ();
      ASSERT_TRUE (nmb_element_send_event (p.get (), seek));
      ASSERT_TRUE (p.wait_async_done ()) << p.error ();
      ASSERT_TRUE (p.recorder ().wait_buffers (1)) << p.error ();
      const auto buffers = p.recorder ().buffers ();
      EXPECT_EQ (buffers[0].picture, picture);
      EXPECT_EQ (buffers[0].pts, exact_time (picture, 30, 1));
    }
    EXPECT_EQ (p.error (), "");
  }
}

/* Runs one seek on a prerolled or playing pipeline and returns the first buffer after it. */
std::optional<SeenBuffer> seek_once (Pipeline &p, guint flags, NmbClockTime target, bool playing)
{
  NmbEvent *seek = nmb_event_new_seek (1.0, NMB_FORMAT_TIME, (NmbSeekFlags)flags, NMB_SEEK_TYPE_SET, (gint64)target,
                                       NMB_SEEK_TYPE_NONE, -1);
  p.recorder ().expect_seek (nmb_event_get_seqnum (seek));
  p.forget_messages ();
  if (!nmb_element_send_event (p.get (), seek) || (!playing && !p.wait_async_done ()) ||
      !p.recorder ().wait_buffers (1))
    return std::nullopt;
  return p.recorder ().buffers ()[0];
}

/* A prerolled picture that starts before the segment: the position is the segment start. */
TEST (Y4mDecSeeks, PositionBeforeFirstPictureIsTheSegmentStart)
{
  for (const bool push : {false, true}) {
    SCOPED_TRACE (push ? "push" : "pull");
    TempFile file (make_stream (plain_30));
    Pipeline p (file.path (), push, true);
    ASSERT_TRUE (p);
    ASSERT_TRUE (p.set_state (NMB_STATE_PAUSED)) << p.error ();
    const auto first = seek_once (p, accurate, 510 * NMB_MSECOND, false);
    ASSERT_TRUE (first) << p.error ();
    EXPECT_EQ (first->picture, 15u);
    gint64 position = -1;
    ASSERT_TRUE (nmb_element_query_position (p.get (), NMB_FORMAT_TIME, &position));
    EXPECT_EQ (position, (gint64)(510 * NMB_MSECOND));
  }
}

/* A discontinuous input buffer that finds nothing gathered still marks the next output. */
TEST (Y4mDecSeeks, NonFlushingPushedSeekMarksTheJump)
{
  TempFile file (make_stream (large_30));
  Pipeline p (file.path (), true, true);
  ASSERT_TRUE (p);
  ASSERT_TRUE (p.set_state (NMB_STATE_PLAYING)) << p.error ();
  const auto first = seek_once (p, 0, 3 * NMB_SECOND, true);
  ASSERT_TRUE (first) << p.error ();
  EXPECT_EQ (first->picture, 90u);
  EXPECT_TRUE (first->discont);
}

struct TimingCase {
  const char *name;
  StreamSpec stream;
  bool push;
};

const TimingCase timing_cases[] = {
    {"Ntsc", {30000, 1001, 100, false}, false},
    {"NtscPushed", {30000, 1001, 100, false}, true},
    {"Thirty", {30, 1, 30, false}, false},
    {"ThirtyWithFrameParameters", {30, 1, 30, true}, true},
};

class Y4mDecTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P (Y4mDecTiming, TimestampsAreExactPictureTimesToTheEnd)
{
  const TimingCase &c = GetParam ();
  TempFile file (make_stream (c.stream));
  Pipeline p (file.path (), c.push, false);
  ASSERT_TRUE (p);
  ASSERT_TRUE (p.set_state (NMB_STATE_PLAYING)) << p.error ();
  ASSERT_TRUE (p.recorder ().wait_eos ()) << p.error ();

  const auto buffers = p.recorder ().buffers ();
  ASSERT_EQ (buffers.size (), c.stream.pictures);
  const guint fps_n = c.stream.fps_n, fps_d = c.stream.fps_d;
  for (guint n = 0; n < buffers.size (); n++) {
    SCOPED_TRACE (n);
    EXPECT_EQ (buffers[n].picture, n);
    EXPECT_EQ (buffers[n].pts, exact_time (n, fps_n, fps_d));
    EXPECT_EQ (buffers[n].pts + buffers[n].duration, exact_time (n + 1, fps_n, fps_d));
  }
  // The duration is counted from the byte size before any frame line is read: exact for plain
  // frame lines.
  if (!c.stream.frame_parameters) {
    gint64 duration = -1;
    ASSERT_TRUE (nmb_element_query_duration (p.get (), NMB_FORMAT_TIME, &duration));
    EXPECT_EQ ((NmbClockTime)duration, buffers.back ().pts + buffers.back ().duration);
  }
  EXPECT_EQ (p.error (), "");
}

INSTANTIATE_TEST_SUITE_P (Rates, Y4mDecTiming, ::testing::ValuesIn (timing_cases),
                          [] (const ::testing::TestParamInfo<TimingCase> &info) {
                            return std::string (info.param.name);
                          });

/* The memory of a buffer's first byte, and whether the buffer is one memory. */
struct BufferStart {
  const guint8 *data = nullptr;
  bool single = false;
  explicit BufferStart (NmbBuffer *b)
  {
    NmbMapInfo map = NMB_MAP_INFO_INIT;
    single = nmb_buffer_n_memory (b) == 1;
    if (single && nmb_buffer_map (b, &map, NMB_MAP_READ)) {
      data = map.data;
      nmb_buffer_unmap (b, &map);
    }
  }
};

/* Where pulled buffers start, and whether each picture out is the start of the last one. */
struct CopyWatch {
  std::mutex mutex;
  const guint8 *last_pulled = nullptr;
  std::vector<bool> slice_of_read;

  static NmbPadProbeReturn on_pull (NmbPad *, NmbPadProbeInfo *info, gpointer data)
  {
    auto *self = static_cast<CopyWatch *> (data);
    const BufferStart start (NMB_PAD_PROBE_INFO_BUFFER (info));
    std::lock_guard lock (self->mutex);
    self->last_pulled = start.data;
    return NMB_PAD_PROBE_OK;
  }
  static NmbPadProbeReturn on_push (NmbPad *, NmbPadProbeInfo *info, gpointer data)
  {
    auto *self = static_cast<CopyWatch *> (data);
    const BufferStart start (NMB_PAD_PROBE_INFO_BUFFER (info));
    std::lock_guard lock (self->mutex);
    self->slice_of_read.push_back (start.single && start.data && start.data == self->last_pulled);
    return NMB_PAD_PROBE_OK;
  }
};

// Pulling pictures larger than the parser base's read-ahead, each read ends where the frame
// line after its picture ends, and the first picture, whose start came with the header, is read
// again whole: every picture goes out as the start of the very buffer it was read into, one copy
// of its bytes, the read.
TEST (Y4mDecPull, PicturesGoOutAsTheBuffersTheyWereReadInto)
{
  TempFile file (make_stream (large_30));
  Pipeline p (file.path (), false, false);
  ASSERT_TRUE (p);
  NmbElement *sink = nmb_bin_get_by_name (NMB_BIN (p.get ()), "sink");
  NmbPad *sink_pad = nmb_element_get_static_pad (sink, "sink");
  NmbPad *dec_src = nmb_pad_get_peer (sink_pad);
  NmbElement *dec = nmb_pad_get_parent_element (dec_src);
  NmbPad *dec_sink = nmb_element_get_static_pad (dec, "sink");
  CopyWatch watch;
  nmb_pad_add_probe (dec_sink, (NmbPadProbeType)(NMB_PAD_PROBE_TYPE_BUFFER | NMB_PAD_PROBE_TYPE_PULL),
                     CopyWatch::on_pull, &watch, nullptr);
  nmb_pad_add_probe (dec_src, NMB_PAD_PROBE_TYPE_BUFFER, CopyWatch::on_push, &watch, nullptr);

  ASSERT_TRUE (p.set_state (NMB_STATE_PLAYING)) << p.error ();
  EXPECT_EQ (nmb_pad_get_mode (dec_sink), NMB_PAD_MODE_PULL);
  ASSERT_TRUE (p.recorder ().wait_eos ()) << p.error ();
  const auto buffers = p.recorder ().buffers ();
  ASSERT_EQ (buffers.size (), large_30.pictures);
  for (guint n = 0; n < buffers.size (); n++)
    EXPECT_EQ (buffers[n].picture, n);
  std::lock_guard lock (watch.mutex);
  ASSERT_EQ (watch.slice_of_read.size (), large_30.pictures);
  for (gsize n = 0; n < watch.slice_of_read.size (); n++)
    EXPECT_TRUE (watch.slice_of_read[n]) << "picture " << n << " was copied";
  nmb_object_unref (dec_sink);
  nmb_object_unref (dec);
  nmb_object_unref (dec_src);
  nmb_object_unref (sink_pad);
  nmb_object_unref (sink);
}

/* The index on its own: a plain stream needs one entry, frame parameters and header changes
 * place what follows them. */
TEST (Y4mPictureIndex, PlacesPicturesAroundParametersAndHeaders)
{
  nmb::y4m::PictureIndex index;
  EXPECT_FALSE (index.offset_of (0));
  index.add_header (0, 0, 40, 106);
  EXPECT_EQ (index.offset_of (0), 0u);
  EXPECT_EQ (index.offset_of (1), 40u + 106);
  EXPECT_EQ (index.offset_of (1000), 40u + 1000 * 106);
  EXPECT_EQ (index.picture_at (40u + 7 * 106), 7u);
  EXPECT_FALSE (index.picture_at (41u + 7 * 106));
  EXPECT_EQ (index.picture_before (41u + 7 * 106), 7u);

  // Pictures 0 and 1 seen: plain, nothing new.
  index.add_picture (0, 40, 106);
  index.add_picture (1, 146, 106);
  EXPECT_EQ (index.seek_offset (500), 40u + 500 * 106);
  // Picture 2 has a frame line 4 bytes longer: 3 starts later, and the guesses after the seen
  // pictures stop at the first unseen one.
  index.add_picture (2, 252, 110);
  EXPECT_EQ (index.offset_of (2), 252u);
  EXPECT_EQ (index.offset_of (3), 362u);
  EXPECT_EQ (index.picture_at (362), 3u);
  EXPECT_EQ (index.seek_offset (500), 362u);
  EXPECT_EQ (index.seek_offset (1), 146u);

  // A new stream header before picture 3 with larger pictures: a seek there reads it again.
  index.add_header (3, 362, 30, 206);
  EXPECT_EQ (index.offset_of (3), 362u);
  EXPECT_EQ (index.offset_of (4), 362u + 30 + 206);
  EXPECT_EQ (index.picture_at (362), 3u);
  EXPECT_EQ (index.picture_at (362u + 30 + 2 * 206), 5u);
  EXPECT_EQ (index.offset_of (2), 252u);

  // A picture number no stream reaches does not wrap around to a small offset.
  EXPECT_EQ (index.offset_of (G_MAXUINT64 / 100), G_MAXUINT64);
}

/* The clock on its own: rates change at pictures, times go on from the last picture, and a time
 * falls in the picture whose interval holds it, across every change. */
TEST (Y4mPictureClock, TimesGoOnAcrossRateChanges)
{
  nmb::y4m::PictureClock clock;
  EXPECT_FALSE (clock.time_of (0));
  EXPECT_FALSE (clock.picture_of (0));
  clock.set_rate (0, 25, 1);
  clock.set_rate (3, 50, 1);
  clock.set_rate (5, 30000, 1001);
  const NmbClockTime ms = NMB_MSECOND;
  EXPECT_EQ (clock.time_of (2), 80 * ms);
  EXPECT_EQ (clock.time_of (3), 120 * ms);
  EXPECT_EQ (clock.time_of (5), 160 * ms);
  EXPECT_EQ (clock.time_of (8), 160 * ms + exact_time (3, 30000, 1001));
  for (guint64 n = 0; n < 12; n++) {
    SCOPED_TRACE (n);
    const NmbClockTime start = *clock.time_of (n), end = *clock.time_of (n + 1);
    ASSERT_LT (start, end);
    EXPECT_EQ (clock.picture_of (start), n);
    EXPECT_EQ (clock.picture_of (end - 1), n);
  }

  // The same header read again after a seek changes nothing; a different rate at picture 3
  // drops what was counted from the old one.
  clock.set_rate (3, 50, 1);
  EXPECT_EQ (clock.time_of (8), 160 * ms + exact_time (3, 30000, 1001));
  clock.set_rate (3, 10, 1);
  EXPECT_EQ (clock.time_of (6), 120 * ms + 300 * ms);
  EXPECT_EQ (clock.picture_of (419 * ms), 5u);

  // Times past what 64 bits count saturate instead of wrapping.
  EXPECT_EQ (clock.time_of (G_MAXUINT64 / 2), NMB_CLOCK_TIME_NONE);
}

} // namespace

namespace {

TEST (Y4mDecSeeks, PastTheEndEndsTheStreamWithoutError)
{
  for (const bool push : {false, true}) {
    SCOPED_TRACE (push ? "push" : "pull");
    TempFile file (make_stream (plain_30));
    Pipeline p (file.path (), push, true);
    ASSERT_TRUE (p);
    ASSERT_TRUE (p.set_state (NMB_STATE_PAUSED)) << p.error ();
    NmbEvent *seek = nmb_event_new_seek (1.0, NMB_FORMAT_TIME, (NmbSeekFlags)accurate, NMB_SEEK_TYPE_SET,
                                         (gint64)(3600 * NMB_SECOND), NMB_SEEK_TYPE_NONE, -1);
    p.recorder ().expect_seek (nmb_event_get_seqnum (seek));
    p.forget_messages ();
    ASSERT_TRUE (nmb_element_send_event (p.get (), seek));
    ASSERT_TRUE (p.wait_async_done ()) << p.error ();
    ASSERT_TRUE (p.recorder ().wait_eos ()) << p.error ();
    EXPECT_TRUE (p.recorder ().buffers ().empty ());
    EXPECT_EQ (p.error (), "");
  }
}

/* Plays from 0.3 s to stop: a stop between two picture starts keeps the picture it falls in,
 * one at a picture start ends before that picture. */
void expect_stop_after (bool push, NmbClockTime stop, guint last)
{
  SCOPED_TRACE (std::string (push ? "push" : "pull") + " to " + std::to_string (stop));
  TempFile file (make_stream (plain_30));
  Pipeline p (file.path (), push, false);
  ASSERT_TRUE (p);
  ASSERT_TRUE (p.set_state (NMB_STATE_PAUSED)) << p.error ();
  NmbEvent *seek = nmb_event_new_seek (1.0, NMB_FORMAT_TIME, (NmbSeekFlags)accurate, NMB_SEEK_TYPE_SET,
                                       (gint64)(300 * NMB_MSECOND), NMB_SEEK_TYPE_SET, (gint64)stop);
  p.recorder ().expect_seek (nmb_event_get_seqnum (seek));
  p.forget_messages ();
  ASSERT_TRUE (nmb_element_send_event (p.get (), seek));
  ASSERT_TRUE (p.wait_async_done ()) << p.error ();
  ASSERT_TRUE (p.set_state (NMB_STATE_PLAYING)) << p.error ();
  ASSERT_TRUE (p.recorder ().wait_eos ()) << p.error ();
  std::vector<guint> pictures, expected;
  for (const auto &b : p.recorder ().buffers ())
    pictures.push_back (b.picture);
  for (guint n = 9; n <= last; n++)
    expected.push_back (n);
  EXPECT_EQ (pictures, expected);
  EXPECT_EQ (p.error (), "");
}

TEST (Y4mDecSeeks, StopEndsAfterThePictureItFallsIn)
{
  for (const bool push : {false, true}) {
    expect_stop_after (push, 510 * NMB_MSECOND, 15);
    expect_stop_after (push, 500 * NMB_MSECOND, 14);
  }
}

} // namespace
