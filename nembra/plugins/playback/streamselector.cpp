/*
 * Passes or drops streams between numbered pairs of sink and source pads. A Route ties a pair to
 * its stream: STREAM_START creates the stream, the first CAPS event marks it announced, and once
 * no route is left unannounced a collection is posted. select_streams then stores the chosen ids,
 * which sink_chain consults through target_of for each buffer, while events go through regardless
 * of the choice. The object lock guards the routes and the selection; it is released before
 * pushing data or posting messages, with references keeping the pads alive.
 */
#include "streamselector.h"

#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/padtemplate.h>
#include <nmb/query.h>
#include <nmb/stream.h>
#include <nmb/streamcollection.h>
#include <nmb/structure.h>

#include <algorithm>
#include <list>
#include <set>
#include <string>
#include <vector>

namespace {

// Not copyable, because the destructor drops references and a copy would drop them a second time.
// The list builds routes in place, so it needs no copies.
struct Route {
  NmbPad *sink = nullptr;      /* owned by the element */
  NmbPad *src = nullptr;       /* a reference: the element may drop the pad first when disposed */
  // Null until STREAM_START arrives on the sink pad.
  NmbStream *stream = nullptr; /* owned */
  // Set by the first CAPS event after the stream exists; until then the stream is in no collection
  // and cannot be selected.
  bool announced = false;
  Route () = default;
  Route (const Route &) = delete;
  Route &operator= (const Route &) = delete;
  ~Route ()
  {
    if (stream)
      g_object_unref (stream);
    if (src)
      g_object_unref (src);
  }
};

/* Routes in pad order, so collections list streams in a stable order. */
using Routes = std::list<Route>;

// Call with the object lock held, and use the iterator only while holding it, since release_pad
// may erase the route. An unknown pad gives end().
Routes::iterator find_route (Routes &routes, NmbPad *sink)
{
  return std::find_if (routes.begin (), routes.end (), [&] (const Route &r) { return r.sink == sink; });
}

} // namespace

typedef struct {
  NmbElement parent;
  /* with LOCK */
  Routes *routes;
  std::set<std::string> *selected; /* stream ids; meaningful once has_selection */
  // Tells "no selection yet", when everything passes, from an empty set, which stops every route
  // that has a stream.
  bool has_selection;
  guint next_index;
} NmbStreamSelector;

typedef struct {
  NmbElementClass parent_class;
} NmbStreamSelectorClass;

