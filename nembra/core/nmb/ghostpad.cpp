/*
 * Implements a pad that stands for another pad of the same direction. Each ghost pad has an
 * internal proxy pad, and its target is simply whatever pad that internal one is linked to; no
 * separate target pointer is stored. Setting, reading and clearing the target therefore all go
 * through the internal pad's peer link. The constructors create the ghost pad first and attach the
 * target afterwards.
 */
#include <nmb/ghostpad.h>

#include <nmb/padtemplate.h>

extern "C" void _nmb_proxy_pad_make_internal (NmbProxyPad *outer);

struct _NmbGhostPadPrivate {
  gpointer unused;
};

G_DEFINE_TYPE_WITH_PRIVATE (NmbGhostPad, nmb_ghost_pad, NMB_TYPE_PROXY_PAD)

static void nmb_ghost_pad_dispose (GObject *object)
{
  auto *gpad = NMB_GHOST_PAD (object);
  // Unlinks the target while the internal pad can still be reached, so this has to come before the
  // parent's dispose. Dispose may run more than once; with no peer left there is nothing to
  // unlink.
  nmb_ghost_pad_set_target (gpad, nullptr);
  G_OBJECT_CLASS (nmb_ghost_pad_parent_class)->dispose (object);
}

static void nmb_ghost_pad_constructed (GObject *object)
{
  G_OBJECT_CLASS (nmb_ghost_pad_parent_class)->constructed (object);
  // Done in constructed and not in init, because construct properties are not yet set when init
  // runs. The parent is chained first so that its own set-up is complete.
  _nmb_proxy_pad_make_internal (NMB_PROXY_PAD (object));
}

static void nmb_ghost_pad_class_init (NmbGhostPadClass *klass)
{
  G_OBJECT_CLASS (klass)->dispose = nmb_ghost_pad_dispose;
  G_OBJECT_CLASS (klass)->constructed = nmb_ghost_pad_constructed;
}

static void nmb_ghost_pad_init (NmbGhostPad *gpad)
{
  gpad->priv = static_cast<NmbGhostPadPrivate *> (nmb_ghost_pad_get_instance_private (gpad));
}

NmbPad *nmb_ghost_pad_new_no_target (const gchar *name, NmbPadDirection dir)
{
  g_return_val_if_fail (dir == NMB_PAD_SRC || dir == NMB_PAD_SINK, nullptr);
  return NMB_PAD (g_object_new (NMB_TYPE_GHOST_PAD, "name", name, "direction", dir, nullptr));
}

NmbPad *nmb_ghost_pad_new (const gchar *name, NmbPad *target)
{
  g_return_val_if_fail (NMB_IS_PAD (target), nullptr);
  NmbPad *gpad = nmb_ghost_pad_new_no_target (name, target->direction);
  if (!gpad)
    return nullptr;
  if (!nmb_ghost_pad_set_target (NMB_GHOST_PAD (gpad), target)) {
    // The new pad still has a floating reference. Sinking it makes that an ordinary reference,
    // which the unref then drops.
    g_object_ref_sink (gpad);
    nmb_object_unref (gpad);
    return nullptr;
  }
  return gpad;
}

NmbPad *nmb_ghost_pad_new_no_target_from_template (const gchar *name, NmbPadTemplate *templ)
{
  g_return_val_if_fail (NMB_IS_PAD_TEMPLATE (templ), nullptr);
  return NMB_PAD (
      g_object_new (NMB_TYPE_GHOST_PAD, "name", name, "direction", templ->direction, "template", templ, nullptr));
}

NmbPad *nmb_ghost_pad_new_from_template (const gchar *name, NmbPad *target, NmbPadTemplate *templ)
{
  g_return_val_if_fail (NMB_IS_PAD (target), nullptr);
  g_return_val_if_fail (NMB_IS_PAD_TEMPLATE (templ), nullptr);
  // Checked up front because the pad takes its direction from the template, and
  // nmb_ghost_pad_set_target refuses a target of another direction.
  g_return_val_if_fail (templ->direction == target->direction, nullptr);
  NmbPad *gpad = nmb_ghost_pad_new_no_target_from_template (name, templ);
  if (!nmb_ghost_pad_set_target (NMB_GHOST_PAD (gpad), target)) {
    g_object_ref_sink (gpad);
    nmb_object_unref (gpad);
    return nullptr;
  }
  return gpad;
}

NmbPad *nmb_ghost_pad_get_target (NmbGhostPad *gpad)
{
  g_return_val_if_fail (NMB_IS_GHOST_PAD (gpad), nullptr);
  NmbProxyPad *internal = nmb_proxy_pad_get_internal (NMB_PROXY_PAD (gpad));
  if (!internal)
    return nullptr;
  // The peer comes with its own reference, which passes to the caller; only the one on the
  // internal pad is dropped here.
  NmbPad *target = nmb_pad_get_peer (NMB_PAD (internal));
  nmb_object_unref (internal);
  return target;
}

gboolean nmb_ghost_pad_set_target (NmbGhostPad *gpad, NmbPad *newtarget)
{
  g_return_val_if_fail (NMB_IS_GHOST_PAD (gpad), FALSE);
  g_return_val_if_fail (newtarget == nullptr || NMB_IS_PAD (newtarget), FALSE);
  g_return_val_if_fail (newtarget != NMB_PAD (gpad), FALSE);
  NmbPad *outer = NMB_PAD (gpad);
  // Tested before anything is unlinked, so a target of the wrong direction leaves the current one
  // in place.
  if (newtarget && newtarget->direction != outer->direction)
    return FALSE;
  NmbProxyPad *internal_proxy = nmb_proxy_pad_get_internal (NMB_PROXY_PAD (gpad));
  if (!internal_proxy)
    return FALSE;
  NmbPad *internal = NMB_PAD (internal_proxy);
  NmbPad *old = nmb_pad_get_peer (internal);
  // The old link goes first since the internal pad's peer is the target. If linking the new one
  // then fails, the ghost pad is left without a target.
  if (old) {
    if (internal->direction == NMB_PAD_SRC)
      nmb_pad_unlink (internal, old);
    else
      nmb_pad_unlink (old, internal);
    nmb_object_unref (old);
  }
  gboolean res = TRUE;
  if (newtarget) {
    // Link calls take the source pad first. A ghost sink pad has a sink target, so its internal
    // pad is the source side; for a ghost source pad the order is reversed.
    NmbPadLinkReturn lret = internal->direction == NMB_PAD_SRC
                                ? nmb_pad_link_full (internal, newtarget, NMB_PAD_LINK_CHECK_NOTHING)
                                : nmb_pad_link_full (newtarget, internal, NMB_PAD_LINK_CHECK_NOTHING);
    res = NMB_PAD_LINK_SUCCESSFUL (lret);
  }
  nmb_object_unref (internal);
  return res;
}
