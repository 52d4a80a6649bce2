/* Pads: slots, pushing and pulling, sticky events, flushing, probes, activation, ghost pads. */
#include <nmb/bin.h>
#include <nmb/buffer.h>
#include <nmb/bufferlist.h>
#include <nmb/caps.h>
#include <nmb/element.h>
#include <nmb/event.h>
#include <nmb/ghostpad.h>
#include <nmb/pad.h>
#include <nmb/padtemplate.h>
#include <nmb/query.h>
#include <nmb/segment.h>
#include <nmb/taglist.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Collects what reaches a pad and decides how the pad answers. The pads hold a plain pointer to it
// in their slot data, so it must stay alive as long as data can still arrive.
struct Recorder {
  std::vector<NmbBuffer *> buffers;
  std::vector<NmbEvent *> events;
  int chain_list_calls = 0;
  NmbFlowReturn chain_result = NMB_FLOW_OK;
  gboolean accept_caps = TRUE;
  // Drops the references that record_chain and record_event kept, so a test may look at the
  // recorded items until the recorder goes but must not unref them itself.
  ~Recorder ()
  {
    for (auto *b : buffers)
      nmb_buffer_unref (b);
    for (auto *e : events)
      nmb_event_unref (e);
  }
  std::vector<NmbEventType> event_types () const
  {
    std::vector<NmbEventType> t;
    for (auto *e : events)
      t.push_back (NMB_EVENT_TYPE (e));
    return t;
  }
};

// A chain slot owns the buffer it is given; this one keeps that reference in the recorder instead
// of dropping it. The buffer is recorded even when chain_result is an error.
NmbFlowReturn record_chain (NmbPad *pad, NmbObject *, NmbBuffer *buffer)
{
  auto *r = static_cast<Recorder *> (pad->chaindata);
  r->buffers.push_back (buffer);
  return r->chain_result;
}

// Keeps the event's reference and reports success without calling a default handler, so whatever
// the pad itself remembers about an event was stored outside this slot.
gboolean record_event (NmbPad *pad, NmbObject *, NmbEvent *event)
{
  auto *r = static_cast<Recorder *> (pad->eventdata);
  r->events.push_back (event);
  return TRUE;
}

gboolean accept_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  auto *r = static_cast<Recorder *> (pad->querydata);
  if (NMB_QUERY_TYPE (query) == NMB_QUERY_ACCEPT_CAPS) {
    // The verdict travels inside the query; the TRUE returned next just says that the query was
    // answered, also when the caps were refused.
    nmb_query_set_accept_caps_result (query, r->accept_caps);
    return TRUE;
  }
  return nmb_pad_query_default (pad, parent, query);
}

/* A linked, active source and sink pad; the sink records what reaches it. */
struct PadPair : testing::Test {
  NmbPad *src = nullptr;
  NmbPad *sink = nullptr;
  Recorder rec;

  // The fixture sinks both pads and so owns one reference to each. The slots get a null destroy
  // notify because the recorder is a member of the fixture, not something the pads should free.
  void SetUp () override
  {
    src = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("src", NMB_PAD_SRC)));
    sink = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("sink", NMB_PAD_SINK)));
    nmb_pad_set_chain_function_full (sink, record_chain, &rec, nullptr);
    nmb_pad_set_event_function_full (sink, record_event, &rec, nullptr);
    nmb_pad_set_query_function_full (sink, accept_query, &rec, nullptr);
    ASSERT_EQ (nmb_pad_link (src, sink), NMB_PAD_LINK_OK);
    ASSERT_TRUE (nmb_pad_set_active (src, TRUE));
    ASSERT_TRUE (nmb_pad_set_active (sink, TRUE));
  }
  // gtest runs this before the fixture's members are destroyed, so the pads are stopped and
  // released while the recorder they point to still exists.
  void TearDown () override
  {
    nmb_pad_set_active (src, FALSE);
    nmb_pad_set_active (sink, FALSE);
    nmb_object_unref (src);
    nmb_object_unref (sink);
  }
  /* A TIME segment with `base`; its seqnum goes to `seqnum` when asked for. */
  void push_stream_start_caps_segment (guint64 base = 0, guint32 *seqnum = nullptr)
  {
    // Stream-start, caps, segment is the order in which the sticky events belong in the stream;
    // the tests that count or replay events rely on exactly these three.
    ASSERT_TRUE (nmb_pad_push_event (src, nmb_event_new_stream_start ("s")));
    NmbCaps *caps = nmb_caps_from_string ("test/x, a=(int)1");
    ASSERT_TRUE (nmb_pad_push_event (src, nmb_event_new_caps (caps)));
    // The caps event holds its own reference, so the test's one is dropped here.
    nmb_caps_unref (caps);
    NmbSegment seg;
    nmb_segment_init (&seg, NMB_FORMAT_TIME);
    seg.base = base;
    NmbEvent *event = nmb_event_new_segment (&seg);
    // The seqnum has to be read before the push, which takes over the event's reference.
    if (seqnum)
      *seqnum = nmb_event_get_seqnum (event);
    ASSERT_TRUE (nmb_pad_push_event (src, event));
  }
};

TEST_F (PadPair, PushReachesThePeerChainAndStoresTheFlowReturnOnBothPads)
{
  push_stream_start_caps_segment ();
  // A value other than plain OK is used so that the checks on both pads cannot pass on a default
  // result.
  rec.chain_result = NMB_FLOW_CUSTOM_SUCCESS;
  EXPECT_EQ (nmb_pad_push (src, nmb_buffer_new ()), NMB_FLOW_CUSTOM_SUCCESS);
  ASSERT_EQ (rec.buffers.size (), 1u);
  EXPECT_EQ (nmb_pad_get_last_flow_return (sink), NMB_FLOW_CUSTOM_SUCCESS);
  EXPECT_EQ (nmb_pad_get_last_flow_return (src), NMB_FLOW_CUSTOM_SUCCESS);
}

TEST_F (PadPair, UnlinkedFlushingAndEosPadsRefuseData)
{
  push_stream_start_caps_segment ();
  /* After EOS the pad answers EOS until a flush. */
  ASSERT_TRUE (nmb_pad_push_event (src, nmb_event_new_eos ()));
  // The chain slot would answer OK, so EOS here comes from the pad's own state.
  EXPECT_EQ (nmb_pad_push (src, nmb_buffer_new ()), NMB_FLOW_EOS);
  ASSERT_TRUE (nmb_pad_push_event (src, nmb_event_new_flush_start ()));
  // Flushing takes precedence over the earlier EOS, and the flush-stop then clears both, so the
  // next push succeeds.
  EXPECT_EQ (nmb_pad_push (src, nmb_buffer_new ()), NMB_FLOW_FLUSHING);
  EXPECT_EQ (nmb_pad_get_last_flow_return (src), NMB_FLOW_FLUSHING);
  ASSERT_TRUE (nmb_pad_push_event (src, nmb_event_new_flush_stop (TRUE)));
  EXPECT_EQ (nmb_pad_push (src, nmb_buffer_new ()), NMB_FLOW_OK);
  ASSERT_TRUE (nmb_pad_unlink (src, sink));
  // With no peer the buffer has nowhere to go and the source pad answers by itself.
  EXPECT_EQ (nmb_pad_push (src, nmb_buffer_new ()), NMB_FLOW_NOT_LINKED);
  ASSERT_EQ (nmb_pad_link (src, sink), NMB_PAD_LINK_OK);
}

