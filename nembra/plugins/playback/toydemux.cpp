#include "toydemux.h"

#include "sinkactivation.h"

#include "toycontainer.h"
#include "toydemuxindex.h"

#include <nmb/streamid.h>

#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/flow.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/padtemplate.h>
#include <nmb/query.h>
#include <nmb/segment.h>
#include <nmb/stream.h>
#include <nmb/streamcollection.h>
#include <nmb/structure.h>
#include <nmb/utils.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

struct OutStream {
  NmbPad *pad = nullptr;       /* one reference */
  NmbStream *stream = nullptr; /* one reference */
  bool discont = true;
  bool eos = false;         /* done with the segment: at its stop, or downstream wants no more */
  bool started = false;     /* the first key unit since the segment began has gone out */
  guint64 first_offset = 0; /* packets before this one are skipped after a seek */
  NmbFlowReturn last = NMB_FLOW_OK;
};

/* A seek's fields, kept until the streaming thread applies it. */
struct SeekRequest {
  gdouble rate = 1.0;
  NmbSeekFlags flags = NMB_SEEK_FLAG_NONE;
  NmbSeekType start_type = NMB_SEEK_TYPE_NONE, stop_type = NMB_SEEK_TYPE_NONE;
  gint64 start = 0, stop = -1;
  guint32 seqnum = 0;
};

/* Streaming state: used by the streaming thread, or by a seek holding the sink pad's stream
 * lock with the task paused. The fields marked "with m" are also read or set by other threads. */
struct DemuxState {
  std::vector<uint8_t> pending; /* pushed bytes not parsed yet, from `pending_pos` */
  size_t pending_pos = 0;
  guint64 pending_offset = 0;           /* push mode: stream offset of pending[0] */
  std::atomic<bool> have_header{false}; /* read by a seek in push mode */
  nmb::toy::Header header;
  guint64 data_start = 0;
  guint64 offset = 0;          /* pull mode: next byte to read */
  nmb::toy::PacketIndex index; /* changed with m: a seek in push mode reads it from its own thread */
  std::vector<OutStream> outs;
  bool need_segment = true;
  bool finished = false; /* EOS or SEGMENT_DONE sent for the segment */
  std::string upstream_id;

  std::mutex m;
  NmbSegment segment;                    /* with m */
  guint32 seqnum = 0;                    /* with m: of the seek that made the segment; 0 before any */
  std::optional<SeekRequest> queued;     /* with m: a non-flushing seek for the streaming thread */
  std::optional<SeekRequest> upstream;   /* with m: push mode, a seek sent upstream in bytes */
  std::vector<guint64> upstream_offsets; /* with m: where each stream starts after it */
  guint32 last_seek = 0;                 /* with m: the last seek handled, and its answer */
  gboolean last_seek_result = FALSE;
  std::atomic<bool> pull{false};
  std::atomic<guint64> duration{NMB_CLOCK_TIME_NONE};

  void reset ()
  {
    for (OutStream &o : outs) {
      g_object_unref (o.pad);
      g_object_unref (o.stream);
    }
    outs.clear ();
    pending.clear ();
    pending_pos = 0;
    pending_offset = 0;
    have_header = false;
    header = {};
    data_start = offset = 0;
    index.reset (0);
    need_segment = true;
    finished = false;
    upstream_id.clear ();
    std::lock_guard<std::mutex> lock (m);
    nmb_segment_init (&segment, NMB_FORMAT_TIME);
    seqnum = 0;
    queued.reset ();
    upstream.reset ();
    upstream_offsets.clear ();
    last_seek = 0;
    last_seek_result = FALSE;
    duration = NMB_CLOCK_TIME_NONE;
  }
  ~DemuxState () { reset (); }
};

} // namespace

typedef struct {
  NmbElement parent;
  NmbPad *sinkpad;
  DemuxState *st;
} NmbToyDemux;

typedef struct {
  NmbElementClass parent_class;
} NmbToyDemuxClass;

namespace {

NmbStaticPadTemplate sink_template =
    NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "application/x-nmb-toy");
NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src_%u", NMB_PAD_SRC, NMB_PAD_SOMETIMES, "ANY");

NmbToyDemux *demux_of (gpointer p)
{
  return static_cast<NmbToyDemux *> (p);
}

void post_error (NmbToyDemux *self, gint code, const std::string &text, const std::string &debug)
{
  nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_STREAM_ERROR, code, g_strdup (text.c_str ()),
                            debug.empty () ? nullptr : g_strdup (debug.c_str ()), __FILE__, G_STRFUNC, __LINE__);
}

guint32 current_seqnum (DemuxState *st)
{
  std::lock_guard<std::mutex> lock (st->m);
  return st->seqnum;
}

/* Gives the event the seqnum of the seek in force (a new event when it is shared). */
NmbEvent *with_seqnum (NmbEvent *event, guint32 seqnum)
{
  if (!seqnum || nmb_event_get_seqnum (event) == seqnum)
    return event;
  event = (NmbEvent *)nmb_mini_object_make_writable (NMB_MINI_OBJECT_CAST (event));
  nmb_event_set_seqnum (event, seqnum);
  return event;
}

