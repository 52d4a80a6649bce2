#include "y4mdec.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nmb/debug.h>
#include <nmb/element.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/query.h>
#include <nmb/utils.h>
#include <nmb/video/video-buffer-pool.h>
#include <nmb/video/video-meta.h>

#include "y4mcopy.h"
#include "y4mformat.h"
#include "y4mheader.h"
#include "y4mpictureclock.h"
#include "y4mpictureindex.h"
#include "y4mstream.h"

NMB_DEBUG_CATEGORY_STATIC (y4mdec_debug);
#define NMB_CAT_DEFAULT y4mdec_debug

static NmbStaticPadTemplate sink_template =
    NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "application/x-yuv4mpeg, y4mversion=2");
static NmbStaticPadTemplate src_template =
    NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, NMB_Y4M_RAW_VIDEO_CAPS);

G_DEFINE_TYPE (NmbY4mDec, nmb_y4m_dec, NMB_TYPE_BASE_PARSE)

/* Picture numbers give exact timestamps (never a sum of rounded durations, and going on from
 * the last picture when a header changes the rate), and picture positions let a seek start
 * reading at a frame line. */
struct _NmbY4mDecPrivate {
  /* Shared with seeks and queries from other threads. */
  std::mutex lock;
  nmb::y4m::PictureIndex index;
  nmb::y4m::PictureClock clock;

  /* Streaming thread only. */
  guint64 expected_offset = G_MAXUINT64;    /* where the next offer starts when nothing was skipped */
  std::optional<guint64> next_picture;      /* number of the next picture, when known */
  guint64 line_offset = 0, line_length = 0; /* frame line of the picture being gathered */
  bool restarted = false;                   /* reading restarted elsewhere and no frame line is found yet */
  std::string stream_id;                    /* of the last stream-start event */
};

namespace {

struct BufferUnref {
  void operator() (NmbBuffer *b) const { nmb_buffer_unref (b); }
};
using BufferPtr = std::unique_ptr<NmbBuffer, BufferUnref>;
struct CapsUnref {
  void operator() (NmbCaps *c) const { nmb_caps_unref (c); }
};
using CapsPtr = std::unique_ptr<NmbCaps, CapsUnref>;
struct QueryUnref {
  void operator() (NmbQuery *q) const { nmb_query_unref (q); }
};
using QueryPtr = std::unique_ptr<NmbQuery, QueryUnref>;
struct AllocatorUnref {
  void operator() (NmbAllocator *a) const { nmb_object_unref (a); }
};
using AllocatorPtr = std::unique_ptr<NmbAllocator, AllocatorUnref>;

/* A buffer mapped for reading, unmapped when it goes out of scope. */
class MappedBuffer {
public:
  explicit MappedBuffer (NmbBuffer *buffer) : buffer_ (buffer), mapped_ (nmb_buffer_map (buffer, &info_, NMB_MAP_READ))
  {
  }
  ~MappedBuffer ()
  {
    if (mapped_)
      nmb_buffer_unmap (buffer_, &info_);
  }
  MappedBuffer (const MappedBuffer &) = delete;
  MappedBuffer &operator= (const MappedBuffer &) = delete;

