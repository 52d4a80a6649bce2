// "faultinjector": each switch, turned on alone, makes the fault it promises appear where a
// check would look for it (at the next pad, on the bus, in the flow return or the state change).
#include <gtest/gtest.h>

#include <nmb/bin.h>
#include <nmb/buffer.h>
#include <nmb/bus.h>
#include <nmb/caps.h>
#include <nmb/elementfactory.h>
#include <nmb/error.h>
#include <nmb/event.h>
#include <nmb/init.h>
#include <nmb/message.h>
#include <nmb/pad.h>
#include <nmb/parse-launch.h>
#include <nmb/pipeline.h>
#include <nmb/segment.h>
#include <nmb/structure.h>

#include <cstring>
#include <functional>
#include <unistd.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What crossed one pad, in order.
struct Item {
  // The kind decides which fields below mean anything: a buffer fills only `pts` and `discont`, an
  // event the others. A buffer therefore keeps `seqnum` at 0 and `event` at UNKNOWN, and a 0
  // seqnum says something only on an event.
  enum Kind { Buffer, Event } kind = Buffer;
  NmbEventType event = NMB_EVENT_UNKNOWN;
  guint32 seqnum = 0;
  NmbClockTime pts = NMB_CLOCK_TIME_NONE;
  bool discont = false;
  // Text form of the caps, set for CAPS events only, so that a check can look for a piece such as
  // "width=" in it.
  std::string caps;
  std::string name; // of the event's structure, when it has one
  // A copy, set for SEGMENT events only, so it can be read after the event is gone.
  NmbSegment segment{};
};

// Written by whichever thread pushes data and read by the test thread, hence the lock. The readers
// hand out copies, so a check can go on while items still arrive. The mutex is not recursive: a
// check that holds `lock` to walk `items` itself must not call these methods on the same log.
struct PadLog {
  std::mutex lock;
  std::vector<Item> items;

  // Keeps arrival order, so element 0 is the first event of that type that crossed the pad; empty
  // when there was none.
  std::vector<Item> of (NmbEventType type)
  {
    std::lock_guard guard (lock);
    std::vector<Item> out;
    for (auto &i : items)
      if (i.kind == Item::Event && i.event == type)
        out.push_back (i);
    return out;
  }
  std::vector<Item> buffers ()
  {
    std::lock_guard guard (lock);
    std::vector<Item> out;
    for (auto &i : items)
      if (i.kind == Item::Buffer)
        out.push_back (i);
    return out;
  }
  // Names of the custom events, in order.
  std::vector<std::string> custom ()
  {
    std::lock_guard guard (lock);
    std::vector<std::string> out;
    for (auto &i : items)
      if (i.kind == Item::Event && (i.event == NMB_EVENT_CUSTOM_DOWNSTREAM || i.event == NMB_EVENT_CUSTOM_BOTH))
        out.push_back (i.name);
    return out;
  }
  // Position of the first item of a kind (events by type), or -1.
  long first (Item::Kind kind, NmbEventType type = NMB_EVENT_UNKNOWN)
  {
    std::lock_guard guard (lock);
    for (size_t i = 0; i < items.size (); ++i)
      if (items[i].kind == kind && (kind == Item::Buffer || items[i].event == type))
        return (long)i;
    return -1;
  }
  // Like `first`, but from the end. Positions of the two can be compared with each other, as both
  // count buffers and events in one sequence.
  long last (Item::Kind kind, NmbEventType type = NMB_EVENT_UNKNOWN)
  {
    std::lock_guard guard (lock);
    // The index is unsigned, so it is tested before it is lowered: with 3 items the body sees 2,
    // 1, 0, and with none it is never entered.
    for (size_t i = items.size (); i-- > 0;)
      if (items[i].kind == kind && (kind == Item::Buffer || items[i].event == type))
        return (long)i;
    return -1;
  }
};

// Pad probe that notes what passes and lets it go on untouched. It sits on the injector's sink pad
// for buffers and events, but on the pad after it for events only; buffers there are logged by
// `wrapped_chain`, and a buffer probe as well would count them twice.
NmbPadProbeReturn record (NmbPad *, NmbPadProbeInfo *info, gpointer data)
{
  auto *log = static_cast<PadLog *> (data);
  Item item;
  // The masks given in `play` ask for buffers and events only, so what is not a buffer here is an
  // event.
  if (NMB_PAD_PROBE_INFO_TYPE (info) & NMB_PAD_PROBE_TYPE_BUFFER) {
    NmbBuffer *buffer = NMB_PAD_PROBE_INFO_BUFFER (info);
    item.pts = NMB_BUFFER_PTS (buffer);
    item.discont = NMB_BUFFER_FLAG_IS_SET (buffer, NMB_BUFFER_FLAG_DISCONT);
  } else {
    NmbEvent *event = NMB_PAD_PROBE_INFO_EVENT (info);
    item.kind = Item::Event;
    item.event = NMB_EVENT_TYPE (event);
    item.seqnum = event->seqnum; // read directly: a faulty 0 must show as 0
    if (const NmbStructure *s = nmb_event_get_structure (event))
      item.name = nmb_structure_get_name (s);
    if (item.event == NMB_EVENT_CAPS) {
      NmbCaps *caps = nullptr;
      nmb_event_parse_caps (event, &caps);
      // The string is allocated for the caller, so it is copied and freed; the caps stay the
      // event's and are not unreffed.
      gchar *text = nmb_caps_to_string (caps);
      item.caps = text;
      g_free (text);
    } else if (item.event == NMB_EVENT_SEGMENT) {
      nmb_event_copy_segment (event, &item.segment);
    }
  }
  // Taken only once the item is complete, so threads logging on the same pad wait no longer than
  // one insertion.
  std::lock_guard guard (log->lock);
  log->items.push_back (std::move (item));
  return NMB_PAD_PROBE_OK;
}

