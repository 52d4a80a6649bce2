// The pad monitor on running pipelines: each fault a misbehaving element injects raises the issue
// it breaks, and a sound pipeline raises none.
#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/validate/pad-monitor.h>
#include <nmb/validate/reporter.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "helpers/validate_fixture.h"

namespace {

using Issues = std::set<std::string>;

// Runs a described pipeline with monitors on its pads. A test calls build(), play() and raised()
// in that order: the monitors must be in place before data flows, and their reports are read once
// the pipeline has stopped.
class PadMonitorStreams : public ValidateFixture {
 protected:
  // gtest calls this once for each suite that uses the fixture, so nmb_init() runs again for the
  // suite derived from this one.
  static void SetUpTestSuite() { nmb_init(nullptr, nullptr); }

  // `pipeline` is still null when the description did not parse. The state is set to NULL here too
  // because play() returns early, before its own reset, when the start fails. The monitors go
  // before the base class tears down the rest.
  void TearDown() override {
    if (pipeline) {
      nmb_element_set_state(pipeline, NMB_STATE_NULL);
      nmb_object_unref(pipeline);
    }
    for (NmbValidatePadMonitor *m : monitors) g_object_unref(m);
    ValidateFixture::TearDown();
  }

  // Builds @description and puts a pad monitor on every pad of every element in it.
  void build(const std::string &description) {
    GError *error = nullptr;
    // The parser can return a pipeline and an error together, so both are checked. These
    // assertions return from build() alone, which is why it returns void.
    pipeline = nmb_parse_launch(description.c_str(), &error);
    ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
    ASSERT_EQ(error, nullptr);
    NmbIterator *elements = nmb_bin_iterate_elements(NMB_BIN(pipeline));
    GValue e = G_VALUE_INIT;
    // Only pads that exist now get a monitor; one added while the pipeline runs would have none.
    while (nmb_iterator_next(elements, &e) == NMB_ITERATOR_OK) {
      NmbIterator *pads = nmb_element_iterate_pads(NMB_ELEMENT(g_value_get_object(&e)));
      GValue p = G_VALUE_INIT;
      while (nmb_iterator_next(pads, &p) == NMB_ITERATOR_OK) {
        NmbValidatePadMonitor *m = nmb_validate_pad_monitor_new(NMB_PAD(g_value_get_object(&p)), runner, nullptr);
        ASSERT_NE(m, nullptr);
        monitors.push_back(m);
        // Drops the reference to the pad and empties the value, so that the iterator can store the
        // next pad in it.
        g_value_unset(&p);
      }
      g_value_unset(&p);
      nmb_iterator_free(pads);
      g_value_unset(&e);
    }
    g_value_unset(&e);
    nmb_iterator_free(elements);
  }

  // Plays to the end (EOS or ERROR), for at most ten seconds.
  void play() {
    ASSERT_NE(nmb_element_set_state(pipeline, NMB_STATE_PLAYING), NMB_STATE_CHANGE_FAILURE);
    NmbBus *bus = nmb_element_get_bus(pipeline);
    // Blocks the test's own thread, so no main loop is needed. An error counts as an end too,
    // since an injected fault may stop the stream; a null message means the ten seconds ran out.
    NmbMessage *msg = nmb_bus_timed_pop_filtered(bus, 10 * NMB_SECOND,
                                                 static_cast<NmbMessageType>(NMB_MESSAGE_EOS | NMB_MESSAGE_ERROR));
    EXPECT_NE(msg, nullptr) << "no end of stream";
    if (msg) nmb_message_unref(msg);
    nmb_object_unref(bus);
    nmb_element_set_state(pipeline, NMB_STATE_NULL);
  }

  // Every issue raised, as "element:pad issue".
  std::set<std::string> raised() {
    // As a set it folds repeats: an issue reported for three buffers on one pad appears once.
    std::set<std::string> out;
    for (NmbValidatePadMonitor *m : monitors) {
      GList *reports = nmb_validate_reporter_get_reports(NMB_VALIDATE_REPORTER(m));
      for (GList *l = reports; l; l = l->next)
        out.insert(std::string(nmb_validate_reporter_get_name(NMB_VALIDATE_REPORTER(m))) + " " +
                   g_quark_to_string(nmb_validate_report_get_issue_id(static_cast<NmbValidateReport *>(l->data))));
      // Frees the list and gives back the reference held on each report, after their issue names
      // were copied into `out`.
      g_list_free_full(reports, [](gpointer r) { nmb_validate_report_unref(static_cast<NmbValidateReport *>(r)); });
    }
    return out;
  }

  NmbElement *pipeline = nullptr;
  std::vector<NmbValidatePadMonitor *> monitors;
};

// One row of the table: `name` becomes the test's suffix, `switches` is pasted into the launch
// line as properties of the injector, and `raised` is the full set of issues expected.
struct FaultCase {
  const char *name;
  const char *switches;
  std::set<std::string> raised;
};

class PadMonitorFaults : public PadMonitorStreams, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PadMonitorFaults, EachInjectedFaultRaisesItsIssue) {
  const FaultCase &c = GetParam();
  // For `drop_discont` the middle element reads `faultinjector name=f drop-discont=true`. The
  // fixed names `f` and `out` are what the expected `f:src` and `out:sink` refer to.
  build(std::string("testvideosrc num-buffers=3 ! faultinjector name=f ") + c.switches + " ! fakesink name=out");
  play();
  // Compares whole sets, so an extra issue fails the test just as a missing one does.
  EXPECT_EQ(raised(), c.raised);
}

// The `none` row is the control: the same pipeline without a fault must stay silent. Faults seen
// on both sides of the link list two pads, while a late buffer or repeated caps show at the sink
// alone. The final lambda names the tests after the rows, so a row's name must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, PadMonitorFaults,
    ::testing::Values(
        FaultCase{"none", "", {}},
        FaultCase{"drop_discont", "drop-discont=true", {"f:src buffer::missing-discont", "out:sink buffer::missing-discont"}},
        FaultCase{"buffer_before_segment",
                  "buffer-before-segment=true",
                  // The early buffer is also the stream's first, and it is not DISCONT.
                  {"f:src buffer::before-segment", "out:sink buffer::before-segment", "f:src buffer::missing-discont",
                   "out:sink buffer::missing-discont"}},
        FaultCase{"buffer_after_eos", "buffer-after-eos=true", {"out:sink buffer::after-eos"}},
        // A segment with no seqnum leaves EOS nothing to match: it counts as no segment.
        FaultCase{"zero_seqnum",
                  "seqnum-mode=zero",
                  {"f:src event::invalid-seqnum", "out:sink event::invalid-seqnum", "f:src event::eos-without-segment",
                   "out:sink event::eos-without-segment"}},
        FaultCase{"wrong_eos_seqnum",
                  "seqnum-mode=wrong",
                  {"f:src event::eos-has-wrong-seqnum", "out:sink event::eos-has-wrong-seqnum"}},
        FaultCase{"duplicate_caps", "duplicate-caps=true", {"out:sink event::caps-duplicate"}},
        FaultCase{"caps_without_width",
                  "caps-drop-field=width",
                  {"f:src caps::is-missing-field", "out:sink caps::is-missing-field"}}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

TEST_F(PadMonitorStreams, SoundAudioAndVideoPipelinesRaiseNothing) {
  // Two separate chains share one pipeline, so monitors on audio and video, with a queue in only
  // one of them, are checked in a single run.
  build("testaudiosrc num-buffers=5 ! identity ! fakesink testvideosrc num-buffers=5 ! queue ! fakesink");
  play();
  EXPECT_EQ(raised(), Issues{});
}

}  // namespace
