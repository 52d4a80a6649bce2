/* NmbElement: the unit of processing. Pads, a state machine, a bus to post on, a clock. */
#pragma once

#include <glib-object.h>
#include <nmb/object.h>
#include <nmb/clocktime.h>
#include <nmb/clock.h>
#include <nmb/format.h>
#include <nmb/iterator.h>
#include <nmb/pad.h>
#include <nmb/padtemplate.h>

G_BEGIN_DECLS

typedef struct _NmbBus NmbBus;
typedef struct _NmbMessage NmbMessage;
typedef struct _NmbStructure NmbStructure;
typedef struct _NmbElementFactory NmbElementFactory;

#define NMB_TYPE_ELEMENT (nmb_element_get_type ())
#define NMB_ELEMENT(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_ELEMENT, NmbElement))
#define NMB_ELEMENT_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), NMB_TYPE_ELEMENT, NmbElementClass))
#define NMB_IS_ELEMENT(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_ELEMENT))
#define NMB_IS_ELEMENT_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), NMB_TYPE_ELEMENT))
#define NMB_ELEMENT_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), NMB_TYPE_ELEMENT, NmbElementClass))
#define NMB_ELEMENT_CAST(obj) ((NmbElement *)(obj))

typedef struct _NmbElement NmbElement;
typedef struct _NmbElementClass NmbElementClass;
typedef struct _NmbElementPrivate NmbElementPrivate;

typedef enum {
  NMB_STATE_VOID_PENDING = 0,
  NMB_STATE_NULL = 1,
  NMB_STATE_READY = 2,
  NMB_STATE_PAUSED = 3,
  NMB_STATE_PLAYING = 4
} NmbState;

typedef enum {
  NMB_STATE_CHANGE_FAILURE = 0,
  NMB_STATE_CHANGE_SUCCESS = 1,
  NMB_STATE_CHANGE_ASYNC = 2,
  NMB_STATE_CHANGE_NO_PREROLL = 3
} NmbStateChangeReturn;

/* A one-step transition: (current << 3) | next. */
#define NMB_STATE_TRANSITION(cur, next) ((NmbStateChange)(((cur) << 3) | (next)))
#define NMB_STATE_TRANSITION_CURRENT(trans) ((NmbState)((trans) >> 3))
#define NMB_STATE_TRANSITION_NEXT(trans) ((NmbState)((trans)&0x7))

typedef enum {
  NMB_STATE_CHANGE_NULL_TO_READY = (NMB_STATE_NULL << 3) | NMB_STATE_READY,
  NMB_STATE_CHANGE_READY_TO_PAUSED = (NMB_STATE_READY << 3) | NMB_STATE_PAUSED,
  NMB_STATE_CHANGE_PAUSED_TO_PLAYING = (NMB_STATE_PAUSED << 3) | NMB_STATE_PLAYING,
  NMB_STATE_CHANGE_PLAYING_TO_PAUSED = (NMB_STATE_PLAYING << 3) | NMB_STATE_PAUSED,
  NMB_STATE_CHANGE_PAUSED_TO_READY = (NMB_STATE_PAUSED << 3) | NMB_STATE_READY,
  NMB_STATE_CHANGE_READY_TO_NULL = (NMB_STATE_READY << 3) | NMB_STATE_NULL,
  NMB_STATE_CHANGE_NULL_TO_NULL = (NMB_STATE_NULL << 3) | NMB_STATE_NULL,
  NMB_STATE_CHANGE_READY_TO_READY = (NMB_STATE_READY << 3) | NMB_STATE_READY,
  NMB_STATE_CHANGE_PAUSED_TO_PAUSED = (NMB_STATE_PAUSED << 3) | NMB_STATE_PAUSED,
  NMB_STATE_CHANGE_PLAYING_TO_PLAYING = (NMB_STATE_PLAYING << 3) | NMB_STATE_PLAYING
} NmbStateChange;

typedef enum {
  NMB_ELEMENT_FLAG_LOCKED_STATE = (NMB_OBJECT_FLAG_LAST << 0),
  NMB_ELEMENT_FLAG_SINK = (NMB_OBJECT_FLAG_LAST << 1),
  NMB_ELEMENT_FLAG_SOURCE = (NMB_OBJECT_FLAG_LAST << 2),
  NMB_ELEMENT_FLAG_PROVIDE_CLOCK = (NMB_OBJECT_FLAG_LAST << 3),
  NMB_ELEMENT_FLAG_REQUIRE_CLOCK = (NMB_OBJECT_FLAG_LAST << 4),
  NMB_ELEMENT_FLAG_INDEXABLE = (NMB_OBJECT_FLAG_LAST << 5),
  NMB_ELEMENT_FLAG_LAST = (NMB_OBJECT_FLAG_LAST << 10)
} NmbElementFlags;

