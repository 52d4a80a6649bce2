/* NmbQuery: a question asked of a pad or element (position, duration, caps, allocation...), with
 * the answer written into the same mini object. */
#pragma once

#include <glib-object.h>
#include <nmb/allocator.h>
#include <nmb/caps.h>
#include <nmb/format.h>
#include <nmb/miniobject.h>
#include <nmb/pad.h>
#include <nmb/structure.h>

/* Declares the query object and the functions that build, answer and read it. An asker creates a
   query with one of the nmb_query_new_* calls, whoever handles it writes the answer through the
   matching set or add calls, and the asker reads the same object back with the parse calls.
   Direction and serialization are packed into the low bits of the type number, so the macros here
   can test them without a lookup table. Formats, allocation and scheduling queries also carry
   lists, which are read by count and index. */
G_BEGIN_DECLS

typedef struct _NmbQuery NmbQuery;
/* A forward declaration is enough because this header handles pools only through pointers. */
typedef struct _NmbBufferPool NmbBufferPool;

/* Single-bit values, so that they can be combined and stored in the low bits of every NmbQueryType
   value. */
typedef enum {
  NMB_QUERY_TYPE_UPSTREAM = 1 << 0,
  NMB_QUERY_TYPE_DOWNSTREAM = 1 << 1,
  NMB_QUERY_TYPE_SERIALIZED = 1 << 2
} NmbQueryTypeFlags;

/* The cast is needed for C++, where or-ing two enumerators gives an integer that does not convert
   back to the enum by itself. */
#define NMB_QUERY_TYPE_BOTH ((NmbQueryTypeFlags)(NMB_QUERY_TYPE_UPSTREAM | NMB_QUERY_TYPE_DOWNSTREAM))
#define NMB_QUERY_NUM_SHIFT (8)
/* The number goes above bit 7 and the flags stay below it, so flags must fit in 8 bits. For
   example, number 10 with both directions gives (10 << 8) | 3 = 2563. */
#define _NMB_QUERY_MAKE_TYPE(num, flags) (((num) << NMB_QUERY_NUM_SHIFT) | (flags))

/* Two types must never share a number, even if their flags differ, if the part above the flags is
   to identify a type by itself. Changing a number or a flag changes the enum value, so code
   compiled against the old value would no longer match. */
typedef enum {
  NMB_QUERY_UNKNOWN = _NMB_QUERY_MAKE_TYPE (0, 0),
  NMB_QUERY_POSITION = _NMB_QUERY_MAKE_TYPE (10, NMB_QUERY_TYPE_BOTH),
  NMB_QUERY_DURATION = _NMB_QUERY_MAKE_TYPE (20, NMB_QUERY_TYPE_BOTH),
  NMB_QUERY_LATENCY = _NMB_QUERY_MAKE_TYPE (30, NMB_QUERY_TYPE_BOTH),
  NMB_QUERY_JITTER = _NMB_QUERY_MAKE_TYPE (40, NMB_QUERY_TYPE_BOTH),
  NMB_QUERY_RATE = _NMB_QUERY_MAKE_TYPE (50, NMB_QUERY_TYPE_BOTH),
  NMB_QUERY_SEEKING = _NMB_QUERY_MAKE_TYPE (60, NMB_QUERY_TYPE_BOTH),
  NMB_QUERY_SEGMENT = _NMB_QUERY_MAKE_TYPE (70, NMB_QUERY_TYPE_BOTH),
  NMB_QUERY_CONVERT = _NMB_QUERY_MAKE_TYPE (80, NMB_QUERY_TYPE_BOTH),
  NMB_QUERY_FORMATS = _NMB_QUERY_MAKE_TYPE (90, NMB_QUERY_TYPE_BOTH),
  NMB_QUERY_BUFFERING = _NMB_QUERY_MAKE_TYPE (110, NMB_QUERY_TYPE_BOTH),
  NMB_QUERY_CUSTOM = _NMB_QUERY_MAKE_TYPE (120, NMB_QUERY_TYPE_BOTH),
  NMB_QUERY_URI = _NMB_QUERY_MAKE_TYPE (130, NMB_QUERY_TYPE_BOTH),
  /* Downstream and serialized but not upstream: (140 << 8) | 6 = 35846, so the upstream test on
     this type yields 0. */
  NMB_QUERY_ALLOCATION = _NMB_QUERY_MAKE_TYPE (140, NMB_QUERY_TYPE_DOWNSTREAM | NMB_QUERY_TYPE_SERIALIZED),
  /* The one type here that is marked upstream only: (150 << 8) | 1 = 38401. */
  NMB_QUERY_SCHEDULING = _NMB_QUERY_MAKE_TYPE (150, NMB_QUERY_TYPE_UPSTREAM),
  NMB_QUERY_ACCEPT_CAPS = _NMB_QUERY_MAKE_TYPE (160, NMB_QUERY_TYPE_BOTH),
  NMB_QUERY_CAPS = _NMB_QUERY_MAKE_TYPE (170, NMB_QUERY_TYPE_BOTH),
  NMB_QUERY_DRAIN = _NMB_QUERY_MAKE_TYPE (180, NMB_QUERY_TYPE_DOWNSTREAM | NMB_QUERY_TYPE_SERIALIZED),
  NMB_QUERY_CONTEXT = _NMB_QUERY_MAKE_TYPE (190, NMB_QUERY_TYPE_BOTH),
  NMB_QUERY_BITRATE = _NMB_QUERY_MAKE_TYPE (200, NMB_QUERY_TYPE_DOWNSTREAM),
  NMB_QUERY_SELECTABLE = _NMB_QUERY_MAKE_TYPE (210, NMB_QUERY_TYPE_BOTH)
} NmbQueryType;

