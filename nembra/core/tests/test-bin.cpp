/* Elements and bins: class metadata, templates, request pads, pad signals, children, lookup,
 * iteration, event and query dispatch, message forwarding, EOS aggregation, the SINK flag. */
#include "pipeline-test-elements.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

/* An element with request pads "sink_%u" that remembers the events sent to it and answers
 * position with a fixed value. */
struct PcReq {
  // This has to stay the first member: the functions below turn an NmbElement or GObject pointer
  // into a PcReq with a plain cast, which works only while both start at the same address.
  NmbElement element;
  // Number for the next pad requested without a name. It starts at 0 because GObject clears new
  // instances, and a request with an explicit name doesn't advance it.
  guint next;
  gint64 position;
  // Held by pointer because GObject allocates the instance without running C++ constructors.
  // pc_req_init creates the vector and pc_req_finalize deletes it, along with the event references
  // in it.
  std::vector<NmbEvent *> *events;
};
struct PcReqClass {
  NmbElementClass parent_class;
};

// The macro generates pc_req_get_type and pc_req_parent_class, and it expects pc_req_init and
// pc_req_class_init under exactly these names.
G_DEFINE_TYPE (PcReq, pc_req, NMB_TYPE_ELEMENT)

NmbPad *pc_req_request (NmbElement *element, NmbPadTemplate *templ, const gchar *name, const NmbCaps *)
{
  auto *self = reinterpret_cast<PcReq *> (element);
  // An explicit name is used as it is; otherwise the counter makes one. Two unnamed requests
  // therefore give sink_0 and sink_1, even if sink_7 was asked for by name in between. Both
  // branches allocate, so g_free fits either of them.
  gchar *padname = name ? g_strdup (name) : g_strdup_printf ("sink_%u", self->next++);
  NmbPad *pad = nmb_pad_new_from_template (templ, padname);
  g_free (padname);
  nmb_element_add_pad (element, pad);
  return pad;
}

gboolean pc_req_send_event (NmbElement *element, NmbEvent *event)
{
  // The event is stored without taking another reference, so the one passed in now belongs to the
  // vector until finalize. Tests can compare the stored pointers for as long as the element lives.
  reinterpret_cast<PcReq *> (element)->events->push_back (event);
  return TRUE;
}

gboolean pc_req_query (NmbElement *element, NmbQuery *query)
{
  // Position is the one query answered. The reply is in NMB_FORMAT_TIME whatever format was asked
  // for, and a FALSE tells the caller that this element has no answer.
  if (NMB_QUERY_TYPE (query) != NMB_QUERY_POSITION)
    return FALSE;
  nmb_query_set_position (query, NMB_FORMAT_TIME, reinterpret_cast<PcReq *> (element)->position);
  return TRUE;
}

void pc_req_finalize (GObject *object)
{
  auto *self = reinterpret_cast<PcReq *> (object);
  // The events go before the vector that lists them. Chaining up comes last, since the parent's
  // finalize tears down the base part of the same instance.
  for (auto *e : *self->events)
    nmb_event_unref (e);
  delete self->events;
  G_OBJECT_CLASS (pc_req_parent_class)->finalize (object);
}

void pc_req_class_init (PcReqClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = pc_req_finalize;
  auto *ec = NMB_ELEMENT_CLASS (klass);
  ec->request_new_pad = pc_req_request;
  ec->send_event = pc_req_send_event;
  ec->query = pc_req_query;
  nmb_element_class_set_metadata (ec, "Request sink", "Sink/Test", "Takes request pads", "Test Author <t@example.org>");
  static NmbStaticPadTemplate t =
      NMB_STATIC_PAD_TEMPLATE ("sink_%u", NMB_PAD_SINK, NMB_PAD_REQUEST, "audio/x-raw, rate=(int)[1, 96000]");
  nmb_element_class_add_static_pad_template (ec, &t);
}

void pc_req_init (PcReq *self)
{
  self->events = new std::vector<NmbEvent *> ();
  // The element has no pads until one is requested, so nothing else marks it as a sink at this
  // point. The tests on events, position and EOS put it in a bin and count on being treated as
  // one.
  NMB_OBJECT_FLAG_SET (self, NMB_ELEMENT_FLAG_SINK);
}

