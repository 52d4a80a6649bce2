/*
 * Reads an HTTP or HTTPS resource as a stream of byte buffers, with libcurl driven by a worker
 * that the elements of the class share. create queues an easy handle for the worker; the callbacks
 * get_header and get_chunks then fill the element's headers and body block under buffer_mutex, and
 * create hands the bytes on. A seek or a flush just marks the request, and create later drops it
 * and asks again. Locks nest in this order: worker mutex, buffer_mutex, uri_mutex, object lock.
 * Messages and events wait in Deferred until buffer_mutex is released.
 */
#include "curlhttpsrc.h"

#include "curlhttpsrcblocks.h"
#include "curlhttpsrcqueue.h"
#include "curlredact.h"
#include "curlhttpsrcworker.h"

#include <nmb/caps.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/message.h>
#include <nmb/mutex.h>
#include <nmb/pad.h>
#include <nmb/paramspecs.h>
#include <nmb/query.h>
#include <nmb/urihandler.h>

#include <glib/gi18n-lib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

NMB_DEBUG_CATEGORY_STATIC (nmb_curl_http_src_debug);
#define NMB_CAT_DEFAULT nmb_curl_http_src_debug

namespace {

// GObject reserves property id 0, so PROP_0 only holds that place. The other ids link
// install_properties with the switches in set_property and get_property: a new property needs an
// entry in all of them, and a default in instance_init.
enum {
  PROP_0,
  PROP_URI,
  PROP_USERNAME,
  PROP_USERPASS,
  PROP_PROXYURI,
  PROP_PROXYUSERNAME,
  PROP_PROXYUSERPASS,
  PROP_COOKIES,
  PROP_USERAGENT,
  PROP_HEADERS,
  PROP_COMPRESS,
  PROP_REDIRECT,
  PROP_MAXREDIRECT,
  PROP_KEEPALIVE,
  PROP_TIMEOUT,
  PROP_STRICT_SSL,
  PROP_SSL_CA_FILE,
  PROP_RETRIES,
  PROP_CONNECTIONMAXTIME,
  PROP_MAXCONCURRENT_SERVER,
  PROP_MAXCONCURRENT_PROXY,
  PROP_MAXCONCURRENT_GLOBAL,
  PROP_HTTPVERSION,
};

// The defaults are used twice, in the property specs and in instance_init, because GObject does
// not apply a spec's default to a property that is not a construct property. For redirects and
// retries, -1 stands for no limit.
constexpr gint kDefaultMaxRedirects = -1;
constexpr gint kDefaultTimeout = 0;
constexpr gint kMaxTimeout = 3600;
constexpr gint kDefaultRetries = -1;
constexpr guint kDefaultConnectionTime = 30;
constexpr guint kDefaultConnectionsServer = 5;
constexpr guint kDefaultConnectionsProxy = 30;
constexpr guint kDefaultConnectionsGlobal = 255;
// The text shown as the property's default. The real default is built in instance_init with the
// version of the libcurl that is loaded, which a constant cannot know.
constexpr const char *kDocumentedUserAgent = "Nembra curlhttpsrc libcurl/<curl-version>";
constexpr const char *kFallbackUserAgent = "Nembra curlhttpsrc libcurl";

/* Body bytes an element keeps before libcurl has to hold the transfer: a slow downstream pauses
 * its own transfer instead of growing memory. */
constexpr guint kMaxBufferedBytes = 2 * 1024 * 1024;
/* What libcurl reads from the network at once. */
constexpr long kReceiveBufferSize = 512 * 1024;
/* The block the body is gathered in: what may wait, and one more read. */
constexpr gsize kBlockSize = kMaxBufferedBytes + kReceiveBufferSize;

// Holds a usable value until class_init replaces it with the result of pick_default_http_version;
// instance_init copies it into each new element.
NmbCurlHttpVersionType default_http_version = NMBCURL_HTTP_VERSION_1_1;

// What create does with the state of a transfer: ok goes on to hand out bytes or end the stream,
// retry drops the request and sends it again while nothing has gone downstream, and error ends
// create with NMB_FLOW_ERROR.
enum class Response { ok, retry, error };

/* RAII for the GLib mutexes of the element and the worker (announced to ThreadSanitizer). */
class Locked {
public:
  explicit Locked (GMutex *m) : m_ (m) { _nmb_mutex_lock (m_); }
  ~Locked () { unlock (); }
  // May be called before the end of the scope: the pointer is cleared with the unlock, so the
  // destructor does not unlock a second time. Copying is deleted for the same reason, as two
  // owners would each unlock.
  void unlock ()
  {
    if (m_)
      _nmb_mutex_unlock (std::exchange (m_, nullptr));
  }
  Locked (const Locked &) = delete;
  Locked &operator= (const Locked &) = delete;

private:
  GMutex *m_;
};

/* What the streaming thread does once buffer_mutex is released: posting messages and pushing
 * events runs downstream code, which may query this element. */
struct Deferred {
  // The pointers here are owned. run hands over the error texts and the header structure and
  // clears them, and the destructor frees what is left, so a Deferred that is never run leaks
  // nothing.
  NmbStructure *headers = nullptr;
  NmbCaps *caps = nullptr;
  bool duration_changed = false;
  GQuark error_domain = 0;
  gint error_code = 0;
  gchar *error_text = nullptr;
  gchar *error_debug = nullptr;
  NmbStructure *error_details = nullptr;

  Deferred () = default;
  Deferred (const Deferred &) = delete;
  Deferred &operator= (const Deferred &) = delete;
  ~Deferred ()
  {
    if (headers)
      nmb_structure_free (headers);
    if (caps)
      nmb_caps_unref (caps);
    g_free (error_text);
    g_free (error_debug);
    if (error_details)
      nmb_structure_free (error_details);
  }

  // Takes ownership of text, debug and details, so callers pass freshly allocated strings. A
  // non-NULL text is what makes run post the error. Earlier values are overwritten without being
  // freed, so call it at most once for each object.
  void error (GQuark domain, gint code, gchar *text, gchar *debug, NmbStructure *details = nullptr)
  {
    error_domain = domain;
    error_code = code;
    error_text = text;
    error_debug = debug;
    error_details = details;
  }

  // Call without buffer_mutex: a handler or a downstream element may ask for the size or
  // seekability, and those answers take that mutex, which is not recursive. Caps go out before the
  // header event, and create calls this before it returns the buffer, so both precede the bytes
  // they describe.
  void run (NmbCurlHttpSrc *s)
  {
    if (error_text) {
      nmb_element_message_full_with_details (NMB_ELEMENT (s), NMB_MESSAGE_ERROR, error_domain, error_code,
                                             std::exchange (error_text, nullptr), std::exchange (error_debug, nullptr),
                                             __FILE__, G_STRFUNC, __LINE__, std::exchange (error_details, nullptr));
    }
    if (duration_changed)
      nmb_element_post_message (NMB_ELEMENT (s), nmb_message_new_duration_changed (NMB_OBJECT (s)));
    if (caps) {
      NmbPad *pad = NMB_BASE_SRC_PAD (s);
      if (nmb_pad_peer_query_accept_caps (pad, caps))
        nmb_base_src_set_caps (NMB_BASE_SRC (s), caps);
      else
        NMB_DEBUG_OBJECT (s, "Downstream does not take %p\aA, the stream goes on without caps", caps);
    }
    if (headers) {
      // The message gets a copy because the event below takes the original; the order matters,
      // since headers is NULL after the exchange.
      nmb_element_post_message (NMB_ELEMENT (s),
                                nmb_message_new_element (NMB_OBJECT (s), nmb_structure_copy (headers)));
      nmb_pad_push_event (NMB_BASE_SRC_PAD (s),
                          nmb_event_new_custom (NMB_EVENT_CUSTOM_DOWNSTREAM_STICKY, std::exchange (headers, nullptr)));
      NMB_INFO_OBJECT (s, "Pushed headers downstream");
    }
  }
};

// The context lives in the class structure, not in the element, which is how several elements come
// to share one worker and one multi handle.
NmbCurlMultiTaskContext *context_of (NmbCurlHttpSrc *s)
{
  return &NMB_CURL_HTTP_SRC_GET_CLASS (s)->multi_task_context;
}

/* The location for log lines and error texts: never with its user information. */
std::string log_uri (NmbCurlHttpSrc *s)
{
  // uri_mutex is not recursive, so code that already holds it must not call this function.
  // urihandler_set_uri and note_redirect call text_without_url_credentials directly for that
  // reason.
  Locked lock (&s->uri_mutex);
  return s->uri ? nmb::curl::text_without_url_credentials (s->uri) : std::string ("(NULL)");
}

bool is_http_location (const gchar *uri)
{
  return nmb_uri_has_protocol (uri, "http") || nmb_uri_has_protocol (uri, "https");
}

/* Reason phrases for answers that carry none (HTTP/2 has no reason phrase at all). */
const char *standard_reason_phrase (guint code)
{
  // Asked only for codes from 400 up. A code without an entry gets a general phrase by its class:
  // 418 gives "Client Error", 599 gives "Server Error".
  switch (code) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return code < 500 ? "Client Error" : "Server Error";
  }
}

/* Caps named after the media type of a Content-Type value; none for an unnamed byte stream or a
 * type that is no valid caps name. */
NmbCaps *caps_for_content_type (std::string_view value)
{
  // Parameters are cut off and the rest is trimmed and lower-cased: "Text/HTML; charset=utf-8"
  // gives caps named "text/html". Without a semicolon, find returns npos and substr keeps the
  // whole value.
  std::string_view media = value.substr (0, value.find (';'));
  while (!media.empty () && g_ascii_isspace (media.front ()))
    media.remove_prefix (1);
  while (!media.empty () && g_ascii_isspace (media.back ()))
    media.remove_suffix (1);
  if (media.empty () || !g_ascii_isalpha (media.front ()))
    return nullptr;
  std::string name (media);
  for (char &c : name) {
    if (!g_ascii_isalnum (c) && !strchr ("/-_.:+", c))
      return nullptr;
    c = g_ascii_tolower (c);
  }
  if (name == "application/octet-stream")
    return nullptr;
  return nmb_caps_new_empty_simple (name.c_str ());
}

nmb::curl::BodyBlocks *blocks_of (NmbCurlHttpSrc *s)
{
  return static_cast<nmb::curl::BodyBlocks *> (s->blocks);
}

void release_block (NmbCurlHttpSrc *s)
{
  // A pooled block goes back to the pool and one allocated for an oversized read is freed with
  // g_free; mixing the two up would corrupt one of the allocators. Works with no block at all, and
  // resets the length, so whoever still needs the old length must save it first.
  if (s->buffer && s->buffer_pooled)
    blocks_of (s)->release (s->buffer);
  else
    g_free (s->buffer);
  s->buffer = nullptr;
  s->buffer_len = 0;
  s->buffer_capacity = 0;
}

