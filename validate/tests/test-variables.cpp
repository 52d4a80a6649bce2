/*
 * Checks how `$(name)` references and `expr(...)` values are resolved in structures and strings,
 * and which variables a file's path yields. Inputs are parsed from text, resolved under strict or
 * lenient flags, then read back as fields or as a returned string. The globals belong to the whole
 * process, so a value set by one test is still there for the next. The fatal cases run in a child
 * process of gtest, so what they change, globals included, is gone when that child exits.
 */
#include <gtest/gtest.h>
#include <nmb/structure.h>
#include <nmb/validate/variables.h>
#include <nmb/validate/config/variables-private.h>

#include <string>

namespace {

// Owns one structure for the length of a scope. The null check in the destructor covers a text
// that gave no structure. A copy would hold the same pointer and free it twice, so pass `s` on and
// keep the object where it is.
struct StructurePtr {
  explicit StructurePtr (const char *text) : s (nmb_structure_new_from_string (text)) {}
  ~StructurePtr ()
  {
    if (s)
      nmb_structure_free (s);
  }
  NmbStructure *s;
};

// Doubles each backslash of the temporary folder, the form the variables hold: `C:\tmp` becomes
// `C:\\tmp`, while `/tmp` comes back unchanged.
std::string escaped_tmp ()
{
  std::string out;
  for (const char *p = g_get_tmp_dir (); *p; ++p) {
    out.push_back (*p);
    if (*p == '\\')
      out.push_back ('\\');
  }
  return out;
}

constexpr auto kAll = NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_ALL;
constexpr auto kLenient = NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_NO_FAILURE;
// An OR of two enum flags is an integer in C++, so the result is cast back to the flags type the
// functions take.
const auto kLocalLenient = static_cast<NmbValidateStructureResolveVariablesFlags> (
    NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_LOCAL_ONLY | NMB_VALIDATE_STRUCTURE_RESOLVE_VARIABLES_NO_FAILURE);

TEST (Variables, GlobalsHoldTheTemporaryFolder)
{
  StructurePtr s ("action, path=\"$(tmpdir)/x\", logs=\"$(TMPDIR)\"");
  nmb_validate_structure_resolve_variables (nullptr, s.s, nullptr, kAll);
  EXPECT_EQ (std::string (nmb_structure_get_string (s.s, "path")), escaped_tmp () + "/x");
  // This second check depends on the environment the tests run in, so it is left out when
  // NMB_VALIDATE_LOGSDIR is set; the `path` check holds either way.
  if (!g_getenv ("NMB_VALIDATE_LOGSDIR")) {
    EXPECT_EQ (std::string (nmb_structure_get_string (s.s, "logs")), escaped_tmp ());
  }
}

// A reference to a double yields the variable's name, so `start` reads "position" and not "2.5".
// Strings and integers are pasted in by value, which turns `$(name)-$(count)` into "abc-3".
TEST (Variables, LocalDoubleBecomesTheBareNameForTheEvaluator)
{
  StructurePtr locals ("vars, position=(double)2.5, name=\"abc\", count=(int)3");
  StructurePtr s ("seek, start=\"$(position)\", label=\"$(name)-$(count)\"");
  nmb_validate_structure_resolve_variables (nullptr, s.s, locals.s, kLenient);
  EXPECT_STREQ (nmb_structure_get_string (s.s, "start"), "position");
  EXPECT_STREQ (nmb_structure_get_string (s.s, "label"), "abc-3");
}

TEST (Variables, LocalWinsOverGlobalAndLocalOnlyHidesGlobals)
{
  StructurePtr globals ("set-globals, shared=\"global\", only_global=\"g\"");
  nmb_validate_set_globals (globals.s);
  StructurePtr locals ("vars, shared=\"local\"");
  // `shared` exists in both places, so the result shows which one is looked up first. The returned
  // string belongs to the caller, hence a g_free before `text` is used again.
  gchar *text = nmb_validate_replace_variables_in_string (nullptr, locals.s, "$(shared)", kAll);
  EXPECT_STREQ (text, "local");
  g_free (text);
  text = nmb_validate_replace_variables_in_string (nullptr, locals.s, "$(only_global)", kLenient);
  EXPECT_STREQ (text, "g");
  g_free (text);
  // With the globals hidden the name is undefined, and the lenient flag turns that into a null
  // result instead of the end of the process. There is no string to free here.
  EXPECT_EQ (nmb_validate_replace_variables_in_string (nullptr, locals.s, "$(only_global)", kLocalLenient), nullptr);
}

// Follows the chain `<$(a)>`, `<$(b)/$(b)>`, `<$(c)/$(c)>`, `<end/end>`. Using `b` twice side by
// side is legal and must not be taken for a variable that refers to itself.
TEST (Variables, ValuesHoldingReferencesAreResolvedInTurn)
{
  StructurePtr locals ("vars, a=\"$(b)/$(b)\", b=\"$(c)\", c=\"end\"");
  gchar *text = nmb_validate_replace_variables_in_string (nullptr, locals.s, "<$(a)>", kAll);
  EXPECT_STREQ (text, "<end/end>");
  g_free (text);
}

// Under the lenient flag neither field changes: the unknown name keeps its `$(...)` text, and the
// expression stays a string instead of becoming the number 2.
TEST (Variables, LenientFlagsLeaveUndefinedAndExpressionsAlone)
{
  StructurePtr s ("x, a=\"$(undefined_thing)\", b=\"expr(1+1)\"");
  nmb_validate_structure_resolve_variables (nullptr, s.s, nullptr, kLenient);
  EXPECT_STREQ (nmb_structure_get_string (s.s, "a"), "$(undefined_thing)");
  EXPECT_STREQ (nmb_structure_get_string (s.s, "b"), "expr(1+1)");
}

TEST (Variables, StrictFlagsEvaluateExpressions)
{
  // Only a whole value of the form `expr(...)` counts, with blanks around it allowed: `b` becomes
  // the double 2, while the empty `c` and the `d` with a trailing `x` stay strings. `e` shows the
  // order of the steps: `$(n)` is replaced first, and the `expr(3*2)` it brings in is then
  // evaluated to 6.
  StructurePtr s ("x, b=\"  expr(1 + 1) \", c=\"expr()\", d=\"expr(2)x\", e=\"$(n)\"");
  StructurePtr locals ("vars, n=\"expr(3*2)\"");
  nmb_validate_structure_resolve_variables (nullptr, s.s, locals.s, kAll);
  double v = 0;
  EXPECT_TRUE (nmb_structure_get_double (s.s, "b", &v));
  EXPECT_DOUBLE_EQ (v, 2);
  EXPECT_STREQ (nmb_structure_get_string (s.s, "c"), "expr()");
  EXPECT_STREQ (nmb_structure_get_string (s.s, "d"), "expr(2)x");
  EXPECT_TRUE (nmb_structure_get_double (s.s, "e", &v));
  EXPECT_DOUBLE_EQ (v, 6);
}

TEST (Variables, UndefinedVariableIsFatalWithTheAvailableOnes)
{
  // The failure ends the process, so the block runs in a child whose exit status and stderr are
  // compared. 238 is -18 cut to eight bits (256 - 18). The expected text is a regular expression,
  // hence the escaped parentheses, and its `f.scenario:4` comes from the two annotation fields of
  // the structure.
  EXPECT_EXIT (
      {
        StructurePtr s ("x, a=\"$(nope)\", __filename__=f.scenario, __lineno__=4");
        StructurePtr locals ("vars, here=1");
        nmb_validate_structure_resolve_variables (nullptr, s.s, locals.s, kAll);
      },
      ::testing::ExitedWithCode (238),
      "Bail out! ERROR: f.scenario:4: Trying to use undefined variable `nope`.\n"
      "  Available vars:\n    - locals: vars, here=\\(int\\)1\n    - globals: vars, TMPDIR=");
}

// The dump of the variables names every variable but shows no credential, local or global.
TEST (Variables, UndefinedVariableMessageMasksSecretLookingValues)
{
  // Each masked value must show as one or more asterisks. `Login_Password` proves that letter case
  // does not matter, and `here` and `colour` that ordinary values stay readable. The `.*` leaves
  // room for the other globals that come first.
  EXPECT_EXIT (
      {
        StructurePtr globals ("vars, api_token=\"tok-global-1\", Login_Password=\"pw-global-2\", colour=blue");
        nmb_validate_set_globals (globals.s);
        StructurePtr s ("x, a=\"$(nope)\"");
        StructurePtr locals (
            "vars, stream_key=\"k-local-3\", auth_header=\"a-local-4\", passwd=\"p-5\", secret=\"s-6\", here=1");
        nmb_validate_structure_resolve_variables (nullptr, s.s, locals.s, kAll);
      },
      ::testing::ExitedWithCode (238),
      "locals: vars, stream_key=\\(string\\)\"\\*+\", auth_header=\\(string\\)\"\\*+\", passwd=\\(string\\)\"\\*+\", "
      "secret=\\(string\\)\"\\*+\", here=\\(int\\)1\n"
      "    - globals: vars, .*api_token=\\(string\\)\"\\*+\", Login_Password=\\(string\\)\"\\*+\", "
      "colour=\\(string\\)blue");
}

TEST (Variables, GlobalsDoNotTakeTheReaderAnnotations)
{
  StructurePtr set ("vars, from_file=here, __filename__=/t/a.validatetest, __lineno__=3, __debug__=\"  3 | x\"");
  nmb_validate_set_globals (set.s);
  const NmbStructure *globals = nmb::validate::get_globals ();
  EXPECT_STREQ (nmb_structure_get_string (globals, "from_file"), "here");
  // The field name is streamed into the assertion because the loop would otherwise not tell which
  // annotation slipped through.
  for (const char *field : {"__filename__", "__lineno__", "__debug__"})
    EXPECT_FALSE (nmb_structure_has_field (globals, field)) << field;
}

TEST (Variables, BadExpressionIsFatal)
{
  // The message quotes the expression without its `expr(` and `)`, so the pattern looks for `1+`,
  // with the plus escaped for the regular expression.
  EXPECT_EXIT (
      {
        StructurePtr s ("x, a=\"expr(1+)\"");
        nmb_validate_structure_resolve_variables (nullptr, s.s, nullptr, kAll);
      },
      ::testing::ExitedWithCode (238), "Could not parse expression 1\\+: Failed to read real number");
}

TEST (Variables, SelfReferenceIsALocatedErrorNotAHang)
{
  // The cycle takes two steps: `loop_a` brings in `loop_b`, which brings in `loop_a` again. The
  // error names the variable that was entered first.
  EXPECT_EXIT (
      {
        StructurePtr s ("x, a=\"$(loop_a)\", __filename__=v.scenario, __lineno__=2");
        StructurePtr locals ("vars, loop_a=\"x$(loop_b)\", loop_b=\"$(loop_a)\"");
        nmb_validate_structure_resolve_variables (nullptr, s.s, locals.s, kAll);
      },
      ::testing::ExitedWithCode (238), "Bail out! ERROR: v.scenario:2: Variable `loop_a` refers to itself");
}

TEST (Variables, ListElementsAreResolvedArraysAreNot)
{
  StructurePtr locals ("vars, v=\"resolved\"");
  StructurePtr s ("x, l={ \"$(v)\", \"$(v)\" }, a=< \"$(v)\" >");
  nmb_validate_structure_resolve_variables (nullptr, s.s, locals.s, kAll);
  // The fields are compared in serialized form. Once both list elements read `resolved`, a `$(v)`
  // left in the text can only come from the array.
  gchar *text = nmb_structure_to_string (s.s);
  std::string t = text;
  g_free (text);
  EXPECT_NE (t.find ("{ resolved, resolved }"), std::string::npos) << t;
  EXPECT_NE (t.find ("$(v)"), std::string::npos) << t;
}

// Strict flags make an undefined name fatal, so reaching the assertion already shows that neither
// annotation was resolved.
TEST (Variables, AnnotationFieldsAreNeverTouched)
{
  StructurePtr s ("x, __debug__=\"$(nope)\", __filename__=\"$(nope)\"");
  nmb_validate_structure_resolve_variables (nullptr, s.s, nullptr, kAll);
  EXPECT_STREQ (nmb_structure_get_string (s.s, "__debug__"), "$(nope)");
}

TEST (Variables, FileDerivedVariablesForConfigurationsAndTests)
{
  StructurePtr vars ("vars");
  nmb_validate_structure_set_variables_from_struct_file (vars.s, "/data/tests/my.test.config");
  EXPECT_STREQ (nmb_structure_get_string (vars.s, "nmb_api_version"), "1.0");
  EXPECT_STREQ (nmb_structure_get_string (vars.s, "CONFIG_DIR"), "/data/tests");
  EXPECT_STREQ (nmb_structure_get_string (vars.s, "CONFIG_NAME"), "my.test");
  EXPECT_STREQ (nmb_structure_get_string (vars.s, "CONFIG_NAME_DIR"), "my/test");
  EXPECT_STREQ (nmb_structure_get_string (vars.s, "CONFIG_PATH"), "/data/tests/my.test.config");
  // Asserted before use, as building a std::string from a null pointer is undefined.
  const char *flow = nmb_structure_get_string (vars.s, "validateflow");
  ASSERT_NE (flow, nullptr);
  const char *logsdir = nmb_structure_get_string (nmb::validate::get_globals (), "logsdir");
  EXPECT_EQ (std::string (flow),
             std::string ("validateflow, expectations-dir=\"/data/tests/my.test/flow-expectations\", "
                          "actual-results-dir=\"") +
                 logsdir + "/my/test\"");
  // A `.config` path yields the CONFIG_ variables only, not the `test_` ones.
  EXPECT_FALSE (nmb_structure_has_field (vars.s, "test_dir"));

  // A null structure sends the variables to the globals. The leading dot of `.hidden` does not
  // start an extension, so the whole name is kept.
  nmb_validate_structure_set_variables_from_struct_file (nullptr, "/x/.hidden");
  EXPECT_STREQ (nmb_structure_get_string (nmb::validate::get_globals (), "test_name"), ".hidden");
  EXPECT_STREQ (nmb_structure_get_string (nmb::validate::get_globals (), "test_dir"), "/x");
}

} // namespace