void push_to_all (NmbToyDemux *self, NmbEvent *event)
{
  for (OutStream &o : self->st->outs)
    nmb_pad_push_event (o.pad, nmb_event_ref (event));
  nmb_event_unref (event);
}

/* The end of the segment: EOS on every stream, or for a segment seek SEGMENT_DONE (message and
 * event) at the segment's stop, so the application can seek on without a flush. Once per
 * segment. */
void finish (NmbToyDemux *self)
{
  DemuxState *st = self->st;
  if (st->finished)
    return;
  st->finished = true;
  NmbSegment seg;
  guint32 seqnum;
  {
    std::lock_guard<std::mutex> lock (st->m);
    nmb_segment_copy_into (&st->segment, &seg);
    seqnum = st->seqnum;
  }
  if (seg.flags & NMB_SEGMENT_FLAG_SEGMENT) {
    gint64 position = NMB_CLOCK_TIME_IS_VALID (seg.stop)               ? (gint64)seg.stop
                      : NMB_CLOCK_TIME_IS_VALID (st->duration.load ()) ? (gint64)st->duration.load ()
                                                                       : (gint64)seg.start;
    NmbMessage *msg = nmb_message_new_segment_done (NMB_OBJECT (self), NMB_FORMAT_TIME, position);
    if (seqnum)
      nmb_message_set_seqnum (msg, seqnum);
    nmb_element_post_message (NMB_ELEMENT (self), msg);
    NmbEvent *done = nmb_event_new_segment_done (NMB_FORMAT_TIME, position);
    push_to_all (self, with_seqnum (done, seqnum));
    return;
  }
  for (OutStream &o : st->outs) {
    o.eos = true;
    nmb_pad_push_event (o.pad, with_seqnum (nmb_event_new_eos (), seqnum));
  }
}

gboolean src_event (NmbPad *pad, NmbObject *parent, NmbEvent *event);
gboolean src_query (NmbPad *pad, NmbObject *parent, NmbQuery *query);

/* Makes one pad per stream of the header, each with its stream-start, caps and stream, then
 * announces them all. */
bool expose_streams (NmbToyDemux *self)
{
  DemuxState *st = self->st;
  std::vector<NmbCaps *> caps;
  for (const std::string &text : st->header.caps) {
    NmbCaps *c = nmb_caps_from_string (text.c_str ());
    if (!c || !nmb_caps_is_fixed (c)) {
      if (c)
        nmb_caps_unref (c);
      for (NmbCaps *done : caps)
        nmb_caps_unref (done);
      post_error (self, NMB_STREAM_ERROR_DEMUX, "Stream caps in the toy container are not valid.",
                  "caps text \"" + text + "\"");
      return false;
    }
    caps.push_back (c);
  }
  // Pulling, no stream-start comes from upstream: the id is derived from the URI upstream answers,
  // so the same file gives the same ids on every run.
  std::string prefix = st->upstream_id;
  if (prefix.empty ()) {
    gchar *id = nmb_pad_create_stream_id (self->sinkpad, NMB_ELEMENT (self), nullptr);
    prefix = id;
    g_free (id);
  }
  guint group = nmb_util_group_id_next ();
  auto *collection = (NmbStreamCollection *)g_object_ref_sink (nmb_stream_collection_new (prefix.c_str ()));
  for (size_t i = 0; i < caps.size (); i++) {
    gchar *name = g_strdup_printf ("src_%u", (guint)i);
    gchar *id = g_strdup_printf ("%s/%03u", prefix.c_str (), (guint)i);
    OutStream o;
    o.pad = (NmbPad *)g_object_ref_sink (nmb_pad_new_from_static_template (&src_template, name));
    NmbStreamType type = NMB_STREAM_TYPE_UNKNOWN;
    const gchar *media = nmb_structure_get_name (nmb_caps_get_structure (caps[i], 0));
    if (g_str_has_prefix (media, "video/") || g_str_has_prefix (media, "image/"))
      type = NMB_STREAM_TYPE_VIDEO;
    else if (g_str_has_prefix (media, "audio/"))
      type = NMB_STREAM_TYPE_AUDIO;
    else if (g_str_has_prefix (media, "text/"))
      type = NMB_STREAM_TYPE_TEXT;
    o.stream = (NmbStream *)g_object_ref_sink (nmb_stream_new (id, caps[i], type, NMB_STREAM_FLAG_NONE));
    nmb_stream_collection_add_stream (collection, o.stream);
    nmb_pad_set_event_function (o.pad, src_event);
    nmb_pad_set_query_function (o.pad, src_query);
    nmb_pad_use_fixed_caps (o.pad);
    nmb_pad_set_active (o.pad, TRUE);
    NmbEvent *start = nmb_event_new_stream_start (id);
    nmb_event_set_group_id (start, group);
    nmb_event_set_stream (start, o.stream);
    nmb_pad_push_event (o.pad, start);
    nmb_pad_push_event (o.pad, nmb_event_new_caps (caps[i]));
    g_free (name);
    g_free (id);
    st->outs.push_back (o);
  }
  for (NmbCaps *c : caps)
    nmb_caps_unref (c);
  for (OutStream &o : st->outs) {
    nmb_pad_push_event (o.pad, nmb_event_new_stream_collection (collection));
    nmb_element_add_pad (NMB_ELEMENT (self), o.pad);
  }
  nmb_element_no_more_pads (NMB_ELEMENT (self));
  nmb_element_post_message (NMB_ELEMENT (self), nmb_message_new_stream_collection (NMB_OBJECT (self), collection));
  g_object_unref (collection);
  return true;
}

