// "vvdec" in a running pipeline: access units pushed by an application source, pictures pulled
// from an application sink, with the pipeline's own threads in between.
#include <gtest/gtest.h>

#include <map>

#include <nmb/app/appelements.h>
#include <nmb/app/appsink.h>
#include <nmb/app/appsrc.h>

#include "accessunits.h"
#include "decoderharness.h"
#include "reference.h"

namespace vvdectest {
namespace {

// Runs each listed stream through an appsrc, vvdec and appsink pipeline and compares the result
// with vvdecapp_output for the same file. The test pushes all access units and the end of stream
// before it pulls the first picture, so decoded pictures wait inside the pipeline meanwhile. It
// pulls until the sink returns null, and the bus message then tells a clean end from an error.
// Count, timestamps and bytes are checked after that.
struct PipelineCase {
  const char *file;
  int width, height; /* of the first pictures */
};

class AppPipeline : public ::testing::TestWithParam<PipelineCase> {};

TEST_P (AppPipeline, PicturesAreVvdecappsInPresentationOrder)
{
  const PipelineCase &c = GetParam ();
  init ();
  // A function-local static, so the elements are registered once although the body runs once per
  // case.
  static bool registered = nmb_app_register_elements (nullptr);
  ASSERT_TRUE (registered);
  const std::string path = stream_path (c.file);
  const std::vector<AccessUnit> units = split_access_units (read_file (path));
  // Turns the output order round: order[k] is the unit shown at position k, place[i] the position
  // at which unit i is shown. With order {0, 2, 1}, place[1] is 2, so unit 1 gets a PTS of 2 *
  // kFrameDuration.
  std::map<uint64_t, size_t> place;
  std::vector<uint64_t> order = output_order (units);
  for (size_t k = 0; k < order.size (); k++)
    place[order[k]] = k;

  GError *error = nullptr;
  NmbElement *pipeline =
      nmb_parse_launch ("appsrc name=src format=time ! vvdec ! appsink name=sink sync=false", &error);
  ASSERT_NE (pipeline, nullptr) << (error ? error->message : "");
  NmbElement *src = nmb_bin_get_by_name (NMB_BIN (pipeline), "src");
  NmbElement *sink = nmb_bin_get_by_name (NMB_BIN (pipeline), "sink");
  gchar *caps = g_strdup_printf ("video/x-h266, stream-format=(string)byte-stream, alignment=(string)au, "
                                 "width=(int)%d, height=(int)%d, framerate=(fraction)25/1",
                                 c.width, c.height);
  nmb::CapsRef src_caps (nmb_caps_from_string (caps));
  g_free (caps);
  nmb_app_src_set_caps (NMB_APP_SRC (src), src_caps.get ());
  // The change may still be under way on return, so just an outright failure is ruled out here.
  ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);

  for (size_t i = 0; i < units.size (); i++) {
    NmbBuffer *buffer = nmb_buffer_new_memdup (units[i].bytes.data (), units[i].bytes.size ());
    NMB_BUFFER_PTS (buffer) = place.at (i) * kFrameDuration;
    NMB_BUFFER_DTS (buffer) = i * kFrameDuration;
    NMB_BUFFER_DURATION (buffer) = kFrameDuration;
    if (!units[i].random_access)
      NMB_BUFFER_FLAG_SET (buffer, NMB_BUFFER_FLAG_DELTA_UNIT);
    ASSERT_EQ (nmb_app_src_push_buffer (NMB_APP_SRC (src), buffer), NMB_FLOW_OK);
  }
  ASSERT_EQ (nmb_app_src_end_of_stream (NMB_APP_SRC (src)), NMB_FLOW_OK);

  std::vector<Picture> pictures;
  while (NmbSample *sample = nmb_app_sink_pull_sample (NMB_APP_SINK (sink))) {
    NmbVideoInfo info;
    EXPECT_TRUE (nmb_video_info_from_caps (&info, nmb_sample_get_caps (sample)));
    NmbBuffer *buffer = nmb_sample_get_buffer (sample);
    // A reference of its own keeps the buffer alive past the unref of the sample below.
    pictures.push_back ({nmb::BufferRef::ref (buffer), info, {}});
    nmb_sample_unref (sample);
  }
  NmbBus *bus = nmb_element_get_bus (pipeline);
  // Waiting for both types lets an error end the wait at once instead of running out the ten
  // seconds.
  NmbMessage *end =
      nmb_bus_timed_pop_filtered (bus, 10 * NMB_SECOND, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
  ASSERT_NE (end, nullptr);
  EXPECT_EQ (NMB_MESSAGE_TYPE (end), NMB_MESSAGE_EOS);
  nmb_message_unref (end);
  nmb_object_unref (bus);

  ASSERT_EQ (pictures.size (), units.size ());
  for (size_t k = 0; k < pictures.size (); k++)
    EXPECT_EQ (NMB_BUFFER_PTS (pictures[k].buffer.get ()), k * kFrameDuration) << "picture " << k;
  // Just the first picture is compared with the case, as the size may change later in the stream.
  EXPECT_EQ (pictures[0].info.width, c.width);
  EXPECT_TRUE (concatenated (pictures) == vvdecapp_output (path));

  // The test lets go of the buffers before the pipeline they came from is shut down.
  pictures.clear ();
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  nmb_object_unref (src);
  nmb_object_unref (sink);
  nmb_object_unref (pipeline);
}

INSTANTIATE_TEST_SUITE_P (Streams, AppPipeline,
                          ::testing::Values (PipelineCase{"i420-8bit-reorder.266", 176, 144},
                                             PipelineCase{"size-change.266", 176, 144},
                                             PipelineCase{"odd-322x242.266", 322, 242}),
                          [] (const auto &info) {
                            // GoogleTest allows just letters, digits and underscores in these
                            // names, so "i420-8bit-reorder.266" becomes i420_8bit_reorder.
                            std::string n = info.param.file;
                            n = n.substr (0, n.find ('.'));
                            for (char &ch : n)
                              if (ch == '-')
                                ch = '_';
                            return n;
                          });

} // namespace
} // namespace vvdectest
