/*
 * Plays a URI, and optionally a second URI of text, with elements built on the way from READY to
 * PAUSED and taken down on the way back. setup adds one decoder per URI; on_pad_added sorts each
 * pad a decoder announces by media type and leads it through a queue of its own to the type's
 * selector and sink, which the first track brings into being. Track switches from properties,
 * select_track or the selector itself meet in the type's Chain, and update_chain moves its sink in
 * or out of the bin. The mutex in priv guards this state and must be free whenever active-pad is
 * set.
 */
#include "playbin.h"

#include "inputselector.h"
#include "uridecodebin.h"

#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/elementfactory.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/ghostpad.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/query.h>
#include <nmb/structure.h>

#include <algorithm>
#include <memory>
#include <mutex>

using nmb::playbin::kTrackTypes;
using nmb::playbin::TrackType;

namespace {

/* One media type: its selector, sink and the selector pads of its tracks. */
struct Chain {
  NmbElement *selector = nullptr; /* one reference */
  NmbElement *sink = nullptr;     /* one reference */
  // pads and inputs grow together in on_pad_added, so one index names the same track in both:
  // get_track_pad hands out pads[i], while tracks reads caps and stream-start from inputs[i].
  std::vector<NmbPad *> pads;     /* selector sink pads, one reference each */
  std::vector<NmbPad *> inputs;   /* the decoder pads feeding them, one reference each */
  // Index into pads, -1 until the first track is linked. It is kept while the type is out, so the
  // same track comes back with the sink.
  int current = -1;
  int requested = -1;      /* "current-*" set before the track existed */
  bool switched = false;   /* a switch waits for its stream-start */
  bool deselected = false; /* left out of a stream selection */
  bool out = false;        /* the type does not play: its sink is out of the bin */
};

} // namespace

struct _NmbPlayBinPrivate {
  // Not recursive. Setting active-pad on a selector notifies on_active_pad in the same call, which
  // locks m again, so code that sets it copies what it needs, takes references and unlocks first.
  std::mutex m;
  gchar *uri = nullptr;
  gchar *suburi = nullptr;
  bool running = false;         /* the decoders of the current URIs exist */
  gchar *current_uri = nullptr; /* what the decoders play, while running */
  gchar *current_suburi = nullptr;
  // The same default is given to the "flags" property in class_init; the two have to change
  // together, or the property would announce a default that a new object does not have.
  guint flags = NMB_PLAY_FLAG_VIDEO | NMB_PLAY_FLAG_AUDIO | NMB_PLAY_FLAG_TEXT | NMB_PLAY_FLAG_SOFT_VOLUME;
  // Read by ensure_chain when a type gets its first track. A sink set after that is used from the
  // next time the chain is made.
  NmbElement *user_sinks[kTrackTypes] = {}; /* one reference each */
  Chain chains[kTrackTypes];
  std::vector<NmbElement *> made; /* children made for the current URI, one reference each */
  // Set before the decoders are added, so that one finishing early cannot bring the count to zero
  // while another is still to come.
  guint pending_decoders = 0;     /* decoders that have not announced their last pad */
  std::vector<NmbPad *> discards; /* take the streams of types that do not play, one reference each */
};

namespace {

// Each group of three follows the order of kTypeNames, because the type is found by subtraction:
// PROP_AUDIO_SINK (13) minus PROP_VIDEO_SINK (12) is 1, the index of "audio". A new property must
// not go inside a group.
enum {
  PROP_0,
  PROP_URI,
  PROP_CURRENT_URI,
  PROP_SUBURI,
  PROP_CURRENT_SUBURI,
  PROP_FLAGS,
  PROP_N_VIDEO,
  PROP_N_AUDIO,
  PROP_N_TEXT,
  PROP_CURRENT_VIDEO,
  PROP_CURRENT_AUDIO,
  PROP_CURRENT_TEXT,
  PROP_VIDEO_SINK,
  PROP_AUDIO_SINK,
  PROP_TEXT_SINK
};
// Same order as the types too: class_init registers signal SIGNAL_GET_VIDEO_PAD + t with the
// handler of type t.
enum { SIGNAL_GET_VIDEO_PAD, SIGNAL_GET_AUDIO_PAD, SIGNAL_GET_TEXT_PAD, LAST_SIGNAL };
guint signals[LAST_SIGNAL];

const char *const kTypeNames[kTrackTypes] = {"video", "audio", "text"};
const guint kTypeFlags[kTrackTypes] = {NMB_PLAY_FLAG_VIDEO, NMB_PLAY_FLAG_AUDIO, NMB_PLAY_FLAG_TEXT};
const char *const kDefaultSinks[kTrackTypes] = {"autovideosink", "autoaudiosink", "fakesink"};

// Index of the media type, or -1 when it is not known. The first structure alone decides, by the
// prefix of its name: "image/png" counts as video and "application/x-subtitle-vtt" as text. Null
// caps and caps without a structure give -1.
int type_of_caps (NmbCaps *caps)
{
  if (!caps || nmb_caps_get_size (caps) == 0)
    return -1;
  const gchar *name = nmb_structure_get_name (nmb_caps_get_structure (caps, 0));
  if (g_str_has_prefix (name, "video/") || g_str_has_prefix (name, "image/"))
    return nmb::playbin::kVideo;
  if (g_str_has_prefix (name, "audio/"))
    return nmb::playbin::kAudio;
  if (g_str_has_prefix (name, "text/") || g_str_has_prefix (name, "subpicture/") ||
      g_str_has_prefix (name, "application/x-subtitle"))
    return nmb::playbin::kText;
  return -1;
}

void post_missing_element (NmbPlayBin *self, const gchar *factory)
{
  nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_CORE_ERROR, NMB_CORE_ERROR_MISSING_PLUGIN,
                            g_strdup_printf ("Missing element \"%s\".", factory),
                            g_strdup ("check that the stand-in's element plug-ins are installed"), __FILE__, G_STRFUNC,
                            __LINE__);
}

