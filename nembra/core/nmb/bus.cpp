/*
 * Queues messages posted from any thread and hands them to the application through direct pops or
 * a GLib main-loop source. A post may emit "sync-message" and run the sync handler in the posting
 * thread before it queues the message and wakes timed pops and the shared source's context. The
 * source pops one message per dispatch and gives it to the "message" signal and the function
 * watch. `lock` guards the queue and the watch state; callbacks, destroy notifies and message
 * releases run after it is let go, because a thread cannot lock a std::mutex it already holds.
 */
#include <nmb/bus.h>
#include <nmb/typeregistration-private.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <deque>
#include <new>

namespace {

// GLib allocates this by size and handles it as a GSource, so source has to come first. The bus
// reference keeps the bus alive as long as the source exists.
struct BusSource {
  GSource source;
  NmbBus *bus; /* one reference */
};

} // namespace

/* The queue and everything beside it is guarded by `lock`; `cond` wakes timed pops. One main-loop
 * source serves both the function watch and the counted signal watch. */
struct _NmbBusPrivate {
  std::mutex lock;
  std::condition_variable cond;
  std::deque<NmbMessage *> queue;
  // While true, posts are refused; it changes together with the NMB_BUS_FLUSHING object flag.
  bool flushing = false;

  NmbBusSyncHandler sync_handler = nullptr;
  gpointer sync_data = nullptr;
  GDestroyNotify sync_notify = nullptr;

  // Atomic because posts read it, and enable and disable change it, without taking `lock`.
  std::atomic<int> sync_emitters{0};

  // Holds the reference from g_source_new; null while there is neither a signal watch nor a
  // function watch.
  GSource *source = nullptr;
  guint signal_watchers = 0;
  NmbBusFunc watch_func = nullptr;
  gpointer watch_data = nullptr;
  GDestroyNotify watch_notify = nullptr;
  // Tells whether the watch_* fields are in use; dispatch ignores watch_func when this is false.
  bool has_watch = false;
};

enum { SIGNAL_SYNC_MESSAGE, SIGNAL_MESSAGE, LAST_SIGNAL };
static guint bus_signals[LAST_SIGNAL];

G_DEFINE_TYPE_WITH_PRIVATE (NmbBus, nmb_bus, NMB_TYPE_OBJECT)

namespace {

struct Lock {
  explicit Lock (NmbBusPrivate *p) : guard (p->lock) {}
  std::unique_lock<std::mutex> guard;
};

// The quark table keeps the name's pointer without copying it, so the name has to stay valid for
// the life of the process.
GQuark type_detail (NmbMessage *message)
{
  return g_quark_from_static_string (nmb_message_type_get_name (NMB_MESSAGE_TYPE (message)));
}

// A timeout of -1 lets the main loop sleep without limit, so an empty queue costs no polling and a
// post has to wake the context itself.
gboolean source_prepare (GSource *source, gint *timeout)
{
  *timeout = -1;
  auto *p = reinterpret_cast<BusSource *> (source)->bus->priv;
  Lock guard (p);
  return !p->queue.empty ();
}

gboolean source_check (GSource *source)
{
  auto *p = reinterpret_cast<BusSource *> (source)->bus->priv;
  Lock guard (p);
  return !p->queue.empty ();
}

gboolean source_dispatch (GSource *source, GSourceFunc, gpointer)
{
  NmbBus *bus = reinterpret_cast<BusSource *> (source)->bus;
  auto *p = bus->priv;
  NmbMessage *message = nmb_bus_pop (bus);
  // Another thread may have popped the message between the check and this dispatch.
  if (!message)
    return G_SOURCE_CONTINUE;
  NmbBusFunc func;
  gpointer data;
  guint signal_watchers;
  {
    // The watch state is copied under the lock and used after it, so that the callbacks can
    // themselves post, pop or remove the watch.
    Lock guard (p);
    func = p->has_watch ? p->watch_func : nullptr;
    data = p->watch_data;
    signal_watchers = p->signal_watchers;
  }
  if (signal_watchers > 0)
    nmb_bus_async_signal_func (bus, message, nullptr);
  // A FALSE answer ends only the function watch. The source itself returns G_SOURCE_CONTINUE,
  // since it may still serve signal watches; remove_watch destroys it when nothing else needs it.
  if (func && !func (bus, message, data))
    nmb_bus_remove_watch (bus);
  nmb_message_unref (message);
  return G_SOURCE_CONTINUE;
}

void source_finalize (GSource *source)
{
  auto *bs = reinterpret_cast<BusSource *> (source);
  // This can be the last reference to the bus, so a source must not be released while the bus's
  // own lock is held.
  nmb_object_unref (bs->bus);
  bs->bus = nullptr;
}

GSourceFuncs bus_source_funcs = {source_prepare, source_check, source_dispatch, source_finalize, nullptr, nullptr};

// The context may be asleep in its poll, and a change to the queue alone would not end that.
void wake_source_locked (NmbBusPrivate *p)
{
  if (p->source) {
    GMainContext *ctx = g_source_get_context (p->source);
    if (ctx)
      g_main_context_wakeup (ctx);
  }
}

/* Attaches the shared source when the first watcher appears (lock held). */
void ensure_source_locked (NmbBus *bus, GMainContext *context, gint priority)
{
  auto *p = bus->priv;
  // An existing source is kept as it is, so the context and priority of the first watcher hold for
  // later ones too.
  if (p->source)
    return;
  GSource *source = g_source_new (&bus_source_funcs, sizeof (BusSource));
  reinterpret_cast<BusSource *> (source)->bus = NMB_BUS (nmb_object_ref (bus));
  g_source_set_priority (source, priority);
  g_source_set_name (source, "NmbBus watch");
  p->source = source;
  g_source_attach (source, context);
}

// Only detaches the source from the bus. The caller has to destroy and unref *to_destroy after
// unlocking, because finalizing the source releases a bus reference.
void drop_source_if_unused_locked (NmbBusPrivate *p, GSource **to_destroy)
{
  if (p->source && p->signal_watchers == 0 && !p->has_watch) {
    *to_destroy = p->source;
    p->source = nullptr;
  }
}

} // namespace

