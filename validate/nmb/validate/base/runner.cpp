/*
 * Collects the issue reports raised during validation and decides how each is shown, grouped or
 * dropped. A runner reads its reporting levels and expected issues when it is initialised, then
 * hooks element creation so that new pipelines can be given a monitor. Reports come in through
 * nmb_validate_runner_add_report(), which puts them either in a list of individual reports or in a
 * table grouped by issue; nmb_validate_runner_printf() reads both and derives the result code, 0
 * or 18. One mutex covers the reports, the table and the expected issues; it is not recursive, so
 * signals are emitted without it.
 */
#include "nmb/validate/runner.h"

#include <json-glib/json-glib.h>
#include <nmb/debug.h>
#include <nmb/dotdump.h>
#include <nmb/pipeline.h>
#include <nmb/utils.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nmb/validate/init.h"
#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/base/runner-hooks.h"
#include "nmb/validate/base/test-file-hooks.h"
#include "nmb/validate/reporter.h"
#include "nmb/validate/server-link.h"
#include "nmb/validate/base/server-link-private.h"

NMB_DEBUG_CATEGORY_STATIC (nmb_validate_runner_debug);

namespace {

using nmb::validate::GCharPtr;
using nmb::validate::StrvPtr;
using ReportRef = nmb::MiniRef<NmbValidateReport>;

enum { PROP_0, PROP_PARAMS };
enum { SIGNAL_REPORT_ADDED, SIGNAL_STOPPING, N_SIGNALS };
guint signals[N_SIGNALS];

// Every pattern of an expected issue is compiled when the issue is loaded: matching then never
// raises a GLib warning while the runner lock is held.
struct ExpectedIssue {
  // A copy owned by the runner. The struct has no destructor, so the code that drops an entry must
  // free this and the regex.
  NmbStructure *entry;
  GRegex *details; // NULL when the entry gives no "details"
};

// The struct is copied freely between containers, so it has no destructor; finalize frees each
// pattern once.
struct PatternLevel {
  GPatternSpec *pattern;
  NmbValidateReportingDetails level;
};

// The synthesized reports that share one issue id; they are printed under a single heading and
// count as one issue.
struct SynthesisEntry {
  NmbValidateIssueId issue_id;
  std::vector<ReportRef> reports;
};

// Set once any element was created while a runner's hook was installed.
std::atomic<bool> element_created{false};

// Stays NULL until set_runner_hooks() is called, which is why callers of hooks() test the result
// before using it.
std::atomic<const nmb::validate::RunnerHooks *> runner_hooks{nullptr};

const nmb::validate::RunnerHooks *hooks ()
{
  // Pairs with the release store in set_runner_hooks(), so a thread that sees the pointer also
  // sees what was written to the table before the store.
  return runner_hooks.load (std::memory_order_acquire);
}

} // namespace

// Lives in memory that GObject allocates as raw bytes, so nmb_validate_runner_init() constructs it
// with placement new and finalize runs the destructor by hand. A member that is a raw owning
// pointer must also be released in finalize.
struct _NmbValidateRunnerPrivate {
  std::mutex lock; // guards reports, reports_by_type and expected_issues
  std::vector<ReportRef> reports;
  // Applies when neither the reporter nor a pattern on the issue id gives a level.
  NmbValidateReportingDetails default_level = NMB_VALIDATE_SHOW_SMART;
  std::vector<SynthesisEntry> reports_by_type; // in order of first appearance
  // Searched from the front and the first match wins, so the place of insertion matters.
  std::vector<PatternLevel> report_pattern_levels;
  // When set, finalize skips the exit report and the library's deinitialisation, and pipelines are
  // monitored only if monitor_all_pipelines is set.
  gboolean user_created = FALSE;
  gchar *params = nullptr;
  // Glob patterns split from params. NULL means no restriction on names, whereas an empty array
  // matches no pipeline.
  gchar **pipeline_names = nullptr;
  std::vector<ExpectedIssue> expected_issues;
  gboolean monitor_all_pipelines = FALSE;
};

G_DEFINE_TYPE_WITH_CODE (NmbValidateRunner, nmb_validate_runner, NMB_TYPE_TRACER,
                         G_ADD_PRIVATE (NmbValidateRunner)
                             NMB_DEBUG_CATEGORY_INIT (nmb_validate_runner_debug, "nmbvalidaterunner",
                                                      NMB_DEBUG_FG_YELLOW, "Nmb validate runner"))