NmbElement *pc_req_new (const char *name, gint64 position = 0)
{
  // The new element has a floating reference. A caller either claims it with nmb_object_ref_sink
  // and unrefs it later, or hands it to a bin, which then owns it. The position is a plain field
  // rather than a property, so it is set after construction.
  auto *e = static_cast<PcReq *> (g_object_new (pc_req_get_type (), "name", name, nullptr));
  e->position = position;
  return NMB_ELEMENT (e);
}

TEST (Element, ClassMetadataAndTemplatesFromCapsText)
{
  NmbElement *e = NMB_ELEMENT (nmb_object_ref_sink (pc_req_new ("r")));
  auto *klass = NMB_ELEMENT_GET_CLASS (e);
  EXPECT_STREQ (nmb_element_class_get_metadata (klass, "long-name"), "Request sink");
  EXPECT_STREQ (nmb_element_class_get_metadata (klass, "klass"), "Sink/Test");
  EXPECT_STREQ (nmb_element_class_get_metadata (klass, "description"), "Takes request pads");
  EXPECT_STREQ (nmb_element_class_get_metadata (klass, "author"), "Test Author <t@example.org>");
  // An unknown key gives null rather than an empty string.
  EXPECT_EQ (nmb_element_class_get_metadata (klass, "nothing"), nullptr);
  NmbPadTemplate *t = nmb_element_class_get_pad_template (klass, "sink_%u");
  ASSERT_NE (t, nullptr);
  EXPECT_EQ (NMB_PAD_TEMPLATE_PRESENCE (t), NMB_PAD_REQUEST);
  // The template was written with [1, 96000] and comes back as [ 1, 96000 ], so the comparison is
  // with the serialised form of the parsed caps, not with the original text.
  gchar *caps = nmb_caps_to_string (NMB_PAD_TEMPLATE_CAPS (t));
  EXPECT_STREQ (caps, "audio/x-raw, rate=(int)[ 1, 96000 ]");
  g_free (caps);
  nmb_object_unref (e);
}

TEST (Element, DefaultNamesCountPerType)
{
  NmbElement *a = NMB_ELEMENT (nmb_object_ref_sink (nmb_bin_new (nullptr)));
  NmbElement *b = NMB_ELEMENT (nmb_object_ref_sink (nmb_bin_new (nullptr)));
  // Only the prefix and the difference are checked, because the number in a default name depends
  // on how many unnamed bins the process has made before. A result of 0 from rfind with position 0
  // means that the name starts with "bin".
  std::string na = NMB_OBJECT_NAME (a), nb = NMB_OBJECT_NAME (b);
  EXPECT_EQ (na.rfind ("bin", 0), 0u);
  EXPECT_NE (na, nb);
  nmb_object_unref (a);
  nmb_object_unref (b);
}

TEST (Element, StateAndReturnNames)
{
  EXPECT_STREQ (nmb_element_state_get_name (NMB_STATE_VOID_PENDING), "VOID_PENDING");
  EXPECT_STREQ (nmb_element_state_get_name (NMB_STATE_PLAYING), "PLAYING");
  EXPECT_STREQ (nmb_element_state_change_return_get_name (NMB_STATE_CHANGE_NO_PREROLL), "NO PREROLL");
  EXPECT_STREQ (nmb_state_change_get_name (NMB_STATE_CHANGE_READY_TO_PAUSED), "READY->PAUSED");
  // Pinning the numbers as well catches a reordering of the enumerators, which the name checks
  // alone would let through.
  EXPECT_EQ (NMB_STATE_PLAYING, 4);
  EXPECT_EQ (NMB_STATE_CHANGE_NO_PREROLL, 3);
}

// What on_pad_added saw while the signal was being emitted. The two booleans are overwritten on
// each call and so describe the latest pad, while calls adds up.
struct PadAddedSeen {
  bool stored = false;
  bool active = false;
  int calls = 0;
};