#define NMB_TYPE_QUERY_TYPE (nmb_query_type_get_type ())
/* "NmbQueryType" with the names below as nicks. */
GType nmb_query_type_get_type (void);
/* "position", "duration", "latency", "jitter", "rate", "seeking", "segment", "convert",
 * "formats", "buffering", "custom", "uri", "allocation", "scheduling", "accept-caps", "caps",
 * "drain", "context", "bitrate", "selectable"; "unknown" otherwise. */
const gchar *nmb_query_type_get_name (NmbQueryType type);
GQuark nmb_query_type_to_quark (NmbQueryType type);
NmbQueryTypeFlags nmb_query_type_get_flags (NmbQueryType type);

/* mini_object must stay the first member: the ref, unref and replace helpers below cast between
   NmbQuery and NmbMiniObject pointers and rely on both having the same address. */
struct _NmbQuery {
  NmbMiniObject mini_object;
  NmbQueryType type;
};

#define NMB_TYPE_QUERY (nmb_query_get_type ())
#define NMB_IS_QUERY(obj) NMB_IS_MINI_OBJECT_TYPE (obj, NMB_TYPE_QUERY)
/* A plain pointer cast that checks nothing at run time. Use NMB_IS_QUERY first when the object's
   kind is in doubt. */
#define NMB_QUERY_CAST(obj) ((NmbQuery *)(obj))
#define NMB_QUERY(obj) NMB_QUERY_CAST (obj)
/* Boxed "NmbQuery". */
GType nmb_query_get_type (void);

#define NMB_QUERY_TYPE(query) (NMB_QUERY_CAST (query)->type)
#define NMB_QUERY_TYPE_NAME(query) (nmb_query_type_get_name (NMB_QUERY_TYPE (query)))
/* The three tests mask the flag bits of the type, and the double negation turns the result into
   exactly 0 or 1. For NMB_QUERY_DRAIN, (180 << 8) | 6, upstream gives 0 while downstream and
   serialized give 1. */
#define NMB_QUERY_IS_UPSTREAM(q) !!((guint)NMB_QUERY_TYPE (q) & (guint)NMB_QUERY_TYPE_UPSTREAM)
#define NMB_QUERY_IS_DOWNSTREAM(q) !!((guint)NMB_QUERY_TYPE (q) & (guint)NMB_QUERY_TYPE_DOWNSTREAM)
#define NMB_QUERY_IS_SERIALIZED(q) !!((guint)NMB_QUERY_TYPE (q) & (guint)NMB_QUERY_TYPE_SERIALIZED)