namespace {

// A level word: a whole decimal number (any value), or a name compared without case.
bool parse_reporting_level (const char *word, NmbValidateReportingDetails *out)
{
  GCharPtr text (g_strstrip (g_strdup (word)));
  const char *t = text.get ();
  // "2" is accepted as the value 2, while "2x" is refused for its trailing character. "-1" does
  // not start with a digit, so it is looked up as a name and fails.
  if (g_ascii_isdigit (t[0])) {
    char *end = nullptr;
    gint64 v = g_ascii_strtoll (t, &end, 10);
    if (*end != '\0')
      return false;
    *out = static_cast<NmbValidateReportingDetails> (v);
    return true;
  }
  static const std::pair<const char *, NmbValidateReportingDetails> names[] = {
      {"none", NMB_VALIDATE_SHOW_NONE},         {"synthetic", NMB_VALIDATE_SHOW_SYNTHETIC},
      {"subchain", NMB_VALIDATE_SHOW_SUBCHAIN}, {"monitor", NMB_VALIDATE_SHOW_MONITOR},
      {"all", NMB_VALIDATE_SHOW_ALL},           {"smart", NMB_VALIDATE_SHOW_SMART}};
  for (const auto &[name, level] : names) {
    if (g_ascii_strcasecmp (t, name) == 0) {
      *out = level;
      return true;
    }
  }
  return false;
}

void replace_double_colons (gchar *text)
{
  // "::" becomes "__" in place: same length, so no reallocation.
  for (gchar *p = strstr (text, "::"); p; p = strstr (p + 2, "::"))
    p[0] = p[1] = '_';
}

// Each comma-separated piece is either a bare level, which sets the default (the last valid one
// wins), or "pattern:level". Pieces that do not parse are dropped. With
// "synthetic,foo*:all,foo::bar:none" the default becomes synthetic and the list ends up as
// foo__bar=none, foo*=all, so the issue foo::bar is not reported while foo::other gets the level
// all.
void set_report_levels_from_string (NmbValidateRunnerPrivate *priv, const char *text)
{
  NMB_CAT_DEBUG (nmb_validate_runner_debug, "setting report levels from string [%s]", text);
  StrvPtr pieces (g_strsplit (text, ",", -1));
  for (gchar **p = pieces.get (); *p; ++p) {
    // Must come before the search for ':', otherwise the "::" inside an issue id would be taken
    // for the separator between pattern and level.
    replace_double_colons (*p);
    if (strchr (*p, ':')) {
      StrvPtr parts (g_strsplit (*p, ":", 2));
      NmbValidateReportingDetails level;
      if (parts.get ()[0] && parts.get ()[1] && parse_reporting_level (parts.get ()[1], &level)) {
        PatternLevel record{g_pattern_spec_new (parts.get ()[0]), level};
        // Going to the front lets a pattern with "__" be tried before plain ones such as "foo*".
        // Among the patterns with "__", the one given last is tried first.
        if (strstr (parts.get ()[0], "__"))
          priv->report_pattern_levels.insert (priv->report_pattern_levels.begin (), record);
        else
          priv->report_pattern_levels.push_back (record);
      }
    } else {
      NmbValidateReportingDetails level;
      if (parse_reporting_level (*p, &level))
        priv->default_level = level;
    }
  }
}

// The fields present in the entry must all match and absent ones are not compared, so an entry
// with none of the five matches any report. It is called with the runner lock held and must not
// call back into the runner.
bool expected_issue_matches (const ExpectedIssue &expected, NmbValidateReport *report)
{
  const NmbStructure *entry = expected.entry;
  if (const char *id = nmb_structure_get_string (entry, "issue-id")) {
    if (g_quark_from_string (id) != report->issue->issue_id)
      return false;
  }
  if (const char *summary = nmb_structure_get_string (entry, "summary")) {
    if (g_strcmp0 (summary, report->issue->summary) != 0)
      return false;
  }
  if (expected.details) {
    // The pattern may match anywhere in the message unless it is anchored. A missing message is
    // matched as empty text.
    if (!g_regex_match (expected.details, report->message ? report->message : "", static_cast<GRegexMatchFlags> (0),
                        nullptr))
      return false;
  }
  if (const char *detected_on = nmb_structure_get_string (entry, "detected-on")) {
    if (g_strcmp0 (detected_on, report->reporter_name) != 0)
      return false;
  }
  if (const char *level = nmb_structure_get_string (entry, "level")) {
    if (g_strcmp0 (level, nmb_validate_report_level_get_name (report->level)) != 0)
      return false;
  }
  return true;
}

bool is_sometimes (const NmbStructure *entry)
{
  gboolean sometimes = FALSE;
  return nmb_structure_get_boolean (entry, "sometimes", &sometimes) && sometimes;
}

// Does nothing for a report without a reporter, or whose reporter has no pipeline. The name of the
// graph is stored in the report, replacing an earlier one.
void dump_report_dot (NmbValidateReport *report, const NmbStructure *config)
{
  if (!report->reporter)
    return;
  NmbPipeline *pipeline = nmb_validate_reporter_get_pipeline (report->reporter);
  if (!pipeline)
    return;
  const NmbClockTime elapsed = nmb_util_get_timestamp () - nmb::validate::library_start_time ();
  // Only the last path component is used, because a reporter name such as "pipe/sink" would
  // otherwise put a directory separator into the file name.
  GCharPtr reporter_base (g_path_get_basename (report->reporter_name ? report->reporter_name : ""));
  GCharPtr name (g_strdup_printf (NMB_TIME_FORMAT "-validate-report-%s-on-%s-%s", NMB_TIME_ARGS (elapsed),
                                  nmb_validate_report_level_get_name (report->level), reporter_base.get (),
                                  g_quark_to_string (report->issue->issue_id)));
  g_free (report->dotfile_name);
  report->dotfile_name = g_strdup (name.get ());

  gint details = NMB_DEBUG_GRAPH_SHOW_ALL;
  if (config)
    nmb_structure_get_int (config, "details", &details);
  nmb_debug_bin_to_dot_file (NMB_BIN (pipeline), static_cast<NmbDebugGraphDetails> (details), name.get ());
  g_object_unref (pipeline);
}

// Asks for at most one graph per report. Critical and aborting reports need no configuration;
// others need a "dot-pipeline" entry whose level admits them. The first such entry wins, and its
// "details" choose what the graph shows.
void maybe_dump_dot (NmbValidateReport *report)
{
  if (report->level == NMB_VALIDATE_REPORT_LEVEL_CRITICAL || nmb_validate_report_check_abort (report)) {
    dump_report_dot (report, nullptr);
    return;
  }
  for (GList *l = hooks () ? hooks ()->config () : nullptr; l; l = l->next) {
    auto *config = static_cast<const NmbStructure *> (l->data);
    if (g_strcmp0 (nmb_structure_get_string (config, "action"), "dot-pipeline") != 0)
      continue;
    // An entry without "report-level" keeps this threshold.
    NmbValidateReportLevel level = NMB_VALIDATE_REPORT_LEVEL_CRITICAL;
    if (const char *name = nmb_structure_get_string (config, "report-level"))
      level = nmb_validate_report_level_from_name (name);
    if (level >= report->level) {
      dump_report_dot (report, config);
      return;
    }
  }
}

void file_individually (NmbValidateRunner *runner, NmbValidateReport *report)
{
  {
    std::lock_guard<std::mutex> lock (runner->priv->lock);
    runner->priv->reports.push_back (ReportRef::ref (report));
  }
  // Emitted after the lock is released: a handler may call nmb_validate_runner_get_reports() or
  // another function that takes the same mutex, which would otherwise deadlock.
  g_signal_emit (runner, signals[SIGNAL_REPORT_ADDED], 0, report);
}

// Adds the report to its issue's group, or opens a new group at the end, which keeps the order of
// first appearance. No "report-added" signal is emitted on this path.
void synthesize_report (NmbValidateRunner *runner, NmbValidateReport *report)
{
  std::lock_guard<std::mutex> lock (runner->priv->lock);
  auto &table = runner->priv->reports_by_type;
  for (auto &entry : table) {
    if (entry.issue_id == report->issue->issue_id) {
      entry.reports.push_back (ReportRef::ref (report));
      return;
    }
  }
  table.push_back ({report->issue->issue_id, {}});
  table.back ().reports.push_back (ReportRef::ref (report));
}

void element_new_hook (GObject *self, guint64, NmbElement *element)
{
  // Set before the pipeline test because nmb_validate_runner_new() refuses to create a runner
  // after any element, not just after a pipeline.
  element_created = true;
  if (!NMB_IS_PIPELINE (element))
    return;
  auto *runner = NMB_VALIDATE_RUNNER (self);
  if (!nmb::validate::runner_should_monitor (runner, NMB_PIPELINE (element)))
    return;
  // Nobody else holds a monitor made here: the pipeline keeps it for as long as it lives.
  gpointer monitor = hooks () ? hooks ()->monitor_pipeline (NMB_PIPELINE (element), runner) : nullptr;
  if (monitor)
    g_object_set_data_full (G_OBJECT (element), "validate-runner-monitor", monitor, g_object_unref);
}

void runner_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *priv = NMB_VALIDATE_RUNNER (object)->priv;
  switch (prop_id) {
    case PROP_PARAMS:
      g_free (priv->params);
      g_strfreev (priv->pipeline_names);
      // Reset before the new value is looked at, so that a NULL value leaves no dangling array and
      // lifts the restriction on names.
      priv->pipeline_names = nullptr;
      priv->params = g_value_dup_string (value);
      // "pipe*,play" gives the patterns "pipe*" and "play". Blanks around a comma stay part of the
      // pattern.
      if (priv->params)
        priv->pipeline_names = g_strsplit (priv->params, ",", -1);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

void runner_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *priv = NMB_VALIDATE_RUNNER (object)->priv;
  switch (prop_id) {
    case PROP_PARAMS:
      g_value_set_string (value, priv->params);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

// The caller holds the runner lock, except in finalize, where the last reference is already gone.
void clear_expected_issues (NmbValidateRunnerPrivate *priv)
{
  for (auto &e : priv->expected_issues) {
    nmb_structure_free (e.entry);
    if (e.details)
      g_regex_unref (e.details);
  }
  priv->expected_issues.clear ();
}

} // namespace

static void nmb_validate_runner_constructed (GObject *object)
{
  G_OBJECT_CLASS (nmb_validate_runner_parent_class)->constructed (object);
  // A runner the framework creates as a tracer initialises the library itself, standing in for
  // the default runner the initialisation would otherwise create.
  if (!nmb_validate_is_initialized ()) {
    nmb::validate::set_waiting_runner (NMB_VALIDATE_RUNNER (object), FALSE);
    nmb_validate_init ();
    nmb::validate::clear_waiting_runner (NMB_VALIDATE_RUNNER (object));
  }
  // The initialisation fills the hooks in, so they are asked only from here on.
  if (hooks ())
    hooks ()->register_elements ();
}

// The exit report comes first because it reads the reports and expected issues released further
// down. Deinitialisation comes last, after the parent class has finished with the object.
static void nmb_validate_runner_finalize (GObject *object)
{
  auto *runner = NMB_VALIDATE_RUNNER (object);
  auto *priv = runner->priv;
  // Copied because priv is already destroyed when the value is tested the second time.
  const gboolean user_created = priv->user_created;
  if (!user_created)
    nmb_validate_runner_exit (runner, TRUE);

  priv->reports.clear ();
  priv->reports_by_type.clear ();
  for (auto &p : priv->report_pattern_levels)
    g_pattern_spec_free (p.pattern);
  priv->report_pattern_levels.clear ();
  clear_expected_issues (priv);
  g_free (priv->params);
  g_strfreev (priv->pipeline_names);
  // GObject releases the memory but runs no C++ destructors. After this line priv must not be
  // touched.
  priv->~_NmbValidateRunnerPrivate ();

  G_OBJECT_CLASS (nmb_validate_runner_parent_class)->finalize (object);
  if (!user_created)
    nmb_validate_deinit ();
}

static void nmb_validate_runner_class_init (NmbValidateRunnerClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->set_property = runner_set_property;
  gobject_class->get_property = runner_get_property;
  gobject_class->constructed = nmb_validate_runner_constructed;
  gobject_class->finalize = nmb_validate_runner_finalize;

  g_object_class_install_property (
      gobject_class, PROP_PARAMS,
      g_param_spec_string ("params", "Params", "Extra configuration parameters", nullptr,
                           static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));

  // Reaches handlers only for reports filed individually, not for synthesized or suppressed ones.
  signals[SIGNAL_REPORT_ADDED] = g_signal_new ("report-added", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                                               nullptr, nullptr, G_TYPE_NONE, 1, NMB_TYPE_VALIDATE_REPORT);
  signals[SIGNAL_STOPPING] = g_signal_new ("stopping", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                                           nullptr, nullptr, G_TYPE_NONE, 0);
}

static void nmb_validate_runner_init (NmbValidateRunner *runner)
{
  runner->priv = static_cast<NmbValidateRunnerPrivate *> (nmb_validate_runner_get_instance_private (runner));
  // Must precede any use of priv: GObject hands out zeroed memory, but the mutex, the vectors and
  // the default level need their constructors.
  new (runner->priv) NmbValidateRunnerPrivate ();
  if (const char *details = g_getenv ("NMB_VALIDATE_REPORTING_DETAILS"))
    set_report_levels_from_string (runner->priv, details);
  const nmb::validate::TestFileHooks *test_file = nmb::validate::test_file_hooks ();
  GList *expected = test_file ? test_file->expected_issues () : nullptr;
  if (expected)
    nmb::validate::runner_set_expected_issues (runner, expected);
  // The runner has taken its own copies, so the list is freed together with its entries.
  g_list_free_full (expected, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
  nmb_tracing_register_hook (NMB_TRACER (runner), "element-new", G_CALLBACK (element_new_hook));
}

namespace nmb::validate {

void set_runner_hooks (const RunnerHooks *hooks)
{
  runner_hooks.store (hooks, std::memory_order_release);
}

} // namespace nmb::validate

// monitor_all_pipelines accepts everything, even for a user-created runner, which otherwise
// accepts nothing. A runner without name patterns accepts every pipeline. Only with patterns is an
// existing monitor looked for, and then the whole pipeline name has to match one of them: with
// "pipe*,play", "pipe0" is accepted and "player" is not.
gboolean nmb::validate::runner_should_monitor (NmbValidateRunner *runner, NmbPipeline *pipeline)
{
  auto *priv = runner->priv;
  if (priv->monitor_all_pipelines)
    return TRUE;
  if (priv->user_created)
    return FALSE;
  if (!priv->pipeline_names)
    return TRUE;
  if (auto *monitor = g_object_get_data (G_OBJECT (pipeline), "validate-monitor")) {
    NmbValidateRunner *monitor_runner = NMB_IS_VALIDATE_REPORTER (monitor)
                                            ? nmb_validate_reporter_get_runner (NMB_VALIDATE_REPORTER (monitor))
                                            : nullptr;
    NMB_CAT_ERROR (nmb_validate_runner_debug,
                   "Pipeline %p\aA is already monitored by %p\aA using runner: %p\aA NOT monitoring again.", pipeline,
                   monitor, monitor_runner);
    if (monitor_runner)
      g_object_unref (monitor_runner);
    return FALSE;
  }
  for (gchar **p = priv->pipeline_names; *p; ++p)
    if (g_pattern_match_simple (*p, NMB_OBJECT_NAME (pipeline)))
      return TRUE;
  return FALSE;
}

// Replaces the whole set with copies, so the caller keeps ownership of the list and its entries.
// The regexes are compiled before the lock is taken, so other threads wait only for the swap.
void nmb::validate::runner_set_expected_issues (NmbValidateRunner *runner, GList *entries)
{
  g_return_if_fail (NMB_IS_VALIDATE_RUNNER (runner));
  std::vector<ExpectedIssue> compiled;
  for (GList *l = entries; l; l = l->next) {
    auto *entry = static_cast<NmbStructure *> (l->data);
    GRegex *details = nullptr;
    if (const char *pattern = nmb_structure_get_string (entry, "details")) {
      GError *error = nullptr;
      details = g_regex_new (pattern, static_cast<GRegexCompileFlags> (0), static_cast<GRegexMatchFlags> (0), &error);
      if (!details) {
        std::string message = error->message;
        g_error_free (error);
        for (auto &c : compiled) {
          nmb_structure_free (c.entry);
          if (c.details)
            g_regex_unref (c.details);
        }
        NmbStructure *copy = nmb_structure_copy (entry);
        nmb_validate_error_structure (copy, "Invalid regular expression '%s' in expected issue: %s", pattern,
                                      message.c_str ());
      }
    }
    compiled.push_back ({nmb_structure_copy (entry), details});
  }
  std::lock_guard<std::mutex> lock (runner->priv->lock);
  clear_expected_issues (runner->priv);
  runner->priv->expected_issues = std::move (compiled);
}

extern "C" {

// Hands out the waiting runner if there is one, otherwise makes a new one and marks it as
// user-created. The registered overrides are then pointed at whichever runner is returned.
NmbValidateRunner *nmb_validate_runner_new (void)
{
  NmbValidateRunner *runner = nmb::validate::take_waiting_runner ();
  if (!runner) {
    // The element hook is registered when a runner is initialised, so a runner made now would have
    // missed the elements created earlier.
    if (element_created)
      nmb_validate_abort ("Should never create a NmbValidateRunner after a NmbElement has been created in the "
                          "same process.");
    runner = static_cast<NmbValidateRunner *> (g_object_new (NMB_TYPE_VALIDATE_RUNNER, nullptr));
    runner->priv->user_created = TRUE;
  }
  GList *overrides = hooks () ? hooks ()->overrides () : nullptr;
  for (GList *l = overrides; l; l = l->next)
    nmb_validate_reporter_set_runner (NMB_VALIDATE_REPORTER (l->data), runner);
  g_list_free_full (overrides, g_object_unref);
  return runner;
}

} // extern "C"

// After this, finalize neither prints the results nor deinitialises the library, so whoever holds
// the runner has to call nmb_validate_runner_exit() to get them.
void nmb::validate::runner_mark_user_created (NmbValidateRunner *runner)
{
  runner->priv->user_created = TRUE;
}

extern "C" {

// An expected issue is relabelled first, so that the server link, the graph dump and the tests for
// critical reports all see the new level. The reporting level is then the reporter's own, else
// that of the first pattern matching the issue id, else the default. A level from the first two
// sources files the report individually unless it is none; only the default can lead to the
// grouped synthesis.
void nmb_validate_runner_add_report (NmbValidateRunner *runner, NmbValidateReport *report)
{
  g_return_if_fail (NMB_IS_VALIDATE_RUNNER (runner));
  auto *priv = runner->priv;
  if (report->level == NMB_VALIDATE_REPORT_LEVEL_IGNORE)
    return;

  {
    std::lock_guard<std::mutex> lock (priv->lock);
    for (auto it = priv->expected_issues.begin (); it != priv->expected_issues.end (); ++it) {
      if (!expected_issue_matches (*it, report))
        continue;
      // An ordinary entry covers one report: two identical reports need two entries, or the second
      // keeps its level. A "sometimes" entry stays and can match again.
      if (!is_sometimes (it->entry)) {
        nmb_structure_free (it->entry);
        if (it->details)
          g_regex_unref (it->details);
        priv->expected_issues.erase (it);
      }
      // Read without this lock by the reports folded into this one (see the reporter).
      std::atomic_ref (report->level).store (NMB_VALIDATE_REPORT_LEVEL_EXPECTED);
      NMB_CAT_INFO (nmb_validate_runner_debug, "Found expected issue: %p", report);
      // The loop has to end here: the erase above invalidates the iterator, and one report uses up
      // at most one entry.
      break;
    }
  }

  // Done before the reporting levels are consulted, so a report that is not shown locally is still
  // sent.
  if (nmb::validate::has_server_link ())
    nmb_validate_send (json_boxed_serialize (NMB_TYPE_VALIDATE_REPORT, report));

  maybe_dump_dot (report);

  NmbValidateReportingDetails reporter_level =
      report->reporter ? nmb_validate_reporter_get_reporting_level (report->reporter) : NMB_VALIDATE_SHOW_UNKNOWN;
  NmbValidateReportingDetails level = reporter_level;
  if (level == NMB_VALIDATE_SHOW_UNKNOWN)
    level = nmb_validate_runner_get_reporting_level_for_name (runner, g_quark_to_string (report->issue->issue_id));

  if (level != NMB_VALIDATE_SHOW_UNKNOWN) {
    if (level == NMB_VALIDATE_SHOW_NONE) {
      NMB_CAT_DEBUG (nmb_validate_runner_debug, "Not reporting.");
      return;
    }
    file_individually (runner, report);
    return;
  }

  report->reporting_level = priv->default_level;
  switch (priv->default_level) {
    case NMB_VALIDATE_SHOW_NONE:
      return;
    case NMB_VALIDATE_SHOW_SMART:
      // Smart files critical and aborting reports individually and treats the rest as synthetic
      // does.
      if (nmb_validate_report_check_abort (report) || report->level == NMB_VALIDATE_REPORT_LEVEL_CRITICAL)
        break;
      [[fallthrough]];
    case NMB_VALIDATE_SHOW_SYNTHETIC:
      // A report that carries a trace is not grouped, even at the synthetic level.
      if (!report->trace) {
        synthesize_report (runner, report);
        return;
      }
      break;
    default:
      break;
  }
  file_individually (runner, report);
}

// Returns the individually filed reports in filing order; walking backwards and prepending avoids
// a traversal of the list for each report. The caller owns the list and a reference to each
// report. Synthesized reports are not included.
GList *nmb_validate_runner_get_reports (NmbValidateRunner *runner)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_RUNNER (runner), nullptr);
  std::lock_guard<std::mutex> lock (runner->priv->lock);
  GList *result = nullptr;
  for (auto it = runner->priv->reports.rbegin (); it != runner->priv->reports.rend (); ++it)
    result = g_list_prepend (result, nmb_validate_report_ref (it->get ()));
  return result;
}

// Counts each individual report plus its repeats, but each synthesized group once. Two individual
// reports, one of them with three repeats, and five synthesized reports over two issues give 2 + 3
// + 2 = 7.
guint nmb_validate_runner_get_reports_count (NmbValidateRunner *runner)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_RUNNER (runner), 0);
  std::lock_guard<std::mutex> lock (runner->priv->lock);
  guint count = runner->priv->reports.size ();
  for (const auto &r : runner->priv->reports)
    count += g_list_length (r.get ()->repeated_reports);
  return count + runner->priv->reports_by_type.size ();
}

