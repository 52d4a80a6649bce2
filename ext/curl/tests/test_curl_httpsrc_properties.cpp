// The HTTP source as the registry and the application see it: its plug-in and factory, its
// property defaults, and the defaults the environment decides once per process.
#include <gtest/gtest.h>

#include "source_pipeline.h"

#include <curl/curl.h>

#include <string>
#include <vector>

namespace {

using namespace curltest;

// Loads the framework once for the tests that look at a source in this process. The environment
// tests below do not use this fixture, because they need a process in which no source has been
// made yet.
class HttpSrcProperties : public ::testing::Test {
protected:
  static void SetUpTestSuite () { init_framework (); }
};

// The plug-in's descriptor and the factories' ranks are checked with the other elements'.
TEST_F (HttpSrcProperties, FactoryMakesTheSourceType)
{
  // The lookup returns a reference to the factory, which is released at the end.
  NmbElementFactory *factory = nmb_element_factory_find ("curlhttpsrc");
  ASSERT_NE (factory, nullptr);
  EXPECT_STREQ (g_type_name (nmb_element_factory_get_element_type (factory)), "NmbCurlHttpSrc");
  g_object_unref (factory);
}

// Reads the properties of an untouched source in a single call and compares them one by one.
// Strings and the structure come back as copies that the test has to free.
TEST_F (HttpSrcProperties, InstanceStartsWithTheDocumentedSettings)
{
  NmbElement *src = nmb_element_factory_make ("curlhttpsrc", nullptr);
  ASSERT_NE (src, nullptr);
  g_object_ref_sink (src);
  gchar *location = nullptr, *agent = nullptr, *proxy = nullptr;
  NmbStructure *headers = nullptr;
  gboolean compress, redirect, keep_alive, strict;
  gint max_redirect, timeout, retries, version;
  guint conn_time, per_server, per_proxy, global;
  // Takes pairs of a name and an address up to the closing NULL. The compiler does not check them,
  // so each variable must have the type of its property: gboolean, gint, guint or a pointer.
  g_object_get (src, "location", &location, "user-agent", &agent, "proxy", &proxy, "extra-headers", &headers,
                "compress", &compress, "automatic-redirect", &redirect, "keep-alive", &keep_alive, "ssl-strict",
                &strict, "max-redirect", &max_redirect, "timeout", &timeout, "retries", &retries, "http-version",
                &version, "max-connection-time", &conn_time, "max-connections-per-server", &per_server,
                "max-connections-per-proxy", &per_proxy, "max-connections", &global, NULL);
  EXPECT_EQ (location, nullptr);
  EXPECT_EQ (proxy, nullptr); // the test runs without http_proxy
  EXPECT_EQ (std::string (agent),
             std::string ("Nembra curlhttpsrc libcurl/") + curl_version_info (CURLVERSION_NOW)->version);
  gchar *text = nmb_structure_to_string (headers);
  // The bare name without fields means that no extra header is set.
  EXPECT_STREQ (text, "request-headers");
  EXPECT_FALSE (compress);
  EXPECT_TRUE (redirect);
  EXPECT_TRUE (keep_alive);
  EXPECT_TRUE (strict);
  EXPECT_EQ (max_redirect, -1);
  EXPECT_EQ (timeout, 0);
  EXPECT_EQ (retries, -1);
  // Debian's libcurl has HTTP/2.
  EXPECT_EQ (version, 2);
  EXPECT_EQ (conn_time, 30u);
  EXPECT_EQ (per_server, 5u);
  EXPECT_EQ (per_proxy, 30u);
  EXPECT_EQ (global, 255u);
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (src), "user-agent");
  // The registered default holds a placeholder where the instance has the real version of the
  // loaded libcurl, as compared above, so the two strings differ on purpose.
  EXPECT_STREQ (G_PARAM_SPEC_STRING (pspec)->default_value, "Nembra curlhttpsrc libcurl/<curl-version>");
  // The mark on the property is what tells other code not to show its value.
  for (const char *secret : {"user-pw", "proxy-pw", "cookies"})
    EXPECT_TRUE (nmb_param_spec_is_secret (g_object_class_find_property (G_OBJECT_GET_CLASS (src), secret))) << secret;
  g_free (text);
  nmb_structure_free (headers);
  g_free (location);
  g_free (agent);
  g_free (proxy);
  g_object_unref (src);
}

