#pragma once

#include "client-handle.h"
#include "dot-listing.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

namespace nmb::dots {

class NmbDots;

// A slow or stalled client is dropped when a text arrives while this much already waits in its
// mailbox, so it can neither hold up the others (sends never wait) nor make the server's memory
// grow without bound. The text being written does not count, and an empty mailbox takes any one
// text: a single graph larger than the limit still reaches every page.
inline constexpr std::size_t kMailboxMaxBytes = 32u << 20;
inline constexpr std::size_t kMailboxMaxTexts = 4096;

// Clients only ever send small JSON objects; anything larger closes the connection (status 1009)
// before it is buffered.
inline constexpr std::size_t kIncomingMessageMaxBytes = 64u << 10;

// One WebSocket connection, viewer or snapshot client: an actor on the worker thread that
// accepted it. Everything it does runs on that thread; other threads reach it only through its
// mailbox handle.
class WsClient : public std::enable_shared_from_this<WsClient> {
public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  WsClient (boost::beast::tcp_stream stream, std::shared_ptr<NmbDots> state, ClientType type, std::string peer);

  // Completes the handshake for `request`; on success the client registers and runs.
  void start (Request request);

  // Mailbox side, on the connection's thread.
  void deliver (std::shared_ptr<const std::string> text);
  void deliver_listing (std::unique_ptr<DotListing> listing);

private:
  void on_accept (const boost::system::error_code &ec);
  void read ();
  void on_read (const boost::system::error_code &ec);
  void handle_text (const std::string &text);
  void pump ();
  void on_write (const boost::system::error_code &ec);
  void drop (const char *reason);
  void stop ();

  Stream ws_;
  Request request_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<NmbDots> state_;
  ClientType type_;
  std::string peer_;
  ClientHandle handle_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  // The text being written; kept apart so dropping the queue never frees it under the write.
  std::shared_ptr<const std::string> in_flight_;
  // Bytes of the texts in queue_, the one in flight excluded.
  std::size_t queued_bytes_ = 0;
  std::unique_ptr<DotListing> listing_;
  bool writing_ = false;
  bool closing_ = false;
  bool stopped_ = false;
};

} // namespace nmb::dots
