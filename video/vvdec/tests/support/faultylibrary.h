/* A thin wrapper around the real libvvdec, installed in the element's call table, that can make
 * a call answer with a code of the test's choosing, or alter what a real call returned. Real
 * streams cannot provoke most of libvvdec's error codes; this reaches them with the real
 * decoder underneath. */
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <vvdec/vvdec.h>

namespace vvdectest {

struct Faults {
  /* Before a decode call: a code to answer instead of calling libvvdec (the unit is not
   * submitted), or none to go on. `index` counts decode calls from 0 over every decoder. */
  std::function<std::optional<int> (size_t index, const vvdecAccessUnit &unit)> before_decode;
  /* Likewise before a flush call. */
  std::function<std::optional<int> (size_t index)> before_flush;
  /* After a real decode or flush call that returned a picture: may change the picture's fields
   * and the code. */
  std::function<void (vvdecFrame &picture, int &code)> after_picture;
  /* Whether to refuse the open call number `index` (from 0). */
  std::function<bool (size_t index)> refuse_open;
};

/* Installs the wrapper for its lifetime; records what passes through. */
class FaultyLibrary {
public:
  explicit FaultyLibrary (Faults faults = {});
  ~FaultyLibrary ();

  struct Record {
    std::vector<vvdecParams> opened;
    std::vector<vvdecAccessUnit> decoded; /* payload pointers are not kept valid */
    size_t closed = 0;
    size_t flushes = 0;
  };
  Record record () const;

private:
  static vvdecDecoder *open (vvdecParams *params);
  static int close (vvdecDecoder *decoder);
  static int decode (vvdecDecoder *decoder, vvdecAccessUnit *unit, vvdecFrame **frame);
  static int flush (vvdecDecoder *decoder, vvdecFrame **frame);

  Faults faults_;
  mutable std::mutex mutex_;
  Record record_;
};

} // namespace vvdectest