/* Not-linked counts only when every stream is unlinked; flushing and fatal returns win. */
NmbFlowReturn combine (DemuxState *st)
{
  bool all_not_linked = true, all_eos = true;
  for (const OutStream &o : st->outs) {
    if (o.last == NMB_FLOW_FLUSHING || o.last <= NMB_FLOW_NOT_NEGOTIATED)
      return o.last;
    all_not_linked = all_not_linked && o.last == NMB_FLOW_NOT_LINKED;
    all_eos = all_eos && o.eos;
  }
  if (!st->outs.empty () && all_not_linked)
    return NMB_FLOW_NOT_LINKED;
  if (!st->outs.empty () && all_eos)
    return NMB_FLOW_EOS;
  return NMB_FLOW_OK;
}

/* Pushes the packet whose header was at `offset`, or skips it: after a seek each stream starts
 * at its key unit, and a stream is done at the segment's stop. */
NmbFlowReturn push_packet (NmbToyDemux *self, guint64 offset, const nmb::toy::PacketHeader &h, const uint8_t *data)
{
  DemuxState *st = self->st;
  {
    std::lock_guard<std::mutex> lock (st->m);
    st->index.add (offset, h);
  }
  NmbSegment seg;
  guint32 seqnum;
  {
    std::lock_guard<std::mutex> lock (st->m);
    nmb_segment_copy_into (&st->segment, &seg);
    seqnum = st->seqnum;
  }
  if (st->need_segment) {
    st->need_segment = false;
    NmbEvent *segment = with_seqnum (nmb_event_new_segment (&seg), seqnum);
    if (!seqnum) {
      /* No seek made this segment: its own seqnum is the one the stream's EOS carries. */
      std::lock_guard<std::mutex> lock (st->m);
      st->seqnum = nmb_event_get_seqnum (segment);
    }
    push_to_all (self, segment);
  }
  OutStream &o = st->outs[h.stream];
  if (o.eos)
    return combine (st);
  const bool key = !(h.flags & nmb::toy::kFlagDelta);
  if (!o.started) {
    // A key unit wholly before the start goes out only when it is the one the stream starts on.
    guint64 end = h.pts + h.duration;
    bool before = end <= seg.start && !(h.duration == 0 && h.pts == seg.start) && offset != o.first_offset;
    if (offset < o.first_offset || !key || before)
      return NMB_FLOW_OK;
    o.started = true;
  }
  if (NMB_CLOCK_TIME_IS_VALID (seg.stop) && h.pts >= seg.stop) {
    o.eos = true;
    return combine (st);
  }
  {
    std::lock_guard<std::mutex> lock (st->m);
    if (h.pts > st->segment.position || !NMB_CLOCK_TIME_IS_VALID (st->segment.position))
      st->segment.position = h.pts;
  }
  NmbBuffer *buf = nmb_buffer_new_memdup (data, h.size);
  NMB_BUFFER_PTS (buf) = h.pts;
  NMB_BUFFER_DURATION (buf) = h.duration;
  NMB_BUFFER_OFFSET (buf) = offset;
  if (!key)
    NMB_BUFFER_FLAG_SET (buf, NMB_BUFFER_FLAG_DELTA_UNIT);
  if (o.discont) {
    NMB_BUFFER_FLAG_SET (buf, NMB_BUFFER_FLAG_DISCONT);
    o.discont = false;
  }
  o.last = nmb_pad_push (o.pad, buf);
  if (o.last == NMB_FLOW_EOS) {
    o.eos = true;
    o.last = NMB_FLOW_OK;
  }
  return combine (st);
}

/* Posts what a fatal flow return means for the application, then ends the streams. */
void fail_flow (NmbToyDemux *self, NmbFlowReturn ret)
{
  NmbStructure *details = nmb_structure_new ("details", "flow-return", G_TYPE_INT, (gint)ret, nullptr);
  nmb_element_message_full_with_details (
      NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_STREAM_ERROR, NMB_STREAM_ERROR_FAILED,
      g_strdup ("Internal data stream error."),
      g_strdup_printf ("streaming stopped, reason %s (%d)", nmb_flow_get_name (ret), (gint)ret), __FILE__, G_STRFUNC,
      __LINE__, details);
  DemuxState *st = self->st;
  st->finished = true;
  guint32 seqnum = current_seqnum (st);
  for (OutStream &o : st->outs)
    nmb_pad_push_event (o.pad, with_seqnum (nmb_event_new_eos (), seqnum));
}

