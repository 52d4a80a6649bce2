// What a viewer receives when it connects: every graph file of the folder, oldest first.
#include "viewer-test-support.h"

#include <sys/stat.h>
#include <unistd.h>

namespace viewer_test {
namespace {

class Listing : public RunningViewer {};

TEST_F (Listing, EmptyFolderSendsNothingBeforeLiveChanges)
{
  start ();
  auto viewer_client = connect ();
  // The first message after connecting must be the live one: the listing was empty.
  drop_by_rename (dots / "later.dot", "digraph { later }");
  const auto first = parse (viewer_client->read_text ());
  ASSERT_TRUE (first.is_object ()) << viewer->log ();
  EXPECT_EQ (first["name"], "later.dot");
}

TEST_F (Listing, SendsOldestFirstWithSubfolderNamesAndSkipsWhatCannotBeShown)
{
  std::filesystem::create_directories (dots / "sub");
  std::filesystem::create_directories (dots / "y.dot");
  Chronology files;
  files.write (dots / "b.dot", "digraph { b }");
  files.write (dots / "sub" / "x.dot", "digraph { x }");
  files.write (dots / "a.dot", "digraph { a }");
  files.write (dots / "y.dot" / "inner.dot", "digraph { inner }");
  write_file (dots / "e.dot", "");
  write_file (dots / "n.dot", std::string ("digraph { \"\xff\xfe\" }"));
  write_file (dots / "x.DOT", "digraph { upper }");
  write_file (dots / "x.dot.txt", "digraph { txt }");
  std::filesystem::create_symlink (dots / "missing-target", dots / "dangling.dot");
  ASSERT_EQ (::mkfifo ((dots / "pipe.dot").c_str (), 0644), 0);
  start ();

  auto viewer_client = connect ();
  std::vector<std::string> names;
  std::vector<std::uint64_t> times;
  for (int i = 0; i < 4; ++i) {
    const auto message = parse (viewer_client->read_text ());
    ASSERT_TRUE (message.is_object ()) << viewer->log ();
    EXPECT_EQ (message["type"], "NewDot");
    names.push_back (message["name"]);
    times.push_back (message["creation_time"]);
    EXPECT_EQ (message["creation_time"], birth_millis (dots / message["name"].get<std::string> ()));
  }
  EXPECT_EQ (names, (std::vector<std::string>{"b.dot", "sub/x.dot", "a.dot", "y.dot/inner.dot"}));
  EXPECT_TRUE (std::is_sorted (times.begin (), times.end ()));

  // Nothing else was listed: the next message is a live one.
  drop_by_rename (dots / "z.dot", "digraph { z }");
  EXPECT_EQ (parse (viewer_client->read_text ())["name"], "z.dot");

  const std::string log = viewer->log ();
  EXPECT_NE (log.find ("===>Empty file: \"" + (dots / "e.dot").native () + "\""), std::string::npos) << log;
  EXPECT_NE (log.find ("===>Error reading file: \"" + (dots / "n.dot").native () + "\""), std::string::npos) << log;
}

TEST_F (Listing, ContentIsSentAsExactCompactJson)
{
  const std::string content = "digraph { a [label=\"say \\\"hi\\\"\"];\n\tb -> c // \x01 caf\xc3\xa9 \xe6\xbc\xa2\\ }";
  write_file (dots / "q.dot", content);
  start ();
  auto viewer_client = connect ();
  const auto text = viewer_client->read_text ();
  ASSERT_TRUE (text) << viewer->log ();
  const std::string expected =
      "{\"content\":\"digraph { a [label=\\\"say \\\\\\\"hi\\\\\\\"\\\"];\\n\\tb -> c // \\u0001 caf\xc3\xa9 "
      "\xe6\xbc\xa2\\\\ }\",\"creation_time\":" +
      std::to_string (birth_millis (dots / "q.dot")) + ",\"name\":\"q.dot\",\"type\":\"NewDot\"}";
  EXPECT_EQ (*text, expected);
}

TEST_F (Listing, EveryNewViewerGetsTheWholeListingAgain)
{
  write_file (dots / "one.dot", "digraph { one }");
  start ();
  auto first = connect ();
  EXPECT_EQ (parse (first->read_text ())["name"], "one.dot");
  auto second = connect ();
  EXPECT_EQ (parse (second->read_text ())["name"], "one.dot");
}

} // namespace
} // namespace viewer_test
