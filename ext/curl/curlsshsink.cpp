/*
 * Applies the SSH log-in and host-key settings to the sink's libcurl handle and answers libcurl's
 * question about the server's key. Properties only fill fields of the instance; nothing reaches
 * libcurl until set_options_unlocked runs, which copies the fields into options, registers the
 * host-key callback and refuses settings that cannot work. During the connection libcurl calls
 * that callback with the result of its known_hosts lookup, and the callback returns the verdict.
 * Options are applied with the object lock already held, whereas the callback takes the lock
 * itself.
 */
#include "curlsshsink.h"

#include "curlfieldproperty.h"

#include <cstring>

NMB_DEBUG_CATEGORY_STATIC (curlsshsink_debug);
#define NMB_CAT_DEFAULT curlsshsink_debug

// GObject reserves property id 0, so the real ids start after PROP_0.
enum {
  PROP_0,
  PROP_SSH_AUTH_TYPE,
  PROP_SSH_PUB_KEYFILE,
  PROP_SSH_PRIV_KEYFILE,
  PROP_SSH_KEY_PASSPHRASE,
  PROP_SSH_KNOWNHOSTS,
  PROP_SSH_HOST_PUBLIC_KEY_MD5,
  PROP_SSH_HOST_PUBLIC_KEY_SHA256,
  PROP_SSH_ACCEPT_UNKNOWNHOST
};

G_DEFINE_TYPE (NmbCurlSshSink, nmb_curl_ssh_sink, NMB_TYPE_CURL_BASE_SINK)

GType nmb_curl_ssh_auth_type_get_type (void)
{
  // The first caller registers the type while concurrent callers wait in g_once_init_enter, since
  // a type name can be registered only once. GLib keeps using the values table afterwards, so it
  // must be static, and the zero entry marks its end.
  static gsize type = 0;
  static const GEnumValue values[] = {
      {NMB_CURL_SSH_AUTH_NONE, "Not allowed", "none"},
      {NMB_CURL_SSH_AUTH_PUBLICKEY, "Public/private key files", "pubkey"},
      {NMB_CURL_SSH_AUTH_PASSWORD, "Password authentication", "password"},
      {0, nullptr, nullptr},
  };
  if (g_once_init_enter (&type))
    g_once_init_leave (&type, g_enum_register_static ("NmbCurlSshAuthType", values));
  return (GType)type;
}

// The chosen type is cast to long and handed to libcurl without a translation table, so a
// differing value must stop the build.
static_assert (NMB_CURL_SSH_AUTH_PUBLICKEY == CURLSSH_AUTH_PUBLICKEY);
static_assert (NMB_CURL_SSH_AUTH_PASSWORD == CURLSSH_AUTH_PASSWORD);

// Turns libcurl's known_hosts result into a verdict: a match proceeds, a mismatch is refused, and
// an unknown host depends on ssh_accept_unknownhost. The sink arrives through clientp, as set with
// CURLOPT_SSH_KEYDATA. The lock is taken in here, so the transfer must not run with it held.
static int nmb_curl_ssh_sink_sshkey_cb (CURL *, const struct curl_khkey *, const struct curl_khkey *,
                                        enum curl_khmatch match, void *clientp)
{
  auto *sink = NMB_CURL_SSH_SINK (clientp);
  switch (match) {
    case CURLKHMATCH_OK:
      NMB_INFO_OBJECT (sink, "Remote public host key is matching known_hosts, OK to proceed.");
      return CURLKHSTAT_FINE;
    // The host has an entry but with another key. ssh_accept_unknownhost is not consulted, because
    // it covers only hosts without an entry.
    case CURLKHMATCH_MISMATCH:
      NMB_WARNING_OBJECT (sink, "Remote public host key mismatch in known_hosts, aborting connection.");
      return CURLKHSTAT_REJECT;
    case CURLKHMATCH_MISSING: {
      gboolean accept;
      {
        // The setting is a property that another thread may change during the transfer, so it is
        // copied under the lock, which is released before logging.
        nmb::ObjectLock lock (sink);
        accept = sink->ssh_accept_unknownhost;
      }
      if (accept) {
        NMB_INFO_OBJECT (sink, "Accepting and adding new public host key to known_hosts.");
        // Besides accepting the key, this makes libcurl record it, so that a later connection can
        // find it as a match.
        return CURLKHSTAT_FINE_ADD_TO_FILE;
      }
      NMB_WARNING_OBJECT (sink, "Remote public host key is unknown, rejecting connection.");
      return CURLKHSTAT_REJECT;
    }
    default: {
      // The error setter expects the lock to be held, and this callback runs without it.
      nmb::ObjectLock lock (sink);
      nmb_curl_base_sink_set_error_unlocked (NMB_CURL_BASE_SINK (sink),
                                             "libcurl internal error during known_host matching");
      return CURLKHSTAT_REJECT;
    }
  }
}

