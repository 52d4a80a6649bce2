/* The bus: posting order, sync emission, watches on the main context, timed pops, flushing. */
#include <nmb/bus.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/streamcollection.h>
#include <nmb/structure.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// The structure name is the message's whole payload; tests tell two application messages apart by
// it alone. A null src is accepted.
NmbMessage *app_message (NmbObject *src, const char *name)
{
  return nmb_message_new_application (src, nmb_structure_new_empty (name));
}

// Each test gets its own bus, released in TearDown, so any thread that uses the bus has to be
// joined before the test body returns.
struct BusTest : testing::Test {
  NmbBus *bus = nullptr;
  // Taken only inside note. The tests read log and threads without it, either after joining the
  // posting thread or when the callbacks run in the test's own thread.
  std::mutex lock;
  std::vector<std::string> log;
  // Parallel to log: threads[i] is the thread that wrote log[i], because note pushes to both under
  // one lock.
  std::vector<GThread *> threads;
  void SetUp () override { bus = nmb_bus_new (); }
  void TearDown () override { nmb_object_unref (bus); }
  void note (const std::string &what)
  {
    std::lock_guard g (lock);
    log.push_back (what);
    threads.push_back (g_thread_self ());
  }
};

void on_sync_message (NmbBus *, NmbMessage *message, gpointer data)
{
  static_cast<BusTest *> (data)->note (std::string ("sync-message:") +
                                       nmb_message_type_get_name (NMB_MESSAGE_TYPE (message)));
}

// Returning PASS lets the message go on to the queue, which the later pop in the posting test
// depends on.
NmbBusSyncReply sync_handler (NmbBus *, NmbMessage *, gpointer data)
{
  static_cast<BusTest *> (data)->note ("sync-handler");
  return NMB_BUS_PASS;
}

TEST_F (BusTest, PostingRunsSyncMessageThenSyncHandlerThenQueuesInThePostingThread)
{
  // Emission is off until enabled, so this has to come before the post; the disable at the end
  // balances it.
  nmb_bus_enable_sync_message_emission (bus);
  g_signal_connect (bus, "sync-message", G_CALLBACK (on_sync_message), this);
  nmb_bus_set_sync_handler (bus, sync_handler, this, nullptr);
  GThread *poster = g_thread_new (
      "poster",
      [] (gpointer data) -> gpointer {
        auto *self = static_cast<BusTest *> (data);
        nmb_bus_post (self->bus, nmb_message_new_eos (nullptr));
        return g_thread_self ();
      },
      this);
  // The join hands back the poster's own GThread pointer, used only for comparison, and guarantees
  // that both callbacks have finished before log is read.
  GThread *poster_self = static_cast<GThread *> (g_thread_join (poster));
  // A fatal assertion, because the next two lines index threads and need both entries to exist.
  ASSERT_EQ (log, (std::vector<std::string>{"sync-message:eos", "sync-handler"}));
  EXPECT_EQ (threads[0], poster_self);
  EXPECT_EQ (threads[1], poster_self);
  NmbMessage *m = nmb_bus_pop (bus);
  ASSERT_NE (m, nullptr);
  EXPECT_EQ (NMB_MESSAGE_TYPE (m), NMB_MESSAGE_EOS);
  nmb_message_unref (m);
  nmb_bus_disable_sync_message_emission (bus);
}

TEST_F (BusTest, SyncEmissionIsCountedAndDetailedByTypeName)
{
  g_signal_connect (bus, "sync-message::eos", G_CALLBACK (on_sync_message), this);
  // Enabling is counted: two enables and one disable leave a count of 1, so the first EOS is still
  // logged. The second disable brings it to 0 and the last EOS goes unnoticed.
  nmb_bus_enable_sync_message_emission (bus);
  nmb_bus_enable_sync_message_emission (bus);
  nmb_bus_disable_sync_message_emission (bus);
  nmb_bus_post (bus, nmb_message_new_eos (nullptr));
  // Emitted with a detail other than eos, so the handler connected to sync-message::eos does not
  // run.
  nmb_bus_post (bus, app_message (nullptr, "other"));
  EXPECT_EQ (log, (std::vector<std::string>{"sync-message:eos"}));
  nmb_bus_disable_sync_message_emission (bus);
  nmb_bus_post (bus, nmb_message_new_eos (nullptr));
  EXPECT_EQ (log.size (), 1u);
}

