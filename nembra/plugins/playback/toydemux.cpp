#include "toydemux.h"

#include "toycontainer.h"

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

#include <string>
#include <vector>

namespace {

struct OutStream {
  NmbPad *pad = nullptr;        /* one reference */
  NmbStream *stream = nullptr;  /* one reference */
  bool discont = true;
  bool eos = false;
  NmbFlowReturn last = NMB_FLOW_OK;
};

/* Streaming state: used by the streaming thread, or by a seek holding the sink pad's stream
 * lock with the task paused. */
struct DemuxState {
  std::vector<uint8_t> pending;  /* pushed bytes not parsed yet, from `pending_pos` */
  size_t pending_pos = 0;
  bool have_header = false;
  nmb::toy::Header header;
  guint64 data_start = 0;
  guint64 offset = 0;            /* pull mode: next byte to read */
  std::vector<OutStream> outs;
  NmbSegment segment;
  bool need_segment = true;
  guint32 seqnum = 0;            /* of the seek that made the segment; 0 before any */
  std::string upstream_id;
  bool pull = false;

  void reset ()
  {
    for (OutStream &o : outs) {
      g_object_unref (o.pad);
      g_object_unref (o.stream);
    }
    outs.clear ();
    pending.clear ();
    pending_pos = 0;
    have_header = false;
    header = {};
    data_start = offset = 0;
    nmb_segment_init (&segment, NMB_FORMAT_TIME);
    need_segment = true;
    seqnum = 0;
    upstream_id.clear ();
  }
  ~DemuxState () { reset (); }
};

}  // namespace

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

void push_to_all (NmbToyDemux *self, NmbEvent *event)
{
  for (OutStream &o : self->st->outs)
    nmb_pad_push_event (o.pad, nmb_event_ref (event));
  nmb_event_unref (event);
}

