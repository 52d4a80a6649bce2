// curlftpsink against pyftpdlib: batches of files with created folders and temporary names,
// passive, extended passive and active data connections, explicit and implicit TLS with verified
// certificates, and the errors for refused connections and wrong credentials.
#include "curl_test_support.h"
#include "test_servers.h"

#include <nmb/elementfactory.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

using curltest::FileToSend;
using curltest::FtpServer;
using curltest::read_file;
using curltest::test_bytes;

const char *const kUser = "alice";
const char *const kPassword = "ftp-S3cret-pw";

class CurlFtpSink : public ::testing::Test {
protected:
  void SetUp () override
  {
    curltest::init_framework ();
    curltest::register_credentials (kUser, kPassword);
  }

  // Returns a sink whose reference belongs to the caller, who must unref it after the transfer.
  // The location ends at the server's root, so folders come from the file names.
  NmbElement *make_sink (const FtpServer &server, const std::string &scheme = "ftp")
  {
    NmbElement *sink = nmb_element_factory_make ("curlftpsink", nullptr);
    const std::string location = scheme + "://127.0.0.1:" + std::to_string (server.port ()) + "/";
    g_object_set (sink, "location", location.c_str (), "user", kUser, "passwd", kPassword, "timeout", 20, nullptr);
    return NMB_ELEMENT (nmb_object_ref_sink (sink));
  }

  static bool has_command (const FtpServer &server, const std::string &prefix)
  {
    auto commands = server.commands ();
    // A match at position 0 means the command starts with the prefix, so "USER" is found whatever
    // name follows it, but not in the middle of another command's argument.
    return std::any_of (commands.begin (), commands.end (),
                        [&] (const std::string &c) { return c.rfind (prefix, 0) == 0; });
  }

  curltest::ScratchDir dir_;
};

TEST_F (CurlFtpSink, ABatchLandsUnderItsFinalNamesWithNothingLeftOver)
{
  FtpServer server (dir_, kUser, kPassword);
  ASSERT_TRUE (server.ok ());
  std::vector<FileToSend> files;
  for (int i = 0; i < 5; ++i) {
    // The remainder alternates between day-0 and day-1, so the sink has to change folders for
    // every file and come back to ones it has already created.
    FileToSend f{"batch/day-" + std::to_string (i % 2) + "/img-" + std::to_string (i) + ".jpg", {}};
    for (int b = 0; b < 3; ++b)
      f.buffers.push_back (test_bytes (20000 + 7919 * b + i, 10 * i + b));
    files.push_back (f);
  }
  NmbElement *sink = make_sink (server);
  g_object_set (sink, "create-dirs", TRUE, "create-tmp-file", TRUE, nullptr);
  auto result = curltest::send_files (sink, files);
  nmb_object_unref (sink);
  EXPECT_TRUE (result.eos_handled);
  EXPECT_TRUE (result.errors.empty ()) << result.errors[0].text ();

  for (const auto &f : files) {
    std::string expected;
    for (const auto &b : f.buffers)
      expected += b;
    EXPECT_TRUE (read_file (server.root () + "/" + f.name) == expected) << f.name;
  }
  // Comparing the expected files would not notice extra ones, so every regular file below the root
  // is counted as well.
  size_t count = 0;
  for (const auto &entry : std::filesystem::recursive_directory_iterator (server.root ()))
    if (entry.is_regular_file ())
      ++count;
  EXPECT_EQ (count, files.size ()) << "temporary files were left behind";

  // Each file went up under a random temporary name in its own folder and was renamed there.
  auto is_temporary_rename = [] (const std::string &c) {
    // The temporary name must follow RNFR directly, with no folder before it, and end in 8 to 16
    // uppercase hex digits. "RNFR .tmp.1A2B3C4D" passes; a path in front or a digit fewer does
    // not.
    const std::string prefix = "RNFR .tmp.";
    if (c.rfind (prefix, 0) != 0)
      return false;
    const std::string digits = c.substr (prefix.size ());
    return digits.size () >= 8 && digits.size () <= 16 &&
           digits.find_first_not_of ("0123456789ABCDEF") == std::string::npos;
  };
  auto commands = server.commands ();
  // One such rename per file shows that no file was written straight to its final name.
  EXPECT_EQ (std::count_if (commands.begin (), commands.end (), is_temporary_rename), (long)files.size ());
  EXPECT_TRUE (has_command (server, "RNTO img-4.jpg"));
}

