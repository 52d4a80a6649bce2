// The bin monitor: a monitor on every child, present and future, the verbosity it hands down,
// the added and removed lines, the overrides told of new elements, and "handles-states".
#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/validate/bin-monitor.h>
#include <nmb/validate/media-descriptor-parser.h>
#include <nmb/validate/monitor-factory.h>
#include <nmb/validate/override-registry.h>
#include <nmb/validate/override.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "helpers/media-descriptor-xml.h"
#include "helpers/monitor-fixture.h"

namespace {

// Every element, bin and pad below @bin, depth first.
void collect (NmbElement *element, std::vector<NmbObject *> &out)
{
  out.push_back (NMB_OBJECT (element));
  NMB_OBJECT_LOCK (element);
  for (GList *l = element->pads; l; l = l->next)
    out.push_back (NMB_OBJECT (l->data));
  NMB_OBJECT_UNLOCK (element);
  if (!NMB_IS_BIN (element))
    return;
  NMB_OBJECT_LOCK (element);
  GList *children = g_list_copy_deep (
      NMB_BIN (element)->children,
      [] (gconstpointer o, gpointer) { return static_cast<gpointer> (g_object_ref (const_cast<gpointer> (o))); },
      nullptr);
  NMB_OBJECT_UNLOCK (element);
  for (GList *l = children; l; l = l->next)
    collect (NMB_ELEMENT (l->data), out);
  g_list_free_full (children, g_object_unref);
}

// Checks that every object of the pipeline has a monitor whose parent is the monitor of the
// object's parent, all of them in the same pipeline. Answers how many objects were checked.
size_t expect_complete_tree (NmbElement *pipeline)
{
  std::vector<NmbObject *> objects;
  collect (pipeline, objects);
  for (NmbObject *object : objects) {
    NmbValidateMonitor *m = nmb_validate_lookup_monitor (object);
    gchar *path = nmb_object_get_path_string (object);
    EXPECT_NE (m, nullptr) << path << " has no monitor";
    if (m && object != NMB_OBJECT (pipeline)) {
      EXPECT_EQ (NMB_VALIDATE_MONITOR_GET_PARENT (m), nmb_validate_lookup_monitor (NMB_OBJECT_PARENT (object))) << path;
      NmbPipeline *p = nmb_validate_monitor_get_pipeline (m);
      EXPECT_EQ (NMB_ELEMENT (p), pipeline) << path;
      if (p)
        nmb_object_unref (p);
    }
    g_free (path);
  }
  return objects.size ();
}

struct AddedElements {
  std::vector<std::pair<NmbValidateMonitor *, std::string>> seen;
};

void record_element_added (NmbValidateOverride *override, NmbValidateMonitor *bin_monitor, NmbElement *element)
{
  auto *added = static_cast<AddedElements *> (g_object_get_data (G_OBJECT (override), "added"));
  added->seen.emplace_back (bin_monitor, NMB_OBJECT_NAME (element));
}

} // namespace

class BinMonitor : public MonitorFixture {
protected:
  static void SetUpTestSuite ()
  {
    // The y4m plug-in lives beside the project's other small plug-ins.
    g_setenv ("NMB_PLUGIN_PATH", NMB_VALIDATE_TEST_SMALL_PLUGIN_DIR, TRUE);
    MonitorFixture::SetUpTestSuite ();
  }

  // Adds an identity named @name to the pipeline, with the printed text of the addition.
  std::string add_identity (const char *name)
  {
    NmbElement *extra = nmb_element_factory_make ("identity", name);
    ::testing::internal::CaptureStdout ();
    nmb_bin_add (NMB_BIN (pipeline), extra);
    return ::testing::internal::GetCapturedStdout ();
  }
};

TEST_F (BinMonitor, EveryElementBinAndPadFindsItsMonitor)
{
  launch ("fakesrc num-buffers=3 ! identity ! fakesink");
  NmbElement *inner = nmb_bin_new ("inner");
  NmbElement *nested = nmb_element_factory_make ("identity", "nested");
  nmb_bin_add (NMB_BIN (inner), nested);
  NmbPad *target = nmb_element_get_static_pad (nested, "src");
  nmb_element_add_pad (inner, nmb_ghost_pad_new ("src", target));
  nmb_object_unref (target);
  nmb_bin_add (NMB_BIN (pipeline), inner);

  monitor_pipeline ();
  ASSERT_NE (monitor, nullptr);
  EXPECT_TRUE (NMB_IS_VALIDATE_BIN_MONITOR (nmb_validate_lookup_monitor (NMB_OBJECT (inner))));
  EXPECT_GT (expect_complete_tree (pipeline), 10u);
  // 4 children: fakesrc, identity, fakesink, inner.
  EXPECT_EQ (g_list_length (NMB_VALIDATE_BIN_MONITOR (monitor)->element_monitors), 4u);
}

