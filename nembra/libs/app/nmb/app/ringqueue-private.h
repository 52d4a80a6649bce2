/* A first-in first-out queue in one growing ring of slots. The application's thread fills the
 * queues of the application source and sink while a streaming thread drains them (or the other
 * way round); a queue that allocated and freed its storage as it went (as a deque does, a block
 * every few entries) would have each thread free memory the other allocated, and the two
 * threads would meet on the allocator's locks. The ring keeps its slots for the next entries. */
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace nmb::app {

template <typename T>
class RingQueue {
public:
  bool empty () const { return count_ == 0; }
  std::size_t size () const { return count_; }

  void push_back (T &&value)
  {
    if (count_ == slots_.size ())
      grow ();
    slots_[(head_ + count_) & (slots_.size () - 1)] = std::move (value);
    count_++;
  }

  T &front () { return slots_[head_]; }
  /* The i-th entry from the front. */
  T &at (std::size_t i) { return slots_[(head_ + i) & (slots_.size () - 1)]; }

  /* Takes the front entry out. */
  T take_front ()
  {
    T value = std::exchange (slots_[head_], T{});
    head_ = (head_ + 1) & (slots_.size () - 1);
    if (--count_ == 0)
      release_if_large ();
    return value;
  }

  /* Removes the i-th entry from the front, keeping the order of the others. */
  void erase (std::size_t i)
  {
    for (; i + 1 < count_; i++)
      at (i) = std::move (at (i + 1));
    at (count_ - 1) = T{};
    count_--;
  }

  void clear ()
  {
    while (count_)
      take_front ();
    head_ = 0;
  }

private:
  /* A queue that once held very many entries gives their room back once it ran dry. */
  void release_if_large ()
  {
    head_ = 0;
    if (slots_.size () > 4096)
      std::vector<T> ().swap (slots_);
  }

  void grow ()
  {
    std::vector<T> bigger (slots_.empty () ? 64 : slots_.size () * 2);
    for (std::size_t i = 0; i < count_; i++)
      bigger[i] = std::move (at (i));
    slots_.swap (bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

} // namespace nmb::app
