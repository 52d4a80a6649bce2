/*
 * Tests the arithmetic expression parser through its C entry point: precedence, comparisons,
 * built-in functions, variables supplied by a callback, error messages and limits on input. Tables
 * of expressions feed two parameterised tests, one for results and one for failures, and single
 * tests cover tolerance, division by zero and nesting depth. Most go through evaluate(), which
 * turns the returned number and the allocated error string into one value.
 */
#include <gtest/gtest.h>
#include <nmb/validate/expression.h>

#include <cmath>
#include <string>

namespace {

struct Result {
  double value;
  std::string error; // empty on success
};

// A NULL error becomes an empty string, so success can be tested by comparing with "". The message
// is copied before the C string is freed.
Result evaluate (const char *expr, NmbValidateParseVariableFunc func = nullptr, gpointer data = nullptr)
{
  gchar *error = nullptr;
  double v = nmb_validate_utils_parse_expression (expr, func, data, &error);
  Result r{v, error ? error : ""};
  g_free (error);
  return r;
}

struct ValueCase {
  const char *expr;
  double expected;
};

class ExpressionValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P (ExpressionValue, EvaluatesTo)
{
  auto [expr, expected] = GetParam ();
  Result r = evaluate (expr);
  EXPECT_EQ (r.error, "") << expr;
  EXPECT_DOUBLE_EQ (r.value, expected) << expr;
}

// "2^3^2" groups from the right, 2^(3^2) = 2^9 = 512, where grouping from the left would give 64.
// A leading minus applies after the power, so "-2^2" is -4, but after "*" it belongs to the base:
// "3*-2^2" is 3 * 4 = 12. Subtraction and division group from the left. A comma may trail the last
// argument of "max".
INSTANTIATE_TEST_SUITE_P (
    Grammar, ExpressionValue,
    ::testing::Values (ValueCase{"1 + 2 * 3", 7}, ValueCase{"((1<2)&&(3>2))", 1}, ValueCase{"2^3^2", 512},
                       ValueCase{"2^-1", 0.5}, ValueCase{"-2^2", -4}, ValueCase{"3*-2^2", 12}, ValueCase{"min(3,4)", 3},
                       ValueCase{"max(3,4,)", 4}, ValueCase{"min(2, 2)", 2}, ValueCase{"10 - 2 - 3", 5},
                       ValueCase{"8 / 2 / 2", 2}, ValueCase{"(1 == 1)", 1}, ValueCase{"(1 != 1)", 0},
                       ValueCase{"(1 <= 1)", 1}, ValueCase{"(2 >= 3)", 0}, ValueCase{"((0)||(0))", 0},
                       ValueCase{"((0)||(2))", 1}, ValueCase{"((1)&&(0))", 0}, ValueCase{"1.5e2", 150},
                       ValueCase{"+4", 4}, ValueCase{"2*(3+4)", 14}, ValueCase{"(0.1+0.2 == 0.3)", 1},
                       ValueCase{"--1", 1}));

struct ErrorCase {
  const char *expr;
  const char *message;
};

class ExpressionError : public ::testing::TestWithParam<ErrorCase> {};

// The returned -1 does not prove a failure by itself, as "1 - 2" has the same result; the error
// string tells the two apart.
TEST_P (ExpressionError, FailsWithMessageAndMinusOne)
{
  auto [expr, message] = GetParam ();
  Result r = evaluate (expr);
  EXPECT_EQ (r.error, message) << expr;
  EXPECT_EQ (r.value, -1) << expr;
}

// Comparisons and logical operators are accepted only inside parentheses. In "1<2" the parser
// stops after the 1 and complains about the remaining input, while "(1<2)" is valid.
INSTANTIATE_TEST_SUITE_P (
    Grammar, ExpressionError,
    ::testing::Values (ErrorCase{"1<2", "Failed to reach end of input expression, likely malformed input"},
                       ErrorCase{"(1<2)&&(3>2)", "Failed to reach end of input expression, likely malformed input"},
                       ErrorCase{"min(1)", "Failed to read real number"},
                       ErrorCase{"foo(1,2)", "Tried to call unknown built-in function: foo"},
                       ErrorCase{"x + 1", "Could not look up value for variable x!"}, ErrorCase{"(1", "Expected ')'!"},
                       ErrorCase{"min(1,2", "Expected ')' in built-in call!"},
                       ErrorCase{"(1|2)", "Expected '|' to follow '|' in logical or operation!"},
                       ErrorCase{"(1&2)", "Expected '&' to follow '&' in logical and operation!"},
                       ErrorCase{"(1=2)", "Expected a '=' for boolean '==' operator!"},
                       ErrorCase{"!1", "Expected '+' or '-' for unary expression, got '!'"},
                       ErrorCase{"", "Failed to read real number"}, ErrorCase{"1e", "Failed to read real number"},
                       ErrorCase{"1 +", "Failed to read real number"}, ErrorCase{"(1!2)", "Expected ')'!"}));

// The tolerance lies between the two differences used: 1e-11 still counts as equal, 1e-9 does not.
TEST (Expression, EqualityComparesWithinATolerance)
{
  EXPECT_DOUBLE_EQ (evaluate ("(0 == 0.00000000001)").value, 1);
  EXPECT_DOUBLE_EQ (evaluate ("(0 != 0.00000000001)").value, 0);
  EXPECT_DOUBLE_EQ (evaluate ("(0 != 0.000000001)").value, 1);
}

TEST (Expression, DivisionByZeroFollowsFloatingPointRules)
{
  Result r = evaluate ("1/0");
  EXPECT_EQ (r.error, "");
  EXPECT_TRUE (std::isinf (r.value));
}

TEST (Expression, VariablesComeFromTheCallback)
{
  // The lambda captures nothing, so it converts to the plain function pointer the parser takes.
  // The name arrives with its "$" included, and returning FALSE produces the "Could not look up"
  // error.
  auto lookup = [] (const gchar *name, gdouble *value, gpointer) -> gboolean {
    if (g_strcmp0 (name, "position") == 0) {
      *value = 2.5;
      return TRUE;
    }
    if (g_strcmp0 (name, "$dur_1") == 0) {
      *value = 10;
      return TRUE;
    }
    return FALSE;
  };
  EXPECT_DOUBLE_EQ (evaluate ("position * 2", lookup).value, 5);
  EXPECT_DOUBLE_EQ (evaluate ("$dur_1 - position", lookup).value, 7.5);
  EXPECT_EQ (evaluate ("duration", lookup).error, "Could not look up value for variable duration!");
}

TEST (Expression, OverlongTokensAreErrorsNotCrashes)
{
  std::string ident (300, 'a');
  // Just the presence of an error is checked, not its wording.
  EXPECT_NE (evaluate (ident.c_str ()).error, "");
  std::string number (300, '1');
  EXPECT_NE (evaluate (number.c_str ()).error, "");
}

// The tab stands where the second operand should begin, so reading a number fails there; with a
// space in its place the expression would give 3.
TEST (Expression, OnlySpacesAreIgnoredNotTabs)
{
  EXPECT_EQ (evaluate ("1 +\t2").error, "Failed to read real number");
}

} // namespace

namespace {

// Both inputs would otherwise make the parser recurse once per level. The parentheses are also
// never closed, so the expected message shows that the depth limit is reached before the missing
// ")" is noticed.
TEST (Expression, DeepNestingIsAnErrorNotAStackOverflow)
{
  std::string deep (100000, '(');
  deep += "1";
  gchar *error = nullptr;
  double v = nmb_validate_utils_parse_expression (deep.c_str (), nullptr, nullptr, &error);
  EXPECT_EQ (v, -1);
  EXPECT_STREQ (error, "Expression is nested too deeply");
  g_free (error);
  // A chain of powers nests without any parentheses, because each "^" takes the rest of the chain
  // as its exponent.
  std::string powers;
  for (int i = 0; i < 10000; ++i)
    powers += "2^";
  powers += "1";
  EXPECT_EQ (nmb_validate_utils_parse_expression (powers.c_str (), nullptr, nullptr, &error), -1);
  EXPECT_STREQ (error, "Expression is nested too deeply");
  g_free (error);
}

} // namespace
