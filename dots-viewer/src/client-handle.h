#pragma once

#include <memory>
#include <string>

namespace nmb::dots {

class DotListing;

// Address of one connection's mailbox. Sending never waits on the connection: the text is queued
// and its worker thread writes it; texts for a connection that is closing are dropped.
class ClientMailbox {
public:
  virtual ~ClientMailbox () = default;
  virtual void send_text (std::shared_ptr<const std::string> text) = 0;
  // Queues a listing that the connection reads file by file as it writes them out.
  virtual void send_listing (std::unique_ptr<DotListing> listing) = 0;
  virtual std::string debug_text () const = 0;
};

// Two handles are the same client when they point to the same mailbox.
using ClientHandle = std::shared_ptr<ClientMailbox>;

enum class ClientType { Viewer = 0, Snapshot = 1 };

inline const char *to_string (ClientType type)
{
  return type == ClientType::Viewer ? "Viewer" : "Snapshot";
}

} // namespace nmb::dots