void send_eos (NmbToyDemux *self)
{
  DemuxState *st = self->st;
  for (OutStream &o : st->outs) {
    if (o.eos)
      continue;
    o.eos = true;
    NmbEvent *eos = nmb_event_new_eos ();
    if (st->seqnum)
      nmb_event_set_seqnum (eos, st->seqnum);
    nmb_pad_push_event (o.pad, eos);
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
  const std::string prefix = st->upstream_id.empty () ? std::string (NMB_OBJECT_NAME (self)) : st->upstream_id;
  guint group = nmb_util_group_id_next ();
  auto *collection = (NmbStreamCollection *) g_object_ref_sink (nmb_stream_collection_new (prefix.c_str ()));
  for (size_t i = 0; i < caps.size (); i++) {
    gchar *name = g_strdup_printf ("src_%u", (guint) i);
    gchar *id = g_strdup_printf ("%s/%03u", prefix.c_str (), (guint) i);
    OutStream o;
    o.pad = (NmbPad *) g_object_ref_sink (nmb_pad_new_from_static_template (&src_template, name));
    NmbStreamType type = NMB_STREAM_TYPE_UNKNOWN;
    const gchar *media = nmb_structure_get_name (nmb_caps_get_structure (caps[i], 0));
    if (g_str_has_prefix (media, "video/") || g_str_has_prefix (media, "image/"))
      type = NMB_STREAM_TYPE_VIDEO;
    else if (g_str_has_prefix (media, "audio/"))
      type = NMB_STREAM_TYPE_AUDIO;
    else if (g_str_has_prefix (media, "text/"))
      type = NMB_STREAM_TYPE_TEXT;
    o.stream = (NmbStream *) g_object_ref_sink (nmb_stream_new (id, caps[i], type, NMB_STREAM_FLAG_NONE));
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

NmbFlowReturn push_packet (NmbToyDemux *self, const nmb::toy::PacketHeader &h, const uint8_t *data)
{
  DemuxState *st = self->st;
  if (st->need_segment) {
    st->need_segment = false;
    NmbEvent *seg = nmb_event_new_segment (&st->segment);
    if (st->seqnum)
      nmb_event_set_seqnum (seg, st->seqnum);
    push_to_all (self, seg);
  }
  OutStream &o = st->outs[h.stream];
  if (o.eos)
    return combine (st);
  const NmbSegment &seg = st->segment;
  guint64 end = h.pts + h.duration;
  // Packets wholly before the segment are skipped; the first one at or past its stop ends the stream.
  if (end <= seg.start && !(h.duration == 0 && h.pts == seg.start))
    return NMB_FLOW_OK;
  if (NMB_CLOCK_TIME_IS_VALID (seg.stop) && h.pts >= seg.stop) {
    o.eos = true;
    NmbEvent *eos = nmb_event_new_eos ();
    if (st->seqnum)
      nmb_event_set_seqnum (eos, st->seqnum);
    nmb_pad_push_event (o.pad, eos);
    return combine (st);
  }
  NmbBuffer *buf = nmb_buffer_new_memdup (data, h.size);
  NMB_BUFFER_PTS (buf) = h.pts;
  NMB_BUFFER_DURATION (buf) = h.duration;
  if (h.flags & nmb::toy::kFlagDelta)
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
  NmbStructure *details = nmb_structure_new ("details", "flow-return", G_TYPE_INT, (gint) ret, nullptr);
  nmb_element_message_full_with_details (
      NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_STREAM_ERROR, NMB_STREAM_ERROR_FAILED,
      g_strdup ("Internal data stream error."),
      g_strdup_printf ("streaming stopped, reason %s (%d)", nmb_flow_get_name (ret), (gint) ret), __FILE__, G_STRFUNC,
      __LINE__, details);
  send_eos (self);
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
      if (!expose_streams (self))
        return NMB_FLOW_ERROR;
      continue;
    }
    nmb::toy::PacketHeader h;
    auto r = nmb::toy::parse_packet_header (p, avail, (uint32_t) st->outs.size (), &h, &why);
    if (r == nmb::toy::ParseResult::kNeedMore || (r == nmb::toy::ParseResult::kOk && avail < nmb::toy::kPacketHeaderSize + h.size))
      break;
    if (r == nmb::toy::ParseResult::kInvalid) {
      post_error (self, NMB_STREAM_ERROR_DEMUX, "The toy container holds a corrupt packet.", why);
      return NMB_FLOW_ERROR;
    }
    st->pending_pos += nmb::toy::kPacketHeaderSize + h.size;
    ret = push_packet (self, h, p + nmb::toy::kPacketHeaderSize);
  }
  if (st->pending_pos > 0 && st->pending_pos * 2 >= st->pending.size ()) {
    st->pending.erase (st->pending.begin (), st->pending.begin () + (std::ptrdiff_t) st->pending_pos);
    st->pending_pos = 0;
  }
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
  case NMB_EVENT_CAPS:
  case NMB_EVENT_SEGMENT:
    // The container makes its own time line.
    nmb_event_unref (event);
    return TRUE;
  case NMB_EVENT_EOS:
    nmb_event_unref (event);
    if (!st->have_header) {
      post_error (self, NMB_STREAM_ERROR_DEMUX, "The stream ended before the toy container header was complete.", "");
      return FALSE;
    }
    send_eos (self);
    return TRUE;
  case NMB_EVENT_FLUSH_STOP:
    st->pending.clear ();
    st->pending_pos = 0;
    for (OutStream &o : st->outs) {
      o.discont = true;
      o.eos = false;
      o.last = NMB_FLOW_OK;
    }
    push_to_all (self, event);
    return TRUE;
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

NmbFlowReturn pull_packet (NmbToyDemux *self)
{
  DemuxState *st = self->st;
  NmbBuffer *head = nullptr;
  NmbFlowReturn ret = pull_exact (self, st->offset, nmb::toy::kPacketHeaderSize, &head);
  if (ret != NMB_FLOW_OK)
    return ret;
  uint8_t bytes[nmb::toy::kPacketHeaderSize];
  nmb_buffer_extract (head, 0, bytes, sizeof bytes);
  nmb_buffer_unref (head);
  nmb::toy::PacketHeader h;
  std::string why;
  if (nmb::toy::parse_packet_header (bytes, sizeof bytes, (uint32_t) st->outs.size (), &h, &why) !=
      nmb::toy::ParseResult::kOk) {
    post_error (self, NMB_STREAM_ERROR_DEMUX, "The toy container holds a corrupt packet.", why);
    return NMB_FLOW_ERROR;
  }
  std::vector<uint8_t> payload (h.size);
  if (h.size > 0) {
    NmbBuffer *body = nullptr;
    ret = pull_exact (self, st->offset + nmb::toy::kPacketHeaderSize, h.size, &body);
    if (ret != NMB_FLOW_OK)
      return ret;
    nmb_buffer_extract (body, 0, payload.data (), h.size);
    nmb_buffer_unref (body);
  }
  st->offset += nmb::toy::kPacketHeaderSize + h.size;
  return push_packet (self, h, payload.data ());
}

void loop (gpointer data)
{
  NmbToyDemux *self = demux_of (data);
  NmbFlowReturn ret = self->st->have_header ? pull_packet (self) : pull_header (self);
  if (ret == NMB_FLOW_OK)
    return;
  nmb_pad_pause_task (self->sinkpad);
  if (ret == NMB_FLOW_EOS)
    send_eos (self);
  else if (ret == NMB_FLOW_NOT_LINKED || ret <= NMB_FLOW_NOT_NEGOTIATED)
    fail_flow (self, ret);
}

gboolean sink_activate (NmbPad *pad, NmbObject *)
{
  NmbQuery *query = nmb_query_new_scheduling ();
  gboolean pull = nmb_pad_peer_query (pad, query) && nmb_query_has_scheduling_mode (query, NMB_PAD_MODE_PULL);
  nmb_query_unref (query);
  if (pull && nmb_pad_activate_mode (pad, NMB_PAD_MODE_PULL, TRUE))
    return TRUE;
  return nmb_pad_activate_mode (pad, NMB_PAD_MODE_PUSH, TRUE);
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

gboolean handle_seek (NmbToyDemux *self, NmbEvent *event)
{
  DemuxState *st = self->st;
  gdouble rate;
  NmbFormat format;
  NmbSeekFlags flags;
  NmbSeekType start_type, stop_type;
  gint64 start, stop;
  nmb_event_parse_seek (event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
  if (!st->pull || format != NMB_FORMAT_TIME || rate <= 0.0)
    return nmb_pad_push_event (self->sinkpad, event);
  guint32 seqnum = nmb_event_get_seqnum (event);
  bool flush = (flags & NMB_SEEK_FLAG_FLUSH) != 0;
  if (flush) {
    NmbEvent *fs = nmb_event_new_flush_start ();
    nmb_event_set_seqnum (fs, seqnum);
    push_to_all (self, fs);
  }
  nmb_pad_pause_task (self->sinkpad);
  NMB_PAD_STREAM_LOCK (self->sinkpad);
  if (flush) {
    NmbEvent *fs = nmb_event_new_flush_stop (TRUE);
    nmb_event_set_seqnum (fs, seqnum);
    push_to_all (self, fs);
  }
  gboolean update = FALSE;
  gboolean ok = nmb_segment_do_seek (&st->segment, rate, format, flags, start_type, (guint64) start, stop_type,
                                     (guint64) stop, &update);
  if (ok) {
    // Restart from the first packet; the segment drops what lies before the new start.
    st->offset = st->data_start;
    st->need_segment = true;
    st->seqnum = seqnum;
    for (OutStream &o : st->outs) {
      o.discont = true;
      o.eos = false;
      o.last = NMB_FLOW_OK;
    }
  }
  nmb_pad_start_task (self->sinkpad, loop, self, nullptr);
  NMB_PAD_STREAM_UNLOCK (self->sinkpad);
  nmb_event_unref (event);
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
  switch (NMB_QUERY_TYPE (query)) {
  case NMB_QUERY_DURATION: {
    NmbFormat format;
    nmb_query_parse_duration (query, &format, nullptr);
    guint64 duration = self->st->header.duration;
    if (format != NMB_FORMAT_TIME || !self->st->have_header || duration == G_MAXUINT64)
      return FALSE;
    nmb_query_set_duration (query, NMB_FORMAT_TIME, (gint64) duration);
    return TRUE;
  }
  case NMB_QUERY_SEEKING: {
    NmbFormat format;
    nmb_query_parse_seeking (query, &format, nullptr, nullptr, nullptr);
    bool seekable = format == NMB_FORMAT_TIME && self->st->pull;
    nmb_query_set_seeking (query, format, seekable, 0, seekable ? (gint64) self->st->header.duration : -1);
    return TRUE;
  }
  default:
    return nmb_pad_query_default (pad, parent, query);
  }
}

}  // namespace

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
                                         "Splits the test suite's toy container into its streams",
                                         "Nembra developers");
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

}  // extern "C"
