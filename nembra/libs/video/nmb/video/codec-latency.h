/* The latency a video decoder or encoder adds, under the element's object lock. Internal to
 * nmbvideo-1.0 (C++ only). */
#pragma once

#include <nmb/element.h>
#include <nmb/pad.h>
#include <nmb/query.h>

namespace nmb::video {

class CodecLatency {
public:
  /* Posts a latency message from `element` when the values change. */
  void set (NmbElement *element, NmbClockTime min, NmbClockTime max);
  void get (NmbElement *element, NmbClockTime *min, NmbClockTime *max) const;
  /* Upstream's answer (asked through sinkpad) with our latency added; FALSE when upstream had
   * none. */
  gboolean answer_query (NmbElement *element, NmbPad *sinkpad, NmbQuery *query) const;

private:
  NmbClockTime min_ = 0;
  NmbClockTime max_ = 0;
};

} // namespace nmb::video
