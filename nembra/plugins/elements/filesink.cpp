// "filesink": writes every buffer to "location" (opened when going to PAUSED, closed when
// going back to READY); a URI handler for "file". It does not sync on the clock by default.
#include "elements.h"
#include "filelocation.h"

#include <nmb/base/basesink.h>
#include <nmb/buffer.h>
#include <nmb/error.h>
#include <nmb/memory.h>
#include <nmb/message.h>

#include <cerrno>
#include <cstdio>
#include <string>

using nmb::elements::FileLocation;

// GObject hands out zero-filled memory and runs no C++ constructors, so file starts as null,
// append as FALSE, and location is a pointer that init creates and finalize deletes.
struct NmbFileSink {
  NmbBaseSink parent;
  FileLocation *location;
  gboolean append; // read when the file opens
  FILE *file;      // between start and stop
};
struct NmbFileSinkClass {
  NmbBaseSinkClass parent_class;
};

static void file_sink_uri_handler_init (gpointer g_iface, gpointer)
{
  nmb::elements::file_uri_handler_init (static_cast<NmbURIHandlerInterface *> (g_iface), NMB_URI_SINK);
}

// The macro also defines nmb_file_sink_parent_class, which the event and finalize overrides need
// to reach the base class.
G_DEFINE_TYPE_WITH_CODE (NmbFileSink, nmb_file_sink, NMB_TYPE_BASE_SINK,
                         G_IMPLEMENT_INTERFACE (NMB_TYPE_URI_HANDLER, file_sink_uri_handler_init))
#define FILE_SINK(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), nmb_file_sink_get_type (), NmbFileSink))

enum { PROP_0, PROP_LOCATION, PROP_APPEND };

static NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");

namespace {

// Returning FALSE leaves file null, so a later stop or finalize finds nothing to close. Each
// failure posts its own ERROR message first.
gboolean file_sink_start (NmbBaseSink *sink)
{
  auto *self = FILE_SINK (sink);
  std::string location;
  if (!self->location->get (NMB_ELEMENT (self), location)) {
    nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_NOT_FOUND,
                              g_strdup ("No file name specified for writing."), nullptr, __FILE__, G_STRFUNC, __LINE__);
    return FALSE;
  }
  // The flag is copied under the lock and the lock dropped before fopen, which can block on a slow
  // file system.
  NMB_OBJECT_LOCK (self);
  bool append = self->append;
  NMB_OBJECT_UNLOCK (self);
  // "ab" keeps what the file holds and adds at its end, while "wb" empties it first. Writing 20
  // bytes to a file of 100 leaves 120 bytes with append and 20 without.
  self->file = fopen (location.c_str (), append ? "ab" : "wb");
  if (!self->file) {
    nmb::elements::post_open_error (NMB_ELEMENT (self), location, errno, true);
    return FALSE;
  }
  return TRUE;
}

gboolean file_sink_stop (NmbBaseSink *sink)
{
  auto *self = FILE_SINK (sink);
  bool ok = true;
  // fclose writes out what stdio still buffers, so a full disk may show only here, after each
  // render call succeeded. That is why its result decides the result of stop.
  if (self->file)
    ok = fclose (self->file) == 0;
  // Cleared even when closing failed: after fclose the stream must not be used again, and finalize
  // would otherwise close it a second time.
  self->file = nullptr;
  if (!ok)
    nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_WRITE,
                              g_strdup ("Error closing file."),
                              g_strdup_printf ("system error: %s", g_strerror (errno)), __FILE__, G_STRFUNC, __LINE__);
  return ok;
}

