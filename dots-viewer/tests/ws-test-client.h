#pragma once
// A WebSocket client for tests: connects to the viewer on 127.0.0.1 and reads with deadlines.

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>
#include <string>

namespace viewer_test {

class WsTestClient {
public:
  // Connects to "ws://127.0.0.1:port{path}"; `origin` adds that Origin header.
  WsTestClient (unsigned short port, const std::string &path, std::optional<std::string> origin = std::nullopt);

  // The next text message, or nullopt when none came within `seconds` or the connection ended.
  std::optional<std::string> read_text (double seconds = 10.0);
  void send_text (const std::string &text);
  // As send_text, for a server that may close the connection half-way: false when it did.
  bool try_send_text (const std::string &text);
  void send_binary (const std::string &data);
  // Sends a ping and waits for the pong; true when it came.
  bool ping_pong (double seconds = 10.0);
  // Reads until the server ends the connection; true when it did within `seconds`.
  bool wait_closed (double seconds = 10.0);
  void close ();

private:
  bool run (double seconds, const bool &done);

  boost::asio::io_context context_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  bool broken_ = false;
};

// Performs a raw upgrade request and returns the HTTP status of the answer.
int upgrade_status (unsigned short port, const std::string &path, const std::optional<std::string> &origin,
                    const std::string &host);

} // namespace viewer_test
