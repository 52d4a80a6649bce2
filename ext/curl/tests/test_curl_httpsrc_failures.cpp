// How the HTTP source fails, against real servers: error answers, authentication, redirects that
// go too far or leave HTTP, proxies, time-outs, refused connections and retries each end the
// stream with their own text, and a failing server is asked no more often than the settings say.
#include <gtest/gtest.h>

#include "source_pipeline.h"
#include "test_servers.h"

#include <functional>
#include <optional>
#include <string>

namespace {

using namespace curltest;

// The general text posted when the stream stops on a flow error. It does not tell the cause, so
// the cases that expect it also look for a piece of the log.
constexpr const char *kFlowError = "Internal data stream error.";

// Most tests build a pipeline description with source(), state the outcome in an Expected, and
// leave running and comparing to check(). nginx is made anew for each test but shared by the cases
// within one.
class HttpSrcFailures : public ::testing::Test {
protected:
  static void SetUpTestSuite () { init_framework (); }

  void SetUp () override
  {
    ASSERT_TRUE (nginx.ok ()) << "nginx did not start";
    data = test_bytes (200 * 1024, 3);
    nginx.put ("data.bin", data);
  }

  // The names matter: check() expects errors to come from "src", and the received data is looked
  // up under "sink".
  static std::string source (const std::string &url, const std::string &props = {})
  {
    return "curlhttpsrc name=src location=\"" + url + "\" " + props + " ! fakesink name=sink sync=false";
  }

