/* Elements: request pads released with their element, links through a capsfilter. */
#include <nmb/bin.h>
#include <nmb/caps.h>
#include <nmb/element.h>
#include <nmb/elementfactory.h>
#include <nmb/pad.h>
#include <nmb/padtemplate.h>
#include <nmb/registry.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

NmbStaticPadTemplate src_template = NMB_STATIC_PAD_TEMPLATE ("src", NMB_PAD_SRC, NMB_PAD_ALWAYS, "ANY");
NmbStaticPadTemplate sink_template = NMB_STATIC_PAD_TEMPLATE ("sink", NMB_PAD_SINK, NMB_PAD_ALWAYS, "ANY");
NmbStaticPadTemplate request_template = NMB_STATIC_PAD_TEMPLATE ("src_%u", NMB_PAD_SRC, NMB_PAD_REQUEST, "ANY");

/* Names of the pads the requester's release_pad saw, in order. */
std::vector<std::string> released;

struct Requester {
  NmbElement parent;
  guint next_pad;
};

NmbPad *requester_request_new_pad (NmbElement *element, NmbPadTemplate *templ, const gchar *, const NmbCaps *)
{
  auto *self = reinterpret_cast<Requester *> (element);
  std::string name = "src_" + std::to_string (self->next_pad++);
  NmbPad *pad = nmb_pad_new_from_template (templ, name.c_str ());
  nmb_element_add_pad (element, pad);
  return pad;
}

void requester_release_pad (NmbElement *element, NmbPad *pad)
{
  released.push_back (NMB_OBJECT_NAME (pad));
  nmb_element_remove_pad (element, pad);
}

/* A release_pad that forgets to remove the pad: disposing must still finish. */
void forgetful_release_pad (NmbElement *, NmbPad *pad)
{
  released.push_back (NMB_OBJECT_NAME (pad));
}

GType requester_type (const char *type_name, void (*release) (NmbElement *, NmbPad *))
{
  if (GType t = g_type_from_name (type_name))
    return t;
  GTypeInfo info{};
  info.class_size = sizeof (NmbElementClass);
  info.class_init = [] (gpointer g_class, gpointer data) {
    auto *klass = NMB_ELEMENT_CLASS (g_class);
    nmb_element_class_set_metadata (klass, "Requester", "Testing", "Gives request pads", "The team");
    nmb_element_class_add_static_pad_template (klass, &sink_template);
    nmb_element_class_add_static_pad_template (klass, &request_template);
    klass->request_new_pad = requester_request_new_pad;
    klass->release_pad = reinterpret_cast<void (*) (NmbElement *, NmbPad *)> (data);
  };
  info.class_data = reinterpret_cast<gconstpointer> (release);
  info.instance_size = sizeof (Requester);
  return g_type_register_static (NMB_TYPE_ELEMENT, type_name, &info, GTypeFlags (0));
}

class RequestPadRelease : public testing::TestWithParam<bool> {};

TEST_P (RequestPadRelease, DisposingTheElementReleasesEachRequestPadThroughItsClass)
{
  const bool forgetful = GetParam ();
  GType type = forgetful ? requester_type ("TestForgetfulRequester", forgetful_release_pad)
                         : requester_type ("TestRequester", requester_release_pad);
  released.clear ();
  auto *element = NMB_ELEMENT (nmb_object_ref_sink (g_object_new (type, nullptr)));
  NmbPad *a = nmb_element_request_pad_simple (element, "src_%u");
  NmbPad *b = nmb_element_request_pad_simple (element, "src_%u");
  ASSERT_NE (a, nullptr);
  ASSERT_NE (b, nullptr);
  nmb_element_add_pad (element, nmb_pad_new_from_static_template (&sink_template, "sink"));

  g_object_run_dispose (G_OBJECT (element));

  std::vector<std::string> expected = {NMB_OBJECT_NAME (a), NMB_OBJECT_NAME (b)};
  EXPECT_EQ (released, expected) << "only request pads go through release_pad";
  EXPECT_EQ (element->numpads, 0);
  EXPECT_EQ (NMB_OBJECT_PARENT (a), nullptr);
  EXPECT_EQ (NMB_OBJECT_PARENT (b), nullptr);
  nmb_object_unref (a);
  nmb_object_unref (b);
  nmb_object_unref (element);
}

