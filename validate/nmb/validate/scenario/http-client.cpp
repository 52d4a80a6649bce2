#include "nmb/validate/scenario/http-client.h"

#include <cstring>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nmb/validate/base/private.h"
#include "nmb/validate/utils.h"

using nmb::validate::GCharPtr;
using nmb::validate::ObjectPtr;
using nmb::validate::UriPtr;

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr gsize kReadChunk = 4096;

/* An address literal with colons (IPv6) needs brackets wherever a port follows it, or its last
 * group would be read as the port. */
std::string host_and_port (const char *host, int port)
{
  std::string text = std::strchr (host, ':') ? std::string ("[") + host + "]" : std::string (host);
  return text + ":" + std::to_string (port);
}

/* A character of a token (RFC 9110): what a method is made of. */
bool is_token_char (char c)
{
  return c != '\0' && (g_ascii_isalnum (c) || std::strchr ("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_token (const char *text)
{
  if (!*text)
    return false;
  for (const char *c = text; *c; ++c)
    if (!is_token_char (*c))
      return false;
  return true;
}

/* A header value holds no control character but the tab: a line break in it would end the header
 * and start another one, or the body. */
bool is_field_value (const char *text)
{
  for (const char *c = text; *c; ++c) {
    const auto u = static_cast<unsigned char> (*c);
    if ((u < 0x20 && u != '\t') || u == 0x7f)
      return false;
  }
  return true;
}

/* The request target and the host are one word of the request line and the Host header: no
 * blank and no control character. */
bool is_word (const char *text)
{
  if (!*text)
    return false;
  for (const char *c = text; *c; ++c) {
    const auto u = static_cast<unsigned char> (*c);
    if (u <= 0x20 || u == 0x7f)
      return false;
  }
  return true;
}

/* Why @request cannot go on the wire as one request, or NULL. */
const char *refusal (const NmbValidateHttpRequest &request)
{
  if (!is_token (request.method))
    return "Invalid HTTP method: it must be a single token";
  if (!is_word (request.path))
    return "Invalid request path: it holds a blank or a control character";
  if (!is_word (request.host))
    return "Invalid host: it holds a blank or a control character";
  if (!is_field_value (request.content_type))
    return "Invalid Content-Type: it holds a line break or another control character";
  return nullptr;
}

/* The value of header @name (any case) in the header block @headers, or empty. */
std::string_view header_value (std::string_view headers, std::string_view name)
{
  std::size_t at = headers.find (kLineEnd);
  while (at != std::string_view::npos) {
    at += kLineEnd.size ();
    const std::size_t end = headers.find (kLineEnd, at);
    std::string_view line = headers.substr (at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.size () > name.size () && line[name.size ()] == ':' &&
        g_ascii_strncasecmp (line.data (), name.data (), name.size ()) == 0) {
      std::string_view value = line.substr (name.size () + 1);
      while (!value.empty () && (value.front () == ' ' || value.front () == '\t'))
        value.remove_prefix (1);
      while (!value.empty () && (value.back () == ' ' || value.back () == '\t'))
        value.remove_suffix (1);
      return value;
    }
    at = end;
  }
  return {};
}

/* Whether @received holds the whole response, as far as its head tells: its body length, or no
 * body at all. Without either the response ends when the server closes. */
bool response_complete (std::string_view received, bool head_request)
{
  const std::size_t head_end = received.find ("\r\n\r\n");
  if (head_end == std::string_view::npos)
    return false;
  const std::string_view head = received.substr (0, head_end);
  const std::size_t blank = head.find (' ');
  const int status =
      blank == std::string_view::npos ? 0 : std::atoi (std::string (head.substr (blank + 1, 3)).c_str ());
  if (head_request || status == 204 || status == 304)
    return true;
  const std::string_view length_text = header_value (head, "Content-Length");
  if (length_text.empty () || length_text.find_first_not_of ("0123456789") != std::string_view::npos ||
      length_text.size () > 15)
    return false;
  const std::size_t length = std::strtoull (std::string (length_text).c_str (), nullptr, 10);
  return received.size () - (head_end + 4) >= length;
}

std::string request_text (const NmbValidateHttpRequest &request)
{
  std::string text =
      nmb::validate::format ("%s %s HTTP/1.1\r\nHost: %s\r\nContent-Type: %s\r\n", request.method, request.path,
                             host_and_port (request.host, request.port).c_str (), request.content_type);
  if (request.body) {
    // The CR LF after the body is not part of it, so Content-Length leaves it out.
    text += nmb::validate::format ("Content-Length: %" G_GSIZE_FORMAT "\r\n\r\n", request.body_length);
    text.append (request.body, request.body_length);
    text += kLineEnd;
  } else {
    text += kLineEnd;
  }
  return text;
}

std::vector<std::string_view> split_lines (std::string_view text)
{
  std::vector<std::string_view> lines;
  for (;;) {
    std::size_t end = text.find (kLineEnd);
    if (end == std::string_view::npos) {
      lines.push_back (text);
      return lines;
    }
    lines.push_back (text.substr (0, end));
    text.remove_prefix (end + kLineEnd.size ());
  }
}

/* The decimal value at the start of @text as the C library reads it (blanks and a sign first),
 * kept within an int. */
int leading_number (std::string_view text)
{
  std::string copy (text);
  long value = std::strtol (copy.c_str (), nullptr, 10);
  if (value > INT_MAX)
    return INT_MAX;
  if (value < INT_MIN)
    return INT_MIN;
  return static_cast<int> (value);
}

void parse_response (std::string_view text, NmbValidateHttpResponse *response)
{
  std::vector<std::string_view> lines = split_lines (text);

  // Status line: "<version> <status> <reason...>".
  std::string_view status_line = lines.front ();
  std::size_t blank = status_line.find (' ');
  if (blank != std::string_view::npos) {
    std::string_view rest = status_line.substr (blank + 1);
    response->status = leading_number (rest.substr (0, rest.find (' ')));
  }

  for (std::size_t i = 1; i + 1 < lines.size (); ++i) {
    if (!lines[i].empty ())
      continue;
    const std::string_view body = lines[i + 1];
    response->body = g_strndup (body.data (), body.size ());
    response->body_length = body.size ();
    break;
  }
}

} // namespace

extern "C" {

void nmb_validate_http_response_clear (NmbValidateHttpResponse *response)
{
  g_return_if_fail (response != nullptr);
  g_clear_pointer (&response->body, g_free);
  response->body_length = 0;
  response->status = 0;
}

} // extern "C"

gboolean nmb::validate::send_http_request (const NmbValidateHttpRequest *request, NmbValidateHttpResponse *response,
                                           GError **error)
{
  g_return_val_if_fail (request != nullptr && response != nullptr, FALSE);
  g_return_val_if_fail (request->method && request->host && request->path && request->content_type, FALSE);
  g_return_val_if_fail (error == nullptr || *error == nullptr, FALSE);
  nmb_validate_http_response_clear (response);

  if (const char *why = refusal (*request)) {
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, why);
    return FALSE;
  }

  const guint bound_ms = request->timeout_ms ? request->timeout_ms : NMB_VALIDATE_HTTP_DEFAULT_TIMEOUT_MS;
  const gint64 deadline = g_get_monotonic_time () + static_cast<gint64> (bound_ms) * 1000;
  const std::string text = request_text (*request);
  ObjectPtr<GSocketClient> client (g_socket_client_new ());
  // Whole seconds bound connecting and writing; reading keeps to the deadline below.
  g_socket_client_set_timeout (client.get (), (bound_ms + 999) / 1000);
  ObjectPtr<GSocketConnection> connection (
      g_socket_client_connect_to_host (client.get (), host_and_port (request->host, request->port).c_str (),
                                       static_cast<guint16> (request->port), nullptr, error));
  if (!connection)
    return FALSE;

  GOutputStream *out = g_io_stream_get_output_stream (G_IO_STREAM (connection.get ()));
  if (!g_output_stream_write_all (out, text.data (), text.size (), nullptr, nullptr, error))
    return FALSE;

  // One request per connection. The response ends where its length says, or when the server
  // closes: a server that keeps the connection open is not waited for past the length, and
  // nothing is waited for past the deadline.
  GSocket *socket = g_socket_connection_get_socket (connection.get ());
  GInputStream *in = g_io_stream_get_input_stream (G_IO_STREAM (connection.get ()));
  const bool head_request = g_ascii_strcasecmp (request->method, "HEAD") == 0;
  std::string received;
  char chunk[kReadChunk];
  while (!response_complete (received, head_request)) {
    const gint64 remaining = deadline - g_get_monotonic_time ();
    GError *waited = nullptr;
    if (remaining <= 0 || !g_socket_condition_timed_wait (socket, G_IO_IN, remaining, nullptr, &waited)) {
      if (remaining > 0 && !g_error_matches (waited, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        g_propagate_error (error, waited);
        return FALSE;
      }
      g_clear_error (&waited);
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "No complete response within %u ms", bound_ms);
      return FALSE;
    }
    gssize n = g_input_stream_read (in, chunk, sizeof chunk, nullptr, error);
    if (n < 0)
      return FALSE;
    if (n == 0)
      break;
    received.append (chunk, static_cast<std::size_t> (n));
  }
  g_io_stream_close (G_IO_STREAM (connection.get ()), nullptr, nullptr);

  // The response is text: a NUL byte ends it as it would any C string.
  parse_response (std::string_view (received.c_str ()), response);
  if (response->status < 200 || response->status > 299) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "HTTP request failed with status %d: %s", response->status,
                 response->body ? response->body : "No error message");
    return FALSE;
  }
  return TRUE;
}

