/* What the curl elements write to the log, post on the bus or put into an error text never
 * carries a credential. URLs lose their user information; libcurl's protocol exchange, as its
 * debug callback reports it, loses the lines that carry a password or an answer to an
 * authentication challenge. */
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nmb::curl {

/* The URL without its user information ("user:password@"); other texts unchanged. */
std::string url_without_credentials (std::string_view url);

/* Every "scheme://user:password@" inside a free text loses its user information. */
std::string text_without_url_credentials (std::string_view text);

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