// Buffers reaching the next element are seen in its chain slot, as a watcher wrapping the slot
// sees them: also those a pad would have refused before its probes ran.
struct ChainWrap {
  // The function that stood in the slot before; `wrapped_chain` has to call it, or the buffer
  // would never reach the element.
  NmbPadChainFunction chain;
  PadLog *log;
};

// Logs the buffer, then passes it to the original function and returns that function's answer
// unchanged, so the injector sees the same flow as without the wrapper. The fields are read first
// because the chain function takes over the buffer. Buffers the element turns down are logged too.
NmbFlowReturn wrapped_chain (NmbPad *pad, NmbObject *parent, NmbBuffer *buffer)
{
  auto *wrap = static_cast<ChainWrap *> (pad->chaindata);
  Item item;
  item.pts = NMB_BUFFER_PTS (buffer);
  item.discont = NMB_BUFFER_FLAG_IS_SET (buffer, NMB_BUFFER_FLAG_DISCONT);
  {
    // Released before the real chain function runs, as that may block on the clock or in preroll.
    // A flush meant to wake it passes through `record` on the same log and would otherwise wait
    // for this lock for good.
    std::lock_guard guard (wrap->log->lock);
    wrap->log->items.push_back (item);
  }
  return wrap->chain (pad, parent, buffer);
}

// A range pulled from upstream: by which thread, and what the injector's sink pad task was doing.
struct Pull {
  GThread *thread;
  GThread *task_thread; // the sink pad's task thread, NULL when it has none
  // Tells whether the task was in the started state at the moment of the pull; stays false when
  // the pad has no task.
  bool task_started;
};

// All that one run leaves for its check. It owns the pipeline and the messages, and checks run
// before it is destroyed, so they can still query pads of the live pipeline.
struct Observed {
  NmbElement *pipeline = nullptr;
  // Borrowed: valid as long as `pipeline` is.
  NmbElement *injector = nullptr;
  PadLog before, after; // the injector's sink pad, and the pad after it
  std::vector<NmbMessage *> messages;
  NmbStateChangeReturn state_change = NMB_STATE_CHANGE_FAILURE;
  // Threads that pulled from upstream, and the thread that ran the test.
  std::mutex pull_lock;
  std::vector<Pull> pullers;
  GThread *test_thread = g_thread_self ();

  ~Observed ()
  {
    // Each message popped from the bus came with a reference, and this is where it is given back.
    for (auto *m : messages)
      nmb_message_unref (m);
    if (pipeline) {
      // An element must be in NULL before its last reference goes. Stopping here also ends the
      // streaming threads while the logs and mutexes they write to still exist, since members are
      // destroyed only after this body.
      nmb_element_set_state (pipeline, NMB_STATE_NULL);
      nmb_object_unref (pipeline);
    }
  }

  // Compares the message source, to tell what the injector posted from what other elements posted
  // about it. The pointers are borrowed and live as long as this object.
  std::vector<NmbMessage *> from_injector (NmbMessageType type) const
  {
    std::vector<NmbMessage *> out;
    for (auto *m : messages)
      if (NMB_MESSAGE_TYPE (m) == type && NMB_MESSAGE_SRC (m) == NMB_OBJECT (injector))
        out.push_back (m);
    return out;
  }
  std::vector<NmbMessage *> of (NmbMessageType type) const
  {
    std::vector<NmbMessage *> out;
    for (auto *m : messages)
      if (NMB_MESSAGE_TYPE (m) == type)
        out.push_back (m);
    return out;
  }
  // The sink pad remembers the last flow return of its data passing, which is the answer the
  // injector gave to upstream, whatever the downstream element had returned to the injector.
  NmbFlowReturn upstream_flow () const
  {
    NmbPad *pad = nmb_element_get_static_pad (injector, "sink");
    NmbFlowReturn ret = nmb_pad_get_last_flow_return (pad);
    nmb_object_unref (pad);
    return ret;
  }
};

// Runs in the very thread that pulls, so `g_thread_self` names the puller. It sits on the pad
// before the injector and compares that thread with the task of the injector's sink pad.
NmbPadProbeReturn record_puller (NmbPad *, NmbPadProbeInfo *, gpointer data)
{
  auto *run = static_cast<Observed *> (data);
  Pull pull{g_thread_self (), nullptr, false};
  NmbPad *in = nmb_element_get_static_pad (run->injector, "sink");
  NMB_OBJECT_LOCK (in);
  // The reference is taken under the pad's lock, so the task cannot vanish between finding it and
  // reading it below, even if the pad drops it meanwhile.
  NmbTask *task = NMB_PAD_TASK (in) ? NMB_TASK (nmb_object_ref (NMB_PAD_TASK (in))) : nullptr;
  NMB_OBJECT_UNLOCK (in);
  nmb_object_unref (in);
  if (task) {
    pull.task_started = nmb_task_get_state (task) == NMB_TASK_STARTED;
    // The task's thread is guarded by the task's own lock. The pad's lock has been released by
    // now, so the two are not held together here.
    NMB_OBJECT_LOCK (task);
    pull.task_thread = task->thread;
    NMB_OBJECT_UNLOCK (task);
    nmb_object_unref (task);
  }
  // Needed because pulls can come from more than one thread in a run, as in the
  // PullFromForeignThread case.
  std::lock_guard guard (run->pull_lock);
  run->pullers.push_back (pull);
  return NMB_PAD_PROBE_OK;
}