  explicit operator bool () const { return mapped_; }
  const guint8 *data () const { return info_.data; }
  gsize size () const { return info_.size; }

private:
  NmbBuffer *buffer_;
  NmbMapInfo info_ = NMB_MAP_INFO_INIT;
  bool mapped_;
};

constexpr guint min_header_bytes = NMB_Y4M_MAX_STREAM_HEADER_LENGTH;

/* The first bytes of an offer, up to the longest line accepted: all that a line check needs.
 * They are read without mapping the whole offer, which would merge an offer that spans several
 * upstream buffers (a picture with them) only to look at its first line. */
class Head {
public:
  explicit Head (NmbBuffer *buffer)
      : want_ (MIN (nmb_buffer_get_size (buffer), sizeof data_)), size_ (nmb_buffer_extract (buffer, 0, data_, want_))
  {
  }
  explicit operator bool () const { return size_ == want_; }
  const guint8 *data () const { return data_; }
  gsize size () const { return size_; }

private:
  guint8 data_[min_header_bytes];
  gsize want_, size_;
};

void nmb_y4m_dec_reset (NmbY4mDec *self)
{
  NMB_DEBUG_OBJECT (self, "start");
  self->state = NMB_Y4M_DEC_STATE_HEADER;
  self->in_picture = FALSE;
  nmb_base_parse_set_min_frame_size (NMB_BASE_PARSE (self), min_header_bytes);
  NmbY4mDecPrivate *priv = self->priv;
  priv->expected_offset = G_MAXUINT64;
  priv->next_picture.reset ();
  priv->restarted = false;
  std::lock_guard lock (priv->lock);
  priv->index.clear ();
  priv->clock.clear ();
}

/* Every failure to read the stream ends the same way, with the specific reason as debug text. */
NmbFlowReturn header_error (NmbY4mDec *self, const std::string &reason)
{
  nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_STREAM_ERROR, NMB_STREAM_ERROR_DECODE,
                            g_strdup ("Failed to parse YUV4MPEG header"),
                            reason.empty () ? nullptr : g_strdup (reason.c_str ()), __FILE__, G_STRFUNC, __LINE__);
  return NMB_FLOW_ERROR;
}

/* Reading goes on somewhere else than where the last frame ended (a seek, a flush): the data
 * starts with a frame line or a stream header again, and the picture there is the one the index
 * places at that byte, if any. */
void restart_at (NmbY4mDec *self, guint64 offset)
{
  NmbY4mDecPrivate *priv = self->priv;
  {
    std::lock_guard lock (priv->lock);
    priv->next_picture = priv->index.picture_at (offset);
  }
  NMB_DEBUG_OBJECT (self, "reading restarts at byte %" G_GUINT64_FORMAT ", picture %s", offset,
                    priv->next_picture ? std::to_string (*priv->next_picture).c_str () : "unknown");
  self->in_picture = FALSE;
  priv->restarted = true;
  priv->expected_offset = offset;
  nmb_base_parse_set_min_frame_size (NMB_BASE_PARSE (self), NMB_Y4M_FRAME_HEADER_LENGTH);
}

/* After a restart at a byte the index could only guess, the data may begin inside a picture:
 * skips to the next frame line. The pictures' numbers are unknown from there. */
NmbFlowReturn skip_to_frame_line (NmbY4mDec *self, NmbBaseParseFrame *frame, gint *skipsize)
{
  NmbY4mDecPrivate *priv = self->priv;
  MappedBuffer in (frame->buffer);
  if (!in)
    return header_error (self, "Cannot map input buffer");
  const guint8 *data = in.data ();
  const gsize size = in.size ();
  constexpr std::string_view magic = "FRAME";
  const std::string_view text (reinterpret_cast<const char *> (data), size);
  std::optional<gsize> found;
  for (gsize at = text.find (magic, 1); at != std::string_view::npos && !found; at = text.find (magic, at + 1)) {
    // A line still cut off by the end of the data may turn out to be the frame line.
    const NmbY4mLine kind = nmb_y4m_classify_line (data + at, size - at, nullptr);
    if (kind == NMB_Y4M_LINE_FRAME || (kind == NMB_Y4M_LINE_NONE && size - at < min_header_bytes))
      found = at;
  }
  // Without one, the last bytes may be the start of "FRAME"; at the end nothing is worth keeping.
  gsize skip = size;
  if (found)
    skip = *found;
  else if (!NMB_BASE_PARSE_DRAINING (self))
    skip = size > magic.size () ? size - (magic.size () - 1) : 0;
  if (skip == 0)
    return NMB_FLOW_OK;
  NMB_DEBUG_OBJECT (self, "no frame line where reading restarted, skipping %" G_GSIZE_FORMAT " bytes", skip);
  priv->next_picture.reset ();
  priv->expected_offset = frame->offset + skip;
  *skipsize = (gint)skip;
  return NMB_FLOW_OK;
}

/* What the parser base gathers before offering a picture. Pulling, the frame line after the
 * picture comes along: every pull then ends where the next frame line ends, so the next picture
 * starts a buffer of its own, aligned, and goes on as a slice of it. Pushed data comes as
 * upstream cuts it, and a picture must not wait for the next one to arrive. */
