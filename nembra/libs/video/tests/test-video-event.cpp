/*
 * Checks that force-key-unit events keep their fields between constructor and parser, in both
 * directions, and that lookalike events are turned down. Output variables start with values other
 * than the expected ones, so a parser that leaves one untouched fails the test.
 */
#include <gtest/gtest.h>

#include <nmb/structure.h>
#include <nmb/video/video-event.h>

namespace {

/* Plain bit tests: the core's helper macros mix two enum types, which C++20 warns about. */
bool has_flag (NmbEvent *ev, NmbEventTypeFlags flag)
{
  // True as soon as one bit is shared, so the flag passed should stand for a single property.
  return ((guint)NMB_EVENT_TYPE (ev) & (guint)flag) != 0;
}

TEST (ForceKeyUnitEvent, DownstreamRoundTripsEveryField)
{
  // Three different times, so that a mix-up between timestamp, stream time and running time would
  // show.
  nmb::EventRef ev (
      nmb_video_event_new_downstream_force_key_unit (1 * NMB_SECOND, 2 * NMB_SECOND, 3 * NMB_SECOND, TRUE, 7));
  ASSERT_TRUE (ev);
  EXPECT_TRUE (has_flag (ev.get (), NMB_EVENT_TYPE_DOWNSTREAM));
  EXPECT_TRUE (has_flag (ev.get (), NMB_EVENT_TYPE_SERIALIZED));
  EXPECT_TRUE (nmb_video_event_is_force_key_unit (ev.get ()));
  NmbClockTime ts = 0, st = 0, rt = 0;
  gboolean all = FALSE;
  guint count = 0;
  ASSERT_TRUE (nmb_video_event_parse_downstream_force_key_unit (ev.get (), &ts, &st, &rt, &all, &count));
  EXPECT_EQ (ts, (NmbClockTime)NMB_SECOND);
  EXPECT_EQ (st, (NmbClockTime)(2 * NMB_SECOND));
  EXPECT_EQ (rt, (NmbClockTime)(3 * NMB_SECOND));
  EXPECT_TRUE (all);
  EXPECT_EQ (count, 7u);
  /* The wrong direction is not this event. */
  EXPECT_FALSE (nmb_video_event_parse_upstream_force_key_unit (ev.get (), &rt, &all, &count));
}

TEST (ForceKeyUnitEvent, UpstreamCarriesRunningTimeHeadersAndCount)
{
  nmb::EventRef ev (nmb_video_event_new_upstream_force_key_unit (NMB_CLOCK_TIME_NONE, FALSE, 3));
  EXPECT_TRUE (has_flag (ev.get (), NMB_EVENT_TYPE_UPSTREAM));
  EXPECT_FALSE (has_flag (ev.get (), NMB_EVENT_TYPE_DOWNSTREAM));
  EXPECT_TRUE (nmb_video_event_is_force_key_unit (ev.get ()));
  NmbClockTime rt = 0;
  gboolean all = TRUE;
  guint count = 0;
  ASSERT_TRUE (nmb_video_event_parse_upstream_force_key_unit (ev.get (), &rt, &all, &count));
  // An unset time has to come back as NMB_CLOCK_TIME_NONE, not as 0, which would be a real running
  // time.
  EXPECT_EQ (rt, NMB_CLOCK_TIME_NONE);
  EXPECT_FALSE (all);
  EXPECT_EQ (count, 3u);
  // Each output may be null, so a caller can use the parser just to test for the event and its
  // direction.
  EXPECT_TRUE (nmb_video_event_parse_upstream_force_key_unit (ev.get (), nullptr, nullptr, nullptr));
  EXPECT_FALSE (
      nmb_video_event_parse_downstream_force_key_unit (ev.get (), nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST (ForceKeyUnitEvent, OtherCustomEventsAreNotForceKeyUnits)
{
  // Has the upstream custom type, so only the structure's name sets it apart from a real request.
  nmb::EventRef other (nmb_event_new_custom (NMB_EVENT_CUSTOM_UPSTREAM, nmb_structure_new_empty ("something-else")));
  EXPECT_FALSE (nmb_video_event_is_force_key_unit (other.get ()));
  EXPECT_FALSE (nmb_video_event_parse_upstream_force_key_unit (other.get (), nullptr, nullptr, nullptr));
  /* Right name, wrong event type: an out-of-band downstream event. */
  nmb::EventRef oob (nmb_event_new_custom (NMB_EVENT_CUSTOM_DOWNSTREAM_OOB,
                                           nmb_structure_new_empty (NMB_VIDEO_FORCE_KEY_UNIT_EVENT_NAME)));
  // Together with the case above, this shows that name and event type must both match.
  EXPECT_FALSE (nmb_video_event_is_force_key_unit (oob.get ()));
  /* A bare structure of the right name reads with defaults. */
  nmb::EventRef bare (nmb_event_new_custom (NMB_EVENT_CUSTOM_DOWNSTREAM,
                                            nmb_structure_new_empty (NMB_VIDEO_FORCE_KEY_UNIT_EVENT_NAME)));
  NmbClockTime ts = 0;
  guint count = 9;
  // Missing fields do not make parsing fail: an absent time reads as NMB_CLOCK_TIME_NONE and an
  // absent count as 0, replacing the 9 set above.
  ASSERT_TRUE (nmb_video_event_parse_downstream_force_key_unit (bare.get (), &ts, nullptr, nullptr, nullptr, &count));
  EXPECT_EQ (ts, NMB_CLOCK_TIME_NONE);
  EXPECT_EQ (count, 0u);
}

} // namespace