INSTANTIATE_TEST_SUITE_P (ReleasePad, RequestPadRelease, testing::Values (false, true),
                          [] (const testing::TestParamInfo<bool> &info) {
                            return std::string (info.param ? "LeavesThePad" : "RemovesThePad");
                          });

/* Filtered links: a source, a sink and a capsfilter registered under the well-known name. */

struct Filter {
  NmbElement parent;
  NmbCaps *caps;
};

GType simple_type (const char *type_name, bool src, bool sink)
{
  if (GType t = g_type_from_name (type_name))
    return t;
  struct Pads {
    bool src, sink;
  };
  GTypeInfo info{};
  info.class_size = sizeof (NmbElementClass);
  info.class_init = [] (gpointer g_class, gpointer data) {
    auto *pads = static_cast<const Pads *> (data);
    auto *klass = NMB_ELEMENT_CLASS (g_class);
    nmb_element_class_set_metadata (klass, "Simple", "Testing", "Always pads", "The team");
    if (pads->src)
      nmb_element_class_add_static_pad_template (klass, &src_template);
    if (pads->sink)
      nmb_element_class_add_static_pad_template (klass, &sink_template);
  };
  info.class_data = new Pads{src, sink}; /* lives as long as the type */
  info.instance_size = sizeof (NmbElement);
  info.instance_init = [] (GTypeInstance *instance, gpointer g_class) {
    for (const char *name : {"src", "sink"})
      if (NmbPadTemplate *t = nmb_element_class_get_pad_template (NMB_ELEMENT_CLASS (g_class), name))
        nmb_element_add_pad (NMB_ELEMENT (instance), nmb_pad_new_from_template (t, name));
  };
  return g_type_register_static (NMB_TYPE_ELEMENT, type_name, &info, GTypeFlags (0));
}

