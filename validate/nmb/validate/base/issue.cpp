/*
 * Keeps the catalogue of problem kinds that validation can report, keyed by the quark of an
 * "area::name" string. Loading creates the registry, turns each row of a constant table into a
 * reference-counted NmbValidateIssue and registers it, so it has to come before registering
 * further issues or printing the list. From then on the registry owns one reference to each issue,
 * and lookups by id hand out pointers without adding another. Tear-down drops the registry and its
 * references, after which loading may run again. The report levels are also converted here to and
 * from the names used in text.
 */
#include "nmb/validate/issue.h"

#include <memory>

#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"

namespace {

// The registry is filled during initialisation and only read afterwards, hence no lock
// (lookups come from streaming threads once pipelines run).
GHashTable *issues_registry = nullptr;

// Plain data with no owned memory, so the whole table can be constexpr; the refcounted objects are
// built from the rows only when the registry is loaded.
struct IssueRow {
  // Has to contain "::" and be unique within the registry. "buffer::after-eos" is later split into
  // area "buffer" and name "after-eos", and the full string is what gives the issue its numeric
  // id.
  const char *id;
  // Only a starting value: nmb_validate_issue_set_default_level changes the object built from the
  // row, and a fresh load after tear-down brings this level back.
  NmbValidateReportLevel level;
  // Rows that combine two flags need a static_cast, since OR-ing the enumerators yields an integer
  // that C++ does not convert back to the enum by itself.
  NmbValidateIssueFlags flags;
  // May start in lower case, as print_capitalised raises the first letter when the catalogue is
  // printed.
  const char *summary;
  // Null when the summary says enough; code that prints it has to test for that first, as
  // nmb_validate_print_issues does.
  const char *description;
};

// Built-in issues, in registration order.
constexpr IssueRow kBuiltinIssues[] = {
    {"buffer::before-segment", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "buffer was received before a segment", "in push mode, a segment event must be received before a buffer"},
    {"buffer::is-out-of-segment", NMB_VALIDATE_REPORT_LEVEL_ISSUE, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "buffer is out of the segment range",
     "buffer being pushed is out of the current segment's start-stop range. Meaning it is going to be discarded "
     "downstream without any use"},
    {"buffer::timestamp-out-of-received-range", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "buffer timestamp is out of the received buffer timestamps' range",
     "a buffer leaving an element should have its timestamps in the range of the received buffers timestamps. i.e. If "
     "an element received buffers with timestamps from 0s to 10s, it can't push a buffer with a 11s timestamp, because "
     "it doesn't have data for that"},
    {"buffer::not-expected-one", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "Received buffer does not correspond to wanted one.",
     "When checking playback of a file against a MediaInfo file all buffers coming into the decoders might be checked "
     "and should have the exact expected metadatas and hash of the content"},
    {"buffer::wrong-flow-return", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "flow return from pad push doesn't match expected value",
     "flow return from a 1:1 sink/src pad element is as simple as returning what downstream returned. For elements "
     "that have multiple src pads, flow returns should be properly combined"},
    {"buffer::after-eos", NMB_VALIDATE_REPORT_LEVEL_ISSUE, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "buffer was received after EOS", "a pad shouldn't receive any more buffers after it gets EOS"},
    {"buffer::flow-error-without-error-message", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "NMB_FLOW_ERROR returned without posting an ERROR on the bus",
     "Element MUST post a NMB_MESSAGE_ERROR with NMB_ELEMENT_ERROR before returning NMB_FLOW_ERROR"},
    {"buffer::missing-discont", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "Buffer didn't have expected DISCONT flag", "Buffers after SEGMENT and FLUSH must have a DISCONT flag"},
    {"caps::is-missing-field", NMB_VALIDATE_REPORT_LEVEL_ISSUE, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "caps is missing a required field for its type",
     "some caps types are expected to contain a set of basic fields. For example, raw video should have 'width', "
     "'height', 'framerate' and 'pixel-aspect-ratio'"},
    {"caps::field-has-bad-type", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "caps field has an unexpected type", "some common caps fields should always use the same expected types"},
    {"caps::expected-field-not-found", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "caps expected field wasn't present",
     "a field that should be present in the caps wasn't found. Fields sets on a sink pad caps should be propagated "
     "downstream when it makes sense to do so"},
    {"caps::not-proxying-fields", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "getcaps function isn't proxying downstream fields correctly",
     "elements should set downstream caps restrictions on its caps when replying upstream's getcaps queries to avoid "
     "upstream sending data in an unsupported format"},
    {"caps::field-unexpected-value", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "a field in caps has an unexpected value",
     "fields set on a sink pad should be propagated downstream via set caps"},
    {"event::newsegment-not-pushed", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "new segment event wasn't propagated downstream", "segments received from upstream should be pushed downstream"},
    {"event::serialized-event-wasnt-pushed-in-time", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "a serialized event received should be pushed in the same 'time' as it was received",
     "serialized events should be pushed in the same order they are received and serialized with buffers. If an event "
     "is received after a buffer with timestamp end 'X', it should be pushed right after buffers with timestamp end "
     "'X'"},
    {"event::eos-has-wrong-seqnum", NMB_VALIDATE_REPORT_LEVEL_ISSUE, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "EOS events that are part of the same pipeline 'operation' should have the same seqnum",
     "when events/messages are created from another event/message, they should have their seqnums set to the original "
     "event/message seqnum"},
    {"event::flush-start-has-wrong-seqnum", NMB_VALIDATE_REPORT_LEVEL_ISSUE, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "FLUSH_START events that are part of the same pipeline 'operation' should have the same seqnum",
     "when events/messages are created from another event/message, they should have their seqnums set to the original "
     "event/message seqnum"},
    {"event::flush-stop-has-wrong-seqnum", NMB_VALIDATE_REPORT_LEVEL_ISSUE, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "FLUSH_STOP events that are part of the same pipeline 'operation' should have the same seqnum",
     "when events/messages are created from another event/message, they should have their seqnums set to the original "
     "event/message seqnum"},
    {"event::segment-has-wrong-seqnum", NMB_VALIDATE_REPORT_LEVEL_ISSUE, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "SEGMENT events that are part of the same pipeline 'operation' should have the same seqnum",
     "when events/messages are created from another event/message, they should have their seqnums set to the original "
     "event/message seqnum"},
    {"event::segment-has-wrong-start", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "A segment doesn't have the proper time value after an ACCURATE seek",
     "If a seek with the ACCURATE flag was accepted, the following segment should have a time value corresponding "
     "exactly to the requested start seek time"},
    {"event::serialized-out-of-order", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "a serialized event received should be pushed in the same order as it was received",
     "serialized events should be pushed in the same order they are received."},
    {"event::segment-mismatch", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "a new segment event has different value than the received one",
     "when receiving a new segment, an element should push an equivalent segment downstream"},
    {"event::flush-start-unexpected", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "received an unexpected flush start event", nullptr},
    {"event::flush-stop-unexpected", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "received an unexpected flush stop event", nullptr},
    {"event::caps-duplicate", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "received the same caps twice", nullptr},
    {"event::seek-not-handled", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "seek event wasn't handled", nullptr},
    {"event::seek-result-position-wrong", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "position after a seek is wrong", nullptr},
    {"event::seek-invalid_seqnum", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "segments after a seek don't have the same seqnum", nullptr},
    {"event::eos-without-segment", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "EOS received without segment event before",
     "A segment event should always be sent before data flow EOS being some kind of data flow, there is no exception "
     "in that regard"},
    {"event::invalid-seqnum", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "Event has an invalid seqnum", "An event is using NMB_SEQNUM_INVALID. This should never happen"},
    {"state::change-failure", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE, "state change failed",
     nullptr},
    {"file-checking::size-incorrect", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "resulting file size wasn't within the expected values", nullptr},
    {"file-checking::duration-incorrect", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "resulting file duration wasn't within the expected values", nullptr},
    {"file-checking::seekable-incorrect", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "resulting file wasn't seekable or not seekable as expected", nullptr},
    {"file-checking::profile-incorrect", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "resulting file stream profiles didn't match expected values", nullptr},
    {"file-checking::tag-detection-incorrect", NMB_VALIDATE_REPORT_LEVEL_ISSUE, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "detected tags are different than expected ones", nullptr},
    {"file-checking::frames-incorrect", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "resulting file frames are not as expected", nullptr},
    {"file-checking::segment-incorrect", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "resulting segment is not as expected", nullptr},
    {"file-checking::no-stream-info", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "the discoverer could not determine the stream info", nullptr},
    {"file-checking::no-stream-id", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "the discoverer found a stream that had no stream ID", nullptr},
    {"runtime::allocation-failure", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "a memory allocation failed during Validate run", nullptr},
    {"runtime::missing-plugin", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "a nembra plugin is missing and prevented Validate from running", nullptr},
    {"runtime::not-negotiated", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "a NOT NEGOTIATED message has been posted on the bus.", nullptr},
    {"runtime::warning-on-bus", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "We got a WARNING message on the bus", nullptr},
    {"runtime::error-on-bus", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "We got an ERROR message on the bus", nullptr},
    {"query::position-superior-duration", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "Query position reported a value superior than what query duration returned", nullptr},
    {"query::position-out-of-segment", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "Query position reported a value outside of the current expected segment", nullptr},
    {"scenario::not-ended", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "The program stopped before some actions were executed", nullptr},
    {"scenario::action-timeout", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "The execution of an action timed out", nullptr},
    {"scenario::malformed", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "The scenario file was malformed", nullptr},
    {"scenario::execution-error", NMB_VALIDATE_REPORT_LEVEL_CRITICAL,
     static_cast<NmbValidateIssueFlags> (NMB_VALIDATE_ISSUE_FLAGS_FULL_DETAILS | NMB_VALIDATE_ISSUE_FLAGS_NO_BACKTRACE),
     "The execution of an action did not properly happen", nullptr},
    {"scenario::check-error", NMB_VALIDATE_REPORT_LEVEL_CRITICAL,
     static_cast<NmbValidateIssueFlags> (NMB_VALIDATE_ISSUE_FLAGS_FULL_DETAILS | NMB_VALIDATE_ISSUE_FLAGS_NO_BACKTRACE),
     "A check action failed", nullptr},
    {"scenario::execution-issue", NMB_VALIDATE_REPORT_LEVEL_ISSUE, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "An issue happened during the execution of a scenario", nullptr},
    {"scenario::action-ended-early", NMB_VALIDATE_REPORT_LEVEL_WARNING, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "Got EOS before an action playback time", nullptr},
    {"config::latency-too-high", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "The pipeline latency is higher than the maximum allowed by the scenario", nullptr},
    {"config::too-many-buffers-dropped", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "The number of dropped buffers is higher than the maximum allowed by the scenario", nullptr},
    {"config::buffer-frequency-too-low", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "Pad buffers push frequency is lower than the minimum required by the config", nullptr},
    {"g-log::warning", NMB_VALIDATE_REPORT_LEVEL_WARNING,
     static_cast<NmbValidateIssueFlags> (NMB_VALIDATE_ISSUE_FLAGS_FULL_DETAILS |
                                         NMB_VALIDATE_ISSUE_FLAGS_FORCE_BACKTRACE),
     "We got a g_log warning", nullptr},
    {"g-log::critical", NMB_VALIDATE_REPORT_LEVEL_CRITICAL,
     static_cast<NmbValidateIssueFlags> (NMB_VALIDATE_ISSUE_FLAGS_FULL_DETAILS |
                                         NMB_VALIDATE_ISSUE_FLAGS_FORCE_BACKTRACE),
     "We got a g_log critical issue", nullptr},
    {"g-log::issue", NMB_VALIDATE_REPORT_LEVEL_ISSUE,
     static_cast<NmbValidateIssueFlags> (NMB_VALIDATE_ISSUE_FLAGS_FULL_DETAILS |
                                         NMB_VALIDATE_ISSUE_FLAGS_FORCE_BACKTRACE),
     "We got a g_log issue", nullptr},
    {"threading::pull-range-from-wrong-thread", NMB_VALIDATE_REPORT_LEVEL_CRITICAL, NMB_VALIDATE_ISSUE_FLAGS_NONE,
     "nmb_pad_pull_range called from wrong thread",
     "nmb_pad_pull_range has to be called from the sinkpad task thread."},
};

} // namespace

