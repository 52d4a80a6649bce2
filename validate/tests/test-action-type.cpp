/*
 * Checks how action types are registered, documented and listed by the validate library. The
 * registry tests start from an emptied registry and look at which type stays when a name is
 * registered twice, in what order types are kept, and what a type takes over from its registrant.
 * The documentation tests register a type, print it with stdout captured, and compare the text
 * with expected blocks built by small helpers. The listing tests put two types into an emptied
 * registry and ask for them by name, by namespace or with a keyword. The registry is shared state,
 * so the fixtures must empty it after the base set-up and before a test registers its own types.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "helpers/scenario-fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

/* The registry's own rules, from an empty registry: the library's built-in types are set aside. */
class ActionTypeRegistry : public ScenarioFixture {
protected:
  // The order matters: the deinit has to come after the base set-up, or whatever that set-up
  // registers would still be in the lists compared below.
  void SetUp () override
  {
    ScenarioFixture::SetUp ();
    nmb_validate_scenario_deinit ();
  }
};

// Gives registration a valid executor. No action is created from these types here, so its result
// is not looked at.
NmbValidateActionReturn execute_nothing (NmbValidateScenario *, NmbValidateAction *)
{
  return NMB_VALIDATE_EXECUTE_ACTION_OK;
}

// Registers without a plug-in, which is why such a type reports the namespace "none". The returned
// pointer is the type that stays in the registry, which need not be the one just described.
NmbValidateActionType *register_ranked (const char *name, gint rank, const char *description)
{
  return nmb_validate_register_action_type_dynamic (nullptr, name, rank, execute_nothing, nullptr, description,
                                                    NMB_VALIDATE_ACTION_TYPE_NONE);
}

// One pair of registrations under the same name. The second wins when its rank is at least the
// first one's: 0 then 0 and 0 then 5 replace, 5 then 0 does not.
struct RankCase {
  gint first_rank;
  gint second_rank;
  bool second_wins;
};

class RegistrationByRank : public ActionTypeRegistry, public ::testing::WithParamInterface<RankCase> {};

TEST_P (RegistrationByRank, SameNameKeepsTheHigherOrLaterType)
{
  const RankCase c = GetParam ();
  NmbValidateActionType *first = register_ranked ("seek", c.first_rank, "first");
  NmbValidateActionType *second = register_ranked ("seek", c.second_rank, "second");

  // The lookup hands out a reference, which is given back at the end of the test.
  NmbValidateActionType *found = nmb_validate_get_action_type ("seek");
  ASSERT_NE (found, nullptr);
  // Both types are called "seek", so the description is what tells them apart.
  EXPECT_STREQ (found->description, c.second_wins ? "second" : "first");
  // With ranks 5 and 0 the second call returns the first type, so a caller that goes on to change
  // the result changes the older type.
  EXPECT_EQ (second, found) << "the registration returns the type that stays";
  if (c.second_wins) {
    // The replaced type stays reachable through the winner. When the newcomer loses, it leaves no
    // trace on the type that stays.
    EXPECT_EQ (found->overridden_type, first);
  } else {
    EXPECT_EQ (found->overridden_type, nullptr);
  }
  // Each name match adds 1 to the sum. A total of 1 shows that a replaced type is no longer listed
  // beside its successor.
  int registered = 0;
  for (GList *l = nmb::validate::get_action_types (); l; l = l->next)
    registered += g_strcmp0 (static_cast<NmbValidateActionType *> (l->data)->name, "seek") == 0;
  EXPECT_EQ (registered, 1);
  nmb_mini_object_unref (NMB_MINI_OBJECT_CAST (found));
}

// Equal ranks are the boundary case: the later registration wins the tie.
INSTANTIATE_TEST_SUITE_P (Ranks, RegistrationByRank,
                          ::testing::Values (RankCase{0, 0, true}, RankCase{0, 5, true}, RankCase{5, 0, false}));

