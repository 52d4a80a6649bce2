/*
 * Uploads data as HTTP POST requests by filling in hooks of the curl base sink. The option hook
 * sets up proxy, authentication and, for https, TLS; the per-file hook builds the request headers.
 * Data goes out either chunked or, with "use-content-length", as one request per buffer, and the
 * header code and the data hook must agree on which. While a proxy with credentials is being
 * connected, the poll hook watches for the tunnel and restarts the request on it. Fields shared
 * between threads are guarded by the object lock, which the functions ending in _unlocked expect
 * to be held.
 */
#include "curlhttpsink.h"

#include "curlfieldproperty.h"
#include "curlprotocolline.h"

#include <nmb/error.h>
#include <nmb/message.h>
#include <nmb/structure.h>

#include <cstring>
#include <string>

NMB_DEBUG_CATEGORY_STATIC (curlhttpsink_debug);
#define NMB_CAT_DEFAULT curlhttpsink_debug

#define DEFAULT_PROXY_PORT 3128
#define RESPONSE_100_CONTINUE 100
// The proxy's answer to CONNECT once the tunnel stands.
#define RESPONSE_CONNECT_PROXY 200

enum {
  PROP_0,
  PROP_PROXY,
  PROP_PROXY_PORT,
  PROP_PROXY_USER_NAME,
  PROP_PROXY_USER_PASSWD,
  PROP_USE_CONTENT_LENGTH,
  PROP_CONTENT_TYPE
};

#define parent_class nmb_curl_http_sink_parent_class
G_DEFINE_TYPE (NmbCurlHttpSink, nmb_curl_http_sink, NMB_TYPE_CURL_TLS_SINK)

static bool is_https (NmbCurlBaseSink *bcsink)
{
  return g_str_has_prefix (bcsink->url ? bcsink->url : "", "https://");
}

static bool append_header (NmbCurlHttpSink *sink, const std::string &line)
{
  // curl_slist_append copies the line and returns null on failure, leaving the old list intact.
  // The field is therefore updated only on success, so that the list built so far is not lost.
  struct curl_slist *list = curl_slist_append (sink->header_list, line.c_str ());
  if (!list)
    return false;
  sink->header_list = list;
  return true;
}

static gboolean nmb_curl_http_sink_set_header_unlocked (NmbCurlBaseSink *bcsink)
{
  auto *sink = NMB_CURL_HTTP_SINK (bcsink);
  // The headers are built afresh for each file. libcurl keeps a pointer to the list rather than a
  // copy, so the list stays in the sink after this function returns.
  curl_slist_free_all (sink->header_list);
  sink->header_list = nullptr;

  if (sink->use_content_length) {
    // The size of the next buffer becomes the Content-Length: a buffer of 1500 bytes announces
    // 1500. nmb_curl_http_sink_transfer_data_buffer ends the body at the same buffer, and the two
    // must stay in step.
    const curl_off_t size = (curl_off_t)nmb_curl_base_sink_next_buffer_size_unlocked (bcsink);
    if (!nmb_curl_setopt_off (bcsink, CURLOPT_POSTFIELDSIZE_LARGE, size, "failed to set HTTP content-length: %s"))
      return FALSE;
  } else {
    // The total size is not known in advance here; chunked encoding lets the body end without it.
    append_header (sink, "Transfer-Encoding: chunked");
  }

  // A type set through the property wins over the one found in the caps.
  const gchar *content_type = sink->content_type ? sink->content_type : sink->discovered_content_type;
  if (content_type) {
    // The text goes into the header line as it stands, so one that does not fit a protocol line
    // stops the request with an error instead of being sent.
    if (!nmb::curl::fits_protocol_line (content_type)) {
      nmb_curl_base_sink_set_error_unlocked (bcsink, "%s",
                                             nmb::curl::protocol_line_error ("content type", content_type).c_str ());
      return FALSE;
    }
    append_header (sink, std::string ("Content-Type: ") + content_type);
  } else {
    NMB_WARNING_OBJECT (sink, "No content-type available to set in header, continue without it");
    // An empty value keeps libcurl from labelling the body as a form.
    append_header (sink, "Content-Type:");
  }

  if (bcsink->file_name) {
    // The file name is held to the same rule, since it ends up in a header too.
    if (!nmb::curl::fits_protocol_line (bcsink->file_name)) {
      nmb_curl_base_sink_set_error_unlocked (bcsink, "%s",
                                             nmb::curl::protocol_line_error ("file name", bcsink->file_name).c_str ());
      return FALSE;
    }
    append_header (sink, std::string ("Content-Disposition: attachment; filename=\"") + bcsink->file_name + "\"");
  }

  // Has the server answer the headers before the body is sent, so that a request it turns down
  // need not cost the whole upload.
  if (sink->use_content_length)
    append_header (sink, "Expect: 100-continue");

  return nmb_curl_setopt_slist (bcsink, CURLOPT_HTTPHEADER, sink->header_list, "failed to set HTTP headers: %s");
}

