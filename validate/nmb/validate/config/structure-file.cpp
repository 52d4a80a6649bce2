/*
 * Reads text files of serialized structures into a list, following `include` entries into other
 * files. The text is first cut into raw structures with their line numbers, then each one is
 * parsed and either annotated and added to the list or, for an include, replaced by the structures
 * of the file it names. Includes recurse through the same reader, which keeps a chain of open
 * files to stop loops. Errors are either gathered as text, so that reading goes on, or, when the
 * caller wants no text, end the read with NULL.
 */
#include "nmb/validate/structure-file.h"

#include <nmb/debug.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nmb/validate/output.h"
#include "nmb/validate/base/private.h"

namespace {

using nmb::validate::GCharPtr;
using nmb::validate::StrvPtr;

// Deep enough for any real nesting; a deeper chain is a loop the path check did not see.
constexpr std::size_t kMaxIncludeDepth = 64;

// The strings stay empty when the output supports no color, so messages can insert them without a
// check.
struct Colors {
  std::string bold, red, reset;
};

Colors colors_for_stdout ()
{
  Colors c;
  if (g_log_writer_supports_color (fileno (stdout))) {
    GCharPtr bold (nmb_debug_construct_term_color (NMB_DEBUG_BOLD));
    GCharPtr red (nmb_debug_construct_term_color (NMB_DEBUG_FG_RED));
    c.bold = bold.get ();
    c.red = red.get ();
    c.reset = "\033[0m";
  }
  return c;
}

std::string line_prefix (int line)
{
  return nmb::validate::format ("  %4d | ", line);
}

// These characters join a line to the next only when they come right before the line break; a
// space after a comma lets the structure end there.
bool is_continuation (char c)
{
  return c == ',' || c == '{' || c == '\\' || c == '[' || c == '<';
}

// One structure as read from the file: what is parsed and what is shown.
struct RawStructure {
  // The joined text handed to the parser, without comments and continuation backslashes.
  std::string text;
  // The source lines as written, each with its number, for messages and the "__debug__" field.
  std::string context;
  int first_line;
  int last_line;
};

// Resolves links and relative parts so that one file reached by two names compares equal in the
// include chain. When realpath fails, for instance on a missing file, the path is used as given.
std::string canonical (const char *path)
{
  char resolved[PATH_MAX];
  if (realpath (path, resolved))
    return resolved;
  return path;
}

std::string scenarios_subfolder (const char *base)
{
  GCharPtr path (g_build_filename (base, "nembra-1.0", "validate", "scenarios", nullptr));
  return path.get ();
}

// Where scenarios are looked for, seen from the file that includes one: the folders of
// NMB_VALIDATE_SCENARIOS_PATH, the including file's folder, then the user's and the system's
// scenario folders.
std::vector<std::string> scenario_folders (const std::string &including)
{
  std::vector<std::string> folders;
  if (const char *env = g_getenv ("NMB_VALIDATE_SCENARIOS_PATH")) {
    StrvPtr entries (g_strsplit (env, ";", -1));
    for (gchar **e = entries.get (); *e; ++e)
      if (**e)
        folders.emplace_back (*e);
  }
  GCharPtr dir (g_path_get_dirname (including.c_str ()));
  // The order matters: handle_include takes the first folder in which the file exists.
  folders.emplace_back (dir.get ());
  folders.push_back (scenarios_subfolder (g_get_user_data_dir ()));
  folders.push_back (scenarios_subfolder (NMB_VALIDATE_DATADIR));
  return folders;
}

// Holds what stays the same over a nested read: the include callback, the chain of open files and
// the message colors. The chain is a reference, so the vector must outlive the reader.
class Reader {
public:
  Reader (NmbValidateGetIncludePathsFunc callback, std::vector<std::string> &chain)
      : callback_ (callback), chain_ (chain), colors_ (colors_for_stdout ())
  {
  }

  // Returns false when the read must yield NULL.
  bool read (GFile *file, std::string *errors, GList **result);

private:
  bool handle_structure (const RawStructure &raw, const std::string &path, std::string *errors, GList **result);
  bool handle_include (NmbStructure *include, const RawStructure &raw, const std::string &path, std::string *errors,
                       GList **result);
  std::string location (const std::string &path, const RawStructure &raw, const char *what) const;
  static std::string assembled_line (const RawStructure &raw);

