/*
 * Accepts TCP connections on one I/O context and deals them out to worker contexts in turn, each
 * run by a single thread. The order of use is bind, then start, then stop. Each accept completion
 * queues the next accept, directly or after a short timer when accepting failed, until the
 * operation is aborted or the context is stopped.
 */
#include "server.h"

#include "http-session.h"
#include "log.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <exception>

namespace nmb::dots {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Server::Server (std::shared_ptr<NmbDots> state, unsigned workers)
    : state_ (std::move (state)), acceptor_ (accept_context_), retry_timer_ (accept_context_)
{
  // accept() indexes worker_contexts_ and takes a modulo of its size, so there must be at least
  // one.
  if (workers == 0)
    workers = 1;
  for (unsigned i = 0; i < workers; ++i) {
    worker_contexts_.push_back (std::make_unique<asio::io_context> (1));
    // The guard keeps run() from returning while a worker has no connections; the accepting
    // context needs none, as a pending accept or retry timer keeps it busy.
    work_.push_back (asio::make_work_guard (*worker_contexts_.back ()));
  }
}

Server::~Server ()
{
  stop ();
}

std::optional<std::string> Server::bind (const std::string &address, std::uint16_t port)
{
  boost::system::error_code ec;
  tcp::resolver resolver (accept_context_);
  const auto endpoints =
      resolver.resolve (address, std::to_string (port), tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec)
    return ec.message ();
  // Returned as it is when the resolver yields no endpoints.
  std::string last_error = "no address to bind";
  for (const auto &entry : endpoints) {
    // Each endpoint gets a fresh acceptor, and a failed step skips the later ones so that ec keeps
    // the first error. acceptor_ is replaced only by one that is already listening.
    tcp::acceptor acceptor (accept_context_);
    acceptor.open (entry.endpoint ().protocol (), ec);
    if (!ec)
      acceptor.set_option (tcp::acceptor::reuse_address (true), ec);
    if (!ec)
      acceptor.bind (entry.endpoint (), ec);
    if (!ec)
      acceptor.listen (asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = ec.message ();
      continue;
    }
    acceptor_ = std::move (acceptor);
    return std::nullopt;
  }
  return last_error;
}

tcp::endpoint Server::local_endpoint () const
{
  return acceptor_.local_endpoint ();
}

void Server::start (std::function<void (const std::string &)> on_failure)
{
  on_failure_ = std::move (on_failure);
  // Queued before the threads start, since the accepting context would otherwise have no work and
  // its run() would return at once.
  accept ();
  for (auto &context : worker_contexts_) {
    threads_.emplace_back ([this, c = context.get ()] { run_context (*c); });
  }
  threads_.emplace_back ([this] { run_context (accept_context_); });
}

void Server::run_context (asio::io_context &context)
{
  try {
    context.run ();
  } catch (const std::exception &e) {
    // The exchange lets only the first failing thread report, even if several fail together.
    if (!failed_.exchange (true) && on_failure_)
      on_failure_ (e.what ());
  }
}

void Server::stop ()
{
  // Every context is told to stop before any thread is joined. Call this from outside those
  // threads, as a thread cannot join itself; a repeated call finds threads_ empty.
  accept_context_.stop ();
  for (auto &context : worker_contexts_)
    context->stop ();
  for (auto &thread : threads_)
    thread.join ();
  threads_.clear ();
}

void Server::accept ()
{
  // Round robin: three workers are used as 0, 1, 2, 0. After start() only the accepting thread
  // touches next_worker_, so it needs no lock.
  asio::io_context &worker = *worker_contexts_[next_worker_];
  next_worker_ = (next_worker_ + 1) % worker_contexts_.size ();
  acceptor_.async_accept (worker, [this] (const boost::system::error_code &ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted)
      return;
    if (ec) {
      // Out of descriptors and the like: wait a moment rather than spin on the error.
      logger ().error ("Accepting a connection failed: {}", ec.message ());
      retry_timer_.expires_after (std::chrono::milliseconds (100));
      retry_timer_.async_wait ([this] (const boost::system::error_code &wait_ec) {
        if (!wait_ec)
          accept ();
      });
      return;
    }
    auto session = std::make_shared<HttpSession> (std::move (socket), state_);
    // The session belongs to its worker from the start.
    asio::post (session->executor (), [session] { session->run (); });
    accept ();
  });
}

} // namespace nmb::dots
