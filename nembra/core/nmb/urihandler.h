/* NmbURIHandler: the interface of elements that read from or write to a URI, and the URI
 * helpers built on it. */
#pragma once

#include <glib.h>
#include <glib-object.h>

G_BEGIN_DECLS

#define NMB_TYPE_URI_HANDLER (nmb_uri_handler_get_type ())
#define NMB_URI_HANDLER(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_URI_HANDLER, NmbURIHandler))
#define NMB_IS_URI_HANDLER(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_URI_HANDLER))
#define NMB_URI_HANDLER_GET_INTERFACE(obj)                                                                             \
  (G_TYPE_INSTANCE_GET_INTERFACE ((obj), NMB_TYPE_URI_HANDLER, NmbURIHandlerInterface))

typedef struct _NmbElement NmbElement;
typedef struct _NmbURIHandler NmbURIHandler;
typedef struct _NmbURIHandlerInterface NmbURIHandlerInterface;

typedef enum { NMB_URI_UNKNOWN, NMB_URI_SINK, NMB_URI_SRC } NmbURIType;

#define NMB_URI_ERROR (nmb_uri_error_quark ())
GQuark nmb_uri_error_quark (void);

typedef enum {
  NMB_URI_ERROR_UNSUPPORTED_PROTOCOL,
  NMB_URI_ERROR_BAD_URI,
  NMB_URI_ERROR_BAD_STATE,
  NMB_URI_ERROR_BAD_REFERENCE
} NmbURIError;

/* get_type and get_protocols are class-level answers (they receive the element type), so the
 * registry can read them without creating an element. */
struct _NmbURIHandlerInterface {
  GTypeInterface parent;

  NmbURIType (*get_type) (GType type);
  const gchar *const *(*get_protocols) (GType type);
  gchar *(*get_uri) (NmbURIHandler *handler);
  gboolean (*set_uri) (NmbURIHandler *handler, const gchar *uri, GError **error);
};

GType nmb_uri_handler_get_type (void);

NmbURIType nmb_uri_handler_get_uri_type (NmbURIHandler *handler);
const gchar *const *nmb_uri_handler_get_protocols (NmbURIHandler *handler);
gchar *nmb_uri_handler_get_uri (NmbURIHandler *handler);
/* Refuses (with NMB_URI_ERROR_UNSUPPORTED_PROTOCOL) a URI whose protocol the handler does not
 * list, and a text that is no URI (NMB_URI_ERROR_BAD_URI). */
gboolean nmb_uri_handler_set_uri (NmbURIHandler *handler, const gchar *uri, GError **error);

/* A URI is a protocol (a letter, then letters, digits, "+", "-", "."), then "://"... or ":" */
gboolean nmb_uri_is_valid (const gchar *uri);
gboolean nmb_uri_protocol_is_valid (const gchar *protocol);
/* The protocol in lower case, or NULL when the text is no URI. */
gchar *nmb_uri_get_protocol (const gchar *uri);
gboolean nmb_uri_has_protocol (const gchar *uri, const gchar *protocol);
/* The part after "protocol://", or NULL. */
gchar *nmb_uri_get_location (const gchar *uri);
/* "file://" URI of a path; a relative path is made absolute against the current folder. */
gchar *nmb_filename_to_uri (const gchar *filename, GError **error);

/* The highest-ranked element of the default registry handling the URI's protocol in that
 * direction, with the URI set; NULL with an error when none accepts it. */
NmbElement *nmb_element_make_from_uri (NmbURIType type, const gchar *uri, const gchar *elementname, GError **error);

G_END_DECLS