/* Pushes the streams their start: a new segment, discont, each from its key unit. */
void restart_streams (DemuxState *st, const std::vector<guint64> &first_offsets)
{
  st->need_segment = true;
  st->finished = false;
  for (size_t i = 0; i < st->outs.size (); i++) {
    OutStream &o = st->outs[i];
    o.discont = true;
    o.eos = false;
    o.started = false;
    o.first_offset = i < first_offsets.size () ? first_offsets[i] : 0;
    o.last = NMB_FLOW_OK;
  }
}

/* Push mode: parses what has arrived so far. */
NmbFlowReturn parse_pending (NmbToyDemux *self)
{
  DemuxState *st = self->st;
  std::string why;
  NmbFlowReturn ret = NMB_FLOW_OK;
  while (ret == NMB_FLOW_OK) {
    const uint8_t *p = st->pending.data () + st->pending_pos;
    size_t avail = st->pending.size () - st->pending_pos;
    if (!st->have_header) {
      size_t used = 0;
      auto r = nmb::toy::parse_header (p, avail, &st->header, &used, &why);
      if (r == nmb::toy::ParseResult::kNeedMore)
        break;
      if (r == nmb::toy::ParseResult::kInvalid) {
        post_error (self, NMB_STREAM_ERROR_DEMUX, "The toy container header is not valid.", why);
        return NMB_FLOW_ERROR;
      }
      st->have_header = true;
      st->pending_pos += used;
      st->data_start = st->pending_offset + st->pending_pos;
      {
        std::lock_guard<std::mutex> lock (st->m);
        st->index.reset (st->data_start);
      }
      st->duration = st->header.duration;
      if (!expose_streams (self))
        return NMB_FLOW_ERROR;
      continue;
    }
    nmb::toy::PacketHeader h;
    auto r = nmb::toy::parse_packet_header (p, avail, (uint32_t)st->outs.size (), &h, &why);
    if (r == nmb::toy::ParseResult::kNeedMore ||
        (r == nmb::toy::ParseResult::kOk && avail < nmb::toy::kPacketHeaderSize + h.size))
      break;
    if (r == nmb::toy::ParseResult::kInvalid) {
      post_error (self, NMB_STREAM_ERROR_DEMUX, "The toy container holds a corrupt packet.", why);
      return NMB_FLOW_ERROR;
    }
    guint64 offset = st->pending_offset + st->pending_pos;
    st->pending_pos += nmb::toy::kPacketHeaderSize + h.size;
    ret = push_packet (self, offset, h, p + nmb::toy::kPacketHeaderSize);
  }
  if (st->pending_pos > 0 && st->pending_pos * 2 >= st->pending.size ()) {
    st->pending.erase (st->pending.begin (), st->pending.begin () + (std::ptrdiff_t)st->pending_pos);
    st->pending_offset += st->pending_pos;
    st->pending_pos = 0;
  }
  if (ret == NMB_FLOW_EOS)
    finish (self);
  return ret;
}

NmbFlowReturn sink_chain (NmbPad *, NmbObject *parent, NmbBuffer *buf)
{
  NmbToyDemux *self = demux_of (parent);
  NmbMapInfo map;
  if (nmb_buffer_map (buf, &map, NMB_MAP_READ)) {
    self->st->pending.insert (self->st->pending.end (), map.data, map.data + map.size);
    nmb_buffer_unmap (buf, &map);
  }
  nmb_buffer_unref (buf);
  return parse_pending (self);
}

/* Push mode: upstream's byte segment after the seek we sent it starts the seek's time segment
 * at the byte it resumes from. */
void apply_upstream_segment (NmbToyDemux *self, NmbEvent *event)
{
  DemuxState *st = self->st;
  NmbSegment bytes;
  nmb_event_copy_segment (event, &bytes);
  std::optional<SeekRequest> req;
  {
    std::lock_guard<std::mutex> lock (st->m);
    req.swap (st->upstream);
  }
  if (bytes.format == NMB_FORMAT_BYTES) {
    st->pending.clear ();
    st->pending_pos = 0;
    st->pending_offset = bytes.start;
  }
  if (!req || !st->have_header)
    return;
  std::lock_guard<std::mutex> lock (st->m);
  nmb_segment_do_seek (&st->segment, req->rate, NMB_FORMAT_TIME, req->flags, req->start_type, (guint64)req->start,
                       req->stop_type, (guint64)req->stop, nullptr);
  st->seqnum = req->seqnum;
}

