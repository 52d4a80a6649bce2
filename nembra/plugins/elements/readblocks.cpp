#include "readblocks.h"

#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace nmb::elements {

namespace {

// The size of a transparent huge page on x86-64 and arm64 with 4 KiB pages. Elsewhere the
// blocks are only aligned more than needed.
constexpr gsize huge_page = 2 * 1024 * 1024;
const gsize page = (gsize)sysconf (_SC_PAGESIZE);

struct Region {
  guint8 *data;
  gsize capacity;
};

void unmap (const Region &r)
{
  munmap (r.data, r.capacity);
}

/* An anonymous mapping aligned to a huge page, so that the kernel can back all of it with huge
 * pages; without them it still works, page by page. */
guint8 *map_aligned (gsize capacity)
{
  const gsize span = capacity + huge_page;
  void *raw = mmap (nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED)
    return nullptr;
  const auto start = reinterpret_cast<guintptr> (raw);
  const guintptr aligned = (start + huge_page - 1) & ~(guintptr)(huge_page - 1);
  if (aligned > start)
    munmap (raw, aligned - start);
  const guintptr end = aligned + capacity;
  if (start + span > end)
    munmap (reinterpret_cast<void *> (end), start + span - end);
  auto *data = reinterpret_cast<guint8 *> (aligned);
  madvise (data, capacity, MADV_HUGEPAGE); // advice only: refused, the block is still usable
  return data;
}

} // namespace

struct ReadBlocks::Block::Store {
  std::mutex lock;
  std::vector<Region> free; // the most recently returned last: its memory is the warmest
  bool keeping = true;      // off from a trim to the next take: the reads are over for now

  ~Store ()
  {
    for (const auto &r : free)
      unmap (r);
  }

  void give_back (Region r)
  {
    std::optional<Region> dropped;
    {
      std::lock_guard guard (lock);
      if (!keeping) {
        dropped = r;
      } else {
        if (free.size () >= kept_blocks) {
          dropped = free.front ();
          free.erase (free.begin ());
        }
        free.push_back (r);
      }
    }
    if (dropped)
      unmap (*dropped);
  }

  std::optional<Region> reuse (gsize capacity)
  {
    std::lock_guard guard (lock);
    keeping = true;
    for (auto it = free.rbegin (); it != free.rend (); ++it) {
      if (it->capacity == capacity) {
        const Region r = *it;
        free.erase (std::next (it).base ());
        return r;
      }
    }
    return std::nullopt;
  }
};

ReadBlocks::Block::Block (Block &&other) noexcept
    : store_ (std::move (other.store_)), data_ (std::exchange (other.data_, nullptr)),
      capacity_ (std::exchange (other.capacity_, 0))
{
}

ReadBlocks::Block &ReadBlocks::Block::operator= (Block &&other) noexcept
{
  if (this != &other) {
    release ();
    store_ = std::move (other.store_);
    data_ = std::exchange (other.data_, nullptr);
    capacity_ = std::exchange (other.capacity_, 0);
  }
  return *this;
}

ReadBlocks::Block::~Block ()
{
  release ();
}

void ReadBlocks::Block::release ()
{
  if (!data_)
    return;
  if (store_)
    store_->give_back ({data_, capacity_});
  else
    g_free (data_);
  data_ = nullptr;
  store_.reset ();
}

NmbBuffer *ReadBlocks::Block::into_buffer (gsize size)
{
  g_return_val_if_fail (data_ != nullptr && size <= capacity_, nullptr);
  guint8 *data = data_;
  if (!store_) {
    data_ = nullptr;
    return nmb_buffer_new_wrapped (data, size);
  }
  // The buffer's memory keeps the block, which goes back to the store when it is freed.
  auto *owner = new Block (std::move (*this));
  return nmb_buffer_new_wrapped_full ((NmbMemoryFlags)0, data, size, 0, size, owner,
                                      [] (gpointer p) { delete static_cast<Block *> (p); });
}

ReadBlocks::ReadBlocks () : store_ (std::make_shared<Block::Store> ()) {}

ReadBlocks::Block ReadBlocks::take (gsize size)
{
  Block block;
  if (size >= large_read) {
    // Whole pages, not whole huge pages: the part past the last whole huge page stays in small
    // pages, so that a buffer held downstream costs the memory of its bytes and no more.
    const gsize capacity = (size + page - 1) & ~(page - 1);
    std::optional<Region> r = store_->reuse (capacity);
    if (!r) {
      if (guint8 *data = map_aligned (capacity))
        r = Region{data, capacity};
    }
    if (r) {
      block.store_ = store_;
      block.data_ = r->data;
      block.capacity_ = r->capacity;
      return block;
    }
  }
  block.data_ = static_cast<guint8 *> (g_malloc (size));
  block.capacity_ = size;
  return block;
}

void ReadBlocks::trim ()
{
  std::vector<Region> dropped;
  {
    std::lock_guard guard (store_->lock);
    dropped.swap (store_->free);
    store_->keeping = false;
  }
  for (const auto &r : dropped)
    unmap (r);
}

} // namespace nmb::elements