TEST_F (PadPair, StickyEventsArriveInFixedOrderAsTheSameObjectsBeforeData)
{
  NmbSegment seg;
  nmb_segment_init (&seg, NMB_FORMAT_TIME);
  NmbEvent *segment = nmb_event_new_segment (&seg);
  NmbEvent *stream_start = nmb_event_new_stream_start ("s");
  /* Unlinked: the events are kept and go out before the next buffer, in stream order. */
  ASSERT_TRUE (nmb_pad_unlink (src, sink));
  // The segment is pushed ahead of the stream-start on purpose, to show that delivery follows
  // stream order and not push order. The extra references keep both pointers valid for the
  // identity checks below.
  nmb_pad_push_event (src, nmb_event_ref (segment));
  nmb_pad_push_event (src, nmb_event_ref (stream_start));
  EXPECT_TRUE (rec.events.empty ());
  ASSERT_EQ (nmb_pad_link (src, sink), NMB_PAD_LINK_OK);
  // Linking again does not have to send anything; the buffer push is what must bring the waiting
  // events along, ahead of the buffer.
  EXPECT_EQ (nmb_pad_push (src, nmb_buffer_new ()), NMB_FLOW_OK);
  ASSERT_EQ (rec.events.size (), 2u);
  EXPECT_EQ (rec.events[0], stream_start);
  EXPECT_EQ (rec.events[1], segment);
  EXPECT_EQ (rec.buffers.size (), 1u);
  nmb_event_unref (segment);
  nmb_event_unref (stream_start);
}

TEST_F (PadPair, StickyEventsAreSentAgainAfterRelinkAndAfterFlush)
{
  push_stream_start_caps_segment ();
  nmb_pad_push (src, nmb_buffer_new ());
  ASSERT_EQ (rec.event_types (),
             (std::vector<NmbEventType>{NMB_EVENT_STREAM_START, NMB_EVENT_CAPS, NMB_EVENT_SEGMENT}));
  nmb_pad_unlink (src, sink);
  nmb_pad_link (src, sink);
  nmb_pad_push (src, nmb_buffer_new ());
  // The new link makes the source pad send its three sticky events once more, so 3 from the first
  // round and 3 from the second make 6.
  EXPECT_EQ (rec.events.size (), 6u);
  /* A flush drops the segment: what comes back is stream-start and caps. */
  nmb_pad_push_event (src, nmb_event_new_flush_start ());
  nmb_pad_push_event (src, nmb_event_new_flush_stop (TRUE));
  // Taken after the flush pair, so whatever those two events added to the record is left out and
  // replay holds just what the next push brought.
  size_t before = rec.events.size ();
  nmb_pad_push (src, nmb_buffer_new ());
  auto types = rec.event_types ();
  std::vector<NmbEventType> replay (types.begin () + before, types.end ());
  EXPECT_EQ (replay, (std::vector<NmbEventType>{NMB_EVENT_STREAM_START, NMB_EVENT_CAPS}));
}

TEST_F (PadPair, RefusedCapsGiveNotNegotiated)
{
  rec.accept_caps = FALSE;
  nmb_pad_push_event (src, nmb_event_new_stream_start ("s"));
  NmbCaps *caps = nmb_caps_from_string ("test/x, a=(int)1");
  // The sink's query slot answers the accept-caps question with no, so the event fails before it
  // is recorded as accepted.
  EXPECT_FALSE (nmb_pad_push_event (src, nmb_event_new_caps (caps)));
  nmb_caps_unref (caps);
  // The refused caps stay pending on the source pad, and a buffer may not overtake them; the push
  // fails and the chain slot is not reached.
  EXPECT_EQ (nmb_pad_push (src, nmb_buffer_new ()), NMB_FLOW_NOT_NEGOTIATED);
  EXPECT_TRUE (rec.buffers.empty ());
  /* Caps that are not fixed never travel. */
  rec.accept_caps = TRUE;
  NmbCaps *range = nmb_caps_from_string ("test/x, a=(int)[1, 5]");
  // The sink would accept anything now, so this refusal can come only from the caps: a range of 1
  // to 5 is not a single fixed format.
  EXPECT_FALSE (nmb_pad_push_event (src, nmb_event_new_caps (range)));
  nmb_caps_unref (range);
}

TEST_F (PadPair, CurrentCapsComeFromTheStickyCapsEvent)
{
  push_stream_start_caps_segment ();
  // The sink's event slot stores nothing on the pad, so these caps were kept by the pad's own
  // handling of the sticky event. The result is a new reference.
  NmbCaps *cur = nmb_pad_get_current_caps (sink);
  ASSERT_NE (cur, nullptr);
  gchar *text = nmb_caps_to_string (cur);
  EXPECT_STREQ (text, "test/x, a=(int)1");
  g_free (text);
  nmb_caps_unref (cur);
  gchar *id = nmb_pad_get_stream_id (src);
  EXPECT_STREQ (id, "s");
  g_free (id);
}

struct ProbeLog {
  std::vector<guint> types;
  NmbPadProbeReturn answer = NMB_PAD_PROBE_OK;
};

// Records the type bits of the item, not the mask the probe was added with, so a test can see
// which direction and push or pull bits were set.
NmbPadProbeReturn log_probe (NmbPad *, NmbPadProbeInfo *info, gpointer data)
{
  auto *log = static_cast<ProbeLog *> (data);
  log->types.push_back (info->type);
  return log->answer;
}

TEST_F (PadPair, FlushEventsOnlyReachProbesAskingForThem)
{
  ProbeLog plain, flush;
  // Both probes watch downstream events and differ just in the flush bit. The later buffer matches
  // neither mask.
  nmb_pad_add_probe (src, NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, log_probe, &plain, nullptr);
  nmb_pad_add_probe (
      src, static_cast<NmbPadProbeType> (NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | NMB_PAD_PROBE_TYPE_EVENT_FLUSH),
      log_probe, &flush, nullptr);
  nmb_pad_push_event (src, nmb_event_new_flush_start ());
  nmb_pad_push_event (src, nmb_event_new_flush_stop (TRUE));
  nmb_pad_push_event (src, nmb_event_new_stream_start ("s"));
  nmb_pad_push (src, nmb_buffer_new ());
  // The plain probe sees the stream-start alone; the other sees flush-start, flush-stop and
  // stream-start, so 3.
  EXPECT_EQ (plain.types.size (), 1u);
  ASSERT_EQ (flush.types.size (), 3u);
  EXPECT_TRUE (flush.types[0] & NMB_PAD_PROBE_TYPE_EVENT_FLUSH);
  EXPECT_TRUE (flush.types[0] & NMB_PAD_PROBE_TYPE_PUSH);
}

