/*
 * Runs corpus files, random token strings and mutated corpus files through the structure and caps
 * readers. The three tests differ in where their text comes from and share the same two checks,
 * one per reader. The generators have fixed seeds, so a run with the same standard library and the
 * same corpus order produces the same texts again.
 */
#include <nmb/caps.h>
#include <nmb/structure.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

/* Whatever the text, the reader never crashes, and whatever it accepts prints to a text that it
 * reads back to an equal structure printing the same way. */

namespace {

void check_structure_text (const std::string &text)
{
  GError *err = nullptr;
  NmbStructure *s = nmb_structure_from_string_full (text.c_str (), nullptr, &err);
  if (!s) {
    // A refused text has to come with an error; both null at once would leave the caller without a
    // reason.
    ASSERT_NE (err, nullptr) << "NULL without a reason for: " << text;
    g_error_free (err);
    return;
  }
  gchar *printed = nmb_structure_to_string (s);
  NmbStructure *again = nmb_structure_new_from_string (printed);
  ASSERT_NE (again, nullptr) << "printed form does not read back: " << printed << "\nfrom: " << text;
  EXPECT_TRUE (nmb_structure_is_equal (s, again)) << printed;
  gchar *printed2 = nmb_structure_to_string (again);
  EXPECT_STREQ (printed, printed2);
  g_free (printed2);
  g_free (printed);
  nmb_structure_free (again);
  nmb_structure_free (s);
}

void check_caps_text (const std::string &text)
{
  NmbCaps *c = nmb_caps_from_string (text.c_str ());
  // This reader reports no error, so a refusal ends the check without more to verify.
  if (!c)
    return;
  gchar *printed = nmb_caps_to_string (c);
  NmbCaps *again = nmb_caps_from_string (printed);
  ASSERT_NE (again, nullptr) << printed;
  EXPECT_TRUE (nmb_caps_is_strictly_equal (c, again)) << printed;
  /* What caps share with an equal copy lies within them. */
  NmbCaps *i = nmb_caps_intersect (c, again);
  EXPECT_TRUE (nmb_caps_is_subset (i, c)) << printed;
  nmb_caps_unref (i);
  g_free (printed);
  nmb_caps_unref (again);
  nmb_caps_unref (c);
}

// Gives an empty list if the folder can't be opened and skips files that can't be read; the
// callers assert that the list isn't empty.
std::vector<std::string> corpus ()
{
  std::vector<std::string> texts;
  GDir *dir = g_dir_open (NMB_TEST_DATA_DIR "/corpus-structure", 0, nullptr);
  if (!dir)
    return texts;
  while (const gchar *name = g_dir_read_name (dir)) {
    gchar *path = g_build_filename (NMB_TEST_DATA_DIR "/corpus-structure", name, NULL);
    gchar *contents = nullptr;
    gsize len = 0;
    // Passing the length keeps zero bytes inside the string, though the checks hand over c_str (),
    // so the readers see the text up to the first one.
    if (g_file_get_contents (path, &contents, &len, nullptr))
      texts.emplace_back (contents, len);
    g_free (contents);
    g_free (path);
  }
  g_dir_close (dir);
  return texts;
}

/* Pieces that steer random text into the interesting corners of the grammar. */
const char *const tokens[] = {
    "a",
    "video/x-raw",
    ", ",
    ",",
    "=",
    "(int)",
    "(string)",
    "(fraction)",
    "(double)",
    "(structure)",
    "(NmbCaps)",
    "(bogus)",
    "{",
    "}",
    "<",
    ">",
    "[",
    "]",
    "\"",
    "\\",
    ";",
    " ",
    "1",
    "-5",
    "1/2",
    "0.5",
    "1e308",
    "true",
    "NULL",
    "x",
    "[s, f=1]",
    "9999999999",
    "(",
    ")",
    "\n",
    "(memory:A)",
    "[ 1, 10, 2 ]",
};

/* NMB_FUZZ_ITERATIONS scales a longer local run; CI keeps the default. */
int iterations (int base)
{
  // An unset, non-numeric, zero or negative value falls back to base.
  const char *env = g_getenv ("NMB_FUZZ_ITERATIONS");
  int n = env ? atoi (env) : 0;
  return n > 0 ? n : base;
}

} // namespace

TEST (StructureFuzz, CorpusReplays)
{
  auto texts = corpus ();
  ASSERT_FALSE (texts.empty ()) << "corpus folder missing";
  for (auto &t : texts) {
    check_structure_text (t);
    check_caps_text (t);
  }
}

TEST (StructureFuzz, RandomTokenSequences)
{
  std::mt19937 rng (20261217);
  std::uniform_int_distribution<size_t> pick (0, G_N_ELEMENTS (tokens) - 1);
  std::uniform_int_distribution<int> len (1, 24);
  for (int i = 0; i < iterations (4000); i++) {
    // The prefix puts the tokens where a value is expected. Every third round (i = 0, 3, 6 and so
    // on) drops it, so that the tokens also land on the structure name.
    std::string t = "s, f=";
    if (i % 3 == 0)
      t.clear ();
    for (int n = len (rng); n > 0; n--)
      t += tokens[pick (rng)];
    check_structure_text (t);
    check_caps_text (t);
    // A failed ASSERT leaves just the helper it stands in, so the loop has to look for it and stop
    // by itself.
    if (HasFatalFailure ())
      return;
  }
}

TEST (StructureFuzz, MutatedCorpus)
{
  auto texts = corpus ();
  ASSERT_FALSE (texts.empty ());
  std::mt19937 rng (7);
  // Starts at 1 so that a mutation can't put in a zero byte, which would cut the text short in
  // c_str ().
  std::uniform_int_distribution<int> byte (1, 255), op (0, 2);
  for (int i = 0; i < iterations (3000); i++) {
    std::string t = texts[i % texts.size ()];
    std::uniform_int_distribution<int> muts (1, 4);
    // Applies one to four edits. The empty check matters because erasing can use up the text, and
    // size () - 1 would then wrap to a huge position.
    for (int m = muts (rng); m > 0 && !t.empty (); m--) {
      std::uniform_int_distribution<size_t> pos (0, t.size () - 1);
      size_t p = pos (rng);
      switch (op (rng)) {
        case 0:
          t.erase (p, 1);
          break;
        case 1:
          t.insert (p, 1, (char)byte (rng));
          break;
        default:
          t[p] = (char)byte (rng);
          break;
      }
    }
    check_structure_text (t);
    check_caps_text (t);
    if (HasFatalFailure ())
      return;
  }
}
