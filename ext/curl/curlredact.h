/* What the curl elements write to the log, post on the bus or put into an error text never
 * carries a credential. URLs show "***" for their user information; libcurl's protocol exchange,
 * as its debug callback reports it, loses the lines that carry a password or an answer to an
 * authentication challenge; HTTP header blocks and the request headers the source posts lose the
 * fields that carry credentials. */
#pragma once

#include <nmb/structure.h>

#include <string>
#include <string_view>
#include <vector>

namespace nmb::curl {

/* The URL with "***" for its user information ("user:password@" becomes "***@"); other texts
 * unchanged. */
std::string url_without_credentials (std::string_view url);

/* Every "scheme://user:password@" inside a free text shows "***" for its user information. */
std::string text_without_url_credentials (std::string_view text);

/* Authorization, Proxy-Authorization, Cookie and Set-Cookie, in any case. */
bool header_carries_credentials (std::string_view name);

/* The header lines of the block (ended by CR LF or LF) whose header carries credentials are left
 * out, and so are libcurl's notes on the cookies it keeps ("Added cookie name=\"value\" ...");
 * the other lines keep their order, joined by "\n", with URL credentials hidden. */
std::string redact_header_block (std::string_view block);

/* A copy of the request headers without the fields that carry credentials. */
NmbStructure *copy_request_headers_for_posting (const NmbStructure *headers);

/* Filters the lines of one libcurl exchange for the log. It follows the exchange, because the
 * answer to an authentication challenge ("334 ..." in SMTP, "+ ..." in POP3) is a line of
 * encoded credentials with nothing to recognise it by. */
class ProtocolLogFilter {
public:
  /* Texts that must never show, such as the password given to the element. Empty ones are
   * ignored. */
  void set_secrets (std::vector<std::string> secrets);

  /* Each answers the text to log, with hidden lines replaced by "<hidden>" (or by the command
   * or header name followed by "<hidden>"). */
  std::string incoming (std::string_view block);
  std::string outgoing (std::string_view block);
  std::string text (std::string_view line) const;

private:
  bool holds_secret (std::string_view line) const;

  std::vector<std::string> secrets_;
  bool challenge_pending_ = false;
};

} // namespace nmb::curl