TEST_F (PadPair, ProbeReturnsDropRemoveAndOk)
{
  push_stream_start_caps_segment ();
  ProbeLog drop, remove;
  drop.answer = NMB_PAD_PROBE_DROP;
  remove.answer = NMB_PAD_PROBE_REMOVE;
  // Probes run in the order they were added, and the counts below depend on the dropping one being
  // first.
  gulong drop_id = nmb_pad_add_probe (src, NMB_PAD_PROBE_TYPE_BUFFER, log_probe, &drop, nullptr);
  nmb_pad_add_probe (src, NMB_PAD_PROBE_TYPE_BUFFER, log_probe, &remove, nullptr);
  // A dropped buffer is still a success for the pusher, so that upstream carries on; the sink just
  // gets nothing.
  EXPECT_EQ (nmb_pad_push (src, nmb_buffer_new ()), NMB_FLOW_OK);
  EXPECT_TRUE (rec.buffers.empty ());
  nmb_pad_remove_probe (src, drop_id);
  nmb_pad_push (src, nmb_buffer_new ());
  nmb_pad_push (src, nmb_buffer_new ());
  // With the dropping probe gone both buffers arrive. The removing probe sees the first of them,
  // lets it pass and takes itself out, so its count stays at 1.
  EXPECT_EQ (rec.buffers.size (), 2u);
  EXPECT_EQ (drop.types.size (), 1u);
  /* The dropping probe came first, so the removing one never saw the first buffer. */
  EXPECT_EQ (remove.types.size (), 1u);
  EXPECT_TRUE (remove.types[0] & NMB_PAD_PROBE_TYPE_BUFFER);
}

// Takes over the list and counts the call; the buffers inside are not recorded, which lets the
// test tell this slot from the plain chain slot.
NmbFlowReturn count_list (NmbPad *pad, NmbObject *, NmbBufferList *list)
{
  static_cast<Recorder *> (pad->chainlistdata)->chain_list_calls++;
  nmb_buffer_list_unref (list);
  return NMB_FLOW_OK;
}

TEST_F (PadPair, BufferListsSplitWhenThePeerHasNoListSlot)
{
  push_stream_start_caps_segment ();
  NmbBufferList *list = nmb_buffer_list_new ();
  for (int i = 0; i < 3; i++)
    nmb_buffer_list_add (list, nmb_buffer_new ());
  // Without a list slot the list is taken apart and its 3 buffers go through the chain slot one at
  // a time.
  EXPECT_EQ (nmb_pad_push_list (src, list), NMB_FLOW_OK);
  EXPECT_EQ (rec.buffers.size (), 3u);
  nmb_pad_set_chain_list_function_full (sink, count_list, &rec, nullptr);
  list = nmb_buffer_list_new ();
  nmb_buffer_list_add (list, nmb_buffer_new ());
  nmb_pad_push_list (src, list);
  EXPECT_EQ (rec.chain_list_calls, 1);
  // Still 3: once the list slot is set, the second list goes there whole and its buffer skips the
  // chain slot.
  EXPECT_EQ (rec.buffers.size (), 3u);
}

// Used as slot data together with count_notify, so the number of times the pad released that data
// can be read directly.
struct NotifyCount {
  int fired = 0;
};

void count_notify (gpointer data)
{
  static_cast<NotifyCount *> (data)->fired++;
}

NmbFlowReturn wrapper_chain (NmbPad *, NmbObject *, NmbBuffer *buffer)
{
  nmb_buffer_unref (buffer);
  return NMB_FLOW_OK;
}

TEST (PadSlots, ReplacingKeepsMovedDataAliveAndReleasesReplacedData)
{
  NmbPad *pad = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("sink", NMB_PAD_SINK)));
  NotifyCount first, second;
  // The slots in this test are installed but not run, as no buffer is pushed; that is why the data
  // can be a NotifyCount although record_chain reads its data as a Recorder.
  nmb_pad_set_chain_function_full (pad, record_chain, &first, count_notify);
  /* A wrapper taking over the same data and notify: nothing is released. */
  NmbPadChainFunction saved = pad->chainfunc;
  // Data and notify are both handed back unchanged. Releasing the old data here would leave the
  // new slot with a dangling pointer, so the pad has to notice that they are the same.
  nmb_pad_set_chain_function_full (pad, wrapper_chain, pad->chaindata, pad->chainnotify);
  EXPECT_EQ (first.fired, 0);
  EXPECT_EQ (saved, record_chain);
  EXPECT_EQ (pad->chainfunc, wrapper_chain);
  /* New data: the old one goes. */
  nmb_pad_set_chain_function_full (pad, wrapper_chain, &second, count_notify);
  EXPECT_EQ (first.fired, 1);
  // Dropping the last reference releases the data still installed, which fires the second notify.
  nmb_object_unref (pad);
  EXPECT_EQ (second.fired, 1);
}

// Returns a flow error instead of a gboolean, which is the difference between the full event slot
// and the plain one.
NmbFlowReturn full_event (NmbPad *, NmbObject *, NmbEvent *event)
{
  nmb_event_unref (event);
  return NMB_FLOW_CUSTOM_ERROR;
}

TEST (PadSlots, TheFullEventSlotIsUsedAndGivesItsFlowReturn)
{
  NmbPad *src = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("src", NMB_PAD_SRC)));
  NmbPad *sink = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("sink", NMB_PAD_SINK)));
  Recorder rec;
  nmb_pad_set_event_function_full (sink, record_event, &rec, nullptr);
  // Setting the full slot replaces the plain one, so the recorder stays empty and eventfunc reads
  // as null.
  nmb_pad_set_event_full_function (sink, full_event);
  EXPECT_EQ (sink->eventfunc, nullptr);
  nmb_pad_link (src, sink);
  nmb_pad_set_active (src, TRUE);
  nmb_pad_set_active (sink, TRUE);
  // The caller gets a gboolean, so the slot's CUSTOM_ERROR shows up here as FALSE.
  EXPECT_FALSE (nmb_pad_push_event (src, nmb_event_new_stream_start ("s")));
  EXPECT_TRUE (rec.events.empty ());
  nmb_pad_set_active (src, FALSE);
  nmb_pad_set_active (sink, FALSE);
  nmb_object_unref (src);
  nmb_object_unref (sink);
}

struct PullSource {
  std::vector<std::pair<NmbPadMode, gboolean>> activations;
};

// Agrees to each mode change and logs it in order, so a test can check both how often the pad was
// asked and for what.
gboolean record_activate_mode (NmbPad *pad, NmbObject *, NmbPadMode mode, gboolean active)
{
  static_cast<PullSource *> (pad->activatemodedata)->activations.emplace_back (mode, active);
  return TRUE;
}

// Makes a fresh buffer that the caller owns, labelled with the requested range: offset 100 and
// length 50 give 100 as start and 150 as end.
NmbFlowReturn range (NmbPad *, NmbObject *, guint64 offset, guint length, NmbBuffer **buffer)
{
  *buffer = nmb_buffer_new ();
  NMB_BUFFER_OFFSET (*buffer) = offset;
  NMB_BUFFER_OFFSET_END (*buffer) = offset + length;
  return NMB_FLOW_OK;
}

