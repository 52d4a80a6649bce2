/* A minimal HTTP/1.1 client for the servers that scenarios start: one request per plain TCP
 * connection, the response read until the server closes it. No redirects, no chunked transfer
 * decoding, no TLS. */
#pragma once

#include <gio/gio.h>
#include <nmb/structure.h>

G_BEGIN_DECLS

typedef struct {
  const gchar *method;
  gchar *host;
  gint port;
  /* The request target: the URI's path as written in the URI (still percent-encoded). */
  gchar *path;
  const gchar *content_type;
  /* NULL sends no body and no Content-Length header. */
  const gchar *body;
  gsize body_length;
  /* How long the exchange may take, in milliseconds; 0 takes the default bound. */
  guint timeout_ms;
} NmbValidateHttpRequest;

typedef struct {
  /* The single line after the header block, or NULL when the response has no empty line. */
  gchar *body;
  gsize body_length;
  /* The status of the status line; 0 until parsed or when the line carries none. */
  gint status;
} NmbValidateHttpResponse;

/* Releases what the response holds and sets it back to empty. */
void nmb_validate_http_response_clear (NmbValidateHttpResponse *response);

/* How long a request and its response may take when nothing says otherwise. */
#define NMB_VALIDATE_HTTP_DEFAULT_TIMEOUT_MS 30000u

/* Performs the request that the "uri", "method", "body", "headers" (the Content-Type),
 * "expected-response" and "timeout" (the bound of the exchange, a clock time) fields of
 * @structure describe. FALSE sets @error: the G_IO_ERROR domain for missing fields, URIs without
 * host, port or path, requests that would not be one request on the wire, time-outs, failed
 * statuses and unexpected bodies; the URI parser's or the connection's own error otherwise. */
gboolean run_http_request (const NmbStructure *structure, GError **error);

G_END_DECLS

namespace nmb::validate {

/* Sends @request and reads its response into @response (cleared first). The response ends where
 * its Content-Length says, else when the server closes the connection. FALSE with @error set
 * (G_IO_ERROR_INVALID_ARGUMENT) before connecting when the method is not a single token, or a
 * line break or other control character would go out in the request line or a header; on a
 * connection, write or read failure; when the response is not complete within the time bound
 * (G_IO_ERROR_TIMED_OUT); or when the status is outside 200-299. @response keeps what was parsed
 * in every case. */
gboolean send_http_request (const NmbValidateHttpRequest *request, NmbValidateHttpResponse *response, GError **error);

} // namespace nmb::validate
