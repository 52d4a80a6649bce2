#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <optional>

namespace nmb::dots {

class NmbDots;

// One HTTP connection on a worker thread: serves the embedded page, or hands the connection to
// a WebSocket client on "/ws/" (viewers) and "/snapshot/" (snapshot clients).
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
  HttpSession (boost::asio::ip::tcp::socket socket, std::shared_ptr<NmbDots> state);
  void run ();
  boost::asio::any_io_executor executor () { return stream_.get_executor (); }

private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  void read ();
  void on_read (const boost::beast::error_code &ec);
  void upgrade (Request request);
  template <class Response>
  void send (std::shared_ptr<Response> response);
  void on_write (const boost::beast::error_code &ec, bool close);

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<NmbDots> state_;
  std::string peer_;
};

} // namespace nmb::dots