guint picture_min_size (NmbY4mDec *self)
{
  const gsize frame_size = self->y4m_info.size;
  if (nmb_pad_get_mode (NMB_BASE_PARSE_SINK_PAD (self)) == NMB_PAD_MODE_PULL)
    return (guint)(frame_size + NMB_Y4M_FRAME_HEADER_LENGTH);
  return (guint)frame_size;
}

void release_pool (NmbY4mDec *self)
{
  if (self->pool) {
    nmb_buffer_pool_set_active (self->pool, FALSE);
    nmb_object_unref (self->pool);
    self->pool = nullptr;
  }
}

gboolean nmb_y4m_dec_negotiate_pool (NmbY4mDec *self, NmbCaps *caps)
{
  guint size = (guint)self->out_info.size;
  guint min = 0, max = 0;
  AllocatorPtr allocator;
  NmbAllocationParams params;
  nmb_allocation_params_init (&params);
  release_pool (self);
  self->has_video_meta = FALSE;

  nmb::BufferPoolPtr pool;
  QueryPtr query (nmb_query_new_allocation (caps, FALSE));
  if (nmb_pad_peer_query (NMB_BASE_PARSE_SRC_PAD (self), query.get ())) {
    self->has_video_meta = nmb_query_find_allocation_meta (query.get (), NMB_VIDEO_META_API_TYPE, nullptr);
    if (nmb_query_get_n_allocation_params (query.get ()) > 0) {
      NmbAllocator *a = nullptr;
      nmb_query_parse_nth_allocation_param (query.get (), 0, &a, &params);
      allocator.reset (a);
    }
    if (nmb_query_get_n_allocation_pools (query.get ()) > 0) {
      NmbBufferPool *p = nullptr;
      nmb_query_parse_nth_allocation_pool (query.get (), 0, &p, &size, &min, &max);
      pool.reset (p);
      size = MAX (size, (guint)self->out_info.size);
    }
  }
  NMB_DEBUG_OBJECT (self, "downstream %s video meta, %s pool", self->has_video_meta ? "takes" : "does not take",
                    pool ? "offers a" : "offers no");

  auto configure = [&] (NmbBufferPool *p) {
    NmbStructure *config = nmb_buffer_pool_get_config (p);
    nmb_buffer_pool_config_set_params (config, caps, size, min, max);
    nmb_buffer_pool_config_set_allocator (config, allocator.get (), &params);
    return nmb_buffer_pool_set_config (p, config);
  };
  if (pool && !configure (pool.get ())) {
    NMB_WARNING_OBJECT (self, "Downstream pool does not accept the configuration, trying an internal pool");
    pool.reset ();
    min = max = 0;
  }
  if (!pool) {
    pool.reset (nmb_video_buffer_pool_new ());
    if (!configure (pool.get ())) {
      NMB_ERROR_OBJECT (self, "Internal pool does not accept the configuration");
      return FALSE;
    }
  }
  self->pool = pool.release ();
  return TRUE;
}

gboolean nmb_y4m_dec_negotiate (NmbY4mDec *self)
{
  CapsPtr caps (nmb_video_info_to_caps (&self->out_info));
  if (!caps || !nmb_pad_set_caps (NMB_BASE_PARSE_SRC_PAD (self), caps.get ())) {
    NMB_ERROR_OBJECT (self, "Failed to set caps in src pad: %p", (void *)caps.get ());
    return FALSE;
  }
  return nmb_y4m_dec_negotiate_pool (self, caps.get ());
}

/* The parser base would estimate the duration from the bytes per picture it has seen, which
 * leaves out the stream header and the frame lines; every picture costs its size plus a frame
 * line, so the stream's byte size gives the picture count (frame parameters make it a slight
 * overestimate). */
