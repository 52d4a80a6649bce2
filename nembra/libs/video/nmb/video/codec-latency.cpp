/*
 * Stores a codec's latency range and adds it to what upstream reports. The values are read and
 * written under the element's object lock, while the message and the upstream query go out without
 * it.
 */
#include <nmb/video/codec-latency.h>

#include <nmb/message.h>

namespace nmb::video {

void CodecLatency::set (NmbElement *element, NmbClockTime min, NmbClockTime max)
{
  {
    nmb::ObjectLock guard (element);
    if (min_ == min && max_ == max)
      return;
    min_ = min;
    max_ = max;
  }
  nmb_element_post_message (element, nmb_message_new_latency (NMB_OBJECT (element)));
}

void CodecLatency::get (NmbElement *element, NmbClockTime *min, NmbClockTime *max) const
{
  nmb::ObjectLock guard (element);
  if (min)
    *min = min_;
  if (max)
    *max = max_;
}

gboolean CodecLatency::answer_query (NmbElement *element, NmbPad *sinkpad, NmbQuery *query) const
{
  if (!nmb_pad_peer_query (sinkpad, query))
    return FALSE;
  gboolean live;
  NmbClockTime min, max;
  nmb_query_parse_latency (query, &live, &min, &max);
  nmb::ObjectLock guard (element);
  min += min_;
  // An invalid maximum on either side makes the total invalid instead of being added as a number.
  // Valid ones add up: 20 ms upstream and 10 ms here give 30 ms.
  if (!NMB_CLOCK_TIME_IS_VALID (max) || !NMB_CLOCK_TIME_IS_VALID (max_))
    max = NMB_CLOCK_TIME_NONE;
  else
    max += max_;
  nmb_query_set_latency (query, live, min, max);
  return TRUE;
}

} // namespace nmb::video
