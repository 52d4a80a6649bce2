/* Pipelines end to end: the message sequences of a run to EOS, of flushing and non-flushing
 * seeks in PAUSED and PLAYING, of a live source; threads and teardown. */
#include "pipeline-test-elements.h"

#include <nmb/ghostpad.h>
#include <nmb/systemclock.h>

#include <gtest/gtest.h>

#include <chrono>

#include <thread>

#include <mutex>

#include <condition_variable>

#include <dirent.h>

#include <string>
#include <vector>

namespace {

/* One line per message from the pipeline itself: "state-changed NULL READY PLAYING",
 * "async-done", "eos". */
std::string describe (NmbMessage *m)
{
  std::string s = nmb_message_type_get_name (NMB_MESSAGE_TYPE (m));
  if (NMB_MESSAGE_TYPE (m) == NMB_MESSAGE_STATE_CHANGED) {
    NmbState o, n, p;
    nmb_message_parse_state_changed (m, &o, &n, &p);
    s += std::string (" ") + nmb_element_state_get_name (o) + " " + nmb_element_state_get_name (n) + " " +
         nmb_element_state_get_name (p);
  }
  return s;
}

// Counts the threads of this process as the kernel lists them, one directory entry per thread, so
// threads not started through GLib count too. Names that begin with a dot are the directory's own
// entries. Gives 0 if the directory cannot be opened.
int thread_count ()
{
  int n = 0;
  if (DIR *d = opendir ("/proc/self/task")) {
    while (dirent *e = readdir (d))
      if (e->d_name[0] != '.')
        n++;
    closedir (d);
  }
  return n;
}

/* Everything the tests watch happens in one ordered log: bus messages as posted (in the posting
 * thread) and what the sink pad receives. */
struct Log {
  GMutex lock;
  std::vector<std::string> lines;
  // Grows in step with lines under the same lock, so one index gives the text and the sequence
  // number of the same message or event.
  std::vector<guint32> seqnums;
  Log () { g_mutex_init (&lock); }
  ~Log () { _nmb_mutex_clear (&lock); }
  void add (const std::string &line, guint32 seqnum)
  {
    _nmb_mutex_lock (&lock);
    lines.push_back (line);
    seqnums.push_back (seqnum);
    _nmb_mutex_unlock (&lock);
  }
  // Copies under the lock, so a caller can walk the lines while streaming threads go on adding.
  // Entries are never removed, so an index found in one copy still fits later ones.
  std::vector<std::string> snapshot ()
  {
    _nmb_mutex_lock (&lock);
    auto copy = lines;
    _nmb_mutex_unlock (&lock);
    return copy;
  }
  // The index counts from the start of the log and not from `from`, so it can be used on seqnums
  // as it is. Gives -1 when the line is not there.
  int index_of (const std::string &line, size_t from = 0)
  {
    auto s = snapshot ();
    for (size_t i = from; i < s.size (); i++)
      if (s[i] == line)
        return static_cast<int> (i);
    return -1;
  }
};

// SetUp counts the threads, the test builds and runs a pipeline, and TearDown takes it to NULL and
// expects the count to be back. pipeline and bus are references the fixture drops; src and sink
// are borrowed from the pipeline. A test that does not call build must still set pipeline, bus and
// sync_id and enable sync emission, because TearDown undoes all of that.
struct PipelineTest : testing::Test {
  NmbElement *pipeline = nullptr;
  NmbElement *src = nullptr;
  NmbElement *sink = nullptr;
  NmbBus *bus = nullptr;
  Log log;
  gulong sync_id = 0;
  int threads_before = 0;

  static void SetUpTestSuite ()
  {
    /* Idle pool threads would look like leaks in the thread count. */
    g_thread_pool_set_max_unused_threads (0);
    /* Runtimes (sanitizers) start helper threads with the first thread: start it before counting. */
    g_thread_join (g_thread_new (
        "warm-up", [] (gpointer) -> gpointer { return nullptr; }, nullptr));
  }

  void SetUp () override { threads_before = thread_count (); }

