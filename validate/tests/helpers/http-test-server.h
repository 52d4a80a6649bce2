// A one-connection HTTP server on the loopback interface for the HTTP client tests: it records
// the request it receives, answers with a given text and closes the connection, or keeps it open
// until the client closes it, as a keep-alive server does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace test {

class HttpTestServer {
public:
  // One part of the answer, written after waiting @delay_ms after the previous part.
  struct Part {
    std::string text;
    int delay_ms = 0;
  };

  enum class Close { kAfterAnswer, kByClient };

  // Listens on @address ("127.0.0.1" or "::1") at a free port; port() is 0 when that failed.
  explicit HttpTestServer (std::vector<Part> answer, const char *address = "127.0.0.1",
                           Close closing = Close::kAfterAnswer)
      : answer_ (std::move (answer)), close_ (closing)
  {
    const bool v6 = std::string (address).find (':') != std::string::npos;
    listener_ = socket (v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0)
      return;
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
      auto *a = reinterpret_cast<sockaddr_in6 *> (&storage);
      a->sin6_family = AF_INET6;
      inet_pton (AF_INET6, address, &a->sin6_addr);
      length = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in *> (&storage);
      a->sin_family = AF_INET;
      inet_pton (AF_INET, address, &a->sin_addr);
      length = sizeof *a;
    }
    if (bind (listener_, reinterpret_cast<sockaddr *> (&storage), length) != 0 || listen (listener_, 1) != 0) {
      close (listener_);
      listener_ = -1;
      return;
    }
    getsockname (listener_, reinterpret_cast<sockaddr *> (&storage), &length);
    port_ = ntohs (v6 ? reinterpret_cast<sockaddr_in6 *> (&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in *> (&storage)->sin_port);
    thread_ = std::thread ([this] { serve (); });
  }

  ~HttpTestServer ()
  {
    if (thread_.joinable ())
      thread_.join ();
    if (listener_ >= 0)
      close (listener_);
  }

  int port () const { return port_; }

  // What the client sent; waits for the connection to be served.
  const std::string &request ()
  {
    if (thread_.joinable ())
      thread_.join ();
    return request_;
  }

private:
  // Waits (bounded) for a readable descriptor.
  static bool readable (int fd)
  {
    pollfd p{fd, POLLIN, 0};
    return poll (&p, 1, 10000) == 1;
  }

  // The request ends after its header block, plus Content-Length bytes and the CR LF that
  // follows a body.
  bool request_complete () const
  {
    std::size_t end = request_.find ("\r\n\r\n");
    if (end == std::string::npos)
      return false;
    std::size_t length_at = request_.find ("Content-Length: ");
    if (length_at == std::string::npos || length_at > end)
      return true;
    std::size_t body_length = std::strtoul (request_.c_str () + length_at + 16, nullptr, 10);
    return request_.size () >= end + 4 + body_length + 2;
  }

  void serve ()
  {
    if (!readable (listener_))
      return;
    int fd = accept (listener_, nullptr, nullptr);
    if (fd < 0)
      return;
    char buffer[4096];
    while (!request_complete () && readable (fd)) {
      ssize_t n = read (fd, buffer, sizeof buffer);
      if (n <= 0)
        break;
      request_.append (buffer, static_cast<std::size_t> (n));
    }
    for (const Part &part : answer_) {
      if (part.delay_ms)
        std::this_thread::sleep_for (std::chrono::milliseconds (part.delay_ms));
      for (std::size_t sent = 0; sent < part.text.size ();) {
        ssize_t n = send (fd, part.text.data () + sent, part.text.size () - sent, MSG_NOSIGNAL);
        if (n <= 0)
          break;
        sent += static_cast<std::size_t> (n);
      }
    }
    if (close_ == Close::kByClient) {
      // Until the client hangs up (bounded by the wait of readable()).
      while (readable (fd) && read (fd, buffer, sizeof buffer) > 0) {
      }
    }
    close (fd);
  }

  std::vector<Part> answer_;
  Close close_;
  int listener_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

} // namespace test