// Three small frames through the injector, to the end of the stream or the first error.
constexpr const char *kUpstream =
    "testvideosrc num-buffers=3 ! video/x-raw,format=GRAY8,width=8,height=8,framerate=10/1";

// A file upstream, for what needs a source that can be pulled from: longer than one range of
// the injector's pull mode (4096 bytes).
constexpr gsize kFileSize = 6000;

// Owns a file on disk for the object's lifetime: created and filled in the constructor, unlinked
// in the destructor.
struct TempFile {
  std::string path;
  TempFile ()
  {
    gchar *name = nullptr;
    gint fd = g_file_open_tmp ("nmb-fault-XXXXXX", &name, nullptr);
    // The name stays NULL if no file could be made; the path is then empty and the destructor has
    // nothing to unlink.
    path = name ? name : "";
    // Only the name is needed, as the contents are written by path below.
    if (fd >= 0)
      close (fd);
    g_free (name);
    // 6000 bytes of repeating a to z. Read in ranges of 4096 they give two buffers, one of 4096
    // and one of 1904 bytes, which is the count the pull cases expect.
    std::string bytes (kFileSize, '\0');
    for (gsize i = 0; i < kFileSize; ++i)
      bytes[i] = static_cast<char> ('a' + i % 26);
    g_file_set_contents (path.c_str (), bytes.data (), (gssize)bytes.size (), nullptr);
  }
  ~TempFile ()
  {
    if (!path.empty ())
      unlink (path.c_str ());
  }
};

// The file is made on the first call, shared by later callers and removed when the program exits.
// A run without pull cases creates none.
std::string pullable_file ()
{
  static TempFile file;
  return file.path;
}

// Builds "upstream ! injector ! downstream" as a launch line, hooks the logs in, starts the
// pipeline and, if `to_the_end`, collects its messages. The hooks go in before the state change,
// so that even the first events are seen. It returns void because the ASSERT macros need that.
void play (Observed &run, const std::string &switches, const std::string &downstream = "fakesink name=out sync=false",
           const std::string &upstream = kUpstream, bool to_the_end = true,
           const std::string &factory = "faultinjector")
{
  std::string description = upstream + " ! " + factory + " name=f " + switches + " ! " + downstream;
  GError *error = nullptr;
  // The parser can return a pipeline and still report an error, for example over a property it
  // could not set, so both results are checked.
  run.pipeline = nmb_parse_launch (description.c_str (), &error);
  ASSERT_NE (run.pipeline, nullptr) << (error ? error->message : "");
  ASSERT_EQ (error, nullptr) << error->message;
  // Turns the floating reference of a new element into one that `run` owns and its destructor
  // releases.
  nmb_object_ref_sink (run.pipeline);
  run.injector = nmb_bin_get_by_name (NMB_BIN (run.pipeline), "f");
  nmb_object_unref (run.injector); // the pipeline keeps it
  // Flush events are not part of the downstream mask and have to be asked for by name. Only the
  // pad after the injector does so, so `before` never holds a flush.
  auto mask = static_cast<NmbPadProbeType> (NMB_PAD_PROBE_TYPE_BUFFER | NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
  NmbPad *in = nmb_element_get_static_pad (run.injector, "sink");
  NmbPad *out = nmb_element_get_static_pad (run.injector, "src");
  NmbPad *next = nmb_pad_get_peer (out);
  nmb_pad_add_probe (in, mask, record, &run.before, nullptr);
  NmbPad *upstream_pad = nmb_pad_get_peer (in);
  nmb_pad_add_probe (upstream_pad, static_cast<NmbPadProbeType> (NMB_PAD_PROBE_TYPE_BUFFER | NMB_PAD_PROBE_TYPE_PULL),
                     record_puller, &run, nullptr);
  nmb_object_unref (upstream_pad);
  nmb_pad_add_probe (
      next, static_cast<NmbPadProbeType> (NMB_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | NMB_PAD_PROBE_TYPE_EVENT_FLUSH), record,
      &run.after, nullptr);
  NMB_OBJECT_LOCK (next);
  // The old function is read before the slot is overwritten. The pad owns the wrapper from then on
  // and deletes it through the callback given with it.
  auto *wrap = new ChainWrap{next->chainfunc, &run.after};
  NMB_OBJECT_UNLOCK (next);
  nmb_pad_set_chain_function_full (next, wrapped_chain, wrap, [] (gpointer w) { delete static_cast<ChainWrap *> (w); });
  nmb_object_unref (in);
  nmb_object_unref (out);
  nmb_object_unref (next);

  run.state_change = nmb_element_set_state (run.pipeline, NMB_STATE_PLAYING);
  // On either way out the messages stay on the bus and `run.messages` stays empty; a check that
  // wants them has to pop them itself, as CapsSetFieldsUnreadable does.
  if (run.state_change == NMB_STATE_CHANGE_FAILURE || !to_the_end)
    return;
  NmbBus *bus = nmb_element_get_bus (run.pipeline);
  // Everything up to EOS or the first error; a bounded wait, as a stuck run must fail, not hang.
  for (;;) {
    // The 5 s count anew for each message, so they limit the silence between two messages rather
    // than the length of the whole run.
    NmbMessage *m = nmb_bus_timed_pop (bus, 5 * NMB_SECOND);
    if (!m) {
      ADD_FAILURE () << "no EOS or ERROR within 5 s";
      break;
    }
    run.messages.push_back (m);
    if (NMB_MESSAGE_TYPE (m) == NMB_MESSAGE_EOS || NMB_MESSAGE_TYPE (m) == NMB_MESSAGE_ERROR)
      break;
  }
  // Messages posted in the same breath (a WARNING before the ERROR, BUFFERING) are in by now.
  while (NmbMessage *m = nmb_bus_pop (bus))
    run.messages.push_back (m);
  nmb_object_unref (bus);
}

// One row of the table. The defaults let most rows stop after `check`; since the fields are filled
// in order, a row that sets a later one must spell out those before it, as CapsSetFieldsUnreadable
// does to reach `to_the_end`.
struct Case {
  const char *name;
  std::string switches;
  // Called after `play` returns. An ASSERT inside leaves only the check itself, not the test body
  // around it.
  std::function<void (Observed &)> check;
  std::string downstream = "fakesink name=out sync=false";
  // "@file@" stands for the temporary file and is replaced in the test body, so building this
  // table does not touch the disk.
  std::string upstream = kUpstream;
  bool to_the_end = true; // the stream runs to EOS or an error
  std::string factory = "faultinjector";
};

// Gives each test a readable ending, such as ".../DropDiscont", in place of a number. gtest wants
// these names unique and made of letters, digits or underscores.
std::string case_name (const ::testing::TestParamInfo<Case> &info)
{
  return info.param.name;
}

class FaultInjector : public ::testing::TestWithParam<Case> {
protected:
  // Runs once before the first case of the suite. The tests outside this fixture call `nmb_init`
  // themselves, as they may be run alone.
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }
};

