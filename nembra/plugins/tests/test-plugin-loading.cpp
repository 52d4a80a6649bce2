// Plug-ins built as shared objects: found by a folder scan or on NMB_PLUGIN_PATH through their
// nmb_plugin_<name>_get_desc entry point; files that are no plug-in, or for another version, are
// refused with a clear error and change nothing.
#include <gtest/gtest.h>

#include <nmb/dynamictypefactory.h>
#include <nmb/element.h>
#include <nmb/elementfactory.h>
#include <nmb/init.h>
#include <nmb/plugin.h>
#include <nmb/registry.h>

#include <string>

namespace {

// Brings in one shared-object plug-in by three routes: a folder scan into a registry of its own,
// NMB_PLUGIN_PATH at start-up, and a direct load by file name. The scan test comes first and
// expects the default registry not to know the element, which the path test then makes available
// there. The last tests load single files and compare the result or the error code. Both path
// constants are shared by the tests.
const std::string plugin_dir = NMB_TEST_PLUGIN_DIR;
// Compared as text with the file name the plug-in reports, so it must be spelt exactly as the scan
// puts it together: the folder, a slash, the file.
const std::string plugin_file = plugin_dir + "/libnmbregistrytest.so";

TEST (PluginFolderScan, LoadsThePluginIntoAPrivateRegistryOnly)
{
  // A registry apart from the default one, owned by this test until the unref at its end.
  NmbRegistry *registry = NMB_REGISTRY (g_object_ref_sink (g_object_new (NMB_TYPE_REGISTRY, nullptr)));
  // TRUE means that the scan brought in something new, which is why the same call further down is
  // expected to give FALSE.
  ASSERT_TRUE (nmb_registry_scan_path (registry, plugin_dir.c_str ()));

  NmbPlugin *plugin = nmb_registry_find_plugin (registry, "registrytest");
  ASSERT_NE (plugin, nullptr);
  EXPECT_STREQ (nmb_plugin_get_filename (plugin), plugin_file.c_str ());
  EXPECT_STREQ (nmb_plugin_get_description (plugin), "Plug-in loaded by the registry tests");
  EXPECT_STREQ (nmb_plugin_get_version (plugin), "1.27.1");
  EXPECT_STREQ (nmb_plugin_get_package (plugin), "nembra-tests");
  EXPECT_TRUE (nmb_plugin_is_loaded (plugin));
  g_object_unref (plugin);

  NmbPluginFeature *feature = nmb_registry_find_feature (registry, "regtestelement", NMB_TYPE_ELEMENT_FACTORY);
  ASSERT_NE (feature, nullptr);
  EXPECT_EQ (nmb_plugin_feature_get_rank (feature), (guint)NMB_RANK_SECONDARY);
  EXPECT_STREQ (nmb_element_factory_get_metadata (NMB_ELEMENT_FACTORY (feature), NMB_ELEMENT_METADATA_KLASS),
                "Testing");
  g_object_unref (feature);

  // The broken files in the sub-folder were refused: only one plug-in came in.
  GList *plugins = nmb_registry_get_plugin_list (registry);
  EXPECT_EQ (g_list_length (plugins), 1u);
  nmb_plugin_list_free (plugins);
  // A second scan finds nothing new.
  EXPECT_FALSE (nmb_registry_scan_path (registry, plugin_dir.c_str ()));

  // The default registry was not touched.
  EXPECT_EQ (nmb_element_factory_find ("regtestelement"), nullptr);
  g_object_unref (registry);
}

TEST (PluginPath, NmbPluginPathMakesTheElementsAvailable)
{
  // Has to be set before nmb_init_check(), after which the element must be there without any
  // explicit load.
  g_setenv ("NMB_PLUGIN_PATH", plugin_dir.c_str (), TRUE);
  ASSERT_TRUE (nmb_init_check (nullptr, nullptr, nullptr));
  NmbElement *element = nmb_element_factory_make ("regtestelement", "made");
  ASSERT_NE (element, nullptr);
  g_object_ref_sink (element);
  EXPECT_STREQ (NMB_OBJECT_NAME (element), "made");
  NmbElementFactory *factory = nmb_element_get_factory (element);
  ASSERT_NE (factory, nullptr);
  EXPECT_STREQ (nmb_plugin_feature_get_name (NMB_PLUGIN_FEATURE (factory)), "regtestelement");
  g_object_unref (element);
  // The plug-in brings a dynamic type besides its element, and that has to be found by name too.
  EXPECT_NE (nmb_dynamic_type_factory_load ("RegtestLoadedFlags"), G_TYPE_INVALID);
  nmb_deinit ();
  // Removed so that a later start of the library in this process does not pick the folder up
  // again.
  g_unsetenv ("NMB_PLUGIN_PATH");
}

TEST (PluginFile, LoadingTheSameFileTwiceGivesTheSamePlugin)
{
  GError *error = nullptr;
  NmbPlugin *first = nmb_plugin_load_file (plugin_file.c_str (), &error);
  ASSERT_NE (first, nullptr) << (error ? error->message : "");
  // error can be passed again because it is still null after a successful load.
  NmbPlugin *second = nmb_plugin_load_file (plugin_file.c_str (), &error);
  EXPECT_EQ (first, second);
  // The pointers are equal, but each load gave its own reference, so there are two to drop.
  g_object_unref (first);
  g_object_unref (second);
}

TEST (PluginFile, RefusedFilesGiveTheirError)
{
  struct Case {
    std::string file;
    gint code;
  };
  const Case cases[] = {
      {plugin_dir + "/broken/libnmbbadversion.so", NMB_PLUGIN_ERROR_DEPENDENCIES},
      {plugin_dir + "/broken/libnmbnoentry.so", NMB_PLUGIN_ERROR_MODULE},
      {plugin_dir + "/broken/libnmbmissing.so", NMB_PLUGIN_ERROR_MODULE},
  };
  for (const auto &c : cases) {
    // Fresh for each file, since a GError pointer must be null when it is passed in.
    GError *error = nullptr;
    EXPECT_EQ (nmb_plugin_load_file (c.file.c_str (), &error), nullptr) << c.file;
    // Stops the test here, because the next lines read the error.
    ASSERT_NE (error, nullptr) << c.file;
    EXPECT_TRUE (g_error_matches (error, NMB_PLUGIN_ERROR, c.code)) << c.file << ": " << error->message;
    g_error_free (error);
  }
  // A refused file must not leave a plug-in behind in the default registry either.
  NmbPlugin *none = nmb_registry_find_plugin (nmb_registry_get (), "badversion");
  EXPECT_EQ (none, nullptr);
}

} // namespace
