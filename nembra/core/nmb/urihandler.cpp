/*
 * Wraps the URI interface of elements with argument and missing-method checks, and parses URI text
 * for them. The parsers all rest on one scanner, protocol_length, which measures the scheme in
 * front of the first colon and returns 0 when there is none. Setting a URI passes the scheme check
 * before the element's own set_uri runs. Building an element from a URI walks the registry's
 * factories in rank order and keeps the first element that accepts the URI.
 */
#include <nmb/urihandler.h>
#include <nmb/elementfactory.h>
#include <nmb/registry.h>

#include <cstring>
#include <string>
#include <string_view>

// The G_TYPE_OBJECT prerequisite makes every implementer a GObject, which the G_OBJECT_TYPE calls
// below depend on.
G_DEFINE_INTERFACE (NmbURIHandler, nmb_uri_handler, G_TYPE_OBJECT)

G_DEFINE_QUARK (nmb - uri - error - quark, nmb_uri_error)

static void nmb_uri_handler_default_init (NmbURIHandlerInterface *) {}

NmbURIType nmb_uri_handler_get_uri_type (NmbURIHandler *handler)
{
  g_return_val_if_fail (NMB_IS_URI_HANDLER (handler), NMB_URI_UNKNOWN);
  auto *iface = NMB_URI_HANDLER_GET_INTERFACE (handler);
  // An interface method may be left unset; the wrapper then answers with the neutral value instead
  // of calling through a null pointer.
  return iface->get_type ? iface->get_type (G_OBJECT_TYPE (handler)) : NMB_URI_UNKNOWN;
}

const gchar *const *nmb_uri_handler_get_protocols (NmbURIHandler *handler)
{
  g_return_val_if_fail (NMB_IS_URI_HANDLER (handler), nullptr);
  auto *iface = NMB_URI_HANDLER_GET_INTERFACE (handler);
  return iface->get_protocols ? iface->get_protocols (G_OBJECT_TYPE (handler)) : nullptr;
}

gchar *nmb_uri_handler_get_uri (NmbURIHandler *handler)
{
  g_return_val_if_fail (NMB_IS_URI_HANDLER (handler), nullptr);
  auto *iface = NMB_URI_HANDLER_GET_INTERFACE (handler);
  return iface->get_uri ? iface->get_uri (handler) : nullptr;
}

static bool protocol_listed (const gchar *const *protocols, std::string_view protocol)
{
  // The prefix comparison alone would let a listed "https" match "http", so the lengths must agree
  // too. A null list counts as empty and matches nothing.
  for (auto p = protocols; p && *p; ++p)
    if (g_ascii_strncasecmp (*p, protocol.data (), protocol.size ()) == 0 && strlen (*p) == protocol.size ())
      return true;
  return false;
}

gboolean nmb_uri_handler_set_uri (NmbURIHandler *handler, const gchar *uri, GError **error)
{
  // A failed argument guard returns FALSE with error left unset; the refusals further down fill it
  // in.
  g_return_val_if_fail (NMB_IS_URI_HANDLER (handler), FALSE);
  g_return_val_if_fail (uri != nullptr, FALSE);
  auto *iface = NMB_URI_HANDLER_GET_INTERFACE (handler);
  if (!iface->set_uri) {
    g_set_error (error, NMB_URI_ERROR, NMB_URI_ERROR_BAD_STATE, "URI handler cannot set URIs");
    return FALSE;
  }
  gchar *protocol = nmb_uri_get_protocol (uri);
  if (!protocol) {
    g_set_error (error, NMB_URI_ERROR, NMB_URI_ERROR_BAD_URI, "Invalid URI: %s", uri);
    return FALSE;
  }
  // The handler's list is asked on each call, so set_uri of the element is never reached with a
  // scheme it does not list.
  bool listed = protocol_listed (nmb_uri_handler_get_protocols (handler), protocol);
  if (!listed) {
    g_set_error (error, NMB_URI_ERROR, NMB_URI_ERROR_UNSUPPORTED_PROTOCOL, "URI scheme '%s' not supported", protocol);
    g_free (protocol);
    return FALSE;
  }
  g_free (protocol);
  return iface->set_uri (handler, uri, error);
}

