/* One "vvdec" element between test pads (the check library's harness): access units in, and out
 * the pictures with the output format each was sent under, the bus messages, and the element's
 * log lines. Downstream announces video meta support or not, which picks the element's
 * zero-copy or copy output. */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nmb/check/harness.h>
#include <nmb/nmb.h>
#include <nmb/video/video-frame.h>
#include <nmb/video/video-info.h>
#include <nmb/video/video-meta.h>

#include "accessunits.h"

namespace vvdectest {

/* Initialises the framework once and registers "vvdec" from the element linked into the test. */
void init ();

constexpr NmbClockTime kFrameDuration = 40 * NMB_MSECOND;

/* Each plane's visible rows of a decoded picture, one after the other: the layout vvdecapp
 * writes. */
Bytes visible_bytes (NmbBuffer *buffer, const NmbVideoInfo &info);

struct Picture {
  nmb::BufferRef buffer;
  NmbVideoInfo info; /* of the caps the picture came under */
  Bytes when_output; /* its visible bytes as it came out */
};

struct BusMessage {
  NmbMessageType type;
  GQuark domain;
  int code;
  std::string text;
  std::string debug;
};

/* Log lines of the "vvdec" and "NMB_PERFORMANCE" categories while it lives. */
class LogCapture {
public:
  LogCapture ();
  ~LogCapture ();
  std::vector<std::string> lines () const;
  /* Lines that start with `prefix`. */
  size_t count (const std::string &prefix) const;
  bool has (const std::string &prefix) const { return count (prefix) > 0; }

private:
  static void log (NmbDebugCategory *category, NmbDebugLevel level, const gchar *file, const gchar *function, gint line,
                   gpointer object, NmbDebugMessage *message, gpointer user_data);
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class DecoderHarness {
public:
  explicit DecoderHarness (bool video_meta);
  ~DecoderHarness ();
  DecoderHarness (const DecoderHarness &) = delete;
  DecoderHarness &operator= (const DecoderHarness &) = delete;

  NmbElement *element () const { return h_->element; }
  NmbHarness *harness () const { return h_; }

  /* Sets the input caps, with the picture size and rate a parser would add (the base class's
   * caps answer copies downstream's size fields into the sink caps); FALSE when the element
   * refuses them. */
  bool start (int width = 176, int height = 144);
  NmbFlowReturn push (const AccessUnit &unit, NmbClockTime pts, NmbClockTime dts = NMB_CLOCK_TIME_NONE,
                      NmbClockTime duration = kFrameDuration, bool discont = false);
  /* Units in decode order, unit i at PTS i x kFrameDuration. The first flow that is not OK. */
  NmbFlowReturn push_all (const std::vector<AccessUnit> &units, size_t first = 0, size_t end = SIZE_MAX);
  bool eos ();
  /* A flushing seek's events: flush start, flush stop, a new TIME segment. */
  void flush ();

  /* Pictures that came out so far, in order; each is taken once. */
  std::vector<Picture> take_pictures ();
  /* Output caps events so far. */
  size_t caps_events () const;
  std::vector<BusMessage> messages (NmbMessageType type);

private:
  static NmbPadProbeReturn on_output (NmbPad *pad, NmbPadProbeInfo *info, gpointer user_data);

  NmbHarness *h_;
  mutable std::mutex mutex_;
  NmbVideoInfo current_{};
  std::vector<Picture> pictures_;
  size_t caps_events_ = 0;
};

/* All visible bytes of the pictures, in order. */
Bytes concatenated (const std::vector<Picture> &pictures);

} // namespace vvdectest
