/*
 * Keeps one process-wide structure of variables and expands $(name) references with it. Resolving
 * a structure walks its fields, lists and nested structures, replaces references in strings, and
 * then turns a string of the form expr(...) into a double. A name is looked up in the caller's
 * local variables first and then, unless the flags forbid it, in the globals. The helpers use the
 * globals and the compiled pattern without checking them, so the entry points call ensure_globals
 * before they reach those helpers. Another entry point derives path variables from the name of a
 * structure file.
 */
#include "nmb/validate/variables.h"

#include <nmb/value.h>

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nmb/validate/expression.h"
#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"
#include "nmb/validate/config/variables-private.h"
#include "nmb/validate/structure-file.h"

namespace {

using nmb::validate::GCharPtr;

// Guards the globals and the pattern together, so once ensure_globals has returned both are there.
std::once_flag globals_once;
NmbStructure *globals = nullptr; // lives until the process ends
GRegex *reference_regex = nullptr;

// Paths are stored with backslashes doubled so they survive a round trip through structure text.
std::string escaped (const char *path)
{
  // A null path gives an empty string; C:\tmp becomes C:\\tmp.
  std::string out;
  for (const char *p = path; p && *p; ++p) {
    out.push_back (*p);
    if (*p == '\\')
      out.push_back ('\\');
  }
  return out;
}

void ensure_globals ()
{
  std::call_once (globals_once, [] {
    const char *tmp = g_get_tmp_dir ();
    const char *logs = g_getenv ("NMB_VALIDATE_LOGSDIR");
    if (!logs)
      logs = tmp;
    std::string tmpdir = escaped (tmp);
    std::string logsdir = escaped (logs);
    // Each directory is stored under two spellings as separate fields, so setting one later does
    // not change the other. The structure-file function reads the lower-case logsdir.
    globals =
        nmb_structure_new ("vars", "TMPDIR", G_TYPE_STRING, tmpdir.c_str (), "LOGSDIR", G_TYPE_STRING, logsdir.c_str (),
                           "tmpdir", G_TYPE_STRING, tmpdir.c_str (), "logsdir", G_TYPE_STRING, logsdir.c_str (), NULL);
    // Group 0 is the whole reference and group 1 the name. Names are made of word characters only,
    // so "$(a-b)" is no reference and stays in the text.
    reference_regex = g_regex_new ("\\$\\((\\w+)\\)", static_cast<GRegexCompileFlags> (0),
                                   static_cast<GRegexMatchFlags> (0), nullptr);
  });
}

std::string value_text (const GValue *value)
{
  // Strings are used raw, because serialized text could carry quotes or escapes into the middle of
  // the string being expanded.
  if (G_VALUE_HOLDS_STRING (value)) {
    const char *s = g_value_get_string (value);
    return s ? s : "";
  }
  GCharPtr text (nmb_value_serialize (value));
  return text ? text.get () : "";
}

// The value of a variable, or false when it is undefined.
bool lookup (const char *name, const NmbStructure *locals, NmbValidateStructureResolveVariablesFlags flags,
             std::string *out)
{
  // Locals hide globals of the same name. The globals must already exist here.
  if (locals) {
    if (const GValue *v = nmb_structure_get_value (locals, name)) {
      // A double stays a bare name, for the expression evaluator to look up later.
      *out = G_VALUE_HOLDS_DOUBLE (v) ? std::string (name) : value_text (v);
      return true;
    }
  }
  if (!(flags & NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_LOCAL_ONLY)) {
    if (const GValue *v = nmb_structure_get_value (globals, name)) {
      *out = value_text (v);
      return true;
    }
  }
  return false;
}

// Names that suggest a credential: their values never show in messages.
bool looks_secret (std::string_view name)
{
  GCharPtr lower (g_ascii_strdown (name.data (), static_cast<gssize> (name.size ())));
  std::string_view n = lower.get ();
  // The words are searched for anywhere in the lower-cased name, so "ApiKey" is masked, and so is
  // "monkey": a harmless value hidden is preferred to a credential shown.
  for (std::string_view word : {"password", "passwd", "token", "secret", "key", "auth"})
    if (n.find (word) != std::string_view::npos)
      return true;
  return false;
}

// The variables as structure text for the undefined-variable message, secrets masked.
std::string structure_text (const NmbStructure *s)
{
  if (!s)
    return ": none";
  // The masking is done on a copy, since the structure passed in holds the live variables.
  NmbStructure *shown = nmb_structure_copy (s);
  for (gint i = 0; i < nmb_structure_n_fields (shown); ++i) {
    const char *field = nmb_structure_nth_field_name (shown, i);
    if (looks_secret (field))
      nmb_structure_set (shown, field, G_TYPE_STRING, "********", NULL);
  }
  GCharPtr text (nmb_structure_to_string (shown));
  nmb_structure_free (shown);
  return std::string (": ") + text.get ();
}

void replace_all (std::string &text, const std::string &from, const std::string &to)
{
  std::string out;
  std::size_t start = 0;
  // The search goes on after the replaced part in the old text, so inserted text is not scanned
  // again, even when it contains from. An empty from would never advance; the caller passes a
  // whole "$(name)" match.
  for (std::size_t at = text.find (from); at != std::string::npos; at = text.find (from, start)) {
    out.append (text, start, at - start);
    out += to;
    start = at + from.size ();
  }
  out.append (text, start, std::string::npos);
  text = std::move (out);
}

// Returns the names without "$(" and ")", in order of appearance and with duplicates kept.
std::vector<std::string> references_in (const std::string &text)
{
  std::vector<std::string> names;
  GMatchInfo *match = nullptr;
  g_regex_match (reference_regex, text.c_str (), static_cast<GRegexMatchFlags> (0), &match);
  while (g_match_info_matches (match)) {
    GCharPtr name (g_match_info_fetch (match, 1));
    names.emplace_back (name.get ());
    g_match_info_next (match, nullptr);
  }
  g_match_info_free (match);
  return names;
}

// Whether expanding @value would bring back a reference to @name, directly or through other
// variables: replacing on would then never end.
bool refers_to (const std::string &name, const std::string &value, const NmbStructure *locals,
                NmbValidateStructureResolveVariablesFlags flags)
{
  // Each name is expanded once, so the walk ends even on a cycle that does not include name. With
  // a = "$(b)" and b = "$(a)", checking a starts with b pending, whose value adds a, and the
  // answer is true.
  std::set<std::string> visited;
  std::vector<std::string> pending = references_in (value);
  while (!pending.empty ()) {
    std::string current = std::move (pending.back ());
    pending.pop_back ();
    if (current == name)
      return true;
    if (!visited.insert (current).second)
      continue;
    std::string next;
    // An undefined name leads nowhere and is skipped; the replacement loop deals with it when it
    // gets there.
    if (lookup (current.c_str (), locals, flags, &next))
      for (auto &r : references_in (next))
        pending.push_back (std::move (r));
  }
  return false;
}

gpointer error_source (gpointer source, NmbStructure *structure)
{
  return source ? source : structure;
}

// Returns true once the string has been replaced by a double, and false when the text is not an
// expression, in which case the value is untouched.
bool resolve_expression (gpointer source, GValue *value)
{
  const char *text = g_value_get_string (value);
  if (!text)
    return false;
  std::string_view v (text);
  std::size_t start = 0;
  // Leading white space is skipped only up to a line break, so text that starts on a new line is
  // not taken for an expression. Trailing line breaks are trimmed.
  while (start < v.size () && v[start] != '\n' && g_ascii_isspace (v[start]))
    ++start;
  v.remove_prefix (start);
  while (!v.empty () && g_ascii_isspace (v.back ()))
    v.remove_suffix (1);
  // "expr()" is exactly six characters long and has nothing to evaluate, so it stays a string.
  if (!v.starts_with ("expr(") || !v.ends_with (")") || v.size () <= 6)
    return false;
  // Drops the five characters of "expr(" and the closing one: "expr(1+2)" has nine, leaving three,
  // "1+2". It has to be a copy, because the parser needs a terminated string.
  std::string expression (v.substr (5, v.size () - 6));
  gchar *error = nullptr;
  double result = nmb_validate_utils_parse_expression (expression.c_str (), nullptr, nullptr, &error);
  if (error) {
    // The message is copied and the original freed before the error call, which may not return.
    std::string message = error;
    g_free (error);
    nmb_validate_error_structure (source, "Could not parse expression %s: %s", expression.c_str (), message.c_str ());
  }
  // This releases the string that text and v point into, so neither may be used from here on.
  g_value_unset (value);
  g_value_init (value, G_TYPE_DOUBLE);
  g_value_set_double (value, result);
  return true;
}

// What stays the same while one structure is resolved. The structure is used only as the source of
// errors when no source was given.
struct ResolveContext {
  gpointer source;
  NmbStructure *structure;
  NmbStructure *locals;
  NmbValidateStructureResolveVariablesFlags flags;
};

// Resolves one value in place. A string may come out as a double, so callers must not rely on the
// type they passed in.
void resolve_value (const ResolveContext &ctx, GValue *value)
{
  if (NMB_VALUE_HOLDS_LIST (value)) {
    for (guint i = 0; i < nmb_value_list_get_size (value); ++i)
      resolve_value (ctx, const_cast<GValue *> (nmb_value_list_get_value (value, i)));
    return;
  }
  if (G_VALUE_HOLDS (value, NMB_TYPE_STRUCTURE)) {
    // The nested structure is resolved as a copy, which the value then takes over, so it is not
    // freed here.
    NmbStructure *nested = nmb_structure_copy (static_cast<const NmbStructure *> (g_value_get_boxed (value)));
    nmb_validate_structure_resolve_variables (ctx.source ? ctx.source : nested, nested, ctx.locals, ctx.flags);
    g_value_take_boxed (value, nested);
    return;
  }
  if (!G_VALUE_HOLDS_STRING (value))
    return;

  const char *text = g_value_get_string (value);
  if (text && strstr (text, "$(")) {
    gchar *replaced = nmb_validate_replace_variables_in_string (error_source (ctx.source, ctx.structure), ctx.locals,
                                                                text, ctx.flags);
    // Null means an undefined variable under NO_FAILURE. The string is then kept whole:
    // "$(known)/$(unknown)" is not even partly replaced. On success the old string is freed, and
    // text with it.
    if (replaced)
      g_value_take_string (value, replaced);
  }
  // Has to follow the replacement: with n = "3", "expr($(n)*2)" first becomes "expr(3*2)" and then
  // the double 6.
  if (!(ctx.flags & NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_NO_EXPRESSION))
    resolve_expression (error_source (ctx.source, ctx.structure), value);
}

} // namespace