// GObject may run dispose more than once. The queue is swapped out and the notifies are cleared
// under the lock, so a second run finds nothing to release or call again.
static void nmb_bus_dispose (GObject *object)
{
  NmbBus *bus = NMB_BUS (object);
  auto *p = bus->priv;
  std::deque<NmbMessage *> left;
  GDestroyNotify sync_notify = nullptr, watch_notify = nullptr;
  gpointer sync_data = nullptr, watch_data = nullptr;
  {
    Lock guard (p);
    left.swap (p->queue);
    sync_notify = p->sync_notify;
    sync_data = p->sync_data;
    p->sync_handler = nullptr;
    p->sync_notify = nullptr;
    watch_notify = p->watch_notify;
    watch_data = p->watch_data;
    p->watch_notify = nullptr;
    p->has_watch = false;
  }
  for (auto *m : left)
    nmb_message_unref (m);
  if (sync_notify)
    sync_notify (sync_data);
  if (watch_notify)
    watch_notify (watch_data);
  G_OBJECT_CLASS (nmb_bus_parent_class)->dispose (object);
}

static void nmb_bus_finalize (GObject *object)
{
  auto *p = NMB_BUS (object)->priv;
  // GObject frees the private memory without running C++ destructors, so this pairs with the
  // placement new in nmb_bus_init.
  p->~NmbBusPrivate ();
  G_OBJECT_CLASS (nmb_bus_parent_class)->finalize (object);
}

static void nmb_bus_class_init (NmbBusClass *klass)
{
  G_OBJECT_CLASS (klass)->dispose = nmb_bus_dispose;
  G_OBJECT_CLASS (klass)->finalize = nmb_bus_finalize;
  bus_signals[SIGNAL_SYNC_MESSAGE] = g_signal_new (
      "sync-message", G_TYPE_FROM_CLASS (klass), static_cast<GSignalFlags> (G_SIGNAL_RUN_LAST | G_SIGNAL_DETAILED),
      G_STRUCT_OFFSET (NmbBusClass, sync_message), nullptr, nullptr, nullptr, G_TYPE_NONE, 1, NMB_TYPE_MESSAGE);
  bus_signals[SIGNAL_MESSAGE] = g_signal_new (
      "message", G_TYPE_FROM_CLASS (klass), static_cast<GSignalFlags> (G_SIGNAL_RUN_LAST | G_SIGNAL_DETAILED),
      G_STRUCT_OFFSET (NmbBusClass, message), nullptr, nullptr, nullptr, G_TYPE_NONE, 1, NMB_TYPE_MESSAGE);
}