static inline NmbQuery *nmb_query_ref (NmbQuery *q)
{
  return (NmbQuery *)nmb_mini_object_ref (NMB_MINI_OBJECT_CAST (q));
}
static inline void nmb_query_unref (NmbQuery *q)
{
  nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (q));
}
/* Works on the caller's pointer variable, hence the double pointer. The casts hold only because
   the mini object is the first member of the query. */
static inline gboolean nmb_query_replace (NmbQuery **old_query, NmbQuery *new_query)
{
  return nmb_mini_object_replace ((NmbMiniObject **)old_query, (NmbMiniObject *)new_query);
}
NmbQuery *nmb_query_copy (const NmbQuery *q);
#define nmb_query_is_writable(q) nmb_mini_object_is_writable (NMB_MINI_OBJECT_CAST (q))
/* Yields a pointer and cannot update the variable passed in, so the caller has to assign the
   result and go on with that one. Do this before any set or add call on a query that may be
   shared. */
#define nmb_query_make_writable(q) NMB_QUERY_CAST (nmb_mini_object_make_writable (NMB_MINI_OBJECT_CAST (q)))

/* Takes the structure (may be NULL). */
NmbQuery *nmb_query_new_custom (NmbQueryType type, NmbStructure *structure);
/* The const result is for reading only. Changes to the fields go through
   nmb_query_writable_structure. */
const NmbStructure *nmb_query_get_structure (NmbQuery *query);
NmbStructure *nmb_query_writable_structure (NmbQuery *query);

/* Answers are written with set_* (the query must be writable) and read with parse_*; every
 * out-pointer may be NULL. Values not answered read as -1 (NONE). */
NmbQuery *nmb_query_new_position (NmbFormat format);
/* The format is given again with the answer, because cur has no meaning without the unit it is
   counted in. */
void nmb_query_set_position (NmbQuery *query, NmbFormat format, gint64 cur);
void nmb_query_parse_position (NmbQuery *query, NmbFormat *format, gint64 *cur);

NmbQuery *nmb_query_new_duration (NmbFormat format);
void nmb_query_set_duration (NmbQuery *query, NmbFormat format, gint64 duration);
void nmb_query_parse_duration (NmbQuery *query, NmbFormat *format, gint64 *duration);

NmbQuery *nmb_query_new_latency (void);
/* The three values are written together, so an element that adjusts one of them has to parse the
   others first and pass them back. */
void nmb_query_set_latency (NmbQuery *query, gboolean live, NmbClockTime min_latency, NmbClockTime max_latency);
void nmb_query_parse_latency (NmbQuery *query, gboolean *live, NmbClockTime *min_latency, NmbClockTime *max_latency);

NmbQuery *nmb_query_new_seeking (NmbFormat format);
/* The segment bounds are counted in the given format, so a reader should parse the format along
   with them. */
void nmb_query_set_seeking (NmbQuery *query, NmbFormat format, gboolean seekable, gint64 segment_start,
                            gint64 segment_end);
void nmb_query_parse_seeking (NmbQuery *query, NmbFormat *format, gboolean *seekable, gint64 *segment_start,
                              gint64 *segment_end);

NmbQuery *nmb_query_new_segment (NmbFormat format);
/* start_value and stop_value are in the given format, while rate is a plain factor without a unit. */
void nmb_query_set_segment (NmbQuery *query, gdouble rate, NmbFormat format, gint64 start_value, gint64 stop_value);
void nmb_query_parse_segment (NmbQuery *query, gdouble *rate, NmbFormat *format, gint64 *start_value,
                              gint64 *stop_value);

NmbQuery *nmb_query_new_convert (NmbFormat src_format, gint64 value, NmbFormat dest_format);
/* The answer restates the source side as well as the result, so a handler normally parses the
   source format and value first and passes them back unchanged with dest_value. */
void nmb_query_set_convert (NmbQuery *query, NmbFormat src_format, gint64 src_value, NmbFormat dest_format,
                            gint64 dest_value);
void nmb_query_parse_convert (NmbQuery *query, NmbFormat *src_format, gint64 *src_value, NmbFormat *dest_format,
                              gint64 *dest_value);

NmbQuery *nmb_query_new_formats (void);
/* The array form suits lists built at run time; n_formats must not exceed the number of elements
   in the array. */
