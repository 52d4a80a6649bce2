// How a source settles its caps with whatever is downstream: once, within its own caps, whatever
// downstream answers.
#include <gtest/gtest.h>

#include <nmb/base/pushsrc.h>
#include <nmb/caps.h>
#include <nmb/event.h>
#include <nmb/pad.h>
#include <nmb/query.h>

#include <atomic>
#include <string>

/* Push sources of small buffers counting how often they negotiate: one that makes a bounded
 * video size, one that makes anything (no caps at all). */
struct CountingSrc {
  NmbPushSrc parent;
  std::atomic<int> *negotiations;
};
struct CountingSrcClass {
  NmbPushSrcClass parent_class;
};
struct SizedSrc {
  CountingSrc parent;
};
struct SizedSrcClass {
  CountingSrcClass parent_class;
};
struct AnySrc {
  CountingSrc parent;
};
struct AnySrcClass {
  CountingSrcClass parent_class;
};

G_DEFINE_TYPE (CountingSrc, counting_src, NMB_TYPE_PUSH_SRC)
G_DEFINE_TYPE (SizedSrc, sized_src, counting_src_get_type ())
G_DEFINE_TYPE (AnySrc, any_src, counting_src_get_type ())

namespace {

NmbStaticPadTemplate sized_template =
    NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "video/x-raw, width=(int)[ 1, 100 ]");
NmbStaticPadTemplate any_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");

NmbFlowReturn counting_create (NmbPushSrc *, NmbBuffer **buf)
{
  *buf = nmb_buffer_new_allocate (nullptr, 1, nullptr);
  return NMB_FLOW_OK;
}

gboolean counting_negotiate (NmbBaseSrc *src)
{
  (*((CountingSrc *)src)->negotiations)++;
  return nmb_base_src_negotiate (src);
}

} // namespace

static void counting_src_class_init (CountingSrcClass *klass)
{
  NMB_BASE_SRC_CLASS (klass)->negotiate = counting_negotiate;
  NMB_PUSH_SRC_CLASS (klass)->create = counting_create;
}
static void counting_src_init (CountingSrc *src)
{
  src->negotiations = new std::atomic<int> (0);
}
static void sized_src_class_init (SizedSrcClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &sized_template);
}
static void sized_src_init (SizedSrc *) {}
static void any_src_class_init (AnySrcClass *klass)
{
  nmb_element_class_add_static_pad_template (NMB_ELEMENT_CLASS (klass), &any_template);
}
static void any_src_init (AnySrc *) {}

namespace {

/* Downstream of the source: a bare sink pad that answers caps queries with fixed caps text
 * (ignoring the filter, as a pad that takes anything may), takes every buffer and notes the
 * end of the stream. */
struct Downstream {
  NmbPad *pad = nullptr;
  std::string answer;
  std::atomic<int> buffers{0};
  std::atomic<bool> eos{false};
};

gboolean answer_caps (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  auto *down = static_cast<Downstream *> (g_object_get_data (G_OBJECT (pad), "downstream"));
  if (NMB_QUERY_TYPE (query) == NMB_QUERY_CAPS) {
    nmb::CapsRef caps (nmb_caps_from_string (down->answer.c_str ()));
    nmb_query_set_caps_result (query, caps.get ());
    return TRUE;
  }
  return nmb_pad_query_default (pad, parent, query);
}

NmbFlowReturn take_buffer (NmbPad *pad, NmbObject *, NmbBuffer *buffer)
{
  auto *down = static_cast<Downstream *> (g_object_get_data (G_OBJECT (pad), "downstream"));
  down->buffers++;
  nmb_buffer_unref (buffer);
  return NMB_FLOW_OK;
}

gboolean note_eos (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  auto *down = static_cast<Downstream *> (g_object_get_data (G_OBJECT (pad), "downstream"));
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_EOS)
    down->eos = true;
  return nmb_pad_event_default (pad, parent, event);
}

