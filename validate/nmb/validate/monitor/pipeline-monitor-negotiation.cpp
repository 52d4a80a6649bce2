/*
 * Explains why elements of a pipeline could not agree on caps. The walk goes depth first from the
 * element that posted the error, along its source pads, and collects what the pad monitors it
 * meets remember of their caps queries. A later find replaces an earlier one of the same kind, so
 * the last one in walk order is explained. That pad is then queried again without a filter, and
 * the answer is compared, structure by structure, with the remembered caps to build the text.
 * Locks are held only while references are taken, not during the walk or the queries.
 */
#include "nmb/validate/monitor/pipeline-monitor-negotiation.h"

#include <nmb/ghostpad.h>
#include <nmb/pad.h>
#include <nmb/proxypad.h>
#include <nmb/value.h>

#include <vector>

#include "nmb/validate/pad-monitor.h"
#include "nmb/validate/base/private.h"

namespace nmb::validate {

namespace {

/* What a pad monitor remembered of its pad's last caps queries. */
struct RememberedCaps {
  CapsPtr query_result;
  CapsPtr query_filter;
  CapsPtr refused;
};

// Adds a reference that the returned pointer owns; null stays null.
CapsPtr ref_caps (NmbCaps *caps)
{
  return CapsPtr (caps ? nmb_caps_ref (caps) : nullptr);
}

// Gives three null caps for a monitor that is not a pad monitor. Otherwise the result takes its
// own references before the lock is released, so the caller can read them while the streaming
// thread replaces the fields.
RememberedCaps remembered_caps (NmbValidateMonitor *monitor)
{
  if (!NMB_IS_VALIDATE_PAD_MONITOR (monitor))
    return {};
  auto *pad_monitor = NMB_VALIDATE_PAD_MONITOR (monitor);
  // The pad's streaming thread updates these under the monitor lock.
  MonitorLock lock (monitor);
  return {ref_caps (pad_monitor->caps_query_result), ref_caps (pad_monitor->caps_query_filter),
          ref_caps (pad_monitor->refused_caps)};
}

struct Candidate {
  ObjectPtr<NmbValidateMonitor> monitor;
  ObjectPtr<NmbPad> pad;
  RememberedCaps caps;
};

// Holds the last find of each kind. A null monitor in a candidate means nothing of that kind was
// found, which is what not_negotiated_diagnosis tests.
struct WalkResult {
  Candidate empty_caps;
  Candidate refused_caps;
};

/* The pad that data from @pad really reaches: the peer, followed through proxy and ghost pads. */
NmbPad *real_peer (NmbPad *pad)
{
  NmbPad *peer = nmb_pad_get_peer (pad);
  // Bounded: a proxy chain longer than this is a loop, not a pipeline.
  for (int hops = 0; peer && NMB_IS_PROXY_PAD (peer) && hops < 64; ++hops) {
    // Leaving a bin takes two hops: from the inner proxy pad to its internal pad, the bin's source
    // ghost pad, and from there to that pad's peer outside. Entering a bin takes one, from the
    // sink ghost pad to its target.
    NmbPad *next;
    if (NMB_PAD_IS_SRC (peer))
      next = nmb_pad_get_peer (peer);
    else if (NMB_IS_GHOST_PAD (peer))
      next = nmb_ghost_pad_get_target (NMB_GHOST_PAD (peer));
    else
      next = NMB_PAD_CAST (nmb_proxy_pad_get_internal (NMB_PROXY_PAD (peer)));
    // The next pad has its own reference by now, so the old one can go. The caller owns the pad
    // returned at the end, or gets null if the chain is not linked through.
    nmb_object_unref (peer);
    peer = next;
  }
  return peer;
}

void examine (NmbPad *pad, WalkResult &result)
{
  NmbValidateMonitor *monitor = nmb_validate_lookup_monitor (NMB_OBJECT (pad));
  if (!monitor) {
    NMB_CAT_DEBUG_OBJECT (nmb_validate_debug, pad, "Has no monitor");
    return;
  }
  RememberedCaps caps = remembered_caps (monitor);
  bool empty = caps.query_result && nmb_caps_is_empty (caps.query_result.get ());
  bool refused = caps.refused != nullptr;
  // One pad can be a find of both kinds, so each candidate takes fresh references to the monitor,
  // the pad and the caps instead of moving them out of the local copy.
  auto candidate = [&] () {
    return Candidate{
        ObjectPtr<NmbValidateMonitor> (NMB_VALIDATE_MONITOR (g_object_ref (monitor))),
        ObjectPtr<NmbPad> (NMB_PAD (g_object_ref (pad))),
        {ref_caps (caps.query_result.get ()), ref_caps (caps.query_filter.get ()), ref_caps (caps.refused.get ())}};
  };
  // Overwrites an earlier find. As walk examines a source pad before its peer and then goes
  // deeper, the pad furthest along the last matching branch is the one that stays.
  if (empty)
    result.empty_caps = candidate ();
  if (refused)
    result.refused_caps = candidate ();
}

/* The source pads of @element, taken under its object lock. The walk itself runs without the
 * lock, so that following peers never nests element and pad locks. */
std::vector<ObjectPtr<NmbPad>> source_pads (NmbElement *element)
{
  // The references keep the pads alive after the unlock, even if the element drops one of them
  // during the walk.
  std::vector<ObjectPtr<NmbPad>> pads;
  NMB_OBJECT_LOCK (element);
  for (GList *l = element->srcpads; l; l = l->next)
    pads.emplace_back (NMB_PAD (g_object_ref (l->data)));
  NMB_OBJECT_UNLOCK (element);
  return pads;
}

// The path holds only the elements between the start and the current one, not all those visited.
// If A feeds B and C and both feed D, D is walked twice, but if D feeds A again the walk stops
// there.
void walk (NmbElement *element, WalkResult &result, std::vector<NmbElement *> &path)
{
  // A graph that loops back must not walk forever.
  for (NmbElement *seen : path)
    if (seen == element)
      return;
  path.push_back (element);
  for (const auto &pad : source_pads (element)) {
    examine (pad.get (), result);
    ObjectPtr<NmbPad> peer (real_peer (pad.get ()));
    if (!peer)
      continue;
    examine (peer.get (), result);
    // This reference keeps the element alive while its raw pointer is on the path. A peer without
    // a parent element ends the branch.
    if (ObjectPtr<NmbElement> next{nmb_pad_get_parent_element (peer.get ())})
      walk (next.get (), result, path);
  }
  path.pop_back ();
}

constexpr char kReasonsHeader[] = " for the following possible reasons:";

std::string struct_name_line (int i, const NmbStructure *downstream, int j, const NmbStructure *filter)
{
  return format ("\n    -> Downstream caps struct %d name '%s' differs from filter caps struct %d name '%s'", i,
                 nmb_structure_get_name (downstream), j, nmb_structure_get_name (filter));
}

/* The lines for the fields of @downstream that @filter also has and that cannot meet. */
std::vector<std::string> field_lines (int i, const NmbStructure *downstream, int j, const NmbStructure *filter)
{
  // A field that only one side has puts no limit on the other and gives no line, so an empty
  // result means that the shared fields can all meet.
  std::vector<std::string> lines;
  for (gint f = 0, n = nmb_structure_n_fields (downstream); f < n; ++f) {
    const gchar *field = nmb_structure_nth_field_name (downstream, f);
    const GValue *value = nmb_structure_get_value (downstream, field);
    const GValue *filter_value = nmb_structure_get_value (filter, field);
    if (!filter_value)
      continue;
    // Tells apart two failures: types that can never intersect, which get the extra suffix, and
    // types that can but whose values do not, such as the integers 320 and 640.
    bool types_meet = nmb_value_can_intersect (value, filter_value);
    if (types_meet && nmb_value_intersect (nullptr, value, filter_value))
      continue;
    GCharPtr text (nmb_value_serialize (value));
    GCharPtr filter_text (nmb_value_serialize (filter_value));
    std::string line = format ("\n    -> Field '%s' downstream value from structure %d '(%s)%s' can't intersect with "
                               "filter value from structure number %d '(%s)%s'",
                               field, i, G_VALUE_TYPE_NAME (value), text ? text.get () : "(NULL)", j,
                               G_VALUE_TYPE_NAME (filter_value), filter_text ? filter_text.get () : "(NULL)");
    if (!types_meet)
      line += " because of their types.";
    lines.push_back (std::move (line));
  }
  return lines;
}

} // namespace

bool details_say_not_negotiated (const NmbStructure *details)
{
  // Null details, or details without an integer of that name, give false.
  gint flow = 0;
  return details && nmb_structure_get_int (details, "flow-return", &flow) && flow == NMB_FLOW_NOT_NEGOTIATED;
}

std::string explain_empty_caps (const gchar *name, const NmbCaps *filter, const NmbCaps *possible, const gchar *suspect)
{
  std::string text =
      format ("\n Caps negotiation failed starting from pad '%s' as the QUERY_CAPS returned EMPTY caps", name);
  bool filter_empty = filter && nmb_caps_is_empty (filter);
  if (filter_empty)
    text += format ("\n - The QUERY filter caps is EMPTY, this is invalid and is a bug in a previous "
                    "element (probably in: '%s')\n",
                    suspect ? suspect : "no suspect");

  bool found = false;
  // Null caps count as zero structures, so the loops below are skipped without a separate check.
  guint n_possible = possible ? nmb_caps_get_size (possible) : 0;
  guint n_filter = filter ? nmb_caps_get_size (filter) : 0;
  for (guint i = 0; i < n_possible; ++i) {
    const NmbStructure *downstream = nmb_caps_get_structure (possible, i);
    for (guint j = 0; j < n_filter; ++j) {
      const NmbStructure *filter_struct = nmb_caps_get_structure (filter, j);
      if (g_strcmp0 (nmb_structure_get_name (downstream), nmb_structure_get_name (filter_struct))) {
        if (!found)
          text += kReasonsHeader;
        text += struct_name_line (i, downstream, j, filter_struct);
        continue;
      }
      std::vector<std::string> lines = field_lines (i, downstream, j, filter_struct);
      if (lines.empty ())
        continue;
      if (!found)
        text += kReasonsHeader;
      found = true;
      for (const auto &line : lines)
        text += line;
    }
  }
  // Falls back to printing both caps when no field conflict was found. A missing filter has
  // nothing to print, and an empty one was already named above.
  if (!found && filter && !filter_empty)
    text += format (". The exact reason could not be determined but here is the gathered "
                    "information:\n - %s last query caps filter: %s\n - %s possible caps (as "
                    "returned by a query on it without filter): %s\n",
                    name, caps_text (filter).c_str (), name, caps_text (possible).c_str ());
  return text;
}

// Compares each refused structure with each possible one, so 2 against 3 makes 6 pairs. Fields are
// looked at only where the names are equal.
std::string explain_refused_caps (const gchar *name, const NmbCaps *refused, const NmbCaps *possible)
{
  std::string text =
      format ("\n Caps negotiation failed at pad '%s' as it refused caps: %s", name, caps_text (refused).c_str ());
  bool header_done = false;
  guint n_refused = refused ? nmb_caps_get_size (refused) : 0;
  guint n_possible = possible ? nmb_caps_get_size (possible) : 0;
  for (guint i = 0; i < n_refused; ++i) {
    const NmbStructure *refused_struct = nmb_caps_get_structure (refused, i);
    for (guint j = 0; j < n_possible; ++j) {
      const NmbStructure *possible_struct = nmb_caps_get_structure (possible, j);
      if (g_strcmp0 (nmb_structure_get_name (refused_struct), nmb_structure_get_name (possible_struct))) {
        text += struct_name_line (i, refused_struct, j, possible_struct);
        continue;
      }
      for (const auto &line : field_lines (i, refused_struct, j, possible_struct)) {
        if (!header_done)
          text += kReasonsHeader;
        header_done = true;
        text += line;
      }
    }
  }
  return text;
}

std::string not_negotiated_diagnosis (NmbElement *element)
{
  std::string text = format ("Error message posted by: %s", element ? NMB_OBJECT_NAME (element) : "(NULL)");
  WalkResult result;
  if (element) {
    std::vector<NmbElement *> path;
    walk (element, result, path);
  }

  auto reporter_name = [] (const Candidate &c) {
    return nmb_validate_reporter_get_name (NMB_VALIDATE_REPORTER (c.monitor.get ()));
  };
  // A pad that answered EMPTY caps is preferred to one that refused caps, and only one of them is
  // explained. With a null element the walk never ran, so both are unset and only the first line
  // of text is returned.
  if (const Candidate &m = result.empty_caps; m.monitor) {
    // Queried now and without a filter, to show what the pad could accept, whereas the filter it
    // is compared with was remembered from the earlier query.
    CapsPtr possible (nmb_pad_query_caps (m.pad.get (), nullptr));
    GCharPtr suspect;
    if (ObjectPtr<NmbPad> peer{real_peer (m.pad.get ())})
      if (ObjectPtr<NmbObject> parent{nmb_object_get_parent (NMB_OBJECT (peer.get ()))})
        suspect.reset (nmb_object_get_path_string (parent.get ()));
    text += explain_empty_caps (reporter_name (m), m.caps.query_filter.get (), possible.get (), suspect.get ());
  } else if (const Candidate &r = result.refused_caps; r.monitor) {
    CapsPtr possible (nmb_pad_query_caps (r.pad.get (), nullptr));
    text += explain_refused_caps (reporter_name (r), r.caps.refused.get (), possible.get ());
  } else {
    NMB_CAT_ERROR (nmb_validate_debug, "Could not determine the reason of the not-negotiated error; please file a bug "
                                       "with a reproducible case");
  }
  return text;
}

} // namespace nmb::validate