  // Adds and links the elements in the order given, source first. The bus handler and the sink pad
  // probe are in place before any state change, so the log holds a run from its very first
  // message. For a source, a pass and a sink this makes two links.
  void build (NmbElement *source, std::vector<NmbElement *> middle, NmbElement *sink_element)
  {
    pipeline = NMB_ELEMENT (nmb_object_ref_sink (nmb_pipeline_new (nullptr)));
    src = source;
    sink = sink_element;
    nmb_bin_add (NMB_BIN (pipeline), src);
    NmbElement *prev = src;
    for (auto *m : middle) {
      nmb_bin_add (NMB_BIN (pipeline), m);
      ASSERT_TRUE (nmb_element_link (prev, m));
      prev = m;
    }
    nmb_bin_add (NMB_BIN (pipeline), sink);
    ASSERT_TRUE (nmb_element_link (prev, sink));
    bus = nmb_pipeline_get_bus (NMB_PIPELINE (pipeline));
    nmb_bus_enable_sync_message_emission (bus);
    sync_id = g_signal_connect (bus, "sync-message", G_CALLBACK (+[] (NmbBus *, NmbMessage *m, gpointer data) {
                                  auto *self = static_cast<PipelineTest *> (data);
                                  // Keeps messages whose source is the pipeline itself, so state
                                  // changes of src, sink or anything between them do not mix into
                                  // the expected sequences.
                                  if (NMB_MESSAGE_SRC (m) == NMB_OBJECT (self->pipeline))
                                    self->log.add (describe (m), nmb_message_get_seqnum (m));
                                }),
                                this);
    NmbPad *sinkpad = nmb_element_get_static_pad (sink, "sink");
    // Flush events have a flag of their own in the mask and would not be seen with the downstream
    // flag alone. The "sink:" prefix lets pipeline_lines take these entries out again, and
    // returning OK lets the event go on to the sink.
    nmb_pad_add_probe (
        sinkpad, static_cast<NmbPadProbeType> (NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | NMB_PAD_PROBE_TYPE_EVENT_FLUSH),
        +[] (NmbPad *, NmbPadProbeInfo *info, gpointer data) -> NmbPadProbeReturn {
          auto *ev = nmb_pad_probe_info_get_event (info);
          static_cast<Log *> (data)->add (std::string ("sink:") + NMB_EVENT_TYPE_NAME (ev), nmb_event_get_seqnum (ev));
          return NMB_PAD_PROBE_OK;
        },
        &log, nullptr);
    nmb_object_unref (sinkpad);
  }

  void TearDown () override
  {
    if (pipeline) {
      // The state change comes first: it stops the streaming threads, which may still be posting
      // messages to a handler that uses this fixture. The handler and the references can go after
      // that.
      EXPECT_EQ (nmb_element_set_state (pipeline, NMB_STATE_NULL), NMB_STATE_CHANGE_SUCCESS);
      g_signal_handler_disconnect (bus, sync_id);
      nmb_bus_disable_sync_message_emission (bus);
      nmb_object_unref (bus);
      nmb_object_unref (pipeline);
    }
    /* Every streaming thread and worker is gone once the pipeline is. */
    int now = thread_count ();
    // A thread may leave the kernel's list a little after the call that ended it, so this polls up
    // to 2000 times with 1 ms between, about two seconds, and asks the pool to let idle threads go
    // on each round.
    for (int i = 0; i < 2000 && now > threads_before; i++) {
      g_thread_pool_stop_unused_threads ();
      g_usleep (1000);
      now = thread_count ();
    }
    EXPECT_LE (now, threads_before);
  }

  /* Waits until the log holds `line` at or after `from`; bounded. */
  int wait_line (const std::string &line, size_t from = 0)
  {
    // 10000 rounds of 1 ms make at least ten seconds before the -1 that tells the caller the line
    // never came. The index returned is again one into the whole log.
    for (int i = 0; i < 10000; i++) {
      int idx = log.index_of (line, from);
      if (idx >= 0)
        return idx;
      g_usleep (1000);
    }
    return -1;
  }

  // `from` is a position in the whole log, sink lines included, so a mark taken from the size of a
  // snapshot fits. The result is numbered anew from 0, so its indexes must not be used on seqnums.
  std::vector<std::string> pipeline_lines (size_t from = 0)
  {
    std::vector<std::string> out;
    auto s = log.snapshot ();
    for (size_t i = from; i < s.size (); i++)
      if (s[i].rfind ("sink:", 0) != 0)
        out.push_back (s[i]);
    return out;
  }

  // Valid just for a sink made by pc_test_sink_new, as the cast is not checked. The same holds in
  // dump for src and pc_test_src_new.
  PcTestSink *test_sink () { return reinterpret_cast<PcTestSink *> (sink); }