void nmb_query_set_formatsv (NmbQuery *query, gint n_formats, const NmbFormat *formats);
/* n_formats must equal the number of NmbFormat arguments that follow, since a variadic function
   has no way to check this itself. */
void nmb_query_set_formats (NmbQuery *query, gint n_formats, ...);
void nmb_query_parse_n_formats (NmbQuery *query, guint *n_formats);
/* Read the count with nmb_query_parse_n_formats first, to know which values of nth are valid. */
void nmb_query_parse_nth_format (NmbQuery *query, guint nth, NmbFormat *format);

/* Values count up from 0 and are alternatives, not bits, so they cannot be combined. */
typedef enum {
  NMB_BUFFERING_STREAM,
  NMB_BUFFERING_DOWNLOAD,
  NMB_BUFFERING_TIMESHIFT,
  NMB_BUFFERING_LIVE
} NmbBufferingMode;
#define NMB_TYPE_BUFFERING_MODE (nmb_buffering_mode_get_type ())
/* "NmbBufferingMode": "stream", "download", "timeshift", "live". */
GType nmb_buffering_mode_get_type (void);

NmbQuery *nmb_query_new_buffering (NmbFormat format);
/* A buffering answer has three separate parts, percent, stats and range, each with its own set and
   parse pair. A handler can fill in just the parts it knows. */
void nmb_query_set_buffering_percent (NmbQuery *query, gboolean busy, gint percent);
void nmb_query_parse_buffering_percent (NmbQuery *query, gboolean *busy, gint *percent);
void nmb_query_set_buffering_stats (NmbQuery *query, NmbBufferingMode mode, gint avg_in, gint avg_out,
                                    gint64 buffering_left);
void nmb_query_parse_buffering_stats (NmbQuery *query, NmbBufferingMode *mode, gint *avg_in, gint *avg_out,
                                      gint64 *buffering_left);
/* The format here applies to start, stop and estimated_total alike. */
void nmb_query_set_buffering_range (NmbQuery *query, NmbFormat format, gint64 start, gint64 stop,
                                    gint64 estimated_total);
void nmb_query_parse_buffering_range (NmbQuery *query, NmbFormat *format, gint64 *start, gint64 *stop,
                                      gint64 *estimated_total);

/* filter may be NULL. parse hands out borrowed caps. */
NmbQuery *nmb_query_new_caps (NmbCaps *filter);
void nmb_query_parse_caps (NmbQuery *query, NmbCaps **filter);
/* The result is kept apart from the filter, so setting it does not take away what the asker passed
   in. */
void nmb_query_set_caps_result (NmbQuery *query, NmbCaps *caps);
void nmb_query_parse_caps_result (NmbQuery *query, NmbCaps **caps);

NmbQuery *nmb_query_new_accept_caps (NmbCaps *caps);
void nmb_query_parse_accept_caps (NmbQuery *query, NmbCaps **caps);
/* Unlike the caps query, the answer is a plain yes or no about the caps given at creation. */
void nmb_query_set_accept_caps_result (NmbQuery *query, gboolean result);
void nmb_query_parse_accept_caps_result (NmbQuery *query, gboolean *result);

/* Allocation: the downstream side fills pools, allocators with params, and metas it supports. */
NmbQuery *nmb_query_new_allocation (NmbCaps *caps, gboolean need_pool);
void nmb_query_parse_allocation (NmbQuery *query, NmbCaps **caps, gboolean *need_pool);
/* pool may be NULL (a size and count proposal only); parse gives a new reference. */
void nmb_query_add_allocation_pool (NmbQuery *query, NmbBufferPool *pool, guint size, guint min_buffers,
                                    guint max_buffers);
/* Gives the bound for the index of the nth pool calls. Ask again after a removal, since the old
   count no longer holds. */
guint nmb_query_get_n_allocation_pools (NmbQuery *query);
void nmb_query_parse_nth_allocation_pool (NmbQuery *query, guint index, NmbBufferPool **pool, guint *size,
                                          guint *min_buffers, guint *max_buffers);
/* Takes the whole proposal again, so to change just the size, parse the entry first and hand back
   its other values. The pool from that parse is a new reference that the caller still has to
   release. */
