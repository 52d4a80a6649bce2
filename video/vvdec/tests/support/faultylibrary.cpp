#include "faultylibrary.h"

#include <stdexcept>

#include "dec/librarycalls.h"

namespace vvdectest {

namespace {

FaultyLibrary *installed = nullptr;

} // namespace

FaultyLibrary::FaultyLibrary (Faults faults) : faults_ (std::move (faults))
{
  if (installed)
    throw std::logic_error ("one faulty library at a time");
  installed = this;
  static const nmb::vvdec::LibraryCalls calls{
      vvdec_params_default, open, close, decode, flush, vvdec_frame_unref,
  };
  nmb::vvdec::set_library_calls (&calls);
}

FaultyLibrary::~FaultyLibrary ()
{
  nmb::vvdec::set_library_calls (nullptr);
  installed = nullptr;
}

FaultyLibrary::Record FaultyLibrary::record () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return record_;
}

vvdecDecoder *FaultyLibrary::open (vvdecParams *params)
{
  size_t index;
  {
    std::lock_guard<std::mutex> lock (installed->mutex_);
    index = installed->record_.opened.size ();
    installed->record_.opened.push_back (*params);
  }
  const Faults &faults = installed->faults_;
  return faults.refuse_open && faults.refuse_open (index) ? nullptr : vvdec_decoder_open (params);
}

int FaultyLibrary::close (vvdecDecoder *decoder)
{
  {
    std::lock_guard<std::mutex> lock (installed->mutex_);
    installed->record_.closed++;
  }
  return vvdec_decoder_close (decoder);
}

int FaultyLibrary::decode (vvdecDecoder *decoder, vvdecAccessUnit *unit, vvdecFrame **frame)
{
  size_t index;
  {
    std::lock_guard<std::mutex> lock (installed->mutex_);
    index = installed->record_.decoded.size ();
    installed->record_.decoded.push_back (*unit);
  }
  const Faults &faults = installed->faults_;
  if (faults.before_decode) {
    if (std::optional<int> code = faults.before_decode (index, *unit)) {
      *frame = nullptr;
      return *code;
    }
  }
  int code = vvdec_decode (decoder, unit, frame);
  if (*frame && faults.after_picture)
    faults.after_picture (**frame, code);
  return code;
}

int FaultyLibrary::flush (vvdecDecoder *decoder, vvdecFrame **frame)
{
  size_t index;
  {
    std::lock_guard<std::mutex> lock (installed->mutex_);
    index = installed->record_.flushes++;
  }
  const Faults &faults = installed->faults_;
  if (faults.before_flush) {
    if (std::optional<int> code = faults.before_flush (index)) {
      *frame = nullptr;
      return *code;
    }
  }
  int code = vvdec_flush (decoder, frame);
  if (*frame && faults.after_picture)
    faults.after_picture (**frame, code);
  return code;
}

} // namespace vvdectest
