/* NmbMessage: what elements (or any object) post on a bus: end of stream, errors, state changes,
 * buffering, application messages... Each has a type, a source object, a seqnum and an optional
 * structure with its fields. */
#pragma once

#include <glib-object.h>
#include <nmb/clock.h>
#include <nmb/clocktime.h>
#include <nmb/element.h>
#include <nmb/event.h>
#include <nmb/format.h>
#include <nmb/miniobject.h>
#include <nmb/object.h>
#include <nmb/query.h>
#include <nmb/stream.h>
#include <nmb/streamcollection.h>
#include <nmb/structure.h>
#include <nmb/taglist.h>

G_BEGIN_DECLS

typedef struct _NmbMessage NmbMessage;

/* Bits, so that bus filters can combine them; types past NMB_MESSAGE_EXTENDED are numbered
 * above it and match only exactly (and through NMB_MESSAGE_ANY). */
typedef enum {
  NMB_MESSAGE_UNKNOWN = 0,
  NMB_MESSAGE_EOS = (1 << 0),
  NMB_MESSAGE_ERROR = (1 << 1),
  NMB_MESSAGE_WARNING = (1 << 2),
  NMB_MESSAGE_INFO = (1 << 3),
  NMB_MESSAGE_TAG = (1 << 4),
  NMB_MESSAGE_BUFFERING = (1 << 5),
  NMB_MESSAGE_STATE_CHANGED = (1 << 6),
  NMB_MESSAGE_STATE_DIRTY = (1 << 7),
  NMB_MESSAGE_STEP_DONE = (1 << 8),
  NMB_MESSAGE_CLOCK_PROVIDE = (1 << 9),
  NMB_MESSAGE_CLOCK_LOST = (1 << 10),
  NMB_MESSAGE_NEW_CLOCK = (1 << 11),
  NMB_MESSAGE_STRUCTURE_CHANGE = (1 << 12),
  NMB_MESSAGE_STREAM_STATUS = (1 << 13),
  NMB_MESSAGE_APPLICATION = (1 << 14),
  NMB_MESSAGE_ELEMENT = (1 << 15),
  NMB_MESSAGE_SEGMENT_START = (1 << 16),
  NMB_MESSAGE_SEGMENT_DONE = (1 << 17),
  NMB_MESSAGE_DURATION_CHANGED = (1 << 18),
  NMB_MESSAGE_LATENCY = (1 << 19),
  NMB_MESSAGE_ASYNC_START = (1 << 20),
  NMB_MESSAGE_ASYNC_DONE = (1 << 21),
  NMB_MESSAGE_REQUEST_STATE = (1 << 22),
  NMB_MESSAGE_STEP_START = (1 << 23),
  NMB_MESSAGE_QOS = (1 << 24),
  NMB_MESSAGE_PROGRESS = (1 << 25),
  NMB_MESSAGE_TOC = (1 << 26),
  NMB_MESSAGE_RESET_TIME = (1 << 27),
  NMB_MESSAGE_STREAM_START = (1 << 28),
  NMB_MESSAGE_NEED_CONTEXT = (1 << 29),
  NMB_MESSAGE_HAVE_CONTEXT = (1 << 30),
  NMB_MESSAGE_EXTENDED = (gint)(1u << 31),
  NMB_MESSAGE_DEVICE_ADDED = NMB_MESSAGE_EXTENDED + 1,
  NMB_MESSAGE_DEVICE_REMOVED = NMB_MESSAGE_EXTENDED + 2,
  NMB_MESSAGE_PROPERTY_NOTIFY = NMB_MESSAGE_EXTENDED + 3,
  NMB_MESSAGE_STREAM_COLLECTION = NMB_MESSAGE_EXTENDED + 4,
  NMB_MESSAGE_STREAMS_SELECTED = NMB_MESSAGE_EXTENDED + 5,
  NMB_MESSAGE_REDIRECT = NMB_MESSAGE_EXTENDED + 6,
  NMB_MESSAGE_ANY = (gint)(0xffffffff)
} NmbMessageType;

