/*
 * Joins two pads of opposite direction so that what arrives at one leaves through the other. Each
 * forwarding slot takes a counted reference to the partner through internal_of, calls the matching
 * pad operation on it with no object lock held, then drops the reference. The slots guard the
 * pair's shared state, the partner pointers and the activation flag, with the object lock of the
 * pad that holds it. Data can pass once _nmb_proxy_pad_make_internal has paired the pads; before
 * that the data slots return NMB_FLOW_NOT_LINKED.
 */
#include <nmb/proxypad.h>

#include <nmb/buffer.h>
#include <nmb/bufferlist.h>
#include <nmb/event.h>
#include <nmb/query.h>

/* `internal` is the pad of the other direction: each of the pair points to the other. The outer
 * pad owns the internal one (as its parent); the internal pad points back without a reference. */
struct _NmbProxyPadPrivate {
  NmbPad *internal;
  // Set on the pad that is driving an activation and read by its partner, in both cases under the
  // lock of the pad that holds the flag.
  gboolean activating;
};

// Also generates nmb_proxy_pad_parent_class, which dispose chains up to, and the private-data
// getter used in init.
G_DEFINE_TYPE_WITH_PRIVATE (NmbProxyPad, nmb_proxy_pad, NMB_TYPE_PAD)

namespace {

// Returns the partner with a new reference that the caller must drop. The reference is taken under
// the same lock that dispose uses to clear the pointer, so the result can be used after the lock
// is released. An ordinary pad or an unpaired proxy pad gives null.
NmbPad *internal_of (NmbPad *pad)
{
  if (!NMB_IS_PROXY_PAD (pad))
    return nullptr;
  nmb::ObjectLock guard (pad);
  NmbPad *internal = NMB_PROXY_PAD (pad)->priv->internal;
  return internal ? NMB_PAD (nmb_object_ref (internal)) : nullptr;
}

// The event belongs to this function: a push hands it on, and with no partner it has to be
// released here.
gboolean proxy_event (NmbPad *pad, NmbObject *, NmbEvent *event)
{
  NmbPad *other = internal_of (pad);
  if (!other) {
    nmb_event_unref (event);
    return FALSE;
  }
  gboolean res = nmb_pad_push_event (other, event);
  nmb_object_unref (other);
  return res;
}

gboolean proxy_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  NmbPad *other = internal_of (pad);
  if (!other)
    return FALSE;
  // Read before the query is sent, so the fallback below depends on the link state at that time.
  // If a linked peer refuses, its FALSE is returned as it is.
  gboolean linked = nmb_pad_is_linked (other);
  gboolean res = nmb_pad_peer_query (other, query);
  nmb_object_unref (other);
  /* Nothing on the other side yet: caps questions get the pad's own (template) answer, so a
   * ghost pad can be linked before its target is. */
  if (!res && !linked && (NMB_QUERY_TYPE (query) == NMB_QUERY_CAPS || NMB_QUERY_TYPE (query) == NMB_QUERY_ACCEPT_CAPS))
    res = nmb_pad_query_default (pad, parent, query);
  return res;
}

// Activating pad A sets A's flag and activates its partner B; when B's own call arrives here it
// finds A's flag set and returns TRUE without calling A again. A pad with no partner also reports
// success.
gboolean proxy_activate_mode (NmbPad *pad, NmbObject *, NmbPadMode mode, gboolean active)
{
  auto *proxy = NMB_PROXY_PAD (pad);
  NmbPad *other = internal_of (pad);
  if (!other)
    return TRUE;
  gboolean res = TRUE;
  bool busy;
  {
    nmb::ObjectLock guard (other);
    busy = NMB_PROXY_PAD (other)->priv->activating;
  }
  /* The pair activates together; the flag stops the activation from bouncing back. */
  if (!busy) {
    {
      nmb::ObjectLock guard (pad);
      proxy->priv->activating = TRUE;
    }
    // Deactivation counts as successful whatever the partner returns; a failure is passed on only
    // when activating.
    res = nmb_pad_activate_mode (other, mode, active) || !active;
    nmb::ObjectLock guard (pad);
    proxy->priv->activating = FALSE;
  }
  nmb_object_unref (other);
  return res;
}

} // namespace

// GObject may run dispose more than once, so the pointer is taken and cleared first, and a second
// run has nothing left to do but chain up.
static void nmb_proxy_pad_dispose (GObject *object)
{
  auto *proxy = NMB_PROXY_PAD (object);
  NmbPad *internal = nullptr;
  {
    nmb::ObjectLock guard (proxy);
    internal = proxy->priv->internal;
    proxy->priv->internal = nullptr;
  }
  if (internal) {
    /* The internal pad's parent is this pad: it owns the pair. */
    bool owned = NMB_OBJECT_PARENT (internal) == NMB_OBJECT (proxy);
    {
      nmb::ObjectLock guard (internal);
      if (NMB_IS_PROXY_PAD (internal))
        NMB_PROXY_PAD (internal)->priv->internal = nullptr;
    }
    // Comes after the back pointer is cleared, because unparenting can drop the last reference to
    // the internal pad. When the internal pad is the one being disposed, its partner is the outer
    // pad, which it does not own, so this step is skipped.
    if (owned)
      nmb_object_unparent (NMB_OBJECT (internal));
  }
  G_OBJECT_CLASS (nmb_proxy_pad_parent_class)->dispose (object);
}

