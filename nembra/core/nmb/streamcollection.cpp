/*
 * Keeps an ordered list of streams and forwards their property changes as one signal on the
 * collection. Adding a stream takes a reference and connects to its "notify" signal; dispose
 * undoes both. The forwarded emission carries the property name as its detail, so a listener can
 * follow a single property across all the streams. The list has no lock of its own here, and the
 * accessors return borrowed pointers.
 */
#include <nmb/streamcollection.h>

#include <vector>

namespace {

// streams is a pointer because GObject zero-fills private data without running C++ constructors;
// init creates the vector and finalize deletes it. Each element is one owned reference.
struct NmbStreamCollectionPrivate {
  gchar *upstream_id;
  std::vector<NmbStream *> *streams;
};

enum { PROP_0, PROP_UPSTREAM_ID };
enum { SIG_STREAM_NOTIFY, N_SIGNALS };
guint signals[N_SIGNALS];

} // namespace

extern "C" {

G_DEFINE_TYPE_WITH_PRIVATE (NmbStreamCollection, nmb_stream_collection, NMB_TYPE_OBJECT)

static NmbStreamCollectionPrivate *priv_of (NmbStreamCollection *c)
{
  return static_cast<NmbStreamCollectionPrivate *> (c->priv);
}

// Re-emits a stream's change on the collection with the property name as the detail. A caps change
// thus reaches handlers of "stream-notify::caps" as well as those of plain "stream-notify".
static void on_stream_notify (NmbStream *stream, GParamSpec *pspec, NmbStreamCollection *collection)
{
  g_signal_emit (collection, signals[SIG_STREAM_NOTIFY], g_param_spec_get_name_quark (pspec), stream, pspec);
}

static void nmb_stream_collection_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *c = NMB_STREAM_COLLECTION (object);
  if (prop_id == PROP_UPSTREAM_ID) {
    g_free (priv_of (c)->upstream_id);
    priv_of (c)->upstream_id = g_value_dup_string (value);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void nmb_stream_collection_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *c = NMB_STREAM_COLLECTION (object);
  if (prop_id == PROP_UPSTREAM_ID)
    g_value_set_string (value, priv_of (c)->upstream_id);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

static void nmb_stream_collection_dispose (GObject *object)
{
  auto *c = NMB_STREAM_COLLECTION (object);
  // The handlers hold a bare pointer to the collection, so they must be disconnected before it
  // goes away. A stream kept alive elsewhere would otherwise notify freed memory. Disconnecting
  // comes before the unref, which may free the stream.
  for (NmbStream *s : *priv_of (c)->streams) {
    g_signal_handlers_disconnect_by_data (s, c);
    g_object_unref (s);
  }
  // Dispose can run more than once. Emptying the list makes a second pass do nothing, and the
  // vector itself stays until finalize, so the accessors still work in between and report no
  // streams.
  priv_of (c)->streams->clear ();
  G_OBJECT_CLASS (nmb_stream_collection_parent_class)->dispose (object);
}

static void nmb_stream_collection_finalize (GObject *object)
{
  auto *c = NMB_STREAM_COLLECTION (object);
  delete priv_of (c)->streams;
  g_free (priv_of (c)->upstream_id);
  G_OBJECT_CLASS (nmb_stream_collection_parent_class)->finalize (object);
}

static void nmb_stream_collection_class_init (NmbStreamCollectionClass *klass)
{
  GObjectClass *oc = G_OBJECT_CLASS (klass);
  oc->set_property = nmb_stream_collection_set_property;
  oc->get_property = nmb_stream_collection_get_property;
  oc->dispose = nmb_stream_collection_dispose;
  oc->finalize = nmb_stream_collection_finalize;
  g_object_class_install_property (
      oc, PROP_UPSTREAM_ID,
      g_param_spec_string ("upstream-id", "Upstream ID", "The stream id of the parent stream", nullptr,
                           (GParamFlags)(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));
  // RUN_FIRST calls the class's stream_notify slot, if set, before the connected handlers.
  // DETAILED is required for the property-name detail that on_stream_notify passes.
  signals[SIG_STREAM_NOTIFY] =
      g_signal_new ("stream-notify", G_TYPE_FROM_CLASS (klass),
                    (GSignalFlags)(G_SIGNAL_RUN_FIRST | G_SIGNAL_NO_RECURSE | G_SIGNAL_DETAILED | G_SIGNAL_NO_HOOKS),
                    G_STRUCT_OFFSET (NmbStreamCollectionClass, stream_notify), nullptr, nullptr, nullptr, G_TYPE_NONE,
                    2, NMB_TYPE_STREAM, G_TYPE_PARAM);
}

static void nmb_stream_collection_init (NmbStreamCollection *c)
{
  c->priv = nmb_stream_collection_get_instance_private (c);
  priv_of (c)->streams = new std::vector<NmbStream *> ();
}

NmbStreamCollection *nmb_stream_collection_new (const gchar *upstream_id)
{
  return NMB_STREAM_COLLECTION (g_object_new (NMB_TYPE_STREAM_COLLECTION, "upstream-id", upstream_id, nullptr));
}

const gchar *nmb_stream_collection_get_upstream_id (NmbStreamCollection *collection)
{
  g_return_val_if_fail (NMB_IS_STREAM_COLLECTION (collection), nullptr);
  return priv_of (collection)->upstream_id;
}

guint nmb_stream_collection_get_size (NmbStreamCollection *collection)
{
  g_return_val_if_fail (NMB_IS_STREAM_COLLECTION (collection), 0);
  return (guint)priv_of (collection)->streams->size ();
}

// Valid indexes run from 0 to size - 1, in the order the streams were added. A caller that needs
// the stream beyond the collection's life must take its own reference.
NmbStream *nmb_stream_collection_get_stream (NmbStreamCollection *collection, guint index)
{
  g_return_val_if_fail (NMB_IS_STREAM_COLLECTION (collection), nullptr);
  auto &v = *priv_of (collection)->streams;
  return index < v.size () ? v[index] : nullptr;
}

gboolean nmb_stream_collection_add_stream (NmbStreamCollection *collection, NmbStream *stream)
{
  g_return_val_if_fail (NMB_IS_STREAM_COLLECTION (collection), FALSE);
  g_return_val_if_fail (NMB_IS_STREAM (stream), FALSE);
  // Takes over a floating reference, or adds one if the stream is already owned. Either way the
  // list holds exactly one, which dispose gives back.
  g_object_ref_sink (stream);
  priv_of (collection)->streams->push_back (stream);
  // Connecting without a detail delivers changes of every property of the stream.
  g_signal_connect (stream, "notify", G_CALLBACK (on_stream_notify), collection);
  return TRUE;
}

} // extern "C"