  NmbValidateGetIncludePathsFunc callback_;
  // Canonical paths of the files being read, outermost first; read pushes one and pops it when
  // done.
  std::vector<std::string> &chain_;
  Colors colors_;
};

std::string Reader::location (const std::string &path, const RawStructure &raw, const char *what) const
{
  return nmb::validate::format ("\n%s%s:%d-%d:%s %s%s%s\n%s", colors_.bold.c_str (), path.c_str (), raw.first_line,
                                raw.last_line, colors_.reset.c_str (), colors_.red.c_str (), what,
                                colors_.reset.c_str (), raw.context.c_str ());
}

// For a structure spread over several lines, shows the joined text that the parser saw. A
// single-line one gives nothing, since its context already shows it.
std::string Reader::assembled_line (const RawStructure &raw)
{
  if (raw.context.find ('\n') == std::string::npos)
    return {};
  return nmb::validate::format ("\n       > %s\n", raw.text.c_str ());
}

// Cuts the content into structures, one per line unless a continuation or comment carries it on.
// For example, "a, x=1," followed by "y=2" gives the text "a, x=1,y=2" with first_line 1 and
// last_line 2.
std::vector<RawStructure> split_structures (std::string_view content)
{
  std::vector<RawStructure> out;
  std::size_t pos = 0;
  int line = 1;
  const std::size_t len = content.size ();
  auto blank = [] (char c) { return c != '\n' && g_ascii_isspace (c); };

  while (pos < len) {
    while (pos < len && blank (content[pos]))
      ++pos;
    if (pos >= len)
      break;
    if (content[pos] == '\n') {
      ++line;
      ++pos;
      continue;
    }
    if (content[pos] == '#') {
      while (pos < len && content[pos] != '\n')
        ++pos;
      if (pos < len)
        ++pos;
      ++line;
      continue;
    }

    RawStructure raw{{}, line_prefix (line), line, line};
    // Inside a quoted string a '#' is text (a URL fragment, "#1"), and an escaped quote does not
    // end the string.
    bool quoted = false;
    while (pos < len) {
      char c = content[pos];
      // Both characters are taken at once so that an escaped quote does not toggle the quoted
      // state. A backslash before a line break is left to the continuation test below.
      if (quoted && c == '\\' && pos + 1 < len && content[pos + 1] != '\n' && content[pos + 1] != '\r') {
        raw.text.append (content, pos, 2);
        raw.context.append (content, pos, 2);
        raw.last_line = line;
        pos += 2;
        continue;
      }
      if (c == '"')
        quoted = !quoted;
      if (c == '#' && !quoted) {
        // The comment goes into the context only. Reading then carries on with the next line, so
        // "x=1, # note" can be followed by more fields although its comma is not the last
        // character.
        while (pos < len && content[pos] != '\n')
          raw.context.push_back (content[pos++]);
        raw.last_line = line;
        if (pos >= len)
          break;
        ++pos;
        ++line;
        // An empty next line ends the structure; CRLF empty lines count as empty too.
        if (pos >= len || content[pos] == '\n' || (content[pos] == '\r' && pos + 1 < len && content[pos + 1] == '\n'))
          break;
        raw.context += "\n" + line_prefix (line);
        continue;
      }
      if (is_continuation (c) && pos + 1 < len && (content[pos + 1] == '\n' || content[pos + 1] == '\r')) {
        raw.context.push_back (c);
        // The backslash only marks the join and is dropped, while a comma or opening bracket is
        // part of the syntax and must reach the parser.
        if (c != '\\')
          raw.text.push_back (c);
        ++pos;
        // Skipped empty lines still count, so later line numbers stay right.
        while (pos < len && (content[pos] == '\n' || content[pos] == '\r')) {
          // Only the line feed counts, so a CRLF pair adds one line.
          if (content[pos] == '\n')
            ++line;
          ++pos;
        }
        if (pos >= len)
          break;
        raw.context += "\n" + line_prefix (line);
        continue;
      }
      if (c == '\n')
        break;
      raw.text.push_back (c);
      raw.context.push_back (c);
      raw.last_line = line;
      ++pos;
    }
    if (pos < len && content[pos] == '\n') {
      ++pos;
      ++line;
    }
    out.push_back (std::move (raw));
  }
  return out;
}

// Reads one file and adds its structures to the front of result. It returns false if the file
// cannot be loaded or is empty, or if a structure fails while errors is null.
bool Reader::read (GFile *file, std::string *errors, GList **result)
{
  GCharPtr path_ptr (g_file_get_path (file));
  // g_file_get_path gives null for a file without a local path, and a std::string must not be
  // built from null.
  std::string path = path_ptr ? path_ptr.get () : "";

  gchar *contents = nullptr;
  gsize length = 0;
  GError *error = nullptr;
  if (!g_file_load_contents (file, nullptr, &contents, &length, nullptr, &error)) {
    // With an include callback a load failure is only logged and adds no error text.
    if (errors && !callback_)
      *errors += nmb::validate::format ("\n%s%s:%s %sFailed to load content%s\n      | %s", colors_.bold.c_str (),
                                        path.c_str (), colors_.reset.c_str (), colors_.red.c_str (),
                                        colors_.reset.c_str (), error->message);
    else
      NMB_VALIDATE_LOG (NMB_LEVEL_WARNING, "Failed to load contents: %d %s", error->code, error->message);
    g_error_free (error);
    return false;
  }
  GCharPtr owned (contents);
  if (length == 0)
    return false;

  // Pushed before any structure is handled, so that an include naming this very file is found in
  // the chain.
  chain_.push_back (canonical (path.c_str ()));
  bool ok = true;
  for (const RawStructure &raw : split_structures (std::string_view (contents, length))) {
    if (!handle_structure (raw, path, errors, result)) {
      ok = false;
      break;
    }
  }
  chain_.pop_back ();
  return ok;
}

bool Reader::handle_structure (const RawStructure &raw, const std::string &path, std::string *errors, GList **result)
{
  // The text can be empty when only a continuation backslash and comments were read.
  if (raw.text.empty ())
    return true;
  NmbStructure *structure = nmb_structure_new_from_string (raw.text.c_str ());
  if (!structure) {
    // Without an error text the first bad structure ends the read; with one, it is recorded and
    // the rest is still checked, so one run reports them all.
    if (!errors)
      return false;
    *errors += location (path, raw, "Invalid structure") + assembled_line (raw) + "\n";
    return true;
  }
  if (nmb_structure_has_name (structure, "include"))
    return handle_include (structure, raw, path, errors, result);

  // These three field names must match those in nmb_validate_field_is_file_annotation.
  nmb_structure_set (structure, "__lineno__", G_TYPE_INT, raw.first_line, "__filename__", G_TYPE_STRING, path.c_str (),
                     "__debug__", G_TYPE_STRING, raw.context.c_str (), NULL);
  // Kept newest first while reading (read_file turns the list round once): appending would walk
  // the whole list for every structure.
  *result = g_list_prepend (*result, structure);
  return true;
}

// Finds the named file, reads it and puts its structures where the include stood. It frees the
// include structure on every path.
bool Reader::handle_include (NmbStructure *include, const RawStructure &raw, const std::string &path,
                             std::string *errors, GList **result)
{
  const char *location_field = nmb_structure_get_string (include, "location");
  if (!location_field) {
    nmb_structure_free (include);
    if (!errors)
      return false;
    *errors +=
        this->location (path, raw, "Missing field 'location' in `include` structure") + assembled_line (raw) + "\n";
    return true;
  }
  // Copied because the structure is freed before the text is last used.
  std::string location = location_field;
  nmb_structure_free (include);

  std::vector<std::string> candidates;
  if (callback_) {
    // The callback's folders come before the scenario folders, so they win when both hold the
    // file. A null array adds none.
    StrvPtr folders (callback_ (path.c_str ()));
    for (gchar **f = folders.get (); f && *f; ++f)
      candidates.emplace_back (*f);
  }
  if (g_str_has_suffix (location.c_str (), ".scenario")) {
    NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Trying to include a scenario, take into account scenario include dir");
    for (auto &folder : scenario_folders (path))
      candidates.push_back (std::move (folder));
  }

  std::string included;
  if (g_path_is_absolute (location.c_str ())) {
    // Joined to a folder, an absolute location would name a file that does not exist.
    included = location;
  } else if (!candidates.empty ()) {
    // If no folder has the file, included keeps the last path tried, and that is the one the read
    // below will fail on.
    for (const auto &folder : candidates) {
      GCharPtr joined (g_build_filename (folder.c_str (), location.c_str (), nullptr));
      included = joined.get ();
      if (g_file_test (included.c_str (), G_FILE_TEST_EXISTS))
        break;
    }
  } else {
    // With no folders to search, the location is taken relative to the including file.
    GCharPtr dir (g_path_get_dirname (path.c_str ()));
    GCharPtr joined (g_build_filename (dir.get (), location.c_str (), nullptr));
    included = joined.get ();
  }
  NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "%s including %s", path.c_str (), included.c_str ());

