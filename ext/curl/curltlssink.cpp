/*
 * Applies the TLS settings to the sink's libcurl handle: whether encryption is demanded, the
 * crypto engine, the CA locations and how strictly the server is verified. Properties fill the
 * fields, and the class operation later copies them into options, stopping at the first failure.
 * Verification is on by default, and naming a CA file or folder switches it back on.
 */
#include "curltlssink.h"

#include "curlfieldproperty.h"

NMB_DEBUG_CATEGORY_STATIC (curltlssink_debug);
#define NMB_CAT_DEFAULT curltlssink_debug

enum { PROP_0, PROP_CA_CERT, PROP_CA_PATH, PROP_CRYPTO_ENGINE, PROP_INSECURE };

G_DEFINE_TYPE (NmbCurlTlsSink, nmb_curl_tls_sink, NMB_TYPE_CURL_BASE_SINK)

static gboolean nmb_curl_tls_sink_set_options_unlocked (NmbCurlBaseSink *bcsink)
{
  auto *sink = NMB_CURL_TLS_SINK (bcsink);
  // For http and https the URL scheme itself decides about TLS. Other protocols such as FTP or
  // SMTP may start in plain text and upgrade, and CURLUSESSL_ALL makes the transfer fail if they
  // cannot. A missing URL counts as not http.
  if (!g_str_has_prefix (bcsink->url ? bcsink->url : "", "http") &&
      !nmb_curl_setopt_long (bcsink, CURLOPT_USE_SSL, (long)CURLUSESSL_ALL, "failed to set SSL level: %s"))
    return FALSE;

  // "auto" is this element's own word for the default engine and must not reach libcurl as an
  // engine name.
  if (!sink->crypto_engine || g_strcmp0 (sink->crypto_engine, "auto") == 0) {
    if (!nmb_curl_setopt_long (bcsink, CURLOPT_SSLENGINE_DEFAULT, 1L, "failed to set default crypto engine: %s"))
      return FALSE;
  } else if (!nmb_curl_setopt_str (bcsink, CURLOPT_SSLENGINE, sink->crypto_engine, "failed to set crypto engine: %s")) {
    return FALSE;
  }

  // NULL and the empty string both leave libcurl's built-in CA file in place; the folder below is
  // treated alike, and both may be set together.
  if (sink->ca_cert && *sink->ca_cert) {
    NMB_DEBUG_OBJECT (sink, "setting ca cert");
    if (!nmb_curl_setopt_str (bcsink, CURLOPT_CAINFO, sink->ca_cert, "failed to set certificate: %s"))
      return FALSE;
  }
  if (sink->ca_path && *sink->ca_path) {
    NMB_DEBUG_OBJECT (sink, "setting ca path");
    if (!nmb_curl_setopt_str (bcsink, CURLOPT_CAPATH, sink->ca_path, "failed to set certificate path: %s"))
      return FALSE;
  }

  // Peer verification is a switch, but the host check needs 2 to demand that the certificate names
  // the host. Both are written in either case, so an earlier setting on the handle does not
  // linger.
  const long verify_peer = sink->insecure ? 0L : 1L;
  const long verify_host = sink->insecure ? 0L : 2L;
  return nmb_curl_setopt_long (bcsink, CURLOPT_SSL_VERIFYPEER, verify_peer, "failed to set verification of peer: %s") &&
         nmb_curl_setopt_long (bcsink, CURLOPT_SSL_VERIFYHOST, verify_host,
                               "failed to set verification of server certificate: %s");
}

static void nmb_curl_tls_sink_init (NmbCurlTlsSink *sink)
{
  sink->insecure = FALSE;
}

static void nmb_curl_tls_sink_class_init (NmbCurlTlsSinkClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);

  NMB_DEBUG_CATEGORY_INIT (curltlssink_debug, "curltlssink", 0, "curl tls sink element");

  gobject_class->set_property = nmb::curl::field_set_property;
  gobject_class->get_property = nmb::curl::field_get_property;
  // The function is static, so code outside reaches it through this class slot.
  klass->set_options_unlocked = nmb_curl_tls_sink_set_options_unlocked;

  nmb_element_class_set_static_metadata (element_class, "Curl tls sink", "Sink/Network",
                                         "Upload data over TLS protocol using libcurl", "The Nembra team");

  using namespace nmb::curl;
  const GParamFlags flags = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  NmbDebugCategory *cat = curltlssink_debug;
  /* Naming the certificates to verify against asks for verification. */
  const FieldChanged secure = [] (GObject *object) { NMB_CURL_TLS_SINK (object)->insecure = FALSE; };
  // The order of setting matters: "insecure" TRUE followed by "ca-cert" ends with verification on,
  // while the reverse order leaves it off.
  install_field_property (gobject_class, PROP_CA_CERT,
                          g_param_spec_string ("ca-cert", "CA certificate",
                                               "CA certificate to use in order to verify the peer", nullptr, flags),
                          G_STRUCT_OFFSET (NmbCurlTlsSink, ca_cert), "ca_cert", cat, kFieldPlain, secure);
  install_field_property (gobject_class, PROP_CA_PATH,
                          g_param_spec_string ("ca-path", "CA path",
                                               "CA directory path to use in order to verify the peer", nullptr, flags),
                          G_STRUCT_OFFSET (NmbCurlTlsSink, ca_path), "ca_path", cat, kFieldPlain, secure);
  install_field_property (gobject_class, PROP_CRYPTO_ENGINE,
                          g_param_spec_string ("crypto-engine", "OpenSSL crypto engine",
                                               "OpenSSL crypto engine to use for cipher operations", nullptr, flags),
                          G_STRUCT_OFFSET (NmbCurlTlsSink, crypto_engine), "crypto_engine", cat);
  install_field_property (gobject_class, PROP_INSECURE,
                          g_param_spec_boolean ("insecure", "Perform insecure SSL connections",
                                                "Allow curl to perform insecure SSL connections", FALSE, flags),
                          G_STRUCT_OFFSET (NmbCurlTlsSink, insecure), "insecure", cat);
}