/* New children follow the pipeline to PAUSED; only a pipeline already playing takes them to
 * PLAYING, so no sink runs before the pipeline has handed out its clock and base time. */
void bring_up (NmbPlayBin *self, NmbElement *element)
{
  NmbState current, pending;
  {
    nmb::ObjectLock lock (self);
    current = NMB_ELEMENT (self)->current_state;
    pending = NMB_ELEMENT (self)->pending_state;
  }
  // Both states are read under one lock so that they belong together. PLAYING with a change still
  // pending does not count as playing, and the child then goes to PAUSED only.
  bool playing = current == NMB_STATE_PLAYING && pending == NMB_STATE_VOID_PENDING;
  nmb_element_set_state (element, playing ? NMB_STATE_PLAYING : NMB_STATE_PAUSED);
}

NmbElement *add_child (NmbPlayBin *self, NmbElement *element)
{
  // This reference belongs to `made` and is dropped in teardown. It keeps the child valid even
  // after take_out_sink has removed it from the bin.
  g_object_ref_sink (element);
  nmb_bin_add (NMB_BIN (self), element);
  // Locked only after nmb_bin_add has returned, so nothing that call sets off runs with m held.
  std::lock_guard<std::mutex> lock (self->priv->m);
  self->priv->made.push_back (element);
  return element;
}

/* A child made for the current URI that is not in the bin yet. */
void keep_child (NmbPlayBin *self, NmbElement *element)
{
  g_object_ref_sink (element);
  std::lock_guard<std::mutex> lock (self->priv->m);
  self->priv->made.push_back (element);
}

// Probe on the selector's source pad. The first stream-start after a switch is announced as a
// message from the playbin, which tells the application that the new track has reached the output.
// The event itself passes on unchanged.
NmbPadProbeReturn on_selector_event (NmbPad *pad, NmbPadProbeInfo *info, gpointer data)
{
  NmbEvent *event = NMB_PAD_PROBE_INFO_EVENT (info);
  if (NMB_EVENT_TYPE (event) != NMB_EVENT_STREAM_START)
    return NMB_PAD_PROBE_OK;
  auto *self = static_cast<NmbPlayBin *> (data);
  const int type = GPOINTER_TO_INT (g_object_get_data (G_OBJECT (NMB_OBJECT_PARENT (pad)), "nmb-playbin-type"));
  bool post;
  {
    std::lock_guard<std::mutex> lock (self->priv->m);
    Chain &c = self->priv->chains[type];
    // Reading and clearing the flag in one locked step gives one message per switch. Stream-starts
    // that pass without a switch, such as that of the very first track, post nothing from here.
    post = c.switched;
    c.switched = false;
  }
  if (post) {
    NmbMessage *msg = nmb_message_new_stream_start (NMB_OBJECT (self));
    guint group = 0;
    if (nmb_event_parse_group_id (event, &group))
      nmb_message_set_group_id (msg, group);
    nmb_element_post_message (NMB_ELEMENT (self), msg);
  }
  return NMB_PAD_PROBE_OK;
}

/* The application may switch tracks on the selector itself: the playbin follows. */
void on_active_pad (GObject *selector, GParamSpec *, gpointer data)
{
  auto *self = static_cast<NmbPlayBin *> (data);
  const int type = GPOINTER_TO_INT (g_object_get_data (selector, "nmb-playbin-type"));
  NmbPad *active = nullptr;
  g_object_get (selector, "active-pad", &active, nullptr);
  std::lock_guard<std::mutex> lock (self->priv->m);
  Chain &c = self->priv->chains[type];
  auto it = std::find (c.pads.begin (), c.pads.end (), active);
  // Switches made by activate or put_back_sink stored their index beforehand, so they compare
  // equal here and change nothing. A cleared active-pad leaves `current` alone, so update_chain
  // still knows which track to bring back.
  if (active && it != c.pads.end () && (int)(it - c.pads.begin ()) != c.current) {
    c.current = (int)(it - c.pads.begin ());
    c.switched = true;
  }
  if (active)
    g_object_unref (active);
}

/* The selector and sink of a media type, made on its first track. */
bool ensure_chain (NmbPlayBin *self, int type)
{
  // Returns true when the chain exists or was made, false after posting an error. The elements are
  // created and linked without the lock, and the chain is filled in at the end.
  NmbElement *user_sink;
  bool out;
  {
    std::lock_guard<std::mutex> lock (self->priv->m);
    if (self->priv->chains[type].selector)
      return true;
    out = self->priv->chains[type].deselected || !(self->priv->flags & kTypeFlags[type]);
    user_sink = self->priv->user_sinks[type] ? (NmbElement *)g_object_ref (self->priv->user_sinks[type]) : nullptr;
  }
  NmbElement *sink = user_sink ? user_sink : nmb_element_factory_make (kDefaultSinks[type], nullptr);
  if (!sink) {
    post_missing_element (self, kDefaultSinks[type]);
    return false;
  }
  if (user_sink)
    g_object_unref (user_sink); // the bin and the chain hold it from here
  NmbElement *selector = NMB_ELEMENT (g_object_new (NMB_TYPE_INPUT_SELECTOR, nullptr));
  g_object_set_data (G_OBJECT (selector), "nmb-playbin-type", GINT_TO_POINTER (type));
  // A type that does not play yet keeps its sink out of the bin until its flag or a selection
  // brings it in; its tracks are known and counted all the same.
  if (out)
    keep_child (self, sink);
  else
    add_child (self, sink);
  add_child (self, selector);
  // A sink that is out is not linked here; put_back_sink links it when the type comes in.
  if (!out && !nmb_element_link (selector, sink)) {
    nmb_element_message_full (
        NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_CORE_ERROR, NMB_CORE_ERROR_NEGOTIATION,
        g_strdup_printf ("Could not link the %s sink.", kTypeNames[type]),
        g_strdup_printf ("%s does not link to %s", NMB_OBJECT_NAME (selector), NMB_OBJECT_NAME (sink)), __FILE__,
        G_STRFUNC, __LINE__);
    return false;
  }
  g_signal_connect (selector, "notify::active-pad", G_CALLBACK (on_active_pad), self);
  NmbPad *src = nmb_element_get_static_pad (selector, "src");
  nmb_pad_add_probe (src, NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_selector_event, self, nullptr);
  g_object_unref (src);
  // The sink comes up before the selector in front of it, so data leaving the selector meets a
  // sink that is already active.
  if (!out)
    bring_up (self, sink);
  bring_up (self, selector);
  std::lock_guard<std::mutex> lock (self->priv->m);
  Chain &c = self->priv->chains[type];
  // A set selector is what marks the chain as made: activate, update_chain, select_track and
  // get_property test it before they use the rest. These references are separate from those in
  // `made`.
  c.selector = (NmbElement *)g_object_ref (selector);
  c.sink = (NmbElement *)g_object_ref (sink);
  c.out = out;
  return true;
}

