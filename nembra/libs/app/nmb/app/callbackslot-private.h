/* The callbacks an application installs on an application source or sink. They are called from
 * streaming threads while another thread may replace them, so each installed set is shared: a
 * caller keeps the set alive for the length of its call, and the set's destroy notify runs
 * exactly once, when the last holder lets go (after the replacement, or at dispose). */
#pragma once

#include <glib.h>

#include <memory>
#include <mutex>
#include <utility>

namespace nmb::app {

template <typename Callbacks>
struct CallbackSet {
  Callbacks callbacks{};
  gpointer user_data = nullptr;
  GDestroyNotify notify = nullptr;

  CallbackSet () = default;
  CallbackSet (const CallbackSet &) = delete;
  CallbackSet &operator= (const CallbackSet &) = delete;
  ~CallbackSet ()
  {
    if (notify)
      notify (user_data);
  }
};

template <typename Callbacks>
class CallbackSlot {
public:
  using Set = CallbackSet<Callbacks>;

  void replace (const Callbacks *callbacks, gpointer user_data, GDestroyNotify notify)
  {
    auto set = std::make_shared<Set> ();
    if (callbacks)
      set->callbacks = *callbacks;
    set->user_data = user_data;
    set->notify = notify;
    std::shared_ptr<const Set> old;
    {
      std::lock_guard<std::mutex> guard (lock_);
      old = std::exchange (current_, std::move (set));
    }
    /* old goes here, outside the lock: its notify may call back into the element. */
  }

  void clear ()
  {
    std::shared_ptr<const Set> old;
    {
      std::lock_guard<std::mutex> guard (lock_);
      old = std::exchange (current_, nullptr);
    }
  }

  /* The installed set, held for the caller's use; NULL when none. */
  std::shared_ptr<const Set> get () const
  {
    std::lock_guard<std::mutex> guard (lock_);
    return current_;
  }

private:
  mutable std::mutex lock_;
  std::shared_ptr<const Set> current_;
};

} // namespace nmb::app