/* Body bytes go into one block, large enough for what may wait before the transfer pauses and
 * one more read, so it never moves while it fills. */
void append_bytes (NmbCurlHttpSrc *s, const char *data, gsize len)
{
  // take_bytes gives the block away when it hands out a large piece, so the next bytes may find
  // none and fetch one from the pool here.
  if (!s->buffer) {
    s->buffer = blocks_of (s)->acquire ();
    s->buffer_capacity = blocks_of (s)->block_size ();
    s->buffer_pooled = TRUE;
  }
  const gsize needed = (gsize)s->buffer_len + len;
  if (needed > s->buffer_capacity) {
    /* A read larger than libcurl was asked for: this block leaves the pool's sizes. */
    auto *bigger = (guint8 *)g_malloc (needed);
    memcpy (bigger, s->buffer, s->buffer_len);
    // release_block sets buffer_len to 0, so the count is kept aside and put back once the larger
    // block is in place.
    const guint kept = s->buffer_len;
    release_block (s);
    s->buffer = bigger;
    s->buffer_len = kept;
    s->buffer_capacity = needed;
    s->buffer_pooled = FALSE;
  }
  memcpy (s->buffer + s->buffer_len, data, len);
  s->buffer_len = (guint)needed;
}

/* The block stays for the next bytes. */
void drop_bytes (NmbCurlHttpSrc *s)
{
  s->buffer_len = 0;
}

// Call with at least one byte waiting. The block is 2 MiB plus 512 KiB, 2621440 bytes, so fewer
// than 655360 bytes are copied and the block stays for the next read. From there on the buffer
// takes the block itself, and the element forgets it without freeing it.
NmbBuffer *take_bytes (NmbCurlHttpSrc *s)
{
  const gsize len = s->buffer_len;
  /* A few bytes do not hold a whole block downstream: they are copied out. */
  if (s->buffer_pooled && len < s->buffer_capacity / 4) {
    NmbBuffer *buf = nmb_buffer_new_memdup (s->buffer, len);
    s->buffer_len = 0;
    return buf;
  }
  NmbBuffer *buf = s->buffer_pooled ? blocks_of (s)->wrap (s->buffer, len)
                                    : nmb_buffer_new_wrapped_full ((NmbMemoryFlags)0, s->buffer, s->buffer_capacity, 0,
                                                                   len, s->buffer, g_free);
  s->buffer = nullptr;
  s->buffer_len = 0;
  s->buffer_capacity = 0;
  return buf;
}

// Here -1 means not known. Marking the values stale makes get_chunks ask libcurl for them again
// when the next body bytes come.
void reset_transfer_info (NmbCurlHttpSrc *s)
{
  g_free (s->info_effective_url);
  s->info_effective_url = nullptr;
  s->info_content_length = -1;
  s->info_total_time = -1;
  s->info_os_errno = -1;
  s->info_stale = TRUE;
}

/* Ends the request: only once the worker no longer holds its handle. */
void end_request (NmbCurlHttpSrc *s, bool drop_headers)
{
  // libcurl wants an easy handle taken out of its multi handle before it is cleaned up, and taking
  // it out is the worker's part. Callers therefore wait for NOT_CONNECTED first; request_position
  // and stop_position are left alone, so a new request can follow for the chosen range.
  g_assert (s->connection_status == NMBCURL_NOT_CONNECTED);
  s->state = NMBCURL_NONE;
  s->transfer_begun = FALSE;
  s->status_code = 0;
  g_free (s->reason_phrase);
  s->reason_phrase = nullptr;
  s->hdrs_updated = FALSE;
  s->paused = FALSE;
  s->unpause_requested = FALSE;
  s->restart_pending = FALSE;
  drop_bytes (s);
  reset_transfer_info (s);
  if (s->curl_handle) {
    curl_easy_cleanup (s->curl_handle);
    s->curl_handle = nullptr;
  }
  // The header list goes after the handle: libcurl does not copy a list given with
  // CURLOPT_HTTPHEADER, so it has to outlive the handle that uses it.
  if (s->slist) {
    curl_slist_free_all (s->slist);
    s->slist = nullptr;
  }
  // With drop_headers false the structure stays until begin_request replaces it or a later call
  // drops it. With it gone, get_header ignores any header line.
  if (drop_headers && s->http_headers) {
    nmb_structure_free (s->http_headers);
    s->http_headers = nullptr;
    NMB_DEBUG_OBJECT (s, "NULL'd the headers");
  }
}

/* Debug output of libcurl: text and sent headers as lines, data as dumps. Nothing that carries a
 * credential is written. */
int get_debug (CURL *, curl_infotype type, char *data, size_t size, void *clientp)
{
  auto *s = static_cast<NmbCurlHttpSrc *> (clientp);
  switch (type) {
    case CURLINFO_TEXT:
    case CURLINFO_HEADER_OUT: {
      // libcurl calls this for each piece of debug information because verbose mode is on for
      // every handle, so the redaction work is skipped when no one would see the line.
      if (nmb_debug_category_get_threshold (NMB_CAT_DEFAULT) < NMB_LEVEL_DEBUG)
        break;
      std::string text = nmb::curl::redact_header_block (std::string_view (data, size));
      while (!text.empty () && g_ascii_isspace (text.back ()))
        text.pop_back ();
      if (type == CURLINFO_TEXT)
        NMB_DEBUG_OBJECT (s, "%s", text.c_str ());
      else
        NMB_DEBUG_OBJECT (s, "outgoing header: %s", text.c_str ());
      break;
    }
    case CURLINFO_HEADER_IN:
      /* The header callback logs received headers. */
      break;
    case CURLINFO_DATA_IN:
      NMB_CAT_MEMDUMP_OBJECT (NMB_CAT_DEFAULT, s, "incoming data", data, size);
      break;
    case CURLINFO_DATA_OUT:
      NMB_CAT_MEMDUMP_OBJECT (NMB_CAT_DEFAULT, s, "outgoing data", data, size);
      break;
    case CURLINFO_SSL_DATA_IN:
      NMB_CAT_MEMDUMP_OBJECT (NMB_CAT_DEFAULT, s, "incoming ssl data", data, size);
      break;
    case CURLINFO_SSL_DATA_OUT:
      NMB_CAT_MEMDUMP_OBJECT (NMB_CAT_DEFAULT, s, "outgoing ssl data", data, size);
      break;
    default:
      NMB_DEBUG_OBJECT (s, "unknown debug info type %d", (int)type);
      NMB_CAT_MEMDUMP_OBJECT (NMB_CAT_DEFAULT, s, "unknown data", data, size);
      break;
  }
  // libcurl expects a debug callback to return 0.
  return 0;
}

// Starts a new set of response headers, so that those of a redirect do not mix with those of the
// final answer. http_headers is kept, and its status field is overwritten, so it ends up with the
// last status received.
void take_status_line (NmbCurlHttpSrc *s, std::string_view line)
{
  /* A second status line (a redirect, an interim answer) starts a new set of headers. */
  if (s->status_code != 0) {
    nmb_structure_free (s->response_headers);
    s->response_headers = nmb_structure_new_empty ("response-headers");
  }
  // At most three parts, so that a phrase keeps its spaces: "HTTP/1.1 404 Not Found" gives
  // "HTTP/1.1", "404" and "Not Found". "HTTP/2 200" gives two parts, parts[2] is then the closing
  // NULL, and the phrase becomes an empty string.
  gchar **parts = g_strsplit (std::string (line).c_str (), " ", 3);
  if (g_strv_length (parts) < 2) {
    NMB_WARNING_OBJECT (s, "Status line processing failed!");
    g_strfreev (parts);
    return;
  }
  s->status_code = (guint)g_ascii_strtoull (parts[1], nullptr, 10);
  g_free (s->reason_phrase);
  s->reason_phrase = g_strdup (parts[2] ? g_strstrip (parts[2]) : "");
  g_strfreev (parts);
  NMB_INFO_OBJECT (s, "Received status %u for request for URI %s: %s", s->status_code, log_uri (s).c_str (),
                   s->reason_phrase);
  nmb_structure_set (s->http_headers, "http-status-code", G_TYPE_UINT, s->status_code, NULL);
}

// Names are stored in lower case, so that lookups such as "content-type" work however the server
// wrote them. A repeated header is joined to the earlier value with a comma: two Via lines "a" and
// "b" become "a, b".
void take_header_line (NmbCurlHttpSrc *s, std::string_view line)
{
  std::size_t sep = line.find (": ");
  if (sep == std::string_view::npos) {
    NMB_WARNING_OBJECT (s, "Header processing failed! (%s)", nmb::curl::redact_header_block (line).c_str ());
    return;
  }
  gchar *name = g_ascii_strdown (line.data (), (gssize)sep);
  std::string value (line.substr (sep + 2));
  if (const gchar *old = nmb_structure_get_string (s->response_headers, name))
    value = std::string (old) + ", " + value;
  nmb_structure_set (s->response_headers, name, G_TYPE_STRING, value.c_str (), NULL);
  // The checks below look at this line's value alone, not at the joined one, which could begin
  // with an earlier header's text.
  std::string_view v (line.substr (sep + 2));
  if (g_str_equal (name, "accept-ranges") && v.size () == 4 && g_ascii_strncasecmp (v.data (), "none", 4) == 0) {
    s->seekable = NMBCURL_SEEKABLE_FALSE;
  } else if (g_str_equal (name, "content-range")) {
    std::size_t slash = v.find ('/');
    // Takes the total after the slash: "bytes 100-199/5000" sets content_size to 5000. A total
    // given as "*" does not begin with a digit, and content_size keeps its value.
    if (slash != std::string_view::npos && slash + 1 < v.size () && g_ascii_isdigit (v[slash + 1]))
      s->content_size = g_ascii_strtoull (std::string (v.substr (slash + 1)).c_str (), nullptr, 10);
  }
  g_free (name);
}