#define NMB_TYPE_MESSAGE_TYPE (nmb_message_type_get_type ())
/* "NmbMessageType", a flags type over the single-bit types, nicks as the names below. */
GType nmb_message_type_get_type (void);
/* Lower-case with dashes: "eos", "error", "warning", "info", "tag", "buffering", "state-changed",
 * "state-dirty", "step-done", "clock-provide", "clock-lost", "new-clock", "structure-change",
 * "stream-status", "application", "element", "segment-start", "segment-done",
 * "duration-changed", "latency", "async-start", "async-done", "request-state", "step-start",
 * "qos", "progress", "toc", "reset-time", "stream-start", "need-context", "have-context",
 * "extended", "device-added", "device-removed", "property-notify", "stream-collection",
 * "streams-selected", "redirect"; "unknown" otherwise. Static strings. */
const gchar *nmb_message_type_get_name (NmbMessageType type);
GQuark nmb_message_type_to_quark (NmbMessageType type);

struct _NmbMessage {
  NmbMiniObject mini_object;
  NmbMessageType type;
  guint64 timestamp;
  NmbObject *src; /* any GObject; NULL allowed */
  guint32 seqnum;
};

#define NMB_TYPE_MESSAGE (nmb_message_get_type ())
#define NMB_IS_MESSAGE(obj) NMB_IS_MINI_OBJECT_TYPE (obj, NMB_TYPE_MESSAGE)
#define NMB_MESSAGE_CAST(obj) ((NmbMessage *)(obj))
#define NMB_MESSAGE(obj) NMB_MESSAGE_CAST (obj)
/* Boxed "NmbMessage". */
GType nmb_message_get_type (void);

#define NMB_MESSAGE_TYPE(message) (NMB_MESSAGE_CAST (message)->type)
#define NMB_MESSAGE_TYPE_NAME(message) nmb_message_type_get_name (NMB_MESSAGE_TYPE (message))
#define NMB_MESSAGE_TIMESTAMP(message) (NMB_MESSAGE_CAST (message)->timestamp)
#define NMB_MESSAGE_SRC(message) (NMB_MESSAGE_CAST (message)->src)
#define NMB_MESSAGE_SEQNUM(message) (NMB_MESSAGE_CAST (message)->seqnum)
/* The source's name when it is an NmbObject, else "(NULL)". */
#define NMB_MESSAGE_SRC_NAME(message) nmb_message_get_src_name (NMB_MESSAGE_CAST (message))
const gchar *nmb_message_get_src_name (NmbMessage *message);

static inline NmbMessage *nmb_message_ref (NmbMessage *msg)
{
  return (NmbMessage *)nmb_mini_object_ref (NMB_MINI_OBJECT_CAST (msg));
}
static inline void nmb_message_unref (NmbMessage *msg)
{
  nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (msg));
}
static inline gboolean nmb_message_replace (NmbMessage **old_message, NmbMessage *new_message)
{
  return nmb_mini_object_replace ((NmbMiniObject **)old_message, (NmbMiniObject *)new_message);
}
/* The copy keeps type, source, seqnum and timestamp. */
NmbMessage *nmb_message_copy (const NmbMessage *msg);
#define nmb_message_is_writable(msg) nmb_mini_object_is_writable (NMB_MINI_OBJECT_CAST (msg))
#define nmb_message_make_writable(msg) NMB_MESSAGE_CAST (nmb_mini_object_make_writable (NMB_MINI_OBJECT_CAST (msg)))

/* Any type with a structure taken over (NULL allowed). src may be NULL or any GObject. */
NmbMessage *nmb_message_new_custom (NmbMessageType type, NmbObject *src, NmbStructure *structure);
/* Owned by the message; NULL for messages without fields. */
const NmbStructure *nmb_message_get_structure (NmbMessage *message);
/* The message must be writable; one without structure gets an empty one named after its type. */
NmbStructure *nmb_message_writable_structure (NmbMessage *message);
gboolean nmb_message_has_name (NmbMessage *message, const gchar *name);

guint32 nmb_message_get_seqnum (NmbMessage *message);
/* 0 (invalid) is refused. */
void nmb_message_set_seqnum (NmbMessage *message, guint32 seqnum);

/* Constructors and parsers. Parsers give borrowed pointers unless said otherwise; every
 * out-pointer may be NULL. */
NmbMessage *nmb_message_new_eos (NmbObject *src);

