/*
 * Brings a decoding pipeline to PAUSED and turns what it exposes into a NmbDiscovererInfo.
 * nmb_discoverer_discover_uri claims the discoverer's busy flag and calls run, which connects the
 * pad handlers, starts the pipeline and reads its bus in the calling thread. The handlers
 * meanwhile attach sinks and record progress in a Discovery, and run weighs that record, the
 * messages and the pipeline state to decide when to stop. On a usable result build_tree walks the
 * recorded pads; the pipeline is shut down last, before the Discovery on run's stack goes away.
 */
#include "discoverer.h"

#include "discoverer-private.h"
#include "stream-chain.h"

#include <nmb/bin.h>
#include <nmb/bus.h>
#include <nmb/elementfactory.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/pipeline.h>
#include <nmb/query.h>
#include <nmb/structure.h>
#include <nmb/urihandler.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct _NmbDiscovererPrivate {
  NmbClockTime timeout;
  // True while a discovery runs; claimed by compare-and-swap, so two threads cannot both enter run
  // on one discoverer.
  std::atomic<bool> busy;
};

G_DEFINE_TYPE_WITH_PRIVATE (NmbDiscoverer, nmb_discoverer, G_TYPE_OBJECT)

namespace {

// GObject property ids start at 1, so PROP_0 only takes up the zero.
enum { PROP_0, PROP_TIMEOUT };

constexpr NmbClockTime kMinTimeout = NMB_MSECOND;
constexpr NmbClockTime kMaxTimeout = 3600 * NMB_SECOND;
constexpr NmbClockTime kDefaultTimeout = 15 * NMB_SECOND;
/* The bus is polled at least this often so that a state reached without a message (a bin
 * completing its change on another thread) is noticed promptly. */
constexpr NmbClockTime kPollInterval = 20 * NMB_MSECOND;

using nmb::MiniRef;
using nmb::ObjRef;
using namespace nmb::pbutils;

/* Shared with the decoding bin's signal handlers, which run in streaming threads. */
struct Discovery {
  // Guards pads, no_more_pads and closing. with_data is atomic instead, so the probe can count
  // without taking the lock.
  std::mutex lock;
  NmbElement *pipeline = nullptr; // not owned
  // The source pads that got a sink, in the order they appeared, which becomes the order of the
  // streams in a container. Each is a reference of its own.
  std::vector<ObjRef<NmbPad>> pads;
  bool no_more_pads = false;
  // Set once the results are read; a pad that turns up later is ignored.
  bool closing = false;
  /* Sinks that have seen their first buffer or end of stream: their caps and tags are in. */
  std::atomic<size_t> with_data{0};
};

// Counts a sink once, at its first buffer, buffer list, EOS or GAP, then removes itself. Other
// events, such as caps and tags, pass and leave the probe in place. EOS counts because an empty
// stream brings no buffer, and GAP because a sparse one may bring none for a long time; without
// them run would wait for such a stream until the timeout.
NmbPadProbeReturn on_first_data (NmbPad *, NmbPadProbeInfo *info, gpointer data)
{
  if (info->type & NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    auto type = NMB_EVENT_TYPE (static_cast<NmbEvent *> (info->data));
    if (type != NMB_EVENT_EOS && type != NMB_EVENT_GAP)
      return NMB_PAD_PROBE_OK;
  }
  static_cast<Discovery *> (data)->with_data++;
  return NMB_PAD_PROBE_REMOVE;
}

void on_pad_added (NmbElement *, NmbPad *pad, gpointer data)
{
  auto *d = static_cast<Discovery *> (data);
  if (nmb_pad_get_direction (pad) != NMB_PAD_SRC)
    return;
  std::lock_guard guard (d->lock);
  if (d->closing)
    return;
  /* Every stream ends in its own fake sink, so the pipeline prerolls once each has data. A queue
   * in front gives each stream a thread of its own: a demuxer pushing every stream from one
   * thread would otherwise stay blocked in the first sink's preroll, starving the others. */
  NmbElement *queue = nmb_element_factory_make ("queue", nullptr);
  NmbElement *sink = nmb_element_factory_make ("fakesink", nullptr);
  if (!queue || !sink) {
    // New elements carry a floating reference; sinking it first makes it a normal one that the
    // unref can release.
    if (queue)
      g_object_unref (g_object_ref_sink (queue));
    if (sink)
      g_object_unref (g_object_ref_sink (sink));
    return;
  }
  g_object_set (sink, "sync", FALSE, nullptr);
  nmb_bin_add (NMB_BIN (d->pipeline), queue);
  nmb_bin_add (NMB_BIN (d->pipeline), sink);
  ObjRef<NmbPad> sinkpad (nmb_element_get_static_pad (sink, "sink"));
  // Placed before anything is linked, so the first data cannot slip past uncounted.
  nmb_pad_add_probe (sinkpad.get (),
                     (NmbPadProbeType)(NMB_PAD_PROBE_TYPE_BUFFER | NMB_PAD_PROBE_TYPE_BUFFER_LIST |
                                       NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                     on_first_data, d, nullptr);
  nmb_element_link (queue, sink);
  ObjRef<NmbPad> queuepad (nmb_element_get_static_pad (queue, "sink"));
  nmb_pad_link (pad, queuepad.get ());
  // The sink is brought up before the queue, so the queue has somewhere to push as soon as it
  // starts.
  nmb_element_sync_state_with_parent (sink);
  nmb_element_sync_state_with_parent (queue);
  // Recorded under the same lock as the linking, so run never sees a pad whose branch is half
  // built.
  d->pads.push_back (ObjRef<NmbPad>::ref (pad));
}

void on_no_more_pads (NmbElement *, gpointer data)
{
  auto *d = static_cast<Discovery *> (data);
  std::lock_guard guard (d->lock);
  d->no_more_pads = true;
}

// Fills err only while it is still empty, so a specific reason stored earlier wins over the
// general text of a later call. format must take exactly one string.
void set_error (GError **err, GQuark domain, gint code, const gchar *format, const gchar *arg)
{
  if (err && !*err)
    *err = g_error_new (domain, code, format, arg);
}

/* The levels of one chain, from index from on, as linked stream informations; global tags go to
 * the information itself. */
NmbDiscovererStreamInfo *build_chain (NmbDiscovererInfo *info, const std::vector<ChainLevel> &levels, size_t from)
{
  // The caller owns head; each later node is handed to the one before it, and tail is only a
  // borrowed pointer to the end. Three levels with from = 1, an encoded video and its decoded
  // form, give one node: level 1 creates it and level 2 completes it. With no level left the
  // result is NULL.
  NmbDiscovererStreamInfo *head = nullptr, *tail = nullptr;
  for (size_t i = from; i < levels.size (); i++) {
    const ChainLevel &level = levels[i];
    const NmbTagList *tags = level.tags.get ();
    bool global = tags && nmb_tag_list_get_scope (tags) == NMB_TAG_SCOPE_GLOBAL;
    if (global)
      info_merge_tags (info, tags);
    if (tail && same_stream_kind (tail->caps, level.caps.get ())) {
      /* An encoded stream and its decoded form are one stream to the caller. */
      stream_info_complete_from_caps (tail, level.caps.get ());
    } else {
      NmbDiscovererStreamInfo *node =
          stream_info_new_for_caps (level.caps.get (), level.stream_id.empty () ? nullptr : level.stream_id.c_str ());
      if (tail)
        stream_info_set_next (tail, node);
      else
        head = node;
      tail = node;
    }
    // Tags without global scope belong to the current stream, which after a merge of two forms is
    // the node made for the earlier one.
    if (!global)
      stream_info_merge_tags (tail, tags);
  }
  return head;
}

/* The stream tree from what the decoding bin exposed: a container when a demuxer split the
 * streams (or when several streams came out without one), else the single chain. */
void build_tree (NmbDiscovererInfo *info, const std::vector<ObjRef<NmbPad>> &pads)
{
  std::vector<std::vector<ChainLevel>> chains;
  for (const auto &pad : pads) {
    auto chain = walk_stream_chain (pad.get ());
    if (!chain.empty ())
      chains.push_back (std::move (chain));
  }
  if (chains.empty ())
    return;

  std::optional<size_t> split; // index of the first demuxed level of the first chain
  const auto &first = chains.front ();
  // Starts at 1 because the container is described by the level before the split, which level 0
  // does not have. The search stops at the first demuxed level, so a demuxer nested further down
  // does not move the split.
  for (size_t i = 1; i < first.size (); i++)
    if (first[i].demuxed) {
      split = i;
      break;
    }

  if (!split && chains.size () == 1) {
    info_set_stream_tree (info, build_chain (info, first, 0));
    return;
  }

  NmbDiscovererStreamInfo *container;
  if (split) {
    // With the split at level 2, level 1 gives the container its caps and id, while the tags of
    // levels 0 and 1 go to the information whatever their scope.
    const ChainLevel &top = first[*split - 1];
    container = container_info_new (top.caps.get (), top.stream_id.empty () ? nullptr : top.stream_id.c_str ());
    for (size_t i = 0; i < *split; i++)
      if (const NmbTagList *tags = first[i].tags.get ())
        info_merge_tags (info, tags);
  } else {
    container = container_info_new (nullptr, nullptr);
  }
  for (const auto &chain : chains) {
    // Each chain looks for its own first demuxed level, since the chains need not be equally long
    // above it. One without such a level is taken whole, from level 0.
    size_t from = 0;
    for (size_t i = 1; split && i < chain.size (); i++)
      if (chain[i].demuxed) {
        from = i;
        break;
      }
    if (NmbDiscovererStreamInfo *head = build_chain (info, chain, from))
      container_info_append (NMB_DISCOVERER_CONTAINER_INFO (container), head);
  }
  info_set_stream_tree (info, container);
}

// A failed query, or a negative duration, leaves the field as info_new set it.
void read_duration_and_seekability (NmbDiscovererInfo *info, NmbElement *pipeline)
{
  gint64 duration = -1;
  if (nmb_element_query_duration (pipeline, NMB_FORMAT_TIME, &duration) && duration >= 0)
    info->duration = (NmbClockTime)duration;
  MiniRef<NmbQuery> query (nmb_query_new_seeking (NMB_FORMAT_TIME));
  if (nmb_element_query (pipeline, query.get ())) {
    gboolean seekable = FALSE;
    nmb_query_parse_seeking (query.get (), nullptr, &seekable, nullptr, nullptr);
    info->seekable = seekable;
  }
}

// Takes the first text present in the order detail, name, type: a message with only a name and a
// type yields the name. With none of them the whole structure is written out as text. The result
// is a copy, so it outlives the message.
std::string missing_detail (NmbMessage *msg)
{
  const NmbStructure *s = nmb_message_get_structure (msg);
  for (const char *field : {"detail", "name", "type"})
    if (const gchar *text = nmb_structure_get_string (s, field))
      return text;
  gchar *text = nmb_structure_to_string (s);
  std::string out = text ? text : "";
  g_free (text);
  return out;
}

/* Runs one discovery in the pipeline; fills info->result and err. */
void run (NmbDiscovererInfo *info, NmbClockTime timeout, GError **err)
{
  const gchar *uri = info->uri;
  {
    GError *uri_err = nullptr;
    // This source is made only to learn whether some element accepts the URI, and is dropped
    // again; uridecodebin is given the URI separately.
    NmbElement *src = nmb_element_make_from_uri (NMB_URI_SRC, uri, nullptr, &uri_err);
    if (!src) {
      info->result = NMB_DISCOVERER_URI_INVALID;
      // The GError is either handed to the caller or freed here. The set_error that follows has an
      // effect only if no reason was given.
      if (err && !*err && uri_err)
        *err = uri_err;
      else if (uri_err)
        g_error_free (uri_err);
      set_error (err, NMB_URI_ERROR, NMB_URI_ERROR_BAD_URI, "Invalid URI \"%s\"", uri);
      return;
    }
    g_object_unref (g_object_ref_sink (src));
  }

  NmbElement *decodebin = nmb_element_factory_make ("uridecodebin", nullptr);
  if (!decodebin) {
    info->result = NMB_DISCOVERER_MISSING_PLUGINS;
    info_set_missing_details (info, {"uridecodebin"});
    return;
  }
  // Declared before the Discovery and thus destroyed after it, so the unowned pointer in there
  // stays valid.
  ObjRef<NmbElement> pipeline (NMB_ELEMENT (g_object_ref_sink (nmb_pipeline_new ("nmb-discoverer"))));
  g_object_set (decodebin, "uri", uri, nullptr);
  nmb_bin_add (NMB_BIN (pipeline.get ()), decodebin);

  Discovery d;
  d.pipeline = pipeline.get ();
  // Connected before the state change, since pads may appear as soon as the pipeline starts.
  gulong added_id = g_signal_connect (decodebin, "pad-added", G_CALLBACK (on_pad_added), &d);
  gulong no_more_id = g_signal_connect (decodebin, "no-more-pads", G_CALLBACK (on_no_more_pads), &d);

  ObjRef<NmbBus> bus (nmb_pipeline_get_bus (NMB_PIPELINE (pipeline.get ())));
  std::vector<std::string> missing;
  bool async_done = false;
  /* A stream no installed element decodes: the bin says which plug-in is missing in an element
   * message and fails with CODEC_NOT_FOUND; together they are a MISSING_PLUGINS result. */
  bool codec_not_found = false;
  std::optional<NmbDiscovererResult> result;

  if (nmb_element_set_state (pipeline.get (), NMB_STATE_PAUSED) == NMB_STATE_CHANGE_FAILURE) {
    /* The element that refused has normally posted why; read it below. */
    result = NMB_DISCOVERER_ERROR;
  }

  auto deadline = std::chrono::steady_clock::now () + std::chrono::nanoseconds (timeout);
  while (true) {
    auto now = std::chrono::steady_clock::now ();
    NmbClockTime wait = 0;
    // Waits for one poll interval or for the time left, whichever is shorter: a timeout of 50 ms
    // gives waits of about 20, 20 and 10 ms. Past the deadline the wait is 0, which still takes a
    // message already queued.
    if (now < deadline)
      wait = std::min<NmbClockTime> (kPollInterval,
                                     std::chrono::duration_cast<std::chrono::nanoseconds> (deadline - now).count ());
    MiniRef<NmbMessage> msg (nmb_bus_timed_pop (bus.get (), wait));
    if (msg) {
      switch (NMB_MESSAGE_TYPE (msg.get ())) {
        // The first error ends the loop through the result check below. A missing core plug-in
        // adds its text to missing and leaves err alone. CODEC_NOT_FOUND fills err only if no
        // missing-plugin message came first, and the drain after the loop may still turn that into
        // MISSING_PLUGINS.
        case NMB_MESSAGE_ERROR: {
          GError *e = nullptr;
          nmb_message_parse_error (msg.get (), &e, nullptr);
          if (e && e->domain == NMB_CORE_ERROR && e->code == NMB_CORE_ERROR_MISSING_PLUGIN) {
            missing.emplace_back (e->message);
            result = NMB_DISCOVERER_MISSING_PLUGINS;
          } else if (e && e->domain == NMB_STREAM_ERROR && e->code == NMB_STREAM_ERROR_CODEC_NOT_FOUND) {
            codec_not_found = true;
            result = missing.empty () ? NMB_DISCOVERER_ERROR : NMB_DISCOVERER_MISSING_PLUGINS;
            if (err && !*err && missing.empty ())
              *err = g_error_copy (e);
          } else {
            result = NMB_DISCOVERER_ERROR;
            if (err && !*err && e)
              *err = g_error_copy (e);
          }
          g_clear_error (&e);
          break;
        }
        // Does not stop the loop: the other streams may still preroll, and the result is then
        // MISSING_PLUGINS with a tree of what could be decoded.
        case NMB_MESSAGE_ELEMENT:
          if (nmb_structure_has_name (nmb_message_get_structure (msg.get ()), "missing-plugin"))
            missing.push_back (missing_detail (msg.get ()));
          break;
        case NMB_MESSAGE_ASYNC_DONE:
          // Only the pipeline's own message counts, not one from an element inside it.
          if (NMB_MESSAGE_SRC (msg.get ()) == NMB_OBJECT (pipeline.get ()))
            async_done = true;
          break;
        default:
          break;
      }
    }
    if (result) {
      /* A refused state change is normally explained by an error already on the bus: keep
       * reading what is queued until it shows up. */
      if (msg && NMB_MESSAGE_TYPE (msg.get ()) != NMB_MESSAGE_ERROR && std::chrono::steady_clock::now () < deadline)
        continue;
      break;
    }

    NmbState current = NMB_STATE_VOID_PENDING, pending = NMB_STATE_VOID_PENDING;
    // A timeout of 0 makes this a check of the state, not a wait, so the bus keeps being read.
    bool prerolled = nmb_element_get_state (pipeline.get (), &current, &pending, 0) == NMB_STATE_CHANGE_SUCCESS &&
                     current == NMB_STATE_PAUSED;
    bool pads_known, have_pads;
    {
      std::lock_guard guard (d.lock);
      have_pads = !d.pads.empty ();
      // The pads count as complete after no-more-pads, or after the pipeline's ASYNC_DONE if there
      // is at least one. Each must also have data: with three pads and two counted sinks the loop
      // goes on. No pads at all after no-more-pads passes as 0 >= 0 and is reported as no stream
      // found.
      pads_known = (d.no_more_pads || (have_pads && async_done)) && d.with_data.load () >= d.pads.size ();
    }
    if (prerolled && pads_known) {
      if (!have_pads) {
        result = NMB_DISCOVERER_ERROR;
        set_error (err, NMB_STREAM_ERROR, NMB_STREAM_ERROR_TYPE_NOT_FOUND, "No stream found in \"%s\"", uri);
      } else {
        result = missing.empty () ? NMB_DISCOVERER_OK : NMB_DISCOVERER_MISSING_PLUGINS;
      }
      break;
    }
    // Checked only when nothing was popped, so messages queued by the deadline are handled before
    // the discovery is given up.
    if (!msg && std::chrono::steady_clock::now () >= deadline) {
      result = NMB_DISCOVERER_TIMEOUT;
      break;
    }
  }

  if (codec_not_found) {
    /* The element message may sit behind the error on the bus. */
    while (MiniRef<NmbMessage> msg{nmb_bus_pop_filtered (bus.get (), NMB_MESSAGE_ELEMENT)}) {
      if (nmb_structure_has_name (nmb_message_get_structure (msg.get ()), "missing-plugin"))
        missing.push_back (missing_detail (msg.get ()));
    }
    if (*result == NMB_DISCOVERER_ERROR && !missing.empty ()) {
      result = NMB_DISCOVERER_MISSING_PLUGINS;
      // Drops the codec error copied in the loop, because a MISSING_PLUGINS result leaves err
      // unset.
      if (err)
        g_clear_error (err);
    }
  }
  // Each way out of the loop has set result, so it can be read without a check.
  info->result = *result;
  if (!missing.empty ())
    info_set_missing_details (info, missing);
  // The general reason for a failure that brought no error of its own, such as a refused state
  // change with nothing on the bus.
  if (info->result == NMB_DISCOVERER_ERROR)
    set_error (err, NMB_STREAM_ERROR, NMB_STREAM_ERROR_FAILED, "Could not discover \"%s\"", uri);

  if (info->result == NMB_DISCOVERER_OK || info->result == NMB_DISCOVERER_MISSING_PLUGINS) {
    std::vector<ObjRef<NmbPad>> pads;
    {
      // Copied under the lock, as a handler may still append a pad; the walk itself then runs
      // without holding it.
      std::lock_guard guard (d.lock);
      pads = d.pads;
    }
    build_tree (info, pads);
    read_duration_and_seekability (info, pipeline.get ());
  }

  {
    // The lock is released again before the state change, so a pad handler waiting for it can go
    // on, see closing and return. Holding it across the shutdown could block both sides.
    std::lock_guard guard (d.lock);
    d.closing = true;
  }
  nmb_element_set_state (pipeline.get (), NMB_STATE_NULL);
  g_signal_handler_disconnect (decodebin, added_id);
  g_signal_handler_disconnect (decodebin, no_more_id);
}

void nmb_discoverer_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *self = NMB_DISCOVERER (object);
  switch (prop_id) {
    case PROP_TIMEOUT:
      self->priv->timeout = g_value_get_uint64 (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

void nmb_discoverer_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *self = NMB_DISCOVERER (object);
  switch (prop_id) {
    case PROP_TIMEOUT:
      g_value_set_uint64 (value, self->priv->timeout);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

} // namespace

static void nmb_discoverer_class_init (NmbDiscovererClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = nmb_discoverer_set_property;
  object_class->get_property = nmb_discoverer_get_property;
  // As a construct property, timeout is set through set_property for each new object, with the
  // default if none is given.
  g_object_class_install_property (
      object_class, PROP_TIMEOUT,
      g_param_spec_uint64 ("timeout", "Timeout", "The longest one discovery may take, in nanoseconds", kMinTimeout,
                           kMaxTimeout, kDefaultTimeout,
                           (GParamFlags)(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));
}

static void nmb_discoverer_init (NmbDiscoverer *self)
{
  self->priv = static_cast<NmbDiscovererPrivate *> (nmb_discoverer_get_instance_private (self));
  self->priv->timeout = kDefaultTimeout;
  // GObject hands out the private data as zeroed memory and runs no C++ constructors, so the
  // atomic is constructed in place.
  new (&self->priv->busy) std::atomic<bool> (false);
}

NmbDiscoverer *nmb_discoverer_new (NmbClockTime timeout, GError **err)
{
  // Checked here so that the caller gets a GError; GObject would only log a warning for a value
  // outside the property's range. 0 fails the lower bound.
  if (timeout < kMinTimeout || timeout > kMaxTimeout) {
    g_set_error (err, NMB_CORE_ERROR, NMB_CORE_ERROR_FAILED,
                 "Discoverer timeout %" G_GUINT64_FORMAT " ns is outside one millisecond to one hour", timeout);
    return nullptr;
  }
  // The cast matters: g_object_new reads variable arguments and expects exactly 64 bits for this
  // property.
  return NMB_DISCOVERER (g_object_new (NMB_TYPE_DISCOVERER, "timeout", (guint64)timeout, nullptr));
}

NmbDiscovererInfo *nmb_discoverer_discover_uri (NmbDiscoverer *discoverer, const gchar *uri, GError **err)
{
  g_return_val_if_fail (NMB_IS_DISCOVERER (discoverer), nullptr);
  g_return_val_if_fail (uri != nullptr, nullptr);
  NmbDiscovererInfo *info = info_new (uri);
  bool expected = false;
  // Whoever finds the flag already set returns at once with BUSY, without waiting and without
  // touching err.
  if (!discoverer->priv->busy.compare_exchange_strong (expected, true)) {
    info->result = NMB_DISCOVERER_BUSY;
    return info;
  }
  // The timeout is passed by value, so changing the property during a discovery affects only the
  // next one.
  run (info, discoverer->priv->timeout, err);
  discoverer->priv->busy.store (false);
  return info;
}
