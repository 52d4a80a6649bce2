// The SFTP sink (built, not registered by the plug-in) uploads to a real sshd started by the test,
// and refuses a server whose host key it cannot check or that does not match. sshd checks
// passwords against the machine's accounts only, so password log-in is tested against a test
// server that knows one user and one password.
#include "curl_test_support.h"
#include "curlsftpsink.h"
#include "test_servers.h"

#include <nmb/init.h>

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <filesystem>
#include <string>

namespace {

using curltest::FileToSend;
using curltest::PasswordSftpServer;
using curltest::read_file;
using curltest::ScratchDir;
using curltest::SshServer;
using curltest::test_bytes;

class CurlSftpSink : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    // The element library is linked into this program: the plug-in, holding the same types, stays
    // out of the registry.
    g_unsetenv ("NMB_PLUGIN_PATH");
    nmb_init (nullptr, nullptr);
  }

  void SetUp () override { ASSERT_TRUE (server_.ok ()) << server_.output (); }

  /* A sink logging in with the client key, uploading below the server's folder. */
  NmbElement *make_sink (const std::string &folder)
  {
    auto *sink = NMB_ELEMENT (g_object_ref_sink (g_object_new (NMB_TYPE_CURL_SFTP_SINK, nullptr)));
    const std::string location = "sftp://127.0.0.1:" + std::to_string (server_.port ()) + server_.root () + folder;
    g_object_set (sink, "location", location.c_str (), "user", server_.user ().c_str (), "ssh-priv-keyfile",
                  server_.private_key ().c_str (), "ssh-pub-keyfile", server_.public_key ().c_str (), "ssh-auth-type",
                  NMB_CURL_SSH_AUTH_PUBLICKEY, nullptr);
    return sink;
  }

  std::string known_hosts (const std::string &name, const std::string &contents)
  {
    const std::string path = dir_.sub (name);
    curltest::write_file (path, contents);
    return path;
  }

  ScratchDir dir_;
  SshServer server_{dir_};
};

