/* "curlsmtpsink" (NmbCurlSmtpSink): sends the rendered data as mail attachments through an
 * SMTP server. A mail holds a text part ("message-body") and "nbr-attachments" attachments, one
 * per file name, each base64-encoded while libcurl reads it; a mail with several attachments
 * stays one transfer (live mode). Optionally a POP server is logged into before each mail. */
#pragma once

#include "curlmail.h"
#include "curltlssink.h"

G_BEGIN_DECLS

#define NMB_TYPE_CURL_SMTP_SINK (nmb_curl_smtp_sink_get_type ())
#define NMB_CURL_SMTP_SINK(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_CURL_SMTP_SINK, NmbCurlSmtpSink))
#define NMB_IS_CURL_SMTP_SINK(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_CURL_SMTP_SINK))

typedef struct _NmbCurlSmtpSink NmbCurlSmtpSink;
typedef struct _NmbCurlSmtpSinkClass NmbCurlSmtpSinkClass;

/* The base64 encoder of the current attachment and the mail text waiting for libcurl (part
 * headers, the end of an attachment, the closing boundary). */
typedef struct {
  GByteArray *chunk_array;
  nmb::curl::MailBase64 encoder;
} Base64Chunk;

struct _NmbCurlSmtpSink {
  NmbCurlTlsSink parent;

  /*< private >*/
  Base64Chunk *base64_chunk;
  GByteArray *payload_headers; /* header text to send before more attachment data */
  struct curl_slist *curl_recipients;
  gchar *mail_rcpt;
  gchar *mail_from;
  gchar *subject;
  gchar *message_body;
  gchar *content_type;
  gboolean use_ssl;
  gint nbr_attachments;
  gchar *pop_user;
  gchar *pop_passwd;
  gchar *pop_location;
  CURL *pop_curl;
  gboolean transfer_end; /* the mail's last data went to libcurl after EOS */
  gint curr_attachment;  /* from 1 */
  gboolean reset_transfer_options;
  gboolean final_boundary_added;
  gboolean eos;
};

struct _NmbCurlSmtpSinkClass {
  NmbCurlTlsSinkClass parent_class;
};

GType nmb_curl_smtp_sink_get_type (void);

G_END_DECLS
