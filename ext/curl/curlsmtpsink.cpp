/*
 * Sends rendered files as base64 attachments of a mail over SMTP. Text waits in two places:
 * payload_headers holds the mail and part headers, base64_chunk the encoder and the text that ends
 * attachments; transfer_data_buffer empties the first before it turns to the second. At the end of
 * a file, flush_data_unlocked either opens the next attachment in the same transfer or writes the
 * closing boundary and sets reset_transfer_options, so that the next per-file step builds a new
 * mail header. EOS first lets queued data drain, then closes a mail still open and waits for
 * transfer_end.
 */
#include "curlsmtpsink.h"

#include "curlfieldproperty.h"
#include "curlmail.h"
#include "curlprotocolline.h"

#include <nmb/event.h>

#include <cstring>
#include <string>
#include <vector>

NMB_DEBUG_CATEGORY_STATIC (curlsmtpsink_debug);
#define NMB_CAT_DEFAULT curlsmtpsink_debug

// PROP_0 takes up the id 0, which GObject does not accept for a property.
enum {
  PROP_0,
  PROP_MAIL_RCPT,
  PROP_MAIL_FROM,
  PROP_SUBJECT,
  PROP_MESSAGE_BODY,
  PROP_POP_USER_NAME,
  PROP_POP_USER_PASSWD,
  PROP_POP_LOCATION,
  PROP_NBR_ATTACHMENTS,
  PROP_CONTENT_TYPE,
  PROP_USE_SSL
};

#define DEFAULT_NBR_ATTACHMENTS 1

#define parent_class nmb_curl_smtp_sink_parent_class
G_DEFINE_TYPE (NmbCurlSmtpSink, nmb_curl_smtp_sink, NMB_TYPE_CURL_TLS_SINK)

static void free_base64_chunk (NmbCurlSmtpSink *sink)
{
  if (!sink->base64_chunk)
    return;
  // The array belongs to GLib and the chunk comes from new, so each is released in its own way.
  // The null pointer left behind tells the other methods that no attachment has been started.
  g_byte_array_unref (sink->base64_chunk->chunk_array);
  delete sink->base64_chunk;
  sink->base64_chunk = nullptr;
}

static void free_payload_headers (NmbCurlSmtpSink *sink)
{
  if (sink->payload_headers)
    g_byte_array_unref (sink->payload_headers);
  sink->payload_headers = nullptr;
}

/* Hands out up to block_size bytes from the front of array. */
static size_t take_front (GByteArray *array, void *curl_ptr, size_t block_size)
{
  size_t n = MIN (block_size, (size_t)array->len);
  if (n > 0) {
    memcpy (curl_ptr, array->data, n);
    // The remaining bytes move to the front, so the next call continues where this one ended: 10
    // bytes with a block size of 4 leave as 4, 4 and 2, and then 0 is returned.
    g_byte_array_remove_range (array, 0, (guint)n);
  }
  return n;
}

static std::string encoded_word (NmbCurlSmtpSink *sink, const gchar *text)
{
  bool utf8 = true;
  // Text that is not valid UTF-8 comes back unencoded; this is only warned about, and the mail is
  // still built.
  std::string out = nmb::curl::mail_encoded_word (text ? text : "", &utf8);
  if (!utf8)
    NMB_WARNING_OBJECT (sink, "string is not a valid UTF-8 string");
  return out;
}

static bool check_line (NmbCurlBaseSink *bcsink, const char *what, const gchar *value)
{
  // An unset value passes, as the subject and the file name are optional; the caller tests the two
  // addresses for null itself.
  if (!value || nmb::curl::fits_protocol_line (value))
    return true;
  // The text goes through "%s" because the quoted value may hold percent signs of its own.
  nmb_curl_base_sink_set_error_unlocked (bcsink, "%s", nmb::curl::protocol_line_error (what, value).c_str ());
  return false;
}

