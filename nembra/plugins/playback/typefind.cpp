/*
 * Settles the caps of a stream from its first bytes and then becomes a pass-through. When upstream
 * pushes, sink_chain() holds buffers until search() is sure, kSearchBytes have come or the stream
 * ends; have_type() then announces the caps and push_held() releases the buffers. When upstream
 * can be pulled from, pull_loop() runs as the sink pad's task, probes the start and then pushes
 * blocks itself or pauses while downstream reads through src_getrange(). Both ways share
 * FindState, where found marks the switch from searching to passing on.
 */
#include "typefind.h"
#include "sinkactivation.h"

#include "typefindfunctions.h"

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
#include <nmb/structure.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {

/* How much data the search may look at before it settles for the best guess. */
constexpr guint kSearchBytes = 4096;

/* Streaming state (the sink pad's streaming thread). */
struct FindState {
  // Each entry is an owned reference, released by drop_held() or handed downstream by push_held().
  std::vector<NmbBuffer *> held;
  size_t held_bytes = 0;
  std::atomic<bool> found{false}; /* read by downstream activating pull mode from its thread */
  bool pull = false;              /* the sink pad pulls */
  guint64 offset = 0;             /* pull mode, pushing downstream: next byte */
  bool started = false;           /* pull mode, pushing downstream: stream-start sent */
  bool need_segment = true;       /* pull mode, pushing downstream: a segment goes before the next data */
  guint32 seqnum = 0;             /* pull mode, pushing downstream: of the seek that made the segment */
  /* A non-flushing BYTES seek for the task to take between two blocks (offset, seqnum): the
   * task may be blocked downstream, so the seek cannot wait for it. */
  std::mutex m;
  // There is one slot: a second seek queued before the task takes the first replaces it.
  std::optional<std::pair<guint64, guint32>> queued; /* with m */

  void drop_held ()
  {
    for (NmbBuffer *b : held)
      nmb_buffer_unref (b);
    held.clear ();
    held_bytes = 0;
  }
  ~FindState () { drop_held (); }
};

} // namespace

typedef struct {
  NmbElement parent;
  NmbPad *sinkpad;
  NmbPad *srcpad;
  NmbCaps *caps;       /* with LOCK */
  NmbCaps *force_caps; /* with LOCK */
  FindState *st;
} NmbTypeFindElement;

typedef struct {
  NmbElementClass parent_class;
} NmbTypeFindElementClass;

namespace {

enum { PROP_0, PROP_CAPS, PROP_FORCE_CAPS };
enum { SIGNAL_HAVE_TYPE, LAST_SIGNAL };
guint signals[LAST_SIGNAL];

NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");
NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");

NmbTypeFindElement *typefind_of (gpointer p)
{
  return static_cast<NmbTypeFindElement *> (p);
}

void post_error (NmbTypeFindElement *self, const gchar *text, gchar *debug)
{
  nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_STREAM_ERROR, NMB_STREAM_ERROR_TYPE_NOT_FOUND,
                            g_strdup (text), debug, __FILE__, G_STRFUNC, __LINE__);
}

NmbCaps *forced_caps (NmbTypeFindElement *self)
{
  // The reference is taken under the lock, so the caps survive a set_property() from another
  // thread. Null means the search has to run.
  nmb::ObjectLock lock (self);
  return self->force_caps ? nmb_caps_ref (self->force_caps) : nullptr;
}

/* Records the type, tells the application (which links downstream from the signal) and sends the
 * caps, all before any data leaves. Takes the caps. */
void have_type (NmbTypeFindElement *self, NmbCaps *caps, guint probability)
{
  {
    // The caps are stored before anyone is told, and the lock is dropped again because a notify
    // handler may read the property, for which get_property() takes the same lock.
    nmb::ObjectLock lock (self);
    if (self->caps)
      nmb_caps_unref (self->caps);
    self->caps = nmb_caps_ref (caps);
  }
  // Set before the signal: a handler may link a downstream that pulls, and src_activate_mode()
  // pauses the task only when found is true.
  self->st->found = true;
  g_object_notify (G_OBJECT (self), "caps");
  g_signal_emit (self, signals[SIGNAL_HAVE_TYPE], 0, probability, caps);
  nmb_pad_push_event (self->srcpad, nmb_event_new_caps (caps));
  nmb_caps_unref (caps);
}

