/* Builds a media descriptor from a live file (its discovered streams and, on request, every
 * segment and frame of one playback) and writes it as descriptor XML. */
#pragma once

#include <glib-object.h>
#include <nmb/validate/enums.h>
#include <nmb/validate/export.h>
#include <nmb/validate/media-descriptor.h>
#include <nmb/validate/runner.h>

/* Declares a GObject type that extends the media descriptor with ways to fill it and turn it into
   XML. A writer starts either from a URI, duration and seekability the caller already knows, or
   from discovery of the URI. Pads, tag lists and frames can then be added to what it describes,
   and the result is taken as a string or written to a named file. */
G_BEGIN_DECLS

#define NMB_TYPE_VALIDATE_MEDIA_DESCRIPTOR_WRITER (nmb_validate_media_descriptor_writer_get_type ())
#define NMB_VALIDATE_MEDIA_DESCRIPTOR_WRITER(obj)                                                                      \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_VALIDATE_MEDIA_DESCRIPTOR_WRITER, NmbValidateMediaDescriptorWriter))
#define NMB_IS_VALIDATE_MEDIA_DESCRIPTOR_WRITER(obj)                                                                   \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_VALIDATE_MEDIA_DESCRIPTOR_WRITER))

typedef struct _NmbValidateMediaDescriptorWriter NmbValidateMediaDescriptorWriter;
typedef struct _NmbValidateMediaDescriptorWriterClass NmbValidateMediaDescriptorWriterClass;
typedef struct _NmbValidateMediaDescriptorWriterPrivate NmbValidateMediaDescriptorWriterPrivate;

struct _NmbValidateMediaDescriptorWriter {
  /* Must stay the first member: GObject casts rely on a writer pointer also being a valid
     descriptor pointer. That is why the descriptor's own getters accept a writer and
     nmb_object_unref can release it. */
  NmbValidateMediaDescriptor parent;
  /*< private >*/
  NmbValidateMediaDescriptorWriterPrivate *priv;
  /* Spare room that keeps the public struct size fixed. A new pointer field should take one slot
     and shrink the array, here from 4 to 3, so that subclasses built against the old layout still
     fit. */
  gpointer _nmb_reserved[4];
};

struct _NmbValidateMediaDescriptorWriterClass {
  NmbValidateMediaDescriptorClass parent;
  /* The same reserve for the class struct, where a new virtual method would take a slot. */
  gpointer _nmb_reserved[4];
};

/* The type macro above expands to this call, so it is not a compile-time constant and cannot serve
   as a case label. */
NMB_VALIDATE_API GType nmb_validate_media_descriptor_writer_get_type (void);

/* Transfer full: free with nmb_object_unref. */
NMB_VALIDATE_API NmbValidateMediaDescriptorWriter *nmb_validate_media_descriptor_writer_new (NmbValidateRunner *runner,
                                                                                             const gchar *uri,
                                                                                             NmbClockTime duration,
                                                                                             gboolean seekable);
/* NULL when the URI cannot be discovered; only a discoverer error sets @err. Transfer full: free with nmb_object_unref;
 * @err is the caller's to free. */
NMB_VALIDATE_API NmbValidateMediaDescriptorWriter *
nmb_validate_media_descriptor_writer_new_discover (NmbValidateRunner *runner, const gchar *uri,
                                                   NmbValidateMediaDescriptorWriterFlags flags, GError **err);
NMB_VALIDATE_API gboolean nmb_validate_media_descriptor_writer_add_pad (NmbValidateMediaDescriptorWriter *writer,
                                                                        NmbPad *pad);
/* Takes no pad or stream id, unlike the calls for a single stream. */
NMB_VALIDATE_API gboolean nmb_validate_media_descriptor_writer_add_taglist (NmbValidateMediaDescriptorWriter *writer,
                                                                            const NmbTagList *taglist);
/* The stream is named by its id string, so no pad is needed to attach tags to it. */
NMB_VALIDATE_API gboolean nmb_validate_media_descriptor_writer_add_tags (NmbValidateMediaDescriptorWriter *writer,
                                                                         const gchar *stream_id,
                                                                         const NmbTagList *taglist);
/* Stream nodes hold their frames in stream order, so pass the buffers of a pad in the order they
   flow. */
NMB_VALIDATE_API gboolean nmb_validate_media_descriptor_writer_add_frame (NmbValidateMediaDescriptorWriter *writer,
                                                                          NmbPad *pad, NmbBuffer *buf);
/* Transfer full: free with g_free. */
NMB_VALIDATE_API gchar *nmb_validate_media_descriptor_writer_serialize (NmbValidateMediaDescriptorWriter *writer);
/* Failure shows only as FALSE; there is no GError to carry the reason. */
NMB_VALIDATE_API gboolean nmb_validate_media_descriptor_writer_write (NmbValidateMediaDescriptorWriter *writer,
                                                                      const gchar *filename);

G_END_DECLS
