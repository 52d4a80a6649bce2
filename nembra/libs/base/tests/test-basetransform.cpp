/*
 * Tests the base transform through two small elements, one that adds one to each byte and one that
 * records a controllable property. The fixture links the element between a bare upstream pad and a
 * downstream pad and pushes events and buffers in by hand. The downstream pad keeps what arrives,
 * so a test can compare contents as well as object identity. It also limits the caps it accepts,
 * which is how negotiation is exercised. Stream-start, caps and segment have to be sent before the
 * first buffer.
 */
#include <gtest/gtest.h>

#include <nmb/base/basetransform.h>
#include <nmb/buffer.h>
#include <nmb/caps.h>
#include <nmb/controller/directcontrolbinding.h>
#include <nmb/controller/interpolationcontrolsource.h>
#include <nmb/controller/objectcontrol.h>
#include <nmb/event.h>
#include <nmb/paramspecs.h>
#include <nmb/query.h>

#include <atomic>
#include <vector>

/* A transform that adds one to every byte, in place or into a new buffer. */
struct AddOne {
  NmbBaseTransform parent;
};
struct AddOneClass {
  NmbBaseTransformClass parent_class;
};

G_DEFINE_TYPE (AddOne, add_one, NMB_TYPE_BASE_TRANSFORM)

namespace {

// The templates leave the width open, so a limit on the width seen in a test can come just from
// restricted_query.
NmbStaticPadTemplate any_src = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "test/x-data");
NmbStaticPadTemplate any_sink = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "test/x-data");

// In-place variant: the buffer is mapped for reading and writing and changed where it is, so input
// and output are the same memory.
NmbFlowReturn add_one_ip (NmbBaseTransform *, NmbBuffer *buf)
{
  NmbMapInfo map;
  if (!nmb_buffer_map (buf, &map, NMB_MAP_READWRITE))
    return NMB_FLOW_ERROR;
  for (gsize i = 0; i < map.size; i++)
    map.data[i]++;
  nmb_buffer_unmap (buf, &map);
  return NMB_FLOW_OK;
}

// Copying variant: reads one buffer and writes the other, leaving the input as it was. The loop
// runs over the input size, so the output must be at least as large.
NmbFlowReturn add_one (NmbBaseTransform *, NmbBuffer *in, NmbBuffer *out)
{
  NmbMapInfo imap, omap;
  if (!nmb_buffer_map (in, &imap, NMB_MAP_READ))
    return NMB_FLOW_ERROR;
  if (!nmb_buffer_map (out, &omap, NMB_MAP_WRITE)) {
    // The input is already mapped at this point and has to be released before giving up.
    nmb_buffer_unmap (in, &imap);
    return NMB_FLOW_ERROR;
  }
  for (gsize i = 0; i < imap.size; i++)
    omap.data[i] = imap.data[i] + 1;
  nmb_buffer_unmap (out, &omap);
  nmb_buffer_unmap (in, &imap);
  return NMB_FLOW_OK;
}

} // namespace

static void add_one_class_init (AddOneClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &any_src);
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &any_sink);
  // Both variants are installed; the in-place setting of the element decides which one runs.
  NMB_BASE_TRANSFORM_CLASS (klass)->transform_ip = add_one_ip;
  NMB_BASE_TRANSFORM_CLASS (klass)->transform = add_one;
}

static void add_one_init (AddOne *) {}

/* A transform with a controllable "level": each buffer it sees records the level it had then. */
struct Level {
  NmbBaseTransform parent;
  // Held by pointer because GObject allocates instances without running C++ constructors.
  // level_init creates both objects and level_finalize deletes them.
  std::atomic<gdouble> *level;
  // Appended to during a pad push and read once the push has returned, so it has no lock.
  std::vector<gdouble> *seen;
};
struct LevelClass {
  NmbBaseTransformClass parent_class;
};

G_DEFINE_TYPE (Level, level, NMB_TYPE_BASE_TRANSFORM)