void nmb_query_set_nth_allocation_pool (NmbQuery *query, guint index, NmbBufferPool *pool, guint size,
                                        guint min_buffers, guint max_buffers);
void nmb_query_remove_nth_allocation_pool (NmbQuery *query, guint index);
void nmb_query_add_allocation_param (NmbQuery *query, NmbAllocator *allocator, const NmbAllocationParams *params);
guint nmb_query_get_n_allocation_params (NmbQuery *query);
/* allocator: new reference or NULL. */
void nmb_query_parse_nth_allocation_param (NmbQuery *query, guint index, NmbAllocator **allocator,
                                           NmbAllocationParams *params);
void nmb_query_set_nth_allocation_param (NmbQuery *query, guint index, NmbAllocator *allocator,
                                         const NmbAllocationParams *params);
void nmb_query_remove_nth_allocation_param (NmbQuery *query, guint index);
/* params may be NULL (copied otherwise). */
void nmb_query_add_allocation_meta (NmbQuery *query, GType api, const NmbStructure *params);
guint nmb_query_get_n_allocation_metas (NmbQuery *query);
/* The API type; *params borrowed (may be NULL). */
GType nmb_query_parse_nth_allocation_meta (NmbQuery *query, guint index, const NmbStructure **params);
void nmb_query_remove_nth_allocation_meta (NmbQuery *query, guint index);
/* Searches by API type and reports the position through index, which is what the parse and remove
   calls for metas take. Use the index only when the answer is TRUE. */
gboolean nmb_query_find_allocation_meta (NmbQuery *query, GType api, guint *index);

/* Bits that can be combined: seekable with bandwidth limited is 1 | 4 = 5. */
typedef enum {
  NMB_SCHEDULING_FLAG_SEEKABLE = (1 << 0),
  NMB_SCHEDULING_FLAG_SEQUENTIAL = (1 << 1),
  NMB_SCHEDULING_FLAG_BANDWIDTH_LIMITED = (1 << 2)
} NmbSchedulingFlags;
#define NMB_TYPE_SCHEDULING_FLAGS (nmb_scheduling_flags_get_type ())
GType nmb_scheduling_flags_get_type (void);

NmbQuery *nmb_query_new_scheduling (void);
/* Sets the flags and size limits only. The pad modes are a separate list, filled one at a time
   with nmb_query_add_scheduling_mode. */
void nmb_query_set_scheduling (NmbQuery *query, NmbSchedulingFlags flags, gint minsize, gint maxsize, gint align);
void nmb_query_parse_scheduling (NmbQuery *query, NmbSchedulingFlags *flags, gint *minsize, gint *maxsize, gint *align);
void nmb_query_add_scheduling_mode (NmbQuery *query, NmbPadMode mode);
guint nmb_query_get_n_scheduling_modes (NmbQuery *query);
NmbPadMode nmb_query_parse_nth_scheduling_mode (NmbQuery *query, guint index);
gboolean nmb_query_has_scheduling_mode (NmbQuery *query, NmbPadMode mode);
/* Asks about the mode and the flags in one call, where nmb_query_has_scheduling_mode looks at the
   mode alone. */
gboolean nmb_query_has_scheduling_mode_with_flags (NmbQuery *query, NmbPadMode mode, NmbSchedulingFlags flags);

/* URI, with an optional redirection target and whether it is permanent. Strings newly allocated. */
NmbQuery *nmb_query_new_uri (void);
void nmb_query_set_uri (NmbQuery *query, const gchar *uri);
void nmb_query_parse_uri (NmbQuery *query, gchar **uri);
/* The redirection is held beside the original URI, so a reader can obtain both. */
void nmb_query_set_uri_redirection (NmbQuery *query, const gchar *uri);
void nmb_query_parse_uri_redirection (NmbQuery *query, gchar **uri);
void nmb_query_set_uri_redirection_permanent (NmbQuery *query, gboolean permanent);
void nmb_query_parse_uri_redirection_permanent (NmbQuery *query, gboolean *permanent);

/* Has no set or parse calls, as the query carries no value of its own. */
NmbQuery *nmb_query_new_drain (void);

G_END_DECLS

#ifdef __cplusplus
namespace nmb {
using QueryRef = MiniRef<NmbQuery>;
}
#endif