/* A type that stops playing hands its sink back: the selector passes nothing, and the sink
 * leaves the bin so that nobody waits for it to preroll or to end. */
void take_out_sink (NmbPlayBin *self, NmbElement *selector, NmbElement *sink)
{
  // Comes first, so that the selector drops every track from here on. A buffer already on its way
  // may return FLUSHING or NOT_LINKED from the steps below, and sink_chain turns that into OK just
  // because its pad is no longer the active one; otherwise the decoder would stop.
  g_object_set (selector, "active-pad", nullptr, nullptr);
  nmb_element_set_state (sink, NMB_STATE_NULL);
  nmb::ObjRef<NmbPad> src (nmb_element_get_static_pad (selector, "src"));
  nmb::ObjRef<NmbPad> peer (nmb_pad_get_peer (src.get ()));
  if (peer)
    nmb_pad_unlink (src.get (), peer.get ());
  // The chain and `made` still hold the sink, so it can be put back later.
  nmb_bin_remove (NMB_BIN (self), sink);
}

/* The sink of a type that plays again. Once the pipeline has settled in PAUSED or PLAYING the sink
 * joins without a preroll of its own: the other streams are not held up for it, and while paused
 * its stream may have been consumed up to where the demuxer waits for the others, so a preroll
 * could never come. */
void put_back_sink (NmbPlayBin *self, NmbElement *selector, NmbElement *sink, NmbPad *track)
{
  nmb_bin_add (NMB_BIN (self), sink);
  NmbState current, pending;
  {
    nmb::ObjectLock lock (self);
    current = NMB_ELEMENT (self)->current_state;
    pending = NMB_ELEMENT (self)->pending_state;
  }
  GParamSpec *async = g_object_class_find_property (G_OBJECT_GET_CLASS (sink), "async");
  gboolean was_async = TRUE;
  bool settled = current >= NMB_STATE_PAUSED && pending == NMB_STATE_VOID_PENDING;
  // User sinks may be any element, so "async" is touched only where it exists as a boolean. A bin
  // that is still changing state is left to preroll the sink in the normal way.
  bool join = settled && async && async->value_type == G_TYPE_BOOLEAN;
  if (join) {
    g_object_get (sink, "async", &was_async, nullptr);
    g_object_set (sink, "async", FALSE, nullptr);
  }
  // "async" has to be off while the state changes, as that is when a sink decides whether to wait
  // for a preroll. The old value is restored straight afterwards, since the sink may belong to the
  // application.
  bring_up (self, sink);
  if (join)
    g_object_set (sink, "async", was_async, nullptr);
  // Linked before active-pad is set: until then the selector passes nothing, so the first thing
  // through is the replayed stream-start, caps and segment, and it finds a linked, running sink.
  nmb_element_link (selector, sink);
  g_object_set (selector, "active-pad", track, nullptr);
}

/* Brings the type's sink in or out of the bin to match the flags and the stream selection. */
void update_chain (NmbPlayBin *self, int type)
{
  // A type plays when its flag is set and it is not deselected; either one alone keeps it out.
  // With the audio flag cleared, selecting audio track 1 only records the track, and setting the
  // flag later brings the sink back on it.
  NmbElement *selector, *sink;
  NmbPad *track = nullptr;
  bool out;
  {
    std::lock_guard<std::mutex> lock (self->priv->m);
    Chain &c = self->priv->chains[type];
    out = c.deselected || !(self->priv->flags & kTypeFlags[type]);
    // Without a selector there is nothing to move yet, and ensure_chain reads the same conditions
    // itself. An unchanged result returns here, so setting the same flags twice does not disturb
    // the sink.
    if (!c.selector || out == c.out)
      return;
    c.out = out;
    selector = (NmbElement *)g_object_ref (c.selector);
    sink = (NmbElement *)g_object_ref (c.sink);
    if (!out) {
      if (c.current < 0 || c.current >= (int)c.pads.size ())
        c.current = 0;
      track = (NmbPad *)g_object_ref (c.pads[c.current]);
      // put_back_sink makes the selector replay its stream-start, and this flag has the probe
      // announce it.
      c.switched = true;
    }
  }
  if (out)
    take_out_sink (self, selector, sink);
  else
    put_back_sink (self, selector, sink, track);
  if (track)
    g_object_unref (track);
  g_object_unref (sink);
  g_object_unref (selector);
}

void notify_count (NmbPlayBin *self, int type)
{
  static const char *const names[kTrackTypes] = {"n-video", "n-audio", "n-text"};
  g_object_notify (G_OBJECT (self), names[type]);
}

/* Makes `index` the active track of the chain; the selector replays its stream-start. Called
 * without the lock. */
