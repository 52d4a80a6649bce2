#pragma once

#include "args.h"
#include "client-handle.h"
#include "single-instance.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nmb::dots {

class DotWatcher;

// What every part of the viewer shares: the watched folder, the connected clients, the watcher
// and the command line. Created once at start-up and shared by the server's workers, the
// watcher's thread and the browser task.
class NmbDots {
public:
  // Builds the record without side effects beyond what is passed in; see create() for start-up.
  NmbDots (Args args, std::filesystem::path dot_path, std::unique_ptr<SingleInstance> instance);
  ~NmbDots ();
  NmbDots (const NmbDots &) = delete;
  NmbDots &operator= (const NmbDots &) = delete;

  // Start-up: creates the watched folder, takes the single-instance lock and starts the watcher.
  // Any failure ends the program (see process-exit.h).
  static std::shared_ptr<NmbDots> create (Args args);

  const Args &args () const { return args_; }
  const std::filesystem::path &nmbdot_path () const { return nmbdot_path_; }
  const std::string &id () const { return id_; }
  const std::string &http_address () const { return http_address_; }
  bool exit_on_socket_close () const { return exit_on_socket_close_; }
  bool single () const { return instance_ && instance_->single (); }

  std::string dot_name (const std::filesystem::path &path) const;

  // Queues every graph file of the folder for this client, oldest first.
  void send_dots (const ClientHandle &client) const;
  // Queues `text` to every client of one kind; the list is locked for the whole loop.
  void broadcast (const std::shared_ptr<const std::string> &text, bool snapshot_clients) const;
  void add_client (const ClientHandle &client, ClientType type);
  // Unregisters the client; with exit_on_socket_close, the last viewer leaving ends the process.
  void remove_client (const ClientHandle &client);
  std::vector<ClientHandle> viewer_clients () const;
  std::vector<ClientHandle> snapshot_clients () const;

  void set_watcher (std::unique_ptr<DotWatcher> watcher);
  // Stops the watcher's thread; part of an orderly shutdown.
  void stop_watcher ();

  // The record's fields in declared order.
  std::string debug_text () const;

private:
  std::filesystem::path nmbdot_path_;
  mutable std::mutex viewer_mutex_;
  std::vector<ClientHandle> viewer_clients_;
  mutable std::mutex snapshot_mutex_;
  std::vector<ClientHandle> snapshot_clients_;
  mutable std::mutex watcher_mutex_;
  std::unique_ptr<DotWatcher> dot_watcher_;
  Args args_;
  std::string id_;
  std::string http_address_;
  bool exit_on_socket_close_;
  std::unique_ptr<SingleInstance> instance_;
};

} // namespace nmb::dots