  NginxServer nginx;
  std::string data;
};

// The debug text of an error message after the place it was posted from.
std::string last_line (const std::string &debug)
{
  // Without a line break rfind() gives npos, and npos + 1 wraps to 0, so the whole text is
  // returned. "place\nNot Found" gives "Not Found".
  return debug.substr (debug.rfind ('\n') + 1);
}

// Filled by position in the tables. A row that leaves out the last value keeps -1, and its
// requests are not counted.
struct Expected {
  // First error posted; empty: the stream ends normally.
  std::string error;
  // A piece of the log (the element's warnings).
  std::string log;
  // Requests nginx served; -1: not checked.
  int requests = -1;
};

// Runs the pipeline for up to 30 s and compares the first error, the log and the request count.
// The caller has to create the log before the pipeline to catch its first messages. A failed
// ASSERT leaves only this function, and the caller carries on.
void check (Pipeline &p, const Expected &e, LogCapture &log, const NginxServer &nginx)
{
  Outcome o = p.play_to_end (30);
  ASSERT_FALSE (o.timed_out);
  if (e.error.empty ()) {
    EXPECT_TRUE (o.eos);
    EXPECT_TRUE (o.errors.empty ()) << o.errors[0].message << " / " << o.errors[0].debug;
  } else {
    // Only the first error is compared, since the base source can add a flow error of its own
    // after it.
    ASSERT_FALSE (o.errors.empty ());
    EXPECT_EQ (o.errors[0].message, e.error) << o.errors[0].debug;
    EXPECT_EQ (o.errors[0].source, "src");
  }
  if (!e.log.empty ()) {
    EXPECT_NE (log.text ().find (e.log), std::string::npos) << "missing \"" << e.log << "\"";
  }
  if (e.requests >= 0) {
    // Stops the source before counting, so that it cannot send another request while the server's
    // list is read.
    p.set_state (NMB_STATE_NULL);
    EXPECT_EQ ((int)nginx.requests ((std::size_t)e.requests).size (), e.requests);
  }
}

// Each row gives a location, extra properties and the expected end. HTTP errors have a text of
// their own; failures inside libcurl show the flow error and are told apart by libcurl's code in
// the log, such as 47 for too many redirects or 60 for a certificate that cannot be verified.
TEST_F (HttpSrcFailures, AnswersAndRedirectsEndTheStreamWithTheirText)
{
  struct Case {
    std::string name;
    std::string url;
    std::string props;
    Expected expected;
  };
  const std::string ca = "ssl-ca-file=\"" + nginx.ca_file () + "\"";
  const std::string neither = "Redirected to a location that is neither HTTP nor HTTPS";
  // The request counts follow from the limits: "max-redirect=5" gives the first request plus five
  // followed ones, so 6, and "max-redirect=1" gives 2. A redirect out of HTTP stops after the 1
  // request that returned it. A rejected certificate gives 0, because the TLS handshake fails
  // before a request is sent.
  for (const Case &c : {
           Case{"404", nginx.url ("/missing.bin"), "", {"Not Found", "returned error status 404", 1}},
           Case{"404 over HTTP/2", nginx.https_url ("/missing.bin"), ca, {"Not Found", "returned error status 404", 1}},
           Case{"500", nginx.url ("/status/500"), "", {"Internal Server Error", "returned error status 500", 1}},
           Case{"no credentials", nginx.url ("/private/data.bin"), "", {"Unauthorized", "error status 401", 1}},
           Case{"wrong password",
                nginx.url ("/private/data.bin"),
                "user-id=reader user-pw=wrong",
                {"Unauthorized", "error status 401"}},
           Case{"redirect loop",
                nginx.url ("/redirect/loop"),
                "max-redirect=5",
                {kFlowError, "Curl failed the transfer (47): Number of redirects hit maximum amount", 6}},
           Case{"chain longer than allowed",
                nginx.url ("/redirect/chain3/data.bin"),
                "max-redirect=1",
                {kFlowError, "Curl failed the transfer (47)", 2}},
           Case{"redirect not followed",
                nginx.url ("/redirect/abs/data.bin"),
                "automatic-redirect=false",
                {"", "Received status 302", 1}},
           Case{"redirect to file", nginx.url ("/redirect/file"), "", {neither, "(1)", 1}},
           Case{"redirect to ftp", nginx.url ("/redirect/ftp"), "", {neither, "(1)", 1}},
           Case{"redirect to dict", nginx.url ("/redirect/dict"), "", {neither, "(1)", 1}},
           Case{"redirect to gopher", nginx.url ("/redirect/gopher"), "", {neither, "(1)", 1}},
           Case{"unknown certificate",
                nginx.https_url ("/data.bin"),
                "",
                {kFlowError, "Curl failed the transfer (60)", 0}},
           Case{"unknown certificate, not strict", nginx.https_url ("/data.bin"), "ssl-strict=false", {"", "", 1}},
       }) {
    SCOPED_TRACE (c.name);
    LogCapture log;
    // nginx keeps counting through the whole table, so the row's number is added to what was there
    // before: the first row expects 0 + 1, the second 1 + 1.
    const int before = (int)nginx.requests ().size ();
    Pipeline p (source (c.url, c.props));
    ASSERT_TRUE (p.ok ());
    // A copy, because the row is const. The -1 must not be shifted: after three earlier requests
    // it would become 2 and be checked as a real count.
    Expected e = c.expected;
    if (e.requests >= 0)
      e.requests += before;
    check (p, e, log, nginx);
  }
}

// The request is redirected to a file that does not exist, so the error has to name both the
// location asked for and the one that answered 404.
TEST_F (HttpSrcFailures, ErrorAnswerCarriesItsStatusAndLocations)
{
  Pipeline p (source (nginx.url ("/redirect/abs/missing.bin")));
  Outcome o = p.play_to_end ();
  ASSERT_FALSE (o.errors.empty ());
  const BusError &e = o.errors[0];
  EXPECT_EQ (e.domain, g_quark_to_string (NMB_RESOURCE_ERROR));
  EXPECT_EQ (e.code, NMB_RESOURCE_ERROR_NOT_FOUND);
  EXPECT_EQ (e.message, "Not Found");
  const std::string target = nginx.url ("/missing.bin");
  // The debug text begins with the place it was posted from, which last_line() cuts off, so the
  // rest can be compared in full.
  EXPECT_EQ (last_line (e.debug),
             "Not Found (404), URL: " + nginx.url ("/redirect/abs/missing.bin") + ", Redirect to: " + target);
  // The same facts as typed fields: the status as a number and the final location.
  EXPECT_EQ (e.details, "details, http-status-code=(uint)404, http-redirect-uri=(string)" + target);
  // The base source reports the flow error after the element's own.
  ASSERT_EQ (o.errors.size (), 2u);
  EXPECT_EQ (o.errors[1].message, kFlowError);
}

// Nothing is sent here: the change to PAUSED already fails, with an error on the bus. The first
// row leaves the location unset, which differs from setting an empty one. The ftp row also shows
// that the login is masked in the debug text.
TEST_F (HttpSrcFailures, LocationsThatCannotBeReadStopTheStateChange)
{
  struct Case {
    std::optional<std::string> location;
    std::string text;
    std::string debug;
  };
  for (const Case &c : {Case{std::nullopt, "No URL set.", "Missing URL"},
                        Case{"file:///etc/passwd", "Only HTTP and HTTPS locations can be read",
                             "Unsupported protocol in location file:///etc/passwd"},
                        Case{"ftp://me:pw@127.0.0.1/x", "Only HTTP and HTTPS locations can be read",
                             "Unsupported protocol in location ftp://***@127.0.0.1/x"}}) {
    SCOPED_TRACE (c.text);
    Pipeline p ("curlhttpsrc name=src ! fakesink name=sink");
    if (c.location)
      g_object_set (p.element ("src"), "location", c.location->c_str (), NULL);
    EXPECT_EQ (p.set_state (NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
    // The pipeline never ran, so the errors are read straight from the bus and not through
    // play_to_end().
    Outcome o = p.drain_bus ();
    ASSERT_FALSE (o.errors.empty ());
    EXPECT_EQ (o.errors[0].domain, g_quark_to_string (NMB_RESOURCE_ERROR));
    EXPECT_EQ (o.errors[0].code, NMB_RESOURCE_ERROR_OPEN_READ);
    EXPECT_EQ (o.errors[0].message, c.text);
    EXPECT_EQ (last_line (o.errors[0].debug), c.debug);
  }
  // The URI handler refuses such locations outright.
  NmbElement *src = nmb_element_factory_make ("curlhttpsrc", nullptr);
  GError *error = nullptr;
  // The property accepts any text and fails later, but the URI interface reports at once, by
  // returning FALSE with an error of its own domain.
  EXPECT_FALSE (nmb_uri_handler_set_uri (NMB_URI_HANDLER (src), "dict://127.0.0.1/d:x", &error));
  EXPECT_TRUE (g_error_matches (error, NMB_URI_ERROR, NMB_URI_ERROR_UNSUPPORTED_PROTOCOL));
  g_clear_error (&error);
  // A new element has a floating reference. Sinking it first makes it an ordinary one, which the
  // unref then releases.
  g_object_unref (g_object_ref_sink (src));
}

// One proxy is open and one wants a login. A refusal comes from the proxy itself, so nginx must
// see 0 requests; with no login or the right proxy the count is 1.
TEST_F (HttpSrcFailures, ProxyIsUsedAndAsksForItsCredentials)
{
  TinyProxy open_proxy;
  TinyProxy guarded ("proxyuser", "proxy-s3cret");
  ASSERT_TRUE (open_proxy.ok () && guarded.ok ());
  struct Case {
    std::string name;
    std::string props;
    Expected expected;
  };
  for (const Case &c : {
           Case{"open proxy", "proxy=" + open_proxy.url (), {"", "", 1}},
           Case{"guarded, no credentials",
                "proxy=" + guarded.url (),
                {"Proxy Authentication Required", "error status 407", 0}},
           // tinyproxy answers wrong credentials with a plain 401.
           Case{"guarded, wrong credentials",
                "proxy=" + guarded.url () + " proxy-id=proxyuser proxy-pw=nope",
                {"Unauthorized", "error status 401", 0}},
           Case{"guarded, credentials",
                "proxy=" + guarded.url () + " proxy-id=proxyuser proxy-pw=proxy-s3cret",
                {"", "", 1}},
       }) {
    SCOPED_TRACE (c.name);
    LogCapture log;
    const int before = (int)nginx.requests ().size ();
    Pipeline p (source (nginx.url ("/data.bin"), c.props));
    Expected e = c.expected;
    // Every row here states a count, so the shift needs no test for -1.
    e.requests += before;
    check (p, e, log, nginx);
    // For the cases that succeed, the data has to be complete and the Via header has to show that
    // the request did not bypass the proxy.
    if (c.expected.error.empty ()) {
      EXPECT_TRUE (p.received ("sink").bytes == data);
      EXPECT_NE (nginx.requests ().back ().via.find ("tinyproxy"), std::string::npos);
    }
  }
}

// With "timeout=1" libcurl gives up with code 28, well within the 30 s that check() allows. The
// count stays at -1, as the silent server is not nginx.
TEST_F (HttpSrcFailures, SilentServerTimesOut)
{
  RawServer silent (RawServer::Mode::silent);
  LogCapture log;
  Pipeline p (source (silent.url ("/x"), "timeout=1"));
  Expected e{kFlowError, "Curl failed the transfer (28): Timeout was reached"};
  check (p, e, log, nginx);
  // libcurl's longer explanation is logged apart from the code and its short text.
  EXPECT_NE (log.text ().find ("Reason for curl failure: Operation timed out after"), std::string::npos);
}

// Nothing is expected to listen on the port from free_port(), so the connection is refused with
// code 7. Five retries are allowed, which makes the missing "Attempting retry" meaningful.
TEST_F (HttpSrcFailures, RefusedConnectionIsNotRetried)
{
  LogCapture log;
  Pipeline p (source ("http://127.0.0.1:" + std::to_string (free_port ()) + "/x", "retries=5"));
  Expected e{kFlowError, "Curl failed the transfer (7): Couldn't connect to server"};
  check (p, e, log, nginx);
  EXPECT_EQ (log.text ().find ("Attempting retry"), std::string::npos);
}

// A server that answers nothing at all is asked again, "retries" - 1 more times.
TEST_F (HttpSrcFailures, EmptyAnswersAreRetriedWithinTheBudget)
{
  // The setting counts all attempts, the first included: 1 means a single connection, and 3 means
  // three.
  for (int retries : {1, 3}) {
    SCOPED_TRACE (retries);
    // A new server in each round, so that its connections are counted from zero.
    RawServer hang_up (RawServer::Mode::hang_up);
    LogCapture log;
    Pipeline p (source (hang_up.url ("/x"), "retries=" + std::to_string (retries)));
    Expected e{kFlowError, "Out of retries for URI " + hang_up.url ("/x")};
    check (p, e, log, nginx);
    EXPECT_EQ (hang_up.connections (), retries);
  }
}

} // namespace
