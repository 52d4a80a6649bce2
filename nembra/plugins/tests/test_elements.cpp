// The stand-in elements in real pipelines: what reaches the sinks, in which thread, with which
// time stamps, and what goes on the bus.
#include <gtest/gtest.h>

#include <nmb/bin.h>
#include <nmb/buffer.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/parse-launch.h>
#include <nmb/pipeline.h>
#include <nmb/structure.h>

#include <glib/gstdio.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Plays short pipelines built from launch lines and checks the sizes, time stamps, bytes and
// threads of the buffers at the sinks, and the messages, states and events around them. A test
// calls build(), then watch() before anything plays so that no buffer is missed, then
// play_to_end(). Meanwhile on_handoff() fills a Seen from the streaming thread, under its lock.
// The tests look at the Seen once the final message is in, and TearDown() stops and releases the
// pipeline.
struct Seen {
  std::mutex lock;
  std::vector<NmbClockTime> pts;
  std::vector<gsize> sizes;
  std::vector<bool> discont;
  std::vector<std::string> data;
  std::vector<GThread *> threads;
};

// Adds one entry to every vector for each buffer, so the same index in all of them means the same
// buffer.
void on_handoff(NmbElement *, NmbBuffer *buffer, NmbPad *, gpointer user_data) {
  auto *seen = static_cast<Seen *>(user_data);
  std::lock_guard guard(seen->lock);
  seen->pts.push_back(NMB_BUFFER_PTS(buffer));
  gsize size = nmb_buffer_get_size(buffer);
  seen->sizes.push_back(size);
  seen->discont.push_back(NMB_BUFFER_FLAG_IS_SET(buffer, NMB_BUFFER_FLAG_DISCONT));
  // Sized first, because nmb_buffer_extract writes into memory that must already be there.
  std::string bytes(size, '\0');
  nmb_buffer_extract(buffer, 0, bytes.data(), size);
  seen->data.push_back(std::move(bytes));
  // Kept only to be compared: it tells whether two elements were run by the same thread.
  seen->threads.push_back(g_thread_self());
}