static gboolean nmb_curl_smtp_sink_set_transfer_options_unlocked (NmbCurlBaseSink *bcsink)
{
  auto *sink = NMB_CURL_SMTP_SINK (bcsink);
  // A header left over from an earlier mail must go first: the array made below takes over the
  // pointer, and old text must not precede the new mail.
  free_payload_headers (sink);
  if (!sink->mail_rcpt || !sink->mail_from) {
    nmb_curl_base_sink_set_error_unlocked (bcsink, "cannot send a mail without \"mail-rcpt\" and \"mail-from\"");
    return FALSE;
  }
  // These values end up in header lines, where a line break would start another header. The
  // message body needs no such check, since mail_header puts it in as base64.
  if (!check_line (bcsink, "mail recipient", sink->mail_rcpt) || !check_line (bcsink, "mail sender", sink->mail_from) ||
      !check_line (bcsink, "mail subject", sink->subject))
    return FALSE;

  GDateTime *now = g_date_time_new_now_local ();
  gchar *date = g_date_time_format (now, "%a, %e %b %Y %H:%M:%S %z");
  g_date_time_unref (now);
  const std::string to = encoded_word (sink, sink->mail_rcpt) + " <" + sink->mail_rcpt + ">";
  // The same text serves as display name and as address: "abc" gives "=?utf-8?B?YWJj?= <abc>".
  const std::string from = encoded_word (sink, sink->mail_from) + " <" + sink->mail_from + ">";
  const std::string subject = sink->subject ? encoded_word (sink, sink->subject) : std::string ();
  const std::string header =
      nmb::curl::mail_header (to, from, subject, date ? date : "", sink->message_body ? sink->message_body : "");
  g_free (date);
  // The array now holds the mail header and the text part. The first attachment's part header is
  // appended to the same array by nmb_curl_smtp_sink_set_payload_headers_unlocked.
  sink->payload_headers = g_byte_array_new ();
  g_byte_array_append (sink->payload_headers, reinterpret_cast<const guint8 *> (header.data ()), (guint)header.size ());

  if (!nmb_curl_setopt_str (bcsink, CURLOPT_MAIL_FROM, sink->mail_from, "failed to set SMTP sender email address: %s"))
    return FALSE;

  // This function runs again for each further mail, so the list of the mail before is released
  // here. libcurl uses the list it is given without copying it, which is why it stays in the sink
  // until the next mail or finalize.
  curl_slist_free_all (sink->curl_recipients);
  sink->curl_recipients = nullptr;
  // Each piece between commas becomes a recipient of its own: "a,b" makes a list of two. The -1
  // sets no limit on the number of pieces.
  gchar **pieces = g_strsplit (sink->mail_rcpt, ",", -1);
  for (gchar **p = pieces; *p; ++p)
    sink->curl_recipients = curl_slist_append (sink->curl_recipients, *p);
  g_strfreev (pieces);
  if (!nmb_curl_setopt_slist (bcsink, CURLOPT_MAIL_RCPT, sink->curl_recipients,
                              "failed to set SMTP recipient email address: %s") ||
      !nmb_curl_setopt_long (bcsink, CURLOPT_UPLOAD, 1L, "failed to prepare for upload: %s"))
    return FALSE;

  // The TLS options are set only on request; without use_ssl the TLS parent's step is skipped and
  // the function ends successfully here.
  if (sink->use_ssl)
    return NMB_CURL_TLS_SINK_GET_CLASS (sink)->set_options_unlocked (bcsink);
  return TRUE;
}

/* Starts the next attachment (and, after a finished mail, the next mail). */
static gboolean nmb_curl_smtp_sink_set_payload_headers_unlocked (NmbCurlBaseSink *bcsink)
{
  auto *sink = NMB_CURL_SMTP_SINK (bcsink);
  gboolean append = FALSE;
  // The flag is set once a mail has gone out whole. The next file then needs a complete mail
  // header, built here, before its part header can follow.
  if (sink->reset_transfer_options) {
    sink->reset_transfer_options = FALSE;
    if (!nmb_curl_smtp_sink_set_transfer_options_unlocked (bcsink))
      return FALSE;
    append = TRUE;
  }
  // No array means that transfer_data_buffer has sent the earlier headers in full. The new one
  // then carries just a part header, because the mail itself is already under way.
  if (!sink->payload_headers) {
    sink->payload_headers = g_byte_array_new ();
    append = TRUE;
  }
  if (!sink->base64_chunk) {
    sink->base64_chunk = new Base64Chunk{g_byte_array_new (), {}};
    append = TRUE;
  } else {
    sink->base64_chunk->encoder.reset ();
    // Reached without append when a chunk exists, headers are still waiting and no new mail was
    // begun. No part is added then: the chunk is dropped and the caller gets FALSE. In the other
    // cases the encoder, freshly reset, starts the new attachment with no carried bytes and an
    // empty line.
    if (!append) {
      free_base64_chunk (sink);
      return FALSE;
    }
  }
  if (!check_line (bcsink, "file name", bcsink->file_name))
    return FALSE;
  const std::string part = nmb::curl::mail_part_header (bcsink->file_name ? bcsink->file_name : "");
  g_byte_array_append (sink->payload_headers, reinterpret_cast<const guint8 *> (part.data ()), (guint)part.size ());
  return TRUE;
}

