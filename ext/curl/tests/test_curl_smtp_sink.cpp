// curlsmtpsink against aiosmtpd (STARTTLS and a log-in required) and a POP3 responder: mails with
// several attachments decode, by Python's own mail parser, to the exact bytes sent.
#include "curl_test_support.h"
#include "test_servers.h"

#include <nmb/elementfactory.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using curltest::FileToSend;
using curltest::SmtpServer;
using curltest::test_bytes;

const char *const kUser = "carol";
const char *const kPassword = "M4il-s3cret";
const char *const kPopUser = "dave";
const char *const kPopPassword = "P0p-s3cret";

class CurlSmtpSink : public ::testing::Test {
protected:
  void SetUp () override
  {
    curltest::init_framework ();
    curltest::register_credentials (kUser, kPassword);
    curltest::register_credentials (kPopUser, kPopPassword);
    ASSERT_TRUE (server_.ok ()) << server_.output ();
  }

  NmbElement *make_sink (const char *password = kPassword)
  {
    NmbElement *sink = nmb_element_factory_make ("curlsmtpsink", nullptr);
    const std::string location = "smtp://127.0.0.1:" + std::to_string (server_.port ());
    g_object_set (sink, "location", location.c_str (), "user", kUser, "passwd", password, "use-ssl", TRUE, "ca-cert",
                  certs_.ca.c_str (), "mail-from", "sender@example.org", "mail-rcpt", "rcpt@example.org", "subject",
                  "test", "timeout", 20, nullptr);
    return NMB_ELEMENT (nmb_object_ref_sink (sink));
  }

  /* A real JPEG picture (made by ffmpeg), cut into buffers of at most `piece` bytes. */
  std::vector<std::string> jpeg_buffers (const std::string &name, const char *pattern, size_t piece)
  {
    const std::string path = dir_.sub (name);
    const std::string cmd =
        std::string ("ffmpeg -loglevel error -y -f lavfi -i ") + pattern + " -frames:v 1 -q:v 2 " + path;
    EXPECT_EQ (std::system (cmd.c_str ()), 0) << cmd;
    const std::string data = curltest::read_file (path);
    EXPECT_GT (data.size (), piece) << "the picture should span several buffers";
    std::vector<std::string> out;
    for (size_t at = 0; at < data.size (); at += piece)
      out.push_back (data.substr (at, piece));
    return out;
  }

  static std::string joined (const std::vector<std::string> &buffers)
  {
    std::string out;
    for (const auto &b : buffers)
      out += b;
    return out;
  }

  curltest::ScratchDir dir_;
  curltest::TestCertificates certs_{dir_};
  SmtpServer server_{dir_, certs_, kUser, kPassword};
};