/* Runs the search over the held data; `complete` at the end of the stream. */
NmbCaps *search (FindState *st, bool complete, guint *probability)
{
  // All held buffers are joined anew on each call, so a marker split over two buffers is still
  // seen whole.
  std::vector<uint8_t> bytes;
  bytes.reserve (st->held_bytes);
  for (NmbBuffer *b : st->held) {
    NmbMapInfo map;
    if (nmb_buffer_map (b, &map, NMB_MAP_READ)) {
      bytes.insert (bytes.end (), map.data, map.data + map.size);
      nmb_buffer_unmap (b, &map);
    }
  }
  return nmb::typefind::find (bytes.data (), bytes.size (), complete, probability);
}

// Hands the held buffers on in the order they came. Once one push fails, the rest are released
// unpushed and that failure is returned.
NmbFlowReturn push_held (NmbTypeFindElement *self)
{
  FindState *st = self->st;
  std::vector<NmbBuffer *> held = std::move (st->held);
  st->held.clear ();
  st->held_bytes = 0;
  NmbFlowReturn ret = NMB_FLOW_OK;
  for (NmbBuffer *b : held) {
    if (ret == NMB_FLOW_OK)
      ret = nmb_pad_push (self->srcpad, b);
    else
      nmb_buffer_unref (b);
  }
  return ret;
}

// Holds pushed buffers until the type is settled, then forwards them directly. Text in 1500-byte
// buffers scores 80, below the certain 100, so the calls at 1500 and 3000 bytes only hold; at 4500
// the limit of 4096 is passed, the guess is accepted and all three buffers leave.
NmbFlowReturn sink_chain (NmbPad *, NmbObject *parent, NmbBuffer *buf)
{
  NmbTypeFindElement *self = typefind_of (parent);
  FindState *st = self->st;
  if (st->found)
    return nmb_pad_push (self->srcpad, buf);
  st->held_bytes += nmb_buffer_get_size (buf);
  st->held.push_back (buf);
  // Forced caps count as certain, so they are accepted with the first buffer.
  guint probability = nmb::typefind::kMaximum;
  NmbCaps *caps = forced_caps (self);
  if (!caps)
    caps = search (st, false, &probability);
  bool enough = st->held_bytes >= kSearchBytes;
  if (caps && (probability >= nmb::typefind::kMaximum || enough)) {
    have_type (self, caps, probability);
    return push_held (self);
  }
  // A guess that is not certain is thrown away; the next buffer searches again over more data.
  if (caps)
    nmb_caps_unref (caps);
  if (enough) {
    post_error (self, "Could not determine type of stream.",
                g_strdup_printf ("no typefind function knows the first %u bytes", (guint)st->held_bytes));
    st->drop_held ();
    return NMB_FLOW_ERROR;
  }
  return NMB_FLOW_OK;
}

gboolean sink_event (NmbPad *, NmbObject *parent, NmbEvent *event)
{
  NmbTypeFindElement *self = typefind_of (parent);
  FindState *st = self->st;
  switch (NMB_EVENT_TYPE (event)) {
    case NMB_EVENT_CAPS:
      // Upstream's caps are what the search replaces.
      nmb_event_unref (event);
      return TRUE;
    case NMB_EVENT_EOS: {
      // The stream may end before a guess was accepted, for example after 200 bytes of text. The
      // bytes are then judged as final, whatever the probability, and the caps and held data go
      // out before the EOS.
      if (!st->found) {
        guint probability = nmb::typefind::kMaximum;
        NmbCaps *caps = forced_caps (self);
        if (!caps)
          caps = search (st, true, &probability);
        if (!caps) {
          if (st->held_bytes == 0)
            post_error (self, "Stream doesn't contain enough data.", g_strdup ("the stream ended before any data"));
          else
            post_error (
                self, "Could not determine type of stream.",
                g_strdup_printf ("no typefind function knows the %u bytes of the stream", (guint)st->held_bytes));
          st->drop_held ();
          nmb_event_unref (event);
          return FALSE;
        }
        have_type (self, caps, probability);
        push_held (self);
      }
      return nmb_pad_push_event (self->srcpad, event);
    }
    case NMB_EVENT_FLUSH_STOP:
      // Data held from before a flush no longer belongs to what follows, so the search starts over
      // with the next buffer.
      if (!st->found)
        st->drop_held ();
      return nmb_pad_push_event (self->srcpad, event);
    default:
      return nmb_pad_push_event (self->srcpad, event);
  }
}