static void nmb_y4m_dec_set_duration_from_size (NmbY4mDec *self, gsize header_length)
{
  gint64 size = -1;
  if (!nmb_pad_peer_query_duration (NMB_BASE_PARSE_SINK_PAD (self), NMB_FORMAT_BYTES, &size) || size < 0 ||
      (guint64)size < header_length || self->out_info.fps_n <= 0)
    return;
  const guint64 per_picture = (guint64)self->y4m_info.size + NMB_Y4M_FRAME_HEADER_LENGTH;
  const guint64 pictures = ((guint64)size - header_length) / per_picture;
  const guint64 duration =
      nmb_util_uint64_scale (pictures, NMB_SECOND * (guint64)self->out_info.fps_d, (guint64)self->out_info.fps_n);
  nmb_base_parse_set_duration (NMB_BASE_PARSE (self), NMB_FORMAT_TIME, (gint64)duration, 0);
}

NmbFlowReturn nmb_y4m_dec_process_header (NmbY4mDec *self, NmbBaseParseFrame *frame, gint *skipsize)
{
  gsize line_length = 0;
  {
    const Head in (frame->buffer);
    if (!in) {
      NMB_ERROR_OBJECT (self, "Cannot map input buffer");
      return header_error (self, "Cannot map input buffer");
    }
    const gssize line = nmb_y4m_find_line (in.data (), in.size ());
    if (line < 0) {
      // A short stream is offered whole once it ends; until then there may be more to come.
      if (in.size () < min_header_bytes && !NMB_BASE_PARSE_DRAINING (self))
        return NMB_FLOW_OK;
      NMB_ERROR_OBJECT (self, "Y4M header is too large");
      return header_error (self, "Y4M header is too large");
    }
    line_length = (gsize)line;

    const std::string text (reinterpret_cast<const char *> (in.data ()), line_length);
    NmbY4mHeader header;
    gchar *error = nullptr;
    if (!nmb_y4m_parse_header (text.c_str (), text.size (), &header, &error) ||
        !nmb_y4m_header_to_info (&header, &self->out_info, &self->y4m_info, &error)) {
      const std::string reason (error ? error : "");
      g_free (error);
      return header_error (self, reason);
    }
    // The line may hold control bytes: the log shows them escaped.
    gchar *printable = g_strescape (text.c_str (), nullptr);
    NMB_DEBUG_OBJECT (self, "Found header: %s", printable);
    g_free (printable);
    NMB_DEBUG_OBJECT (self, "Parsed format as %s", nmb_video_format_to_string (header.format));
  }
  self->passthrough = nmb_video_info_is_equal (&self->y4m_info, &self->out_info);

  if (!nmb_y4m_dec_negotiate (self))
    return header_error (self, "negotiation failed");

  *skipsize = (gint)line_length + 1;
  nmb_base_parse_set_frame_rate (NMB_BASE_PARSE (self), (guint)self->out_info.fps_n, (guint)self->out_info.fps_d, 0, 0);
  nmb_base_parse_set_has_timing_info (NMB_BASE_PARSE (self), TRUE);
  nmb_base_parse_set_min_frame_size (NMB_BASE_PARSE (self), NMB_Y4M_FRAME_HEADER_LENGTH);
  if (frame->offset == 0)
    nmb_y4m_dec_set_duration_from_size (self, line_length + 1);
  self->in_picture = FALSE;
  self->state = NMB_Y4M_DEC_STATE_PARSED;

  // Pictures are counted from the stream's first header; a header further on only changes
  // what a picture costs and how long it lasts from there.
  NmbY4mDecPrivate *priv = self->priv;
  if (frame->offset == 0)
    priv->next_picture = 0;
  priv->expected_offset = frame->offset + line_length + 1;
  priv->restarted = false;
  std::lock_guard lock (priv->lock);
  if (priv->next_picture) {
    priv->clock.set_rate (*priv->next_picture, (guint)self->out_info.fps_n, (guint)self->out_info.fps_d);
    priv->index.add_header (*priv->next_picture, frame->offset, line_length + 1,
                            (guint64)self->y4m_info.size + NMB_Y4M_FRAME_HEADER_LENGTH);
  }
  return NMB_FLOW_OK;
}

