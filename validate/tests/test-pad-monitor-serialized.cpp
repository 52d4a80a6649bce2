// Serialized events awaited on a pad: order and due time.
#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/validate/base/owned.h>
#include <nmb/validate/monitor/pad-monitor-serialized.h>

#include <memory>
#include <vector>

using namespace nmb::validate::pad;

namespace {

// Events are registered as awaited with a due time, then reported as leaving the pad or checked
// against a buffer's time. An event that leaves takes its match off the pending array and moves
// the ones it overtook to the expired list; when one of those leaves later, the call returns true.
// Late events are taken from the front of the same array. The fixture keeps its own reference to
// the events it makes, so pointers can still be compared after an entry is gone.
constexpr NmbClockTime S = NMB_SECOND;

class PadMonitorSerialized : public ::testing::Test {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }
  void TearDown () override
  {
    // References held by the expired list are separate from those in owned, so both are dropped
    // here.
    g_list_free_full (expired, [] (gpointer e) { nmb_event_unref (static_cast<NmbEvent *> (e)); });
    for (NmbEvent *e : owned)
      nmb_event_unref (e);
  }
  NmbEvent *keep (NmbEvent *e)
  {
    owned.push_back (e);
    return e;
  }
  NmbEvent *custom (const char *name)
  {
    return keep (nmb_event_new_custom (NMB_EVENT_CUSTOM_DOWNSTREAM, nmb_structure_new_empty (name)));
  }
  // Destroyed with the fixture's members, which happens after TearDown has dropped the references
  // in owned.
  nmb::validate::PtrArrayPtr pending{pending_events_new ()};
  GList *expired = nullptr;
  std::vector<NmbEvent *> owned;
};

TEST_F (PadMonitorSerialized, EventsLeavingInOrderExpireNothing)
{
  NmbEvent *a = custom ("a");
  NmbEvent *eos = keep (nmb_event_new_eos ());
  pending_events_add (pending.get (), 1 * S, a);
  pending_events_add (pending.get (), 2 * S, eos);
  EXPECT_FALSE (serialized_event_pushed (pending.get (), &expired, a));
  EXPECT_FALSE (serialized_event_pushed (pending.get (), &expired, eos));
  EXPECT_EQ (pending->len, 0u);
  EXPECT_EQ (expired, nullptr);
}

TEST_F (PadMonitorSerialized, AnOvertakenEventIsOutOfOrderWhenItFinallyLeaves)
{
  NmbEvent *a = custom ("a");
  NmbEvent *eos = keep (nmb_event_new_eos ());
  pending_events_add (pending.get (), 1 * S, a);
  pending_events_add (pending.get (), 2 * S, eos);
  // The EOS matches the second entry, so "a" in front of it counts as overtaken and moves to the
  // expired list. Both entries leave the pending array.
  EXPECT_FALSE (serialized_event_pushed (pending.get (), &expired, eos));
  EXPECT_EQ (pending->len, 0u);
  ASSERT_EQ (g_list_length (expired), 1u);
  EXPECT_EQ (expired->data, a);
  // Found in the expired list, which is what makes it out of order, and removed from it.
  EXPECT_TRUE (serialized_event_pushed (pending.get (), &expired, a));
  EXPECT_EQ (expired, nullptr);
  // Once reported it is forgotten.
  EXPECT_FALSE (serialized_event_pushed (pending.get (), &expired, a));
}

TEST_F (PadMonitorSerialized, AnotherObjectOfTheSameTypeMatchesAndConsumesTheRun)
{
  // Elements may forward a copy: the type is enough, and a run of that type is done together.
  NmbEvent *first = custom ("first");
  NmbEvent *second = custom ("second");
  NmbEvent *eos = keep (nmb_event_new_eos ());
  pending_events_add (pending.get (), 1 * S, first);
  pending_events_add (pending.get (), 1 * S, second);
  pending_events_add (pending.get (), 2 * S, eos);
  NmbEvent *copy = custom ("copy");
  // The copy is none of the registered objects but has the type of the first two, so both are
  // consumed and neither expires. The run stops at the EOS, whose type differs.
  EXPECT_FALSE (serialized_event_pushed (pending.get (), &expired, copy));
  ASSERT_EQ (pending->len, 1u);
  EXPECT_EQ (static_cast<NmbValidatePadMonitorPendingEvent *> (g_ptr_array_index (pending.get (), 0))->event, eos);
  EXPECT_EQ (expired, nullptr);
  // An event nobody waits for changes nothing.
  NmbEvent *gap = keep (nmb_event_new_gap (0, 1));
  // With no match in the array the EOS must stay pending and not be treated as overtaken.
  EXPECT_FALSE (serialized_event_pushed (pending.get (), &expired, gap));
  EXPECT_EQ (pending->len, 1u);
}

TEST_F (PadMonitorSerialized, LateEventsAreThoseDueStrictlyBeforeTheBuffer)
{
  NmbEvent *a = custom ("a");
  NmbEvent *b = custom ("b");
  NmbEvent *c = custom ("c");
  pending_events_add (pending.get (), 2 * S, a);
  pending_events_add (pending.get (), NMB_CLOCK_TIME_NONE, b);
  pending_events_add (pending.get (), 1 * S, c);
  // A buffer without a timestamp cannot prove any event late.
  EXPECT_TRUE (take_late_events (pending.get (), NMB_CLOCK_TIME_NONE).empty ());
  EXPECT_TRUE (take_late_events (pending.get (), 2 * S).empty ());
  // With "a" due at 2 s, a buffer at exactly 2 s leaves it pending and one a nanosecond later
  // takes it.
  auto late = take_late_events (pending.get (), 2 * S + 1);
  ASSERT_EQ (late.size (), 1u);
  EXPECT_EQ (late[0].event, "a");
  EXPECT_EQ (late[0].timestamp, 2 * S);
  // An entry without a due time stops the scan, even with a due entry behind it.
  EXPECT_EQ (pending->len, 2u);
  EXPECT_TRUE (take_late_events (pending.get (), 10 * S).empty ());
}

TEST_F (PadMonitorSerialized, EventTextIsStructureOrTypeName)
{
  // Custom downstream events share one type name, so the structure's name is what tells them
  // apart. An EOS made this way has no structure and falls back to its type name.
  EXPECT_EQ (event_text (custom ("my-event")), "my-event");
  EXPECT_EQ (event_text (keep (nmb_event_new_eos ())), nmb_event_type_get_name (NMB_EVENT_EOS));
}

} // namespace