/* Pull mode, while downstream wants data pushed: the element reads upstream itself. */
NmbFlowReturn push_next_block (NmbTypeFindElement *self)
{
  // Each call pushes at most one block, after the events due before it: stream-start once, then a
  // segment if the position was set. A queued seek is taken first, so that it decides both the
  // segment and the pull.
  FindState *st = self->st;
  {
    std::lock_guard<std::mutex> lock (st->m);
    if (st->queued) {
      st->offset = st->queued->first;
      st->seqnum = st->queued->second;
      st->need_segment = true;
      st->queued.reset ();
    }
  }
  if (!st->started) {
    st->started = true;
    gchar *id = g_strdup_printf ("nmb-stream/%s", NMB_OBJECT_NAME (self));
    nmb_pad_push_event (self->srcpad, nmb_event_new_stream_start (id));
    g_free (id);
  }
  if (st->need_segment) {
    st->need_segment = false;
    NmbSegment segment;
    nmb_segment_init (&segment, NMB_FORMAT_BYTES);
    // After a seek to byte 6000 all three are 6000, and the pull below starts there.
    segment.start = segment.position = segment.time = st->offset;
    NmbEvent *event = nmb_event_new_segment (&segment);
    if (st->seqnum)
      nmb_event_set_seqnum (event, st->seqnum);
    nmb_pad_push_event (self->srcpad, event);
  }
  NmbBuffer *buf = nullptr;
  NmbFlowReturn ret = nmb_pad_pull_range (self->sinkpad, st->offset, kSearchBytes, &buf);
  if (ret != NMB_FLOW_OK)
    return ret;
  // The size received counts, not the size asked for: 1808 bytes read at 8192 move the offset to
  // 10000.
  st->offset += nmb_buffer_get_size (buf);
  return nmb_pad_push (self->srcpad, buf);
}

// One round of the sink pad's task. A round that finds no type yet probes the start of the stream;
// the same round then pushes a block or, when downstream pulls, pauses. Later rounds push one
// block each, and a result other than OK pauses the task, except an EOS with a seek waiting.
void pull_loop (gpointer data)
{
  NmbTypeFindElement *self = typefind_of (data);
  FindState *st = self->st;
  NmbFlowReturn ret = NMB_FLOW_OK;
  if (!st->found) {
    NmbBuffer *head = nullptr;
    ret = nmb_pad_pull_range (self->sinkpad, 0, kSearchBytes, &head);
    if (ret == NMB_FLOW_OK) {
      // Fewer bytes than asked for means the whole stream was read, so a short text can be judged
      // as final.
      bool complete = nmb_buffer_get_size (head) < kSearchBytes;
      st->held.push_back (head);
      st->held_bytes = nmb_buffer_get_size (head);
      guint probability = nmb::typefind::kMaximum;
      NmbCaps *caps = forced_caps (self);
      if (!caps)
        caps = search (st, complete, &probability);
      // The probe does not move offset, so its bytes are dropped here and push_next_block() reads
      // them from upstream again.
      st->drop_held ();
      if (!caps) {
        post_error (self, "Could not determine type of stream.",
                    g_strdup ("no typefind function knows the start of the stream"));
        nmb_pad_pause_task (self->sinkpad);
        return;
      }
      have_type (self, caps, probability);
    } else if (ret == NMB_FLOW_EOS) {
      post_error (self, "Stream doesn't contain enough data.", g_strdup ("the stream is empty"));
      nmb_pad_pause_task (self->sinkpad);
      return;
    }
  }
  // Downstream that pulls through the element drives the stream from now on.
  if (ret == NMB_FLOW_OK && nmb_pad_get_mode (self->srcpad) == NMB_PAD_MODE_PUSH)
    ret = push_next_block (self);
  else if (ret == NMB_FLOW_OK) {
    nmb_pad_pause_task (self->sinkpad);
    return;
  }
  if (ret == NMB_FLOW_OK)
    return;
  if (ret == NMB_FLOW_EOS) {
    // A non-flushing seek queued meanwhile reads on instead; one queued after the pause
    // restarts the task.
    std::lock_guard<std::mutex> lock (st->m);
    if (st->queued)
      return;
    // The pause is made with the lock still held. If it were released first, a seek could be
    // queued and start the task in between, and this pause would then stop it with the seek
    // untaken.
    nmb_pad_pause_task (self->sinkpad);
  } else {
    nmb_pad_pause_task (self->sinkpad);
  }
  if (ret == NMB_FLOW_EOS) {
    NmbEvent *eos = nmb_event_new_eos ();
    if (st->seqnum)
      nmb_event_set_seqnum (eos, st->seqnum);
    nmb_pad_push_event (self->srcpad, eos);
  } else if (ret == NMB_FLOW_NOT_LINKED || ret <= NMB_FLOW_NOT_NEGOTIATED) {
    // Only these results are posted as errors; others besides EOS just pause the task. The EOS
    // that follows tells downstream that no more data comes.
    NmbStructure *details = nmb_structure_new ("details", "flow-return", G_TYPE_INT, (gint)ret, nullptr);
    nmb_element_message_full_with_details (
        NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_STREAM_ERROR, NMB_STREAM_ERROR_FAILED,
        g_strdup ("Internal data stream error."),
        g_strdup_printf ("streaming stopped, reason %s (%d)", nmb_flow_get_name (ret), (gint)ret), __FILE__, G_STRFUNC,
        __LINE__, details);
    nmb_pad_push_event (self->srcpad, nmb_event_new_eos ());
  }
}