namespace {

// Starts at 1 because GObject reserves property id 0.
enum { PROP_LEVEL = 1 };

// Stores the level in force when this buffer is processed and leaves the buffer alone. The
// controlled tests rely on the base class having updated the property before this call.
NmbFlowReturn level_record (NmbBaseTransform *trans, NmbBuffer *)
{
  auto *self = (Level *)trans;
  self->seen->push_back (self->level->load ());
  return NMB_FLOW_OK;
}

void level_set_property (GObject *object, guint id, const GValue *value, GParamSpec *)
{
  if (id == PROP_LEVEL)
    ((Level *)object)->level->store (g_value_get_double (value));
}

void level_get_property (GObject *object, guint id, GValue *value, GParamSpec *)
{
  if (id == PROP_LEVEL)
    g_value_set_double (value, ((Level *)object)->level->load ());
}

// Frees the two C++ objects and then chains up, which is needed for the parent classes to release
// their own data.
void level_finalize (GObject *object)
{
  delete ((Level *)object)->level;
  delete ((Level *)object)->seen;
  G_OBJECT_CLASS (level_parent_class)->finalize (object);
}

} // namespace

static void level_class_init (LevelClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = level_set_property;
  object_class->get_property = level_get_property;
  object_class->finalize = level_finalize;
  // The controllable flag allows a control binding on the property. The maximum of 10.0 is also
  // the top of the ramp used below, so no ramp value falls outside the range.
  g_object_class_install_property (
      object_class, PROP_LEVEL,
      g_param_spec_double ("level", "Level", "A controllable level", 0.0, 10.0, 0.0,
                           (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | NMB_PARAM_CONTROLLABLE)));
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &any_src);
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &any_sink);
  NMB_BASE_TRANSFORM_CLASS (klass)->transform_ip = level_record;
  // Has level_record called in passthrough mode too; otherwise the passthrough test would find
  // nothing recorded.
  NMB_BASE_TRANSFORM_CLASS (klass)->transform_ip_on_passthrough = TRUE;
}

static void level_init (Level *self)
{
  self->level = new std::atomic<gdouble> (0.0);
  self->seen = new std::vector<gdouble> ();
}

namespace {

// Owns one reference to each buffer and event received. Holding them until the fixture is
// destroyed keeps the addresses from being reused, so comparing pointers is meaningful.
struct Collected {
  std::vector<NmbBuffer *> buffers;
  std::vector<NmbEvent *> events;
  ~Collected ()
  {
    for (auto *b : buffers)
      nmb_buffer_unref (b);
    for (auto *e : events)
      nmb_event_unref (e);
  }
};

// A chain function is given ownership of the buffer; storing the pointer passes that reference to
// Collected, so there is no unref here.
NmbFlowReturn collect_chain (NmbPad *pad, NmbObject *, NmbBuffer *buffer)
{
  auto *c = (Collected *)g_object_get_data (G_OBJECT (pad), "collected");
  c->buffers.push_back (buffer);
  return NMB_FLOW_OK;
}

// Takes over the event's reference in the same way, without calling the default handler, which
// would consume it.
gboolean collect_event (NmbPad *pad, NmbObject *, NmbEvent *event)
{
  auto *c = (Collected *)g_object_get_data (G_OBJECT (pad), "collected");
  c->events.push_back (event);
  return TRUE;
}

// Answers caps queries with widths 1 to 10, narrowed by the filter if there is one: a filter of
// width 5 leaves 5, and one of width 50 leaves empty caps. Other queries get the default handling.
gboolean restricted_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  if (NMB_QUERY_TYPE (query) == NMB_QUERY_CAPS) {
    nmb::CapsRef caps (nmb_caps_from_string ("test/x-data, width=(int)[ 1, 10 ]"));
    NmbCaps *filter;
    nmb_query_parse_caps (query, &filter);
    if (filter)
      caps = nmb::CapsRef (nmb_caps_intersect (filter, caps.get ()));
    nmb_query_set_caps_result (query, caps.get ());
    return TRUE;
  }
  return nmb_pad_query_default (pad, parent, query);
}