NmbValidateReportingDetails nmb_validate_runner_get_default_reporting_level (NmbValidateRunner *runner)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_RUNNER (runner), NMB_VALIDATE_SHOW_UNKNOWN);
  return runner->priv->default_level;
}

// Rewrites "::" as was done for the stored patterns, so "foo::bar" is tested as "foo__bar". The
// unknown level stands for a NULL name or no matching pattern, and sends
// nmb_validate_runner_add_report() on to the default level.
NmbValidateReportingDetails nmb_validate_runner_get_reporting_level_for_name (NmbValidateRunner *runner,
                                                                              const gchar *name)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_RUNNER (runner), NMB_VALIDATE_SHOW_UNKNOWN);
  if (!name)
    return NMB_VALIDATE_SHOW_UNKNOWN;
  GCharPtr fixed (g_strdup (name));
  replace_double_colons (fixed.get ());
  for (const auto &p : runner->priv->report_pattern_levels)
    if (g_pattern_spec_match_string (p.pattern, fixed.get ()))
      return p.level;
  return NMB_VALIDATE_SHOW_UNKNOWN;
}

// Only sets the flag that runner_should_monitor() reads; it attaches no monitor to pipelines that
// already exist.
void nmb_validate_runner_set_monitor_all_pipelines (NmbValidateRunner *runner, gboolean monitor_all)
{
  g_return_if_fail (NMB_IS_VALIDATE_RUNNER (runner));
  runner->priv->monitor_all_pipelines = monitor_all;
}

