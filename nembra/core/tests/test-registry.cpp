// Registry, plug-ins and features: static registration, lookups, ranks, removal, dynamic types,
// tracer factories and hooks, and the option handling of nmb_init.
#include <gtest/gtest.h>

#include <nmb/dynamictypefactory.h>
#include <nmb/init.h>
#include <nmb/plugin.h>
#include <nmb/registry.h>
#include <nmb/tracer.h>
#include <nmb/tracerfactory.h>

#include <glib/gstdio.h>

#include <string>
#include <vector>

namespace {

// Counts the runs of counting_init. It is shared by the whole program, so a test that relies on it
// sets it to 0 first.
int init_calls = 0;

// Succeeds only if both types register; the second is not tried when the first fails. The two
// registrations become the plug-in's features, named after their types: gchararray and gint.
gboolean counting_init (NmbPlugin *plugin)
{
  ++init_calls;
  return nmb_dynamic_type_register (plugin, G_TYPE_STRING) && nmb_dynamic_type_register (plugin, G_TYPE_INT);
}

// Registers a feature before it reports failure, so that a test can check that the feature
// disappears together with the refused plug-in.
gboolean refusing_init (NmbPlugin *plugin)
{
  nmb_dynamic_type_register (plugin, G_TYPE_DOUBLE);
  return FALSE;
}

// Copies the names out in list order, so the result stays valid after the list is freed. The list
// itself remains the caller's to free.
std::vector<std::string> names_of (GList *list)
{
  std::vector<std::string> names;
  for (GList *l = list; l; l = l->next)
    names.emplace_back (NMB_OBJECT_NAME (l->data));
  return names;
}

// A registry of its own per test keeps the default registry out of the way where it can.
class RegistryTest : public ::testing::Test {
protected:
  // g_object_new returns a floating reference here. Sinking it makes the fixture the owner, which
  // is what lets TearDown release the registry with a plain unref.
  void SetUp () override { registry = NMB_REGISTRY (g_object_ref_sink (g_object_new (NMB_TYPE_REGISTRY, nullptr))); }
  void TearDown () override { g_object_unref (registry); }
  NmbRegistry *registry = nullptr;
};

TEST (StaticPlugin, RegistersOnceAndKeepsItsDescriptor)
{
  init_calls = 0;
  // Static registration goes to the default registry, which outlives the test. That is why these
  // plug-ins carry names of their own, starting with regtest_.
  ASSERT_TRUE (nmb_plugin_register_static (1, 27, "regtest_static", "A test plug-in", counting_init, "1.2.3", "LGPL",
                                           "regtest-src", "regtest-pkg", "Unknown package origin"));
  EXPECT_EQ (init_calls, 1);
  // The same name again: accepted, init not run twice.
  EXPECT_TRUE (nmb_plugin_register_static (1, 27, "regtest_static", "A test plug-in", counting_init, "1.2.3", "LGPL",
                                           "regtest-src", "regtest-pkg", "Unknown package origin"));
  EXPECT_EQ (init_calls, 1);

  // The lookup returns a new reference, released at the end of the test.
  NmbPlugin *plugin = nmb_registry_find_plugin (nmb_registry_get (), "regtest_static");
  ASSERT_NE (plugin, nullptr);
  EXPECT_STREQ (nmb_plugin_get_name (plugin), "regtest_static");
  EXPECT_STREQ (nmb_plugin_get_description (plugin), "A test plug-in");
  EXPECT_STREQ (nmb_plugin_get_version (plugin), "1.2.3");
  EXPECT_STREQ (nmb_plugin_get_license (plugin), "LGPL");
  EXPECT_STREQ (nmb_plugin_get_source (plugin), "regtest-src");
  EXPECT_STREQ (nmb_plugin_get_package (plugin), "regtest-pkg");
  EXPECT_STREQ (nmb_plugin_get_origin (plugin), "Unknown package origin");
  // A static plug-in is not loaded from a file, so it has no file name, yet it counts as loaded.
  EXPECT_EQ (nmb_plugin_get_filename (plugin), nullptr);
  EXPECT_TRUE (nmb_plugin_is_loaded (plugin));

  GList *features = nmb_registry_get_feature_list_by_plugin (nmb_registry_get (), "regtest_static");
  // The names come back in the order in which counting_init registered the types.
  EXPECT_EQ (names_of (features), (std::vector<std::string>{"gchararray", "gint"}));
  nmb_plugin_feature_list_free (features);
  g_object_unref (plugin);
}

TEST (StaticPlugin, IncompatibleVersionOrFailingInitIsRefused)
{
  // Three reasons for refusal: a different major version, a minor version one above the library's
  // own, and an init that returns FALSE. The last uses version 1.0, which passes the version
  // check, so only refusing_init can cause the failure.
  EXPECT_FALSE (nmb_plugin_register_static (2, 0, "regtest_major", "d", counting_init, "1", "LGPL", "s", "p", "o"));
  EXPECT_FALSE (nmb_plugin_register_static (1, NMB_VERSION_MINOR + 1, "regtest_minor", "d", counting_init, "1", "LGPL",
                                            "s", "p", "o"));
  EXPECT_FALSE (nmb_plugin_register_static (1, 0, "regtest_refusing", "d", refusing_init, "1", "LGPL", "s", "p", "o"));
  for (const char *name : {"regtest_major", "regtest_minor", "regtest_refusing"}) {
    NmbPlugin *plugin = nmb_registry_find_plugin (nmb_registry_get (), name);
    EXPECT_EQ (plugin, nullptr) << name;
    // Reached only when the check above has failed, to give back the reference that the unexpected
    // find returned.
    if (plugin)
      g_object_unref (plugin);
  }
  // The failing plug-in's feature went with it.
  EXPECT_EQ (nmb_registry_get_feature_list_by_plugin (nmb_registry_get (), "regtest_refusing"), nullptr);
}

TEST_F (RegistryTest, FeaturesAreFoundByNameAndType)
{
  // Two features may share a name as long as their types differ. The test neither sinks nor
  // releases them, as the registry takes them over when they are added.
  auto *factory = NMB_PLUGIN_FEATURE (g_object_new (NMB_TYPE_DYNAMIC_TYPE_FACTORY, "name", "shared", nullptr));
  auto *tracer = NMB_PLUGIN_FEATURE (g_object_new (NMB_TYPE_TRACER_FACTORY, "name", "shared", nullptr));
  ASSERT_TRUE (nmb_registry_add_feature (registry, factory));
  ASSERT_TRUE (nmb_registry_add_feature (registry, tracer));

  NmbPluginFeature *found = nmb_registry_find_feature (registry, "shared", NMB_TYPE_TRACER_FACTORY);
  EXPECT_EQ (found, tracer);
  // A find returns a reference. Clearing it also sets the pointer to null before the next lookup
  // reuses it.
  g_clear_object (&found);
  found = nmb_registry_find_feature (registry, "shared", NMB_TYPE_DYNAMIC_TYPE_FACTORY);
  EXPECT_EQ (found, factory);
  g_clear_object (&found);
  found = nmb_registry_lookup_feature (registry, "shared");
  EXPECT_EQ (found, factory); // first registered wins when the type is not given
  g_clear_object (&found);
  EXPECT_EQ (nmb_registry_lookup_feature (registry, "absent"), nullptr);

  GList *tracers = nmb_registry_get_feature_list (registry, NMB_TYPE_TRACER_FACTORY);
  EXPECT_EQ (g_list_length (tracers), 1u);
  nmb_plugin_feature_list_free (tracers);
  // The base type matches both features, while the tracer factory type above matches just one of
  // them.
  GList *all = nmb_registry_get_feature_list (registry, NMB_TYPE_PLUGIN_FEATURE);
  EXPECT_EQ (g_list_length (all), 2u);
  nmb_plugin_feature_list_free (all);
}

TEST_F (RegistryTest, AddingTheSameNameAndTypeReplacesTheOldFeature)
{
  auto *first = NMB_PLUGIN_FEATURE (g_object_new (NMB_TYPE_TRACER_FACTORY, "name", "t", nullptr));
  auto *second = NMB_PLUGIN_FEATURE (g_object_new (NMB_TYPE_TRACER_FACTORY, "name", "t", nullptr));
  nmb_registry_add_feature (registry, first);
  // Read between the two adds, so the change seen below is due to the replacement and not to the
  // first add.
  guint32 cookie = nmb_registry_get_feature_list_cookie (registry);
  nmb_registry_add_feature (registry, second);
  EXPECT_NE (cookie, nmb_registry_get_feature_list_cookie (registry));
  NmbPluginFeature *found = nmb_registry_lookup_feature (registry, "t");
  // From here on only second may be used: the registry has let go of first, and the test holds no
  // reference to it.
  EXPECT_EQ (found, second);
  g_clear_object (&found);
  // G_TYPE_INVALID asks for features of any type, so a leftover of the replaced feature would
  // raise the count to 2.
  GList *all = nmb_registry_get_feature_list (registry, G_TYPE_INVALID);
  EXPECT_EQ (g_list_length (all), 1u);
  nmb_plugin_feature_list_free (all);
}

TEST_F (RegistryTest, RemovedFeatureIsNoLongerFound)
{
  auto *feature = NMB_PLUGIN_FEATURE (g_object_new (NMB_TYPE_TRACER_FACTORY, "name", "gone", nullptr));
  nmb_registry_add_feature (registry, feature);
  // Taken before the removal, because the registry's reference may be the last one. Without it the
  // name check below would read a destroyed object.
  g_object_ref (feature);
  nmb_registry_remove_feature (registry, feature);
  EXPECT_EQ (nmb_registry_lookup_feature (registry, "gone"), nullptr);
  // Whoever held a reference keeps a working feature.
  EXPECT_STREQ (nmb_plugin_feature_get_name (feature), "gone");
  g_object_unref (feature);
}

TEST_F (RegistryTest, RemovingAPluginRemovesItsFeaturesOnly)
{
  // The braces zero the whole descriptor. Version and name are then filled in, which is enough for
  // a plug-in that has no init function.
  NmbPluginDesc desc{};
  desc.major_version = 1;
  desc.minor_version = 27;
  desc.name = "owner";
  NmbPlugin *plugin = _nmb_plugin_new_from_desc (&desc, nullptr, nullptr);
  ASSERT_TRUE (nmb_registry_add_plugin (registry, plugin));
  EXPECT_FALSE (
      nmb_registry_add_plugin (registry, _nmb_plugin_new_from_desc (&desc, nullptr, nullptr))); // same name refused
  // No registry is passed here. The plug-in decides where the feature goes, and the lookup below
  // finds it in this test's registry, not the default one.
  ASSERT_TRUE (nmb_tracer_register (plugin, "owned", NMB_TYPE_TRACER));
  // Added directly and so without an owning plug-in, which is why it has to survive the removal.
  auto *stray = NMB_PLUGIN_FEATURE (g_object_new (NMB_TYPE_TRACER_FACTORY, "name", "stray", nullptr));
  nmb_registry_add_feature (registry, stray);

  NmbPluginFeature *owned = nmb_registry_lookup_feature (registry, "owned");
  ASSERT_NE (owned, nullptr);
  EXPECT_STREQ (nmb_plugin_feature_get_plugin_name (owned), "owner");
  // Returns a reference to the owner, so it is cleared again, and the feature's own reference is
  // dropped too, before the plug-in is removed.
  NmbPlugin *back = nmb_plugin_feature_get_plugin (owned);
  EXPECT_EQ (back, plugin);
  g_clear_object (&back);
  g_object_unref (owned);

  // Takes the plug-in and the features it owns out together. The plugin pointer is not used after
  // this call, since the test holds no reference to it.
  nmb_registry_remove_plugin (registry, plugin);
  EXPECT_EQ (nmb_registry_find_plugin (registry, "owner"), nullptr);
  EXPECT_EQ (nmb_registry_lookup_feature (registry, "owned"), nullptr);
  NmbPluginFeature *kept = nmb_registry_lookup_feature (registry, "stray");
  EXPECT_EQ (kept, stray);
  g_clear_object (&kept);
}

TEST (FeatureRank, SortsHighestRankFirstThenByName)
{
  struct Case {
    const char *name;
    guint rank;
  };
  const Case cases[] = {{"b", NMB_RANK_SECONDARY},
                        {"a", NMB_RANK_MARGINAL},
                        {"c", NMB_RANK_PRIMARY},
                        {"a2", NMB_RANK_SECONDARY},
                        {"z", NMB_RANK_NONE}};
  GList *list = nullptr;
  for (const auto &c : cases) {
    // No registry takes these features over, so the test sinks the floating reference itself. The
    // list then owns it until nmb_plugin_feature_list_free.
    auto *f = NMB_PLUGIN_FEATURE (g_object_ref_sink (g_object_new (NMB_TYPE_TRACER_FACTORY, "name", c.name, nullptr)));
    nmb_plugin_feature_set_rank (f, c.rank);
    EXPECT_EQ (nmb_plugin_feature_get_rank (f), c.rank);
    list = g_list_append (list, f);
  }
  list = g_list_sort (list, nmb_plugin_feature_rank_compare_func);
  // c is primary and comes first. a2 and b are both secondary, so their names decide, a2 before b.
  // Then come a, marginal, and z, with no rank.
  EXPECT_EQ (names_of (list), (std::vector<std::string>{"c", "a2", "b", "a", "z"}));
  nmb_plugin_feature_list_free (list);
}

TEST (DynamicType, RegisteredTypeIsFoundByItsName)
{
  // Static because GLib keeps a pointer to the array for as long as the type exists. The entry
  // with null names ends the table.
  static const GEnumValue values[] = {{0, "A", "a"}, {0, nullptr, nullptr}};
  GType type = g_enum_register_static ("RegtestEnum", values);
  // A null plug-in means a feature without an owner. The load by name below shows that it is still
  // found.
  ASSERT_TRUE (nmb_dynamic_type_register (nullptr, type));
  EXPECT_TRUE (nmb_dynamic_type_register (nullptr, type)); // again: tolerated
  EXPECT_EQ (nmb_dynamic_type_factory_load ("RegtestEnum"), type);
  EXPECT_EQ (nmb_dynamic_type_factory_load ("NoSuchType"), G_TYPE_INVALID);
}

TEST (PrivateRegistry, ScanOfAMissingFolderAddsNothing)
{
  NmbRegistry *registry = NMB_REGISTRY (g_object_ref_sink (g_object_new (NMB_TYPE_REGISTRY, nullptr)));
  // FALSE reports that the scan changed nothing. The null plug-in list that follows is simply
  // GLib's empty list.
  EXPECT_FALSE (nmb_registry_scan_path (registry, "/nonexistent/folder/for/plugins"));
  EXPECT_EQ (nmb_registry_get_plugin_list (registry), nullptr);
  g_object_unref (registry);
}

TEST (PrivateRegistry, ScanSkipsFilesThatAreNoPlugins)
{
  gchar *dir = g_dir_make_tmp ("nmb-registry-XXXXXX", nullptr);
  ASSERT_NE (dir, nullptr);
  // The file has a shared library's name but plain text inside, so it is the contents that rule it
  // out as a plug-in.
  gchar *junk = g_build_filename (dir, "libnmbjunk.so", nullptr);
  ASSERT_TRUE (g_file_set_contents (junk, "not an ELF file", -1, nullptr));
  NmbRegistry *registry = NMB_REGISTRY (g_object_ref_sink (g_object_new (NMB_TYPE_REGISTRY, nullptr)));
  EXPECT_FALSE (nmb_registry_scan_path (registry, dir));
  EXPECT_EQ (nmb_registry_get_plugin_list (registry), nullptr);
  g_object_unref (registry);

  // The scan passes over the file with no more than FALSE. Loading the same file directly has to
  // say why, with a module error.
  GError *error = nullptr;
  EXPECT_EQ (nmb_plugin_load_file (junk, &error), nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_TRUE (g_error_matches (error, NMB_PLUGIN_ERROR, NMB_PLUGIN_ERROR_MODULE));
  g_clear_error (&error);
  // The file goes first, since g_rmdir removes only an empty folder.
  g_unlink (junk);
  g_rmdir (dir);
  g_free (junk);
  g_free (dir);
}

TEST (Registry, ForkSwitchIsRemembered)
{
  nmb_registry_fork_set_enabled (FALSE);
  EXPECT_FALSE (nmb_registry_fork_is_enabled ());
  // The switch applies to the whole process, so the test leaves it on for whatever runs next.
  nmb_registry_fork_set_enabled (TRUE);
  EXPECT_TRUE (nmb_registry_fork_is_enabled ());
}

// Tracer hooks.
struct HookLog {
  // One entry per hook call, in call order: the tracer that was called and the element it was told
  // about.
  std::vector<std::pair<GObject *, gpointer>> calls;
};
// Global because the hook is a plain function that gets no user data through which a log could be
// passed.
HookLog hook_log;

// G_CALLBACK hides this signature from the compiler, so the parameters must be kept in step by
// hand with what the element-new hook passes: tracer, time stamp, element.
void record_hook (GObject *self, guint64 ts, NmbElement *element)
{
  EXPECT_GT (ts, 0u);
  hook_log.calls.emplace_back (self, element);
}

TEST (TracerHook, ElementNewReachesOnlyLiveTracersWithMatchingDetail)
{
  hook_log.calls.clear ();
  auto *listening = NMB_TRACER (g_object_ref_sink (g_object_new (NMB_TYPE_TRACER, nullptr)));
  auto *other = NMB_TRACER (g_object_ref_sink (g_object_new (NMB_TYPE_TRACER, nullptr)));
  // Both tracers use the same function but listen for different details. A single entry in the log
  // therefore proves that the detail was respected.
  nmb_tracing_register_hook (listening, "element-new", G_CALLBACK (record_hook));
  nmb_tracing_register_hook (other, "pad-push-pre", G_CALLBACK (record_hook));
  EXPECT_TRUE (nmb_tracing_is_active ());

  // A made-up address that is only passed along and compared. The test works as long as neither
  // the hook nor the code calling it dereferences the pointer.
  auto *fake = reinterpret_cast<NmbElement *> (GINT_TO_POINTER (0x1234));
  _nmb_tracer_element_new (fake);
  ASSERT_EQ (hook_log.calls.size (), 1u);
  EXPECT_EQ (hook_log.calls[0].first, G_OBJECT (listening));
  EXPECT_EQ (hook_log.calls[0].second, fake);

  // There is no call to unregister. Dropping the last reference to a tracer must take its hooks
  // with it, so registration cannot hold a reference of its own.
  g_object_unref (listening);
  g_object_unref (other);
  EXPECT_FALSE (nmb_tracing_is_active ());
  // With no tracer left the log must stay at one entry.
  _nmb_tracer_element_new (fake);
  EXPECT_EQ (hook_log.calls.size (), 1u);
}

TEST (TracerFactory, SameNameAndTypeIsTolerated)
{
  // Without a plug-in the factory lands in the default registry, where the lookup below finds it.
  EXPECT_TRUE (nmb_tracer_register (nullptr, "regtest-tracer", NMB_TYPE_TRACER));
  EXPECT_TRUE (nmb_tracer_register (nullptr, "regtest-tracer", NMB_TYPE_TRACER));
  NmbPluginFeature *f = nmb_registry_find_feature (nmb_registry_get (), "regtest-tracer", NMB_TYPE_TRACER_FACTORY);
  ASSERT_NE (f, nullptr);
  EXPECT_EQ (nmb_tracer_factory_get_tracer_type (NMB_TRACER_FACTORY (f)), NMB_TYPE_TRACER);
  g_object_unref (f);
}

// nmb_init's option handling.
struct StripCase {
  std::vector<std::string> in;
  std::vector<std::string> out;
};

class InitOptions : public ::testing::TestWithParam<StripCase> {};

TEST_P (InitOptions, FrameworkOptionsAreTakenOutOfArgv)
{
  const auto &c = GetParam ();
  // A writable copy, since the parameter is const and argv needs char pointers. argv points into
  // these strings, so storage must not change once the pointers are taken.
  std::vector<std::string> storage = c.in;
  std::vector<char *> argv;
  for (auto &s : storage)
    argv.push_back (s.data ());
  // The closing null that argv must have. It is not counted in argc.
  argv.push_back (nullptr);
  int argc = (int)c.in.size ();
  // nmb_init_check takes the address of the array pointer, so a separate variable is needed to
  // pass.
  char **args = argv.data ();
  GError *error = nullptr;
  ASSERT_TRUE (nmb_init_check (&argc, &args, &error)) << (error ? error->message : "");
  std::vector<std::string> left (args, args + argc);
  EXPECT_EQ (left, c.out);
  // After options are taken out, the null must have moved up to directly behind the last argument
  // left.
  EXPECT_EQ (args[argc], nullptr);
  EXPECT_TRUE (nmb_is_initialized ());
}

// A value may be joined by an equals sign or be the next argument, as with the 2 after
// --nmb-debug-level, which is removed along with its option. Unknown options stay, even with the
// nmb prefix, and nothing after a bare -- is touched.
INSTANTIATE_TEST_SUITE_P (
    Registry, InitOptions,
    ::testing::Values (StripCase{{"prog", "a", "b"}, {"prog", "a", "b"}},
                       StripCase{{"prog", "--nmb-debug=3", "a"}, {"prog", "a"}},
                       StripCase{{"prog", "--nmb-debug-level", "2", "--nmb-debug-no-color", "x"}, {"prog", "x"}},
                       StripCase{{"prog", "--nmb-plugin-path=/nowhere", "--other", "y"}, {"prog", "--other", "y"}},
                       StripCase{{"prog", "--nmb-unknown", "z"}, {"prog", "--nmb-unknown", "z"}},
                       StripCase{{"prog", "--", "--nmb-debug=1"}, {"prog", "--", "--nmb-debug=1"}}),
    [] (const auto &info) {
      // Googletest accepts only letters, digits and underscores in test names and needs them to be
      // unique, which the index ensures. The case with --nmb-debug=3, index 1, becomes
      // c1_prog__nmb_debug_3a.
      std::string name = "c";
      name += std::to_string (info.index);
      name += '_';
      for (const auto &arg : info.param.in)
        for (char c : arg)
          name += g_ascii_isalnum (c) ? c : '_';
      return name;
    });

TEST (InitOptionsErrors, MissingValueOrValueOnAFlagIsAnError)
{
  // The first case ends where a value is required, the second gives a value to a plain switch.
  // Taking each vector by copy makes its strings writable for argv.
  for (std::vector<std::string> in :
       {std::vector<std::string>{"prog", "--nmb-debug"}, std::vector<std::string>{"prog", "--nmb-debug-no-color=1"}}) {
    std::vector<char *> argv;
    for (auto &s : in)
      argv.push_back (s.data ());
    argv.push_back (nullptr);
    int argc = (int)in.size ();
    char **args = argv.data ();
    GError *error = nullptr;
    EXPECT_FALSE (nmb_init_check (&argc, &args, &error)) << in[1];
    ASSERT_NE (error, nullptr);
    EXPECT_TRUE (g_error_matches (error, NMB_INIT_ERROR, NMB_INIT_ERROR_BAD_OPTION));
    g_clear_error (&error);
  }
}

} // namespace
