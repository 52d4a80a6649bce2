// Changes of the watched folder while viewers are connected.
#include "viewer-test-support.h"

namespace viewer_test {
namespace {

class LiveChanges : public RunningViewer {
protected:
  // The name of the next message that is not about `seen`: a graph found in a new folder may
  // also be reported by the new folder's watch, so it can come twice.
  std::string next_name_other_than (WsTestClient &client, const std::string &seen)
  {
    for (int i = 0; i < 2; ++i) {
      const auto message = parse (client.read_text ());
      if (!message.is_object ())
        return "(nothing)";
      if (message["name"] != seen)
        return message["name"];
    }
    return seen;
  }
};

TEST_F (LiveChanges, RenameIntoFolderReachesEveryViewer)
{
  start ();
  auto first = connect ();
  auto second = connect ();
  drop_by_rename (dots / "p.dot", "digraph { p }");
  for (auto *client : {first.get (), second.get ()}) {
    const auto message = parse (client->read_text ());
    ASSERT_TRUE (message.is_object ()) << viewer->log ();
    EXPECT_EQ (message["type"], "NewDot");
    EXPECT_EQ (message["name"], "p.dot");
    EXPECT_EQ (message["content"], "digraph { p }");
    EXPECT_EQ (message["creation_time"], birth_millis (dots / "p.dot"));
  }
}

TEST_F (LiveChanges, GraphsInAFolderCreatedAfterStartAreAnnounced)
{
  start ();
  auto client = connect ();
  // The graph lands at once, before the viewer can have seen the folders appear.
  std::filesystem::create_directories (dots / "late" / "deeper");
  drop_by_rename (dots / "late" / "deeper" / "g.dot", "digraph { g }");
  const auto message = parse (client->read_text ());
  ASSERT_TRUE (message.is_object ()) << viewer->log ();
  EXPECT_EQ (message["name"], "late/deeper/g.dot");
  EXPECT_EQ (message["content"], "digraph { g }");
  // From then on the new folder is watched like any other.
  drop_by_rename (dots / "late" / "deeper" / "h.dot", "digraph { h }");
  EXPECT_EQ (next_name_other_than (*client, "late/deeper/g.dot"), "late/deeper/h.dot") << viewer->log ();
}

TEST_F (LiveChanges, GraphsInAFolderMovedInAreAnnouncedAndItIsWatched)
{
  const TempDir outside;
  std::filesystem::create_directories (outside.path () / "moved" / "inner");
  write_file (outside.path () / "moved" / "inner" / "m.dot", "digraph { m }");
  write_file (outside.path () / "moved" / "notes.txt", "text");
  start ();
  auto client = connect ();
  std::filesystem::rename (outside.path () / "moved", dots / "moved");
  const auto message = parse (client->read_text ());
  ASSERT_TRUE (message.is_object ()) << viewer->log ();
  EXPECT_EQ (message["name"], "moved/inner/m.dot");
  EXPECT_EQ (message["content"], "digraph { m }");
  drop_by_rename (dots / "moved" / "n.dot", "digraph { n }");
  EXPECT_EQ (next_name_other_than (*client, "moved/inner/m.dot"), "moved/n.dot") << viewer->log ();
}

TEST_F (LiveChanges, RemovalSendsExactDotRemoved)
{
  std::filesystem::create_directories (dots / "sub");
  write_file (dots / "sub" / "z.dot", "digraph { z }");
  start ();
  auto first = connect ();
  auto second = connect ();
  for (auto *client : {first.get (), second.get ()})
    ASSERT_EQ (parse (client->read_text ())["name"], "sub/z.dot");
  std::filesystem::remove (dots / "sub" / "z.dot");
  for (auto *client : {first.get (), second.get ()}) {
    EXPECT_EQ (client->read_text (), R"({"creation_time":0,"name":"sub/z.dot","type":"DotRemoved"})") << viewer->log ();
  }
}

TEST_F (LiveChanges, PlainCreationsAndOtherFilesAnnounceNothing)
{
  start ();
  auto client = connect ();
  // The connection's own listing is done once an announced file arrives: from then on only
  // live changes reach the client.
  drop_by_rename (dots / "ready.dot", "digraph { ready }");
  ASSERT_EQ (parse (client->read_text ())["name"], "ready.dot") << viewer->log ();
  write_file (dots / "direct.dot", "digraph { direct }"); // written in place, no rename
  write_file (dots / "notes.txt", "text");
  std::filesystem::remove (dots / "notes.txt");
  drop_by_rename (dots / "other.txt", "text");
  drop_by_rename (dots / "after.dot", "digraph { after }");
  // "ready.dot" may come twice (listed and announced) when it landed while the client joined.
  auto next = parse (client->read_text ());
  if (next["name"] == "ready.dot")
    next = parse (client->read_text ());
  EXPECT_EQ (next["name"], "after.dot") << viewer->log ();
  // The plain creation still shows in the listing of a later viewer.
  auto later = connect ();
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i)
    names.push_back (parse (later->read_text ())["name"]);
  std::sort (names.begin (), names.end ());
  EXPECT_EQ (names, (std::vector<std::string>{"after.dot", "direct.dot", "ready.dot"}));
}

TEST_F (LiveChanges, EmptyFileRenamedIntoPlaceIsSentWithEmptyContent)
{
  start ();
  auto client = connect ();
  drop_by_rename (dots / "empty.dot", "");
  const auto message = parse (client->read_text ());
  EXPECT_EQ (message["name"], "empty.dot");
  EXPECT_EQ (message["content"], "");
}

TEST_F (LiveChanges, RenameBetweenGraphNamesAnnouncesTheNewName)
{
  write_file (dots / "a.dot", "digraph { a }");
  start ();
  auto client = connect ();
  ASSERT_EQ (parse (client->read_text ())["name"], "a.dot");
  std::filesystem::rename (dots / "a.dot", dots / "b.dot");
  const auto message = parse (client->read_text ());
  EXPECT_EQ (message["type"], "NewDot");
  EXPECT_EQ (message["name"], "b.dot");
  EXPECT_TRUE (viewer->wait_for_log ("Could not read file \"" + (dots / "a.dot").native () + "\"")) << viewer->log ();
}

TEST_F (LiveChanges, GraphLargerThanAMailboxReachesEveryViewer)
{
  start ();
  auto first = connect ();
  auto second = connect ();
  // Beyond the 32 MB that may wait in one client's mailbox.
  const std::string filler (33u << 20, 'x');
  drop_by_rename (dots / "huge.dot", "digraph { " + filler + " }");
  // Compared as text: reading 33 MB of JSON back would be the slowest part of the test.
  const std::string expected = R"({"content":"digraph { )" + filler + R"( }","creation_time":)" +
                               std::to_string (birth_millis (dots / "huge.dot")) +
                               R"(,"name":"huge.dot","type":"NewDot"})";
  for (auto *client : {first.get (), second.get ()}) {
    const auto text = client->read_text (60.0);
    ASSERT_TRUE (text) << viewer->log ().substr (0, 4000);
    EXPECT_TRUE (*text == expected) << text->substr (0, 200);
  }
  // Both are still connected.
  drop_by_rename (dots / "small.dot", "digraph { small }");
  for (auto *client : {first.get (), second.get ()})
    EXPECT_EQ (parse (client->read_text ())["name"], "small.dot") << viewer->log ().substr (0, 4000);
  EXPECT_EQ (count_of ("Dropping client"), 0u);
}

TEST_F (LiveChanges, StalledClientIsDroppedWithoutHoldingUpOthers)
{
  start ();
  auto stalled = connect (); // never reads
  auto healthy = connect ();
  const std::string big (128 * 1024, 'x');
  const std::string content = "digraph { \"" + big + "\" }";
  constexpr int kDrops = 400; // about 50 MB: beyond the mailbox and the kernel's buffers
  int received = 0;
  for (int i = 0; i < kDrops; ++i) {
    drop_by_rename (dots / ("big" + std::to_string (i) + ".dot"), content);
    // Keep the healthy client drained as we go.
    while (received <= i) {
      const auto text = healthy->read_text ();
      ASSERT_TRUE (text) << "healthy client stopped receiving after " << received;
      ++received;
    }
  }
  EXPECT_EQ (received, kDrops);
  EXPECT_TRUE (viewer->wait_for_log ("its mailbox overflowed")) << viewer->log ().substr (0, 4000);
  EXPECT_TRUE (stalled->wait_closed ());
  EXPECT_TRUE (viewer->wait_for_log ("Client removed"));
}

} // namespace
} // namespace viewer_test
