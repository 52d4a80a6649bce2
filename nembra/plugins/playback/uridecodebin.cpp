#include "uridecodebin.h"

#include "typefind.h"

#include <nmb/caps.h>
#include <nmb/elementfactory.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/ghostpad.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/padtemplate.h>
#include <nmb/registry.h>
#include <nmb/structure.h>
#include <nmb/urihandler.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

/* Elements chained for one stream before the bin gives up on it (a parser loop, say). */
constexpr int kMaxDepth = 8;

/* Shared between the application thread and the streaming threads that plug elements. */
struct DecodeState {
  std::mutex m;
  int pending = 0;            /* pads not resolved yet, and elements whose pads may still come */
  bool done = false;          /* the last pending item resolved */
  bool async_pending = false; /* ASYNC_START posted, ASYNC_DONE not yet */
  bool change_returned = false;
  guint next_pad = 0;
  std::vector<NmbElement *> made; /* children added while playing, one reference each */
  std::vector<NmbPad *> ghosts;   /* exposed pads, one reference each */
};

} // namespace

typedef struct {
  NmbBin parent;
  gchar *uri;         /* with LOCK */
  NmbCaps *caps;      /* with LOCK; NULL means raw caps */
  NmbElement *source; /* with LOCK */
  DecodeState *st;
} NmbURIDecodeBin;

typedef struct {
  NmbBinClass parent_class;
} NmbURIDecodeBinClass;

namespace {

enum { PROP_0, PROP_URI, PROP_CAPS, PROP_SOURCE };
enum { SIGNAL_UNKNOWN_TYPE, LAST_SIGNAL };
guint signals[LAST_SIGNAL];

const char kDepthKey[] = "nmb-uridecodebin-depth";

NmbURIDecodeBin *bin_of (gpointer p)
{
  return static_cast<NmbURIDecodeBin *> (p);
}

void post_error (NmbURIDecodeBin *self, GQuark domain, gint code, gchar *text, gchar *debug)
{
  nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_ERROR, domain, code, text, debug, __FILE__, G_STRFUNC,
                            __LINE__);
}

void post_missing_plugin (NmbURIDecodeBin *self, const gchar *type, const GValue *detail, const gchar *name)
{
  NmbStructure *s =
      nmb_structure_new ("missing-plugin", "type", G_TYPE_STRING, type, "name", G_TYPE_STRING, name, nullptr);
  nmb_structure_set_value (s, "detail", detail);
  nmb_element_post_message (NMB_ELEMENT (self), nmb_message_new_element (NMB_OBJECT (self), s));
}

bool is_final (NmbURIDecodeBin *self, NmbCaps *caps)
{
  NmbCaps *target;
  {
    nmb::ObjectLock lock (self);
    target = self->caps ? nmb_caps_ref (self->caps) : nullptr;
  }
  if (!target)
    target = nmb_caps_from_string (NMB_URI_DECODE_BIN_RAW_CAPS);
  bool final = nmb_caps_can_intersect (caps, target);
  nmb_caps_unref (target);
  return final;
}

bool klass_can_decode (NmbElementFactory *f)
{
  const gchar *klass = nmb_element_factory_get_metadata (f, NMB_ELEMENT_METADATA_KLASS);
  if (!klass || strstr (klass, "Encoder") || strstr (klass, "Muxer"))
    return false;
  return strstr (klass, "Demuxer") || strstr (klass, "Parser") || strstr (klass, "Decoder") ||
         strstr (klass, "Depayloader");
}

bool sink_templates_accept (NmbElementFactory *f, NmbCaps *caps)
{
  GType type = nmb_element_factory_get_element_type (f);
  if (type == G_TYPE_INVALID || !g_type_is_a (type, NMB_TYPE_ELEMENT))
    return false;
  auto *klass = static_cast<NmbElementClass *> (g_type_class_ref (type));
  bool accepts = false;
  for (GList *l = nmb_element_class_get_pad_template_list (klass); l && !accepts; l = l->next) {
    auto *templ = static_cast<NmbPadTemplate *> (l->data);
    if (NMB_PAD_TEMPLATE_DIRECTION (templ) != NMB_PAD_SINK)
      continue;
    NmbCaps *tcaps = nmb_pad_template_get_caps (templ);
    accepts = tcaps && !nmb_caps_is_any (tcaps) && nmb_caps_can_intersect (tcaps, caps);
    if (tcaps)
      nmb_caps_unref (tcaps);
  }
  g_type_class_unref (klass);
  return accepts;
}

