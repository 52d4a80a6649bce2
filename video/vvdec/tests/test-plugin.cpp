// The nmbvvdec plug-in as the registry loads it: its descriptor, the "vvdec" factory with its
// metadata, pads and properties, and the refusal to register over another type of the same name.
#include <gtest/gtest.h>

#include <gmodule.h>
#include <nmb/nmb.h>
#include <nmb/video/videodecoder.h>

#include <string>

namespace {

// Checks the built plug-in as a bare module, through the registry and as a live element. The
// factory and property tests share one initialization, done by whichever of them runs first, with
// the plug-in path set before nmb_init. The descriptor test needs none of that and opens the
// module file directly. The death test needs a process in which the element's type name is taken
// before the plug-in loads, so it does its own set-up in a child and reports through the exit
// status.
void init_with_plugin ()
{
  static bool done = [] {
    g_setenv ("NMB_PLUGIN_PATH", VVDEC_PLUGIN_DIR, TRUE);
    nmb_init (nullptr, nullptr);
    return true;
  }();
  (void)done;
}

TEST (PluginDescriptor, ExportedFieldByField)
{
  GModule *module = g_module_open (VVDEC_PLUGIN_FILE, G_MODULE_BIND_LOCAL);
  ASSERT_NE (module, nullptr) << g_module_error ();
  gpointer symbol = nullptr;
  ASSERT_TRUE (g_module_symbol (module, "nmb_plugin_vvdec_get_desc", &symbol));
  ASSERT_TRUE (g_module_symbol (module, "nmb_plugin_vvdec_register", &symbol) && symbol);
  // Looked up again because the check above left the register function in symbol.
  g_module_symbol (module, "nmb_plugin_vvdec_get_desc", &symbol);
  // The descriptor comes from the module's own code, so the module stays open until the last check
  // on it.
  const NmbPluginDesc *desc = reinterpret_cast<const NmbPluginDesc *(*)()> (symbol) ();
  EXPECT_EQ (desc->major_version, 1);
  EXPECT_EQ (desc->minor_version, 22);
  EXPECT_STREQ (desc->name, "vvdec");
  EXPECT_STREQ (desc->description, "Nembra VVdeC VVC/H.266 decoder plugin");
  EXPECT_STREQ (desc->version, "0.14.0-alpha.1-ad027bd0");
  EXPECT_STREQ (desc->license, "MPL-2.0");
  EXPECT_STREQ (desc->source, "nmb-plugin-vvdec");
  EXPECT_STREQ (desc->package, "nmb-plugin-vvdec");
  EXPECT_STRNE (desc->origin, "");
  EXPECT_STREQ (desc->release_datetime, "2025-07-08");
  g_module_close (module);
}

TEST (PluginFactory, RegisteredWithItsRankMetadataAndPads)
{
  init_with_plugin ();
  NmbPlugin *plugin = nmb_registry_find_plugin (nmb_registry_get (), "vvdec");
  ASSERT_NE (plugin, nullptr);
  EXPECT_STREQ (nmb_plugin_get_license (plugin), "MPL-2.0");
  nmb_object_unref (plugin);

  NmbElementFactory *factory = nmb_element_factory_find ("vvdec");
  ASSERT_NE (factory, nullptr);
  EXPECT_EQ (nmb_plugin_feature_get_rank (NMB_PLUGIN_FEATURE (factory)), 128u);
  EXPECT_STREQ (g_type_name (nmb_element_factory_get_element_type (factory)), "NmbVVdeC");
  // g_type_parent gives the immediate parent, so a class in between would fail this.
  EXPECT_EQ (g_type_parent (nmb_element_factory_get_element_type (factory)), nmb_video_decoder_get_type ());
  EXPECT_STREQ (nmb_element_factory_get_metadata (factory, NMB_ELEMENT_METADATA_LONGNAME), "VVdeC VVC/H.266 Decoder");
  EXPECT_STREQ (nmb_element_factory_get_metadata (factory, NMB_ELEMENT_METADATA_KLASS), "Codec/Decoder/Video");
  EXPECT_STREQ (nmb_element_factory_get_metadata (factory, NMB_ELEMENT_METADATA_DESCRIPTION),
                "Decode VVC/H.266 video streams with VVdeC");
  EXPECT_NE (std::string (nmb_element_factory_get_metadata (factory, NMB_ELEMENT_METADATA_AUTHOR)).find ('<'),
             std::string::npos);

  const GList *templates = nmb_element_factory_get_pad_templates (factory);
  // Guards the two direct list accesses below, which also fix the order: source first, sink
  // second.
  ASSERT_EQ (g_list_length (const_cast<GList *> (templates)), 2u);
  auto *src = static_cast<NmbPadTemplate *> (templates->data);
  auto *sink = static_cast<NmbPadTemplate *> (templates->next->data);
  EXPECT_STREQ (NMB_PAD_TEMPLATE_NAME_TEMPLATE (src), "src");
  EXPECT_EQ (NMB_PAD_TEMPLATE_DIRECTION (src), NMB_PAD_SRC);
  EXPECT_STREQ (NMB_PAD_TEMPLATE_NAME_TEMPLATE (sink), "sink");
  EXPECT_EQ (NMB_PAD_TEMPLATE_PRESENCE (sink), NMB_PAD_ALWAYS);
  gchar *src_caps = nmb_caps_to_string (NMB_PAD_TEMPLATE_CAPS (src));
  gchar *sink_caps = nmb_caps_to_string (NMB_PAD_TEMPLATE_CAPS (sink));
  // The whole caps text is compared, so the order of the formats counts too.
  EXPECT_STREQ (src_caps, "video/x-raw, format=(string){ GRAY8, I420, Y42B, Y444, GRAY10_LE16, I420_10LE, I422_10LE, "
                          "Y444_10LE }, width=(int)[ 1, 2147483647 ], height=(int)[ 1, 2147483647 ], "
                          "framerate=(fraction)[ 0/1, 2147483647/1 ]");
  EXPECT_STREQ (sink_caps, "video/x-h266, stream-format=(string)byte-stream, alignment=(string)au");
  g_free (src_caps);
  g_free (sink_caps);
  nmb_object_unref (factory);
}

TEST (PluginProperties, TwoIntsFromMinusOneUpWithDefaultMinusOne)
{
  init_with_plugin ();
  NmbElement *element = nmb_element_factory_make ("vvdec", nullptr);
  ASSERT_NE (element, nullptr);
  // Takes over the floating reference from the factory, so that the unref at the end drops the
  // test's own.
  nmb_object_ref_sink (element);
  guint n = 0;
  GParamSpec **specs = g_object_class_list_properties (G_OBJECT_GET_CLASS (element), &n);
  for (const char *name : {"n-threads", "n-parser-threads"}) {
    SCOPED_TRACE (name);
    GParamSpec *spec = g_object_class_find_property (G_OBJECT_GET_CLASS (element), name);
    ASSERT_NE (spec, nullptr);
    // Has to stop the test on a mismatch, since the cast below relies on the type.
    ASSERT_EQ (G_PARAM_SPEC_VALUE_TYPE (spec), G_TYPE_INT);
    auto *int_spec = G_PARAM_SPEC_INT (spec);
    EXPECT_EQ (int_spec->minimum, -1);
    EXPECT_EQ (int_spec->maximum, G_MAXINT);
    EXPECT_EQ (int_spec->default_value, -1);
    EXPECT_STREQ (g_param_spec_get_nick (spec), name);
    EXPECT_TRUE ((spec->flags & G_PARAM_READWRITE) == G_PARAM_READWRITE);
    EXPECT_NE (std::string (g_param_spec_get_blurb (spec)).find ("set to -1"), std::string::npos);

    /* Below -1 is refused and the value stays; -1 and 0 are taken as they are. */
    EXPECT_TRUE (nmb_util_set_object_arg (G_OBJECT (element), name, "0"));
    EXPECT_FALSE (nmb_util_set_object_arg (G_OBJECT (element), name, "-2"));
    // A value that no step here sets, so a get that wrote nothing would show.
    int value = 7;
    g_object_get (element, name, &value, nullptr);
    EXPECT_EQ (value, 0);
    EXPECT_TRUE (nmb_util_set_object_arg (G_OBJECT (element), name, "-1"));
    g_object_get (element, name, &value, nullptr);
    EXPECT_EQ (value, -1);
  }
  /* The element's own properties are those two; the rest come from the base classes. */
  int own = 0;
  // The list includes inherited properties; a comparison adds 1 where the element's own type is
  // the owner.
  for (guint i = 0; i < n; i++)
    own += specs[i]->owner_type == G_OBJECT_TYPE (element);
  EXPECT_EQ (own, 2);
  g_free (specs);
  nmb_object_unref (element);
}

/* The element type registers once per process under its own name; a plug-in that finds the name
 * taken fails to load, saying why. */
void load_over_a_taken_type_name ()
{
  // A plain GObject subclass takes the name, which has to happen before the plug-in gets a chance
  // to load.
  g_type_register_static_simple (G_TYPE_OBJECT, "NmbVVdeC", sizeof (GObjectClass), nullptr, sizeof (GObject), nullptr,
                                 (GTypeFlags)0);
  std::string log;
  // The callback appends the messages it is given to log through user_data. It and the threshold
  // are in place before nmb_init, so that messages from loading the plug-in are caught.
  nmb_debug_add_log_function (
      [] (NmbDebugCategory *, NmbDebugLevel, const gchar *, const gchar *, gint, gpointer, NmbDebugMessage *message,
          gpointer user_data) { *static_cast<std::string *> (user_data) += nmb_debug_message_get (message); },
      &log, nullptr);
  nmb_debug_set_threshold_for_name ("NMB_PLUGIN_LOADING", NMB_LEVEL_ERROR);
  g_setenv ("NMB_PLUGIN_PATH", VVDEC_PLUGIN_DIR, TRUE);
  nmb_init (nullptr, nullptr);
  NmbElementFactory *factory = nmb_element_factory_find ("vvdec");
  // A missing factory alone could also mean that the plug-in was not found, so the logged reason
  // is required too.
  bool refused = factory == nullptr &&
                 log.find ("Failed to initialize plugin due to panic: a type named NmbVVdeC is registered already") !=
                     std::string::npos;
  // Leaves without running exit handlers or static destructors; 0 means refused for the expected
  // reason.
  _exit (refused ? 0 : 1);
}

TEST (PluginDeathTest, RefusesToRegisterOverATakenTypeName)
{
  // This style runs the test program afresh for the child, so types registered by earlier tests
  // are not there to get in the way.
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  EXPECT_EXIT (load_over_a_taken_type_name (), ::testing::ExitedWithCode (0), "");
}

} // namespace