NmbBusSyncReply drop_handler (NmbBus *, NmbMessage *, gpointer)
{
  return NMB_BUS_DROP;
}

TEST_F (BusTest, DroppingSyncHandlerKeepsMessagesOffTheQueue)
{
  nmb_bus_set_sync_handler (bus, drop_handler, nullptr, nullptr);
  // The post still reports TRUE: a drop by the handler counts as handled, unlike a post to a
  // flushing bus, which returns FALSE.
  EXPECT_TRUE (nmb_bus_post (bus, nmb_message_new_eos (nullptr)));
  EXPECT_FALSE (nmb_bus_have_pending (bus));
}

TEST_F (BusTest, TimedPopFilteredSkipsOtherTypesAndTimesOut)
{
  nmb_bus_post (bus, app_message (nullptr, "a"));
  nmb_bus_post (bus, nmb_message_new_eos (nullptr));
  nmb_bus_post (bus, app_message (nullptr, "b"));
  // A timeout of 0 looks only at what is already queued and never waits.
  NmbMessage *m = nmb_bus_timed_pop_filtered (bus, 0, NMB_MESSAGE_EOS);
  ASSERT_NE (m, nullptr);
  EXPECT_EQ (NMB_MESSAGE_TYPE (m), NMB_MESSAGE_EOS);
  nmb_message_unref (m);
  /* "a" was dropped on the way; "b" is still there. */
  m = nmb_bus_pop (bus);
  ASSERT_NE (m, nullptr);
  EXPECT_TRUE (nmb_structure_has_name (nmb_message_get_structure (m), "b"));
  nmb_message_unref (m);
  // The queue is empty by now, so even a filter that accepts any type runs into the 2 ms timeout
  // and gives null.
  EXPECT_EQ (nmb_bus_timed_pop_filtered (bus, 2 * NMB_MSECOND, NMB_MESSAGE_ANY), nullptr);
}

