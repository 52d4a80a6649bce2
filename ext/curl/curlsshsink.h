/* NmbCurlSshSink: the SSH log-in and host-key settings of the SFTP sink, and the class operation
 * that applies them to the easy handle (subclasses call it themselves). */
#pragma once

#include "curlbasesink.h"

G_BEGIN_DECLS

/* The values equal libcurl's CURLSSH_AUTH_PUBLICKEY and CURLSSH_AUTH_PASSWORD. */
typedef enum {
  NMB_CURL_SSH_AUTH_NONE = 0,
  NMB_CURL_SSH_AUTH_PUBLICKEY = 1,
  NMB_CURL_SSH_AUTH_PASSWORD = 2,
} NmbCurlSshAuthType;

#define NMB_TYPE_CURL_SSH_AUTH_TYPE (nmb_curl_ssh_auth_type_get_type ())
GType nmb_curl_ssh_auth_type_get_type (void);

#define NMB_TYPE_CURL_SSH_SINK (nmb_curl_ssh_sink_get_type ())
#define NMB_CURL_SSH_SINK(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_CURL_SSH_SINK, NmbCurlSshSink))
#define NMB_CURL_SSH_SINK_GET_CLASS(obj)                                                                               \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_CURL_SSH_SINK, NmbCurlSshSinkClass))

typedef struct _NmbCurlSshSink NmbCurlSshSink;
typedef struct _NmbCurlSshSinkClass NmbCurlSshSinkClass;

struct _NmbCurlSshSink {
  NmbCurlBaseSink parent;

  /*< protected >*/
  NmbCurlSshAuthType ssh_auth_type;
  gchar *ssh_pub_keyfile;
  gchar *ssh_priv_keyfile;
  gchar *ssh_key_passphrase;
  gchar *ssh_knownhosts;
  gboolean ssh_accept_unknownhost;
  gchar *ssh_host_public_key_md5;
  gchar *ssh_host_public_key_sha256;
};

struct _NmbCurlSshSinkClass {
  NmbCurlBaseSinkClass parent_class;

  /* Applies the SSH fields to the easy handle. With the lock. */
  gboolean (*set_options_unlocked) (NmbCurlBaseSink *sink);
};

GType nmb_curl_ssh_sink_get_type (void);

gboolean nmb_curl_ssh_sink_set_options_unlocked (NmbCurlBaseSink *sink);

G_END_DECLS