GType filter_type ()
{
  if (GType t = g_type_from_name ("TestCapsFilter"))
    return t;
  GTypeInfo info{};
  info.class_size = sizeof (NmbElementClass);
  info.class_init = [] (gpointer g_class, gpointer) {
    auto *object_class = G_OBJECT_CLASS (g_class);
    object_class->set_property = [] (GObject *object, guint, const GValue *value, GParamSpec *) {
      auto *self = reinterpret_cast<Filter *> (object);
      if (self->caps)
        nmb_caps_unref (self->caps);
      self->caps = static_cast<NmbCaps *> (g_value_dup_boxed (value));
    };
    object_class->get_property = [] (GObject *object, guint, GValue *value, GParamSpec *) {
      g_value_set_boxed (value, reinterpret_cast<Filter *> (object)->caps);
    };
    object_class->finalize = [] (GObject *object) {
      auto *self = reinterpret_cast<Filter *> (object);
      if (self->caps)
        nmb_caps_unref (self->caps);
      G_OBJECT_CLASS (g_type_class_peek (NMB_TYPE_ELEMENT))->finalize (object);
    };
    g_object_class_install_property (
        object_class, 1,
        g_param_spec_boxed ("caps", "Caps", "Allowed caps", NMB_TYPE_CAPS,
                            static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    auto *klass = NMB_ELEMENT_CLASS (g_class);
    nmb_element_class_set_metadata (klass, "Caps filter", "Generic", "Restricts caps", "The team");
    nmb_element_class_add_static_pad_template (klass, &src_template);
    nmb_element_class_add_static_pad_template (klass, &sink_template);
  };
  info.instance_size = sizeof (Filter);
  info.instance_init = [] (GTypeInstance *instance, gpointer g_class) {
    for (const char *name : {"src", "sink"})
      nmb_element_add_pad (
          NMB_ELEMENT (instance),
          nmb_pad_new_from_template (nmb_element_class_get_pad_template (NMB_ELEMENT_CLASS (g_class), name), name));
  };
  return g_type_register_static (NMB_TYPE_ELEMENT, "TestCapsFilter", &info, GTypeFlags (0));
}

struct FilteredLink : testing::Test {
  NmbBin *bin = nullptr;
  NmbElement *src = nullptr;
  NmbElement *sink = nullptr;
  NmbCaps *filter = nullptr;

  void SetUp () override
  {
    ASSERT_TRUE (nmb_element_register (nullptr, "capsfilter", NMB_RANK_NONE, filter_type ()));
    bin = NMB_BIN (nmb_object_ref_sink (nmb_bin_new ("bin")));
    src = NMB_ELEMENT (g_object_new (simple_type ("TestSimpleSrc", true, false), "name", "source", nullptr));
    sink = NMB_ELEMENT (g_object_new (simple_type ("TestSimpleSink", false, true), "name", "sink", nullptr));
    ASSERT_TRUE (nmb_bin_add (bin, src));
    ASSERT_TRUE (nmb_bin_add (bin, sink));
    filter = nmb_caps_from_string ("video/x-raw, width=(int)64");
  }
  void TearDown () override
  {
    nmb_caps_unref (filter);
    nmb_object_unref (bin);
  }
  NmbElement *peer_element (NmbElement *element, const char *padname)
  {
    NmbPad *pad = nmb_element_get_static_pad (element, padname);
    NmbPad *peer = pad ? nmb_pad_get_peer (pad) : nullptr;
    NmbElement *owner = peer ? nmb_pad_get_parent_element (peer) : nullptr;
    if (peer)
      nmb_object_unref (peer);
    if (pad)
      nmb_object_unref (pad);
    return owner;
  }
};

TEST_F (FilteredLink, CapsGoOnACapsfilterMadeFromTheRegistryBetweenTheTwo)
{
  ASSERT_TRUE (nmb_element_link_pads_filtered (src, "src", sink, "sink", filter));
  NmbElement *middle = peer_element (src, "src");
  ASSERT_NE (middle, nullptr);
  EXPECT_EQ (G_OBJECT_TYPE (middle), filter_type ());
  EXPECT_EQ (NMB_OBJECT_PARENT (middle), NMB_OBJECT (bin));
  NmbCaps *set = nullptr;
  g_object_get (middle, "caps", &set, nullptr);
  ASSERT_NE (set, nullptr);
  EXPECT_TRUE (nmb_caps_is_equal (set, filter));
  nmb_caps_unref (set);
  NmbElement *after = peer_element (middle, "src");
  EXPECT_EQ (after, sink);
  if (after)
    nmb_object_unref (after);
  nmb_object_unref (middle);
}

TEST_F (FilteredLink, WithoutCapsTheElementsAreLinkedDirectly)
{
  ASSERT_TRUE (nmb_element_link_filtered (src, sink, nullptr));
  NmbElement *next = peer_element (src, "src");
  EXPECT_EQ (next, sink);
  if (next)
    nmb_object_unref (next);
  EXPECT_EQ (bin->numchildren, 2);
}

TEST_F (FilteredLink, MissingCapsfilterFactoryFailsAndLeavesTheBinAsItWas)
{
  NmbElementFactory *factory = nmb_element_factory_find ("capsfilter");
  ASSERT_NE (factory, nullptr);
  nmb_registry_remove_feature (nmb_registry_get (), NMB_PLUGIN_FEATURE (factory));
  nmb_object_unref (factory);

  EXPECT_FALSE (nmb_element_link_pads_filtered (src, "src", sink, "sink", filter));
  EXPECT_EQ (peer_element (src, "src"), nullptr);
  EXPECT_EQ (bin->numchildren, 2);
}

TEST_F (FilteredLink, RefusedSecondLinkRemovesTheCapsfilterAgain)
{
  /* The sink is already taken, so capsfilter ! sink cannot link. */
  NmbElement *other = NMB_ELEMENT (g_object_new (simple_type ("TestSimpleSrc", true, false), "name", "other", nullptr));
  ASSERT_TRUE (nmb_bin_add (bin, other));
  ASSERT_TRUE (nmb_element_link_pads (other, "src", sink, "sink"));

  EXPECT_FALSE (nmb_element_link_pads_filtered (src, "src", sink, "sink", filter));
  EXPECT_EQ (peer_element (src, "src"), nullptr);
  EXPECT_EQ (bin->numchildren, 3);
}

} // namespace