TEST_P (FaultInjector, SwitchMakesItsFaultAppear)
{
  Observed run;
  std::string upstream = GetParam ().upstream;
  if (upstream == "@file@")
    upstream = "filesrc location=" + pullable_file ();
  play (run, GetParam ().switches, GetParam ().downstream, upstream, GetParam ().to_the_end, GetParam ().factory);
  GetParam ().check (run);
}

const Case kCases[] = {
    {"DropDiscont", "drop-discont=true",
     [] (Observed &r) {
       auto in = r.before.buffers (), out = r.after.buffers ();
       ASSERT_FALSE (in.empty ());
       ASSERT_FALSE (out.empty ());
       // The control: the flag did arrive on the first buffer, so its absence after the injector
       // is the injector's work.
       EXPECT_TRUE (in[0].discont);
       EXPECT_FALSE (out[0].discont);
     }},
    {"BufferBeforeSegment", "buffer-before-segment=true",
     [] (Observed &r) {
       long buffer = r.after.first (Item::Buffer), segment = r.after.first (Item::Event, NMB_EVENT_SEGMENT);
       // Rules out the -1 of a missing buffer, which would otherwise pass as "before the segment".
       ASSERT_GE (buffer, 0);
       ASSERT_GE (segment, 0);
       EXPECT_LT (buffer, segment);
     }},
    {"BufferAfterEos", "buffer-after-eos=true",
     [] (Observed &r) {
       long eos = r.after.first (Item::Event, NMB_EVENT_EOS);
       ASSERT_GE (eos, 0);
       // The EOS message is out before the streaming thread sends the late buffer: wait for it,
       // within bounds.
       for (int i = 0; i < 200 && r.after.last (Item::Buffer) < eos; ++i)
         g_usleep (10000);
       // The wait above ends after 200 sleeps of 10 ms, about 2 s. If no buffer followed by then,
       // the last one still lies before EOS, or is -1, and this fails.
       EXPECT_GT (r.after.last (Item::Buffer), eos);
     }},
    {"ErrorWithoutMessage", "error-without-message=true",
     [] (Observed &r) {
       EXPECT_TRUE (r.after.buffers ().empty ());
       EXPECT_EQ (r.upstream_flow (), NMB_FLOW_ERROR);
       // Together with the single error below this is the fault itself: the injector reports
       // failure to upstream but posts nothing, so only the source speaks up.
       EXPECT_TRUE (r.from_injector (NMB_MESSAGE_ERROR).empty ());
       // The only error is the source's flow error, which names the ERROR it was given.
       auto errors = r.of (NMB_MESSAGE_ERROR);
       ASSERT_EQ (errors.size (), 1u);
       const NmbStructure *details = nullptr;
       nmb_message_parse_error_details (errors[0], &details);
       gint flow = 0;
       ASSERT_NE (details, nullptr);
       EXPECT_TRUE (nmb_structure_get_int (details, "flow-return", &flow));
       EXPECT_EQ (flow, NMB_FLOW_ERROR);
     }},
    {"SeqnumZero", "seqnum-mode=zero",
     [] (Observed &r) {
       auto segments = r.after.of (NMB_EVENT_SEGMENT), eos = r.after.of (NMB_EVENT_EOS);
       ASSERT_FALSE (segments.empty ());
       ASSERT_FALSE (eos.empty ());
       EXPECT_EQ (segments[0].seqnum, 0u);
       EXPECT_EQ (eos[0].seqnum, 0u);
       // The control: the segment came in with a proper number. `at` throws on an empty log
       // instead of reading past its end.
       EXPECT_NE (r.before.of (NMB_EVENT_SEGMENT).at (0).seqnum, 0u);
     }},
    {"SeqnumWrong", "seqnum-mode=wrong",
     [] (Observed &r) {
       auto in = r.before.of (NMB_EVENT_SEGMENT), out = r.after.of (NMB_EVENT_SEGMENT);
       auto eos_in = r.before.of (NMB_EVENT_EOS), eos_out = r.after.of (NMB_EVENT_EOS);
       ASSERT_FALSE (in.empty ());
       ASSERT_FALSE (out.empty ());
       ASSERT_FALSE (eos_in.empty ());
       ASSERT_FALSE (eos_out.empty ());
       EXPECT_NE (out[0].seqnum, in[0].seqnum);
       // Keeps this mode apart from "zero": the number must be false yet look like a real one.
       EXPECT_NE (out[0].seqnum, 0u);
       EXPECT_NE (eos_out[0].seqnum, eos_in[0].seqnum);
     }},
    {"DuplicateCaps", "duplicate-caps=true",
     [] (Observed &r) {
       auto caps = r.after.of (NMB_EVENT_CAPS);
       // One caps event in and two equal ones out, so the second was added by the injector.
       ASSERT_EQ (r.before.of (NMB_EVENT_CAPS).size (), 1u);
       ASSERT_EQ (caps.size (), 2u);
       EXPECT_EQ (caps[0].caps, caps[1].caps);
     }},
    {"CapsDropField", "caps-drop-field=width",
     [] (Observed &r) {
       auto in = r.before.of (NMB_EVENT_CAPS), out = r.after.of (NMB_EVENT_CAPS);
       ASSERT_FALSE (in.empty ());
       ASSERT_FALSE (out.empty ());
       EXPECT_NE (in[0].caps.find ("width="), std::string::npos);
       EXPECT_EQ (out[0].caps.find ("width="), std::string::npos) << out[0].caps;
     }},
    {"SegmentTimeOffset", "segment-time-offset=1000000000",
     [] (Observed &r) {
       auto in = r.before.of (NMB_EVENT_SEGMENT), out = r.after.of (NMB_EVENT_SEGMENT);
       ASSERT_FALSE (in.empty ());
       ASSERT_FALSE (out.empty ());
       // The offset is in nanoseconds, so 1000000000 is exactly one second.
       EXPECT_EQ (out[0].segment.time, in[0].segment.time + NMB_SECOND);
       // The changed segment keeps its number, so this switch brings no seqnum fault along with
       // its own.
       EXPECT_EQ (out[0].seqnum, in[0].seqnum);
     }},
    {"TimestampOffset", "timestamp-offset=5000000",
     [] (Observed &r) {
       auto in = r.before.buffers (), out = r.after.buffers ();
       // Equal sizes make it valid to index both logs with one counter. The offset is 5 ms, so a
       // frame that came in at 100 ms has to leave at 105 ms.
       ASSERT_EQ (in.size (), out.size ());
       ASSERT_FALSE (in.empty ());
       for (size_t i = 0; i < in.size (); ++i)
         EXPECT_EQ (out[i].pts, in[i].pts + 5 * NMB_MSECOND) << i;
     }},
    {"ChangeWidthAfter", "change-width-after=1",
     [] (Observed &r) {
       auto out = r.after.of (NMB_EVENT_CAPS);
       ASSERT_EQ (out.size (), 2u);
       EXPECT_NE (out[0].caps.find ("width=(int)8"), std::string::npos) << out[0].caps;
       // The frames keep coming at width 8, so only the injector can have announced a width of 10.
       EXPECT_NE (out[1].caps.find ("width=(int)10"), std::string::npos) << out[1].caps;
       // The new caps come after the first buffer.
       EXPECT_GT (r.after.last (Item::Event, NMB_EVENT_CAPS), r.after.first (Item::Buffer));
     }},
    {"NoCapsProxy", "no-caps-proxy=true",
     [] (Observed &r) {
       // Asked from downstream, the injector answers its own template instead of upstream's caps.
       NmbPad *src = nmb_element_get_static_pad (r.injector, "src");
       NmbCaps *caps = nmb_pad_query_caps (src, nullptr);
       EXPECT_TRUE (nmb_caps_is_any (caps));
       nmb_caps_unref (caps);
       nmb_object_unref (src);
     }},
    {"PullMode", "pull-mode=true",
     [] (Observed &r) {
       // The sink pad's own task pulls the file (two ranges, then the end) and the stream goes
       // on downstream as a source's would.
       NmbPad *in = nmb_element_get_static_pad (r.injector, "sink");
       // Can be asked here because the pipeline is still running; a stopped pad has no mode.
       EXPECT_EQ (nmb_pad_get_mode (in), NMB_PAD_MODE_PULL);
       nmb_object_unref (in);
       {
         std::lock_guard guard (r.pull_lock);
         // Without at least one pull the loop below would check nothing and pass.
         ASSERT_FALSE (r.pullers.empty ());
         for (const Pull &p : r.pullers) {
           EXPECT_EQ (p.thread, p.task_thread);
           EXPECT_NE (p.thread, r.test_thread);
         }
       }
       auto out = r.after.buffers ();
       ASSERT_EQ (out.size (), 2u);
       EXPECT_TRUE (out[0].discont);
       EXPECT_FALSE (out[1].discont);
       long start = r.after.first (Item::Event, NMB_EVENT_STREAM_START);
       long segment = r.after.first (Item::Event, NMB_EVENT_SEGMENT);
       ASSERT_GE (start, 0);
       ASSERT_GE (segment, 0);
       EXPECT_LT (start, segment);
       EXPECT_LT (segment, r.after.first (Item::Buffer));
       EXPECT_EQ (r.after.of (NMB_EVENT_SEGMENT)[0].segment.format, NMB_FORMAT_BYTES);
       // Nothing may follow EOS; with n items logged, its position must be n - 1.
       EXPECT_EQ (r.after.last (Item::Event, NMB_EVENT_EOS), (long)r.after.items.size () - 1);
       EXPECT_TRUE (r.of (NMB_MESSAGE_ERROR).empty ());
     },
     "fakesink name=out sync=false", "@file@"},
    {"PullFromForeignThread", "pull-from-foreign-thread=true",
     [] (Observed &r) {
       // While the pad's task runs, its first range is pulled by another thread; the rest by
       // the task itself.
       std::lock_guard guard (r.pull_lock);
       // At least one pull by the other thread and one by the task are needed for the comparisons
       // below.
       ASSERT_GE (r.pullers.size (), 2u);
       const Pull &first = r.pullers[0];
       EXPECT_TRUE (first.task_started);
       ASSERT_NE (first.task_thread, nullptr);
       EXPECT_NE (first.thread, first.task_thread);
       EXPECT_NE (first.thread, r.test_thread);
       for (size_t i = 1; i < r.pullers.size (); ++i)
         EXPECT_EQ (r.pullers[i].thread, r.pullers[i].task_thread) << i;
       // The same two buffers as in PullMode: the foreign thread changes who pulls, not what
       // arrives.
       EXPECT_EQ (r.after.buffers ().size (), 2u);
     },
     "fakesink name=out sync=false", "@file@"},
    {"CapsSetFields", "caps-set-fields=\"width=(string)wide, depth=7\"",
     [] (Observed &r) {
       // One value covers both uses of the switch: `width` exists and changes type from integer to
       // string, while `depth` is new. It is quoted in the launch line because it contains a space
       // and a comma.
       auto out = r.after.of (NMB_EVENT_CAPS);
       ASSERT_EQ (out.size (), 1u);
       EXPECT_NE (out[0].caps.find ("width=(string)wide"), std::string::npos) << out[0].caps;
       EXPECT_NE (out[0].caps.find ("depth=(int)7"), std::string::npos) << out[0].caps;
       EXPECT_NE (out[0].caps.find ("height=(int)8"), std::string::npos) << out[0].caps; // the rest kept
     }},
    {"SegmentStartOffset", "segment-start-offset=1000000000",
     [] (Observed &r) {
       auto in = r.before.of (NMB_EVENT_SEGMENT), out = r.after.of (NMB_EVENT_SEGMENT);
       ASSERT_FALSE (in.empty ());
       ASSERT_FALSE (out.empty ());
       EXPECT_EQ (out[0].segment.start, in[0].segment.start + NMB_SECOND);
       // Moving the start alone could leave the position before it; the position has to keep up.
       EXPECT_GE (out[0].segment.position, out[0].segment.start);
       EXPECT_EQ (out[0].segment.time, in[0].segment.time);
       EXPECT_EQ (out[0].seqnum, in[0].seqnum);
     }},
    {"EventOrderLate", "event-order=late",
     [] (Observed &r) {
       // The event arrived right after the first buffer and leaves after the third.
       EXPECT_EQ (r.before.custom (), std::vector<std::string>{"faultinjector-late"});
       // The log is walked directly from here on, so none of its locking methods may be called
       // until the guard is gone.
       std::lock_guard guard (r.after.lock);
       std::vector<std::string> order;
       for (auto &i : r.after.items)
         if (i.kind == Item::Buffer || i.event == NMB_EVENT_CUSTOM_DOWNSTREAM)
           order.push_back (i.kind == Item::Buffer ? "buffer" : i.name);
       EXPECT_EQ (order, (std::vector<std::string>{"buffer", "buffer", "buffer", "faultinjector-late"}));
     }},
    {"EventOrderSwapped", "event-order=swapped",
     [] (Observed &r) {
       EXPECT_EQ (r.before.custom (), (std::vector<std::string>{"faultinjector-first", "faultinjector-second"}));
       EXPECT_EQ (r.after.custom (), (std::vector<std::string>{"faultinjector-second", "faultinjector-first"}));
       // Both leave before the next buffer.
       std::lock_guard guard (r.after.lock);
       ASSERT_GE (r.after.items.size (), 3u);
       // Finds the first item whose name begins with the prefix; `rfind` with position 0 matches
       // only at the start.
       size_t first_custom = 0;
       while (first_custom < r.after.items.size () && r.after.items[first_custom].name.rfind ("faultinjector-", 0) != 0)
         ++first_custom;
       // Also catches the case where no such event was found: the index then equals the size, and
       // the check fails before anything is read out of range.
       ASSERT_LT (first_custom + 2, r.after.items.size ());
       EXPECT_EQ (r.after.items[first_custom + 2].kind, Item::Buffer);
     }},
    {"BadFlushStopOnly", "bad-flush=stop-only",
     [] (Observed &r) {
       EXPECT_TRUE (r.after.of (NMB_EVENT_FLUSH_START).empty ());
       auto stops = r.after.of (NMB_EVENT_FLUSH_STOP), eos = r.after.of (NMB_EVENT_EOS);
       ASSERT_EQ (stops.size (), 1u);
       ASSERT_EQ (eos.size (), 1u);
       // The lone stop borrows the number of the EOS it precedes.
       EXPECT_EQ (stops[0].seqnum, eos[0].seqnum);
       // After the last buffer, right before EOS (the pad sends its sticky events again after it).
       EXPECT_GT (r.after.last (Item::Event, NMB_EVENT_FLUSH_STOP), r.after.last (Item::Buffer));
       EXPECT_LT (r.after.last (Item::Event, NMB_EVENT_FLUSH_STOP), r.after.last (Item::Event, NMB_EVENT_EOS));
       EXPECT_FALSE (r.of (NMB_MESSAGE_EOS).empty ()); // the stream still ends
     }},
    {"BadFlushDoubleStart", "bad-flush=double-start",
     [] (Observed &r) {
       auto starts = r.after.of (NMB_EVENT_FLUSH_START), stops = r.after.of (NMB_EVENT_FLUSH_STOP);
       ASSERT_EQ (starts.size (), 2u);
       ASSERT_EQ (stops.size (), 1u);
       // The later of the two starts against the only stop, so both starts come first.
       EXPECT_LT (r.after.last (Item::Event, NMB_EVENT_FLUSH_START), r.after.first (Item::Event, NMB_EVENT_FLUSH_STOP));
       EXPECT_EQ (starts[1].seqnum, r.after.of (NMB_EVENT_EOS).at (0).seqnum);
       EXPECT_FALSE (r.of (NMB_MESSAGE_EOS).empty ());
     }},
    {"CapsSetFieldsUnreadable", "caps-set-fields=\"width=(int)wide\"",
     [] (Observed &r) {
       // "wide" is no integer, so the fields cannot be read. The failure may come at once or only
       // after an asynchronous change, so the final state is awaited when the first answer was not
       // yet a failure.
       NmbStateChangeReturn ret = r.state_change;
       if (ret != NMB_STATE_CHANGE_FAILURE)
         ret = nmb_element_get_state (r.pipeline, nullptr, nullptr, 5 * NMB_SECOND);
       EXPECT_EQ (ret, NMB_STATE_CHANGE_FAILURE);
       NmbBus *bus = nmb_element_get_bus (r.pipeline);
       // This message never entered `run.messages`, so the check owns it and unrefs it below.
       NmbMessage *m = nmb_bus_timed_pop_filtered (bus, NMB_SECOND, NMB_MESSAGE_ERROR);
       nmb_object_unref (bus);
       ASSERT_NE (m, nullptr);
       GError *error = nullptr;
       nmb_message_parse_error (m, &error, nullptr);
       EXPECT_NE (strstr (error->message, "caps-set-fields"), nullptr) << error->message;
       g_error_free (error);
       nmb_message_unref (m);
     },
     "fakesink name=out sync=false", kUpstream, false},
    {"FlowReturn", "flow-return=-6",
     [] (Observed &r) {
       // The switch takes the number of a flow return; -6 is NOT_SUPPORTED.
       EXPECT_EQ (r.upstream_flow (), NMB_FLOW_NOT_SUPPORTED);
       EXPECT_FALSE (r.after.buffers ().empty ()); // the buffer went through; only the answer lies
       auto errors = r.of (NMB_MESSAGE_ERROR);
       ASSERT_EQ (errors.size (), 1u);
       const NmbStructure *details = nullptr;
       nmb_message_parse_error_details (errors[0], &details);
       gint flow = 0;
       ASSERT_NE (details, nullptr);
       EXPECT_TRUE (nmb_structure_get_int (details, "flow-return", &flow));
       EXPECT_EQ (flow, NMB_FLOW_NOT_SUPPORTED);
     }},
    {"ForceFlowReturnOk", "flow-return=0 force-flow-return=true",
     [] (Observed &r) {
       // The sink stops after one buffer, but upstream is told OK and sends all three.
       EXPECT_EQ (r.after.buffers ().size (), 3u);
       // Three buffers are counted above although the sink takes one, because `wrapped_chain` logs
       // each before the sink's own function answers.
       EXPECT_EQ (r.upstream_flow (), NMB_FLOW_OK);
     },
     "fakesink name=out sync=false num-buffers=1"},
    {"PostWarning", "post-warning=true",
     [] (Observed &r) {
       auto warnings = r.from_injector (NMB_MESSAGE_WARNING);
       ASSERT_EQ (warnings.size (), 1u);
       EXPECT_FALSE (r.of (NMB_MESSAGE_EOS).empty ()); // a warning does not stop the stream
     }},
    {"PostError", "post-error=true",
     [] (Observed &r) {
       auto errors = r.from_injector (NMB_MESSAGE_ERROR);
       ASSERT_EQ (errors.size (), 1u);
       GError *error = nullptr;
       nmb_message_parse_error (errors[0], &error, nullptr);
       EXPECT_TRUE (g_error_matches (error, NMB_CORE_ERROR, NMB_CORE_ERROR_FAILED));
       g_error_free (error);
     }},
    {"FailStateChange", "fail-state-change=READY_TO_PAUSED",
     [] (Observed &r) {
       // Covers both a failure returned directly and one that shows only once the change has run
       // its course.
       NmbStateChangeReturn ret = r.state_change;
       if (ret != NMB_STATE_CHANGE_FAILURE)
         ret = nmb_element_get_state (r.pipeline, nullptr, nullptr, 5 * NMB_SECOND);
       EXPECT_EQ (ret, NMB_STATE_CHANGE_FAILURE);
       EXPECT_TRUE (r.after.buffers ().empty ());
     }},
    {"Buffering", "buffering=true",
     [] (Observed &r) {
       std::vector<gint> percents;
       for (auto *m : r.from_injector (NMB_MESSAGE_BUFFERING)) {
         gint percent = -1;
         nmb_message_parse_buffering (m, &percent);
         percents.push_back (percent);
       }
       // Exact and in posting order; a message that could not be read would show up as -1.
       EXPECT_EQ (percents, (std::vector<gint>{0, 50, 100}));
     }},
};

