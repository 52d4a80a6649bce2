/* The libvvdec entry points the element uses, gathered in one table. Every decoder takes the
 * table in force when it is opened and keeps it to the end, so a test can put a thin wrapper
 * around the real library (to make it answer with codes a real stream cannot provoke) without
 * touching decoders that already run. */
#pragma once

#include <vvdec/vvdec.h>

namespace nmb::vvdec {

struct LibraryCalls {
  void (*params_default) (vvdecParams *params);
  vvdecDecoder *(*decoder_open) (vvdecParams *params);
  int (*decoder_close) (vvdecDecoder *decoder);
  int (*decode) (vvdecDecoder *decoder, vvdecAccessUnit *access_unit, vvdecFrame **frame);
  int (*flush) (vvdecDecoder *decoder, vvdecFrame **frame);
  int (*frame_unref) (vvdecDecoder *decoder, vvdecFrame *frame);
};

/* The real library. */
const LibraryCalls &real_library_calls ();

/* The table decoders opened from now on use. */
const LibraryCalls &library_calls ();

/* Replaces the table (nullptr: back to the real library); for tests. */
void set_library_calls (const LibraryCalls *calls);

} // namespace nmb::vvdec
