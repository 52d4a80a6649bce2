/* What filesrc and filesink share: a "location" that can only change while the element is
 * stopped, and a URI handler for "file://" URIs that reads and writes that location. */
#pragma once

#include <nmb/element.h>
#include <nmb/urihandler.h>

#include <string>

namespace nmb::elements {

/* The file name an element reads or writes; guarded by the element's object lock. */
class FileLocation {
public:
  FileLocation () = default;
  FileLocation (const FileLocation &) = delete;
  FileLocation &operator= (const FileLocation &) = delete;

  /* Refused (FALSE, nothing changed) once the element is PAUSED or PLAYING: the file is open. */
  bool set (NmbElement *owner, const gchar *location);
  /* FALSE when no location was given. */
  bool get (NmbElement *owner, std::string &location) const;
  /* Newly allocated copy for a string property, or NULL. */
  gchar *dup (NmbElement *owner) const;

private:
  std::string location_;
  bool set_ = false;
};

/* Fills a URI handler interface for "file" URIs of the given direction. The URI is read from and
 * written to the element's "location" property. */
void file_uri_handler_init (NmbURIHandlerInterface *iface, NmbURIType type);

/* Posts the RESOURCE error for a file that could not be opened, with the system's reason. */
void post_open_error (NmbElement *element, const std::string &location, int err, bool for_writing);

} // namespace nmb::elements