extern "C" {

gboolean run_http_request (const NmbStructure *structure, GError **error)
{
  g_return_val_if_fail (structure != nullptr, FALSE);
  g_return_val_if_fail (error == nullptr || *error == nullptr, FALSE);

  const gchar *uri_text = nmb_structure_get_string (structure, "uri");
  if (!uri_text) {
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Missing 'uri' parameter");
    return FALSE;
  }
  const gchar *method = nmb_structure_get_string (structure, "method");
  if (!method) {
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Missing 'method' parameter");
    return FALSE;
  }

  UriPtr uri (g_uri_parse (uri_text, G_URI_FLAGS_NONE, error));
  if (!uri)
    return FALSE;
  const gchar *host = g_uri_get_host (uri.get ());
  if (!host || !*host) {
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Invalid URI: missing host");
    return FALSE;
  }
  if (g_uri_get_port (uri.get ()) == -1) {
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Invalid URI: missing port");
    return FALSE;
  }
  // The parser decodes the path; the request line needs it as written, or a decoded blank or
  // line break would break the request apart.
  UriPtr encoded (g_uri_parse (uri_text, G_URI_FLAGS_ENCODED_PATH, nullptr));
  const gchar *path = encoded ? g_uri_get_path (encoded.get ()) : nullptr;
  if (!path || !*path) {
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Invalid URI: missing path");
    return FALSE;
  }

  const gchar *content_type = "application/json";
  if (nmb_structure_has_field (structure, "headers")) {
    content_type = nmb_structure_get_string (structure, "headers");
    if (!content_type) {
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "The 'headers' parameter must be a string");
      return FALSE;
    }
  }

  GCharPtr host_copy (g_strdup (host));
  GCharPtr path_copy (g_strdup (path));
  const gchar *body = nmb_structure_get_string (structure, "body");
  NmbClockTime timeout = NMB_CLOCK_TIME_NONE;
  guint timeout_ms = 0;
  if (nmb_validate_utils_get_clocktime (const_cast<NmbStructure *> (structure), "timeout", &timeout) &&
      NMB_CLOCK_TIME_IS_VALID (timeout))
    timeout_ms = static_cast<guint> (MIN (MAX (timeout / G_GUINT64_CONSTANT (1000000), 1), G_MAXUINT));
  NmbValidateHttpRequest request{method,
                                 host_copy.get (),
                                 g_uri_get_port (uri.get ()),
                                 path_copy.get (),
                                 content_type,
                                 body,
                                 body ? std::strlen (body) : 0,
                                 timeout_ms};
  NmbValidateHttpResponse response{};
  gboolean ok = nmb::validate::send_http_request (&request, &response, error);

  const gchar *expected = nmb_structure_get_string (structure, "expected-response");
  if (expected && g_strcmp0 (expected, response.body) != 0) {
    // The first error met is the one reported.
    if (ok)
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Expected response '%s' but got '%s'", expected,
                   response.body ? response.body : "No error message");
    ok = FALSE;
  }
  nmb_validate_http_response_clear (&response);
  return ok;
}

} // extern "C"
