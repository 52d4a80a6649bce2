/*
 * Checks small registration plug-ins from two sides. The parameterized test runs the inspect
 * program as a child process and searches its printed text for each plug-in's features and
 * descriptor fields. The last test loads the app plug-in into this process and compares its
 * factories with the types from the app library. Both take the plug-ins from the folder named by
 * NMB_SMALL_PLUGIN_DIR.
 */
#include <gtest/gtest.h>

#include <nmb/app/appsink.h>
#include <nmb/app/appsrc.h>
#include <nmb/elementfactory.h>
#include <nmb/init.h>
#include <nmb/plugin.h>
#include <nmb/registry.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct PluginCase {
  const char *file;
  const char *name;
  const char *description;
  const char *source;
  /* Lines nmb-inspect-1.0 prints for the plug-in's features in its full listing. */
  std::vector<std::string> listing;
};

std::vector<PluginCase> plugin_cases ()
{
  std::vector<PluginCase> cases = {
      {"libnmbapp.so",
       "app",
       "Elements used to communicate with applications",
       "nmb-plugins-base",
       {"app:  appsrc: AppSrc", "app:  appsink: AppSink"}},
  };
#ifdef HAVE_NMBINSERTBIN
  // Optional plug-ins join the table only when the build defines their macro, so a build without
  // them has fewer test instances, not failing ones.
  cases.push_back (
      {"libnmbinsertbin.so", "insertbin", "insertbin", "nmb-plugins-bad", {"insertbin:  insertbin: Insert Bin"}});
#endif
#ifdef HAVE_NMBPBTYPES
  cases.push_back ({"libnmbpbtypes.so",
                    "pbtypes",
                    "nmb-plugins-base dynamic types",
                    "nmb-plugins-base",
                    {"pbtypes:  NmbVideoMultiviewFlagsSet (type)"}});
#endif
  return cases;
}

// GoogleTest finds this overload by its name and prints the plug-in's name for a parameter instead
// of raw bytes.
void PrintTo (const PluginCase &c, std::ostream *os)
{
  *os << c.name;
}

/* Runs nmb-inspect-1.0 with the small plug-ins' folder on the search path. */
std::string inspect (const std::vector<std::string> &args, int *status)
{
  // g_spawn_sync takes non-const strings. The pointers borrow from args, which outlives the call.
  std::vector<gchar *> argv{const_cast<gchar *> (NMB_INSPECT_PROGRAM)};
  for (const auto &a : args)
    argv.push_back (const_cast<gchar *> (a.c_str ()));
  // The argument vector must end in a null pointer, since no count is passed.
  argv.push_back (nullptr);
  gchar **envp = g_get_environ ();
  // g_environ_setenv consumes the array it is given and may return another one, so the result has
  // to be stored. Only the child sees the change; this process keeps its own environment.
  envp = g_environ_setenv (envp, "NMB_PLUGIN_PATH", NMB_SMALL_PLUGIN_DIR, TRUE);
  gchar *out = nullptr;
  GError *error = nullptr;
  gboolean ok = g_spawn_sync (nullptr, argv.data (), envp, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out, nullptr,
                              status, &error);
  g_strfreev (envp);
  // A fatal ASSERT cannot be used in a function that returns a value, so a failed spawn is
  // recorded and the run goes on with empty text.
  EXPECT_TRUE (ok) << (error ? error->message : "");
  if (error)
    g_error_free (error);
  // Copies the output before it is freed; out stays null when the spawn fails.
  std::string text = out ? out : "";
  g_free (out);
  return text;
}

class RegistrationPlugin : public ::testing::TestWithParam<PluginCase> {};

TEST_P (RegistrationPlugin, InspectListsItsFeaturesAndDescriptor)
{
  const PluginCase &c = GetParam ();
  int status = -1;
  std::string all = inspect ({}, &status);
  EXPECT_TRUE (g_spawn_check_wait_status (status, nullptr));
  // The added line feed ties the match to the end of a line, so a longer feature name or
  // description does not pass.
  for (const auto &line : c.listing)
    EXPECT_NE (all.find (line + "\n"), std::string::npos) << "missing \"" << line << "\" in:\n" << all;

  std::string details = inspect ({c.name}, &status);
  EXPECT_TRUE (g_spawn_check_wait_status (status, nullptr)) << details;
  auto has_field = [&details] (const std::string &key, const std::string &value) {
    // Values start in column 24: "Name" (4 characters) gets 20 spaces, "Source release date" (19)
    // gets 5. Keys must not exceed 24 characters, or the unsigned subtraction wraps around.
    std::string field = key + std::string (24 - key.size (), ' ') + value + "\n";
    return details.find (field) != std::string::npos;
  };
  EXPECT_TRUE (has_field ("Name", c.name)) << details;
  EXPECT_TRUE (has_field ("Description", c.description)) << details;
  EXPECT_TRUE (has_field ("Version", "1.27.1")) << details;
  EXPECT_TRUE (has_field ("License", "LGPL")) << details;
  EXPECT_TRUE (has_field ("Source module", c.source)) << details;
  EXPECT_TRUE (has_field ("Source release date", "2025-07-08")) << details;
  EXPECT_TRUE (has_field ("Origin URL", "Unknown package origin")) << details;
}

// The plug-in name becomes the test name suffix, so it must be unique and free of characters such
// as dashes.
INSTANTIATE_TEST_SUITE_P (SmallPlugins, RegistrationPlugin, ::testing::ValuesIn (plugin_cases ()),
                          [] (const auto &info) { return std::string (info.param.name); });

TEST (AppPlugin, RegistersSourceAndSinkAtRankNone)
{
  nmb_init (nullptr, nullptr);
  GError *error = nullptr;
  const std::string path = std::string (NMB_SMALL_PLUGIN_DIR) + "/libnmbapp.so";
  NmbPlugin *plugin = nmb_plugin_load_file (path.c_str (), &error);
  ASSERT_NE (plugin, nullptr) << (error ? error->message : "");
  struct {
    const char *name;
    GType type;
  } expected[] = {{"appsrc", NMB_TYPE_APP_SRC}, {"appsink", NMB_TYPE_APP_SINK}};
  for (const auto &e : expected) {
    NmbElementFactory *factory = nmb_element_factory_find (e.name);
    ASSERT_NE (factory, nullptr) << e.name;
    EXPECT_EQ (nmb_plugin_feature_get_rank (NMB_PLUGIN_FEATURE (factory)), (guint)NMB_RANK_NONE);
    EXPECT_EQ (nmb_element_factory_get_element_type (factory), e.type);
    EXPECT_STREQ (nmb_plugin_feature_get_plugin_name (NMB_PLUGIN_FEATURE (factory)), "app");
    // The lookup handed out a reference, which is dropped on each pass.
    g_object_unref (factory);
  }
  GList *features = nmb_registry_get_feature_list_by_plugin (nmb_registry_get (), "app");
  // The loop proves that both expected elements exist; the count proves that the plug-in registers
  // nothing else.
  EXPECT_EQ (g_list_length (features), G_N_ELEMENTS (expected));
  nmb_plugin_feature_list_free (features);
  g_object_unref (plugin);
}

} // namespace
