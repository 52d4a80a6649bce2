// Launch descriptions: what gets built and linked, and the error rules (syntax errors give
// nothing; missing elements, unknown properties, unreadable values and failed links give the
// partial result with a recoverable error).
#include <gtest/gtest.h>

#include <nmb/bin.h>
#include <nmb/error.h>
#include <nmb/ghostpad.h>
#include <nmb/parse-launch.h>
#include <nmb/pipeline.h>
#include <nmb/registry.h>

#include "parse-test-elements.h"

#include <string>
#include <vector>

namespace {

// Test names from the case's text: letters and digits only.
std::string case_name (const std::string &text, size_t index)
{
  std::string name = "c";
  // The index keeps names unique, since different texts can turn into the same characters. "ptsrc
  // !" at index 1 becomes "c1_ptsrc__", and the empty description at index 11 still gets a usable
  // name, "c11_".
  name += std::to_string (index);
  name += '_';
  for (char c : text)
    name += g_ascii_isalnum (c) ? c : '_';
  return name;
}

// Holds the outcome of one parse: result keeps one plain reference and error whatever was
// reported, and TearDown releases both. A test that parses twice must release and reset them in
// between, because parse overwrites result and passes the same error location again.
class ParseLaunch : public ::testing::Test {
protected:
  // Runs before each suite built on this fixture, the two derived ones included. Tests of a suite
  // share the registered factories, so a test that removes one has to put it back before it ends.
  static void SetUpTestSuite () { pt::register_elements (); }

  void TearDown () override
  {
    if (result)
      g_object_unref (result);
    g_clear_error (&error);
  }

  // Parses and keeps a plain (non-floating) reference.
  NmbElement *parse (const char *description, NmbParseFlags flags = NMB_PARSE_FLAG_NONE,
                     NmbParseContext *context = nullptr)
  {
    result = nmb_parse_launch_full (description, context, flags, &error);
    if (result)
      g_object_ref_sink (result);
    return result;
  }

  // Gives a new reference that the caller must drop. It is null when no child has that name, and
  // also when the result is a lone element and not a bin.
  NmbElement *child (const char *name)
  {
    return NMB_IS_BIN (result) ? nmb_bin_get_by_name (NMB_BIN (result), name) : nullptr;
  }

  // Compares the peer recorded on the source pad with the sink pad itself. An element or pad that
  // cannot be found gives false just like a different peer, so a false answer alone does not tell
  // which of these it was.
  bool linked (const char *src, const char *srcpad, const char *sink, const char *sinkpad)
  {
    NmbElement *a = child (src), *b = child (sink);
    bool ok = false;
    if (a && b) {
      NmbPad *pa = nmb_element_get_static_pad (a, srcpad);
      NmbPad *pb = nmb_element_get_static_pad (b, sinkpad);
      ok = pa && pb && NMB_PAD_PEER (pa) == pb;
      if (pa)
        g_object_unref (pa);
      if (pb)
        g_object_unref (pb);
    }
    if (a)
      g_object_unref (a);
    if (b)
      g_object_unref (b);
    return ok;
  }

