// Messages from clients, the Snapshot relay and who may connect.
#include "viewer-test-support.h"

namespace viewer_test {
namespace {

class Protocol : public RunningViewer {};

TEST_F (Protocol, SnapshotFromViewerReachesEverySnapshotClientAndNoViewer)
{
  start ();
  auto snap1 = connect ("/snapshot/");
  auto snap2 = connect ("/snapshot/");
  std::vector<std::unique_ptr<WsTestClient>> viewers;
  for (int i = 0; i < 3; ++i)
    viewers.push_back (connect ());
  viewers[0]->send_text (R"({"type":"Snapshot"})");
  EXPECT_EQ (snap1->read_text (), R"({"type":"Snapshot"})") << viewer->log ();
  EXPECT_EQ (snap2->read_text (), R"({"type":"Snapshot"})") << viewer->log ();
  // Viewers got nothing: their next message is the live one that follows.
  drop_by_rename (dots / "after.dot", "digraph { after }");
  for (auto &v : viewers)
    EXPECT_EQ (parse (v->read_text ())["type"], "NewDot");
}

TEST_F (Protocol, SnapshotClientReceivesItsOwnRequestAndNoListing)
{
  write_file (dots / "existing.dot", "digraph { existing }");
  start ();
  auto snap = connect ("/snapshot/");
  snap->send_text (R"({"type":"Snapshot","from":"me"})");
  EXPECT_EQ (snap->read_text (), R"({"type":"Snapshot"})") << viewer->log ();
}

TEST_F (Protocol, SnapshotWithoutSnapshotClientsIsDropped)
{
  start ();
  auto v = connect ();
  v->send_text (R"({"type":"Snapshot"})");
  drop_by_rename (dots / "after.dot", "digraph { after }");
  EXPECT_EQ (parse (v->read_text ())["name"], "after.dot");
}

TEST_F (Protocol, MalformedMessagesAreLoggedAndTheConnectionKeepsWorking)
{
  start ();
  auto snap = connect ("/snapshot/");
  auto v = connect ();
  const std::vector<std::string> malformed = {
      R"({"kind":"Snapshot"})",                // no type
      R"({"type":"snapshot"})",                // wrong case
      "Hello",                                 // not JSON
      R"({"type":"Hello","type":"Snapshot"})", // duplicate type
      R"(["Snapshot"])",                       // not an object
      R"({"type":1})",                         // not a string
  };
  for (const auto &text : malformed)
    v->send_text (text);
  for (const auto &text : malformed) {
    EXPECT_TRUE (viewer->wait_for_log ("error nmb_dots_viewer: Failed to parse message `" + text + "`: "))
        << text << "\n"
        << viewer->log ();
  }
  // The same connection still works, and none of the above was taken for a Snapshot request.
  v->send_text (R"({"type":"Snapshot"})");
  EXPECT_EQ (snap->read_text (), R"({"type":"Snapshot"})");
  drop_by_rename (dots / "after.dot", "digraph { after }");
  EXPECT_EQ (parse (v->read_text ())["name"], "after.dot");
}

TEST_F (Protocol, OversizedMessagesCloseTheirConnectionWithoutGrowingTheServer)
{
  start ();
  auto snap = connect ("/snapshot/");
  auto v = connect ();
  const std::size_t peak_before = viewer->peak_resident_bytes ();
  ASSERT_GT (peak_before, 0u);
  // Just under what the WebSocket library would take by itself.
  constexpr std::size_t kFrame = 15u << 20;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/ws/", R"({"type":"Hello","pad":")" + std::string (kFrame, 'x') + R"("})"}, // well-formed
      {"/snapshot/", std::string (kFrame, '{')},                                    // not JSON either
  };
  for (const auto &[path, text] : cases) {
    auto client = connect (path);
    client->try_send_text (text); // the server may close before all of it went out
    EXPECT_TRUE (client->wait_closed ()) << path;
  }
  EXPECT_TRUE (wait_until ([&] { return count_of ("sent a message larger than") == cases.size (); })) << viewer->log ();
  const std::size_t growth = viewer->peak_resident_bytes () - peak_before;
  EXPECT_LT (growth, kFrame / 4) << "peak memory grew by " << growth << " bytes";
  EXPECT_LT (longest_log_line (), 1024u);
  // Clients that behave are not disturbed.
  v->send_text (R"({"type":"Snapshot"})");
  EXPECT_EQ (snap->read_text (), R"({"type":"Snapshot"})") << viewer->log ().substr (0, 4000);
}

TEST_F (Protocol, LongMalformedMessageIsLoggedByItsBeginningOnly)
{
  start ();
  auto snap = connect ("/snapshot/");
  auto v = connect ();
  // An unterminated string: the JSON reader's error quotes it as well.
  const std::string text = R"({"type":")" + std::string (20000, 'y');
  v->send_text (text);
  EXPECT_TRUE (viewer->wait_for_log ("Failed to parse message `" + text.substr (0, 100))) << viewer->log ();
  EXPECT_LT (longest_log_line (), 1024u);
  v->send_text (R"({"type":"Snapshot"})");
  EXPECT_EQ (snap->read_text (), R"({"type":"Snapshot"})");
}

