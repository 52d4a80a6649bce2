#include "ws-test-client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <stdexcept>

namespace viewer_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

WsTestClient::WsTestClient (unsigned short port, const std::string &path, std::optional<std::string> origin)
    : ws_ (context_)
{
  beast::get_lowest_layer (ws_).expires_after (std::chrono::seconds (10));
  beast::get_lowest_layer (ws_).connect (tcp::endpoint (asio::ip::make_address ("127.0.0.1"), port));
  beast::get_lowest_layer (ws_).expires_never ();
  ws_.set_option (websocket::stream_base::decorator ([origin] (websocket::request_type &req) {
    if (origin)
      req.set (http::field::origin, *origin);
  }));
  ws_.read_message_max (0);
  ws_.handshake ("127.0.0.1:" + std::to_string (port), path);
}

bool WsTestClient::run (double seconds, const bool &done)
{
  context_.restart ();
  context_.run_for (std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::duration<double> (seconds)));
  if (done)
    return true;
  // Timed out: abandon the operation. The stream cannot be used for reading after this.
  beast::get_lowest_layer (ws_).cancel ();
  context_.restart ();
  context_.run ();
  broken_ = true;
  return false;
}

std::optional<std::string> WsTestClient::read_text (double seconds)
{
  if (broken_)
    return std::nullopt;
  while (true) {
    bool done = false;
    beast::error_code result;
    buffer_.clear ();
    ws_.async_read (buffer_, [&] (const beast::error_code &ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (!run (seconds, done))
      return std::nullopt;
    if (result) {
      broken_ = true;
      return std::nullopt;
    }
    if (ws_.got_text ())
      return beast::buffers_to_string (buffer_.data ());
  }
}

void WsTestClient::send_text (const std::string &text)
{
  ws_.text (true);
  ws_.write (asio::buffer (text));
}

bool WsTestClient::try_send_text (const std::string &text)
{
  ws_.text (true);
  beast::error_code ec;
  ws_.write (asio::buffer (text), ec);
  return !ec;
}

void WsTestClient::send_binary (const std::string &data)
{
  ws_.binary (true);
  ws_.write (asio::buffer (data));
}

bool WsTestClient::ping_pong (double seconds)
{
  bool pong = false;
  ws_.control_callback ([&] (websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong)
      pong = true;
  });
  ws_.ping ({});
  // The pong is seen while a read is pending; a text that arrives meanwhile ends the read too.
  bool done = false;
  ws_.async_read (buffer_, [&] (const beast::error_code &, std::size_t) { done = true; });
  const auto deadline = std::chrono::steady_clock::now () + std::chrono::duration<double> (seconds);
  context_.restart ();
  while (!pong && !done && std::chrono::steady_clock::now () < deadline) {
    context_.run_for (std::chrono::milliseconds (10));
  }
  ws_.control_callback ();
  if (!done) {
    beast::get_lowest_layer (ws_).cancel ();
    context_.restart ();
    context_.run ();
    broken_ = true;
  }
  return pong;
}

bool WsTestClient::wait_closed (double seconds)
{
  const auto deadline = std::chrono::steady_clock::now () + std::chrono::duration<double> (seconds);
  while (!broken_ && std::chrono::steady_clock::now () < deadline) {
    bool done = false;
    beast::error_code result;
    buffer_.clear ();
    ws_.async_read (buffer_, [&] (const beast::error_code &ec, std::size_t) {
      result = ec;
      done = true;
    });
    const double left = std::chrono::duration<double> (deadline - std::chrono::steady_clock::now ()).count ();
    if (!run (left > 0 ? left : 0.001, done))
      return false;
    if (result) {
      broken_ = true;
      return true;
    }
  }
  return false;
}

void WsTestClient::close ()
{
  beast::error_code ec;
  ws_.close (websocket::close_code::normal, ec);
}

int upgrade_status (unsigned short port, const std::string &path, const std::optional<std::string> &origin,
                    const std::string &host)
{
  asio::io_context context;
  beast::tcp_stream stream (context);
  stream.expires_after (std::chrono::seconds (10));
  stream.connect (tcp::endpoint (asio::ip::make_address ("127.0.0.1"), port));
  http::request<http::empty_body> req (http::verb::get, path, 11);
  req.set (http::field::host, host);
  req.set (http::field::upgrade, "websocket");
  req.set (http::field::connection, "Upgrade");
  req.set (http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set (http::field::sec_websocket_version, "13");
  if (origin)
    req.set (http::field::origin, *origin);
  http::write (stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip (true);
  http::read_header (stream, buffer, parser);
  return static_cast<int> (parser.get ().result_int ());
}

} // namespace viewer_test