/* A proxy URL taken from the environment carries credentials when it has both parts. */
static bool url_has_credentials (const gchar *url)
{
  if (!url || !*url)
    return false;
  bool both = false;
  CURLU *h = curl_url ();
  // Guessing the scheme lets a bare "user:pw@host" parse, and the second flag admits schemes this
  // libcurl was not built for. That text counts as having credentials; "user@host" does not.
  if (h && curl_url_set (h, CURLUPART_URL, url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char *user = nullptr, *password = nullptr;
    both = curl_url_get (h, CURLUPART_USER, &user, 0) == CURLUE_OK && user &&
           curl_url_get (h, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK && password;
    // The strings from curl_url_get belong to the caller. A part that was not found is still null,
    // which curl_free accepts.
    curl_free (user);
    curl_free (password);
  }
  curl_url_cleanup (h);
  return both;
}

static gboolean nmb_curl_http_sink_set_proxy_unlocked (NmbCurlHttpSink *sink, const gchar *http_proxy,
                                                       const gchar *https_proxy)
{
  auto *bcsink = NMB_CURL_BASE_SINK (sink);
  // The sink's own proxy property takes precedence over the environment.
  if (sink->proxy) {
    if (!nmb_curl_setopt_str (bcsink, CURLOPT_PROXY, sink->proxy, "failed to set proxy: %s") ||
        !nmb_curl_setopt_long (bcsink, CURLOPT_PROXYPORT, (long)sink->proxy_port, "failed to set proxy port: %s"))
      return FALSE;
    // A name without a password, or the reverse, is treated as no credentials, and neither is
    // passed on.
    if (sink->proxy_user && *sink->proxy_user && sink->proxy_passwd && *sink->proxy_passwd) {
      if (!nmb_curl_setopt_str (bcsink, CURLOPT_PROXYUSERNAME, sink->proxy_user, "failed to set proxy user name: %s") ||
          !nmb_curl_setopt_str (bcsink, CURLOPT_PROXYPASSWORD, sink->proxy_passwd, "failed to set proxy password: %s"))
        return FALSE;
      // Besides choosing the authentication option below, this flag makes
      // nmb_curl_http_sink_transfer_prepare_poll_wait watch the connection.
      sink->proxy_auth = TRUE;
    }
    // For https the proxy must open a tunnel with CONNECT, so that TLS runs through it to the
    // server itself.
    if (is_https (bcsink) &&
        !nmb_curl_setopt_long (bcsink, CURLOPT_HTTPPROXYTUNNEL, 1L, "failed to set HTTP proxy tunnel: %s"))
      return FALSE;
  } else {
    /* libcurl takes the proxy from the environment itself. */
    sink->proxy_auth = url_has_credentials (http_proxy) || url_has_credentials (https_proxy);
  }
  // Lets libcurl pick a method from those the proxy offers, which can take an extra round trip.
  if (sink->proxy_auth && !nmb_curl_setopt_long (bcsink, CURLOPT_PROXYAUTH, (long)CURLAUTH_ANY,
                                                 "failed to set proxy authentication method: %s"))
    return FALSE;
  return TRUE;
}

static gboolean nmb_curl_http_sink_set_options_unlocked (NmbCurlBaseSink *bcsink)
{
  auto *sink = NMB_CURL_HTTP_SINK (bcsink);
  // The environment is read here just to learn whether a proxy is in use and whether it comes with
  // credentials.
  const gchar *http_proxy = g_getenv ("http_proxy");
  const gchar *https_proxy = g_getenv ("https_proxy");
  // With no proxy in the property or the environment, the proxy options are left untouched.
  if ((sink->proxy || http_proxy || https_proxy) &&
      !nmb_curl_http_sink_set_proxy_unlocked (sink, http_proxy, https_proxy))
    return FALSE;
  if (!nmb_curl_setopt_long (bcsink, CURLOPT_POST, 1L, "failed to set HTTP POST: %s") ||
      !nmb_curl_setopt_long (bcsink, CURLOPT_HTTPAUTH, (long)CURLAUTH_ANY,
                             "failed to set HTTP authentication methods: %s"))
    return FALSE;
  if (is_https (bcsink)) {
    NMB_DEBUG_OBJECT (sink, "setting up tls options");
    return NMB_CURL_TLS_SINK_GET_CLASS (sink)->set_options_unlocked (bcsink);
  }
  return TRUE;
}

/* With "use-content-length" each request carries one rendered buffer, so the data handed to
 * libcurl stops at the end of it: the next buffer is the body of the next request. */
static size_t nmb_curl_http_sink_transfer_data_buffer (NmbCurlBaseSink *bcsink, void *curl_ptr, size_t block_size,
                                                       guint *last_chunk)
{
  auto *sink = NMB_CURL_HTTP_SINK (bcsink);
  gboolean one_buffer;
  {
    // The lock covers only the reading of the flag and is released before the calls that fetch
    // data.
    nmb::ObjectLock lock (sink);
    one_buffer = sink->use_content_length;
  }
  if (!one_buffer)
    return NMB_CURL_BASE_SINK_CLASS (parent_class)->transfer_data_buffer (bcsink, curl_ptr, block_size, last_chunk);
  gsize len = 0;
  const guint8 *data = nmb_curl_base_sink_peek_data (bcsink, &len);
  // Copies at most one block. With a buffer of 1500 bytes and blocks of 1000, the first call takes
  // 1000 and the second the remaining 500, which then equals len and marks the last chunk.
  size_t n = MIN (len, block_size);
  // memcpy must not be given a null pointer even for zero bytes, so an empty buffer skips it.
  if (n > 0)
    memcpy (curl_ptr, data, n);
  nmb_curl_base_sink_consume_data (bcsink, n);
  // Equal sizes mean the buffer is used up; this also holds for an empty one, where both are zero.
  if (n == len) {
    nmb_curl_base_sink_peek_data (bcsink, &len);
    *last_chunk = TRUE;
  }
  return n;
}

static void nmb_curl_http_sink_transfer_prepare_poll_wait (NmbCurlBaseSink *bcsink)
{
  auto *sink = NMB_CURL_HTTP_SINK (bcsink);
  nmb::ObjectLock lock (sink);
  // Nothing to do once the tunnel has been dealt with, or when the proxy needs no credentials.
  // Otherwise each call looks at the CONNECT answer again until it is 200.
  if (sink->proxy_conn_established || sink->proxy_resp == RESPONSE_CONNECT_PROXY || !sink->proxy_auth)
    return;
  NMB_DEBUG_OBJECT (sink, "prep transfers: connecting proxy");
  long resp = -1;
  curl_easy_getinfo (bcsink->curl, CURLINFO_HTTP_CONNECTCODE, &resp);
  sink->proxy_resp = resp;
  curl_off_t uploaded = 0;
  // Bytes already uploaded show that the request is under way on the tunnel, and this decides
  // between the two branches below.
  curl_easy_getinfo (bcsink->curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  if (resp == RESPONSE_CONNECT_PROXY && uploaded > 0) {
    /* Starting over now would lose the data already sent. */
    sink->proxy_conn_established = TRUE;
  } else if (resp == RESPONSE_CONNECT_PROXY) {
    NMB_DEBUG_OBJECT (sink, "received HTTP/1.0 200 Connection Established");
    /* The request starts over on the tunnel, with its headers set again. */
    curl_multi_remove_handle (bcsink->multi_handle, bcsink->curl);
    // Frees the old header list, which the handle still points to, so the handle has to be out of
    // the multi handle meanwhile. The object lock this function expects is held since the top.
    nmb_curl_http_sink_set_header_unlocked (bcsink);
    curl_multi_add_handle (bcsink->multi_handle, bcsink->curl);
    sink->proxy_conn_established = TRUE;
  }
}

static gboolean nmb_curl_http_sink_transfer_verify_response_code (NmbCurlBaseSink *bcsink)
{
  long resp = 0;
  curl_easy_getinfo (bcsink->curl, CURLINFO_RESPONSE_CODE, &resp);
  NMB_DEBUG_OBJECT (bcsink, "response code: %ld", resp);
  // Codes 100 to 299 pass. A redirect such as 302 is an error here, and so is 0, which libcurl
  // reports when no response code was received.
  if (resp >= RESPONSE_100_CONTINUE && resp < 300)
    return TRUE;
  // The status code also travels as a number in the message details, so an application need not
  // parse it out of the text.
  nmb_element_message_full_with_details (
      NMB_ELEMENT (bcsink), NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_WRITE,
      g_strdup_printf ("HTTP response error code: %ld", resp), nullptr, __FILE__, G_STRFUNC, __LINE__,
      nmb_structure_new ("details", "http-status-code", G_TYPE_UINT, (guint)resp, NULL));
  return FALSE;
}

static void nmb_curl_http_sink_set_content_type_from_caps (NmbCurlBaseSink *bcsink, NmbCaps *caps)
{
  auto *sink = NMB_CURL_HTTP_SINK (bcsink);
  const NmbStructure *structure = nmb_caps_get_structure (caps, 0);
  if (!structure)
    return;
  const gchar *name = nmb_structure_get_name (structure);
  const gchar *boundary = nullptr;
  gchar *type;
  // Multipart data needs its boundary in the header, or the receiver could not tell the parts
  // apart: boundary "abc" gives "multipart/form-data; boundary=abc". Other caps names are used as
  // the type unchanged.
  if (g_strcmp0 (name, "multipart/form-data") == 0 &&
      (boundary = nmb_structure_get_string (structure, "boundary")) != nullptr)
    type = g_strconcat (name, "; boundary=", boundary, nullptr);
  else
    type = g_strdup (name);
  // The string is put together beforehand, so the lock is held just for the swap and the log line.
  // The sink owns the string from here on.
  nmb::ObjectLock lock (sink);
  g_free (sink->discovered_content_type);
  sink->discovered_content_type = type;
  NMB_DEBUG_OBJECT (sink, "discovered content type %s", type);
}

static gboolean nmb_curl_http_sink_stop (NmbBaseSink *bsink)
{
  auto *sink = NMB_CURL_HTTP_SINK (bsink);
  // The parent is stopped first, before the lock is taken, and its result is what the caller gets.
  gboolean ret = NMB_BASE_SINK_CLASS (parent_class)->stop (bsink);
  nmb::ObjectLock lock (sink);
  // Forgets the type taken from the caps, so that the next run does not send a stale one. A type
  // set through the property stays.
  g_free (sink->discovered_content_type);
  sink->discovered_content_type = nullptr;
  return ret;
}

static void nmb_curl_http_sink_finalize (GObject *gobject)
{
  auto *sink = NMB_CURL_HTTP_SINK (gobject);
  NMB_DEBUG ("finalizing curlhttpsink");
  // proxy, proxy_user, proxy_passwd and content_type are not freed here: they are field
  // properties, whose strings free_field_properties handles.
  g_free (sink->discovered_content_type);
  curl_slist_free_all (sink->header_list);
  G_OBJECT_CLASS (parent_class)->finalize (gobject);
}

static void nmb_curl_http_sink_init (NmbCurlHttpSink *sink)
{
  // The port repeats the default of "proxy-port", since a spec's default does not reach the field
  // by itself.
  sink->proxy_port = DEFAULT_PROXY_PORT;
  // Stands for no CONNECT answer read yet.
  sink->proxy_resp = -1;
}

static void nmb_curl_http_sink_class_init (NmbCurlHttpSinkClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);
  NmbBaseSinkClass *basesink_class = NMB_BASE_SINK_CLASS (klass);
  NmbCurlBaseSinkClass *bcsink_class = (NmbCurlBaseSinkClass *)klass;

  NMB_DEBUG_CATEGORY_INIT (curlhttpsink_debug, "curlhttpsink", 0, "curl http sink element");

  gobject_class->finalize = nmb_curl_http_sink_finalize;
  // This setter takes the running state into account property by property: changes in PAUSED and
  // PLAYING are refused with a warning unless the property carries kFieldWhileRunning.
  gobject_class->set_property = nmb::curl::field_set_property_while_running;
  gobject_class->get_property = nmb::curl::field_get_property;
  basesink_class->stop = nmb_curl_http_sink_stop;

  // Building the headers is the whole of the per-file work; the URL is not set here.
  bcsink_class->set_per_file_options_unlocked = nmb_curl_http_sink_set_header_unlocked;
  bcsink_class->set_options_unlocked = nmb_curl_http_sink_set_options_unlocked;
  bcsink_class->set_content_type_from_caps = nmb_curl_http_sink_set_content_type_from_caps;
  bcsink_class->transfer_prepare_poll_wait = nmb_curl_http_sink_transfer_prepare_poll_wait;
  bcsink_class->transfer_verify_response_code = nmb_curl_http_sink_transfer_verify_response_code;
  bcsink_class->transfer_data_buffer = nmb_curl_http_sink_transfer_data_buffer;

  nmb_element_class_set_static_metadata (element_class, "Curl http sink", "Sink/Network",
                                         "Upload data over HTTP/HTTPS protocol using libcurl", "The Nembra team");

  using namespace nmb::curl;
  const GParamFlags flags = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // Has to come after the category is set up, as the property records store this pointer.
  NmbDebugCategory *cat = curlhttpsink_debug;
  // Marked as a URL because a proxy address may contain a name and password, which are left out
  // when it is logged or read back.
  install_field_property (gobject_class, PROP_PROXY,
                          g_param_spec_string ("proxy", "Proxy", "HTTP proxy server URI", nullptr, flags),
                          G_STRUCT_OFFSET (NmbCurlHttpSink, proxy), "proxy", cat, kFieldUrl);
  install_field_property (
      gobject_class, PROP_PROXY_PORT,
      g_param_spec_int ("proxy-port", "Proxy port", "HTTP proxy server port", 0, G_MAXINT, DEFAULT_PROXY_PORT, flags),
      G_STRUCT_OFFSET (NmbCurlHttpSink, proxy_port), "proxy port", cat);
  install_field_property (gobject_class, PROP_PROXY_USER_NAME,
                          g_param_spec_string ("proxy-user", "Proxy user name",
                                               "Proxy user name to use for proxy authentication", nullptr, flags),
                          G_STRUCT_OFFSET (NmbCurlHttpSink, proxy_user), "proxy user", cat);
  install_field_property (gobject_class, PROP_PROXY_USER_PASSWD,
                          g_param_spec_string ("proxy-passwd", "Proxy user password",
                                               "Proxy user password to use for proxy authentication", nullptr, flags),
                          G_STRUCT_OFFSET (NmbCurlHttpSink, proxy_passwd), "proxy password", cat, kFieldSecret);
  // Cannot change while running, so the headers and the data hook see the same value throughout a
  // transfer.
  install_field_property (gobject_class, PROP_USE_CONTENT_LENGTH,
                          g_param_spec_boolean ("use-content-length", "Use content length header",
                                                "Use the Content-Length HTTP header instead of "
                                                "Transfer-Encoding header",
                                                FALSE, flags),
                          G_STRUCT_OFFSET (NmbCurlHttpSink, use_content_length), "use_content_length", cat);
  // The one property here that may change while running. A new value is used the next time the
  // headers are built, not in a request already sent.
  install_field_property (gobject_class, PROP_CONTENT_TYPE,
                          g_param_spec_string ("content-type", "Content type",
                                               "Content Type to use for the Content-Type header. If not set, "
                                               "detected mime type will be used",
                                               nullptr, flags),
                          G_STRUCT_OFFSET (NmbCurlHttpSink, content_type), "content type", cat, kFieldWhileRunning);
}
