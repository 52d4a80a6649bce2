// "filesrc": reads "location" in blocks of "blocksize" bytes; a URI handler for "file".
// Buffers carry byte offsets and no time stamps; the end of the file ends the stream.
#include "elements.h"
#include "streamsrc.h"

#include <nmb/buffer.h>
#include <nmb/error.h>
#include <nmb/message.h>
#include <nmb/urihandler.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

struct NmbFileSrc {
  NmbStreamSrc parent;
  gchar *location;  // under the object lock
  guint blocksize;
  FILE *file;       // streaming thread, between start and stop
  guint64 offset;
};
struct NmbFileSrcClass {
  NmbStreamSrcClass parent_class;
};

static void file_src_uri_handler_init(gpointer g_iface, gpointer);

G_DEFINE_TYPE_WITH_CODE(NmbFileSrc, nmb_file_src, NMB_TYPE_STREAM_SRC,
                        G_IMPLEMENT_INTERFACE(NMB_TYPE_URI_HANDLER, file_src_uri_handler_init))
#define FILE_SRC(o) (G_TYPE_CHECK_INSTANCE_CAST((o), nmb_file_src_get_type(), NmbFileSrc))

enum { PROP_0, PROP_LOCATION, PROP_BLOCKSIZE };

static NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");

static gboolean file_src_start(NmbStreamSrc *src) {
  auto *self = FILE_SRC(src);
  NMB_OBJECT_LOCK(self);
  gchar *location = g_strdup(self->location);
  NMB_OBJECT_UNLOCK(self);
  if (!location) {
    nmb_element_message_full(NMB_ELEMENT(self), NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_NOT_FOUND,
                             g_strdup("No file name specified for reading."), nullptr, __FILE__, G_STRFUNC, __LINE__);
    return FALSE;
  }
  self->file = fopen(location, "rb");
  if (!self->file) {
    int err = errno;
    nmb_element_message_full(NMB_ELEMENT(self), NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR,
                             err == ENOENT ? NMB_RESOURCE_ERROR_NOT_FOUND : NMB_RESOURCE_ERROR_OPEN_READ,
                             g_strdup_printf("Could not open file \"%s\" for reading.", location),
                             g_strdup_printf("system error: %s", g_strerror(err)), __FILE__, G_STRFUNC, __LINE__);
    g_free(location);
    return FALSE;
  }
  g_free(location);
  self->offset = 0;
  return TRUE;
}

static gboolean file_src_stop(NmbStreamSrc *src) {
  auto *self = FILE_SRC(src);
  if (self->file)
    fclose(self->file);
  self->file = nullptr;
  return TRUE;
}

static NmbCaps *file_src_fixate(NmbStreamSrc *, NmbCaps *) {
  return nullptr;
}

static NmbFlowReturn file_src_create(NmbStreamSrc *src, guint64, NmbBuffer **buffer) {
  auto *self = FILE_SRC(src);
  if (!self->file)
    return NMB_FLOW_ERROR;
  auto *data = static_cast<guint8 *>(g_malloc(self->blocksize));
  size_t n = fread(data, 1, self->blocksize, self->file);
  if (n == 0) {
    g_free(data);
    if (ferror(self->file)) {
      nmb_element_message_full(NMB_ELEMENT(self), NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_READ,
                               g_strdup("Could not read from file."), nullptr, __FILE__, G_STRFUNC, __LINE__);
      return NMB_FLOW_ERROR;
    }
    return NMB_FLOW_EOS;
  }
  *buffer = nmb_buffer_new_wrapped(data, n);
  NMB_BUFFER_OFFSET(*buffer) = self->offset;
  NMB_BUFFER_OFFSET_END(*buffer) = self->offset + n;
  self->offset += n;
  return NMB_FLOW_OK;
}

