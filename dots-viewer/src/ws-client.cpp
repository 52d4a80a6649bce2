/*
 * Runs one WebSocket connection as a chain of asynchronous handlers: after the handshake it
 * registers a Mailbox with the shared state, then reads and writes independently. Other threads
 * post texts and listings through the Mailbox to the connection's executor, where they join the
 * queue and pump() writes them one at a time. Closing has two stages: drop() discards the waiting
 * output and closes the socket, and the read that then fails calls stop(), which unregisters the
 * client. Each pending operation holds a shared pointer, so the object lives until its last
 * handler has run.
 */
#include "ws-client.h"

#include "dot-listing.h"
#include "log.h"
#include "nmb-dots.h"
#include "protocol.h"

#include <boost/asio/post.hpp>

#include <atomic>

namespace nmb::dots {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// While the queue holds less than this, the next files of a listing are read into it: enough to
// keep the socket busy, little enough that a listing of a large folder never sits in memory.
constexpr std::size_t kListingLowWater = 1u << 20;

// Atomic because connections on different workers take ids at the same time.
std::atomic<std::uint64_t> next_client_id{1};

// The handle given to the shared state. It holds the client weakly, so being registered does not
// keep a connection alive, and anything posted after the client is gone is discarded. Sending only
// posts to the executor, so the caller does not wait for the socket.
class Mailbox final : public ClientMailbox {
public:
  Mailbox (asio::any_io_executor executor, std::weak_ptr<WsClient> client, std::string debug)
      : executor_ (std::move (executor)), client_ (std::move (client)), debug_ (std::move (debug))
  {
  }

  void send_text (std::shared_ptr<const std::string> text) override
  {
    asio::post (executor_, [client = client_, text = std::move (text)] () mutable {
      if (auto c = client.lock ())
        c->deliver (std::move (text));
    });
  }

  void send_listing (std::unique_ptr<DotListing> listing) override
  {
    asio::post (executor_, [client = client_, listing = std::move (listing)] () mutable {
      if (auto c = client.lock ())
        c->deliver_listing (std::move (listing));
    });
  }

  std::string debug_text () const override { return debug_; }

private:
  asio::any_io_executor executor_;
  std::weak_ptr<WsClient> client_;
  std::string debug_;
};

} // namespace

WsClient::WsClient (beast::tcp_stream stream, std::shared_ptr<NmbDots> state, ClientType type, std::string peer)
    : ws_ (std::move (stream)), state_ (std::move (state)), type_ (type), peer_ (std::move (peer))
{
}

void WsClient::start (Request request)
{
  request_ = std::move (request);
  ws_.set_option (websocket::stream_base::timeout::suggested (beast::role_type::server));
  // Each message goes out as one text frame, however large.
  ws_.auto_fragment (false);
  ws_.read_message_max (kIncomingMessageMaxBytes);
  ws_.async_accept (request_,
                    [self = shared_from_this ()] (const boost::system::error_code &ec) { self->on_accept (ec); });
}

void WsClient::on_accept (const boost::system::error_code &ec)
{
  request_ = {};
  if (ec) {
    // Not a WebSocket upgrade: the stream answered it with an error response. Nothing was
    // registered, so nothing is left behind.
    logger ().debug ("WebSocket handshake with {} failed: {}", peer_, ec.message ());
    return;
  }
  const std::uint64_t id = next_client_id.fetch_add (1);
  // Made before registration, because stop() needs the same handle to unregister. A failed
  // handshake returns earlier and so never reaches stop().
  handle_ = std::make_shared<Mailbox> (ws_.get_executor (), weak_from_this (),
                                       "Client#" + std::to_string (id) + "(" + peer_ + ")");
  state_->add_client (handle_, type_);
  read ();
}

void WsClient::read ()
{
  ws_.async_read (
      buffer_, [self = shared_from_this ()] (const boost::system::error_code &ec, std::size_t) { self->on_read (ec); });
}

void WsClient::on_read (const boost::system::error_code &ec)
{
  if (ec) {
    if (ec == websocket::error::message_too_big)
      logger ().warn ("Closing client {}: it sent a message larger than {} bytes", handle_->debug_text (),
                      kIncomingMessageMaxBytes);
    stop ();
    return;
  }
  // Binary messages carry nothing this protocol knows; pings and closes are answered by the
  // stream itself.
  if (ws_.got_text ())
    handle_text (beast::buffers_to_string (buffer_.data ()));
  // Empties the buffer, or the next message would be appended to this one.
  buffer_.consume (buffer_.size ());
  read ();
}