/* A pool buffer holding the picture in the output layout; OK or the failure. */
NmbFlowReturn nmb_y4m_dec_copy_buffer (NmbY4mDec *self, NmbBuffer *picture, NmbBuffer **out)
{
  g_return_val_if_fail (self->pool != nullptr, NMB_FLOW_ERROR);
  if (!nmb_buffer_pool_is_active (self->pool) && !nmb_buffer_pool_set_active (self->pool, TRUE)) {
    NMB_ERROR_OBJECT (self, "Cannot activate internal pool");
    return NMB_FLOW_ERROR;
  }
  NmbBuffer *acquired = nullptr;
  const NmbFlowReturn ret = nmb_buffer_pool_acquire_buffer (self->pool, &acquired, nullptr);
  if (ret != NMB_FLOW_OK)
    return ret;
  BufferPtr copy (acquired);
  if (!nmb_y4m_copy_picture (copy.get (), &self->out_info, picture, &self->y4m_info))
    return NMB_FLOW_ERROR;
  nmb_buffer_copy_into (copy.get (), picture, (NmbBufferCopyFlags)(NMB_BUFFER_COPY_FLAGS | NMB_BUFFER_COPY_TIMESTAMPS),
                        0, (gsize)-1);
  *out = copy.release ();
  return NMB_FLOW_OK;
}

