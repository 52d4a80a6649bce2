// "filesink": writes every buffer to "location" (opened when going to PAUSED, closed when
// going back to READY); a URI handler for "file". It does not sync on the clock by default.
#include "elements.h"
#include "streamsink.h"

#include <nmb/buffer.h>
#include <nmb/error.h>
#include <nmb/memory.h>
#include <nmb/message.h>
#include <nmb/urihandler.h>

#include <cerrno>
#include <cstdio>

struct NmbFileSink {
  NmbStreamSink parent;
  gchar *location;  // under the object lock
  gboolean append;
  FILE *file;
};
struct NmbFileSinkClass {
  NmbStreamSinkClass parent_class;
};

static void file_sink_uri_handler_init(gpointer g_iface, gpointer);

G_DEFINE_TYPE_WITH_CODE(NmbFileSink, nmb_file_sink, NMB_TYPE_STREAM_SINK,
                        G_IMPLEMENT_INTERFACE(NMB_TYPE_URI_HANDLER, file_sink_uri_handler_init))
#define FILE_SINK(o) (G_TYPE_CHECK_INSTANCE_CAST((o), nmb_file_sink_get_type(), NmbFileSink))

enum { PROP_0, PROP_LOCATION, PROP_APPEND };

static NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");

static gboolean open_file(NmbFileSink *self) {
  NMB_OBJECT_LOCK(self);
  gchar *location = g_strdup(self->location);
  NMB_OBJECT_UNLOCK(self);
  if (!location) {
    nmb_element_message_full(NMB_ELEMENT(self), NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_NOT_FOUND,
                             g_strdup("No file name specified for writing."), nullptr, __FILE__, G_STRFUNC, __LINE__);
    return FALSE;
  }
  self->file = fopen(location, self->append ? "ab" : "wb");
  if (!self->file) {
    int err = errno;
    nmb_element_message_full(NMB_ELEMENT(self), NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_OPEN_WRITE,
                             g_strdup_printf("Could not open file \"%s\" for writing.", location),
                             g_strdup_printf("system error: %s", g_strerror(err)), __FILE__, G_STRFUNC, __LINE__);
  }
  g_free(location);
  return self->file != nullptr;
}

static NmbFlowReturn file_sink_render(NmbStreamSink *sink, NmbBuffer *buffer) {
  auto *self = FILE_SINK(sink);
  gsize size = nmb_buffer_get_size(buffer);
  if (!size)
    return NMB_FLOW_OK;
  auto *data = static_cast<guint8 *>(g_malloc(size));
  nmb_buffer_extract(buffer, 0, data, size);
  bool ok = self->file && fwrite(data, 1, size, self->file) == size;
  g_free(data);
  if (!ok) {
    nmb_element_message_full(NMB_ELEMENT(self), NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_WRITE,
                             g_strdup("Error while writing to file."), nullptr, __FILE__, G_STRFUNC, __LINE__);
    return NMB_FLOW_ERROR;
  }
  return NMB_FLOW_OK;
}

static NmbStateChangeReturn file_sink_change_state(NmbElement *element, NmbStateChange transition) {
  auto *self = FILE_SINK(element);
  if (transition == NMB_STATE_CHANGE_READY_TO_PAUSED && !open_file(self))
    return NMB_STATE_CHANGE_FAILURE;
  NmbStateChangeReturn ret = NMB_ELEMENT_CLASS(nmb_file_sink_parent_class)->change_state(element, transition);
  if (transition == NMB_STATE_CHANGE_PAUSED_TO_READY && self->file) {
    fclose(self->file);
    self->file = nullptr;
  }
  return ret;
}

static gboolean set_location(NmbFileSink *self, const gchar *location) {
  if (NMB_STATE(self) >= NMB_STATE_PAUSED)
    return FALSE;
  NMB_OBJECT_LOCK(self);
  g_free(self->location);
  self->location = g_strdup(location);
  NMB_OBJECT_UNLOCK(self);
  return TRUE;
}

static NmbURIType file_sink_uri_get_type(GType) {
  return NMB_URI_SINK;
}

static const gchar *const *file_sink_uri_get_protocols(GType) {
  static const gchar *const protocols[] = {"file", nullptr};
  return protocols;
}

static gchar *file_sink_uri_get_uri(NmbURIHandler *handler) {
  auto *self = FILE_SINK(handler);
  NMB_OBJECT_LOCK(self);
  gchar *uri = self->location ? g_filename_to_uri(self->location, nullptr, nullptr) : nullptr;
  NMB_OBJECT_UNLOCK(self);
  return uri;
}

static gboolean file_sink_uri_set_uri(NmbURIHandler *handler, const gchar *uri, GError **error) {
  gchar *location = g_filename_from_uri(uri, nullptr, nullptr);
  if (!location) {
    g_set_error(error, NMB_URI_ERROR, NMB_URI_ERROR_BAD_URI, "File URI '%s' is invalid", uri);
    return FALSE;
  }
  gboolean ok = set_location(FILE_SINK(handler), location);
  g_free(location);
  if (!ok)
    g_set_error(error, NMB_URI_ERROR, NMB_URI_ERROR_BAD_STATE, "Changing the location while playing is not supported");
  return ok;
}

static void file_sink_uri_handler_init(gpointer g_iface, gpointer) {
  auto *iface = static_cast<NmbURIHandlerInterface *>(g_iface);
  iface->get_type = file_sink_uri_get_type;
  iface->get_protocols = file_sink_uri_get_protocols;
  iface->get_uri = file_sink_uri_get_uri;
  iface->set_uri = file_sink_uri_set_uri;
}

static void file_sink_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = FILE_SINK(object);
  switch (id) {
    case PROP_LOCATION: set_location(self, g_value_get_string(value)); break;
    case PROP_APPEND: self->append = g_value_get_boolean(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void file_sink_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = FILE_SINK(object);
  switch (id) {
    case PROP_LOCATION:
      NMB_OBJECT_LOCK(self);
      g_value_set_string(value, self->location);
      NMB_OBJECT_UNLOCK(self);
      break;
    case PROP_APPEND: g_value_set_boolean(value, self->append); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void file_sink_finalize(GObject *object) {
  auto *self = FILE_SINK(object);
  if (self->file)
    fclose(self->file);
  g_free(self->location);
  G_OBJECT_CLASS(nmb_file_sink_parent_class)->finalize(object);
}

static void nmb_file_sink_class_init(NmbFileSinkClass *klass) {
  auto *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = file_sink_set_property;
  object_class->get_property = file_sink_get_property;
  object_class->finalize = file_sink_finalize;
  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(object_class, PROP_LOCATION,
                                  g_param_spec_string("location", "File Location", "Location of the file to write",
                                                      nullptr, flags));
  g_object_class_install_property(object_class, PROP_APPEND,
                                  g_param_spec_boolean("append", "Append", "Append to an already existing file", FALSE, flags));
  auto *element_class = NMB_ELEMENT_CLASS(klass);
  element_class->change_state = file_sink_change_state;
  nmb_element_class_set_metadata(element_class, "File Sink", "Sink/File", "Write stream to a file", "The Nembra team");
  nmb_element_class_add_static_pad_template(element_class, &sink_template);
  NMB_STREAM_SINK_CLASS(klass)->render = file_sink_render;
}

static void nmb_file_sink_init(NmbFileSink *self) {
  g_object_set(self, "sync", FALSE, nullptr);
}