class Transform : public ::testing::Test {
protected:
  // Lets a derived fixture choose the element. This works because SetUp runs after construction,
  // when the virtual call already reaches the override.
  virtual GType element_type () { return add_one_get_type (); }
  void SetUp () override
  {
    trans = (NmbBaseTransform *)g_object_new (element_type (), nullptr);
    // The element and both pads are in no bin, so the fixture owns them and releases them in
    // TearDown.
    nmb_object_ref_sink (trans);
    upstream = nmb_pad_new ("up", NMB_PAD_SRC);
    downstream = nmb_pad_new ("down", NMB_PAD_SINK);
    nmb_object_ref_sink (upstream);
    nmb_object_ref_sink (downstream);
    // Attached before the pad is activated, since the chain and event functions use the pointer
    // without checking it.
    g_object_set_data (G_OBJECT (downstream), "collected", &collected);
    nmb_pad_set_chain_function_full (downstream, collect_chain, nullptr, nullptr);
    nmb_pad_set_event_function_full (downstream, collect_event, nullptr, nullptr);
    nmb_pad_set_query_function_full (downstream, restricted_query, nullptr, nullptr);
    ASSERT_EQ (nmb_pad_link (upstream, trans->sinkpad), NMB_PAD_LINK_OK);
    ASSERT_EQ (nmb_pad_link (trans->srcpad, downstream), NMB_PAD_LINK_OK);
    nmb_pad_set_active (upstream, TRUE);
    nmb_pad_set_active (downstream, TRUE);
    // Reaching PAUSED activates the element's own pads; before that they would refuse data.
    ASSERT_EQ (nmb_element_set_state (NMB_ELEMENT (trans), NMB_STATE_PAUSED), NMB_STATE_CHANGE_SUCCESS);
  }
  void TearDown () override
  {
    // The element is stopped before the pads on either side are deactivated. The collected items
    // outlive this function and go when the fixture is destroyed.
    nmb_element_set_state (NMB_ELEMENT (trans), NMB_STATE_NULL);
    nmb_pad_set_active (upstream, FALSE);
    nmb_pad_set_active (downstream, FALSE);
    nmb_object_unref (upstream);
    nmb_object_unref (downstream);
    nmb_object_unref (trans);
  }
  // Sends the three events a stream must open with, in their required order. The segment maps a
  // timestamp to stream time as pts - segment_start + segment_time.
  void start_stream (const char *caps_text, NmbClockTime segment_start = 0, NmbClockTime segment_time = 0)
  {
    nmb_pad_push_event (upstream, nmb_event_new_stream_start ("s"));
    nmb::CapsRef caps (nmb_caps_from_string (caps_text));
    nmb_pad_push_event (upstream, nmb_event_new_caps (caps.get ()));
    NmbSegment segment;
    nmb_segment_init (&segment, NMB_FORMAT_TIME);
    segment.start = segment.position = segment_start;
    segment.time = segment_time;
    nmb_pad_push_event (upstream, nmb_event_new_segment (&segment));
  }
  // The timestamp and the DISCONT flag are there so a test can see whether metadata survives the
  // transform.
  NmbBuffer *data_buffer ()
  {
    guint8 bytes[3] = {1, 2, 3};
    NmbBuffer *b = nmb_buffer_new_memdup (bytes, 3);
    NMB_BUFFER_PTS (b) = 42;
    NMB_BUFFER_FLAG_SET (b, NMB_BUFFER_FLAG_DISCONT);
    return b;
  }

  NmbBaseTransform *trans = nullptr;
  NmbPad *upstream = nullptr, *downstream = nullptr;
  Collected collected;
};

TEST_F (Transform, CopyTransformWritesANewBufferKeepingTimestampsAndFlags)
{
  start_stream ("test/x-data, width=(int)5");
  NmbBuffer *in = data_buffer ();
  // The push gives away one reference; this extra one keeps the input readable afterwards, to show
  // that its bytes did not change.
  nmb_buffer_ref (in);
  ASSERT_EQ (nmb_pad_push (upstream, in), NMB_FLOW_OK);
  ASSERT_EQ (collected.buffers.size (), 1u);
  NmbBuffer *out = collected.buffers[0];
  // Neither in-place nor passthrough was requested, so the output has to be a separate buffer.
  EXPECT_NE (out, in);
  EXPECT_EQ (NMB_BUFFER_PTS (out), 42u);
  EXPECT_TRUE (NMB_BUFFER_FLAG_IS_SET (out, NMB_BUFFER_FLAG_DISCONT));
  guint8 expect[3] = {2, 3, 4};
  EXPECT_EQ (nmb_buffer_memcmp (out, 0, expect, 3), 0);
  guint8 orig[3] = {1, 2, 3};
  EXPECT_EQ (nmb_buffer_memcmp (in, 0, orig, 3), 0);
  nmb_buffer_unref (in);
}