TEST_F (CurlFtpSink, ATemporaryNamePatternIsUsedAsItIs)
{
  FtpServer server (dir_, kUser, kPassword);
  ASSERT_TRUE (server.ok ());
  NmbElement *sink = make_sink (server);
  g_object_set (sink, "create-tmp-file", TRUE, "temp-file-name", "upload.part", nullptr);
  // Both buffers belong to the same file, so they must be joined as "abcdef" under the one
  // temporary name before the rename.
  auto result = curltest::send_files (sink, {{"final.bin", {"abc", "def"}}});
  nmb_object_unref (sink);
  EXPECT_TRUE (result.errors.empty ()) << result.errors[0].text ();
  EXPECT_EQ (read_file (server.root () + "/final.bin"), "abcdef");
  EXPECT_TRUE (has_command (server, "RNFR upload.part"));
  EXPECT_FALSE (std::filesystem::exists (server.root () + "/upload.part"));
}

TEST_F (CurlFtpSink, DataConnectionModes)
{
  // An empty ftp-port means passive mode, where epsv-mode chooses between EPSV and PASV. With "-"
  // the client opens the listening port itself and announces it with EPRT, so the third row
  // expects no EPSV although epsv-mode is on.
  const struct {
    const char *ftp_port;
    gboolean epsv;
    const char *used, *unused;
  } cases[] = {
      {"", TRUE, "EPSV", "PASV"},
      {"", FALSE, "PASV", "EPSV"},
      {"-", TRUE, "EPRT", "EPSV"},
  };
  for (const auto &c : cases) {
    // A new server for each case starts a new command record, which the check for the unused
    // command relies on.
    FtpServer server (dir_, kUser, kPassword);
    ASSERT_TRUE (server.ok ());
    NmbElement *sink = make_sink (server);
    g_object_set (sink, "ftp-port", c.ftp_port, "epsv-mode", c.epsv, nullptr);
    const std::string data = test_bytes (300000, 7);
    auto result = curltest::send_files (sink, {{"mode.bin", {data}}});
    nmb_object_unref (sink);
    EXPECT_TRUE (result.errors.empty ()) << c.used << ": " << result.errors[0].text ();
    EXPECT_TRUE (read_file (server.root () + "/mode.bin") == data) << c.used;
    EXPECT_TRUE (has_command (server, c.used)) << c.used;
    EXPECT_FALSE (has_command (server, c.unused)) << c.used;
  }
}

TEST_F (CurlFtpSink, TlsIsUsedAndItsCertificateChecked)
{
  curltest::TestCertificates certs (dir_);
  // Explicit TLS starts on a plain ftp connection and upgrades it, while implicit TLS needs the
  // ftps scheme from the first byte. Each is tried with the CA that should match and with another
  // one; the last row shows that insecure lets the transfer through despite the wrong CA.
  const struct {
    FtpServer::Tls tls;
    const char *scheme;
    const std::string *ca;
    bool insecure, arrives;
  } cases[] = {
      {FtpServer::Tls::explicit_tls, "ftp", &certs.ca, false, true},
      {FtpServer::Tls::implicit_tls, "ftps", &certs.ca, false, true},
      {FtpServer::Tls::explicit_tls, "ftp", &certs.other_ca, false, false},
      {FtpServer::Tls::implicit_tls, "ftps", &certs.other_ca, false, false},
      {FtpServer::Tls::explicit_tls, "ftp", &certs.other_ca, true, true},
  };
  for (const auto &c : cases) {
    // The server belongs to one case only, so a USER command from an earlier login cannot upset
    // the check at the end of the loop.
    FtpServer server (dir_, kUser, kPassword, c.tls, &certs);
    ASSERT_TRUE (server.ok ()) << server.output ();
    NmbElement *sink = make_sink (server, c.scheme);
    g_object_set (sink, "ca-cert", c.ca->c_str (), nullptr);
    // "ca-cert" turns "insecure" off, so it goes second.
    g_object_set (sink, "insecure", c.insecure, nullptr);
    auto result = curltest::send_files (sink, {{"secret.bin", {"over tls"}}});
    nmb_object_unref (sink);
    const std::string label =
        std::string (c.scheme) + (c.ca == &certs.ca ? " right CA" : " other CA") + (c.insecure ? " insecure" : "");
    if (c.arrives) {
      EXPECT_TRUE (result.errors.empty ()) << label << ": " << result.errors[0].text ();
      EXPECT_EQ (read_file (server.root () + "/secret.bin"), "over tls") << label;
    } else {
      // Checked with ASSERT because the next line reads the first error, which must exist.
      ASSERT_EQ (result.errors.size (), 1u) << label;
      EXPECT_EQ (result.errors[0].message, "Failed to transfer data") << label;
      EXPECT_FALSE (std::filesystem::exists (server.root () + "/secret.bin")) << label;
      // Nothing was sent before the server's identity was checked.
      EXPECT_FALSE (has_command (server, "USER")) << label;
    }
  }
}

