/* NmbEvent: a mini object travelling through pads, downstream with the data (serialized) or out
 * of band, or upstream (seeks, QoS...). Each carries a type, a sequence number tying it to the
 * operation it belongs to, and an optional structure with its fields. */
#pragma once

#include <glib-object.h>
#include <nmb/caps.h>
#include <nmb/clocktime.h>
#include <nmb/format.h>
#include <nmb/miniobject.h>
#include <nmb/segment.h>
#include <nmb/stream.h>
#include <nmb/streamcollection.h>
#include <nmb/structure.h>
#include <nmb/taglist.h>

G_BEGIN_DECLS

typedef struct _NmbEvent NmbEvent;
typedef struct _NmbMessage NmbMessage;

typedef enum {
  NMB_EVENT_TYPE_UPSTREAM = 1 << 0,
  NMB_EVENT_TYPE_DOWNSTREAM = 1 << 1,
  NMB_EVENT_TYPE_SERIALIZED = 1 << 2,
  NMB_EVENT_TYPE_STICKY = 1 << 3,
  NMB_EVENT_TYPE_STICKY_MULTI = 1 << 4
} NmbEventTypeFlags;

#define NMB_EVENT_TYPE_BOTH ((NmbEventTypeFlags)(NMB_EVENT_TYPE_UPSTREAM | NMB_EVENT_TYPE_DOWNSTREAM))
#define NMB_EVENT_NUM_SHIFT (8)
#define _NMB_EVENT_MAKE_TYPE(num, flags) (((num) << NMB_EVENT_NUM_SHIFT) | (flags))
#define _NMB_EV_D (NMB_EVENT_TYPE_DOWNSTREAM)
#define _NMB_EV_U (NMB_EVENT_TYPE_UPSTREAM)
#define _NMB_EV_S (NMB_EVENT_TYPE_SERIALIZED)
#define _NMB_EV_K (NMB_EVENT_TYPE_STICKY)
#define _NMB_EV_M (NMB_EVENT_TYPE_STICKY_MULTI)

/* The number part orders sticky events on a pad: stream-start, caps, segment, stream-collection,
 * tag, ... */
