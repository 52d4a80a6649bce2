// Feeds mutated inputs to the structure-file reader, the expression evaluator and the media
// descriptor parser: whatever the input, they must answer (a result or an error text) and never
// crash. The seeds live in corpus/; the mutations are deterministic so a failure reproduces.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/structure.h>
#include <nmb/validate/media-descriptor-parser.h>
#include <nmb/validate/expression.h>
#include <nmb/validate/structure-file.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/test-reporter.h"

namespace {

const std::string kCorpus = NMB_VALIDATE_TEST_SCRIPTS_DIR "/../corpus";

std::string mutate (const std::string &seed, std::mt19937 &rng)
{
  static const char kInteresting[] = ",{}[]<>()\\#\"\n\r$=:;+-*/^!&|e.0123456789 \t";
  std::string s = seed;
  std::uniform_int_distribution<int> ops (1, 6);
  int count = ops (rng);
  for (int i = 0; i < count; ++i) {
    std::size_t at = s.empty () ? 0 : std::uniform_int_distribution<std::size_t> (0, s.size () - 1) (rng);
    switch (std::uniform_int_distribution<int> (0, 4) (rng)) {
      case 0: // insert a syntax character
        s.insert (at, 1, kInteresting[std::uniform_int_distribution<std::size_t> (0, sizeof (kInteresting) - 2) (rng)]);
        break;
      case 1: // delete a run
        if (!s.empty ())
          s.erase (at, std::uniform_int_distribution<std::size_t> (1, 8) (rng));
        break;
      case 2: // random byte
        if (!s.empty ())
          s[at] = static_cast<char> (std::uniform_int_distribution<int> (1, 255) (rng));
        break;
      case 3: // duplicate a slice
        if (!s.empty ())
          s.insert (at, s.substr (at, std::uniform_int_distribution<std::size_t> (1, 16) (rng)));
        break;
      default: // truncate
        s.resize (at);
        break;
    }
  }
  return s;
}

std::vector<std::string> corpus_files (const std::string &folder)
{
  std::vector<std::string> contents;
  GDir *dir = g_dir_open (folder.c_str (), 0, nullptr);
  if (!dir)
    return contents;
  while (const char *name = g_dir_read_name (dir))
    contents.push_back (test::read_file (folder + "/" + name));
  g_dir_close (dir);
  return contents;
}

TEST (Fuzz, StructureReaderAlwaysAnswers)
{
  std::vector<std::string> seeds = corpus_files (kCorpus + "/structures");
  ASSERT_FALSE (seeds.empty ());
  std::string dir = test::make_temp_dir ();
  // Included names resolve inside the scratch folder, so includes (and include loops) happen.
  test::write_file (dir + "/scenario.txt", seeds.front ());
  std::mt19937 rng (20261217);
  for (int i = 0; i < 1500; ++i) {
    const std::string &seed = seeds[i % seeds.size ()];
    std::string input = mutate (seed, rng);
    std::string path = dir + "/includes.txt";
    test::write_file (path, input);
    GFile *file = g_file_new_for_path (path.c_str ());
    gchar *errors = nullptr;
    GList *result = nmb::validate::file_get_structures (file, &errors, nullptr);
    for (GList *l = result; l; l = l->next) {
      // Every structure that came back is annotated and printable.
      auto *s = static_cast<NmbStructure *> (l->data);
      ASSERT_TRUE (nmb_structure_has_field (s, "__lineno__"));
      gchar *text = nmb_structure_to_string (s);
      ASSERT_NE (text, nullptr);
      g_free (text);
    }
    g_list_free_full (result, reinterpret_cast<GDestroyNotify> (nmb_structure_free));
    g_free (errors);
    g_object_unref (file);
  }
  test::remove_tree (dir);
}

// Descriptor XML: every input is either refused with a markup error or read into streams whose
// frames are in id order.
TEST (Fuzz, DescriptorParserAlwaysAnswers)
{
  std::vector<std::string> seeds = corpus_files (kCorpus + "/descriptors");
  ASSERT_FALSE (seeds.empty ());
  nmb_init (nullptr, nullptr);
  std::mt19937 rng (1217);
  for (int i = 0; i < 3000; ++i) {
    std::string input = mutate (seeds[i % seeds.size ()], rng);
    GError *error = nullptr;
    NmbValidateMediaDescriptorParser *parser =
        nmb_validate_media_descriptor_parser_new_from_xml (nullptr, input.c_str (), &error);
    if (!parser) {
      ASSERT_NE (error, nullptr) << input;
      g_error_free (error);
      continue;
    }
    ASSERT_EQ (error, nullptr) << input;
    NmbValidateMediaFileNode *file =
        nmb_validate_media_descriptor_get_file_node (NMB_VALIDATE_MEDIA_DESCRIPTOR (parser));
    for (GList *l = file->streams; l; l = l->next) {
      auto *stream = static_cast<NmbValidateMediaStreamNode *> (l->data);
      for (GList *f = stream->frames; f && f->next; f = f->next)
        ASSERT_LE (static_cast<NmbValidateMediaFrameNode *> (f->data)->id,
                   static_cast<NmbValidateMediaFrameNode *> (f->next->data)->id)
            << input;
    }
    g_object_unref (parser);
  }
}

gboolean any_variable (const gchar *, gdouble *value, gpointer)
{
  *value = 1.5;
  return TRUE;
}

TEST (Fuzz, ExpressionEvaluatorAlwaysAnswers)
{
  std::istringstream lines (test::read_file (kCorpus + "/expressions.txt"));
  std::vector<std::string> seeds;
  for (std::string line; std::getline (lines, line);)
    seeds.push_back (line);
  ASSERT_FALSE (seeds.empty ());
  std::mt19937 rng (17122026);
  for (int i = 0; i < 20000; ++i) {
    std::string input = mutate (seeds[i % seeds.size ()], rng);
    gchar *error = nullptr;
    double v = nmb_validate_utils_parse_expression (input.c_str (), i % 2 ? any_variable : nullptr, nullptr, &error);
    // An error always comes with -1 and a message; success never carries a message.
    if (error) {
      ASSERT_EQ (v, -1) << input;
      ASSERT_GT (strlen (error), 0u) << input;
    }
    g_free (error);
  }
}

} // namespace
