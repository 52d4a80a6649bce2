/* NmbPad: where elements meet. Data, events and queries go through replaceable slots, watched by
 * probes; sticky events keep the stream's context for whoever links later. */
#pragma once

#include <glib-object.h>
#include <nmb/object.h>
#include <nmb/flow.h>
#include <nmb/format.h>
#include <nmb/clocktime.h>
#include <nmb/iterator.h>
#include <nmb/task.h>

G_BEGIN_DECLS

typedef struct _NmbBuffer NmbBuffer;
typedef struct _NmbBufferList NmbBufferList;
typedef struct _NmbEvent NmbEvent;
typedef struct _NmbQuery NmbQuery;
typedef struct _NmbCaps NmbCaps;
typedef struct _NmbElement NmbElement;
typedef struct _NmbPadTemplate NmbPadTemplate;
typedef struct _NmbStaticPadTemplate NmbStaticPadTemplate;

#define NMB_TYPE_PAD (nmb_pad_get_type ())
#define NMB_PAD(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_PAD, NmbPad))
#define NMB_PAD_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_PAD, NmbPadClass))
#define NMB_IS_PAD(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_PAD))
#define NMB_PAD_CAST(obj) ((NmbPad *)(obj))

typedef struct _NmbPad NmbPad;
typedef struct _NmbPadClass NmbPadClass;
typedef struct _NmbPadPrivate NmbPadPrivate;
typedef struct _NmbPadProbeInfo NmbPadProbeInfo;

typedef enum { NMB_PAD_UNKNOWN = 0, NMB_PAD_SRC = 1, NMB_PAD_SINK = 2 } NmbPadDirection;

typedef enum { NMB_PAD_ALWAYS = 0, NMB_PAD_SOMETIMES = 1, NMB_PAD_REQUEST = 2 } NmbPadPresence;

typedef enum { NMB_PAD_MODE_NONE = 0, NMB_PAD_MODE_PUSH = 1, NMB_PAD_MODE_PULL = 2 } NmbPadMode;

typedef enum {
  NMB_PAD_LINK_OK = 0,
  NMB_PAD_LINK_WRONG_HIERARCHY = -1,
  NMB_PAD_LINK_WAS_LINKED = -2,
  NMB_PAD_LINK_WRONG_DIRECTION = -3,
  NMB_PAD_LINK_NOFORMAT = -4,
  NMB_PAD_LINK_NOSCHED = -5,
  NMB_PAD_LINK_REFUSED = -6
} NmbPadLinkReturn;

#define NMB_PAD_LINK_FAILED(ret) ((ret) < NMB_PAD_LINK_OK)
#define NMB_PAD_LINK_SUCCESSFUL(ret) ((ret) >= NMB_PAD_LINK_OK)

typedef enum {
  NMB_PAD_LINK_CHECK_NOTHING = 0,
  NMB_PAD_LINK_CHECK_HIERARCHY = 1 << 0,
  NMB_PAD_LINK_CHECK_TEMPLATE_CAPS = 1 << 1,
  NMB_PAD_LINK_CHECK_CAPS = 1 << 2,
  NMB_PAD_LINK_CHECK_NO_RECONFIGURE = 1 << 3,
  NMB_PAD_LINK_CHECK_DEFAULT = NMB_PAD_LINK_CHECK_HIERARCHY | NMB_PAD_LINK_CHECK_CAPS
} NmbPadLinkCheck;

