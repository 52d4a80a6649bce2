// Choosing factories by kind, rank and caps, as autoplugging elements do.
#include <nmb/nmb.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Kind {
  const char *factory;
  const char *klass;
  guint rank;
  const char *sink_caps; /* nullptr: no sink template */
  const char *src_caps;
};

/* Names carry a prefix so that the stand-in's own elements never mix into the expectations. */
const Kind kinds[] = {
    {"fl-vparse", "Codec/Parser/Video", NMB_RANK_PRIMARY, "video/x-foo", "video/x-foo, parsed=(boolean)true"},
    {"fl-vdec", "Codec/Decoder/Video", NMB_RANK_SECONDARY, "video/x-foo, parsed=(boolean)true", "video/x-raw"},
    {"fl-vdec-hw", "Codec/Decoder/Video/Hardware", NMB_RANK_PRIMARY, "video/x-foo, parsed=(boolean)true; video/x-bar",
     "video/x-raw"},
    {"fl-adec", "Codec/Decoder/Audio", NMB_RANK_MARGINAL, "audio/x-foo", "audio/x-raw"},
    {"fl-demux", "Codec/Demuxer", NMB_RANK_NONE, "application/x-foo", "ANY"},
    {"fl-sink", "Sink/Video", NMB_RANK_PRIMARY, "ANY", nullptr},
};

struct FlElement {
  NmbElement parent;
};
struct FlElementClass {
  NmbElementClass parent_class;
};

void class_init (gpointer klass, gpointer data)
{
  const Kind *kind = static_cast<const Kind *> (data);
  auto *element_class = NMB_ELEMENT_CLASS (klass);
  nmb_element_class_set_static_metadata (element_class, kind->factory, kind->klass, "factory list test",
                                         "nembra-tests");
  for (auto [caps, direction, name] :
       {std::tuple{kind->sink_caps, NMB_PAD_SINK, "sink"}, std::tuple{kind->src_caps, NMB_PAD_SRC, "src"}}) {
    if (!caps)
      continue;
    NmbCaps *c = nmb_caps_from_string (caps);
    nmb_element_class_add_pad_template (element_class, nmb_pad_template_new (name, direction, NMB_PAD_ALWAYS, c));
    nmb_caps_unref (c);
  }
}

gboolean plugin_init (NmbPlugin *plugin)
{
  for (const Kind &kind : kinds) {
    std::string type_name = "FlTest" + std::to_string (&kind - kinds);
    GTypeInfo info{};
    info.class_size = sizeof (FlElementClass);
    info.class_init = class_init;
    info.class_data = &kind;
    info.instance_size = sizeof (FlElement);
    GType type = g_type_register_static (NMB_TYPE_ELEMENT, type_name.c_str (), &info, GTypeFlags (0));
    if (!nmb_element_register (plugin, kind.factory, kind.rank, type))
      return FALSE;
  }
  return TRUE;
}

std::vector<std::string> names (GList *list)
{
  std::vector<std::string> out;
  for (GList *l = list; l; l = l->next) {
    std::string name = nmb_plugin_feature_get_name (NMB_PLUGIN_FEATURE (l->data));
    if (name.rfind ("fl-", 0) == 0)
      out.push_back (name);
  }
  return out;
}

class FactoryList : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    nmb_init (nullptr, nullptr);
    nmb_plugin_register_static (1, 27, "factorylisttest", "Factory list test elements", plugin_init, "1.0", "LGPL",
                                "nembra-tests", "nembra-tests", "https://example.invalid/");
  }
};