TEST_F (ActionTypeRegistry, ReplacingTypeMovesToTheEndOfTheRegistry)
{
  register_ranked ("a", 0, "a1");
  register_ranked ("b", 0, "b");
  register_ranked ("a", 0, "a2");
  std::vector<std::string> order;
  for (GList *l = nmb::validate::get_action_types (); l; l = l->next) {
    auto *type = static_cast<NmbValidateActionType *> (l->data);
    order.push_back (std::string (type->name) + "=" + type->description);
  }
  // Registering a1, b, a2 gives b, a2: the replacement is not put into the old slot, so code that
  // relies on list order sees "a" move behind "b".
  EXPECT_EQ (order, (std::vector<std::string>{"b=b", "a=a2"}));
}

TEST_F (ActionTypeRegistry, NamespaceComesFromTheRegistrant)
{
  NmbValidateActionType *dynamic = register_ranked ("dyn", 0, "d");
  EXPECT_STREQ (dynamic->implementer_namespace, "none");
  // The variant that takes a namespace string has no rank argument and registers with rank 0, so
  // by the rule above a later type of rank 0 can replace it.
  NmbValidateActionType *named = nmb_validate_register_action_type ("named", "myplugin", execute_nothing, nullptr, "n",
                                                                    NMB_VALIDATE_ACTION_TYPE_NONE);
  EXPECT_STREQ (named->implementer_namespace, "myplugin");
  EXPECT_EQ (named->rank, 0);
  // No prepare function can be passed at registration. The default one is filled in, and a type
  // that needs another has to set the field afterwards.
  EXPECT_EQ (named->prepare, nmb::validate::action_default_prepare);
}

TEST_F (ActionTypeRegistry, UnknownNameIsNotFound)
{
  register_ranked ("known", 0, "k");
  EXPECT_EQ (nmb_validate_get_action_type ("unknown"), nullptr);
}

TEST_F (ActionTypeRegistry, DeinitEmptiesTheRegistry)
{
  register_ranked ("gone", 0, "g");
  nmb_validate_scenario_deinit ();
  // A null pointer is GLib's empty list, so this checks that no entry is left.
  EXPECT_EQ (nmb::validate::get_action_types (), nullptr);
  EXPECT_EQ (nmb_validate_get_action_type ("gone"), nullptr);
}

TEST_F (ActionTypeRegistry, ParameterArrayIsCopiedUpToItsEnd)
{
  // The entry with a null name ends the array. No count is passed, so leaving it out would make
  // the copy run past the end.
  NmbValidateActionParameter params[] = {
      {"x", "X", TRUE, "int", nullptr, nullptr, nullptr, {}},
      {"y", "Y", FALSE, "string", nullptr, "none", nullptr, {}},
      {nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, nullptr, {}},
  };
  NmbValidateActionType *type = register_recording ("with-params", NMB_VALIDATE_ACTION_TYPE_NONE, params);
  // Stops the test here if the array were shared, because the change made below would then show
  // through.
  ASSERT_NE (type->parameters, params) << "the registry keeps its own copy";
  EXPECT_STREQ (type->parameters[0].name, "x");
  EXPECT_STREQ (type->parameters[1].def, "none");
  // The end marker is copied too, so the copy can be walked in the same way as the original.
  EXPECT_EQ (type->parameters[2].name, nullptr);
  // Swaps the pointer in the caller's array, not the characters it points to, so the check that
  // follows is about the entries being copied.
  params[0].name = "changed";
  EXPECT_STREQ (type->parameters[0].name, "x");
}

TEST_F (ActionTypeRegistry, WithoutParametersOnlyNonConfigTypesGetAnEmptyArray)
{
  NmbValidateActionType *plain = register_recording ("plain");
  ASSERT_NE (plain->parameters, nullptr);
  EXPECT_EQ (plain->parameters[0].name, nullptr);
  // For a config type the pointer itself is null, so code that walks the parameters has to test it
  // before reading the first name.
  EXPECT_EQ (register_recording ("config", NMB_VALIDATE_ACTION_TYPE_CONFIG)->parameters, nullptr);
  // A flags word of exactly 1 is the old way of saying "config".
  EXPECT_EQ (register_recording ("old-config", static_cast<NmbValidateActionTypeFlags> (1))->parameters, nullptr);
}