typedef enum {
  NMB_PAD_FLAG_BLOCKED = (NMB_OBJECT_FLAG_LAST << 0),
  NMB_PAD_FLAG_FLUSHING = (NMB_OBJECT_FLAG_LAST << 1),
  NMB_PAD_FLAG_EOS = (NMB_OBJECT_FLAG_LAST << 2),
  NMB_PAD_FLAG_BLOCKING = (NMB_OBJECT_FLAG_LAST << 3),
  NMB_PAD_FLAG_NEED_PARENT = (NMB_OBJECT_FLAG_LAST << 4),
  NMB_PAD_FLAG_NEED_RECONFIGURE = (NMB_OBJECT_FLAG_LAST << 5),
  NMB_PAD_FLAG_PENDING_EVENTS = (NMB_OBJECT_FLAG_LAST << 6),
  NMB_PAD_FLAG_FIXED_CAPS = (NMB_OBJECT_FLAG_LAST << 7),
  NMB_PAD_FLAG_PROXY_CAPS = (NMB_OBJECT_FLAG_LAST << 8),
  NMB_PAD_FLAG_PROXY_ALLOCATION = (NMB_OBJECT_FLAG_LAST << 9),
  NMB_PAD_FLAG_PROXY_SCHEDULING = (NMB_OBJECT_FLAG_LAST << 10),
  NMB_PAD_FLAG_ACCEPT_INTERSECT = (NMB_OBJECT_FLAG_LAST << 11),
  NMB_PAD_FLAG_ACCEPT_TEMPLATE = (NMB_OBJECT_FLAG_LAST << 12),
  NMB_PAD_FLAG_LAST = (NMB_OBJECT_FLAG_LAST << 16)
} NmbPadFlags;

/* Probe types: the data a probe wants to see, and in which scheduling mode. */
typedef enum {
  NMB_PAD_PROBE_TYPE_INVALID = 0,
  NMB_PAD_PROBE_TYPE_IDLE = (1 << 0),
  NMB_PAD_PROBE_TYPE_BLOCK = (1 << 1),
  NMB_PAD_PROBE_TYPE_BUFFER = (1 << 4),
  NMB_PAD_PROBE_TYPE_BUFFER_LIST = (1 << 5),
  NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM = (1 << 6),
  NMB_PAD_PROBE_TYPE_EVENT_UPSTREAM = (1 << 7),
  NMB_PAD_PROBE_TYPE_EVENT_FLUSH = (1 << 8),
  NMB_PAD_PROBE_TYPE_QUERY_DOWNSTREAM = (1 << 9),
  NMB_PAD_PROBE_TYPE_QUERY_UPSTREAM = (1 << 10),
  NMB_PAD_PROBE_TYPE_PUSH = (1 << 12),
  NMB_PAD_PROBE_TYPE_PULL = (1 << 13),

  NMB_PAD_PROBE_TYPE_BLOCKING = NMB_PAD_PROBE_TYPE_IDLE | NMB_PAD_PROBE_TYPE_BLOCK,
  NMB_PAD_PROBE_TYPE_DATA_DOWNSTREAM =
      NMB_PAD_PROBE_TYPE_BUFFER | NMB_PAD_PROBE_TYPE_BUFFER_LIST | NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
  NMB_PAD_PROBE_TYPE_DATA_UPSTREAM = NMB_PAD_PROBE_TYPE_EVENT_UPSTREAM,
  NMB_PAD_PROBE_TYPE_DATA_BOTH = NMB_PAD_PROBE_TYPE_DATA_DOWNSTREAM | NMB_PAD_PROBE_TYPE_DATA_UPSTREAM,
  NMB_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM = NMB_PAD_PROBE_TYPE_BLOCK | NMB_PAD_PROBE_TYPE_DATA_DOWNSTREAM,
  NMB_PAD_PROBE_TYPE_BLOCK_UPSTREAM = NMB_PAD_PROBE_TYPE_BLOCK | NMB_PAD_PROBE_TYPE_DATA_UPSTREAM,
  NMB_PAD_PROBE_TYPE_EVENT_BOTH = NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | NMB_PAD_PROBE_TYPE_EVENT_UPSTREAM,
  NMB_PAD_PROBE_TYPE_QUERY_BOTH = NMB_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | NMB_PAD_PROBE_TYPE_QUERY_UPSTREAM,
  NMB_PAD_PROBE_TYPE_ALL_BOTH = NMB_PAD_PROBE_TYPE_DATA_BOTH | NMB_PAD_PROBE_TYPE_QUERY_BOTH,
  NMB_PAD_PROBE_TYPE_SCHEDULING = NMB_PAD_PROBE_TYPE_PUSH | NMB_PAD_PROBE_TYPE_PULL
} NmbPadProbeType;

/* DROP: the data is dropped (a buffer counts as delivered). OK: go on. REMOVE: go on and remove
 * the probe. PASS: let the data through a blocking probe without blocking. HANDLED: the probe
 * consumed the data (and set `flow_ret` for buffers). */