static void nmb_bus_init (NmbBus *bus)
{
  bus->priv = static_cast<NmbBusPrivate *> (nmb_bus_get_instance_private (bus));
  // The private block arrives as zeroed raw memory; the mutex, condition variable and deque need
  // their constructors run before use.
  new (bus->priv) NmbBusPrivate ();
}

GType nmb_bus_sync_reply_get_type (void)
{
  static gsize id = 0;
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_BUS_DROP, "drop"), NMB_ENUM_VALUE (NMB_BUS_PASS, "pass"),
                                      NMB_ENUM_VALUE (NMB_BUS_ASYNC, "async"), NMB_ENUM_VALUES_END};
  return nmb::priv::enum_type_once (id, "NmbBusSyncReply", values);
}

NmbBus *nmb_bus_new (void)
{
  auto *bus = NMB_BUS (g_object_new (NMB_TYPE_BUS, nullptr));
  // Turns a floating first reference into an ordinary one that the caller owns.
  g_object_ref_sink (bus);
  return bus;
}

// Past the argument checks the message reference is used up on every path: queued, or released on
// DROP or flushing. DROP still returns TRUE, because the message was handled.
gboolean nmb_bus_post (NmbBus *bus, NmbMessage *message)
{
  g_return_val_if_fail (NMB_IS_BUS (bus), FALSE);
  g_return_val_if_fail (message != nullptr, FALSE);
  auto *p = bus->priv;
  NmbBusSyncHandler handler;
  gpointer handler_data;
  {
    Lock guard (p);
    if (p->flushing) {
      nmb_message_unref (message);
      return FALSE;
    }
    handler = p->sync_handler;
    handler_data = p->sync_data;
  }
  /* 1: "sync-message" in this thread, 2: the sync handler, 3: the queue. */
  if (p->sync_emitters.load () > 0)
    g_signal_emit (bus, bus_signals[SIGNAL_SYNC_MESSAGE], type_detail (message), message);
  // Only DROP is treated specially; PASS and ASYNC both go on to the queue.
  NmbBusSyncReply reply = handler ? handler (bus, message, handler_data) : NMB_BUS_PASS;
  if (reply == NMB_BUS_DROP) {
    nmb_message_unref (message);
    return TRUE;
  }
  Lock guard (p);
  // The lock was free while the signal and handler ran, so flushing may have begun since the first
  // check.
  if (p->flushing) {
    nmb_message_unref (message);
    return FALSE;
  }
  p->queue.push_back (message);
  p->cond.notify_all ();
  wake_source_locked (p);
  return TRUE;
}

gboolean nmb_bus_have_pending (NmbBus *bus)
{
  g_return_val_if_fail (NMB_IS_BUS (bus), FALSE);
  Lock guard (bus->priv);
  return !bus->priv->queue.empty ();
}

// Returns a new reference while the message stays queued, so the caller has to unref it.
NmbMessage *nmb_bus_peek (NmbBus *bus)
{
  g_return_val_if_fail (NMB_IS_BUS (bus), nullptr);
  Lock guard (bus->priv);
  return bus->priv->queue.empty () ? nullptr : nmb_message_ref (bus->priv->queue.front ());
}

NmbMessage *nmb_bus_pop (NmbBus *bus)
{
  return nmb_bus_timed_pop_filtered (bus, 0, NMB_MESSAGE_ANY);
}

NmbMessage *nmb_bus_pop_filtered (NmbBus *bus, NmbMessageType types)
{
  return nmb_bus_timed_pop_filtered (bus, 0, types);
}

NmbMessage *nmb_bus_timed_pop (NmbBus *bus, NmbClockTime timeout)
{
  return nmb_bus_timed_pop_filtered (bus, timeout, NMB_MESSAGE_ANY);
}

/* Plain types are bits and combine in a filter; extended types are numbers above
 * NMB_MESSAGE_EXTENDED, so a filter naming one matches exactly that type (ANY matches all). */
static bool message_type_matches (NmbMessageType type, NmbMessageType types)
{
  if (types == NMB_MESSAGE_ANY)
    return true;
  // Extended types are compared whole because their bits can overlap plain ones: a plain type 1
  // and a filter of NMB_MESSAGE_EXTENDED + 1 could share bit 1 without being the same type.
  if (((guint)type | (guint)types) & (guint)NMB_MESSAGE_EXTENDED)
    return type == types;
  // A filter of 6 (2 | 4) accepts type 2, since 2 & 6 is 2, and rejects type 1, since 1 & 6 is 0.
  return ((guint)type & (guint)types) != 0;
}