// Stops at the first option that fails, with the options before it already set on the handle, so a
// caller must treat FALSE as "do not start the transfer". Strings left NULL are skipped and keep
// whatever the handle has.
gboolean nmb_curl_ssh_sink_set_options_unlocked (NmbCurlBaseSink *bcsink)
{
  auto *sink = NMB_CURL_SSH_SINK (bcsink);
  if (sink->ssh_pub_keyfile && !nmb_curl_setopt_str (bcsink, CURLOPT_SSH_PUBLIC_KEYFILE, sink->ssh_pub_keyfile,
                                                     "failed to set public key file: %s"))
    return FALSE;
  if (sink->ssh_priv_keyfile && !nmb_curl_setopt_str (bcsink, CURLOPT_SSH_PRIVATE_KEYFILE, sink->ssh_priv_keyfile,
                                                      "failed to set private key file: %s"))
    return FALSE;
  if (sink->ssh_knownhosts &&
      !nmb_curl_setopt_str (bcsink, CURLOPT_SSH_KNOWNHOSTS, sink->ssh_knownhosts, "failed to set known_hosts file: %s"))
    return FALSE;
  if (sink->ssh_host_public_key_md5) {
    // Only the length is checked: 16 bytes of MD5 written as two hex digits each make 32
    // characters. A form with colons between the bytes has 47 and is refused.
    if (strlen (sink->ssh_host_public_key_md5) != 32) {
      nmb_curl_base_sink_set_error_unlocked (bcsink,
                                             "MD5-hash string has invalid length, must be exactly 32 hexdigits!");
      return FALSE;
    }
    if (!nmb_curl_setopt_str (bcsink, CURLOPT_SSH_HOST_PUBLIC_KEY_MD5, sink->ssh_host_public_key_md5,
                              "failed to set remote host's public key MD5: %s"))
      return FALSE;
  }
  if (sink->ssh_host_public_key_sha256 &&
      !nmb_curl_setopt_str (bcsink, CURLOPT_SSH_HOST_PUBLIC_KEY_SHA256, sink->ssh_host_public_key_sha256,
                            "failed to set remote host's public key SHA256: %s"))
    return FALSE;

  // The property starts as "none", so a log-in method has to be chosen before any transfer. Left
  // alone, the field is 0 and the error ends in "type: 0.".
  if (sink->ssh_auth_type != NMB_CURL_SSH_AUTH_PUBLICKEY && sink->ssh_auth_type != NMB_CURL_SSH_AUTH_PASSWORD) {
    nmb_curl_base_sink_set_error_unlocked (bcsink, "Error: unsupported authentication type: %d.",
                                           (int)sink->ssh_auth_type);
    return FALSE;
  }
  if (!nmb_curl_setopt_long (bcsink, CURLOPT_SSH_AUTH_TYPES, (long)sink->ssh_auth_type,
                             "failed to set authentication type: %s"))
    return FALSE;
  if (sink->ssh_auth_type == NMB_CURL_SSH_AUTH_PUBLICKEY) {
    // A missing passphrase only warns, because a private key file may be stored unencrypted.
    if (sink->ssh_key_passphrase) {
      if (!nmb_curl_setopt_str (bcsink, CURLOPT_KEYPASSWD, sink->ssh_key_passphrase,
                                "failed to set private key passphrase: %s"))
        return FALSE;
    } else {
      NMB_WARNING_OBJECT (sink, "Warning: key authentication chosen but 'ssh-key-passphrase' not provided!");
    }
  }

  // Both options belong together: the callback casts clientp to the sink without a check for NULL.
  // No reference is taken here, so the sink must outlive the use of the handle.
  if (!nmb_curl_setopt_ptr (bcsink, CURLOPT_SSH_KEYFUNCTION, (void *)nmb_curl_ssh_sink_sshkey_cb,
                            "failed to set SSH_KEYFUNCTION callback: %s") ||
      !nmb_curl_setopt_ptr (bcsink, CURLOPT_SSH_KEYDATA, sink, "failed to set CURLOPT_SSH_KEYDATA: %s"))
    return FALSE;

  /* libcurl checks the server's host key only against a known-hosts file or a fingerprint:
   * without either, any server would do, so that takes the user's explicit consent. */
  if (!sink->ssh_knownhosts && !sink->ssh_host_public_key_md5 && !sink->ssh_host_public_key_sha256 &&
      !sink->ssh_accept_unknownhost) {
    nmb_curl_base_sink_set_error_unlocked (bcsink,
                                           "no way to check the server's host key: set 'ssh-knownhosts' or a host key "
                                           "checksum, or allow any host with 'ssh-accept-unknownhost'");
    return FALSE;
  }
  return TRUE;
}