TEST_F (Protocol, HelloWithExtraMembersIsOnlyLogged)
{
  start ();
  auto snap = connect ("/snapshot/");
  auto v = connect ();
  v->send_text (R"({"type":"Hello","page":"index"})");
  EXPECT_TRUE (viewer->wait_for_log ("Got Hello message")) << viewer->log ();
  EXPECT_EQ (viewer->log ().find ("Failed to parse"), std::string::npos);
  drop_by_rename (dots / "after.dot", "digraph { after }");
  EXPECT_EQ (parse (v->read_text ())["name"], "after.dot");
}

TEST_F (Protocol, BinaryFramesAreIgnoredAndPingsAnswered)
{
  start ();
  auto snap = connect ("/snapshot/");
  auto v = connect ();
  v->send_binary (R"({"type":"Snapshot"})");
  EXPECT_TRUE (v->ping_pong ());
  // The binary "request" did nothing; a real one afterwards is relayed once.
  auto v2 = connect ();
  v2->send_text (R"({"type":"Snapshot"})");
  EXPECT_EQ (snap->read_text (), R"({"type":"Snapshot"})");
  EXPECT_EQ (viewer->log ().find ("Failed to parse"), std::string::npos);
}

TEST_F (Protocol, UpgradeFromAnotherOriginIsRefused)
{
  start ();
  const std::string host = "127.0.0.1:" + std::to_string (port);
  struct Case {
    std::optional<std::string> origin;
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, host, 101},
      {"http://" + host, host, 101},
      {"HTTP://127.0.0.1:" + std::to_string (port), host, 101},
      {"http://localhost:" + std::to_string (port), "localhost:" + std::to_string (port), 101},
      {"http://evil.example", host, 403},
      {"http://127.0.0.1:1", host, 403},
      {"null", host, 403},
      // A page from a name that was made to resolve here: Origin and Host agree, the name does not.
      {"http://rebound.example:" + std::to_string (port), "rebound.example:" + std::to_string (port), 403},
      // Programs send no Origin and may use any name.
      {std::nullopt, "viewer.lan:" + std::to_string (port), 101},
  };
  for (const auto &c : cases) {
    for (const std::string path : {"/ws/", "/snapshot/"}) {
      EXPECT_EQ (upgrade_status (port, path, c.origin, c.host), c.status)
          << path << " origin " << c.origin.value_or ("(none)") << " host " << c.host;
    }
  }
}

TEST_F (Protocol, PlainRequestsToWebSocketRoutesAreRefusedAndLeaveNoClient)
{
  start ();
  auto snap = connect ("/snapshot/");
  boost::asio::io_context context;
  boost::beast::tcp_stream stream (context);
  stream.connect (boost::asio::ip::tcp::endpoint (boost::asio::ip::make_address ("127.0.0.1"), port));
  namespace http = boost::beast::http;
  http::request<http::empty_body> req (http::verb::get, "/ws/", 11);
  req.set (http::field::host, "127.0.0.1");
  http::write (stream, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read (stream, buffer, res);
  EXPECT_EQ (res.result_int (), 400);
  EXPECT_EQ (count_of ("Viewer Client added"), 0u);
}

TEST_F (Protocol, EmbeddedPageIsServed)
{
  start ();
  namespace http = boost::beast::http;
  boost::asio::io_context context;
  boost::beast::tcp_stream stream (context);
  stream.connect (boost::asio::ip::tcp::endpoint (boost::asio::ip::make_address ("127.0.0.1"), port));
  struct Case {
    std::string target;
    int status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/", 200, "text/html"},       {"/index.html", 200, "text/html"}, {"/?pipeline=x.dot", 200, "text/html"},
      {"/no/such/file.js", 404, ""}, {"/../CMakeLists.txt", 404, ""},
  };
  boost::beast::flat_buffer buffer;
  for (const auto &c : cases) {
    http::request<http::empty_body> req (http::verb::get, c.target, 11);
    req.set (http::field::host, "127.0.0.1");
    http::write (stream, req); // one keep-alive connection for all
    http::response<http::string_body> res;
    http::read (stream, buffer, res);
    EXPECT_EQ (res.result_int (), c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ (res[http::field::content_type], c.type) << c.target;
      EXPECT_NE (res.body ().find ("<html"), std::string::npos);
    }
  }
}

} // namespace
} // namespace viewer_test