NmbFlowReturn nmb_y4m_dec_handle_frame (NmbBaseParse *parse, NmbBaseParseFrame *frame, gint *skipsize)
{
  auto *self = NMB_Y4M_DEC (parse);

  switch (self->state) {
    case NMB_Y4M_DEC_STATE_HEADER:
      return nmb_y4m_dec_process_header (self, frame, skipsize);
    case NMB_Y4M_DEC_STATE_PARSED:
    case NMB_Y4M_DEC_STATE_PICTURES:
      break;
    default:
      NMB_ERROR_OBJECT (self, "Invalid parser state");
      return NMB_FLOW_ERROR;
  }

  NmbY4mDecPrivate *priv = self->priv;
  if (frame->offset != priv->expected_offset)
    restart_at (self, frame->offset);

  const gsize frame_size = self->y4m_info.size;
  if (!self->in_picture) {
    // The frame line is consumed on its own, so that the picture after it starts an offer: the
    // parser base then hands it over at the start of its own memory, aligned, and it need not be
    // copied again.
    gsize header_length = 0;
    const Head in (frame->buffer);
    if (!in) {
      NMB_ERROR_OBJECT (self, "Cannot map input buffer");
      return header_error (self, "Cannot map input buffer");
    }
    switch (nmb_y4m_classify_line (in.data (), in.size (), &header_length)) {
      case NMB_Y4M_LINE_FRAME:
        *skipsize = (gint)header_length;
        self->in_picture = TRUE;
        priv->restarted = false;
        priv->line_offset = frame->offset;
        priv->line_length = header_length;
        priv->expected_offset = frame->offset + header_length;
        nmb_base_parse_set_min_frame_size (parse, picture_min_size (self));
        return NMB_FLOW_OK;
      case NMB_Y4M_LINE_STREAM_HEADER:
        NMB_DEBUG_OBJECT (self, "new stream header");
        self->state = NMB_Y4M_DEC_STATE_HEADER;
        return nmb_y4m_dec_process_header (self, frame, skipsize);
      case NMB_Y4M_LINE_NONE:
        if (in.size () < min_header_bytes && !NMB_BASE_PARSE_DRAINING (self))
          return NMB_FLOW_OK;
        if (priv->restarted)
          return skip_to_frame_line (self, frame, skipsize);
        NMB_ERROR_OBJECT (self, "Y4M header is too large");
        return header_error (self, "Y4M header is too large");
      case NMB_Y4M_LINE_OTHER:
      default:
        if (priv->restarted)
          return skip_to_frame_line (self, frame, skipsize);
        NMB_ERROR_OBJECT (self, "Frame header not found");
        return header_error (self, "Frame header not found");
    }
  }

  if (nmb_buffer_get_size (frame->buffer) < frame_size) {
    if (NMB_BASE_PARSE_DRAINING (self))
      NMB_WARNING_OBJECT (self, "stream ends inside a picture: %" G_GSIZE_FORMAT " of %" G_GSIZE_FORMAT " bytes",
                          nmb_buffer_get_size (frame->buffer), frame_size);
    return NMB_FLOW_OK;
  }
  self->in_picture = FALSE;
  nmb_base_parse_set_min_frame_size (parse, NMB_Y4M_FRAME_HEADER_LENGTH);

  self->state = NMB_Y4M_DEC_STATE_PICTURES;
  BufferPtr picture (nmb_buffer_copy_region (frame->buffer, NMB_BUFFER_COPY_ALL, 0, frame_size));
  if (!picture)
    return header_error (self, "Cannot map input buffer");

  // A picture that spans several upstream buffers is merged by this mapping, which keeps the
  // merged memory: that is its one copy, and it comes out aligned.
  bool aligned = false;
  {
    MappedBuffer pic (picture.get ());
    if (!pic)
      return header_error (self, "Cannot map input buffer");
    aligned = (reinterpret_cast<guintptr> (pic.data ()) & 3) == 0;
  }

  BufferPtr out;
  if (aligned && self->passthrough) {
    out = std::move (picture);
  } else if (aligned && self->has_video_meta) {
    nmb_buffer_add_video_meta_full (
        picture.get (), NMB_VIDEO_FRAME_FLAG_NONE, NMB_VIDEO_INFO_FORMAT (&self->y4m_info), self->y4m_info.width,
        self->y4m_info.height, NMB_VIDEO_INFO_N_PLANES (&self->y4m_info), self->y4m_info.offset, self->y4m_info.stride);
    out = std::move (picture);
  } else {
    NmbBuffer *copy = nullptr;
    const NmbFlowReturn ret = nmb_y4m_dec_copy_buffer (self, picture.get (), &copy);
    if (ret != NMB_FLOW_OK) {
      // A flushing pool is no failure of the stream.
      if (ret == NMB_FLOW_FLUSHING)
        return ret;
      return header_error (self, "Cannot copy frame");
    }
    out.reset (copy);
  }

  if (NMB_VIDEO_INFO_IS_INTERLACED (&self->out_info)) {
    NMB_BUFFER_FLAG_SET (out.get (), NMB_VIDEO_BUFFER_FLAG_INTERLACED);
    if (NMB_VIDEO_INFO_FIELD_ORDER (&self->out_info) == NMB_VIDEO_FIELD_ORDER_TOP_FIELD_FIRST)
      NMB_BUFFER_FLAG_SET (out.get (), NMB_VIDEO_BUFFER_FLAG_TFF);
  }

  if (priv->next_picture) {
    const guint64 n = *priv->next_picture;
    NmbClockTime pts, end;
    {
      std::lock_guard lock (priv->lock);
      pts = priv->clock.time_of (n).value_or (NMB_CLOCK_TIME_NONE);
      end = priv->clock.time_of (n + 1).value_or (NMB_CLOCK_TIME_NONE);
      priv->index.add_picture (n, priv->line_offset, priv->line_length + frame_size);
    }
    NMB_BUFFER_PTS (out.get ()) = NMB_BUFFER_DTS (out.get ()) = pts;
    NMB_BUFFER_DURATION (out.get ()) =
        NMB_CLOCK_TIME_IS_VALID (pts) && NMB_CLOCK_TIME_IS_VALID (end) ? end - pts : NMB_CLOCK_TIME_NONE;
    priv->next_picture = n + 1;
    // A seek may start reading before its target (frame lines of unknown length in between):
    // the pictures that end before the segment starts are read only to be counted.
    nmb::ObjectLock lock (parse);
    if (parse->segment.format == NMB_FORMAT_TIME && parse->segment.rate > 0 && end <= parse->segment.start)
      frame->flags |= NMB_BASE_PARSE_FRAME_FLAG_DROP;
  }
  priv->expected_offset = frame->offset + frame_size;

  NMB_LOG_OBJECT (self, "output frame %p", (void *)out.get ());
  nmb_buffer_replace (&frame->out_buffer, nullptr);
  frame->out_buffer = out.release ();
  return nmb_base_parse_finish_frame (parse, frame, (gint)frame_size);
}

