/* Monitors are called from streaming threads (pad wrappers and probes, signal and bus handlers)
 * while the application may release them at any moment. Each such call marks itself for its
 * whole duration. A monitor's disposal first unpublishes it (the pad gets its own functions back,
 * the object data and the handlers' links are cleared), so a call that starts later finds no
 * monitor; and a monitor whose last reference goes while any call is inside is kept until the
 * last call has left. So no call ever touches a monitor's memory after it was given back: not its
 * own, nor its parent's, nor a neighbouring pad's monitor. */
#pragma once

#include <glib-object.h>

#include <atomic>

#include "nmb/mutex.h"

namespace nmb::validate {

namespace lifetime_detail {
extern std::atomic<int> calls_inside;
extern std::atomic<bool> kept_any;
/* How deep this thread is in calls into the monitors. Only the outermost call counts in
 * calls_inside: the calls nested in it (a buffer crossing the next elements' pads) are inside it,
 * and each atomic step on the shared counter is paid once per buffer per thread, not per pad.
 * Hidden and in the initial-exec model: the library is linked by the programs that use it (or
 * loaded with room to spare in the static thread storage), so a read is one instruction instead
 * of a call into the dynamic linker on every buffer. */
[[gnu::visibility ("hidden"), gnu::tls_model ("initial-exec")]] inline thread_local int call_depth = 0;
void release_kept ();
} // namespace lifetime_detail

/* Marks a call into the monitors for its scope; calls nest. */
class MonitorCall {
public:
  MonitorCall () : depth_ (&lifetime_detail::call_depth)
  {
    if ((*depth_)++ == 0)
      lifetime_detail::calls_inside.fetch_add (1, std::memory_order_seq_cst);
  }
  ~MonitorCall ()
  {
    if (--*depth_ == 0 && lifetime_detail::calls_inside.fetch_sub (1, std::memory_order_seq_cst) == 1 &&
        lifetime_detail::kept_any.load (std::memory_order_seq_cst))
      lifetime_detail::release_kept ();
  }
  MonitorCall (const MonitorCall &) = delete;
  MonitorCall &operator= (const MonitorCall &) = delete;

private:
  int *depth_;
};

/* The end of a monitor's disposal: while a call is inside, the monitor takes a reference to itself
 * that is dropped once no call is (its disposal then runs once more, and must allow that). */
void keep_while_called (GObject *monitor);

/* What a signal handler or a probe holds of its monitor: the monitor while it is published, NULL
 * once it is being disposed. The connection owns it and frees it when it lets go of the handler,
 * after any call still running through it. */
struct MonitorLink {
  std::atomic<gpointer> monitor;
  /* Where the thread checker is told of each read (see monitor_link_get). Not `monitor` itself:
   * the store that clears it would start the checker's account of that address afresh. */
  char reads = 0;
};
MonitorLink *monitor_link_new (gpointer monitor);
/* Clears the link; the monitor's disposal calls it before it disconnects. */
void monitor_link_clear (MonitorLink *link);
/* The destroy notifies of a probe and of a signal connection. */
void monitor_link_free (gpointer link);
void monitor_link_free_closure (gpointer link, GClosure *);

/* The monitor behind @link within a MonitorCall, or NULL. */
inline gpointer monitor_link_get (MonitorLink *link)
{
  gpointer monitor = link->monitor.load (std::memory_order_seq_cst);
  /* A signal connection frees its link once GLib's reference on the handler's closure, taken
   * for each emission, is gone; that count is invisible to the thread checker, so each read
   * is announced here and the free takes it up. */
  _NMB_TSAN (__tsan_release (&link->reads));
  return monitor;
}

} // namespace nmb::validate
