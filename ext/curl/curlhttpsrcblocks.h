/* The blocks the HTTP source gathers body bytes in. A block handed downstream inside a buffer
 * comes back when the buffer goes, and the next body bytes go into it: steady streaming neither
 * allocates nor touches fresh pages. Shared by the element and every buffer it handed out, so it
 * lives until the last of them goes. */
#pragma once

#include <nmb/buffer.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace nmb::curl {

class BodyBlocks {
public:
  /* Blocks of block_size bytes; at most `keep` wait for reuse, the others are freed. */
  static BodyBlocks *create (gsize block_size, guint keep);
  void ref ();
  void unref ();

  gsize block_size () const { return block_size_; }
  guint8 *acquire ();
  void release (guint8 *block);
  /* A buffer of the first len bytes of the block; the block comes back when the buffer goes. */
  NmbBuffer *wrap (guint8 *block, gsize len);

private:
  BodyBlocks (gsize block_size, guint keep) : block_size_ (block_size), keep_ (keep) {}
  ~BodyBlocks ();

  const gsize block_size_;
  const guint keep_;
  std::atomic<int> refs_{1};
  std::mutex mutex_;
  std::vector<guint8 *> free_;
};

} // namespace nmb::curl
