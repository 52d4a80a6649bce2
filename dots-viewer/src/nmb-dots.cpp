/*
 * Holds the state shared by the whole program: the watched folder, the lists of viewer and
 * snapshot clients, and the folder watcher. create() prepares the folder, takes the
 * single-instance lock and starts the watcher before it returns the state. Clients join through
 * add_client and leave through remove_client, and broadcast sends to one of the two lists. Each
 * list and the watcher pointer have a mutex of their own. If a graph file or --open was given, the
 * process exits once a removal leaves no viewers.
 */
#include "nmb-dots.h"

#include "cache-dir.h"
#include "change-feed.h"
#include "dot-files.h"
#include "dot-listing.h"
#include "dot-watcher.h"
#include "log.h"
#include "process-exit.h"

#include <algorithm>
#include <system_error>

namespace nmb::dots {
namespace {

void erase_client (std::vector<ClientHandle> &list, const ClientHandle &client)
{
  list.erase (std::remove (list.begin (), list.end (), client), list.end ());
}

std::string list_text (const std::vector<ClientHandle> &list)
{
  std::string out = "[";
  for (const auto &c : list) {
    if (out.size () > 1)
      out += ", ";
    out += c->debug_text ();
  }
  return out + "]";
}

// The span fields print the whole record, so they are only built when someone reads them.
bool tracing ()
{
  return logger ().should_log (spdlog::level::trace);
}

} // namespace

// The id, address and exit flag read args_, since the parameter `args` has been moved from by
// then. Members are initialised in declaration order, so args_ must be declared before them.
NmbDots::NmbDots (Args args, std::filesystem::path dot_path, std::unique_ptr<SingleInstance> instance)
    : nmbdot_path_ (std::move (dot_path)), args_ (std::move (args)),
      id_ ("nmbdots-" + args_.address + "-" + std::to_string (args_.port)),
      http_address_ ("http://" + args_.address + ":" + std::to_string (args_.port)),
      exit_on_socket_close_ (args_.dot_file.has_value () || args_.open), instance_ (std::move (instance))
{
}

NmbDots::~NmbDots ()
{
  // Ends the watcher while the client lists and mutexes still exist, since members are destroyed
  // only after this body.
  stop_watcher ();
}

std::shared_ptr<NmbDots> NmbDots::create (Args args)
{
  std::filesystem::path dot_path = args.dotdir ? *args.dotdir : default_dot_dir ();
  std::error_code ec;
  // A folder that already exists is not an error, so only a real failure sets `ec`.
  std::filesystem::create_directories (dot_path, ec);
  if (ec)
    fatal ("Failed to create dot directory", debug_form (dot_path) + ": " + ec.message ());

  const std::string id = "nmbdots-" + args.address + "-" + std::to_string (args.port);
  std::unique_ptr<SingleInstance> instance;
  try {
    instance = std::make_unique<SingleInstance> (id);
  } catch (const std::system_error &e) {
    fatal ("Failed to take the single-instance lock " + id, e.what ());
  }
  logger ().info ("Instance {} is single: {}", id, instance->single () ? "true" : "false");

  auto state = std::make_shared<NmbDots> (std::move (args), std::move (dot_path), std::move (instance));
  // Comes after make_shared because the watcher is started with the shared pointer to the finished
  // state.
  start_watcher (state);
  return state;
}

std::string NmbDots::dot_name (const std::filesystem::path &path) const
{
  // The qualified name selects the free function; unqualified, it would find this member instead.
  return nmb::dots::dot_name (nmbdot_path_, path);
}

void NmbDots::send_dots (const ClientHandle &client) const
{
  client->send_listing (DotListing::of_folder (nmbdot_path_, client->debug_text ()));
}

void NmbDots::broadcast (const std::shared_ptr<const std::string> &text, bool snapshot) const
{
  // The lock is held for the whole loop, so no client joins or leaves this list halfway through a
  // broadcast. All clients are given the same shared string.
  std::lock_guard lock (snapshot ? snapshot_mutex_ : viewer_mutex_);
  for (const auto &client : snapshot ? snapshot_clients_ : viewer_clients_)
    client->send_text (text);
}

void NmbDots::add_client (const ClientHandle &client, ClientType type)
{
  LogSpan span ("add_client", tracing () ? "self=" + debug_text () + " client=" + client->debug_text () +
                                               " client_type=" + to_string (type)
                                         : std::string ());
  {
    const bool snapshot = type == ClientType::Snapshot;
    std::lock_guard lock (snapshot ? snapshot_mutex_ : viewer_mutex_);
    logger ().info ("{} Client added: {}", to_string (type), client->debug_text ());
    (snapshot ? snapshot_clients_ : viewer_clients_).push_back (client);
  }
  // Viewers start with a full listing; snapshot clients get none here. It is sent after the lock
  // is released, so reading the folder does not hold up broadcasts. As the client is already on
  // the list, a change in the meantime still reaches it, possibly ahead of the listing.
  if (type == ClientType::Viewer)
    send_dots (client);
}

void NmbDots::remove_client (const ClientHandle &client)
{
  LogSpan span ("remove_client",
                tracing () ? "self=" + debug_text () + " addr=" + client->debug_text () : std::string ());
  logger ().info ("Client removed: {}", client->debug_text ());
  // The one place that holds both lists, always snapshot clients first.
  std::lock_guard snapshot_lock (snapshot_mutex_);
  // The client's type is not passed in, so both lists are searched; erasing from the one that
  // lacks it changes nothing.
  erase_client (snapshot_clients_, client);
  std::lock_guard viewer_lock (viewer_mutex_);
  erase_client (viewer_clients_, client);
  // Tested after every removal, so a departing snapshot client also ends the process when no
  // viewer is listed. The viewer lock is still held, so no viewer can be added between the test
  // and the exit.
  if (exit_on_socket_close_ && viewer_clients_.empty ()) {
    logger ().info ("No more clients, exiting");
    exit_now (0);
  }
}

std::vector<ClientHandle> NmbDots::viewer_clients () const
{
  // Returns a copy, so the caller can go through it without holding the lock; it may be out of
  // date by then.
  std::lock_guard lock (viewer_mutex_);
  return viewer_clients_;
}

std::vector<ClientHandle> NmbDots::snapshot_clients () const
{
  std::lock_guard lock (snapshot_mutex_);
  return snapshot_clients_;
}

void NmbDots::set_watcher (std::unique_ptr<DotWatcher> watcher)
{
  std::lock_guard lock (watcher_mutex_);
  dot_watcher_ = std::move (watcher);
}

void NmbDots::stop_watcher ()
{
  // Taking the pointer out leaves dot_watcher_ null, so a repeated call, as from the destructor,
  // finds nothing to stop.
  std::unique_ptr<DotWatcher> watcher;
  {
    std::lock_guard lock (watcher_mutex_);
    watcher = std::move (dot_watcher_);
  }
  // Destroyed outside the lock: joining the thread waits for a delivery in progress.
}

std::string NmbDots::debug_text () const
{
  std::string out = "NmbDots { nmbdot_path: " + debug_form (nmbdot_path_);
  out += ", viewer_clients: ";
  {
    // Tries each lock instead of waiting, so writing a log line never blocks behind a broadcast. A
    // list in use by another thread prints as "<locked>".
    std::unique_lock lock (viewer_mutex_, std::try_to_lock);
    out += lock.owns_lock () ? list_text (viewer_clients_) : "<locked>";
  }
  out += ", snapshot_clients: ";
  {
    std::unique_lock lock (snapshot_mutex_, std::try_to_lock);
    out += lock.owns_lock () ? list_text (snapshot_clients_) : "<locked>";
  }
  {
    std::unique_lock lock (watcher_mutex_, std::try_to_lock);
    out += ", dot_watcher: ";
    out += !lock.owns_lock () ? "<locked>" : dot_watcher_ ? "running" : "none";
  }
  out += ", args: " + nmb::dots::debug_text (args_);
  out += ", id: " + debug_form (id_) + ", http_address: " + debug_form (http_address_);
  out += ", exit_on_socket_close: ";
  out += exit_on_socket_close_ ? "true" : "false";
  return out + " }";
}

} // namespace nmb::dots
