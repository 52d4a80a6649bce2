/*
 * Evaluates an arithmetic expression with a recursive-descent parser that computes values as it
 * reads, without building a tree. The rules call each other from loosest to tightest: logical or,
 * logical and, equality, relational, additive, term, power, primary. Evaluation enters at the
 * additive rule, so comparisons and logical operators work only inside parentheses. Names are
 * looked up through the caller's function. All rules share one read position and report errors by
 * throwing, which the C entry point turns into a message.
 */
#include "nmb/validate/expression.h"

#include <cmath>
#include <string>

namespace {

constexpr double kEpsilon = 1e-10;
constexpr std::size_t kMaxTokenLength = 255;
// Deeper nesting than any real expression; it keeps hostile input from exhausting the stack.
constexpr int kMaxDepth = 200;

// Any error unwinds straight to the entry point: no partial result survives.
struct EvalError {
  std::string message;
};

class Evaluator {
public:
  Evaluator (const char *expr, NmbValidateParseVariableFunc func, gpointer data) : func_ (func), data_ (data)
  {
    // Spaces vanish before parsing, so they do not separate anything: "1 2" reads as 12.
    for (const char *p = expr; *p; ++p)
      if (*p != ' ')
        text_.push_back (*p);
    // The terminating NUL is a readable position, so "size" counts it.
    size_ = text_.size () + 1;
  }

  double evaluate ()
  {
    // "(1<2)" gives 1, but a bare "1<2" stops at the '<' and fails the end check below.
    double v = additive ();
    if (peek () != '\0')
      fail ("Failed to reach end of input expression, likely malformed input");
    return v;
  }

private:
  [[noreturn]] static void fail (std::string message) { throw EvalError{std::move (message)}; }

  char peek () const
  {
    // The end itself reads as NUL, so the rules can look ahead without a length check; only a
    // position beyond it is an error.
    if (pos_ >= size_)
      fail ("Tried to read past end of string!");
    return pos_ < text_.size () ? text_[pos_] : '\0';
  }
  char next ()
  {
    char c = peek ();
    ++pos_;
    return c;
  }

  // Anything closer to zero than kEpsilon counts as false; true results are written as exactly 1.
  static bool truthy (double v) { return std::fabs (v) >= kEpsilon; }

  // Counts the nesting of the recursive rules while one of them runs.
  struct DepthGuard {
    explicit DepthGuard (int &depth) : depth_ (depth)
    {
      // Every recursive path passes through additive or power, so guarding these two bounds the
      // stack. Each pair of parentheses costs two steps: 99 nested pairs around a number reach 200
      // and pass, 100 fail.
      if (++depth_ > kMaxDepth)
        fail ("Expression is nested too deeply");
    }
    ~DepthGuard () { --depth_; }
    int &depth_;
  };

  // A leading sign belongs to the whole first term: -2^2 is -(2^2).
  double additive ()
  {
    DepthGuard guard (depth_);
    double result;
    char c = peek ();
    if (c == '+' || c == '-') {
      ++pos_;
      double t = term ();
      result = c == '-' ? -t : t;
    } else {
      result = term ();
    }
    for (c = peek (); c == '+' || c == '-'; c = peek ()) {
      ++pos_;
      double t = term ();
      result = c == '+' ? result + t : result - t;
    }
    return result;
  }

  double term ()
  {
    // Operators of equal rank group to the left: 8/4/2 is (8/4)/2 = 1.
    double v = power ();
    for (char c = peek (); c == '*' || c == '/'; c = peek ()) {
      ++pos_;
      double p = power ();
      v = c == '*' ? v * p : v / p;
    }
    return v;
  }

  // A sign met here binds tighter than '^', and '^' groups to the right.
  double power ()
  {
    DepthGuard guard (depth_);
    char c = peek ();
    if (c == '!')
      fail ("Expected '+' or '-' for unary expression, got '!'");
    bool negate = false;
    // This sign is met after another operator, or after a sign that additive took: 3*-2^2 is
    // 3*((-2)^2) = 12, whereas a leading -2^2 is -4.
    if (c == '-') {
      negate = true;
      ++pos_;
    } else if (c == '+') {
      ++pos_;
    }
    double v = primary ();
    if (negate)
      v = -v;
    while (peek () == '^') {
      ++pos_;
      bool negate_exponent = false;
      if (peek () == '-') {
        negate_exponent = true;
        ++pos_;
      }
      // The recursive call consumes the rest of the chain, so 2^3^2 is 2^9 = 512. A minus before
      // the exponent applies to all of that rest: 2^-2^2 is 2^-4 = 0.0625.
      double e = power ();
      if (negate_exponent)
        e = -e;
      v = std::pow (v, e);
    }
    return v;
  }

  double primary ()
  {
    char c = peek ();
    if (c == '(') {
      ++pos_;
      // Parentheses restart at the loosest rule, which is the only way to reach the logical and
      // comparison operators.
      double v = logical_or ();
      if (peek () != ')')
        fail ("Expected ')'!");
      ++pos_;
      return v;
    }
    if (g_ascii_isalpha (c) || c == '_' || c == '$')
      return identifier ();
    return number ();
  }

