/*
 * Checks caps as they are set on a pad or queried through it, and carries expectations between the
 * pads of one element. Caps set on a codec's sink pad leave pending fields on the internally
 * linked pads, whose own setcaps_pre later checks their caps against them. setcaps_post then
 * stores the caps or, after a failure, withdraws the expectations. Both setcaps functions expect
 * the monitor's own lock to be held, while query_checks takes it itself.
 */
#include <nmb/nmb.h>

#include "nmb/validate/monitor/pad-monitor-caps.h"
#include "nmb/validate/monitor/pad-monitor-private.h"

namespace nmb::validate::pad {

namespace {

// Decides whether pending fields and the proxying check apply. An element marked both decoder and
// converter does not count as a codec.
bool is_codec (const ElementKind &kind)
{
  return (kind.decoder || kind.encoder) && !kind.converter;
}

void report_findings (NmbValidatePadMonitor *monitor, const Findings &findings)
{
  for (const Finding &f : findings)
    report (monitor, f.issue, "%s", f.message.c_str ());
}

void otherpad_add_pending_fields (NmbPad *pad, const NmbStructure *first)
{
  foreach_internal_link (pad, [&] (NmbPad *other) {
    NmbValidatePadMonitor *m = pad_monitor_of (other);
    if (!m)
      return;
    // The fields belong to the other pad's monitor, so that monitor's lock guards them. The caller
    // has given up its own lock by now, so two sibling pads cannot wait for each other.
    OwnLock lock (m);
    collect_pending_fields (first, m->pending_setcaps_fields);
  });
}

void otherpad_clear_pending_fields (NmbPad *pad)
{
  foreach_internal_link (pad, [&] (NmbPad *other) {
    NmbValidatePadMonitor *m = pad_monitor_of (other);
    if (!m)
      return;
    OwnLock lock (m);
    nmb_structure_free (m->pending_setcaps_fields);
    m->pending_setcaps_fields = nmb_structure_new_empty ("pending-fields");
  });
}

// Keeps the caps that setcaps_pre compares the next ones with. The flags are cleared first so that
// none survives from earlier caps: going from video/x-raw to audio/mpeg leaves only caps_audio
// set.
void update_caps_info (NmbValidatePadMonitor *monitor, NmbCaps *caps)
{
  nmb_caps_replace (&monitor->last_caps, caps);
  g_return_if_fail (nmb_caps_is_fixed (caps));
  monitor->caps_audio = FALSE;
  monitor->caps_video = FALSE;
  monitor->caps_raw = FALSE;
  if (nmb_caps_get_size (caps) == 0)
    return;
  const std::string_view name = nmb_structure_get_name (nmb_caps_get_structure (caps, 0));
  if (name.starts_with ("audio/"))
    monitor->caps_audio = TRUE;
  else if (name.starts_with ("video/"))
    monitor->caps_video = TRUE;
  monitor->caps_raw = name.starts_with ("audio/x-raw") || name.starts_with ("video/x-raw");
}

/* What the other side of the element offers for a caps query with @filter (turned into a filter
 * for that side). */
CapsPtr query_other_side (NmbPad *pad, NmbCaps *filter)
{
  // Stays null without a filter, and the peers are then queried with none.
  CapsPtr other_filter;
  if (filter) {
    other_filter.reset (nmb_caps_new_empty ());
    foreach_internal_link (
        pad,
        [&] (NmbPad *other) {
          CapsPtr templ{nmb_pad_get_pad_template_caps (other)};
          CapsPtr part{nmb_caps_new_empty ()};
          append_filter_for_template (part.get (), templ.get (), filter);
          if (!nmb_caps_is_empty (part.get ()))
            nmb_caps_append (other_filter.get (), part.release ());
        },
        [&] { other_filter.reset (nmb_caps_new_empty ()); });
  }
  // A resync starts the walk over, so the restart handler empties the result; otherwise it would
  // keep caps of pads that are no longer linked.
  CapsPtr result{nmb_caps_new_empty ()};
  foreach_internal_link (
      pad,
      [&] (NmbPad *other) {
        if (NmbCaps *peer_caps = nmb_pad_peer_query_caps (other, other_filter.get ()))
          result.reset (nmb_caps_merge (result.release (), peer_caps));
      },
      [&] { result.reset (nmb_caps_new_empty ()); });
  return result;
}

} // namespace

void setcaps_pre (NmbValidatePadMonitor *monitor, NmbCaps *caps)
{
  NmbPad *pad = monitor->pad;
  Findings findings;
  // Only a sink pad is checked for repeated caps. last_caps changes only after a successful set,
  // so trying refused caps again is no duplicate.
  if (caps && NMB_PAD_IS_SINK (pad) && monitor->last_caps && nmb_caps_is_equal (caps, monitor->last_caps)) {
    GCharPtr text{nmb_caps_to_string (caps)};
    findings.push_back ({"event::caps-duplicate", text.get ()});
  }
  check_caps_complete (caps, findings);
  check_pending_fields (monitor->pending_setcaps_fields, caps, findings);
  report_findings (monitor, findings);

  if (caps && nmb_caps_get_size (caps) > 0 && NMB_PAD_IS_SINK (pad) && is_codec (element_kind (monitor))) {
    OwnUnlocked unlocked (monitor);
    otherpad_add_pending_fields (pad, nmb_caps_get_structure (caps, 0));
  }

  // These fields have been checked above and count for one caps change only. Clearing them before
  // the check would lose the expectation.
  nmb_structure_free (monitor->pending_setcaps_fields);
  monitor->pending_setcaps_fields = nmb_structure_new_empty ("pending-fields");

  overrides_setcaps (monitor, caps);
}

void setcaps_post (NmbValidatePadMonitor *monitor, NmbCaps *caps, NmbFlowReturn ret)
{
  // The caps did not take effect, so the linked pads must not be held to them, and last_caps keeps
  // its earlier value.
  if (ret != NMB_FLOW_OK) {
    OwnUnlocked unlocked (monitor);
    otherpad_clear_pending_fields (monitor->pad);
    return;
  }
  if (caps)
    update_caps_info (monitor, caps);
}

void query_checks (NmbValidatePadMonitor *monitor, NmbQuery *query)
{
  switch (NMB_QUERY_TYPE (query)) {
    case NMB_QUERY_ACCEPT_CAPS: {
      NmbCaps *caps = nullptr;
      gboolean accepted = FALSE;
      nmb_query_parse_accept_caps (query, &caps);
      nmb_query_parse_accept_caps_result (query, &accepted);
      OwnLock lock (monitor);
      // Only the latest answer is kept: an accepted query wipes the caps refused before it.
      nmb_caps_replace (&monitor->refused_caps, nullptr);
      if (!accepted && caps)
        monitor->refused_caps = nmb_caps_copy (caps);
      break;
    }
    case NMB_QUERY_CAPS: {
      NmbPad *pad = monitor->pad;
      NmbCaps *filter = nullptr;
      NmbCaps *result = nullptr;
      nmb_query_parse_caps (query, &filter);
      nmb_query_parse_caps_result (query, &result);
      /* The other side is asked before the lock is taken: those queries run other elements' code. */
      CapsPtr other;
      const bool proxying = NMB_PAD_IS_SINK (pad) && is_codec (element_kind (monitor));
      if (proxying)
        other = query_other_side (pad, filter);
      OwnLock lock (monitor);
      // The parsed caps belong to the query, so copies are stored that outlive it. A missing
      // result or filter is stored as empty caps.
      nmb_caps_take (&monitor->caps_query_result, result ? nmb_caps_copy (result) : nmb_caps_ref_shared_empty ());
      nmb_caps_take (&monitor->caps_query_filter, filter ? nmb_caps_copy (filter) : nmb_caps_ref_shared_empty ());
      if (proxying && result) {
        Findings findings;
        check_caps_proxied (result, other.get (), findings);
        report_findings (monitor, findings);
      }
      break;
    }
    default:
      break;
  }
}

} // namespace nmb::validate::pad