namespace {

NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink_%u", NMB_PAD_SINK, NMB_PAD_REQUEST, "ANY");
NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src_%u", NMB_PAD_SRC, NMB_PAD_SOMETIMES, "ANY");

NmbStreamSelector *selector_of (gpointer p)
{
  return static_cast<NmbStreamSelector *> (p);
}

// Goes by the name of the first structure alone. Images count as video, so "image/png" gives
// VIDEO, and the prefix test also lets "application/x-subtitle-vtt" count as text.
NmbStreamType type_of_caps (NmbCaps *caps)
{
  NmbStructure *s = caps ? nmb_caps_get_structure (caps, 0) : nullptr;
  const gchar *name = s ? nmb_structure_get_name (s) : "";
  if (g_str_has_prefix (name, "video/") || g_str_has_prefix (name, "image/"))
    return NMB_STREAM_TYPE_VIDEO;
  if (g_str_has_prefix (name, "audio/"))
    return NMB_STREAM_TYPE_AUDIO;
  if (g_str_has_prefix (name, "text/") || g_str_has_prefix (name, "subpicture/") ||
      g_str_has_prefix (name, "application/x-subtitle"))
    return NMB_STREAM_TYPE_TEXT;
  return NMB_STREAM_TYPE_UNKNOWN;
}

/* A new collection of every announced stream; call with the lock held. */
NmbStreamCollection *collection_of (NmbStreamSelector *self)
{
  auto *c = (NmbStreamCollection *)g_object_ref_sink (nmb_stream_collection_new (nullptr));
  for (Route &route : *self->routes)
    if (route.announced)
      nmb_stream_collection_add_stream (c, (NmbStream *)g_object_ref (route.stream));
  return c;
}

// Needs the lock and a route whose stream is set; target_of checks the latter first.
bool passes (NmbStreamSelector *self, const Route &route)
{
  return !self->has_selection || self->selected->count (nmb_stream_get_stream_id (route.stream)) > 0;
}

/* The source pad an item on sink pad goes to, or nothing when its stream is not selected. */
nmb::ObjRef<NmbPad> target_of (NmbStreamSelector *self, NmbPad *sink)
{
  nmb::ObjectLock lock (self);
  auto it = find_route (*self->routes, sink);
  // A route without a stream has no id to compare, so its items pass even when a selection exists.
  if (it == self->routes->end () || (it->stream && !passes (self, *it)))
    return {};
  // The reference lets the caller push after the lock is gone, even if the pad is released at that
  // moment.
  return nmb::ObjRef<NmbPad>::ref (it->src);
}

NmbFlowReturn sink_chain (NmbPad *pad, NmbObject *parent, NmbBuffer *buf)
{
  auto src = target_of (selector_of (parent), pad);
  if (!src) {
    // Dropped data still reports OK, so that upstream keeps running and a later selection finds
    // the stream flowing.
    nmb_buffer_unref (buf);
    return NMB_FLOW_OK;
  }
  return nmb_pad_push (src.get (), buf);
}

void announce (NmbStreamSelector *self, NmbPad *sink, NmbCaps *caps)
{
  NmbStreamCollection *collection = nullptr;
  {
    nmb::ObjectLock lock (self);
    auto it = find_route (*self->routes, sink);
    if (it == self->routes->end () || !it->stream)
      return;
    // Done on every CAPS event, so an announced stream keeps its caps and type current without a
    // new collection being posted.
    nmb_stream_set_caps (it->stream, caps);
    nmb_stream_set_stream_type (it->stream, type_of_caps (caps));
    if (it->announced)
      return;
    it->announced = true;
    // One collection names every stream of the requested pads: streams still on their way would
    // make a partial one that a selection by position misreads.
    if (std::any_of (self->routes->begin (), self->routes->end (), [] (const Route &r) { return !r.announced; }))
      return;
    // With two pads, the first caps post nothing and the second post a collection of two. A third
    // pad requested later leads to a collection of three once its own caps arrive.
    collection = collection_of (self);
  }
  // The lock is free here, since a handler may answer at once with a selection, which takes it.
  nmb_element_post_message (NMB_ELEMENT (self), nmb_message_new_stream_collection (NMB_OBJECT (self), collection));
  g_object_unref (collection);
}

gboolean sink_event (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  NmbStreamSelector *self = selector_of (parent);
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_STREAM_START) {
    const gchar *id = nullptr;
    nmb_event_parse_stream_start (event, &id);
    // This lock ends with the branch, before the lookup further down takes it again.
    nmb::ObjectLock lock (self);
    auto it = find_route (*self->routes, pad);
    // A repeated STREAM_START keeps the stream object already there, along with its id.
    if (it != self->routes->end () && !it->stream)
      it->stream =
          (NmbStream *)g_object_ref_sink (nmb_stream_new (id, nullptr, NMB_STREAM_TYPE_UNKNOWN, NMB_STREAM_FLAG_NONE));
  } else if (NMB_EVENT_TYPE (event) == NMB_EVENT_CAPS) {
    NmbCaps *caps = nullptr;
    nmb_event_parse_caps (event, &caps);
    // Runs before the event is forwarded, so the collection is posted ahead of the caps going
    // downstream.
    announce (self, pad, caps);
  }
  nmb::ObjRef<NmbPad> src;
  {
    nmb::ObjectLock lock (self);
    auto it = find_route (*self->routes, pad);
    if (it != self->routes->end ())
      src = nmb::ObjRef<NmbPad>::ref (it->src);
  }
  // Events go on even for unselected streams, so a later selection finds the pad set up.
  if (!src) {
    nmb_event_unref (event);
    return FALSE;
  }
  return nmb_pad_push_event (src.get (), event);
}

gboolean sink_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  nmb::ObjRef<NmbPad> src;
  {
    NmbStreamSelector *self = selector_of (parent);
    nmb::ObjectLock lock (self);
    auto it = find_route (*self->routes, pad);
    if (it != self->routes->end ())
      src = nmb::ObjRef<NmbPad>::ref (it->src);
  }
  // The peer is fetched just to learn whether the source pad is linked. Without one the query gets
  // the default handling instead of failing for lack of a peer.
  nmb::ObjRef<NmbPad> peer (src ? nmb_pad_get_peer (src.get ()) : nullptr);
  return peer ? nmb_pad_peer_query (src.get (), query) : nmb_pad_query_default (pad, parent, query);
}

/* Applies a selection; FALSE (nothing changed) when it names a stream this element does not have. */
gboolean select_streams (NmbStreamSelector *self, NmbEvent *event)
{
  GList *ids = nullptr;
  nmb_event_parse_select_streams (event, &ids);
  // Doubles as the result: it stays null when the selection is refused.
  NmbMessage *msg = nullptr;
  {
    nmb::ObjectLock lock (self);
    std::set<std::string> wanted;
    for (GList *l = ids; l; l = l->next)
      wanted.insert (static_cast<const gchar *> (l->data));
    // Borrowed pointers owned by the routes, so the message has to be filled before the lock is
    // released. They follow the order of the request, not that of the pads.
    std::vector<NmbStream *> chosen;
    for (GList *l = ids; l; l = l->next)
      for (Route &route : *self->routes)
        if (route.announced && g_strcmp0 (nmb_stream_get_stream_id (route.stream), (const gchar *)l->data) == 0) {
          chosen.push_back (route.stream);
          break;
        }
    if (chosen.size () == wanted.size ()) {
      *self->selected = std::move (wanted);
      self->has_selection = true;
      NmbStreamCollection *collection = collection_of (self);
      msg = nmb_message_new_streams_selected (NMB_OBJECT (self), collection);
      g_object_unref (collection);
      for (NmbStream *s : chosen)
        nmb_message_streams_selected_add (msg, s);
    }
  }
  // The set holds copies of the strings, so the parsed list can go whether or not the selection
  // was applied.
  g_list_free_full (ids, g_free);
  nmb_event_unref (event);
  if (!msg)
    return FALSE;
  nmb_element_post_message (NMB_ELEMENT (self), msg);
  return TRUE;
}