/* error is copied, debug copied (may be NULL), details taken (may be NULL). */
NmbMessage *nmb_message_new_error (NmbObject *src, GError *error, const gchar *debug);
NmbMessage *nmb_message_new_error_with_details (NmbObject *src, GError *error, const gchar *debug,
                                                NmbStructure *details);
NmbMessage *nmb_message_new_warning (NmbObject *src, GError *error, const gchar *debug);
NmbMessage *nmb_message_new_warning_with_details (NmbObject *src, GError *error, const gchar *debug,
                                                  NmbStructure *details);
NmbMessage *nmb_message_new_info (NmbObject *src, GError *error, const gchar *debug);
NmbMessage *nmb_message_new_info_with_details (NmbObject *src, GError *error, const gchar *debug,
                                               NmbStructure *details);
/* gerror and debug newly allocated. */
void nmb_message_parse_error (NmbMessage *message, GError **gerror, gchar **debug);
void nmb_message_parse_warning (NmbMessage *message, GError **gerror, gchar **debug);
void nmb_message_parse_info (NmbMessage *message, GError **gerror, gchar **debug);
/* NULL when the message has no details. */
void nmb_message_parse_error_details (NmbMessage *message, const NmbStructure **structure);
void nmb_message_parse_warning_details (NmbMessage *message, const NmbStructure **structure);
void nmb_message_parse_info_details (NmbMessage *message, const NmbStructure **structure);

/* Takes the tag list; parse gives a new reference. */
NmbMessage *nmb_message_new_tag (NmbObject *src, NmbTagList *tag_list);
void nmb_message_parse_tag (NmbMessage *message, NmbTagList **tag_list);

NmbMessage *nmb_message_new_buffering (NmbObject *src, gint percent);
void nmb_message_parse_buffering (NmbMessage *message, gint *percent);
void nmb_message_set_buffering_stats (NmbMessage *message, NmbBufferingMode mode, gint avg_in, gint avg_out,
                                      gint64 buffering_left);
void nmb_message_parse_buffering_stats (NmbMessage *message, NmbBufferingMode *mode, gint *avg_in, gint *avg_out,
                                        gint64 *buffering_left);

NmbMessage *nmb_message_new_state_changed (NmbObject *src, NmbState oldstate, NmbState newstate, NmbState pending);
void nmb_message_parse_state_changed (NmbMessage *message, NmbState *oldstate, NmbState *newstate, NmbState *pending);

NmbMessage *nmb_message_new_step_done (NmbObject *src, NmbFormat format, guint64 amount, gdouble rate, gboolean flush,
                                       gboolean intermediate, guint64 duration, gboolean eos);
void nmb_message_parse_step_done (NmbMessage *message, NmbFormat *format, guint64 *amount, gdouble *rate,
                                  gboolean *flush, gboolean *intermediate, guint64 *duration, gboolean *eos);

/* Clocks are parsed as borrowed pointers. */
NmbMessage *nmb_message_new_clock_provide (NmbObject *src, NmbClock *clock, gboolean ready);
void nmb_message_parse_clock_provide (NmbMessage *message, NmbClock **clock, gboolean *ready);
NmbMessage *nmb_message_new_clock_lost (NmbObject *src, NmbClock *clock);
void nmb_message_parse_clock_lost (NmbMessage *message, NmbClock **clock);
NmbMessage *nmb_message_new_new_clock (NmbObject *src, NmbClock *clock);
void nmb_message_parse_new_clock (NmbMessage *message, NmbClock **clock);

typedef enum {
  NMB_STREAM_STATUS_TYPE_CREATE = 0,
  NMB_STREAM_STATUS_TYPE_ENTER = 1,
  NMB_STREAM_STATUS_TYPE_LEAVE = 2,
  NMB_STREAM_STATUS_TYPE_DESTROY = 3,
  NMB_STREAM_STATUS_TYPE_START = 8,
  NMB_STREAM_STATUS_TYPE_PAUSE = 9,
  NMB_STREAM_STATUS_TYPE_STOP = 10
} NmbStreamStatusType;
#define NMB_TYPE_STREAM_STATUS_TYPE (nmb_stream_status_type_get_type ())
GType nmb_stream_status_type_get_type (void);
/* owner: the element owning the streaming thread (borrowed when parsed). */
NmbMessage *nmb_message_new_stream_status (NmbObject *src, NmbStreamStatusType type, NmbElement *owner);
void nmb_message_parse_stream_status (NmbMessage *message, NmbStreamStatusType *type, NmbElement **owner);