  std::string included_errors;
  GList *included_structures = nullptr;
  const std::string key = canonical (included.c_str ());
  // If a includes b and b includes a, the chain holds a and b when a comes up again, and the match
  // stops it. The depth limit refuses a further include once 64 files are open.
  bool looped = chain_.size () >= kMaxIncludeDepth;
  for (const auto &p : chain_)
    looped = looped || p == key;
  if (looped) {
    // A file that includes itself, directly or not, would be read forever.
    included_errors =
        nmb::validate::format ("\n%s%s:%s %sInclude loop: the file is already being read%s\n", colors_.bold.c_str (),
                               included.c_str (), colors_.reset.c_str (), colors_.red.c_str (), colors_.reset.c_str ());
  } else {
    GFile *file = g_file_new_for_path (included.c_str ());
    // The result is not needed: problems show up in included_errors, and an empty file just adds
    // no structures.
    read (file, &included_errors, &included_structures);
    g_object_unref (file);
  }

  if (!included_errors.empty ()) {
    if (!errors) {
      // These structures are not yet joined to result, so read_file could not free them.
      g_list_free_full (included_structures, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
      return false;
    }
    std::string what = "Error including " + location;
    *errors += this->location (path, raw, what.c_str ()) + assembled_line (raw);
    // The included text's final line feed is left out, and only that: with nested includes the
    // inner text no longer ends with one, and cutting its last character would eat real text.
    std::size_t keep = included_errors.size ();
    if (keep && included_errors[keep - 1] == '\n')
      --keep;
    // Each line of the inner message gets a bar in front, so an error two includes deep shows two
    // bars.
    std::string indented;
    for (std::size_t i = 0; i < keep; ++i) {
      indented.push_back (included_errors[i]);
      if (included_errors[i] == '\n')
        indented += "       | ";
    }
    *errors += indented;
  }
  *result = g_list_concat (included_structures, *result);
  return true;
}

// Runs a whole read with a fresh chain. The list is built newest first, includes too: with b, a
// read and x, y included it becomes y, x, b, a, which the final reversal turns into a, b, x, y.
GList *read_file (GFile *file, gchar **error_text, NmbValidateGetIncludePathsFunc callback)
{
  std::vector<std::string> chain;
  Reader reader (callback, chain);
  std::string errors;
  GList *result = nullptr;
  bool ok = reader.read (file, error_text ? &errors : nullptr, &result);
  if (error_text)
    *error_text = errors.empty () ? nullptr : g_strdup (errors.c_str ());
  // Without an error text a failure must not return a partial list, so the structures read so far
  // are freed.
  if (!ok && !error_text) {
    g_list_free_full (result, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
    return nullptr;
  }
  return g_list_reverse (result);
}

} // namespace

extern "C" {

// Tells the fields added while reading from those written in the file. A null name gives FALSE,
// since g_strcmp0 accepts null.
gboolean nmb_validate_field_is_file_annotation (const gchar *field_name)
{
  return g_strcmp0 (field_name, "__lineno__") == 0 || g_strcmp0 (field_name, "__filename__") == 0 ||
         g_strcmp0 (field_name, "__debug__") == 0;
}

} // extern "C"

// If error_text is given, it is set to null or to a new string that the caller frees, and the list
// may then lack the faulty structures. If it is null, a faulty structure makes the result NULL.
GList *nmb::validate::file_get_structures (GFile *file, gchar **error_text,
                                           NmbValidateGetIncludePathsFunc get_include_paths)
{
  return read_file (file, error_text, get_include_paths);
}

extern "C" {

// Passes any error text to nmb_validate_abort. If file_path is given, it receives a newly
// allocated path, set before the file is read, which the caller frees.
GList *nmb_validate_utils_structs_parse_from_filename (const gchar *path,
                                                       NmbValidateGetIncludePathsFunc get_include_paths,
                                                       gchar **file_path)
{
  NMB_VALIDATE_LOG (NMB_LEVEL_DEBUG, "Trying to load %s", path);
  GFile *file = g_file_new_for_path (path);
  if (file_path)
    *file_path = g_file_get_path (file);
  gchar *errors = nullptr;
  GList *result = read_file (file, &errors, get_include_paths);
  g_object_unref (file);
  if (errors)
    nmb_validate_abort ("Could not get structures from %s:\n%s\n", path, errors);
  return result;
}

// Works like the function above for an already opened GFile, which stays the caller's. Its message
// names the URI, because such a file may have no local path.
GList *nmb_validate_structs_parse_from_gfile (GFile *file, NmbValidateGetIncludePathsFunc get_include_paths)
{
  gchar *errors = nullptr;
  GList *result = read_file (file, &errors, get_include_paths);
  if (errors) {
    GCharPtr uri (g_file_get_uri (file));
    nmb_validate_abort ("Could not get structures from %s:\n%s\n", uri.get (), errors);
  }
  return result;
}

} // extern "C"