bool activate (NmbPlayBin *self, int type, int index)
{
  NmbElement *selector = nullptr;
  NmbPad *pad = nullptr;
  {
    std::lock_guard<std::mutex> lock (self->priv->m);
    Chain &c = self->priv->chains[type];
    // Stored even when the track does not exist yet, for on_pad_added to compare with the index of
    // each new track.
    c.requested = index;
    if (!c.selector || index < 0 || index >= (int)c.pads.size ())
      return false;
    if (c.current == index)
      return true;
    // Written before active-pad is set, so that on_active_pad sees no difference and does not mark
    // a second switch.
    c.current = index;
    // A type that does not play takes the track when it plays again.
    if (c.out)
      return true;
    c.switched = true;
    selector = (NmbElement *)g_object_ref (c.selector);
    pad = (NmbPad *)g_object_ref (c.pads[index]);
  }
  // The local references keep selector and pad alive here, even if a teardown empties the chain
  // once the lock is gone.
  g_object_set (selector, "active-pad", pad, nullptr);
  g_object_unref (pad);
  g_object_unref (selector);
  return true;
}

int type_of_caps_unref (NmbCaps *caps)
{
  int type = type_of_caps (caps);
  if (caps)
    nmb_caps_unref (caps);
  return type;
}

/* The media type of a pad a decoder just announced, before data went through it. */
int type_of_new_pad (NmbPad *pad)
{
  // Tries the surest source first: the caps the pad already has, then the template of the ghost
  // pad's target, then the "caps" property of the element that owns the target. A pad that none of
  // these settles gets -1 and goes to discard.
  int type = type_of_caps_unref (nmb_pad_get_current_caps (pad));
  if (type >= 0 || !NMB_IS_GHOST_PAD (pad))
    return type;
  nmb::ObjRef<NmbPad> target (nmb_ghost_pad_get_target (NMB_GHOST_PAD (pad)));
  if (!target)
    return -1;
  // A decoder that has not negotiated yet is known by its pad template.
  type = type_of_caps_unref (nmb_pad_get_pad_template_caps (target.get ()));
  if (type >= 0)
    return type;
  // Raw data straight from the typefinder (text files) is known by the type it found.
  nmb::ObjRef<NmbObject> owner (nmb_object_get_parent (NMB_OBJECT (target.get ())));
  GParamSpec *spec = owner ? g_object_class_find_property (G_OBJECT_GET_CLASS (owner.get ()), "caps") : nullptr;
  if (!spec || spec->value_type != NMB_TYPE_CAPS)
    return -1;
  NmbCaps *found = nullptr;
  g_object_get (owner.get (), "caps", &found, nullptr);
  return type_of_caps_unref (found);
}

/* Streams of a type the bin does not play at all go into a pad of their own that takes everything, rather
 * than ending unlinked: a not-linked flow would stop their decoder and any stream it carries. */
void discard (NmbPlayBin *self, NmbPad *pad)
{
  // The pad has no parent element, so this reference, moved into `discards` below, is what keeps
  // it until teardown.
  NmbPad *sink = (NmbPad *)g_object_ref_sink (nmb_pad_new ("discard", NMB_PAD_SINK));
  nmb_pad_set_chain_function (sink, [] (NmbPad *, NmbObject *, NmbBuffer *buf) {
    nmb_buffer_unref (buf);
    return NMB_FLOW_OK;
  });
  nmb_pad_set_event_function (sink, [] (NmbPad *, NmbObject *, NmbEvent *event) -> gboolean {
    nmb_event_unref (event);
    return TRUE;
  });
  nmb_pad_set_query_function (sink, [] (NmbPad *p, NmbObject *parent, NmbQuery *query) -> gboolean {
    // Caps are accepted whatever they are, so the decoder in front can negotiate any format and
    // keep running.
    if (NMB_QUERY_TYPE (query) == NMB_QUERY_ACCEPT_CAPS) {
      nmb_query_set_accept_caps_result (query, TRUE);
      return TRUE;
    }
    return nmb_pad_query_default (p, parent, query);
  });
  // Active before it is linked, as an inactive pad would refuse the first data with a flushing
  // flow.
  nmb_pad_set_active (sink, TRUE);
  if (nmb_pad_link (pad, sink) != NMB_PAD_LINK_OK) {
    nmb_pad_set_active (sink, FALSE);
    g_object_unref (sink);
    return;
  }
  std::lock_guard<std::mutex> lock (self->priv->m);
  self->priv->discards.push_back (sink);
}