gboolean sink_event (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  NmbToyDemux *self = demux_of (parent);
  DemuxState *st = self->st;
  switch (NMB_EVENT_TYPE (event)) {
    case NMB_EVENT_STREAM_START: {
      const gchar *id = nullptr;
      nmb_event_parse_stream_start (event, &id);
      if (id && st->outs.empty ())
        st->upstream_id = id;
      nmb_event_unref (event);
      return TRUE;
    }
    case NMB_EVENT_SEGMENT:
      // The container makes its own time line.
      apply_upstream_segment (self, event);
      nmb_event_unref (event);
      return TRUE;
    case NMB_EVENT_CAPS:
      nmb_event_unref (event);
      return TRUE;
    case NMB_EVENT_EOS:
      nmb_event_unref (event);
      if (!st->have_header) {
        post_error (self, NMB_STREAM_ERROR_DEMUX, "The stream ended before the toy container header was complete.", "");
        return FALSE;
      }
      {
        std::lock_guard<std::mutex> lock (st->m);
        st->index.set_complete ();
      }
      finish (self);
      return TRUE;
    case NMB_EVENT_FLUSH_START:
    case NMB_EVENT_FLUSH_STOP: {
      guint32 seqnum;
      {
        std::lock_guard<std::mutex> lock (st->m);
        seqnum = st->upstream ? st->upstream->seqnum : 0;
      }
      if (NMB_EVENT_TYPE (event) == NMB_EVENT_FLUSH_STOP) {
        st->pending.clear ();
        st->pending_pos = 0;
        restart_streams (st, {});
        // Streams start over only from what the seek resolved; without one, from where data resumes.
        std::lock_guard<std::mutex> lock (st->m);
        if (st->upstream)
          for (size_t i = 0; i < st->outs.size (); i++)
            st->outs[i].first_offset = i < st->upstream_offsets.size () ? st->upstream_offsets[i] : 0;
      }
      if (st->outs.empty ())
        return nmb_pad_event_default (pad, parent, event);
      push_to_all (self, with_seqnum (event, seqnum));
      return TRUE;
    }
    default:
      if (st->outs.empty ())
        return nmb_pad_event_default (pad, parent, event);
      push_to_all (self, event);
      return TRUE;
  }
}

void loop (gpointer data);

NmbFlowReturn pull_header (NmbToyDemux *self)
{
  DemuxState *st = self->st;
  guint size = 4096;
  for (;;) {
    NmbBuffer *buf = nullptr;
    NmbFlowReturn ret = nmb_pad_pull_range (self->sinkpad, 0, size, &buf);
    if (ret == NMB_FLOW_EOS) {
      post_error (self, NMB_STREAM_ERROR_DEMUX, "The file is empty.", "");
      return NMB_FLOW_ERROR;
    }
    if (ret != NMB_FLOW_OK)
      return ret;
    NmbMapInfo map;
    std::string why;
    size_t used = 0;
    nmb::toy::ParseResult r = nmb::toy::ParseResult::kInvalid;
    gsize got = 0;
    if (nmb_buffer_map (buf, &map, NMB_MAP_READ)) {
      got = map.size;
      r = nmb::toy::parse_header (map.data, map.size, &st->header, &used, &why);
      nmb_buffer_unmap (buf, &map);
    }
    nmb_buffer_unref (buf);
    if (r == nmb::toy::ParseResult::kOk) {
      st->have_header = true;
      st->data_start = st->offset = used;
      {
        std::lock_guard<std::mutex> lock (st->m);
        st->index.reset (used);
      }
      st->duration = st->header.duration;
      return expose_streams (self) ? NMB_FLOW_OK : NMB_FLOW_ERROR;
    }
    if (r == nmb::toy::ParseResult::kNeedMore && got == size && size < (1u << 20)) {
      size *= 4;
      continue;
    }
    if (r == nmb::toy::ParseResult::kNeedMore)
      why = "the file ends inside the header";
    post_error (self, NMB_STREAM_ERROR_DEMUX, "The toy container header is not valid.", why);
    return NMB_FLOW_ERROR;
  }
}

/* Pulls `size` bytes at `offset`; a short read is the end of the file (a truncated packet). */
NmbFlowReturn pull_exact (NmbToyDemux *self, guint64 offset, guint size, NmbBuffer **out)
{
  NmbFlowReturn ret = nmb_pad_pull_range (self->sinkpad, offset, size, out);
  if (ret != NMB_FLOW_OK)
    return ret;
  if (nmb_buffer_get_size (*out) < size) {
    nmb_buffer_unref (*out);
    *out = nullptr;
    return NMB_FLOW_EOS;
  }
  return NMB_FLOW_OK;
}

/* Reads the packet header at `offset`; EOS at the end of the file. */
NmbFlowReturn pull_packet_header (NmbToyDemux *self, guint64 offset, nmb::toy::PacketHeader *h)
{
  DemuxState *st = self->st;
  NmbBuffer *head = nullptr;
  NmbFlowReturn ret = pull_exact (self, offset, nmb::toy::kPacketHeaderSize, &head);
  if (ret != NMB_FLOW_OK)
    return ret;
  uint8_t bytes[nmb::toy::kPacketHeaderSize];
  nmb_buffer_extract (head, 0, bytes, sizeof bytes);
  nmb_buffer_unref (head);
  std::string why;
  if (nmb::toy::parse_packet_header (bytes, sizeof bytes, (uint32_t)st->outs.size (), h, &why) !=
      nmb::toy::ParseResult::kOk) {
    post_error (self, NMB_STREAM_ERROR_DEMUX, "The toy container holds a corrupt packet.", why);
    return NMB_FLOW_ERROR;
  }
  return NMB_FLOW_OK;
}