gboolean nmb_y4m_dec_start (NmbBaseParse *parse)
{
  nmb_y4m_dec_reset (NMB_Y4M_DEC (parse));
  return TRUE;
}

gboolean nmb_y4m_dec_stop (NmbBaseParse *parse)
{
  release_pool (NMB_Y4M_DEC (parse));
  return TRUE;
}

/* The output caps come from the stream header, not from upstream's caps. */
gboolean nmb_y4m_dec_set_sink_caps (NmbBaseParse *, NmbCaps *)
{
  return TRUE;
}

gboolean nmb_y4m_dec_sink_event (NmbBaseParse *parse, NmbEvent *event)
{
  auto *self = NMB_Y4M_DEC (parse);
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_STREAM_START) {
    // Pads send their sticky events again after a flush: the same stream id is the same
    // stream, carrying on after a seek, not a new one that starts with its header.
    const gchar *id = nullptr;
    nmb_event_parse_stream_start (event, &id);
    const std::string stream_id (id ? id : "");
    if (stream_id.empty () || stream_id != self->priv->stream_id || self->state == NMB_Y4M_DEC_STATE_HEADER) {
      nmb_y4m_dec_reset (self);
      self->priv->stream_id = stream_id;
    }
  } else if (NMB_EVENT_TYPE (event) == NMB_EVENT_FLUSH_STOP && self->in_picture) {
    // What comes after a flush starts with a frame line again.
    self->in_picture = FALSE;
    nmb_base_parse_set_min_frame_size (parse, NMB_Y4M_FRAME_HEADER_LENGTH);
  }
  return NMB_BASE_PARSE_CLASS (nmb_y4m_dec_parent_class)->sink_event (parse, event);
}

gboolean nmb_y4m_dec_sink_query (NmbBaseParse *parse, NmbQuery *query)
{
  // Upstream sends bytes, not pictures: there is nothing to allocate for it.
  if (NMB_QUERY_TYPE (query) == NMB_QUERY_ALLOCATION)
    return FALSE;
  return NMB_BASE_PARSE_CLASS (nmb_y4m_dec_parent_class)->sink_query (parse, query);
}

/* Every picture is a key unit: a key-unit seek that asks to snap moves its start to the start
 * of a picture (the one containing the target, the next one, or the nearer of the two). */
NmbEvent *snap_to_picture (NmbY4mDec *self, NmbEvent *event)
{
  gdouble rate;
  NmbFormat format;
  NmbSeekFlags flags;
  NmbSeekType start_type, stop_type;
  gint64 start, stop;
  nmb_event_parse_seek (event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
  constexpr guint snaps = NMB_SEEK_FLAG_SNAP_BEFORE | NMB_SEEK_FLAG_SNAP_AFTER;
  if (format != NMB_FORMAT_TIME || start_type != NMB_SEEK_TYPE_SET || start < 0 || !(flags & NMB_SEEK_FLAG_KEY_UNIT) ||
      !(flags & snaps))
    return event;
  NmbClockTime before, after;
  {
    std::lock_guard lock (self->priv->lock);
    const auto &clock = self->priv->clock;
    const auto n = clock.picture_of ((NmbClockTime)start);
    if (!n)
      return event;
    before = *clock.time_of (*n);
    after = *clock.time_of (*n + 1);
  }
  NmbClockTime snapped = before;
  if (before != (NmbClockTime)start) {
    if ((flags & snaps) == NMB_SEEK_FLAG_SNAP_AFTER ||
        ((flags & snaps) == snaps && after - (NmbClockTime)start < (NmbClockTime)start - before))
      snapped = after;
  }
  if (snapped == (NmbClockTime)start)
    return event;
  NMB_DEBUG_OBJECT (self, "key-unit seek to %" G_GINT64_FORMAT " snaps to %" G_GUINT64_FORMAT, start, snapped);
  NmbEvent *moved = nmb_event_new_seek (rate, format, flags, start_type, (gint64)snapped, stop_type, stop);
  if (!moved)
    return event;
  nmb_event_set_seqnum (moved, nmb_event_get_seqnum (event));
  nmb_event_unref (event);
  return moved;
}

gboolean nmb_y4m_dec_src_event (NmbBaseParse *parse, NmbEvent *event)
{
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEEK) {
    gdouble rate = 1.0;
    nmb_event_parse_seek (event, &rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rate < 0.0) {
      NMB_ERROR_OBJECT (parse, "Reverse playback is not supported");
      nmb_event_unref (event);
      return FALSE;
    }
    event = snap_to_picture (NMB_Y4M_DEC (parse), event);
  }
  return NMB_BASE_PARSE_CLASS (nmb_y4m_dec_parent_class)->src_event (parse, event);
}

