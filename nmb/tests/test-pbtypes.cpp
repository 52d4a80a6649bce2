/*
 * Loads the pbtypes plug-in from its file, compares its descriptor with fixed texts, and checks
 * that its one registered feature is a dynamic type factory. The type is then loaded by name and
 * must be the one the video library returns.
 */
#include <gtest/gtest.h>

#include <nmb/dynamictypefactory.h>
#include <nmb/init.h>
#include <nmb/plugin.h>
#include <nmb/registry.h>
#include <nmb/video/video-multiview.h>

#include <string>

namespace {

TEST (PbtypesPlugin, RegistersOnlyTheMultiviewFlagSetType)
{
  nmb_init (nullptr, nullptr);
  GError *error = nullptr;
  const std::string path = std::string (NMB_SMALL_PLUGIN_DIR) + "/libnmbpbtypes.so";
  NmbPlugin *plugin = nmb_plugin_load_file (path.c_str (), &error);
  ASSERT_NE (plugin, nullptr) << (error ? error->message : "");
  EXPECT_STREQ (nmb_plugin_get_name (plugin), "pbtypes");
  // The descriptor joins NMB_PLUGIN_SOURCE and " dynamic types", so this also pins the source
  // module's name.
  EXPECT_STREQ (nmb_plugin_get_description (plugin), "nmb-plugins-base dynamic types");
  EXPECT_STREQ (nmb_plugin_get_license (plugin), "LGPL");
  EXPECT_STREQ (nmb_plugin_get_origin (plugin), "Unknown package origin");
  EXPECT_STREQ (nmb_plugin_get_version (plugin), "1.27.1");
  EXPECT_STREQ (nmb_plugin_get_release_date_string (plugin), "2025-07-08");

  GList *features = nmb_registry_get_feature_list_by_plugin (nmb_registry_get (), "pbtypes");
  // Fatal on purpose: an empty list is a null pointer, and the next line reads its first node.
  ASSERT_EQ (g_list_length (features), 1u);
  auto *feature = static_cast<NmbPluginFeature *> (features->data);
  EXPECT_TRUE (G_TYPE_CHECK_INSTANCE_TYPE (feature, nmb_dynamic_type_factory_get_type ()));
  nmb_plugin_feature_list_free (features);

  const gchar *type_name = g_type_name (nmb_video_multiview_flagset_get_type ());
  EXPECT_EQ (nmb_dynamic_type_factory_load (type_name), nmb_video_multiview_flagset_get_type ());
  g_object_unref (plugin);
}

} // namespace