void on_pad_added (NmbElement *element, NmbPad *pad, gpointer data)
{
  auto *seen = static_cast<PadAddedSeen *> (data);
  seen->calls++;
  // The pad is looked up by name from inside the handler, which succeeds only if the element has
  // already stored it. The lookup returns a reference of its own, dropped once the pointers have
  // been compared.
  NmbPad *found = nmb_element_get_static_pad (element, NMB_OBJECT_NAME (pad));
  seen->stored = found == pad;
  if (found)
    nmb_object_unref (found);
  seen->active = nmb_pad_is_active (pad);
}

TEST (Element, RequestPadsAndPadAddedAfterTheyAreStoredAndActive)
{
  NmbElement *e = NMB_ELEMENT (nmb_object_ref_sink (pc_req_new ("r")));
  PadAddedSeen seen;
  g_signal_connect (e, "pad-added", G_CALLBACK (on_pad_added), &seen);
  // Asking with the template's own name leaves the choice of pad name to the element, while
  // "sink_7" further down fits the same template and is kept as the name.
  NmbPad *p0 = nmb_element_request_pad_simple (e, "sink_%u");
  ASSERT_NE (p0, nullptr);
  EXPECT_STREQ (NMB_OBJECT_NAME (p0), "sink_0");
  EXPECT_EQ (seen.calls, 1);
  EXPECT_TRUE (seen.stored);
  EXPECT_FALSE (seen.active) << "the element is in NULL";
  NmbPad *named = nmb_element_request_pad_simple (e, "sink_7");
  ASSERT_NE (named, nullptr);
  EXPECT_STREQ (NMB_OBJECT_NAME (named), "sink_7");
  // The class has no template that matches src_%u, so the request fails without a pad being made.
  EXPECT_EQ (nmb_element_request_pad_simple (e, "src_%u"), nullptr);
  EXPECT_EQ (nmb_element_request_pad_simple (e, "sink_7"), nullptr) << "names stay unique";

  /* A pad added while the element runs is active before anyone hears of it. */
  nmb_element_set_state (e, NMB_STATE_PAUSED);
  NmbPad *p1 = nmb_element_request_pad_simple (e, "sink_%u");
  // The flag now describes p1, since the handler has run again; for the pads requested in NULL it
  // was false.
  EXPECT_TRUE (seen.active);
  int removed = 0;
  // The unary plus turns the captureless lambda into a plain function pointer, which is what the
  // G_CALLBACK cast needs. The counter travels through the user data instead of a capture.
  g_signal_connect (e, "pad-removed",
                    G_CALLBACK (+[] (NmbElement *, NmbPad *, gpointer d) { (*static_cast<int *> (d))++; }), &removed);
  nmb_element_release_request_pad (e, p1);
  EXPECT_EQ (removed, 1);
  nmb_element_set_state (e, NMB_STATE_NULL);
  // Each successful request returned a reference that belongs to the test. That includes p1:
  // releasing it took it off the element but left this reference in place.
  for (auto *p : {p0, named, p1})
    nmb_object_unref (p);
  nmb_object_unref (e);
}

struct AddedSeen {
  NmbObject *parent = nullptr;
  bool had_bus = false;
  int added = 0, removed = 0;
};

TEST (Bin, ElementAddedAfterParentAndBusAreSet)
{
  NmbBin *pipe = NMB_BIN (nmb_object_ref_sink (nmb_pipeline_new ("p")));
  AddedSeen seen;
  g_signal_connect (pipe, "element-added", G_CALLBACK (+[] (NmbBin *, NmbElement *el, gpointer d) {
                      auto *s = static_cast<AddedSeen *> (d);
                      s->added++;
                      // The handler runs inside nmb_bin_add, so parent and bus are recorded as
                      // they stand at emission. Reading them after the add would not show whether
                      // they were set before the signal.
                      s->parent = NMB_OBJECT_PARENT (el);
                      NmbBus *bus = nmb_element_get_bus (el);
                      s->had_bus = bus != nullptr;
                      if (bus)
                        nmb_object_unref (bus);
                    }),
                    &seen);
  g_signal_connect (pipe, "element-removed",
                    G_CALLBACK (+[] (NmbBin *, NmbElement *, gpointer d) { static_cast<AddedSeen *> (d)->removed++; }),
                    &seen);
  NmbElement *sink = pc_test_sink_new ("s");
  ASSERT_TRUE (nmb_bin_add (pipe, sink));
  EXPECT_EQ (seen.added, 1);
  EXPECT_EQ (seen.parent, NMB_OBJECT (pipe));
  EXPECT_TRUE (seen.had_bus);
  /* A second element of the same name is refused. */
  EXPECT_FALSE (nmb_bin_add (pipe, pc_test_sink_new ("s")));
  EXPECT_TRUE (nmb_bin_remove (pipe, sink));
  EXPECT_EQ (seen.removed, 1);
  EXPECT_EQ (NMB_BIN_NUMCHILDREN (pipe), 0);
  nmb_object_unref (pipe);
}

