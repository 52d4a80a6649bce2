// curlhttpsink against nginx (HTTP and HTTPS) and tinyproxy: request headers from caps and
// properties, response codes, TLS, plain and authenticated proxies, time-outs, and how it waits
// for a server that is slow to answer.
#include "curl_test_support.h"
#include "test_servers.h"

#include <nmb/elementfactory.h>
#include <nmb/event.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <future>
#include <string>

namespace {

using curltest::NginxServer;
using curltest::test_bytes;

// The name and password that the authenticated proxies are started with and that the sink is
// given, so both sides of a login agree.
const char *const kProxyUser = "bob";
const char *const kProxyPassword = "Pr0xy-s3cret";

// Each test starts its own servers, gets a sink from make_sink(), sends buffers through it with
// send_files(), and then compares two views of the same transfer: the errors and EOS result on the
// sink's side, and the requests recorded on the server's side.
class CurlHttpSink : public ::testing::Test {
protected:
  void SetUp () override
  {
    curltest::init_framework ();
    curltest::register_credentials (kProxyUser, kProxyPassword);
  }

  // The caller owns the reference taken here and drops it with nmb_object_unref() once the
  // transfer is over. The 20 s limit keeps a stuck transfer from hanging the test; tests about
  // waiting set "timeout" again to 1 or 0.
  static NmbElement *make_sink (const std::string &location)
  {
    NmbElement *sink = nmb_element_factory_make ("curlhttpsink", nullptr);
    g_object_set (sink, "location", location.c_str (), "timeout", 20, nullptr);
    return NMB_ELEMENT (nmb_object_ref_sink (sink));
  }

