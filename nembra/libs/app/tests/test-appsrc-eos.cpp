// An EOS sent to a pipeline whose source is an appsrc: sent by the streaming thread, never by the
// caller, so it neither races the stream nor blocks in a prerolling sink.
#include <nmb/app/appsink.h>
#include <nmb/app/appsrc.h>
#include <nmb/nmb.h>

#include <gtest/gtest.h>

namespace {

struct Case {
  const char *name;
  NmbState state; /* where the pipeline is when the EOS is sent */
  int buffers;    /* pushed and pulled before it */
};

class AppSrcEos : public ::testing::TestWithParam<Case> {};

TEST_P (AppSrcEos, PipelineEosIsAnsweredAndReachesTheBus)
{
  const Case &c = GetParam ();
  nmb_init (nullptr, nullptr);
  NmbElement *pipeline = NMB_ELEMENT (g_object_ref_sink (nmb_pipeline_new (nullptr)));
  auto *src = NMB_APP_SRC (g_object_new (NMB_TYPE_APP_SRC, "format", NMB_FORMAT_TIME, nullptr));
  auto *sink = NMB_APP_SINK (g_object_new (NMB_TYPE_APP_SINK, "sync", FALSE, nullptr));
  NmbCaps *caps = nmb_caps_from_string ("application/x-test");
  nmb_app_src_set_caps (src, caps);
  nmb_caps_unref (caps);
  nmb_bin_add_many (NMB_BIN (pipeline), NMB_ELEMENT (src), NMB_ELEMENT (sink), nullptr);
  ASSERT_TRUE (nmb_element_link (NMB_ELEMENT (src), NMB_ELEMENT (sink)));
  NmbBus *bus = nmb_element_get_bus (pipeline);

  /* Without data a change to PAUSED stays ASYNC: the source waits in create. */
  EXPECT_EQ (nmb_element_set_state (pipeline, c.state), NMB_STATE_CHANGE_ASYNC);
  for (int i = 0; i < c.buffers; i++) {
    NmbBuffer *b = nmb_buffer_new_allocate (nullptr, 4, nullptr);
    NMB_BUFFER_PTS (b) = i * NMB_MSECOND;
    ASSERT_EQ (nmb_app_src_push_buffer (src, b), NMB_FLOW_OK);
    NmbSample *sample = nmb_app_sink_try_pull_sample (sink, 5 * NMB_SECOND);
    ASSERT_NE (sample, nullptr) << "buffer " << i;
    nmb_sample_unref (sample);
  }

  EXPECT_TRUE (nmb_element_send_event (pipeline, nmb_event_new_eos ()));
  /* The EOS prerolls the sink: the state change completes. */
  NmbState state = NMB_STATE_VOID_PENDING;
  EXPECT_EQ (nmb_element_get_state (pipeline, &state, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (state, c.state);
  /* The end is announced once playing. */
  if (c.state != NMB_STATE_PLAYING)
    nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  NmbMessage *msg =
      nmb_bus_timed_pop_filtered (bus, 5 * NMB_SECOND, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
  ASSERT_NE (msg, nullptr) << "no EOS within 5 s";
  EXPECT_EQ (NMB_MESSAGE_TYPE (msg), NMB_MESSAGE_EOS);
  nmb_message_unref (msg);
  EXPECT_TRUE (nmb_app_sink_is_eos (sink));

  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  nmb_object_unref (bus);
  g_object_unref (pipeline);
}

INSTANTIATE_TEST_SUITE_P (States, AppSrcEos,
                          ::testing::Values (Case{"paused_without_data", NMB_STATE_PAUSED, 0},
                                             Case{"playing_without_data", NMB_STATE_PLAYING, 0},
                                             Case{"playing_after_data", NMB_STATE_PLAYING, 3}),
                          [] (const ::testing::TestParamInfo<Case> &info) { return std::string (info.param.name); });

} // namespace