/* Pull mode: reads packet headers only, until the index knows every packet up to `t`. */
NmbFlowReturn scan_index (NmbToyDemux *self, guint64 t)
{
  DemuxState *st = self->st;
  while (!st->index.covers (t)) {
    nmb::toy::PacketHeader h;
    guint64 at = st->index.end ();
    NmbFlowReturn ret = pull_packet_header (self, at, &h);
    std::lock_guard<std::mutex> lock (st->m);
    if (ret == NMB_FLOW_EOS) {
      st->index.set_complete ();
      break;
    }
    if (ret != NMB_FLOW_OK)
      return ret;
    st->index.add (at, h);
  }
  return NMB_FLOW_OK;
}

NmbFlowReturn pull_packet (NmbToyDemux *self)
{
  DemuxState *st = self->st;
  nmb::toy::PacketHeader h;
  NmbFlowReturn ret = pull_packet_header (self, st->offset, &h);
  if (ret == NMB_FLOW_EOS) {
    std::lock_guard<std::mutex> lock (st->m);
    st->index.set_complete ();
  }
  if (ret != NMB_FLOW_OK)
    return ret;
  std::vector<uint8_t> payload (h.size);
  if (h.size > 0) {
    NmbBuffer *body = nullptr;
    ret = pull_exact (self, st->offset + nmb::toy::kPacketHeaderSize, h.size, &body);
    if (ret != NMB_FLOW_OK)
      return ret;
    nmb_buffer_extract (body, 0, payload.data (), h.size);
    nmb_buffer_unref (body);
  }
  guint64 offset = st->offset;
  st->offset += nmb::toy::kPacketHeaderSize + h.size;
  return push_packet (self, offset, h, payload.data ());
}

nmb::toy::Snap snap_of (NmbSeekFlags flags)
{
  const bool before = flags & NMB_SEEK_FLAG_SNAP_BEFORE, after = flags & NMB_SEEK_FLAG_SNAP_AFTER;
  if (before && after)
    return nmb::toy::Snap::kNearest;
  return after ? nmb::toy::Snap::kAfter : nmb::toy::Snap::kBefore;
}

/* The segment a seek asks for from the current one, with a KEY_UNIT start moved to the key unit
 * the flags choose; the index must cover the start. FALSE when the seek cannot apply. */
bool plan_segment (DemuxState *st, const SeekRequest &req, NmbSegment *seg)
{
  {
    std::lock_guard<std::mutex> lock (st->m);
    nmb_segment_copy_into (&st->segment, seg);
  }
  seg->duration = st->duration;
  if (!nmb_segment_do_seek (seg, req.rate, NMB_FORMAT_TIME, req.flags, req.start_type, (guint64)req.start,
                            req.stop_type, (guint64)req.stop, nullptr))
    return false;
  if (req.flags & NMB_SEEK_FLAG_KEY_UNIT) {
    std::optional<uint64_t> key;
    {
      std::lock_guard<std::mutex> lock (st->m);
      key = st->index.snap (seg->start, snap_of (req.flags));
    }
    if (key) {
      if (!NMB_CLOCK_TIME_IS_VALID (seg->stop) || *key < seg->stop)
        seg->start = seg->time = seg->position = *key;
    }
  }
  return true;
}

/* Streaming thread (or a seek holding the stream lock): starts playing the planned segment. */
void start_segment (NmbToyDemux *self, const NmbSegment &seg, guint32 seqnum)
{
  DemuxState *st = self->st;
  std::vector<guint64> offsets;
  {
    std::lock_guard<std::mutex> lock (st->m);
    offsets = st->index.start_offsets ((uint32_t)st->outs.size (), seg.start);
    st->offset = st->index.start_offset ((uint32_t)st->outs.size (), seg.start);
  }
  restart_streams (st, offsets);
  std::lock_guard<std::mutex> lock (st->m);
  nmb_segment_copy_into (&seg, &st->segment);
  st->seqnum = seqnum;
}

/* Streaming thread: a non-flushing seek waiting for it takes effect between two packets. */
NmbFlowReturn apply_queued_seek (NmbToyDemux *self)
{
  DemuxState *st = self->st;
  std::optional<SeekRequest> req;
  {
    std::lock_guard<std::mutex> lock (st->m);
    req.swap (st->queued);
  }
  if (!req)
    return NMB_FLOW_OK;
  NmbFlowReturn ret = scan_index (self, req->start_type == NMB_SEEK_TYPE_SET ? (guint64)req->start : 0);
  if (ret != NMB_FLOW_OK)
    return ret;
  // The new segment continues the running time where the old one was (no flush).
  NmbSegment seg;
  if (plan_segment (st, *req, &seg))
    start_segment (self, seg, req->seqnum);
  return NMB_FLOW_OK;
}

void loop (gpointer data)
{
  NmbToyDemux *self = demux_of (data);
  DemuxState *st = self->st;
  NmbFlowReturn ret = NMB_FLOW_OK;
  if (!st->have_header)
    ret = pull_header (self);
  else if ((ret = apply_queued_seek (self)) == NMB_FLOW_OK)
    ret = st->finished ? NMB_FLOW_EOS : pull_packet (self);
  if (ret == NMB_FLOW_OK)
    return;
  if (ret == NMB_FLOW_EOS) {
    finish (self);
    // A non-flushing seek that came meanwhile starts the next segment instead of a pause.
    std::lock_guard<std::mutex> lock (st->m);
    if (st->queued)
      return;
    nmb_pad_pause_task (self->sinkpad);
    return;
  }
  nmb_pad_pause_task (self->sinkpad);
  if (ret == NMB_FLOW_NOT_LINKED || ret <= NMB_FLOW_NOT_NEGOTIATED)
    fail_flow (self, ret);
}