// Nothing to set: GObject zero-fills a new instance, which gives NMB_CURL_SSH_AUTH_NONE, NULL
// strings and FALSE, the same defaults the properties declare.
static void nmb_curl_ssh_sink_init (NmbCurlSshSink *) {}

static void nmb_curl_ssh_sink_class_init (NmbCurlSshSinkClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);

  NMB_DEBUG_CATEGORY_INIT (curlsshsink_debug, "curlsshsink", 0, "curl ssh sink element");

  gobject_class->set_property = nmb::curl::field_set_property;
  gobject_class->get_property = nmb::curl::field_get_property;
  // Fills this class's own slot, which a subclass inherits and may replace.
  klass->set_options_unlocked = nmb_curl_ssh_sink_set_options_unlocked;

  nmb_element_class_set_static_metadata (element_class, "Curl SSH sink", "Sink/Network",
                                         "Upload data over SSH/SFTP using libcurl", "The Nembra team");

  using namespace nmb::curl;
  const GParamFlags flags = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  NmbDebugCategory *cat = curlsshsink_debug;
  // The offset tells the shared property functions which field to read and write, so the field's
  // type has to fit the kind of param spec.
  install_field_property (gobject_class, PROP_SSH_AUTH_TYPE,
                          g_param_spec_enum ("ssh-auth-type", "SSH authentication type",
                                             "SSH authentication method to authenticate on the SSH/SFTP server",
                                             NMB_TYPE_CURL_SSH_AUTH_TYPE, NMB_CURL_SSH_AUTH_NONE, flags),
                          G_STRUCT_OFFSET (NmbCurlSshSink, ssh_auth_type), "ssh_auth_type", cat);
  install_field_property (gobject_class, PROP_SSH_PUB_KEYFILE,
                          g_param_spec_string ("ssh-pub-keyfile", "SSH public key file",
                                               "The complete path & filename of the SSH public key file", nullptr,
                                               flags),
                          G_STRUCT_OFFSET (NmbCurlSshSink, ssh_pub_keyfile), "ssh_pub_keyfile", cat);
  install_field_property (gobject_class, PROP_SSH_PRIV_KEYFILE,
                          g_param_spec_string ("ssh-priv-keyfile", "SSH private key file",
                                               "The complete path & filename of the SSH private key file", nullptr,
                                               flags),
                          G_STRUCT_OFFSET (NmbCurlSshSink, ssh_priv_keyfile), "ssh_priv_keyfile", cat);
  // The one field here marked kFieldSecret, as it holds a credential rather than a path or
  // checksum.
  install_field_property (
      gobject_class, PROP_SSH_KEY_PASSPHRASE,
      g_param_spec_string ("ssh-key-passphrase", "Passphrase of the priv key",
                           "The passphrase used to protect the SSH private key file", nullptr, flags),
      G_STRUCT_OFFSET (NmbCurlSshSink, ssh_key_passphrase), "ssh_key_passphrase", cat, kFieldSecret);
  install_field_property (gobject_class, PROP_SSH_KNOWNHOSTS,
                          g_param_spec_string ("ssh-knownhosts", "SSH known hosts",
                                               "The complete path & filename of the SSH 'known_hosts' file", nullptr,
                                               flags),
                          G_STRUCT_OFFSET (NmbCurlSshSink, ssh_knownhosts), "ssh_knownhosts", cat);
  install_field_property (
      gobject_class, PROP_SSH_HOST_PUBLIC_KEY_MD5,
      g_param_spec_string ("ssh-host-pubkey-md5", "MD5 checksum of the remote host's public key",
                           "MD5 checksum (32 hexadecimal digits, case-insensitive) of the remote host's public key",
                           nullptr, flags),
      G_STRUCT_OFFSET (NmbCurlSshSink, ssh_host_public_key_md5), "ssh_host_public_key_md5", cat);
  install_field_property (
      gobject_class, PROP_SSH_HOST_PUBLIC_KEY_SHA256,
      g_param_spec_string ("ssh-host-pubkey-sha256", "SHA256 checksum of the remote host's public key",
                           "SHA256 checksum (Base64 encoded) of the remote host's public key", nullptr, flags),
      G_STRUCT_OFFSET (NmbCurlSshSink, ssh_host_public_key_sha256), "ssh_host_public_key_sha256", cat);
  install_field_property (gobject_class, PROP_SSH_ACCEPT_UNKNOWNHOST,
                          g_param_spec_boolean ("ssh-accept-unknownhost", "SSH accept unknown host",
                                                "Accept an unknown remote public host key", FALSE, flags),
                          G_STRUCT_OFFSET (NmbCurlSshSink, ssh_accept_unknownhost), "ssh_accept_unknownhost", cat);
}