TEST_F (ActionTypeRegistry, PluginKeepsTheTypesItRegistered)
{
  static const NmbPluginDesc desc = {1,      0,      "testplugin", "Test", nullptr, "1.0",
                                     "LGPL", "test", "test",       "test", nullptr, {}};
  NmbPlugin *plugin = _nmb_plugin_new_from_desc (&desc, nullptr, nullptr);
  NmbValidateActionType *type = nmb_validate_register_action_type_dynamic (plugin, "from-plugin", 0, execute_nothing,
                                                                           nullptr, "p", NMB_VALIDATE_ACTION_TYPE_NONE);
  EXPECT_STREQ (type->implementer_namespace, "testplugin");
  // The list is borrowed from the plug-in object, where it is stored under this key. It must not
  // be read once the plug-in is released.
  auto *list = static_cast<GList *> (g_object_get_data (G_OBJECT (plugin), "NmbValidatePluginActionTypes"));
  ASSERT_EQ (g_list_length (list), 1u);
  EXPECT_EQ (list->data, type);
  // The plug-in's reference keeps the type alive after the registry let go.
  nmb_validate_scenario_deinit ();
  EXPECT_STREQ (static_cast<NmbValidateActionType *> (list->data)->name, "from-plugin");
  // Has to come last, as the list and the type read above are reached through the plug-in.
  nmb_object_unref (plugin);
}

// Documentation text.

std::string print_type (NmbValidateActionType *type, const char *message = "")
{
  ::testing::internal::CaptureStdout ();
  // Passing a type as the source prints its documentation, and the message follows it. The message
  // goes through "%s" so that percent signs in it stay literal.
  nmb_validate_printf (type, "%s", message);
  return ::testing::internal::GetCapturedStdout ();
}

// Builds the expected text of one parameter. The default is read for optional parameters only, so
// null may be passed for a mandatory one but not for an optional one.
std::string parameter_block (const char *name, bool mandatory, const char *description, const char *types,
                             const char *def)
{
  std::string block = std::string ("\n\n#### `") + name + "` (_" + (mandatory ? "mandatory" : "optional") + "_)\n\n" +
                      description + "\n\n**Possible types**: `" + types + "`";
  if (!mandatory)
    block += std::string ("\n\n**Default**: ") + def;
  return block + "\n\n---";
}

// Written out in full because it has a list of variables, which the helper above does not produce.
// It is expected for types without the config flag, even when they declare no parameters.
const std::string kPlaybackTimeBlock =
    "\n\n#### `playback-time` (_optional_)\n\nThe playback time at which the action will be executed"
    "\n\n**Possible variables**:\n\n  * `position`: The current position in the stream\n\n  * `duration`: The "
    "duration of the stream\n\n**Possible types**: `double,string`\n\n**Default**: 0.0\n\n---";

class ActionTypeDocumentation : public ScenarioFixture {};

TEST_F (ActionTypeDocumentation, MandatoryParametersComeFirstAndTheArrayStaysSorted)
{
  // Given in the order b, a, so that the printed order and the array order checked at the end both
  // show the sorting.
  NmbValidateActionParameter params[] = {
      {"b", "B", FALSE, "int", nullptr, nullptr, nullptr, {}},
      {"a", "A", TRUE, "string", nullptr, nullptr, nullptr, {}},
      {nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, nullptr, {}},
  };
  NmbValidateActionType *type =
      nmb_validate_register_action_type ("t", "ns", execute_nothing, params, "Desc", NMB_VALIDATE_ACTION_TYPE_NONE);
  const std::string text = print_type (type, "<end>");

  // In the synopsis a mandatory parameter stands bare and an optional one in brackets. The last
  // entry ends with a semicolon instead of a comma.
  std::string expected = "\n## t\n\n\n``` validate-scenario\nt,\n    a=(string),\n    [b=(int)],"
                         "\n    [playback-time=(double,string)];\n```\n\nDesc\n\n**Implementer namespace**: ns"
                         "\n\n### Parameters";
  expected += parameter_block ("a", true, "A", "string", nullptr);
  // The parameter has no default, and the documentation then prints the word "(null)".
  expected += parameter_block ("b", false, "B", "int", "(null)");
  expected += kPlaybackTimeBlock;
  expected += "\n\n#### `on-message` (_optional_)\n\nSpecify on what message type the action will be executed.\n If "
              "both 'playback-time' and 'on-message' is specified, the action will be executed\n on whatever happens "
              "first.\n\n**Possible types**: `string`\n\n**Default**: (null)\n\n---";
  expected += "<end>";
  EXPECT_EQ (text, expected);
  // Sorting works on the type's own array, so after printing, index 0 is "a" although "b" was
  // declared first.
  EXPECT_STREQ (type->parameters[0].name, "a");
  EXPECT_STREQ (type->parameters[1].name, "b");
}