/* Upstream that can be read by offset is pulled from, so a demuxer downstream can pull through
 * the element too; anything else pushes. */
gboolean sink_activate (NmbPad *pad, NmbObject *)
{
  return nmb_playback_activate_pull_or_push (pad);
}

gboolean sink_activate_mode (NmbPad *pad, NmbObject *parent, NmbPadMode mode, gboolean active)
{
  NmbTypeFindElement *self = typefind_of (parent);
  if (mode != NMB_PAD_MODE_PULL)
    return TRUE;
  if (active) {
    // Set before the task starts, because src_activate_mode(), src_event() and src_query() go by
    // it and downstream may ask as soon as the type is announced.
    self->st->pull = true;
    return nmb_pad_start_task (pad, pull_loop, self, nullptr);
  }
  return nmb_pad_stop_task (pad);
}

gboolean src_activate_mode (NmbPad *, NmbObject *parent, NmbPadMode mode, gboolean active)
{
  NmbTypeFindElement *self = typefind_of (parent);
  // Pulling through the element needs an upstream that is pulled from.
  if (mode != NMB_PAD_MODE_PULL || !active)
    return TRUE;
  if (!self->st->pull)
    return FALSE;
  // Downstream drives the stream from now on: the element's own task stops before the first pull
  // through it, so upstream is only ever pulled from one task at a time. Once the type is known;
  // before that the task still has to find it.
  if (self->st->found)
    nmb_pad_pause_task (self->sinkpad);
  return TRUE;
}

NmbFlowReturn src_getrange (NmbPad *, NmbObject *parent, guint64 offset, guint length, NmbBuffer **buffer)
{
  return nmb_pad_pull_range (typefind_of (parent)->sinkpad, offset, length, buffer);
}

/* Pull mode with a downstream that wants data pushed: the element is the one reading, so it
 * answers a BYTES seek itself, going on from the byte asked with a segment that carries the
 * seek's seqnum. A flushing seek flushes and restarts the task; a non-flushing one is taken by
 * the task before its next block. A stop is not taken. */
