#include "inputselector.h"

#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/event.h>
#include <nmb/pad.h>
#include <nmb/padtemplate.h>
#include <nmb/query.h>
#include <nmb/segment.h>

#include <map>
#include <thread>
#include <vector>

namespace {

/* What a sink pad has seen, so a switch can replay it downstream. */
struct SinkState {
  NmbEvent *stream_start = nullptr;
  NmbEvent *caps = nullptr;
  NmbEvent *segment = nullptr;
  bool eos = false;
  bool flushing = false; /* flushing or deactivated: a waiting buffer gives up */
  ~SinkState ()
  {
    for (NmbEvent *e : {stream_start, caps, segment})
      if (e)
        nmb_event_unref (e);
  }
};

void keep (NmbEvent *&slot, NmbEvent *event)
{
  if (slot)
    nmb_event_unref (slot);
  slot = nmb_event_ref (event);
}

} // namespace

typedef struct {
  NmbElement parent;
  NmbPad *srcpad;
  /* with LOCK */
  NmbPad *active;
  bool switched; /* replay events and mark DISCONT before the next buffer */
  guint next_index;
  /* Running time reached by the active pad's data: inactive pads wait for it, so the streams they
   * carry stay level with the active one and a switch finds data where playback is. */
  NmbClockTime active_position;
  GCond cond;
  std::map<NmbPad *, SinkState> *sinks;
} NmbInputSelector;

typedef struct {
  NmbElementClass parent_class;
} NmbInputSelectorClass;

