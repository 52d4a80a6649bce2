/*
 * Runs one TCP connection as a chain of asynchronous steps: read a request, answer it, and read
 * again once the answer is written, so requests are handled one at a time. The handler of each
 * pending operation owns a reference to the session, which therefore lives until a step ends
 * without starting another. A GET for either WebSocket path leaves the chain, because the stream
 * is moved into a WsClient together with the parsed request. Other requests get an embedded file,
 * a 404 or a 405.
 */
#include "http-session.h"

#include "embedded-files.h"
#include "host-check.h"
#include "log.h"
#include "nmb-dots.h"
#include "origin-check.h"
#include "ws-client.h"

#include <boost/beast/websocket.hpp>

#include <chrono>
#include <ctime>

namespace nmb::dots {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// An idle keep-alive connection is closed after this long.
constexpr auto kIdleTimeout = std::chrono::seconds (60);
// Requests to this server carry no body worth more than this.
constexpr std::size_t kBodyLimit = 64 * 1024;

// Formats Unix seconds as an HTTP date, so 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". gmtime_r fills
// a local struct, because gmtime would share one static buffer between the worker threads.
std::string http_date (std::int64_t seconds)
{
  const std::time_t t = static_cast<std::time_t> (seconds);
  std::tm tm{};
  gmtime_r (&t, &tm);
  char buf[64];
  std::strftime (buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Cuts off query and fragment: "/ws/?x=1" gives "/ws/". When neither is present, `end` is npos and
// substr keeps the whole target. The result is a view into the caller's text.
std::string_view request_path (std::string_view target)
{
  const std::size_t end = target.find_first_of ("?#");
  return target.substr (0, end);
}

// The returned view points into `request`, so it must be used before the request is moved or
// destroyed.
std::optional<std::string_view> header (const http::request<http::string_body> &request, http::field field)
{
  const auto it = request.find (field);
  if (it == request.end ())
    return std::nullopt;
  return std::string_view (it->value ().data (), it->value ().size ());
}

} // namespace

HttpSession::HttpSession (asio::ip::tcp::socket socket, std::shared_ptr<NmbDots> state)
    : stream_ (std::move (socket)), state_ (std::move (state))
{
  // With an error code, a peer that has already disconnected yields "?" as its name instead of an
  // exception.
  beast::error_code ec;
  const auto endpoint = stream_.socket ().remote_endpoint (ec);
  peer_ = ec ? std::string ("?") : endpoint.address ().to_string () + ":" + std::to_string (endpoint.port ());
}

void HttpSession::run ()
{
  read ();
}

void HttpSession::read ()
{
  // A Beast parser handles a single message, so each request gets a new one. buffer_ is kept,
  // since it may already hold the first bytes of the next request.
  parser_.emplace ();
  parser_->body_limit (kBodyLimit);
  stream_.expires_after (kIdleTimeout);
  // shared_from_this needs the session to be owned by a shared_ptr before run() is called.
  http::async_read (stream_, buffer_, *parser_,
                    [self = shared_from_this ()] (const beast::error_code &ec, std::size_t) { self->on_read (ec); });
}

void HttpSession::on_read (const beast::error_code &ec)
{
  // A closed connection, the idle timeout and a body over the limit all end up here. Nothing new
  // is started, so the session goes away with this handler.
  if (ec) {
    beast::error_code ignored;
    stream_.socket ().shutdown (asio::ip::tcp::socket::shutdown_send, ignored);
    return;
  }
  Request request = parser_->release ();
  // `path` is a view into `request` and must not be read after the request is moved into
  // upgrade().
  const std::string_view path = request_path (std::string_view (request.target ().data (), request.target ().size ()));

  // The match is exact, so "/ws" without its final slash goes on to the file lookup.
  if (request.method () == http::verb::get && (path == "/ws/" || path == "/snapshot/")) {
    upgrade (std::move (request));
    return;
  }

  const bool head = request.method () == http::verb::head;
  const EmbeddedFile *file = nullptr;
  if (request.method () == http::verb::get || head)
    file = find_embedded_file (path);
  if (file == nullptr) {
    const bool known_method = request.method () == http::verb::get || head;
    auto response = std::make_shared<http::response<http::string_body>> (
        known_method ? http::status::not_found : http::status::method_not_allowed, request.version ());
    response->set (http::field::content_type, "text/plain");
    if (!known_method)
      response->set (http::field::allow, "GET, HEAD");
    response->body () = known_method ? "Not Found\n" : "Method Not Allowed\n";
    response->keep_alive (request.keep_alive ());
    response->prepare_payload ();
    send (response);
    return;
  }
  auto response = std::make_shared<http::response<http::span_body<const char>>> (http::status::ok, request.version ());
  response->set (http::field::content_type, std::string (file->mime));
  response->set (http::field::last_modified, http_date (embedded_files_build_time ()));
  response->set (http::field::cache_control, "no-cache");
  response->keep_alive (request.keep_alive ());
  // A HEAD answer has an empty body but still announces the size of the full file, which is why
  // the length is set by hand rather than derived from the body. For GET the span refers to the
  // embedded bytes without copying them.
  if (!head)
    response->body () = http::span_body<const char>::value_type (file->data.data (), file->data.size ());
  response->content_length (file->data.size ());
  send (response);
}

void HttpSession::upgrade (Request request)
{
  const auto origin = header (request, http::field::origin);
  const auto host = header (request, http::field::host);
  // Only pages send an Origin, and only pages can be turned against the server by a name that
  // resolves here; programs without one are let in under any Host.
  if (websocket::is_upgrade (request) && origin) {
    // Set by the first check that fails, with the host tested before the origin. Still null after
    // both means the upgrade goes ahead.
    const char *refusal = nullptr;
    if (!host_allowed (host, state_->args ().address)) {
      logger ().warn ("Refused a WebSocket connection from {} for host {}", peer_,
                      debug_form (log_excerpt (host.value_or (""))));
      refusal = "WebSocket connections are only accepted under an IP address, localhost or the served address\n";
    } else if (!origin_allowed (origin, host)) {
      logger ().warn ("Refused a WebSocket connection from {} for origin {}", peer_,
                      debug_form (log_excerpt (*origin)));
      refusal = "Cross-origin WebSocket connections are not allowed\n";
    }
    if (refusal != nullptr) {
      auto response = std::make_shared<http::response<http::string_body>> (http::status::forbidden, request.version ());
      response->set (http::field::content_type, "text/plain");
      response->body () = refusal;
      // Makes need_eof() true in send(), so the connection is shut down after the refusal instead
      // of waiting for another request.
      response->keep_alive (false);
      response->prepare_payload ();
      send (response);
      return;
    }
  }
  // on_read calls this for two paths only, so whatever is not "/ws/" is "/snapshot/".
  const ClientType type =
      request_path (std::string_view (request.target ().data (), request.target ().size ())) == "/ws/"
          ? ClientType::Viewer
          : ClientType::Snapshot;
  // From here on the WebSocket stream owns the connection and its timeouts.
  stream_.expires_never ();
  std::make_shared<WsClient> (std::move (stream_), state_, type, peer_)->start (std::move (request));
}

template <class Response>
void HttpSession::send (std::shared_ptr<Response> response)
{
  // The handler captures `response` because async_write only refers to the message, which must
  // outlive the write. Whether to close is decided here and carried along to on_write.
  const bool close = response->need_eof ();
  http::async_write (stream_, *response,
                     [self = shared_from_this (), response, close] (const beast::error_code &ec, std::size_t) {
                       self->on_write (ec, close);
                     });
}

// Closes the loop: a write that succeeds on a kept-alive connection leads to the next read, while
// an error or a requested close starts nothing more and lets the session end.
void HttpSession::on_write (const beast::error_code &ec, bool close)
{
  if (ec)
    return;
  if (close) {
    beast::error_code ignored;
    stream_.socket ().shutdown (asio::ip::tcp::socket::shutdown_send, ignored);
    return;
  }
  read ();
}

} // namespace nmb::dots