// Takes messages from the front until one matches, setting the others aside to be released after
// unlocking. A timeout of 0 makes one pass over the queue and never waits. The caller owns the
// returned message; null means that none matched in time.
NmbMessage *nmb_bus_timed_pop_filtered (NmbBus *bus, NmbClockTime timeout, NmbMessageType types)
{
  g_return_val_if_fail (NMB_IS_BUS (bus), nullptr);
  auto *p = bus->priv;
  std::deque<NmbMessage *> dropped;
  NmbMessage *result = nullptr;
  {
    Lock guard (p);
    // The cap keeps the sum within the clock's signed 64-bit range. The deadline is fixed once, so
    // wakeups for messages that don't match do not extend the wait.
    const auto end =
        std::chrono::steady_clock::now () + std::chrono::nanoseconds (std::min<NmbClockTime> (timeout, G_MAXINT64 / 4));
    for (;;) {
      while (!p->queue.empty ()) {
        NmbMessage *m = p->queue.front ();
        p->queue.pop_front ();
        if (message_type_matches (NMB_MESSAGE_TYPE (m), types)) {
          result = m;
          break;
        }
        dropped.push_back (m);
      }
      if (result || timeout == 0)
        break;
      if (timeout == NMB_CLOCK_TIME_NONE) {
        // Waiting releases the lock so that posts can get in. A wakeup proves nothing by itself,
        // so the loop goes back to the queue.
        p->cond.wait (guard.guard);
      } else if (p->cond.wait_until (guard.guard, end) == std::cv_status::timeout) {
        /* one last look at what may have arrived with the timeout */
        if (p->queue.empty ())
          break;
      }
    }
  }
  for (auto *m : dropped)
    nmb_message_unref (m);
  return result;
}

void nmb_bus_set_flushing (NmbBus *bus, gboolean flushing)
{
  g_return_if_fail (NMB_IS_BUS (bus));
  auto *p = bus->priv;
  std::deque<NmbMessage *> dropped;
  {
    Lock guard (p);
    p->flushing = flushing;
    if (flushing)
      dropped.swap (p->queue);
    if (flushing)
      NMB_OBJECT_FLAG_SET (bus, NMB_BUS_FLUSHING);
    else
      NMB_OBJECT_FLAG_UNSET (bus, NMB_BUS_FLUSHING);
  }
  for (auto *m : dropped)
    nmb_message_unref (m);
}

// Replaces handler, data and notify as one set under the lock; the old notify then runs on the old
// data. A null func leaves the bus without a handler.
void nmb_bus_set_sync_handler (NmbBus *bus, NmbBusSyncHandler func, gpointer user_data, GDestroyNotify notify)
{
  g_return_if_fail (NMB_IS_BUS (bus));
  auto *p = bus->priv;
  GDestroyNotify old_notify;
  gpointer old_data;
  {
    Lock guard (p);
    old_notify = p->sync_notify;
    old_data = p->sync_data;
    p->sync_handler = func;
    p->sync_data = user_data;
    p->sync_notify = notify;
  }
  if (old_notify)
    old_notify (old_data);
}

// Can be installed as the sync handler. It emits whatever the sync_emitters count is, and PASS
// lets the message go on to the queue.
NmbBusSyncReply nmb_bus_sync_signal_handler (NmbBus *bus, NmbMessage *message, gpointer)
{
  g_return_val_if_fail (NMB_IS_BUS (bus), NMB_BUS_DROP);
  g_signal_emit (bus, bus_signals[SIGNAL_SYNC_MESSAGE], type_detail (message), message);
  return NMB_BUS_PASS;
}

void nmb_bus_enable_sync_message_emission (NmbBus *bus)
{
  g_return_if_fail (NMB_IS_BUS (bus));
  bus->priv->sync_emitters++;
}

void nmb_bus_disable_sync_message_emission (NmbBus *bus)
{
  g_return_if_fail (NMB_IS_BUS (bus));
  int expected = bus->priv->sync_emitters.load ();
  // A failed exchange reloads expected, so the count never drops below 0. If two threads disable
  // at a count of 1, one stores 0 and the other then reads 0 and stops.
  while (expected > 0 && !bus->priv->sync_emitters.compare_exchange_weak (expected, expected - 1)) {
  }
}