typedef enum {
  NMB_EVENT_UNKNOWN = _NMB_EVENT_MAKE_TYPE (0, 0),
  NMB_EVENT_FLUSH_START = _NMB_EVENT_MAKE_TYPE (10, _NMB_EV_U | _NMB_EV_D),
  NMB_EVENT_FLUSH_STOP = _NMB_EVENT_MAKE_TYPE (20, _NMB_EV_U | _NMB_EV_D | _NMB_EV_S),
  NMB_EVENT_STREAM_START = _NMB_EVENT_MAKE_TYPE (40, _NMB_EV_D | _NMB_EV_S | _NMB_EV_K),
  NMB_EVENT_CAPS = _NMB_EVENT_MAKE_TYPE (50, _NMB_EV_D | _NMB_EV_S | _NMB_EV_K),
  NMB_EVENT_SEGMENT = _NMB_EVENT_MAKE_TYPE (70, _NMB_EV_D | _NMB_EV_S | _NMB_EV_K),
  NMB_EVENT_STREAM_COLLECTION = _NMB_EVENT_MAKE_TYPE (75, _NMB_EV_D | _NMB_EV_S | _NMB_EV_K | _NMB_EV_M),
  NMB_EVENT_TAG = _NMB_EVENT_MAKE_TYPE (80, _NMB_EV_D | _NMB_EV_S | _NMB_EV_K | _NMB_EV_M),
  NMB_EVENT_BUFFERSIZE = _NMB_EVENT_MAKE_TYPE (90, _NMB_EV_D | _NMB_EV_S | _NMB_EV_K),
  NMB_EVENT_SINK_MESSAGE = _NMB_EVENT_MAKE_TYPE (100, _NMB_EV_D | _NMB_EV_S | _NMB_EV_K | _NMB_EV_M),
  NMB_EVENT_STREAM_GROUP_DONE = _NMB_EVENT_MAKE_TYPE (105, _NMB_EV_D | _NMB_EV_S | _NMB_EV_K),
  NMB_EVENT_EOS = _NMB_EVENT_MAKE_TYPE (110, _NMB_EV_D | _NMB_EV_S | _NMB_EV_K),
  NMB_EVENT_TOC = _NMB_EVENT_MAKE_TYPE (120, _NMB_EV_D | _NMB_EV_S | _NMB_EV_K | _NMB_EV_M),
  NMB_EVENT_PROTECTION = _NMB_EVENT_MAKE_TYPE (130, _NMB_EV_D | _NMB_EV_S | _NMB_EV_K | _NMB_EV_M),
  NMB_EVENT_SEGMENT_DONE = _NMB_EVENT_MAKE_TYPE (150, _NMB_EV_D | _NMB_EV_S),
  NMB_EVENT_GAP = _NMB_EVENT_MAKE_TYPE (160, _NMB_EV_D | _NMB_EV_S),
  NMB_EVENT_INSTANT_RATE_CHANGE = _NMB_EVENT_MAKE_TYPE (180, _NMB_EV_D | _NMB_EV_K),
  NMB_EVENT_QOS = _NMB_EVENT_MAKE_TYPE (190, _NMB_EV_U),
  NMB_EVENT_SEEK = _NMB_EVENT_MAKE_TYPE (200, _NMB_EV_U),
  NMB_EVENT_NAVIGATION = _NMB_EVENT_MAKE_TYPE (210, _NMB_EV_U),
  NMB_EVENT_LATENCY = _NMB_EVENT_MAKE_TYPE (220, _NMB_EV_U),
  NMB_EVENT_STEP = _NMB_EVENT_MAKE_TYPE (230, _NMB_EV_U),
  NMB_EVENT_RECONFIGURE = _NMB_EVENT_MAKE_TYPE (240, _NMB_EV_U),
  NMB_EVENT_TOC_SELECT = _NMB_EVENT_MAKE_TYPE (250, _NMB_EV_U),
  NMB_EVENT_SELECT_STREAMS = _NMB_EVENT_MAKE_TYPE (260, _NMB_EV_U),
  NMB_EVENT_INSTANT_RATE_SYNC_TIME = _NMB_EVENT_MAKE_TYPE (261, _NMB_EV_U),
  NMB_EVENT_CUSTOM_UPSTREAM = _NMB_EVENT_MAKE_TYPE (270, _NMB_EV_U),
  NMB_EVENT_CUSTOM_DOWNSTREAM = _NMB_EVENT_MAKE_TYPE (280, _NMB_EV_D | _NMB_EV_S),
  NMB_EVENT_CUSTOM_DOWNSTREAM_OOB = _NMB_EVENT_MAKE_TYPE (290, _NMB_EV_D),
  NMB_EVENT_CUSTOM_DOWNSTREAM_STICKY = _NMB_EVENT_MAKE_TYPE (300, _NMB_EV_D | _NMB_EV_S | _NMB_EV_K | _NMB_EV_M),
  NMB_EVENT_CUSTOM_BOTH = _NMB_EVENT_MAKE_TYPE (310, _NMB_EV_U | _NMB_EV_D | _NMB_EV_S),
  NMB_EVENT_CUSTOM_BOTH_OOB = _NMB_EVENT_MAKE_TYPE (320, _NMB_EV_U | _NMB_EV_D)
} NmbEventType;

#define NMB_TYPE_EVENT_TYPE (nmb_event_type_get_type ())
#define NMB_TYPE_EVENT_TYPE_FLAGS (nmb_event_type_flags_get_type ())
/* "NmbEventType" with the type names as nicks; "NmbEventTypeFlags" (nicks "upstream",
 * "downstream", "serialized", "sticky", "sticky-multi"). */
GType nmb_event_type_get_type (void);
GType nmb_event_type_flags_get_type (void);