static gboolean set_location(NmbFileSrc *self, const gchar *location) {
  if (NMB_STATE(self) >= NMB_STATE_PAUSED)
    return FALSE;
  NMB_OBJECT_LOCK(self);
  g_free(self->location);
  self->location = g_strdup(location);
  NMB_OBJECT_UNLOCK(self);
  return TRUE;
}

static NmbURIType file_src_uri_get_type(GType) {
  return NMB_URI_SRC;
}

static const gchar *const *file_src_uri_get_protocols(GType) {
  static const gchar *const protocols[] = {"file", nullptr};
  return protocols;
}

static gchar *file_src_uri_get_uri(NmbURIHandler *handler) {
  auto *self = FILE_SRC(handler);
  NMB_OBJECT_LOCK(self);
  gchar *uri = self->location ? g_filename_to_uri(self->location, nullptr, nullptr) : nullptr;
  NMB_OBJECT_UNLOCK(self);
  return uri;
}

static gboolean file_src_uri_set_uri(NmbURIHandler *handler, const gchar *uri, GError **error) {
  gchar *location = g_filename_from_uri(uri, nullptr, nullptr);
  if (!location) {
    g_set_error(error, NMB_URI_ERROR, NMB_URI_ERROR_BAD_URI, "File URI '%s' is invalid", uri);
    return FALSE;
  }
  gboolean ok = set_location(FILE_SRC(handler), location);
  g_free(location);
  if (!ok)
    g_set_error(error, NMB_URI_ERROR, NMB_URI_ERROR_BAD_STATE, "Changing the location while playing is not supported");
  return ok;
}

static void file_src_uri_handler_init(gpointer g_iface, gpointer) {
  auto *iface = static_cast<NmbURIHandlerInterface *>(g_iface);
  iface->get_type = file_src_uri_get_type;
  iface->get_protocols = file_src_uri_get_protocols;
  iface->get_uri = file_src_uri_get_uri;
  iface->set_uri = file_src_uri_set_uri;
}

static void file_src_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = FILE_SRC(object);
  switch (id) {
    case PROP_LOCATION: set_location(self, g_value_get_string(value)); break;
    case PROP_BLOCKSIZE: self->blocksize = g_value_get_uint(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void file_src_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = FILE_SRC(object);
  switch (id) {
    case PROP_LOCATION:
      NMB_OBJECT_LOCK(self);
      g_value_set_string(value, self->location);
      NMB_OBJECT_UNLOCK(self);
      break;
    case PROP_BLOCKSIZE: g_value_set_uint(value, self->blocksize); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void file_src_finalize(GObject *object) {
  auto *self = FILE_SRC(object);
  if (self->file)
    fclose(self->file);
  g_free(self->location);
  G_OBJECT_CLASS(nmb_file_src_parent_class)->finalize(object);
}

static void nmb_file_src_class_init(NmbFileSrcClass *klass) {
  auto *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = file_src_set_property;
  object_class->get_property = file_src_get_property;
  object_class->finalize = file_src_finalize;
  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(object_class, PROP_LOCATION,
                                  g_param_spec_string("location", "File Location", "Location of the file to read",
                                                      nullptr, flags));
  g_object_class_install_property(object_class, PROP_BLOCKSIZE,
                                  g_param_spec_uint("blocksize", "Block size", "Size in bytes to read per buffer", 1,
                                                    G_MAXUINT, 4096, flags));
  auto *element_class = NMB_ELEMENT_CLASS(klass);
  nmb_element_class_set_metadata(element_class, "File Source", "Source/File", "Read from arbitrary point in a file",
                                 "The Nembra team");
  nmb_element_class_add_static_pad_template(element_class, &src_template);
  auto *src_class = NMB_STREAM_SRC_CLASS(klass);
  src_class->fixate = file_src_fixate;
  src_class->create = file_src_create;
  src_class->start = file_src_start;
  src_class->stop = file_src_stop;
}

static void nmb_file_src_init(NmbFileSrc *self) {
  self->blocksize = 4096;
}