namespace {

enum { PROP_0, PROP_N_PADS, PROP_ACTIVE_PAD };

NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink_%u", NMB_PAD_SINK, NMB_PAD_REQUEST, "ANY");
NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");

NmbInputSelector *selector_of (NmbObject *parent)
{
  return reinterpret_cast<NmbInputSelector *> (parent);
}

/* Call with the lock held. */
void make_active (NmbInputSelector *self, NmbPad *pad)
{
  if (self->active == pad)
    return;
  if (self->active)
    nmb_object_unref (self->active);
  self->active = pad ? (NmbPad *)nmb_object_ref (pad) : nullptr;
  self->switched = pad != nullptr;
  g_cond_broadcast (&self->cond);
}

/* Running time of a buffer time on a pad, NONE when it has no TIME segment. Lock held. */
NmbClockTime running_time_of (const SinkState &s, NmbClockTime t)
{
  if (!s.segment || !NMB_CLOCK_TIME_IS_VALID (t))
    return NMB_CLOCK_TIME_NONE;
  const NmbSegment *seg = nullptr;
  nmb_event_parse_segment (s.segment, &seg);
  if (!seg || seg->format != NMB_FORMAT_TIME)
    return NMB_CLOCK_TIME_NONE;
  return nmb_segment_to_running_time (seg, NMB_FORMAT_TIME, t);
}

/* Holds an inactive pad's buffer until the active stream has reached its running time (or the
 * wait is pointless). TRUE when the pad became the active one meanwhile. Lock held. */
bool wait_for_active (NmbInputSelector *self, NmbPad *pad, NmbBuffer *buf)
{
  for (;;) {
    if (pad == self->active)
      return true;
    auto it = self->sinks->find (pad);
    if (!self->active || it == self->sinks->end () || it->second.flushing)
      return false;
    auto act = self->sinks->find (self->active);
    if (act == self->sinks->end () || act->second.eos || act->second.flushing)
      return false;
    NmbClockTime rt = running_time_of (it->second, NMB_BUFFER_PTS (buf));
    // Untimed data cannot be kept level: it is dropped at once.
    if (!NMB_CLOCK_TIME_IS_VALID (rt))
      return false;
    if (NMB_CLOCK_TIME_IS_VALID (self->active_position) && rt <= self->active_position)
      return false;
    _nmb_cond_wait (&self->cond, NMB_OBJECT_GET_LOCK (self));
  }
}

nmb::ObjRef<NmbPad> active_of (NmbInputSelector *self)
{
  nmb::ObjectLock lock (self);
  return nmb::ObjRef<NmbPad>::ref (self->active);
}

/* Decides, for an item arriving on pad, whether it goes downstream and what must be replayed
 * first. */
bool take_turn (NmbInputSelector *self, NmbPad *pad, std::vector<NmbEvent *> *replay, bool *discont,
                NmbBuffer *buf = nullptr)
{
  nmb::ObjectLock lock (self);
  if (pad != self->active && !(buf && wait_for_active (self, pad, buf)))
    return false;
  if (buf) {
    SinkState &s = (*self->sinks)[pad];
    NmbClockTime end = NMB_BUFFER_PTS (buf);
    if (NMB_CLOCK_TIME_IS_VALID (end) && NMB_BUFFER_DURATION_IS_VALID (buf))
      end += NMB_BUFFER_DURATION (buf);
    NmbClockTime rt = running_time_of (s, end);
    if (NMB_CLOCK_TIME_IS_VALID (rt)) {
      self->active_position = rt;
      g_cond_broadcast (&self->cond);
    }
  }
  if (self->switched) {
    self->switched = false;
    SinkState &s = (*self->sinks)[pad];
    for (NmbEvent *e : {s.stream_start, s.caps, s.segment})
      if (e)
        replay->push_back (nmb_event_ref (e));
    if (discont)
      *discont = true;
  }
  return true;
}

/* Caps equal to those downstream already has are not sent again: tracks of one format switch
 * without a caps change. */
bool caps_already_sent (NmbInputSelector *self, NmbEvent *event)
{
  if (NMB_EVENT_TYPE (event) != NMB_EVENT_CAPS)
    return false;
  NmbCaps *caps = nullptr;
  nmb_event_parse_caps (event, &caps);
  nmb::CapsRef current (nmb_pad_get_current_caps (self->srcpad));
  return caps && current && nmb_caps_is_equal (caps, current.get ());
}

void replay_events (NmbInputSelector *self, std::vector<NmbEvent *> &replay)
{
  for (NmbEvent *e : replay) {
    if (caps_already_sent (self, e))
      nmb_event_unref (e);
    else
      nmb_pad_push_event (self->srcpad, e);
  }
  replay.clear ();
}

/* The end of a stream that ended before it was switched to goes out from a thread of its own: a
 * paused sink holds whoever delivers it until playback goes on, and that must not be the
 * application that switched. It is dropped if another pad became active meanwhile. */
void pass_end_later (NmbInputSelector *self, NmbPad *pad, std::vector<NmbEvent *> replay)
{
  auto *ref = reinterpret_cast<NmbInputSelector *> (g_object_ref (self));
  std::thread ([ref, pad, replay = std::move (replay)] () mutable {
    bool current;
    {
      nmb::ObjectLock lock (ref);
      current = ref->active == pad;
    }
    if (current) {
      replay_events (ref, replay);
    } else {
      for (NmbEvent *e : replay)
        nmb_event_unref (e);
    }
    g_object_unref (ref);
  }).detach ();
}

NmbFlowReturn sink_chain (NmbPad *pad, NmbObject *parent, NmbBuffer *buf)
{
  NmbInputSelector *self = selector_of (parent);
  std::vector<NmbEvent *> replay;
  bool discont = false;
  if (!take_turn (self, pad, &replay, &discont, buf)) {
    // Inactive streams are consumed so their upstream keeps running.
    nmb_buffer_unref (buf);
    return NMB_FLOW_OK;
  }
  replay_events (self, replay);
  if (discont) {
    buf = nmb_buffer_make_writable (buf);
    NMB_BUFFER_FLAG_SET (buf, NMB_BUFFER_FLAG_DISCONT);
  }
  NmbFlowReturn ret = nmb_pad_push (self->srcpad, buf);
  if (ret == NMB_FLOW_FLUSHING || ret == NMB_FLOW_NOT_LINKED) {
    // The pad was switched away from (and downstream shut) while its buffer was out: its stream
    // goes on like any inactive one rather than stopping upstream.
    nmb::ObjectLock lock (self);
    auto it = self->sinks->find (pad);
    if (pad != self->active && it != self->sinks->end () && !it->second.flushing)
      ret = NMB_FLOW_OK;
  }
  return ret;
}

gboolean sink_event (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  NmbInputSelector *self = selector_of (parent);
  {
    nmb::ObjectLock lock (self);
    auto it = self->sinks->find (pad);
    if (it != self->sinks->end ()) {
      SinkState &s = it->second;
      switch (NMB_EVENT_TYPE (event)) {
        case NMB_EVENT_STREAM_START:
          keep (s.stream_start, event);
          s.eos = false;
          break;
        case NMB_EVENT_CAPS:
          keep (s.caps, event);
          break;
        case NMB_EVENT_SEGMENT:
          keep (s.segment, event);
          break;
        case NMB_EVENT_FLUSH_START:
          s.flushing = true;
          break;
        case NMB_EVENT_FLUSH_STOP:
          s.eos = false;
          s.flushing = false;
          if (pad == self->active)
            self->active_position = NMB_CLOCK_TIME_NONE;
          break;
        case NMB_EVENT_EOS:
          s.eos = true;
          break;
        default:
          break;
      }
      g_cond_broadcast (&self->cond);
    }
  }
  std::vector<NmbEvent *> replay;
  if (!take_turn (self, pad, &replay, nullptr)) {
    nmb_event_unref (event);
    return TRUE;
  }
  bool is_replayed = NMB_EVENT_TYPE (event) == NMB_EVENT_STREAM_START || NMB_EVENT_TYPE (event) == NMB_EVENT_CAPS ||
                     NMB_EVENT_TYPE (event) == NMB_EVENT_SEGMENT;
  // A switch replays the pad's latest stream-start, caps and segment, which include this one.
  if (!replay.empty () && is_replayed) {
    replay_events (self, replay);
    nmb_event_unref (event);
    return TRUE;
  }
  replay_events (self, replay);
  return nmb_pad_push_event (self->srcpad, event);
}

/* Deactivation must not wait behind a buffer held for the active stream. */
gboolean sink_activate_mode (NmbPad *pad, NmbObject *parent, NmbPadMode, gboolean active)
{
  if (!parent)
    return TRUE;
  NmbInputSelector *self = selector_of (parent);
  nmb::ObjectLock lock (self);
  auto it = self->sinks->find (pad);
  if (it != self->sinks->end ())
    it->second.flushing = !active;
  g_cond_broadcast (&self->cond);
  return TRUE;
}

gboolean sink_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  NmbPad *src = selector_of (parent)->srcpad;
  nmb::ObjRef<NmbPad> peer (nmb_pad_get_peer (src));
  if (!peer)
    return nmb_pad_query_default (pad, parent, query);
  return nmb_pad_peer_query (src, query);
}

