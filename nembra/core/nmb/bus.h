/* NmbBus: carries messages from any thread to the application. */
#pragma once

#include <glib-object.h>
#include <nmb/object.h>
#include <nmb/clocktime.h>
#include <nmb/message.h>

G_BEGIN_DECLS

#define NMB_TYPE_BUS (nmb_bus_get_type ())
#define NMB_BUS(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), NMB_TYPE_BUS, NmbBus))
#define NMB_IS_BUS(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), NMB_TYPE_BUS))
#define NMB_BUS_CAST(obj) ((NmbBus *)(obj))

typedef struct _NmbBus NmbBus;
typedef struct _NmbBusClass NmbBusClass;
typedef struct _NmbBusPrivate NmbBusPrivate;

typedef enum { NMB_BUS_DROP = 0, NMB_BUS_PASS = 1, NMB_BUS_ASYNC = 2 } NmbBusSyncReply;

typedef enum {
  NMB_BUS_FLUSHING = (NMB_OBJECT_FLAG_LAST << 0),
  NMB_BUS_FLAG_LAST = (NMB_OBJECT_FLAG_LAST << 1)
} NmbBusFlags;

typedef NmbBusSyncReply (*NmbBusSyncHandler) (NmbBus *bus, NmbMessage *message, gpointer user_data);
typedef gboolean (*NmbBusFunc) (NmbBus *bus, NmbMessage *message, gpointer user_data);

struct _NmbBus {
  NmbObject object;
  /*< private >*/
  NmbBusPrivate *priv;
  gpointer _nmb_reserved[4];
};

struct _NmbBusClass {
  NmbObjectClass parent_class;
  /* signals */
  void (*message) (NmbBus *bus, NmbMessage *message);
  void (*sync_message) (NmbBus *bus, NmbMessage *message);
  gpointer _nmb_reserved[4];
};

GType nmb_bus_get_type (void);
GType nmb_bus_sync_reply_get_type (void);
#define NMB_TYPE_BUS_SYNC_REPLY (nmb_bus_sync_reply_get_type ())

NmbBus *nmb_bus_new (void);

/* Posting (from any thread, the message reference is taken): first "sync-message", detailed by
 * the message type name, in the posting thread when sync emission is enabled; then the sync
 * handler; then the queue, unless the handler answered DROP. FALSE when the bus is flushing. */
gboolean nmb_bus_post (NmbBus *bus, NmbMessage *message);

gboolean nmb_bus_have_pending (NmbBus *bus);
NmbMessage *nmb_bus_peek (NmbBus *bus);
NmbMessage *nmb_bus_pop (NmbBus *bus);
NmbMessage *nmb_bus_pop_filtered (NmbBus *bus, NmbMessageType types);
/* Waits up to `timeout` ns (NMB_CLOCK_TIME_NONE: forever) for a message of one of `types`;
 * messages of other types met on the way are dropped. */
NmbMessage *nmb_bus_timed_pop (NmbBus *bus, NmbClockTime timeout);
NmbMessage *nmb_bus_timed_pop_filtered (NmbBus *bus, NmbClockTime timeout, NmbMessageType types);
/* While flushing, queued messages are dropped and posts refused. */
void nmb_bus_set_flushing (NmbBus *bus, gboolean flushing);

void nmb_bus_set_sync_handler (NmbBus *bus, NmbBusSyncHandler func, gpointer user_data, GDestroyNotify notify);
NmbBusSyncReply nmb_bus_sync_signal_handler (NmbBus *bus, NmbMessage *message, gpointer data);

/* Counted: each enable needs its disable. */
void nmb_bus_enable_sync_message_emission (NmbBus *bus);
void nmb_bus_disable_sync_message_emission (NmbBus *bus);

/* Counted signal watch emitting "message" (detailed) on the default main context. */
void nmb_bus_add_signal_watch (NmbBus *bus);
void nmb_bus_add_signal_watch_full (NmbBus *bus, gint priority);
void nmb_bus_remove_signal_watch (NmbBus *bus);
gboolean nmb_bus_async_signal_func (NmbBus *bus, NmbMessage *message, gpointer data);

/* One function watch per bus, on the thread-default main context. */
GSource *nmb_bus_create_watch (NmbBus *bus);
guint nmb_bus_add_watch_full (NmbBus *bus, gint priority, NmbBusFunc func, gpointer user_data, GDestroyNotify notify);
guint nmb_bus_add_watch (NmbBus *bus, NmbBusFunc func, gpointer user_data);
gboolean nmb_bus_remove_watch (NmbBus *bus);

G_END_DECLS