// Length of the protocol at the start of `uri` (letter, then letters, digits, "+-."), when it
// is followed by ":"; 0 otherwise.
static size_t protocol_length (std::string_view uri)
{
  if (uri.empty () || !g_ascii_isalpha (uri[0]))
    return 0;
  size_t i = 1;
  while (i < uri.size () && (g_ascii_isalnum (uri[i]) || uri[i] == '+' || uri[i] == '-' || uri[i] == '.'))
    ++i;
  return i < uri.size () && uri[i] == ':' ? i : 0;
}

gboolean nmb_uri_protocol_is_valid (const gchar *protocol)
{
  g_return_val_if_fail (protocol != nullptr, FALSE);
  // Adding the colon lets the URI scanner judge a bare name. "a:b" becomes "a:b:", the scan stops
  // at length 1, and 1 differs from 3, so the name is refused.
  std::string text = std::string (protocol) + ":";
  return protocol_length (text) == strlen (protocol);
}

gboolean nmb_uri_is_valid (const gchar *uri)
{
  g_return_val_if_fail (uri != nullptr, FALSE);
  return protocol_length (uri) > 0;
}

gchar *nmb_uri_get_protocol (const gchar *uri)
{
  g_return_val_if_fail (uri != nullptr, nullptr);
  size_t n = protocol_length (uri);
  return n ? g_ascii_strdown (uri, (gssize)n) : nullptr;
}

gboolean nmb_uri_has_protocol (const gchar *uri, const gchar *protocol)
{
  g_return_val_if_fail (uri != nullptr, FALSE);
  g_return_val_if_fail (protocol != nullptr, FALSE);
  size_t n = protocol_length (uri);
  // Equal lengths are required first, so "file" does not match "files:x", whose scheme has length
  // 5.
  return n && n == strlen (protocol) && g_ascii_strncasecmp (uri, protocol, n) == 0;
}

gchar *nmb_uri_get_location (const gchar *uri)
{
  g_return_val_if_fail (uri != nullptr, nullptr);
  size_t n = protocol_length (uri);
  if (!n || strncmp (uri + n, "://", 3) != 0)
    return nullptr;
  return g_uri_unescape_string (uri + n + 3, nullptr);
}

gchar *nmb_filename_to_uri (const gchar *filename, GError **error)
{
  g_return_val_if_fail (filename != nullptr, nullptr);
  /* A relative name is taken from the current folder. */
  gchar *canonical = g_canonicalize_filename (filename, nullptr);
  // g_filename_to_uri accepts absolute paths only, hence the canonical form made first.
  gchar *uri = g_filename_to_uri (canonical, nullptr, error);
  g_free (canonical);
  return uri;
}

NmbElement *nmb_element_make_from_uri (NmbURIType type, const gchar *uri, const gchar *elementname, GError **error)
{
  g_return_val_if_fail (type == NMB_URI_SRC || type == NMB_URI_SINK, nullptr);
  g_return_val_if_fail (uri != nullptr, nullptr);
  gchar *protocol = nmb_uri_get_protocol (uri);
  if (!protocol) {
    g_set_error (error, NMB_URI_ERROR, NMB_URI_ERROR_BAD_URI, "Invalid URI: %s", uri);
    return nullptr;
  }
  GList *factories = nmb_registry_get_feature_list (nmb_registry_get (), NMB_TYPE_ELEMENT_FACTORY);
  // Sorting by rank before the walk is what makes the first success the preferred element.
  factories = g_list_sort (factories, nmb_plugin_feature_rank_compare_func);
  NmbElement *result = nullptr;
  for (GList *l = factories; l && !result; l = l->next) {
    auto *factory = NMB_ELEMENT_FACTORY (l->data);
    if (nmb_element_factory_get_uri_type (factory) != (guint)type ||
        !nmb_element_factory_supports_uri_protocol (factory, protocol))
      continue;
    NmbElement *element = nmb_element_factory_create (factory, elementname);
    if (!element)
      continue;
    // A refusal here only moves on to the next factory, so its error is dropped; handing the same
    // error to several candidates would set it twice.
    if (nmb_uri_handler_set_uri (NMB_URI_HANDLER (element), uri, nullptr)) {
      result = element; // still floating, as from the factory
    } else {
      // Sinking turns the floating reference into an owned one, so the unref that follows destroys
      // the rejected element.
      g_object_ref_sink (element);
      g_object_unref (element);
    }
  }
  nmb_plugin_feature_list_free (factories);
  if (!result)
    g_set_error (error, NMB_URI_ERROR, NMB_URI_ERROR_UNSUPPORTED_PROTOCOL, "No URI handler implemented for \"%s\"",
                 protocol);
  g_free (protocol);
  return result;
}