/* The state fields are read and written under the object lock; `state_lock` serialises whole
 * state changes, and `state_cond` (with the object lock) wakes nmb_element_get_state waiters. */
struct _NmbElement {
  NmbObject object;

  /*< public >*/
  GRecMutex state_lock;
  GCond state_cond;
  guint32 state_cookie;
  NmbState target_state;
  NmbState current_state;
  NmbState next_state;
  NmbState pending_state;
  NmbStateChangeReturn last_return;

  NmbBus *bus;
  NmbClock *clock;
  NmbClockTimeDiff base_time;
  NmbClockTime start_time;

  guint16 numpads;
  GList *pads;
  guint16 numsrcpads;
  GList *srcpads;
  guint16 numsinkpads;
  GList *sinkpads;
  guint32 pads_cookie;

  /*< private >*/
  NmbElementPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbElementClass {
  NmbObjectClass parent_class;

  /*< public >*/
  gpointer metadata;                 /* private storage of the class metadata */
  NmbElementFactory *elementfactory; /* set by the registry when a factory creates the type */
  GList *padtemplates;
  gint numpadtemplates;
  guint32 pad_templ_cookie;

  /* signals */
  void (*pad_added) (NmbElement *element, NmbPad *pad);
  void (*pad_removed) (NmbElement *element, NmbPad *pad);
  void (*no_more_pads) (NmbElement *element);

  /* virtual methods */
  NmbPad *(*request_new_pad) (NmbElement *element, NmbPadTemplate *templ, const gchar *name, const NmbCaps *caps);
  void (*release_pad) (NmbElement *element, NmbPad *pad);
  NmbStateChangeReturn (*get_state) (NmbElement *element, NmbState *state, NmbState *pending, NmbClockTime timeout);
  NmbStateChangeReturn (*set_state) (NmbElement *element, NmbState state);
  NmbStateChangeReturn (*change_state) (NmbElement *element, NmbStateChange transition);
  void (*state_changed) (NmbElement *element, NmbState oldstate, NmbState newstate, NmbState pending);
  void (*set_bus) (NmbElement *element, NmbBus *bus);
  NmbClock *(*provide_clock) (NmbElement *element);
  gboolean (*set_clock) (NmbElement *element, NmbClock *clock);
  gboolean (*send_event) (NmbElement *element, NmbEvent *event);
  gboolean (*query) (NmbElement *element, NmbQuery *query);
  gboolean (*post_message) (NmbElement *element, NmbMessage *message);

  gpointer _nmb_reserved[8];
};

#define NMB_STATE(elem) (NMB_ELEMENT_CAST (elem)->current_state)
#define NMB_STATE_NEXT(elem) (NMB_ELEMENT_CAST (elem)->next_state)
#define NMB_STATE_PENDING(elem) (NMB_ELEMENT_CAST (elem)->pending_state)
#define NMB_STATE_TARGET(elem) (NMB_ELEMENT_CAST (elem)->target_state)
#define NMB_STATE_RETURN(elem) (NMB_ELEMENT_CAST (elem)->last_return)
#define NMB_STATE_GET_LOCK(elem) (&(NMB_ELEMENT_CAST (elem)->state_lock))
#define NMB_STATE_LOCK(elem) _nmb_rec_mutex_lock (NMB_STATE_GET_LOCK (elem))
#define NMB_STATE_UNLOCK(elem) _nmb_rec_mutex_unlock (NMB_STATE_GET_LOCK (elem))
#define NMB_ELEMENT_NAME(elem) (NMB_OBJECT_NAME (elem))
#define NMB_ELEMENT_PARENT(elem) (NMB_OBJECT_PARENT (elem))
#define NMB_ELEMENT_BUS(elem) (NMB_ELEMENT_CAST (elem)->bus)
#define NMB_ELEMENT_CLOCK(elem) (NMB_ELEMENT_CAST (elem)->clock)
#define NMB_ELEMENT_PADS(elem) (NMB_ELEMENT_CAST (elem)->pads)
#define NMB_ELEMENT_START_TIME(elem) (NMB_ELEMENT_CAST (elem)->start_time)
#define NMB_ELEMENT_IS_SINK(elem) (NMB_OBJECT_FLAG_IS_SET (elem, NMB_ELEMENT_FLAG_SINK))
#define NMB_ELEMENT_IS_SOURCE(elem) (NMB_OBJECT_FLAG_IS_SET (elem, NMB_ELEMENT_FLAG_SOURCE))

GType nmb_element_get_type (void);
GType nmb_state_get_type (void);
GType nmb_state_change_return_get_type (void);
GType nmb_state_change_get_type (void);
GType nmb_element_flags_get_type (void);
#define NMB_TYPE_STATE (nmb_state_get_type ())
#define NMB_TYPE_STATE_CHANGE_RETURN (nmb_state_change_return_get_type ())
#define NMB_TYPE_STATE_CHANGE (nmb_state_change_get_type ())
#define NMB_TYPE_ELEMENT_FLAGS (nmb_element_flags_get_type ())

/* "VOID_PENDING", "NULL", "READY", "PAUSED", "PLAYING"; "UNKNOWN!(%d)" otherwise (static for the
 * known ones). */
const gchar *nmb_element_state_get_name (NmbState state);
/* "FAILURE", "SUCCESS", "ASYNC", "NO PREROLL" */
const gchar *nmb_element_state_change_return_get_name (NmbStateChangeReturn state_ret);
/* "NULL->READY", ..., "PAUSED->PAUSED" */
const gchar *nmb_state_change_get_name (NmbStateChange transition);

/* Class metadata and pad templates */
void nmb_element_class_set_metadata (NmbElementClass *klass, const gchar *longname, const gchar *classification,
                                     const gchar *description, const gchar *author);
#define nmb_element_class_set_static_metadata nmb_element_class_set_metadata
void nmb_element_class_add_metadata (NmbElementClass *klass, const gchar *key, const gchar *value);
#define nmb_element_class_add_static_metadata nmb_element_class_add_metadata
const gchar *nmb_element_class_get_metadata (NmbElementClass *klass, const gchar *key);
/* NULL-terminated list of the keys set on the class; free with g_strfreev. */
gchar **nmb_element_class_get_metadata_keys (NmbElementClass *klass);
const gchar *nmb_element_get_metadata (NmbElement *element, const gchar *key);
void nmb_element_class_add_pad_template (NmbElementClass *klass, NmbPadTemplate *templ);
void nmb_element_class_add_static_pad_template (NmbElementClass *klass, NmbStaticPadTemplate *static_templ);
NmbPadTemplate *nmb_element_class_get_pad_template (NmbElementClass *element_class, const gchar *name);
GList *nmb_element_class_get_pad_template_list (NmbElementClass *element_class);
NmbPadTemplate *nmb_element_get_pad_template (NmbElement *element, const gchar *name);
GList *nmb_element_get_pad_template_list (NmbElement *element);

/* Pads */
gboolean nmb_element_add_pad (NmbElement *element, NmbPad *pad);
gboolean nmb_element_remove_pad (NmbElement *element, NmbPad *pad);
void nmb_element_no_more_pads (NmbElement *element);
NmbPad *nmb_element_get_static_pad (NmbElement *element, const gchar *name); /* new reference */
NmbPad *nmb_element_request_pad_simple (NmbElement *element, const gchar *name);
NmbPad *nmb_element_request_pad (NmbElement *element, NmbPadTemplate *templ, const gchar *name, const NmbCaps *caps);
void nmb_element_release_request_pad (NmbElement *element, NmbPad *pad);
NmbIterator *nmb_element_iterate_pads (NmbElement *element);
NmbIterator *nmb_element_iterate_src_pads (NmbElement *element);
NmbIterator *nmb_element_iterate_sink_pads (NmbElement *element);
NmbPad *nmb_element_get_compatible_pad (NmbElement *element, NmbPad *pad, NmbCaps *caps);

/* Links */
gboolean nmb_element_link (NmbElement *src, NmbElement *dest);
gboolean nmb_element_link_many (NmbElement *element_1, NmbElement *element_2, ...) G_GNUC_NULL_TERMINATED;
gboolean nmb_element_link_filtered (NmbElement *src, NmbElement *dest, NmbCaps *filter);
gboolean nmb_element_link_pads (NmbElement *src, const gchar *srcpadname, NmbElement *dest, const gchar *destpadname);
gboolean nmb_element_link_pads_full (NmbElement *src, const gchar *srcpadname, NmbElement *dest,
                                     const gchar *destpadname, NmbPadLinkCheck flags);
gboolean nmb_element_link_pads_filtered (NmbElement *src, const gchar *srcpadname, NmbElement *dest,
                                         const gchar *destpadname, NmbCaps *filter);
void nmb_element_unlink (NmbElement *src, NmbElement *dest);
void nmb_element_unlink_many (NmbElement *element_1, NmbElement *element_2, ...) G_GNUC_NULL_TERMINATED;
void nmb_element_unlink_pads (NmbElement *src, const gchar *srcpadname, NmbElement *dest, const gchar *destpadname);

/* States */
NmbStateChangeReturn nmb_element_set_state (NmbElement *element, NmbState state);
/* Waits up to `timeout` (0: never blocks, NMB_CLOCK_TIME_NONE: forever) for an ASYNC change. */
NmbStateChangeReturn nmb_element_get_state (NmbElement *element, NmbState *state, NmbState *pending,
                                            NmbClockTime timeout);
NmbStateChangeReturn nmb_element_change_state (NmbElement *element, NmbStateChange transition);
/* Called by an element that finished an ASYNC step (with `ret`) to go on to the target. */
NmbStateChangeReturn nmb_element_continue_state (NmbElement *element, NmbStateChangeReturn ret);
/* The element (a sink that must preroll again) lost its state: it posts ASYNC_START and waits,
 * in PAUSED with pending PAUSED, for nmb_element_continue_state. */
void nmb_element_lost_state (NmbElement *element);
void nmb_element_abort_state (NmbElement *element);
gboolean nmb_element_sync_state_with_parent (NmbElement *element);
gboolean nmb_element_set_locked_state (NmbElement *element, gboolean locked_state);
gboolean nmb_element_is_locked_state (NmbElement *element);

/* Bus, clock, time */
void nmb_element_set_bus (NmbElement *element, NmbBus *bus);
NmbBus *nmb_element_get_bus (NmbElement *element); /* new reference or NULL */
gboolean nmb_element_set_clock (NmbElement *element, NmbClock *clock);
NmbClock *nmb_element_get_clock (NmbElement *element);     /* new reference or NULL */
NmbClock *nmb_element_provide_clock (NmbElement *element); /* new reference or NULL */
void nmb_element_set_base_time (NmbElement *element, NmbClockTime time);
NmbClockTime nmb_element_get_base_time (NmbElement *element);
void nmb_element_set_start_time (NmbElement *element, NmbClockTime time);
NmbClockTime nmb_element_get_start_time (NmbElement *element);
NmbClockTime nmb_element_get_current_clock_time (NmbElement *element);
NmbClockTime nmb_element_get_current_running_time (NmbElement *element);

/* Messages, events, queries */
gboolean nmb_element_post_message (NmbElement *element, NmbMessage *message);

/* Property watches: each change of the property (NULL: of any property) posts a PROPERTY_NOTIFY
 * message from the changed object on the element's bus, with the new value when include_value is
 * set. The deep form watches the element and every object inside it. Answer a watch id for
 * nmb_element_remove_property_notify_watch (0 on bad arguments). */
gulong nmb_element_add_property_notify_watch (NmbElement *element, const gchar *property_name, gboolean include_value);
gulong nmb_element_add_property_deep_notify_watch (NmbElement *element, const gchar *property_name,
                                                   gboolean include_value);
void nmb_element_remove_property_notify_watch (NmbElement *element, gulong watch_id);
gboolean nmb_element_send_event (NmbElement *element, NmbEvent *event);
gboolean nmb_element_query (NmbElement *element, NmbQuery *query);
gboolean nmb_element_query_position (NmbElement *element, NmbFormat format, gint64 *cur);
gboolean nmb_element_query_duration (NmbElement *element, NmbFormat format, gint64 *duration);
gboolean nmb_element_query_convert (NmbElement *element, NmbFormat src_format, gint64 src_val, NmbFormat dest_format,
                                    gint64 *dest_val);
gboolean nmb_element_seek_simple (NmbElement *element, NmbFormat format, guint seek_flags, gint64 seek_pos);
gboolean nmb_element_seek (NmbElement *element, gdouble rate, NmbFormat format, guint flags, gint start_type,
                           gint64 start, gint stop_type, gint64 stop);

/* Posts an ERROR, WARNING or INFO message (type as NmbMessageType) from the element. `text` and
 * `debug` are taken over (may be NULL: the domain's default text is used for `text`); `details`
 * too. */
void nmb_element_message_full_with_details (NmbElement *element, guint type, GQuark domain, gint code, gchar *text,
                                            gchar *debug, const gchar *file, const gchar *function, gint line,
                                            NmbStructure *details);
void nmb_element_message_full (NmbElement *element, guint type, GQuark domain, gint code, gchar *text, gchar *debug,
                               const gchar *file, const gchar *function, gint line);

G_END_DECLS
