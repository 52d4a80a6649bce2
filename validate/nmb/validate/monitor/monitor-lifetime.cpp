#include "nmb/validate/monitor/monitor-lifetime.h"

#include <mutex>
#include <vector>

namespace nmb::validate {

namespace lifetime_detail {

std::atomic<int> calls_inside{0};
std::atomic<bool> kept_any{false};

namespace {
std::mutex kept_mutex;
std::vector<GObject *> kept; /* one reference each, in the order their disposals ended */
} // namespace

void release_kept ()
{
  std::vector<GObject *> batch;
  {
    std::lock_guard<std::mutex> lock (kept_mutex);
    /* A call that came in meanwhile releases them when it leaves. */
    if (calls_inside.load (std::memory_order_seq_cst) != 0)
      return;
    batch.swap (kept);
    kept_any.store (false, std::memory_order_seq_cst);
  }
  /* Children end their disposal before their parents, so they go first. */
  for (GObject *monitor : batch)
    g_object_unref (monitor);
}

} // namespace lifetime_detail

using namespace lifetime_detail;

void keep_while_called (GObject *monitor)
{
  if (calls_inside.load (std::memory_order_seq_cst) == 0)
    return;
  {
    std::lock_guard<std::mutex> lock (kept_mutex);
    kept.push_back (G_OBJECT (g_object_ref (monitor)));
    kept_any.store (true, std::memory_order_seq_cst);
  }
  /* The last call may have left before it could see this monitor kept. */
  if (calls_inside.load (std::memory_order_seq_cst) == 0)
    release_kept ();
}

MonitorLink *monitor_link_new (gpointer monitor)
{
  auto *link = new MonitorLink;
  link->monitor.store (monitor, std::memory_order_seq_cst);
  return link;
}

void monitor_link_clear (MonitorLink *link)
{
  if (link)
    link->monitor.store (nullptr, std::memory_order_seq_cst);
}

void monitor_link_free (gpointer link)
{
  _NMB_TSAN (__tsan_acquire (&static_cast<MonitorLink *> (link)->reads));
  delete static_cast<MonitorLink *> (link);
}

void monitor_link_free_closure (gpointer link, GClosure *)
{
  monitor_link_free (link);
}

} // namespace nmb::validate