  /* What was seen so far, for failure messages. */
  std::string dump ()
  {
    std::string out;
    for (auto &l : log.snapshot ())
      out += l + "\n";
    NmbState state = NMB_STATE_VOID_PENDING, pending = NMB_STATE_VOID_PENDING;
    // A zero timeout, because this is called for a pipeline that may be stuck and must not wait
    // for it.
    if (pipeline)
      nmb_element_get_state (pipeline, &state, &pending, 0);
    out += std::string ("pipeline ") + nmb_element_state_get_name (state) + " pending " +
           nmb_element_state_get_name (pending);
    if (src) {
      auto *ts = reinterpret_cast<PcTestSrc *> (src);
      out += std::string (", src pushed ") + std::to_string (ts->pushed) + " last " + nmb_flow_get_name (ts->last_flow);
    }
    if (sink) {
      out += std::string (", sink buffers ") + std::to_string (test_sink ()->buffers);
      nmb_element_get_state (sink, &state, &pending, 0);
      out += std::string (", sink ") + nmb_element_state_get_name (state) + " pending " +
             nmb_element_state_get_name (pending);
    }
    return out;
  }
};

TEST_F (PipelineTest, RunToEosPostsEachStepAsyncDoneOnceAndOneEos)
{
  build (pc_test_src_new ("src", 5), {pc_test_pass_new ("pass")}, pc_test_sink_new ("sink"));
  std::string name = NMB_OBJECT_NAME (pipeline);
  // build passes no name, so the pipeline has to make up its own: the word pipeline and a number.
  EXPECT_TRUE (g_regex_match_simple ("^pipeline[0-9]+$", name.c_str (), GRegexCompileFlags (0), GRegexMatchFlags (0)))
      << name;
  // The sink still has to get its first buffer, so the call returns before PLAYING is reached.
  EXPECT_EQ (nmb_element_set_state (pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_ASYNC);
  ASSERT_GE (wait_line ("eos"), 0) << dump ();
  // Gives a stray message after the EOS 2 ms to reach the log, as the list below has to match
  // exactly and not just at its start.
  g_usleep (2000);
  // One call asks for PLAYING, and the pipeline goes there through READY and PAUSED. The third
  // word is the state still aimed at: PLAYING on the way, VOID_PENDING once it is reached.
  EXPECT_EQ (pipeline_lines (), (std::vector<std::string>{
                                    "state-changed NULL READY PLAYING",
                                    "async-done",
                                    "state-changed READY PAUSED PLAYING",
                                    "state-changed PAUSED PLAYING VOID_PENDING",
                                    "eos",
                                }));
  NmbState state, pending;
  EXPECT_EQ (nmb_element_get_state (pipeline, &state, &pending, 0), NMB_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (state, NMB_STATE_PLAYING);
  EXPECT_EQ (pending, NMB_STATE_VOID_PENDING);
  EXPECT_EQ (test_sink ()->buffers, 5);
  /* The EOS keeps the seqnum of the stream's segment. */
  auto lines = log.snapshot ();
  // The two start values differ, so the comparison fails if neither line is in the log.
  guint32 segment_seqnum = 0, eos_seqnum = 1;
  for (size_t i = 0; i < lines.size (); i++) {
    if (lines[i] == "sink:segment")
      segment_seqnum = log.seqnums[i];
    if (lines[i] == "eos")
      eos_seqnum = log.seqnums[i];
  }
  EXPECT_EQ (eos_seqnum, segment_seqnum);
}

TEST_F (PipelineTest, GetStateWithZeroTimeoutNeverBlocks)
{
  /* A sink alone never prerolls. */
  pipeline = NMB_ELEMENT (nmb_object_ref_sink (nmb_pipeline_new ("lonely")));
  sink = pc_test_sink_new ("sink");
  nmb_bin_add (NMB_BIN (pipeline), sink);
  bus = nmb_pipeline_get_bus (NMB_PIPELINE (pipeline));
  nmb_bus_enable_sync_message_emission (bus);
  // build needs a source, so the bus is set up by hand here. The handler does nothing; it is there
  // for TearDown to disconnect.
  sync_id = g_signal_connect (bus, "sync-message", G_CALLBACK (+[] (NmbBus *, NmbMessage *, gpointer) {}), nullptr);
  EXPECT_EQ (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_ASYNC);
  NmbState state, pending;
  // With no source no buffer comes and the change stays open: READY is the state held and PAUSED
  // the one pending. A zero timeout reports that at once, and the 1 ms wait below runs out with
  // the same answer.
  EXPECT_EQ (nmb_element_get_state (pipeline, &state, &pending, 0), NMB_STATE_CHANGE_ASYNC);
  EXPECT_EQ (state, NMB_STATE_READY);
  EXPECT_EQ (pending, NMB_STATE_PAUSED);
  EXPECT_EQ (nmb_element_get_state (pipeline, &state, &pending, NMB_MSECOND), NMB_STATE_CHANGE_ASYNC);
}

// expected lists the pipeline's own messages after the seek, in order. Its last entry is the one
// the test waits for, so it must not be empty.
struct SeekCase {
  const char *name;
  NmbState state;
  std::vector<std::string> expected;
};

class FlushingSeek : public PipelineTest, public testing::WithParamInterface<SeekCase> {};

TEST_P (FlushingSeek, FlushesWithTheSeekSeqnumAndPrerollsAgain)
{
  const SeekCase &c = GetParam ();
  /* A synced sink keeps a long stream running while the seek happens. */
  build (pc_test_src_new ("src", 1000), {pc_test_pass_new ("pass")}, pc_test_sink_new ("sink", TRUE));
  nmb_element_set_state (pipeline, c.state);
  NmbState state;
  ASSERT_EQ (nmb_element_get_state (pipeline, &state, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  ASSERT_EQ (state, c.state);
  // Start-up has already logged an async-done and a segment. Searches that begin at this mark can
  // match just what comes after the seek.
  size_t mark = log.snapshot ().size ();

  NmbEvent *seek = nmb_event_new_seek (1.0, NMB_FORMAT_TIME,
                                       static_cast<NmbSeekFlags> (NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_ACCURATE),
                                       NMB_SEEK_TYPE_SET, 30 * NMB_MSECOND, NMB_SEEK_TYPE_SET, 80 * NMB_MSECOND);
  // Read before the send, which takes the event over; the test does not touch seek after that.
  guint32 seqnum = nmb_event_get_seqnum (seek);
  EXPECT_TRUE (nmb_element_send_event (pipeline, seek));
  ASSERT_GE (wait_line ("async-done", mark), 0);
  ASSERT_GE (wait_line (c.expected.back (), mark), 0);
  EXPECT_EQ (pipeline_lines (mark).size () >= c.expected.size (), true);
  auto lines = pipeline_lines (mark);
  // Further messages may follow, such as the eos in the PLAYING case, so just the first three
  // lines are compared. The minimum keeps resize from adding empty lines when fewer have come.
  lines.resize (std::min (lines.size (), c.expected.size ()));
  EXPECT_EQ (lines, c.expected);

  /* Flush events and the new segment carry the seek's seqnum; the segment comes before ASYNC_DONE
   * and its time is the seek start. */
  auto all = log.snapshot ();
  int fstart = log.index_of ("sink:flush-start", mark), fstop = log.index_of ("sink:flush-stop", mark);
  int seg = log.index_of ("sink:segment", mark), done = log.index_of ("async-done", mark);
  ASSERT_GE (fstart, 0);
  ASSERT_GE (fstop, 0);
  ASSERT_GE (seg, 0);
  EXPECT_EQ (log.seqnums[fstart], seqnum);
  EXPECT_EQ (log.seqnums[fstop], seqnum);
  EXPECT_EQ (log.seqnums[seg], seqnum);
  EXPECT_LT (fstart, fstop);
  EXPECT_LT (fstop, seg);
  EXPECT_LT (seg, done);
  // Held while the sink's records are read, as the stream goes on running in the PLAYING case.
  NMB_OBJECT_LOCK (sink);
  ASSERT_FALSE (test_sink ()->segments->empty ());
  EXPECT_EQ (test_sink ()->segments->back ().time, 30 * NMB_MSECOND);
  EXPECT_EQ (test_sink ()->segments->back ().seqnum, seqnum);
  ASSERT_FALSE (test_sink ()->first_after_flush_discont->empty ());
  EXPECT_TRUE (test_sink ()->first_after_flush_discont->back ());
  NMB_OBJECT_UNLOCK (sink);

  if (c.state == NMB_STATE_PLAYING) {
    /* The stop of the seek ends the stream: EOS with the seek's seqnum. */
    int eos = wait_line ("eos", mark);
    ASSERT_GE (eos, 0);
    EXPECT_EQ (log.seqnums[eos], seqnum);
  }
}

// The flush costs the sink its preroll, so the pipeline announces a step back to PAUSED with its
// old target pending, then async-done, then the arrival. From PLAYING the first line reads PLAYING
// PAUSED PLAYING; from PAUSED it is PAUSED three times, and the arrival is PAUSED to PAUSED with
// nothing pending.
INSTANTIATE_TEST_SUITE_P (States, FlushingSeek,
                          testing::Values (SeekCase{"Paused",
                                                    NMB_STATE_PAUSED,
                                                    {"state-changed PAUSED PAUSED PAUSED", "async-done",
                                                     "state-changed PAUSED PAUSED VOID_PENDING"}},
                                           SeekCase{"Playing",
                                                    NMB_STATE_PLAYING,
                                                    {"state-changed PLAYING PAUSED PLAYING", "async-done",
                                                     "state-changed PAUSED PLAYING VOID_PENDING"}}),
                          [] (const testing::TestParamInfo<SeekCase> &info) { return std::string (info.param.name); });

TEST_F (PipelineTest, NonFlushingSeekEndsWhenTheSinkHasTheSeeksSegment)
{
  build (pc_test_src_new ("src", 1000), {}, pc_test_sink_new ("sink", TRUE));
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  size_t mark = log.snapshot ().size ();
  // Stop type NONE leaves the stop position as it is, so the -1 is not used as a time.
  NmbEvent *seek = nmb_event_new_seek (1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_NONE, NMB_SEEK_TYPE_SET, 50 * NMB_MSECOND,
                                       NMB_SEEK_TYPE_NONE, -1);
  guint32 seqnum = nmb_event_get_seqnum (seek);
  EXPECT_TRUE (nmb_element_send_event (pipeline, seek));
  int seg = wait_line ("sink:segment", mark);
  ASSERT_GE (seg, 0);
  EXPECT_EQ (log.seqnums[seg], seqnum);
  // Checked after the new segment has arrived: a flush would have come before it and would be in
  // the log by now.
  EXPECT_EQ (log.index_of ("sink:flush-start", mark), -1);
  EXPECT_TRUE (pipeline_lines (mark).empty ()) << "no state change for a non-flushing seek";
}

/* A streaming thread that holds its stream lock may change a sink's state (a player bringing up
 * the sink of a stream it just found) while a seek travels up through that sink to the same
 * source, which waits for that stream lock: the seek must not hold the sink's state lock on its
 * way, or neither side ever goes on. */
TEST_F (PipelineTest, StreamingThreadChangesASinkStateWhileASeekPassesThroughIt)
{
  build (pc_test_src_new ("src", 100000), {}, pc_test_sink_new ("sink"));
  // m guards the four flags, and the one condition serves every waiter, each of which tests its
  // own flag. They are set in this order: armed by the test, probed by the streaming thread,
  // seek_arrived by the thread that sends the seek, state_changed by the helper.
  struct Race {
    NmbElement *sink = nullptr;
    std::mutex m;
    std::condition_variable cond;
    bool armed = false;
    bool seek_arrived = false;
    bool probed = false;
    bool state_changed = false; /* set_state returned while the seek waited for the stream lock */
    std::thread changer;
  } race;
  race.sink = sink;
  /* The probes below point at `race`: the pipeline stops before it goes, on every way out. */
  struct StopFirst {
    NmbElement *pipeline;
    // Locals are destroyed in reverse order of declaration, so this runs before race goes.
    ~StopFirst () { nmb_element_set_state (pipeline, NMB_STATE_NULL); }
  } stop_first{pipeline};
  NmbPad *srcpad = nmb_element_get_static_pad (src, "src");
  /* The seek reaches the source: noted before the source handles it (and waits for its stream
   * lock). */
  nmb_pad_add_probe (
      srcpad, NMB_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [] (NmbPad *, NmbPadProbeInfo *info, gpointer data) {
        auto *r = static_cast<Race *> (data);
        if (NMB_EVENT_TYPE (NMB_PAD_PROBE_INFO_EVENT (info)) == NMB_EVENT_SEEK) {
          std::lock_guard guard (r->m);
          r->seek_arrived = true;
          r->cond.notify_all ();
        }
        return NMB_PAD_PROBE_OK;
      },
      &race, nullptr);
  /* The streaming thread, stream lock held, waits for the seek and then changes the sink's state
   * (from a helper it waits for, boundedly, so that a dead-lock ends as a failure). */
  nmb_pad_add_probe (
      srcpad, NMB_PAD_PROBE_TYPE_BUFFER,
      [] (NmbPad *, NmbPadProbeInfo *, gpointer data) {
        auto *r = static_cast<Race *> (data);
        std::unique_lock guard (r->m);
        // Buffers before arming pass untouched, or the pipeline could not reach PLAYING. After
        // probed is set they pass again, so the meeting of the two threads is played through once.
        if (!r->armed || r->probed)
          return NMB_PAD_PROBE_OK;
        r->probed = true;
        r->cond.notify_all ();
        // Waiting lets go of m, so the test can see probed and the seek probe can set its flag.
        // The stream lock stays held throughout, and that is what the seek runs into.
        r->cond.wait_for (guard, std::chrono::seconds (10), [r] { return r->seek_arrived; });
        // nmb_element_set_state has no time limit of its own. In a helper thread it can block
        // while this thread gives up after ten seconds and returns, which frees the stream lock
        // and lets the test end with a failure.
        r->changer = std::thread ([r] {
          nmb_element_set_state (r->sink, NMB_STATE_PLAYING);
          std::lock_guard inner (r->m);
          r->state_changed = true;
          r->cond.notify_all ();
        });
        /* Generous for a loaded machine: a dead-lock only shows as this wait running out. */
        r->cond.wait_for (guard, std::chrono::seconds (10), [r] { return r->state_changed; });
        return NMB_PAD_PROBE_OK;
      },
      &race, nullptr);
  nmb_object_unref (srcpad);
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  {
    std::lock_guard guard (race.m);
    race.armed = true;
  }
  bool state_changed_in_time = false;
  {
    std::unique_lock guard (race.m);
    // The seek may leave only when the streaming thread is inside the probe with its stream lock
    // held; sent earlier, it could pass without meeting any lock.
    ASSERT_TRUE (race.cond.wait_for (guard, std::chrono::seconds (10), [&] { return race.probed; }));
  }
  EXPECT_TRUE (nmb_element_send_event (pipeline, nmb_event_new_seek (1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH,
                                                                     NMB_SEEK_TYPE_SET, 0, NMB_SEEK_TYPE_NONE, -1)));
  {
    std::lock_guard guard (race.m);
    // Read before the join, which would wait for the state change however late it came. When all
    // goes well the flag is set before the streaming thread leaves the probe, and so before the
    // seek can get the stream lock and return.
    state_changed_in_time = race.state_changed;
  }
  race.changer.join ();
  EXPECT_TRUE (state_changed_in_time) << "the seek held the sink's state lock while it waited for the stream lock";
}

TEST_F (PipelineTest, SeekNobodyHandlesIsRefused)
{
  pipeline = NMB_ELEMENT (nmb_object_ref_sink (nmb_pipeline_new ("empty")));
  bus = nmb_pipeline_get_bus (NMB_PIPELINE (pipeline));
  nmb_bus_enable_sync_message_emission (bus);
  sync_id = g_signal_connect (bus, "sync-message", G_CALLBACK (+[] (NmbBus *, NmbMessage *, gpointer) {}), nullptr);
  // The pipeline holds no element that could take the seek, so the answer must be FALSE, given
  // without waiting.
  EXPECT_FALSE (nmb_element_seek_simple (pipeline, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, 0));
}

TEST_F (PipelineTest, LiveSourceAnswersNoPrerollAndThePipelinePrerollsInPlaying)
{
  build (pc_test_src_new ("src", 3, TRUE), {}, pc_test_sink_new ("sink"));
  // A live source gives no data in PAUSED, so there is no preroll to wait for and the answer is
  // NO_PREROLL, not ASYNC. The sink gets its first buffer after the move to PLAYING, which is why
  // that call is the asynchronous one.
  EXPECT_EQ (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_NO_PREROLL);
  EXPECT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 0), NMB_STATE_CHANGE_NO_PREROLL);
  EXPECT_EQ (nmb_element_set_state (pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_ASYNC);
  ASSERT_GE (wait_line ("eos"), 0) << dump ();
  // PAUSED is reached without an async-done before it, unlike in a normal run; that message comes
  // on the way to PLAYING.
  EXPECT_EQ (pipeline_lines (), (std::vector<std::string>{
                                    "state-changed NULL READY PAUSED",
                                    "state-changed READY PAUSED VOID_PENDING",
                                    "async-done",
                                    "state-changed PAUSED PLAYING VOID_PENDING",
                                    "eos",
                                }));
}

TEST_F (PipelineTest, QueueCrossingMovesEveryBufferToAnotherThread)
{
  build (pc_test_src_new ("src", 50), {pc_test_queue_new ("queue")}, pc_test_sink_new ("sink"));
  // The probes overwrite their field on each buffer, so what remains is the thread that handled
  // the last one. The fields are read after the eos, when the sink has had its 50 buffers.
  struct Threads {
    GThread *src = nullptr, *sink = nullptr;
  } t;
  NmbPad *srcpad = nmb_element_get_static_pad (src, "src");
  NmbPad *sinkpad = nmb_element_get_static_pad (sink, "sink");
  nmb_pad_add_probe (
      srcpad, NMB_PAD_PROBE_TYPE_BUFFER,
      +[] (NmbPad *, NmbPadProbeInfo *, gpointer d) {
        static_cast<Threads *> (d)->src = g_thread_self ();
        return NMB_PAD_PROBE_OK;
      },
      &t, nullptr);
  nmb_pad_add_probe (
      sinkpad, NMB_PAD_PROBE_TYPE_BUFFER,
      +[] (NmbPad *, NmbPadProbeInfo *, gpointer d) {
        static_cast<Threads *> (d)->sink = g_thread_self ();
        return NMB_PAD_PROBE_OK;
      },
      &t, nullptr);
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  ASSERT_GE (wait_line ("eos"), 0) << dump ();
  EXPECT_EQ (test_sink ()->buffers, 50);
  EXPECT_NE (t.src, nullptr);
  EXPECT_NE (t.sink, nullptr);
  EXPECT_NE (t.src, t.sink);
  nmb_object_unref (srcpad);
  nmb_object_unref (sinkpad);
}

TEST_F (PipelineTest, SyncMessagesArriveInThePostingThread)
{
  build (pc_test_src_new ("src", 2), {}, pc_test_sink_new ("sink"));
  struct Seen {
    GMutex lock;
    GThread *async_done_thread = nullptr;
    GThread *first_state_thread = nullptr;
  } seen;
  g_mutex_init (&seen.lock);
  // A second handler next to the one for the log. It does not filter by source, so it notes the
  // first state change and the first async-done of any element. The two come from different
  // threads, hence the lock.
  gulong id = g_signal_connect (bus, "sync-message", G_CALLBACK (+[] (NmbBus *, NmbMessage *m, gpointer d) {
                                  auto *s = static_cast<Seen *> (d);
                                  _nmb_mutex_lock (&s->lock);
                                  if (NMB_MESSAGE_TYPE (m) == NMB_MESSAGE_ASYNC_DONE && !s->async_done_thread)
                                    s->async_done_thread = g_thread_self ();
                                  if (NMB_MESSAGE_TYPE (m) == NMB_MESSAGE_STATE_CHANGED && !s->first_state_thread)
                                    s->first_state_thread = g_thread_self ();
                                  _nmb_mutex_unlock (&s->lock);
                                }),
                                &seen);
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  ASSERT_GE (wait_line ("eos"), 0) << dump ();
  /* The handler may still be running in a streaming thread: stop them before `seen` goes. */
  EXPECT_EQ (nmb_element_set_state (pipeline, NMB_STATE_NULL), NMB_STATE_CHANGE_SUCCESS);
  g_signal_handler_disconnect (bus, id);
  /* NULL to READY is posted by the application thread itself; the preroll by another one. */
  EXPECT_EQ (seen.first_state_thread, g_thread_self ());
  EXPECT_NE (seen.async_done_thread, nullptr);
  EXPECT_NE (seen.async_done_thread, g_thread_self ());
  _nmb_mutex_clear (&seen.lock);
}

TEST_F (PipelineTest, DataCrossesABinThroughItsGhostPads)
{
  NmbElement *inner = nmb_bin_new ("inner");
  NmbElement *pass = pc_test_pass_new ("pass");
  nmb_bin_add (NMB_BIN (inner), pass);
  NmbPad *psink = nmb_element_get_static_pad (pass, "sink");
  NmbPad *psrc = nmb_element_get_static_pad (pass, "src");
  // The bin needs pads of its own before build links it between src and sink. The ghost pads stand
  // for those of the pass element, so seven buffers sent must be seven received.
  nmb_element_add_pad (inner, nmb_ghost_pad_new ("sink", psink));
  nmb_element_add_pad (inner, nmb_ghost_pad_new ("src", psrc));
  nmb_object_unref (psink);
  nmb_object_unref (psrc);
  build (pc_test_src_new ("src", 7), {inner}, pc_test_sink_new ("sink"));
  EXPECT_EQ (nmb_element_set_state (pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_ASYNC);
  ASSERT_GE (wait_line ("eos"), 0) << dump ();
  EXPECT_EQ (test_sink ()->buffers, 7);
  NmbState state;
  nmb_element_get_state (inner, &state, nullptr, 0);
  EXPECT_EQ (state, NMB_STATE_PLAYING);
}

class Teardown : public PipelineTest, public testing::WithParamInterface<NmbState> {};

TEST_P (Teardown, FromAnyStateLeavesNoThread)
{
  // The queue adds a second streaming thread and the synced sink may be waiting for the clock, so
  // there is more than one thread to stop.
  build (pc_test_src_new ("src", -1), {pc_test_queue_new ("queue")}, pc_test_sink_new ("sink", TRUE));
  nmb_element_set_state (pipeline, GetParam ());
  // The answer is not checked. The wait, five seconds at most, lets the pipeline settle in the
  // wanted state so that teardown starts from there.
  nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND);
  /* TearDown goes to NULL and counts the threads. */
}

INSTANTIATE_TEST_SUITE_P (States, Teardown, testing::Values (NMB_STATE_READY, NMB_STATE_PAUSED, NMB_STATE_PLAYING),
                          [] (const testing::TestParamInfo<NmbState> &info) {
                            return std::string (nmb_element_state_get_name (info.param));
                          });

TEST_F (PipelineTest, AutoFlushBusDropsMessagesOnTheWayToNull)
{
  build (pc_test_src_new ("src", 2), {}, pc_test_sink_new ("sink"));
  EXPECT_TRUE (nmb_pipeline_get_auto_flush_bus (NMB_PIPELINE (pipeline)));
  nmb_element_set_state (pipeline, NMB_STATE_PAUSED);
  nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND);
  // The sync signal shows messages to the handler without taking them off the bus. Nothing here
  // pops them, so those of the way to PAUSED are still queued.
  EXPECT_TRUE (nmb_bus_have_pending (bus));
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  EXPECT_FALSE (nmb_bus_have_pending (bus));
  nmb_pipeline_set_auto_flush_bus (NMB_PIPELINE (pipeline), FALSE);
  // The bus is empty at this point, so a trip to READY and back is made to post new messages. With
  // flushing off they must still be there after NULL.
  nmb_element_set_state (pipeline, NMB_STATE_READY);
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  EXPECT_TRUE (nmb_bus_have_pending (bus));
}

TEST_F (PipelineTest, PlayingDistributesOneClockAndBaseTime)
{
  build (pc_test_src_new ("src", 1000), {}, pc_test_sink_new ("sink", TRUE));
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  NmbClock *pclock = nmb_pipeline_get_clock (NMB_PIPELINE (pipeline));
  NmbClock *sclock = nmb_element_get_clock (sink);
  NmbClock *system = nmb_system_clock_obtain ();
  // Comparing pointers shows that there is one clock object and not several that happen to agree.
  // The three getters each gave a reference, so the loop at the end drops three.
  EXPECT_EQ (pclock, system);
  EXPECT_EQ (sclock, system);
  EXPECT_EQ (nmb_element_get_base_time (sink), nmb_element_get_base_time (pipeline));
  // Running time is clock time less the base time, so shortly after the start it is small; it
  // would be NONE without a clock or a base time.
  NmbClockTime running = nmb_element_get_current_running_time (pipeline);
  EXPECT_NE (running, NMB_CLOCK_TIME_NONE);
  EXPECT_LT (running, 5 * NMB_SECOND);
  gint64 pos = -1;
  EXPECT_TRUE (nmb_element_query_position (pipeline, NMB_FORMAT_TIME, &pos));
  EXPECT_GE (pos, 0);
  /* A pipeline without live elements answers latency too. */
  NmbQuery *latency = nmb_query_new_latency ();
  EXPECT_TRUE (nmb_element_query (pipeline, latency));
  // Both variables start with the opposite of what is expected, so a query that left them unset
  // would fail the checks.
  gboolean live = TRUE;
  NmbClockTime min = NMB_CLOCK_TIME_NONE;
  nmb_query_parse_latency (latency, &live, &min, nullptr);
  EXPECT_FALSE (live);
  EXPECT_EQ (min, 0u);
  nmb_query_unref (latency);
  for (auto *c : {pclock, sclock, system})
    nmb_object_unref (c);
}

} // namespace
