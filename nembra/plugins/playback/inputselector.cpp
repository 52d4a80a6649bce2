#include "inputselector.h"

#include <nmb/buffer.h>
#include <nmb/event.h>
#include <nmb/pad.h>
#include <nmb/padtemplate.h>
#include <nmb/query.h>

#include <map>
#include <vector>

namespace {

/* What a sink pad has seen, so a switch can replay it downstream. */
struct SinkState {
  NmbEvent *stream_start = nullptr;
  NmbEvent *caps = nullptr;
  NmbEvent *segment = nullptr;
  bool eos = false;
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

}  // namespace

typedef struct {
  NmbElement parent;
  NmbPad *srcpad;
  /* with LOCK */
  NmbPad *active;
  bool switched;  /* replay events and mark DISCONT before the next buffer */
  guint next_index;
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
  self->active = pad ? (NmbPad *) nmb_object_ref (pad) : nullptr;
  self->switched = pad != nullptr;
}

nmb::ObjRef<NmbPad> active_of (NmbInputSelector *self)
{
  nmb::ObjectLock lock (self);
  return nmb::ObjRef<NmbPad>::ref (self->active);
}

/* Decides, for an item arriving on pad, whether it goes downstream and what must be replayed
 * first. */
bool take_turn (NmbInputSelector *self, NmbPad *pad, std::vector<NmbEvent *> *replay, bool *discont)
{
  nmb::ObjectLock lock (self);
  if (pad != self->active)
    return false;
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

void replay_events (NmbInputSelector *self, std::vector<NmbEvent *> &replay)
{
  for (NmbEvent *e : replay)
    nmb_pad_push_event (self->srcpad, e);
  replay.clear ();
}

NmbFlowReturn sink_chain (NmbPad *pad, NmbObject *parent, NmbBuffer *buf)
{
  NmbInputSelector *self = selector_of (parent);
  std::vector<NmbEvent *> replay;
  bool discont = false;
  if (!take_turn (self, pad, &replay, &discont)) {
    // Inactive streams are consumed so their upstream keeps running.
    nmb_buffer_unref (buf);
    return NMB_FLOW_OK;
  }
  replay_events (self, replay);
  if (discont) {
    buf = nmb_buffer_make_writable (buf);
    NMB_BUFFER_FLAG_SET (buf, NMB_BUFFER_FLAG_DISCONT);
  }
  return nmb_pad_push (self->srcpad, buf);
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
      case NMB_EVENT_STREAM_START: keep (s.stream_start, event); s.eos = false; break;
      case NMB_EVENT_CAPS: keep (s.caps, event); break;
      case NMB_EVENT_SEGMENT: keep (s.segment, event); break;
      case NMB_EVENT_FLUSH_STOP: s.eos = false; break;
      case NMB_EVENT_EOS: s.eos = true; break;
      default: break;
      }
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

gboolean sink_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  NmbPad *src = selector_of (parent)->srcpad;
  nmb::ObjRef<NmbPad> peer (nmb_pad_get_peer (src));
  if (!peer)
    return nmb_pad_query_default (pad, parent, query);
  return nmb_pad_peer_query (src, query);
}

gboolean src_event (NmbPad *, NmbObject *parent, NmbEvent *event)
{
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

}  // namespace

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
  {
    nmb::ObjectLock lock (self);
    self->sinks->erase (pad);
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
  nmb_pad_set_active (pad, FALSE);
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
  nmb::ObjectLock lock (self);
  // Only our own sink pads can be selected; anything else leaves the selection as it was.
  if (pad && self->sinks->find (pad) == self->sinks->end ()) {
    g_warning ("%s: %s is not one of its sink pads", NMB_OBJECT_NAME (self), NMB_OBJECT_NAME (pad));
    return;
  }
  make_active (self, pad);
}

static void get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *self = reinterpret_cast<NmbInputSelector *> (object);
  switch (prop_id) {
  case PROP_N_PADS: {
    nmb::ObjectLock lock (self);
    g_value_set_uint (value, (guint) self->sinks->size ());
    break;
  }
  case PROP_ACTIVE_PAD: {
    nmb::ObjectLock lock (self);
    g_value_set_object (value, self->active);
    break;
  }
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec); break;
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
  g_object_class_install_property (
      gobject_class, PROP_N_PADS,
      g_param_spec_uint ("n-pads", "Number of pads", "The number of sink pads", 0, G_MAXUINT, 0,
                         (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (
      gobject_class, PROP_ACTIVE_PAD,
      g_param_spec_object ("active-pad", "Active pad", "The sink pad whose data goes through", NMB_TYPE_PAD,
                           (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

static void nmb_input_selector_init (NmbInputSelector *self)
{
  self->sinks = new std::map<NmbPad *, SinkState> ();
  self->srcpad = nmb_pad_new_from_static_template (&src_template, "src");
  nmb_pad_set_event_function (self->srcpad, src_event);
  nmb_pad_set_query_function (self->srcpad, src_query);
  nmb_element_add_pad (NMB_ELEMENT (self), self->srcpad);
}

}  // extern "C"