TEST_F (BinMonitor, AddedElementTakesTheBinVerbosityAndIsAnnounced)
{
  launch ("fakesrc ! fakesink");
  g_object_set (pipeline, "name", "top", nullptr);
  monitor_pipeline ();
  g_object_set (monitor, "verbosity", NMB_VALIDATE_VERBOSITY_NEW_ELEMENTS | NMB_VALIDATE_VERBOSITY_MESSAGES, nullptr);

  std::string printed = add_identity ("extra");
  EXPECT_EQ (printed, "(element-added) extra added to top\n");
  NmbElement *extra = child ("extra");
  NmbValidateMonitor *child_monitor = nmb_validate_lookup_monitor (NMB_OBJECT (extra));
  ASSERT_NE (child_monitor, nullptr);
  EXPECT_EQ (static_cast<guint> (child_monitor->verbosity),
             static_cast<guint> (NMB_VALIDATE_VERBOSITY_NEW_ELEMENTS | NMB_VALIDATE_VERBOSITY_MESSAGES));
  NmbPad *pad = nmb_element_get_static_pad (extra, "sink");
  EXPECT_NE (nmb_validate_lookup_monitor (NMB_OBJECT (pad)), nullptr);
  nmb_object_unref (pad);

  ::testing::internal::CaptureStdout ();
  nmb_bin_remove (NMB_BIN (pipeline), extra);
  EXPECT_EQ (::testing::internal::GetCapturedStdout (), "(element-removed) extra removed from top\n");
  // The removed element's monitor stays with the bin's until that one goes.
  EXPECT_NE (g_list_find (NMB_VALIDATE_BIN_MONITOR (monitor)->element_monitors, child_monitor), nullptr);
  nmb_object_unref (extra);
}

TEST_F (BinMonitor, WithoutNewElementsVerbosityNothingIsPrinted)
{
  launch ("fakesrc ! fakesink");
  monitor_pipeline ();
  EXPECT_EQ (add_identity ("quiet"), "");
  NmbElement *quiet = child ("quiet");
  EXPECT_NE (nmb_validate_lookup_monitor (NMB_OBJECT (quiet)), nullptr);
  nmb_object_unref (quiet);
}

TEST_F (BinMonitor, OverridesOfTheBinAreToldOfEachAddedElement)
{
  AddedElements added;
  NmbValidateOverride *override = nmb_validate_override_new ();
  g_object_set_data (G_OBJECT (override), "added", &added);
  nmb_validate_override_set_element_added_handler (override, record_element_added);
  nmb_validate_override_register_by_name ("^watched-bin$", override);

  launch ("fakesrc ! fakesink");
  g_object_set (pipeline, "name", "watched-bin", nullptr);
  monitor_pipeline ();
  added.seen.clear (); // the children present at creation are not what this test is about
  add_identity ("newcomer");
  ASSERT_EQ (added.seen.size (), 1u);
  EXPECT_EQ (added.seen[0].first, monitor);
  EXPECT_EQ (added.seen[0].second, "newcomer");
  g_object_unref (override);
}

TEST_F (BinMonitor, MediaDescriptorReachesEveryMonitorOfTheTree)
{
  launch ("fakesrc ! identity ! fakesink");
  NmbElement *inner = nmb_bin_new ("inner");
  nmb_bin_add (NMB_BIN (inner), nmb_element_factory_make ("identity", nullptr));
  nmb_bin_add (NMB_BIN (pipeline), inner);
  monitor_pipeline ();
  GError *error = nullptr;
  auto *descriptor = reinterpret_cast<NmbValidateMediaDescriptor *> (
      nmb_validate_media_descriptor_parser_new_from_xml (runner, test::to_xml (test::XmlFile{}).c_str (), &error));
  ASSERT_NE (descriptor, nullptr) << (error ? error->message : "");

  nmb_validate_monitor_set_media_descriptor (monitor, descriptor);
  add_identity ("late"); // a child wrapped afterwards takes its parent's
  std::vector<NmbObject *> objects;
  collect (pipeline, objects);
  for (NmbObject *object : objects) {
    NmbValidateMonitor *m = nmb_validate_lookup_monitor (object);
    ASSERT_NE (m, nullptr);
    EXPECT_EQ (m->media_descriptor, descriptor) << NMB_OBJECT_NAME (object);
  }

  nmb_validate_monitor_set_media_descriptor (monitor, nullptr);
  for (NmbObject *object : objects)
    EXPECT_EQ (nmb_validate_lookup_monitor (object)->media_descriptor, nullptr) << NMB_OBJECT_NAME (object);
  g_object_unref (descriptor);
}