gboolean seek_bytes (NmbTypeFindElement *self, NmbEvent *event)
{
  FindState *st = self->st;
  gdouble rate;
  NmbFormat format;
  NmbSeekFlags flags;
  NmbSeekType start_type, stop_type;
  gint64 start, stop;
  nmb_event_parse_seek (event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
  // The seqnum is read before the event is released, which happens here for refused seeks as well.
  const guint32 seqnum = nmb_event_get_seqnum (event);
  nmb_event_unref (event);
  // A seek in TIME, at rate 2.0, relative to the end or with a stop is refused with nothing
  // changed.
  if (format != NMB_FORMAT_BYTES || rate != 1.0 || start_type != NMB_SEEK_TYPE_SET || start < 0 ||
      stop_type != NMB_SEEK_TYPE_NONE)
    return FALSE;
  if (!(flags & NMB_SEEK_FLAG_FLUSH)) {
    {
      std::lock_guard<std::mutex> lock (st->m);
      st->queued = std::make_pair ((guint64)start, seqnum);
    }
    // The seek is queued before the start, so a task that had paused at the end of the stream
    // finds it on waking. A task still running takes it at its next block.
    nmb_pad_start_task (self->sinkpad, pull_loop, self, nullptr);
    return TRUE;
  }
  NmbEvent *fs = nmb_event_new_flush_start ();
  nmb_event_set_seqnum (fs, seqnum);
  // Flush-start goes out first so that a push blocked downstream returns; otherwise the wait for
  // the stream lock below might not end.
  nmb_pad_push_event (self->srcpad, fs);
  nmb_pad_pause_task (self->sinkpad);
  // With the stream lock held no round of pull_loop() is under way, so offset, need_segment and
  // seqnum can be written from this thread.
  NMB_PAD_STREAM_LOCK (self->sinkpad);
  fs = nmb_event_new_flush_stop (TRUE);
  nmb_event_set_seqnum (fs, seqnum);
  nmb_pad_push_event (self->srcpad, fs);
  {
    std::lock_guard<std::mutex> lock (st->m);
    // A seek queued earlier is overtaken by this one; left in place, it would move the offset away
    // from the new start.
    st->queued.reset ();
  }
  st->offset = (guint64)start;
  // started is left as it is: the same stream goes on after the flush, so only a new segment is
  // sent.
  st->need_segment = true;
  st->seqnum = seqnum;
  nmb_pad_start_task (self->sinkpad, pull_loop, self, nullptr);
  NMB_PAD_STREAM_UNLOCK (self->sinkpad);
  return TRUE;
}

gboolean src_event (NmbPad *, NmbObject *parent, NmbEvent *event)
{
  NmbTypeFindElement *self = typefind_of (parent);
  // The element answers seeks only while it reads upstream and pushes by itself, since only then
  // does its own offset decide what comes next. Other events, and seeks in the other modes, go
  // upstream.
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEEK && self->st->pull &&
      nmb_pad_get_mode (self->srcpad) == NMB_PAD_MODE_PUSH)
    return seek_bytes (self, event);
  return nmb_pad_push_event (self->sinkpad, event);
}

gboolean src_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  NmbTypeFindElement *self = typefind_of (parent);
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_SCHEDULING:
      // Pull is offered on the same condition on which src_activate_mode() accepts it.
      if (self->st->pull) {
        nmb_query_set_scheduling (query, NMB_SCHEDULING_FLAG_SEEKABLE, 1, -1, 0);
        nmb_query_add_scheduling_mode (query, NMB_PAD_MODE_PULL);
        nmb_query_add_scheduling_mode (query, NMB_PAD_MODE_PUSH);
        return TRUE;
      }
      // Data comes pushed from upstream: it can only be pushed on.
      nmb_query_set_scheduling (query, (NmbSchedulingFlags)0, 1, -1, 0);
      nmb_query_add_scheduling_mode (query, NMB_PAD_MODE_PUSH);
      return TRUE;
    case NMB_QUERY_CAPS: {
      NmbCaps *caps;
      {
        nmb::ObjectLock lock (self);
        caps = self->caps ? nmb_caps_ref (self->caps) : nullptr;
      }
      if (!caps)
        return nmb_pad_query_default (pad, parent, query);
      nmb_query_set_caps_result (query, caps);
      nmb_caps_unref (caps);
      return TRUE;
    }
    default:
      return nmb_pad_peer_query (self->sinkpad, query);
  }
}

} // namespace