// Turns a decoder pad into a track: decoder pad, queue, selector pad. Tracks get their indexes in
// the order in which they are linked, and a track whose linking fails is reported as a warning and
// not counted.
void on_pad_added (NmbElement *, NmbPad *pad, gpointer data)
{
  auto *self = static_cast<NmbPlayBin *> (data);
  int type = type_of_new_pad (pad);
  if (type < 0) {
    discard (self, pad);
    return;
  }
  if (!ensure_chain (self, type))
    return;
  NmbElement *queue = nmb_element_factory_make ("queue", nullptr);
  if (!queue) {
    post_missing_element (self, "queue");
    return;
  }
  // The selector can hold an inactive track's buffer until the active track has caught up; the
  // queue stands between that wait and the decoder.
  add_child (self, queue);
  NmbElement *selector;
  {
    std::lock_guard<std::mutex> lock (self->priv->m);
    selector = (NmbElement *)g_object_ref (self->priv->chains[type].selector);
  }
  NmbPad *selpad = nmb_element_request_pad_simple (selector, "sink_%u");
  NmbPad *qsrc = nmb_element_get_static_pad (queue, "src");
  NmbPad *qsink = nmb_element_get_static_pad (queue, "sink");
  bool linked = selpad && nmb_pad_link (qsrc, selpad) == NMB_PAD_LINK_OK;
  // The queue is linked downstream and brought up before the decoder pad is joined to it, so the
  // first buffer finds a working path.
  bring_up (self, queue);
  linked = linked && nmb_pad_link (pad, qsink) == NMB_PAD_LINK_OK;
  g_object_unref (qsrc);
  g_object_unref (qsink);
  if (!linked) {
    g_object_unref (selector);
    if (selpad)
      g_object_unref (selpad);
    nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_WARNING, NMB_CORE_ERROR, NMB_CORE_ERROR_NEGOTIATION,
                              g_strdup_printf ("Could not link a %s track.", kTypeNames[type]),
                              g_strdup_printf ("pad %s", NMB_OBJECT_NAME (pad)), __FILE__, G_STRFUNC, __LINE__);
    return;
  }
  int requested;
  int index;
  bool out;
  {
    std::lock_guard<std::mutex> lock (self->priv->m);
    Chain &c = self->priv->chains[type];
    c.pads.push_back (selpad); // takes the request's reference
    c.inputs.push_back ((NmbPad *)g_object_ref (pad));
    index = (int)c.pads.size () - 1;
    // The selector picks its first pad without sending a notification, so on_active_pad does not
    // record it.
    if (index == 0)
      c.current = 0; // the selector starts on its first pad
    requested = c.requested;
    // Needed for each track of a silent type, not just the first: a selector with no active pad
    // makes the next requested pad active again, and active-pad has to be cleared once more.
    out = c.out;
  }
  // A type that does not play passes nothing, whatever track comes.
  if (out)
    g_object_set (selector, "active-pad", nullptr, nullptr);
  g_object_unref (selector);
  // Sent without the lock, because a handler that reads n-video or current-video goes through
  // get_property, which takes it.
  notify_count (self, type);
  // With "current-audio" set to 1 beforehand, track 0 plays at first, and the arrival of index 1
  // switches to it. Index 0 needs no switch, as the selector starts there.
  if (requested == index && index > 0)
    activate (self, type, index);
}

void on_no_more_pads (NmbElement *, gpointer data)
{
  auto *self = static_cast<NmbPlayBin *> (data);
  bool complete;
  {
    std::lock_guard<std::mutex> lock (self->priv->m);
    // With a text URI the count goes 2, 1, 0 and the class is told at the last step. The test for
    // zero keeps the unsigned count from wrapping when a signal arrives after teardown has reset
    // it.
    complete = self->priv->pending_decoders > 0 && --self->priv->pending_decoders == 0;
  }
  // Called without the lock, so that tracks_complete may use tracks and select_track, which both
  // take it.
  auto *klass = NMB_PLAY_BIN_GET_CLASS (self);
  if (complete && klass->tracks_complete)
    klass->tracks_complete (self);
}

NmbElement *add_decoder (NmbPlayBin *self, const gchar *uri)
{
  NmbElement *dbin = NMB_ELEMENT (g_object_new (NMB_TYPE_URI_DECODE_BIN, "uri", uri, nullptr));
  // Connected before the decoder joins the bin and changes state, so no announced pad is missed.
  g_signal_connect (dbin, "pad-added", G_CALLBACK (on_pad_added), self);
  g_signal_connect (dbin, "no-more-pads", G_CALLBACK (on_no_more_pads), self);
  return add_child (self, dbin);
}

// False when no URI is set, after posting an error. The decoders are only added here; the parent's
// change to PAUSED, which follows in change_state, starts them with the other children.
bool setup (NmbPlayBin *self)
{
  gchar *uri, *suburi;
  {
    std::lock_guard<std::mutex> lock (self->priv->m);
    uri = g_strdup (self->priv->uri);
    suburi = g_strdup (self->priv->suburi);
  }
  if (!uri) {
    nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_NOT_FOUND,
                              g_strdup ("No URI set before starting playback."), nullptr, __FILE__, G_STRFUNC,
                              __LINE__);
    g_free (suburi);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock (self->priv->m);
    self->priv->pending_decoders = suburi ? 2 : 1;
    self->priv->running = true;
    g_free (self->priv->current_uri);
    g_free (self->priv->current_suburi);
    // The copies now belong to priv, though the calls below still use them. They stay as they are
    // when "uri" is set during playback, and teardown frees them.
    self->priv->current_uri = uri;
    self->priv->current_suburi = suburi;
  }
  add_decoder (self, uri);
  if (suburi)
    add_decoder (self, suburi);
  return true;
}

/* Text given while the first tracks are still being found joins them; later it waits for the
 * next start, as a new URI does. */
void add_late_subtitles (NmbPlayBin *self)
{
  {
    nmb::ObjectLock lock (self);
    NmbElement *el = NMB_ELEMENT (self);
    // Only a start in progress qualifies: in READY and on the way to PAUSED or beyond.
    if (el->current_state != NMB_STATE_READY || el->pending_state < NMB_STATE_PAUSED)
      return;
  }
  std::unique_ptr<gchar, decltype (&g_free)> suburi (nullptr, g_free);
  {
    std::lock_guard<std::mutex> lock (self->priv->m);
    // current_suburi is already set when setup or an earlier call made the text decoder, so one
    // run gets at most one.
    if (!self->priv->running || self->priv->current_suburi || !self->priv->suburi)
      return;
    suburi.reset (g_strdup (self->priv->suburi));
    self->priv->current_suburi = g_strdup (suburi.get ());
    self->priv->pending_decoders++;
  }
  // The bin may already have passed its state on to its children, so this decoder is brought up by
  // hand, unlike those of setup.
  bring_up (self, add_decoder (self, suburi.get ()));
}

