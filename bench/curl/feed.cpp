// Feeds a file to one curl sink in buffers of a given size: each buffer comes from a pool and is
// filled by one read, and is pushed from this thread, as a source streaming from its own thread
// would. So the time measured is the sink's, not that of allocating and faulting in new memory.
//
//   feed FILE BLOCKSIZE 'curlfilesink location=... file-name=...'
#include <nmb/base/bufferpool.h>
#include <nmb/nmb.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main (int argc, char **argv)
{
  nmb_init (&argc, &argv);
  if (argc != 4) {
    std::fprintf (stderr, "usage: %s FILE BLOCKSIZE SINK\n", argv[0]);
    return 2;
  }
  const int fd = open (argv[1], O_RDONLY);
  if (fd < 0) {
    std::perror (argv[1]);
    return 1;
  }
  const guint blocksize = (guint)std::strtoul (argv[2], nullptr, 10);

  GError *error = nullptr;
  NmbElement *sink = nmb_parse_launch (argv[3], &error);
  if (!sink || error) {
    std::fprintf (stderr, "sink: %s\n", error ? error->message : "none");
    return 1;
  }
  NmbElement *pipeline = nmb_pipeline_new ("feed");
  nmb_bin_add (NMB_BIN (pipeline), sink);
  NmbPad *src = nmb_pad_new ("src", NMB_PAD_SRC);
  nmb_pad_set_active (src, TRUE);
  NmbPad *sinkpad = nmb_element_get_static_pad (sink, "sink");
  if (NMB_PAD_LINK_FAILED (nmb_pad_link (src, sinkpad))) {
    std::fprintf (stderr, "cannot link to the sink\n");
    return 1;
  }
  nmb_object_unref (sinkpad);
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);
  nmb_pad_push_event (src, nmb_event_new_stream_start ("feed"));
  NmbSegment segment;
  nmb_segment_init (&segment, NMB_FORMAT_BYTES);
  nmb_pad_push_event (src, nmb_event_new_segment (&segment));

  NmbBufferPool *pool = nmb_buffer_pool_new ();
  NmbStructure *config = nmb_buffer_pool_get_config (pool);
  nmb_buffer_pool_config_set_params (config, nullptr, blocksize, 4, 0);
  if (!nmb_buffer_pool_set_config (pool, config) || !nmb_buffer_pool_set_active (pool, TRUE)) {
    std::fprintf (stderr, "no buffer pool\n");
    return 1;
  }

  NmbFlowReturn flow = NMB_FLOW_OK;
  while (flow == NMB_FLOW_OK) {
    NmbBuffer *buf = nullptr;
    if (nmb_buffer_pool_acquire_buffer (pool, &buf, nullptr) != NMB_FLOW_OK)
      break;
    NmbMapInfo map;
    nmb_buffer_map (buf, &map, NMB_MAP_WRITE);
    const ssize_t n = read (fd, map.data, blocksize);
    nmb_buffer_unmap (buf, &map);
    if (n <= 0) {
      nmb_buffer_unref (buf);
      break;
    }
    nmb_buffer_set_size (buf, n);
    flow = nmb_pad_push (src, buf);
  }
  close (fd);
  if (flow == NMB_FLOW_OK)
    nmb_pad_push_event (src, nmb_event_new_eos ());

  NmbBus *bus = nmb_pipeline_get_bus (NMB_PIPELINE (pipeline));
  NmbMessage *msg =
      nmb_bus_timed_pop_filtered (bus, NMB_CLOCK_TIME_NONE, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
  int status = 0;
  if (NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_ERROR) {
    GError *e = nullptr;
    nmb_message_parse_error (msg, &e, nullptr);
    std::fprintf (stderr, "error: %s\n", e->message);
    g_error_free (e);
    status = 1;
  }
  nmb_message_unref (msg);
  nmb_object_unref (bus);
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  nmb_pad_set_active (src, FALSE);
  nmb_object_unref (src);
  nmb_object_unref (pipeline);
  nmb_buffer_pool_set_active (pool, FALSE);
  nmb_object_unref (pool);
  return status;
}