TEST_F (CurlSmtpSink, TwoPicturesAndANonAsciiSubjectArriveOverStartTls)
{
  const std::string subject = "Gr\xc3\xbc\xc3\x9f"
                              "e \xe2\x80\x93 \xe6\x9c\x88\xe6\x9b\x9c\xe6\x97\xa5 \xe2\x9c\x93";
  std::string body;
  for (int i = 0; i < 40; ++i)
    body += "Line " + std::to_string (i) + " of a message body that is long enough to need wrapping. ";
  NmbElement *sink = make_sink ();
  g_object_set (sink, "nbr-attachments", 2, "subject", subject.c_str (), "message-body", body.c_str (), "mail-rcpt",
                "one@example.org,two@example.org", nullptr);
  const auto first = jpeg_buffers ("first.jpg", "testsrc=size=640x480:rate=1", 4096);
  const auto second = jpeg_buffers ("second.jpg", "mandelbrot=size=640x480:rate=1", 10000);
  auto result = curltest::send_files (sink, {{"first.jpg", first}, {"second.jpg", second}}, "image/jpeg");
  nmb_object_unref (sink);
  EXPECT_TRUE (result.eos_handled);
  ASSERT_TRUE (result.errors.empty ()) << result.errors[0].text ();

  auto mails = server_.mails (1);
  ASSERT_EQ (mails.size (), 1u);
  const auto &m = mails[0];
  EXPECT_EQ (m.login, kUser);
  EXPECT_EQ (m.from, "sender@example.org");
  EXPECT_EQ (m.rcpts, (std::vector<std::string>{"one@example.org", "two@example.org"}));
  EXPECT_NE (m.to_header.find ("<one@example.org,two@example.org>"), std::string::npos) << m.to_header;
  EXPECT_EQ (m.subject, subject);
  EXPECT_EQ (m.text, body);
  ASSERT_EQ (m.attachments.size (), 2u);
  EXPECT_EQ (m.attachments[0].filename, "first.jpg");
  EXPECT_TRUE (m.attachments[0].data == joined (first));
  EXPECT_EQ (m.attachments[1].filename, "second.jpg");
  EXPECT_TRUE (m.attachments[1].data == joined (second));
  EXPECT_TRUE (m.defects.empty ());
  EXPECT_TRUE (m.epilogue.empty ()) << "data after the closing boundary: " << m.epilogue.substr (0, 80);
  // Mail lines end at 998 characters, base64 text at 76.
  EXPECT_LE (m.longest_line, 998u);
  size_t from = m.raw.find ("\r\n\r\n");
  for (size_t end; from != std::string::npos && (end = m.raw.find ("\r\n", from + 2)) != std::string::npos;
       from = end) {
    const std::string line = m.raw.substr (from + 2, end - from - 2);
    if (!line.empty () &&
        line.find_first_not_of ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
            std::string::npos) {
      EXPECT_LE (line.size (), 76u) << line.substr (0, 40);
    }
  }
}

TEST_F (CurlSmtpSink, AttachmentsAreGroupedIntoMails)
{
  const struct {
    int nbr_attachments;
    std::vector<size_t> file_sizes; /* 0: a file name without data */
    std::vector<size_t> attachments_per_mail;
  } cases[] = {
      {1, {30000, 20000}, {1, 1}},
      {3, {30000, 50000, 70000}, {3}},
      {2, {30000, 40000, 50000}, {2, 1}},
      {2, {30000, 0}, {2}},
  };
  size_t mails_so_far = 0;
  unsigned seed = 1;
  for (const auto &c : cases) {
    std::vector<FileToSend> files;
    for (size_t size : c.file_sizes) {
      FileToSend f{"file-" + std::to_string (seed) + ".bin", {}};
      for (size_t at = 0; at < size; at += 16384)
        f.buffers.push_back (test_bytes (std::min<size_t> (16384, size - at), seed++));
      ++seed;
      files.push_back (f);
    }
    NmbElement *sink = make_sink ();
    g_object_set (sink, "nbr-attachments", c.nbr_attachments, nullptr);
    auto result = curltest::send_files (sink, files);
    nmb_object_unref (sink);
    ASSERT_TRUE (result.errors.empty ()) << result.errors[0].text ();

    mails_so_far += c.attachments_per_mail.size ();
    auto mails = server_.mails (mails_so_far);
    ASSERT_EQ (mails.size (), mails_so_far) << c.nbr_attachments;
    size_t file = 0;
    for (size_t i = 0; i < c.attachments_per_mail.size (); ++i) {
      const auto &m = mails[mails_so_far - c.attachments_per_mail.size () + i];
      ASSERT_EQ (m.attachments.size (), c.attachments_per_mail[i]) << c.nbr_attachments;
      // One closing boundary, after every attachment.
      ASSERT_NE (m.raw.find ("--curlsink-boundary--"), std::string::npos);
      EXPECT_EQ (m.raw.find ("--curlsink-boundary--"), m.raw.rfind ("--curlsink-boundary--"));
      EXPECT_TRUE (m.epilogue.empty ());
      for (const auto &a : m.attachments) {
        EXPECT_EQ (a.filename, files[file].name);
        EXPECT_TRUE (a.data == joined (files[file].buffers)) << files[file].name;
        ++file;
      }
    }
  }
}