/* Factories that can take the caps, best rank first (then by name, so the choice is stable). */
std::vector<NmbElementFactory *> factories_for (NmbCaps *caps)
{
  std::vector<NmbElementFactory *> out;
  GList *all = nmb_registry_get_feature_list (nmb_registry_get (), NMB_TYPE_ELEMENT_FACTORY);
  for (GList *l = all; l; l = l->next) {
    auto *f = NMB_ELEMENT_FACTORY (l->data);
    if (klass_can_decode (f) && sink_templates_accept (f, caps))
      out.push_back ((NmbElementFactory *)g_object_ref (f));
  }
  nmb_plugin_feature_list_free (all);
  std::stable_sort (out.begin (), out.end (), [] (NmbElementFactory *a, NmbElementFactory *b) {
    guint ra = nmb_plugin_feature_get_rank (NMB_PLUGIN_FEATURE (a));
    guint rb = nmb_plugin_feature_get_rank (NMB_PLUGIN_FEATURE (b));
    if (ra != rb)
      return ra > rb;
    return g_strcmp0 (nmb_plugin_feature_get_name (NMB_PLUGIN_FEATURE (a)),
                      nmb_plugin_feature_get_name (NMB_PLUGIN_FEATURE (b))) < 0;
  });
  return out;
}

/* New children follow the bin to PAUSED; only a bin already playing takes them to PLAYING, so
 * sinks downstream never run before the pipeline hands out its clock. */
void bring_up (NmbElement *element)
{
  NmbObject *parent = nmb_object_get_parent (NMB_OBJECT (element));
  NmbState target = NMB_STATE_PAUSED;
  if (parent) {
    NmbState current, pending;
    {
      nmb::ObjectLock lock (parent);
      current = NMB_ELEMENT (parent)->current_state;
      pending = NMB_ELEMENT (parent)->pending_state;
    }
    if (current == NMB_STATE_PLAYING && pending == NMB_STATE_VOID_PENDING)
      target = NMB_STATE_PLAYING;
    nmb_object_unref (parent);
  }
  nmb_element_set_state (element, target);
}

void complete_async (NmbURIDecodeBin *self)
{
  {
    std::lock_guard<std::mutex> lock (self->st->m);
    if (!self->st->async_pending || !self->st->change_returned)
      return;
    self->st->async_pending = false;
  }
  nmb_element_continue_state (NMB_ELEMENT (self), NMB_STATE_CHANGE_SUCCESS);
  nmb_element_post_message (NMB_ELEMENT (self), nmb_message_new_async_done (NMB_OBJECT (self), NMB_CLOCK_TIME_NONE));
}

/* One pending item resolved; the last one ends the pad list. */
void finish_one (NmbURIDecodeBin *self)
{
  bool last, exposed;
  {
    std::lock_guard<std::mutex> lock (self->st->m);
    last = --self->st->pending == 0 && !self->st->done;
    if (last)
      self->st->done = true;
    exposed = !self->st->ghosts.empty ();
  }
  if (!last)
    return;
  if (exposed)
    nmb_element_no_more_pads (NMB_ELEMENT (self));
  complete_async (self);
}

void add_pending (NmbURIDecodeBin *self, int n)
{
  std::lock_guard<std::mutex> lock (self->st->m);
  self->st->pending += n;
}

gboolean copy_sticky (NmbPad *, NmbEvent **event, gpointer ghost)
{
  nmb_pad_store_sticky_event (NMB_PAD (ghost), *event);
  return TRUE;
}

/* `identity` is the pad whose sticky events name the stream (the pad itself, or the demuxer's pad
 * in front of a queue whose thread has not passed them on yet). */
NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src_%u", NMB_PAD_SRC, NMB_PAD_SOMETIMES, "ANY");