TEST_F (ActionTypeDocumentation, ConfigTypeWithoutParametersSaysSo)
{
  NmbValidateActionType *type =
      nmb_validate_register_action_type ("cfg", "ns", execute_nothing, nullptr, "C", NMB_VALIDATE_ACTION_TYPE_CONFIG);
  const std::string text = print_type (type);
  // With nothing to put between the name and the semicolon, the synopsis shrinks to "cfg,;".
  EXPECT_THAT (text, HasSubstr ("\n``` validate-scenario\ncfg,;\n```\n"));
  EXPECT_THAT (text, HasSubstr ("\n * Is config action (meaning it will be executing right at the beginning of "
                                "the execution of the pipeline)"));
  EXPECT_THAT (text, Not (HasSubstr ("### Parameters")));
  EXPECT_THAT (text, Not (HasSubstr ("playback-time")));
  EXPECT_THAT (text, Not (HasSubstr ("on-message")));
  // The null array of a config type leads to this closing line. An empty array on a non-config
  // type does not, as the next test shows.
  EXPECT_TRUE (g_str_has_suffix (text.c_str (), "\n\n  ### No Parameters"));
}

TEST_F (ActionTypeDocumentation, NonConfigTypeWithEmptyArrayHasParametersButNotNoParameters)
{
  // Holds just the end marker: the pointer is not null, but there is nothing to document from it.
  NmbValidateActionParameter params[] = {{nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, nullptr, {}}};
  NmbValidateActionType *type =
      nmb_validate_register_action_type ("empty", "ns", execute_nothing, params, "E", NMB_VALIDATE_ACTION_TYPE_NONE);
  const std::string text = print_type (type);
  EXPECT_THAT (text, HasSubstr ("\n``` validate-scenario\nempty,\n    [playback-time=(double,string)];\n```\n"));
  EXPECT_THAT (text, HasSubstr ("\n\n### Parameters" + kPlaybackTimeBlock));
  EXPECT_THAT (text, HasSubstr ("#### `on-message`"));
  EXPECT_THAT (text, Not (HasSubstr ("No Parameters")));
}

TEST_F (ActionTypeDocumentation, OptionalTypeDescribesItsOptionalField)
{
  // The config flag keeps the playback-time and on-message blocks out, so the text about the
  // optional field comes last and can be checked as a suffix.
  NmbValidateActionType *type = nmb_validate_register_action_type (
      "opt", "ns", execute_nothing, nullptr, "O",
      static_cast<NmbValidateActionTypeFlags> (NMB_VALIDATE_ACTION_TYPE_CONFIG |
                                               NMB_VALIDATE_ACTION_TYPE_CAN_BE_OPTIONAL));
  const std::string pad (32, ' ');
  // The temporary strings live until the end of the whole expression, so both c_str () pointers
  // are valid during the call.
  EXPECT_TRUE (g_str_has_suffix (print_type (type).c_str (),
                                 ("\n     optional                   : Don't raise an error if this action hasn't "
                                  "been executed or failed\n" +
                                  pad + "  ### Possible types:\n" + pad + "    boolean\n" + pad + "  Default: false")
                                     .c_str ()));
}

TEST_F (ActionTypeDocumentation, PrivateTypesPrintNothingAtAll)
{
  NmbValidateActionType *type = nmb_validate_register_action_type (
      "priv_check-action-type-calls", "ns", execute_nothing, nullptr, "P", NMB_VALIDATE_ACTION_TYPE_NONE);
  // The message is dropped together with the documentation, whereas "<end>" was printed in the
  // first documentation test.
  EXPECT_EQ (print_type (type, "not even this"), "");
}