TEST (PadPull, SinkPullActivationActivatesThePeerAndPulledBuffersCarryThePullBit)
{
  NmbPad *src = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("src", NMB_PAD_SRC)));
  NmbPad *sink = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("sink", NMB_PAD_SINK)));
  PullSource ps;
  nmb_pad_set_activatemode_function_full (src, record_activate_mode, &ps, nullptr);
  nmb_pad_set_getrange_function (src, range);
  nmb_pad_link (src, sink);
  // The test activates just the sink; the source pad must be switched to pull mode through its
  // peer, and the log proves that its slot was asked once.
  ASSERT_TRUE (nmb_pad_activate_mode (sink, NMB_PAD_MODE_PULL, TRUE));
  ASSERT_EQ (ps.activations.size (), 1u);
  EXPECT_EQ (ps.activations[0].first, NMB_PAD_MODE_PULL);
  EXPECT_TRUE (ps.activations[0].second);
  EXPECT_EQ (nmb_pad_get_mode (src), NMB_PAD_MODE_PULL);
  ProbeLog log;
  nmb_pad_add_probe (src, NMB_PAD_PROBE_TYPE_BUFFER, log_probe, &log, nullptr);
  NmbBuffer *buf = nullptr;
  // The pull starts at the sink but the data passes the source pad, so the probe there sees the
  // buffer, marked with the PULL bit instead of PUSH.
  ASSERT_EQ (nmb_pad_pull_range (sink, 100, 50, &buf), NMB_FLOW_OK);
  EXPECT_EQ (NMB_BUFFER_OFFSET (buf), 100u);
  nmb_buffer_unref (buf);
  ASSERT_EQ (log.types.size (), 1u);
  EXPECT_TRUE (log.types[0] & NMB_PAD_PROBE_TYPE_PULL);
  /* Pushing on a pulled pad is an error. */
  EXPECT_EQ (nmb_pad_push (src, nmb_buffer_new ()), NMB_FLOW_ERROR);
  ASSERT_TRUE (nmb_pad_activate_mode (sink, NMB_PAD_MODE_PULL, FALSE));
  ASSERT_EQ (ps.activations.size (), 2u);
  EXPECT_FALSE (ps.activations[1].second);
  // Deactivating the sink took the source along, as the second log entry shows, and an inactive
  // pad answers FLUSHING before the range slot is asked.
  EXPECT_EQ (nmb_pad_pull_range (sink, 0, 1, &buf), NMB_FLOW_FLUSHING);
  nmb_object_unref (src);
  nmb_object_unref (sink);
}

TEST (PadLink, LinkErrorsAreReported)
{
  NmbPad *a = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("a", NMB_PAD_SRC)));
  NmbPad *b = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("b", NMB_PAD_SRC)));
  NmbPad *c = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("c", NMB_PAD_SINK)));
  // Both pads are sources, so the direction check fails and a stays free for the link that
  // follows.
  EXPECT_EQ (nmb_pad_link (a, b), NMB_PAD_LINK_WRONG_DIRECTION);
  EXPECT_EQ (nmb_pad_link (a, c), NMB_PAD_LINK_OK);
  // b is free but c already has a as its peer; the failed attempt must leave that link alone,
  // which the peer check confirms.
  EXPECT_EQ (nmb_pad_link (b, c), NMB_PAD_LINK_WAS_LINKED);
  EXPECT_STREQ (nmb_pad_link_get_name (NMB_PAD_LINK_WAS_LINKED), "was linked");
  NmbPad *peer = nmb_pad_get_peer (c);
  EXPECT_EQ (peer, a);
  nmb_object_unref (peer);
  NmbCaps *v = nmb_caps_from_string ("video/x-raw");
  NmbCaps *au = nmb_caps_from_string ("audio/x-raw");
  NmbPadTemplate *tv = nmb_pad_template_new ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, v);
  NmbPadTemplate *ta = nmb_pad_template_new ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, au);
  NmbPad *pv = NMB_PAD (nmb_object_ref_sink (nmb_pad_new_from_template (tv, "src")));
  NmbPad *pa = NMB_PAD (nmb_object_ref_sink (nmb_pad_new_from_template (ta, "sink")));
  // Directions fit and both pads are free, so the result comes from the template caps, where video
  // and audio have nothing in common.
  EXPECT_EQ (nmb_pad_link (pv, pa), NMB_PAD_LINK_NOFORMAT);
  nmb_caps_unref (v);
  nmb_caps_unref (au);
  for (auto *p : {a, b, c, pv, pa})
    nmb_object_unref (p);
}

/* A mark is answered once by check and stays visible to needs until then; marking twice before
 * the check is still one answer. */
TEST (PadReconfigure, AMarkIsTakenByExactlyOneCheck)
{
  NmbPad *pad = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("src", NMB_PAD_SRC)));
  EXPECT_FALSE (nmb_pad_needs_reconfigure (pad));
  EXPECT_FALSE (nmb_pad_check_reconfigure (pad));
  // The second round marks twice. A pad that counted its marks would still answer TRUE to the
  // second check; a plain flag gives the expected FALSE.
  for (int marks : {1, 2}) {
    SCOPED_TRACE (marks);
    for (int i = 0; i < marks; i++)
      nmb_pad_mark_reconfigure (pad);
    EXPECT_TRUE (nmb_pad_needs_reconfigure (pad));
    EXPECT_TRUE (nmb_pad_check_reconfigure (pad));
    EXPECT_FALSE (nmb_pad_needs_reconfigure (pad));
    EXPECT_FALSE (nmb_pad_check_reconfigure (pad));
  }
  nmb_object_unref (pad);
}

// As the table expects, an always pad has a fixed name, while request and sometimes pads may use
// one %u or %s, and only at the end. A rejected name gives a null template.
TEST (PadTemplate, NameTemplatesFollowThePresence)
{
  NmbCaps *any = nmb_caps_new_any ();
  struct Case {
    const char *name;
    NmbPadPresence presence;
    bool valid;
  } cases[] = {
      {"src", NMB_PAD_ALWAYS, true},       {"src_%u", NMB_PAD_ALWAYS, false},    {"sink_%u", NMB_PAD_REQUEST, true},
      {"src_%s", NMB_PAD_SOMETIMES, true}, {"src_%s_x", NMB_PAD_REQUEST, false}, {"a_%u_%u", NMB_PAD_REQUEST, false},
      {"a_%x", NMB_PAD_REQUEST, false},
  };
  for (const auto &c : cases) {
    NmbPadTemplate *t = nmb_pad_template_new (c.name, NMB_PAD_SRC, c.presence, any);
    EXPECT_EQ (t != nullptr, c.valid) << c.name;
    if (t) {
      // A new template is floating, so it is sunk first and then released.
      nmb_object_ref_sink (t);
      nmb_object_unref (t);
    }
  }
  nmb_caps_unref (any);
}