void expose (NmbURIDecodeBin *self, NmbPad *pad, NmbPad *identity)
{
  guint index;
  {
    std::lock_guard<std::mutex> lock (self->st->m);
    index = self->st->next_pad++;
  }
  gchar *name = g_strdup_printf ("src_%u", index);
  NmbPad *ghost = nmb_ghost_pad_new_from_template (
      name, pad, nmb_element_class_get_pad_template (NMB_ELEMENT_GET_CLASS (self), "src_%u"));
  g_free (name);
  if (!ghost)
    return;
  g_object_ref_sink (ghost);
  nmb_pad_set_active (ghost, TRUE);
  // The new pad carries the stream's identity (stream-start, caps) as soon as it is announced.
  nmb_pad_sticky_events_foreach (identity ? identity : pad, copy_sticky, ghost);
  {
    std::lock_guard<std::mutex> lock (self->st->m);
    self->st->ghosts.push_back ((NmbPad *)g_object_ref (ghost));
  }
  nmb_element_add_pad (NMB_ELEMENT (self), ghost);
  g_object_unref (ghost);
}

void missing (NmbURIDecodeBin *self, NmbPad *pad, NmbCaps *caps)
{
  g_signal_emit (self, signals[SIGNAL_UNKNOWN_TYPE], 0, pad, caps);
  const gchar *media = nmb_caps_get_size (caps) > 0 ? nmb_structure_get_name (nmb_caps_get_structure (caps, 0)) : "?";
  GValue detail = G_VALUE_INIT;
  g_value_init (&detail, NMB_TYPE_CAPS);
  g_value_set_boxed (&detail, caps);
  gchar *name = g_strdup_printf ("%s decoder", media);
  post_missing_plugin (self, "decoder", &detail, name);
  g_free (name);
  g_value_unset (&detail);
  gchar *text = nmb_caps_to_string (caps);
  post_error (self, NMB_STREAM_ERROR, NMB_STREAM_ERROR_CODEC_NOT_FOUND,
              g_strdup_printf ("No installed element handles the stream type \"%s\".", media),
              g_strdup_printf ("no demuxer, parser or decoder accepts %s", text));
  g_free (text);
}

void plug_pad (NmbURIDecodeBin *self, NmbPad *pad, int depth, NmbCaps *known = nullptr, NmbPad *identity = nullptr);

bool is_demuxer (NmbElement *element)
{
  NmbElementClass *klass = NMB_ELEMENT_GET_CLASS (element);
  const gchar *text = nmb_element_class_get_metadata (klass, NMB_ELEMENT_METADATA_KLASS);
  return text && strstr (text, "Demuxer");
}

/* A demuxer feeds all its streams from one thread: each stream gets a queue of its own, so a
 * sink that prerolls (and blocks) on one stream does not starve the others. The queue holds up
 * to two seconds or 10 MiB of one stream, whichever comes first. */
void plug_behind_queue (NmbURIDecodeBin *self, NmbPad *pad, int depth)
{
  nmb::ObjRef<NmbElement> queue (nmb_element_factory_make ("queue", nullptr));
  if (!queue) {
    plug_pad (self, pad, depth);
    return;
  }
  g_object_ref_sink (queue.get ());
  g_object_set (queue.get (), "max-size-buffers", 0u, "max-size-bytes", 10u << 20, "max-size-time",
                (guint64)(2 * NMB_SECOND), nullptr);
  nmb::ObjRef<NmbPad> qsink (nmb_element_get_static_pad (queue.get (), "sink"));
  nmb::ObjRef<NmbPad> qsrc (nmb_element_get_static_pad (queue.get (), "src"));
  if (!nmb_bin_add (NMB_BIN (self), queue.get ())) {
    plug_pad (self, pad, depth);
    return;
  }
  g_object_set_data (G_OBJECT (queue.get ()), kDepthKey, GINT_TO_POINTER (depth));
  {
    std::lock_guard<std::mutex> lock (self->st->m);
    self->st->made.push_back ((NmbElement *)g_object_ref (queue.get ()));
  }
  // The queue passes any caps: the stream is judged by the demuxer's pad. Its downstream is made
  // and started first, then the queue, and only then does the demuxer's data come in.
  NmbCaps *caps = nmb_pad_get_current_caps (pad);
  if (!caps)
    caps = nmb_pad_get_pad_template_caps (pad);
  plug_pad (self, qsrc.get (), depth, caps, pad);
  if (caps)
    nmb_caps_unref (caps);
  bring_up (queue.get ());
  if (nmb_pad_link (pad, qsink.get ()) != NMB_PAD_LINK_OK)
    post_error (self, NMB_CORE_ERROR, NMB_CORE_ERROR_NEGOTIATION, g_strdup ("Could not link a stream to its queue."),
                g_strdup_printf ("pad %s refused the queue", NMB_OBJECT_NAME (pad)));
}

