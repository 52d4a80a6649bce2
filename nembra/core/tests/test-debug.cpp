#include <nmb/debug.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Captured {
  std::string category;
  NmbDebugLevel level;
  std::string text;
};

void capture (NmbDebugCategory *category, NmbDebugLevel level, const gchar *, const gchar *, gint, gpointer,
              NmbDebugMessage *message, gpointer user_data)
{
  auto *lines = static_cast<std::vector<Captured> *> (user_data);
  lines->push_back ({nmb_debug_category_get_name (category), level, nmb_debug_message_get (message)});
}

/* Each test starts from a clean threshold set and captures lines instead of printing them. */
class DebugLog : public ::testing::Test {
protected:
  void SetUp () override
  {
    nmb_debug_remove_log_function (nmb_debug_log_default);
    nmb_debug_add_log_function (capture, &lines, nullptr);
    nmb_debug_set_threshold_from_string ("", TRUE);
  }
  void TearDown () override
  {
    nmb_debug_remove_log_function (capture);
    nmb_debug_add_log_function (nmb_debug_log_default, nullptr, nullptr);
    nmb_debug_set_threshold_from_string ("", TRUE);
  }
  std::vector<Captured> lines;
};

TEST_F (DebugLog, ThresholdStringSetsCategoriesByGlobInOrder)
{
  NmbDebugCategory *pad = _nmb_debug_category_new ("padtest", 0, "pads");
  NmbDebugCategory *padmon = _nmb_debug_category_new ("padmonitor", 0, "monitor");
  NmbDebugCategory *other = _nmb_debug_category_new ("othertest", 0, "other");
  const struct {
    const char *list;
    NmbDebugLevel pad, padmon, other;
  } cases[] = {
      {"*:3,pad*:5", NMB_LEVEL_DEBUG, NMB_LEVEL_DEBUG, NMB_LEVEL_FIXME},
      {"pad*:5,*:3", NMB_LEVEL_FIXME, NMB_LEVEL_FIXME, NMB_LEVEL_FIXME},
      {"padtest:log, padmon*:WARNING", NMB_LEVEL_LOG, NMB_LEVEL_WARNING, NMB_LEVEL_NONE},
      {"4", NMB_LEVEL_INFO, NMB_LEVEL_INFO, NMB_LEVEL_INFO},
      {"2,padtest:trace", NMB_LEVEL_TRACE, NMB_LEVEL_WARNING, NMB_LEVEL_WARNING},
      {"padtest:bogus,:4,othertest:memdump", NMB_LEVEL_NONE, NMB_LEVEL_NONE, NMB_LEVEL_MEMDUMP},
  };
  for (const auto &c : cases) {
    nmb_debug_set_threshold_from_string (c.list, TRUE);
    EXPECT_EQ (nmb_debug_category_get_threshold (pad), c.pad) << c.list;
    EXPECT_EQ (nmb_debug_category_get_threshold (padmon), c.padmon) << c.list;
    EXPECT_EQ (nmb_debug_category_get_threshold (other), c.other) << c.list;
  }
}

TEST_F (DebugLog, CategoryCreatedLaterFollowsExistingPatterns)
{
  nmb_debug_set_threshold_from_string ("late*:6", TRUE);
  NmbDebugCategory *late = _nmb_debug_category_new ("latecomer", 0, nullptr);
  EXPECT_EQ (nmb_debug_category_get_threshold (late), NMB_LEVEL_LOG);
}

TEST_F (DebugLog, LinesBelowThresholdAreNotFormatted)
{
  static NmbDebugCategory *cat = _nmb_debug_category_new ("formatcheck", 0, nullptr);
  nmb_debug_set_threshold_from_string ("formatcheck:2", TRUE);
  int evaluated = 0;
  auto arg = [&] {
    evaluated++;
    return 5;
  };
  NMB_CAT_DEBUG (cat, "value %d", arg ());
  NMB_CAT_WARNING (cat, "value %d", arg ());
  EXPECT_EQ (evaluated, 1);
  ASSERT_EQ (lines.size (), 1u);
  EXPECT_EQ (lines[0].text, "value 5");
  EXPECT_EQ (lines[0].level, NMB_LEVEL_WARNING);
  EXPECT_EQ (lines[0].category, "formatcheck");
}

TEST_F (DebugLog, InactiveLogDropsEverything)
{
  static NmbDebugCategory *cat = _nmb_debug_category_new ("inactive", 0, nullptr);
  nmb_debug_set_threshold_from_string ("inactive:9", TRUE);
  nmb_debug_set_active (FALSE);
  NMB_CAT_ERROR (cat, "dropped");
  nmb_debug_set_active (TRUE);
  NMB_CAT_ERROR (cat, "kept");
  ASSERT_EQ (lines.size (), 1u);
  EXPECT_EQ (lines[0].text, "kept");
}

