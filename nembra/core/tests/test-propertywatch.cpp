// Property watches: changes of a child's or the element's own properties reach the bus.
#include <nmb/nmb.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds copies as std::string, so entries stay valid after their message is released.
struct Seen {
  std::string object, property, value;
};

// Empties the bus of property messages and returns them in the order they were popped. Tests call
// it after each group of changes, so a later check sees only newer messages.
std::vector<Seen> drain (NmbBus *bus)
{
  std::vector<Seen> out;
  while (NmbMessage *m = nmb_bus_pop_filtered (bus, NMB_MESSAGE_PROPERTY_NOTIFY)) {
    NmbObject *object = nullptr;
    const gchar *name = nullptr;
    const GValue *value = nullptr;
    nmb_message_parse_property_notify (m, &object, &name, &value);
    // A watch that leaves values out gives a null value, recorded as (none). Caps use their own
    // text form, other types GLib's, so an integer 3 becomes "3". Each branch allocates, hence the
    // single g_free.
    gchar *text = !value ? g_strdup ("(none)")
                  : G_VALUE_HOLDS (value, NMB_TYPE_CAPS)
                      ? nmb_caps_to_string (static_cast<NmbCaps *> (g_value_get_boxed (value)))
                      : g_strdup_value_contents (value);
    out.push_back ({NMB_OBJECT_NAME (object), name, text});
    g_free (text);
    nmb_message_unref (m);
  }
  return out;
}

// Gives each test a fresh pipeline "p" holding one identity element "id", plus the pipeline's bus.
// The fixture owns references to pipeline and bus only; child is borrowed and lives through the
// pipeline.
class PropertyWatch : public ::testing::Test {
protected:
  void SetUp () override
  {
    nmb_init (nullptr, nullptr);
    pipeline = NMB_ELEMENT (g_object_ref_sink (nmb_pipeline_new ("p")));
    child = nmb_element_factory_make ("identity", "id");
    ASSERT_NE (child, nullptr);
    nmb_bin_add (NMB_BIN (pipeline), child);
    bus = nmb_element_get_bus (pipeline);
  }
  void TearDown () override
  {
    nmb_object_unref (bus);
    g_object_unref (pipeline);
  }
  NmbElement *pipeline = nullptr, *child = nullptr;
  NmbBus *bus = nullptr;
};

TEST_F (PropertyWatch, DeepWatchPostsChildChangesWithOrWithoutValues)
{
  struct Case {
    const char *property;
    gboolean include_value;
    std::vector<std::string> expected; /* "object property value" per message, in order */
  };
  // A null property watches them all, so both sets are reported in the order made. Naming
  // error-after filters out signal-handoffs, and FALSE drops the value but still posts the
  // message.
  const Case cases[] = {
      {nullptr, TRUE, {"id error-after 3", "id signal-handoffs TRUE"}},
      {"error-after", TRUE, {"id error-after 3"}},
      {"error-after", FALSE, {"id error-after (none)"}},
  };
  for (const Case &c : cases) {
    gulong watch = nmb_element_add_property_deep_notify_watch (pipeline, c.property, c.include_value);
    ASSERT_NE (watch, 0u);
    g_object_set (child, "error-after", 3, nullptr);
    g_object_set (child, "signal-handoffs", TRUE, nullptr);
    std::vector<std::string> got;
    for (const Seen &s : drain (bus))
      got.push_back (s.object + " " + s.property + " " + s.value);
    EXPECT_EQ (got, c.expected) << (c.property ? c.property : "all");

    nmb_element_remove_property_notify_watch (pipeline, watch);
    // Uses 4 rather than 3, so this is a real change that a live watch would report; it also makes
    // setting 3 a change again in the next row.
    g_object_set (child, "error-after", 4, nullptr);
    EXPECT_TRUE (drain (bus).empty ()) << "a removed watch still posts";
  }
}

TEST_F (PropertyWatch, PlainWatchSeesOnlyTheElementsOwnProperties)
{
  gulong watch = nmb_element_add_property_notify_watch (pipeline, nullptr, TRUE);
  // The child's change must stay silent here, unlike with the deep watch; the pipeline's own
  // property then proves that the watch works.
  g_object_set (child, "error-after", 3, nullptr);
  EXPECT_TRUE (drain (bus).empty ());
  g_object_set (pipeline, "auto-flush-bus", FALSE, nullptr);
  std::vector<Seen> got = drain (bus);
  ASSERT_EQ (got.size (), 1u);
  EXPECT_EQ (got[0].object, "p");
  EXPECT_EQ (got[0].property, "auto-flush-bus");
  EXPECT_EQ (got[0].value, "FALSE");
  nmb_element_remove_property_notify_watch (pipeline, watch);
}

TEST_F (PropertyWatch, PadCapsChangesAreNotifiedOncePerChange)
{
  NmbPad *src = nmb_element_get_static_pad (child, "src");
  // This pad is never added to the pipeline, so the deep watch reports only src; changes on the
  // peer are counted through its notify signal instead.
  NmbPad *sink = nmb_pad_new ("peer", NMB_PAD_SINK);
  g_object_ref_sink (sink);
  ASSERT_EQ (nmb_pad_link (src, sink), NMB_PAD_LINK_OK);
  nmb_pad_set_active (sink, TRUE);
  nmb_pad_set_active (src, TRUE);
  gulong watch = nmb_element_add_property_deep_notify_watch (pipeline, "caps", TRUE);
  int sink_notified = 0;
  // The swapped connection passes &sink_notified as the first argument, and the unary plus turns
  // the lambda into a plain function pointer for G_CALLBACK.
  g_signal_connect_swapped (sink, "notify::caps", G_CALLBACK (+[] (int *n) { (*n)++; }), &sink_notified);

  ASSERT_TRUE (nmb_pad_push_event (src, nmb_event_new_stream_start ("s")));
  // Widths 8, 8, 16 make three caps events but two changes, so two messages and two notifications
  // are expected.
  for (const char *caps : {"video/x-raw, width=(int)8", "video/x-raw, width=(int)8", "video/x-raw, width=(int)16"}) {
    NmbCaps *c = nmb_caps_from_string (caps);
    ASSERT_TRUE (nmb_pad_push_event (src, nmb_event_new_caps (c)));
    nmb_caps_unref (c);
  }
  /* The element's own pad reaches the pipeline's deep watch; equal caps again are no change. */
  std::vector<std::string> got;
  for (const Seen &s : drain (bus))
    got.push_back (s.object + " " + s.value);
  EXPECT_EQ (got, (std::vector<std::string>{"src video/x-raw, width=(int)8", "src video/x-raw, width=(int)16"}));
  EXPECT_EQ (sink_notified, 2);
  NmbCaps *current = nullptr;
  // g_object_get hands back a reference of its own, which is why current is released below.
  g_object_get (sink, "caps", &current, nullptr);
  ASSERT_NE (current, nullptr);
  gint width = 0;
  EXPECT_TRUE (nmb_structure_get_int (nmb_caps_get_structure (current, 0), "width", &width));
  EXPECT_EQ (width, 16);
  nmb_caps_unref (current);

  // Removed before the pads are deactivated and unlinked, so nothing the teardown changes is
  // posted through it.
  nmb_element_remove_property_notify_watch (pipeline, watch);
  nmb_pad_set_active (src, FALSE);
  nmb_pad_set_active (sink, FALSE);
  nmb_pad_unlink (src, sink);
  g_object_unref (sink);
  g_object_unref (src);
}

} // namespace
