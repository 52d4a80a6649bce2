#include "change-feed.h"

#include "dot-files.h"
#include "log.h"
#include "nmb-dots.h"
#include "process-exit.h"
#include "protocol.h"

#include <algorithm>
#include <system_error>

namespace nmb::dots {
namespace {

std::string paths_text (const std::vector<std::filesystem::path> &paths)
{
  std::string out = "[";
  for (const auto &p : paths) {
    if (out.size () > 1)
      out += ", ";
    out += debug_form (p);
  }
  return out + "]";
}

// `how` names the way the files arrived, for the log.
void announce_arrived (const NmbDots &state, const std::vector<std::filesystem::path> &paths, const char *how)
{
  for (const auto &path : paths) {
    logger ().debug ("{}: {}", how, debug_form (path));
    if (!is_dot_file (path))
      continue;
    const std::string name = state.dot_name (path);
    logger ().debug ("Sending {}", name);
    std::string error;
    auto content = read_utf8_file (path, error);
    if (!content) {
      logger ().error ("Could not read file {}: {}", debug_form (path), error);
      continue;
    }
    // One text shared by every viewer's mailbox.
    state.broadcast (std::make_shared<const std::string> (new_dot_message (name, *content, file_creation_time (path))),
                     false);
  }
}

void announce_removed (const NmbDots &state, const std::vector<std::filesystem::path> &paths)
{
  logger ().debug ("File removed: {}", paths_text (paths));
  for (const auto &path : paths) {
    logger ().debug ("File removed: {}", debug_form (path));
    if (!is_dot_file (path))
      continue;
    const auto text =
        std::make_shared<const std::string> (dot_removed_message (state.dot_name (path), file_creation_time (path)));
    for (const auto &client : state.viewer_clients ()) {
      logger ().debug ("Sending {} to client: {}", *text, client->debug_text ());
      client->send_text (text);
    }
  }
}

} // namespace

void start_watcher (const std::shared_ptr<NmbDots> &state)
{
  std::unique_ptr<DotWatcher> watcher;
  // The callback holds the record weakly: the record owns the watcher, and a strong reference
  // would keep both alive for ever.
  std::weak_ptr<NmbDots> weak = state;
  try {
    watcher = std::make_unique<DotWatcher> ([weak] (const WatchDelivery &delivery) {
      if (auto strong = weak.lock ())
        handle_watch_event (*strong, delivery);
    });
  } catch (const std::system_error &e) {
    fatal ("Could not create dot_watcher", e.what ());
  }
  logger ().info ("Watching dot files in {}", debug_form (state->nmbdot_path ()));
  try {
    watcher->watch_recursive (state->nmbdot_path ());
  } catch (const std::system_error &e) {
    fatal ("Could not watch " + debug_form (state->nmbdot_path ()), e.what ());
  }
  state->set_watcher (std::move (watcher));
}

void handle_watch_event (const NmbDots &state, const WatchDelivery &delivery)
{
  if (const auto *error = std::get_if<WatchError> (&delivery)) {
    logger ().error ("watch error: {}", error->message);
    return;
  }
  const auto &event = std::get<WatchEvent> (delivery);
  if (std::none_of (event.paths.begin (), event.paths.end (), [] (const auto &p) { return is_dot_file (p); }))
    return;
  switch (event.kind) {
    case WatchEventKind::Rename:
      announce_arrived (state, event.paths, "File created");
      break;
    case WatchEventKind::Found:
      // Already inside a folder that has just come into the tree. A page may get such a file
      // twice (listed here and reported by the new watch); it keeps the first.
      announce_arrived (state, event.paths, "File found in a new folder");
      break;
    case WatchEventKind::Remove:
      announce_removed (state, event.paths);
      break;
    default:
      break;
  }
}

} // namespace nmb::dots
