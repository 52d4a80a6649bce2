// URI helpers: protocols and locations read from URIs, file names turned into URIs.
#include <gtest/gtest.h>

#include <nmb/urihandler.h>

namespace {

// URI helpers.
TEST (Uri, ProtocolAndLocationAreReadFromValidUris)
{
  struct Case {
    const char *uri;
    const char *protocol;
    const char *location;
  };
  // The protocol comes back in lower case and the location with its percent escapes decoded, so
  // a%20b becomes "a b". Without "://", as in mailto, the URI is valid but its location is null.
  const Case cases[] = {
      {"file:///tmp/a%20b", "file", "/tmp/a b"},
      {"HTTP://host/x", "http", "host/x"},
      {"svn+ssh://h/p", "svn+ssh", "h/p"},
      {"mailto:someone", "mailto", nullptr},
  };
  for (const auto &c : cases) {
    EXPECT_TRUE (nmb_uri_is_valid (c.uri)) << c.uri;
    gchar *protocol = nmb_uri_get_protocol (c.uri);
    EXPECT_STREQ (protocol, c.protocol) << c.uri;
    EXPECT_TRUE (nmb_uri_has_protocol (c.uri, c.protocol));
    gchar *location = nmb_uri_get_location (c.uri);
    EXPECT_STREQ (location, c.location) << c.uri;
    // Both strings belong to the caller; g_free accepts the null location.
    g_free (protocol);
    g_free (location);
  }
  // A protocol must be present and start with a letter: "1abc" starts with a digit and ":x" has
  // none.
  for (const char *bad : {"", "/tmp/file", "1abc://x", "no protocol", ":x"}) {
    EXPECT_FALSE (nmb_uri_is_valid (bad)) << bad;
    EXPECT_EQ (nmb_uri_get_protocol (bad), nullptr) << bad;
  }
  EXPECT_TRUE (nmb_uri_protocol_is_valid ("https"));
  EXPECT_FALSE (nmb_uri_protocol_is_valid ("ht tp"));
}

TEST (Uri, RelativeFileNameBecomesAnAbsoluteFileUri)
{
  gchar *uri = nmb_filename_to_uri ("some/../file.txt", nullptr);
  ASSERT_NE (uri, nullptr);
  gchar *cwd = g_get_current_dir ();
  // The expected path has no "some/.." because the helper resolves it by text; no such folder has
  // to exist.
  gchar *expected_path = g_build_filename (cwd, "file.txt", nullptr);
  gchar *expected = g_filename_to_uri (expected_path, nullptr, nullptr);
  EXPECT_STREQ (uri, expected);
  g_free (uri);
  g_free (cwd);
  g_free (expected_path);
  g_free (expected);
}

} // namespace