gboolean sink_activate (NmbPad *pad, NmbObject *)
{
  return nmb_playback_activate_pull_or_push (pad);
}

gboolean sink_activate_mode (NmbPad *pad, NmbObject *parent, NmbPadMode mode, gboolean active)
{
  NmbToyDemux *self = demux_of (parent);
  if (mode != NMB_PAD_MODE_PULL)
    return TRUE;
  if (active) {
    self->st->pull = true;
    return nmb_pad_start_task (pad, loop, self, nullptr);
  }
  return nmb_pad_stop_task (pad);
}

/* Pull mode. A flushing seek flushes the streams, stops the task and restarts it on the new
 * segment; a non-flushing one is handed to the task, which may be blocked downstream. */
gboolean pull_seek (NmbToyDemux *self, const SeekRequest &req)
{
  DemuxState *st = self->st;
  if (!(req.flags & NMB_SEEK_FLAG_FLUSH)) {
    {
      std::lock_guard<std::mutex> lock (st->m);
      st->queued = req;
    }
    nmb_pad_start_task (self->sinkpad, loop, self, nullptr);
    return TRUE;
  }
  push_to_all (self, with_seqnum (nmb_event_new_flush_start (), req.seqnum));
  nmb_pad_pause_task (self->sinkpad);
  NMB_PAD_STREAM_LOCK (self->sinkpad);
  push_to_all (self, with_seqnum (nmb_event_new_flush_stop (TRUE), req.seqnum));
  {
    std::lock_guard<std::mutex> lock (st->m);
    st->queued.reset ();
  }
  NmbSegment seg;
  bool ok = st->have_header &&
            scan_index (self, req.start_type == NMB_SEEK_TYPE_SET ? (guint64)req.start : 0) == NMB_FLOW_OK &&
            plan_segment (st, req, &seg);
  if (ok)
    start_segment (self, seg, req.seqnum);
  else
    restart_streams (st, {});
  nmb_pad_start_task (self->sinkpad, loop, self, nullptr);
  NMB_PAD_STREAM_UNLOCK (self->sinkpad);
  return ok;
}

/* Push mode: the TIME seek becomes a flushing BYTES seek upstream from the first key unit it
 * needs (the end of what is indexed when the target lies beyond it); the time segment starts
 * when upstream's byte segment comes back. A non-flushing seek cannot be done this way. */
gboolean push_seek (NmbToyDemux *self, const SeekRequest &req)
{
  DemuxState *st = self->st;
  if (!(req.flags & NMB_SEEK_FLAG_FLUSH) || !st->have_header)
    return FALSE;
  NmbSegment seg;
  if (!plan_segment (st, req, &seg))
    return FALSE;
  const uint32_t n = (uint32_t)st->outs.size ();
  std::vector<guint64> offsets;
  guint64 byte;
  {
    std::lock_guard<std::mutex> lock (st->m);
    if (st->index.covers (seg.start)) {
      offsets = st->index.start_offsets (n, seg.start);
      byte = st->index.start_offset (n, seg.start);
    } else {
      byte = st->index.end ();
      offsets.assign (n, byte);
    }
  }
  NmbEvent *bytes = nmb_event_new_seek (1.0, NMB_FORMAT_BYTES, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_SET, (gint64)byte,
                                        NMB_SEEK_TYPE_NONE, -1);
  nmb_event_set_seqnum (bytes, req.seqnum);
  {
    std::lock_guard<std::mutex> lock (st->m);
    // The seek is kept as planned: KEY_UNIT already moved its start.
    SeekRequest planned = req;
    planned.start_type = NMB_SEEK_TYPE_SET;
    planned.start = (gint64)seg.start;
    planned.flags = (NmbSeekFlags)(req.flags & ~NMB_SEEK_FLAG_KEY_UNIT);
    st->upstream = planned;
    st->upstream_offsets = offsets;
  }
  gboolean ok = nmb_pad_push_event (self->sinkpad, bytes);
  if (!ok) {
    std::lock_guard<std::mutex> lock (st->m);
    st->upstream.reset ();
  }
  return ok;
}

gboolean handle_seek (NmbToyDemux *self, NmbEvent *event)
{
  DemuxState *st = self->st;
  SeekRequest req;
  NmbFormat format;
  nmb_event_parse_seek (event, &req.rate, &format, &req.flags, &req.start_type, &req.start, &req.stop_type, &req.stop);
  req.seqnum = nmb_event_get_seqnum (event);
  nmb_event_unref (event);
  {
    // Every stream's sink sends the application's seek: it is done once.
    std::lock_guard<std::mutex> lock (st->m);
    if (st->last_seek == req.seqnum)
      return st->last_seek_result;
  }
  // Reverse playback is not done by this demuxer; other formats mean nothing to it.
  gboolean ok = FALSE;
  if (format == NMB_FORMAT_TIME && req.rate > 0.0)
    ok = st->pull ? pull_seek (self, req) : push_seek (self, req);
  std::lock_guard<std::mutex> lock (st->m);
  st->last_seek = req.seqnum;
  st->last_seek_result = ok;
  return ok;
}