void WsClient::handle_text (const std::string &text)
{
  const auto message = parse_incoming_message (text);
  if (const auto *error = std::get_if<IncomingParseError> (&message)) {
    // A bad message is only logged, in shortened form; the connection stays open and reading goes
    // on.
    logger ().error ("Failed to parse message `{}`: {}", log_excerpt (text), log_excerpt (error->message, 256));
    return;
  }
  switch (std::get<IncomingMessageType> (message)) {
    case IncomingMessageType::Hello:
      logger ().debug ("Got Hello message");
      break;
    case IncomingMessageType::Snapshot:
      // One shared text goes to all snapshot clients, whichever kind of client asked.
      state_->broadcast (std::make_shared<const std::string> (snapshot_message ()), true);
      break;
  }
}

void WsClient::deliver (std::shared_ptr<const std::string> text)
{
  if (closing_)
    return;
  // The limits are tested before the new text is added: with 31 MiB waiting a 5 MiB text is still
  // taken, and the next one drops the client unless the queue has drained below 32 MiB by then.
  if (queued_bytes_ >= kMailboxMaxBytes || queue_.size () >= kMailboxMaxTexts) {
    drop ("its mailbox overflowed");
    return;
  }
  queued_bytes_ += text->size ();
  queue_.push_back (std::move (text));
  pump ();
}

void WsClient::deliver_listing (std::unique_ptr<DotListing> listing)
{
  if (closing_)
    return;
  // Replaces a listing still in progress, whose unread files are then not sent.
  listing_ = std::move (listing);
  pump ();
}

void WsClient::pump ()
{
  // A WebSocket stream allows one write at a time. While one runs, new texts just wait in the
  // queue, and on_write() calls back here to send the next.
  if (writing_ || closing_)
    return;
  // Reads files only up to the low-water mark, so the queue can pass it by at most one text: at
  // 900 KiB a 5 MiB file is still added, then the loop stops. Listing texts go behind those
  // already queued.
  while (listing_ && queued_bytes_ < kListingLowWater) {
    auto text = listing_->next ();
    if (!text) {
      listing_.reset ();
      break;
    }
    queued_bytes_ += (*text)->size ();
    queue_.push_back (std::move (*text));
  }
  if (queue_.empty ())
    return;
  writing_ = true;
  // asio::buffer does not copy, so the member must hold the text until on_write() releases it.
  in_flight_ = std::move (queue_.front ());
  queue_.pop_front ();
  queued_bytes_ -= in_flight_->size ();
  ws_.text (true);
  ws_.async_write (asio::buffer (*in_flight_), [self = shared_from_this ()] (const boost::system::error_code &ec,
                                                                             std::size_t) { self->on_write (ec); });
}

void WsClient::on_write (const boost::system::error_code &ec)
{
  writing_ = false;
  in_flight_.reset ();
  // Tested before ec, since a write cut short by drop() or stop() ends with an error that needs no
  // further action.
  if (closing_)
    return;
  if (ec) {
    drop (nullptr); // the peer went away; the read side reports it
    return;
  }
  pump ();
}

void WsClient::drop (const char *reason)
{
  if (closing_)
    return;
  // Set first so that texts already posted are ignored on arrival. in_flight_ is left alone
  // because a write may still be reading it.
  closing_ = true;
  if (reason != nullptr)
    logger ().warn ("Dropping client {}: {}", handle_ ? handle_->debug_text () : peer_, reason);
  queue_.clear ();
  queued_bytes_ = 0;
  listing_.reset ();
  // Closing the socket ends the pending read, which stops the client.
  beast::error_code ignored;
  beast::get_lowest_layer (ws_).socket ().shutdown (asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer (ws_).close ();
}

void WsClient::stop ()
{
  // A flag apart from closing_, which drop() has already set by the time the failed read leads
  // here; testing closing_ instead would leave a dropped client registered.
  if (stopped_)
    return;
  stopped_ = true;
  closing_ = true;
  queue_.clear ();
  queued_bytes_ = 0;
  listing_.reset ();
  state_->remove_client (handle_);
  beast::get_lowest_layer (ws_).close ();
}

} // namespace nmb::dots
