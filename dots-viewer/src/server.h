#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nmb::dots {

class NmbDots;

// The HTTP server: one accepting thread hands each connection to the next of `workers` threads,
// each with its own I/O context; a connection then lives on its worker.
class Server {
public:
  Server (std::shared_ptr<NmbDots> state, unsigned workers);
  // Stops the threads if still running; handlers still queued are destroyed with the contexts.
  ~Server ();
  Server (const Server &) = delete;
  Server &operator= (const Server &) = delete;

  // Resolves `address` (host names too) and listens on the first endpoint that binds.
  // Returns the error text on failure.
  std::optional<std::string> bind (const std::string &address, std::uint16_t port);
  boost::asio::ip::tcp::endpoint local_endpoint () const;

  // Starts the threads. `on_failure` runs once, on the failing thread, if one of them fails.
  void start (std::function<void (const std::string &)> on_failure);
  // Stops every thread at once (open connections are dropped) and waits for them.
  void stop ();

private:
  void accept ();
  void run_context (boost::asio::io_context &context);

  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::shared_ptr<NmbDots> state_;
  // Declared first so they go last: a pending accept holds a socket of a worker's context.
  std::vector<std::unique_ptr<boost::asio::io_context>> worker_contexts_;
  std::vector<WorkGuard> work_;
  boost::asio::io_context accept_context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  std::vector<std::thread> threads_;
  std::size_t next_worker_ = 0;
  std::function<void (const std::string &)> on_failure_;
  std::atomic<bool> failed_{false};
};

} // namespace nmb::dots
