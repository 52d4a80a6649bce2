// The stand-in elements in real pipelines: what reaches the sinks, in which thread, with which
// time stamps, and what goes on the bus.
#include <gtest/gtest.h>

#include <nmb/base/basesink.h>
#include <nmb/bin.h>
#include <nmb/buffer.h>
#include <nmb/controller/directcontrolbinding.h>
#include <nmb/controller/interpolationcontrolsource.h>
#include <nmb/controller/objectcontrol.h>
#include <nmb/controller/timedvaluecontrolsource.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/elementfactory.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/paramspecs.h>
#include <nmb/parse-launch.h>
#include <nmb/pipeline.h>
#include <nmb/query.h>
#include <nmb/sample.h>
#include <nmb/structure.h>
#include <nmb/value.h>

#include <glib/gstdio.h>
#include <nmb/urihandler.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs small pipelines built from launch lines and checks what reaches their sinks, their pads or
// their bus. The fixture owns one pipeline at a time: build creates it, watch ties a sink's
// handoff signal to a Seen record, play_to_end runs it to its final message and TearDown releases
// it. Handoffs arrive on streaming threads, so Seen carries a lock. Tests that go through several
// cases stop and release the pipeline and clear the pointer before they build the next one.
// RangePuller takes the place of a downstream element where byte ranges are pulled straight from a
// pad.
struct Seen {
  std::mutex lock;
  std::vector<NmbClockTime> pts;
  std::vector<gsize> sizes;
  std::vector<bool> discont;
  std::vector<std::string> data;
  std::vector<GThread *> threads;
};

// Appends exactly one entry to each vector, so index i describes the same buffer in all of them.
// The bytes are copied out, which keeps the record valid after the buffer is released. Element and
// pad are not used, so a caller may pass null for both, as the queue test does.
void on_handoff (NmbElement *, NmbBuffer *buffer, NmbPad *, gpointer user_data)
{
  auto *seen = static_cast<Seen *> (user_data);
  std::lock_guard guard (seen->lock);
  seen->pts.push_back (NMB_BUFFER_PTS (buffer));
  gsize size = nmb_buffer_get_size (buffer);
  seen->sizes.push_back (size);
  seen->discont.push_back (NMB_BUFFER_FLAG_IS_SET (buffer, NMB_BUFFER_FLAG_DISCONT));
  // The string gets its full length first because the extraction writes into storage that must
  // already exist. An empty buffer gives an empty string, which is still recorded so that the
  // vectors stay aligned.
  std::string bytes (size, '\0');
  nmb_buffer_extract (buffer, 0, bytes.data (), size);
  seen->data.push_back (std::move (bytes));
  seen->threads.push_back (g_thread_self ());
}