INSTANTIATE_TEST_SUITE_P (Switches, FaultInjector, ::testing::ValuesIn (kCases), case_name);

// seqnum-mode also rewrites the flush events of a seek: they no longer carry the seek's seqnum.
TEST (FaultInjectorSeek, SeqnumModeRewritesTheFlushesOfASeek)
{
  nmb_init (nullptr, nullptr);
  struct Case {
    const char *mode;
    bool zero;
  } cases[] = {{"zero", true}, {"wrong", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE (c.mode);
    // New for each mode, so the second starts with empty logs and the first pipeline is already
    // torn down.
    Observed run;
    /* An endless source, paced by the sink. */
    play (run, std::string ("seqnum-mode=") + c.mode, "fakesink name=out sync=true",
          "testvideosrc ! video/x-raw,format=GRAY8,width=8,height=8,framerate=10/1", false);
    // `play` returned right after starting the pipeline. The wait makes sure it has reached
    // PLAYING, so the seek meets a running stream.
    ASSERT_EQ (nmb_element_get_state (run.pipeline, nullptr, nullptr, 5 * NMB_SECOND), NMB_STATE_CHANGE_SUCCESS);
    NmbEvent *seek =
        nmb_event_new_seek (1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_SET, 0, NMB_SEEK_TYPE_NONE, -1);
    // Read before sending, as the send takes over the event.
    guint32 seqnum = nmb_event_get_seqnum (seek);
    ASSERT_TRUE (nmb_element_send_event (run.pipeline, seek));
    // Read without waiting: the source sends its flushes downstream within the call that delivers
    // the seek.
    auto starts = run.after.of (NMB_EVENT_FLUSH_START), stops = run.after.of (NMB_EVENT_FLUSH_STOP);
    ASSERT_EQ (starts.size (), 1u);
    ASSERT_EQ (stops.size (), 1u);
    for (const Item &flush : {starts[0], stops[0]}) {
      if (c.zero) {
        EXPECT_EQ (flush.seqnum, 0u);
      } else {
        EXPECT_NE (flush.seqnum, seqnum);
        EXPECT_NE (flush.seqnum, 0u);
      }
    }
  }
}

// The codec variant is classed as a codec, takes raw video and audio only, and otherwise behaves
// as the generic one: a plain pass-through until a switch says otherwise.
TEST (CodecFaultInjector, IsACodecWithRawPadsAndPassesThrough)
{
  nmb_init (nullptr, nullptr);
  NmbElementFactory *factory = nmb_element_factory_find ("codecfaultinjector");
  ASSERT_NE (factory, nullptr);
  // The string belongs to the factory, so the factory is released only after the last look at it.
  const gchar *klass = nmb_element_factory_get_metadata (factory, NMB_ELEMENT_METADATA_KLASS);
  for (const char *word : {"Codec", "Decoder", "Demuxer"})
    EXPECT_NE (strstr (klass, word), nullptr) << klass;
  EXPECT_EQ (strstr (klass, "Encoder"), nullptr) << klass;
  EXPECT_EQ (strstr (klass, "Converter"), nullptr) << klass;
  nmb_object_unref (factory);

  Observed run;
  // This switch changes only the answer to a caps query, so the stream must still pass whole:
  // three buffers and no error.
  play (run, "no-caps-proxy=true", "fakesink name=out sync=false", kUpstream, true, "codecfaultinjector");
  EXPECT_EQ (run.after.buffers ().size (), 3u);
  EXPECT_TRUE (run.of (NMB_MESSAGE_ERROR).empty ());
  // Asked for caps, it answers its raw template.
  NmbPad *sink = nmb_element_get_static_pad (run.injector, "sink");
  nmb::CapsRef answer (nmb_pad_query_caps (sink, nullptr));
  nmb::CapsRef raw (nmb_caps_from_string ("video/x-raw; audio/x-raw"));
  // Compared as caps, not as text. The answer includes audio although upstream offers only grey
  // video, so it cannot have been proxied from there.
  EXPECT_TRUE (nmb_caps_is_equal (answer.get (), raw.get ()));
  nmb_object_unref (sink);
}

// Without switches the injector is a plain pass-through: every fault above is its doing.
TEST (FaultInjectorOff, PassesEverythingThroughUnchanged)
{
  nmb_init (nullptr, nullptr);
  Observed run;
  play (run, "");
  auto in = run.before.buffers (), out = run.after.buffers ();
  ASSERT_EQ (out.size (), 3u);
  ASSERT_EQ (in.size (), out.size ());
  // The counterpart of DropDiscont: left alone, the flag survives.
  EXPECT_TRUE (out[0].discont);
  for (size_t i = 0; i < in.size (); ++i)
    EXPECT_EQ (out[i].pts, in[i].pts);
  auto seg_in = run.before.of (NMB_EVENT_SEGMENT), seg_out = run.after.of (NMB_EVENT_SEGMENT);
  // One segment and, below, one caps event: the counts that the duplicate and changed caps cases
  // depart from.
  ASSERT_EQ (seg_out.size (), 1u);
  EXPECT_EQ (seg_out[0].seqnum, seg_in.at (0).seqnum);
  EXPECT_EQ (run.after.of (NMB_EVENT_CAPS).size (), 1u);
  EXPECT_LT (run.after.first (Item::Event, NMB_EVENT_SEGMENT), run.after.first (Item::Buffer));
  // The normal order that BufferAfterEos breaks: EOS is the last thing to cross the pad.
  EXPECT_EQ (run.after.last (Item::Event, NMB_EVENT_EOS), (long)run.after.items.size () - 1);
  EXPECT_TRUE (run.of (NMB_MESSAGE_ERROR).empty ());
  EXPECT_TRUE (run.of (NMB_MESSAGE_WARNING).empty ());
}

} // namespace