TEST (Bin, SinkFlagFollowsTheChildren)
{
  NmbBin *bin = NMB_BIN (nmb_object_ref_sink (nmb_bin_new ("b")));
  EXPECT_FALSE (NMB_ELEMENT_IS_SINK (bin));
  NmbElement *sink = pc_test_sink_new ("s");
  // This extra reference keeps the sink alive after nmb_bin_remove gives up the bin's own, and is
  // dropped at the end of the test.
  nmb_object_ref (sink);
  nmb_bin_add (bin, sink);
  EXPECT_TRUE (NMB_ELEMENT_IS_SINK (bin));
  nmb_bin_add (bin, pc_test_src_new ("src", 1));
  EXPECT_TRUE (NMB_ELEMENT_IS_SOURCE (bin));
  // With the sink gone only the source is left, so the flag has to be worked out again on removal
  // and not just set on adding.
  nmb_bin_remove (bin, sink);
  EXPECT_FALSE (NMB_ELEMENT_IS_SINK (bin));
  nmb_object_unref (sink);
  nmb_object_unref (bin);
}

/* State changes go sinks first: a linked element after what it feeds, and among elements not linked
 * yet the sinks before the rest, whatever the order they were added in (a decoder bin whose pads
 * come later must not stream into sinks that are not ready). */
TEST (Bin, SortedIterationPutsSinksFirstThenWhatFeedsThem)
{
  NmbBin *bin = NMB_BIN (nmb_object_ref_sink (nmb_pipeline_new ("p")));
  NmbElement *loose = pc_test_src_new ("loose", 1); /* nothing linked yet, added first */
  NmbElement *src = pc_test_src_new ("src", 1);
  NmbElement *pass = pc_test_pass_new ("pass");
  NmbElement *sink = pc_test_sink_new ("sink");
  NmbElement *late = pc_test_sink_new ("late");
  nmb_bin_add_many (bin, loose, src, pass, sink, late, nullptr);
  ASSERT_TRUE (nmb_element_link_many (src, pass, sink, nullptr));
  std::vector<std::string> order;
  NmbIterator *it = nmb_bin_iterate_sorted (bin);
  GValue v = G_VALUE_INIT;
  while (nmb_iterator_next (it, &v) == NMB_ITERATOR_OK) {
    // The name is copied into the vector before g_value_unset, because the GValue's reference to
    // the element is dropped there. The unset is also needed to make the value ready for the next
    // round.
    order.push_back (NMB_OBJECT_NAME (g_value_get_object (&v)));
    g_value_unset (&v);
  }
  nmb_iterator_free (it);
  // The two sinks lead, in the order they were added. Next is loose, which feeds nothing and so
  // waits for no one. Then pass follows the sink it feeds, and src follows pass, although src was
  // added before both.
  EXPECT_EQ (order, (std::vector<std::string>{"sink", "late", "loose", "pass", "src"}));
  nmb_object_unref (bin);
}