TEST_F (DebugLog, RemovingLogFunctionByDataCallsItsNotify)
{
  static int notified;
  notified = 0;
  int marker = 0;
  nmb_debug_add_log_function (capture, &marker, [] (gpointer) { notified++; });
  EXPECT_EQ (nmb_debug_remove_log_function_by_data (&marker), 1u);
  EXPECT_EQ (notified, 1);
  EXPECT_EQ (nmb_debug_remove_log_function_by_data (&marker), 0u);
}

TEST (DebugCategory, FrameworkCategoriesAreListedByName)
{
  NmbDebugCategory *performance = NMB_CAT_PERFORMANCE;
  ASSERT_NE (performance, nullptr);
  EXPECT_STREQ (nmb_debug_category_get_name (performance), "NMB_PERFORMANCE");
  EXPECT_EQ (_nmb_debug_get_category ("NMB_PERFORMANCE"), performance);
}

TEST (DebugLevel, NamesAndEnumNicks)
{
  EXPECT_STREQ (nmb_debug_level_get_name (NMB_LEVEL_WARNING), "WARNING");
  EXPECT_STREQ (nmb_debug_level_get_name (NMB_LEVEL_MEMDUMP), "MEMDUMP");
  GEnumClass *klass = G_ENUM_CLASS (g_type_class_ref (NMB_TYPE_DEBUG_LEVEL));
  EXPECT_EQ (g_enum_get_value_by_nick (klass, "trace")->value, NMB_LEVEL_TRACE);
  g_type_class_unref (klass);
}

TEST (DebugStackTrace, HasAtLeastOneFrame)
{
  gchar *trace = nmb_debug_get_stack_trace (NMB_STACK_TRACE_SHOW_FULL);
  ASSERT_NE (trace, nullptr);
  EXPECT_NE (strchr (trace, '\n'), nullptr);
  g_free (trace);
}

} // namespace

#include <atomic>
#include <thread>

namespace {

void count_lines (NmbDebugCategory *, NmbDebugLevel, const gchar *, const gchar *, gint, gpointer,
                  NmbDebugMessage *message, gpointer user_data)
{
  /* Formatting happens in the logging thread; the text must be complete. */
  if (g_str_has_prefix (nmb_debug_message_get (message), "line "))
    static_cast<std::atomic<int> *> (user_data)->fetch_add (1);
}

TEST (DebugLogThreads, ConcurrentLoggingAndThresholdChanges)
{
  std::atomic<int> lines{0};
  nmb_debug_remove_log_function (nmb_debug_log_default);
  nmb_debug_add_log_function (count_lines, &lines, nullptr);
  nmb_debug_set_threshold_from_string ("threadtest*:5", TRUE);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back ([t] {
      gchar *name = g_strdup_printf ("threadtest%d", t);
      NmbDebugCategory *cat = _nmb_debug_category_new (name, 0, nullptr);
      g_free (name);
      for (int i = 0; i < 200; i++)
        NMB_CAT_DEBUG (cat, "line %d of %d", i, t);
    });
  std::thread changer ([] {
    for (int i = 0; i < 50; i++)
      nmb_debug_set_threshold_for_name ("unrelated*", (NmbDebugLevel)(i % 6));
  });
  for (auto &th : threads)
    th.join ();
  changer.join ();
  nmb_debug_remove_log_function (count_lines);
  nmb_debug_add_log_function (nmb_debug_log_default, nullptr, nullptr);
  nmb_debug_set_threshold_from_string ("", TRUE);
  EXPECT_EQ (lines.load (), 800);
}

} // namespace

#include <nmb/stream.h>

namespace {

TEST (DebugLogObjects, LoggingAnObjectWhoseLockIsHeldDoesNotBlock)
{
  static NmbDebugCategory *cat = _nmb_debug_category_new ("lockedobject", 0, nullptr);
  nmb_debug_set_threshold_from_string ("lockedobject:5", TRUE);
  NmbStream *s = nmb_stream_new ("x", nullptr, NMB_STREAM_TYPE_AUDIO, NMB_STREAM_FLAG_NONE);
  g_object_ref_sink (s);
  /* The default writer labels the object; with its lock held it must not wait for it. */
  nmb_debug_set_colored (FALSE);
  testing::internal::CaptureStderr ();
  NMB_OBJECT_LOCK (s);
  NMB_CAT_DEBUG_OBJECT (cat, s, "while locked");
  NMB_OBJECT_UNLOCK (s);
  NMB_CAT_DEBUG_OBJECT (cat, s, "unlocked");
  std::string out = testing::internal::GetCapturedStderr ();
  nmb_debug_set_threshold_from_string ("", TRUE);
  EXPECT_NE (out.find ("<NmbStream@"), std::string::npos) << out;
  EXPECT_NE (out.find ("while locked"), std::string::npos) << out;
  gchar *name = nmb_object_get_name (NMB_OBJECT (s));
  EXPECT_NE (out.find (std::string ("<") + name + "> unlocked"), std::string::npos) << out;
  g_free (name);
  g_object_unref (s);
}

} // namespace