class Elements : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nmb_init(nullptr, nullptr); }

  void TearDown() override {
    if (pipeline) {
      nmb_element_set_state(pipeline, NMB_STATE_NULL);
      nmb_object_unref(pipeline);
    }
  }

  void build(const char *description) {
    GError *error = nullptr;
    pipeline = nmb_parse_launch(description, &error);
    ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
    // A pipeline can come with a recoverable error, so a non-null result does not yet prove that
    // the whole line was understood.
    ASSERT_EQ(error, nullptr) << error->message;
    nmb_object_ref_sink(pipeline);
  }

  NmbElement *get(const char *name) {
    NmbElement *e = nmb_bin_get_by_name(NMB_BIN(pipeline), name);
    if (e)
      nmb_object_unref(e);  // the pipeline keeps it alive
    return e;
  }

  // The handler keeps a pointer to seen, so seen has to live for as long as buffers may arrive.
  void watch(const char *sink_name, Seen &seen) {
    NmbElement *sink = get(sink_name);
    ASSERT_NE(sink, nullptr);
    g_object_set(sink, "signal-handoffs", TRUE, nullptr);
    g_signal_connect(sink, "handoff", G_CALLBACK(on_handoff), &seen);
  }

  // Plays to EOS or ERROR (bounded wait); answers the final message's type.
  NmbMessageType play_to_end(NmbMessage **out = nullptr) {
    EXPECT_NE(nmb_element_set_state(pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
    NmbBus *bus = nmb_element_get_bus(pipeline);
    NmbMessage *message = nmb_bus_timed_pop_filtered(bus, 10 * NMB_SECOND,
                                                     (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
    nmb_object_unref(bus);
    // On a timeout the answer is a type that no test expects, and *out is left as it was.
    if (!message)
      return NMB_MESSAGE_UNKNOWN;
    NmbMessageType type = NMB_MESSAGE_TYPE(message);
    // With out given, the message passes to the caller, who has to unref it; otherwise it is
    // dropped here, after its type has been read.
    if (out)
      *out = message;
    else
      nmb_message_unref(message);
    return type;
  }

  NmbElement *pipeline = nullptr;
};

TEST_F(Elements, FakesrcBuffersAllReachTheSinkThenEos) {
  build("fakesrc num-buffers=7 sizemax=16 ! identity ! fakesink name=out sync=false");
  Seen seen;
  watch("out", seen);
  EXPECT_EQ(play_to_end(), NMB_MESSAGE_EOS);
  EXPECT_EQ(seen.sizes, std::vector<gsize>(7, 16));
  // Guards the index in the next line, which would be out of range if no buffer had come.
  ASSERT_FALSE(seen.discont.empty());
  EXPECT_TRUE(seen.discont[0]);
}

TEST_F(Elements, IdentityErrorAfterPostsAnErrorAndStops) {
  build("fakesrc num-buffers=10 ! identity name=id error-after=3 ! fakesink name=out sync=false");
  Seen seen;
  watch("out", seen);
  NmbMessage *message = nullptr;
  ASSERT_EQ(play_to_end(&message), NMB_MESSAGE_ERROR);
  GError *error = nullptr;
  nmb_message_parse_error(message, &error, nullptr);
  // The error must name identity as its source, not the pipeline that passed it on.
  EXPECT_EQ(NMB_MESSAGE_SRC(message), NMB_OBJECT(get("id")));
  EXPECT_TRUE(g_error_matches(error, NMB_CORE_ERROR, NMB_CORE_ERROR_FAILED));
  EXPECT_STREQ(error->message, "Failed after iterations as requested.");
  g_error_free(error);
  nmb_message_unref(message);
  // The first three buffers get through, so the error falls on the fourth.
  EXPECT_EQ(seen.sizes.size(), 3u);
}

TEST_F(Elements, TestVideoSrcFollowsTheCapsAndTimestampsByFrameRate) {
  build("testvideosrc num-buffers=3 ! video/x-raw,format=RGB,width=7,height=4,framerate=10/1 ! "
        "fakesink name=out sync=false");
  Seen seen;
  watch("out", seen);
  EXPECT_EQ(play_to_end(), NMB_MESSAGE_EOS);
  // RGB rows are padded to 4 bytes: 7 * 3 = 21 -> 24.
  EXPECT_EQ(seen.sizes, std::vector<gsize>(3, 24 * 4));
  // At 10 frames per second a frame lasts 100 ms, so frame n starts at n times 100 ms.
  EXPECT_EQ(seen.pts, (std::vector<NmbClockTime>{0, 100 * NMB_MSECOND, 200 * NMB_MSECOND}));
  // play_to_end() has not set the pipeline to NULL, so the caps agreed on can still be read from
  // the pad.
  NmbElement *out = get("out");
  NmbPad *pad = nmb_element_get_static_pad(out, "sink");
  NmbCaps *caps = nmb_pad_get_current_caps(pad);
  ASSERT_NE(caps, nullptr);
  gchar *text = nmb_caps_to_string(caps);
  EXPECT_STREQ(text, "video/x-raw, format=(string)RGB, width=(int)7, height=(int)4, framerate=(fraction)10/1");
  g_free(text);
  nmb_caps_unref(caps);
  nmb_object_unref(pad);
}

TEST_F(Elements, TestVideoSrcGivesTheSameBytesForTheSameFrame) {
  std::vector<std::string> runs[2];
  for (auto &run : runs) {
    build("testvideosrc pattern=snow num-buffers=2 ! video/x-raw,format=GRAY8,width=8,height=2 ! fakesink name=out sync=false");
    Seen seen;
    watch("out", seen);
    EXPECT_EQ(play_to_end(), NMB_MESSAGE_EOS);
    run = seen.data;
    // Released by hand, since the next build() overwrites the pointer. Setting it to null keeps
    // TearDown() from releasing the second pipeline twice.
    nmb_element_set_state(pipeline, NMB_STATE_NULL);
    nmb_object_unref(pipeline);
    pipeline = nullptr;
  }
  // Makes sure that both frames exist before they are indexed below.
  ASSERT_EQ(runs[0].size(), 2u);
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_NE(runs[0][0], runs[0][1]);  // snow changes from frame to frame
}

TEST_F(Elements, TestAudioSrcSizesAndTimestampsFollowRateAndSamplesPerBuffer) {
  build("testaudiosrc samplesperbuffer=100 num-buffers=3 ! audio/x-raw,format=S16LE,rate=1000,channels=1 ! "
        "fakesink name=out sync=false");
  Seen seen;
  watch("out", seen);
  EXPECT_EQ(play_to_end(), NMB_MESSAGE_EOS);
  // 100 samples of 2 bytes in one channel make 200 bytes.
  EXPECT_EQ(seen.sizes, std::vector<gsize>(3, 200));
  // 100 samples at 1000 per second last 100 ms, which is the step between buffers.
  EXPECT_EQ(seen.pts, (std::vector<NmbClockTime>{0, 100 * NMB_MSECOND, 200 * NMB_MSECOND}));
}

TEST_F(Elements, QueueHandsBuffersToItsOwnThreadInOrder) {
  build("testaudiosrc samplesperbuffer=10 num-buffers=50 ! audio/x-raw,rate=1000,channels=1 ! identity name=id ! "
        "queue max-size-buffers=3 ! fakesink name=out sync=false");
  Seen upstream, downstream;
  // identity emits its handoff without a pad argument, unlike fakesink, so on_handoff() cannot be
  // connected directly. The lambda has the right signature and passes null for the arguments that
  // on_handoff() ignores.
  g_signal_connect(get("id"), "handoff", G_CALLBACK(+[](NmbElement *, NmbBuffer *b, gpointer d) {
                     on_handoff(nullptr, b, nullptr, d);
                   }), &upstream);
  watch("out", downstream);
  EXPECT_EQ(play_to_end(), NMB_MESSAGE_EOS);
  // All 50 must arrive although the queue holds 3 at most: when full it has to make upstream wait,
  // not drop buffers.
  ASSERT_EQ(downstream.pts.size(), 50u);
  EXPECT_EQ(downstream.pts, upstream.pts);
  ASSERT_FALSE(upstream.threads.empty());
  // identity runs in the source's thread and the sink in the queue's, so the first entries must
  // differ.
  EXPECT_NE(downstream.threads[0], upstream.threads[0]);
}

TEST_F(Elements, TeeGivesEveryBranchEveryBuffer) {
  // A queue in each branch gives each sink a thread of its own, so one sink that blocks does not
  // hold up the other.
  build("fakesrc num-buffers=5 ! tee name=t ! queue ! fakesink name=a sync=false  t. ! queue ! fakesink name=b sync=false");
  Seen a, b;
  watch("a", a);
  watch("b", b);
  // Both counts are read after this single EOS, so the test also relies on the pipeline posting it
  // only when both sinks are done.
  EXPECT_EQ(play_to_end(), NMB_MESSAGE_EOS);
  EXPECT_EQ(a.sizes.size(), 5u);
  EXPECT_EQ(b.sizes.size(), 5u);
}

TEST_F(Elements, FileSrcToFileSinkCopiesTheBytes) {
  gchar *dir = g_dir_make_tmp("nmb-file-XXXXXX", nullptr);
  std::string in = std::string(dir) + "/in.bin", out = std::string(dir) + "/out.bin";
  std::string content;
  // The low byte runs through all 256 values before it repeats (0, 239, 222, ...). As 1000 is no
  // multiple of 256, the ten blocks that filesrc reads all differ, and a lost or swapped block
  // would show.
  for (int i = 0; i < 10000; ++i)
    content += static_cast<char>((i * 7919) & 0xff);
  ASSERT_TRUE(g_file_set_contents(in.c_str(), content.data(), (gssize)content.size(), nullptr));
  build(("filesrc location=" + in + " blocksize=1000 ! filesink location=" + out).c_str());
  EXPECT_EQ(play_to_end(), NMB_MESSAGE_EOS);
  // Stops the sink before the copy is read, so that it has finished with the file.
  nmb_element_set_state(pipeline, NMB_STATE_NULL);
  gchar *copy = nullptr;
  gsize length = 0;
  ASSERT_TRUE(g_file_get_contents(out.c_str(), &copy, &length, nullptr));
  // Built with the length because the content holds zero bytes, the very first among them.
  EXPECT_EQ(std::string(copy, length), content);
  g_free(copy);
  // The files go first, since g_rmdir removes only an empty folder.
  g_unlink(in.c_str());
  g_unlink(out.c_str());
  g_rmdir(dir);
  g_free(dir);
}

TEST_F(Elements, RefusedCapsEndInAFlowErrorWithDetails) {
  // Set as a property of a capsfilter, the wrong caps do not stop the line from being built; the
  // refusal comes only when data is about to flow.
  build("testvideosrc num-buffers=3 ! capsfilter caps=audio/x-raw ! fakesink sync=false");
  NmbMessage *message = nullptr;
  ASSERT_EQ(play_to_end(&message), NMB_MESSAGE_ERROR);
  GError *error = nullptr;
  const NmbStructure *details = nullptr;
  nmb_message_parse_error(message, &error, nullptr);
  // details belongs to the message and is not freed here, so it must be read before the message is
  // dropped.
  nmb_message_parse_error_details(message, &details);
  EXPECT_TRUE(g_error_matches(error, NMB_STREAM_ERROR, NMB_STREAM_ERROR_FAILED));
  ASSERT_NE(details, nullptr);
  gint flow = 0;
  EXPECT_TRUE(nmb_structure_get_int(details, "flow-return", &flow));
  EXPECT_EQ(flow, NMB_FLOW_NOT_NEGOTIATED);
  g_error_free(error);
  nmb_message_unref(message);
}

TEST_F(Elements, LiveSourceAnswersNoPreroll) {
  build("testvideosrc is-live=true ! fakesink");
  // A live source gives no data in PAUSED, so the sink cannot preroll, and the state change says
  // so instead of leaving the caller waiting.
  EXPECT_EQ(nmb_element_set_state(pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_NO_PREROLL);
}

TEST_F(Elements, SinkPrerollsAsynchronouslyInPaused) {
  build("testvideosrc ! fakesink name=out");
  // The change is not finished when the call returns, as the sink still waits for its first
  // buffer; the state query below waits for that.
  EXPECT_EQ(nmb_element_set_state(pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_ASYNC);
  NmbState state = NMB_STATE_VOID_PENDING;
  EXPECT_EQ(nmb_element_get_state(pipeline, &state, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(state, NMB_STATE_PAUSED);
}

TEST_F(Elements, FlushingAccurateSeekInPausedGivesASegmentAtTheSeekPosition) {
  build("testvideosrc ! video/x-raw,framerate=10/1,width=4,height=4 ! fakesink name=out");
  ASSERT_NE(nmb_element_set_state(pipeline, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  // The first preroll has to be over before the seek, or the later wait could not be told apart
  // from this one.
  ASSERT_EQ(nmb_element_get_state(pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  NmbEvent *seek = nmb_event_new_seek(1.0, NMB_FORMAT_TIME, (NmbSeekFlags)(NMB_SEEK_FLAG_FLUSH | NMB_SEEK_FLAG_ACCURATE),
                                      NMB_SEEK_TYPE_SET, 1 * NMB_SECOND, NMB_SEEK_TYPE_NONE, -1);
  // Read before sending, because nmb_element_send_event takes the event over.
  guint32 seqnum = nmb_event_get_seqnum(seek);
  ASSERT_TRUE(nmb_element_send_event(pipeline, seek));
  // The flush throws away the prerolled frame, so this waits until the sink has one from the new
  // position.
  ASSERT_EQ(nmb_element_get_state(pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  NmbPad *pad = nmb_element_get_static_pad(get("out"), "sink");
  // The segment is sticky, so the pad still holds the last one it received, which must be the one
  // the seek caused.
  NmbEvent *segment_event = nmb_pad_get_sticky_event(pad, NMB_EVENT_SEGMENT, 0);
  ASSERT_NE(segment_event, nullptr);
  const NmbSegment *segment = nullptr;
  nmb_event_parse_segment(segment_event, &segment);
  EXPECT_EQ(segment->time, 1 * NMB_SECOND);
  EXPECT_EQ(segment->start, 1 * NMB_SECOND);
  // The segment carries the seek's number, which ties it to this seek and not to the start of the
  // stream.
  EXPECT_EQ(nmb_event_get_seqnum(segment_event), seqnum);
  nmb_event_unref(segment_event);
  nmb_object_unref(pad);
  gint64 position = -1;
  EXPECT_TRUE(nmb_element_query_position(pipeline, NMB_FORMAT_TIME, &position));
  // At 10 frames per second a frame starts at exactly 1 s (number 10, counted from 0), so the
  // position needs no tolerance.
  EXPECT_EQ(position, (gint64)NMB_SECOND);
}

}  // namespace