/* Lower-case names with dashes: "flush-start", "flush-stop", "stream-start", "caps", "segment",
 * "stream-collection", "tag", "buffersize", "sink-message", "stream-group-done", "eos", "toc",
 * "protection", "segment-done", "gap", "instant-rate-change", "qos", "seek", "navigation",
 * "latency", "step", "reconfigure", "toc-select", "select-streams", "instant-rate-sync-time",
 * "custom-upstream", "custom-downstream", "custom-downstream-oob", "custom-downstream-sticky",
 * "custom-both", "custom-both-oob"; "unknown" otherwise. Static strings. */
const gchar *nmb_event_type_get_name (NmbEventType type);
GQuark nmb_event_type_to_quark (NmbEventType type);
NmbEventTypeFlags nmb_event_type_get_flags (NmbEventType type);
/* Position of a sticky event type in a pad's sticky store (smaller first). */
guint nmb_event_type_to_sticky_ordering (NmbEventType type);

struct _NmbEvent {
  NmbMiniObject mini_object;
  NmbEventType type;
  guint64 timestamp; /* creation time, nmb_util_get_timestamp () */
  guint32 seqnum;
};

#define NMB_TYPE_EVENT (nmb_event_get_type ())
#define NMB_IS_EVENT(obj) NMB_IS_MINI_OBJECT_TYPE (obj, NMB_TYPE_EVENT)
#define NMB_EVENT_CAST(obj) ((NmbEvent *)(obj))
#define NMB_EVENT(obj) NMB_EVENT_CAST (obj)
/* Boxed "NmbEvent". */
GType nmb_event_get_type (void);

#define NMB_EVENT_TYPE(event) (NMB_EVENT_CAST (event)->type)
#define NMB_EVENT_TYPE_NAME(event) (nmb_event_type_get_name (NMB_EVENT_TYPE (event)))
#define NMB_EVENT_TIMESTAMP(event) (NMB_EVENT_CAST (event)->timestamp)
#define NMB_EVENT_SEQNUM(event) (NMB_EVENT_CAST (event)->seqnum)
#define NMB_EVENT_IS_UPSTREAM(ev) !!((guint)NMB_EVENT_TYPE (ev) & (guint)NMB_EVENT_TYPE_UPSTREAM)
#define NMB_EVENT_IS_DOWNSTREAM(ev) !!((guint)NMB_EVENT_TYPE (ev) & (guint)NMB_EVENT_TYPE_DOWNSTREAM)
#define NMB_EVENT_IS_SERIALIZED(ev) !!((guint)NMB_EVENT_TYPE (ev) & (guint)NMB_EVENT_TYPE_SERIALIZED)
#define NMB_EVENT_IS_STICKY(ev) !!((guint)NMB_EVENT_TYPE (ev) & (guint)NMB_EVENT_TYPE_STICKY)

static inline NmbEvent *nmb_event_ref (NmbEvent *event)
{
  return (NmbEvent *)nmb_mini_object_ref (NMB_MINI_OBJECT_CAST (event));
}
static inline void nmb_event_unref (NmbEvent *event)
{
  nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (event));
}
static inline gboolean nmb_event_replace (NmbEvent **old_event, NmbEvent *new_event)
{
  return nmb_mini_object_replace ((NmbMiniObject **)old_event, (NmbMiniObject *)new_event);
}
static inline gboolean nmb_event_take (NmbEvent **old_event, NmbEvent *new_event)
{
  return nmb_mini_object_take ((NmbMiniObject **)old_event, (NmbMiniObject *)new_event);
}
static inline NmbEvent *nmb_event_steal (NmbEvent **old_event)
{
  return (NmbEvent *)nmb_mini_object_steal ((NmbMiniObject **)old_event);
}
/* The copy keeps type, seqnum, timestamp and running-time offset. */
NmbEvent *nmb_event_copy (const NmbEvent *event);
#define nmb_event_is_writable(ev) nmb_mini_object_is_writable (NMB_MINI_OBJECT_CAST (ev))
#define nmb_event_make_writable(ev) NMB_EVENT_CAST (nmb_mini_object_make_writable (NMB_MINI_OBJECT_CAST (ev)))