// Everything is moved out of priv under the lock and taken apart after it is released. Stopping an
// element can wait for its streaming thread, and that thread may itself be waiting for m in
// on_pad_added or on_selector_event. A second call finds empty lists and does nothing.
void teardown (NmbPlayBin *self)
{
  std::vector<NmbElement *> made;
  std::vector<NmbPad *> pads;
  std::vector<std::pair<NmbElement *, NmbPad *>> requests;
  std::vector<NmbPad *> discards;
  {
    std::lock_guard<std::mutex> lock (self->priv->m);
    made.swap (self->priv->made);
    discards.swap (self->priv->discards);
    self->priv->running = false;
    g_clear_pointer (&self->priv->current_uri, g_free);
    g_clear_pointer (&self->priv->current_suburi, g_free);
    for (Chain &c : self->priv->chains) {
      // The chain's reference to each pad moves into `requests`; the selector gets an extra one
      // per pad, as the chain drops its own just below.
      for (NmbPad *p : c.pads)
        requests.emplace_back ((NmbElement *)g_object_ref (c.selector), p);
      for (NmbPad *p : c.inputs)
        pads.push_back (p);
      if (c.selector)
        g_object_unref (c.selector);
      if (c.sink)
        g_object_unref (c.sink);
      // Also resets `requested` and `deselected`, so a track choice does not carry over to the
      // next URI.
      c = Chain ();
    }
    self->priv->pending_decoders = 0;
  }
  for (auto &[selector, pad] : requests) {
    // Releasing the active pad makes the selector pick another and notify on_active_pad. That
    // takes the lock and finds no pads in the emptied chain, so nothing is recorded.
    nmb_element_release_request_pad (selector, pad);
    g_object_unref (pad);
    g_object_unref (selector);
  }
  for (NmbPad *p : pads)
    g_object_unref (p);
  for (NmbElement *e : made) {
    // Disconnected before the state change, so an element that is shutting down can no longer add
    // tracks.
    g_signal_handlers_disconnect_by_data (e, self);
    nmb_element_set_state (e, NMB_STATE_NULL);
    nmb_bin_remove (NMB_BIN (self), e);
    g_object_unref (e);
  }
  // Last, once the decoders that push into these pads are stopped. The peer may be gone with its
  // decoder, hence the test.
  for (NmbPad *p : discards) {
    if (nmb::ObjRef<NmbPad> peer{nmb_pad_get_peer (p)})
      nmb_pad_unlink (peer.get (), p);
    nmb_pad_set_active (p, FALSE);
    g_object_unref (p);
  }
}

NmbPad *get_track_pad (NmbPlayBin *self, int type, gint index)
{
  std::lock_guard<std::mutex> lock (self->priv->m);
  Chain &c = self->priv->chains[type];
  if (index < 0 || index >= (int)c.pads.size ())
    return nullptr;
  // The caller owns this reference, so the pad outlives a teardown that follows.
  return (NmbPad *)g_object_ref (c.pads[index]);
}

NmbPad *get_video_pad (NmbPlayBin *self, gint index)
{
  return get_track_pad (self, nmb::playbin::kVideo, index);
}
NmbPad *get_audio_pad (NmbPlayBin *self, gint index)
{
  return get_track_pad (self, nmb::playbin::kAudio, index);
}
NmbPad *get_text_pad (NmbPlayBin *self, gint index)
{
  return get_track_pad (self, nmb::playbin::kText, index);
}

} // namespace

namespace nmb::playbin {

// A snapshot of the tracks, type by type. Each entry owns its caps and stream, so the list has to
// go through free_tracks. No track counts as active while its type is out, although `current`
// still names one.
std::vector<Track> tracks (NmbPlayBin *playbin)
{
  std::vector<Track> out;
  std::lock_guard<std::mutex> lock (playbin->priv->m);
  for (int type = 0; type < kTrackTypes; type++) {
    const Chain &c = playbin->priv->chains[type];
    for (size_t i = 0; i < c.inputs.size (); i++) {
      Track t{
          (TrackType)type, (int)i, {}, nullptr, nmb_pad_get_current_caps (c.inputs[i]), !c.out && (int)i == c.current};
      if (NmbEvent *start = nmb_pad_get_sticky_event (c.inputs[i], NMB_EVENT_STREAM_START, 0)) {
        const gchar *id = nullptr;
        nmb_event_parse_stream_start (start, &id);
        t.stream_id = id ? id : "";
        nmb_event_parse_stream (start, &t.stream);
        nmb_event_unref (start);
      }
      out.push_back (t);
    }
  }
  return out;
}

// Copies of a Track share the same pointers, so release one list only, not a copy of it as well.
void free_tracks (std::vector<Track> &list)
{
  for (Track &t : list) {
    if (t.stream)
      g_object_unref (t.stream);
    if (t.caps)
      nmb_caps_unref (t.caps);
  }
  list.clear ();
}

// A negative index deselects the type. False means that the track does not exist; deselecting a
// type without tracks succeeds, as there is nothing to stop.
bool select_track (NmbPlayBin *playbin, TrackType type, int index)
{
  {
    std::lock_guard<std::mutex> lock (playbin->priv->m);
    Chain &c = playbin->priv->chains[type];
    if (!c.selector)
      return index < 0;
    if (index >= (int)c.pads.size ())
      return false;
    c.deselected = index < 0;
  }
  // Before update_chain on purpose: for a type that is out, activate only stores the index, and
  // update_chain then brings the sink back directly on that track instead of on the old one first.
  if (index >= 0)
    activate (playbin, type, index);
  update_chain (playbin, type);
  return true;
}

} // namespace nmb::playbin

namespace {

// The children are referenced under the object lock and asked after it is released, so the list
// may change meanwhile. A timeout of 0 makes each get_state answer at once rather than wait for
// the preroll.
bool any_child_prerolling (NmbPlayBin *self)
{
  std::vector<nmb::ObjRef<NmbElement>> children;
  {
    nmb::ObjectLock lock (self);
    for (GList *l = NMB_BIN (self)->children; l; l = l->next)
      children.push_back (nmb::ObjRef<NmbElement>::ref (NMB_ELEMENT (l->data)));
  }
  for (auto &child : children)
    if (nmb_element_get_state (child.get (), nullptr, nullptr, 0) == NMB_STATE_CHANGE_ASYNC)
      return true;
  return false;
}

} // namespace