class Elements : public ::testing::Test {
protected:
  // Runs once, before the first test of the suite, so that the factories are there for the launch
  // lines and for the direct factory calls.
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }

  void TearDown () override
  {
    // The pointer is null when a build failed or when a test has already released its pipeline.
    // The state goes to NULL before the reference is dropped, so that the elements are stopped
    // before they are freed.
    if (pipeline) {
      nmb_element_set_state (pipeline, NMB_STATE_NULL);
      nmb_object_unref (pipeline);
    }
  }

  // Overwrites the pipeline pointer without releasing what it held, so a test that builds again
  // must first stop, unref and clear the previous pipeline. A pipeline alone is not enough to
  // pass: a parse that returns one and also sets an error fails here too.
  void build (const char *description)
  {
    GError *error = nullptr;
    pipeline = nmb_parse_launch (description, &error);
    ASSERT_NE (pipeline, nullptr) << (error ? error->message : "");
    // The streamed message is evaluated only when the check fails, which is just when error is not
    // null.
    ASSERT_EQ (error, nullptr) << error->message;
    // Sinking the floating reference makes the fixture the owner. The matching unref is in
    // TearDown, or in the test that releases the pipeline early.
    nmb_object_ref_sink (pipeline);
  }

  // The result is borrowed, because the reference from the lookup is dropped before returning.
  // Callers must not unref it, nor use it once the pipeline is released. An unknown name gives
  // null.
  NmbElement *get (const char *name)
  {
    NmbElement *e = nmb_bin_get_by_name (NMB_BIN (pipeline), name);
    if (e)
      nmb_object_unref (e); // the pipeline keeps it alive
    return e;
  }

  // The handler gets the bare address of seen, so the record must outlive the last handoff; the
  // tests see to this by reaching EOS or by going to NULL while it is in scope. Buffers handed off
  // before this call are not recorded, and some tests use that to skip the frames before a seek.
  void watch (const char *sink_name, Seen &seen)
  {
    NmbElement *sink = get (sink_name);
    ASSERT_NE (sink, nullptr);
    g_object_set (sink, "signal-handoffs", TRUE, nullptr);
    g_signal_connect (sink, "handoff", G_CALLBACK (on_handoff), &seen);
  }

  // Plays to EOS or ERROR (bounded wait); answers the final message's type.
  NmbMessageType play_to_end (NmbMessage **out = nullptr)
  {
    // EXPECT is used because the fatal ASSERT macros need a function that returns void. After a
    // failed state change the wait below still runs and can pick up the error message that goes
    // with it.
    EXPECT_NE (nmb_element_set_state (pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
    NmbBus *bus = nmb_element_get_bus (pipeline);
    // Whichever of the two types comes first ends the wait. After ten seconds without either, the
    // result is UNKNOWN and out is left untouched, so a comparison with EOS or ERROR fails and the
    // test does not hang.
    NmbMessage *message =
        nmb_bus_timed_pop_filtered (bus, 10 * NMB_SECOND, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
    nmb_object_unref (bus);
    if (!message)
      return NMB_MESSAGE_UNKNOWN;
    // The type is read before the message may be released below. With out given, the reference
    // passes to the caller, who must unref it.
    NmbMessageType type = NMB_MESSAGE_TYPE (message);
    if (out)
      *out = message;
    else
      nmb_message_unref (message);
    return type;
  }

  // Owned reference, or null when there is no pipeline. A test that releases it must set it to
  // null, or TearDown would stop and unref it a second time.
  NmbElement *pipeline = nullptr;
};

TEST_F (Elements, FakesrcBuffersAllReachTheSinkThenEos)
{
  build ("fakesrc num-buffers=7 sizemax=16 ! identity ! fakesink name=out sync=false");
  Seen seen;
  watch ("out", seen);
  EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
  // The parentheses matter: they make seven entries of 16, where braces would make the two entries
  // 7 and 16. Number and size of the buffers are thus checked in one comparison.
  EXPECT_EQ (seen.sizes, std::vector<gsize> (7, 16));
  ASSERT_FALSE (seen.discont.empty ());
  EXPECT_TRUE (seen.discont[0]);
}

TEST_F (Elements, IdentityErrorAfterPostsAnErrorAndStops)
{
  build ("fakesrc num-buffers=10 ! identity name=id error-after=3 ! fakesink name=out sync=false");
  Seen seen;
  watch ("out", seen);
  NmbMessage *message = nullptr;
  ASSERT_EQ (play_to_end (&message), NMB_MESSAGE_ERROR);
  GError *error = nullptr;
  nmb_message_parse_error (message, &error, nullptr);
  // The wait ended at the first error on the bus, so this also demands that identity's own message
  // comes before an error another element might post because its flow was stopped.
  EXPECT_EQ (NMB_MESSAGE_SRC (message), NMB_OBJECT (get ("id")));
  EXPECT_TRUE (g_error_matches (error, NMB_CORE_ERROR, NMB_CORE_ERROR_FAILED));
  EXPECT_STREQ (error->message, "Failed after iterations as requested.");
  g_error_free (error);
  nmb_message_unref (message);
  // Of the ten buffers offered, error-after=3 lets three through, and the error comes in place of
  // the fourth.
  EXPECT_EQ (seen.sizes.size (), 3u);
}

TEST_F (Elements, TestVideoSrcFollowsTheCapsAndTimestampsByFrameRate)
{
  build ("testvideosrc num-buffers=3 ! video/x-raw,format=RGB,width=7,height=4,framerate=10/1 ! "
         "fakesink name=out sync=false");
  Seen seen;
  watch ("out", seen);
  EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
  // RGB rows are padded to 4 bytes: 7 * 3 = 21 -> 24.
  EXPECT_EQ (seen.sizes, std::vector<gsize> (3, 24 * 4));
  // At 10/1 frame n starts at n * 100 ms, so three frames start at 0, 100 and 200 ms. The outer
  // parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ (seen.pts, (std::vector<NmbClockTime>{0, 100 * NMB_MSECOND, 200 * NMB_MSECOND}));
  NmbElement *out = get ("out");
  NmbPad *pad = nmb_element_get_static_pad (out, "sink");
  // Read while the pipeline has not yet gone back to NULL, so the pad still holds the caps it
  // negotiated. The call returns a reference, which is released below.
  NmbCaps *caps = nmb_pad_get_current_caps (pad);
  ASSERT_NE (caps, nullptr);
  gchar *text = nmb_caps_to_string (caps);
  // Comparing the whole string also catches an added or missing field, a changed type and a
  // changed order, not only wrong values.
  EXPECT_STREQ (text, "video/x-raw, format=(string)RGB, width=(int)7, height=(int)4, framerate=(fraction)10/1");
  g_free (text);
  nmb_caps_unref (caps);
  nmb_object_unref (pad);
}

TEST_F (Elements, TestVideoSrcGivesTheSameBytesForTheSameFrame)
{
  // Each run gets a pipeline of its own, so equal bytes cannot come from state that one source
  // kept. The noise has to depend on the frame number alone: equal between runs, different between
  // the two frames of one run.
  std::vector<std::string> runs[2];
  for (auto &run : runs) {
    build ("testvideosrc pattern=snow num-buffers=2 ! video/x-raw,format=GRAY8,width=8,height=2 ! fakesink name=out "
           "sync=false");
    Seen seen;
    watch ("out", seen);
    EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
    run = seen.data;
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_object_unref (pipeline);
    pipeline = nullptr;
  }
  // Fatal, because the comparisons below index both frames of the first run.
  ASSERT_EQ (runs[0].size (), 2u);
  EXPECT_EQ (runs[0], runs[1]);
  EXPECT_NE (runs[0][0], runs[0][1]); // snow changes from frame to frame
}

TEST_F (Elements, TestAudioSrcSizesAndTimestampsFollowRateAndSamplesPerBuffer)
{
  build ("testaudiosrc samplesperbuffer=100 num-buffers=3 ! audio/x-raw,format=S16LE,rate=1000,channels=1 ! "
         "fakesink name=out sync=false");
  Seen seen;
  watch ("out", seen);
  EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
  // 100 samples of one 16-bit channel are 100 * 2 = 200 bytes. At 1000 samples a second they last
  // 100 ms, which gives the time stamps checked next.
  EXPECT_EQ (seen.sizes, std::vector<gsize> (3, 200));
  EXPECT_EQ (seen.pts, (std::vector<NmbClockTime>{0, 100 * NMB_MSECOND, 200 * NMB_MSECOND}));
}

TEST_F (Elements, QueueHandsBuffersToItsOwnThreadInOrder)
{
  build ("testaudiosrc samplesperbuffer=10 num-buffers=50 ! audio/x-raw,rate=1000,channels=1 ! identity name=id ! "
         "queue max-size-buffers=3 ! fakesink name=out sync=false");
  Seen upstream, downstream;
  // Identity's handoff has no pad argument, unlike the sink's, so the lambda fills the gap before
  // calling on_handoff. The unary plus turns it into the plain function pointer that G_CALLBACK
  // can cast.
  g_signal_connect (get ("id"), "handoff",
                    G_CALLBACK (+[] (NmbElement *, NmbBuffer *b, gpointer d) { on_handoff (nullptr, b, nullptr, d); }),
                    &upstream);
  watch ("out", downstream);
  EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
  ASSERT_EQ (downstream.pts.size (), 50u);
  // Equal time stamp lists show that nothing was lost, repeated or reordered, although the queue
  // may hold only three of the fifty buffers at a time.
  EXPECT_EQ (downstream.pts, upstream.pts);
  ASSERT_FALSE (upstream.threads.empty ());
  // The thread pointers are compared for identity only and must not be dereferenced, since the
  // threads may have ended by now.
  EXPECT_NE (downstream.threads[0], upstream.threads[0]);
}

TEST_F (Elements, TeeGivesEveryBranchEveryBuffer)
{
  // The queue in each branch gives its sink a thread of its own. A sink that blocks while it
  // prerolls then does not keep the tee from feeding the other branch.
  build ("fakesrc num-buffers=5 ! tee name=t ! queue ! fakesink name=a sync=false  t. ! queue ! fakesink name=b "
         "sync=false");
  Seen a, b;
  watch ("a", a);
  watch ("b", b);
  // Both counts are read after a single EOS message, so the test relies on the pipeline reporting
  // EOS only when both sinks have finished.
  EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
  EXPECT_EQ (a.sizes.size (), 5u);
  EXPECT_EQ (b.sizes.size (), 5u);
}

// Each flushing seek makes both sinks preroll again, and the pipeline takes them back to PLAYING;
// a sink flushed again while the pipeline is still on its way there must not stay behind in
// PAUSED with its stream blocked.
TEST_F (Elements, FlushingSeeksInARowLeaveEverySinkPlaying)
{
  // The source has no num-buffers, so the stream does not run out during the 300 seeks and a sink
  // cannot leave PLAYING for that reason.
  build ("testvideosrc ! video/x-raw,width=16,height=16 ! tee name=t ! queue ! fakesink name=a sync=false "
         "t. ! queue ! fakesink name=b sync=false");
  ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
  ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  // The timeout of 0 takes a look at the state without waiting for it. The pending state must be
  // void as well, because a sink that is in PLAYING with another change under way has not settled.
  auto playing = [this] (const char *name) {
    NmbState state = NMB_STATE_VOID_PENDING, pending = NMB_STATE_VOID_PENDING;
    nmb_element_get_state (get (name), &state, &pending, 0);
    return state == NMB_STATE_PLAYING && pending == NMB_STATE_VOID_PENDING;
  };
  for (int round = 0; round < 10; round++) {
    // The targets cycle through 0 to 900 ms; i = 13, for example, seeks to 300 ms. The short sleep
    // lets the next flush arrive while the sinks may still be prerolling from the one before.
    for (int i = 0; i < 30; i++) {
      EXPECT_TRUE (nmb_element_seek_simple (pipeline, NMB_FORMAT_TIME,
                                            static_cast<NmbSeekFlags> (NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_KEY_UNIT),
                                            (i % 10) * 100 * NMB_MSECOND));
      g_usleep (500);
    }
    bool both = false;
    // Polls at most 5000 times, 1 ms apart, so a sink that stays behind fails the round after
    // roughly five seconds.
    for (int wait = 0; wait < 5000 && !both; wait++) {
      both = playing ("a") && playing ("b");
      if (!both)
        g_usleep (1000);
    }
    ASSERT_TRUE (both) << "round " << round << ": a sink stayed behind the pipeline's PLAYING";
  }
}

TEST_F (Elements, FileSrcToFileSinkCopiesTheBytes)
{
  gchar *dir = g_dir_make_tmp ("nmb-file-XXXXXX", nullptr);
  std::string in = std::string (dir) + "/in.bin", out = std::string (dir) + "/out.bin";
  std::string content;
  // The pattern repeats after 256 bytes, which does not divide the block size of 1000. The ten
  // blocks therefore start at different points of it, and a swapped or repeated block changes the
  // result.
  for (int i = 0; i < 10000; ++i)
    content += static_cast<char> ((i * 7919) & 0xff);
  ASSERT_TRUE (g_file_set_contents (in.c_str (), content.data (), (gssize)content.size (), nullptr));
  build (("filesrc location=" + in + " blocksize=1000 ! filesink location=" + out).c_str ());
  EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
  // The sink goes back to NULL before its output is read, so that the file is closed and complete.
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  gchar *copy = nullptr;
  gsize length = 0;
  ASSERT_TRUE (g_file_get_contents (out.c_str (), &copy, &length, nullptr));
  // Built with an explicit length, since the data contains zero bytes that would end a plain C
  // string.
  EXPECT_EQ (std::string (copy, length), content);
  g_free (copy);
  g_unlink (in.c_str ());
  g_unlink (out.c_str ());
  g_rmdir (dir);
  g_free (dir);
}

// The same file gives the same stream id on every run: the hash of its URI.
TEST_F (Elements, FilesrcStreamIdIsTheHashOfItsUri)
{
  gchar *dir = g_dir_make_tmp ("nmb-file-XXXXXX", nullptr);
  std::string in = std::string (dir) + "/in.bin";
  ASSERT_TRUE (g_file_set_contents (in.c_str (), "0123456789", 10, nullptr));
  gchar *uri = g_filename_to_uri (in.c_str (), nullptr, nullptr);
  // The length of -1 hashes the text up to its terminating zero, so the expected id is the SHA-256
  // of the URI as text, in hexadecimal.
  gchar *expected = g_compute_checksum_for_string (G_CHECKSUM_SHA256, uri, -1);
  for (int run = 0; run < 2; run++) {
    build (("filesrc location=" + in + " ! fakesink name=sink").c_str ());
    EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
    NmbElement *sink = get ("sink");
    NmbPad *pad = nmb_element_get_static_pad (sink, "sink");
    // The stream-start event stays on the pad after it has passed, so it can still be fetched
    // after EOS, as long as the pipeline has not been stopped.
    NmbEvent *start = nmb_pad_get_sticky_event (pad, NMB_EVENT_STREAM_START, 0);
    ASSERT_NE (start, nullptr);
    // Points into the event and is not freed here, so it must be compared before the event is
    // released.
    const gchar *id = nullptr;
    nmb_event_parse_stream_start (start, &id);
    EXPECT_STREQ (id, expected) << "run " << run;
    nmb_event_unref (start);
    nmb_object_unref (pad);
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_object_unref (pipeline);
    pipeline = nullptr;
  }
  g_free (expected);
  g_free (uri);
  g_unlink (in.c_str ());
  g_rmdir (dir);
  g_free (dir);
}

// A segment seek ends its segment with SEGMENT_DONE, carrying the seek's seqnum, and no EOS.
TEST_F (Elements, SegmentSeekOnATestSourceEndsWithSegmentDone)
{
  for (const char *description : {"testvideosrc ! fakesink sync=false", "testaudiosrc ! fakesink sync=false"}) {
    SCOPED_TRACE (description);
    build (description);
    nmb_element_set_state (pipeline, NMB_STATE_PAUSED);
    // Waits for the preroll, so that the seek meets a stream that is already set up and not one
    // that is still starting.
    ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
    const gint64 stop = 300 * NMB_MSECOND;
    NmbEvent *seek =
        nmb_event_new_seek (1.0, NMB_FORMAT_TIME, (NmbSeekFlags)(NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_SEGMENT),
                            NMB_SEEK_TYPE_SET, 100 * NMB_MSECOND, NMB_SEEK_TYPE_SET, stop);
    // Read before the event is sent, because sending gives the reference away; nothing here unrefs
    // the event afterwards.
    guint32 seqnum = nmb_event_get_seqnum (seek);
    ASSERT_TRUE (nmb_element_send_event (pipeline, seek));
    nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
    NmbBus *bus = nmb_element_get_bus (pipeline);
    // EOS and ERROR are in the filter as well, so a stream that ends the wrong way fails at once
    // and does not use up the five seconds.
    NmbMessage *msg = nmb_bus_timed_pop_filtered (
        bus, 5 * NMB_SECOND, (NmbMessageType)(NMB_MESSAGE_SEGMENT_DONE | NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
    ASSERT_NE (msg, nullptr);
    EXPECT_EQ (NMB_MESSAGE_TYPE (msg), NMB_MESSAGE_SEGMENT_DONE);
    // The check above does not end the test, so this guard keeps the parsing away from a message
    // of another type.
    if (NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_SEGMENT_DONE) {
      NmbFormat format;
      gint64 position;
      nmb_message_parse_segment_done (msg, &format, &position);
      EXPECT_EQ (format, NMB_FORMAT_TIME);
      // The reported position is the stop of the seek, 300 ms, and not the length of the segment,
      // which is 300 - 100 = 200 ms.
      EXPECT_EQ (position, stop);
      EXPECT_EQ (nmb_message_get_seqnum (msg), seqnum);
    }
    nmb_message_unref (msg);
    // Absence can only be shown by waiting: an EOS would have to turn up within 100 ms to be
    // caught. The null result is the expected one.
    msg = nmb_bus_timed_pop_filtered (bus, 100 * NMB_MSECOND, NMB_MESSAGE_EOS);
    EXPECT_EQ (msg, nullptr) << "EOS after a segment seek's segment";
    if (msg)
      nmb_message_unref (msg);
    nmb_object_unref (bus);
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_object_unref (pipeline);
    pipeline = nullptr;
  }
}

TEST_F (Elements, RefusedCapsEndInAFlowErrorWithDetails)
{
  // Set after linking: a link between pads with no common caps is refused at once.
  build ("testvideosrc num-buffers=3 ! capsfilter name=cf ! fakesink sync=false");
  NmbCaps *audio = nmb_caps_from_string ("audio/x-raw");
  g_object_set (get ("cf"), "caps", audio, nullptr);
  nmb_caps_unref (audio);
  NmbMessage *message = nullptr;
  // The source finds out about the refused caps only once it runs, so the failure shows as a
  // message on the bus and not as a refused link.
  ASSERT_EQ (play_to_end (&message), NMB_MESSAGE_ERROR);
  GError *error = nullptr;
  const NmbStructure *details = nullptr;
  nmb_message_parse_error (message, &error, nullptr);
  nmb_message_parse_error_details (message, &details);
  // The error itself says only that the stream failed; the reason is the flow value in the
  // details. The details belong to the message and must be read before it is released, while the
  // error is a separate copy with its own free.
  EXPECT_TRUE (g_error_matches (error, NMB_STREAM_ERROR, NMB_STREAM_ERROR_FAILED));
  ASSERT_NE (details, nullptr);
  gint flow = 0;
  EXPECT_TRUE (nmb_structure_get_int (details, "flow-return", &flow));
  EXPECT_EQ (flow, NMB_FLOW_NOT_NEGOTIATED);
  g_error_free (error);
  nmb_message_unref (message);
}

TEST_F (Elements, LiveSourceAnswersNoPreroll)
{
  build ("testvideosrc is-live=true ! fakesink");
  // The fakesink alone would make the answer ASYNC, as the next test shows. With a live source in
  // the pipeline NO_PREROLL takes precedence, so a caller knows not to wait for a first buffer.
  EXPECT_EQ (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_NO_PREROLL);
}

TEST_F (Elements, SinkPrerollsAsynchronouslyInPaused)
{
  build ("testvideosrc ! fakesink name=out");
  // ASYNC means that the change is still under way: the sink reaches PAUSED when its first buffer
  // arrives. The second call waits for that, for at most five seconds, and then reports the state
  // reached.
  EXPECT_EQ (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_ASYNC);
  NmbState state = NMB_STATE_VOID_PENDING;
  EXPECT_EQ (nmb_element_get_state (pipeline, &state, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (state, NMB_STATE_PAUSED);
}

TEST_F (Elements, FlushingAccurateSeekInPausedGivesASegmentAtTheSeekPosition)
{
  build ("testvideosrc ! video/x-raw,framerate=10/1,width=4,height=4 ! fakesink name=out");
  ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  // A stop of type NONE leaves the end of the segment as it was, so the -1 is not taken as a
  // position.
  NmbEvent *seek =
      nmb_event_new_seek (1.0, NMB_FORMAT_TIME, (NmbSeekFlags)(NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_ACCURATE),
                          NMB_SEEK_TYPE_SET, 1 * NMB_SECOND, NMB_SEEK_TYPE_NONE, -1);
  guint32 seqnum = nmb_event_get_seqnum (seek);
  ASSERT_TRUE (nmb_element_send_event (pipeline, seek));
  // The flush makes the sink lose its preroll. Waiting for the state again ensures that the new
  // segment has reached the sink pad before it is read.
  ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  NmbPad *pad = nmb_element_get_static_pad (get ("out"), "sink");
  NmbEvent *segment_event = nmb_pad_get_sticky_event (pad, NMB_EVENT_SEGMENT, 0);
  ASSERT_NE (segment_event, nullptr);
  // Points into the event, which must therefore stay referenced until the last field has been
  // read.
  const NmbSegment *segment = nullptr;
  nmb_event_parse_segment (segment_event, &segment);
  EXPECT_EQ (segment->time, 1 * NMB_SECOND);
  EXPECT_EQ (segment->start, 1 * NMB_SECOND);
  // The shared sequence number ties the segment to this seek, so the segment of the first preroll
  // cannot be mistaken for it.
  EXPECT_EQ (nmb_event_get_seqnum (segment_event), seqnum);
  nmb_event_unref (segment_event);
  nmb_object_unref (pad);
  gint64 position = -1;
  EXPECT_TRUE (nmb_element_query_position (pipeline, NMB_FORMAT_TIME, &position));
  EXPECT_EQ (position, (gint64)NMB_SECOND);
}

// An accurate flushing seek in PAUSED between two buffer starts: the source starts again with the
// buffer that holds the target, the segment clips it there, and the position is the target
// itself. Exact buffer starts (also those a rate that does not divide a second rounds) start
// with that very buffer.
TEST_F (Elements, AccurateSeekInPausedStartsWithTheBufferHoldingTheTarget)
{
  // At 30/1 frame 15 starts at 15 / 30 s = 500 ms and lasts until about 533 ms, so it holds 510 ms
  // + 3 ns. An audio buffer of 100 samples at 1000 Hz lasts 100 ms, so 1234 ms lies in buffer 12,
  // which starts at 1200 ms.
  struct Case {
    const char *description;
    NmbClockTime target;
    NmbClockTime first_pts; // of the buffer that must come first
    NmbClockTime duration;
  } cases[] = {
      {"testvideosrc ! video/x-raw,format=GRAY8,width=4,height=4,framerate=30/1", 510 * NMB_MSECOND + 3,
       500 * NMB_MSECOND, 33333333},
      // Frame 1 starts at 33333333 ns, the rounded 1/30 s.
      {"testvideosrc ! video/x-raw,format=GRAY8,width=4,height=4,framerate=30/1", 33333333, 33333333, 33333333},
      {"testvideosrc ! video/x-raw,format=GRAY8,width=4,height=4,framerate=10/1", NMB_SECOND, NMB_SECOND,
       100 * NMB_MSECOND},
      {"testaudiosrc samplesperbuffer=100 ! audio/x-raw,format=S16LE,rate=1000,channels=1", 1234 * NMB_MSECOND,
       1200 * NMB_MSECOND, 100 * NMB_MSECOND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.description);
    SCOPED_TRACE (c.target);
    std::string description = std::string (c.description) + " ! fakesink name=out";
    build (description.c_str ());
    NmbElement *out = get ("out");
    ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
    ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
    Seen seen;
    g_object_set (out, "signal-handoffs", TRUE, nullptr);
    // Connected after the first preroll, so the frame at 0 is not recorded and exactly one entry
    // is expected after the seek. In PAUSED the sink prerolls its buffer without rendering it,
    // hence the separate signal.
    g_signal_connect (out, "preroll-handoff", G_CALLBACK (on_handoff), &seen);
    ASSERT_TRUE (nmb_element_seek_simple (pipeline, NMB_FORMAT_TIME,
                                          (NmbSeekFlags)(NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_ACCURATE),
                                          static_cast<gint64> (c.target)));
    ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
    {
      // The pipeline is still in PAUSED with its streaming thread alive, so the record is read
      // under its lock, and the block lets go of it again right away.
      std::lock_guard guard (seen.lock);
      ASSERT_EQ (seen.pts.size (), 1u);
      EXPECT_EQ (seen.pts[0], c.first_pts);
      EXPECT_TRUE (seen.discont[0]);
    }
    nmb::MiniRef<NmbSample> sample;
    {
      // The getter fills a raw pointer with a reference of its own. The MiniRef takes it over, so
      // it is also released when one of the fatal checks below returns early.
      NmbSample *last = nullptr;
      g_object_get (out, "last-sample", &last, nullptr);
      sample = nmb::MiniRef<NmbSample> (last);
    }
    ASSERT_TRUE (sample);
    // The buffer keeps its full duration although playback begins inside it. Only the segment is
    // cut: for 510 ms + 3 ns the buffer starts at 500 ms and the segment at the target.
    EXPECT_EQ (NMB_BUFFER_DURATION (nmb_sample_get_buffer (sample.get ())), c.duration);
    const NmbSegment *segment = nmb_sample_get_segment (sample.get ());
    EXPECT_EQ (segment->start, c.target);
    EXPECT_EQ (segment->time, c.target);
    gint64 position = -1;
    EXPECT_TRUE (nmb_element_query_position (pipeline, NMB_FORMAT_TIME, &position));
    EXPECT_EQ (position, static_cast<gint64> (c.target));
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_object_unref (pipeline);
    pipeline = nullptr;
  }
}

// A linear ramp from a timed-value control source drives identity's controllable property: at
// each buffer the property holds the ramp's value at that buffer's stream time.
TEST_F (Elements, IdentityFollowsALinearRampAtEachBufferTime)
{
  build ("testvideosrc num-buffers=10 ! video/x-raw,format=GRAY8,width=4,height=4,framerate=10/1 ! "
         "identity name=id ! fakesink sync=false");
  NmbElement *identity = get ("id");
  auto *source =
      reinterpret_cast<NmbTimedValueControlSource *> (g_object_ref_sink (nmb_interpolation_control_source_new ()));
  g_object_set (source, "mode", NMB_INTERPOLATION_MODE_LINEAR, nullptr);
  // 0.0 at 0 s up to 0.3 at 1 s: value(t) = 0.3 * t / 1 s.
  ASSERT_TRUE (nmb_timed_value_control_source_set (source, 0, 0.0));
  ASSERT_TRUE (nmb_timed_value_control_source_set (source, NMB_SECOND, 0.3));
  // An absolute binding passes the control value to the property unscaled, so the ramp's 0.3 means
  // a drop probability of 0.3.
  ASSERT_TRUE (nmb_object_add_control_binding (
      NMB_OBJECT (identity), nmb_direct_control_binding_new_absolute (NMB_OBJECT (identity), "drop-probability",
                                                                      NMB_CONTROL_SOURCE (source))));
  struct Sample {
    NmbClockTime pts;
    gfloat value;
  };
  // Written by the streaming thread without a lock, and read here only after EOS, when no more
  // handoffs come.
  std::vector<Sample> seen;
  // The property is read inside the handoff, on the streaming thread, while it still holds the
  // value set for this buffer. Read later from the test's thread, it could already belong to
  // another buffer.
  g_signal_connect (identity, "handoff", G_CALLBACK (+[] (NmbElement *self, NmbBuffer *buffer, gpointer data) {
                      gfloat value = -1.0f;
                      g_object_get (self, "drop-probability", &value, nullptr);
                      static_cast<std::vector<Sample> *> (data)->push_back ({NMB_BUFFER_PTS (buffer), value});
                    }),
                    &seen);
  EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
  // Some buffers are dropped on the way (that is what the property does); the first never is.
  ASSERT_GE (seen.size (), 2u);
  EXPECT_EQ (seen[0].pts, 0u);
  // A buffer at 500 ms, for example, must have seen 0.15. The tolerance covers the rounding from
  // the ramp's double to the property's float.
  for (const auto &s : seen)
    EXPECT_NEAR (s.value, 0.3 * (double)s.pts / NMB_SECOND, 1e-6) << "at " << s.pts;
  // Rules out a property that stayed at 0: the last buffer that got through comes after the first,
  // where the ramp has already risen.
  EXPECT_GT (seen.back ().value, 0.0f);
  g_object_unref (source);
}

// The test sources' obvious numeric properties can be bound to control sources.
TEST_F (Elements, TestSourcesMarkTheirNumericPropertiesControllable)
{
  struct Case {
    const char *factory, *property;
  } cases[] = {{"testaudiosrc", "volume"}, {"testaudiosrc", "freq"}, {"testvideosrc", "pattern"}};
  for (const Case &c : cases) {
    NmbElement *element = nmb_element_factory_make (c.factory, nullptr);
    ASSERT_NE (element, nullptr) << c.factory;
    // Without a pipeline to own it, the new element has a floating reference. Sinking it makes the
    // unref at the end of the loop the final one.
    nmb_object_ref_sink (element);
    GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (element), c.property);
    ASSERT_NE (pspec, nullptr) << c.property;
    // The flag belongs to the property's description in the class, so it can be checked without a
    // running stream or a binding.
    EXPECT_TRUE (pspec->flags & NMB_PARAM_CONTROLLABLE) << c.factory << "::" << c.property;
    nmb_object_unref (element);
  }
}

// A timed-value control source bound to a source's property: each buffer is made with the value
// at its own stream time, also the first one after a seek (clipped to the seek position, where
// its value is taken).
TEST_F (Elements, TestAudioSrcVolumeFollowsALinearRampPerBuffer)
{
  // Square wave of 10 Hz in 100 ms buffers: every buffer starts with a full positive sample, so
  // its first sample is the volume it was made with.
  build ("testaudiosrc name=src wave=square freq=10 samplesperbuffer=100 num-buffers=6 ! "
         "audio/x-raw,format=F32LE,rate=1000,channels=1 ! fakesink name=out");
  NmbElement *src = get ("src");
  auto *source =
      reinterpret_cast<NmbTimedValueControlSource *> (g_object_ref_sink (nmb_interpolation_control_source_new ()));
  // 0.0 at 0 s up to 1.0 at 1 s.
  ASSERT_TRUE (nmb_timed_value_control_source_set (source, 0, 0.0));
  ASSERT_TRUE (nmb_timed_value_control_source_set (source, NMB_SECOND, 1.0));
  ASSERT_TRUE (nmb_object_add_control_binding (
      NMB_OBJECT (src),
      nmb_direct_control_binding_new_absolute (NMB_OBJECT (src), "volume", NMB_CONTROL_SOURCE (source))));
  // The test gives up its reference before playing, so from here on the binding alone must keep
  // the control source alive.
  g_object_unref (source);
  ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  // 250 ms is inside the buffer of 200 ms: that buffer comes first, made at stream time 250 ms.
  ASSERT_TRUE (nmb_element_seek_simple (pipeline, NMB_FORMAT_TIME,
                                        (NmbSeekFlags)(NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_ACCURATE),
                                        static_cast<gint64> (250 * NMB_MSECOND)));
  ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  // Connected after the seek has prerolled. The buffer at 200 ms waiting in the sink is handed off
  // when PLAYING renders it, so it becomes entry 0.
  Seen seen;
  watch ("out", seen);
  g_object_set (get ("out"), "sync", FALSE, nullptr);
  EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
  std::lock_guard guard (seen.lock);
  // The six buffers of the stream end at 600 ms, so those at 200, 300, 400 and 500 ms are left
  // after the seek.
  ASSERT_GE (seen.pts.size (), 3u);
  EXPECT_EQ (seen.pts[0], 200 * NMB_MSECOND);
  for (size_t i = 0; i < seen.pts.size (); ++i) {
    // 100 samples of 4 bytes each. One period of 10 Hz at 1000 Hz is 100 samples as well, so each
    // buffer holds one whole period and starts at the same phase.
    ASSERT_EQ (seen.data[i].size (), 400u);
    float first;
    // Copied byte by byte, because the string's storage may not be read as a float directly.
    memcpy (&first, seen.data[i].data (), sizeof first);
    // The first buffer starts at 200 ms but its value is taken at the seek position, so 0.25 is
    // expected and not 0.2. The next one, at 300 ms, is back to its own time and expects 0.3.
    double expected = i == 0 ? 0.25 : (double)seen.pts[i] / NMB_SECOND;
    EXPECT_NEAR (first, expected, 1e-6) << "buffer at " << seen.pts[i];
  }
}

// An enum property steps with the control points: frames before 0.5 s are black, the rest white.
TEST_F (Elements, TestVideoSrcPatternFollowsItsControlPointsPerFrame)
{
  build ("testvideosrc name=src num-buffers=10 ! video/x-raw,format=GRAY8,width=4,height=1,framerate=10/1 ! "
         "fakesink name=out sync=false");
  NmbElement *src = get ("src");
  auto *source =
      reinterpret_cast<NmbTimedValueControlSource *> (g_object_ref_sink (nmb_interpolation_control_source_new ()));
  // Without interpolation a control point's value holds until the next point. Blending would give
  // numbers between the two patterns, which an enum property cannot use.
  g_object_set (source, "mode", NMB_INTERPOLATION_MODE_NONE, nullptr);
  // The enum class comes from the property's own type, so the values can be looked up by nick and
  // the test need not know their numbers. It is released once both values have been stored as
  // control points.
  GEnumClass *patterns = static_cast<GEnumClass *> (
      g_type_class_ref (G_PARAM_SPEC_VALUE_TYPE (g_object_class_find_property (G_OBJECT_GET_CLASS (src), "pattern"))));
  ASSERT_TRUE (nmb_timed_value_control_source_set (source, 0, g_enum_get_value_by_nick (patterns, "black")->value));
  // Frames 0 to 4 start at 0 to 400 ms, before this point. Frame 5 starts exactly on it, at 500
  // ms, and must already be white.
  ASSERT_TRUE (nmb_timed_value_control_source_set (source, 500 * NMB_MSECOND,
                                                   g_enum_get_value_by_nick (patterns, "white")->value));
  g_type_class_unref (patterns);
  ASSERT_TRUE (nmb_object_add_control_binding (
      NMB_OBJECT (src),
      nmb_direct_control_binding_new_absolute (NMB_OBJECT (src), "pattern", NMB_CONTROL_SOURCE (source))));
  g_object_unref (source);
  Seen seen;
  watch ("out", seen);
  EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
  std::lock_guard guard (seen.lock);
  // Fatal, as a missing frame could otherwise leave one of the two patterns unchecked. The loop
  // below looks at the first byte of each frame, which is its first luma sample.
  ASSERT_EQ (seen.data.size (), 10u);
  // Limited-range luma: black 16, white 235.
  for (size_t i = 0; i < seen.data.size (); ++i)
    EXPECT_EQ ((guint8)seen.data[i][0], seen.pts[i] < 500 * NMB_MSECOND ? 16 : 235) << "frame at " << seen.pts[i];
}

// The base sink keeps the last rendered buffer; reading it (and the sink's properties) from the
// streaming thread while it renders must not block.
TEST_F (Elements, LastSampleIsReadableWhileRendering)
{
  build ("testvideosrc num-buffers=4 ! video/x-raw,format=GRAY8,width=4,height=4,framerate=10/1 ! "
         "fakesink name=out sync=false signal-handoffs=true");
  std::vector<NmbClockTime> samples;
  // Each handoff adds one entry, with NMB_CLOCK_TIME_NONE when there is no sample yet, so the
  // count shows that the handler got through for all four frames. The sample is a reference of the
  // handler's own and is released there.
  g_signal_connect (get ("out"), "handoff", G_CALLBACK (+[] (NmbElement *sink, NmbBuffer *, NmbPad *, gpointer data) {
                      NmbSample *sample = nullptr;
                      gboolean sync = TRUE;
                      g_object_get (sink, "last-sample", &sample, "sync", &sync, nullptr);
                      auto *out = static_cast<std::vector<NmbClockTime> *> (data);
                      out->push_back (sample ? NMB_BUFFER_PTS (nmb_sample_get_buffer (sample)) : NMB_CLOCK_TIME_NONE);
                      if (sample)
                        nmb_sample_unref (sample);
                    }),
                    &samples);
  EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
  ASSERT_EQ (samples.size (), 4u);
  NmbSample *last = nullptr;
  g_object_get (get ("out"), "last-sample", &last, nullptr);
  ASSERT_NE (last, nullptr);
  // After EOS the sink still holds the last of the four frames, number 3, which starts at 3 * 100
  // ms.
  EXPECT_EQ (NMB_BUFFER_PTS (nmb_sample_get_buffer (last)), 300 * NMB_MSECOND);
  // The caps are borrowed from the sample, so they are not unreffed and must not be used after it.
  NmbCaps *caps = nmb_sample_get_caps (last);
  ASSERT_NE (caps, nullptr);
  EXPECT_TRUE (nmb_structure_has_name (nmb_caps_get_structure (caps, 0), "video/x-raw"));
  nmb_sample_unref (last);
}

TEST_F (Elements, FakesinkNumBuffersEndsTheStreamAfterThatMany)
{
  build ("fakesrc num-buffers=20 ! fakesink name=out sync=false num-buffers=5");
  Seen seen;
  watch ("out", seen);
  // The sink stops after 5 of the 20 buffers, and this has to come out as a regular EOS and not as
  // an error, although the source was not finished.
  EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
  EXPECT_EQ (seen.sizes.size (), 5u);
}

TEST_F (Elements, FilesrcAnswersByteDurationAndSeeksInBytes)
{
  gchar *dir = g_dir_make_tmp ("nmb-file-XXXXXX", nullptr);
  std::string in = std::string (dir) + "/in.bin";
  std::string content;
  for (int i = 0; i < 3000; ++i)
    content += static_cast<char> (i & 0xff);
  ASSERT_TRUE (g_file_set_contents (in.c_str (), content.data (), (gssize)content.size (), nullptr));
  build (("filesrc name=src location=" + in + " blocksize=1000 ! fakesink name=out").c_str ());
  Seen seen;
  watch ("out", seen);
  ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  gint64 duration = -1;
  // Asked of the source itself, since the length in bytes is that of its file.
  EXPECT_TRUE (nmb_element_query_duration (get ("src"), NMB_FORMAT_BYTES, &duration));
  EXPECT_EQ (duration, 3000);
  NmbQuery *query = nmb_query_new_scheduling ();
  NmbPad *srcpad = nmb_element_get_static_pad (get ("src"), "src");
  ASSERT_TRUE (nmb_pad_query (srcpad, query));
  NmbSchedulingFlags flags;
  nmb_query_parse_scheduling (query, &flags, nullptr, nullptr, nullptr);
  // The flags say whether the source can seek, the modes how its pad can be driven. Push serves a
  // plain sink such as this one, pull a downstream element that picks its own ranges, which the
  // RangePuller tests do.
  EXPECT_TRUE (flags & NMB_SCHEDULING_FLAG_SEEKABLE);
  EXPECT_TRUE (nmb_query_has_scheduling_mode (query, NMB_PAD_MODE_PUSH));
  EXPECT_TRUE (nmb_query_has_scheduling_mode (query, NMB_PAD_MODE_PULL));
  nmb_query_unref (query);
  nmb_object_unref (srcpad);
  // A byte seek restarts reading at that offset.
  ASSERT_TRUE (nmb_element_seek_simple (pipeline, NMB_FORMAT_BYTES, NMB_SEEK_FLAG_FLUSH, 2500));
  EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
  std::lock_guard guard (seen.lock);
  ASSERT_FALSE (seen.data.empty ());
  // From offset 2500 only 500 bytes are left, less than the block size of 1000, so they arrive as
  // one last buffer. Only that one is compared, whatever was recorded before it.
  EXPECT_EQ (seen.data.back (), content.substr (2500));
  g_unlink (in.c_str ());
  g_rmdir (dir);
  g_free (dir);
}

TEST_F (Elements, FileElementsRefuseMissingFilesWithAResourceError)
{
  // The second line gives no location at all, and this has to end in the same code as a file that
  // does not exist.
  struct {
    const char *description;
    gint code;
  } cases[] = {
      {"filesrc location=/nonexistent/nmb-in ! fakesink", NMB_RESOURCE_ERROR_NOT_FOUND},
      {"filesrc ! fakesink", NMB_RESOURCE_ERROR_NOT_FOUND},
      {"fakesrc num-buffers=1 ! filesink location=/nonexistent/folder/nmb-out", NMB_RESOURCE_ERROR_OPEN_WRITE},
  };
  for (auto &c : cases) {
    build (c.description);
    EXPECT_EQ (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE) << c.description;
    NmbBus *bus = nmb_element_get_bus (pipeline);
    // The timeout of 0 demands that the error is on the bus by the time the failed state change
    // returns.
    NmbMessage *message = nmb_bus_timed_pop_filtered (bus, 0, NMB_MESSAGE_ERROR);
    nmb_object_unref (bus);
    ASSERT_NE (message, nullptr) << c.description;
    GError *error = nullptr;
    nmb_message_parse_error (message, &error, nullptr);
    EXPECT_TRUE (g_error_matches (error, NMB_RESOURCE_ERROR, c.code)) << c.description << ": " << error->message;
    g_error_free (error);
    nmb_message_unref (message);
    // A pipeline whose change failed also goes back to NULL before it is released, since some of
    // its elements may have left that state.
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_object_unref (pipeline);
    pipeline = nullptr;
  }
}

TEST_F (Elements, FileUriSetsTheLocationAndIsRefusedWhilePlaying)
{
  gchar *dir = g_dir_make_tmp ("nmb-file-XXXXXX", nullptr);
  // The blank makes the two forms differ: the path has \"a b.bin\" where the URI has
  // \"a%20b.bin\". The location must therefore be the decoded path, and the URI read back must be
  // escaped again.
  std::string path = std::string (dir) + "/a b.bin";
  ASSERT_TRUE (g_file_set_contents (path.c_str (), "xyz", 3, nullptr));
  gchar *uri = g_filename_to_uri (path.c_str (), nullptr, nullptr);
  build ("filesrc name=src ! fakesink name=out sync=false");
  NmbElement *src = get ("src");
  GError *error = nullptr;
  ASSERT_TRUE (nmb_uri_handler_set_uri (NMB_URI_HANDLER (src), uri, &error));
  gchar *location = nullptr;
  g_object_get (src, "location", &location, nullptr);
  EXPECT_EQ (std::string (location), path);
  g_free (location);
  gchar *back = nmb_uri_handler_get_uri (NMB_URI_HANDLER (src));
  EXPECT_STREQ (back, uri);
  g_free (back);
  EXPECT_FALSE (nmb_uri_handler_set_uri (NMB_URI_HANDLER (src), "file://not a uri", &error));
  ASSERT_NE (error, nullptr);
  // A GError pointer must be null before it is passed on again, so it is cleared between the two
  // refusals.
  g_clear_error (&error);
  ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  // This URI is well formed, so the refusal has to come from the state of the element, which the
  // BAD_STATE code confirms.
  EXPECT_FALSE (nmb_uri_handler_set_uri (NMB_URI_HANDLER (src), "file:///tmp/other", &error));
  EXPECT_TRUE (g_error_matches (error, NMB_URI_ERROR, NMB_URI_ERROR_BAD_STATE));
  g_clear_error (&error);
  g_free (uri);
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  g_unlink (path.c_str ());
  g_rmdir (dir);
  g_free (dir);
}

TEST_F (Elements, LiveSourceProducesBuffersPacedByTheClock)
{
  build ("testaudiosrc is-live=true samplesperbuffer=100 num-buffers=3 ! audio/x-raw,rate=1000,channels=1 ! "
         "fakesink name=out");
  Seen seen;
  watch ("out", seen);
  EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
  EXPECT_EQ (seen.pts, (std::vector<NmbClockTime>{0, 100 * NMB_MSECOND, 200 * NMB_MSECOND}));
  gboolean live = FALSE;
  NmbClockTime min = 0, max = 0;
  NmbQuery *query = nmb_query_new_latency ();
  NmbPad *pad = nmb_element_get_static_pad (get ("out"), "sink");
  // Asking the peer of the sink's pad gets the answer of the stream before the sink, without the
  // sink's own share.
  NmbPad *peer = nmb_pad_get_peer (pad);
  ASSERT_TRUE (nmb_pad_query (peer, query));
  nmb_query_parse_latency (query, &live, &min, &max);
  EXPECT_TRUE (live);
  // A live buffer can go out only once its last sample exists, so the source is behind by one
  // buffer: 100 samples at 1000 Hz are 100 ms.
  EXPECT_EQ (min, 100 * NMB_MSECOND);
  nmb_query_unref (query);
  nmb_object_unref (peer);
  nmb_object_unref (pad);
}

/* A bare sink pad pulling byte ranges from an element's source pad: linked and pulling from
 * construction until stop (or destruction). */
class RangePuller {
public:
  // The pad is activated only if the link succeeded, and pulling_ is true only if both steps did,
  // so a test checks pulling () before its first pull. The pad has no parent element, so its
  // floating reference is sunk here and released by the destructor.
  explicit RangePuller (NmbElement *element)
      : srcpad_ (nmb_element_get_static_pad (element, "src")), pad_ (nmb_pad_new ("puller", NMB_PAD_SINK))
  {
    nmb_object_ref_sink (pad_);
    pulling_ = nmb_pad_link (srcpad_, pad_) == NMB_PAD_LINK_OK && nmb_pad_activate_mode (pad_, NMB_PAD_MODE_PULL, TRUE);
  }
  // The pads are stopped and unlinked first, because both must still be alive for that. After an
  // explicit stop this step does nothing.
  ~RangePuller ()
  {
    stop ();
    nmb_object_unref (pad_);
    nmb_object_unref (srcpad_);
  }
  // A copy would hold the same two references without counting them, and the second destructor
  // would release them again.
  RangePuller (const RangePuller &) = delete;
  RangePuller &operator= (const RangePuller &) = delete;

  bool pulling () const { return pulling_; }
  NmbPad *srcpad () const { return srcpad_; }
  // On NMB_FLOW_OK the caller owns the buffer and must unref it. Offset and size are in bytes, and
  // the buffer may be shorter than size at the end of the data.
  NmbFlowReturn pull (guint64 offset, guint size, NmbBuffer **buffer)
  {
    return nmb_pad_pull_range (pad_, offset, size, buffer);
  }
  /* FALSE when the pad would not leave pull mode. */
  bool stop ()
  {
    // Makes a second call harmless: with nothing active it answers true.
    if (!pulling_)
      return true;
    pulling_ = false;
    // Done while the pads are still linked, because the mode reaches across the link: activating
    // this pad is what put the source pad into pull mode, and it has to leave it the same way.
    const bool stopped = nmb_pad_activate_mode (pad_, NMB_PAD_MODE_PULL, FALSE);
    nmb_pad_unlink (srcpad_, pad_);
    return stopped;
  }

private:
  NmbPad *srcpad_;
  NmbPad *pad_;
  bool pulling_ = false;
};

// Copies the whole content and leaves the buffer with the caller, so the result can be compared
// after the buffer is released.
std::string bytes_of (NmbBuffer *buffer)
{
  std::string bytes (nmb_buffer_get_size (buffer), '\0');
  nmb_buffer_extract (buffer, 0, bytes.data (), bytes.size ());
  return bytes;
}

// A parser downstream may pull any byte range: filesrc serves it from its file, shortens a read
// across the end and answers EOS past it.
TEST_F (Elements, FilesrcServesByteRangesInPullMode)
{
  gchar *dir = g_dir_make_tmp ("nmb-file-XXXXXX", nullptr);
  std::string in = std::string (dir) + "/in.bin";
  std::string content;
  for (int i = 0; i < 3000; ++i)
    content += static_cast<char> ((i * 31) & 0xff);
  ASSERT_TRUE (g_file_set_contents (in.c_str (), content.data (), (gssize)content.size (), nullptr));
  build (("filesrc name=src location=" + in).c_str ());
  // The launch line names a single element, so what was built is that element itself and its pad
  // can be taken directly. It goes no further than READY, and the puller activates the pads.
  ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_READY), NMB_STATE_CHANGE_FAILURE);
  RangePuller puller (pipeline);
  ASSERT_TRUE (puller.pulling ());
  EXPECT_EQ (nmb_pad_get_mode (puller.srcpad ()), NMB_PAD_MODE_PULL);

  // The third read asks for 500 bytes at 2900 of 3000 and gets the 100 that are left. A read that
  // starts exactly at 3000 has nothing to return and is EOS, not an empty buffer.
  struct {
    guint64 offset;
    guint size;
    NmbFlowReturn ret;
    std::string bytes;
  } cases[] = {
      {1000, 500, NMB_FLOW_OK, content.substr (1000, 500)},
      {0, 10, NMB_FLOW_OK, content.substr (0, 10)},    // backwards is fine
      {2900, 500, NMB_FLOW_OK, content.substr (2900)}, // shortened at the end
      {3000, 10, NMB_FLOW_EOS, ""},
      {1u << 30, 10, NMB_FLOW_EOS, ""},
  };
  for (auto &c : cases) {
    NmbBuffer *buffer = nullptr;
    ASSERT_EQ (puller.pull (c.offset, c.size, &buffer), c.ret) << c.offset;
    if (c.ret != NMB_FLOW_OK)
      continue;
    ASSERT_NE (buffer, nullptr);
    EXPECT_EQ (bytes_of (buffer), c.bytes) << c.offset;
    // The offset stamped on the buffer is the one asked for, also when the read came out shorter.
    EXPECT_EQ (NMB_BUFFER_OFFSET (buffer), c.offset);
    nmb_buffer_unref (buffer);
  }
  EXPECT_TRUE (puller.stop ());
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  g_unlink (in.c_str ());
  g_rmdir (dir);
  g_free (dir);
}

// Reads of picture size go into memory that comes back for later reads: a read into reused
// memory holds only its own bytes, whatever was read there before and however long, while the
// buffers of earlier reads are still held; and a buffer may outlive the element that read it.
TEST_F (Elements, FilesrcLargeReadsIntoReusedMemoryKeepTheirOwnBytes)
{
  gchar *dir = g_dir_make_tmp ("nmb-file-XXXXXX", nullptr);
  std::string in = std::string (dir) + "/in.bin";
  std::string content (5 * 1024 * 1024 + 4321, '\0');
  // The first term repeats every 256 bytes, and the second read starts at 3110400 = 12150 * 256,
  // so on its own it would give both reads the same bytes. The second term adds one every 4093
  // bytes, which makes the byte at 3110400 247 where the one at 0 is 0.
  for (gsize i = 0; i < content.size (); ++i)
    content[i] = static_cast<char> ((i * 131 + i / 4093) & 0xff);
  ASSERT_TRUE (g_file_set_contents (in.c_str (), content.data (), (gssize)content.size (), nullptr));
  build (("filesrc name=src location=" + in).c_str ());
  ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_READY), NMB_STATE_CHANGE_FAILURE);

  const guint picture = 1920 * 1080 * 3 / 2;
  struct {
    guint64 offset;
    guint size;
    bool keep; // held until the end, so that the next reads need other memory
  } cases[] = {
      {0, picture, true},
      {picture, picture, false},
      {7, picture, false},              // into the memory the read before used
      {3 * 1024 * 1024, picture, true}, // shortened at the end of the file
      {picture / 2, picture + 1, false},
      {100, 5 * 1024 * 1024, false}, // memory of another size, shortened too
  };
  std::vector<NmbBuffer *> kept;
  {
    // The inner block ends the puller, and with it pull mode and the link, before the element is
    // stopped and released below.
    RangePuller puller (pipeline);
    ASSERT_TRUE (puller.pulling ());
    for (auto &c : cases) {
      SCOPED_TRACE (c.offset);
      NmbBuffer *buffer = nullptr;
      ASSERT_EQ (puller.pull (c.offset, c.size, &buffer), NMB_FLOW_OK);
      // substr stops at the end of the content just as the read must: the second case asks for
      // 3110400 bytes at 3110400, but only 5247201 - 3110400 = 2136801 are there. Comparing inside
      // EXPECT_TRUE keeps a failure from printing megabytes.
      EXPECT_TRUE (bytes_of (buffer) == content.substr (c.offset, c.size));
      if (c.keep)
        kept.push_back (buffer);
      else
        nmb_buffer_unref (buffer);
    }
  }
  // The element is released while two of its buffers are still held. The pointer is cleared so
  // that TearDown leaves it alone.
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  nmb_object_unref (pipeline);
  pipeline = nullptr;

  // The element is gone; what it read is not.
  ASSERT_EQ (kept.size (), 2u);
  for (NmbBuffer *buffer : kept) {
    // Offset and size are taken from the buffer itself, which also suits the one that was
    // shortened at the end of the file.
    const gsize offset = NMB_BUFFER_OFFSET (buffer);
    EXPECT_TRUE (bytes_of (buffer) == content.substr (offset, nmb_buffer_get_size (buffer))) << offset;
    nmb_buffer_unref (buffer);
  }
  g_unlink (in.c_str ());
  g_rmdir (dir);
  g_free (dir);
}

// "fakesink" takes buffers as they come; the look-alikes of real outputs keep time. Inspection
// shows the default an instance starts with, and a launch line can turn it either way.
TEST_F (Elements, SinksStartWithTheirClassesClockSync)
{
  struct Case {
    const char *factory;
    gboolean sync;
  } cases[] = {{"fakesink", FALSE}, {"fakevideosink", TRUE}, {"autovideosink", TRUE}, {"autoaudiosink", TRUE}};
  for (const Case &c : cases) {
    SCOPED_TRACE (c.factory);
    NmbElement *sink = nmb_element_factory_make (c.factory, nullptr);
    ASSERT_NE (sink, nullptr);
    nmb_object_ref_sink (sink);
    // The default must agree in two places: in a new instance and in the description of the
    // property that inspection reads.
    EXPECT_EQ (nmb_base_sink_get_sync (NMB_BASE_SINK (sink)), c.sync);
    GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (sink), "sync");
    ASSERT_NE (pspec, nullptr);
    EXPECT_EQ (G_PARAM_SPEC_BOOLEAN (pspec)->default_value, c.sync);
    nmb_object_unref (sink);
    // The line sets the opposite of the default, so a setting that was ignored cannot pass.
    std::string line = std::string (c.factory) + (c.sync ? " sync=false" : " sync=true");
    GError *error = nullptr;
    sink = nmb_parse_launch (line.c_str (), &error);
    ASSERT_NE (sink, nullptr) << (error ? error->message : "");
    nmb_object_ref_sink (sink);
    // Starts out as the default, so the check below also fails if the getter leaves it unchanged.
    gboolean sync = c.sync;
    g_object_get (sink, "sync", &sync, nullptr);
    EXPECT_EQ (sync, !c.sync);
    nmb_object_unref (sink);
  }
}

