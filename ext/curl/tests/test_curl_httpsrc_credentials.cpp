// Credentials given to the HTTP source reach the servers that ask for them and nothing else: not
// the debug log (at its most verbose), not a graph dump, not an error text, and not the
// "http-headers" structure posted on the bus and sent downstream.
#include <gtest/gtest.h>

#include "source_pipeline.h"
#include "test_servers.h"

#include <string>
#include <vector>

namespace {

using namespace curltest;

// Distinctive values, so that a match in a log or dump points to a leak and not to ordinary text.
constexpr const char *kProxyUser = "proxyuser";
constexpr const char *kProxyPassword = "pr0xy-s3cret-n2";
constexpr const char *kCookie = "c00kie-v4lue-n3";
constexpr const char *kJarCookie = "j4r-v4lue-n4";

// The form in which HTTP Basic authentication sends a login: base64 of "user:password". For
// example, user "a" and password "b" give "YTpi". The buffer from GLib is copied and then freed.
std::string basic (const std::string &user, const std::string &password)
{
  std::string pair = user + ":" + password;
  gchar *b64 = g_base64_encode ((const guchar *)pair.data (), pair.size ());
  std::string out = b64;
  g_free (b64);
  return out;
}

// SetUp() collects each secret in its plain and encoded forms; the tests run a pipeline with them
// and pass whatever it made visible to expect_no_secret(). nginx guards /private/ and the proxy
// asks for a login, so a transfer succeeds only if the credentials were really used.
class HttpSrcCredentials : public ::testing::Test {
protected:
  static void SetUpTestSuite () { init_framework (); }

  void SetUp () override
  {
    ASSERT_TRUE (nginx.ok () && proxy.ok ());
    data = test_bytes (100 * 1024, 9);
    nginx.put ("data.bin", data);
    // The two base64 strings are listed because a logged Authorization header would show the login
    // in that form, where a search for the plain password finds nothing.
    secrets = {NginxServer::kPassword,
               kProxyPassword,
               kCookie,
               kJarCookie,
               basic (NginxServer::kUser, NginxServer::kPassword),
               basic (kProxyUser, kProxyPassword)};
    // The program's whole log is checked for them too.
    for (const auto &secret : secrets)
      register_secret (secret);
  }

  // Reports each secret that is found, along with the place and the text it was found in.
  void expect_no_secret (const std::string &where, const std::string &text)
  {
    for (const auto &secret : secrets)
      EXPECT_EQ (text.find (secret), std::string::npos) << "\"" << secret << "\" in the " << where << ":\n" << text;
  }

  // Asks for all details and full parameters, so that property values are part of the text being
  // searched. A null result becomes an empty string.
  std::string dot (Pipeline &p)
  {
    gchar *text = nmb_debug_bin_to_dot_data (
        NMB_BIN (p.get ()), (NmbDebugGraphDetails)(NMB_DEBUG_GRAPH_SHOW_ALL | NMB_DEBUG_GRAPH_SHOW_FULL_PARAMS));
    std::string out = text ? text : "";
    g_free (text);
    return out;
  }