extern "C" {

void nmb_validate_set_globals (NmbStructure *structure)
{
  ensure_globals ();
  // Passing null is a way to create just the default variables.
  if (!structure)
    return;
  for (gint i = 0; i < nmb_structure_n_fields (structure); ++i) {
    const char *field = nmb_structure_nth_field_name (structure, i);
    // Where the structure was read from is not a variable.
    if (nmb_validate_field_is_file_annotation (field))
      continue;
    nmb_structure_set_value (globals, field, nmb_structure_get_value (structure, field));
  }
}

// Returns a new string to be freed with g_free. Null comes back for null input, or for an
// undefined variable when NO_FAILURE is set.
gchar *nmb_validate_replace_variables_in_string (gpointer source, NmbStructure *local_variables, const gchar *in_string,
                                                 NmbValidateStructureResolveVariablesFlags flags)
{
  ensure_globals ();
  if (!in_string)
    return nullptr;
  std::string text = in_string;
  // Each round takes the first reference, replaces its occurrences throughout the text and
  // searches again, so references inside values are expanded too. With a = "$(b)/x" and b = "y",
  // "$(a)" becomes "$(b)/x" and then "y/x".
  while (true) {
    GMatchInfo *match = nullptr;
    if (!g_regex_match (reference_regex, text.c_str (), static_cast<GRegexMatchFlags> (0), &match)) {
      g_match_info_free (match);
      break;
    }
    // The match refers to the buffer of text, which is replaced below, so both parts are copied
    // out before the match is freed.
    GCharPtr reference (g_match_info_fetch (match, 0));
    GCharPtr name (g_match_info_fetch (match, 1));
    g_match_info_free (match);

    std::string value;
    if (!lookup (name.get (), local_variables, flags, &value)) {
      if (flags & NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_NO_FAILURE)
        return nullptr;
      std::string locals = structure_text (local_variables);
      std::string globals_text = (flags & NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_LOCAL_ONLY)
                                     ? std::string (": unused")
                                     : structure_text (globals);
      nmb_validate_error_structure (source,
                                    "Trying to use undefined variable `%s`.\n  Available vars:\n"
                                    "    - locals%s\n    - globals%s\n",
                                    name.get (), locals.c_str (), globals_text.c_str ());
    }
    // Must come before the replacement: a value that leads back to its own name would keep a
    // reference in the text and the loop would not end.
    if (refers_to (name.get (), value, local_variables, flags))
      nmb_validate_error_structure (source, "Variable `%s` refers to itself (in \"%s\")", name.get (), in_string);
    replace_all (text, reference.get (), value);
    NMB_VALIDATE_LOG (NMB_LEVEL_INFO, "Setting variable %s to %s", name.get (), value.c_str ());
  }
  return g_strdup (text.c_str ());
}

// Changes the structure itself. Each field is copied, resolved and put back, so a field can change
// its type, and local_variables may be null.
void nmb_validate_structure_resolve_variables (gpointer source, NmbStructure *structure, NmbStructure *local_variables,
                                               NmbValidateStructureResolveVariablesFlags flags)
{
  g_return_if_fail (structure != nullptr);
  ensure_globals ();
  ResolveContext ctx{source, structure, local_variables, flags};
  for (gint i = 0; i < nmb_structure_n_fields (structure); ++i) {
    const char *field = nmb_structure_nth_field_name (structure, i);
    if (nmb_validate_field_is_file_annotation (field))
      continue;
    GValue value = G_VALUE_INIT;
    g_value_init (&value, G_VALUE_TYPE (nmb_structure_get_value (structure, field)));
    g_value_copy (nmb_structure_get_value (structure, field), &value);
    resolve_value (ctx, &value);
    // The field takes over the contents of value, which is why there is no g_value_unset.
    nmb_structure_take_value (structure, field, &value);
  }
}

void nmb_validate_structure_set_variables_from_struct_file (NmbStructure *vars, const gchar *struct_file)
{
  if (!struct_file)
    return;
  ensure_globals ();
  // Given vars, the CONFIG_ names are written there; with null the test_ names go to the globals.
  NmbStructure *target = vars ? vars : globals;

  GCharPtr dir (g_path_get_dirname (struct_file));
  GCharPtr base (g_path_get_basename (struct_file));
  std::string name = base.get ();
  std::size_t dot = name.rfind ('.');
  // Only the last extension goes, and a leading dot does not count as one: "seek.forward.scenario"
  // gives "seek.forward", while ".hidden" stays whole.
  if (dot != std::string::npos && dot > 0)
    name.resize (dot);
  std::string name_dir = name;
  // Dots become directory levels, so "seek.forward" gives "seek/forward" for the results
  // directory.
  for (char &c : name_dir)
    if (c == '.')
      c = '/';

  // Read from the globals even when vars is the target. If logsdir has been replaced by something
  // other than a string, the assertion below stops the process.
  const char *logsdir = nmb_structure_get_string (globals, "logsdir");
  g_assert (logsdir != nullptr);

  std::string expectations = std::string (dir.get ()) + "/" + name + "/flow-expectations";
  std::string actual = std::string (logsdir) + "/" + name_dir;
  // Built as structure text, so the paths are quoted and their backslashes doubled for whoever
  // parses it.
  std::string validateflow = "validateflow, expectations-dir=\"" + escaped (expectations.c_str ()) +
                             "\", actual-results-dir=\"" + escaped (actual.c_str ()) + "\"";

  const bool config = vars != nullptr;
  nmb_structure_set (target, "nmb_api_version", G_TYPE_STRING, "1.0", NULL);
  nmb_structure_set (target, config ? "CONFIG_DIR" : "test_dir", G_TYPE_STRING, escaped (dir.get ()).c_str (), NULL);
  nmb_structure_set (target, config ? "CONFIG_NAME" : "test_name", G_TYPE_STRING, escaped (name.c_str ()).c_str (),
                     NULL);
  nmb_structure_set (target, config ? "CONFIG_NAME_DIR" : "test_name_dir", G_TYPE_STRING,
                     escaped (name_dir.c_str ()).c_str (), NULL);
  nmb_structure_set (target, config ? "CONFIG_PATH" : "test_path", G_TYPE_STRING, escaped (struct_file).c_str (), NULL);
  nmb_structure_set (target, "validateflow", G_TYPE_STRING, validateflow.c_str (), NULL);
}

} // extern "C"

// The pointer stays valid until the process ends and shows later changes, as it is the live
// structure and not a copy.
const NmbStructure *nmb::validate::get_globals ()
{
  ensure_globals ();
  return globals;
}