// The environment is read once per process, when the first source is made: each case runs in a
// child process of this test program.
TEST (HttpSrcEnvironment, ReadOnceWhenTheFirstSourceIsMade)
{
  // The variables to set for the child, and the version nick and proxy it should then find. "3.0"
  // and "1" are not accepted and give "2.0", the same as the last row, which names no version. An
  // empty proxy means the property is unset.
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string version;
    std::string proxy;
  };
  for (const Case &c : {
           Case{{{"NMB_CURL_HTTP_VER", "1.0"}}, "1.0", ""},
           Case{{{"NMB_CURL_HTTP_VER", "1.1"}}, "1.1", ""},
           Case{{{"NMB_CURL_HTTP_VER", "2.0"}}, "2.0", ""},
           Case{{{"NMB_CURL_HTTP_VER", "3.0"}}, "2.0", ""},
           Case{{{"NMB_CURL_HTTP_VER", "1"}}, "2.0", ""},
           Case{{{"http_proxy", "http://127.0.0.1:3128"}}, "2.0", "http://127.0.0.1:3128"},
       }) {
    // A copy of the environment, changed for the child only. The GLib calls below may move the
    // array, so each result has to be assigned back.
    gchar **env = g_get_environ ();
    // Removed first, so that a proxy set where the tests are run does not reach the rows that
    // expect none.
    env = g_environ_unsetenv (env, "http_proxy");
    for (const auto &[name, value] : c.env)
      env = g_environ_setenv (env, name.c_str (), value.c_str (), TRUE);
    // Passes the expected values to the child. This variable is also the switch that makes the
    // child's test run at all.
    env = g_environ_setenv (env, "CURLHTTPSRC_CHILD_VERSION", c.version.c_str (), TRUE);
    env = g_environ_setenv (env, "CURLHTTPSRC_CHILD_PROXY", c.proxy.c_str (), TRUE);
    gchar *self = g_file_read_link ("/proc/self/exe", nullptr);
    // Starts this same program again, limited to the child's test, so that no other test can make
    // a source before it.
    const gchar *argv[] = {self, "--gtest_filter=HttpSrcEnvironmentChild.*", nullptr};
    gchar *out = nullptr;
    gint status = -1;
    ASSERT_TRUE (g_spawn_sync (nullptr, (gchar **)argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr, &status,
                               nullptr));
    EXPECT_TRUE (g_spawn_check_wait_status (status, nullptr)) << out;
    // The child did run its checks.
    EXPECT_NE (std::string (out).find ("[  PASSED  ] 1 test"), std::string::npos) << out;
    g_free (out);
    g_free (self);
    g_strfreev (env);
  }
}

// The child's half of the test above. It makes a source, compares it with the expected values,
// changes the variable and compares a second source with the same values.
TEST (HttpSrcEnvironmentChild, SourcesFollowTheEnvironmentOfTheirFirstMaking)
{
  const gchar *version = g_getenv ("CURLHTTPSRC_CHILD_VERSION");
  // In an ordinary run of the whole program the variable is missing and the test steps aside.
  if (!version)
    GTEST_SKIP () << "run by HttpSrcEnvironment in a child process";
  const std::string proxy = g_getenv ("CURLHTTPSRC_CHILD_PROXY");
  // Set before nmb_init(), so that the path is in place when the framework starts.
  g_setenv ("NMB_PLUGIN_PATH", NMB_CURL_PLUGIN_DIR, TRUE);
  nmb_init (nullptr, nullptr);
  auto check = [&] {
    NmbElement *src = nmb_element_factory_make ("curlhttpsrc", nullptr);
    ASSERT_NE (src, nullptr);
    gint v = -1;
    gchar *p = nullptr;
    g_object_get (src, "http-version", &v, "proxy", &p, NULL);
    // The enum is found by its type name, and the number is turned into its nick, such as "1.1",
    // which can be compared with the text from the parent. An unknown number gives "" and fails.
    auto *versions = G_ENUM_CLASS (g_type_class_ref (g_type_from_name ("NmbCurlHttpVersionType")));
    GEnumValue *value = g_enum_get_value (versions, v);
    EXPECT_STREQ (value ? value->value_nick : "", version);
    g_type_class_unref (versions);
    EXPECT_EQ (std::string (p ? p : ""), proxy);
    g_free (p);
    g_object_unref (g_object_ref_sink (src));
  };
  check ();
  // A later change of the variable changes nothing.
  g_setenv ("NMB_CURL_HTTP_VER", g_str_equal (version, "1.0") ? "1.1" : "1.0", TRUE);
  check ();
}

} // namespace