/* A seek goes to every input: the streams that are not shown now must be at the new position
 * when a switch picks them, and inputs from separate sources seek nowhere else. */
gboolean seek_all (NmbInputSelector *self, NmbEvent *event)
{
  std::vector<nmb::ObjRef<NmbPad>> pads;
  {
    nmb::ObjectLock lock (self);
    for (auto &[pad, state] : *self->sinks)
      pads.push_back (nmb::ObjRef<NmbPad>::ref (pad));
  }
  gboolean handled = FALSE;
  for (auto &pad : pads)
    handled = nmb_pad_push_event (pad.get (), nmb_event_ref (event)) || handled;
  nmb_event_unref (event);
  return handled;
}

gboolean src_event (NmbPad *, NmbObject *parent, NmbEvent *event)
{
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEEK)
    return seek_all (selector_of (parent), event);
  auto active = active_of (selector_of (parent));
  if (!active) {
    nmb_event_unref (event);
    return FALSE;
  }
  return nmb_pad_push_event (active.get (), event);
}

gboolean src_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  auto active = active_of (selector_of (parent));
  // Before any input exists the pad answers from its template, so it can be linked.
  if (!active)
    return nmb_pad_query_default (pad, parent, query);
  return nmb_pad_peer_query (active.get (), query);
}

} // namespace