// The test owns references to bin and outsrc only. The inner element, its pad and the ghost pad
// are handed to their containers, so those three pointers are borrowed and must not be unreffed.
struct GhostFixture : testing::Test {
  NmbBin *bin = nullptr;
  NmbElement *inner = nullptr;
  NmbPad *innersink = nullptr;
  NmbPad *ghost = nullptr;
  NmbPad *outsrc = nullptr;
  Recorder rec;
};

TEST_F (GhostFixture, GhostSinkPadForwardsDataEventsAndQueriesToItsTarget)
{
  bin = NMB_BIN (nmb_object_ref_sink (nmb_bin_new ("b")));
  innersink = nmb_pad_new ("sink", NMB_PAD_SINK);
  nmb_pad_set_chain_function_full (innersink, record_chain, &rec, nullptr);
  nmb_pad_set_event_function_full (innersink, record_event, &rec, nullptr);
  nmb_pad_set_query_function_full (innersink, accept_query, &rec, nullptr);
  inner = nmb_bin_new ("inner"); /* any element will do as the pad's owner */
  nmb_element_add_pad (inner, innersink);
  nmb_bin_add (bin, inner);
  ghost = nmb_ghost_pad_new ("sink", innersink);
  ASSERT_NE (ghost, nullptr);
  nmb_element_add_pad (NMB_ELEMENT (bin), ghost);
  NmbPad *target = nmb_ghost_pad_get_target (NMB_GHOST_PAD (ghost));
  EXPECT_EQ (target, innersink);
  nmb_object_unref (target);
  NmbProxyPad *internal = nmb_proxy_pad_get_internal (NMB_PROXY_PAD (ghost));
  ASSERT_NE (internal, nullptr);
  // The pad behind a ghost sink faces the other way: data that enters the ghost leaves through
  // this internal source pad to reach the target, which is itself a sink.
  EXPECT_EQ (NMB_PAD_DIRECTION (internal), NMB_PAD_SRC);
  nmb_object_unref (internal);

  outsrc = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("src", NMB_PAD_SRC)));
  ASSERT_EQ (nmb_pad_link (outsrc, ghost), NMB_PAD_LINK_OK);
  nmb_pad_set_active (outsrc, TRUE);
  ASSERT_TRUE (nmb_pad_set_active (ghost, TRUE));
  ASSERT_TRUE (nmb_pad_set_active (innersink, TRUE));
  NmbEvent *ss = nmb_event_new_stream_start ("g");
  nmb_pad_push_event (outsrc, nmb_event_ref (ss));
  EXPECT_EQ (nmb_pad_push (outsrc, nmb_buffer_new ()), NMB_FLOW_OK);
  EXPECT_EQ (rec.buffers.size (), 1u);
  ASSERT_EQ (rec.events.size (), 1u);
  // Comparing pointers shows that the ghost pad passes the event on as it is, without making a
  // copy; the extra reference taken at the push keeps ss valid for this.
  EXPECT_EQ (rec.events[0], ss);
  rec.accept_caps = FALSE;
  NmbCaps *caps = nmb_caps_from_string ("x/y");
  // The answer comes from the query slot of the inner pad, so the question has crossed the ghost
  // pad and the verdict has come back.
  EXPECT_FALSE (nmb_pad_peer_query_accept_caps (outsrc, caps));
  nmb_caps_unref (caps);
  nmb_event_unref (ss);

  nmb_pad_set_active (outsrc, FALSE);
  nmb_element_remove_pad (NMB_ELEMENT (bin), ghost);
  nmb_object_unref (outsrc);
  nmb_object_unref (bin);
}

TEST (PadIterator, ChangesDuringIterationGiveResync)
{
  NmbElement *el = nmb_bin_new ("e");
  nmb_object_ref_sink (el);
  nmb_element_add_pad (el, nmb_pad_new ("a", NMB_PAD_SRC));
  NmbIterator *it = nmb_element_iterate_pads (el);
  GValue v = G_VALUE_INIT;
  ASSERT_EQ (nmb_iterator_next (it, &v), NMB_ITERATOR_OK);
  // A GValue has to be unset before it can be filled again, so each successful step is followed by
  // this.
  g_value_unset (&v);
  nmb_element_add_pad (el, nmb_pad_new ("b", NMB_PAD_SINK));
  // The pad list changed after the iterator was made, so it refuses to go on with its old view
  // instead of skipping or repeating pads.
  EXPECT_EQ (nmb_iterator_next (it, &v), NMB_ITERATOR_RESYNC);
  nmb_iterator_resync (it);
  int n = 0;
  while (nmb_iterator_next (it, &v) == NMB_ITERATOR_OK) {
    n++;
    g_value_unset (&v);
  }
  // A resync starts from the beginning, so pad a is seen a second time and the count is 2, not 1.
  EXPECT_EQ (n, 2);
  nmb_iterator_free (it);
  nmb_object_unref (el);
}

/* IDLE probes */

struct IdleLog {
  // The counter is atomic because the probe may run in another thread. The thread id is a plain
  // field, so it is read after a join or after a call made in the reading thread.
  std::atomic<int> calls{0};
  std::thread::id thread;
  NmbPadProbeReturn answer = NMB_PAD_PROBE_REMOVE;
};

NmbPadProbeReturn log_idle (NmbPad *, NmbPadProbeInfo *info, gpointer data)
{
  auto *log = static_cast<IdleLog *> (data);
  // Compared for equality, not as a mask: an idle call carries no push, pull or data bits.
  EXPECT_EQ (info->type, NMB_PAD_PROBE_TYPE_IDLE);
  log->thread = std::this_thread::get_id ();
  log->calls++;
  return log->answer;
}

/* A chain slot that keeps the pushing thread inside until the test lets it go. */
struct HeldChain {
  // The two flags form a handshake guarded by the lock: the streaming thread sets entered, the
  // test sets released. Neither is reset, so once released, later passes go straight through.
  std::mutex lock;
  std::condition_variable cond;
  bool entered = false;
  bool released = false;

  bool wait_entered ()
  {
    std::unique_lock guard (lock);
    // The time limit turns a push that does not arrive into a failed assertion instead of a test
    // that hangs.
    return cond.wait_for (guard, std::chrono::seconds (10), [&] { return entered; });
  }
  void release ()
  {
    std::lock_guard guard (lock);
    released = true;
    cond.notify_all ();
  }
};

NmbFlowReturn held_chain (NmbPad *pad, NmbObject *, NmbBuffer *buffer)
{
  auto *held = static_cast<HeldChain *> (pad->chaindata);
  nmb_buffer_unref (buffer);
  std::unique_lock guard (held->lock);
  held->entered = true;
  held->cond.notify_all ();
  // Waiting gives up the lock, which is what lets the test thread see entered and set released.
  // After 10 seconds the slot returns anyway, so the pushing thread can still be joined.
  held->cond.wait_for (guard, std::chrono::seconds (10), [&] { return held->released; });
  return NMB_FLOW_OK;
}

