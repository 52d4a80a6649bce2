/* The expected description of one media file: its URI, duration and seekability, and its streams
 * with their caps, tags, segments and frames. The writer fills one from a live file, the parser
 * from descriptor XML; pad monitors compare the buffers that flow against it. */
#pragma once

#include <glib-object.h>
#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/object.h>
#include <nmb/pad.h>
#include <nmb/segment.h>
#include <nmb/taglist.h>
#include <nmb/validate/export.h>
#include <nmb/validate/reporter.h>

G_BEGIN_DECLS

/* File-level and stream-level tags. */
typedef struct {
  GList *tags; /* NmbValidateMediaTagNode */
  gchar *str_open;
  gchar *str_close;
} NmbValidateMediaTagsNode;

typedef struct {
  NmbTagList *taglist; /* NULL when the recorded text did not read as a tag list */
  gboolean found;
  gchar *str_open;
  gchar *str_close;
} NmbValidateMediaTagNode;

typedef struct {
  guint64 id;
  guint64 offset;
  guint64 offset_end;
  NmbClockTime duration;
  NmbClockTime pts;
  NmbClockTime dts;
  NmbClockTime running_time;
  gint is_keyframe; /* 1 key frame, 0 delta frame, -1 unknown */
  NmbBuffer *buf;   /* the expected buffer; only parsed descriptors have one */
  gchar *checksum;
  gchar *str_open;
  gchar *str_close;
} NmbValidateMediaFrameNode;

typedef struct {
  gint next_frame_id; /* frames of the stream recorded before this segment arrived */
  NmbSegment segment;
  gchar *str_open;
  gchar *str_close;
} NmbValidateSegmentNode;

typedef struct {
  GList *frames; /* NmbValidateMediaFrameNode, in stream order */
  NmbValidateMediaTagsNode *tags;
  NmbCaps *caps;
  GList *segments; /* NmbValidateSegmentNode, in arrival order */
  gchar *id;
  gchar *padname;
  NmbPad *pad;   /* the live pad matched to this stream, or NULL */
  GList *cframe; /* cursor into frames */
  gchar *str_open;
  gchar *str_close;
} NmbValidateMediaStreamNode;

typedef struct {
  GList *streams; /* NmbValidateMediaStreamNode */
  NmbValidateMediaTagsNode *tags;
  guint64 id;
  gchar *uri;
  NmbClockTime duration;
  gint frame_detection;
  gint skip_parsers;
  gint seekable;
  NmbCaps *caps; /* caps of the container, or NULL */
  gchar *str_open;
  gchar *str_close;
} NmbValidateMediaFileNode;

#define NMB_TYPE_VALIDATE_MEDIA_DESCRIPTOR (nmb_validate_media_descriptor_get_type ())
#define NMB_VALIDATE_MEDIA_DESCRIPTOR(obj)                                                                             \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_VALIDATE_MEDIA_DESCRIPTOR, NmbValidateMediaDescriptor))
#define NMB_IS_VALIDATE_MEDIA_DESCRIPTOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_VALIDATE_MEDIA_DESCRIPTOR))
#define NMB_VALIDATE_MEDIA_DESCRIPTOR_CAST(obj) ((NmbValidateMediaDescriptor *)(obj))

typedef struct _NmbValidateMediaDescriptor NmbValidateMediaDescriptor;
typedef struct _NmbValidateMediaDescriptorClass NmbValidateMediaDescriptorClass;
typedef struct _NmbValidateMediaDescriptorPrivate NmbValidateMediaDescriptorPrivate;

struct _NmbValidateMediaDescriptor {
  NmbObject parent;

  /* Taken while frames are added. */
  GMutex lock;

  /*< private >*/
  NmbValidateMediaDescriptorPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbValidateMediaDescriptorClass {
  NmbObjectClass parent;
  gpointer _nmb_reserved[4];
};

NMB_VALIDATE_API GType nmb_validate_media_descriptor_get_type (void);

/* Transfer none: the descriptor keeps the node. */
NMB_VALIDATE_API NmbValidateMediaFileNode *
nmb_validate_media_descriptor_get_file_node (NmbValidateMediaDescriptor *self);
NMB_VALIDATE_API gboolean nmb_validate_media_descriptor_detects_frames (NmbValidateMediaDescriptor *self);
NMB_VALIDATE_API NmbClockTime nmb_validate_media_descriptor_get_duration (NmbValidateMediaDescriptor *self);
NMB_VALIDATE_API gboolean nmb_validate_media_descriptor_get_seekable (NmbValidateMediaDescriptor *self);
NMB_VALIDATE_API gboolean nmb_validate_media_descriptor_has_frame_info (NmbValidateMediaDescriptor *self);
/* New pads (no direction), one per stream, named after the streams' pad names. Transfer full: free with
 * g_list_free_full (list, nmb_object_unref). */
NMB_VALIDATE_API GList *nmb_validate_media_descriptor_get_pads (NmbValidateMediaDescriptor *self);
/* Adds a new reference to each expected buffer of the streams of @pad (every stream when @pad is
 * NULL) to @bufs, sorted with @compare when given; TRUE when a stream was found. The buffers added to @bufs are new
 * references (transfer full): free the list with g_list_free_full (list, nmb_buffer_unref). */
NMB_VALIDATE_API gboolean nmb_validate_media_descriptor_get_buffers (NmbValidateMediaDescriptor *self, NmbPad *pad,
                                                                     GCompareFunc compare, GList **bufs);
/* Reports every difference with @ref as reporter; FALSE only when the stream counts differ. */
NMB_VALIDATE_API gboolean nmb_validate_media_descriptors_compare (NmbValidateMediaDescriptor *ref,
                                                                  NmbValidateMediaDescriptor *compared);

G_END_DECLS
