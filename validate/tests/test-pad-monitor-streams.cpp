// The pad monitor on running pipelines: each fault a misbehaving element injects raises the issue
// it breaks, and a sound pipeline raises none.
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <nmb/nmb.h>
#include <nmb/validate/media-descriptor-parser.h>
#include <nmb/validate/monitor-factory.h>
#include <nmb/validate/pad-monitor.h>
#include <nmb/validate/reporter.h>

#include <cstring>
#include <map>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "helpers/media-descriptor-xml.h"
#include "helpers/validate-fixture.h"

namespace {

// A decoder that passes its input through, with knobs that break what a decoder must keep.
struct TestDecoder {
  // GObject treats a pointer to the instance as a pointer to its parent, so the parent has to stay
  // the first member. The same holds for the class structs.
  NmbElement parent;
  NmbPad *sinkpad;
  NmbPad *srcpad;
  gint64 pts_offset;            // added to every buffer's PTS
  gint out_width;               // 0: keep the input's width; -1: drop it; else this width
  gboolean no_caps_proxy;       // answers caps queries with a fixed size of its own
  guint64 segment_start_offset; // added to the start of every segment it sends
  gboolean hold_custom;         // keeps a custom event back until the next buffer or event went out
  // At most one event, owned by the decoder until push_held sends it or finalize drops it; null
  // when nothing is held back.
  NmbEvent *held;
};
struct TestDecoderClass {
  NmbElementClass parent_class;
};
// GObject fills new instances with zeros, so every knob starts off and a decoder nobody configures
// forwards its input unchanged.
G_DEFINE_TYPE (TestDecoder, test_decoder, NMB_TYPE_ELEMENT)
#define TEST_DECODER(obj) (reinterpret_cast<TestDecoder *> (obj))

NmbStaticPadTemplate decoder_sink_template =
    NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "video/x-raw; audio/x-raw");
NmbStaticPadTemplate decoder_src_template =
    NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "video/x-raw; audio/x-raw");

// Sends the held event, if there is one. The field is cleared before the push, because the push
// gives the reference away and the decoder must not keep a pointer to it.
void push_held (TestDecoder *self)
{
  if (NmbEvent *held = std::exchange (self->held, nullptr))
    nmb_pad_push_event (self->srcpad, held);
}

// Sends the buffer first and the held event after it. This order is what lets a buffer overtake
// the event; with the two calls swapped the event would leave ahead of the buffer.
NmbFlowReturn decoder_chain (NmbPad *, NmbObject *parent, NmbBuffer *buffer)
{
  TestDecoder *self = TEST_DECODER (parent);
  // A buffer may be shared, for instance with another branch, and its timestamp may be changed
  // only on a writable one. The call consumes the old reference and may return a copy, so the
  // result has to replace the pointer.
  buffer = nmb_buffer_make_writable (buffer);
  if (NMB_BUFFER_PTS_IS_VALID (buffer))
    NMB_BUFFER_PTS (buffer) += self->pts_offset;
  NmbFlowReturn ret = nmb_pad_push (self->srcpad, buffer);
  push_held (self);
  return ret;
}

// The branches exclude each other and their order matters: holding an event comes first, then
// letting another one overtake it, and only with nothing held are the caps and segment knobs
// looked at. What no branch takes goes to the default handler.
gboolean decoder_sink_event (NmbPad *pad, NmbObject *parent, NmbEvent *event)
{
  TestDecoder *self = TEST_DECODER (parent);
  // Only one event fits in the field. A second custom event arriving while one is held falls
  // through to the next branch and overtakes it.
  if (self->hold_custom && NMB_EVENT_TYPE (event) == NMB_EVENT_CUSTOM_DOWNSTREAM && !self->held) {
    self->held = event;
    return TRUE;
  }
  // The new event goes downstream before the held one, which turns their order round. The result
  // of the new event is what upstream gets; that of the held one is not passed on.
  if (self->held) {
    gboolean ok = nmb_pad_event_default (pad, parent, event);
    push_held (self);
    return ok;
  }
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_CAPS && self->out_width) {
    NmbCaps *caps = nullptr;
    nmb_event_parse_caps (event, &caps);
    // Parsing only lends the caps, which belong to the event, so they are copied before being
    // edited and before the event is released.
    NmbCaps *out = nmb_caps_copy (caps);
    NmbStructure *st = nmb_caps_get_structure (out, 0);
    if (self->out_width < 0)
      nmb_structure_remove_field (st, "width");
    else
      nmb_structure_set (st, "width", G_TYPE_INT, self->out_width, nullptr);
    nmb_event_unref (event);
    gboolean ok = nmb_pad_push_event (self->srcpad, nmb_event_new_caps (out));
    // The new event keeps its own reference to the caps, so the one from the copy is dropped here.
    nmb_caps_unref (out);
    return ok;
  }
  if (NMB_EVENT_TYPE (event) == NMB_EVENT_SEGMENT && self->segment_start_offset) {
    NmbSegment segment;
    nmb_event_copy_segment (event, &segment);
    segment.start += self->segment_start_offset;
    // Stream time is the timestamp minus start plus time, so moving both by the same offset keeps
    // the stream time of each buffer. What changes is the range of timestamps that lie inside the
    // segment.
    segment.time += self->segment_start_offset;
    segment.position += self->segment_start_offset;
    NmbEvent *shifted = nmb_event_new_segment (&segment);
    // A new event gets a fresh seqnum. Carrying over the old one keeps the later EOS in agreement
    // with this segment, so the moved start stays the difference under test and no seqnum issue is
    // added to it.
    nmb_event_set_seqnum (shifted, nmb_event_get_seqnum (event));
    nmb_event_unref (event);
    return nmb_pad_push_event (self->srcpad, shifted);
  }
  return nmb_pad_event_default (pad, parent, event);
}