TEST_F (ActionTypeDocumentation, ParameterTextsFollowTheirPresence)
{
  // An empty description and a null one differ: the first prints "__No description__", the second
  // leaves the place blank. Null types drop both the "=(...)" in the synopsis and the "Possible
  // types" line.
  NmbValidateActionParameter params[] = {
      {"nodesc", "", TRUE, nullptr, nullptr, nullptr, nullptr, {}},
      {"nulldesc", nullptr, TRUE, nullptr, "`a`: first\n`b`: second", nullptr, nullptr, {}},
      {nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, nullptr, {}},
  };
  NmbValidateActionType *type =
      nmb_validate_register_action_type ("texts", "ns", execute_nothing, params, "T", NMB_VALIDATE_ACTION_TYPE_NONE);
  const std::string text = print_type (type);
  EXPECT_THAT (text, HasSubstr ("\n    nodesc,\n    nulldesc,\n"));
  EXPECT_THAT (text, HasSubstr ("#### `nodesc` (_mandatory_)\n\n__No description__\n\n---"));
  // The variables text is split at its newline, and both lines become list items of their own.
  EXPECT_THAT (text, HasSubstr ("#### `nulldesc` (_mandatory_)\n\n\n\n**Possible variables**:\n\n  * `a`: first"
                                "\n\n  * `b`: second\n\n---"));
}

// Listing.

class ActionTypeListing : public ScenarioFixture {
protected:
  void SetUp () override
  {
    ScenarioFixture::SetUp ();
    nmb_validate_scenario_deinit (); // only the two types below
    // The line break in the description lets the short listing show that continuation lines are
    // indented as well.
    nmb_validate_register_action_type ("one", "core", execute_nothing, nullptr, "First line\nsecond line",
                                       NMB_VALIDATE_ACTION_TYPE_NONE);
    nmb_validate_register_action_type ("two", "extra", execute_nothing, nullptr, "Two", NMB_VALIDATE_ACTION_TYPE_NONE);
  }

  // Returns the printed text and passes the call's own result through the pointer. The names carry
  // no end marker, so the count must match the vector, and a count of 0 asks for the short
  // listing.
  std::string list (std::vector<const gchar *> names, gboolean *result)
  {
    ::testing::internal::CaptureStdout ();
    *result = nmb_validate_print_action_types (names.data (), static_cast<gint> (names.size ()));
    return ::testing::internal::GetCapturedStdout ();
  }
};

TEST_F (ActionTypeListing, WithoutNamesEachTypeGetsAShortEntry)
{
  gboolean result = FALSE;
  EXPECT_EQ (list ({}, &result), "\ncore: one:\n      First line\n      second line\n\nextra: two:\n      Two\n");
  EXPECT_TRUE (result);
}

TEST_F (ActionTypeListing, NamesSelectByTypeNameOrNamespace)
{
  gboolean result = FALSE;
  // "extra" is a namespace, not a type name, and selects "two" with its full documentation rather
  // than the short entry.
  const std::string text = list ({"extra"}, &result);
  EXPECT_TRUE (result);
  EXPECT_THAT (text, HasSubstr ("\n## two\n"));
  EXPECT_THAT (text, Not (HasSubstr ("\n## one\n")));
}

TEST_F (ActionTypeListing, AnUnknownNameFailsTheListing)
{
  // Starts as TRUE so that the FALSE checked below has to come from the call.
  gboolean result = TRUE;
  const std::string text = list ({"one", "nosuchtype"}, &result);
  EXPECT_FALSE (result);
  // A known name is still printed although the listing as a whole fails.
  EXPECT_THAT (text, HasSubstr ("\n## one\n"));
}

TEST_F (ActionTypeListing, AllPrintsAHeadingAndEveryType)
{
  gboolean result = FALSE;
  const std::string text = list ({"all"}, &result);
  EXPECT_TRUE (result);
  // "all" is a keyword and not one of the registered names. The heading comes before the first
  // type, with no blank line between them.
  EXPECT_TRUE (g_str_has_prefix (text.c_str (), "# NmbValidate action types\n## one\n"));
  EXPECT_THAT (text, HasSubstr ("\n## two\n"));
}

} // namespace
