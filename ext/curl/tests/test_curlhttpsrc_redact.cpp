// What the HTTP source may show of a request: user information out of locations, credential
// header lines out of header blocks, credential fields out of the posted request headers.
#include <gtest/gtest.h>

#include "curlhttpsrcredact.h"

#include <nmb/nmb.h>

namespace {

using nmb::curl::copy_request_headers_for_posting;
using nmb::curl::redact_header_block;
using nmb::curl::redact_uris;

// The table pins where user information ends: at the last @ before the path. From
// u:p@ss@host/x?y=a@b the whole u:p@ss goes, while the @ in the query stays, as does one in a path
// or in a mail address outside a location. An empty host after the @ is accepted too.
TEST (HttpSrcRedactUris, UserInformationLeavesEveryLocationOfTheText)
{
  struct Case {
    const char *in;
    const char *out;
  };
  for (const Case &c : {
           Case{"http://host/path", "http://host/path"},
           Case{"http://user:pw@host/path", "http://***@host/path"},
           Case{"https://user@host:8443", "https://***@host:8443"},
           Case{"http://u:p@ss@host/x?y=a@b", "http://***@host/x?y=a@b"},
           Case{"to 'http://a:b@h1/' then http://c:d@h2", "to 'http://***@h1/' then http://***@h2"},
           Case{"mail a@b.c, no location here", "mail a@b.c, no location here"},
           Case{"http://h/path@not-userinfo", "http://h/path@not-userinfo"},
           Case{"http://user:pw@", "http://***@"},
           Case{"", ""},
       })
    EXPECT_EQ (redact_uris (c.in), c.out) << c.in;
}

TEST (HttpSrcRedactHeaderBlock, CredentialLinesAreLeftOutWhateverTheirCase)
{
  std::string block = "GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: Basic cmVhZGVyOnB3\r\n"
                      "proxy-authorization: Basic eDp5\r\nCOOKIE: session=abc\r\nSet-Cookie: id=42\r\n"
                      "Referer: http://u:secret@h/\r\nAccept: */*\r\n\r\n";
  // Besides the four credential lines going, CRLF turns into LF and exactly one final line end is
  // dropped, so the closing blank line leaves a single \n. Referer stays as a line, but its
  // location is redacted.
  EXPECT_EQ (redact_header_block (block), "GET /x HTTP/1.1\nHost: h\nReferer: http://***@h/\nAccept: */*\n");
}

TEST (HttpSrcRedactHeaderBlock, NotesLineByLine)
{
  struct Case {
    const char *in;
    const char *out;
  };
  // Notes have no field syntax: the bare word Authorization, without a colon, stays, and so does a
  // note that merely mentions cookies. Notes that give a cookie's value go together with their
  // line end, so "kept" comes out without an empty line before it.
  for (const Case &c : {
           Case{"Connected to 127.0.0.1 port 80\n", "Connected to 127.0.0.1 port 80"},
           Case{"Authorization", "Authorization"},
           Case{"Added cookie jar=\"v4lue\" for domain (nil), path /, expire 0\n", ""},
           Case{"Replaced cookie id=\"42\" for domain h\nkept", "kept"},
           Case{"No cookies sent", "No cookies sent"},
       })
    EXPECT_EQ (redact_header_block (c.in), c.out) << c.in;
}

TEST (HttpSrcPostedRequestHeaders, CredentialFieldsGoTheOthersStay)
{
  NmbStructure *headers =
      nmb_structure_from_string ("request-headers, Authorization=\"Bearer t0k3n\", X-Trace=abc, "
                                 "Proxy-Authorization=\"Basic eDp5\", cookie=\"a=b\", Accept-Language=en",
                                 nullptr);
  ASSERT_NE (headers, nullptr);
  // The copy is a structure of its own: two of the five fields remain, in their old order, and
  // both structures have to be freed.
  NmbStructure *posted = copy_request_headers_for_posting (headers);
  gchar *text = nmb_structure_to_string (posted);
  EXPECT_STREQ (text, "request-headers, X-Trace=(string)abc, Accept-Language=(string)en");
  // The element's own settings are untouched.
  EXPECT_EQ (nmb_structure_n_fields (headers), 5);
  g_free (text);
  nmb_structure_free (posted);
  nmb_structure_free (headers);
}

} // namespace
