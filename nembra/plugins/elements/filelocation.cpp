/*
 * Keeps the file name an element opens and presents it to applications as a "file" URI. The
 * FileLocation methods take the owner's object lock, so a thread setting the name and a thread
 * opening the file never see a half-written string. The URI functions do not touch a FileLocation
 * themselves: they go through the "location" property, and the element's property handlers do the
 * storing. file_uri_handler_init puts them into the interface, where only the direction differs
 * between a source and a sink.
 */
#include "filelocation.h"

#include <nmb/error.h>
#include <nmb/message.h>

#include <cerrno>

namespace nmb::elements {

bool FileLocation::set (NmbElement *owner, const gchar *location)
{
  ObjectLock lock (owner);
  if (NMB_STATE (owner) >= NMB_STATE_PAUSED)
    return false;
  // A std::string cannot hold null, so set_ alone records that no name was given, and dup hands
  // null back for it.
  set_ = location != nullptr;
  location_ = location ? location : "";
  return true;
}

bool FileLocation::get (NmbElement *owner, std::string &location) const
{
  ObjectLock lock (owner);
  location = location_;
  return set_;
}

gchar *FileLocation::dup (NmbElement *owner) const
{
  ObjectLock lock (owner);
  return set_ ? g_strdup (location_.c_str ()) : nullptr;
}

namespace {

const gchar *const *file_protocols (GType)
{
  // The list ends with a null entry and is static because the caller keeps a pointer to it after
  // the return.
  static const gchar *const protocols[] = {"file", nullptr};
  return protocols;
}

NmbURIType src_type (GType)
{
  return NMB_URI_SRC;
}

NmbURIType sink_type (GType)
{
  return NMB_URI_SINK;
}

gchar *get_uri (NmbURIHandler *handler)
{
  gchar *location = nullptr;
  g_object_get (handler, "location", &location, nullptr);
  if (!location)
    return nullptr;
  std::string path = location;
  g_free (location);
  // A relative location is made absolute against the current folder, as a URI must be.
  if (!g_path_is_absolute (path.c_str ())) {
    gchar *cwd = g_get_current_dir ();
    gchar *absolute = g_build_filename (cwd, path.c_str (), nullptr);
    gchar *uri = g_filename_to_uri (absolute, nullptr, nullptr);
    g_free (absolute);
    g_free (cwd);
    return uri;
  }
  return g_filename_to_uri (path.c_str (), nullptr, nullptr);
}

gboolean set_uri (NmbURIHandler *handler, const gchar *uri, GError **error)
{
  gchar *path = g_filename_from_uri (uri, nullptr, nullptr);
  if (!path) {
    g_set_error (error, NMB_URI_ERROR, NMB_URI_ERROR_BAD_URI, "File URI '%s' is invalid", uri);
    return FALSE;
  }
  // The property setter refuses quietly while the file is open: say why here.
  bool open;
  {
    // The scope ends before g_object_set, because the property handlers call FileLocation::set,
    // which takes this same lock.
    ObjectLock lock (handler);
    open = NMB_STATE (handler) >= NMB_STATE_PAUSED;
  }
  if (open) {
    g_free (path);
    g_set_error (error, NMB_URI_ERROR, NMB_URI_ERROR_BAD_STATE, "Changing the location while playing is not supported");
    return FALSE;
  }
  g_object_set (handler, "location", path, nullptr);
  g_free (path);
  return TRUE;
}

} // namespace

void file_uri_handler_init (NmbURIHandlerInterface *iface, NmbURIType type)
{
  iface->get_type = type == NMB_URI_SRC ? src_type : sink_type;
  iface->get_protocols = file_protocols;
  iface->get_uri = get_uri;
  iface->set_uri = set_uri;
}

void post_open_error (NmbElement *element, const std::string &location, int err, bool for_writing)
{
  // Writing gives OPEN_WRITE whatever the cause. For reading, ENOENT gives NOT_FOUND and other
  // causes, such as EACCES or EISDIR, give OPEN_READ.
  gint code = for_writing ? NMB_RESOURCE_ERROR_OPEN_WRITE
                          : (err == ENOENT ? NMB_RESOURCE_ERROR_NOT_FOUND : NMB_RESOURCE_ERROR_OPEN_READ);
  nmb_element_message_full (
      element, NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR, code,
      g_strdup_printf ("Could not open file \"%s\" for %s.", location.c_str (), for_writing ? "writing" : "reading"),
      g_strdup_printf ("system error: %s", g_strerror (err)), __FILE__, G_STRFUNC, __LINE__);
}

} // namespace nmb::elements