TEST_F (CurlFtpSink, ServerErrorsBecomeTransferErrors)
{
  FtpServer server (dir_, kUser, kPassword);
  ASSERT_TRUE (server.ok ());
  // free_port() closes its socket before returning, so a connection to this port is expected to be
  // refused.
  const unsigned short closed_port = curltest::free_port ();
  const struct {
    unsigned short port;
    const char *password, *debug;
  } cases[] = {
      {server.port (), "not-the-password", "Login denied"},
      {closed_port, kPassword, "Couldn't connect to server"},
  };
  curltest::register_secret ("not-the-password");
  for (const auto &c : cases) {
    // The sink is built by hand here, as make_sink() always uses the right password and the port
    // of a running server.
    NmbElement *sink = nmb_element_factory_make ("curlftpsink", nullptr);
    const std::string location = "ftp://127.0.0.1:" + std::to_string (c.port) + "/";
    g_object_set (sink, "location", location.c_str (), "user", kUser, "passwd", c.password, nullptr);
    nmb_object_ref_sink (sink);
    auto result = curltest::send_files (sink, {{"x.bin", {"data"}}});
    nmb_object_unref (sink);
    ASSERT_EQ (result.errors.size (), 1u) << c.debug;
    EXPECT_EQ (result.errors[0].message, "Failed to transfer data");
    EXPECT_NE (result.errors[0].debug.find (std::string ("Curl easy error: ") + c.debug), std::string::npos)
        << result.errors[0].debug;
    // The debug text may explain the failure but must not contain the password that was used.
    EXPECT_EQ (result.errors[0].debug.find (c.password), std::string::npos);
  }
}

TEST_F (CurlFtpSink, NamesThatWouldLeaveTheFolderAreRefused)
{
  FtpServer server (dir_, kUser, kPassword);
  ASSERT_TRUE (server.ok ());
  // The third row has a harmless final name: only the temporary one, taken relative to dir, climbs
  // out as dir/../../up.part. In the fourth, CR LF would end the FTP command line and turn the
  // rest into a command of its own; the expected message shows those characters escaped.
  const struct {
    const char *file_name, *temp_name, *error;
  } cases[] = {
      {"../up.bin", nullptr, "file name '../up.bin' leaves the target folder"},
      {"/up.bin", nullptr, "file name '/up.bin' leaves the target folder"},
      {"dir/up.bin", "../../up.part", "file name 'dir/../../up.part' leaves the target folder"},
      {"up.bin", "x\r\nDELE up.bin", "file name must not hold CR, LF or NUL characters: \"x\\r\\nDELE up.bin\""},
  };
  for (const auto &c : cases) {
    NmbElement *sink = make_sink (server);
    // Temporary files are switched on only for rows that give a temporary name, so the first two
    // rows test the final name alone.
    g_object_set (sink, "create-dirs", TRUE, "create-tmp-file", c.temp_name != nullptr, "temp-file-name", c.temp_name,
                  nullptr);
    auto result = curltest::send_files (sink, {{c.file_name, {"data"}}});
    nmb_object_unref (sink);
    ASSERT_EQ (result.errors.size (), 1u) << c.file_name;
    EXPECT_EQ (result.errors[0].message, c.error);
    // STOR is the command that begins an upload, so its absence shows the name was refused before
    // any file data was sent.
    EXPECT_FALSE (has_command (server, "STOR")) << c.file_name;
  }
}

} // namespace
