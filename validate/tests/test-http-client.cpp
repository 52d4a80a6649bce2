/*
 * Exercises the HTTP request action against a loopback server, comparing the exact bytes sent, the
 * verdict on the answer and the error reported. Most tests build a structure with request_fields,
 * point its uri at the server's port through uri_to and pass it to run, which folds the return
 * value and the GError into an Outcome. Two tests fill the request record by hand and call
 * send_http_request directly, so that a raw path or host gets in without passing through a URI.
 * Several refusal tests aim at a port without a listener: an invalid-argument error there, instead
 * of a refused connection, shows that the check came before connecting.
 */
#include <gtest/gtest.h>

#include <nmb/nmb.h>
#include <nmb/validate/scenario/http-client.h>

#include <string>
#include <vector>

#include "helpers/http-test-server.h"

namespace {

using nmb::StructurePtr;
using test::HttpTestServer;

// There is no Content-Length here, so the body "ok" ends only when the connection closes.
const std::vector<HttpTestServer::Part> kOk = {{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nok"}};

// An http-request structure with the given string fields; a null value leaves the field out.
StructurePtr request_fields (const std::vector<std::pair<const char *, const char *>> &fields)
{
  StructurePtr s (nmb_structure_new_empty ("http-request"));
  // Every field is set as a string. Tests that need another type, such as a number for "timeout",
  // add that field to the structure afterwards.
  for (const auto &[name, value] : fields)
    if (value)
      nmb_structure_set (s.get (), name, G_TYPE_STRING, value, nullptr);
  return s;
}

std::string uri_to (int port, const char *path, const char *host = "127.0.0.1")
{
  return std::string ("http://") + host + ":" + std::to_string (port) + path;
}

// The defaults describe a call that set no error: domain 0, code 0 and an empty message. The
// return value is kept apart from them, so a test can check both.
struct Outcome {
  bool ok = false;
  GQuark domain = 0;
  int code = 0;
  std::string message;
};

Outcome run (const NmbStructure *s)
{
  GError *error = nullptr;
  Outcome out;
  out.ok = run_http_request (s, &error) != FALSE;
  if (error) {
    out.domain = error->domain;
    out.code = error->code;
    // The text is copied into the string here, because g_error_free releases the original on the
    // next line.
    out.message = error->message;
    g_error_free (error);
  }
  return out;
}

class HttpClient : public ::testing::Test {
protected:
  // Runs once before the first test of the suite, so the library is initialised before any
  // structure is built.
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }
};

// A null body or content type leaves that field out of the structure, while an empty body is a
// field that is present with length 0.
struct WireCase {
  const char *what;
  const char *method;
  const char *path_in_uri;
  const char *body;
  const char *content_type;
  // The bytes the server must see, with {port} standing for the port.
  const char *wire;
};

// Each wire text is compared as a whole, so an added header, another header order or a changed
// line end fails the case. In the cases with a body, the line break after it is not part of the
// counted length: "test data" is 9 bytes and Content-Length says 9, though 11 bytes follow the
// blank line.
TEST_F (HttpClient, SendsExactlyTheRequestLineHostContentTypeAndBody)
{
  const WireCase cases[] = {
      {"POST with a body and a content type", "POST", "/test", "test data", "text/plain",
       "POST /test HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\n"
       "test data\r\n"},
      {"GET without a body takes the JSON content type", "GET", "/test", nullptr, nullptr,
       "GET /test HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n\r\n"},
      {"query and fragment are not sent", "GET", "/a/b?x=1#frag", nullptr, nullptr,
       "GET /a/b HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n\r\n"},
      {"an encoded path goes out as written", "GET", "/a%20b%0D%0AX:%20y", nullptr, nullptr,
       "GET /a%20b%0D%0AX:%20y HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n\r\n"},
      {"an empty body still has its length", "PUT", "/e", "", "text/plain",
       "PUT /e HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n\r\n"},
  };
  for (const WireCase &c : cases) {
    SCOPED_TRACE (c.what);
    // A new server for each case keeps the recorded request to that case alone.
    HttpTestServer server (kOk);
    // A port of 0 stands for a server that could not listen. The assertion ends the whole test,
    // not just this case.
    ASSERT_NE (server.port (), 0);
    const std::string uri = uri_to (server.port (), c.path_in_uri);
    StructurePtr s =
        request_fields ({{"uri", uri.c_str ()}, {"method", c.method}, {"body", c.body}, {"headers", c.content_type}});
    Outcome out = run (s.get ());
    EXPECT_TRUE (out.ok) << out.message;
    std::string wire = c.wire;
    // The port is known only once the server runs, so it is filled in here. The 6 is the length of
    // "{port}", and only the first occurrence is replaced, which is enough because each wire text
    // holds exactly one. A new case without the placeholder would make replace throw, as find
    // would return npos.
    wire.replace (wire.find ("{port}"), 6, std::to_string (server.port ()));
    EXPECT_EQ (server.request (), wire);
  }
}

// A null expected_response leaves the comparison out, so only the status decides. The message is
// compared for failing cases; a passing case must leave it empty.
struct ResponseCase {
  const char *what;
  std::vector<HttpTestServer::Part> answer;
  const char *expected_response;
  bool ok;
  const char *message;
};

// The status is judged before the body: with 503 and "later" against an expected "now", the report
// is about the status. The body begins after the first blank line, so an answer without one has no
// body and "No error message" takes its place in the report. That differs from a body that is
// present but empty, which matches an expected "". A first line with no readable status counts as
// 0, which lies outside 200 to 299 and fails.
TEST_F (HttpClient, JudgesTheStatusAndTheFirstBodyLine)
{
  const ResponseCase cases[] = {
      {"a 404 carries its body line",
       {{"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnope"}},
       nullptr,
       false,
       "HTTP request failed with status 404: nope"},
      {"a failed status without body",
       {{"HTTP/1.1 500 Internal Server Error\r\nServer: t\r\n"}},
       nullptr,
       false,
       "HTTP request failed with status 500: No error message"},
      {"the status error wins over an unexpected body",
       {{"HTTP/1.1 503 Busy\r\n\r\nlater"}},
       "now",
       false,
       "HTTP request failed with status 503: later"},
      {"a status line without status",
       {{"garbage\r\n\r\nbody"}},
       nullptr,
       false,
       "HTTP request failed with status 0: body"},
      {"2xx bounds: 299 passes", {{"HTTP/1.1 299 Odd\r\n\r\nfine"}}, nullptr, true, ""},
      {"2xx bounds: 300 fails",
       {{"HTTP/1.1 300 Multiple\r\n\r\nmany"}},
       nullptr,
       false,
       "HTTP request failed with status 300: many"},
      {"only the first body line is compared", {{"HTTP/1.1 200 OK\r\n\r\nfirst\r\nsecond"}}, "first", true, ""},
      {"a later body line is not the body",
       {{"HTTP/1.1 200 OK\r\n\r\nfirst\r\nsecond"}},
       "second",
       false,
       "Expected response 'second' but got 'first'"},
      {"no header end means no body",
       {{"HTTP/1.1 200 OK\r\nServer: t\r\n"}},
       "x",
       false,
       "Expected response 'x' but got 'No error message'"},
      {"an empty body matches an empty expectation", {{"HTTP/1.1 204 No Content\r\n\r\n"}}, "", true, ""},
      {"the response is read until the server closes",
       {{"HTTP/1.1 200 OK\r\nServer: t\r\n\r\n"}, {"late", 150}},
       "late",
       true,
       ""},
      {"a body larger than one read", {{"HTTP/1.1 200 OK\r\n\r\n" + std::string (10000, 'z')}}, nullptr, true, ""},
  };
  for (const ResponseCase &c : cases) {
    SCOPED_TRACE (c.what);
    HttpTestServer server (c.answer);
    ASSERT_NE (server.port (), 0);
    const std::string uri = uri_to (server.port (), "/r");
    StructurePtr s =
        request_fields ({{"uri", uri.c_str ()}, {"method", "GET"}, {"expected-response", c.expected_response}});
    Outcome out = run (s.get ());
    EXPECT_EQ (out.ok, c.ok);
    if (!c.ok) {
      // A bad status and an unexpected body share this domain and code, so only the message tells
      // them apart.
      EXPECT_EQ (out.domain, G_IO_ERROR);
      EXPECT_EQ (out.code, G_IO_ERROR_FAILED);
      EXPECT_EQ (out.message, c.message);
    } else {
      EXPECT_EQ (out.message, "");
    }
  }
}

// The body arrives in two parts and must be joined before it is cut at its first line break: 5000
// bytes, then 5000 more followed by a line break and "next". The recorded length is therefore
// 10000, not the 10006 bytes received after the headers.
TEST_F (HttpClient, ResponseRecordHoldsStatusAndWholeFirstBodyLine)
{
  const std::string big (10000, 'z');
  HttpTestServer server (
      {{"HTTP/1.1 201 Created\r\nServer: t\r\n\r\n" + big.substr (0, 5000)}, {big.substr (5000) + "\r\nnext", 20}});
  ASSERT_NE (server.port (), 0);
  gchar host[] = "127.0.0.1";
  gchar path[] = "/big";
  NmbValidateHttpRequest request{"GET", host, server.port (), path, "text/plain", nullptr, 0, 0};
  // Value-initialised, so no field holds an indeterminate value even if the send returns early.
  NmbValidateHttpResponse response{};
  GError *error = nullptr;
  EXPECT_TRUE (nmb::validate::send_http_request (&request, &response, &error));
  EXPECT_EQ (error, nullptr);
  EXPECT_EQ (response.status, 201);
  ASSERT_NE (response.body, nullptr);
  EXPECT_EQ (response.body_length, big.size ());
  // The body is read here as a NUL-terminated string. Together with the length check above, this
  // shows that the terminator sits exactly at body_length.
  EXPECT_EQ (std::string (response.body), big);
  nmb_validate_http_response_clear (&response);
  // Clearing also resets the pointer, so the record does not keep the address of a released body.
  EXPECT_EQ (response.body, nullptr);
}

// A null uri or method leaves that field out of the structure, which is how a missing parameter is
// made.
struct ArgumentCase {
  const char *what;
  const char *uri;
  const char *method;
  const char *message;
};

// No server is needed, since every case must fail before a connection is tried. The file URI has
// neither host nor port, and the expected message names the host, so the host is checked first.
TEST_F (HttpClient, RejectsMissingParametersAndIncompleteUris)
{
  const ArgumentCase cases[] = {
      {"no uri", nullptr, "GET", "Missing 'uri' parameter"},
      {"no method", "http://127.0.0.1:8000/x", nullptr, "Missing 'method' parameter"},
      {"the scheme's usual port is not assumed", "http://127.0.0.1/test", "GET", "Invalid URI: missing port"},
      {"no host", "file:///tmp/x", "GET", "Invalid URI: missing host"},
      {"no path", "http://127.0.0.1:8000", "GET", "Invalid URI: missing path"},
  };
  for (const ArgumentCase &c : cases) {
    SCOPED_TRACE (c.what);
    StructurePtr s = request_fields ({{"uri", c.uri}, {"method", c.method}});
    Outcome out = run (s.get ());
    EXPECT_FALSE (out.ok);
    EXPECT_EQ (out.domain, G_IO_ERROR);
    EXPECT_EQ (out.code, G_IO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ (out.message, c.message);
  }
}

// The error keeps the URI parser's own domain instead of being turned into a G_IO_ERROR. Its
// wording belongs to GLib, so the text is only required not to be empty.
TEST_F (HttpClient, PassesOnTheUriParserError)
{
  StructurePtr s = request_fields ({{"uri", "not a uri at all"}, {"method", "GET"}});
  Outcome out = run (s.get ());
  EXPECT_FALSE (out.ok);
  EXPECT_EQ (out.domain, G_URI_ERROR);
  EXPECT_FALSE (out.message.empty ());
}

TEST_F (HttpClient, ContentTypeThatIsNotTextIsRefusedBeforeConnecting)
{
  HttpTestServer server (kOk);
  ASSERT_NE (server.port (), 0);
  const std::string uri = uri_to (server.port (), "/x");
  StructurePtr s = request_fields ({{"uri", uri.c_str ()}, {"method", "GET"}});
  // A "headers" field of the wrong type is an error, whereas a missing one falls back to the JSON
  // content type.
  nmb_structure_set (s.get (), "headers", G_TYPE_INT, 5, nullptr);
  Outcome out = run (s.get ());
  EXPECT_FALSE (out.ok);
  EXPECT_EQ (out.code, G_IO_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ (out.message, "The 'headers' parameter must be a string");
  // Let the server's wait end: connect once so it stops listening.
  StructurePtr probe = request_fields ({{"uri", uri.c_str ()}, {"method", "GET"}});
  EXPECT_TRUE (run (probe.get ()).ok);
}

TEST_F (HttpClient, RefusedConnectionGivesTheConnectionError)
{
  int port = 0;
  {
    // A port that was free a moment ago and has no listener now.
    int fd = socket (AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves sin_port at 0, which makes bind pick a free port; getsockname
    // then reads back which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ASSERT_EQ (bind (fd, reinterpret_cast<sockaddr *> (&a), sizeof a), 0);
    socklen_t length = sizeof a;
    getsockname (fd, reinterpret_cast<sockaddr *> (&a), &length);
    port = ntohs (a.sin_port);
    close (fd);
  }
  const std::string uri = uri_to (port, "/x");
  // With an expected response set, a failed connection could also be reported as a body mismatch.
  // The code checked below rules that out.
  StructurePtr s = request_fields ({{"uri", uri.c_str ()}, {"method", "GET"}, {"expected-response", "x"}});
  Outcome out = run (s.get ());
  EXPECT_FALSE (out.ok);
  EXPECT_EQ (out.domain, G_IO_ERROR);
  EXPECT_EQ (out.code, G_IO_ERROR_CONNECTION_REFUSED) << "the connection's error stays the reported one";
}

// A port on the loopback interface that nothing listens on: a request that got as far as
// connecting fails there with "connection refused".
int closed_port ()
{
  int fd = socket (AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  // Stays 0 when bind fails, so a caller can tell that there is no usable port.
  int port = 0;
  if (bind (fd, reinterpret_cast<sockaddr *> (&a), sizeof a) == 0) {
    socklen_t length = sizeof a;
    getsockname (fd, reinterpret_cast<sockaddr *> (&a), &length);
    port = ntohs (a.sin_port);
  }
  // Reached on both paths, so the descriptor is released even when bind failed. The socket never
  // listened, so closing it leaves the port without a listener.
  close (fd);
  return port;
}

struct InjectionCase {
  const char *what;
  const char *method;
  const char *path_in_uri;
  const char *content_type;
};

// The method must be a single HTTP token: a blank would end it early in the request line, and "("
// is a separator. A line break in the method or the content type would start a new header line, or
// even a second request.
TEST_F (HttpClient, RequestsThatWouldNotBeOneRequestOnTheWireAreRefusedBeforeConnecting)
{
  const InjectionCase cases[] = {
      {"a line break in the method", "GET / HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET", "/x", nullptr},
      {"a method with a blank", "GET /admin", "/x", nullptr},
      {"an empty method", "", "/x", nullptr},
      {"a method with a separator", "GE(T", "/x", nullptr},
      {"a line break in the content type", "GET", "/x", "text/plain\r\nX-Injected: 1"},
      {"a carriage return alone in the content type", "GET", "/x", "text/plain\rX: 1"},
  };
  const int port = closed_port ();
  ASSERT_NE (port, 0);
  for (const InjectionCase &c : cases) {
    SCOPED_TRACE (c.what);
    const std::string uri = uri_to (port, c.path_in_uri);
    StructurePtr s = request_fields ({{"uri", uri.c_str ()}, {"method", c.method}, {"headers", c.content_type}});
    Outcome out = run (s.get ());
    EXPECT_FALSE (out.ok);
    EXPECT_EQ (out.domain, G_IO_ERROR);
    // If a check were missing, the request would get as far as the closed port and the code would
    // be G_IO_ERROR_CONNECTION_REFUSED.
    EXPECT_EQ (out.code, G_IO_ERROR_INVALID_ARGUMENT) << out.message;
  }
}

struct RecordCase {
  const char *what;
  const char *method;
  const char *host;
  const char *path;
  const char *content_type;
};

// A path taken from a URI has its blanks and line breaks encoded, but the path of a hand-filled
// record is used as it stands. The sender must therefore check the record's fields itself instead
// of relying on the URI step.
TEST_F (HttpClient, RequestRecordsThatWouldNotBeOneRequestAreRefusedBeforeConnecting)
{
  const RecordCase cases[] = {
      {"a line break in the path", "GET", "127.0.0.1", "/x HTTP/1.1\r\nX-Injected: 1", "text/plain"},
      {"a line feed alone in the path", "GET", "127.0.0.1", "/x\ny", "text/plain"},
      {"a blank in the path", "GET", "127.0.0.1", "/x HTTP/1.0", "text/plain"},
      {"an empty path", "GET", "127.0.0.1", "", "text/plain"},
      {"a line break in the host", "GET", "127.0.0.1\r\nX-Injected: 1", "/x", "text/plain"},
      {"a line break in the method", "GET\r\n", "127.0.0.1", "/x", "text/plain"},
      {"a line break in the content type", "GET", "127.0.0.1", "/x", "text/plain\r\n"},
  };
  const int port = closed_port ();
  ASSERT_NE (port, 0);
  for (const RecordCase &c : cases) {
    SCOPED_TRACE (c.what);
    // data() on these copies gives the record writable pointers, which stay valid until the end of
    // the iteration and thus through the send.
    std::string host (c.host), path (c.path);
    NmbValidateHttpRequest request{c.method, host.data (), port, path.data (), c.content_type, nullptr, 0, 0};
    NmbValidateHttpResponse response{};
    GError *error = nullptr;
    EXPECT_FALSE (nmb::validate::send_http_request (&request, &response, &error));
    // Fatal, because the next lines read the error's message and free it.
    ASSERT_NE (error, nullptr);
    EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)) << error->message;
    g_error_free (error);
    nmb_validate_http_response_clear (&response);
  }
}

TEST_F (HttpClient, EncodedNulInThePathNeverReachesTheWire)
{
  // The text holds the three characters "%00", not a real NUL, so c_str passes the whole URI on.
  const std::string uri = uri_to (closed_port (), "/x%00y");
  StructurePtr s = request_fields ({{"uri", uri.c_str ()}, {"method", "GET"}});
  Outcome out = run (s.get ());
  EXPECT_FALSE (out.ok);
  // Which step refuses the path is left open; the only requirement is that the request did not get
  // as far as connecting.
  EXPECT_NE (out.code, G_IO_ERROR_CONNECTION_REFUSED) << "refused before connecting: " << out.message;
}

// The counterpart to the refusal tests: "-" is a valid token character and a tab is allowed inside
// a header value, so stricter checks would break these requests.
TEST_F (HttpClient, TokenMethodsTabsInHeaderValuesAndBlanksOfTheUriStillGoOut)
{
  HttpTestServer server (kOk);
  ASSERT_NE (server.port (), 0);
  // Blanks and line breaks of the URI go out encoded, as one word of the request line.
  const std::string uri = uri_to (server.port (), "/x\r\n y");
  StructurePtr s =
      request_fields ({{"uri", uri.c_str ()}, {"method", "M-SEARCH"}, {"headers", "text/plain;\tcharset=utf-8"}});
  Outcome out = run (s.get ());
  EXPECT_TRUE (out.ok) << out.message;
  EXPECT_EQ (server.request (), "M-SEARCH /x%0D%0A%20y HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (server.port ()) +
                                    "\r\nContent-Type: text/plain;\tcharset=utf-8\r\n\r\n");
}

// The ok field is the expected verdict. A complete answer with a bad status must also end
// promptly, only with a failure.
struct KeepAliveCase {
  const char *what;
  const char *method;
  std::string answer;
  bool ok;
};

// The server leaves closing to the client, so reading until the connection closes would hang. The
// client has to find the end itself: from Content-Length, whatever its case, from a 204 status, or
// from the HEAD method, where a length of 100 announces bytes that never follow.
TEST_F (HttpClient, KeepAliveServerIsNotWaitedForPastTheEndOfItsResponse)
{
  const KeepAliveCase cases[] = {
      {"the body's length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
      {"the length in another case", "GET", "HTTP/1.1 200 OK\r\ncontent-length:5\r\n\r\nhello", true},
      {"an empty body", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"no body by its status", "GET", "HTTP/1.1 204 No Content\r\n\r\n", true},
      {"no body for a HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true},
      {"a failed status", "GET", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", false},
  };
  for (const KeepAliveCase &c : cases) {
    SCOPED_TRACE (c.what);
    HttpTestServer server ({{c.answer}}, "127.0.0.1", HttpTestServer::Close::kByClient);
    ASSERT_NE (server.port (), 0);
    const std::string uri = uri_to (server.port (), "/k");
    StructurePtr s = request_fields ({{"uri", uri.c_str ()}, {"method", c.method}});
    // Monotonic time counts microseconds and ignores changes of the wall clock, so the limit below
    // is five seconds.
    const gint64 start = g_get_monotonic_time ();
    Outcome out = run (s.get ());
    EXPECT_LT (g_get_monotonic_time () - start, 5 * G_USEC_PER_SEC) << "ended by the server's time-out, not ours";
    EXPECT_EQ (out.ok, c.ok) << out.message;
    // Needed for the 404 case, where a failure is expected anyway: it must come from the status,
    // not from running out of time.
    EXPECT_NE (out.code, G_IO_ERROR_TIMED_OUT) << out.message;
  }
}

// Three ways of not ending: a body without a length on a connection left open, 5 bytes of an
// announced 100, and no byte at all.
TEST_F (HttpClient, ResponseThatNeverEndsTimesOut)
{
  const std::vector<HttpTestServer::Part> answers[] = {
      {{"HTTP/1.1 200 OK\r\nServer: t\r\n\r\nno length"}},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"}},
      {},
  };
  for (const auto &answer : answers) {
    // The empty check must come first, as the last answer has no element 0 to read.
    SCOPED_TRACE (answer.empty () ? "no answer at all" : answer[0].text);
    HttpTestServer server (answer, "127.0.0.1", HttpTestServer::Close::kByClient);
    ASSERT_NE (server.port (), 0);
    const std::string uri = uri_to (server.port (), "/k");
    StructurePtr s = request_fields ({{"uri", uri.c_str ()}, {"method", "GET"}});
    // The time-out is a double in seconds.
    nmb_structure_set (s.get (), "timeout", G_TYPE_DOUBLE, 0.3, nullptr);
    const gint64 start = g_get_monotonic_time ();
    Outcome out = run (s.get ());
    const gint64 took = g_get_monotonic_time () - start;
    EXPECT_FALSE (out.ok);
    EXPECT_EQ (out.domain, G_IO_ERROR);
    EXPECT_EQ (out.code, G_IO_ERROR_TIMED_OUT) << out.message;
    // The lower bound of 0.25 s, just under the 0.3 s set above, shows that the client really
    // waited instead of failing at once.
    EXPECT_GE (took, 250 * 1000);
    EXPECT_LT (took, 5 * G_USEC_PER_SEC);
  }
}

// The server is given the bare address, while the URI needs it in brackets to keep its colons
// apart from the port. The Host header keeps the brackets, and the expected "ok" shows that the
// connection was made as well.
TEST_F (HttpClient, Ipv6LiteralHostIsBracketedOnTheWireAndWhenConnecting)
{
  HttpTestServer server (kOk, "::1");
  // A machine without IPv6 loopback skips the test instead of failing it.
  if (server.port () == 0)
    GTEST_SKIP () << "no IPv6 loopback here";
  const std::string uri = uri_to (server.port (), "/six", "[::1]");
  StructurePtr s = request_fields ({{"uri", uri.c_str ()}, {"method", "GET"}, {"expected-response", "ok"}});
  Outcome out = run (s.get ());
  EXPECT_TRUE (out.ok) << out.message;
  EXPECT_EQ (server.request (), "GET /six HTTP/1.1\r\nHost: [::1]:" + std::to_string (server.port ()) +
                                    "\r\nContent-Type: application/json\r\n\r\n");
}

} // namespace