// Prints the groups first, then the individual reports, and returns 18 if a critical is among
// them, otherwise 0. The reports stay stored, so a second call goes through them again.
int nmb_validate_runner_printf (NmbValidateRunner *runner)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_RUNNER (runner), 1);
  auto *priv = runner->priv;
  // Holds references, so the messages can still be read after the lock is released.
  std::vector<ReportRef> criticals;

  {
    std::lock_guard<std::mutex> lock (priv->lock);
    for (const auto &entry : priv->reports_by_type) {
      // The print flags leave reports out of the synthesis as they do below; a critical left out
      // still counts.
      std::vector<NmbValidateReport *> shown;
      for (const auto &r : entry.reports) {
        if (nmb_validate_report_should_print (r.get ()))
          shown.push_back (r.get ());
        if (r.get ()->level == NMB_VALIDATE_REPORT_LEVEL_CRITICAL)
          criticals.push_back (r);
      }
      if (shown.empty ())
        continue;
      // The first shown report stands for its group: its level and description are printed once,
      // around the lines for each report.
      nmb_validate_report_print_level (shown.front ());
      for (NmbValidateReport *r : shown) {
        nmb_validate_report_print_detected_on (r);
        if (r->level == NMB_VALIDATE_REPORT_LEVEL_CRITICAL || (r->issue->flags & NMB_VALIDATE_ISSUE_FLAGS_FULL_DETAILS))
          nmb_validate_report_print_details (r);
      }
      nmb_validate_report_print_description (shown.front ());
      nmb_validate_printf (nullptr, "\n");
    }
  }

  // Printing works on a copy taken under the lock, so other threads can file reports meanwhile;
  // those filed after the copy are not printed.
  std::vector<ReportRef> reports;
  {
    std::lock_guard<std::mutex> lock (priv->lock);
    reports = priv->reports;
  }
  for (const auto &r : reports) {
    if (nmb_validate_report_should_print (r.get ()))
      nmb_validate_report_printf (r.get ());
    if (r.get ()->level == NMB_VALIDATE_REPORT_LEVEL_CRITICAL)
      criticals.push_back (r);
  }

  int result = 0;
  if (!criticals.empty ()) {
    std::string block = "\n\n**Got criticals. Return value set to 18**:\n";
    for (const auto &r : criticals) {
      block += "  * critical error ";
      block += r.get ()->message ? r.get ()->message : "(null)";
      block += "\n";
    }
    block += "\n";
    fputs (block.c_str (), stderr);
    fflush (stderr);
    result = 18;
  }
  // The count takes the lock itself, so the lock must not be held here. It includes reports that
  // the print flags left out.
  nmb_validate_printf (nullptr, "Issues found: %u\n", nmb_validate_runner_get_reports_count (runner));
  return result;
}