TEST (Bin, LookupByNameAndRecursiveIteration)
{
  NmbBin *top = NMB_BIN (nmb_object_ref_sink (nmb_pipeline_new ("top")));
  NmbElement *inner = nmb_bin_new ("inner");
  nmb_bin_add (top, inner);
  nmb_bin_add (top, pc_test_src_new ("a", 1));
  nmb_bin_add (NMB_BIN (inner), pc_test_sink_new ("deep"));
  // The element sits one level down in inner, so finding it from top shows that the lookup
  // descends. The result is a reference the test must drop.
  NmbElement *deep = nmb_bin_get_by_name (top, "deep");
  ASSERT_NE (deep, nullptr);
  EXPECT_EQ (nmb_bin_get_by_name (top, "missing"), nullptr);
  // There is no "a" in inner, so the search has to carry on in its parent, top.
  NmbElement *up = nmb_bin_get_by_name_recurse_up (NMB_BIN (inner), "a");
  ASSERT_NE (up, nullptr);
  nmb_object_unref (up);

  NmbIterator *it = nmb_bin_iterate_recurse (top);
  std::set<std::string> names;
  GValue v = G_VALUE_INIT;
  NmbIteratorResult r;
  bool resynced = false;
  // The loop runs until DONE instead of while OK, since a RESYNC is expected midway. After it the
  // iteration starts over, so names collected so far are thrown away.
  while ((r = nmb_iterator_next (it, &v)) != NMB_ITERATOR_DONE) {
    if (r == NMB_ITERATOR_RESYNC) {
      resynced = true;
      names.clear ();
      nmb_iterator_resync (it);
      continue;
    }
    ASSERT_EQ (r, NMB_ITERATOR_OK);
    names.insert (NMB_OBJECT_NAME (g_value_get_object (&v)));
    g_value_unset (&v);
    // The change is made after the first element has been taken, while the iterator is in use.
    // Testing resynced keeps it to one time: the set is cleared on resync and reaches size 1
    // again, which would otherwise try to add a second "late".
    if (!resynced && names.size () == 1)
      nmb_bin_add (NMB_BIN (inner), pc_test_pass_new ("late")); /* a change below: resync */
  }
  EXPECT_TRUE (resynced);
  EXPECT_EQ (names, (std::set<std::string>{"inner", "a", "deep", "late"}));
  nmb_iterator_free (it);
  nmb_object_unref (deep);
  nmb_object_unref (top);
}

TEST (Bin, UpstreamEventsGoToEverySinkAsTheSameObject)
{
  NmbBin *bin = NMB_BIN (nmb_object_ref_sink (nmb_bin_new ("b")));
  auto *a = reinterpret_cast<PcReq *> (pc_req_new ("a"));
  auto *b = reinterpret_cast<PcReq *> (pc_req_new ("b"));
  nmb_bin_add (bin, NMB_ELEMENT (a));
  nmb_bin_add (bin, NMB_ELEMENT (b));
  NmbEvent *seek =
      nmb_event_new_seek (1.0, NMB_FORMAT_TIME, NMB_SEEK_FLAG_FLUSH, NMB_SEEK_TYPE_SET, 0, NMB_SEEK_TYPE_NONE, -1);
  EXPECT_TRUE (nmb_element_send_event (NMB_ELEMENT (bin), seek));
  ASSERT_EQ (a->events->size (), 1u);
  ASSERT_EQ (b->events->size (), 1u);
  // Sending gave the test's reference away, but the pointer can still be compared because both
  // elements keep the event in their vectors. Equal pointers show that the sinks got one shared
  // event and not copies.
  EXPECT_EQ ((*a->events)[0], seek);
  EXPECT_EQ ((*b->events)[0], seek);
  nmb_object_unref (bin);
}

TEST (Bin, PositionIsTheMaximumOverTheSinks)
{
  NmbBin *bin = NMB_BIN (nmb_object_ref_sink (nmb_bin_new ("b")));
  // The largest value is neither first nor last, so a bin that merely returned the first or the
  // last answer would fail: 40, 70 and 10 ms must give 70.
  nmb_bin_add (bin, pc_req_new ("a", 40 * NMB_MSECOND));
  nmb_bin_add (bin, pc_req_new ("b", 70 * NMB_MSECOND));
  nmb_bin_add (bin, pc_req_new ("c", 10 * NMB_MSECOND));
  gint64 pos = -1;
  EXPECT_TRUE (nmb_element_query_position (NMB_ELEMENT (bin), NMB_FORMAT_TIME, &pos));
  EXPECT_EQ (pos, 70 * NMB_MSECOND);
  nmb_object_unref (bin);
}