void on_pad_added (NmbElement *element, NmbPad *pad, gpointer data)
{
  if (NMB_PAD_DIRECTION (pad) != NMB_PAD_SRC)
    return;
  add_pending (bin_of (data), 1);
  int depth = GPOINTER_TO_INT (g_object_get_data (G_OBJECT (element), kDepthKey));
  // A demuxer's streams come as they are found, each behind its own queue.
  if (is_demuxer (element))
    plug_behind_queue (bin_of (data), pad, depth);
  else
    plug_pad (bin_of (data), pad, depth);
}

void on_no_more_pads (NmbElement *element, gpointer data)
{
  // Each element's end of pads counts once, however often it says so.
  if (g_object_get_data (G_OBJECT (element), "nmb-uridecodebin-no-more-pads"))
    return;
  g_object_set_data (G_OBJECT (element), "nmb-uridecodebin-no-more-pads", GINT_TO_POINTER (1));
  finish_one (bin_of (data));
}

bool has_sometimes_src (NmbElement *element)
{
  for (GList *l = nmb_element_get_pad_template_list (element); l; l = l->next) {
    auto *templ = static_cast<NmbPadTemplate *> (l->data);
    if (NMB_PAD_TEMPLATE_DIRECTION (templ) == NMB_PAD_SRC && NMB_PAD_TEMPLATE_PRESENCE (templ) == NMB_PAD_SOMETIMES)
      return true;
  }
  return false;
}

/* Links pad into a new element of the factory and follows the element's source pads. */
bool try_factory (NmbURIDecodeBin *self, NmbPad *pad, NmbElementFactory *factory, int depth)
{
  NmbElement *element = nmb_element_factory_create (factory, nullptr);
  if (!element)
    return false;
  g_object_ref_sink (element);
  if (!nmb_bin_add (NMB_BIN (self), element)) {
    g_object_unref (element);
    return false;
  }
  NmbPad *sinkpad = nullptr;
  {
    nmb::ObjectLock lock (element);
    if (element->sinkpads)
      sinkpad = (NmbPad *)g_object_ref (element->sinkpads->data);
  }
  if (!sinkpad || nmb_pad_link (pad, sinkpad) != NMB_PAD_LINK_OK) {
    if (sinkpad)
      g_object_unref (sinkpad);
    nmb_bin_remove (NMB_BIN (self), element);
    g_object_unref (element);
    return false;
  }
  g_object_unref (sinkpad);
  g_object_set_data (G_OBJECT (element), kDepthKey, GINT_TO_POINTER (depth + 1));
  bool dynamic = has_sometimes_src (element);
  std::vector<NmbPad *> statics;
  {
    nmb::ObjectLock lock (element);
    for (GList *l = element->srcpads; l; l = l->next)
      statics.push_back ((NmbPad *)g_object_ref (l->data));
  }
  add_pending (self, (int)statics.size () + (dynamic ? 1 : 0));
  if (dynamic) {
    g_signal_connect (element, "pad-added", G_CALLBACK (on_pad_added), self);
    g_signal_connect (element, "no-more-pads", G_CALLBACK (on_no_more_pads), self);
  }
  {
    std::lock_guard<std::mutex> lock (self->st->m);
    self->st->made.push_back ((NmbElement *)g_object_ref (element));
  }
  // Downstream is complete before the element starts: one that pulls starts pushing the moment
  // it is activated, and a pad not linked yet would end its stream.
  // A demuxer with a single fixed stream feeds nothing else, so it needs no queue.
  const bool queued = is_demuxer (element) && statics.size () > 1;
  for (NmbPad *p : statics) {
    if (queued)
      plug_behind_queue (self, p, depth + 1);
    else
      plug_pad (self, p, depth + 1);
    g_object_unref (p);
  }
  bring_up (element);
  g_object_unref (element);
  return true;
}