/* Take the structure (must not be NULL). */
NmbMessage *nmb_message_new_application (NmbObject *src, NmbStructure *structure);
NmbMessage *nmb_message_new_element (NmbObject *src, NmbStructure *structure);

NmbMessage *nmb_message_new_segment_start (NmbObject *src, NmbFormat format, gint64 position);
void nmb_message_parse_segment_start (NmbMessage *message, NmbFormat *format, gint64 *position);
NmbMessage *nmb_message_new_segment_done (NmbObject *src, NmbFormat format, gint64 position);
void nmb_message_parse_segment_done (NmbMessage *message, NmbFormat *format, gint64 *position);

NmbMessage *nmb_message_new_duration_changed (NmbObject *src);
NmbMessage *nmb_message_new_latency (NmbObject *src);
NmbMessage *nmb_message_new_async_start (NmbObject *src);
NmbMessage *nmb_message_new_async_done (NmbObject *src, NmbClockTime running_time);
void nmb_message_parse_async_done (NmbMessage *message, NmbClockTime *running_time);

NmbMessage *nmb_message_new_request_state (NmbObject *src, NmbState state);
void nmb_message_parse_request_state (NmbMessage *message, NmbState *state);

NmbMessage *nmb_message_new_qos (NmbObject *src, gboolean live, guint64 running_time, guint64 stream_time,
                                 guint64 timestamp, guint64 duration);
void nmb_message_parse_qos (NmbMessage *message, gboolean *live, guint64 *running_time, guint64 *stream_time,
                            guint64 *timestamp, guint64 *duration);
void nmb_message_set_qos_values (NmbMessage *message, gint64 jitter, gdouble proportion, gint quality);
void nmb_message_parse_qos_values (NmbMessage *message, gint64 *jitter, gdouble *proportion, gint *quality);
void nmb_message_set_qos_stats (NmbMessage *message, NmbFormat format, guint64 processed, guint64 dropped);
void nmb_message_parse_qos_stats (NmbMessage *message, NmbFormat *format, guint64 *processed, guint64 *dropped);

NmbMessage *nmb_message_new_reset_time (NmbObject *src, NmbClockTime running_time);
void nmb_message_parse_reset_time (NmbMessage *message, NmbClockTime *running_time);

NmbMessage *nmb_message_new_stream_start (NmbObject *src);
void nmb_message_set_group_id (NmbMessage *message, guint group_id);
/* FALSE when no group id was set. */
gboolean nmb_message_parse_group_id (NmbMessage *message, guint *group_id);

NmbMessage *nmb_message_new_need_context (NmbObject *src, const gchar *context_type);
gboolean nmb_message_parse_context_type (NmbMessage *message, const gchar **context_type);

/* Takes val (may be NULL); parse gives borrowed pointers. */
NmbMessage *nmb_message_new_property_notify (NmbObject *src, const gchar *property_name, GValue *val);
void nmb_message_parse_property_notify (NmbMessage *message, NmbObject **object, const gchar **property_name,
                                        const GValue **property_value);

/* Collections and streams are parsed as new references. */
NmbMessage *nmb_message_new_stream_collection (NmbObject *src, NmbStreamCollection *collection);
void nmb_message_parse_stream_collection (NmbMessage *message, NmbStreamCollection **collection);
NmbMessage *nmb_message_new_streams_selected (NmbObject *src, NmbStreamCollection *collection);
void nmb_message_parse_streams_selected (NmbMessage *message, NmbStreamCollection **collection);
void nmb_message_streams_selected_add (NmbMessage *message, NmbStream *stream);
guint nmb_message_streams_selected_get_size (NmbMessage *message);
NmbStream *nmb_message_streams_selected_get_stream (NmbMessage *message, guint idx);

G_END_DECLS

#ifdef __cplusplus
namespace nmb {
using MessageRef = MiniRef<NmbMessage>;
}
#endif