/* Ends the current attachment's base64 text: the encoder's last characters and a line end. */
static void close_attachment_unlocked (NmbCurlSmtpSink *sink)
{
  Base64Chunk *chunk = sink->base64_chunk;
  // One or two bytes still in the encoder give four characters and CR LF, 6 bytes; with none left
  // over only CR LF is written. Either way the tail fits.
  guint8 tail[8];
  const size_t n = chunk->encoder.close (tail);
  g_byte_array_append (chunk->chunk_array, tail, (guint)n);
}

static void add_final_boundary_unlocked (NmbCurlSmtpSink *sink)
{
  NMB_DEBUG_OBJECT (sink, "adding final boundary");
  // The order matters: the encoder may still hold bytes of the attachment, and they must stand
  // before the boundary. The flag set at the end keeps a later flush from writing a second
  // boundary.
  close_attachment_unlocked (sink);
  const std::string closing = nmb::curl::mail_closing_boundary ();
  g_byte_array_append (sink->base64_chunk->chunk_array, reinterpret_cast<const guint8 *> (closing.data ()),
                       (guint)closing.size ());
  sink->final_boundary_added = TRUE;
}

/* Raw rendered bytes in, base64 out, encoded straight into libcurl's buffer: queued buffers are
 * encoded together until the block is full, so small buffers still make large reads. Mail text
 * waiting in the array (a part header, the end of an attachment) goes first. */
static size_t transfer_chunk (NmbCurlSmtpSink *sink, void *curl_ptr, size_t block_size, guint *last_chunk)
{
  auto *bcsink = NMB_CURL_BASE_SINK (sink);
  Base64Chunk *chunk = sink->base64_chunk;
  auto *out = static_cast<guint8 *> (curl_ptr);
  // Waiting text goes first, and the loop below does not start while part of it is left, so
  // attachment data can never overtake it.
  size_t n = take_front (chunk->chunk_array, out, block_size);
  gsize raw_len = 0;
  const guint8 *raw;
  while (chunk->chunk_array->len == 0 && block_size - n >= nmb::curl::MailBase64::kGroupRoom &&
         (raw = nmb_curl_base_sink_peek_data (bcsink, &raw_len)) != nullptr && raw_len > 0) {
    // The encoder may stop for lack of room, so only the bytes it took are consumed. With a fresh
    // encoder, 60 raw bytes and a block of 100, 57 bytes fill a line of 76 characters plus CR LF,
    // the other 3 make 4 more characters, and n becomes 82 with used at 60.
    size_t used = 0;
    n += chunk->encoder.encode (raw, raw_len, &used, out + n, block_size - n);
    nmb_curl_base_sink_consume_data (bcsink, used);
  }
  // Peeking again tells whether anything is still queued after the loop. One or two bytes held by
  // the encoder do not count for last_chunk; they come out when the attachment is closed.
  nmb_curl_base_sink_peek_data (bcsink, &raw_len);
  *last_chunk = chunk->chunk_array->len == 0 && raw_len == 0;
  return n;
}

static size_t nmb_curl_smtp_sink_transfer_data_buffer (NmbCurlBaseSink *bcsink, void *curl_ptr, size_t block_size,
                                                       guint *last_chunk)
{
  auto *sink = NMB_CURL_SMTP_SINK (bcsink);
  // Headers leave in calls of their own, even when the block has room for more, and last_chunk is
  // not touched. Freeing the emptied array matters: the null pointer is what lets the next
  // attachment start a new one.
  if (sink->payload_headers && sink->payload_headers->len > 0) {
    size_t n = take_front (sink->payload_headers, curl_ptr, block_size);
    if (sink->payload_headers->len == 0)
      free_payload_headers (sink);
    return n;
  }
  if (!sink->base64_chunk)
    return 0;
  size_t n = transfer_chunk (sink, curl_ptr, block_size, last_chunk);

  nmb::ObjectLock lock (sink);
  // With eos set, the closing boundary is already in the array when the EOS handler has put it
  // there, so an empty array and an empty queue mean that the last bytes are in this block. The
  // wake lets the waiting handler test transfer_end.
  if (sink->eos && *last_chunk) {
    NMB_DEBUG_OBJECT (sink, "transfer completed: %d", (int)n);
    sink->transfer_end = TRUE;
    nmb_curl_base_sink_wake_unlocked (bcsink);
  }
  return n;
}

