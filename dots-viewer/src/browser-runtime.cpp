/*
 * Retries opening a page from a background thread until it works or reports an error, then
 * collects the opener's exit. A request is posted to that thread, waits one second on a timer and
 * tries; a page not yet opened starts another timer with the same state. After success the child
 * process is watched through the same event loop.
 */
#include "browser-runtime.h"

#include "file-handover.h"
#include "log.h"
#include "nmb-dots.h"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace nmb::dots {

namespace asio = boost::asio;

// The work guard keeps run() from returning while nothing is queued. The thread is declared last,
// so it starts after the context and the guard exist.
BrowserRuntime::BrowserRuntime () : work_ (asio::make_work_guard (context_)), thread_ ([this] { context_.run (); }) {}

BrowserRuntime::~BrowserRuntime ()
{
  work_.reset ();
  // Makes run() return even with a timer or process wait pending; without it the join could last
  // as long as the browser.
  context_.stop ();
  thread_.join ();
}

void BrowserRuntime::delayed_open (std::shared_ptr<NmbDots> state)
{
  asio::post (context_, [this, state = std::move (state)] () mutable { schedule (std::move (state)); });
}

void BrowserRuntime::schedule (std::shared_ptr<NmbDots> state)
{
  // The handler holds the timer too, since destroying it would cancel the wait.
  auto timer = std::make_shared<asio::steady_timer> (context_, std::chrono::seconds (1));
  timer->async_wait ([this, timer, state = std::move (state)] (const boost::system::error_code &ec) mutable {
    if (ec)
      return;
    auto result = open_dot_file (*state);
    if (const auto *error = std::get_if<std::string> (&result)) {
      logger ().error ("Error opening dot file: {}", *error);
      return;
    }
    const Opened &opened = std::get<Opened> (result);
    if (!opened.opened) {
      schedule (std::move (state));
      return;
    }
    reap (opened.browser);
  });
}

void BrowserRuntime::reap (int pid)
{
  // The opener may run as long as the browser does; waiting for it here would block the thread,
  // so its end is awaited through a process descriptor.
  const int pidfd = static_cast<int> (::syscall (SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int status = 0;
    ::waitpid (pid, &status, WNOHANG);
    return;
  }
  // Owns pidfd and closes it once the handler, its last holder, is gone. It turns readable when
  // the process ends, so waitpid can then collect the child without blocking.
  auto descriptor = std::make_shared<asio::posix::stream_descriptor> (context_, pidfd);
  descriptor->async_wait (asio::posix::stream_descriptor::wait_read,
                          [descriptor, pid] (const boost::system::error_code &) {
                            int status = 0;
                            ::waitpid (pid, &status, WNOHANG);
                          });
}

} // namespace nmb::dots
