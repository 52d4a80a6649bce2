#include "nmb/validate/monitor/pad-monitor-lookup.h"

#include "nmb/validate/monitor/pad-monitor-private.h"

namespace nmb::validate::pad {

namespace lookup_detail {

std::atomic<guint> publication{1};

NmbValidatePadMonitor *look_up (Remembered &r, guint now, NmbPad *pad)
{
  if (r.publication != now) {
    for (NmbPad *&p : r.pads)
      p = nullptr;
    r.next = 0;
    r.publication = now;
  }
  NmbValidatePadMonitor *monitor = pad_monitor_of (pad);
  /* A pad without a monitor is not remembered: its wrapper is on its way out. */
  if (monitor) {
    r.pads[r.next] = pad;
    r.monitors[r.next] = monitor;
    r.next = (r.next + 1) % kRemembered;
  }
  return monitor;
}

} // namespace lookup_detail

void monitor_publication_changed ()
{
  lookup_detail::publication.fetch_add (1, std::memory_order_seq_cst);
}

} // namespace nmb::validate::pad