TEST_F (PadPair, IdleProbeOnAnIdlePadRunsAtOnceInTheCallingThread)
{
  IdleLog removing, staying;
  staying.answer = NMB_PAD_PROBE_OK;
  // The probe runs inside the add call and asks to be removed, so nothing is left to identify and
  // the id is 0; the one that stays gets a real id.
  EXPECT_EQ (nmb_pad_add_probe (src, NMB_PAD_PROBE_TYPE_IDLE, log_idle, &removing, nullptr), 0u);
  gulong id = nmb_pad_add_probe (src, NMB_PAD_PROBE_TYPE_IDLE, log_idle, &staying, nullptr);
  EXPECT_NE (id, 0u);
  EXPECT_EQ (removing.calls, 1);
  EXPECT_EQ (removing.thread, std::this_thread::get_id ());
  EXPECT_EQ (staying.calls, 1);
  /* Called once when it was added, not for every push after. */
  push_stream_start_caps_segment ();
  EXPECT_EQ (nmb_pad_push (src, nmb_buffer_new ()), NMB_FLOW_OK);
  EXPECT_EQ (staying.calls, 1);
  nmb_pad_remove_probe (src, id);
}

/* The probe goes on the source or on the sink pad while a push from another thread is inside
 * the sink's chain slot: both pads are busy until the push returns. */
class IdleWhileBusy : public PadPair, public testing::WithParamInterface<NmbPadDirection> {};

TEST_P (IdleWhileBusy, ProbeWaitsForThePushAndRunsInThePushingThread)
{
  push_stream_start_caps_segment ();
  HeldChain held;
  nmb_pad_set_chain_function_full (sink, held_chain, &held, nullptr);
  NmbPad *probed = GetParam () == NMB_PAD_SRC ? src : sink;

  std::thread::id pusher_id;
  // Starts as an error so that a push that did not run cannot pass for OK. This and pusher_id are
  // written by the other thread and read after the join.
  NmbFlowReturn pushed = NMB_FLOW_ERROR;
  std::thread pusher ([&] {
    pusher_id = std::this_thread::get_id ();
    pushed = nmb_pad_push (src, nmb_buffer_new ());
  });
  ASSERT_TRUE (held.wait_entered ());

  IdleLog log;
  gulong id = nmb_pad_add_probe (probed, NMB_PAD_PROBE_TYPE_IDLE, log_idle, &log, nullptr);
  // Unlike on an idle pad, a removing probe gets a real id here, because it has not run yet and is
  // still waiting on the pad.
  EXPECT_NE (id, 0u);
  EXPECT_EQ (log.calls, 0) << "ran while a push was still inside the pad";

  held.release ();
  pusher.join ();
  EXPECT_EQ (pushed, NMB_FLOW_OK);
  EXPECT_EQ (log.calls, 1);
  // The pad becomes idle when the push unwinds, so the probe runs in the thread that made the pad
  // idle, not in the one that added it.
  EXPECT_EQ (log.thread, pusher_id);

  /* It asked to be removed: later pushes leave it alone. */
  EXPECT_EQ (nmb_pad_push (src, nmb_buffer_new ()), NMB_FLOW_OK);
  EXPECT_EQ (log.calls, 1);
}

INSTANTIATE_TEST_SUITE_P (OnEitherPad, IdleWhileBusy, testing::Values (NMB_PAD_SRC, NMB_PAD_SINK),
                          [] (const testing::TestParamInfo<NmbPadDirection> &info) {
                            // gtest allows only letters, digits and underscores in these names, so
                            // the direction is turned into a word that shows which pad failed.
                            return std::string (info.param == NMB_PAD_SRC ? "SourcePad" : "SinkPad");
                          });

/* A serialized event sent while a buffer is inside the sink's chain slot: its probes, like its
 * slot, run once the buffer is done (under the stream lock), so whoever watches the pad never
 * sees an event ahead of the data before it. */
TEST_F (PadPair, SerializedEventProbesWaitForTheDataBeforeThem)
{
  push_stream_start_caps_segment ();
  HeldChain held;
  nmb_pad_set_chain_function_full (sink, held_chain, &held, nullptr);
  std::thread pusher ([&] { nmb_pad_push (src, nmb_buffer_new ()); });
  ASSERT_TRUE (held.wait_entered ());

  struct Seen {
    HeldChain *held;
    bool probed = false;
    bool buffer_done = false; /* whether the buffer had left the chain slot when the probe ran */
  } seen{&held};
  // The lambda captures nothing so that it converts to a plain function pointer; its state comes
  // in through data. It takes the handshake lock because the test reads the same fields while
  // threads are running.
  nmb_pad_add_probe (
      sink, NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [] (NmbPad *, NmbPadProbeInfo *info, gpointer data) {
        auto *s = static_cast<Seen *> (data);
        if (NMB_EVENT_TYPE (NMB_PAD_PROBE_INFO_EVENT (info)) != NMB_EVENT_SEGMENT)
          return NMB_PAD_PROBE_OK;
        std::lock_guard guard (s->held->lock);
        s->probed = true;
        s->buffer_done = s->held->released;
        // Wakes the test, which waits on this condition for probed. A chain slot still waiting
        // wakes too, finds released unset and goes back to sleep.
        s->held->cond.notify_all ();
        return NMB_PAD_PROBE_OK;
      },
      &seen, nullptr);
  NmbSegment seg;
  nmb_segment_init (&seg, NMB_FORMAT_TIME);
  // Sending gets its own thread because the call is expected to block until the buffer has left
  // the chain slot, and the test must stay free to release it.
  std::thread sender ([&] { nmb_pad_send_event (sink, nmb_event_new_segment (&seg)); });
  {
    std::unique_lock guard (held.lock);
    // A timeout is the good outcome here: an event that overtook the buffer would set probed and
    // end the wait early.
    held.cond.wait_for (guard, std::chrono::milliseconds (200), [&] { return seen.probed; });
    EXPECT_FALSE (seen.probed) << "the probe saw the segment while the buffer before it was still in the chain slot";
  }
  held.release ();
  pusher.join ();
  sender.join ();
  EXPECT_TRUE (seen.probed);
  EXPECT_TRUE (seen.buffer_done);
}

TEST_F (PadPair, IdleProbeRemovedBeforeThePadGoesIdleNeverRuns)
{
  push_stream_start_caps_segment ();
  HeldChain held;
  nmb_pad_set_chain_function_full (sink, held_chain, &held, nullptr);
  std::thread pusher ([&] { nmb_pad_push (src, nmb_buffer_new ()); });
  ASSERT_TRUE (held.wait_entered ());
  IdleLog log;
  gulong id = nmb_pad_add_probe (src, NMB_PAD_PROBE_TYPE_IDLE, log_idle, &log, nullptr);
  // The pad is still busy, so the probe is waiting and has not run; removing it must cancel that
  // wait, and the push that ends later finds nothing to call.
  nmb_pad_remove_probe (src, id);
  held.release ();
  pusher.join ();
  EXPECT_EQ (log.calls, 0);
}

/* A probe whose destroy notify is counted. */
struct CountedProbe {
  // Calls and destroy notifies are counted apart, so a test can tell a probe that was skipped from
  // one that was released.
  std::atomic<int> calls{0};
  std::atomic<int> destroyed{0};
  NmbPadProbeReturn answer = NMB_PAD_PROBE_OK;
};

