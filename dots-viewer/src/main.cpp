// nmb-dots-viewer: watches a folder of pipeline graphs and shows them live in the browser.
#include "args.h"
#include "browser-runtime.h"
#include "file-handover.h"
#include "log.h"
#include "nmb-dots.h"
#include "process-exit.h"
#include "server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

namespace {

using namespace nmb::dots;

// Exit status of a failed run_server.
constexpr int kRunFailedStatus = 1;

int fail (const std::string &context, const std::string &cause)
{
  logger ().flush ();
  std::fprintf (stderr, "Error: %s: %s\n", context.c_str (), cause.c_str ());
  return kRunFailedStatus;
}

int run_server (const std::shared_ptr<NmbDots> &state)
{
  const auto handed_over = open_in_running_instance (*state);
  if (const auto *error = std::get_if<std::string> (&handed_over))
    return fail ("Failed to open the dot file", *error);
  if (std::get<Opened> (handed_over).opened)
    return 0;

  const Args &args = state->args ();
  logger ().info ("Starting server on http://{}:{}", args.address, args.port);

  std::optional<BrowserRuntime> browser_runtime;
  if (args.dot_file || args.open) {
    browser_runtime.emplace ();
    browser_runtime->delayed_open (state);
  }

  // The interrupt is caught from before the port is open, so that a client that sees the port can
  // also rely on an interrupt ending the server cleanly.
  boost::asio::io_context control;
  std::optional<std::string> failure;
  boost::asio::signal_set interrupt (control, SIGINT);
  interrupt.async_wait ([&control] (const boost::system::error_code &ec, int) {
    if (!ec)
      control.stop ();
  });

  Server server (state, std::max (1u, std::thread::hardware_concurrency ()));
  if (auto error = server.bind (args.address, args.port))
    return fail ("Couldn't bind adresss", *error);

  server.start ([&control, &failure] (const std::string &what) {
    boost::asio::post (control, [&control, &failure, what] {
      failure = what;
      control.stop ();
    });
  });
  control.run ();

  // Every thread that could reach a connection stops before any of them is torn down.
  server.stop ();
  state->stop_watcher ();
  browser_runtime.reset ();
  if (failure)
    return fail ("Couldn't run server", *failure);
  return 0;
}

} // namespace

int main (int argc, char **argv)
{
  const auto parsed = parse_args (std::vector<std::string> (argv, argv + argc));
  if (const auto *exit = std::get_if<ArgsExit> (&parsed)) {
    std::fputs (exit->text.c_str (), exit->to_stderr ? stderr : stdout);
    return exit->status;
  }
  const Args &args = std::get<Args> (parsed);
  init_logging (args.verbose);
  logger ().debug ("{}", debug_text (args));

  const auto state = NmbDots::create (args);
  const int status = run_server (state);
  if (status != 0) {
    // The watcher may be mid-delivery; leave without tearing anything down under it.
    exit_now (status);
  }
  state->stop_watcher ();
  return status;
}