extern "C" {

// Copying a boxed issue only adds a reference and freeing one drops it. A copy is therefore the
// same object, and a level change made through one pointer is seen through all of them.
G_DEFINE_BOXED_TYPE (NmbValidateIssue, nmb_validate_issue, nmb_validate_issue_ref, nmb_validate_issue_unref)

NmbValidateIssue *nmb_validate_issue_new_full (NmbValidateIssueId issue_id, const gchar *summary,
                                               const gchar *description, NmbValidateReportLevel default_level,
                                               NmbValidateIssueFlags flags)
{
  // The id carries no area or name of its own, so both are recovered from the string behind the
  // quark. An id that was never registered as a quark gives null here, which the split below
  // treats as an empty string.
  const char *text = g_quark_to_string (issue_id);
  // Only the first "::" splits: the name may itself hold "::".
  std::unique_ptr<gchar *, decltype (&g_strfreev)> parts (g_strsplit (text ? text : "", "::", 2), g_strfreev);
  // g_strsplit ends its vector with null, so a missing piece shows up as a null entry. "foo" gives
  // one piece and is refused, an empty string gives none and is refused, while "a::b::c" gives "a"
  // and "b::c" and passes. The second entry is read only when the first exists, so the test stays
  // inside the vector.
  if (!parts.get ()[0] || !parts.get ()[1]) {
    g_warning ("Wrong issue ID: %s (should be in the form: area::name)", text);
    return nullptr;
  }
  // Nothing is allocated for the issue until the id has passed the check, so the early return has
  // only the split pieces to release, and the unique_ptr does that.
  auto *issue = g_new0 (NmbValidateIssue, 1);
  issue->issue_id = issue_id;
  // Every string is duplicated, so the issue depends neither on the caller's buffers nor on the
  // split pieces, which are freed on return. nmb_validate_issue_unref frees these four copies, so
  // a new string field needs a line in both places.
  issue->summary = g_strdup (summary);
  // g_strdup passes null through, so an absent description stays null instead of becoming an empty
  // text.
  issue->description = g_strdup (description);
  issue->area = g_strdup (parts.get ()[0]);
  issue->name = g_strdup (parts.get ()[1]);
  issue->default_level = default_level;
  // This first reference belongs to the caller, who either gives it to the registry by registering
  // the issue or drops it with nmb_validate_issue_unref.
  issue->refcount = 1;
  issue->flags = flags;
  return issue;
}

// Shorthand for issues without special flags. The id rule and the null result for a malformed id
// are those of nmb_validate_issue_new_full, so the result needs a check before use.
NmbValidateIssue *nmb_validate_issue_new (NmbValidateIssueId issue_id, const gchar *summary, const gchar *description,
                                          NmbValidateReportLevel default_level)
{
  return nmb_validate_issue_new_full (issue_id, summary, description, default_level, NMB_VALIDATE_ISSUE_FLAGS_NONE);
}

// Hands the caller's reference over to the registry, which releases it when the table is
// destroyed. A caller that wants to keep using the issue beyond tear-down has to take its own
// reference. If one of the checks fails, nothing is inserted and the reference stays with the
// caller.
void nmb_validate_issue_register (NmbValidateIssue *issue)
{
  g_return_if_fail (issue != nullptr);
  // The table exists only between nmb_validate_report_load_issues and issues_deinit, so
  // registering outside that span is refused with a critical message.
  g_return_if_fail (issues_registry != nullptr);
  // Without this check, inserting an id a second time would replace the first issue and drop the
  // registry's reference to it, which could free an object that others had looked up.
  g_return_if_fail (g_hash_table_lookup (issues_registry, GUINT_TO_POINTER (issue->issue_id)) == nullptr);
  // The quark is a small integer and is stored in the key pointer itself, so keys need no
  // allocation and no destructor.
  g_hash_table_insert (issues_registry, GUINT_TO_POINTER (issue->issue_id), issue);
}

// The pointer returned is borrowed: it stays valid as long as the registry holds the issue, and
// callers that need it longer take a reference with nmb_validate_issue_ref. An unknown id gives
// null.
NmbValidateIssue *nmb_validate_issue_from_id (NmbValidateIssueId issue_id)
{
  // A lookup before loading or after tear-down is an ordinary miss here, not an error, unlike in
  // nmb_validate_issue_register.
  if (!issues_registry)
    return nullptr;
  return static_cast<NmbValidateIssue *> (g_hash_table_lookup (issues_registry, GUINT_TO_POINTER (issue_id)));
}

NmbValidateIssueId nmb_validate_issue_get_id (NmbValidateIssue *issue)
{
  // Zero works as the failure value because GLib reserves quark 0 for "no string", so no
  // registered issue can have it.
  g_return_val_if_fail (issue != nullptr, 0);
  return issue->issue_id;
}

// Changes the shared object in place, so whoever reads the default level from this issue
// afterwards gets the new value. It is a plain store without a lock, so it belongs to the set-up
// phase, before other threads read the level.
void nmb_validate_issue_set_default_level (NmbValidateIssue *issue, NmbValidateReportLevel level)
{
  g_return_if_fail (issue != nullptr);
  NMB_VALIDATE_REPORT_LOG (NMB_LEVEL_INFO, "Setting issue %s::%s default level to %s", issue->area, issue->name,
                           nmb_validate_report_level_get_name (level));
  issue->default_level = level;
}

// Returns its argument so that taking a reference can be written inside an assignment or a call.
// The caller must already hold a valid reference, or borrow one from the registry, while this
// runs.
NmbValidateIssue *nmb_validate_issue_ref (NmbValidateIssue *issue)
{
  g_return_val_if_fail (issue != nullptr, nullptr);
  // Atomic because references may be taken and dropped from different threads at once; a plain
  // increment could lose a count and free the issue too early.
  g_atomic_int_inc (&issue->refcount);
  return issue;
}

void nmb_validate_issue_unref (NmbValidateIssue *issue)
{
  g_return_if_fail (issue != nullptr);
  // True only for the caller that brings the count to zero, so with several threads letting go
  // together exactly one goes on to free. From 2 the count falls to 1 and the issue lives on; from
  // 1 it falls to 0 and the frees below run.
  if (!g_atomic_int_dec_and_test (&issue->refcount))
    return;
  g_free (issue->summary);
  g_free (issue->description);
  g_free (issue->area);
  g_free (issue->name);
  // The structure goes last, because the pointers to its strings are read from it until then.
  g_free (issue);
}

// The names are string literals, so callers must not free them. The first four can be read back by
// nmb_validate_report_level_from_name; "expected" and "unknown" both come back as the unknown
// level.
const gchar *nmb_validate_report_level_get_name (NmbValidateReportLevel level)
{
  switch (level) {
    case NMB_VALIDATE_REPORT_LEVEL_CRITICAL:
      return "critical";
    case NMB_VALIDATE_REPORT_LEVEL_WARNING:
      return "warning";
    case NMB_VALIDATE_REPORT_LEVEL_ISSUE:
      return "issue";
    case NMB_VALIDATE_REPORT_LEVEL_IGNORE:
      return "ignore";
    case NMB_VALIDATE_REPORT_LEVEL_EXPECTED:
      return "expected";
    // Also catches values outside the enum, so the result is never null and can go straight into a
    // "%s".
    default:
      return "unknown";
  }
}

NmbValidateReportLevel nmb_validate_report_level_from_name (const gchar *level_name)
{
  // "expected" is deliberately not accepted: only the runner turns reports into expected ones.
  if (!level_name)
    return NMB_VALIDATE_REPORT_LEVEL_UNKNOWN;
  // The comparison is exact and case-sensitive: "critical" matches, whereas "Critical" or
  // "critical " falls through to the unknown level.
  if (g_strcmp0 (level_name, "critical") == 0)
    return NMB_VALIDATE_REPORT_LEVEL_CRITICAL;
  if (g_strcmp0 (level_name, "warning") == 0)
    return NMB_VALIDATE_REPORT_LEVEL_WARNING;
  if (g_strcmp0 (level_name, "issue") == 0)
    return NMB_VALIDATE_REPORT_LEVEL_ISSUE;
  if (g_strcmp0 (level_name, "ignore") == 0)
    return NMB_VALIDATE_REPORT_LEVEL_IGNORE;
  // An unrecognised name gives no message here, so the caller has to compare with the unknown
  // level to notice a typing mistake.
  return NMB_VALIDATE_REPORT_LEVEL_UNKNOWN;
}

void nmb_validate_report_load_issues (void)
{
  // A second load would overwrite the pointer and leak the first table, so issues_deinit has to
  // run in between.
  g_return_if_fail (issues_registry == nullptr);
  // Direct hashing suits keys that are integers packed into pointers. The value destructor is what
  // makes the registry an owner: destroying the table drops one reference to each issue.
  issues_registry = g_hash_table_new_full (g_direct_hash, g_direct_equal, nullptr,
                                           reinterpret_cast<GDestroyNotify> (nmb_validate_issue_unref));
  for (const auto &row : kBuiltinIssues) {
    // The static variant keeps the pointer without copying the text, which is sound because the
    // table's literals live as long as the program. The same string always maps to the same quark,
    // so ids stay equal across a tear-down and a new load.
    NmbValidateIssue *issue = nmb_validate_issue_new_full (g_quark_from_static_string (row.id), row.summary,
                                                           row.description, row.level, row.flags);
    // A row whose id lacked "::" would arrive here as null and be turned away by the first check,
    // leaving the other rows unaffected.
    nmb_validate_issue_register (issue);
  }
}

} // extern "C"

