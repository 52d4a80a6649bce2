/*
 * Tests tag lists: typed reads, merge modes, text form, shared references and storage inside a
 * structure. Lists are mostly held by Tags, which drops its reference at scope end, even when a
 * failed ASSERT leaves the test early. Text checks print a list, read it back and compare the two.
 */
#include <nmb/clocktime.h>
#include <nmb/printf.h>
#include <nmb/taglist.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct Unref {
  void operator() (NmbTagList *l) const { nmb_tag_list_unref (l); }
};
using Tags = std::unique_ptr<NmbTagList, Unref>;

// Copies the printed list and frees the C string.
std::string text (const NmbTagList *l)
{
  gchar *s = nmb_tag_list_to_string (l);
  std::string r = s;
  g_free (s);
  return r;
}

TEST (TagList, NewAddGetTypedValues)
{
  // Each value has to have the width its tag expects, as variadic arguments aren't converted:
  // hence 128000u and the guint64 cast. A null tag ends the list.
  Tags l (nmb_tag_list_new (NMB_TAG_TITLE, "Song", NMB_TAG_BITRATE, 128000u, NMB_TAG_BEATS_PER_MINUTE, 120.5,
                            NMB_TAG_DURATION, (guint64)5 * NMB_SECOND, nullptr));
  gchar *title = nullptr;
  ASSERT_TRUE (nmb_tag_list_get_string (l.get (), NMB_TAG_TITLE, &title));
  EXPECT_STREQ (title, "Song");
  g_free (title);
  guint bitrate = 0;
  ASSERT_TRUE (nmb_tag_list_get_uint (l.get (), NMB_TAG_BITRATE, &bitrate));
  EXPECT_EQ (bitrate, 128000u);
  gdouble bpm = 0;
  ASSERT_TRUE (nmb_tag_list_get_double (l.get (), NMB_TAG_BEATS_PER_MINUTE, &bpm));
  EXPECT_DOUBLE_EQ (bpm, 120.5);
  guint64 dur = 0;
  ASSERT_TRUE (nmb_tag_list_get_uint64 (l.get (), NMB_TAG_DURATION, &dur));
  EXPECT_EQ (dur, 5 * (guint64)NMB_SECOND);
  EXPECT_FALSE (nmb_tag_list_get_uint (l.get (), NMB_TAG_TITLE, &bitrate));  /* wrong type */
  EXPECT_FALSE (nmb_tag_list_get_string (l.get (), NMB_TAG_ARTIST, &title)); /* absent */
  EXPECT_EQ (nmb_tag_list_n_tags (l.get ()), 4);
}

TEST (TagList, MergeModesTable)
{
  // Each row inserts artist "B" into a list with artist "A" and a title. The title tells
  // REPLACE_ALL, which clears tags the source lacks, from REPLACE, which swaps just the artist.
  const struct {
    NmbTagMergeMode mode;
    const char *artists; /* the target's artist values after inserting "B" into "A" */
    bool keeps_title;
  } cases[] = {
      {NMB_TAG_MERGE_REPLACE_ALL, "B", false}, {NMB_TAG_MERGE_REPLACE, "B", true}, {NMB_TAG_MERGE_APPEND, "A, B", true},
      {NMB_TAG_MERGE_PREPEND, "B, A", true},   {NMB_TAG_MERGE_KEEP, "A", true},    {NMB_TAG_MERGE_KEEP_ALL, "A", true},
  };
  for (const auto &c : cases) {
    Tags into (nmb_tag_list_new (NMB_TAG_ARTIST, "A", NMB_TAG_TITLE, "T", nullptr));
    Tags from (nmb_tag_list_new (NMB_TAG_ARTIST, "B", nullptr));
    nmb_tag_list_insert (into.get (), from.get (), c.mode);
    GValue v = G_VALUE_INIT;
    // Joins several values of a tag into one string, so APPEND can be checked as "A, B". The call
    // sets up v, which has to start empty and be unset in each round.
    ASSERT_TRUE (nmb_tag_list_copy_value (&v, into.get (), NMB_TAG_ARTIST));
    EXPECT_STREQ (g_value_get_string (&v), c.artists) << c.mode;
    g_value_unset (&v);
    EXPECT_EQ (nmb_tag_list_get_tag_size (into.get (), NMB_TAG_TITLE) == 1, c.keeps_title) << c.mode;
  }
}

TEST (TagList, AppendSkipsDuplicateValues)
{
  Tags l (nmb_tag_list_new (NMB_TAG_GENRE, "rock", nullptr));
  // "jazz" is new and goes second; "rock" is already there and is skipped, which leaves two
  // values.
  nmb_tag_list_add (l.get (), NMB_TAG_MERGE_APPEND, NMB_TAG_GENRE, "jazz", NMB_TAG_GENRE, "rock", nullptr);
  EXPECT_EQ (nmb_tag_list_get_tag_size (l.get (), NMB_TAG_GENRE), 2u);
  const gchar *second = nullptr;
  // Peeking lends the string, so it isn't freed, unlike the title from the get call in the first
  // test.
  ASSERT_TRUE (nmb_tag_list_peek_string_index (l.get (), NMB_TAG_GENRE, 1, &second));
  EXPECT_STREQ (second, "jazz");
}