TEST_F (CurlSmtpSink, AWrongPasswordIsALoginFailure)
{
  curltest::register_secret ("not-my-password");
  NmbElement *sink = make_sink ("not-my-password");
  auto result = curltest::send_files (sink, {{"a.bin", {"data"}}});
  nmb_object_unref (sink);
  ASSERT_EQ (result.errors.size (), 1u);
  EXPECT_EQ (result.errors[0].message, "Failed to transfer data");
  EXPECT_NE (result.errors[0].debug.find ("Curl easy error: Login denied"), std::string::npos)
      << result.errors[0].debug;
  EXPECT_TRUE (server_.mails ().empty ());
}

TEST_F (CurlSmtpSink, PopLogInBeforeEachMail)
{
  curltest::Pop3Server pop (dir_, kPopUser, kPopPassword);
  ASSERT_TRUE (pop.ok ());
  const std::string pop_url = "pop3://127.0.0.1:" + std::to_string (pop.port ()) + "/";
  curltest::register_secret ("wrong-pop-pw");
  const struct {
    const char *location, *password;
    size_t logins, mails;
    const char *error;
  } cases[] = {
      {nullptr, nullptr, 0, 1, nullptr},
      {pop_url.c_str (), kPopPassword, 2, 2, nullptr},
      {pop_url.c_str (), "wrong-pop-pw", 0, 0, "POP transfer failed: Login denied"},
  };
  size_t mails = 0, logins = 0;
  for (const auto &c : cases) {
    NmbElement *sink = make_sink ();
    g_object_set (sink, "pop-location", c.location, "pop-user", kPopUser, "pop-passwd", c.password, nullptr);
    auto result = curltest::send_files (sink, c.mails == 2 ? std::vector<FileToSend>{{"a", {"1"}}, {"b", {"2"}}}
                                                           : std::vector<FileToSend>{{"a", {"1"}}});
    nmb_object_unref (sink);
    mails += c.mails;
    logins += c.logins;
    if (c.error) {
      ASSERT_EQ (result.errors.size (), 1u);
      EXPECT_EQ (result.errors[0].message, c.error);
    } else {
      EXPECT_TRUE (result.errors.empty ()) << result.errors[0].text ();
    }
    EXPECT_EQ (server_.mails (mails).size (), mails);
    EXPECT_EQ (pop.logins ().size (), logins);
  }
}

TEST_F (CurlSmtpSink, ValuesThatWouldBreakTheMailAreRefused)
{
  const struct {
    const char *property, *value, *error;
  } cases[] = {
      {"subject", "hi\r\nBcc: victim@example.org",
       "mail subject must not hold CR, LF or NUL characters: \"hi\\r\\nBcc: victim@example.org\""},
      {"mail-from", "a@example.org>\r\nRCPT TO:<b@example.org",
       "mail sender must not hold CR, LF or NUL characters: \"a@example.org>\\r\\nRCPT TO:<b@example.org\""},
      {"mail-rcpt", "a@example.org\nb@example.org",
       "mail recipient must not hold CR, LF or NUL characters: \"a@example.org\\nb@example.org\""},
      {"file-name", "x.bin\"\r\nContent-Type: text/html",
       "file name must not hold CR, LF or NUL characters: \"x.bin\\\"\\r\\nContent-Type: text/html\""},
  };
  for (const auto &c : cases) {
    NmbElement *sink = make_sink ();
    std::string file_name = "ok.bin";
    if (std::string (c.property) == "file-name")
      file_name = c.value;
    else
      g_object_set (sink, c.property, c.value, nullptr);
    auto result = curltest::send_files (sink, {{file_name, {"data"}}});
    nmb_object_unref (sink);
    ASSERT_EQ (result.errors.size (), 1u) << c.property;
    EXPECT_EQ (result.errors[0].message, c.error);
  }
  EXPECT_TRUE (server_.mails ().empty ());
}

} // namespace