// Runs for each header line, status lines included. It must return the full length even for lines
// it ignores, because libcurl takes any other number as a failure and aborts the transfer.
size_t get_header (char *data, size_t size, size_t nitems, void *userdata)
{
  auto *s = static_cast<NmbCurlHttpSrc *> (userdata);
  const size_t len = size * nitems;
  std::string_view line (data, len);
  if (nmb_debug_category_get_threshold (NMB_CAT_DEFAULT) >= NMB_LEVEL_DEBUG)
    NMB_DEBUG_OBJECT (s, "Received header: %s", nmb::curl::redact_header_block (line).c_str ());
  Locked lock (&s->buffer_mutex);
  if (s->state == NMBCURL_UNLOCK)
    return len;
  if (!s->http_headers) {
    NMB_WARNING_OBJECT (s, "HTTP Headers Structure has already been sent, ignoring header");
    return len;
  }
  // libcurl passes the line with its line ending. Once that is removed, the blank line that closes
  // a header block is empty, and is neither parsed nor warned about.
  while (!line.empty () && (line.back () == '\n' || line.back () == '\r'))
    line.remove_suffix (1);
  if (line.size () >= 5 && g_ascii_strncasecmp (line.data (), "HTTP/", 5) == 0)
    take_status_line (s, line);
  else if (!line.empty ())
    take_header_line (s, line);
  // hdrs_updated makes handle_response look at the headers again, and info_stale makes get_chunks
  // refresh the length and address, which may belong to a different answer after a redirect.
  s->hdrs_updated = TRUE;
  s->info_stale = TRUE;
  return len;
}

