/*
 * Opens, drives and closes a libvvdec decoder through the function table that library_calls gives.
 * The decode, flush and unref calls take the call lock, and flushed_ records whether decode or
 * flush came last, which decides if the instance may decode again.
 */
#include "decoderhandle.h"

namespace nmb::vvdec {

std::shared_ptr<DecoderHandle> DecoderHandle::open (const Settings &settings)
{
  const LibraryCalls &calls = library_calls ();
  vvdecParams params;
  calls.params_default (&params);
  params.threads = settings.n_threads;
  params.parseDelay = settings.parse_delay;
  vvdecDecoder *decoder = calls.decoder_open (&params);
  if (!decoder)
    return nullptr;
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<DecoderHandle> (new DecoderHandle (calls, decoder, settings));
}

DecoderHandle::DecoderHandle (const LibraryCalls &calls, vvdecDecoder *decoder, const Settings &settings)
    : calls_ (calls), decoder_ (decoder), settings_ (settings)
{
}

DecoderHandle::~DecoderHandle ()
{
  calls_.decoder_close (decoder_);
}

int DecoderHandle::decode (vvdecAccessUnit *access_unit, vvdecFrame **frame)
{
  std::lock_guard<std::mutex> lock (call_lock_);
  flushed_ = false;
  return calls_.decode (decoder_, access_unit, frame);
}

// Takes no lock here because decode locks the same non-recursive mutex. Going through decode also
// clears flushed_, so needs_replacing turns true only with a later flush.
int DecoderHandle::end_of_input (vvdecFrame **frame)
{
  /* libvvdec refuses a unit without a buffer; an empty one has a buffer and no bytes used. */
  static unsigned char nothing[1];
  vvdecAccessUnit empty;
  vvdec_accessUnit_default (&empty);
  empty.payload = nothing;
  empty.payloadSize = sizeof (nothing);
  empty.payloadUsedSize = 0;
  return decode (&empty, frame);
}

int DecoderHandle::flush (vvdecFrame **frame)
{
  std::lock_guard<std::mutex> lock (call_lock_);
  flushed_ = true;
  return calls_.flush (decoder_, frame);
}

void DecoderHandle::unref (vvdecFrame *frame)
{
  std::lock_guard<std::mutex> lock (call_lock_);
  calls_.frame_unref (decoder_, frame);
}

PictureHandle::PictureHandle (DecoderPtr decoder, vvdecFrame *frame) : decoder_ (std::move (decoder)), frame_ (frame) {}

// The body runs before decoder_ is destroyed, so the picture goes back while its decoder is still
// open, even when this handle is the last holder.
PictureHandle::~PictureHandle ()
{
  decoder_->unref (frame_);
}

} // namespace nmb::vvdec