  NginxServer nginx;
  TinyProxy proxy{kProxyUser, kProxyPassword};
  std::string data;
  std::vector<std::string> secrets;
};

// Gives the credentials in three ways: as properties with a proxy and a cookie jar, inside the URL
// with a Cookie header, and as a ready-made Authorization header. Each time the transfer has to
// succeed first, since silence about a credential that was never used would prove nothing.
TEST_F (HttpSrcCredentials, NeverShownWhereverTheyWereGiven)
{
  const std::string auth_header = "Basic " + basic (NginxServer::kUser, NginxServer::kPassword);
  const std::string userinfo_url = "http://" + std::string (NginxServer::kUser) + ":" + NginxServer::kPassword +
                                   "@127.0.0.1:" + std::to_string (nginx.port ()) + "/private/data.bin";
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::string url;
    std::string props;
    Headers headers;
    std::vector<std::string> cookies;
  };
  for (const Case &c : {
           Case{"properties, proxy and cookie jar",
                nginx.url ("/private/data.bin"),
                std::string ("user-id=") + NginxServer::kUser + " user-pw=" + NginxServer::kPassword +
                    " proxy=" + proxy.url () + " proxy-id=" + kProxyUser + " proxy-pw=" + kProxyPassword,
                {{"X-Trace", "visible"}},
                {std::string ("Set-Cookie: jar=") + kJarCookie + "; path=/"}},
           Case{"user information and a cookie header",
                userinfo_url,
                "",
                {{"X-Trace", "visible"}, {"Cookie", std::string ("session=") + kCookie}},
                {}},
           Case{"authorization header",
                nginx.url ("/private/data.bin"),
                "",
                {{"X-Trace", "visible"}, {"Authorization", auth_header}},
                {}},
       }) {
    SCOPED_TRACE (c.name);
    // Created before the pipeline, so that messages from parsing the location and setting the
    // properties are captured as well.
    LogCapture log;
    Pipeline p ("curlhttpsrc name=src location=\"" + c.url + "\" " + c.props + " ! fakesink name=sink sync=false");
    ASSERT_TRUE (p.ok ());
    NmbStructure *headers = nmb_structure_new_empty ("request-headers");
    for (const auto &[name, value] : c.headers)
      nmb_structure_set (headers, name.c_str (), G_TYPE_STRING, value.c_str (), NULL);
    g_object_set (p.element ("src"), "extra-headers", headers, NULL);
    nmb_structure_free (headers);
    // The property takes a null-terminated array of strings. The pointers refer to the strings in
    // c.cookies, which stay alive during the call.
    if (!c.cookies.empty ()) {
      std::vector<const gchar *> v;
      for (const auto &cookie : c.cookies)
        v.push_back (cookie.c_str ());
      v.push_back (nullptr);
      g_object_set (p.element ("src"), "cookies", v.data (), NULL);
    }
    Outcome o = p.play_to_end ();
    ASSERT_TRUE (o.eos);
    ASSERT_TRUE (o.errors.empty ()) << o.errors[0].message;
    // The server got what it needed.
    EXPECT_TRUE (p.received ("sink").bytes == data);
    if (!c.cookies.empty ()) {
      // The cookie was given as a Set-Cookie line; finding its value in the Cookie header of the
      // last request shows that it went through the jar to the server.
      EXPECT_NE (nginx.requests (1).back ().cookie.find (kJarCookie), std::string::npos);
    }

    expect_no_secret ("log", log.text ());
    expect_no_secret ("graph", dot (p));
    // Without this the loop below could pass by having nothing to look at.
    ASSERT_FALSE (o.headers.empty ());
    for (const auto &h : o.headers) {
      expect_no_secret ("posted headers", h);
      // The harmless header must still be there: hiding secrets may not be done by dropping all
      // request headers.
      EXPECT_NE (h.find ("X-Trace=(string)visible"), std::string::npos) << h;
    }
    // The log did see the requests.
    EXPECT_NE (log.text ().find ("outgoing header: GET "), std::string::npos);
  }
}

// Requests a missing file with the login in the URL, because an error text quotes the location.
TEST_F (HttpSrcCredentials, ErrorTextsShowLocationsWithoutUserInformation)
{
  LogCapture log;
  const std::string url = "http://" + std::string (NginxServer::kUser) + ":" + NginxServer::kPassword +
                          "@127.0.0.1:" + std::to_string (nginx.port ()) + "/missing.bin";
  Pipeline p ("curlhttpsrc name=src location=\"" + url + "\" ! fakesink name=sink sync=false");
  Outcome o = p.play_to_end ();
  ASSERT_FALSE (o.errors.empty ());
  EXPECT_EQ (o.errors[0].message, "Not Found");
  // The whole "user:password" part is replaced by three asterisks, while host, port and path stay
  // readable.
  const std::string shown = "http://***@127.0.0.1:" + std::to_string (nginx.port ()) + "/missing.bin";
  EXPECT_NE (o.errors[0].debug.find ("URL: " + shown), std::string::npos) << o.errors[0].debug;
  // Goes through all the errors, as later ones may quote the location too.
  for (const auto &e : o.errors) {
    expect_no_secret ("error text", e.message);
    expect_no_secret ("error debug text", e.debug);
    expect_no_secret ("error details", e.details);
  }
  expect_no_secret ("log", log.text ());
  expect_no_secret ("graph", dot (p));
}

} // namespace