// "num-buffers" is the stream's length: after a seek the source still ends where its duration
// says, whatever it produced before.
TEST_F (Elements, TestVideoSrcEndsAtItsDurationAfterASeek)
{
  // Ten frames at 10/1 make a stream of one second. A seek to 700 ms leaves the frames at 700, 800
  // and 900 ms, a seek to 0 gives all ten again, and one to 2 s lies past the end and must give
  // EOS without a frame.
  struct Case {
    NmbClockTime target;
    std::vector<NmbClockTime> pts; // after the seek
  } cases[] = {
      {700 * NMB_MSECOND, {700 * NMB_MSECOND, 800 * NMB_MSECOND, 900 * NMB_MSECOND}},
      {0,
       {0, 100 * NMB_MSECOND, 200 * NMB_MSECOND, 300 * NMB_MSECOND, 400 * NMB_MSECOND, 500 * NMB_MSECOND,
        600 * NMB_MSECOND, 700 * NMB_MSECOND, 800 * NMB_MSECOND, 900 * NMB_MSECOND}},
      {2 * NMB_SECOND, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.target);
    build ("testvideosrc num-buffers=10 ! video/x-raw,format=GRAY8,width=4,height=4,framerate=10/1 ! "
           "fakesink name=out");
    /* Some frames go out before the seek, from the start. */
    ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
    ASSERT_EQ (nmb_element_get_state (pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
    gint64 duration = -1;
    EXPECT_TRUE (nmb_element_query_duration (pipeline, NMB_FORMAT_TIME, &duration));
    EXPECT_EQ (duration, (gint64)NMB_SECOND);
    // Watched after the preroll but before the seek. The frame waiting in the sink is flushed
    // without being rendered, so it does not appear in the list.
    Seen seen;
    watch ("out", seen);
    ASSERT_TRUE (nmb_element_seek_simple (pipeline, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, (gint64)c.target));
    EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
    {
      std::lock_guard guard (seen.lock);
      EXPECT_EQ (seen.pts, c.pts);
    }
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_object_unref (pipeline);
    pipeline = nullptr;
  }
}

// Raw audio of more than two channels says where each one goes; mono and stereo need not.
TEST_F (Elements, TestAudioSrcPositionsEveryChannelCount)
{
  for (gint channels = 1; channels <= 8; ++channels) {
    SCOPED_TRACE (channels);
    std::string line =
        "testaudiosrc num-buffers=1 ! audio/x-raw,channels=" + std::to_string (channels) + " ! fakesink name=out";
    build (line.c_str ());
    EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
    NmbPad *pad = nmb_element_get_static_pad (get ("out"), "sink");
    nmb::CapsRef caps (nmb_pad_get_current_caps (pad));
    nmb_object_unref (pad);
    ASSERT_TRUE (caps);
    const NmbStructure *s = nmb_caps_get_structure (caps.get (), 0);
    const GValue *mask = nmb_structure_get_value (s, "channel-mask");
    if (channels <= 2) {
      // For one and two channels the field must be absent altogether, not present with a value of
      // 0.
      EXPECT_EQ (mask, nullptr);
    } else {
      ASSERT_NE (mask, nullptr);
      ASSERT_TRUE (NMB_VALUE_HOLDS_BITMASK (mask));
      // One distinct position for each channel, front left and right among them.
      guint64 bits = nmb_value_get_bitmask (mask);
      // Counting the set bits checks that there are as many positions as channels: two channels
      // sharing a position would leave the count one short.
      EXPECT_EQ (__builtin_popcountll (bits), channels);
      EXPECT_EQ (bits & 3u, 3u);
    }
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
    nmb_object_unref (pipeline);
    pipeline = nullptr;
  }
  // A layout downstream asks for is kept.
  build ("testaudiosrc num-buffers=1 ! audio/x-raw,channels=4,channel-mask=(bitmask)0x0f ! fakesink name=out");
  EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS);
  NmbPad *pad = nmb_element_get_static_pad (get ("out"), "sink");
  nmb::CapsRef caps (nmb_pad_get_current_caps (pad));
  nmb_object_unref (pad);
  ASSERT_TRUE (caps);
  // 0x0f has four bits set, one for each of the four channels, so the mask is valid as requested
  // and must come back unchanged, not replaced by a default layout.
  EXPECT_EQ (nmb_value_get_bitmask (nmb_structure_get_value (nmb_caps_get_structure (caps.get (), 0), "channel-mask")),
             0x0fu);
}

} // namespace
