// Dot dumps: the graph shows elements, pads and links; files appear only with
// NMB_DEBUG_DUMP_DOT_DIR set, by rename, and secrets never show.
#include <gtest/gtest.h>

#include <nmb/bin.h>
#include <nmb/dotdump.h>
#include <nmb/parse-launch.h>
#include <nmb/pipeline.h>

#include "parse-test-elements.h"

#include <glib/gstdio.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

class DotDump : public ::testing::Test {
protected:
  static void SetUpTestSuite () { pt::register_elements (); }

  void SetUp () override
  {
    pipeline = nmb_parse_launch (
        "ptsrc name=src label=visible password=hunter2 num=5 ! ptfilter name=mid ! ptsink name=out", &error);
    ASSERT_NE (pipeline, nullptr);
    ASSERT_EQ (error, nullptr);
    g_object_ref_sink (pipeline);
    dir = g_dir_make_tmp ("nmb-dot-XXXXXX", nullptr);
    ASSERT_NE (dir, nullptr);
  }

  void TearDown () override
  {
    g_unsetenv ("NMB_DEBUG_DUMP_DOT_DIR");
    for (const auto &name : files ())
      g_unlink ((std::string (dir) + "/" + name).c_str ());
    g_rmdir (dir);
    g_free (dir);
    g_object_unref (pipeline);
  }

  std::vector<std::string> files () const
  {
    std::vector<std::string> names;
    if (GDir *d = g_dir_open (dir, 0, nullptr)) {
      while (const gchar *name = g_dir_read_name (d))
        names.emplace_back (name);
      g_dir_close (d);
    }
    return names;
  }

  std::string read (const std::string &name) const
  {
    gchar *text = nullptr;
    g_file_get_contents ((std::string (dir) + "/" + name).c_str (), &text, nullptr, nullptr);
    std::string out = text ? text : "";
    g_free (text);
    return out;
  }

  NmbElement *pipeline = nullptr;
  GError *error = nullptr;
  gchar *dir = nullptr;
};

TEST_F (DotDump, GraphShowsElementsPadsLinksAndNonDefaultProperties)
{
  gchar *data = nmb_debug_bin_to_dot_data (NMB_BIN (pipeline), NMB_DEBUG_GRAPH_SHOW_ALL);
  ASSERT_NE (data, nullptr);
  std::string dot = data;
  g_free (data);
  EXPECT_TRUE (dot.starts_with ("digraph pipeline {"));
  EXPECT_TRUE (dot.ends_with ("}\n"));
  for (const char *needle :
       {"PtSrc\\nsrc", "PtFilter\\nmid", "PtSink\\nout", "label=visible", "num=5", "label=\"src\"", "label=\"sink\""})
    EXPECT_NE (dot.find (needle), std::string::npos) << needle;
  // Two links, each from a source pad node to a sink pad node.
  GMatchInfo *match = nullptr;
  int n_edges = 0;
  GRegex *edge = g_regex_new ("\\n  (\\w+) -> (\\w+)", G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, nullptr);
  for (g_regex_match (edge, dot.c_str (), G_REGEX_MATCH_DEFAULT, &match); g_match_info_matches (match);
       g_match_info_next (match, nullptr))
    n_edges++;
  g_match_info_free (match);
  g_regex_unref (edge);
  EXPECT_EQ (n_edges, 2);
  // Default values are left out without the full-params detail.
  EXPECT_EQ (dot.find ("num=0"), std::string::npos);
}

TEST_F (DotDump, SecretPropertiesNeverShow)
{
  for (auto details : {NMB_DEBUG_GRAPH_SHOW_ALL, NMB_DEBUG_GRAPH_SHOW_FULL_PARAMS, NMB_DEBUG_GRAPH_SHOW_VERBOSE}) {
    gchar *data = nmb_debug_bin_to_dot_data (NMB_BIN (pipeline), details);
    std::string dot = data;
    g_free (data);
    EXPECT_EQ (dot.find ("hunter2"), std::string::npos) << details;
    EXPECT_EQ (dot.find ("password"), std::string::npos) << details;
  }
}

