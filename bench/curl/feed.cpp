// Feeds a file to one curl sink in buffers of a given size, pushed from this thread as a source
// streaming from its own thread would. The file is read in large pooled chunks and each chunk is
// pushed as sub-buffers of the given size that share its memory, as a parser cutting a stream
// would: so the time measured is the sink's, not that of one read system call (or one fresh
// allocation) per small buffer, which alone takes longer than the peer's whole upload.
//
// The chunks are read on a thread of their own, as a source behind a queue would read them: the
// file's page-cache copy is the source's work, not the sink's, and in line with the pushes it
// would stand between the sink and its data. The process still reads every byte, as the peer does.
//
//   feed FILE BLOCKSIZE 'curlfilesink location=... file-name=...'
#include <nmb/base/bufferpool.h>
#include <nmb/nmb.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

// What one read takes from the file.
static constexpr guint kChunk = 1024 * 1024;
// Chunks read ahead of the pushes.
static constexpr size_t kReadAhead = 2;

namespace {

// The chunks the reader has filled, in file order; a chunk of fewer bytes than asked (or none)
// ends the file.
class ChunkQueue {
public:
  struct Chunk {
    NmbBuffer *buffer;
    gsize size;
  };

  void put (Chunk chunk)
  {
    std::unique_lock lock (mutex_);
    room_.wait (lock, [this] { return chunks_.size () < kReadAhead || stopped_; });
    if (stopped_) {
      if (chunk.buffer)
        nmb_buffer_unref (chunk.buffer);
      return;
    }
    chunks_.push_back (chunk);
    ready_.notify_one ();
  }

  Chunk take ()
  {
    std::unique_lock lock (mutex_);
    ready_.wait (lock, [this] { return !chunks_.empty (); });
    Chunk chunk = chunks_.front ();
    chunks_.pop_front ();
    room_.notify_one ();
    return chunk;
  }

  // The pusher gives up (the sink failed): the reader stops at its next chunk.
  void stop ()
  {
    std::lock_guard lock (mutex_);
    stopped_ = true;
    for (Chunk &c : chunks_)
      if (c.buffer)
        nmb_buffer_unref (c.buffer);
    chunks_.clear ();
    room_.notify_all ();
  }

  bool stopped ()
  {
    std::lock_guard lock (mutex_);
    return stopped_;
  }

private:
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Chunk> chunks_;
  bool stopped_ = false;
};

void read_chunks (int fd, NmbBufferPool *pool, gsize chunk, ChunkQueue *queue)
{
  for (;;) {
    NmbBuffer *buf = nullptr;
    if (queue->stopped () || nmb_buffer_pool_acquire_buffer (pool, &buf, nullptr) != NMB_FLOW_OK) {
      queue->put ({nullptr, 0});
      return;
    }
    NmbMapInfo map;
    nmb_buffer_map (buf, &map, NMB_MAP_WRITE);
    gsize n = 0;
    while (n < chunk) {
      const ssize_t got = read (fd, map.data + n, chunk - n);
      if (got <= 0)
        break;
      n += got;
    }
    nmb_buffer_unmap (buf, &map);
    queue->put ({buf, n});
    if (n < chunk)
      return;
  }
}

} // namespace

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
  if (blocksize == 0) {
    std::fprintf (stderr, "BLOCKSIZE must be at least 1\n");
    return 2;
  }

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
  const guint chunk = std::max<guint> (blocksize, kChunk) / blocksize * blocksize;
  nmb_buffer_pool_config_set_params (config, nullptr, chunk, 4, 0);
  if (!nmb_buffer_pool_set_config (pool, config) || !nmb_buffer_pool_set_active (pool, TRUE)) {
    std::fprintf (stderr, "no buffer pool\n");
    return 1;
  }

  ChunkQueue queue;
  std::thread reader (read_chunks, fd, pool, chunk, &queue);
  NmbFlowReturn flow = NMB_FLOW_OK;
  for (;;) {
    auto [buf, n] = queue.take ();
    if (!buf)
      break;
    for (gsize off = 0; off < n && flow == NMB_FLOW_OK; off += blocksize) {
      NmbBuffer *part = nmb_buffer_copy_region (buf, NMB_BUFFER_COPY_MEMORY, off, std::min<gsize> (blocksize, n - off));
      // The chunk goes back to the pool (and is read into again) only when its last part is gone.
      nmb_buffer_add_parent_buffer_meta (part, buf);
      flow = nmb_pad_push (src, part);
    }
    nmb_buffer_unref (buf);
    if (flow != NMB_FLOW_OK || n < chunk)
      break;
  }
  queue.stop ();
  reader.join ();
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