/* No more data for this file: the file name changed or the thread is closing. */
static size_t nmb_curl_smtp_sink_flush_data_unlocked (NmbCurlBaseSink *bcsink, void *curl_ptr, size_t block_size,
                                                      gboolean new_file, gboolean close_transfer)
{
  auto *sink = NMB_CURL_SMTP_SINK (bcsink);
  GByteArray *array = sink->base64_chunk ? sink->base64_chunk->chunk_array : nullptr;
  NMB_DEBUG_OBJECT (sink,
                    "live: %d, num attachments: %d, curr_attachment: %d, eos: %d, close_transfer: %d, final boundary: "
                    "%d, array_len: %d",
                    bcsink->is_live, sink->nbr_attachments, sink->curr_attachment, sink->eos, close_transfer,
                    sink->final_boundary_added, array ? (int)array->len : -1);
  if (!array)
    return 0;

  // With nbr_attachments 2, the first file's end finds curr_attachment at 1, so the mail goes on
  // and the count becomes 2 with is_live set; the second file's end finds 2 == 2 and closes the
  // mail. A single-attachment mail closes at once, and EOS or a closing transfer ends it at
  // whatever count it has reached.
  const bool mail_complete = (bcsink->is_live && sink->nbr_attachments == sink->curr_attachment) ||
                             sink->nbr_attachments == 1 || sink->eos || close_transfer || sink->final_boundary_added;
  if (mail_complete) {
    /* The closing boundary goes out after the whole last attachment, never before its end. */
    if (!sink->final_boundary_added)
      add_final_boundary_unlocked (sink);
    // The boundary may need several calls when the block is small. Only the call that finds the
    // array empty goes on to the reset below and returns 0, which ends the upload for libcurl.
    if (array->len > 0)
      return take_front (array, curl_ptr, block_size);
    // From here on the sink is ready for another mail: the count is back at the first attachment,
    // and reset_transfer_options makes the next file build a new mail header.
    bcsink->is_live = FALSE;
    sink->reset_transfer_options = TRUE;
    sink->final_boundary_added = FALSE;
    sink->curr_attachment = 1;
    NMB_DEBUG_OBJECT (sink, "returning 0, no more data to send in this transfer");
    return 0;
  }

  /* The mail goes on with the next attachment in the same transfer. */
  close_attachment_unlocked (sink);
  // The order of the text holds across two calls: the end of the old attachment is returned from
  // this one, while the new part header waits in payload_headers, which the next data call sends
  // first.
  if (new_file) {
    sink->curr_attachment++;
    bcsink->is_live = TRUE;
    bcsink->new_file = FALSE;
    nmb_curl_base_sink_wake_unlocked (bcsink);
    // A file name that does not fit a header line ends up here, and the abort code makes libcurl
    // fail the whole transfer.
    if (!nmb_curl_smtp_sink_set_payload_headers_unlocked (bcsink))
      return CURL_READFUNC_ABORT;
  }
  return take_front (array, curl_ptr, block_size);
}

static gboolean nmb_curl_smtp_sink_has_pending_data_unlocked (NmbCurlBaseSink *bcsink)
{
  auto *sink = NMB_CURL_SMTP_SINK (bcsink);
  if (NMB_CURL_BASE_SINK_CLASS (parent_class)->has_pending_data_unlocked (bcsink))
    return TRUE;
  Base64Chunk *chunk = sink->base64_chunk;
  // Even with an empty array a mail is unfinished until its closing boundary has been added. Once
  // flush_data_unlocked has set reset_transfer_options the mail is complete, and the chunk that
  // remains counts for nothing.
  return chunk && chunk->chunk_array && !sink->reset_transfer_options &&
         (chunk->chunk_array->len > 0 || !sink->final_boundary_added);
}

