/* Memory that filesrc reads into. Large reads (a raw video picture pulled whole by a parser) go
 * into blocks backed by huge pages that come back when their buffer is freed, so that streaming
 * reuses the same few blocks: no page faults on fresh memory for every read, and far fewer TLB
 * misses while the kernel copies into them. Small reads take plain heap memory. */
#pragma once

#include <nmb/buffer.h>

#include <memory>

namespace nmb::elements {

class ReadBlocks {
public:
  /* Reads of at least this many bytes use recycled blocks. */
  static constexpr gsize large_read = 2 * 1024 * 1024;
  /* Free blocks kept for reuse; more come back only while downstream holds many buffers. */
  static constexpr size_t kept_blocks = 4;

  /* Memory for one read of up to `size` bytes; handed to a buffer or given back when dropped. */
  class Block {
  public:
    Block () = default;
    Block (Block &&other) noexcept;
    Block &operator= (Block &&other) noexcept;
    Block (const Block &) = delete;
    Block &operator= (const Block &) = delete;
    ~Block ();

    guint8 *data () const { return data_; }
    explicit operator bool () const { return data_ != nullptr; }
    /* A buffer of the first `size` bytes, which owns the memory from now on. */
    NmbBuffer *into_buffer (gsize size);

  private:
    friend class ReadBlocks;
    struct Store;
    std::shared_ptr<Store> store_; // empty for heap memory
    guint8 *data_ = nullptr;
    gsize capacity_ = 0;
    void release ();
  };

  ReadBlocks ();
  /* Memory for a read of `size` bytes (never fails: heap memory when no block can be mapped). */
  Block take (gsize size);
  /* Frees the blocks kept for reuse, and those still in buffers when they return, until the
   * next take. */
  void trim ();

private:
  std::shared_ptr<Block::Store> store_;
};

} // namespace nmb::elements
