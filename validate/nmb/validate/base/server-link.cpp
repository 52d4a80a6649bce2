/*
 * Keeps one TCP link to a report server and sends JSON messages over it. Opening reads the address
 * and the run's id from the environment, connects and sends a greeting; later messages come in
 * through nmb_validate_send. Both paths end in send_locked, which does nothing without a link. The
 * functions ending in _locked expect the caller to hold link_mutex, which guards the one shared
 * link.
 */
#include "nmb/validate/server-link.h"

#include <gio/gio.h>

#include <mutex>
#include <string>

#include "nmb/validate/base/private.h"
#include "nmb/validate/base/server-link-private.h"

namespace {

using nmb::validate::GCharPtr;

// A peer that stops reading must not stall the run: connecting and every write give up after
// this many seconds, and a timed-out link is dropped (later messages are lost, the run goes on).
constexpr guint kServerTimeoutSeconds = 5;

struct ServerLink {
  GSocketClient *client = nullptr;
  GSocketConnection *connection = nullptr;
  GOutputStream *stream = nullptr; // owned by the connection
};

// One lock around each whole frame: frames from several streaming threads never interleave.
std::mutex link_mutex;
// A non-null stream marks a usable link; after a drop all three pointers are null again.
ServerLink server_link;

void drop_link_locked ()
{
  if (server_link.connection) {
    g_io_stream_close (G_IO_STREAM (server_link.connection), nullptr, nullptr);
    g_object_unref (server_link.connection);
  }
  if (server_link.client)
    g_object_unref (server_link.client);
  // The stream pointer died with the connection, so clearing it here makes later sends return
  // early.
  server_link = ServerLink{};
}

void send_locked (JsonNode *root)
{
  if (!server_link.stream)
    return;

  JsonGenerator *generator = json_generator_new ();
  json_generator_set_root (generator, root);
  gsize length = 0;
  GCharPtr text (json_generator_to_data (generator, &length));
  g_object_unref (generator);

  std::string frame;
  frame.reserve (length + 4);
  const guint32 n = static_cast<guint32> (length);
  // Each frame starts with the text length as four bytes, highest first: 300 bytes of JSON give 0,
  // 0, 1, 44.
  frame.push_back (static_cast<char> ((n >> 24) & 0xff));
  frame.push_back (static_cast<char> ((n >> 16) & 0xff));
  frame.push_back (static_cast<char> ((n >> 8) & 0xff));
  frame.push_back (static_cast<char> (n & 0xff));
  frame.append (text.get (), length);

  GError *error = nullptr;
  if (!g_output_stream_write_all (server_link.stream, frame.data (), frame.size (), nullptr, nullptr, &error)) {
    NMB_VALIDATE_REPORT_LOG (NMB_LEVEL_ERROR, "ERROR: Can't write to remote: %s", error->message);
    // The error has to be examined before it is freed. Only a timeout drops the link here.
    bool timed_out = g_error_matches (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    g_error_free (error);
    if (timed_out)
      drop_link_locked ();
    return;
  }
  if (!g_output_stream_flush (server_link.stream, nullptr, &error)) {
    NMB_VALIDATE_REPORT_LOG (NMB_LEVEL_ERROR, "ERROR: Can't flush stream: %s", error->message);
    g_error_free (error);
  }
}

JsonNode *greeting (const char *uuid)
{
  JsonBuilder *builder = json_builder_new ();
  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "uuid");
  json_builder_add_string_value (builder, uuid);
  json_builder_set_member_name (builder, "started");
  json_builder_add_boolean_value (builder, TRUE);
  json_builder_end_object (builder);
  JsonNode *root = json_builder_get_root (builder);
  g_object_unref (builder);
  return root;
}

} // namespace

void nmb::validate::server_link_open ()
{
  const char *server = g_getenv ("NMB_VALIDATE_SERVER");
  if (!server)
    return;
  const char *uuid = g_getenv ("NMB_VALIDATE_UUID");
  if (!uuid) {
    NMB_VALIDATE_REPORT_LOG (NMB_LEVEL_INFO, "No NMB_VALIDATE_UUID specified !");
    return;
  }
  GUri *uri = g_uri_parse (server, G_URI_FLAGS_NONE, nullptr);
  if (!uri || g_strcmp0 (g_uri_get_scheme (uri), "tcp") != 0 || !g_uri_get_host (uri) || g_uri_get_port (uri) <= 0) {
    NMB_VALIDATE_REPORT_LOG (NMB_LEVEL_ERROR, "Server URI not valid: %s", server);
    if (uri)
      g_uri_unref (uri);
    return;
  }

  std::lock_guard<std::mutex> lock (link_mutex);
  // A second open replaces the earlier link instead of leaking it.
  drop_link_locked ();
  server_link.client = g_socket_client_new ();
  // Set before connecting, because the client applies it to the sockets it creates from then on.
  g_socket_client_set_timeout (server_link.client, kServerTimeoutSeconds);
  server_link.connection = g_socket_client_connect_to_host (
      server_link.client, g_uri_get_host (uri), static_cast<guint16> (g_uri_get_port (uri)), nullptr, nullptr);
  g_uri_unref (uri);
  if (!server_link.connection) {
    // An unreachable server only means no messages: the run goes on without a link.
    drop_link_locked ();
    return;
  }
  server_link.stream = g_io_stream_get_output_stream (G_IO_STREAM (server_link.connection));
  JsonNode *root = greeting (uuid);
  // Sent under the same lock as the connect, so the greeting is the first frame on the link.
  send_locked (root);
  json_node_unref (root);
}

void nmb::validate::server_link_close ()
{
  std::lock_guard<std::mutex> lock (link_mutex);
  drop_link_locked ();
}

bool nmb::validate::has_server_link ()
{
  std::lock_guard<std::mutex> lock (link_mutex);
  return server_link.stream != nullptr;
}

extern "C" {

// Takes over the caller's reference to root and releases it whether or not a link exists.
void nmb_validate_send (JsonNode *root)
{
  if (!root)
    return;
  {
    std::lock_guard<std::mutex> lock (link_mutex);
    send_locked (root);
  }
  json_node_unref (root);
}

} // extern "C"