  NmbElement *result = nullptr;
  GError *error = nullptr;
};

TEST_F (ParseLaunch, ChainBecomesALinkedPipeline)
{
  ASSERT_NE (parse ("ptsrc name=a ! ptfilter name=b ! ptsink name=c"), nullptr);
  EXPECT_EQ (error, nullptr);
  ASSERT_TRUE (NMB_IS_PIPELINE (result));
  EXPECT_EQ (NMB_BIN (result)->numchildren, 3);
  EXPECT_TRUE (linked ("a", "src", "b", "sink"));
  EXPECT_TRUE (linked ("b", "src", "c", "sink"));
}

TEST_F (ParseLaunch, OneElementGivesTheElementItself)
{
  ASSERT_NE (parse ("ptsrc name=alone num=7"), nullptr);
  EXPECT_EQ (error, nullptr);
  // A lone element is not wrapped, so result is the element itself and its properties are read
  // from it directly; child would give null here.
  EXPECT_FALSE (NMB_IS_BIN (result));
  EXPECT_STREQ (NMB_OBJECT_NAME (result), "alone");
  gint num = 0;
  g_object_get (result, "num", &num, nullptr);
  EXPECT_EQ (num, 7);
}

TEST_F (ParseLaunch, OneElementIsPutInABinWhenAsked)
{
  // The flag changes what the caller gets for one and the same description: without it a single
  // element comes back bare, as the test above checks.
  ASSERT_NE (parse ("ptsrc", NMB_PARSE_FLAG_NO_SINGLE_ELEMENT_BINS), nullptr);
  EXPECT_TRUE (NMB_IS_PIPELINE (result));
}

TEST_F (ParseLaunch, ResultIsFloatingLikeAFactoryResult)
{
  // Goes round the parse helper, which would sink the reference before it could be looked at. As
  // result stays null, the test sinks and drops the element itself.
  NmbElement *element = nmb_parse_launch ("ptsrc ! ptsink", &error);
  ASSERT_NE (element, nullptr);
  EXPECT_TRUE (g_object_is_floating (element));
  g_object_ref_sink (element);
  g_object_unref (element);
}

TEST_F (ParseLaunch, PropertyValuesKeepQuotedSpacesAndAllowSpacedAssignments)
{
  // Both spaces between b and c have to survive inside the quotes, while the spaces around the
  // equals sign of num = -3 must not split that assignment into separate words.
  ASSERT_NE (parse ("ptsrc name=s label=\"a b  c\" num = -3 ! ptsink"), nullptr);
  EXPECT_EQ (error, nullptr);
  NmbElement *src = child ("s");
  ASSERT_NE (src, nullptr);
  gchar *label = nullptr;
  gint num = 0;
  g_object_get (src, "label", &label, "num", &num, nullptr);
  EXPECT_STREQ (label, "a b  c");
  EXPECT_EQ (num, -3);
  g_free (label);
  g_object_unref (src);
}

/* An element-typed property names the factory of the element to put there, as a player's sink
 * properties are given on a launch line. */
TEST_F (ParseLaunch, ElementPropertyIsMadeFromTheFactoryNamed)
{
  struct Case {
    const char *description;
    const char *type_name;
  } cases[] = {{"ptsrc name=s peer=ptsink", "PtSink"}, {"ptsrc name=s peer=\"ptfilter\"", "PtFilter"}};
  for (const Case &c : cases) {
    SCOPED_TRACE (c.description);
    ASSERT_NE (parse (c.description), nullptr);
    EXPECT_EQ (error, nullptr) << error->message;
    NmbElement *peer = nullptr;
    g_object_get (result, "peer", &peer, nullptr);
    ASSERT_NE (peer, nullptr);
    EXPECT_STREQ (G_OBJECT_TYPE_NAME (peer), c.type_name);
    // The peer must have been sunk by its new owner. The unref below then drops just the reference
    // that g_object_get added.
    EXPECT_FALSE (g_object_is_floating (peer));
    g_object_unref (peer);
    g_object_unref (result);
    // TearDown unrefs result whenever it is set, so it must not go on pointing at the element just
    // released.
    result = nullptr;
  }
}

TEST_F (ParseLaunch, ArgumentVectorKeepsEachArgumentOneWord)
{
  // The label has no quotes: in this form the space belongs to the argument, and no second round
  // of word splitting may happen. The null entry ends the vector.
  const gchar *argv[] = {"ptsrc", "name=s", "label=two words", "!", "ptsink", nullptr};
  result = nmb_parse_launchv (argv, &error);
  ASSERT_NE (result, nullptr);
  g_object_ref_sink (result);
  EXPECT_EQ (error, nullptr);
  NmbElement *src = child ("s");
  ASSERT_NE (src, nullptr);
  gchar *label = nullptr;
  g_object_get (src, "label", &label, nullptr);
  EXPECT_STREQ (label, "two words");
  g_free (label);
  g_object_unref (src);
}

TEST_F (ParseLaunch, ReferencesLinkFromNamedElementsThroughRequestPads)
{
  // "t." refers back to the element already named t, so one tee feeds two chains. No pad is named,
  // and the links get pads of their own in order: src_0 for k1, then src_1 for k2.
  ASSERT_NE (parse ("pttee name=t ! ptsink name=k1  t. ! ptsink name=k2"), nullptr);
  EXPECT_EQ (error, nullptr) << error->message;
  EXPECT_TRUE (linked ("t", "src_0", "k1", "sink"));
  EXPECT_TRUE (linked ("t", "src_1", "k2", "sink"));
}

TEST_F (ParseLaunch, ReferenceWithPadNameLinksThatPad)
{
  // f is described first and the later chain ends in it: "f.sink" is the element name, a dot and
  // the pad name. The two elements written side by side without "!" are not linked by that alone.
  ASSERT_NE (parse ("ptfilter name=f  ptsrc name=s ! f.sink"), nullptr);
  EXPECT_EQ (error, nullptr);
  EXPECT_TRUE (linked ("s", "src", "f", "sink"));
}

TEST_F (ParseLaunch, NestedBinHoldsItsChain)
{
  ASSERT_NE (parse ("( name=inner ptsrc name=s ! ptsink name=k )"), nullptr);
  EXPECT_EQ (error, nullptr);
  ASSERT_TRUE (NMB_IS_PIPELINE (result) || NMB_IS_BIN (result));
  // Takes either shape, the bin inside a pipeline or the bin as the result itself. The added
  // reference in the second case matches the one child gives, so the single unref at the end fits
  // both.
  NmbElement *inner = NMB_IS_PIPELINE (result) ? child ("inner") : NMB_ELEMENT (g_object_ref (result));
  ASSERT_NE (inner, nullptr);
  EXPECT_STREQ (NMB_OBJECT_NAME (inner), "inner");
  NmbElement *s = nmb_bin_get_by_name (NMB_BIN (inner), "s");
  EXPECT_NE (s, nullptr);
  if (s)
    g_object_unref (s);
  g_object_unref (inner);
}

TEST_F (ParseLaunch, SometimesPadIsLinkedWhenItAppears)
{
  ASSERT_NE (parse ("ptdemux name=d ! ptsink name=k"), nullptr);
  EXPECT_EQ (error, nullptr);
  // The parse has succeeded although src_0 does not exist yet, so the link is still waiting. It is
  // made when the pad is added below, with no further call to the parser.
  EXPECT_FALSE (linked ("d", "src_0", "k", "sink"));
  NmbElement *demux = child ("d");
  ASSERT_NE (demux, nullptr);
  pt::demux_add_pad (demux);
  g_object_unref (demux);
  EXPECT_TRUE (linked ("d", "src_0", "k", "sink"));
}

// Despite the name, not every code is a syntax error: an empty description, an empty bin and a
// lone unknown element are in the list too, since they also give no result.
struct SyntaxCase {
  const char *description;
  gint code;
};

class ParseLaunchFatal : public ParseLaunch, public ::testing::WithParamInterface<SyntaxCase> {};

TEST_P (ParseLaunchFatal, GivesNothingAndTheError)
{
  const auto &c = GetParam ();
  EXPECT_EQ (parse (c.description), nullptr) << c.description;
  ASSERT_NE (error, nullptr) << c.description;
  EXPECT_TRUE (g_error_matches (error, NMB_PARSE_ERROR, c.code)) << c.description << ": " << error->message;
  EXPECT_GT (strlen (error->message), 0u);
}

INSTANTIATE_TEST_SUITE_P (
    Errors, ParseLaunchFatal,
    ::testing::Values (
        SyntaxCase{"! ptsink", NMB_PARSE_ERROR_SYNTAX}, SyntaxCase{"ptsrc !", NMB_PARSE_ERROR_SYNTAX},
        SyntaxCase{"ptsrc ! ! ptsink", NMB_PARSE_ERROR_SYNTAX}, SyntaxCase{"( ptsrc ! ptsink", NMB_PARSE_ERROR_SYNTAX},
        SyntaxCase{"ptsrc ! ptsink )", NMB_PARSE_ERROR_SYNTAX},
        SyntaxCase{"ptsrc label=\"unterminated ! ptsink", NMB_PARSE_ERROR_SYNTAX},
        SyntaxCase{"num=3 ptsrc", NMB_PARSE_ERROR_SYNTAX}, SyntaxCase{"ptsrc ! foo/bar", NMB_PARSE_ERROR_SYNTAX},
        SyntaxCase{"foo/bar ! ptsink", NMB_PARSE_ERROR_SYNTAX}, SyntaxCase{". ! ptsink", NMB_PARSE_ERROR_SYNTAX},
        SyntaxCase{"ptsrc ! ( )", NMB_PARSE_ERROR_EMPTY_BIN}, SyntaxCase{"", NMB_PARSE_ERROR_EMPTY},
        SyntaxCase{"   ", NMB_PARSE_ERROR_EMPTY}, SyntaxCase{"nosuchelement", NMB_PARSE_ERROR_NO_SUCH_ELEMENT}),
    [] (const auto &info) { return case_name (info.param.description, info.index); });

// Unlike the fatal cases, these fix the message word for word as well as the code, so a change of
// wording in the parser has to be made here too.
struct RecoverableCase {
  const char *description;
  gint code;
  const char *message;
};

class ParseLaunchRecoverable : public ParseLaunch, public ::testing::WithParamInterface<RecoverableCase> {};

// An unknown element is fatal when it is the whole description, but here other elements remain.
// "ptsrc ! nosuch ! ptsink" therefore still gives a pipeline next to the same error code.
TEST_P (ParseLaunchRecoverable, GivesThePartialPipelineAndTheError)
{
  const auto &c = GetParam ();
  ASSERT_NE (parse (c.description), nullptr) << c.description;
  EXPECT_TRUE (NMB_IS_PIPELINE (result));
  ASSERT_NE (error, nullptr) << c.description;
  EXPECT_TRUE (g_error_matches (error, NMB_PARSE_ERROR, c.code)) << error->message;
  EXPECT_STREQ (error->message, c.message);
}

// Messages call an element by its name, not its factory, so ptsrc name=s appears as "s". num=1000
// is refused like num=abc, which shows that a value can be a proper number and still fail to be
// set.
INSTANTIATE_TEST_SUITE_P (
    Errors, ParseLaunchRecoverable,
    ::testing::Values (
        RecoverableCase{"ptsrc ! nosuch ! ptsink", NMB_PARSE_ERROR_NO_SUCH_ELEMENT, "no element \"nosuch\""},
        RecoverableCase{"ptsrc name=s bogus=1 ! ptsink", NMB_PARSE_ERROR_NO_SUCH_PROPERTY,
                        "no property \"bogus\" in element \"s\""},
        RecoverableCase{"ptsrc name=s num=abc ! ptsink", NMB_PARSE_ERROR_COULD_NOT_SET_PROPERTY,
                        "could not set property \"num\" in element \"s\" to \"abc\""},
        RecoverableCase{"ptsrc name=s num=1000 ! ptsink", NMB_PARSE_ERROR_COULD_NOT_SET_PROPERTY,
                        "could not set property \"num\" in element \"s\" to \"1000\""},
        RecoverableCase{"ptsrc name=s peer=nosuch ! ptsink", NMB_PARSE_ERROR_NO_SUCH_ELEMENT, "no element \"nosuch\""},
        RecoverableCase{"ptsrc ! ptfilter ! nowhere.", NMB_PARSE_ERROR_LINK,
                        "no element named \"nowhere\" to link with"},
        RecoverableCase{"ptsink name=a ! ptsink name=b", NMB_PARSE_ERROR_LINK, "could not link a to b"}),
    [] (const auto &info) { return case_name (info.param.description, info.index); });

TEST_F (ParseLaunch, MissingElementsAreListedInTheContext)
{
  NmbParseContext *context = nmb_parse_context_new ();
  ASSERT_NE (parse ("ptsrc ! missing1 ! ptfilter ! missing2 ! ptsink", NMB_PARSE_FLAG_NONE, context), nullptr);
  // There is room for one GError but two elements are absent, so the context is where both can be
  // read, in the order they were met. The returned vector belongs to the test, which frees it.
  gchar **missing = nmb_parse_context_get_missing_elements (context);
  ASSERT_NE (missing, nullptr);
  EXPECT_EQ (g_strv_length (missing), 2u);
  EXPECT_STREQ (missing[0], "missing1");
  EXPECT_STREQ (missing[1], "missing2");
  // The first error met is the one given.
  EXPECT_STREQ (error->message, "no element \"missing1\"");
  g_strfreev (missing);
  nmb_parse_context_free (context);
}

TEST_F (ParseLaunch, FatalErrorsFlagTurnsRecoverableErrorsIntoNothing)
{
  EXPECT_EQ (parse ("ptsrc ! missing ! ptsink", NMB_PARSE_FLAG_FATAL_ERRORS), nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_TRUE (g_error_matches (error, NMB_PARSE_ERROR, NMB_PARSE_ERROR_NO_SUCH_ELEMENT));
}

TEST_F (ParseLaunch, RemovedFeatureIsReportedAsMissingElement)
{
  NmbPluginFeature *feature = nmb_registry_lookup_feature (nmb_registry_get (), "ptsink");
  ASSERT_NE (feature, nullptr);
  // Read while the feature is still at hand: registering the element again needs the type, and by
  // then a lookup by name no longer finds it.
  GType type = nmb_element_factory_get_element_type (NMB_ELEMENT_FACTORY (feature));
  nmb_registry_remove_feature (nmb_registry_get (), feature);
  g_object_unref (feature);

  ASSERT_NE (parse ("ptsrc ! ptsink"), nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_TRUE (g_error_matches (error, NMB_PARSE_ERROR, NMB_PARSE_ERROR_NO_SUCH_ELEMENT));
  EXPECT_STREQ (error->message, "no element \"ptsink\"");

  // Registered again under its plug-in, it is found again (and the registry is as other tests expect).
  NmbPlugin *plugin = nmb_registry_find_plugin (nmb_registry_get (), "parsetest");
  ASSERT_NE (plugin, nullptr);
  ASSERT_TRUE (nmb_element_register (plugin, "ptsink", NMB_RANK_NONE, type));
  g_object_unref (plugin);
  g_object_unref (result);
  result = nullptr;
  // A GError location must be null before it is handed to another call, so the first error is
  // cleared along with the first result.
  g_clear_error (&error);
  EXPECT_NE (parse ("ptsrc ! ptsink"), nullptr);
  EXPECT_EQ (error, nullptr);
}

TEST_F (ParseLaunch, RemovedPluginTakesItsElementsAlong)
{
  NmbPlugin *plugin = nmb_registry_find_plugin (nmb_registry_get (), "parsetest");
  ASSERT_NE (plugin, nullptr);
  nmb_registry_remove_plugin (nmb_registry_get (), plugin);
  g_object_unref (plugin);
  // With the plug-in gone ptsrc is unknown as well, so there is no partial pipeline as there was
  // when just ptsink had been removed.
  NmbElement *built = parse ("ptsrc ! ptsink");
  pt::register_elements ();   // before any check can return: the other tests need the elements
  EXPECT_EQ (built, nullptr); // nothing left to build
  EXPECT_TRUE (g_error_matches (error, NMB_PARSE_ERROR, NMB_PARSE_ERROR_NO_SUCH_ELEMENT));
}

TEST_F (ParseLaunch, BinFromDescriptionGhostsTheUnlinkedPads)
{
  // The sink pad of a and the src pad of b are the two ends left open. TRUE asks for ghost pads
  // for them on the bin, while the pads that join a to b stay inside.
  result = nmb_parse_bin_from_description ("ptfilter name=a ! ptfilter name=b", TRUE, &error);
  ASSERT_NE (result, nullptr);
  g_object_ref_sink (result);
  EXPECT_TRUE (NMB_IS_BIN (result));
  EXPECT_FALSE (NMB_IS_PIPELINE (result));
  // Each tuple is the ghost pad's name, the element that must own its target, and the target pad's
  // name.
  for (auto [name, target_parent, target_pad] : {std::tuple{"sink", "a", "sink"}, std::tuple{"src", "b", "src"}}) {
    NmbPad *ghost = nmb_element_get_static_pad (result, name);
    ASSERT_NE (ghost, nullptr) << name;
    ASSERT_TRUE (NMB_IS_GHOST_PAD (ghost));
    NmbPad *target = nmb_ghost_pad_get_target (NMB_GHOST_PAD (ghost));
    ASSERT_NE (target, nullptr);
    EXPECT_STREQ (NMB_PAD_NAME (target), target_pad);
    EXPECT_STREQ (NMB_OBJECT_NAME (NMB_OBJECT_PARENT (target)), target_parent);
    g_object_unref (target);
    g_object_unref (ghost);
  }
}

TEST_F (ParseLaunch, BinFromDescriptionRefusesErroneousDescriptions)
{
  // One unknown element is enough to refuse the whole bin, where the launch tests above get a
  // partial pipeline with the same error code. No flag is needed for that.
  result = nmb_parse_bin_from_description ("ptfilter ! missing", TRUE, &error);
  EXPECT_EQ (result, nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_TRUE (g_error_matches (error, NMB_PARSE_ERROR, NMB_PARSE_ERROR_NO_SUCH_ELEMENT));
}

} // namespace