TEST_F (Transform, InPlaceAndPassthroughModes)
{
  start_stream ("test/x-data, width=(int)5");
  // Now add_one_ip does the work, and 1, 2, 3 must still come out as 2, 3, 4.
  nmb_base_transform_set_in_place (trans, TRUE);
  ASSERT_EQ (nmb_pad_push (upstream, data_buffer ()), NMB_FLOW_OK);
  guint8 expect[3] = {2, 3, 4};
  ASSERT_EQ (collected.buffers.size (), 1u);
  EXPECT_EQ (nmb_buffer_memcmp (collected.buffers[0], 0, expect, 3), 0);

  // Passthrough takes precedence over the in-place setting made above: the same buffer comes out
  // with its bytes still 1, 2, 3.
  nmb_base_transform_set_passthrough (trans, TRUE);
  NmbBuffer *in = data_buffer ();
  ASSERT_EQ (nmb_pad_push (upstream, in), NMB_FLOW_OK);
  ASSERT_EQ (collected.buffers.size (), 2u);
  EXPECT_EQ (collected.buffers[1], in);
  guint8 orig[3] = {1, 2, 3};
  EXPECT_EQ (nmb_buffer_memcmp (in, 0, orig, 3), 0);
}

TEST_F (Transform, ForwardsTheSameEventObjects)
{
  nmb_pad_push_event (upstream, nmb_event_new_stream_start ("s"));
  nmb::CapsRef caps (nmb_caps_from_string ("test/x-data, width=(int)5"));
  // The raw pointers are kept for comparison after the push; the references held by the collector
  // keep the forwarded events alive.
  NmbEvent *caps_ev = nmb_event_new_caps (caps.get ());
  NmbSegment segment;
  nmb_segment_init (&segment, NMB_FORMAT_TIME);
  NmbEvent *seg_ev = nmb_event_new_segment (&segment);
  nmb_pad_push_event (upstream, caps_ev);
  nmb_pad_push_event (upstream, seg_ev);
  ASSERT_EQ (nmb_pad_push (upstream, data_buffer ()), NMB_FLOW_OK);
  // Other events may arrive as well, so the list is searched for these two instead of being
  // compared by position.
  bool saw_caps = false, saw_segment = false;
  for (auto *e : collected.events) {
    saw_caps = saw_caps || e == caps_ev;
    saw_segment = saw_segment || e == seg_ev;
  }
  EXPECT_TRUE (saw_caps);
  EXPECT_TRUE (saw_segment);
  EXPECT_TRUE (trans->have_segment);
}

// The query enters at the sink pad, but the expected range is the one the downstream pad reports,
// so it has to travel through the element. Width 5 lies within 1 to 10 and is accepted; 50 does
// not and is refused.
TEST_F (Transform, CapsQueriesAreAnsweredFromTheOtherSidesPeer)
{
  nmb::CapsRef caps (nmb_pad_query_caps (trans->sinkpad, nullptr));
  ASSERT_TRUE (caps);
  nmb::CapsRef expected (nmb_caps_from_string ("test/x-data, width=(int)[ 1, 10 ]"));
  EXPECT_TRUE (nmb_caps_is_equal (caps.get (), expected.get ()));
  nmb::CapsRef ok (nmb_caps_from_string ("test/x-data, width=(int)5"));
  nmb::CapsRef too_wide (nmb_caps_from_string ("test/x-data, width=(int)50"));
  EXPECT_TRUE (nmb_pad_query_accept_caps (trans->sinkpad, ok.get ()));
  EXPECT_FALSE (nmb_pad_query_accept_caps (trans->sinkpad, too_wide.get ()));
}

TEST_F (Transform, RefusedCapsAreNotNegotiated)
{
  nmb_pad_push_event (upstream, nmb_event_new_stream_start ("s"));
  nmb::CapsRef caps (nmb_caps_from_string ("test/x-data, width=(int)50"));
  // The refusal must reach the sender as the return value of the push, as width 50 is beyond the
  // downstream limit of 10.
  EXPECT_FALSE (nmb_pad_push_event (upstream, nmb_event_new_caps (caps.get ())));
}

