/*
 * Checks the reader that turns text files into lists of structures: continued lines, comments,
 * quoting, includes, and the exact wording of its errors. Most tests write files into a temporary
 * folder, call read, and inspect the list it leaves in the shared result member together with the
 * returned error text. The reader tags structures with __lineno__, __filename__ and __debug__, and
 * these tests use the tags to verify where each one came from. Two tests go through the public
 * reader instead, which ends the process on an error rather than collecting it.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nmb/structure.h>
#include <nmb/validate/structure-file.h>

#include <string>
#include <vector>

#include "helpers/test-reporter.h"

namespace {

// Owns one temporary folder and the structures of the latest read, both released in TearDown.
class StructureFile : public ::testing::Test {
protected:
  void SetUp () override { dir = test::make_temp_dir (); }
  void TearDown () override
  {
    g_list_free_full (result, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
    test::remove_tree (dir);
  }

  // Returns the full path, which the expected error texts need. Names with a subfolder rely on the
  // test having created that folder first.
  std::string write (const std::string &name, const std::string &content)
  {
    std::string path = dir + "/" + name;
    test::write_file (path, content);
    return path;
  }

  // Reads with error collection: returns the error text ("" when none).
  std::string read (const std::string &path, NmbValidateGetIncludePathsFunc callback = nullptr)
  {
    GFile *file = g_file_new_for_path (path.c_str ());
    gchar *errors = nullptr;
    // Frees the structures of the previous read, so pointers taken from structures () before this
    // call are no longer valid after it.
    g_list_free_full (result, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
    result = nmb::validate::file_get_structures (file, &errors, callback);
    g_object_unref (file);
    std::string text = errors ? errors : "";
    g_free (errors);
    return text;
  }

  // The pointers are borrowed from result and last only until the next read or TearDown.
  std::vector<NmbStructure *> structures () const
  {
    std::vector<NmbStructure *> v;
    for (GList *l = result; l; l = l->next)
      v.push_back (static_cast<NmbStructure *> (l->data));
    return v;
  }

  static int lineno (NmbStructure *s)
  {
    // Line numbers start at 1, so -1 clearly marks a structure without the field.
    int line = -1;
    nmb_structure_get_int (s, "__lineno__", &line);
    return line;
  }
  static std::string debug (NmbStructure *s)
  {
    const char *d = nmb_structure_get_string (s, "__debug__");
    return d ? d : "";
  }

  std::string dir;
  GList *result = nullptr;
};

TEST_F (StructureFile, ContinuationCommaKeepsTheCommaAndCountsLines)
{
  std::string path = write ("a.txt", "one\nsecond, a=1,\n  b=2\nthird\n");
  EXPECT_EQ (read (path), "");
  auto s = structures ();
  ASSERT_EQ (s.size (), 3u);
  EXPECT_TRUE (nmb_structure_has_name (s[0], "one"));
  EXPECT_EQ (lineno (s[0]), 1);
  EXPECT_TRUE (nmb_structure_has_name (s[1], "second"));
  EXPECT_EQ (lineno (s[1]), 2);
  // __debug__ keeps the source lines as written, each behind its number padded to six columns,
  // without a final line break.
  EXPECT_EQ (debug (s[1]), "     2 | second, a=1,\n     3 |   b=2");
  int b = 0;
  EXPECT_TRUE (nmb_structure_get_int (s[1], "b", &b));
  EXPECT_EQ (b, 2);
  EXPECT_EQ (lineno (s[2]), 4);
  EXPECT_STREQ (nmb_structure_get_string (s[2], "__filename__"), path.c_str ());
}

TEST_F (StructureFile, BackslashContinuesWithoutBeingPartOfTheText)
{
  std::string path = write ("a.txt", "s, a=1 \\\n , b=2\n");
  EXPECT_EQ (read (path), "");
  auto s = structures ();
  ASSERT_EQ (s.size (), 1u);
  EXPECT_TRUE (nmb_structure_has_field (s[0], "b"));
  EXPECT_EQ (debug (s[0]), "     1 | s, a=1 \\\n     2 |  , b=2");
}

TEST_F (StructureFile, CommentsSkipLinesOrJoinTheNextNonEmptyLine)
{
  std::string path = write ("a.txt", "  # whole line\n"
                                     "s, a=1, # joins\n"
                                     "b=2\n"
                                     "t, c=3 # ends here\n"
                                     "\n"
                                     "u\n");
  EXPECT_EQ (read (path), "");
  auto s = structures ();
  ASSERT_EQ (s.size (), 3u);
  EXPECT_TRUE (nmb_structure_has_field (s[0], "b"));
  EXPECT_EQ (lineno (s[0]), 2);
  EXPECT_EQ (debug (s[0]), "     2 | s, a=1, # joins\n     3 | b=2");
  EXPECT_TRUE (nmb_structure_has_name (s[1], "t"));
  EXPECT_EQ (lineno (s[1]), 4);
  EXPECT_EQ (lineno (s[2]), 6);
}

// Only a '#' outside quotes starts a comment; escaped quotes do not end a quoted string.
TEST_F (StructureFile, HashInsideQuotedStringIsText)
{
  // A comment joins the next line unless that one is empty: empty lines keep the three apart.
  std::string path = write ("q.txt", "s, uri=\"http://h/v.mp4#t=10\", n=\"#1\" # a comment\n"
                                     "\n"
                                     "t, a=\"say \\\"#hi\\\"\", b=2 # \"not text\"\n"
                                     "\n"
                                     "u, a=\"one,\n"
                                     "  #two\"\n");
  EXPECT_EQ (read (path), "");
  auto s = structures ();
  ASSERT_EQ (s.size (), 3u);
  EXPECT_STREQ (nmb_structure_get_string (s[0], "uri"), "http://h/v.mp4#t=10");
  EXPECT_STREQ (nmb_structure_get_string (s[0], "n"), "#1");
  // The comment is cut from the parsed text but kept in __debug__, which shows the line as it was
  // written.
  EXPECT_EQ (debug (s[0]), "     1 | s, uri=\"http://h/v.mp4#t=10\", n=\"#1\" # a comment");
  // The escaped quotes leave the string open, so the '#' between them is text. The quotes in the
  // comment after b=2 must not open a new string either.
  EXPECT_STREQ (nmb_structure_get_string (s[1], "a"), "say \"#hi\"");
  EXPECT_TRUE (nmb_structure_has_field (s[1], "b"));
  // A quoted string continued on the next line keeps its '#'.
  EXPECT_STREQ (nmb_structure_get_string (s[2], "a"), "one,  #two");
}

TEST_F (StructureFile, CrlfReadsLikeLfAndEmptyLinesAfterContinuationAreSkipped)
{
  std::string lf = write ("lf.txt", "s, a=1,\n\n  b=2\nt, c=\"x\"\n");
  std::string crlf = write ("crlf.txt", "s, a=1,\r\n\r\n  b=2\r\nt, c=\"x\"\r\n");
  EXPECT_EQ (read (lf), "");
  // The texts are copied out because the second read frees the structures of the first.
  std::vector<std::string> lf_texts;
  for (NmbStructure *s : structures ()) {
    // The two files differ in name, and these two fields carry the file's name and raw text.
    // __lineno__ stays in, so the comparison also proves that both line endings count lines alike.
    nmb_structure_remove_fields (s, "__filename__", "__debug__", NULL);
    gchar *t = nmb_structure_to_string (s);
    lf_texts.emplace_back (t);
    g_free (t);
  }
  EXPECT_EQ (read (crlf), "");
  std::vector<std::string> crlf_texts;
  for (NmbStructure *s : structures ()) {
    nmb_structure_remove_fields (s, "__filename__", "__debug__", NULL);
    gchar *t = nmb_structure_to_string (s);
    crlf_texts.emplace_back (t);
    g_free (t);
  }
  EXPECT_EQ (lf_texts, crlf_texts);
  ASSERT_EQ (lf_texts.size (), 2u);
  // The skipped empty line still counts: t is on line 4.
  EXPECT_NE (lf_texts[1].find ("__lineno__=(int)4"), std::string::npos) << lf_texts[1];
}

TEST_F (StructureFile, IncludeBesideTheIncludingFileKeepsItsOwnLocation)
{
  write ("inner.txt", "\ninner, x=1\n");
  std::string path = write ("outer.txt", "before\ninclude, location=inner.txt\nafter\n");
  EXPECT_EQ (read (path), "");
  auto s = structures ();
  ASSERT_EQ (s.size (), 3u);
  EXPECT_TRUE (nmb_structure_has_name (s[1], "inner"));
  // "inner" is on the second line of its own file, which starts with an empty line. The number and
  // file name must be those of inner.txt, not of the include line in outer.txt.
  EXPECT_EQ (lineno (s[1]), 2);
  EXPECT_EQ (std::string (nmb_structure_get_string (s[1], "__filename__")), dir + "/inner.txt");
  EXPECT_TRUE (nmb_structure_has_name (s[2], "after"));
}

// A plain function cannot capture the fixture's folder, so it is passed through an environment
// variable. The third slot stays null to end the array; if the variable is unset, g_strdup returns
// null and the array ends after the first folder.
gchar **include_from_sub (const gchar *)
{
  gchar **dirs = g_new0 (gchar *, 3);
  dirs[0] = g_strdup ("/nonexistent-folder");
  dirs[1] = g_strdup (g_getenv ("TEST_INCLUDE_FOLDER"));
  return dirs;
}

TEST_F (StructureFile, IncludeCallbackFoldersAreSearchedInOrder)
{
  g_mkdir_with_parents ((dir + "/sub").c_str (), 0755);
  write ("sub/inc.txt", "found\n");
  g_setenv ("TEST_INCLUDE_FOLDER", (dir + "/sub").c_str (), TRUE);
  std::string path = write ("main.txt", "include, location=inc.txt\n");
  // The file is only in the second folder returned, so a missing first folder must not stop the
  // search or cause an error.
  EXPECT_EQ (read (path, include_from_sub), "");
  auto s = structures ();
  ASSERT_EQ (s.size (), 1u);
  EXPECT_TRUE (nmb_structure_has_name (s[0], "found"));
}

// A ".scenario" include also searches the scenario folders, NMB_VALIDATE_SCENARIOS_PATH first;
// an absolute location is used as it stands.
TEST_F (StructureFile, ScenarioIncludeSearchesTheScenarioFolders)
{
  g_mkdir_with_parents ((dir + "/scenarios").c_str (), 0755);
  write ("scenarios/common.scenario", "from_path\n");
  write ("abs.scenario", "from_absolute\n");
  std::string path =
      write ("main.txt", "include, location=common.scenario\ninclude, location=\"" + dir + "/abs.scenario\"\n");
  g_setenv ("NMB_VALIDATE_SCENARIOS_PATH", ("/nonexistent-folder;" + dir + "/scenarios").c_str (), TRUE);
  std::string errors = read (path);
  // Cleared before the checks, because a failed ASSERT leaves the function at once and would keep
  // the variable set for later tests.
  g_unsetenv ("NMB_VALIDATE_SCENARIOS_PATH");
  EXPECT_EQ (errors, "");
  auto s = structures ();
  ASSERT_EQ (s.size (), 2u);
  EXPECT_TRUE (nmb_structure_has_name (s[0], "from_path"));
  EXPECT_TRUE (nmb_structure_has_name (s[1], "from_absolute"));
}

TEST_F (StructureFile, InvalidStructureReportsItsLinesAndAssembledText)
{
  std::string path = write ("a.txt", "ok\n\n\nbad, a=(int)notanumber,\n  b=2\nlast\n");
  std::string errors = read (path);
  EXPECT_EQ (errors, "\n" + path +
                         ":4-5: Invalid structure\n"
                         "     4 | bad, a=(int)notanumber,\n"
                         "     5 |   b=2\n"
                         "       > bad, a=(int)notanumber,  b=2\n\n");
  // The scan goes on after an error.
  ASSERT_EQ (structures ().size (), 2u);
  EXPECT_EQ (lineno (structures ()[1]), 6);
}

TEST_F (StructureFile, LocatedErrorLayoutWithCrlfCommentsContinuationsAndABadInclude)
{
  std::string inc = write ("inc.txt", "good, x=1\nbad, y=(int)nope\n");
  std::string path = write ("main.txt", "# a comment line\r\n"
                                        "first, a=1,\r\n"
                                        "  b=2\r\n"
                                        "\r\n"
                                        "broken, a=(int)notanumber,\r\n"
                                        "  b=2 # trailing\r\n"
                                        "\r\n"
                                        "include, location=inc.txt\r\n");
  std::string errors = read (path);
  EXPECT_EQ (errors, "\n" + path +
                         ":5-6: Invalid structure\n"
                         "     5 | broken, a=(int)notanumber,\n"
                         "     6 |   b=2 # trailing\r\n"
                         "       > broken, a=(int)notanumber,  b=2 \n\n"
                         "\n" +
                         path +
                         ":8-8: Error including inc.txt\n"
                         "     8 | include, location=inc.txt\r"
                         "\n       | " +
                         inc +
                         ":2-2: Invalid structure"
                         "\n       |      2 | bad, y=(int)nope");
  auto s = structures ();
  // An error in an included file does not discard its valid structures: "good" is kept although
  // the next line of inc.txt fails.
  ASSERT_EQ (s.size (), 2u);
  EXPECT_TRUE (nmb_structure_has_name (s[0], "first"));
  EXPECT_TRUE (nmb_structure_has_name (s[1], "good"));
}

TEST_F (StructureFile, IncludeWithoutLocationIsAnError)
{
  std::string path = write ("a.txt", "include, where=x\n");
  // The structure parses, so the report names the missing field and has no ">" line with assembled
  // text.
  EXPECT_EQ (read (path), "\n" + path +
                              ":1-1: Missing field 'location' in `include` structure\n"
                              "     1 | include, where=x\n");
}

TEST_F (StructureFile, MissingFileWithoutCallbackIsAnErrorWithCallbackIsQuiet)
{
  std::string path = dir + "/nothing.txt";
  std::string errors = read (path);
  // rfind with position 0 tests for a prefix. The rest of the message is the system's own
  // description of the failure and is not compared.
  EXPECT_EQ (errors.rfind ("\n" + path + ": Failed to load content\n      | ", 0), 0u) << errors;
  // The same missing path gives no error once a callback is passed, so a caller that needs the
  // file has to notice the empty list itself.
  EXPECT_EQ (read (path, include_from_sub), "");
  EXPECT_EQ (result, nullptr);
}

TEST_F (StructureFile, EmptyFileYieldsNothingWithoutError)
{
  EXPECT_EQ (read (write ("empty.txt", "")), "");
  // An empty GList is a null pointer, so this means that no structure was read, not that the read
  // failed.
  EXPECT_EQ (result, nullptr);
}

TEST_F (StructureFile, SelfIncludingFilesEndWithAnErrorNotARecursion)
{
  write ("a.txt", "a\ninclude, location=b.txt\n");
  write ("b.txt", "b\ninclude, location=a.txt\n");
  // Reading a.txt opens b.txt, which asks for a.txt again while that is still being read. The loop
  // error is therefore nested inside the error for including b.txt.
  std::string errors = read (dir + "/a.txt");
  EXPECT_NE (errors.find ("Error including b.txt"), std::string::npos) << errors;
  EXPECT_NE (errors.find ("a.txt: Include loop: the file is already being read"), std::string::npos) << errors;
  // The shortest loop, a file that includes itself, has to be caught as well.
  std::string self = write ("self.txt", "include, location=self.txt\n");
  EXPECT_NE (read (self).find ("Include loop"), std::string::npos);
}

TEST_F (StructureFile, PublicReaderEndsTheRunOnAnyError)
{
  std::string path = write ("a.txt", "fine\nbad, a=(int)x\n");
  EXPECT_EXIT (nmb_validate_utils_structs_parse_from_filename (path.c_str (), nullptr, nullptr),
               ::testing::ExitedWithCode (238),
               "Bail out! Could not get structures from .*a.txt:\n\n.*a.txt:2-2: Invalid structure");
}

TEST_F (StructureFile, PublicReaderGivesTheLocalPath)
{
  std::string path = write ("a.txt", "x\n");
  // Receives a newly allocated path that the caller frees, separately from the list. The test
  // above passes null here, so the path is optional.
  gchar *local = nullptr;
  GList *list = nmb_validate_utils_structs_parse_from_filename (path.c_str (), nullptr, &local);
  EXPECT_EQ (g_list_length (list), 1u);
  EXPECT_STREQ (local, path.c_str ());
  g_free (local);
  g_list_free_full (list, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
}

TEST (FileAnnotation, ExactlyTheThreeReaderFields)
{
  EXPECT_TRUE (nmb_validate_field_is_file_annotation ("__lineno__"));
  EXPECT_TRUE (nmb_validate_field_is_file_annotation ("__filename__"));
  EXPECT_TRUE (nmb_validate_field_is_file_annotation ("__debug__"));
  // Double underscores alone do not make a field an annotation; the name has to be one of the
  // three the reader adds. A null name is accepted and gives false.
  EXPECT_FALSE (nmb_validate_field_is_file_annotation ("__n_usages__"));
  EXPECT_FALSE (nmb_validate_field_is_file_annotation (nullptr));
}

} // namespace