gboolean src_event (NmbPad *, NmbObject *parent, NmbEvent *event)
{
  NmbToyDemux *self = demux_of (parent);
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEEK)
    return handle_seek (self, event);
  return nmb_pad_push_event (self->sinkpad, event);
}

gboolean src_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  NmbToyDemux *self = demux_of (parent);
  DemuxState *st = self->st;
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_DURATION: {
      NmbFormat format;
      nmb_query_parse_duration (query, &format, nullptr);
      guint64 duration = st->duration;
      if (format != NMB_FORMAT_TIME || !NMB_CLOCK_TIME_IS_VALID (duration))
        return FALSE;
      nmb_query_set_duration (query, NMB_FORMAT_TIME, (gint64)duration);
      return TRUE;
    }
    case NMB_QUERY_POSITION: {
      // Where the demuxer has got to: the start of the segment, then the last packet sent.
      NmbFormat format;
      nmb_query_parse_position (query, &format, nullptr);
      if (format != NMB_FORMAT_TIME)
        return nmb_pad_query_default (pad, parent, query);
      guint64 position;
      {
        std::lock_guard<std::mutex> lock (st->m);
        position =
            nmb_segment_to_stream_time (&st->segment, NMB_FORMAT_TIME, MAX (st->segment.position, st->segment.start));
      }
      if (!NMB_CLOCK_TIME_IS_VALID (position))
        return FALSE;
      nmb_query_set_position (query, NMB_FORMAT_TIME, (gint64)position);
      return TRUE;
    }
    case NMB_QUERY_SEEKING: {
      NmbFormat format;
      nmb_query_parse_seeking (query, &format, nullptr, nullptr, nullptr);
      bool seekable = format == NMB_FORMAT_TIME && st->pull;
      if (format == NMB_FORMAT_TIME && !st->pull) {
        // Pushed data can be sought when upstream can go to a byte.
        NmbQuery *bytes = nmb_query_new_seeking (NMB_FORMAT_BYTES);
        gboolean up = FALSE;
        if (nmb_pad_peer_query (self->sinkpad, bytes))
          nmb_query_parse_seeking (bytes, nullptr, &up, nullptr, nullptr);
        nmb_query_unref (bytes);
        seekable = up;
      }
      guint64 duration = st->duration;
      nmb_query_set_seeking (query, format, seekable, 0,
                             seekable && NMB_CLOCK_TIME_IS_VALID (duration) ? (gint64)duration : -1);
      return TRUE;
    }
    default:
      return nmb_pad_query_default (pad, parent, query);
  }
}

} // namespace

extern "C" {

G_DEFINE_TYPE (NmbToyDemux, nmb_toy_demux, NMB_TYPE_ELEMENT)

static NmbStateChangeReturn change_state (NmbElement *element, NmbStateChange transition)
{
  NmbToyDemux *self = demux_of (element);
  NmbStateChangeReturn ret = NMB_ELEMENT_CLASS (nmb_toy_demux_parent_class)->change_state (element, transition);
  if (transition == NMB_STATE_CHANGE_PAUSED_TO_READY) {
    std::vector<NmbPad *> pads;
    for (OutStream &o : self->st->outs)
      pads.push_back (o.pad);
    for (NmbPad *p : pads) {
      nmb_pad_set_active (p, FALSE);
      nmb_element_remove_pad (element, p);
    }
    self->st->reset ();
    self->st->pull = false;
  }
  return ret;
}

static void finalize (GObject *object)
{
  delete demux_of (object)->st;
  G_OBJECT_CLASS (nmb_toy_demux_parent_class)->finalize (object);
}

static void nmb_toy_demux_class_init (NmbToyDemuxClass *klass)
{
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);
  G_OBJECT_CLASS (klass)->finalize = finalize;
  element_class->change_state = change_state;
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  nmb_element_class_add_static_pad_template (element_class, &src_template);
  nmb_element_class_set_static_metadata (element_class, "Toy demuxer", "Codec/Demuxer",
                                         "Splits the test suite's toy container into its streams", "Nembra developers");
}

static void nmb_toy_demux_init (NmbToyDemux *self)
{
  self->st = new DemuxState ();
  self->st->reset ();
  self->sinkpad = nmb_pad_new_from_static_template (&sink_template, "sink");
  nmb_pad_set_chain_function (self->sinkpad, sink_chain);
  nmb_pad_set_event_function (self->sinkpad, sink_event);
  nmb_pad_set_activate_function (self->sinkpad, sink_activate);
  nmb_pad_set_activatemode_function (self->sinkpad, sink_activate_mode);
  nmb_element_add_pad (NMB_ELEMENT (self), self->sinkpad);
}

} // extern "C"