gboolean src_event (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  NmbStreamSelector *self = selector_of (parent);
  // A selection arriving at one source pad applies to the whole element and is not sent further
  // upstream.
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SELECT_STREAMS)
    return select_streams (self, event);
  nmb::ObjRef<NmbPad> sink;
  {
    nmb::ObjectLock lock (self);
    for (Route &route : *self->routes)
      if (route.src == pad)
        sink = nmb::ObjRef<NmbPad>::ref (route.sink);
  }
  if (!sink) {
    nmb_event_unref (event);
    return FALSE;
  }
  // Pushing an event on a sink pad sends it upstream, here to the peer of the paired input.
  return nmb_pad_push_event (sink.get (), event);
}

} // namespace

extern "C" {

G_DEFINE_TYPE (NmbStreamSelector, nmb_stream_selector, NMB_TYPE_ELEMENT)

static NmbPad *request_new_pad (NmbElement *element, NmbPadTemplate *templ, const gchar *, const NmbCaps *)
{
  NmbStreamSelector *self = selector_of (element);
  guint index;
  {
    nmb::ObjectLock lock (self);
    // Numbers are not reused: after sink_0 to sink_2, releasing sink_1 still makes the next pad
    // sink_3. The requested name is ignored.
    index = self->next_index++;
  }
  gchar *sink_name = g_strdup_printf ("sink_%u", index);
  gchar *src_name = g_strdup_printf ("src_%u", index);
  NmbPad *sink = nmb_pad_new_from_template (templ, sink_name);
  NmbPad *src = nmb_pad_new_from_static_template (&src_template, src_name);
  g_free (sink_name);
  g_free (src_name);
  nmb_pad_set_chain_function (sink, sink_chain);
  nmb_pad_set_event_function (sink, sink_event);
  nmb_pad_set_query_function (sink, sink_query);
  nmb_pad_set_event_function (src, src_event);
  {
    // The route is in place before the pads are activated or added, so the pad functions can find
    // it from the first item on.
    nmb::ObjectLock lock (self);
    Route &route = self->routes->emplace_back ();
    route.sink = sink;
    route.src = NMB_PAD (g_object_ref (src));
  }
  // Pads added to an element that is already running have to be activated by hand. The source pad
  // goes first, so that data entering the sink pad finds its way out open.
  if (NMB_STATE (element) >= NMB_STATE_PAUSED) {
    nmb_pad_set_active (src, TRUE);
    nmb_pad_set_active (sink, TRUE);
  }
  nmb_element_add_pad (element, src);
  nmb_element_add_pad (element, sink);
  return sink;
}

static void release_pad (NmbElement *element, NmbPad *pad)
{
  NmbStreamSelector *self = selector_of (element);
  nmb::ObjRef<NmbPad> src;
  {
    nmb::ObjectLock lock (self);
    auto it = find_route (*self->routes, pad);
    if (it == self->routes->end ())
      return;
    // Taken before the erase, because the destructor of Route drops the reference it held.
    src = nmb::ObjRef<NmbPad>::ref (it->src);
    self->routes->erase (it);
  }
  // Deactivated with the lock free, as a chain call still under way may need it in target_of. With
  // the route erased, a buffer arriving now is dropped.
  nmb_pad_set_active (src.get (), FALSE);
  nmb_pad_set_active (pad, FALSE);
  /* While the element is disposed its source pads may be gone already. */
  if (NMB_OBJECT_PARENT (src.get ()) == NMB_OBJECT (element))
    nmb_element_remove_pad (element, src.get ());
  nmb_element_remove_pad (element, pad);
}

static gboolean send_event (NmbElement *element, NmbEvent *event)
{
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SELECT_STREAMS)
    return select_streams (selector_of (element), event);
  return NMB_ELEMENT_CLASS (nmb_stream_selector_parent_class)->send_event (element, event);
}

static void finalize (GObject *object)
{
  NmbStreamSelector *self = selector_of (object);
  delete self->routes;
  delete self->selected;
  G_OBJECT_CLASS (nmb_stream_selector_parent_class)->finalize (object);
}

static void nmb_stream_selector_class_init (NmbStreamSelectorClass *klass)
{
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);
  G_OBJECT_CLASS (klass)->finalize = finalize;
  element_class->request_new_pad = request_new_pad;
  element_class->release_pad = release_pad;
  element_class->send_event = send_event;
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  nmb_element_class_add_static_pad_template (element_class, &src_template);
  nmb_element_class_set_static_metadata (element_class, "Stream selector", "Generic",
                                         "Announces its streams and passes the selected ones", "Nembra developers");
}

static void nmb_stream_selector_init (NmbStreamSelector *self)
{
  // GObject zeroes the instance, so has_selection starts as false and next_index as 0 without
  // being set here.
  self->routes = new Routes ();
  self->selected = new std::set<std::string> ();
}

} // extern "C"