TEST_F (FactoryList, KindsAndRanksChooseAndOrderTheFactories)
{
  struct Case {
    NmbElementFactoryListType type;
    guint minrank;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      /* best rank first, then by name */
      {NMB_ELEMENT_FACTORY_TYPE_DECODER, NMB_RANK_NONE, {"fl-vdec-hw", "fl-vdec", "fl-adec"}},
      {NMB_ELEMENT_FACTORY_TYPE_DECODER, NMB_RANK_SECONDARY, {"fl-vdec-hw", "fl-vdec"}},
      {NMB_ELEMENT_FACTORY_TYPE_DECODER | NMB_ELEMENT_FACTORY_TYPE_MEDIA_AUDIO, NMB_RANK_NONE, {"fl-adec"}},
      {NMB_ELEMENT_FACTORY_TYPE_PARSER, NMB_RANK_MARGINAL, {"fl-vparse"}},
      {NMB_ELEMENT_FACTORY_TYPE_DECODABLE,
       NMB_RANK_NONE,
       {"fl-vdec-hw", "fl-vparse", "fl-vdec", "fl-adec", "fl-demux"}},
      {NMB_ELEMENT_FACTORY_TYPE_SINK | NMB_ELEMENT_FACTORY_TYPE_MEDIA_AUDIO, NMB_RANK_NONE, {}},
      {NMB_ELEMENT_FACTORY_TYPE_ANY | NMB_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO,
       NMB_RANK_PRIMARY,
       {"fl-sink", "fl-vdec-hw", "fl-vparse"}},
  };
  for (const Case &c : cases) {
    GList *list = nmb_element_factory_list_get_elements (c.type, c.minrank);
    EXPECT_EQ (names (list), c.expected) << "type " << c.type << " rank " << c.minrank;
    nmb_plugin_feature_list_free (list);
  }
}

TEST_F (FactoryList, FilterKeepsFactoriesWhosePadsTakeTheCaps)
{
  struct Case {
    const char *caps;
    NmbPadDirection direction;
    gboolean subsetonly;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"video/x-foo", NMB_PAD_SINK, FALSE, {"fl-vdec-hw", "fl-vparse", "fl-vdec"}}, // parsed or not: intersects
      {"video/x-foo", NMB_PAD_SINK, TRUE, {"fl-vparse"}},                           // only the parser takes all of it
      {"video/x-foo, parsed=(boolean)true", NMB_PAD_SINK, TRUE, {"fl-vdec-hw", "fl-vparse", "fl-vdec"}},
      {"video/x-bar", NMB_PAD_SINK, FALSE, {"fl-vdec-hw"}},
      {"video/x-raw", NMB_PAD_SRC, TRUE, {"fl-vdec-hw", "fl-vdec"}},
      {"audio/x-raw", NMB_PAD_SRC, FALSE, {"fl-adec"}},
  };
  GList *decodable = nmb_element_factory_list_get_elements (
      NMB_ELEMENT_FACTORY_TYPE_DECODER | NMB_ELEMENT_FACTORY_TYPE_PARSER, NMB_RANK_NONE);
  for (const Case &c : cases) {
    NmbCaps *caps = nmb_caps_from_string (c.caps);
    GList *kept = nmb_element_factory_list_filter (decodable, caps, c.direction, c.subsetonly);
    EXPECT_EQ (names (kept), c.expected) << c.caps << (c.direction == NMB_PAD_SINK ? " sink" : " src") << " subset "
                                         << c.subsetonly;
    nmb_plugin_feature_list_free (kept);
    nmb_caps_unref (caps);
  }
  nmb_plugin_feature_list_free (decodable);
}

TEST_F (FactoryList, FactoryAnswersForItsTemplates)
{
  NmbElementFactory *sink = nmb_element_factory_find ("fl-sink");
  ASSERT_NE (sink, nullptr);
  EXPECT_EQ (nmb_element_factory_get_num_pad_templates (sink), 1u);
  NmbCaps *caps = nmb_caps_from_string ("audio/x-anything");
  EXPECT_TRUE (nmb_element_factory_can_sink_all_caps (sink, caps)); // ANY takes everything
  EXPECT_FALSE (nmb_element_factory_can_src_any_caps (sink, caps)); // no source pad at all
  nmb_caps_unref (caps);
  g_object_unref (sink);
}

} // namespace
