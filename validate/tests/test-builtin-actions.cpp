// The library's own action types: their table, their documentation and the configuration
// entries that run them at initialisation.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nmb/nmb.h>
#include <nmb/registry.h>
#include <nmb/validate/action-type.h>
#include <nmb/validate/action.h>
#include <nmb/validate/builtin-actions.h>
#include <nmb/validate/report.h>
#include <nmb/validate/runner.h>
#include <nmb/validate/validate.h>

#include <map>
#include <string>
#include <vector>

#include "helpers/validate-fixture.h"

namespace {

using ::testing::HasSubstr;

// The library starts once for each suite rather than for each test. The hook is static and
// inherited, so the configuration suites derived from this class run it too, before their first
// fixture object exists.
class BuiltinActions : public ValidateFixture {
protected:
  static void SetUpTestSuite () { nmb_init (nullptr, nullptr); }
};

// Whatever a plug-in registered under a built-in's name first, the built-in that is kept is the
// core's, at the default rank.
TEST_F (BuiltinActions, EveryBuiltinTypeIsTheCoresAtRankZero)
{
  GList *types = nmb::validate::get_action_types ();
  // An empty list would let the loop below pass without having compared anything.
  ASSERT_NE (types, nullptr);
  for (GList *l = types; l; l = l->next) {
    auto *type = static_cast<NmbValidateActionType *> (l->data);
    EXPECT_STREQ (type->implementer_namespace, "core") << type->name;
    EXPECT_EQ (type->rank, 0) << type->name;
  }
}

TEST_F (BuiltinActions, PrepareExecuteAndFlagsFollowTheTable)
{
  // Prepare functions are compared by address, execute functions only by presence. The flags are
  // compared as one whole value, so a surplus flag fails just as a missing one does: "pause" must
  // have ASYNC and NEEDS_CLOCK and nothing else.
  struct Case {
    const char *name;
    NmbValidatePrepareAction prepare;
    bool has_execute;
    int flags;
  };
  for (const Case &c : {
           Case{"meta", nmb::validate::action_default_prepare, false, NMB_VALIDATE_ACTION_TYPE_CONFIG},
           Case{"pause", nmb::validate::action_default_prepare, true,
                NMB_VALIDATE_ACTION_TYPE_ASYNC | NMB_VALIDATE_ACTION_TYPE_NEEDS_CLOCK},
           Case{"set-property", nmb::validate::set_property_prepare, true,
                NMB_VALIDATE_ACTION_TYPE_CAN_EXECUTE_ON_ADDITION | NMB_VALIDATE_ACTION_TYPE_CAN_BE_OPTIONAL |
                    NMB_VALIDATE_ACTION_TYPE_HANDLED_IN_CONFIG},
           Case{"foreach", nmb_validate_foreach_prepare, false, NMB_VALIDATE_ACTION_TYPE_NONE},
           Case{"check-last-sample", nmb::validate::action_default_prepare, true,
                NMB_VALIDATE_ACTION_TYPE_NON_BLOCKING | NMB_VALIDATE_ACTION_TYPE_CHECK},
           Case{"wait", nmb::validate::action_default_prepare, true, NMB_VALIDATE_ACTION_TYPE_DOESNT_NEED_PIPELINE},
       }) {
    NmbValidateActionType *type = nmb::validate::find_action_type (c.name);
    // An ASSERT, because the next lines read through the pointer. It leaves the whole test, so
    // rows after an unknown name are not compared.
    ASSERT_NE (type, nullptr) << c.name;
    EXPECT_EQ (type->prepare, c.prepare) << c.name;
    EXPECT_EQ (type->execute != nullptr, c.has_execute) << c.name;
    EXPECT_EQ (static_cast<int> (type->flags), c.flags) << c.name;
  }
}

TEST_F (BuiltinActions, ParameterlessTypesHaveEmptyEntriesOrOnlyTheEndEntry)
{
  // Registered without array: two empty entries; with an empty array: the end entry only.
  for (const char *name : {"play", "stop", "eos", "dot-pipeline", "priv_check-action-type-calls"}) {
    NmbValidateActionType *type = nmb::validate::find_action_type (name);
    ASSERT_NE (type, nullptr);
    // The array pointer itself must be set even for a type without parameters: code that walks it
    // up to the first entry with a null name, as the "meta" test does, can then start without a
    // null check.
    ASSERT_NE (type->parameters, nullptr) << name;
    EXPECT_EQ (type->parameters[0].name, nullptr) << name;
    EXPECT_EQ (type->parameters[1].name, nullptr) << name;
  }
  // Only index 0 may be read for these types. Their array holds nothing but the end entry, so
  // index 1 would lie outside it.
  for (const char *name : {"set-vars", "check-properties", "set-properties"}) {
    NmbValidateActionType *type = nmb::validate::find_action_type (name);
    ASSERT_NE (type, nullptr);
    ASSERT_NE (type->parameters, nullptr) << name;
    EXPECT_EQ (type->parameters[0].name, nullptr) << name;
  }
}

TEST_F (BuiltinActions, MetaDocumentsItsEmbeddedTextsAndParametersCarryTheirDefaults)
{
  NmbValidateActionType *meta = nmb::validate::find_action_type ("meta");
  ASSERT_NE (meta, nullptr);
  // The map borrows the entries of the type's own array, so nothing in it is to be freed.
  std::map<std::string, NmbValidateActionParameter *> by_name;
  for (NmbValidateActionParameter *p = meta->parameters; p->name; ++p)
    by_name[p->name] = p;
  for (const auto &[param, path] :
       std::map<std::string, std::string>{{"configs", "/validate/doc/meta-configs.md"},
                                          {"expected-issues", "/validate/doc/meta-expected-issues.md"},
                                          {"features-rank", "/validate/doc/meta-features-rank.md"}}) {
    // Checked before indexing, since operator[] on an absent key would insert a null pointer and
    // the description would then be read through it.
    ASSERT_TRUE (by_name.count (param)) << param;
    // The lookup returns a new reference, which is dropped at the end of each round.
    GBytes *bytes = g_resources_lookup_data (path.c_str (), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    ASSERT_NE (bytes, nullptr) << path;
    // GResource puts a zero byte after the data, not counted in its size, so the bytes can be
    // compared as a C string.
    EXPECT_STREQ (by_name[param]->description, static_cast<const char *> (g_bytes_get_data (bytes, nullptr)));
    g_bytes_unref (bytes);
  }
  // These two defaults are texts for a reader and not values to parse, which is why -1 is spelled
  // out as infinite.
  EXPECT_STREQ (by_name["need-clock-sync"]->def, "true if some action requires a playback-time false otherwise");
  EXPECT_STREQ (by_name["max-dropped"]->def, "infinite (-1)");

  NmbValidateActionType *seek = nmb::validate::find_action_type ("seek");
  ASSERT_NE (seek, nullptr);
  // The position counts here: "start" has to be the first entry of the array, not just one of
  // them.
  EXPECT_STREQ (seek->parameters[0].name, "start");
  EXPECT_TRUE (seek->parameters[0].mandatory);
  EXPECT_STREQ (seek->parameters[0].possible_variables,
                "`position`: The current position in the stream\n`duration`: The duration of the stream");
}

// The documentation of a private type is an empty string and not null, as EXPECT_STREQ with ""
// would fail on null. "seek" serves as the counterexample: without it, a function that returned
// nothing for every type would pass.
TEST_F (BuiltinActions, PrivateTypesHaveNoDocumentation)
{
  for (const char *name : {"priv_check-action-type-calls", "priv_check-subaction-level"}) {
    gchar *doc = nmb::validate::action_type_get_documentation (nmb::validate::find_action_type (name));
    EXPECT_STREQ (doc, "") << name;
    // The caller owns the returned text, the empty one included.
    g_free (doc);
  }
  gchar *doc = nmb::validate::action_type_get_documentation (nmb::validate::find_action_type ("seek"));
  EXPECT_THAT (doc, HasSubstr ("flags=accurate+flush"));
  g_free (doc);
}

// Configuration entries are read once per process: each case sets its own before initialising.

class ConfigActions : public BuiltinActions {
protected:
  std::map<std::string, std::string> environment () override
  {
    // Extends a copy of the base environment, so the variables set there stay, and replaces only
    // the configuration.
    auto env = BuiltinActions::environment ();
    env["NMB_VALIDATE_CONFIG"] = config ();
    return env;
  }
  // Pure virtual, so environment () must not be called from a base constructor: the derived part
  // does not exist yet and its override would not be reached.
  virtual std::string config () = 0;
};

class RankConfig : public ConfigActions {
  std::string config () override { return "core, action=set-rank, name=fakesink, rank=0"; }
};

TEST_F (RankConfig, SetRankEntryChangesTheRankAtInitialisation)
{
  NmbPluginFeature *feature = nmb_registry_lookup_feature (nmb_registry_get (), "fakesink");
  ASSERT_NE (feature, nullptr);
  EXPECT_EQ (nmb_plugin_feature_get_rank (feature), 0u);
  nmb_object_unref (feature);
}

class DisablePluginConfig : public ConfigActions {
  std::string config () override { return "core, action=disable-plugin, plugin-name=coreelements"; }
};

TEST_F (DisablePluginConfig, DisablePluginEntryRunsAtInitialisation)
{
  NmbPlugin *plugin = nmb_registry_find_plugin (nmb_registry_get (), "coreelements");
  EXPECT_EQ (plugin, nullptr);
  // Reached with a plug-in only when the expectation above has failed; the reference from the
  // lookup is then still released.
  if (plugin)
    nmb_object_unref (plugin);
}

class SkippedConfig : public ConfigActions {
  std::string config () override
  {
    // The semicolon separates entries and the comma separates fields, so this text holds two
    // entries: one for "core" and one for "other".
    return "core, action=set-property, target-element-factory-name=fakesink, property-name=sync, "
           "property-value=false;other, action=seek";
  }
};

// A "set-property" entry is applied to the elements as they come, not run at initialisation, and
// an entry under another name is not the core's: running either here would end the process with a
// configuration error, or report one.
TEST_F (SkippedConfig, SetPropertyEntriesAndOtherNamesAreLeftToOthers)
{
  // Passing null lists the entries of every name. Only the list cells are freed, because the
  // structures are still used by the configuration.
  GList *all = nmb_validate_get_config (nullptr);
  EXPECT_EQ (g_list_length (all), 2u) << "both entries were read";
  g_list_free (all);
  // Null here stands for the core's own entries, which is why one of the two is left. The list is
  // kept by the library and must not be freed.
  GList *core = nmb_validate_plugin_get_config (nullptr);
  ASSERT_EQ (g_list_length (core), 1u);
  EXPECT_STREQ (nmb_structure_get_string (static_cast<NmbStructure *> (core->data), "action"), "set-property");
  EXPECT_EQ (nmb_validate_runner_get_reports_count (runner), 0u);
}

class FailingConfig : public ConfigActions {
  std::string config () override
  {
    return "core, action=disable-plugin, plugin-name=nosuchplugin;"
           "core, action=set-rank, name=nosuchfeature, rank=0";
  }
};

TEST_F (FailingConfig, FailedConfigurationActionsAreReportedToTheRun)
{
  // Messages are copied so that the reports can be released before the matcher runs.
  std::vector<std::string> messages;
  GList *reports = nmb_validate_runner_get_reports (runner);
  for (GList *l = reports; l; l = l->next) {
    gchar *message = nmb_validate_report_get_message (static_cast<NmbValidateReport *> (l->data));
    // Building a std::string from a null pointer is undefined, hence the fallback to an empty
    // text.
    messages.emplace_back (message ? message : "");
    g_free (message);
  }
  // The list holds a reference to each report, so both the cells and the references are given
  // back.
  g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (nmb_validate_report_unref));
  EXPECT_THAT (messages, ::testing::Contains (HasSubstr ("Could not find plugin to disable: nosuchplugin")));
  // The second failure has the same issue: it is filed with the first one, and counted.
  EXPECT_EQ (nmb_validate_runner_get_reports_count (runner), 2u);
  ::testing::internal::CaptureStdout ();
  // A non-zero result is what makes the run fail. The output is captured around the call and
  // thrown away, to keep it out of the test log.
  EXPECT_NE (nmb_validate_runner_exit (runner, FALSE), 0) << "the run fails";
  ::testing::internal::GetCapturedStdout ();
}

struct BadConfig {
  // Given as the environment variable would hold it, while the message is a regular expression
  // matched against the child's stderr; its brackets are therefore escaped.
  const char *config;
  const char *message;
};

// Derives from the plain GoogleTest class and not from the fixture above, as initialising with
// these entries ends the process and has to happen in the child alone.
class BadConfigEntries : public ::testing::TestWithParam<BadConfig> {};

TEST_P (BadConfigEntries, EndTheProcessWithAConfigError)
{
  // The "threadsafe" style starts the test binary anew for the child instead of only forking. The
  // child thus reads the configuration for the first time, even if an earlier test in the parent
  // has already initialised the library.
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  EXPECT_DEATH (
      {
        g_setenv ("NMB_VALIDATE", "print_issues", TRUE);
        g_setenv ("NMB_VALIDATE_CONFIG", GetParam ().config, TRUE);
        nmb_init (nullptr, nullptr);
        nmb_validate_init ();
      },
      GetParam ().message);
}

// The cases separate two failures: "seek" is a registered type that lacks the config flag, whereas
// the other name is not found at all.
INSTANTIATE_TEST_SUITE_P (Cases, BadConfigEntries,
                          ::testing::Values (BadConfig{"core, action=seek, start=1.0",
                                                       "\\[CONFIG ERROR\\] Action 'seek' is not a config action"},
                                             BadConfig{"core, action=no-such-type",
                                                       "\\[CONFIG ERROR\\] Action type no-such-type not found"}));

} // namespace