TEST (TagList, TextRoundTripAndEquality)
{
  Tags l (nmb_tag_list_new (NMB_TAG_TITLE, "a b", NMB_TAG_TRACK_NUMBER, 3u, nullptr));
  std::string s = text (l.get ());
  // rfind with position 0 can match just at the start, so this tests for a prefix.
  EXPECT_EQ (s.rfind ("taglist", 0), 0u) << s;
  Tags back (nmb_tag_list_new_from_string (s.c_str ()));
  ASSERT_NE (back, nullptr) << s;
  EXPECT_TRUE (nmb_tag_list_is_equal (l.get (), back.get ()));
  Tags other (nmb_tag_list_new (NMB_TAG_TITLE, "a b", nullptr));
  EXPECT_FALSE (nmb_tag_list_is_equal (l.get (), other.get ()));
  // The text has to carry the name "taglist"; another name gives null even though the rest is well
  // formed.
  EXPECT_EQ (nmb_tag_list_new_from_string ("notatag, title=x"), nullptr);
  EXPECT_EQ (nmb_tag_list_new_from_string ("taglist, title=\"unterminated"), nullptr);
  // The "\aA" after %p makes this printf write the list as text and not as an address, in the same
  // form as nmb_tag_list_to_string.
  gchar *printed = nmb_info_strdup_printf ("%p\aA", (void *)l.get ());
  EXPECT_EQ (std::string (printed), s);
  g_free (printed);
}

TEST (TagList, DateTimeTagsReadAndPrintAsIso8601)
{
  GDateTime *dt = g_date_time_new_utc (2024, 5, 6, 7, 8, 9);
  Tags l (nmb_tag_list_new (NMB_TAG_DATE_TIME, dt, nullptr));
  // The list has to keep the date alive by itself from here on.
  g_date_time_unref (dt);
  std::string s = text (l.get ());
  Tags back (nmb_tag_list_new_from_string (s.c_str ()));
  ASSERT_NE (back, nullptr) << s;
  GDateTime *got = nullptr;
  ASSERT_TRUE (nmb_tag_list_get_date_time (back.get (), NMB_TAG_DATE_TIME, &got));
  // The year and the second lie at opposite ends of the timestamp, so date and time both have to
  // survive the text.
  EXPECT_EQ (g_date_time_get_year (got), 2024);
  EXPECT_EQ (g_date_time_get_second (got), 9);
  g_date_time_unref (got);
}

TEST (TagList, ScopeCopyAndWritability)
{
  Tags l (nmb_tag_list_new_empty ());
  EXPECT_TRUE (nmb_tag_list_is_empty (l.get ()));
  nmb_tag_list_set_scope (l.get (), NMB_TAG_SCOPE_GLOBAL);
  // Same list with a second reference; being shared is what makes it read-only.
  NmbTagList *extra = nmb_tag_list_ref (l.get ());
  EXPECT_FALSE (nmb_tag_list_is_writable (extra));
  // Uses up the extra reference and returns a separate copy, so w is the one to unref at the end.
  // The copy keeps the scope, and adding to it leaves the first list empty.
  NmbTagList *w = nmb_tag_list_make_writable (extra);
  EXPECT_NE (w, l.get ());
  EXPECT_EQ (nmb_tag_list_get_scope (w), NMB_TAG_SCOPE_GLOBAL);
  nmb_tag_list_add (w, NMB_TAG_MERGE_REPLACE, NMB_TAG_CODEC, "raw", nullptr);
  EXPECT_TRUE (nmb_tag_list_is_empty (l.get ()));
  nmb_tag_list_unref (w);
}

TEST (TagList, ValueSerialisationInStructures)
{
  Tags l (nmb_tag_list_new (NMB_TAG_TITLE, "x", nullptr));
  NmbStructure *s = nmb_structure_new ("holder", "tags", NMB_TYPE_TAG_LIST, l.get (), nullptr);
  gchar *str = nmb_structure_to_string (s);
  NmbStructure *back = nmb_structure_from_string (str, nullptr);
  ASSERT_NE (back, nullptr) << str;
  const GValue *v = nmb_structure_get_value (back, "tags");
  ASSERT_NE (v, nullptr);
  // The type has to survive the text as well: the field comes back as a tag list and not as a
  // string.
  ASSERT_TRUE (G_VALUE_HOLDS (v, NMB_TYPE_TAG_LIST)) << str;
  // The list is borrowed from back, so it is compared before back is freed.
  EXPECT_TRUE (nmb_tag_list_is_equal (static_cast<NmbTagList *> (g_value_get_boxed (v)), l.get ()));
  nmb_structure_free (back);
  g_free (str);
  nmb_structure_free (s);
}

} // namespace
