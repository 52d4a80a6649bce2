// Credentials never reach the log: URLs show "***" for their user information, libcurl's protocol
// exchange loses the lines that carry a password, header blocks and posted request headers lose
// their credential fields.
#include "curlredact.h"

#include <gtest/gtest.h>
#include <nmb/nmb.h>

namespace {

using nmb::curl::ProtocolLogFilter;

struct Case {
  const char *in, *out;
};

TEST (UrlWithoutCredentials, HidesUserInformationOnly)
{
  const Case cases[] = {
      {"ftp://alice:s3cret@127.0.0.1:21/dir/", "ftp://***@127.0.0.1:21/dir/"},
      {"smtp://bob@mail.example.org", "smtp://***@mail.example.org"},
      {"http://127.0.0.1:8080/up?x=a@b", "http://127.0.0.1:8080/up?x=a@b"},
      {"http://u:p%40ss@h/p@q", "http://***@h/p@q"},
      {"http://u:p@ss@host/x?y=a@b", "http://***@host/x?y=a@b"},
      {"http://user:pw@", "http://***@"},
      {"user:pass@host:5555/x", "***@host:5555/x"},
      {"127.0.0.1:5555", "127.0.0.1:5555"},
      {"file:///tmp/out/", "file:///tmp/out/"},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ (nmb::curl::url_without_credentials (c.in), c.out) << c.in;
}

TEST (TextWithoutUrlCredentials, CleansEveryUrlInAText)
{
  const Case cases[] = {
      {"Uses proxy env variable http_proxy == 'http://bob:pw@127.0.0.1:3128'",
       "Uses proxy env variable http_proxy == 'http://***@127.0.0.1:3128'"},
      {"from ftp://a:b@h1/x to sftp://c:d@h2/y", "from ftp://***@h1/x to sftp://***@h2/y"},
      {"to 'http://a:b@h1/' then http://c:d@h2", "to 'http://***@h1/' then http://***@h2"},
      {"mail to a@b.org is not a URL", "mail to a@b.org is not a URL"},
      {"http://h/path@not-userinfo", "http://h/path@not-userinfo"},
  };
  for (const auto &c : cases)
    EXPECT_EQ (nmb::curl::text_without_url_credentials (c.in), c.out) << c.in;
}

TEST (ProtocolLogFilter, HidesCommandsAndHeadersThatCarryCredentials)
{
  const Case cases[] = {
      {"PASS hunter2", "PASS <hidden>"},
      {"pass hunter2", "pass <hidden>"},
      {"AUTH PLAIN AGFsaWNlAGh1bnRlcjI=", "AUTH <hidden>"},
      {"AUTH TLS", "AUTH TLS"},
      {"APOP alice c4c9334bac560ecc979e58001b3e22fb", "APOP <hidden>"},
      {"USER alice", "USER alice"},
      {"RNFR .tmp.1234ABCD", "RNFR .tmp.1234ABCD"},
      {"POST /upload HTTP/1.1\r\nHost: h\r\nAuthorization: Basic YWxpY2U6aHVudGVyMg==\r\nAccept: */*",
       "POST /upload HTTP/1.1\r\nHost: h\r\nAuthorization: <hidden>\r\nAccept: */*"},
      {"CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: Basic Ym9iOnB3",
       "CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: <hidden>"},
  };
  for (const auto &c : cases) {
    ProtocolLogFilter filter;
    EXPECT_EQ (filter.outgoing (c.in), c.out) << c.in;
  }
}

TEST (ProtocolLogFilter, HidesTheAnswerToAnAuthenticationChallenge)
{
  struct Step {
    bool incoming;
    const char *line, *shown;
  };
  // SMTP AUTH LOGIN: the user goes with the command, the password answers the second challenge.
  const Step smtp[] = {
      {false, "AUTH LOGIN YWxpY2U=", "AUTH <hidden>"},
      {true, "334 UGFzc3dvcmQ6", "334 UGFzc3dvcmQ6"},
      {false, "aHVudGVyMg==", "<hidden>"},
      {true, "235 2.7.0 Authentication successful", "235 2.7.0 Authentication successful"},
      {false, "MAIL FROM:<a@b.org>", "MAIL FROM:<a@b.org>"},
  };
  // POP3 SASL continuation.
  const Step pop[] = {
      {false, "AUTH PLAIN", "AUTH <hidden>"},
      {true, "+ ", "+ "},
      {false, "AGFsaWNlAGh1bnRlcjI=", "<hidden>"},
      {true, "+OK", "+OK"},
      {false, "LIST", "LIST"},
  };
  for (const auto *steps : {static_cast<const Step *> (smtp), static_cast<const Step *> (pop)}) {
    ProtocolLogFilter filter;
    for (size_t i = 0; i < 5; ++i) {
      const Step &s = steps[i];
      EXPECT_EQ (s.incoming ? filter.incoming (s.line) : filter.outgoing (s.line), s.shown) << s.line;
    }
  }
}

TEST (ProtocolLogFilter, HidesAnyLineHoldingAKnownSecret)
{
  ProtocolLogFilter filter;
  filter.set_secrets ({"hunter2", ""});
  EXPECT_EQ (filter.text ("Server auth using Basic with user 'alice'"), "Server auth using Basic with user 'alice'");
  EXPECT_EQ (filter.text ("odd text with hunter2 inside"), "<hidden>");
  EXPECT_EQ (filter.outgoing ("SITE hunter2"), "<hidden>");
  EXPECT_EQ (filter.incoming ("500 hunter2 unknown"), "<hidden>");
  // An empty secret hides nothing.
  EXPECT_EQ (filter.text ("plain"), "plain");
}

TEST (HeaderBlockForTheLog, CredentialLinesAreLeftOutWhateverTheirCase)
{
  std::string block = "GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: Basic cmVhZGVyOnB3\r\n"
                      "proxy-authorization: Basic eDp5\r\nCOOKIE: session=abc\r\nSet-Cookie: id=42\r\n"
                      "Referer: http://u:secret@h/\r\nAccept: */*\r\n\r\n";
  EXPECT_EQ (nmb::curl::redact_header_block (block), "GET /x HTTP/1.1\nHost: h\nReferer: http://***@h/\nAccept: */*\n");
}

TEST (HeaderBlockForTheLog, NotesLineByLine)
{
  struct Case {
    const char *in;
    const char *out;
  };
  for (const Case &c : {
           Case{"Connected to 127.0.0.1 port 80\n", "Connected to 127.0.0.1 port 80"},
           Case{"Authorization", "Authorization"},
           Case{"Added cookie jar=\"v4lue\" for domain (nil), path /, expire 0\n", ""},
           Case{"Replaced cookie id=\"42\" for domain h\nkept", "kept"},
           Case{"No cookies sent", "No cookies sent"},
       })
    EXPECT_EQ (nmb::curl::redact_header_block (c.in), c.out) << c.in;
}

TEST (PostedRequestHeaders, CredentialFieldsGoTheOthersStay)
{
  NmbStructure *headers =
      nmb_structure_from_string ("request-headers, Authorization=\"Bearer t0k3n\", X-Trace=abc, "
                                 "Proxy-Authorization=\"Basic eDp5\", cookie=\"a=b\", Accept-Language=en",
                                 nullptr);
  ASSERT_NE (headers, nullptr);
  NmbStructure *posted = nmb::curl::copy_request_headers_for_posting (headers);
  gchar *text = nmb_structure_to_string (posted);
  EXPECT_STREQ (text, "request-headers, X-Trace=(string)abc, Accept-Language=(string)en");
  // The element's own settings are untouched.
  EXPECT_EQ (nmb_structure_n_fields (headers), 5);
  g_free (text);
  nmb_structure_free (posted);
  nmb_structure_free (headers);
}

} // namespace