  double logical_or ()
  {
    double v = logical_and ();
    while (peek () == '|') {
      ++pos_;
      if (peek () != '|')
        fail ("Expected '|' to follow '|' in logical or operation!");
      ++pos_;
      double r = logical_and (); // both sides are always evaluated
      v = (truthy (v) || truthy (r)) ? 1 : 0;
    }
    return v;
  }

  double logical_and ()
  {
    double v = equality ();
    while (peek () == '&') {
      ++pos_;
      if (peek () != '&')
        fail ("Expected '&' to follow '&' in logical and operation!");
      ++pos_;
      // The right side is read even when the left is false, because reading it is what moves the
      // position on; an unknown variable there still fails the whole expression.
      double r = equality ();
      v = (truthy (v) && truthy (r)) ? 1 : 0;
    }
    return v;
  }

  double equality ()
  {
    double v = relational ();
    char c = peek ();
    if (c == '=') {
      ++pos_;
      if (peek () != '=')
        fail ("Expected a '=' for boolean '==' operator!");
      ++pos_;
      double r = relational ();
      // Computed values rarely match to the last bit, so 0.1+0.2 equals 0.3 here. One comparison
      // is taken per level; a chain such as 1==1==1 needs inner parentheses.
      return std::fabs (v - r) < kEpsilon ? 1 : 0;
    }
    if (c == '!') {
      ++pos_;
      if (peek () != '=') {
        --pos_; // a lone '!' ends the equality; whoever reads next reports it
        return v;
      }
      ++pos_;
      double r = relational ();
      return std::fabs (v - r) > kEpsilon ? 1 : 0;
    }
    return v;
  }

  double relational ()
  {
    double v = additive ();
    char c = peek ();
    if (c != '<' && c != '>')
      return v;
    ++pos_;
    bool or_equal = false;
    if (peek () == '=') {
      or_equal = true;
      ++pos_;
    }
    // Ordering compares the exact values, without the tolerance that equality uses.
    double r = additive ();
    bool holds;
    if (c == '<')
      holds = or_equal ? v <= r : v < r;
    else
      holds = or_equal ? v >= r : v > r;
    return holds ? 1 : 0;
  }

  double identifier ()
  {
    std::string name;
    for (char c = peek (); g_ascii_isalnum (c) || c == '_' || c == '$'; c = peek ()) {
      if (name.size () == kMaxTokenLength)
        fail ("Identifier is longer than 255 characters");
      name.push_back (c);
      ++pos_;
    }
    // A name is a function only when a parenthesis follows; "min" alone is looked up as a
    // variable.
    if (peek () == '(') {
      ++pos_;
      bool is_min = name == "min";
      if (!is_min && name != "max")
        fail ("Tried to call unknown built-in function: " + name);
      // Arguments are additive expressions, so a comparison as an argument needs its own
      // parentheses.
      double a = additive ();
      if (peek () == ',')
        ++pos_;
      double b = additive ();
      if (peek () == ',')
        ++pos_;
      if (peek () != ')')
        fail ("Expected ')' in built-in call!");
      ++pos_;
      // Equal arguments yield the second one.
      if (is_min)
        return a < b ? a : b;
      return a > b ? a : b;
    }
    double value = 0;
    if (!func_ || !func_ (name.c_str (), &value, data_))
      fail ("Could not look up value for variable " + name + "!");
    return value;
  }

  double number ()
  {
    std::string digits;
    // Every character goes through this one length check.
    auto take = [&] {
      if (digits.size () == kMaxTokenLength)
        fail ("Number is longer than 255 characters");
      digits.push_back (next ());
    };
    auto take_digits = [&] {
      while (g_ascii_isdigit (peek ()))
        take ();
    };
    if (peek () == '+' || peek () == '-')
      take ();
    take_digits ();
    if (peek () == '.') {
      take ();
      take_digits ();
    }
    if (peek () == 'e' || peek () == 'E') {
      take ();
      if (peek () == '+' || peek () == '-')
        take ();
      take_digits ();
    }
    if (digits.empty ())
      fail ("Failed to read real number");
    char *end = nullptr;
    double v = g_ascii_strtod (digits.c_str (), &end);
    // The scan accepts shapes that are not numbers, such as "." or "1e"; the conversion must use
    // up all the text, which rejects them. g_ascii_strtod keeps '.' as the decimal point in any
    // locale.
    if (end == digits.c_str () || *end != '\0')
      fail ("Failed to read real number");
    return v;
  }

  std::string text_;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  int depth_ = 0;
  NmbValidateParseVariableFunc func_;
  gpointer data_;
};

} // namespace

// Returns -1 on failure, which is also a valid result (1-2), so callers need @error to tell the
// two apart. The message is newly allocated and is freed with g_free.
extern "C" gdouble nmb_validate_utils_parse_expression (const gchar *expr, NmbValidateParseVariableFunc variable_func,
                                                        gpointer user_data, gchar **error)
{
  if (error)
    *error = nullptr;
  if (!expr) {
    if (error)
      *error = g_strdup ("No expression given");
    return -1;
  }
  try {
    return Evaluator (expr, variable_func, user_data).evaluate ();
  } catch (const EvalError &e) {
    // The exception ends here, so that it does not cross into C callers.
    if (error)
      *error = g_strdup (e.message.c_str ());
    return -1;
  }
}