TEST_F (BinMonitor, HandlesStatesIsFalseWithoutScenarioAndReadOnly)
{
  launch ("fakesrc ! fakesink");
  monitor_pipeline ();
  gboolean handles = TRUE;
  g_object_get (monitor, "handles-states", &handles, nullptr);
  EXPECT_FALSE (handles);
  EXPECT_EQ (nmb_validate_bin_monitor_get_scenario (NMB_VALIDATE_BIN_MONITOR (monitor)), nullptr);
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (monitor), "handles-states");
  ASSERT_NE (pspec, nullptr);
  EXPECT_FALSE (pspec->flags & G_PARAM_WRITABLE);
}

TEST_F (BinMonitor, ElementsPlaybinCreatesWhilePlayingGetMonitors)
{
  std::string dir = test::make_temp_dir ();
  std::string path = dir + "/small.y4m";
  {
    const int w = 8, h = 6, frames = 3;
    std::ofstream f (path, std::ios::binary);
    f << "YUV4MPEG2 W" << w << " H" << h << " F25:1 Ip A1:1 C420jpeg\n";
    for (int i = 0; i < frames; i++)
      f << "FRAME\n" << std::string (w * h * 3 / 2, static_cast<char> (16 + 40 * i));
  }
  gchar *uri = nmb_filename_to_uri (path.c_str (), nullptr);
  pipeline = nmb_element_factory_make ("playbin", nullptr);
  ASSERT_NE (pipeline, nullptr);
  nmb_object_ref_sink (pipeline);
  NmbElement *sink = nmb_element_factory_make ("fakesink", "video-out");
  g_object_set (pipeline, "uri", uri, "video-sink", sink, nullptr);
  g_free (uri);
  size_t before = 0;
  {
    monitor_pipeline ();
    std::vector<NmbObject *> objects;
    collect (pipeline, objects);
    before = objects.size ();
  }
  EXPECT_EQ (play_to_end (), NMB_MESSAGE_EOS) << report_message ("runtime::error-on-bus");
  // The state change back to NULL leaves the decoding elements in place: the tree grew.
  nmb_element_set_state (pipeline, NMB_STATE_PAUSED);
  nmb_element_get_state (pipeline, nullptr, nullptr, 10 * NMB_SECOND);
  EXPECT_GT (expect_complete_tree (pipeline), before);
  nmb_element_set_state (pipeline, NMB_STATE_NULL);
  test::remove_tree (dir);
}

// One fault crossing bins is one report: every pad behind the faulty one, through the ghost and
// proxy pads of two bins, links its report to the one upstream instead of standing alone.
TEST_F (BinMonitor, AFaultCrossingBinsIsReportedOnceWithEveryPadItCrossed)
{
  launch ("testvideosrc num-buffers=3 ! faultinjector name=f drop-discont=true ! bin.( identity ! identity ) ! queue "
          "! bin.( identity ) ! fakesink");
  monitor_pipeline ();
  ASSERT_EQ (play_to_end (), NMB_MESSAGE_EOS);
  const NmbValidateIssueId discont = g_quark_from_string ("buffer::missing-discont");

  std::vector<NmbObject *> objects;
  collect (pipeline, objects);
  std::vector<std::string> alone; // pads whose report has no master
  size_t reporting = 0;
  for (NmbObject *object : objects) {
    NmbValidateMonitor *m = nmb_validate_lookup_monitor (object);
    if (!NMB_IS_PAD (object) || !m)
      continue;
    NmbValidateReport *r = nmb_validate_reporter_get_report (NMB_VALIDATE_REPORTER (m), discont);
    if (!r)
      continue;
    reporting++;
    if (!r->master_report)
      alone.emplace_back (nmb_validate_reporter_get_name (NMB_VALIDATE_REPORTER (m)));
  }
  // The injector's source pad and the 13 pads after it.
  EXPECT_EQ (reporting, 14u);
  EXPECT_EQ (alone, std::vector<std::string>{"f:src"});
}