/* A final pad whose element has not negotiated yet: it is exposed once its caps pass (after its
 * stream-start), so whoever handles "pad-added" finds the stream's identity on it. */
struct DeferredExpose {
  NmbURIDecodeBin *self; /* the bin outlives its children's streaming */
  /* The watched pad (identity, else pad) holds this record through its signal handler, so only
   * the other one is referenced: no cycle keeps a pad alive. */
  NmbPad *pad, *identity;
  std::atomic<bool> done{false};
  ~DeferredExpose ()
  {
    if (identity)
      g_object_unref (pad);
  }
};

/* Exposes the pad once, from whichever side comes first; answers whether this call did. */
bool expose_deferred (DeferredExpose *d)
{
  if (d->done.exchange (true))
    return false;
  expose (d->self, d->pad, d->identity);
  finish_one (d->self);
  return true;
}

void defer_expose (NmbURIDecodeBin *self, NmbPad *pad, NmbPad *identity)
{
  NmbPad *watched = identity ? identity : pad;
  auto d = std::make_shared<DeferredExpose> ();
  d->self = self;
  d->pad = identity ? (NmbPad *)g_object_ref (pad) : pad;
  d->identity = identity;
  /* The pad is not linked yet, so nothing passes through it: its "caps" change tells. */
  auto *handle = new std::shared_ptr<DeferredExpose> (d);
  gulong id = g_signal_connect_data (
      watched, "notify::caps", G_CALLBACK (+[] (NmbPad *watched, GParamSpec *, std::shared_ptr<DeferredExpose> *d) {
        if (expose_deferred (d->get ()))
          g_signal_handlers_disconnect_by_data (watched, d);
      }),
      handle, [] (gpointer data, GClosure *) { delete static_cast<std::shared_ptr<DeferredExpose> *> (data); },
      GConnectFlags (0));
  /* The caps may have come before the handler was in place. */
  if (nmb_pad_has_current_caps (watched) && expose_deferred (d.get ()))
    g_signal_handler_disconnect (watched, id);
}

/* Resolves one pending pad: exposes it, plugs an element behind it, or reports it missing. */
void plug_pad (NmbURIDecodeBin *self, NmbPad *pad, int depth, NmbCaps *known, NmbPad *identity)
{
  NmbCaps *caps = known ? nmb_caps_ref (known) : nmb_pad_get_current_caps (pad);
  // A pad that has not negotiated yet is judged by what its template says it produces.
  if (!caps)
    caps = nmb_pad_get_pad_template_caps (pad);
  if (caps && is_final (self, caps) && !nmb_pad_has_current_caps (identity ? identity : pad)) {
    defer_expose (self, pad, identity);
    nmb_caps_unref (caps);
    return; /* finished when exposed */
  } else if (caps && is_final (self, caps)) {
    expose (self, pad, identity);
  } else if (caps && depth >= kMaxDepth) {
    gchar *text = nmb_caps_to_string (caps);
    post_error (self, NMB_STREAM_ERROR, NMB_STREAM_ERROR_CODEC_NOT_FOUND,
                g_strdup ("Too many elements are needed to decode the stream."),
                g_strdup_printf ("gave up after %d elements at %s", depth, text));
    g_free (text);
  } else if (caps) {
    bool plugged = false;
    for (NmbElementFactory *f : factories_for (caps)) {
      if (!plugged)
        plugged = try_factory (self, pad, f, depth);
      g_object_unref (f);
    }
    if (!plugged)
      missing (self, pad, caps);
  }
  if (caps)
    nmb_caps_unref (caps);
  finish_one (self);
}

void on_have_type (NmbElement *typefind, guint, NmbCaps *caps, gpointer data)
{
  NmbPad *src = nmb_element_get_static_pad (typefind, "src");
  add_pending (bin_of (data), 1);
  // The caps event follows the signal: the pad has no caps yet.
  plug_pad (bin_of (data), src, 0, caps);
  g_object_unref (src);
}

