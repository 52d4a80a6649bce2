#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>

namespace nmb::dots {

class NmbDots;

// One background thread with its own timers and I/O, used only to open the page in the browser
// a second after the server started, and to reap the opener when it ends.
class BrowserRuntime {
public:
  BrowserRuntime ();
  // Stops the thread and waits for it.
  ~BrowserRuntime ();
  BrowserRuntime (const BrowserRuntime &) = delete;
  BrowserRuntime &operator= (const BrowserRuntime &) = delete;

  // Every second, until a page was opened or opening failed: open_dot_file.
  void delayed_open (std::shared_ptr<NmbDots> state);

private:
  void schedule (std::shared_ptr<NmbDots> state);
  void reap (int pid);

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

} // namespace nmb::dots
