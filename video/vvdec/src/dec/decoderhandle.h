/* One libvvdec decoder instance, shared between the element and every picture it produced, and
 * one decoded picture with the decoder it came from.
 *
 * A decoder is closed when its last holder lets go: the element when it replaces or drops the
 * decoder, and each picture when downstream frees the last buffer memory that shows it. So a
 * decoder that was replaced stays open until the pictures it handed out have come back. Every
 * call into one instance is made under that instance's call lock, because pictures are given back
 * from whatever thread frees them. */
#pragma once

#include <memory>
#include <mutex>

#include <vvdec/vvdec.h>

#include "librarycalls.h"
#include "settings.h"

namespace nmb::vvdec {

class DecoderHandle {
public:
  /* A decoder with libvvdec's default parameters except the thread count and the parse delay,
   * which come from `settings`; nullptr when libvvdec refuses to open one. */
  static std::shared_ptr<DecoderHandle> open (const Settings &settings);
  ~DecoderHandle ();
  DecoderHandle (const DecoderHandle &) = delete;
  DecoderHandle &operator= (const DecoderHandle &) = delete;

  int decode (vvdecAccessUnit *access_unit, vvdecFrame **frame);
  /* Tells libvvdec that no more input comes, as its own application does: an empty unit. It
   * may hand back a pending picture. */
  int end_of_input (vvdecFrame **frame);
  int flush (vvdecFrame **frame);
  void unref (vvdecFrame *frame);

  /* A flush call leaves an instance that must not decode again: libvvdec resets itself on the
   * next decode call, taking back every picture it handed out (downstream may still hold them),
   * and it then refuses pictures whose order counts it saw before the flush ("duplicate POC"),
   * which is what a seek back feeds it. A new instance with the same settings takes over. */
  bool needs_replacing () const { return flushed_; }
  const Settings &settings () const { return settings_; }

private:
  DecoderHandle (const LibraryCalls &calls, vvdecDecoder *decoder, const Settings &settings);

  const LibraryCalls &calls_;
  vvdecDecoder *const decoder_;
  const Settings settings_;
  std::mutex call_lock_;
  /* Streaming thread only: a flush call came after the last decode call. */
  bool flushed_ = false;
};

using DecoderPtr = std::shared_ptr<DecoderHandle>;

class PictureHandle {
public:
  PictureHandle (DecoderPtr decoder, vvdecFrame *frame);
  ~PictureHandle ();
  PictureHandle (const PictureHandle &) = delete;
  PictureHandle &operator= (const PictureHandle &) = delete;

  const vvdecFrame &frame () const { return *frame_; }

private:
  DecoderPtr decoder_;
  vvdecFrame *const frame_;
};

using PicturePtr = std::shared_ptr<PictureHandle>;

} // namespace nmb::vvdec