void nmb_bus_add_signal_watch_full (NmbBus *bus, gint priority)
{
  g_return_if_fail (NMB_IS_BUS (bus));
  auto *p = bus->priv;
  Lock guard (p);
  // Only the step from 0 to 1 asks for a source; later calls just raise the count, and their
  // priority has no effect.
  if (p->signal_watchers++ == 0)
    ensure_source_locked (bus, nullptr, priority);
}

void nmb_bus_add_signal_watch (NmbBus *bus)
{
  nmb_bus_add_signal_watch_full (bus, G_PRIORITY_DEFAULT);
}

void nmb_bus_remove_signal_watch (NmbBus *bus)
{
  g_return_if_fail (NMB_IS_BUS (bus));
  auto *p = bus->priv;
  GSource *to_destroy = nullptr;
  {
    Lock guard (p);
    if (p->signal_watchers == 0) {
      g_critical ("Bus %s has no signal watches attached", NMB_OBJECT_NAME (bus));
      return;
    }
    // At 0 the source goes only if no function watch still uses it.
    if (--p->signal_watchers == 0)
      drop_source_if_unused_locked (p, &to_destroy);
  }
  if (to_destroy) {
    g_source_destroy (to_destroy);
    g_source_unref (to_destroy);
  }
}

gboolean nmb_bus_async_signal_func (NmbBus *bus, NmbMessage *message, gpointer)
{
  g_return_val_if_fail (NMB_IS_BUS (bus), TRUE);
  g_signal_emit (bus, bus_signals[SIGNAL_MESSAGE], type_detail (message), message);
  return TRUE;
}

// Returns a separate, unattached source with its own bus reference. The caller owns and attaches
// it; it is not stored in p->source, so removing watches leaves it alone.
GSource *nmb_bus_create_watch (NmbBus *bus)
{
  g_return_val_if_fail (NMB_IS_BUS (bus), nullptr);
  GSource *source = g_source_new (&bus_source_funcs, sizeof (BusSource));
  reinterpret_cast<BusSource *> (source)->bus = NMB_BUS (nmb_object_ref (bus));
  return source;
}

guint nmb_bus_add_watch_full (NmbBus *bus, gint priority, NmbBusFunc func, gpointer user_data, GDestroyNotify notify)
{
  g_return_val_if_fail (NMB_IS_BUS (bus), 0);
  g_return_val_if_fail (func != nullptr, 0);
  auto *p = bus->priv;
  Lock guard (p);
  // The refusal leaves the existing watch untouched, and the new notify is not called, so
  // user_data stays with the caller.
  if (p->has_watch) {
    g_critical ("Bus %s already has a watch", NMB_OBJECT_NAME (bus));
    return 0;
  }
  p->has_watch = true;
  p->watch_func = func;
  p->watch_data = user_data;
  p->watch_notify = notify;
  ensure_source_locked (bus, g_main_context_get_thread_default (), priority);
  // The id belongs to the shared source, which may also be serving signal watches.
  return g_source_get_id (p->source);
}

guint nmb_bus_add_watch (NmbBus *bus, NmbBusFunc func, gpointer user_data)
{
  return nmb_bus_add_watch_full (bus, G_PRIORITY_DEFAULT, func, user_data, nullptr);
}

// Clears the watch under the lock, so of two competing calls only one gets to run notify; the
// other returns FALSE. When called from dispatch, GLib still holds the source, which keeps the bus
// alive until the dispatch ends.
gboolean nmb_bus_remove_watch (NmbBus *bus)
{
  g_return_val_if_fail (NMB_IS_BUS (bus), FALSE);
  auto *p = bus->priv;
  GSource *to_destroy = nullptr;
  GDestroyNotify notify;
  gpointer data;
  {
    Lock guard (p);
    if (!p->has_watch)
      return FALSE;
    p->has_watch = false;
    notify = p->watch_notify;
    data = p->watch_data;
    p->watch_func = nullptr;
    p->watch_notify = nullptr;
    p->watch_data = nullptr;
    drop_source_if_unused_locked (p, &to_destroy);
  }
  if (notify)
    notify (data);
  if (to_destroy) {
    g_source_destroy (to_destroy);
    g_source_unref (to_destroy);
  }
  return TRUE;
}
