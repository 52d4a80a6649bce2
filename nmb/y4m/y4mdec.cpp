#include "y4mdec.h"

#include <memory>
#include <string>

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
#include "y4mstream.h"

NMB_DEBUG_CATEGORY_STATIC (y4mdec_debug);
#define NMB_CAT_DEFAULT y4mdec_debug

static NmbStaticPadTemplate sink_template =
    NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "application/x-yuv4mpeg, y4mversion=2");
static NmbStaticPadTemplate src_template =
    NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, NMB_Y4M_RAW_VIDEO_CAPS);

G_DEFINE_TYPE (NmbY4mDec, nmb_y4m_dec, NMB_TYPE_BASE_PARSE)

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
  explicit MappedBuffer (NmbBuffer *buffer) : buffer_ (buffer), mapped_ (nmb_buffer_map (buffer, &info_, NMB_MAP_READ)) {}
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

void nmb_y4m_dec_reset (NmbY4mDec *self)
{
  NMB_DEBUG_OBJECT (self, "start");
  self->state = NMB_Y4M_DEC_STATE_HEADER;
  self->in_picture = FALSE;
  nmb_base_parse_set_min_frame_size (NMB_BASE_PARSE (self), min_header_bytes);
}

void release_pool (NmbY4mDec *self)
{
  if (self->pool) {
    nmb_buffer_pool_set_active (self->pool, FALSE);
    nmb_object_unref (self->pool);
    self->pool = nullptr;
  }
}

/* Every failure to read the stream ends the same way, with the specific reason as debug text. */
NmbFlowReturn header_error (NmbY4mDec *self, const std::string &reason)
{
  nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_STREAM_ERROR, NMB_STREAM_ERROR_DECODE,
                            g_strdup ("Failed to parse YUV4MPEG header"),
                            reason.empty () ? nullptr : g_strdup (reason.c_str ()), __FILE__, G_STRFUNC, __LINE__);
  return NMB_FLOW_ERROR;
}

gboolean nmb_y4m_dec_negotiate_pool (NmbY4mDec *self, NmbCaps *caps)
{
  guint size = (guint) self->out_info.size;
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
      size = MAX (size, (guint) self->out_info.size);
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
    NMB_ERROR_OBJECT (self, "Failed to set caps in src pad: %p", (void *) caps.get ());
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
      (guint64) size < header_length || self->out_info.fps_n <= 0)
    return;
  const guint64 per_picture = (guint64) self->y4m_info.size + NMB_Y4M_FRAME_HEADER_LENGTH;
  const guint64 pictures = ((guint64) size - header_length) / per_picture;
  const guint64 duration =
      nmb_util_uint64_scale (pictures, NMB_SECOND * (guint64) self->out_info.fps_d, (guint64) self->out_info.fps_n);
  nmb_base_parse_set_duration (NMB_BASE_PARSE (self), NMB_FORMAT_TIME, (gint64) duration, 0);
}

NmbFlowReturn nmb_y4m_dec_process_header (NmbY4mDec *self, NmbBaseParseFrame *frame, gint *skipsize)
{
  gsize line_length = 0;
  {
    MappedBuffer in (frame->buffer);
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
    line_length = (gsize) line;

    const std::string text (reinterpret_cast<const char *> (in.data ()), line_length);
    NmbY4mHeader header;
    gchar *error = nullptr;
    if (!nmb_y4m_parse_header (text.c_str (), text.size (), &header, &error) ||
        !nmb_y4m_header_to_info (&header, &self->out_info, &self->y4m_info, &error)) {
      const std::string reason (error ? error : "");
      g_free (error);
      return header_error (self, reason);
    }
    NMB_DEBUG_OBJECT (self, "Found header: %s", text.c_str ());
    NMB_DEBUG_OBJECT (self, "Parsed format as %s", nmb_video_format_to_string (header.format));
  }
  self->passthrough = nmb_video_info_is_equal (&self->y4m_info, &self->out_info);

  if (!nmb_y4m_dec_negotiate (self))
    return header_error (self, "negotiation failed");

  *skipsize = (gint) line_length + 1;
  nmb_base_parse_set_frame_rate (NMB_BASE_PARSE (self), (guint) self->out_info.fps_n, (guint) self->out_info.fps_d,
                                 0, 0);
  nmb_base_parse_set_min_frame_size (NMB_BASE_PARSE (self), NMB_Y4M_FRAME_HEADER_LENGTH);
  if (frame->offset == 0)
    nmb_y4m_dec_set_duration_from_size (self, line_length + 1);
  self->in_picture = FALSE;
  self->state = NMB_Y4M_DEC_STATE_PARSED;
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
  nmb_buffer_copy_into (copy.get (), picture, (NmbBufferCopyFlags) (NMB_BUFFER_COPY_FLAGS | NMB_BUFFER_COPY_TIMESTAMPS),
                        0, (gsize) -1);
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

  const gsize frame_size = self->y4m_info.size;
  if (!self->in_picture) {
    // The frame line is consumed on its own, so that the picture after it starts an offer: the
    // parser base then hands it over at the start of its own memory, aligned, and it need not be
    // copied again.
    gsize header_length = 0;
    MappedBuffer in (frame->buffer);
    if (!in) {
      NMB_ERROR_OBJECT (self, "Cannot map input buffer");
      return header_error (self, "Cannot map input buffer");
    }
    switch (nmb_y4m_classify_line (in.data (), in.size (), &header_length)) {
      case NMB_Y4M_LINE_FRAME:
        *skipsize = (gint) header_length;
        self->in_picture = TRUE;
        nmb_base_parse_set_min_frame_size (parse, (guint) frame_size);
        return NMB_FLOW_OK;
      case NMB_Y4M_LINE_STREAM_HEADER:
        NMB_DEBUG_OBJECT (self, "new stream header");
        self->state = NMB_Y4M_DEC_STATE_HEADER;
        return nmb_y4m_dec_process_header (self, frame, skipsize);
      case NMB_Y4M_LINE_NONE:
        if (in.size () < min_header_bytes && !NMB_BASE_PARSE_DRAINING (self))
          return NMB_FLOW_OK;
        NMB_ERROR_OBJECT (self, "Y4M header is too large");
        return header_error (self, "Y4M header is too large");
      case NMB_Y4M_LINE_OTHER:
      default:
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
    nmb_buffer_add_video_meta_full (picture.get (), NMB_VIDEO_FRAME_FLAG_NONE, NMB_VIDEO_INFO_FORMAT (&self->y4m_info),
                                    self->y4m_info.width, self->y4m_info.height,
                                    NMB_VIDEO_INFO_N_PLANES (&self->y4m_info), self->y4m_info.offset,
                                    self->y4m_info.stride);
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

  NMB_LOG_OBJECT (self, "output frame %p", (void *) out.get ());
  nmb_buffer_replace (&frame->out_buffer, nullptr);
  frame->out_buffer = out.release ();
  return nmb_base_parse_finish_frame (parse, frame, (gint) frame_size);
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
    nmb_y4m_dec_reset (self);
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
  }
  return NMB_BASE_PARSE_CLASS (nmb_y4m_dec_parent_class)->src_event (parse, event);
}

}  // namespace

static void nmb_y4m_dec_finalize (GObject *object)
{
  release_pool (NMB_Y4M_DEC (object));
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
}

static void nmb_y4m_dec_init (NmbY4mDec *self)
{
  self->state = NMB_Y4M_DEC_STATE_HEADER;
  nmb_video_info_init (&self->y4m_info);
  nmb_video_info_init (&self->out_info);
}