typedef enum {
  NMB_PAD_PROBE_DROP = 0,
  NMB_PAD_PROBE_OK = 1,
  NMB_PAD_PROBE_REMOVE = 2,
  NMB_PAD_PROBE_PASS = 3,
  NMB_PAD_PROBE_HANDLED = 4
} NmbPadProbeReturn;

struct _NmbPadProbeInfo {
  NmbPadProbeType type;
  gulong id;
  gpointer data; /* NmbBuffer, NmbBufferList, NmbEvent or NmbQuery; a probe may replace it */
  guint64 offset;
  guint size;
  NmbFlowReturn flow_ret;
  /*< private >*/
  gpointer _nmb_reserved[4];
};

#define NMB_PAD_PROBE_INFO_TYPE(info) ((info)->type)
#define NMB_PAD_PROBE_INFO_ID(info) ((info)->id)
#define NMB_PAD_PROBE_INFO_DATA(info) ((info)->data)
#define NMB_PAD_PROBE_INFO_FLOW_RETURN(info) ((info)->flow_ret)
#define NMB_PAD_PROBE_INFO_BUFFER(info) ((NmbBuffer *)((info)->data))
#define NMB_PAD_PROBE_INFO_BUFFER_LIST(info) ((NmbBufferList *)((info)->data))
#define NMB_PAD_PROBE_INFO_EVENT(info) ((NmbEvent *)((info)->data))
#define NMB_PAD_PROBE_INFO_QUERY(info) ((NmbQuery *)((info)->data))
#define NMB_PAD_PROBE_INFO_OFFSET(info) ((info)->offset)
#define NMB_PAD_PROBE_INFO_SIZE(info) ((info)->size)

NmbEvent *nmb_pad_probe_info_get_event (NmbPadProbeInfo *info);
NmbQuery *nmb_pad_probe_info_get_query (NmbPadProbeInfo *info);
NmbBuffer *nmb_pad_probe_info_get_buffer (NmbPadProbeInfo *info);
NmbBufferList *nmb_pad_probe_info_get_buffer_list (NmbPadProbeInfo *info);

typedef NmbPadProbeReturn (*NmbPadProbeCallback) (NmbPad *pad, NmbPadProbeInfo *info, gpointer user_data);

/* Slot functions. `parent` is the pad's parent at the time of the call (NULL when none). */
typedef NmbFlowReturn (*NmbPadChainFunction) (NmbPad *pad, NmbObject *parent, NmbBuffer *buffer);
typedef NmbFlowReturn (*NmbPadChainListFunction) (NmbPad *pad, NmbObject *parent, NmbBufferList *list);
typedef gboolean (*NmbPadEventFunction) (NmbPad *pad, NmbObject *parent, NmbEvent *event);
typedef NmbFlowReturn (*NmbPadEventFullFunction) (NmbPad *pad, NmbObject *parent, NmbEvent *event);
typedef gboolean (*NmbPadQueryFunction) (NmbPad *pad, NmbObject *parent, NmbQuery *query);
typedef gboolean (*NmbPadActivateFunction) (NmbPad *pad, NmbObject *parent);
typedef gboolean (*NmbPadActivateModeFunction) (NmbPad *pad, NmbObject *parent, NmbPadMode mode, gboolean active);
typedef NmbFlowReturn (*NmbPadGetRangeFunction) (NmbPad *pad, NmbObject *parent, guint64 offset, guint length,
                                                 NmbBuffer **buffer);
typedef NmbIterator *(*NmbPadIterIntLinkFunction) (NmbPad *pad, NmbObject *parent);
typedef void (*NmbPadLinkedFunction) (NmbPad *pad, NmbPad *peer, gpointer user_data);
typedef gboolean (*NmbPadStickyEventsForeachFunction) (NmbPad *pad, NmbEvent **event, gpointer user_data);
typedef gboolean (*NmbPadForwardFunction) (NmbPad *pad, gpointer user_data);

/* Every slot is a (function, data, notify) triple in the public fields below; read them under
 * the object lock. Setting a slot calls the old notify on the old data, unless the new triple
 * carries the same data and notify: the data then moved to the new function (a wrapper that
 * keeps calling the old one) and stays alive. */
