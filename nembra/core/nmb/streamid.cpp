/*
 * Builds stream ids that describe where the media comes from. Sources for the upstream part are
 * tried from the most direct to the least: the parent's own URI, an id already received on a sink
 * pad, a URI answered by upstream, and finally random digits. An empty string from one step means
 * "try the next". The optional per-stream part is appended last.
 */
#include <nmb/streamid.h>

#include <nmb/event.h>
#include <nmb/iterator.h>
#include <nmb/query.h>
#include <nmb/urihandler.h>

#include <string>

namespace {

std::string sha256_hex (const gchar *text)
{
  gchar *hex = g_compute_checksum_for_string (G_CHECKSUM_SHA256, text, -1);
  std::string out (hex);
  g_free (hex);
  return out;
}

/* The id of the STREAM_START stored on a sink pad of `parent`, or "" when none has one. */
std::string upstream_stream_id (NmbElement *parent)
{
  // Stops at the first sink pad with a non-empty id. A resync needs no clean-up, because the loop
  // only goes on while nothing has been found.
  std::string found;
  NmbIterator *it = nmb_element_iterate_sink_pads (parent);
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done && found.empty ()) {
    switch (nmb_iterator_next (it, &item)) {
      case NMB_ITERATOR_OK: {
        auto *sinkpad = static_cast<NmbPad *> (g_value_get_object (&item));
        if (NmbEvent *start = nmb_pad_get_sticky_event (sinkpad, NMB_EVENT_STREAM_START, 0)) {
          const gchar *id = nullptr;
          nmb_event_parse_stream_start (start, &id);
          // Copied into the string before the event that was parsed is released.
          if (id)
            found = id;
          nmb_event_unref (start);
        }
        // The item holds the reference that keeps sinkpad alive, so it is released only after the
        // pad's last use, and before the next call refills it.
        g_value_unset (&item);
        break;
      }
      case NMB_ITERATOR_RESYNC:
        nmb_iterator_resync (it);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset (&item);
  nmb_iterator_free (it);
  return found;
}

/* The hashed URI upstream of a sink pad of `parent` answers, or "". */
std::string upstream_uri_id (NmbElement *parent)
{
  // Asks just the first sink pad the iterator yields. No pad, a refused query or an answer without
  // a URI leaves the result empty.
  std::string found;
  NmbIterator *it = nmb_element_iterate_sink_pads (parent);
  GValue item = G_VALUE_INIT;
  if (nmb_iterator_next (it, &item) == NMB_ITERATOR_OK) {
    auto *sinkpad = static_cast<NmbPad *> (g_value_get_object (&item));
    NmbQuery *query = nmb_query_new_uri ();
    if (nmb_pad_peer_query (sinkpad, query)) {
      gchar *uri = nullptr;
      nmb_query_parse_uri (query, &uri);
      if (uri)
        found = sha256_hex (uri);
      g_free (uri);
    }
    nmb_query_unref (query);
    g_value_unset (&item);
  }
  nmb_iterator_free (it);
  return found;
}

// Eight 32-bit numbers of 8 hex digits each give 64 digits, the same length as a SHA-256 in hex.
// The buffer of 9 holds the digits and the terminator.
std::string random_id ()
{
  std::string out;
  for (int i = 0; i < 8; i++) {
    char part[9];
    g_snprintf (part, sizeof part, "%08x", g_random_int ());
    out += part;
  }
  return out;
}

} // namespace

// pad is only checked, not used in the id, so pads of one parent are told apart by stream_id. With
// "video" the result is the upstream part followed by "/video".
gchar *nmb_pad_create_stream_id (NmbPad *pad, NmbElement *parent, const gchar *stream_id)
{
  g_return_val_if_fail (NMB_IS_PAD (pad), nullptr);
  g_return_val_if_fail (NMB_IS_ELEMENT (parent), nullptr);
  std::string upstream;
  if (NMB_IS_URI_HANDLER (parent)) {
    if (gchar *uri = nmb_uri_handler_get_uri (NMB_URI_HANDLER (parent))) {
      upstream = sha256_hex (uri);
      g_free (uri);
    }
  }
  if (upstream.empty ())
    upstream = upstream_stream_id (parent);
  if (upstream.empty ())
    upstream = upstream_uri_id (parent);
  if (upstream.empty ())
    upstream = random_id ();
  if (stream_id)
    upstream += std::string ("/") + stream_id;
  return g_strdup (upstream.c_str ());
}

gchar *nmb_pad_create_stream_id_printf (NmbPad *pad, NmbElement *parent, const gchar *stream_id, ...)
{
  gchar *part = nullptr;
  if (stream_id) {
    va_list args;
    va_start (args, stream_id);
    part = g_strdup_vprintf (stream_id, args);
    va_end (args);
  }
  // A NULL format leaves part NULL, which the plain function takes as nothing to append.
  gchar *id = nmb_pad_create_stream_id (pad, parent, part);
  g_free (part);
  return id;
}