TEST_F (DotDump, LocationsShowWithoutTheirUserInformation)
{
  NmbElement *src = nmb_bin_get_by_name (NMB_BIN (pipeline), "src");
  g_object_set (src, "label", "http://me:hunter3@example.org/a and ftp://you@host only", NULL);
  g_object_unref (src);
  gchar *data = nmb_debug_bin_to_dot_data (NMB_BIN (pipeline), NMB_DEBUG_GRAPH_SHOW_ALL);
  std::string dot = data;
  g_free (data);
  EXPECT_NE (dot.find ("label=http://***@example.org/a and ftp://***@host only"), std::string::npos) << dot;
  EXPECT_EQ (dot.find ("hunter3"), std::string::npos);
}

TEST_F (DotDump, NothingIsWrittenWithoutTheDumpFolder)
{
  g_unsetenv ("NMB_DEBUG_DUMP_DOT_DIR");
  nmb_debug_bin_to_dot_file (NMB_BIN (pipeline), NMB_DEBUG_GRAPH_SHOW_ALL, "nothing");
  nmb_debug_bin_to_dot_file_with_ts (NMB_BIN (pipeline), NMB_DEBUG_GRAPH_SHOW_ALL, "nothing");
  EXPECT_TRUE (files ().empty ());
}

TEST_F (DotDump, FileIsNamedAfterTheGivenNameAndHoldsTheGraph)
{
  g_setenv ("NMB_DEBUG_DUMP_DOT_DIR", dir, TRUE);
  nmb_debug_bin_to_dot_file (NMB_BIN (pipeline), NMB_DEBUG_GRAPH_SHOW_ALL, "plain");
  EXPECT_EQ (files (), std::vector<std::string>{"plain.dot"});
  std::string dot = read ("plain.dot");
  EXPECT_NE (dot.find ("PtFilter\\nmid"), std::string::npos);
  EXPECT_EQ (dot.find ("hunter2"), std::string::npos);
}

TEST_F (DotDump, TimeStampedNameStartsWithTheElapsedTime)
{
  g_setenv ("NMB_DEBUG_DUMP_DOT_DIR", dir, TRUE);
  nmb_debug_bin_to_dot_file_with_ts (NMB_BIN (pipeline), NMB_DEBUG_GRAPH_SHOW_ALL, "validate.action.unnamed");
  auto names = files ();
  ASSERT_EQ (names.size (), 1u);
  EXPECT_TRUE (g_regex_match_simple ("^\\d+:\\d\\d:\\d\\d\\.\\d{9}-validate\\.action\\.unnamed\\.dot$",
                                     names[0].c_str (), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
      << names[0];
}

// A watcher must only ever see complete ".dot" files: each file arrives by rename, so every
// ".dot" file seen while dumps are running is a complete graph.
TEST_F (DotDump, ConcurrentDumpsOnlyEverShowCompleteFiles)
{
  g_setenv ("NMB_DEBUG_DUMP_DOT_DIR", dir, TRUE);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back ([&, t] {
      for (int i = 0; i < 20; ++i)
        nmb_debug_bin_to_dot_file (NMB_BIN (pipeline), NMB_DEBUG_GRAPH_SHOW_ALL,
                                   ("graph-" + std::to_string (t) + "-" + std::to_string (i % 3)).c_str ());
    });
  int incomplete = 0, seen = 0;
  std::thread reader ([&] {
    while (!done.load ()) {
      for (const auto &name : files ()) {
        if (!name.ends_with (".dot"))
          continue;
        EXPECT_NE (name[0], '.') << "temporary file visible as a graph: " << name;
        std::string text = read (name);
        if (text.empty ())
          continue; // renamed over between listing and reading
        ++seen;
        if (!text.ends_with ("}\n"))
          ++incomplete;
      }
    }
  });
  for (auto &w : writers)
    w.join ();
  done = true;
  reader.join ();
  EXPECT_EQ (incomplete, 0);
  auto names = files ();
  EXPECT_EQ (names.size (), 9u); // 3 writers x 3 names, no temporary left behind
  for (const auto &name : names)
    EXPECT_TRUE (name.ends_with (".dot")) << name;
  (void)seen;
}

} // namespace
