// "filesrc": reads "location" in blocks of "blocksize" bytes at any offset: a seekable source in
// BYTES whose buffers carry their byte offsets and no time stamps; the end of the file ends the
// stream. Being seekable in BYTES, it also serves byte ranges to a downstream element that pulls
// (the base source answers the scheduling query so). A URI handler for "file". Reads of picture
// size go into memory that is recycled (readblocks.h).
#include "elements.h"
#include "filelocation.h"
#include "readblocks.h"

#include <nmb/base/basesrc.h>
#include <nmb/buffer.h>
#include <nmb/error.h>
#include <nmb/memory.h>
#include <nmb/message.h>

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using nmb::elements::FileLocation;
using nmb::elements::ReadBlocks;

// An fd of -1 means closed. Zero is a valid descriptor, so the zero-filled instance is not enough
// and init must set the field before stop or finalize can look at it.
struct NmbFileSrc {
  NmbBaseSrc parent;
  FileLocation *location;
  int fd; // between start and stop
  ReadBlocks *blocks;
};
struct NmbFileSrcClass {
  NmbBaseSrcClass parent_class;
};

static void file_src_uri_handler_init (gpointer g_iface, gpointer)
{
  nmb::elements::file_uri_handler_init (static_cast<NmbURIHandlerInterface *> (g_iface), NMB_URI_SRC);
}

G_DEFINE_TYPE_WITH_CODE (NmbFileSrc, nmb_file_src, NMB_TYPE_BASE_SRC,
                         G_IMPLEMENT_INTERFACE (NMB_TYPE_URI_HANDLER, file_src_uri_handler_init))
#define FILE_SRC(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), nmb_file_src_get_type (), NmbFileSrc))

enum { PROP_0, PROP_LOCATION };

static NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");

namespace {

// Used by file_src_create when the requested size is 0.
constexpr guint kDefaultBlocksize = 4096;

gboolean file_src_start (NmbBaseSrc *src)
{
  auto *self = FILE_SRC (src);
  std::string location;
  if (!self->location->get (NMB_ELEMENT (self), location)) {
    nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_NOT_FOUND,
                              g_strdup ("No file name specified for reading."), nullptr, __FILE__, G_STRFUNC, __LINE__);
    return FALSE;
  }
  // O_CLOEXEC keeps child programs started by the application from inheriting the descriptor.
  self->fd = open (location.c_str (), O_RDONLY | O_CLOEXEC);
  if (self->fd < 0) {
    nmb::elements::post_open_error (NMB_ELEMENT (self), location, errno, false);
    return FALSE;
  }
  struct stat st;
  // open with O_RDONLY succeeds on a folder and only reading would fail, so a folder is turned
  // away here with EISDIR as the reason. If fstat itself fails, the start goes on.
  if (fstat (self->fd, &st) == 0 && S_ISDIR (st.st_mode)) {
    close (self->fd);
    // Reset after closing, because the system may give the same number to another file, which stop
    // or finalize would then close.
    self->fd = -1;
    nmb::elements::post_open_error (NMB_ELEMENT (self), location, EISDIR, false);
    return FALSE;
  }
  return TRUE;
}

gboolean file_src_stop (NmbBaseSrc *src)
{
  auto *self = FILE_SRC (src);
  if (self->fd >= 0)
    close (self->fd);
  self->fd = -1;
  // The ReadBlocks object itself stays until finalize, so a restarted element uses it again.
  self->blocks->trim ();
  return TRUE;
}

// Asks the system on each call, so a file that is still growing reports its present size. Pipes,
// devices and a closed source have no size and give FALSE.
gboolean file_src_get_size (NmbBaseSrc *src, guint64 *size)
{
  auto *self = FILE_SRC (src);
  struct stat st;
  if (self->fd < 0 || fstat (self->fd, &st) != 0 || !S_ISREG (st.st_mode))
    return FALSE;
  *size = static_cast<guint64> (st.st_size);
  return TRUE;
}

// Seekable exactly when the size can be told, that is for an open regular file; the size itself is
// not used.
gboolean file_src_is_seekable (NmbBaseSrc *src)
{
  guint64 size;
  return file_src_get_size (src, &size);
}