/* Makes the source for the URI and the typefinder behind it. */
bool setup_source (NmbURIDecodeBin *self)
{
  gchar *uri;
  {
    nmb::ObjectLock lock (self);
    uri = g_strdup (self->uri);
  }
  if (!uri) {
    post_error (self, NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_NOT_FOUND, g_strdup ("No URI specified to play from."),
                nullptr);
    return false;
  }
  if (!nmb_uri_is_valid (uri)) {
    post_error (self, NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_NOT_FOUND, g_strdup_printf ("Invalid URI \"%s\".", uri),
                nullptr);
    g_free (uri);
    return false;
  }
  GError *err = nullptr;
  NmbElement *source = nmb_element_make_from_uri (NMB_URI_SRC, uri, "source", &err);
  if (!source) {
    gchar *protocol = nmb_uri_get_protocol (uri);
    GValue detail = G_VALUE_INIT;
    g_value_init (&detail, G_TYPE_STRING);
    g_value_set_string (&detail, protocol);
    gchar *name = g_strdup_printf ("%s protocol source", protocol);
    post_missing_plugin (self, "urisource", &detail, name);
    g_free (name);
    g_value_unset (&detail);
    post_error (self, NMB_CORE_ERROR, NMB_CORE_ERROR_MISSING_PLUGIN,
                g_strdup_printf ("No URI handler implemented for \"%s\".", protocol),
                g_strdup (err ? err->message : nullptr));
    g_free (protocol);
    g_clear_error (&err);
    g_free (uri);
    return false;
  }
  g_free (uri);
  g_object_ref_sink (source);
  auto *typefind =
      NMB_ELEMENT (g_object_ref_sink (g_object_new (NMB_TYPE_TYPE_FIND_ELEMENT, "name", "typefind", nullptr)));
  nmb_bin_add (NMB_BIN (self), source);
  nmb_bin_add (NMB_BIN (self), typefind);
  g_signal_connect (typefind, "have-type", G_CALLBACK (on_have_type), self);
  bool linked = nmb_element_link (source, typefind);
  {
    std::lock_guard<std::mutex> lock (self->st->m);
    self->st->made.push_back (source);
    self->st->made.push_back (typefind);
  }
  {
    nmb::ObjectLock lock (self);
    if (self->source)
      g_object_unref (self->source);
    self->source = (NmbElement *)g_object_ref (source);
  }
  g_object_notify (G_OBJECT (self), "source");
  if (!linked) {
    post_error (self, NMB_CORE_ERROR, NMB_CORE_ERROR_NEGOTIATION, g_strdup ("Could not link the source."),
                g_strdup_printf ("%s has no source pad that links to the typefinder", NMB_OBJECT_NAME (source)));
    return false;
  }
  return true;
}

void teardown (NmbURIDecodeBin *self)
{
  std::vector<NmbElement *> made;
  std::vector<NmbPad *> ghosts;
  {
    std::lock_guard<std::mutex> lock (self->st->m);
    made.swap (self->st->made);
    ghosts.swap (self->st->ghosts);
    self->st->pending = 0;
    self->st->done = false;
    self->st->next_pad = 0;
    self->st->async_pending = false;
  }
  for (NmbPad *g : ghosts) {
    nmb_pad_set_active (g, FALSE);
    nmb_element_remove_pad (NMB_ELEMENT (self), g);
    g_object_unref (g);
  }
  for (NmbElement *e : made) {
    g_signal_handlers_disconnect_by_data (e, self);
    nmb_element_set_state (e, NMB_STATE_NULL);
    nmb_bin_remove (NMB_BIN (self), e);
    g_object_unref (e);
  }
  nmb::ObjectLock lock (self);
  if (self->source)
    g_object_unref (self->source);
  self->source = nullptr;
}

} // namespace

