/*
 * Keeps an atomic pointer to the table of libvvdec entry points in force, which starts at the real
 * library and can be swapped while the program runs.
 */
#include "librarycalls.h"

#include <atomic>

namespace nmb::vvdec {

namespace {

const LibraryCalls kReal{
    vvdec_params_default, vvdec_decoder_open, vvdec_decoder_close, vvdec_decode, vvdec_flush, vvdec_frame_unref,
};

std::atomic<const LibraryCalls *> current{&kReal};

} // namespace

const LibraryCalls &real_library_calls ()
{
  return kReal;
}

const LibraryCalls &library_calls ()
{
  return *current.load ();
}

void set_library_calls (const LibraryCalls *calls)
{
  current.store (calls ? calls : &kReal);
}

} // namespace nmb::vvdec