NmbPadProbeReturn counted_probe (NmbPad *, NmbPadProbeInfo *, gpointer data)
{
  auto *probe = static_cast<CountedProbe *> (data);
  probe->calls++;
  return probe->answer;
}

void counted_probe_destroyed (gpointer data)
{
  static_cast<CountedProbe *> (data)->destroyed++;
}

/* A buffer probe that holds the first buffer until released. */
NmbPadProbeReturn held_probe (NmbPad *, NmbPadProbeInfo *, gpointer data)
{
  // Uses the same handshake as held_chain, but stops the buffer inside the probe list instead of
  // in the sink's slot.
  auto *held = static_cast<HeldChain *> (data);
  std::unique_lock guard (held->lock);
  held->entered = true;
  held->cond.notify_all ();
  held->cond.wait_for (guard, std::chrono::seconds (10), [&] { return held->released; });
  return NMB_PAD_PROBE_OK;
}

/* A buffer walks the probed pad's probes while another thread removes the probe after the one
 * that holds it: the walk goes on through the list it started with, skips the removed probe, and
 * only once the buffer has left is the probe's destroy notify run. */
class ProbeRemovedDuringAWalk : public PadPair, public testing::WithParamInterface<NmbPadDirection> {};

TEST_P (ProbeRemovedDuringAWalk, IsSkippedAndFreedOnceTheBufferHasLeft)
{
  push_stream_start_caps_segment ();
  NmbPad *probed = GetParam () == NMB_PAD_SRC ? src : sink;
  HeldChain held;
  // Added first, so the buffer stops in this probe while the counted one is still ahead of it in
  // the list.
  gulong held_id = nmb_pad_add_probe (probed, NMB_PAD_PROBE_TYPE_BUFFER, held_probe, &held, nullptr);
  CountedProbe later;
  gulong later_id =
      nmb_pad_add_probe (probed, NMB_PAD_PROBE_TYPE_BUFFER, counted_probe, &later, counted_probe_destroyed);

  NmbFlowReturn pushed = NMB_FLOW_ERROR;
  std::thread pusher ([&] { pushed = nmb_pad_push (src, nmb_buffer_new ()); });
  ASSERT_TRUE (held.wait_entered ());
  nmb_pad_remove_probe (probed, later_id);
  // The removal has returned, yet the destroy notify has to wait, as the pushing thread is still
  // inside the list.
  EXPECT_EQ (later.destroyed, 0) << "freed while a buffer still walks the list that holds it";
  held.release ();
  pusher.join ();

  EXPECT_EQ (pushed, NMB_FLOW_OK);
  EXPECT_EQ (rec.buffers.size (), 1u);
  EXPECT_EQ (later.calls, 0) << "called after its removal returned";
  EXPECT_EQ (later.destroyed, 1);
  // held is a local that goes away before TearDown, so the probe pointing at it is taken off the
  // pad here.
  nmb_pad_remove_probe (probed, held_id);
}

INSTANTIATE_TEST_SUITE_P (OnEitherPad, ProbeRemovedDuringAWalk, testing::Values (NMB_PAD_SRC, NMB_PAD_SINK),
                          [] (const testing::TestParamInfo<NmbPadDirection> &info) {
                            return std::string (info.param == NMB_PAD_SRC ? "SourcePad" : "SinkPad");
                          });

/* A buffer probe on the source pad that changes the link: the buffer goes where the pad is linked
 * once its probes are done, not to the peer it had before them. */
TEST_F (PadPair, ABufferGoesToThePeerLeftByItsProbes)
{
  push_stream_start_caps_segment ();
  NmbPad *other = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("other", NMB_PAD_SINK)));
  Recorder other_rec;
  nmb_pad_set_chain_function_full (other, record_chain, &other_rec, nullptr);
  nmb_pad_set_event_function_full (other, record_event, &other_rec, nullptr);
  ASSERT_TRUE (nmb_pad_set_active (other, TRUE));
  struct Relink {
    NmbPad *src, *sink, *other;
    bool link_other;
  };
  auto relink = [] (NmbPad *, NmbPadProbeInfo *, gpointer data) {
    auto *r = static_cast<Relink *> (data);
    // Runs inside nmb_pad_push on this very pad, so unlinking has to work while a push is under
    // way, and the peer has to be looked up after the probes.
    nmb_pad_unlink (r->src, r->sink);
    if (r->link_other) {
      EXPECT_EQ (nmb_pad_link (r->src, r->other), NMB_PAD_LINK_OK);
    }
    // Each case adds its own probe with a local Relink as data, so it must act once and be gone
    // before that local is.
    return NMB_PAD_PROBE_REMOVE;
  };
  struct Case {
    const char *name;
    bool link_other;
    NmbFlowReturn expected;
    // The counts are totals, since the recorders are not cleared between cases: other gets nothing
    // in the first and one buffer in the second, while sink stays at 0 in both.
    std::size_t on_sink, on_other;
  };
  const Case cases[] = {
      {"unlinked", false, NMB_FLOW_NOT_LINKED, 0, 0},
      {"linked to another sink", true, NMB_FLOW_OK, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    Relink r{src, sink, other, c.link_other};
    nmb_pad_add_probe (src, NMB_PAD_PROBE_TYPE_BUFFER, relink, &r, nullptr);
    EXPECT_EQ (nmb_pad_push (src, nmb_buffer_new ()), c.expected);
    EXPECT_EQ (rec.buffers.size (), c.on_sink);
    EXPECT_EQ (other_rec.buffers.size (), c.on_other);
    if (c.link_other)
      nmb_pad_unlink (src, other);
    // Restores the link the fixture started with, because the probe of the next case begins by
    // unlinking src from sink.
    ASSERT_EQ (nmb_pad_link (src, sink), NMB_PAD_LINK_OK);
  }
  nmb_pad_set_active (other, FALSE);
  nmb_object_unref (other);
}

/* Whatever passes a pad, a probe that asks to go (or is removed while nothing passes) is freed
 * before the call returns, and the next call no longer reaches it. */