// The "stopping" signal goes first, so that reports filed by its handlers can still be seen by the
// checks below. The expected issues are consumed, so a second call does not complain about them
// again.
int nmb_validate_runner_exit (NmbValidateRunner *runner, gboolean print_result)
{
  g_return_val_if_fail (NMB_IS_VALIDATE_RUNNER (runner), 1);
  auto *priv = runner->priv;
  g_signal_emit (runner, signals[SIGNAL_STOPPING], 0);

  int result = 0;
  if (print_result) {
    result = nmb_validate_runner_printf (runner);
  } else {
    std::lock_guard<std::mutex> lock (priv->lock);
    for (const auto &r : priv->reports)
      if (r.get ()->level == NMB_VALIDATE_REPORT_LEVEL_CRITICAL)
        result = 18;
  }

  // The uncounted list is needed here, because asking for a counted one would mark entries as used
  // just before the test for unused ones.
  GList *configs = hooks () ? hooks ()->all_config () : nullptr;
  for (GList *l = configs; l; l = l->next) {
    auto *entry = static_cast<NmbStructure *> (l->data);
    if (!nmb_structure_has_field (entry, "__n_usages__"))
      nmb_validate_error_structure (entry, "Unused config: '%p\aA'", entry);
  }
  g_list_free (configs);

  // Moved out under the lock and reported after its release, since reporting an error is work that
  // should not run while the runner is locked.
  std::vector<ExpectedIssue> left;
  {
    std::lock_guard<std::mutex> lock (priv->lock);
    left = std::move (priv->expected_issues);
    priv->expected_issues.clear ();
  }
  for (auto &e : left) {
    if (is_sometimes (e.entry))
      continue;
    // The message shows a copy without the bookkeeping fields, while the entry passed along with
    // it keeps them.
    NmbStructure *shown = nmb_structure_copy (e.entry);
    nmb_structure_remove_fields (shown, "__debug__", "__lineno__", "__filename__", NULL);
    nmb_validate_error_structure (e.entry, "Expected issue didn't happen: '%p\aA'", shown);
  }
  for (auto &e : left) {
    nmb_structure_free (e.entry);
    if (e.details)
      g_regex_unref (e.details);
  }
  return result;
}

} // extern "C"