TEST_F (BusTest, ExtendedTypesMatchOnlyFiltersNamingThemExactly)
{
  NmbStreamCollection *collection = nmb_stream_collection_new (nullptr);
  nmb_bus_post (bus, nmb_message_new_streams_selected (nullptr, collection));
  nmb_bus_post (bus, nmb_message_new_eos (nullptr));
  /* STREAMS_SELECTED shares low bits with EOS and INFO but is no member of their filter. */
  NmbMessage *m = nmb_bus_timed_pop_filtered (bus, 0, (NmbMessageType)(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
  ASSERT_NE (m, nullptr);
  EXPECT_EQ (NMB_MESSAGE_TYPE (m), NMB_MESSAGE_EOS);
  nmb_message_unref (m);

  // The first pop emptied the queue, discarding STREAMS_SELECTED on its way to EOS. Now the filter
  // names STREAMS_SELECTED, and both the EOS that shares a bit with it and the STREAM_COLLECTION
  // have to be passed over.
  nmb_bus_post (bus, nmb_message_new_eos (nullptr));
  nmb_bus_post (bus, nmb_message_new_stream_collection (nullptr, collection));
  nmb_bus_post (bus, nmb_message_new_streams_selected (nullptr, collection));
  m = nmb_bus_timed_pop_filtered (bus, 0, NMB_MESSAGE_STREAMS_SELECTED);
  ASSERT_NE (m, nullptr);
  EXPECT_EQ (NMB_MESSAGE_TYPE (m), NMB_MESSAGE_STREAMS_SELECTED);
  nmb_message_unref (m);
  // The messages did not take over this reference, so one collection could serve all three of
  // them.
  nmb_object_unref (collection);
}

TEST_F (BusTest, TimedPopWaitsForAMessageFromAnotherThread)
{
  GThread *poster = g_thread_new (
      "poster",
      [] (gpointer data) -> gpointer {
        // The pause makes it likely that the pop is already blocked when the message arrives. If
        // the post wins the race, the message is simply found in the queue.
        g_usleep (2000);
        nmb_bus_post (static_cast<NmbBus *> (data), nmb_message_new_eos (nullptr));
        return nullptr;
      },
      bus);
  NmbMessage *m = nmb_bus_timed_pop_filtered (bus, 10 * NMB_SECOND, NMB_MESSAGE_EOS);
  // Joined before the assertion, since a failing ASSERT returns at once and TearDown would release
  // the bus while the poster might still use it.
  g_thread_join (poster);
  ASSERT_NE (m, nullptr);
  nmb_message_unref (m);
}

TEST_F (BusTest, FlushingDropsQueuedMessagesAndRefusesNewOnes)
{
  nmb_bus_post (bus, nmb_message_new_eos (nullptr));
  // Turning flushing on empties the queue at once, and posts are refused until it is turned off
  // again.
  nmb_bus_set_flushing (bus, TRUE);
  EXPECT_FALSE (nmb_bus_have_pending (bus));
  EXPECT_FALSE (nmb_bus_post (bus, nmb_message_new_eos (nullptr)));
  EXPECT_FALSE (nmb_bus_have_pending (bus));
  nmb_bus_set_flushing (bus, FALSE);
  EXPECT_TRUE (nmb_bus_post (bus, nmb_message_new_eos (nullptr)));
  EXPECT_TRUE (nmb_bus_have_pending (bus));
}

void on_message (NmbBus *, NmbMessage *message, gpointer data)
{
  auto *self = static_cast<BusTest *> (data);
  self->note (std::string ("message:") + nmb_message_type_get_name (NMB_MESSAGE_TYPE (message)));
}

TEST_F (BusTest, CountedSignalWatchEmitsMessageOnTheDefaultContext)
{
  // Signal watches are counted: two adds and one remove leave the watch in place, so the first EOS
  // is dispatched.
  nmb_bus_add_signal_watch (bus);
  nmb_bus_add_signal_watch (bus);
  g_signal_connect (bus, "message::eos", G_CALLBACK (on_message), this);
  nmb_bus_remove_signal_watch (bus);
  nmb_bus_post (bus, nmb_message_new_eos (nullptr));
  // Stops at the first logged message; the limit of 1000 non-blocking iterations keeps a missing
  // message from hanging the test.
  for (int i = 0; i < 1000 && log.empty (); i++)
    g_main_context_iteration (nullptr, FALSE);
  ASSERT_EQ (log, (std::vector<std::string>{"message:eos"}));
  EXPECT_EQ (threads[0], g_thread_self ());
  nmb_bus_remove_signal_watch (bus);
  // With the last watch removed nothing takes messages off the bus, so the log stays at one entry
  // and this EOS stays pending.
  nmb_bus_post (bus, nmb_message_new_eos (nullptr));
  for (int i = 0; i < 20; i++)
    g_main_context_iteration (nullptr, FALSE);
  EXPECT_EQ (log.size (), 1u);
  EXPECT_TRUE (nmb_bus_have_pending (bus));
}

gboolean watch_func (NmbBus *, NmbMessage *message, gpointer data)
{
  // on_message ignores its bus argument, so null will do.
  on_message (nullptr, message, data);
  return FALSE; /* one message is enough: the watch goes */
}

TEST_F (BusTest, FunctionWatchReturningFalseIsRemoved)
{
  EXPECT_NE (nmb_bus_add_watch (bus, watch_func, this), 0u);
  nmb_bus_post (bus, nmb_message_new_eos (nullptr));
  nmb_bus_post (bus, nmb_message_new_eos (nullptr));
  // Two messages are queued, but the first call returns FALSE and ends the watch, so further
  // iterations log nothing more.
  for (int i = 0; i < 50; i++)
    g_main_context_iteration (nullptr, FALSE);
  EXPECT_EQ (log.size (), 1u);
  // FALSE because the watch has already removed itself and there is none left to remove.
  EXPECT_FALSE (nmb_bus_remove_watch (bus));
}

TEST_F (BusTest, AnyObjectCanBeTheSource)
{
  // A new pad has a floating reference; sinking it makes the test an owner, which the final unref
  // balances.
  NmbPad *pad = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("p", NMB_PAD_SRC)));
  nmb_bus_post (bus, app_message (NMB_OBJECT (pad), "from-pad"));
  NmbMessage *m = nmb_bus_pop (bus);
  ASSERT_NE (m, nullptr);
  EXPECT_EQ (NMB_MESSAGE_SRC (m), NMB_OBJECT (pad));
  nmb_message_unref (m);
  nmb_object_unref (pad);
}

} // namespace
