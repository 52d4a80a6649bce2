/* Every call of a wrapper starts by finding its pad's monitor. The pad's object data is a locked
 * list walk; each streaming thread instead remembers the few pads it pushes through. What it
 * remembers is dropped as soon as any pad monitor is published on a pad or taken off one. */
#pragma once

#include <nmb/nmb.h>

#include <atomic>
#include <cstddef>

#include "nmb/validate/pad-monitor.h"

namespace nmb::validate::pad {

namespace lookup_detail {

/* Bumped on every change of which monitor sits on which pad. A thread's remembered pads hold
 * only for the value it read them under. A call reads it after it was counted in (MonitorCall);
 * a disposal bumps it before it looks at that count. So either the call sees the new value or
 * the disposal sees the call and keeps the monitor until the call leaves. */
extern std::atomic<guint> publication;

/* A pipeline's thread crosses a handful of pads; more than this only costs a look-up. */
constexpr std::size_t kRemembered = 8;

struct Remembered {
  guint publication; /* 0: nothing remembered yet */
  std::size_t next;
  NmbPad *pads[kRemembered];
  NmbValidatePadMonitor *monitors[kRemembered];
};
/* Zero-initialised: nothing runs when a thread first touches it. In the initial-exec model, like
 * MonitorCall's depth, since every wrapper call reads it. */
[[gnu::visibility ("hidden"), gnu::tls_model ("initial-exec")]] inline thread_local Remembered remembered;

/* The look-up on the pad itself, remembered for next time. */
NmbValidatePadMonitor *look_up (Remembered &r, guint now, NmbPad *pad);

} // namespace lookup_detail

/* Called after a pad monitor is put on its pad and after it is taken off again (before its
 * disposal asks whether a call is inside). */
void monitor_publication_changed ();

/* The pad monitor published on @pad, or NULL; the same answer as pad_monitor_of. Only within a
 * MonitorCall: a monitor taken off its pad after this call began is kept until the call leaves. */
inline NmbValidatePadMonitor *wrapped_pad_monitor (NmbPad *pad)
{
  using namespace lookup_detail;
  Remembered &r = remembered;
  const guint now = publication.load (std::memory_order_seq_cst);
  if (G_LIKELY (r.publication == now))
    for (std::size_t i = 0; i < kRemembered; i++)
      if (r.pads[i] == pad)
        return r.monitors[i];
  return look_up (r, now, pad);
}

} // namespace nmb::validate::pad