static void nmb_proxy_pad_class_init (NmbProxyPadClass *klass)
{
  G_OBJECT_CLASS (klass)->dispose = nmb_proxy_pad_dispose;
}

static void nmb_proxy_pad_init (NmbProxyPad *pad)
{
  pad->priv = static_cast<NmbProxyPadPrivate *> (nmb_proxy_pad_get_instance_private (pad));
  NmbPad *p = NMB_PAD (pad);
  nmb_pad_set_event_function (p, proxy_event);
  nmb_pad_set_query_function (p, proxy_query);
  nmb_pad_set_chain_function (p, nmb_proxy_pad_chain_default);
  nmb_pad_set_chain_list_function (p, nmb_proxy_pad_chain_list_default);
  nmb_pad_set_getrange_function (p, nmb_proxy_pad_getrange_default);
  nmb_pad_set_iterate_internal_links_function (p, nmb_proxy_pad_iterate_internal_links_default);
  nmb_pad_set_activatemode_function (p, proxy_activate_mode);
}

/* Pairs `outer` with a new internal pad of the other direction (used by ghost pads). */
extern "C" void _nmb_proxy_pad_make_internal (NmbProxyPad *outer);

void _nmb_proxy_pad_make_internal (NmbProxyPad *outer)
{
  // An outer source pad gets an internal sink pad; any other direction value gets a source pad.
  NmbPadDirection dir = NMB_PAD (outer)->direction == NMB_PAD_SRC ? NMB_PAD_SINK : NMB_PAD_SRC;
  auto *internal = NMB_PROXY_PAD (g_object_new (NMB_TYPE_PROXY_PAD, "name", "proxypad", "direction", dir, nullptr));
  nmb_object_set_name (NMB_OBJECT (internal), nullptr);
  nmb_object_set_parent (NMB_OBJECT (internal), NMB_OBJECT (outer));
  nmb::ObjectLock guard (outer);
  outer->priv->internal = NMB_PAD (internal);
  internal->priv->internal = NMB_PAD (outer);
}

NmbProxyPad *nmb_proxy_pad_get_internal (NmbProxyPad *pad)
{
  g_return_val_if_fail (NMB_IS_PROXY_PAD (pad), nullptr);
  NmbPad *internal = internal_of (NMB_PAD (pad));
  return internal ? NMB_PROXY_PAD (internal) : nullptr;
}

NmbIterator *nmb_proxy_pad_iterate_internal_links_default (NmbPad *pad, NmbObject *)
{
  NmbPad *internal = internal_of (pad);
  if (!internal)
    return nullptr;
  GValue v = G_VALUE_INIT;
  g_value_init (&v, NMB_TYPE_PAD);
  // Moves the reference from internal_of into the value, so g_value_unset below releases it and no
  // separate unref is needed.
  g_value_take_object (&v, internal);
  NmbIterator *it = nmb_iterator_new_single (NMB_TYPE_PAD, &v);
  g_value_unset (&v);
  return it;
}

// Takes over the buffer: a push passes it on, and without a partner it is released before
// returning.
NmbFlowReturn nmb_proxy_pad_chain_default (NmbPad *pad, NmbObject *, NmbBuffer *buffer)
{
  NmbPad *other = internal_of (pad);
  if (!other) {
    nmb_buffer_unref (buffer);
    return NMB_FLOW_NOT_LINKED;
  }
  NmbFlowReturn res = nmb_pad_push (other, buffer);
  nmb_object_unref (other);
  return res;
}

NmbFlowReturn nmb_proxy_pad_chain_list_default (NmbPad *pad, NmbObject *, NmbBufferList *list)
{
  NmbPad *other = internal_of (pad);
  if (!other) {
    nmb_buffer_list_unref (list);
    return NMB_FLOW_NOT_LINKED;
  }
  NmbFlowReturn res = nmb_pad_push_list (other, list);
  nmb_object_unref (other);
  return res;
}

NmbFlowReturn nmb_proxy_pad_getrange_default (NmbPad *pad, NmbObject *, guint64 offset, guint size, NmbBuffer **buffer)
{
  NmbPad *other = internal_of (pad);
  if (!other)
    return NMB_FLOW_NOT_LINKED;
  NmbFlowReturn res = nmb_pad_pull_range (other, offset, size, buffer);
  nmb_object_unref (other);
  return res;
}