gboolean decoder_sink_query (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  TestDecoder *self = TEST_DECODER (parent);
  if (NMB_QUERY_TYPE (query) == NMB_QUERY_CAPS) {
    NmbCaps *filter = nullptr;
    nmb_query_parse_caps (query, &filter);
    // A proper decoder asks downstream and passes the filter on, so the answer reflects what the
    // next element accepts. With the knob set the answer is a fixed 7x7 size that ignores both
    // downstream and the filter.
    NmbCaps *answer = self->no_caps_proxy
                          ? nmb_caps_from_string ("video/x-raw, format=I420, width=7, height=7, framerate=1/1")
                          : nmb_pad_peer_query_caps (self->srcpad, filter);
    nmb_query_set_caps_result (query, answer);
    // The query stores its own reference to the result, so this one is released in either case.
    nmb_caps_unref (answer);
    return TRUE;
  }
  return nmb_pad_query_default (pad, parent, query);
}

void test_decoder_finalize (GObject *object)
{
  // An event is still held when neither a buffer nor another event followed it; it is dropped
  // without being sent.
  if (TestDecoder *self = TEST_DECODER (object); self->held)
    nmb_event_unref (self->held);
  // Chaining up comes last, because the parent's finalize ends the life of the instance memory
  // used above.
  G_OBJECT_CLASS (test_decoder_parent_class)->finalize (object);
}

void test_decoder_class_init (TestDecoderClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = test_decoder_finalize;
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);
  // The classification string decides which rules the monitors apply. The two subclasses below run
  // the same code and differ only in this string.
  nmb_element_class_set_static_metadata (element_class, "Test decoder", "Codec/Decoder/Video", "Passes data through",
                                         "tests");
  nmb_element_class_add_static_pad_template (element_class, &decoder_sink_template);
  nmb_element_class_add_static_pad_template (element_class, &decoder_src_template);
}

void test_decoder_init (TestDecoder *self)
{
  self->sinkpad = nmb_pad_new_from_static_template (&decoder_sink_template, "sink");
  nmb_pad_set_chain_function (self->sinkpad, decoder_chain);
  nmb_pad_set_event_function (self->sinkpad, decoder_sink_event);
  nmb_pad_set_query_function (self->sinkpad, decoder_sink_query);
  // The element takes ownership of the pad, so the pointers kept in the struct are borrowed and
  // need no release in finalize.
  nmb_element_add_pad (NMB_ELEMENT (self), self->sinkpad);
  self->srcpad = nmb_pad_new_from_static_template (&decoder_src_template, "src");
  nmb_element_add_pad (NMB_ELEMENT (self), self->srcpad);
}

// The same element classified as a converter that also decodes: it may change sizes.
struct TestConverter {
  // Embedding the whole decoder keeps its knobs at the same offsets, so a test can set them
  // through a TestDecoder pointer on a subclass too.
  TestDecoder parent;
};
struct TestConverterClass {
  TestDecoderClass parent_class;
};
G_DEFINE_TYPE (TestConverter, test_converter, test_decoder_get_type ())

void test_converter_class_init (TestConverterClass *klass)
{
  // Only the metadata is replaced. Pad templates are inherited from the parent class, and the pads
  // themselves come from test_decoder_init, which runs before this type's own init.
  nmb_element_class_set_static_metadata (NMB_ELEMENT_CLASS (klass), "Test converter", "Codec/Decoder/Converter/Video",
                                         "Passes data through", "tests");
}

// Nothing to set up, but the type macro refers to this function by name, so it has to exist.
void test_converter_init (TestConverter *) {}

// And as an encoder, whose output times need not lie within its input's.
struct TestEncoder {
  TestDecoder parent;
};
struct TestEncoderClass {
  TestDecoderClass parent_class;
};
G_DEFINE_TYPE (TestEncoder, test_encoder, test_decoder_get_type ())

void test_encoder_class_init (TestEncoderClass *klass)
{
  // With "Encoder" in place of "Decoder" the same shifted timestamps are accepted, as the
  // encoder_output_late case checks.
  nmb_element_class_set_static_metadata (NMB_ELEMENT_CLASS (klass), "Test encoder", "Codec/Encoder/Video",
                                         "Passes data through", "tests");
}

void test_encoder_init (TestEncoder *) {}

// A demuxer that sends every buffer to both its outputs and answers OK whatever they answered.
struct TestDemuxer {
  NmbElement parent;
  NmbPad *sinkpad;
  NmbPad *srcpads[2];
};
struct TestDemuxerClass {
  NmbElementClass parent_class;
};
G_DEFINE_TYPE (TestDemuxer, test_demuxer, NMB_TYPE_ELEMENT)