TEST (Bin, ChildMessagesReachThePipelineBusWithTheirSource)
{
  NmbElement *pipe = NMB_ELEMENT (nmb_object_ref_sink (nmb_pipeline_new ("p")));
  NmbElement *inner = nmb_bin_new ("inner");
  NmbElement *child = pc_test_pass_new ("child");
  nmb_bin_add (NMB_BIN (pipe), inner);
  nmb_bin_add (NMB_BIN (inner), child);
  // The message has to climb two levels, from child through inner to the pipeline. The source
  // checked below is still child, so the bins pass it on without putting themselves in its place.
  nmb_element_post_message (child, nmb_message_new_application (NMB_OBJECT (child), nmb_structure_new_empty ("hello")));
  NmbBus *bus = nmb_pipeline_get_bus (NMB_PIPELINE (pipe));
  NmbMessage *m = nmb_bus_pop_filtered (bus, NMB_MESSAGE_APPLICATION);
  ASSERT_NE (m, nullptr);
  EXPECT_EQ (NMB_MESSAGE_SRC (m), NMB_OBJECT (child));
  nmb_message_unref (m);
  nmb_object_unref (bus);
  nmb_object_unref (pipe);
}

TEST (Bin, EosIsPostedOnceWhenEverySinkIsDoneAndThePipelinePlays)
{
  NmbElement *pipe = NMB_ELEMENT (nmb_object_ref_sink (nmb_pipeline_new ("p")));
  NmbElement *a = pc_req_new ("a");
  NmbElement *b = pc_req_new ("b");
  nmb_bin_add_many (NMB_BIN (pipe), a, b, nullptr);
  NmbBus *bus = nmb_pipeline_get_bus (NMB_PIPELINE (pipe));
  // PcReq doesn't wait for data on the way to PAUSED, so the change is complete on return and no
  // waiting is needed before the EOS messages are posted.
  ASSERT_EQ (nmb_element_set_state (pipe, NMB_STATE_PAUSED), NMB_STATE_CHANGE_SUCCESS);
  NmbMessage *eos_a = nmb_message_new_eos (NMB_OBJECT (a));
  nmb_message_set_seqnum (eos_a, 41);
  nmb_element_post_message (a, eos_a);
  NmbMessage *eos_b = nmb_message_new_eos (NMB_OBJECT (b));
  nmb_message_set_seqnum (eos_b, 42);
  nmb_element_post_message (b, eos_b);
  /* Not before the pipeline is PLAYING, and then after its state change. */
  EXPECT_EQ (nmb_bus_pop_filtered (bus, NMB_MESSAGE_EOS), nullptr);
  ASSERT_EQ (nmb_element_set_state (pipe, NMB_STATE_PLAYING), NMB_STATE_CHANGE_SUCCESS);
  NmbMessage *m = nmb_bus_pop_filtered (bus, static_cast<NmbMessageType> (NMB_MESSAGE_EOS | NMB_MESSAGE_STATE_CHANGED));
  // State changes are popped and released until something else turns up. An empty bus gives null,
  // which ends the loop and fails the assertion after it.
  while (m && NMB_MESSAGE_TYPE (m) == NMB_MESSAGE_STATE_CHANGED) {
    nmb_message_unref (m);
    m = nmb_bus_pop_filtered (bus, static_cast<NmbMessageType> (NMB_MESSAGE_EOS | NMB_MESSAGE_STATE_CHANGED));
  }
  ASSERT_NE (m, nullptr);
  EXPECT_EQ (NMB_MESSAGE_SRC (m), NMB_OBJECT (pipe));
  // The two sinks posted 41 and then 42. The pipeline's own EOS carries 42, the number from the
  // message that completed the set.
  EXPECT_EQ (nmb_message_get_seqnum (m), 42u);
  nmb_message_unref (m);
  /* A sink repeating itself does not make a second EOS. */
  nmb_element_post_message (b, nmb_message_new_eos (NMB_OBJECT (b)));
  EXPECT_EQ (nmb_bus_pop_filtered (bus, NMB_MESSAGE_EOS), nullptr);
  nmb_element_set_state (pipe, NMB_STATE_NULL);
  nmb_object_unref (bus);
  nmb_object_unref (pipe);
}

} // namespace
