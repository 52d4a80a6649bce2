// Feeds a raw I420 file to a pipeline that starts with an appsrc named "src", one picture per
// buffer, timed at the given rate, as a file source would read it: one read into each buffer.
// The buffers come from a pool, so steady streaming neither allocates nor faults in pages.
//
//   feed FILE WIDTH HEIGHT RATE 'appsrc name=src ... ! y4menc ! filesink location=...'
#include <nmb/app/appsrc.h>
#include <nmb/base/bufferpool.h>
#include <nmb/nmb.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main (int argc, char **argv)
{
  nmb_init (&argc, &argv);
  if (argc != 6) {
    std::fprintf (stderr, "usage: %s FILE WIDTH HEIGHT RATE PIPELINE\n", argv[0]);
    return 2;
  }
  const int fd = open (argv[1], O_RDONLY);
  if (fd < 0) {
    std::perror (argv[1]);
    return 1;
  }
  const gsize w = std::strtoul (argv[2], nullptr, 10), h = std::strtoul (argv[3], nullptr, 10);
  const int rate = std::atoi (argv[4]);
  const gsize frame_size = w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);

  GError *error = nullptr;
  NmbElement *pipeline = nmb_parse_launch (argv[5], &error);
  if (!pipeline || error) {
    std::fprintf (stderr, "pipeline: %s\n", error ? error->message : "none");
    return 1;
  }
  NmbElement *src = nmb_bin_get_by_name (NMB_BIN (pipeline), "src");
  if (!src) {
    std::fprintf (stderr, "no element named src\n");
    return 1;
  }
  nmb_element_set_state (pipeline, NMB_STATE_PLAYING);

  NmbBufferPool *pool = nmb_buffer_pool_new ();
  NmbStructure *config = nmb_buffer_pool_get_config (pool);
  nmb_buffer_pool_config_set_params (config, nullptr, (guint)frame_size, 8, 0);
  if (!nmb_buffer_pool_set_config (pool, config) || !nmb_buffer_pool_set_active (pool, TRUE)) {
    std::fprintf (stderr, "no buffer pool\n");
    return 1;
  }

  NmbClockTime pts = 0;
  for (;;) {
    NmbBuffer *buf = nullptr;
    if (nmb_buffer_pool_acquire_buffer (pool, &buf, nullptr) != NMB_FLOW_OK)
      break;
    NmbMapInfo map;
    nmb_buffer_map (buf, &map, NMB_MAP_WRITE);
    gsize got = 0;
    while (got < frame_size) {
      const ssize_t n = read (fd, map.data + got, frame_size - got);
      if (n <= 0)
        break;
      got += (gsize)n;
    }
    nmb_buffer_unmap (buf, &map);
    if (got < frame_size) {
      nmb_buffer_unref (buf);
      break;
    }
    NMB_BUFFER_PTS (buf) = pts;
    NMB_BUFFER_DURATION (buf) = NMB_SECOND / rate;
    pts += NMB_SECOND / rate;
    if (nmb_app_src_push_buffer (NMB_APP_SRC (src), buf) != NMB_FLOW_OK)
      break;
  }
  nmb_app_src_end_of_stream (NMB_APP_SRC (src));
  close (fd);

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
  nmb_object_unref (src);
  nmb_object_unref (pipeline);
  nmb_buffer_pool_set_active (pool, FALSE);
  nmb_object_unref (pool);
  return status;
}