struct _NmbPad {
  NmbObject object;

  /*< public >*/
  gpointer element_private;
  NmbPadTemplate *padtemplate;
  NmbPadDirection direction;

  /*< public, read under the object lock >*/
  GRecMutex stream_rec_lock;
  NmbTask *task;
  NmbPad *peer;
  NmbPadMode mode;

  NmbPadActivateFunction activatefunc;
  gpointer activatedata;
  GDestroyNotify activatenotify;
  NmbPadActivateModeFunction activatemodefunc;
  gpointer activatemodedata;
  GDestroyNotify activatemodenotify;
  NmbPadChainFunction chainfunc;
  gpointer chaindata;
  GDestroyNotify chainnotify;
  NmbPadChainListFunction chainlistfunc;
  gpointer chainlistdata;
  GDestroyNotify chainlistnotify;
  NmbPadGetRangeFunction getrangefunc;
  gpointer getrangedata;
  GDestroyNotify getrangenotify;
  NmbPadEventFunction eventfunc;
  gpointer eventdata;
  GDestroyNotify eventnotify;
  NmbPadEventFullFunction eventfullfunc;
  NmbPadQueryFunction queryfunc;
  gpointer querydata;
  GDestroyNotify querynotify;
  NmbPadIterIntLinkFunction iterintlinkfunc;
  gpointer iterintlinkdata;
  GDestroyNotify iterintlinknotify;

