/* A buffer mapped for the lifetime of a scope. */
#pragma once

#include <nmb/buffer.h>

#include <cstdint>
#include <span>

namespace nmb::codecs {

class MappedBuffer {
public:
  MappedBuffer (NmbBuffer *buffer, NmbMapFlags flags) : buffer_ (buffer)
  {
    ok_ = nmb_buffer_map (buffer, &info_, flags);
  }
  ~MappedBuffer ()
  {
    if (ok_)
      nmb_buffer_unmap (buffer_, &info_);
  }
  // A copy would unmap the same mapping a second time.
  MappedBuffer (const MappedBuffer &) = delete;
  MappedBuffer &operator= (const MappedBuffer &) = delete;

  explicit operator bool () const { return ok_; }
  // Empty if mapping failed. The span must not be used after this object is gone.
  std::span<uint8_t> bytes () const
  {
    return ok_ ? std::span<uint8_t> (info_.data, info_.size) : std::span<uint8_t> ();
  }

private:
  // Borrowed without taking a reference, so the caller keeps the buffer alive until the destructor
  // has run.
  NmbBuffer *buffer_;
  NmbMapInfo info_{};
  bool ok_ = false;
};

} // namespace nmb::codecs