// Either takes the whole piece or pauses the transfer. Returning len for unwanted bytes discards
// them without making libcurl report a write error.
size_t get_chunks (char *data, size_t size, size_t nmemb, void *userdata)
{
  auto *s = static_cast<NmbCurlHttpSrc *> (userdata);
  const size_t len = size * nmemb;
  NMB_LOG_OBJECT (s, "Received curl chunk for URI %s of size %d", log_uri (s).c_str (), (int)len);
  Locked lock (&s->buffer_mutex);
  /* Bytes of a request being dropped (a flush, a seek elsewhere) are of no use to anyone. */
  if (s->state == NMBCURL_UNLOCK || s->connection_status == NMBCURL_WANT_REMOVAL || s->restart_pending)
    return len;
  // After a pause libcurl delivers the same piece again, so nothing may be stored or counted
  // before this return. With nothing waiting, a piece is taken whatever its size; otherwise a
  // piece larger than the limit would pause again and again.
  if (s->buffer_len > 0 && (gsize)s->buffer_len + len > kMaxBufferedBytes) {
    s->paused = TRUE;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (s->info_stale)
    nmb_curl_http_src_capture_transfer_info_unlocked (s);
  // -1 means not decided yet. The choice is made at the first body bytes, when the status is
  // known: 200 means the server sent the resource from its start, so the bytes before
  // request_position must go, while a 206 answer starts at the right place.
  if (s->body_skip < 0) {
    s->body_skip = s->status_code == 200 ? s->request_position : 0;
    if (s->body_skip > 0)
      NMB_WARNING_OBJECT (s, "Server ignored the range, dropping the first %" G_GINT64_FORMAT " bytes", s->body_skip);
  }
  // For a request from byte 1000 answered with 200 in pieces of 600 bytes, the first piece is
  // skipped whole and leaves 400 to skip. The second loses 400 and its last 200 are stored.
  const gsize skip = (gsize)MIN ((gint64)len, s->body_skip);
  s->body_skip -= (gint64)skip;
  if (skip < len) {
    append_bytes (s, data + skip, len - skip);
    /* The worker wakes the streaming thread once it has read what the network had: waking it
     * for every read costs a system call and a thread switch each. */
  }
  return len;
}

// curl_easy_setopt takes its value as a variable argument and reads it with the type the option
// calls for, so T has to match exactly: numeric options need a long, hence the casts and the 1L
// constants at the calls. A refused option is logged and the request goes on without it.
template <typename T>
void set_option (NmbCurlHttpSrc *s, CURL *handle, CURLoption option, const char *name, T value)
{
  if (curl_easy_setopt (handle, option, value) != CURLE_OK)
    NMB_WARNING_OBJECT (s, "Cannot set unsupported option %s", name);
}
#define SET_OPTION(s, handle, option, value) set_option (s, handle, option, #option, value)

void set_http_version (NmbCurlHttpSrc *s, CURL *handle)
{
  switch (s->preferred_http_version) {
    case NMBCURL_HTTP_VERSION_1_0:
      NMB_DEBUG_OBJECT (s, "Setting version as HTTP/1.0");
      SET_OPTION (s, handle, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_0);
      break;
    case NMBCURL_HTTP_VERSION_1_1:
      NMB_DEBUG_OBJECT (s, "Setting version as HTTP/1.1");
      SET_OPTION (s, handle, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
      break;
    case NMBCURL_HTTP_VERSION_2_0:
      NMB_DEBUG_OBJECT (s, "Setting version as HTTP/2.0");
      // Handled apart from the others because a libcurl built without HTTP/2 refuses this value.
      // That is logged as information only, and the transfer goes on with libcurl's own choice of
      // version.
      if (curl_easy_setopt (handle, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_2_0) != CURLE_OK) {
        if (curl_version_info (CURLVERSION_NOW)->features & CURL_VERSION_HTTP2)
          NMB_WARNING_OBJECT (s, "Cannot set unsupported option CURLOPT_HTTP_VERSION");
        else
          NMB_INFO_OBJECT (s, "HTTP/2 unsupported by libcurl at this time");
      }
      break;
    default:
      NMB_WARNING_OBJECT (s, "Supplied a bogus HTTP version, using curl default!");
      break;
  }
}

// Called for each field of request_headers, under the object lock that create_easy_handle holds.
// curl_slist_append copies the line and returns the head of the list, which is why slist is stored
// anew and the line can be freed. TRUE keeps the iteration going.
gboolean append_header_line (GQuark field_id, const GValue *value, gpointer user_data)
{
  auto *s = static_cast<NmbCurlHttpSrc *> (user_data);
  const gchar *field = g_quark_to_string (field_id);
  gchar *text = G_VALUE_HOLDS_STRING (value) ? g_value_dup_string (value) : nmb_value_serialize (value);
  gchar *line = g_strdup_printf ("%s: %s", field, text ? text : "");
  s->slist = curl_slist_append (s->slist, line);
  g_free (line);
  g_free (text);
  return TRUE;
}

/* A new easy handle for the current settings, or NULL. With buffer_mutex held. */
CURL *create_easy_handle (NmbCurlHttpSrc *s)
{
  gchar *uri = nullptr;
  {
    // The address is copied under its own short lock, which ends before the object lock is taken
    // further down. set_uri_locked takes the two in the order uri_mutex, then object lock, and the
    // opposite nesting could deadlock with it.
    Locked lock (&s->uri_mutex);
    uri = g_strdup (s->uri);
  }
  if (!uri) {
    NMB_ERROR_OBJECT (s, "No URI for curl!");
    return nullptr;
  }
  CURL *handle = curl_easy_init ();
  if (!handle) {
    NMB_ERROR_OBJECT (s, "Couldn't init a curl easy handle!");
    g_free (uri);
    return nullptr;
  }
  NMB_INFO_OBJECT (s, "Creating a new handle for URI %s", nmb::curl::text_without_url_credentials (uri).c_str ());

  // libcurl calls the debug function only in verbose mode. With get_debug installed the output
  // goes to the element's log instead of stderr.
  if (curl_easy_setopt (handle, CURLOPT_VERBOSE, 1L) != CURLE_OK)
    NMB_WARNING_OBJECT (s, "Failed to set verbose!");
  if (curl_easy_setopt (handle, CURLOPT_DEBUGDATA, s) != CURLE_OK)
    NMB_WARNING_OBJECT (s, "Failed to set debug user_data!");
  if (curl_easy_setopt (handle, CURLOPT_DEBUGFUNCTION, get_debug) != CURLE_OK)
    NMB_WARNING_OBJECT (s, "Failed to set debug function!");
  SET_OPTION (s, handle, CURLOPT_URL, uri);
  // libcurl copies the strings it is given through setopt, so the address can be freed at once,
  // and so can the range text below. The header list and the error buffer are exceptions and stay
  // with the element.
  g_free (uri);
  /* Only the two protocols this element speaks, for redirects too: a location or a redirect to
   * file://, dict://, ftp:// or any other fails instead of reaching it. */
  SET_OPTION (s, handle, CURLOPT_PROTOCOLS_STR, "http,https");
  SET_OPTION (s, handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  /* The worker is one thread among many: libcurl must not use signals for its time-outs. */
  SET_OPTION (s, handle, CURLOPT_NOSIGNAL, 1L);

  // Held until the function returns, so that the handle gets one consistent set of properties. A
  // property changed later affects the next handle, not the one in flight.
  nmb::ObjectLock settings (s);
  if (s->username)
    SET_OPTION (s, handle, CURLOPT_USERNAME, s->username);
  if (s->password)
    SET_OPTION (s, handle, CURLOPT_PASSWORD, s->password);
  if (s->proxy_uri)
    SET_OPTION (s, handle, CURLOPT_PROXY, s->proxy_uri);
  if (s->no_proxy_list)
    SET_OPTION (s, handle, CURLOPT_NOPROXY, s->no_proxy_list);
  if (s->proxy_user)
    SET_OPTION (s, handle, CURLOPT_PROXYUSERNAME, s->proxy_user);
  if (s->proxy_pass)
    SET_OPTION (s, handle, CURLOPT_PROXYPASSWORD, s->proxy_pass);
  // Lets libcurl choose among the methods the server offers, rather than sending the credentials
  // by one fixed method from the start.
  SET_OPTION (s, handle, CURLOPT_HTTPAUTH, (long)CURLAUTH_ANY);
  for (guint i = 0; i < s->number_cookies; i++)
    SET_OPTION (s, handle, CURLOPT_COOKIELIST, s->cookies[i]);

  // A list may be left from an attempt that never reached end_request, for instance when queueing
  // failed. The handle that used it has been cleaned up by then, so it can be freed.
  if (s->slist) {
    curl_slist_free_all (s->slist);
    s->slist = nullptr;
  }
  nmb_structure_foreach (s->request_headers, append_header_line, s);
  if (s->slist && curl_easy_setopt (handle, CURLOPT_HTTPHEADER, s->slist) != CURLE_OK)
    NMB_WARNING_OBJECT (s, "Failed to set HTTP headers!");

  SET_OPTION (s, handle, CURLOPT_USERAGENT, s->user_agent ? s->user_agent : kFallbackUserAgent);
  SET_OPTION (s, handle, CURLOPT_ACCEPT_ENCODING, s->accept_compressed_encodings ? "" : "identity");
  SET_OPTION (s, handle, CURLOPT_FOLLOWLOCATION, (long)s->allow_3xx_redirect);
  long max_redirects = s->max_3xx_redirects;
  if (max_redirects < -1 || max_redirects > 255) {
    NMB_WARNING_OBJECT (s, "Value of %ld out of acceptable range for %s", max_redirects, "CURLOPT_MAXREDIRS");
    max_redirects = -1;
  }
  SET_OPTION (s, handle, CURLOPT_MAXREDIRS, max_redirects);
  SET_OPTION (s, handle, CURLOPT_TCP_KEEPALIVE, s->keep_alive ? 1L : 0L);
  if (s->timeout <= kMaxTimeout)
    SET_OPTION (s, handle, CURLOPT_TIMEOUT, (long)s->timeout);
  SET_OPTION (s, handle, CURLOPT_SSL_VERIFYPEER, s->strict_ssl ? 1L : 0L);
  if (s->custom_ca_file)
    SET_OPTION (s, handle, CURLOPT_CAINFO, s->custom_ca_file);

  // stop_position is the first byte not wanted, while an HTTP range names its last byte: positions
  // 100 and 200 give "100-199". Position 100 with no end gives "100-", and a read of the whole
  // resource sends no range at all, so the server answers with a plain 200.
  if (s->request_position != 0 || s->stop_position > 0) {
    gchar *range = s->stop_position > 0 ? g_strdup_printf ("%" G_GINT64_FORMAT "-%" G_GINT64_FORMAT,
                                                           s->request_position, s->stop_position - 1)
                                        : g_strdup_printf ("%" G_GINT64_FORMAT "-", s->request_position);
    NMB_DEBUG_OBJECT (s, "Requesting range: %s", range);
    SET_OPTION (s, handle, CURLOPT_RANGE, range);
    g_free (range);
  }
  set_http_version (s, handle);

  SET_OPTION (s, handle, CURLOPT_HEADERFUNCTION, get_header);
  SET_OPTION (s, handle, CURLOPT_HEADERDATA, s);
  SET_OPTION (s, handle, CURLOPT_WRITEFUNCTION, get_chunks);
  SET_OPTION (s, handle, CURLOPT_WRITEDATA, s);
  // libcurl writes the reason for a failure into this buffer for as long as the handle lives, so
  // it belongs to the element. handle_response reads it.
  SET_OPTION (s, handle, CURLOPT_ERRORBUFFER, s->curl_errbuf);
  /* Larger reads mean fewer callbacks and fewer hand-overs to the streaming thread. */
  SET_OPTION (s, handle, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  return handle;
}

/* Starts the request for the current range. With the worker's mutex and buffer_mutex held. */
NmbFlowReturn begin_request (NmbCurlHttpSrc *s, NmbCurlMultiTaskContext *ctx)
{
  NMB_INFO_OBJECT (s, "Starting new request for URI %s", log_uri (s).c_str ());
  // Cleared first, so that a failure without a text of its own does not show the reason of an
  // earlier request.
  s->curl_errbuf[0] = '\0';
  s->curl_handle = create_easy_handle (s);
  if (!s->curl_handle)
    return NMB_FLOW_ERROR;
  s->curl_result = CURLE_OK;
  s->body_skip = -1;
  reset_transfer_info (s);
  // On failure the handle is cleaned up here, as it was never given to the worker, and
  // transfer_begun stays FALSE. Nothing is then left in flight for create to wait for.
  if (!nmb_curl_http_src_add_queue_item (&ctx->queue, s)) {
    NMB_ERROR_OBJECT (s, "Couldn't create new queue item! Aborting...");
    curl_easy_cleanup (s->curl_handle);
    s->curl_handle = nullptr;
    return NMB_FLOW_ERROR;
  }
  // The worker is woken before the fields below are ready, but its callbacks need buffer_mutex,
  // which the caller still holds. They cannot see the old state or miss the header structures.
  nmb_curl_http_src_wake_worker_unlocked (ctx);
  s->state = NMBCURL_RUNNING;
  s->transfer_begun = TRUE;
  s->data_received = FALSE;
  NMB_DEBUG_OBJECT (s, "Submitted request for URI %s to curl", log_uri (s).c_str ());

  if (s->http_headers)
    nmb_structure_free (s->http_headers);
  NmbStructure *request_headers;
  {
    nmb::ObjectLock settings (s);
    request_headers = nmb::curl::copy_request_headers_for_posting (s->request_headers);
  }
  // This structure is later posted on the bus and pushed downstream, so it gets the address
  // without its user information and a copy of the request headers made for posting.
  s->http_headers = nmb_structure_new ("http-headers", "uri", G_TYPE_STRING, log_uri (s).c_str (), "request-headers",
                                       NMB_TYPE_STRUCTURE, request_headers, NULL);
  nmb_structure_free (request_headers);
  if (s->response_headers)
    nmb_structure_free (s->response_headers);
  s->response_headers = nmb_structure_new_empty ("response-headers");
  NMB_DEBUG_OBJECT (s, "Created a new headers object");
  return NMB_FLOW_OK;
}

/* The transfer ended without any status line: a dropped connection, an empty answer. */
bool ended_without_status (NmbCurlHttpSrc *s)
{
  // Only a finished transfer can be judged: while it runs, a status of 0 just means that the
  // answer has not come yet.
  if (s->status_code != 0 || s->state != NMBCURL_DONE)
    return false;
  switch (s->curl_result) {
    case CURLE_OK:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return true;
    default:
      return false;
  }
}

// Decides whether a request that brought no status line is worth another attempt. Unknown timing
// or an unknown errno ends in an error; a transfer that took longer than the timeout is tried
// again before errno is looked at, so 5.2 seconds with a timeout of 5 gives a retry.
Response judge_missing_status (NmbCurlHttpSrc *s)
{
  if (s->info_total_time < 0)
    return Response::error;
  gint timeout;
  {
    nmb::ObjectLock settings (s);
    timeout = s->timeout;
  }
  if (timeout > 0 && s->info_total_time > timeout)
    return Response::retry;
  if (s->info_os_errno < 0)
    return Response::error;
  NMB_WARNING_OBJECT (s, "Errno for CONNECT call was %ld (%s)", s->info_os_errno, g_strerror ((gint)s->info_os_errno));
  // A refused connection means that nothing listens there, so asking again is given up at once.
  // Other errno values are retried, 0 included.
  if (s->info_os_errno == ECONNREFUSED)
    return Response::error;
  s->hdrs_updated = FALSE;
  return Response::retry;
}

void note_redirect (NmbCurlHttpSrc *s)
{
  const gchar *effective = s->info_effective_url;
  if (!effective)
    return;
  // The lock stays for the rest of the function: s->uri is compared and redirect_uri replaced, and
  // query reads both from other threads under the same mutex.
  Locked lock (&s->uri_mutex);
  if (!s->uri)
    return;
  gsize shorter = MIN (strlen (effective), strlen (s->uri));
  if (g_ascii_strncasecmp (effective, s->uri, shorter) == 0)
    return;
  // redirect_uri keeps the full address for the URI query, while the log line and the structure
  // that gets posted carry the redacted one.
  std::string shown = nmb::curl::text_without_url_credentials (effective);
  NMB_INFO_OBJECT (s, "Got a redirect to %s, setting as redirect URI", shown.c_str ());
  g_free (s->redirect_uri);
  s->redirect_uri = g_strdup (effective);
  nmb_structure_set (s->http_headers, "redirection-uri", G_TYPE_STRING, shown.c_str (), NULL);
}

/* With buffer_mutex held; what must reach the bus or downstream goes into deferred. */
Response handle_response (NmbCurlHttpSrc *s, Deferred &deferred)
{
  NMB_DEBUG_OBJECT (s, "status code: %d (%s), curl return code %d", s->status_code,
                    s->reason_phrase ? s->reason_phrase : "", s->curl_result);
  // The checks run from the most to the least final: a libcurl failure, an HTTP error status, a
  // missing status, then new headers. A connection that dropped before any status also has a curl
  // error code, and is let past the first check so that it can be retried.
  const bool no_status = ended_without_status (s);
  if (s->curl_result != CURLE_OK && !no_status) {
    NMB_WARNING_OBJECT (s, "Curl failed the transfer (%d): %s", s->curl_result,
                        curl_easy_strerror ((CURLcode)s->curl_result));
    std::string reason = nmb::curl::text_without_url_credentials (s->curl_errbuf);
    NMB_DEBUG_OBJECT (s, "Reason for curl failure: %s", reason.c_str ());
    if (s->curl_result == CURLE_UNSUPPORTED_PROTOCOL) {
      std::string uri = log_uri (s);
      deferred.error (NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_OPEN_READ,
                      g_strdup ("Redirected to a location that is neither HTTP nor HTTPS"),
                      g_strdup_printf ("%s, URL: %s", reason.c_str (), uri.c_str ()));
    }
    return Response::error;
  }
  /* An error answer after a redirect names where it came from too. */
  if (s->hdrs_updated)
    note_redirect (s);
  if (s->status_code >= 400) {
    std::string uri = log_uri (s);
    NMB_WARNING_OBJECT (s, "Transfer for URI %s returned error status %u", uri.c_str (), s->status_code);
    {
      nmb::ObjectLock settings (s);
      s->retries_remaining = 0;
    }
    // Points into the element or at a constant. It stays valid because buffer_mutex is held until
    // the texts below have been formatted.
    const gchar *phrase =
        s->reason_phrase && *s->reason_phrase ? s->reason_phrase : standard_reason_phrase (s->status_code);
    std::string redirect;
    {
      Locked lock (&s->uri_mutex);
      redirect = s->redirect_uri ? nmb::curl::text_without_url_credentials (s->redirect_uri) : std::string ("(NULL)");
    }
    deferred.error (
        NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_NOT_FOUND, g_strdup (phrase),
        g_strdup_printf ("%s (%d), URL: %s, Redirect to: %s", phrase, s->status_code, uri.c_str (), redirect.c_str ()),
        nmb_structure_new ("details", "http-status-code", G_TYPE_UINT, s->status_code, "http-redirect-uri",
                           G_TYPE_STRING, redirect.c_str (), NULL));
    return Response::error;
  }
  if (no_status)
    return judge_missing_status (s);
  // create comes here on each pass. The part below runs once for each new set of headers, because
  // hdrs_updated is cleared at its end; later buffers of the same answer skip it.
  if (!s->hdrs_updated)
    return Response::ok;

  if (s->info_content_length < 0) {
    NMB_WARNING_OBJECT (s, "No Content-Length was specified in the response.");
    s->seekable = NMBCURL_SEEKABLE_FALSE;
  } else {
    NMB_DEBUG_OBJECT (s, "Content-Length was given as %" G_GINT64_FORMAT, (gint64)s->info_content_length);
    /* A range answer counts from the start of the range; a full answer (also one that ignored
     * the range) is the whole resource. */
    guint64 total = (guint64)s->info_content_length;
    // A 206 answer of 900 bytes asked for from byte 100 gives a total of 1000. When a
    // Content-Range has already set content_size, that value wins: for "bytes 100-199/5000" the
    // sum here is 200 but the size stays 5000.
    if (s->status_code == 206)
      total += (guint64)s->request_position;
    if (s->content_size == 0)
      s->content_size = total;
    /* A Content-Range total (or the first full answer) is the size of the resource; a closed
     * range alone is not. */
    NMB_BASE_SRC (s)->segment.duration = s->content_size;
    // Only an undecided source becomes seekable. One that was ruled out, by "Accept-Ranges: none"
    // for example, stays that way.
    if (s->seekable == NMBCURL_SEEKABLE_UNDECIDED)
      s->seekable = NMBCURL_SEEKABLE_TRUE;
    deferred.duration_changed = true;
  }
  if (nmb_structure_n_fields (s->response_headers) > 0) {
    // A copy, because the copy is given away in run while http_headers stays with the element for
    // later header lines.
    NmbStructure *headers = nmb_structure_copy (s->http_headers);
    nmb_structure_set (headers, "response-headers", NMB_TYPE_STRUCTURE, s->response_headers, NULL);
    deferred.headers = headers;
    if (const gchar *type = nmb_structure_get_string (s->response_headers, "content-type"))
      deferred.caps = caps_for_content_type (type);
  }
  s->hdrs_updated = FALSE;
  return Response::ok;
}

/* The request in flight is no use any more (cut by a flush, or for the range before a seek):
 * make sure the worker dropped it, end it, and answer whether create may go on. With both locks
 * held on entry; on a FALSE answer ret says what create answers and both locks are released. */
enum class Restart { ready, again, flushing };
// With ready both locks are still held and the old request is gone. With again or flushing both
// have been released, so create must start its loop from the top or return, without unlocking
// anything.
Restart drop_stale_request (NmbCurlHttpSrc *s, NmbCurlMultiTaskContext *ctx)
{
  if (s->connection_status != NMBCURL_NOT_CONNECTED) {
    // Only a connected request is marked. One that already waits for removal keeps its status, and
    // the wait below covers both cases.
    if (s->connection_status == NMBCURL_CONNECTED)
      s->connection_status = NMBCURL_WANT_REMOVAL;
    nmb_curl_http_src_wake_worker_unlocked (ctx);
    // Released before the wait: the condition variable gives up buffer_mutex only, and the worker
    // would otherwise be locked out by the mutex it needs to act on the removal.
    _nmb_mutex_unlock (&ctx->mutex);
    while (s->connection_status != NMBCURL_NOT_CONNECTED && s->state != NMBCURL_UNLOCK)
      _nmb_cond_wait (&s->buffer_cond, &s->buffer_mutex);
    bool flushing = s->state == NMBCURL_UNLOCK;
    _nmb_mutex_unlock (&s->buffer_mutex);
    return flushing ? Restart::flushing : Restart::again;
  }
  if (!s->restart_pending) {
    /* No seek chose a new range: go on where the stream stands. */
    s->request_position = (gint64)NMB_BASE_SRC (s)->segment.position;
    NMB_DEBUG_OBJECT (s, "Request was cut short, asking again from byte %" G_GINT64_FORMAT, s->request_position);
  }
  end_request (s, false);
  return Restart::ready;
}

// Runs on the streaming thread and answers with one buffer, the end of the stream, flushing or an
// error. Each turn of the loop looks at the state afresh; a turn starts over when a request had to
// be dropped or retried.
NmbFlowReturn create (NmbPushSrc *psrc, NmbBuffer **outbuf)
{
  auto *s = NMB_CURL_HTTP_SRC (psrc);
  NmbCurlMultiTaskContext *ctx = context_of (s);
  for (;;) {
    // The worker's mutex comes first, then buffer_mutex. Wherever this function needs the worker's
    // mutex again it lets go of buffer_mutex and returns to this point, which keeps that order.
    _nmb_mutex_lock (&ctx->mutex);
    _nmb_mutex_lock (&s->buffer_mutex);
    if (s->state == NMBCURL_UNLOCK) {
      _nmb_mutex_unlock (&s->buffer_mutex);
      _nmb_mutex_unlock (&ctx->mutex);
      return NMB_FLOW_FLUSHING;
    }
    // Without transfer_begun there is nothing to drop: a seek before the first request only sets
    // the range that begin_request will ask for.
    if (s->transfer_begun && (s->state == NMBCURL_REMOVED || s->restart_pending)) {
      Restart r = drop_stale_request (s, ctx);
      if (r == Restart::flushing)
        return NMB_FLOW_FLUSHING;
      if (r == Restart::again)
        continue;
    }
    if (!s->transfer_begun) {
      // A size of 0 means not known, and a stop position that is not positive means no end. With a
      // known size of 5000, a position of 5000 ends the stream here without asking the server for
      // an empty range.
      const bool past_end = (s->content_size > 0 && (guint64)s->request_position >= s->content_size) ||
                            (s->stop_position > 0 && s->request_position >= s->stop_position);
      NmbFlowReturn ret = past_end ? NMB_FLOW_EOS : begin_request (s, ctx);
      if (ret != NMB_FLOW_OK) {
        if (past_end)
          NMB_DEBUG_OBJECT (s, "Nothing left to request from byte %" G_GINT64_FORMAT, s->request_position);
        _nmb_mutex_unlock (&s->buffer_mutex);
        _nmb_mutex_unlock (&ctx->mutex);
        return ret;
      }
    }
    // Must be released before the wait below, or the worker and the other elements that share it
    // would stand still until this element got its bytes.
    _nmb_mutex_unlock (&ctx->mutex);

    // The conditions are tested again after each wake-up, as a condition variable may wake without
    // cause. Each one matches an event that ends the wait: body bytes, the end of the transfer, a
    // removal, or a seek that makes this request useless.
    while (s->buffer_len == 0 && s->state == NMBCURL_RUNNING && s->connection_status == NMBCURL_CONNECTED &&
           !s->restart_pending) {
      s->waiting_for_body = TRUE;
      _nmb_cond_wait (&s->buffer_cond, &s->buffer_mutex);
      s->waiting_for_body = FALSE;
    }

    if (s->state == NMBCURL_UNLOCK) {
      drop_bytes (s);
      _nmb_mutex_unlock (&s->buffer_mutex);
      return NMB_FLOW_FLUSHING;
    }
    // The request must be dropped first, which needs the worker's mutex. That mutex cannot be
    // taken while buffer_mutex is held, so the loop starts over and drop_stale_request does the
    // work.
    if (s->state == NMBCURL_REMOVED || s->restart_pending || s->connection_status == NMBCURL_WANT_REMOVAL) {
      _nmb_mutex_unlock (&s->buffer_mutex);
      continue;
    }

    Deferred deferred;
    Response response = handle_response (s, deferred);
    if (response == Response::retry) {
      // Once bytes have gone downstream, a repeated request would deliver them a second time, so
      // the failure is final. Before that, the same range can be asked for again without anyone
      // noticing.
      if (s->data_received) {
        NMB_WARNING_OBJECT (s, "Failed mid-transfer, can't continue for URI %s", log_uri (s).c_str ());
        response = Response::error;
      } else {
        gint before;
        {
          nmb::ObjectLock settings (s);
          before = s->retries_remaining;
          // Only a positive budget is counted down, so -1 stays -1 and does not run out. The
          // object lock covers the read and the change, because set_property writes this field
          // too.
          if (s->retries_remaining > 0)
            s->retries_remaining--;
        }
        if (before == 1) {
          NMB_WARNING_OBJECT (s, "Out of retries for URI %s", log_uri (s).c_str ());
          response = Response::error;
        } else {
          NMB_INFO_OBJECT (s, "Attempting retry for URI %s", log_uri (s).c_str ());
          end_request (s, true);
          _nmb_mutex_unlock (&s->buffer_mutex);
          deferred.run (s);
          continue;
        }
      }
    }
    if (response == Response::error) {
      // Unlock first, then run: the error message reaches handlers that may call back into the
      // element. The same order is kept on the other ways out that run the deferred work.
      _nmb_mutex_unlock (&s->buffer_mutex);
      deferred.run (s);
      return NMB_FLOW_ERROR;
    }

    if ((s->state == NMBCURL_RUNNING || s->state == NMBCURL_DONE) && s->buffer_len > 0) {
      NMB_LOG_OBJECT (s, "Pushing %u bytes of transfer for URI %s to pad", s->buffer_len, log_uri (s).c_str ());
      NmbBuffer *buf = take_bytes (s);
      // The offset is where the stream stands, so it continues correctly when a dropped request
      // has been replaced by a new one.
      NMB_BUFFER_OFFSET (buf) = NMB_BASE_SRC (s)->segment.position;
      s->data_received = TRUE;
      // Taking the bytes made room, so a paused transfer can go on. Resuming is left to the
      // worker, since an easy handle must not be used by two threads at once; the flag keeps a
      // second buffer from asking again. curl_multi_wakeup may be called from another thread and
      // needs no lock here.
      const bool resume = s->paused && !s->unpause_requested;
      if (resume)
        s->unpause_requested = TRUE;
      _nmb_mutex_unlock (&s->buffer_mutex);
      if (resume)
        curl_multi_wakeup (ctx->multi_handle);
      deferred.run (s);
      *outbuf = buf;
      return NMB_FLOW_OK;
    }
    // Reached only with no bytes left: a finished transfer first hands out what is waiting, and
    // the call after that finds the block empty and ends the stream.
    if (s->state == NMBCURL_DONE) {
      NMB_INFO_OBJECT (s, "Full body received, signalling EOS for URI %s.", log_uri (s).c_str ());
      end_request (s, false);
      _nmb_mutex_unlock (&s->buffer_mutex);
      deferred.run (s);
      return NMB_FLOW_EOS;
    }
    /* Nothing else is left: the waits above end only with body bytes or a request that is no
     * longer running. */
    if (s->state == NMBCURL_NONE)
      NMB_WARNING_OBJECT (s, "Got unexpected NMBCURL_NONE state!");
    else
      NMB_WARNING_OBJECT (s, "Unknown state of %u", (guint)s->state);
    _nmb_mutex_unlock (&s->buffer_mutex);
    deferred.run (s);
    return NMB_FLOW_ERROR;
  }
}

// Only records the new range; the streaming thread drops the old request at its next turn in
// create. A refused seek leaves the positions and the running transfer as they were.
gboolean do_seek (NmbBaseSrc *bsrc, NmbSegment *segment)
{
  auto *s = NMB_CURL_HTTP_SRC (bsrc);
  const auto start = (gint64)segment->start;
  // The unsigned "no stop" value with all bits set becomes -1 in this cast, which is how
  // stop_position marks an open end.
  const auto stop = (gint64)segment->stop;
  Locked lock (&s->buffer_mutex);
  NMB_DEBUG_OBJECT (s, "do_seek(%" G_GINT64_FORMAT ", %" G_GINT64_FORMAT ")", start, stop);
  if (s->state == NMBCURL_UNLOCK) {
    NMB_WARNING_OBJECT (s, "Attempt to seek while unlocked");
    return FALSE;
  }
  // A seek to the range already asked for keeps the request while none of its bytes have gone out.
  // start sets 0 and -1, so a first seek to byte 0 with an open end costs nothing. After
  // data_received the same range has to be fetched again.
  if (start == s->request_position && stop == s->stop_position && !s->data_received) {
    NMB_DEBUG_OBJECT (s, "Seek to current read/end position");
    return TRUE;
  }
  if (s->seekable == NMBCURL_SEEKABLE_FALSE) {
    NMB_WARNING_OBJECT (s, "Not seekable");
    return FALSE;
  }
  if (segment->rate < 0 || segment->format != NMB_FORMAT_BYTES) {
    NMB_WARNING_OBJECT (s, "Invalid seek segment");
    return FALSE;
  }
  if (s->content_size > 0 && (guint64)start >= s->content_size)
    NMB_WARNING_OBJECT (s, "Potentially seeking beyond end of file, might EOS immediately");
  s->request_position = start;
  s->stop_position = stop;
  /* The request under way (or its bytes not yet handed out) belongs to the old range. */
  if (s->transfer_begun)
    s->restart_pending = TRUE;
  return TRUE;
}

// Undecided counts as seekable, because nothing has ruled it out before the first answer; do_seek
// uses the same test.
gboolean is_seekable (NmbBaseSrc *bsrc)
{
  auto *s = NMB_CURL_HTTP_SRC (bsrc);
  Locked lock (&s->buffer_mutex);
  return s->seekable != NMBCURL_SEEKABLE_FALSE;
}

/* The size of the resource: the total of a Content-Range, else the first answer's length plus
 * the offset it was asked from. (The Content-Length of a range answer is only the range's.) */
gboolean get_content_length (NmbBaseSrc *bsrc, guint64 *size)
{
  auto *s = NMB_CURL_HTTP_SRC (bsrc);
  Locked lock (&s->buffer_mutex);
  if (s->content_size == 0) {
    NMB_DEBUG_OBJECT (s, "No content length has yet been set, or there was an error!");
    return FALSE;
  }
  *size = s->content_size;
  return TRUE;
}

// The URI query is answered here because only the element knows the redirect target. The lock
// keeps both strings alive while they are handed to the query; other queries go to the default
// handler of the pad.
gboolean query (NmbBaseSrc *bsrc, NmbQuery *q)
{
  auto *s = NMB_CURL_HTTP_SRC (bsrc);
  if (NMB_QUERY_TYPE (q) == NMB_QUERY_URI) {
    Locked lock (&s->uri_mutex);
    nmb_query_set_uri (q, s->uri);
    if (s->redirect_uri)
      nmb_query_set_uri_redirection (q, s->redirect_uri);
    return TRUE;
  }
  return nmb_pad_query_default (bsrc->srcpad, NMB_OBJECT (bsrc), q);
}

// Makes a blocked create return with flushing. The previous state is kept in pending_state for
// unlock_stop, and a second call does nothing, since it would save UNLOCK itself and lose the real
// state.
gboolean unlock (NmbBaseSrc *bsrc)
{
  auto *s = NMB_CURL_HTTP_SRC (bsrc);
  bool wake = false;
  {
    Locked lock (&s->buffer_mutex);
    if (s->state != NMBCURL_UNLOCK) {
      // A request in flight is also marked for removal, so that the worker lets go of it instead
      // of receiving bytes that get_chunks would throw away.
      if (s->state == NMBCURL_RUNNING && s->connection_status == NMBCURL_CONNECTED) {
        s->connection_status = NMBCURL_WANT_REMOVAL;
        wake = true;
      }
      s->pending_state = s->state;
      s->state = NMBCURL_UNLOCK;
      g_cond_signal (&s->buffer_cond);
    }
  }
  // Done after buffer_mutex is released: create takes the worker's mutex before buffer_mutex, and
  // taking them the other way round here could deadlock the two threads.
  if (wake) {
    NmbCurlMultiTaskContext *ctx = context_of (s);
    Locked lock (&ctx->mutex);
    nmb_curl_http_src_wake_worker_unlocked (ctx);
  }
  return TRUE;
}

// Brings back the state from before the flush. It does not restore a request that was cut off: its
// removal goes on, and create asks again from where the stream stands.
gboolean unlock_stop (NmbBaseSrc *bsrc)
{
  auto *s = NMB_CURL_HTTP_SRC (bsrc);
  Locked lock (&s->buffer_mutex);
  if (s->state == NMBCURL_UNLOCK) {
    s->state = s->pending_state;
    s->pending_state = NMBCURL_NONE;
    g_cond_signal (&s->buffer_cond);
  }
  return TRUE;
}

/* Every start reads from the beginning again, with a fresh retry budget. */
gboolean start (NmbBaseSrc *bsrc)
{
  auto *s = NMB_CURL_HTTP_SRC (bsrc);
  Locked lock (&s->buffer_mutex);
  // Size and seekability belong to the previous reading and are learned again from the first
  // answer; an old size could make create end the stream before it asks for anything.
  s->request_position = 0;
  s->stop_position = -1;
  s->content_size = 0;
  s->seekable = NMBCURL_SEEKABLE_UNDECIDED;
  s->restart_pending = FALSE;
  nmb::ObjectLock settings (s);
  s->retries_remaining = s->total_retries;
  return TRUE;
}

/* A stopped source holds no request: the worker lets go of the handle first. */
gboolean stop (NmbBaseSrc *bsrc)
{
  auto *s = NMB_CURL_HTTP_SRC (bsrc);
  // Comes before the lock and before end_request, which asserts that the worker no longer holds
  // the handle.
  nmb_curl_http_src_request_removal (s);
  Locked lock (&s->buffer_mutex);
  if (s->state == NMBCURL_UNLOCK)
    s->state = s->pending_state;
  end_request (s, true);
  release_block (s);
  s->pending_state = NMBCURL_NONE;
  return TRUE;
}

// Call with uri_mutex held. A new location gets the full retry budget; a NULL address clears it,
// and check_location then refuses to go to PAUSED. A transfer under way is not touched.
void set_uri_locked (NmbCurlHttpSrc *s, const gchar *uri)
{
  g_free (s->uri);
  s->uri = g_strdup (uri);
  nmb::ObjectLock settings (s);
  s->retries_remaining = s->total_retries;
}

// Call with the object lock held, since create_easy_handle reads these fields under it. A NULL
// value leaves the field NULL, and the matching option is then not set on the next handle.
void replace_string (gchar **field, const GValue *value)
{
  g_free (*field);
  *field = g_value_dup_string (value);
}

void set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  auto *s = NMB_CURL_HTTP_SRC (object);
  // The location has a mutex of its own and is handled before the object lock is taken:
  // set_uri_locked takes the object lock itself, so holding it here would deadlock.
  if (prop_id == PROP_URI) {
    Locked lock (&s->uri_mutex);
    set_uri_locked (s, g_value_get_string (value));
    return;
  }
  nmb::ObjectLock settings (s);
  switch (prop_id) {
    case PROP_USERNAME:
      replace_string (&s->username, value);
      break;
    case PROP_USERPASS:
      replace_string (&s->password, value);
      break;
    case PROP_PROXYURI:
      replace_string (&s->proxy_uri, value);
      break;
    case PROP_PROXYUSERNAME:
      replace_string (&s->proxy_user, value);
      break;
    case PROP_PROXYUSERPASS:
      replace_string (&s->proxy_pass, value);
      break;
    case PROP_COOKIES:
      g_strfreev (s->cookies);
      s->cookies = (gchar **)g_value_dup_boxed (value);
      // The count is kept beside the list because create_easy_handle loops by it; it is 0 for a
      // NULL list, so the loop does not touch the pointer.
      s->number_cookies = s->cookies ? g_strv_length (s->cookies) : 0;
      break;
    case PROP_USERAGENT:
      replace_string (&s->user_agent, value);
      break;
    case PROP_HEADERS: {
      const auto *headers = (const NmbStructure *)g_value_get_boxed (value);
      nmb_structure_free (s->request_headers);
      // NULL is replaced by an empty structure, so request_headers is never NULL and can be walked
      // and copied without a check.
      s->request_headers = headers ? nmb_structure_copy (headers) : nmb_structure_new_empty ("request-headers");
      break;
    }
    case PROP_COMPRESS:
      s->accept_compressed_encodings = g_value_get_boolean (value);
      break;
    case PROP_REDIRECT:
      s->allow_3xx_redirect = g_value_get_boolean (value);
      break;
    case PROP_MAXREDIRECT:
      s->max_3xx_redirects = g_value_get_int (value);
      break;
    case PROP_KEEPALIVE:
      s->keep_alive = g_value_get_boolean (value);
      break;
    case PROP_TIMEOUT:
      s->timeout = g_value_get_int (value);
      break;
    case PROP_STRICT_SSL:
      s->strict_ssl = g_value_get_boolean (value);
      break;
    case PROP_SSL_CA_FILE:
      replace_string (&s->custom_ca_file, value);
      break;
    case PROP_RETRIES:
      s->total_retries = g_value_get_int (value);
      s->retries_remaining = s->total_retries;
      break;
    case PROP_CONNECTIONMAXTIME:
      s->max_connection_time = g_value_get_uint (value);
      break;
    case PROP_MAXCONCURRENT_SERVER:
      s->max_conns_per_server = g_value_get_uint (value);
      break;
    case PROP_MAXCONCURRENT_PROXY:
      s->max_conns_per_proxy = g_value_get_uint (value);
      break;
    case PROP_MAXCONCURRENT_GLOBAL:
      s->max_conns_global = g_value_get_uint (value);
      break;
    case PROP_HTTPVERSION:
      s->preferred_http_version = (NmbCurlHttpVersionType)g_value_get_enum (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

void get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *s = NMB_CURL_HTTP_SRC (object);
  if (prop_id == PROP_URI) {
    Locked lock (&s->uri_mutex);
    g_value_set_string (value, s->uri);
    return;
  }
  // Held while the value is filled, because set_property may free the same string or list from
  // another thread.
  nmb::ObjectLock settings (s);
  switch (prop_id) {
    case PROP_USERNAME:
      g_value_set_string (value, s->username);
      break;
    case PROP_USERPASS:
      g_value_set_string (value, s->password);
      break;
    case PROP_PROXYURI:
      g_value_set_string (value, s->proxy_uri);
      break;
    case PROP_PROXYUSERNAME:
      g_value_set_string (value, s->proxy_user);
      break;
    case PROP_PROXYUSERPASS:
      g_value_set_string (value, s->proxy_pass);
      break;
    case PROP_COOKIES:
      g_value_set_boxed (value, s->cookies);
      break;
    case PROP_USERAGENT:
      g_value_set_string (value, s->user_agent);
      break;
    case PROP_HEADERS:
      g_value_set_boxed (value, s->request_headers);
      break;
    case PROP_COMPRESS:
      g_value_set_boolean (value, s->accept_compressed_encodings);
      break;
    case PROP_REDIRECT:
      g_value_set_boolean (value, s->allow_3xx_redirect);
      break;
    case PROP_MAXREDIRECT:
      g_value_set_int (value, s->max_3xx_redirects);
      break;
    case PROP_KEEPALIVE:
      g_value_set_boolean (value, s->keep_alive);
      break;
    case PROP_TIMEOUT:
      g_value_set_int (value, s->timeout);
      break;
    case PROP_STRICT_SSL:
      g_value_set_boolean (value, s->strict_ssl);
      break;
    case PROP_SSL_CA_FILE:
      g_value_set_string (value, s->custom_ca_file);
      break;
    case PROP_RETRIES:
      g_value_set_int (value, s->total_retries);
      break;
    case PROP_CONNECTIONMAXTIME:
      g_value_set_uint (value, s->max_connection_time);
      break;
    case PROP_MAXCONCURRENT_SERVER:
      g_value_set_uint (value, s->max_conns_per_server);
      break;
    case PROP_MAXCONCURRENT_PROXY:
      g_value_set_uint (value, s->max_conns_per_proxy);
      break;
    case PROP_MAXCONCURRENT_GLOBAL:
      g_value_set_uint (value, s->max_conns_global);
      break;
    case PROP_HTTPVERSION:
      g_value_set_enum (value, s->preferred_http_version);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

NmbURIType uri_get_type (GType)
{
  return NMB_URI_SRC;
}

const gchar *const *uri_get_protocols (GType)
{
  // Static and closed by a NULL entry, because the caller receives the pointer itself and finds
  // the end by that entry.
  static const gchar *const protocols[] = {"http", "https", nullptr};
  return protocols;
}

gchar *urihandler_get_uri (NmbURIHandler *handler)
{
  auto *s = NMB_CURL_HTTP_SRC (handler);
  Locked lock (&s->uri_mutex);
  // Returns a copy, which the caller frees: the element's own string may be replaced as soon as
  // the lock is released.
  return g_strdup (s->uri);
}

gboolean urihandler_set_uri (NmbURIHandler *handler, const gchar *uri, GError **)
{
  g_return_val_if_fail (uri != nullptr, FALSE);
  auto *s = NMB_CURL_HTTP_SRC (handler);
  Locked lock (&s->uri_mutex);
  if (s->uri)
    NMB_DEBUG_OBJECT (s, "URI already present as %s, updating to new URI %s",
                      nmb::curl::text_without_url_credentials (s->uri).c_str (),
                      nmb::curl::text_without_url_credentials (uri).c_str ());
  set_uri_locked (s, uri);
  return TRUE;
}

// Copies text but passes debug on as it is, so the caller hands over an allocated string and must
// not free it.
void post_open_error (NmbCurlHttpSrc *s, const char *text, gchar *debug)
{
  nmb_element_message_full (NMB_ELEMENT (s), NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_OPEN_READ,
                            g_strdup (text), debug, __FILE__, G_STRFUNC, __LINE__);
}

/* Whether the element may go to PAUSED: a location it can read is set. */
bool check_location (NmbCurlHttpSrc *s)
{
  gchar *uri;
  {
    // Works on a copy, so that no error is posted with uri_mutex held: a message handler that
    // reads the location would wait for it forever.
    Locked lock (&s->uri_mutex);
    uri = g_strdup (s->uri);
  }
  bool ok = uri && is_http_location (uri);
  if (!uri)
    post_open_error (s, dgettext (GETTEXT_PACKAGE, "No URL set."), g_strdup ("Missing URL"));
  else if (!ok)
    post_open_error (s, "Only HTTP and HTTPS locations can be read",
                     g_strdup_printf ("Unsupported protocol in location %s",
                                      nmb::curl::text_without_url_credentials (uri).c_str ()));
  g_free (uri);
  return ok;
}

gpointer parent_class = nullptr;

// The share in the worker is taken before the parent class goes to READY and given back on the way
// to NULL. Each successful nmb_curl_http_src_ref_multi must be matched by one
// nmb_curl_http_src_unref_multi.
NmbStateChangeReturn change_state (NmbElement *element, NmbStateChange transition)
{
  auto *s = NMB_CURL_HTTP_SRC (element);
  switch (transition) {
    case NMB_STATE_CHANGE_NULL_TO_READY:
      if (!nmb_curl_http_src_ref_multi (s)) {
        nmb_element_message_full (element, NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_FAILED,
                                  g_strdup ("Could not start the shared HTTP transfer thread"), nullptr, __FILE__,
                                  G_STRFUNC, __LINE__);
        return NMB_STATE_CHANGE_FAILURE;
      }
      break;
    case NMB_STATE_CHANGE_READY_TO_PAUSED:
      // Checked before the parent class acts, so the source is not started with a location it
      // cannot read. The element then stays in READY and keeps its share in the worker until it
      // goes to NULL.
      if (!check_location (s))
        return NMB_STATE_CHANGE_FAILURE;
      break;
    case NMB_STATE_CHANGE_READY_TO_NULL:
      // The request is removed while the element still has its share in the worker; after the
      // unref nothing would guarantee that a worker is there to let go of the handle.
      nmb_curl_http_src_request_removal (s);
      nmb_curl_http_src_unref_multi (s);
      break;
    default:
      break;
  }
  NmbStateChangeReturn ret = NMB_ELEMENT_CLASS (parent_class)->change_state (element, transition);
  // When the parent class refuses, the element stays in NULL and will not pass through READY to
  // NULL, so the share taken above is given back here.
  if (ret == NMB_STATE_CHANGE_FAILURE && transition == NMB_STATE_CHANGE_NULL_TO_READY)
    nmb_curl_http_src_unref_multi (s);
  return ret;
}

void finalize (GObject *object)
{
  auto *s = NMB_CURL_HTTP_SRC (object);
  /* An element is finalized in NULL: the worker holds nothing of it. */
  end_request (s, true);
  g_free (s->uri);
  g_free (s->redirect_uri);
  g_free (s->username);
  g_free (s->password);
  g_free (s->proxy_uri);
  g_free (s->no_proxy_list);
  g_free (s->proxy_user);
  g_free (s->proxy_pass);
  g_strfreev (s->cookies);
  g_free (s->user_agent);
  nmb_structure_free (s->request_headers);
  g_free (s->custom_ca_file);
  if (s->response_headers)
    nmb_structure_free (s->response_headers);
  // The block goes back first, because a pooled one is returned to the object that the next line
  // lets go of.
  release_block (s);
  blocks_of (s)->unref ();
  _nmb_mutex_clear (&s->uri_mutex);
  _nmb_mutex_clear (&s->buffer_mutex);
  g_cond_clear (&s->buffer_cond);
  G_OBJECT_CLASS (parent_class)->finalize (object);
}

// NMB_CURL_HTTP_VER overrides the default, but only with the exact texts "1.0", "1.1" or "2.0".
// With "2", or with "2.0" on a libcurl without HTTP/2, a warning is logged and the default stays,
// which in the second case is HTTP/1.1.
NmbCurlHttpVersionType pick_default_http_version ()
{
  const bool have_http2 = (curl_version_info (CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
  NmbCurlHttpVersionType version = have_http2 ? NMBCURL_HTTP_VERSION_2_0 : NMBCURL_HTTP_VERSION_1_1;
  const gchar *env = g_getenv ("NMB_CURL_HTTP_VER");
  if (!env)
    return version;
  NMB_INFO ("Seen env var NMB_CURL_HTTP_VER with value %s", env);
  if (g_str_equal (env, "1.0"))
    return NMBCURL_HTTP_VERSION_1_0;
  if (g_str_equal (env, "1.1"))
    return NMBCURL_HTTP_VERSION_1_1;
  if (g_str_equal (env, "2.0") && have_http2)
    return NMBCURL_HTTP_VERSION_2_0;
  NMB_WARNING ("Unsupported HTTP version: %s. Fallback to default", env);
  return version;
}

void install_properties (GObjectClass *gobject_class)
{
  const auto rw = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // Marks the passwords and the cookies as secret, in addition to being readable and writable, so
  // give this flag to any new property that holds a credential.
  const auto secret = (GParamFlags)(rw | NMB_PARAM_SECRET);
  auto string = [&] (guint id, const char *name, const char *nick, const char *blurb, const char *def,
                     GParamFlags flags) {
    g_object_class_install_property (gobject_class, id, g_param_spec_string (name, nick, blurb, def, flags));
  };
  auto boolean = [&] (guint id, const char *name, const char *nick, const char *blurb, gboolean def) {
    g_object_class_install_property (gobject_class, id, g_param_spec_boolean (name, nick, blurb, def, rw));
  };
  auto uinteger = [&] (guint id, const char *name, const char *nick, const char *blurb, guint lo, guint hi, guint def) {
    g_object_class_install_property (gobject_class, id, g_param_spec_uint (name, nick, blurb, lo, hi, def, rw));
  };
  auto integer = [&] (guint id, const char *name, const char *nick, const char *blurb, gint lo, gint hi, gint def) {
    g_object_class_install_property (gobject_class, id, g_param_spec_int (name, nick, blurb, lo, hi, def, rw));
  };
  string (PROP_URI, "location", "Location", "URI of resource to read", nullptr, rw);
  string (PROP_USERNAME, "user-id", "user-id", "HTTP location URI user id for authentication", nullptr, rw);
  string (PROP_USERPASS, "user-pw", "user-pw", "HTTP location URI password for authentication", nullptr, secret);
  /* The documented default is the environment's; the GParamSpec copies the text. */
  g_object_class_install_property (gobject_class, PROP_PROXYURI,
                                   g_param_spec_string ("proxy", "Proxy", "URI of HTTP proxy server",
                                                        g_getenv ("http_proxy"),
                                                        (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_NAME |
                                                                      G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB)));
  string (PROP_PROXYUSERNAME, "proxy-id", "proxy-id", "HTTP proxy URI user id for authentication", nullptr, rw);
  string (PROP_PROXYUSERPASS, "proxy-pw", "proxy-pw", "HTTP proxy URI password for authentication", nullptr, secret);
  g_object_class_install_property (
      gobject_class, PROP_COOKIES,
      g_param_spec_boxed ("cookies", "Cookies", "List of HTTP Cookies", G_TYPE_STRV, secret));
  string (PROP_USERAGENT, "user-agent", "User-Agent", "URI of resource requested", kDocumentedUserAgent, rw);
  g_object_class_install_property (gobject_class, PROP_HEADERS,
                                   g_param_spec_boxed ("extra-headers", "Extra Headers",
                                                       "Extra headers to append to the HTTP request",
                                                       NMB_TYPE_STRUCTURE, rw));
  boolean (PROP_COMPRESS, "compress", "Compress", "Allow compressed content encodings", FALSE);
  boolean (PROP_REDIRECT, "automatic-redirect", "automatic-redirect",
           "Allow HTTP Redirections (HTTP Status Code 300 series)", TRUE);
  integer (PROP_MAXREDIRECT, "max-redirect", "Max-Redirect",
           "Maximum number of permitted redirections. -1 is unlimited.", -1, 255, kDefaultMaxRedirects);
  boolean (PROP_KEEPALIVE, "keep-alive", "Keep-Alive", "Toggle keep-alive for connection reuse.", TRUE);
  integer (PROP_TIMEOUT, "timeout", "Timeout", "Value in seconds before timeout a blocking request (0 = no timeout)", 0,
           kMaxTimeout, kDefaultTimeout);
  boolean (PROP_STRICT_SSL, "ssl-strict", "SSL Strict", "Strict SSL certificate checking", TRUE);
  string (PROP_SSL_CA_FILE, "ssl-ca-file", "SSL CA File",
          "Location of an SSL CA file to use for checking SSL certificates", nullptr, rw);
  integer (PROP_RETRIES, "retries", "Retries", "Maximum number of retries until giving up (-1=infinite)", -1, 9999,
           kDefaultRetries);
  uinteger (PROP_CONNECTIONMAXTIME, "max-connection-time", "Max-Connection-Time",
            "Maximum amount of time to keep-alive HTTP connections", 2, 60, kDefaultConnectionTime);
  uinteger (PROP_MAXCONCURRENT_SERVER, "max-connections-per-server", "Max-Connections-Per-Server",
            "Maximum number of connections allowed per server for HTTP/1.x", 1, 60, kDefaultConnectionsServer);
  uinteger (PROP_MAXCONCURRENT_PROXY, "max-connections-per-proxy", "Max-Connections-Per-Proxy",
            "Maximum number of concurrent connections allowed per proxy for HTTP/1.x", 1, 60, kDefaultConnectionsProxy);
  uinteger (PROP_MAXCONCURRENT_GLOBAL, "max-connections", "Max-Connections",
            "Maximum number of concurrent connections allowed for HTTP/1.x", 1, 255, kDefaultConnectionsGlobal);
  g_object_class_install_property (gobject_class, PROP_HTTPVERSION,
                                   g_param_spec_enum ("http-version", "HTTP-Version",
                                                      "The preferred HTTP protocol version", NMB_TYPE_CURL_HTTP_VERSION,
                                                      default_http_version, rw));
}

void class_init (gpointer g_class, gpointer)
{
  auto *klass = static_cast<NmbCurlHttpSrcClass *> (g_class);
  parent_class = g_type_class_peek_parent (klass);
  // Done in class_init, which runs once and before the first instance exists, so libcurl is set up
  // before any handle is made.
  curl_global_init (CURL_GLOBAL_ALL);
  NMB_DEBUG_CATEGORY_INIT (nmb_curl_http_src_debug, "curlhttpsrc", 0, "UriHandler for libcURL");
  NMB_DEBUG_CATEGORY_INIT (nmb_curl_multi_loop_debug, "curl_multi_loop", 0, "libcURL loop thread debugging");
  NMB_CAT_INFO (nmb_curl_multi_loop_debug, "Testing the curl_multi_loop debugging prints");
  // Needs the debug category registered above, because it logs, and has to come before
  // install_properties, which uses the result as the default of "http-version".
  default_http_version = pick_default_http_version ();

  auto *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->set_property = set_property;
  gobject_class->get_property = get_property;
  gobject_class->finalize = finalize;
  install_properties (gobject_class);

  static NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_add_static_pad_template (element_class, &src_template);
  nmb_element_class_set_metadata (element_class, "HTTP Client Source using libcURL", "Source/Network",
                                  "Receiver data as a client over a network via HTTP using cURL", "The Nembra team");
  element_class->change_state = change_state;

  auto *base_class = NMB_BASE_SRC_CLASS (klass);
  base_class->query = query;
  base_class->get_size = get_content_length;
  base_class->is_seekable = is_seekable;
  base_class->do_seek = do_seek;
  base_class->unlock = unlock;
  base_class->unlock_stop = unlock_stop;
  base_class->start = start;
  base_class->stop = stop;
  NMB_PUSH_SRC_CLASS (klass)->create = create;

  // The shared context is prepared with the class, so it is there when the first element asks for
  // it in the change from NULL to READY.
  nmb_curl_http_src_init_multi_context (&klass->multi_task_context);
}

// GObject hands out zeroed memory, so fields not set here start as NULL, 0 or FALSE. The values
// must agree with the defaults given in install_properties.
void instance_init (GTypeInstance *instance, gpointer)
{
  auto *s = reinterpret_cast<NmbCurlHttpSrc *> (instance);
  g_mutex_init (&s->uri_mutex);
  g_mutex_init (&s->buffer_mutex);
  g_cond_init (&s->buffer_cond);
  // The environment is read once for each new element; later changes to it do not reach existing
  // ones. An unset variable gives NULL, and then no proxy option is set. no_proxy_list has no
  // property and comes only from here.
  s->proxy_uri = g_strdup (g_getenv ("http_proxy"));
  s->no_proxy_list = g_strdup (g_getenv ("no_proxy"));
  s->user_agent = g_strdup_printf ("Nembra curlhttpsrc libcurl/%s", curl_version_info (CURLVERSION_NOW)->version);
  s->request_headers = nmb_structure_new_empty ("request-headers");
  s->request_position = 0;
  s->stop_position = -1;
  s->allow_3xx_redirect = TRUE;
  s->max_3xx_redirects = kDefaultMaxRedirects;
  s->keep_alive = TRUE;
  s->timeout = kDefaultTimeout;
  s->strict_ssl = TRUE;
  s->total_retries = kDefaultRetries;
  s->retries_remaining = kDefaultRetries;
  s->max_connection_time = kDefaultConnectionTime;
  s->max_conns_per_server = kDefaultConnectionsServer;
  s->max_conns_per_proxy = kDefaultConnectionsProxy;
  s->max_conns_global = kDefaultConnectionsGlobal;
  s->preferred_http_version = default_http_version;
  s->state = NMBCURL_NONE;
  s->pending_state = NMBCURL_NONE;
  s->connection_status = NMBCURL_NOT_CONNECTED;
  s->seekable = NMBCURL_SEEKABLE_UNDECIDED;
  /* Two blocks take turns while downstream keeps up: one fills while the other is handed out. */
  s->blocks = nmb::curl::BodyBlocks::create (kBlockSize, 2);
  reset_transfer_info (s);
  /* The element answers the end of the stream itself. */
  nmb_base_src_set_automatic_eos (NMB_BASE_SRC (s), FALSE);
  nmb_base_src_set_format (NMB_BASE_SRC (s), NMB_FORMAT_BYTES);
}

void uri_handler_init (gpointer g_iface, gpointer)
{
  auto *iface = static_cast<NmbURIHandlerInterface *> (g_iface);
  iface->get_type = uri_get_type;
  iface->get_protocols = uri_get_protocols;
  iface->get_uri = urihandler_get_uri;
  iface->set_uri = urihandler_set_uri;
}

} // namespace

extern "C" {

GType nmb_curl_http_version_get_type (void)
{
  static gsize type = 0;
  // Static because GLib keeps the pointer to this array for as long as the type exists; the entry
  // of zeros marks its end.
  static const GEnumValue values[] = {
      {NMBCURL_HTTP_VERSION_1_0, "HTTP Version 1.0", "1.0"},
      {NMBCURL_HTTP_VERSION_1_1, "HTTP Version 1.1", "1.1"},
      {NMBCURL_HTTP_VERSION_2_0, "HTTP Version 2.0", "2.0"},
      {0, nullptr, nullptr},
  };
  if (g_once_init_enter (&type))
    g_once_init_leave (&type, g_enum_register_static ("NmbCurlHttpVersionType", values));
  return type;
}

GType nmb_curl_http_src_get_type (void)
{
  static gsize type = 0;
  if (g_once_init_enter (&type)) {
    GType t = g_type_register_static_simple (NMB_TYPE_PUSH_SRC, "NmbCurlHttpSrc", sizeof (NmbCurlHttpSrcClass),
                                             class_init, sizeof (NmbCurlHttpSrc), instance_init, (GTypeFlags)0);
    const GInterfaceInfo uri_info = {uri_handler_init, nullptr, nullptr};
    // Added before g_once_init_leave publishes the type, so another thread cannot get the type
    // without its URI handler interface. The other thread waits in g_once_init_enter until then.
    g_type_add_interface_static (t, NMB_TYPE_URI_HANDLER, &uri_info);
    g_once_init_leave (&type, t);
  }
  return type;
}

// For callers outside this namespace that log the location; the result has no user information in
// it and is freed by the caller with g_free.
gchar *nmb_curl_http_src_dup_uri_for_log (NmbCurlHttpSrc *s)
{
  return g_strdup (log_uri (s).c_str ());
}

// Call with buffer_mutex held, as get_chunks does. Values that libcurl cannot give become -1 or
// NULL, which handle_response and judge_missing_status read as not known. Without a handle nothing
// changes, and the values stay marked as stale.
void nmb_curl_http_src_capture_transfer_info_unlocked (NmbCurlHttpSrc *s)
{
  CURL *handle = s->curl_handle;
  if (!handle)
    return;
  char *url = nullptr;
  g_free (s->info_effective_url);
  // The address libcurl returns belongs to the handle and goes away with it, so the element keeps
  // its own copy.
  s->info_effective_url =
      curl_easy_getinfo (handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK ? g_strdup (url) : nullptr;
  curl_off_t length = -1;
  s->info_content_length =
      curl_easy_getinfo (handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK ? length : -1;
  double total = 0;
  s->info_total_time = curl_easy_getinfo (handle, CURLINFO_TOTAL_TIME, &total) == CURLE_OK ? total : -1;
  long os_errno = 0;
  s->info_os_errno = curl_easy_getinfo (handle, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK ? os_errno : -1;
  s->info_stale = FALSE;
}

} // extern "C"