  // dir_ has to stay above certs_: members are initialised in order of declaration and certs_ is
  // built from dir_. They are destroyed in reverse, so the directory outlives the certificates.
  curltest::ScratchDir dir_;
  curltest::TestCertificates certs_{dir_};
};

// Sends the same two buffers under four mixes of caps, "content-type" property and file name. The
// second row sets both sources: the caps say image/jpeg, the property says application/x-chosen,
// and the property wins. The last row has neither, and the header is expected to be empty. Only
// the row with a file name expects a Content-Disposition.
TEST_F (CurlHttpSink, HeadersComeFromCapsAndProperties)
{
  NginxServer server (dir_, certs_);
  ASSERT_TRUE (server.ok ()) << server.output ();
  const struct {
    const char *caps, *content_type_property, *file_name;
    const char *content_type, *content_disposition;
  } cases[] = {
      {"multipart/form-data, boundary=(string)xyz", nullptr, "", "multipart/form-data; boundary=xyz", ""},
      {"image/jpeg", "application/x-chosen", "img.jpg", "application/x-chosen", "attachment; filename=\"img.jpg\""},
      {"image/jpeg", nullptr, "", "image/jpeg", ""},
      {nullptr, nullptr, "", "", ""},
  };
  // The server lives through all four cases and its uploads add up, so the expected count goes 1,
  // 2, 3, 4 and the last entry belongs to the current case.
  size_t expected = 0;
  for (const auto &c : cases) {
    NmbElement *sink = make_sink (server.url ("/upload"));
    if (c.content_type_property)
      g_object_set (sink, "content-type", c.content_type_property, nullptr);
    // Two buffers of one file travel in a single chunked request, so the body must be the 70000
    // bytes of a followed by the 50000 bytes of b.
    const std::string a = test_bytes (70000, 1), b = test_bytes (50000, 2);
    auto result = curltest::send_files (sink, {{c.file_name, {a, b}}}, c.caps);
    nmb_object_unref (sink);
    // The streamed text is evaluated only when the check fails, that is when errors is not empty.
    // This is why errors[0] may stand here; the same pattern is used throughout these tests.
    EXPECT_TRUE (result.errors.empty ()) << result.errors[0].text ();
    auto uploads = server.uploads (++expected);
    // An assertion rather than an expectation, because back() below needs at least one upload.
    ASSERT_EQ (uploads.size (), expected);
    const auto &u = uploads.back ();
    EXPECT_EQ (u.method, "POST");
    EXPECT_EQ (u.content_type, c.content_type) << (c.caps ? c.caps : "no caps");
    EXPECT_EQ (u.content_disposition, c.content_disposition);
    EXPECT_EQ (u.transfer_encoding, "chunked");
    EXPECT_TRUE (u.body == a + b);
  }
}

// With "use-content-length" one file of two buffers becomes two POST requests, where the chunked
// mode above makes one. Each request states the size of its own buffer, 123456 and then 4321, and
// has no Transfer-Encoding to go with it.
TEST_F (CurlHttpSink, ContentLengthPostsEachBufferWithItsLength)
{
  NginxServer server (dir_, certs_);
  ASSERT_TRUE (server.ok ()) << server.output ();
  NmbElement *sink = make_sink (server.url ("/upload"));
  g_object_set (sink, "use-content-length", TRUE, "content-type", "application/octet-stream", nullptr);
  const std::string a = test_bytes (123456, 3), b = test_bytes (4321, 4);
  auto result = curltest::send_files (sink, {{"x.bin", {a, b}}});
  nmb_object_unref (sink);
  EXPECT_TRUE (result.errors.empty ()) << result.errors[0].text ();
  auto uploads = server.uploads (2);
  ASSERT_EQ (uploads.size (), 2u);
  EXPECT_EQ (uploads[0].content_length, "123456");
  // Only the larger first request is checked for the Expect header; the 4321-byte one is left
  // open.
  EXPECT_EQ (uploads[0].expect, "100-continue");
  EXPECT_EQ (uploads[0].transfer_encoding, "");
  EXPECT_TRUE (uploads[0].body == a);
  EXPECT_EQ (uploads[1].content_length, "4321");
  EXPECT_TRUE (uploads[1].body == b);
}

// A redirect, a server error without a body and a missing page each have to end in one error that
// names the status code. The 302 is reported as it is and not followed.
TEST_F (CurlHttpSink, AnswersOutsideTheSuccessRangeStopTheElement)
{
  NginxServer server (dir_, certs_);
  ASSERT_TRUE (server.ok ()) << server.output ();
  const struct {
    const char *path;
    unsigned code;
  } cases[] = {{"/redirect", 302}, {"/error-no-body", 599}, {"/no-such-place", 404}};
  for (const auto &c : cases) {
    // A fresh sink for each path, so that an error from one case cannot reach the next.
    NmbElement *sink = make_sink (server.url (c.path));
    auto result = curltest::send_files (sink, {{"", {"data"}}});
    nmb_object_unref (sink);
    ASSERT_EQ (result.errors.size (), 1u) << c.path;
    EXPECT_EQ (result.errors[0].message, "HTTP response error code: " + std::to_string (c.code));
    // The code is also carried as a typed field in the details, for example
    // "http-status-code=(uint)404", so an application need not parse the message.
    EXPECT_NE (result.errors[0].details.find ("http-status-code=(uint)" + std::to_string (c.code)), std::string::npos)
        << result.errors[0].details;
    EXPECT_FALSE (result.eos_handled) << c.path;
  }
}

// Three rows separate the two settings: the right CA succeeds, a foreign CA fails, and the same
// foreign CA succeeds once "insecure" is set. The last row shows that the failure before it came
// from the certificate check alone.
TEST_F (CurlHttpSink, HttpsChecksTheServerCertificate)
{
  NginxServer server (dir_, certs_);
  ASSERT_TRUE (server.ok ()) << server.output ();
  const struct {
    // Points at the fixture's strings, which outlive the table.
    const std::string *ca;
    bool insecure, arrives;
  } cases[] = {{&certs_.ca, false, true}, {&certs_.other_ca, false, false}, {&certs_.other_ca, true, true}};
  // Advanced only for cases that arrive: 1 after the first row, unchanged by the second, 2 after
  // the third.
  size_t expected = 0;
  for (const auto &c : cases) {
    NmbElement *sink = make_sink (server.https_url ("/upload"));
    g_object_set (sink, "ca-cert", c.ca->c_str (), nullptr);
    // A bool passed through variable arguments is promoted to int, which is the size
    // g_object_set() reads for a gboolean.
    g_object_set (sink, "insecure", c.insecure, nullptr);
    auto result = curltest::send_files (sink, {{"", {"sealed"}}});
    nmb_object_unref (sink);
    if (c.arrives) {
      EXPECT_TRUE (result.errors.empty ()) << result.errors[0].text ();
      auto uploads = server.uploads (++expected);
      ASSERT_EQ (uploads.size (), expected);
      EXPECT_EQ (uploads.back ().body, "sealed");
    } else {
      ASSERT_EQ (result.errors.size (), 1u);
      EXPECT_EQ (result.errors[0].message, "Failed to transfer data");
    }
  }
}

// Covers http and https through an open proxy, through a guarded one with the right password, and
// through the guarded one with a wrong password. For what arrives, the server's Via header and the
// proxy's own log both have to show the route taken.
TEST_F (CurlHttpSink, UploadsGoThroughPlainAndAuthenticatedProxies)
{
  NginxServer server (dir_, certs_);
  curltest::TinyProxy open_proxy (dir_);
  curltest::TinyProxy auth_proxy (dir_, kProxyUser, kProxyPassword);
  ASSERT_TRUE (server.ok () && open_proxy.ok () && auth_proxy.ok ());
  // The proxy answers its authentication request in HTTP/1.0, after which libcurl speaks HTTP/1.0,
  // where a chunked body does not exist: a plain request through it carries a length.
  const struct {
    bool https, authenticated;
    const char *password;
    bool arrives;
  } cases[] = {
      {false, false, nullptr, true},      {true, false, nullptr, true},           {false, true, kProxyPassword, true},
      {true, true, kProxyPassword, true}, {false, true, "wrong-proxy-pw", false}, {true, true, "wrong-proxy-pw", false},
  };
  // The wrong password is registered as well, before any sink is given it.
  curltest::register_secret ("wrong-proxy-pw");
  int n = 0;
  size_t expected = 0;
  for (const auto &c : cases) {
    const std::string label = std::string (c.https ? "https" : "http") + (c.authenticated ? " authenticated" : "") +
                              (c.arrives ? "" : " wrong password");
    // The running number makes each body unique, from "through the proxy 0" to "through the proxy
    // 5", so an upload can be traced to its case.
    const std::string body = "through the proxy " + std::to_string (n++);
    NmbElement *sink = make_sink (c.https ? server.https_url ("/upload") : server.url ("/upload"));
    const auto &proxy = c.authenticated ? auth_proxy : open_proxy;
    g_object_set (sink, "proxy", "127.0.0.1", "proxy-port", (gint)proxy.port (), "ca-cert", certs_.ca.c_str (),
                  nullptr);
    // Only the plain request needs a length. For https the proxy's HTTP/1.0 answer concerns the
    // CONNECT, while the upload inside the tunnel is spoken with nginx, so !c.https leaves it
    // chunked.
    if (c.authenticated)
      g_object_set (sink, "proxy-user", kProxyUser, "proxy-passwd", c.password, "use-content-length", !c.https,
                    nullptr);
    auto result = curltest::send_files (sink, {{"", {body}}});
    nmb_object_unref (sink);
    if (c.arrives) {
      EXPECT_TRUE (result.errors.empty ()) << label << ": " << result.errors[0].text ();
      auto uploads = server.uploads (++expected);
      ASSERT_EQ (uploads.size (), expected) << label;
      const auto u = uploads.back ();
      EXPECT_EQ (u.body, body) << label;
      // A plain request is forwarded by the proxy, which says so; an https one is tunnelled.
      EXPECT_EQ (u.via.find ("tinyproxy") != std::string::npos, !c.https) << label << ": " << u.via;
      EXPECT_NE (proxy.log ().find (c.https ? "CONNECT 127.0.0.1" : "POST http://127.0.0.1"), std::string::npos)
          << label;
    } else {
      ASSERT_EQ (result.errors.size (), 1u) << label;
      // The earlier cases have already left uploads on the server, so a refused one is looked for
      // by its body and not by the count.
      for (const auto &u : server.uploads ())
        EXPECT_NE (u.body, body) << label;
    }
  }
}

// No proxy property is set here; address, user and password all come from the http_proxy URL. The
// Via header proves that the upload did not go to nginx directly.
TEST_F (CurlHttpSink, TheProxyMayComeFromTheEnvironment)
{
  NginxServer server (dir_, certs_);
  curltest::TinyProxy auth_proxy (dir_, kProxyUser, kProxyPassword);
  ASSERT_TRUE (server.ok () && auth_proxy.ok ());
  const std::string proxy_url =
      std::string ("http://") + kProxyUser + ":" + kProxyPassword + "@127.0.0.1:" + std::to_string (auth_proxy.port ());
  // Set before the sink is made and kept until the transfer is over. It is removed before the
  // first assertion on the result, so a failure there cannot leave the proxy set for later tests.
  g_setenv ("http_proxy", proxy_url.c_str (), TRUE);
  NmbElement *sink = make_sink (server.url ("/upload"));
  // Needed for the same reason as in the proxy test above: a plain request through the
  // authenticating proxy cannot be chunked.
  g_object_set (sink, "use-content-length", TRUE, nullptr);
  auto result = curltest::send_files (sink, {{"", {"from the environment"}}});
  nmb_object_unref (sink);
  g_unsetenv ("http_proxy");
  EXPECT_TRUE (result.errors.empty ()) << result.errors[0].text ();
  auto uploads = server.uploads (1);
  ASSERT_EQ (uploads.size (), 1u);
  EXPECT_EQ (uploads[0].body, "from the environment");
  EXPECT_NE (uploads[0].via.find ("tinyproxy"), std::string::npos);
}

// A line break in either value would start a header of its own, here "X-Injected: yes". The sink
// has to report an error before it sends anything.
TEST_F (CurlHttpSink, ValuesThatWouldBreakTheRequestAreRefused)
{
  NginxServer server (dir_, certs_);
  ASSERT_TRUE (server.ok ());
  // The error quotes the value with its control characters escaped: the doubled backslashes stand
  // for the visible text \r\n, and a quote inside the file name appears as \".
  const struct {
    const char *content_type, *file_name, *error;
  } cases[] = {
      {"text/plain\r\nX-Injected: yes", "",
       "content type must not hold CR, LF or NUL characters: "
       "\"text/plain\\r\\nX-Injected: yes\""},
      {"text/plain", "a.txt\"\r\nX-Injected: yes",
       "file name must not hold CR, LF or NUL characters: "
       "\"a.txt\\\"\\r\\nX-Injected: yes\""},
  };
  for (const auto &c : cases) {
    NmbElement *sink = make_sink (server.url ("/upload"));
    g_object_set (sink, "content-type", c.content_type, nullptr);
    auto result = curltest::send_files (sink, {{c.file_name, {"data"}}});
    nmb_object_unref (sink);
    ASSERT_EQ (result.errors.size (), 1u);
    EXPECT_EQ (result.errors[0].message, c.error);
  }
  // Checked after both cases, so neither of them may have produced an upload.
  EXPECT_TRUE (server.uploads ().empty ());
}

// Replaces the 20 s of make_sink() with 1 s against a server that stays silent. The message prints
// the limit as hours, minutes, seconds and nanoseconds.
TEST_F (CurlHttpSink, AServerThatNeverAnswersTimesOut)
{
  curltest::RawServer silent (curltest::RawServer::Mode::silent);
  NmbElement *sink = make_sink ("http://127.0.0.1:" + std::to_string (silent.port ()) + "/upload");
  g_object_set (sink, "timeout", 1, nullptr);
  auto result = curltest::send_files (sink, {{"", {"hello?"}}});
  nmb_object_unref (sink);
  ASSERT_EQ (result.errors.size (), 1u);
  EXPECT_EQ (result.errors[0].message, "poll timed out after 0:00:01.000000000");
  EXPECT_FALSE (result.eos_handled);
}

// Runs against a prompt server and one that takes 1.5 s. If 0 were taken as a limit that has
// already passed, the wait for the slow one would fail.
TEST_F (CurlHttpSink, ATimeoutOfZeroMeansNoLimit)
{
  NginxServer server (dir_, certs_);
  curltest::SlowHttpServer slow (dir_, 1.5);
  ASSERT_TRUE (server.ok () && slow.ok ());
  for (const std::string &url : {server.url ("/upload"), "http://127.0.0.1:" + std::to_string (slow.port ())}) {
    NmbElement *sink = make_sink (url);
    g_object_set (sink, "timeout", 0, nullptr);
    auto result = curltest::send_files (sink, {{"", {test_bytes (200000, 5)}}});
    nmb_object_unref (sink);
    EXPECT_TRUE (result.errors.empty ()) << url << ": " << result.errors[0].text ();
    EXPECT_TRUE (result.eos_handled) << url;
  }
}

// User and system time of the whole process, all threads together, so work done on the sink's
// transfer thread is counted too. For example 1 s + 250000 µs of user time and 0 s + 500000 µs of
// system time give 1.75.
double cpu_seconds ()
{
  rusage usage{};
  getrusage (RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/* While the server thinks, the transfer thread sleeps in its poll instead of turning round. */
TEST_F (CurlHttpSink, WaitingForASlowServerCostsNoProcessorTime)
{
  // The 3 s delay sets the limits below: the EOS must take at least 2.5 s of real time, while a
  // thread spinning through the wait would use far more than 0.5 s of processor time.
  curltest::SlowHttpServer slow (dir_, 3.0);
  ASSERT_TRUE (slow.ok ());
  NmbElement *sink = make_sink ("http://127.0.0.1:" + std::to_string (slow.port ()) + "/");
  // The harness is driven by hand here, so that the EOS can be timed apart from the buffer.
  NmbHarness *h = nmb_harness_new_with_element (sink, "sink", nullptr);
  ASSERT_EQ (nmb_harness_push (h, curltest::make_buffer ("small")), NMB_FLOW_OK);
  // Read after the buffer is pushed, which leaves the cost of setting up the element out of the
  // measurement.
  const double cpu_before = cpu_seconds ();
  const auto wall_before = std::chrono::steady_clock::now ();
  EXPECT_TRUE (nmb_harness_push_event (h, nmb_event_new_eos ()));
  const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now () - wall_before).count ();
  const double cpu = cpu_seconds () - cpu_before;
  EXPECT_GE (wall, 2.5) << "EOS did not wait for the answer";
  EXPECT_LT (cpu, 0.5) << "the wait for the answer used " << cpu << " s of processor time in " << wall << " s";
  EXPECT_TRUE (curltest::take_errors (h).empty ());
  nmb_harness_teardown (h);
  nmb_object_unref (sink);
}

/* EOS waits for the server's answer, but no longer than the element lives. */
TEST_F (CurlHttpSink, StoppingEndsAnEosWaitingForAnAnswer)
{
  // A silent server together with a time-out of 0 means that neither an answer nor a limit can end
  // the wait, which leaves the state change.
  curltest::RawServer silent (curltest::RawServer::Mode::silent);
  NmbElement *sink = make_sink ("http://127.0.0.1:" + std::to_string (silent.port ()) + "/");
  g_object_set (sink, "timeout", 0, nullptr);
  NmbHarness *h = nmb_harness_new_with_element (sink, "sink", nullptr);
  ASSERT_EQ (nmb_harness_push (h, curltest::make_buffer ("anyone there?")), NMB_FLOW_OK);
  // Pushing EOS blocks, so it runs on a thread of its own while this one stops the element.
  auto eos = std::async (std::launch::async, [h] { return nmb_harness_push_event (h, nmb_event_new_eos ()); });
  // A status of timeout is the wanted result: after half a second the push has not returned.
  EXPECT_EQ (eos.wait_for (std::chrono::milliseconds (500)), std::future_status::timeout)
      << "EOS did not wait for the answer";
  nmb_element_set_state (sink, NMB_STATE_NULL);
  EXPECT_EQ (eos.wait_for (std::chrono::seconds (10)), std::future_status::ready) << "EOS kept waiting";
  // The EOS call uses h, so it has to be finished before the harness is torn down.
  eos.wait ();
  nmb_harness_teardown (h);
  nmb_object_unref (sink);
}

} // namespace