NmbFlowReturn file_sink_render (NmbBaseSink *sink, NmbBuffer *buffer)
{
  auto *self = FILE_SINK (sink);
  // An empty buffer is a success and writes nothing.
  gsize size = nmb_buffer_get_size (buffer);
  if (!size)
    return NMB_FLOW_OK;
  // Each memory is written from its own map: mapping the whole buffer would first merge its
  // memories into one copy (a header in front of a picture, say).
  bool ok = self->file != nullptr;
  // The memories go out in order and the loop ends at the first failed write. A header of 40 bytes
  // before a picture of 1000 becomes two writes, of 40 and of 1000 bytes.
  for (guint i = 0, n = nmb_buffer_n_memory (buffer); ok && i < n; i++) {
    NmbMemory *mem = nmb_buffer_peek_memory (buffer, i);
    NmbMapInfo map;
    if (!nmb_memory_map (mem, &map, NMB_MAP_READ))
      return NMB_FLOW_ERROR;
    // With an item size of 1, fwrite returns a byte count, so a partial write shows as a number
    // below map.size.
    ok = fwrite (map.data, 1, map.size, self->file) == map.size;
    // Unmapped before ok is looked at, so a failed write does not leave the memory mapped.
    nmb_memory_unmap (mem, &map);
  }
  if (!ok) {
    nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_WRITE,
                              g_strdup ("Error while writing to file."),
                              g_strdup_printf ("system error: %s", g_strerror (errno)), __FILE__, G_STRFUNC, __LINE__);
    return NMB_FLOW_ERROR;
  }
  return NMB_FLOW_OK;
}

// The data is on disk when EOS is announced.
gboolean file_sink_event (NmbBaseSink *sink, NmbEvent *event)
{
  auto *self = FILE_SINK (sink);
  // fflush passes stdio's buffer to the operating system; without it the last bytes could wait
  // there until stop closes the file. It runs before the base class handles the event.
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_EOS && self->file)
    fflush (self->file);
  return NMB_BASE_SINK_CLASS (nmb_file_sink_parent_class)->event (sink, event);
}

void file_sink_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  auto *self = FILE_SINK (object);
  switch (id) {
    case PROP_LOCATION:
      // The result is not used, so a refused change is silent on this path; set_uri tests the
      // state itself in order to return an error.
      self->location->set (NMB_ELEMENT (self), g_value_get_string (value));
      break;
    case PROP_APPEND:
      NMB_OBJECT_LOCK (self);
      // Accepted in any state, but an open file keeps its mode: the new value counts from the next
      // start.
      self->append = g_value_get_boolean (value);
      NMB_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

void file_sink_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *self = FILE_SINK (object);
  switch (id) {
    case PROP_LOCATION:
      // The GValue takes ownership of the copy made by dup, so nothing is freed here.
      g_value_take_string (value, self->location->dup (NMB_ELEMENT (self)));
      break;
    case PROP_APPEND:
      NMB_OBJECT_LOCK (self);
      g_value_set_boolean (value, self->append);
      NMB_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

void file_sink_finalize (GObject *object)
{
  auto *self = FILE_SINK (object);
  // Covers an element destroyed without a stop. The base class finalize comes last because it ends
  // the life of the instance that self points to.
  if (self->file)
    fclose (self->file);
  delete self->location;
  G_OBJECT_CLASS (nmb_file_sink_parent_class)->finalize (object);
}

} // namespace

static void nmb_file_sink_class_init (NmbFileSinkClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = file_sink_set_property;
  object_class->get_property = file_sink_get_property;
  object_class->finalize = file_sink_finalize;
  // G_PARAM_STATIC_STRINGS lets GObject keep the pointers to the names and texts without copying
  // them, so they must stay literals or live as long as the class.
  auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property (
      object_class, PROP_LOCATION,
      g_param_spec_string ("location", "File Location", "Location of the file to write", nullptr, flags));
  g_object_class_install_property (
      object_class, PROP_APPEND,
      g_param_spec_boolean ("append", "Append", "Append to an already existing file", FALSE, flags));
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_set_metadata (element_class, "File Sink", "Sink/File", "Write stream to a file", "The Nembra team");
  nmb_element_class_add_static_pad_template (element_class, &sink_template);
  auto *sink_class = NMB_BASE_SINK_CLASS (klass);
  // start, render and stop share self->file, with start opening it and stop closing it. An
  // override of event has to chain up, as file_sink_event does, or the base class would miss its
  // events.
  sink_class->start = file_sink_start;
  sink_class->stop = file_sink_stop;
  sink_class->render = file_sink_render;
  sink_class->event = file_sink_event;
}

static void nmb_file_sink_init (NmbFileSink *self)
{
  self->location = new FileLocation ();
  nmb_base_sink_set_sync (NMB_BASE_SINK (self), FALSE);
}