extern "C" {

G_DEFINE_FLAGS_TYPE (NmbPlayFlags, nmb_play_flags, G_DEFINE_ENUM_VALUE (NMB_PLAY_FLAG_VIDEO, "video"),
                     G_DEFINE_ENUM_VALUE (NMB_PLAY_FLAG_AUDIO, "audio"),
                     G_DEFINE_ENUM_VALUE (NMB_PLAY_FLAG_TEXT, "text"), G_DEFINE_ENUM_VALUE (NMB_PLAY_FLAG_VIS, "vis"),
                     G_DEFINE_ENUM_VALUE (NMB_PLAY_FLAG_SOFT_VOLUME, "soft-volume"),
                     G_DEFINE_ENUM_VALUE (NMB_PLAY_FLAG_NATIVE_AUDIO, "native-audio"),
                     G_DEFINE_ENUM_VALUE (NMB_PLAY_FLAG_NATIVE_VIDEO, "native-video"),
                     G_DEFINE_ENUM_VALUE (NMB_PLAY_FLAG_DOWNLOAD, "download"),
                     G_DEFINE_ENUM_VALUE (NMB_PLAY_FLAG_BUFFERING, "buffering"),
                     G_DEFINE_ENUM_VALUE (NMB_PLAY_FLAG_DEINTERLACE, "deinterlace"),
                     G_DEFINE_ENUM_VALUE (NMB_PLAY_FLAG_SOFT_COLORBALANCE, "soft-colorbalance"),
                     G_DEFINE_ENUM_VALUE (NMB_PLAY_FLAG_FORCE_FILTERS, "force-filters"),
                     G_DEFINE_ENUM_VALUE (NMB_PLAY_FLAG_FORCE_SW_DECODERS, "force-sw-decoders"))

G_DEFINE_TYPE (NmbPlayBin, nmb_play_bin, NMB_TYPE_PIPELINE)

static NmbStateChangeReturn change_state (NmbElement *element, NmbStateChange transition)
{
  auto *self = NMB_PLAY_BIN (element);
  // The decoders have to be children before the parent class runs the transition, since that is
  // what takes them to PAUSED.
  if (transition == NMB_STATE_CHANGE_READY_TO_PAUSED && !setup (self)) {
    teardown (self);
    return NMB_STATE_CHANGE_FAILURE;
  }
  NmbStateChangeReturn ret = NMB_ELEMENT_CLASS (nmb_play_bin_parent_class)->change_state (element, transition);
  // Tracks found while the children changed state bring sinks that still preroll: the bin is
  // not PAUSED before they are. Their ASYNC_DONE completes the change as for any child.
  if (transition == NMB_STATE_CHANGE_READY_TO_PAUSED && ret == NMB_STATE_CHANGE_SUCCESS && any_child_prerolling (self))
    ret = NMB_STATE_CHANGE_ASYNC;
  // On the way down the parent class stops the children first. A failed start is cleaned up here
  // as well, because no PAUSED to READY change follows it.
  if (transition == NMB_STATE_CHANGE_PAUSED_TO_READY ||
      (transition == NMB_STATE_CHANGE_READY_TO_PAUSED && ret == NMB_STATE_CHANGE_FAILURE))
    teardown (self);
  return ret;
}

// An index without a track, -1 included, leaves the playing track as it is.
static void set_current (NmbPlayBin *self, int type, gint index)
{
  if (!activate (self, type, index)) {
    // Kept for a track that is still to come.
    std::lock_guard<std::mutex> lock (self->priv->m);
    self->priv->chains[type].requested = index;
  }
}

static void set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *self = NMB_PLAY_BIN (object);
  NmbPlayBinPrivate *priv = self->priv;
  switch (prop_id) {
    // Only stored: setup copies it at the next change from READY to PAUSED, so the media that
    // plays now is not touched.
    case PROP_URI: {
      std::lock_guard<std::mutex> lock (priv->m);
      g_free (priv->uri);
      priv->uri = g_value_dup_string (value);
      break;
    }
    case PROP_SUBURI: {
      {
        // The lock ends with this inner block, because add_late_subtitles takes it again.
        std::lock_guard<std::mutex> lock (priv->m);
        g_free (priv->suburi);
        priv->suburi = g_value_dup_string (value);
      }
      add_late_subtitles (self);
      break;
    }
    case PROP_FLAGS: {
      {
        std::lock_guard<std::mutex> lock (priv->m);
        priv->flags = g_value_get_flags (value);
      }
      // Types stop or resume; a type that was off from the start comes in like a deselected one.
      for (int type = 0; type < kTrackTypes; type++)
        update_chain (self, type);
      break;
    }
    case PROP_CURRENT_VIDEO:
      set_current (self, nmb::playbin::kVideo, g_value_get_int (value));
      break;
    case PROP_CURRENT_AUDIO:
      set_current (self, nmb::playbin::kAudio, g_value_get_int (value));
      break;
    case PROP_CURRENT_TEXT:
      set_current (self, nmb::playbin::kText, g_value_get_int (value));
      break;
    case PROP_VIDEO_SINK:
    case PROP_AUDIO_SINK:
    case PROP_TEXT_SINK: {
      int type = (int)(prop_id - PROP_VIDEO_SINK);
      auto *sink = static_cast<NmbElement *> (g_value_get_object (value));
      std::lock_guard<std::mutex> lock (priv->m);
      if (priv->user_sinks[type])
        g_object_unref (priv->user_sinks[type]);
      // The sink may arrive floating, and ref_sink turns that into a reference of our own. Setting
      // the same sink again is fine, as the GValue holds it between the unref above and this line.
      priv->user_sinks[type] = sink ? (NmbElement *)g_object_ref_sink (sink) : nullptr;
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *self = NMB_PLAY_BIN (object);
  NmbPlayBinPrivate *priv = self->priv;
  std::lock_guard<std::mutex> lock (priv->m);
  switch (prop_id) {
    case PROP_URI:
      g_value_set_string (value, priv->uri);
      break;
    case PROP_CURRENT_URI:
      g_value_set_string (value, priv->running ? priv->current_uri : priv->uri);
      break;
    case PROP_SUBURI:
      g_value_set_string (value, priv->suburi);
      break;
    case PROP_CURRENT_SUBURI:
      g_value_set_string (value, priv->running ? priv->current_suburi : priv->suburi);
      break;
    case PROP_FLAGS:
      g_value_set_flags (value, priv->flags);
      break;
    case PROP_N_VIDEO:
    case PROP_N_AUDIO:
    case PROP_N_TEXT:
      g_value_set_int (value, (gint)priv->chains[prop_id - PROP_N_VIDEO].pads.size ());
      break;
    case PROP_CURRENT_VIDEO:
    case PROP_CURRENT_AUDIO:
    case PROP_CURRENT_TEXT: {
      const Chain &c = priv->chains[prop_id - PROP_CURRENT_VIDEO];
      // Before the first track the requested index is reported. With 2 set in advance this reads
      // 2, then 0 once the first track plays, and 2 again when the third one arrives.
      g_value_set_int (value, c.selector ? c.current : c.requested);
      break;
    }
    case PROP_VIDEO_SINK:
    case PROP_AUDIO_SINK:
    case PROP_TEXT_SINK:
      g_value_set_object (value, priv->user_sinks[prop_id - PROP_VIDEO_SINK]);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

// GObject may run dispose more than once: teardown finds nothing left the second time, and the
// sinks are set to null as they are released. priv itself has to last until finalize.
static void dispose (GObject *object)
{
  auto *self = NMB_PLAY_BIN (object);
  teardown (self);
  for (NmbElement *&sink : self->priv->user_sinks)
    if (sink) {
      g_object_unref (sink);
      sink = nullptr;
    }
  G_OBJECT_CLASS (nmb_play_bin_parent_class)->dispose (object);
}

static void finalize (GObject *object)
{
  auto *self = NMB_PLAY_BIN (object);
  g_free (self->priv->uri);
  g_free (self->priv->suburi);
  g_free (self->priv->current_uri);
  g_free (self->priv->current_suburi);
  delete self->priv;
  G_OBJECT_CLASS (nmb_play_bin_parent_class)->finalize (object);
}

// The name is registered as a static string and not copied, so callers must pass literals.
static void install_string (GObjectClass *klass, guint id, const char *name, const char *blurb, bool writable)
{
  g_object_class_install_property (
      klass, id,
      g_param_spec_string (name, name, blurb, nullptr,
                           (GParamFlags)((writable ? G_PARAM_READWRITE : G_PARAM_READABLE) | G_PARAM_STATIC_STRINGS)));
}

static void nmb_play_bin_class_init (NmbPlayBinClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);
  gobject_class->set_property = set_property;
  gobject_class->get_property = get_property;
  gobject_class->dispose = dispose;
  gobject_class->finalize = finalize;
  element_class->change_state = change_state;
  nmb_element_class_set_static_metadata (element_class, "Player bin", "Generic/Bin/Player", "Plays the media of a URI",
                                         "Nembra developers");
  install_string (gobject_class, PROP_URI, "uri", "The URI to play", true);
  install_string (gobject_class, PROP_CURRENT_URI, "current-uri", "The URI that plays", false);
  install_string (gobject_class, PROP_SUBURI, "suburi", "A URI of text to play beside the media", true);
  install_string (gobject_class, PROP_CURRENT_SUBURI, "current-suburi", "The text URI that plays", false);
  g_object_class_install_property (
      gobject_class, PROP_FLAGS,
      g_param_spec_flags ("flags", "Flags", "What to play", NMB_TYPE_PLAY_FLAGS,
                          NMB_PLAY_FLAG_VIDEO | NMB_PLAY_FLAG_AUDIO | NMB_PLAY_FLAG_TEXT | NMB_PLAY_FLAG_SOFT_VOLUME,
                          (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  // The arrays end with this function, but the literals they point to do not, which is what
  // G_PARAM_STATIC_STRINGS asks for.
  const char *const counts[] = {"n-video", "n-audio", "n-text"};
  const char *const currents[] = {"current-video", "current-audio", "current-text"};
  const char *const sinks[] = {"video-sink", "audio-sink", "text-sink"};
  for (int t = 0; t < kTrackTypes; t++) {
    g_object_class_install_property (gobject_class, PROP_N_VIDEO + t,
                                     g_param_spec_int (counts[t], counts[t], "The number of tracks of the type", 0,
                                                       G_MAXINT, 0,
                                                       (GParamFlags)(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property (
        gobject_class, PROP_CURRENT_VIDEO + t,
        g_param_spec_int (currents[t], currents[t], "The track of the type that plays (-1: the first one)", -1,
                          G_MAXINT, -1, (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property (
        gobject_class, PROP_VIDEO_SINK + t,
        g_param_spec_object (sinks[t], sinks[t], "The sink of the type (NULL: the default one)", NMB_TYPE_ELEMENT,
                             (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  }
  const char *const getters[] = {"get-video-pad", "get-audio-pad", "get-text-pad"};
  GCallback handlers[] = {G_CALLBACK (get_video_pad), G_CALLBACK (get_audio_pad), G_CALLBACK (get_text_pad)};
  for (int t = 0; t < kTrackTypes; t++)
    signals[SIGNAL_GET_VIDEO_PAD + t] = g_signal_new_class_handler (
        getters[t], G_TYPE_FROM_CLASS (klass), (GSignalFlags)(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION), handlers[t],
        nullptr, nullptr, nullptr, NMB_TYPE_PAD, 1, G_TYPE_INT);
}

static void nmb_play_bin_init (NmbPlayBin *self)
{
  // Made with new so that the constructors of the mutex and vectors run; finalize has the matching
  // delete.
  self->priv = new NmbPlayBinPrivate ();
}

} // extern "C"