/* Exact conversions through picture numbers: a time falls in the picture that contains it, and
 * that picture starts at the byte the index gives, so a seek reads from a frame line. */
gboolean nmb_y4m_dec_convert (NmbBaseParse *parse, NmbFormat src_format, gint64 src_value, NmbFormat dest_format,
                              gint64 *dest_value)
{
  auto *self = NMB_Y4M_DEC (parse);
  NmbY4mDecPrivate *priv = self->priv;
  auto known = [] (NmbFormat f) { return f == NMB_FORMAT_TIME || f == NMB_FORMAT_BYTES || f == NMB_FORMAT_DEFAULT; };
  if (src_format != dest_format && src_value >= 0 && known (src_format) && known (dest_format)) {
    std::lock_guard lock (priv->lock);
    if (!priv->clock.empty () && !priv->index.empty ()) {
      const auto v = (guint64)src_value;
      std::optional<guint64> n;
      if (src_format == NMB_FORMAT_TIME)
        n = priv->clock.picture_of (v);
      else if (src_format == NMB_FORMAT_DEFAULT)
        n = v;
      else
        n = priv->index.picture_before (v);
      std::optional<guint64> result;
      if (n && dest_format == NMB_FORMAT_TIME)
        result = priv->clock.time_of (*n);
      else if (n && dest_format == NMB_FORMAT_DEFAULT)
        result = n;
      else if (n)
        result = priv->index.seek_offset (*n);
      if (result) {
        // Past the end of any stream: reading there finds its end.
        *dest_value = (gint64)MIN (*result, (guint64)G_MAXINT64);
        return TRUE;
      }
    }
  }
  return nmb_base_parse_convert_default (parse, src_format, src_value, dest_format, dest_value);
}

} // namespace

static void nmb_y4m_dec_finalize (GObject *object)
{
  release_pool (NMB_Y4M_DEC (object));
  delete NMB_Y4M_DEC (object)->priv;
  G_OBJECT_CLASS (nmb_y4m_dec_parent_class)->finalize (object);
}

static void nmb_y4m_dec_class_init (NmbY4mDecClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  auto *parse_class = NMB_BASE_PARSE_CLASS (klass);

  NMB_DEBUG_CATEGORY_INIT (y4mdec_debug, "y4mdec", 0, "y4mdec element");

  object_class->finalize = nmb_y4m_dec_finalize;
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  nmb_element_class_add_static_pad_template (element_class, &src_template);
  nmb_element_class_set_static_metadata (element_class, "YUV4MPEG demuxer/decoder", "Codec/Demuxer",
                                         "Demuxes/decodes YUV4MPEG streams", "The Nembra team");

  parse_class->start = nmb_y4m_dec_start;
  parse_class->stop = nmb_y4m_dec_stop;
  parse_class->set_sink_caps = nmb_y4m_dec_set_sink_caps;
  parse_class->handle_frame = nmb_y4m_dec_handle_frame;
  parse_class->sink_event = nmb_y4m_dec_sink_event;
  parse_class->sink_query = nmb_y4m_dec_sink_query;
  parse_class->src_event = nmb_y4m_dec_src_event;
  parse_class->convert = nmb_y4m_dec_convert;
}

static void nmb_y4m_dec_init (NmbY4mDec *self)
{
  self->priv = new NmbY4mDecPrivate ();
  self->state = NMB_Y4M_DEC_STATE_HEADER;
  nmb_video_info_init (&self->y4m_info);
  nmb_video_info_init (&self->out_info);
}