/* A custom (or any) event with the given structure, taken over; structure may be NULL. */
NmbEvent *nmb_event_new_custom (NmbEventType type, NmbStructure *structure);
/* Owned by the event; NULL for events without fields (flush-start, eos, reconfigure). */
const NmbStructure *nmb_event_get_structure (NmbEvent *event);
/* The event must be writable; an event without structure gets an empty one named after its
 * type. */
NmbStructure *nmb_event_writable_structure (NmbEvent *event);
gboolean nmb_event_has_name (NmbEvent *event, const gchar *name);
gboolean nmb_event_has_name_id (NmbEvent *event, GQuark name);

guint32 nmb_event_get_seqnum (NmbEvent *event);
/* Ties this event to another operation; 0 (invalid) is refused. */
void nmb_event_set_seqnum (NmbEvent *event, guint32 seqnum);
gint64 nmb_event_get_running_time_offset (NmbEvent *event);
void nmb_event_set_running_time_offset (NmbEvent *event, gint64 offset);

/* Constructors and parsers. Parsers hand out borrowed pointers unless said otherwise; every
 * out-pointer may be NULL. */
NmbEvent *nmb_event_new_flush_start (void);
NmbEvent *nmb_event_new_flush_stop (gboolean reset_time);
void nmb_event_parse_flush_stop (NmbEvent *event, gboolean *reset_time);

NmbEvent *nmb_event_new_stream_start (const gchar *stream_id);
void nmb_event_parse_stream_start (NmbEvent *event, const gchar **stream_id);
void nmb_event_set_stream_flags (NmbEvent *event, NmbStreamFlags flags);
void nmb_event_parse_stream_flags (NmbEvent *event, NmbStreamFlags *flags);
void nmb_event_set_group_id (NmbEvent *event, guint group_id);
/* FALSE when no group id was set. */
gboolean nmb_event_parse_group_id (NmbEvent *event, guint *group_id);
/* The stream object rides beside the structure (objects have no stable text form). */
void nmb_event_set_stream (NmbEvent *event, NmbStream *stream);
/* New reference, or NULL. */
void nmb_event_parse_stream (NmbEvent *event, NmbStream **stream);

/* Caps must be fixed to be useful downstream; the event keeps a reference. */
NmbEvent *nmb_event_new_caps (NmbCaps *caps);
void nmb_event_parse_caps (NmbEvent *event, NmbCaps **caps);

NmbEvent *nmb_event_new_segment (const NmbSegment *segment);
void nmb_event_parse_segment (NmbEvent *event, const NmbSegment **segment);
void nmb_event_copy_segment (NmbEvent *event, NmbSegment *segment);

/* Takes ownership of taglist. */
NmbEvent *nmb_event_new_tag (NmbTagList *taglist);
void nmb_event_parse_tag (NmbEvent *event, NmbTagList **taglist);

NmbEvent *nmb_event_new_buffer_size (NmbFormat format, gint64 minsize, gint64 maxsize, gboolean async);
void nmb_event_parse_buffer_size (NmbEvent *event, NmbFormat *format, gint64 *minsize, gint64 *maxsize,
                                  gboolean *async);

/* The collection rides beside the structure; parse gives a new reference. */
NmbEvent *nmb_event_new_stream_collection (NmbStreamCollection *collection);
void nmb_event_parse_stream_collection (NmbEvent *event, NmbStreamCollection **collection);

NmbEvent *nmb_event_new_stream_group_done (guint group_id);
void nmb_event_parse_stream_group_done (NmbEvent *event, guint *group_id);

NmbEvent *nmb_event_new_eos (void);