extern "C" {

G_DEFINE_TYPE (NmbInputSelector, nmb_input_selector, NMB_TYPE_ELEMENT)

static NmbPad *request_new_pad (NmbElement *element, NmbPadTemplate *templ, const gchar *name, const NmbCaps *)
{
  auto *self = reinterpret_cast<NmbInputSelector *> (element);
  gchar *padname;
  {
    nmb::ObjectLock lock (self);
    padname = name ? g_strdup (name) : g_strdup_printf ("sink_%u", self->next_index);
    self->next_index++;
  }
  NmbPad *pad = nmb_pad_new_from_template (templ, padname);
  g_free (padname);
  nmb_pad_set_chain_function (pad, sink_chain);
  nmb_pad_set_event_function (pad, sink_event);
  nmb_pad_set_query_function (pad, sink_query);
  nmb_pad_set_activatemode_function (pad, sink_activate_mode);
  {
    nmb::ObjectLock lock (self);
    (*self->sinks)[pad];
    // The first pad starts active; its events flow as they come, nothing to replay.
    if (!self->active) {
      make_active (self, pad);
      self->switched = false;
    }
  }
  if (NMB_STATE (element) >= NMB_STATE_PAUSED)
    nmb_pad_set_active (pad, TRUE);
  if (!nmb_element_add_pad (element, pad)) {
    nmb::ObjectLock lock (self);
    self->sinks->erase (pad);
    if (self->active == pad)
      make_active (self, nullptr);
    return nullptr;
  }
  g_object_notify (G_OBJECT (self), "n-pads");
  return pad;
}

static void release_pad (NmbElement *element, NmbPad *pad)
{
  auto *self = reinterpret_cast<NmbInputSelector *> (element);
  bool changed = false;
  nmb_pad_set_active (pad, FALSE);
  {
    nmb::ObjectLock lock (self);
    self->sinks->erase (pad);
    g_cond_broadcast (&self->cond);
    if (self->active == pad) {
      NmbPad *next = nullptr;
      for (GList *l = element->sinkpads; l; l = l->next)
        if (l->data != pad) {
          next = NMB_PAD_CAST (l->data);
          break;
        }
      make_active (self, next);
      changed = true;
    }
  }
  nmb_element_remove_pad (element, pad);
  if (changed)
    g_object_notify (G_OBJECT (self), "active-pad");
  g_object_notify (G_OBJECT (self), "n-pads");
}

static void set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *self = reinterpret_cast<NmbInputSelector *> (object);
  if (prop_id != PROP_ACTIVE_PAD) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
    return;
  }
  auto *pad = static_cast<NmbPad *> (g_value_get_object (value));
  std::vector<NmbEvent *> replay;
  {
    nmb::ObjectLock lock (self);
    // Only our own sink pads can be selected; anything else leaves the selection as it was.
    auto it = pad ? self->sinks->find (pad) : self->sinks->end ();
    if (pad && it == self->sinks->end ()) {
      g_warning ("%s: %s is not one of its sink pads", NMB_OBJECT_NAME (self), NMB_OBJECT_NAME (pad));
      return;
    }
    if (pad == self->active)
      return;
    make_active (self, pad);
    self->active_position = NMB_CLOCK_TIME_NONE;
    // A stream that has ended sends nothing more: its end is passed on now, or downstream would
    // wait for it forever.
    if (pad && it->second.eos) {
      self->switched = false;
      for (NmbEvent *e : {it->second.stream_start, it->second.caps, it->second.segment})
        if (e)
          replay.push_back (nmb_event_ref (e));
      replay.push_back (nmb_event_new_eos ());
    }
  }
  if (!replay.empty ())
    pass_end_later (self, pad, std::move (replay));
}

static void get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *self = reinterpret_cast<NmbInputSelector *> (object);
  switch (prop_id) {
    case PROP_N_PADS: {
      nmb::ObjectLock lock (self);
      g_value_set_uint (value, (guint)self->sinks->size ());
      break;
    }
    case PROP_ACTIVE_PAD: {
      nmb::ObjectLock lock (self);
      g_value_set_object (value, self->active);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void dispose (GObject *object)
{
  auto *self = reinterpret_cast<NmbInputSelector *> (object);
  {
    nmb::ObjectLock lock (self);
    make_active (self, nullptr);
  }
  G_OBJECT_CLASS (nmb_input_selector_parent_class)->dispose (object);
}

static void finalize (GObject *object)
{
  auto *self = reinterpret_cast<NmbInputSelector *> (object);
  delete self->sinks;
  g_cond_clear (&self->cond);
  G_OBJECT_CLASS (nmb_input_selector_parent_class)->finalize (object);
}

static void nmb_input_selector_class_init (NmbInputSelectorClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);
  gobject_class->set_property = set_property;
  gobject_class->get_property = get_property;
  gobject_class->dispose = dispose;
  gobject_class->finalize = finalize;
  element_class->request_new_pad = request_new_pad;
  element_class->release_pad = release_pad;
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  nmb_element_class_add_static_pad_template (element_class, &src_template);
  nmb_element_class_set_static_metadata (element_class, "Input selector", "Generic",
                                         "Passes the data of one of its sink pads", "Nembra developers");
  g_object_class_install_property (gobject_class, PROP_N_PADS,
                                   g_param_spec_uint ("n-pads", "Number of pads", "The number of sink pads", 0,
                                                      G_MAXUINT, 0,
                                                      (GParamFlags)(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_ACTIVE_PAD,
                                   g_param_spec_object ("active-pad", "Active pad",
                                                        "The sink pad whose data goes through", NMB_TYPE_PAD,
                                                        (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

static void nmb_input_selector_init (NmbInputSelector *self)
{
  self->sinks = new std::map<NmbPad *, SinkState> ();
  self->active_position = NMB_CLOCK_TIME_NONE;
  g_cond_init (&self->cond);
  self->srcpad = nmb_pad_new_from_static_template (&src_template, "src");
  nmb_pad_set_event_function (self->srcpad, src_event);
  nmb_pad_set_query_function (self->srcpad, src_query);
  nmb_element_add_pad (NMB_ELEMENT (self), self->srcpad);
}

} // extern "C"