extern "C" {

G_DEFINE_TYPE (NmbURIDecodeBin, nmb_uri_decode_bin, NMB_TYPE_BIN)

static NmbStateChangeReturn change_state (NmbElement *element, NmbStateChange transition)
{
  NmbURIDecodeBin *self = bin_of (element);
  auto *parent_class = NMB_ELEMENT_CLASS (nmb_uri_decode_bin_parent_class);
  if (transition != NMB_STATE_CHANGE_READY_TO_PAUSED) {
    if (transition == NMB_STATE_CHANGE_PAUSED_TO_READY) {
      std::lock_guard<std::mutex> lock (self->st->m);
      self->st->async_pending = false;
    }
    NmbStateChangeReturn ret = parent_class->change_state (element, transition);
    if (transition == NMB_STATE_CHANGE_PAUSED_TO_READY)
      teardown (self);
    return ret;
  }
  if (!setup_source (self)) {
    teardown (self);
    return NMB_STATE_CHANGE_FAILURE;
  }
  // The bin is not PAUSED before its streams are known: it completes the change itself.
  {
    std::lock_guard<std::mutex> lock (self->st->m);
    self->st->async_pending = true;
    self->st->change_returned = false;
  }
  nmb_element_post_message (element, nmb_message_new_async_start (NMB_OBJECT (self)));
  NmbStateChangeReturn ret = parent_class->change_state (element, transition);
  if (ret == NMB_STATE_CHANGE_FAILURE) {
    {
      std::lock_guard<std::mutex> lock (self->st->m);
      self->st->async_pending = false;
    }
    teardown (self);
    return ret;
  }
  bool finished;
  {
    std::lock_guard<std::mutex> lock (self->st->m);
    self->st->change_returned = true;
    finished = self->st->done;
    if (finished)
      self->st->async_pending = false;
  }
  if (finished) {
    nmb_element_post_message (element, nmb_message_new_async_done (NMB_OBJECT (self), NMB_CLOCK_TIME_NONE));
    return ret;
  }
  return NMB_STATE_CHANGE_ASYNC;
}

static void set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  NmbURIDecodeBin *self = bin_of (object);
  nmb::ObjectLock lock (self);
  switch (prop_id) {
    case PROP_URI:
      g_free (self->uri);
      self->uri = g_value_dup_string (value);
      break;
    case PROP_CAPS: {
      if (self->caps)
        nmb_caps_unref (self->caps);
      auto *caps = static_cast<NmbCaps *> (g_value_get_boxed (value));
      self->caps = caps ? nmb_caps_ref (caps) : nullptr;
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  NmbURIDecodeBin *self = bin_of (object);
  nmb::ObjectLock lock (self);
  switch (prop_id) {
    case PROP_URI:
      g_value_set_string (value, self->uri);
      break;
    case PROP_CAPS:
      g_value_set_boxed (value, self->caps);
      break;
    case PROP_SOURCE:
      g_value_set_object (value, self->source);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void dispose (GObject *object)
{
  teardown (bin_of (object));
  G_OBJECT_CLASS (nmb_uri_decode_bin_parent_class)->dispose (object);
}

static void finalize (GObject *object)
{
  NmbURIDecodeBin *self = bin_of (object);
  g_free (self->uri);
  if (self->caps)
    nmb_caps_unref (self->caps);
  delete self->st;
  G_OBJECT_CLASS (nmb_uri_decode_bin_parent_class)->finalize (object);
}

static void nmb_uri_decode_bin_class_init (NmbURIDecodeBinClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);
  gobject_class->set_property = set_property;
  gobject_class->get_property = get_property;
  gobject_class->dispose = dispose;
  gobject_class->finalize = finalize;
  element_class->change_state = change_state;
  nmb_element_class_set_static_metadata (element_class, "URI decoder", "Generic/Bin/Decoder",
                                         "Decodes the streams of a URI to raw media", "Nembra developers");
  /* Announced so that a launch line can link the pads before they exist. */
  nmb_element_class_add_static_pad_template (element_class, &src_template);
  g_object_class_install_property (gobject_class, PROP_URI,
                                   g_param_spec_string ("uri", "URI", "The URI to decode", nullptr,
                                                        (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (
      gobject_class, PROP_CAPS,
      g_param_spec_boxed ("caps", "Caps", "The caps at which decoding stops (NULL: raw media)", NMB_TYPE_CAPS,
                          (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_SOURCE,
                                   g_param_spec_object ("source", "Source", "The source element made for the URI",
                                                        NMB_TYPE_ELEMENT,
                                                        (GParamFlags)(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  signals[SIGNAL_UNKNOWN_TYPE] =
      g_signal_new ("unknown-type", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                    G_TYPE_NONE, 2, NMB_TYPE_PAD, NMB_TYPE_CAPS | G_SIGNAL_TYPE_STATIC_SCOPE);
}

static void nmb_uri_decode_bin_init (NmbURIDecodeBin *self)
{
  self->st = new DecodeState ();
}

} // extern "C"