NmbStaticPadTemplate demuxer_sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");
// Each output is always present and has a fixed name, so launch lines can link them as x.src_0 and
// x.src_1.
NmbStaticPadTemplate demuxer_src_templates[2] = {NMB_STATIC_PAD_TEMPLATE ("src_0", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY"),
                                                 NMB_STATIC_PAD_TEMPLATE ("src_1", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY")};

NmbFlowReturn demuxer_chain (NmbPad *, NmbObject *parent, NmbBuffer *buffer)
{
  auto *self = reinterpret_cast<TestDemuxer *> (parent);
  // Pushing consumes a reference, so each output gets one of its own and the reference received is
  // dropped after the loop. The flow returns are ignored, which is the rule this element breaks
  // when no output works.
  for (NmbPad *src : self->srcpads)
    nmb_pad_push (src, nmb_buffer_ref (buffer));
  nmb_buffer_unref (buffer);
  return NMB_FLOW_OK;
}

void test_demuxer_class_init (TestDemuxerClass *klass)
{
  NmbElementClass *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_set_static_metadata (element_class, "Test demuxer", "Codec/Demuxer", "Copies its input", "tests");
  nmb_element_class_add_static_pad_template (element_class, &demuxer_sink_template);
  for (NmbStaticPadTemplate &t : demuxer_src_templates)
    nmb_element_class_add_static_pad_template (element_class, &t);
}

void test_demuxer_init (TestDemuxer *self)
{
  self->sinkpad = nmb_pad_new_from_static_template (&demuxer_sink_template, "sink");
  nmb_pad_set_chain_function (self->sinkpad, demuxer_chain);
  nmb_element_add_pad (NMB_ELEMENT (self), self->sinkpad);
  for (int i = 0; i < 2; i++) {
    self->srcpads[i] =
        nmb_pad_new_from_static_template (&demuxer_src_templates[i], demuxer_src_templates[i].name_template);
    nmb_element_add_pad (NMB_ELEMENT (self), self->srcpads[i]);
  }
}

using Issues = std::set<std::string>;

class PadMonitorStreams : public ValidateFixture {
protected:
  static void SetUpTestSuite ()
  {
    nmb_init (nullptr, nullptr);
    // Registration makes the types available by name to launch lines and to the element factory.
    // Rank none keeps automatic plugging from ever choosing them.
    nmb_element_register (nullptr, "pmtestdec", NMB_RANK_NONE, test_decoder_get_type ());
    nmb_element_register (nullptr, "pmtestdemux", NMB_RANK_NONE, test_demuxer_get_type ());
    nmb_element_register (nullptr, "pmtestconv", NMB_RANK_NONE, test_converter_get_type ());
    nmb_element_register (nullptr, "pmtestenc", NMB_RANK_NONE, test_encoder_get_type ());
  }

  // The pipeline is stopped first so that no streaming thread runs while the monitors go, and it
  // is released after them. Stopping again after play() is harmless and covers a test that ended
  // before play() did so. Null checks allow for a failed build and for fixtures that use no
  // pipeline.
  void TearDown () override
  {
    if (pipeline)
      nmb_element_set_state (pipeline, NMB_STATE_NULL);
    if (top)
      g_object_unref (top);
    if (pipeline)
      nmb_object_unref (pipeline);
    ValidateFixture::TearDown ();
  }

  // Builds @description and watches it as a run does: one monitor for the pipeline, which puts
  // monitors on every element and pad in it.
  void build (const std::string &description)
  {
    GError *error = nullptr;
    pipeline = nmb_parse_launch (description.c_str (), &error);
    ASSERT_NE (pipeline, nullptr) << (error ? error->message : "");
    // The parser can return a pipeline together with an error when it could recover, so a non-null
    // result alone does not prove that the description was understood.
    ASSERT_EQ (error, nullptr);
    // Monitoring starts before the pipeline leaves its initial state, so the first events and
    // buffers are already seen.
    top = nmb_validate_monitor_factory_create (NMB_OBJECT (pipeline), runner, nullptr);
    ASSERT_NE (top, nullptr);
    NmbIterator *elements = nmb_bin_iterate_elements (NMB_BIN (pipeline));
    GValue e = G_VALUE_INIT;
    while (nmb_iterator_next (elements, &e) == NMB_ITERATOR_OK) {
      NmbIterator *pads = nmb_element_iterate_pads (NMB_ELEMENT (g_value_get_object (&e)));
      GValue p = G_VALUE_INIT;
      while (nmb_iterator_next (pads, &p) == NMB_ITERATOR_OK) {
        NmbValidateMonitor *m = nmb_validate_lookup_monitor (NMB_OBJECT (g_value_get_object (&p)));
        // A pad without a monitor must fail here; otherwise its issues would be absent from
        // raised() and a test expecting none would pass.
        ASSERT_TRUE (m && NMB_IS_VALIDATE_PAD_MONITOR (m));
        monitors.push_back (NMB_VALIDATE_PAD_MONITOR (m));
        // Drops the reference to the pad and empties the value, which the iterator needs before it
        // can store the next item.
        g_value_unset (&p);
      }
      nmb_iterator_free (pads);
      g_value_unset (&e);
    }
    nmb_iterator_free (elements);
  }

  // The cast is unchecked, so the caller has to name an element that really has the type T. The
  // pointer is borrowed and valid while the pipeline lives.
  template <typename T>
  T *element (const char *name)
  {
    NmbElement *e = nmb_bin_get_by_name (NMB_BIN (pipeline), name);
    EXPECT_NE (e, nullptr) << name;
    nmb_object_unref (e); // the pipeline keeps it
    return reinterpret_cast<T *> (e);
  }

  // Plays to the end (EOS or ERROR), for at most ten seconds; counts the "validate-segment"
  // messages posted on the way.
  void play ()
  {
    // A pipeline with sinks usually answers that the change goes on asynchronously, so only an
    // outright failure is rejected.
    ASSERT_NE (nmb_element_set_state (pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
    NmbBus *bus = nmb_element_get_bus (pipeline);
    for (bool ended = false; !ended;) {
      // The timeout applies to each wait for a message and starts anew after every one. Messages
      // of other types are discarded by the filter.
      NmbMessage *msg = nmb_bus_timed_pop_filtered (
          bus, 10 * NMB_SECOND,
          static_cast<NmbMessageType> (NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR | NMB_MESSAGE_APPLICATION));
      ASSERT_NE (msg, nullptr) << "no end of stream";
      if (NMB_MESSAGE_TYPE (msg) == NMB_MESSAGE_APPLICATION) {
        const NmbStructure *st = nmb_message_get_structure (msg);
        // Only the seqnum is kept, which is enough to tell whether two sinks announced the same
        // segment.
        if (st && nmb_structure_has_name (st, "validate-segment"))
          segment_messages.push_back (nmb_message_get_seqnum (msg));
      } else {
        ended = true;
      }
      nmb_message_unref (msg);
    }
    nmb_object_unref (bus);
    // What a streaming thread still does with the end of the stream (an element handling EOS
    // under a sink pad's stream lock) finishes before the pads are deactivated.
    for (NmbValidatePadMonitor *m : monitors) {
      NmbObject *pad = nmb_validate_monitor_get_target (NMB_VALIDATE_MONITOR (m));
      NMB_PAD_STREAM_LOCK (pad);
      NMB_PAD_STREAM_UNLOCK (pad);
      nmb_object_unref (pad);
    }
    // The monitors stay alive until TearDown, so raised() can still read their reports after the
    // pipeline has stopped.
    nmb_element_set_state (pipeline, NMB_STATE_NULL);
  }

  // Every issue raised, as "element:pad issue".
  std::set<std::string> raised ()
  {
    // A set, so an issue raised for several buffers of one pad appears once and the order of
    // threads does not matter.
    std::set<std::string> out;
    for (NmbValidatePadMonitor *m : monitors) {
      GList *reports = nmb_validate_reporter_get_reports (NMB_VALIDATE_REPORTER (m));
      for (GList *l = reports; l; l = l->next)
        out.insert (std::string (nmb_validate_reporter_get_name (NMB_VALIDATE_REPORTER (m))) + " " +
                    g_quark_to_string (nmb_validate_report_get_issue_id (static_cast<NmbValidateReport *> (l->data))));
      // The list and one reference to each report belong to the caller.
      g_list_free_full (reports, [] (gpointer r) { nmb_validate_report_unref (static_cast<NmbValidateReport *> (r)); });
    }
    return out;
  }

  NmbElement *pipeline = nullptr;
  NmbValidateMonitor *top = nullptr;
  std::vector<NmbValidatePadMonitor *> monitors; // owned by the monitors above them
  std::vector<guint32> segment_messages;
};

// What the injector's pull mode reads from: a file longer than one of its ranges.
constexpr const char *kPulledFile = "@PULLED@";

struct FaultCase {
  const char *name;
  // Copied as it is into the launch line, so a value with special characters needs the quotes that
  // syntax asks for, as in caps-set-fields=\"height=7\".
  const char *switches;
  // The complete set: an issue missing from it fails the test just as an issue that was not raised
  // does.
  std::set<std::string> raised;
  const char *element = "faultinjector";
  const char *upstream = "testvideosrc num-buffers=3";
};

class PadMonitorFaults : public PadMonitorStreams, public ::testing::WithParamInterface<FaultCase> {
protected:
  // The pipeline goes first, so the source has closed the file before it is deleted.
  void TearDown () override
  {
    PadMonitorStreams::TearDown ();
    if (!pulled_file.empty ())
      g_unlink (pulled_file.c_str ());
  }

  std::string upstream (const char *description)
  {
    if (std::strcmp (description, kPulledFile) != 0)
      return description;
    gchar *path = nullptr;
    const gint fd = g_file_open_tmp ("pad-monitor-pull-XXXXXX", &path, nullptr);
    EXPECT_GE (fd, 0);
    // Only the unique name is needed; the contents are written through the path below.
    if (fd >= 0)
      close (fd);
    pulled_file = path ? path : "";
    g_free (path);
    // 12388 bytes, which is not a multiple of 4096: reading in steps of that size gives three full
    // ranges and a last one of 100 bytes.
    const std::string bytes (3 * 4096 + 100, 'x');
    EXPECT_TRUE (g_file_set_contents (pulled_file.c_str (), bytes.data (), bytes.size (), nullptr));
    // Naming the source "file" gives its pad the name file:src, under which the foreign-thread
    // case expects its issue.
    return "filesrc name=file location=" + pulled_file;
  }

  // Stays empty for cases that do not pull from a file, and TearDown then has nothing to delete.
  std::string pulled_file;
};

TEST_P (PadMonitorFaults, EachInjectedFaultRaisesItsIssue)
{
  const FaultCase &c = GetParam ();
  // The names f and out are the ones the expected sets use, so an issue on the output of the
  // element under test reads "f:src ...".
  build (upstream (c.upstream) + " ! " + c.element + " name=f " + c.switches + " ! fakesink name=out");
  play ();
  EXPECT_EQ (raised (), c.raised);
}

// Two linked pads see the same event or buffer, so many faults show on both f:src and out:sink. A
// fault that needs the element's input for comparison, such as a moved segment, shows on f:src
// alone. The last argument names each test after its case, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P (
    Faults, PadMonitorFaults,
    ::testing::Values (
        FaultCase{"none", "", {}},
        FaultCase{
            "drop_discont", "drop-discont=true", {"f:src buffer::missing-discont", "out:sink buffer::missing-discont"}},
        FaultCase{"buffer_before_segment",
                  "buffer-before-segment=true",
                  // The early buffer is also the stream's first, and it is not DISCONT.
                  {"f:src buffer::before-segment", "out:sink buffer::before-segment", "f:src buffer::missing-discont",
                   "out:sink buffer::missing-discont"}},
        FaultCase{"buffer_after_eos", "buffer-after-eos=true", {"out:sink buffer::after-eos"}},
        // Segment and EOS without seqnum: one fault, reported as such; the EOS did
        // come after a segment, and there is no seqnum to compare it with.
        FaultCase{"zero_seqnum", "seqnum-mode=zero", {"f:src event::invalid-seqnum", "out:sink event::invalid-seqnum"}},
        FaultCase{"wrong_eos_seqnum",
                  "seqnum-mode=wrong",
                  {"f:src event::eos-has-wrong-seqnum", "out:sink event::eos-has-wrong-seqnum"}},
        FaultCase{"duplicate_caps", "duplicate-caps=true", {"out:sink event::caps-duplicate"}},
        FaultCase{"caps_without_width",
                  "caps-drop-field=width",
                  {"f:src caps::is-missing-field", "out:sink caps::is-missing-field"}},
        FaultCase{"caps_width_of_wrong_type",
                  "caps-set-fields=\"width=(string)wide\"",
                  {"f:src caps::field-has-bad-type", "out:sink caps::field-has-bad-type"}},
        // The segment sent on is not the one received.
        FaultCase{"segment_start_moved", "segment-start-offset=1000000000", {"f:src event::segment-mismatch"}},
        FaultCase{"event_held_back", "event-order=late", {"f:src event::serialized-event-wasnt-pushed-in-time"}},
        FaultCase{"events_swapped", "event-order=swapped", {"f:src event::serialized-out-of-order"}},
        FaultCase{"flush_stop_alone",
                  "bad-flush=stop-only",
                  {"f:src event::flush-stop-unexpected", "out:sink event::flush-stop-unexpected"}},
        FaultCase{"flush_started_twice",
                  "bad-flush=double-start",
                  {"f:src event::flush-start-unexpected", "out:sink event::flush-start-unexpected"}},
        // Pulling is sound from the pad's own task, and a fault from any other thread.
        FaultCase{"sound_pull", "pull-mode=true", {}, "faultinjector", kPulledFile},
        FaultCase{"pull_from_foreign_thread",
                  "pull-from-foreign-thread=true",
                  {"file:src threading::pull-range-from-wrong-thread"},
                  "faultinjector",
                  kPulledFile},
        // The checks that watch only decoders and demuxers, on the codec variant.
        FaultCase{"codec_sound", "", {}, "codecfaultinjector"},
        FaultCase{"codec_output_late",
                  "timestamp-offset=1000000000",
                  {"f:src buffer::timestamp-out-of-received-range"},
                  "codecfaultinjector"},
        FaultCase{"codec_output_height_changed",
                  "caps-set-fields=\"height=7\"",
                  {"f:src caps::field-unexpected-value"},
                  "codecfaultinjector"},
        FaultCase{
            "codec_caps_not_proxied", "no-caps-proxy=true", {"f:sink caps::not-proxying-fields"}, "codecfaultinjector"},
        FaultCase{"codec_segment_start_moved",
                  "segment-start-offset=1000000000",
                  {"f:src event::segment-mismatch", "f:src buffer::is-out-of-segment"},
                  "codecfaultinjector"},
        // NOT_LINKED upstream while its only output took the buffer.
        FaultCase{
            "demuxer_wrong_flow_return", "flow-return=-1", {"f:sink buffer::wrong-flow-return"}, "codecfaultinjector"}),
    [] (const ::testing::TestParamInfo<FaultCase> &info) { return std::string (info.param.name); });

TEST_F (PadMonitorStreams, SoundAudioAndVideoPipelinesRaiseNothing)
{
  // Two unconnected chains in one pipeline. The EOS reaches the bus only after both sinks have
  // finished, so play() covers both.
  build ("testaudiosrc num-buffers=5 ! identity ! fakesink testvideosrc num-buffers=5 ! queue ! fakesink");
  play ();
  EXPECT_EQ (raised (), Issues{});
}

// Hand-made decoders and demuxers that break one rule each.
struct CodecCase {
  const char *name;
  const char *description;
  // A plain function pointer, so the lambdas in the table cannot capture anything. Null leaves the
  // decoder with its knobs off.
  void (*setup) (TestDecoder *);
  std::set<std::string> raised;
  bool only; // nothing else may be raised
};

class PadMonitorCodecs : public PadMonitorStreams, public ::testing::WithParamInterface<CodecCase> {};

TEST_P (PadMonitorCodecs, DecoderFaultsRaiseTheirIssues)
{
  const CodecCase &c = GetParam ();
  build (c.description);
  // The knobs are set after the monitors are attached and before any data flows, so the whole
  // stream runs with them. The launch line has to call the decoder "d".
  if (c.setup)
    c.setup (element<TestDecoder> ("d"));
  play ();
  const std::set<std::string> got = raised ();
  // A case whose fault may bring further issues with it requires just the listed ones; the others
  // compare the whole set.
  if (c.only) {
    EXPECT_EQ (got, c.raised);
  } else {
    for (const std::string &issue : c.raised)
      EXPECT_TRUE (got.count (issue)) << issue;
  }
}

// At namespace scope, so the lambdas below can use it without a capture.
constexpr gint64 MS = NMB_MSECOND;

// The timestamp cases sit on the limits: video output 1 ns late is reported, audio output exactly
// 100 ms late is accepted, and one nanosecond more is reported. An encoder may be a whole second
// late. Changing the width to 1234 is wrong for a decoder and allowed for a converter. When the
// width is dropped, the source pad misses it both against its input and as a required field, while
// the sink behind it notices only the latter.
INSTANTIATE_TEST_SUITE_P (
    Codecs, PadMonitorCodecs,
    ::testing::Values (
        CodecCase{"sound_decoder", "testvideosrc num-buffers=3 ! pmtestdec name=d ! fakesink", nullptr, {}, true},
        CodecCase{"video_output_one_ns_late",
                  "testvideosrc num-buffers=3 ! pmtestdec name=d ! fakesink",
                  [] (TestDecoder *d) { d->pts_offset = 1; },
                  {"d:src buffer::timestamp-out-of-received-range"},
                  true},
        CodecCase{"encoder_output_late",
                  "testvideosrc num-buffers=3 ! pmtestenc name=d ! fakesink",
                  [] (TestDecoder *d) { d->pts_offset = NMB_SECOND; },
                  {},
                  true},
        CodecCase{"audio_output_within_tolerance",
                  "testaudiosrc num-buffers=3 ! pmtestdec name=d ! fakesink",
                  [] (TestDecoder *d) { d->pts_offset = 100 * MS; },
                  {},
                  true},
        CodecCase{"audio_output_beyond_tolerance",
                  "testaudiosrc num-buffers=3 ! pmtestdec name=d ! fakesink",
                  [] (TestDecoder *d) { d->pts_offset = 100 * MS + 1; },
                  {"d:src buffer::timestamp-out-of-received-range"},
                  true},
        CodecCase{"output_width_changed",
                  "testvideosrc num-buffers=2 ! pmtestdec name=d ! fakesink",
                  [] (TestDecoder *d) { d->out_width = 1234; },
                  {"d:src caps::field-unexpected-value"},
                  true},
        CodecCase{"converter_changes_width",
                  "testvideosrc num-buffers=2 ! pmtestconv name=d ! fakesink",
                  [] (TestDecoder *d) { d->out_width = 1234; },
                  {},
                  true},
        CodecCase{
            "output_width_dropped",
            "testvideosrc num-buffers=2 ! pmtestdec name=d ! fakesink name=out",
            [] (TestDecoder *d) { d->out_width = -1; },
            {"d:src caps::expected-field-not-found", "d:src caps::is-missing-field", "out:sink caps::is-missing-field"},
            true},
        CodecCase{"output_segment_starts_later",
                  "testvideosrc num-buffers=2 ! pmtestdec name=d ! fakesink",
                  [] (TestDecoder *d) { d->segment_start_offset = 10 * NMB_SECOND; },
                  {"d:src event::segment-mismatch", "d:src buffer::is-out-of-segment"},
                  false},
        CodecCase{"caps_answer_keeps_downstream_size",
                  "testvideosrc num-buffers=2 ! pmtestdec name=d ! capsfilter caps=video/x-raw,width=320,height=240 ! "
                  "fakesink",
                  nullptr,
                  {},
                  true},
        CodecCase{"caps_answer_drops_downstream_size",
                  "testvideosrc num-buffers=2 ! pmtestdec name=d ! capsfilter caps=video/x-raw,width=320,height=240 ! "
                  "fakesink",
                  [] (TestDecoder *d) { d->no_caps_proxy = TRUE; },
                  {"d:sink caps::not-proxying-fields"},
                  false}),
    [] (const ::testing::TestParamInfo<CodecCase> &info) { return std::string (info.param.name); });

TEST_F (PadMonitorStreams, DemuxerAnsweringOkWhileNoOutputIsLinkedIsWrong)
{
  // The injector sits before the queue, so its -1 travels back to the demuxer in the pushing
  // thread. Behind a queue the return value would come from the queue instead.
  build ("testvideosrc num-buffers=2 ! pmtestdemux name=x "
         "x.src_0 ! faultinjector flow-return=-1 ! queue ! fakesink "
         "x.src_1 ! faultinjector flow-return=-1 ! queue ! fakesink");
  play ();
  EXPECT_TRUE (raised ().count ("x:sink buffer::wrong-flow-return"));
  NmbValidateReport *r = nullptr;
  // The report is looked up again by pad name and issue id, because raised() gives only names and
  // the message text is to be checked too.
  for (NmbValidatePadMonitor *m : monitors)
    if (g_str_equal (nmb_validate_reporter_get_name (NMB_VALIDATE_REPORTER (m)), "x:sink"))
      r = nmb_validate_reporter_get_report (NMB_VALIDATE_REPORTER (m),
                                            g_quark_from_string ("buffer::wrong-flow-return"));
  ASSERT_NE (r, nullptr);
  gchar *message = nmb_validate_report_get_message (r);
  // Both outputs answered not-linked, so that is the combined result the sink pad should have
  // returned; demuxer_chain answered ok.
  EXPECT_STREQ (message, "Wrong combined flow return ok(0). Expected: not-linked(-1)");
  g_free (message);
}

TEST_F (PadMonitorStreams, DemuxerWithWorkingOutputsRaisesNothing)
{
  // One thread feeds both branches. Without queues the first sink would block it while waiting for
  // the pipeline to preroll, and the second sink would never get its first buffer.
  build ("testvideosrc num-buffers=2 ! pmtestdemux name=x x.src_0 ! queue ! fakesink x.src_1 ! queue ! fakesink");
  play ();
  EXPECT_EQ (raised (), Issues{});
}

TEST_F (PadMonitorStreams, ErrorReturnWithoutErrorMessageIsReported)
{
  // The faulty return value comes from the injector's chain function, so the issue belongs to its
  // sink pad. Only this issue is looked for, whatever else the error causes.
  build ("testvideosrc num-buffers=3 ! faultinjector name=f error-without-message=true ! fakesink");
  play ();
  EXPECT_TRUE (raised ().count ("f:sink buffer::flow-error-without-error-message"));
}

TEST_F (PadMonitorStreams, ErrorReturnAfterAnErrorMessageIsNotReported)
{
  // Same fault, but the element posts an error on the bus before it returns, so the application
  // can learn the reason and this issue must not be raised.
  build ("testvideosrc num-buffers=3 ! faultinjector name=f post-error=true error-without-message=true ! fakesink");
  play ();
  EXPECT_FALSE (raised ().count ("f:sink buffer::flow-error-without-error-message"));
}

TEST_F (PadMonitorStreams, EverySegmentASinkAcceptsIsAnnouncedOnce)
{
  // Both branches receive the same segment event from the tee, so two sinks give two messages with
  // one seqnum. Pads of the tee and the queues see the segment too but add no message.
  build ("testvideosrc num-buffers=2 ! tee name=t t. ! queue ! fakesink t. ! queue ! fakesink");
  play ();
  ASSERT_EQ (segment_messages.size (), 2u);
  EXPECT_EQ (segment_messages[0], segment_messages[1]);
  EXPECT_NE (segment_messages[0], 0u);
  EXPECT_EQ (raised (), Issues{});
}

// One test decoder between two pads the test drives itself, all watched: events and buffers
// arrive in the test's own thread, in the order it chooses.
NmbFlowReturn drop_chain (NmbPad *, NmbObject *, NmbBuffer *buffer)
{
  // A chain function owns the buffer it is given and has to release it.
  nmb_buffer_unref (buffer);
  return NMB_FLOW_OK;
}

// At 1/1 frames per second a frame lasts one second, which matches the duration frame() sets. The
// descriptor uses the same string, so its stream has the caps that the test pushes.
constexpr const char *kCaps = "video/x-raw, format=(string)I420, width=(int)2, height=(int)2, framerate=(fraction)1/1";

// No pipeline is built, so pipeline and top stay null and the inherited TearDown skips them. Only
// the two decoder pads are put in monitors, so raised() reports on them alone. A push returns
// after the decoder has handled it, so results can be read right after it without waiting.
class PadMonitorDecoder : public PadMonitorStreams {
protected:
  void SetUp () override
  {
    PadMonitorStreams::SetUp ();
    dec = nmb_element_factory_make ("pmtestdec", "d");
    ASSERT_NE (dec, nullptr);
    // New elements and pads start with a floating reference. Sinking it makes the fixture a real
    // owner, which the unrefs in TearDown rely on.
    nmb_object_ref_sink (dec);
    decoder = TEST_DECODER (dec);
    in = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("in", NMB_PAD_SRC)));
    out = NMB_PAD (nmb_object_ref_sink (nmb_pad_new ("out", NMB_PAD_SINK)));
    nmb_pad_set_chain_function (out, drop_chain);
    ASSERT_EQ (nmb_pad_link (in, decoder->sinkpad), NMB_PAD_LINK_OK);
    ASSERT_EQ (nmb_pad_link (decoder->srcpad, out), NMB_PAD_LINK_OK);
    // Monitoring the element also puts monitors on its pads, so the two lookups below have to
    // follow this call.
    element_monitor = nmb_validate_monitor_factory_create (NMB_OBJECT (dec), runner, nullptr);
    sink_monitor = NMB_VALIDATE_PAD_MONITOR (nmb_validate_lookup_monitor (NMB_OBJECT (decoder->sinkpad)));
    src_monitor = NMB_VALIDATE_PAD_MONITOR (nmb_validate_lookup_monitor (NMB_OBJECT (decoder->srcpad)));
    monitors = {sink_monitor, src_monitor};
    // These two pads belong to no element, so no state change activates them. The decoder's own
    // pads become active through the change to PAUSED. A push through an inactive pad would be
    // refused.
    nmb_pad_set_active (out, TRUE);
    nmb_pad_set_active (in, TRUE);
    ASSERT_NE (nmb_element_set_state (dec, NMB_STATE_PAUSED), NMB_STATE_CHANGE_FAILURE);
  }

  void TearDown () override
  {
    // Everything is deactivated before anything is released, and the monitor goes before the
    // element it watches.
    nmb_element_set_state (dec, NMB_STATE_NULL);
    nmb_pad_set_active (in, FALSE);
    nmb_pad_set_active (out, FALSE);
    g_object_unref (element_monitor);
    nmb_object_unref (in);
    nmb_object_unref (out);
    nmb_object_unref (dec);
    PadMonitorStreams::TearDown ();
  }

  // Sends what has to precede buffers, in the fixed order stream start, caps, segment. The segment
  // starts at 0 in time format, so a buffer's timestamp lies in it from 0 s on.
  void start (double rate = 1.0)
  {
    nmb_pad_push_event (in, nmb_event_new_stream_start ("s"));
    NmbCaps *caps = nmb_caps_from_string (kCaps);
    nmb_pad_push_event (in, nmb_event_new_caps (caps));
    nmb_caps_unref (caps);
    NmbSegment segment;
    nmb_segment_init (&segment, NMB_FORMAT_TIME);
    segment.rate = rate;
    nmb_pad_push_event (in, nmb_event_new_segment (&segment));
  }

  // A one-second frame with equal PTS and DTS. Pass discont for the first buffer of a stream or
  // after a flush; without the flag the monitors raise buffer::missing-discont, which would
  // disturb tests that compare the whole set.
  static NmbBuffer *frame (NmbClockTime pts, bool delta, const char *bytes, bool discont = false)
  {
    NmbBuffer *b = nmb_buffer_new_memdup (bytes, strlen (bytes));
    NMB_BUFFER_PTS (b) = NMB_BUFFER_DTS (b) = pts;
    NMB_BUFFER_DURATION (b) = NMB_SECOND;
    if (delta)
      NMB_BUFFER_FLAG_SET (b, NMB_BUFFER_FLAG_DELTA_UNIT);
    if (discont)
      NMB_BUFFER_FLAG_SET (b, NMB_BUFFER_FLAG_DISCONT);
    return b;
  }

  NmbElement *dec = nullptr;
  TestDecoder *decoder = nullptr;
  NmbPad *in = nullptr;
  NmbPad *out = nullptr;
  NmbValidateMonitor *element_monitor = nullptr;
  NmbValidatePadMonitor *sink_monitor = nullptr;
  NmbValidatePadMonitor *src_monitor = nullptr;
};

NmbEvent *custom_event ()
{
  // Custom downstream events are serialized with the buffers, which is why the monitor waits for
  // them to leave. The caller owns the event and gives it away by pushing it.
  return nmb_event_new_custom (NMB_EVENT_CUSTOM_DOWNSTREAM, nmb_structure_new_empty ("held"));
}

struct LateCase {
  NmbClockTime next_pts;
  Issues raised;
};

class PadMonitorLateEvents : public PadMonitorDecoder, public ::testing::WithParamInterface<LateCase> {};

// In both cases the decoder sends the second buffer before the held event, so only the timestamp
// decides. The event is due at 0 s + 1 s: a second buffer at 1 s is not past that, one at 1 s + 1
// ns is.
TEST_P (PadMonitorLateEvents, SerializedEventIsLateOnlyWhenABufferPastItsDueTimeLeavesFirst)
{
  decoder->hold_custom = TRUE;
  start ();
  nmb_pad_push (in, frame (0, false, "a", true));
  nmb_pad_push_event (in, custom_event ()); // due when the first buffer ends, at 1 s
  nmb_pad_push (in, frame (GetParam ().next_pts, true, "b"));
  EXPECT_EQ (raised (), GetParam ().raised);
}

INSTANTIATE_TEST_SUITE_P (DueTimes, PadMonitorLateEvents,
                          ::testing::Values (LateCase{NMB_SECOND, {}},
                                             LateCase{NMB_SECOND + 1,
                                                      {"d:src event::serialized-event-wasnt-pushed-in-time"}}));

TEST_F (PadMonitorDecoder, SerializedEventOvertakenByAnotherIsOutOfOrder)
{
  decoder->hold_custom = TRUE;
  start ();
  nmb_pad_push (in, frame (0, false, "a", true));
  nmb_pad_push_event (in, custom_event ());
  // The gap finds the custom event held, so the decoder sends the gap first and the custom event
  // after it. The custom event was awaited earlier and leaves last, hence out of order.
  nmb_pad_push_event (in, nmb_event_new_gap (NMB_SECOND, NMB_SECOND));
  EXPECT_EQ (raised (), Issues{"d:src event::serialized-out-of-order"});
}

TEST_F (PadMonitorDecoder, TagEventsAreNeverAwaited)
{
  start ();
  nmb_pad_push (in, frame (0, false, "a", true));
  nmb_pad_push_event (in, nmb_event_new_tag (nmb_tag_list_new_empty ()));
  // The events from start() have left as well by now, since every push ran to its end in this
  // thread, so the array must be empty.
  EXPECT_EQ (src_monitor->pending_serialized_events->len, 0u);
}

// Stands in for a downstream element that accepts a single size. It ignores the filter, and
// queries other than caps get the default answer.
gboolean offer_one_size (NmbPad *pad, NmbObject *parent, NmbQuery *query)
{
  if (NMB_QUERY_TYPE (query) != NMB_QUERY_CAPS)
    return nmb_pad_query_default (pad, parent, query);
  NmbCaps *caps = nmb_caps_from_string ("video/x-raw, format=I420, width=320, height=240, framerate=30/1");
  nmb_query_set_caps_result (query, caps);
  nmb_caps_unref (caps);
  return TRUE;
}

TEST_F (PadMonitorDecoder, FilteredCapsQueryMustKeepTheSizeDownstreamOffers)
{
  nmb_pad_set_query_function (out, offer_one_size);
  struct Case {
    gboolean no_caps_proxy;
    bool reported;
  } cases[] = {{FALSE, false}, {TRUE, true}};
  // Both 320x240 and the decoder's fixed 7x7 fit these ranges. The second case is therefore wrong
  // only because it loses the size offered downstream, not because it leaves the filter.
  NmbCaps *filter = nmb_caps_from_string ("video/x-raw, width=[ 1, 1000 ], height=[ 1, 1000 ]");
  for (const auto &c : cases) {
    // Reports pile up on the monitor, so they are cleared for each case to be judged by its own
    // query.
    nmb_validate_reporter_purge_reports (NMB_VALIDATE_REPORTER (sink_monitor));
    decoder->no_caps_proxy = c.no_caps_proxy;
    // Asks the pad linked to "in", so the query passes the decoder's monitored sink pad and, when
    // proxied, goes on to offer_one_size.
    NmbCaps *answer = nmb_pad_peer_query_caps (in, filter);
    ASSERT_NE (answer, nullptr);
    nmb_caps_unref (answer);
    EXPECT_EQ (raised ().count ("d:sink caps::not-proxying-fields"), c.reported ? 1u : 0u) << c.no_caps_proxy;
    // The filter and the answer are remembered for the not-negotiated diagnosis.
    EXPECT_TRUE (nmb_caps_is_equal (sink_monitor->caps_query_filter, filter));
  }
  nmb_caps_unref (filter);
}

// Frames of the descriptor: a key unit "k" at 0 s and a delta unit "d" at 1 s.
NmbValidateMediaDescriptor *two_frame_descriptor (NmbValidateRunner *runner)
{
  test::XmlFile file;
  test::XmlStream stream;
  stream.id = "0";
  stream.caps = kCaps;
  stream.segments.push_back ({});
  const char *bytes[] = {"k", "d"};
  for (int i = 0; i < 2; i++) {
    test::XmlFrame f;
    f.id = std::to_string (i);
    // Times are written as nanoseconds in text: "0" for the first frame and "1000000000" for the
    // second. They match what frame() puts on the pushed buffers.
    f.pts = f.dts = f.running_time = std::to_string (i * NMB_SECOND);
    f.duration = std::to_string (NMB_SECOND);
    f.is_keyframe = i == 0 ? "true" : "false";
    // Each frame is one byte long, so a test buffer with another letter differs in its checksum
    // only.
    gchar *sum = g_compute_checksum_for_string (G_CHECKSUM_MD5, bytes[i], 1);
    f.checksum = sum;
    g_free (sum);
    stream.frames.push_back (f);
  }
  file.streams.push_back (stream);
  GError *error = nullptr;
  NmbValidateMediaDescriptorParser *parser =
      nmb_validate_media_descriptor_parser_new_from_xml (runner, test::to_xml (file).c_str (), &error);
  // Not fatal, because an ASSERT cannot be used in a function that returns a value. The caller
  // checks the result for null.
  EXPECT_NE (parser, nullptr) << (error ? error->message : "");
  g_clear_error (&error);
  return parser ? NMB_VALIDATE_MEDIA_DESCRIPTOR (parser) : nullptr;
}

TEST_F (PadMonitorDecoder, DecodedInputIsComparedWithTheDescriptorsFrames)
{
  struct Case {
    const char *name;
    double rate;
    const char *second_bytes;
    bool second_delta;
    // The trick-mode row has both other bytes and another flag, so it would be reported at rate
    // 1.0; at 2.0 no report may appear.
    std::vector<std::string> message_parts; // of the one report, when one is expected
  } cases[] = {
      {"same_frames", 1.0, "d", true, {}},
      {"other_bytes", 1.0, "x", true, {" checksum "}},
      {"key_unit_instead_of_delta", 1.0, "d", false, {"  Delta unit is set to False but expected True"}},
      {"trick_mode_not_compared", 2.0, "x", false, {}},
  };
  NmbValidateMediaDescriptor *descriptor = two_frame_descriptor (runner);
  ASSERT_NE (descriptor, nullptr);
  // Set once for all cases. The element's monitor passes it to the monitors of its pads, whose
  // sink side then does the comparing.
  nmb_validate_monitor_set_media_descriptor (element_monitor, descriptor);
  for (const auto &c : cases) {
    nmb_validate_reporter_purge_reports (NMB_VALIDATE_REPORTER (sink_monitor));
    // The flush ends the previous case's stream, and its stop event resets the segment. Together
    // with the events start() sends again, this brings the comparison back to the first expected
    // frame; otherwise the next "k" would be measured against a later one.
    nmb_pad_push_event (in, nmb_event_new_flush_start ());
    nmb_pad_push_event (in, nmb_event_new_flush_stop (TRUE));
    start (c.rate);
    nmb_pad_push (in, frame (0, false, "k", true));
    nmb_pad_push (in, frame (NMB_SECOND, c.second_delta, c.second_bytes));
    // Null when the issue was not raised, which is what a case without message parts expects.
    NmbValidateReport *r = nmb_validate_reporter_get_report (NMB_VALIDATE_REPORTER (sink_monitor),
                                                             g_quark_from_string ("buffer::not-expected-one"));
    if (c.message_parts.empty ()) {
      EXPECT_EQ (r, nullptr) << c.name;
      continue;
    }
    ASSERT_NE (r, nullptr) << c.name;
    gchar *message = nmb_validate_report_get_message (r);
    for (const std::string &part : c.message_parts)
      EXPECT_NE (std::string (message).find (part), std::string::npos) << message;
    g_free (message);
  }
  g_object_unref (descriptor);
}

} // namespace