// Also does nothing harmful when the registry was never loaded. Issues on which someone else still
// holds a reference outlive the table; the others are freed with it, so borrowed pointers end
// here.
void nmb::validate::issues_deinit (void)
{
  if (issues_registry)
    g_hash_table_unref (issues_registry);
  // The null tells nmb_validate_issue_from_id that there is nothing to search and lets
  // nmb_validate_report_load_issues pass its own check the next time.
  issues_registry = nullptr;
}

extern "C" {

// Prints one paragraph followed by a blank line, so "buffer is late" comes out as "Buffer is
// late". The source text is left untouched, as only the printed first character is changed.
static void print_capitalised (const char *text)
{
  // An empty text must not print a NUL character.
  if (!text || !*text) {
    nmb_validate_printf (nullptr, "\n\n");
    return;
  }
  // The ASCII version ignores the locale and leaves bytes outside a-z alone. For a one-letter
  // text, text + 1 points at the terminator and the "%s" prints nothing.
  nmb_validate_printf (nullptr, "%c%s\n\n", g_ascii_toupper (text[0]), text + 1);
}

// Writes the catalogue as Markdown-like text, one heading per issue. The order is that of the hash
// table, not that of registration, so nothing should depend on it.
void nmb_validate_print_issues (void)
{
  g_return_if_fail (issues_registry != nullptr);
  GHashTableIter iter;
  gpointer value;
  // The table must not gain or lose entries while this iterator is in use, so the loop body only
  // reads and prints.
  g_hash_table_iter_init (&iter, issues_registry);
  while (g_hash_table_iter_next (&iter, nullptr, &value)) {
    auto *issue = static_cast<NmbValidateIssue *> (value);
    // The full id comes from the quark, and the number next to it is the quark itself; it depends
    // on the order in which strings were registered in this process and may differ between runs.
    nmb_validate_printf (nullptr, "\n# `%s` (%u)\n\n", g_quark_to_string (issue->issue_id), issue->issue_id);
    print_capitalised (issue->summary);
    // Skipped when null, because print_capitalised would otherwise add an empty paragraph.
    if (issue->description)
      print_capitalised (issue->description);
    nmb_validate_printf (nullptr, "Area: %s\n", issue->area);
    nmb_validate_printf (nullptr, "Name: %s\n", issue->name);
    // Shows the level in force now, including changes made by
    // nmb_validate_issue_set_default_level, not the one in the built-in row.
    nmb_validate_printf (nullptr, "Default severity: %s\n\n",
                         nmb_validate_report_level_get_name (issue->default_level));
  }
}

} // extern "C"