TEST_F (CurlSftpSink, FilesArriveEqualToTheirSourceForEveryWayOfCheckingTheHost)
{
  const std::string a = test_bytes (1000 * 1000 + 17, 1), b = test_bytes (70 * 1000, 2);
  const struct {
    const char *name, *property;
    std::string value;
  } cases[] = {
      {"known_hosts", "ssh-knownhosts", known_hosts ("known_hosts", server_.known_hosts_line ())},
      {"md5", "ssh-host-pubkey-md5", server_.host_key_md5 ()},
      {"sha256", "ssh-host-pubkey-sha256", server_.host_key_sha256 ()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    NmbElement *sink = make_sink (std::string ("/") + c.name + "/new/");
    g_object_set (sink, c.property, c.value.c_str (), "create-dirs", TRUE, nullptr);
    auto r = curltest::send_files (
        sink, {FileToSend{"a.bin", {a.substr (0, 4096), a.substr (4096)}}, FileToSend{"b.bin", {b}}});
    EXPECT_TRUE (r.errors.empty ()) << r.errors[0].text () << "\n" << server_.output ();
    const std::string folder = server_.root () + "/" + c.name + "/new/";
    EXPECT_TRUE (read_file (folder + "a.bin") == a);
    EXPECT_TRUE (read_file (folder + "b.bin") == b);
    nmb_object_unref (sink);
  }
}

TEST_F (CurlSftpSink, HostsThatCannotBeCheckedOrDoNotMatchAreRefused)
{
  // The server's address with the key of some other host.
  const std::string other_key = dir_.sub ("other_host_key");
  const std::string keygen = "ssh-keygen -q -t ecdsa -b 256 -N '' -f " + other_key;
  ASSERT_TRUE (g_spawn_command_line_sync (keygen.c_str (), nullptr, nullptr, nullptr, nullptr));
  std::string other_host = read_file (other_key + ".pub");
  other_host =
      "[127.0.0.1]:" + std::to_string (server_.port ()) + " " + other_host.substr (0, other_host.rfind (' ')) + "\n";
  const struct {
    const char *name;
    const char *property; /* nullptr: nothing to check the host with */
    std::string value;
    const char *error; /* part of the error text; nullptr: libcurl's own */
  } cases[] = {
      {"unknown host", "ssh-knownhosts", known_hosts ("empty_known_hosts", ""), nullptr},
      {"changed host key", "ssh-knownhosts", known_hosts ("other_known_hosts", other_host), nullptr},
      {"wrong md5", "ssh-host-pubkey-md5", std::string (32, '0'), nullptr},
      {"md5 of 31 digits", "ssh-host-pubkey-md5", server_.host_key_md5 ().substr (1),
       "MD5-hash string has invalid length, must be exactly 32 hexdigits!"},
      {"md5 of 33 digits", "ssh-host-pubkey-md5", server_.host_key_md5 () + "0",
       "MD5-hash string has invalid length, must be exactly 32 hexdigits!"},
      {"nothing to check with", nullptr, "", "no way to check the server's host key"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    NmbElement *sink = make_sink ("/");
    if (c.property)
      g_object_set (sink, c.property, c.value.c_str (), nullptr);
    auto r = curltest::send_files (sink, {FileToSend{"refused.bin", {"data"}}});
    ASSERT_FALSE (r.errors.empty ());
    if (c.error) {
      EXPECT_NE (r.errors[0].text ().find (c.error), std::string::npos) << r.errors[0].text ();
    }
    EXPECT_FALSE (std::filesystem::exists (server_.root () + "/refused.bin"));
    nmb_object_unref (sink);
  }
  // The server's own key is still known to nobody.
  EXPECT_EQ (read_file (dir_.sub ("empty_known_hosts")), "");
}

TEST_F (CurlSftpSink, AnUnknownHostAllowedExplicitlyIsAddedToTheKnownHosts)
{
  const std::string file = known_hosts ("known_hosts", "");
  NmbElement *sink = make_sink ("/");
  g_object_set (sink, "ssh-knownhosts", file.c_str (), "ssh-accept-unknownhost", TRUE, nullptr);
  auto r = curltest::send_files (sink, {FileToSend{"first.bin", {"hello"}}});
  EXPECT_TRUE (r.errors.empty ()) << r.errors[0].text ();
  EXPECT_EQ (read_file (server_.root () + "/first.bin"), "hello");
  nmb_object_unref (sink);

  // From now on the host is known, and a sink that allows nothing new still gets in.
  const std::string blob = server_.known_hosts_line ().substr (server_.known_hosts_line ().find (' ') + 1);
  EXPECT_NE (read_file (file).find (blob.substr (0, blob.size () - 1)), std::string::npos) << read_file (file);
  sink = make_sink ("/");
  g_object_set (sink, "ssh-knownhosts", file.c_str (), nullptr);
  r = curltest::send_files (sink, {FileToSend{"second.bin", {"again"}}});
  EXPECT_TRUE (r.errors.empty ()) << r.errors[0].text ();
  EXPECT_EQ (read_file (server_.root () + "/second.bin"), "again");
  nmb_object_unref (sink);
}

TEST_F (CurlSftpSink, WithoutAnAuthenticationTypeEveryUploadFails)
{
  NmbElement *sink = make_sink ("/");
  g_object_set (sink, "ssh-auth-type", NMB_CURL_SSH_AUTH_NONE, "ssh-knownhosts",
                known_hosts ("known_hosts", server_.known_hosts_line ()).c_str (), nullptr);
  auto r = curltest::send_files (sink, {FileToSend{"none.bin", {"data"}}});
  ASSERT_FALSE (r.errors.empty ());
  EXPECT_NE (r.errors[0].text ().find ("Error: unsupported authentication type: 0."), std::string::npos)
      << r.errors[0].text ();
  EXPECT_FALSE (std::filesystem::exists (server_.root () + "/none.bin"));
  nmb_object_unref (sink);
}

class CurlSftpSinkPassword : public ::testing::Test {
protected:
  static constexpr const char *kUser = "carol";
  static constexpr const char *kPassword = "sftp-Pw-4417-q";
  static constexpr const char *kWrongPassword = "sftp-Pw-4417-x";

  static void SetUpTestSuite ()
  {
    g_unsetenv ("NMB_PLUGIN_PATH");
    nmb_init (nullptr, nullptr);
    curltest::register_credentials (kUser, kPassword);
    curltest::register_credentials (kUser, kWrongPassword);
  }

  void SetUp () override { ASSERT_TRUE (server_.ok ()) << server_.output (); }

  ScratchDir dir_;
  PasswordSftpServer server_{dir_, kUser, kPassword};
};

TEST_F (CurlSftpSinkPassword, OnlyTheRightPasswordLogsIn)
{
  const std::string data = test_bytes (300 * 1000 + 5, 3);
  const std::string host = "127.0.0.1:" + std::to_string (server_.port ());
  const struct {
    const char *name;
    std::string location;
    const char *user, *password; /* nullptr: not set */
    bool logs_in;
  } cases[] = {
      {"password property", "sftp://" + host + "/", kUser, kPassword, true},
      {"password in the location", std::string ("sftp://") + kUser + ":" + kPassword + "@" + host + "/", nullptr,
       nullptr, true},
      {"wrong password", "sftp://" + host + "/", kUser, kWrongPassword, false},
  };
  const std::string known_hosts = dir_.sub ("known_hosts");
  curltest::write_file (known_hosts, server_.known_hosts_line ());
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    const std::string name = "upload" + std::to_string (n++) + ".bin";
    auto *sink = NMB_ELEMENT (g_object_ref_sink (g_object_new (NMB_TYPE_CURL_SFTP_SINK, nullptr)));
    g_object_set (sink, "location", c.location.c_str (), "ssh-auth-type", NMB_CURL_SSH_AUTH_PASSWORD, "ssh-knownhosts",
                  known_hosts.c_str (), nullptr);
    if (c.user)
      g_object_set (sink, "user", c.user, "passwd", c.password, nullptr);
    auto r = curltest::send_files (sink, {FileToSend{name, {data.substr (0, 4096), data.substr (4096)}}});
    nmb_object_unref (sink);
    if (c.logs_in) {
      EXPECT_TRUE (r.errors.empty ()) << r.errors[0].text () << "\n" << server_.output ();
      EXPECT_TRUE (read_file (server_.root () + "/" + name) == data);
    } else {
      ASSERT_EQ (r.errors.size (), 1u) << server_.output ();
      EXPECT_EQ (r.errors[0].message, "Failed to transfer data");
      EXPECT_NE (r.errors[0].debug.find (std::string ("Curl easy error: ") + curl_easy_strerror (CURLE_LOGIN_DENIED)),
                 std::string::npos)
          << r.errors[0].debug;
      EXPECT_NE (r.errors[0].details.find (std::to_string (CURLE_LOGIN_DENIED)), std::string::npos)
          << r.errors[0].details;
      EXPECT_FALSE (std::filesystem::exists (server_.root () + "/" + name));
    }
  }
  // The server saw both log-ins and the refused one.
  const std::string out = server_.output ();
  EXPECT_NE (out.find (std::string ("auth ") + kUser + " ok"), std::string::npos) << out;
  EXPECT_NE (out.find (std::string ("auth ") + kUser + " failed"), std::string::npos) << out;
}

} // namespace
