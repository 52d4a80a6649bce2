#include <gtest/gtest.h>

#include <nmb/app/ringqueue-private.h>

#include <deque>
#include <memory>

namespace {

/* Entries that own something, so that a slot left holding a moved-from or stale entry shows. */
using Entry = std::unique_ptr<int>;

void push (nmb::app::RingQueue<Entry> &ring, std::deque<int> &model, int value)
{
  ring.push_back (std::make_unique<int> (value));
  model.push_back (value);
}

void expect_same (nmb::app::RingQueue<Entry> &ring, const std::deque<int> &model)
{
  ASSERT_EQ (ring.size (), model.size ());
  for (std::size_t i = 0; i < model.size (); i++) {
    ASSERT_TRUE (ring.at (i)) << "entry " << i;
    EXPECT_EQ (*ring.at (i), model[i]) << "entry " << i;
  }
}

/* The ring against a deque, with the head walking round the slots while the ring grows (from a
 * wrapped state) and entries go from the middle. */
TEST (RingQueue, KeepsOrderAcrossWrapGrowthAndErase)
{
  nmb::app::RingQueue<Entry> ring;
  std::deque<int> model;
  int next = 0;
  for (int round = 0; round < 300; round++) {
    for (int i = 0; i < 1 + round % 7; i++)
      push (ring, model, next++);
    for (int i = 0; i < round % 5 && !model.empty (); i++) {
      Entry front = ring.take_front ();
      ASSERT_TRUE (front);
      EXPECT_EQ (*front, model.front ());
      model.pop_front ();
    }
    if (round % 11 == 0 && model.size () > 2) {
      ring.erase (model.size () / 2);
      model.erase (model.begin () + (long)(model.size () / 2));
    }
    expect_same (ring, model);
  }
  ring.clear ();
  EXPECT_TRUE (ring.empty ());
  push (ring, model = {}, 7);
  expect_same (ring, model);
}

/* A queue that ran very long and then dry starts again from nothing. */
TEST (RingQueue, DrainedLongQueueStartsAfresh)
{
  nmb::app::RingQueue<Entry> ring;
  std::deque<int> model;
  for (int i = 0; i < 10000; i++)
    push (ring, model, i);
  for (int i = 0; i < 10000; i++) {
    Entry front = ring.take_front ();
    ASSERT_EQ (*front, i);
  }
  EXPECT_TRUE (ring.empty ());
  model.clear ();
  for (int i = 0; i < 100; i++)
    push (ring, model, i);
  expect_same (ring, model);
}

} // namespace