extern "C" {

G_DEFINE_TYPE (NmbTypeFindElement, nmb_type_find_element, NMB_TYPE_ELEMENT)

static NmbStateChangeReturn change_state (NmbElement *element, NmbStateChange transition)
{
  NmbTypeFindElement *self = typefind_of (element);
  NmbStateChangeReturn ret = NMB_ELEMENT_CLASS (nmb_type_find_element_parent_class)->change_state (element, transition);
  // Back in READY, the element must search afresh for the next stream. The reset writes streaming
  // state without the stream lock, so it comes after the parent's transition, when no streaming
  // call may be running any more. force_caps is a setting and stays.
  if (transition == NMB_STATE_CHANGE_PAUSED_TO_READY) {
    FindState *st = self->st;
    st->drop_held ();
    st->found = st->pull = st->started = false;
    st->need_segment = true;
    st->seqnum = 0;
    st->offset = 0;
    nmb::ObjectLock lock (self);
    if (self->caps)
      nmb_caps_unref (self->caps);
    self->caps = nullptr;
  }
  return ret;
}

static void set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  NmbTypeFindElement *self = typefind_of (object);
  if (prop_id != PROP_FORCE_CAPS) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
    return;
  }
  auto *caps = static_cast<const NmbCaps *> (g_value_get_boxed (value));
  // The value only lends its caps, so the element takes a reference of its own. Null brings the
  // search back, and a change made after the type is found waits for the next search.
  nmb::ObjectLock lock (self);
  if (self->force_caps)
    nmb_caps_unref (self->force_caps);
  self->force_caps = caps ? nmb_caps_ref ((NmbCaps *)caps) : nullptr;
}

static void get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  NmbTypeFindElement *self = typefind_of (object);
  nmb::ObjectLock lock (self);
  switch (prop_id) {
    case PROP_CAPS:
      // The value takes its own hold on the caps while the lock is held, so have_type() cannot
      // release them in between.
      g_value_set_boxed (value, self->caps);
      break;
    case PROP_FORCE_CAPS:
      g_value_set_boxed (value, self->force_caps);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void finalize (GObject *object)
{
  NmbTypeFindElement *self = typefind_of (object);
  if (self->caps)
    nmb_caps_unref (self->caps);
  if (self->force_caps)
    nmb_caps_unref (self->force_caps);
  delete self->st;
  G_OBJECT_CLASS (nmb_type_find_element_parent_class)->finalize (object);
}

static void nmb_type_find_element_class_init (NmbTypeFindElementClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);
  gobject_class->set_property = set_property;
  gobject_class->get_property = get_property;
  gobject_class->finalize = finalize;
  element_class->change_state = change_state;
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  nmb_element_class_add_static_pad_template (element_class, &src_template);
  nmb_element_class_set_static_metadata (element_class, "TypeFind", "Generic", "Finds the media type of a stream",
                                         "Nembra developers");
  g_object_class_install_property (gobject_class, PROP_CAPS,
                                   g_param_spec_boxed ("caps", "Caps", "The caps found, NULL until then", NMB_TYPE_CAPS,
                                                       (GParamFlags)(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_FORCE_CAPS,
                                   g_param_spec_boxed ("force-caps", "Force caps", "Caps to announce without searching",
                                                       NMB_TYPE_CAPS,
                                                       (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  // Handlers get the probability and the caps. The static scope flag passes the caps without a
  // copy, so a handler that keeps them must take its own reference.
  signals[SIGNAL_HAVE_TYPE] =
      g_signal_new ("have-type", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                    G_TYPE_NONE, 2, G_TYPE_UINT, NMB_TYPE_CAPS | G_SIGNAL_TYPE_STATIC_SCOPE);
}

static void nmb_type_find_element_init (NmbTypeFindElement *self)
{
  // GObject zero-fills the instance but runs no C++ constructors, so the C++ state lives behind a
  // pointer, made here and deleted in finalize().
  self->st = new FindState ();
  self->sinkpad = nmb_pad_new_from_static_template (&sink_template, "sink");
  nmb_pad_set_chain_function (self->sinkpad, sink_chain);
  nmb_pad_set_event_function (self->sinkpad, sink_event);
  nmb_pad_set_activate_function (self->sinkpad, sink_activate);
  nmb_pad_set_activatemode_function (self->sinkpad, sink_activate_mode);
  nmb_element_add_pad (NMB_ELEMENT (self), self->sinkpad);
  self->srcpad = nmb_pad_new_from_static_template (&src_template, "src");
  nmb_pad_set_event_function (self->srcpad, src_event);
  nmb_pad_set_query_function (self->srcpad, src_query);
  nmb_pad_set_getrange_function (self->srcpad, src_getrange);
  nmb_pad_set_activatemode_function (self->srcpad, src_activate_mode);
  nmb_element_add_pad (NMB_ELEMENT (self), self->srcpad);
}

} // extern "C"