  /*< private >*/
  NmbPadPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbPadClass {
  NmbObjectClass parent_class;

  /* signals */
  void (*linked) (NmbPad *pad, NmbPad *peer);
  void (*unlinked) (NmbPad *pad, NmbPad *peer);

  gpointer _nmb_reserved[4];
};

#define NMB_PAD_NAME(pad) (NMB_OBJECT_NAME (pad))
#define NMB_PAD_PARENT(pad) ((NmbElement *)(NMB_OBJECT_PARENT (pad)))
#define NMB_PAD_DIRECTION(pad) (NMB_PAD_CAST (pad)->direction)
#define NMB_PAD_TASK(pad) (NMB_PAD_CAST (pad)->task)
#define NMB_PAD_MODE(pad) (NMB_PAD_CAST (pad)->mode)
#define NMB_PAD_PEER(pad) (NMB_PAD_CAST (pad)->peer)
#define NMB_PAD_PAD_TEMPLATE(pad) (NMB_PAD_CAST (pad)->padtemplate)
#define NMB_PAD_ELEMENT_PRIVATE(pad) (NMB_PAD_CAST (pad)->element_private)
#define NMB_PAD_CHAINFUNC(pad) (NMB_PAD_CAST (pad)->chainfunc)
#define NMB_PAD_CHAINLISTFUNC(pad) (NMB_PAD_CAST (pad)->chainlistfunc)
#define NMB_PAD_GETRANGEFUNC(pad) (NMB_PAD_CAST (pad)->getrangefunc)
#define NMB_PAD_EVENTFUNC(pad) (NMB_PAD_CAST (pad)->eventfunc)
#define NMB_PAD_EVENTFULLFUNC(pad) (NMB_PAD_CAST (pad)->eventfullfunc)
#define NMB_PAD_QUERYFUNC(pad) (NMB_PAD_CAST (pad)->queryfunc)
#define NMB_PAD_ACTIVATEFUNC(pad) (NMB_PAD_CAST (pad)->activatefunc)
#define NMB_PAD_ACTIVATEMODEFUNC(pad) (NMB_PAD_CAST (pad)->activatemodefunc)
#define NMB_PAD_ITERINTLINKFUNC(pad) (NMB_PAD_CAST (pad)->iterintlinkfunc)
#define NMB_PAD_IS_SRC(pad) (NMB_PAD_DIRECTION (pad) == NMB_PAD_SRC)
#define NMB_PAD_IS_SINK(pad) (NMB_PAD_DIRECTION (pad) == NMB_PAD_SINK)
#define NMB_PAD_IS_LINKED(pad) (NMB_PAD_PEER (pad) != NULL)
#define NMB_PAD_IS_ACTIVE(pad) (NMB_PAD_MODE (pad) != NMB_PAD_MODE_NONE)
#define NMB_PAD_IS_FLUSHING(pad) (NMB_OBJECT_FLAG_IS_SET (pad, NMB_PAD_FLAG_FLUSHING))
#define NMB_PAD_IS_EOS(pad) (NMB_OBJECT_FLAG_IS_SET (pad, NMB_PAD_FLAG_EOS))
#define NMB_PAD_SET_FLUSHING(pad) (NMB_OBJECT_FLAG_SET (pad, NMB_PAD_FLAG_FLUSHING))
#define NMB_PAD_UNSET_FLUSHING(pad) (NMB_OBJECT_FLAG_UNSET (pad, NMB_PAD_FLAG_FLUSHING))
#define NMB_PAD_GET_STREAM_LOCK(pad) (&(NMB_PAD_CAST (pad)->stream_rec_lock))
#define NMB_PAD_STREAM_LOCK(pad) _nmb_rec_mutex_lock (NMB_PAD_GET_STREAM_LOCK (pad))
#define NMB_PAD_STREAM_TRYLOCK(pad) _nmb_rec_mutex_trylock (NMB_PAD_GET_STREAM_LOCK (pad))
#define NMB_PAD_STREAM_UNLOCK(pad) _nmb_rec_mutex_unlock (NMB_PAD_GET_STREAM_LOCK (pad))

GType nmb_pad_get_type (void);
GType nmb_pad_direction_get_type (void);
GType nmb_pad_presence_get_type (void);
GType nmb_pad_mode_get_type (void);
GType nmb_pad_link_return_get_type (void);
GType nmb_pad_probe_type_get_type (void);
GType nmb_pad_probe_return_get_type (void);
#define NMB_TYPE_PAD_DIRECTION (nmb_pad_direction_get_type ())
#define NMB_TYPE_PAD_PRESENCE (nmb_pad_presence_get_type ())
#define NMB_TYPE_PAD_MODE (nmb_pad_mode_get_type ())
#define NMB_TYPE_PAD_LINK_RETURN (nmb_pad_link_return_get_type ())
#define NMB_TYPE_PAD_PROBE_TYPE (nmb_pad_probe_type_get_type ())
#define NMB_TYPE_PAD_PROBE_RETURN (nmb_pad_probe_return_get_type ())

/* "none", "push", "pull" */
const gchar *nmb_pad_mode_get_name (NmbPadMode mode);
/* "ok", "wrong hierarchy", "was linked", "wrong direction", "no common format", "bad scheduling",
 * "refused" */
const gchar *nmb_pad_link_get_name (NmbPadLinkReturn ret);

/* Floating references. */
NmbPad *nmb_pad_new (const gchar *name, NmbPadDirection direction);
NmbPad *nmb_pad_new_from_template (NmbPadTemplate *templ, const gchar *name);
NmbPad *nmb_pad_new_from_static_template (NmbStaticPadTemplate *templ, const gchar *name);

NmbPadDirection nmb_pad_get_direction (NmbPad *pad);
NmbElement *nmb_pad_get_parent_element (NmbPad *pad);   /* new reference or NULL */
NmbPadTemplate *nmb_pad_get_pad_template (NmbPad *pad); /* new reference or NULL */
void nmb_pad_set_element_private (NmbPad *pad, gpointer priv);
gpointer nmb_pad_get_element_private (NmbPad *pad);

/* Slots */
void nmb_pad_set_activate_function_full (NmbPad *pad, NmbPadActivateFunction func, gpointer data,
                                         GDestroyNotify notify);
void nmb_pad_set_activatemode_function_full (NmbPad *pad, NmbPadActivateModeFunction func, gpointer data,
                                             GDestroyNotify notify);
void nmb_pad_set_chain_function_full (NmbPad *pad, NmbPadChainFunction func, gpointer data, GDestroyNotify notify);
void nmb_pad_set_chain_list_function_full (NmbPad *pad, NmbPadChainListFunction func, gpointer data,
                                           GDestroyNotify notify);
void nmb_pad_set_getrange_function_full (NmbPad *pad, NmbPadGetRangeFunction func, gpointer data,
                                         GDestroyNotify notify);
/* Setting the event function clears the full one, and the other way round. */
void nmb_pad_set_event_function_full (NmbPad *pad, NmbPadEventFunction func, gpointer data, GDestroyNotify notify);
void nmb_pad_set_event_full_function_full (NmbPad *pad, NmbPadEventFullFunction func, gpointer data,
                                           GDestroyNotify notify);
void nmb_pad_set_query_function_full (NmbPad *pad, NmbPadQueryFunction func, gpointer data, GDestroyNotify notify);
void nmb_pad_set_iterate_internal_links_function_full (NmbPad *pad, NmbPadIterIntLinkFunction func, gpointer data,
                                                       GDestroyNotify notify);
#define nmb_pad_set_activate_function(p, f) nmb_pad_set_activate_function_full ((p), (f), NULL, NULL)
#define nmb_pad_set_activatemode_function(p, f) nmb_pad_set_activatemode_function_full ((p), (f), NULL, NULL)
#define nmb_pad_set_chain_function(p, f) nmb_pad_set_chain_function_full ((p), (f), NULL, NULL)
#define nmb_pad_set_chain_list_function(p, f) nmb_pad_set_chain_list_function_full ((p), (f), NULL, NULL)
#define nmb_pad_set_getrange_function(p, f) nmb_pad_set_getrange_function_full ((p), (f), NULL, NULL)
#define nmb_pad_set_event_function(p, f) nmb_pad_set_event_function_full ((p), (f), NULL, NULL)
#define nmb_pad_set_event_full_function(p, f) nmb_pad_set_event_full_function_full ((p), (f), NULL, NULL)
#define nmb_pad_set_query_function(p, f) nmb_pad_set_query_function_full ((p), (f), NULL, NULL)
#define nmb_pad_set_iterate_internal_links_function(p, f)                                                              \
  nmb_pad_set_iterate_internal_links_function_full ((p), (f), NULL, NULL)

/* Linking */
NmbPadLinkReturn nmb_pad_link (NmbPad *srcpad, NmbPad *sinkpad);
NmbPadLinkReturn nmb_pad_link_full (NmbPad *srcpad, NmbPad *sinkpad, NmbPadLinkCheck flags);
gboolean nmb_pad_unlink (NmbPad *srcpad, NmbPad *sinkpad);
gboolean nmb_pad_is_linked (NmbPad *pad);
gboolean nmb_pad_can_link (NmbPad *srcpad, NmbPad *sinkpad);
NmbPad *nmb_pad_get_peer (NmbPad *pad); /* new reference or NULL */

/* Activation */
gboolean nmb_pad_set_active (NmbPad *pad, gboolean active);
gboolean nmb_pad_activate_mode (NmbPad *pad, NmbPadMode mode, gboolean active);
gboolean nmb_pad_is_active (NmbPad *pad);
NmbPadMode nmb_pad_get_mode (NmbPad *pad);

/* Data */
NmbFlowReturn nmb_pad_push (NmbPad *pad, NmbBuffer *buffer);
NmbFlowReturn nmb_pad_push_list (NmbPad *pad, NmbBufferList *list);
NmbFlowReturn nmb_pad_chain (NmbPad *pad, NmbBuffer *buffer);
NmbFlowReturn nmb_pad_chain_list (NmbPad *pad, NmbBufferList *list);
NmbFlowReturn nmb_pad_pull_range (NmbPad *pad, guint64 offset, guint size, NmbBuffer **buffer);
NmbFlowReturn nmb_pad_get_range (NmbPad *pad, guint64 offset, guint size, NmbBuffer **buffer);
NmbFlowReturn nmb_pad_get_last_flow_return (NmbPad *pad);

/* Running-time offset of the pad (also the "offset" property): a segment leaving a source pad or
 * arriving at a sink pad has its running times moved by it (its base, and the played part when
 * the offset is negative), so the running time of every buffer after it moves too. Changing it
 * sends the segment again before the next data. */
void nmb_pad_set_offset (NmbPad *pad, gint64 offset);
gint64 nmb_pad_get_offset (NmbPad *pad);

/* Events: push_event sends out of the pad (downstream from a source pad, upstream from a sink
 * pad); send_event gives the event to the pad's own event slot. Both take the reference. */
gboolean nmb_pad_push_event (NmbPad *pad, NmbEvent *event);
gboolean nmb_pad_send_event (NmbPad *pad, NmbEvent *event);
gboolean nmb_pad_event_default (NmbPad *pad, NmbObject *parent, NmbEvent *event);
NmbEvent *nmb_pad_get_sticky_event (NmbPad *pad, gint event_type, guint idx); /* new reference */
void nmb_pad_sticky_events_foreach (NmbPad *pad, NmbPadStickyEventsForeachFunction func, gpointer user_data);
NmbFlowReturn nmb_pad_store_sticky_event (NmbPad *pad, NmbEvent *event);
gchar *nmb_pad_get_stream_id (NmbPad *pad);
gboolean nmb_pad_check_reconfigure (NmbPad *pad);
void nmb_pad_mark_reconfigure (NmbPad *pad);
gboolean nmb_pad_needs_reconfigure (NmbPad *pad);

/* Queries (the caller keeps the query) */
gboolean nmb_pad_query (NmbPad *pad, NmbQuery *query);
gboolean nmb_pad_peer_query (NmbPad *pad, NmbQuery *query);
gboolean nmb_pad_query_default (NmbPad *pad, NmbObject *parent, NmbQuery *query);
NmbCaps *nmb_pad_query_caps (NmbPad *pad, NmbCaps *filter);
NmbCaps *nmb_pad_peer_query_caps (NmbPad *pad, NmbCaps *filter);
gboolean nmb_pad_query_accept_caps (NmbPad *pad, NmbCaps *caps);
gboolean nmb_pad_peer_query_accept_caps (NmbPad *pad, NmbCaps *caps);
gboolean nmb_pad_query_position (NmbPad *pad, NmbFormat format, gint64 *cur);
gboolean nmb_pad_peer_query_position (NmbPad *pad, NmbFormat format, gint64 *cur);
gboolean nmb_pad_query_duration (NmbPad *pad, NmbFormat format, gint64 *duration);
gboolean nmb_pad_peer_query_duration (NmbPad *pad, NmbFormat format, gint64 *duration);
gboolean nmb_pad_query_convert (NmbPad *pad, NmbFormat src_format, gint64 src_val, NmbFormat dest_format,
                                gint64 *dest_val);
NmbCaps *nmb_pad_get_current_caps (NmbPad *pad); /* new reference or NULL */
gboolean nmb_pad_has_current_caps (NmbPad *pad);
NmbCaps *nmb_pad_get_pad_template_caps (NmbPad *pad); /* new reference, ANY without template */
/* Sends a CAPS event through the pad's own slot (source pads: out to the peer). */
gboolean nmb_pad_set_caps (NmbPad *pad, NmbCaps *caps);
void nmb_pad_use_fixed_caps (NmbPad *pad);
gboolean nmb_pad_proxy_query_caps (NmbPad *pad, NmbQuery *query);
gboolean nmb_pad_proxy_query_accept_caps (NmbPad *pad, NmbQuery *query);

/* Internal links */
NmbIterator *nmb_pad_iterate_internal_links (NmbPad *pad);
NmbIterator *nmb_pad_iterate_internal_links_default (NmbPad *pad, NmbObject *parent);
gboolean nmb_pad_forward (NmbPad *pad, NmbPadForwardFunction forward, gpointer user_data);

/* Probes */
gulong nmb_pad_add_probe (NmbPad *pad, NmbPadProbeType mask, NmbPadProbeCallback callback, gpointer user_data,
                          GDestroyNotify destroy_data);
void nmb_pad_remove_probe (NmbPad *pad, gulong id);
gboolean nmb_pad_is_blocked (NmbPad *pad);
gboolean nmb_pad_is_blocking (NmbPad *pad);

/* Tasks: the task runs `func` with the pad's stream lock held. stop_task waits for the running
 * iteration (by taking the stream lock) and joins the thread. */
gboolean nmb_pad_start_task (NmbPad *pad, NmbTaskFunction func, gpointer user_data, GDestroyNotify notify);
gboolean nmb_pad_pause_task (NmbPad *pad);
gboolean nmb_pad_stop_task (NmbPad *pad);
NmbTaskState nmb_pad_get_task_state (NmbPad *pad);

G_END_DECLS
