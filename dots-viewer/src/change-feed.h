#pragma once

#include "dot-watcher.h"

#include <memory>

namespace nmb::dots {

class NmbDots;

// Starts watching the shared folder; renames of graph files, and graph files inside a folder that
// comes into the tree, become NewDot messages and removals DotRemoved messages for every viewer.
// Failure to watch ends the program.
void start_watcher (const std::shared_ptr<NmbDots> &state);

// The watcher's callback.
void handle_watch_event (const NmbDots &state, const WatchDelivery &delivery);

} // namespace nmb::dots