TEST_F (PadPair, RemovedProbesAreFreedByTheTimeTheCallReturns)
{
  push_stream_start_caps_segment ();
  struct Case {
    const char *name;
    NmbPad *pad;
    NmbPadProbeType mask;
    // Called three times per case, so it has to make a new item on each call.
    std::function<void ()> pass; /* sends one item through the probed pad */
  };
  const Case cases[] = {
      {"buffer on the source pad", src, NMB_PAD_PROBE_TYPE_BUFFER,
       [&] { EXPECT_EQ (nmb_pad_push (src, nmb_buffer_new ()), NMB_FLOW_OK); }},
      {"buffer on the sink pad", sink, NMB_PAD_PROBE_TYPE_BUFFER,
       [&] { EXPECT_EQ (nmb_pad_push (src, nmb_buffer_new ()), NMB_FLOW_OK); }},
      {"event on the source pad", src, NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
       [&] { EXPECT_TRUE (nmb_pad_push_event (src, nmb_event_new_tag (nmb_tag_list_new_empty ()))); }},
      {"query on the sink pad", sink, NMB_PAD_PROBE_TYPE_QUERY_DOWNSTREAM,
       [&] {
         NmbCaps *caps = nmb_caps_from_string ("test/x");
         NmbQuery *query = nmb_query_new_accept_caps (caps);
         // TRUE means that the query was answered; the verdict on the caps is not looked at.
         EXPECT_TRUE (nmb_pad_peer_query (src, query));
         nmb_query_unref (query);
         nmb_caps_unref (caps);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    CountedProbe going;
    going.answer = NMB_PAD_PROBE_REMOVE;
    nmb_pad_add_probe (c.pad, c.mask, counted_probe, &going, counted_probe_destroyed);
    c.pass ();
    EXPECT_EQ (going.calls, 1);
    // Checked right after the first pass, so a release put off until the next item would fail. The
    // second pass then shows that the probe is no longer reached.
    EXPECT_EQ (going.destroyed, 1);
    c.pass ();
    EXPECT_EQ (going.calls, 1);

    CountedProbe removed;
    gulong id = nmb_pad_add_probe (c.pad, c.mask, counted_probe, &removed, counted_probe_destroyed);
    nmb_pad_remove_probe (c.pad, id);
    // Nothing is passing the pad, so the removal itself must run the destroy notify, with no later
    // item needed to trigger it.
    EXPECT_EQ (removed.destroyed, 1);
    c.pass ();
    EXPECT_EQ (removed.calls, 0);
  }
}

/* Running-time offsets */

constexpr guint64 kSecond = NMB_SECOND;

// One row per pad and sign. The expected base is the pushed base plus the offset, for example 1 s
// with an offset of 2 s gives 3 s.
struct OffsetCase {
  const char *name;
  NmbPadDirection on;
  gint64 offset;
  guint64 base;          /* of the segment pushed */
  guint64 expected_base; /* of the segment the sink's slot sees */
};

class PadOffset : public PadPair, public testing::WithParamInterface<OffsetCase> {};

// Searches from the newest event back. The segment is borrowed from the recorded event, so it
// stays valid as long as the recorder does; null means that no segment has arrived.
const NmbSegment *last_segment (Recorder &rec)
{
  for (auto it = rec.events.rbegin (); it != rec.events.rend (); ++it)
    if (NMB_EVENT_TYPE (*it) == NMB_EVENT_SEGMENT) {
      const NmbSegment *seg = nullptr;
      nmb_event_parse_segment (*it, &seg);
      return seg;
    }
  return nullptr;
}

TEST_P (PadOffset, SegmentBaseAndBufferRunningTimeMoveByTheOffset)
{
  const OffsetCase &c = GetParam ();
  // The offset is set before any event is pushed, so the very first segment already has to be
  // shifted.
  nmb_pad_set_offset (c.on == NMB_PAD_SRC ? src : sink, c.offset);
  guint32 seqnum = 0;
  push_stream_start_caps_segment (c.base, &seqnum);
  NmbBuffer *buf = nmb_buffer_new ();
  NMB_BUFFER_PTS (buf) = 1 * kSecond;
  ASSERT_EQ (nmb_pad_push (src, buf), NMB_FLOW_OK);

  const NmbSegment *got = last_segment (rec);
  ASSERT_NE (got, nullptr);
  EXPECT_EQ (got->base, c.expected_base);
  // The segment was the last event pushed, so it is at the back. Its seqnum must survive the
  // shift, so that it can still be matched with the one sent.
  EXPECT_EQ (nmb_event_get_seqnum (rec.events.back ()), seqnum);
  ASSERT_EQ (rec.buffers.size (), 1u);
  // Running time is the base plus the position in the segment: for PositiveOnSink, base 3 s and
  // timestamp 1 s give 4 s. The buffer's own timestamp is left alone.
  EXPECT_EQ (nmb_segment_to_running_time (got, NMB_FORMAT_TIME, NMB_BUFFER_PTS (rec.buffers[0])),
             c.expected_base + 1 * kSecond);
  /* The sink keeps the shifted segment as its sticky one. */
  NmbEvent *stored = nmb_pad_get_sticky_event (sink, NMB_EVENT_SEGMENT, 0);
  ASSERT_NE (stored, nullptr);
  const NmbSegment *kept = nullptr;
  nmb_event_parse_segment (stored, &kept);
  EXPECT_EQ (kept->base, c.expected_base);
  nmb_event_unref (stored);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, PadOffset,
    testing::Values (OffsetCase{"PositiveOnSource", NMB_PAD_SRC, 2 * (gint64)kSecond, 0, 2 * kSecond},
                     OffsetCase{"PositiveOnSink", NMB_PAD_SINK, 2 * (gint64)kSecond, kSecond, 3 * kSecond},
                     OffsetCase{"NegativeWithinTheBase", NMB_PAD_SRC, -(gint64)kSecond, 3 * kSecond, 2 * kSecond},
                     OffsetCase{"None", NMB_PAD_SINK, 0, kSecond, kSecond}),
    [] (const testing::TestParamInfo<OffsetCase> &info) { return std::string (info.param.name); });

TEST_F (PadPair, ChangingTheOffsetSendsTheSegmentAgainBeforeTheNextBuffer)
{
  push_stream_start_caps_segment ();
  ASSERT_EQ (nmb_pad_push (src, nmb_buffer_new ()), NMB_FLOW_OK);
  const size_t events_before = rec.events.size ();
  // Keeps a reference to the segment stored on the source pad before the change, so its seqnum can
  // be compared with that of the one sent again.
  NmbEvent *first = nmb_pad_get_sticky_event (src, NMB_EVENT_SEGMENT, 0);
  ASSERT_NE (first, nullptr);

  // The cast matters: g_object_set is variadic, so the argument has to be passed as the signed
  // 64-bit type the property reads.
  g_object_set (src, "offset", (gint64)(5 * kSecond), nullptr);
  gint64 read_back = 0;
  g_object_get (src, "offset", &read_back, nullptr);
  EXPECT_EQ (read_back, (gint64)(5 * kSecond));
  EXPECT_EQ (nmb_pad_get_offset (src), (gint64)(5 * kSecond));
  ASSERT_EQ (nmb_pad_push (src, nmb_buffer_new ()), NMB_FLOW_OK);

  /* Only the segment came again, shifted, with the seqnum of the one it replaces. */
  ASSERT_EQ (rec.events.size (), events_before + 1);
  NmbEvent *again = rec.events.back ();
  ASSERT_EQ (NMB_EVENT_TYPE (again), NMB_EVENT_SEGMENT);
  EXPECT_EQ (nmb_event_get_seqnum (again), nmb_event_get_seqnum (first));
  // The original base was 0, so the new one equals the offset of 5 s. The shift applies to the
  // original segment and does not pile up on an earlier one.
  EXPECT_EQ (last_segment (rec)->base, 5 * kSecond);
  EXPECT_EQ (rec.buffers.size (), 2u);
  nmb_event_unref (first);
}

} // namespace
