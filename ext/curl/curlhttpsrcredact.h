/* What the HTTP source may show of a request: locations without their user information, header
 * blocks without the lines that carry credentials, and the request headers it posts without
 * their credential fields. Every log line, error text and posted structure goes through these. */
#pragma once

#include <nmb/structure.h>

#include <string>
#include <string_view>

namespace nmb::curl {

// In every location of the text the user information goes: "http://user:password@host/x"
// becomes "http://***@host/x".
std::string redact_uris (std::string_view text);

/* Authorization, Proxy-Authorization, Cookie and Set-Cookie, in any case. */
bool header_carries_credentials (std::string_view name);

/* The header lines of the block (ended by CR LF or LF) whose header carries credentials are left
 * out, and so are libcurl's notes on the cookies it keeps ("Added cookie name=\"value\" ...");
 * the other lines keep their order, joined by "\n", with URIs redacted. */
std::string redact_header_block (std::string_view block);

/* A copy of the request headers without the fields that carry credentials. */
NmbStructure *copy_request_headers_for_posting (const NmbStructure *headers);

} // namespace nmb::curl