// pread takes the offset with each call and neither uses nor moves the file position, so one read
// does not depend on where the last one ended.
NmbFlowReturn file_src_create (NmbBaseSrc *src, guint64 offset, guint size, NmbBuffer **buffer)
{
  auto *self = FILE_SRC (src);
  if (self->fd < 0)
    return NMB_FLOW_ERROR;
  if (size == 0)
    size = kDefaultBlocksize;
  ReadBlocks::Block block = self->blocks->take (size);
  ssize_t n;
  // A signal can interrupt the read before any byte arrives; EINTR then means trying again and is
  // no error.
  do
    n = pread (self->fd, block.data (), size, static_cast<off_t> (offset));
  while (n < 0 && errno == EINTR);
  // A short read is passed on as a smaller buffer, and only 0 bytes end the stream. A file of
  // 10000 bytes read in blocks of 4096 gives 4096, 4096 and 1808 bytes, then EOS at offset 10000.
  if (n <= 0) {
    // Saved at once, since the calls that build the message may change errno.
    int err = errno;
    if (n < 0) {
      nmb_element_message_full (NMB_ELEMENT (self), NMB_MESSAGE_ERROR, NMB_RESOURCE_ERROR, NMB_RESOURCE_ERROR_READ,
                                g_strdup ("Could not read from file."),
                                g_strdup_printf ("system error: %s", g_strerror (err)), __FILE__, G_STRFUNC, __LINE__);
      return NMB_FLOW_ERROR;
    }
    return NMB_FLOW_EOS;
  }
  *buffer = block.into_buffer (static_cast<gsize> (n));
  // The end offset is one past the last byte, so neighbouring buffers meet: the last block of that
  // 10000-byte file carries 8192 and 10000.
  NMB_BUFFER_OFFSET (*buffer) = offset;
  NMB_BUFFER_OFFSET_END (*buffer) = offset + static_cast<guint64> (n);
  return NMB_FLOW_OK;
}

void file_src_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  auto *self = FILE_SRC (object);
  // A change refused while the file is open leaves the old name in place without a warning.
  if (id == PROP_LOCATION)
    self->location->set (NMB_ELEMENT (self), g_value_get_string (value));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
}

void file_src_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *self = FILE_SRC (object);
  if (id == PROP_LOCATION)
    g_value_take_string (value, self->location->dup (NMB_ELEMENT (self)));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
}

void file_src_finalize (GObject *object)
{
  auto *self = FILE_SRC (object);
  // Closes a file that stop did not get to; after a stop fd is -1 and this is skipped.
  if (self->fd >= 0)
    close (self->fd);
  delete self->location;
  delete self->blocks;
  G_OBJECT_CLASS (nmb_file_src_parent_class)->finalize (object);
}

} // namespace

static void nmb_file_src_class_init (NmbFileSrcClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = file_src_set_property;
  object_class->get_property = file_src_get_property;
  object_class->finalize = file_src_finalize;
  g_object_class_install_property (
      object_class, PROP_LOCATION,
      g_param_spec_string ("location", "File Location", "Location of the file to read", nullptr,
                           static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_set_metadata (element_class, "File Source", "Source/File", "Read from arbitrary point in a file",
                                  "The Nembra team");
  nmb_element_class_add_static_pad_template (element_class, &src_template);
  auto *src_class = NMB_BASE_SRC_CLASS (klass);
  // file_src_start has to succeed before the other functions are of use: get_size, is_seekable and
  // create all give a failure while fd is -1.
  src_class->start = file_src_start;
  src_class->stop = file_src_stop;
  src_class->get_size = file_src_get_size;
  src_class->is_seekable = file_src_is_seekable;
  src_class->create = file_src_create;
}

static void nmb_file_src_init (NmbFileSrc *self)
{
  // Must come before anything that can lead to stop or finalize, which would otherwise close
  // descriptor 0.
  self->fd = -1;
  self->location = new FileLocation ();
  self->blocks = new ReadBlocks ();
  // With the format in BYTES, the offset given to file_src_create can go to pread as it is.
  nmb_base_src_set_format (NMB_BASE_SRC (self), NMB_FORMAT_BYTES);
}
