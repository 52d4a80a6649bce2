// Decodes a VVC byte stream through "appsrc ! vvdec ! fakesink sync=false": the file is read
// whole, cut into access units at their delimiters, pushed one unit per buffer, and the program
// ends when the end of the stream reaches the sink. Prints the number of pictures.
//
//   feed FILE WIDTH HEIGHT THREADS zero-copy|plain
//
// "zero-copy" makes the sink announce video meta support, so that the decoder hands out
// libvvdec's own planes; "plain" leaves fakesink as it is, and the decoder copies whenever
// libvvdec's plane layout is not the default one.
#include <nmb/app/appelements.h>
#include <nmb/app/appsrc.h>
#include <nmb/nmb.h>
#include <nmb/video/video-meta.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<guint8>;

struct Unit {
  size_t start, end;
  bool random_access;
};

/* Each unit starts at an access unit delimiter (NAL type 20); IDR, CRA and GDR slices (7 to 10)
 * make a random access point. */
std::vector<Unit> split (const Bytes &s)
{
  std::vector<Unit> units;
  size_t start = 0;
  bool rap = false;
  for (size_t i = 0; i + 4 < s.size (); i++) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1)
      continue;
    const int type = s[i + 4] >> 3;
    const size_t nal = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
    if (type == 20 && nal > start) {
      units.push_back ({start, nal, rap});
      start = nal;
      rap = false;
    }
    rap = rap || (type >= 7 && type <= 10);
    i += 2;
  }
  units.push_back ({start, s.size (), rap});
  return units;
}

NmbPadProbeReturn announce_video_meta (NmbPad *, NmbPadProbeInfo *info, gpointer)
{
  NmbQuery *query = NMB_PAD_PROBE_INFO_QUERY (info);
  if (NMB_QUERY_TYPE (query) == NMB_QUERY_ALLOCATION)
    nmb_query_add_allocation_meta (query, nmb_video_meta_api_get_type (), nullptr);
  return NMB_PAD_PROBE_OK;
}

NmbPadProbeReturn count_picture (NmbPad *, NmbPadProbeInfo *, gpointer data)
{
  (*static_cast<std::atomic<int> *> (data))++;
  return NMB_PAD_PROBE_OK;
}

} // namespace

int main (int argc, char **argv)
{
  nmb_init (&argc, &argv);
  nmb_app_register_elements (nullptr);
  if (argc != 6) {
    std::fprintf (stderr, "usage: %s FILE WIDTH HEIGHT THREADS zero-copy|plain\n", argv[0]);
    return 2;
  }
  std::ifstream in (argv[1], std::ios::binary);
  const Bytes stream ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char> ());
  if (stream.empty ()) {
    std::fprintf (stderr, "%s: empty or unreadable\n", argv[1]);
    return 1;
  }
  const std::string zero_copy = argv[5];

  const std::string description =
      std::string ("appsrc name=src format=time ! vvdec n-threads=") + argv[4] + " ! fakesink name=sink sync=false";
  GError *error = nullptr;
  NmbElement *pipeline = nmb_parse_launch (description.c_str (), &error);
  if (!pipeline || error) {
    std::fprintf (stderr, "pipeline: %s\n", error ? error->message : "none");
    return 1;
  }
  NmbElement *src = nmb_bin_get_by_name (NMB_BIN (pipeline), "src");
  NmbElement *sink = nmb_bin_get_by_name (NMB_BIN (pipeline), "sink");
  NmbPad *sinkpad = nmb_element_get_static_pad (sink, "sink");
  std::atomic<int> pictures{0};
  nmb_pad_add_probe (sinkpad, NMB_PAD_PROBE_TYPE_BUFFER, count_picture, &pictures, nullptr);
  if (zero_copy == "zero-copy")
    nmb_pad_add_probe (sinkpad, NMB_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, announce_video_meta, nullptr, nullptr);

  /* The fields a parser would add; the decoder's caps answer asks for them. */
  const std::string caps_text =
      std::string ("video/x-h266, stream-format=(string)byte-stream, alignment=(string)au, width=(int)") + argv[2] +
      ", height=(int)" + argv[3] + ", framerate=(fraction)25/1";
  NmbCaps *caps = nmb_caps_from_string (caps_text.c_str ());
  nmb_app_src_set_caps (NMB_APP_SRC (src), caps);
  nmb_caps_unref (caps);
  if (nmb_element_set_state (pipeline, NMB_STATE_PLAYING) == NMB_STATE_CHANGE_FAILURE) {
    std::fprintf (stderr, "the pipeline does not play\n");
    return 1;
  }

  const std::vector<Unit> units = split (stream);
  for (size_t i = 0; i < units.size (); i++) {
    NmbBuffer *buffer = nmb_buffer_new_memdup (stream.data () + units[i].start, units[i].end - units[i].start);
    NMB_BUFFER_DTS (buffer) = NMB_BUFFER_PTS (buffer) = i * 40 * NMB_MSECOND;
    NMB_BUFFER_DURATION (buffer) = 40 * NMB_MSECOND;
    if (!units[i].random_access)
      NMB_BUFFER_FLAG_SET (buffer, NMB_BUFFER_FLAG_DELTA_UNIT);
    nmb_app_src_push_buffer (NMB_APP_SRC (src), buffer);
  }
  nmb_app_src_end_of_stream (NMB_APP_SRC (src));

  NmbBus *bus = nmb_element_get_bus (pipeline);
  NmbMessage *end =
      nmb_bus_timed_pop_filtered (bus, NMB_CLOCK_TIME_NONE, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
  int status = 0;
  if (NMB_MESSAGE_TYPE (end) == NMB_MESSAGE_ERROR) {
    GError *failure = nullptr;
    nmb_message_parse_error (end, &failure, nullptr);
    std::fprintf (stderr, "error: %s\n", failure ? failure->message : "?");
    g_clear_error (&failure);
    status = 1;
  }
  nmb_message_unref (end);
  nmb_object_unref (bus);
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  std::printf ("%d\n", pictures.load ());
  nmb_object_unref (sinkpad);
  nmb_object_unref (sink);
  nmb_object_unref (src);
  nmb_object_unref (pipeline);
  return status;
}