class SourceNegotiation : public ::testing::Test {
protected:
  void SetUp () override
  {
    down.pad = nmb_pad_new ("sink", NMB_PAD_SINK);
    g_object_set_data (G_OBJECT (down.pad), "downstream", &down);
    nmb_pad_set_query_function (down.pad, answer_caps);
    nmb_pad_set_chain_function (down.pad, take_buffer);
    nmb_pad_set_event_function (down.pad, note_eos);
    ASSERT_TRUE (nmb_pad_set_active (down.pad, TRUE));
  }
  void TearDown () override
  {
    if (src) {
      nmb_element_set_state (src, NMB_STATE_NULL);
      delete ((CountingSrc *)src)->negotiations;
      nmb_object_unref (src);
    }
    nmb_pad_set_active (down.pad, FALSE);
    nmb_object_unref (down.pad);
  }
  /* Makes a source of the type, feeding `down`, that stops after `buffers`. The link itself
   * asks no questions: what is answered is seen when the source negotiates. */
  void make (GType type, int buffers)
  {
    src = NMB_ELEMENT (g_object_new (type, "num-buffers", buffers, nullptr));
    nmb_object_ref_sink (src);
    NmbPad *srcpad = nmb_element_get_static_pad (src, "src");
    ASSERT_EQ (nmb_pad_link_full (srcpad, down.pad, NMB_PAD_LINK_CHECK_NOTHING), NMB_PAD_LINK_OK);
    nmb_object_unref (srcpad);
  }
  /* Plays the source to its end, for at most five seconds. */
  void play ()
  {
    ASSERT_NE (nmb_element_set_state (src, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
    for (int i = 0; i < 5000 && !down.eos; i++)
      g_usleep (1000);
    ASSERT_TRUE (down.eos) << "no end of stream";
  }
  int negotiations () const { return ((CountingSrc *)src)->negotiations->load (); }

  Downstream down;
  NmbElement *src = nullptr;
};

struct AnswerCase {
  const char *name;
  const char *answer; // downstream's answer to every caps query
  const char *sent;   // the caps the source then sends
};

class DownstreamAnswers : public SourceNegotiation, public ::testing::WithParamInterface<AnswerCase> {};

// Whatever downstream answers, the source picks fixed caps it can make, within the answer.
TEST_P (DownstreamAnswers, SourceSendsFixedCapsWithinItsOwn)
{
  down.answer = GetParam ().answer;
  make (sized_src_get_type (), 3);
  play ();
  EXPECT_EQ (down.buffers.load (), 3);
  nmb::CapsRef current (nmb_pad_get_current_caps (down.pad));
  ASSERT_TRUE (current);
  nmb::CapsRef expected (nmb_caps_from_string (GetParam ().sent));
  gchar *text = nmb_caps_to_string (current.get ());
  EXPECT_TRUE (nmb_caps_is_equal (current.get (), expected.get ())) << text << " != " << GetParam ().sent;
  g_free (text);
}

INSTANTIATE_TEST_SUITE_P (
    Negotiation, DownstreamAnswers,
    ::testing::Values (AnswerCase{"any", "ANY", "video/x-raw, width=(int)1"},
                       AnswerCase{"a_range_of_its_own", "video/x-raw, width=(int)[ 40, 60 ]",
                                  "video/x-raw, width=(int)40"},
                       // Downstream's first choice is beyond what the source makes: its second one.
                       AnswerCase{"first_choice_out_of_reach",
                                  "video/x-raw, width=(int)[ 150, 500 ]; video/x-raw, width=(int)[ 90, 120 ]",
                                  "video/x-raw, width=(int)90"}),
    [] (const ::testing::TestParamInfo<AnswerCase> &info) { return std::string (info.param.name); });

TEST_F (SourceNegotiation, AnswerOutsideItsCapsStopsTheStreamNotNegotiated)
{
  down.answer = "video/x-raw, width=(int)500";
  make (sized_src_get_type (), 3);
  play ();
  EXPECT_EQ (down.buffers.load (), 0);
  EXPECT_FALSE (nmb_pad_has_current_caps (down.pad));
}

// A source that makes anything sends no caps, and has nothing to settle again before each buffer.
TEST_F (SourceNegotiation, SourceOfAnyCapsNegotiatesOncePerStream)
{
  down.answer = "ANY";
  make (any_src_get_type (), 50);
  play ();
  EXPECT_EQ (down.buffers.load (), 50);
  EXPECT_FALSE (nmb_pad_has_current_caps (down.pad));
  EXPECT_EQ (negotiations (), 1);
}

} // namespace