typedef enum { NMB_GAP_FLAG_MISSING_DATA = 1 << 0 } NmbGapFlags;
NmbEvent *nmb_event_new_gap (NmbClockTime timestamp, NmbClockTime duration);
void nmb_event_parse_gap (NmbEvent *event, NmbClockTime *timestamp, NmbClockTime *duration);
void nmb_event_set_gap_flags (NmbEvent *event, NmbGapFlags flags);
void nmb_event_parse_gap_flags (NmbEvent *event, NmbGapFlags *flags);

NmbEvent *nmb_event_new_segment_done (NmbFormat format, gint64 position);
void nmb_event_parse_segment_done (NmbEvent *event, NmbFormat *format, gint64 *position);

typedef enum { NMB_QOS_TYPE_OVERFLOW = 0, NMB_QOS_TYPE_UNDERFLOW = 1, NMB_QOS_TYPE_THROTTLE = 2 } NmbQOSType;
#define NMB_TYPE_QOS_TYPE (nmb_qos_type_get_type ())
GType nmb_qos_type_get_type (void);
NmbEvent *nmb_event_new_qos (NmbQOSType type, gdouble proportion, NmbClockTimeDiff diff, NmbClockTime timestamp);
void nmb_event_parse_qos (NmbEvent *event, NmbQOSType *type, gdouble *proportion, NmbClockTimeDiff *diff,
                          NmbClockTime *timestamp);

/* NULL when the arguments make no seek (rate 0, start after stop in TIME...). */
NmbEvent *nmb_event_new_seek (gdouble rate, NmbFormat format, NmbSeekFlags flags, NmbSeekType start_type, gint64 start,
                              NmbSeekType stop_type, gint64 stop);
void nmb_event_parse_seek (NmbEvent *event, gdouble *rate, NmbFormat *format, NmbSeekFlags *flags,
                           NmbSeekType *start_type, gint64 *start, NmbSeekType *stop_type, gint64 *stop);
void nmb_event_set_seek_trickmode_interval (NmbEvent *event, NmbClockTime interval);
void nmb_event_parse_seek_trickmode_interval (NmbEvent *event, NmbClockTime *interval);

/* Takes ownership of structure. */
NmbEvent *nmb_event_new_navigation (NmbStructure *structure);

NmbEvent *nmb_event_new_latency (NmbClockTime latency);
void nmb_event_parse_latency (NmbEvent *event, NmbClockTime *latency);

NmbEvent *nmb_event_new_step (NmbFormat format, guint64 amount, gdouble rate, gboolean flush, gboolean intermediate);
void nmb_event_parse_step (NmbEvent *event, NmbFormat *format, guint64 *amount, gdouble *rate, gboolean *flush,
                           gboolean *intermediate);

NmbEvent *nmb_event_new_reconfigure (void);

/* streams: a GList of stream id strings (copied). parse gives a new list of new strings. */
NmbEvent *nmb_event_new_select_streams (GList *streams);
void nmb_event_parse_select_streams (NmbEvent *event, GList **streams);

NmbEvent *nmb_event_new_instant_rate_change (gdouble rate_multiplier, NmbSegmentFlags new_flags);
void nmb_event_parse_instant_rate_change (NmbEvent *event, gdouble *rate_multiplier, NmbSegmentFlags *new_flags);
NmbEvent *nmb_event_new_instant_rate_sync_time (gdouble rate_multiplier, NmbClockTime running_time,
                                                NmbClockTime upstream_running_time);
void nmb_event_parse_instant_rate_sync_time (NmbEvent *event, gdouble *rate_multiplier, NmbClockTime *running_time,
                                             NmbClockTime *upstream_running_time);

/* An element's message to be posted when the event reaches a sink. */
NmbEvent *nmb_event_new_sink_message (const gchar *name, NmbMessage *msg);
/* New reference. */
void nmb_event_parse_sink_message (NmbEvent *event, NmbMessage **msg);

G_END_DECLS

#ifdef __cplusplus
namespace nmb {
using EventRef = MiniRef<NmbEvent>;
}
#endif