/* "level" bound absolutely to a linear ramp from 0 at stream time 0 to 10 at 1 s. */
class ControlledTransform : public Transform {
protected:
  GType element_type () override { return level_get_type (); }
  // Binds the level to two control points, so it rises by 1.0 every 100 ms. The absolute binding
  // uses the control values directly as property values instead of scaling them to the property's
  // range.
  void bind_ramp ()
  {
    NmbControlSource *source = nmb_interpolation_control_source_new ();
    nmb_object_ref_sink (source);
    auto *timed = NMB_TIMED_VALUE_CONTROL_SOURCE (source);
    ASSERT_TRUE (nmb_timed_value_control_source_set (timed, 0, 0.0));
    ASSERT_TRUE (nmb_timed_value_control_source_set (timed, NMB_SECOND, 10.0));
    ASSERT_TRUE (nmb_object_add_control_binding (
        NMB_OBJECT (trans), nmb_direct_control_binding_new_absolute (NMB_OBJECT (trans), "level", source)));
    // The binding keeps the control source alive from here on.
    nmb_object_unref (source);
  }
  // Pushes one buffer per timestamp and returns a copy of all levels recorded so far. It checks
  // with EXPECT because ASSERT cannot be used in a function that returns a value.
  std::vector<gdouble> push_at (std::initializer_list<NmbClockTime> times)
  {
    for (NmbClockTime pts : times) {
      NmbBuffer *b = nmb_buffer_new_allocate (nullptr, 4, nullptr);
      NMB_BUFFER_PTS (b) = pts;
      EXPECT_EQ (nmb_pad_push (upstream, b), NMB_FLOW_OK);
    }
    return *((Level *)trans)->seen;
  }
};

TEST_F (ControlledTransform, ControlledPropertyFollowsTheRampAtEachBuffersStreamTime)
{
  bind_ramp ();
  start_stream ("test/x-data, width=(int)5");
  // Start and time of the segment are both 0, so stream time equals the timestamp: 250 ms is a
  // quarter of the ramp and gives 2.5.
  auto seen = push_at ({0, 250 * NMB_MSECOND, 500 * NMB_MSECOND, NMB_SECOND});
  ASSERT_EQ (seen.size (), 4u);
  EXPECT_DOUBLE_EQ (seen[0], 0.0);
  EXPECT_DOUBLE_EQ (seen[1], 2.5);
  EXPECT_DOUBLE_EQ (seen[2], 5.0);
  EXPECT_DOUBLE_EQ (seen[3], 10.0);
}

TEST_F (ControlledTransform, StreamTimeNotTimestampDrivesTheValues)
{
  bind_ramp ();
  // Segment of a seek to 10 s of a stream whose time restarts at 0 there.
  start_stream ("test/x-data, width=(int)5", 10 * NMB_SECOND, 0);
  // A buffer that starts before the segment counts from its start, where it is clipped.
  auto seen = push_at ({9 * NMB_SECOND + 900 * NMB_MSECOND, 10 * NMB_SECOND + 200 * NMB_MSECOND});
  ASSERT_EQ (seen.size (), 2u);
  // 9.9 s lies before the segment start, is clipped to 10 s and so has stream time 0.
  EXPECT_DOUBLE_EQ (seen[0], 0.0);
  // 10.2 - 10 + 0 = 0.2 s, which gives 2.0; the raw timestamp lies far beyond the end of the ramp.
  EXPECT_DOUBLE_EQ (seen[1], 2.0);
}

TEST_F (ControlledTransform, PassthroughBuffersAlsoSyncTheValues)
{
  bind_ramp ();
  start_stream ("test/x-data, width=(int)5");
  // The data is not transformed in this mode, yet the level must still follow the ramp: 750 ms
  // gives 7.5.
  nmb_base_transform_set_passthrough (trans, TRUE);
  auto seen = push_at ({750 * NMB_MSECOND});
  ASSERT_EQ (seen.size (), 1u);
  EXPECT_DOUBLE_EQ (seen[0], 7.5);
}

TEST_F (ControlledTransform, UntimedBuffersLeaveTheValueAlone)
{
  bind_ramp ();
  start_stream ("test/x-data, width=(int)5");
  // Set by hand after the binding exists. A buffer without a timestamp has no stream time to look
  // up, so 3.0 must remain; treating it as time 0 would record 0.0.
  g_object_set (trans, "level", 3.0, nullptr);
  auto seen = push_at ({NMB_CLOCK_TIME_NONE});
  ASSERT_EQ (seen.size (), 1u);
  EXPECT_DOUBLE_EQ (seen[0], 3.0);
}

} // namespace