static gboolean pop_setopt (NmbCurlBaseSink *bcsink, CURL *handle, CURLoption option, const char *value,
                            const char *failure)
{
  CURLcode res = curl_easy_setopt (handle, option, value);
  if (res == CURLE_OK)
    return TRUE;
  nmb_curl_base_sink_set_error_unlocked (bcsink, failure, curl_easy_strerror (res));
  return FALSE;
}

/* POP before SMTP: some servers take a mail only after a POP log-in from the same host. */
static gboolean nmb_curl_smtp_sink_prepare_transfer_unlocked (NmbCurlBaseSink *bcsink)
{
  auto *sink = NMB_CURL_SMTP_SINK (bcsink);
  if (sink->pop_location && *sink->pop_location) {
    sink->pop_curl = curl_easy_init ();
    if (!sink->pop_curl) {
      nmb_curl_base_sink_set_error_unlocked (bcsink, "POP protocol: failed to create handler");
      return FALSE;
    }
    if (!pop_setopt (bcsink, sink->pop_curl, CURLOPT_URL, sink->pop_location, "failed to set URL: %s")) {
      // The exchange clears the field as the handle is released, so finalize does not clean it up
      // a second time.
      curl_easy_cleanup (std::exchange (sink->pop_curl, nullptr));
      return FALSE;
    }
    // A log-in is set up only when both name and password are there and not empty.
    if (sink->pop_user && *sink->pop_user && sink->pop_passwd && *sink->pop_passwd &&
        (!pop_setopt (bcsink, sink->pop_curl, CURLOPT_USERNAME, sink->pop_user, "failed to set user name: %s") ||
         !pop_setopt (bcsink, sink->pop_curl, CURLOPT_PASSWORD, sink->pop_passwd, "failed to set user name: %s"))) {
      curl_easy_cleanup (std::exchange (sink->pop_curl, nullptr));
      return FALSE;
    }
    /* The log-in runs with the lock held: it must not wait longer than a transfer would. */
    const long timeout = bcsink->timeout;
    // NOSIGNAL keeps libcurl from using signals for its timeouts, which do not go well with
    // threads. With a timeout of 30, connecting may take 30 seconds, and later the log-in is given
    // up after 30 seconds below 1 byte per second.
    curl_easy_setopt (sink->pop_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (sink->pop_curl, CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt (sink->pop_curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt (sink->pop_curl, CURLOPT_LOW_SPEED_TIME, timeout);
  }
  // Without a POP location there is no handle, and the mail transfer may start right away.
  if (!sink->pop_curl)
    return TRUE;
  // The call blocks until the POP exchange is over, so the log-in precedes the mail. The handle
  // serves this one exchange and is released whether or not it worked.
  CURLcode res = curl_easy_perform (sink->pop_curl);
  curl_easy_cleanup (std::exchange (sink->pop_curl, nullptr));
  if (res != CURLE_OK) {
    nmb_curl_base_sink_set_error_unlocked (bcsink, "POP transfer failed: %s", curl_easy_strerror (res));
    return FALSE;
  }
  return TRUE;
}

static void nmb_curl_smtp_sink_set_content_type_from_caps (NmbCurlBaseSink *bcsink, NmbCaps *caps)
{
  auto *sink = NMB_CURL_SMTP_SINK (bcsink);
  const NmbStructure *structure = nmb_caps_get_structure (caps, 0);
  nmb::ObjectLock lock (sink);
  // A type that is already there wins, be it from the property or from earlier caps.
  if (!sink->content_type && structure) {
    sink->content_type = g_strdup (nmb_structure_get_name (structure));
    NMB_DEBUG_OBJECT (sink, "content type set to %s", sink->content_type);
  }
}

static gboolean transfer_ended (NmbCurlBaseSink *bcsink)
{
  return NMB_CURL_SMTP_SINK (bcsink)->transfer_end;
}

static gboolean nmb_curl_smtp_sink_event (NmbBaseSink *bsink, NmbEvent *event)
{
  auto *sink = NMB_CURL_SMTP_SINK (bsink);
  auto *bcsink = NMB_CURL_BASE_SINK (bsink);
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_EOS) {
    NMB_DEBUG_OBJECT (sink, "received EOS");
    nmb::ObjectLock lock (sink);
    /* Everything rendered before EOS, file changes included, goes out as it would have
     * without EOS; only then does the mail close. */
    nmb_curl_base_sink_wait_for_data_drained_unlocked (bcsink);
    bcsink->is_live = FALSE;
    // This must be set before the transfer thread is notified, since transfer_data_buffer reports
    // the end of the mail only when it sees eos.
    sink->eos = TRUE;
    // Worked out after the wait, because draining may itself have finished the mail. No chunk
    // means that no file was started, and then there is nothing to close.
    const bool mail_open = sink->base64_chunk && !sink->final_boundary_added && !sink->reset_transfer_options;
    // Waiting makes sense only with a transfer thread to send the rest and a flow that has not
    // failed; otherwise the event goes straight on to the parent.
    if (bcsink->flow_ret == NMB_FLOW_OK && bcsink->transfer_thread && mail_open) {
      add_final_boundary_unlocked (sink);
      nmb_curl_base_sink_transfer_thread_notify_unlocked (bcsink);
      NMB_DEBUG_OBJECT (sink, "waiting for final data do be sent: %d", sink->transfer_end);
      nmb_curl_base_sink_wait_until_unlocked (bcsink, transfer_ended);
      NMB_DEBUG_OBJECT (sink, "final data sent");
    }
  }
  return NMB_BASE_SINK_CLASS (parent_class)->event (bsink, event);
}

static gboolean nmb_curl_smtp_sink_start (NmbBaseSink *bsink)
{
  auto *sink = NMB_CURL_SMTP_SINK (bsink);
  {
    /* A new stream starts a new mail. */
    nmb::ObjectLock lock (sink);
    // Text left from a stream that stopped midway must not leak into the new mail. The reset is
    // done before the parent's start, and the lock is released in between.
    free_payload_headers (sink);
    free_base64_chunk (sink);
    sink->eos = FALSE;
    sink->transfer_end = FALSE;
    sink->final_boundary_added = FALSE;
    sink->reset_transfer_options = FALSE;
    sink->curr_attachment = 1;
    NMB_CURL_BASE_SINK (sink)->is_live = FALSE;
  }
  return NMB_BASE_SINK_CLASS (parent_class)->start (bsink);
}

static void nmb_curl_smtp_sink_finalize (GObject *gobject)
{
  auto *sink = NMB_CURL_SMTP_SINK (gobject);
  NMB_DEBUG ("finalizing curlsmtpsink");
  // Both helpers accept a sink that never sent anything, as does curl_slist_free_all with a null
  // list. The parent's finalize comes last, while the instance is still needed here.
  free_base64_chunk (sink);
  free_payload_headers (sink);
  curl_slist_free_all (sink->curl_recipients);
  if (sink->pop_curl)
    curl_easy_cleanup (sink->pop_curl);
  G_OBJECT_CLASS (parent_class)->finalize (gobject);
}

static void nmb_curl_smtp_sink_init (NmbCurlSmtpSink *sink)
{
  sink->nbr_attachments = DEFAULT_NBR_ATTACHMENTS;
  // The count includes the attachment being sent, so it starts at 1 and can be compared with
  // nbr_attachments directly.
  sink->curr_attachment = 1;
}

static void nmb_curl_smtp_sink_class_init (NmbCurlSmtpSinkClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);
  NmbBaseSinkClass *basesink_class = NMB_BASE_SINK_CLASS (klass);
  NmbCurlBaseSinkClass *bcsink_class = (NmbCurlBaseSinkClass *)klass;

  NMB_DEBUG_CATEGORY_INIT (curlsmtpsink_debug, "curlsmtpsink", 0, "curl smtp sink element");

  gobject_class->finalize = nmb_curl_smtp_sink_finalize;
  gobject_class->set_property = nmb::curl::field_set_property_while_running;
  gobject_class->get_property = nmb::curl::field_get_property;
  basesink_class->event = nmb_curl_smtp_sink_event;
  basesink_class->start = nmb_curl_smtp_sink_start;

  // The per-file slot adds a part header and the options slot builds the mail header. The per-file
  // function also calls the other one itself when a finished mail is followed by a new file.
  bcsink_class->set_per_file_options_unlocked = nmb_curl_smtp_sink_set_payload_headers_unlocked;
  bcsink_class->set_options_unlocked = nmb_curl_smtp_sink_set_transfer_options_unlocked;
  bcsink_class->set_content_type_from_caps = nmb_curl_smtp_sink_set_content_type_from_caps;
  bcsink_class->prepare_transfer_unlocked = nmb_curl_smtp_sink_prepare_transfer_unlocked;
  bcsink_class->transfer_data_buffer = nmb_curl_smtp_sink_transfer_data_buffer;
  bcsink_class->flush_data_unlocked = nmb_curl_smtp_sink_flush_data_unlocked;
  bcsink_class->has_pending_data_unlocked = nmb_curl_smtp_sink_has_pending_data_unlocked;

  nmb_element_class_set_static_metadata (element_class, "Curl smtp sink", "Sink/Network",
                                         "Upload data over SMTP protocol using libcurl", "The Nembra team");

  using namespace nmb::curl;
  // With G_PARAM_STATIC_STRINGS GObject keeps pointers to the names and descriptions instead of
  // copies, so they must be literals or live as long as the class.
  const GParamFlags flags = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  NmbDebugCategory *cat = curlsmtpsink_debug;
  install_field_property (gobject_class, PROP_MAIL_RCPT,
                          g_param_spec_string ("mail-rcpt", "Mail recipient",
                                               "Single address that the given mail should get sent to", nullptr, flags),
                          G_STRUCT_OFFSET (NmbCurlSmtpSink, mail_rcpt), "mail-rcpt", cat);
  install_field_property (gobject_class, PROP_MAIL_FROM,
                          g_param_spec_string ("mail-from", "Mail sender",
                                               "Single address that the given mail should get sent from", nullptr,
                                               flags),
                          G_STRUCT_OFFSET (NmbCurlSmtpSink, mail_from), "mail-from", cat);
  install_field_property (
      gobject_class, PROP_CONTENT_TYPE,
      g_param_spec_string ("content-type", "Content type", "The mime type of the body of the request", nullptr, flags),
      G_STRUCT_OFFSET (NmbCurlSmtpSink, content_type), "content-type", cat, kFieldWhileRunning);
  install_field_property (gobject_class, PROP_SUBJECT,
                          g_param_spec_string ("subject", "UTF-8 encoded mail subject", "Mail subject", nullptr, flags),
                          G_STRUCT_OFFSET (NmbCurlSmtpSink, subject), "subject", cat);
  install_field_property (
      gobject_class, PROP_MESSAGE_BODY,
      g_param_spec_string ("message-body", "UTF-8 encoded message body", "Message body", nullptr, flags),
      G_STRUCT_OFFSET (NmbCurlSmtpSink, message_body), "message-body", cat);
  install_field_property (gobject_class, PROP_USE_SSL,
                          g_param_spec_boolean ("use-ssl", "Use SSL", "Use SSL/TLS for the connection", FALSE, flags),
                          G_STRUCT_OFFSET (NmbCurlSmtpSink, use_ssl), "use-ssl", cat);
  /* A new count starts the next mail from its first attachment. */
  install_field_property (gobject_class, PROP_NBR_ATTACHMENTS,
                          g_param_spec_int ("nbr-attachments", "Number attachments", "Number attachments to send",
                                            G_MININT, G_MAXINT, DEFAULT_NBR_ATTACHMENTS, flags),
                          G_STRUCT_OFFSET (NmbCurlSmtpSink, nbr_attachments), "nbr-attachments", cat, kFieldPlain,
                          [] (GObject *object) { NMB_CURL_SMTP_SINK (object)->curr_attachment = 1; });
  install_field_property (
      gobject_class, PROP_POP_USER_NAME,
      g_param_spec_string ("pop-user", "User name", "User name to use for POP server authentication", nullptr, flags),
      G_STRUCT_OFFSET (NmbCurlSmtpSink, pop_user), "pop-user", cat);
  install_field_property (gobject_class, PROP_POP_USER_PASSWD,
                          g_param_spec_string ("pop-passwd", "User password",
                                               "User password to use for POP server authentication", nullptr, flags),
                          G_STRUCT_OFFSET (NmbCurlSmtpSink, pop_passwd), "pop-passwd", cat, kFieldSecret);
  install_field_property (
      gobject_class, PROP_POP_LOCATION,
      g_param_spec_string ("pop-location", "POP location", "URL POP used for authentication", nullptr, flags),
      G_STRUCT_OFFSET (NmbCurlSmtpSink, pop_location), "pop-location", cat);
}
