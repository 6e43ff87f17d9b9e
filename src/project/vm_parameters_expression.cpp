// The integer expressions of port templates: sums and differences of numbers and names.

#include "project/vm_parameters.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::project {

std::string_view strip_outer_parentheses(std::string_view text) {
  while (true) {
    text = velmora::text::trim(text);
    if (text.empty() || text.front() != '(' || text.back() != ')') return text;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '(') {
        ++depth;
      } else if (text[i] == ')') {
        // A `)` at depth 1 closes the first `(`. In `(1)+(2)` that happens at index 2 of 7
        // characters, so the outer characters are not a pair and the text stays.
        if (depth > 1) {
          --depth;
        } else if (i + 1 != text.size()) {
          return text;  // the first `(` closes before the end
        }
      }
    }
    // Each round takes two characters off, so the loop ends; the new ends are trimmed and tested
    // again.
    text = text.substr(1, text.size() - 2);
  }
}

namespace {

// Deeper nesting than any port template needs; keeps hostile text from exhausting the stack.
constexpr int kMaxDepth = 200;

// A leaf is either a decimal literal or a name that must be in the map; `port as Integer` is
// looked up as `port`.
std::optional<std::int64_t> atom(std::string_view e,
                                 const std::map<std::string, std::int64_t, std::less<>>& variables) {
  std::string_view a = strip_outer_parentheses(e);
  // A signed literal is a number (or nothing when it overflows), never a variable's name.
  const std::string_view digits = a.starts_with('-') || a.starts_with('+') ? a.substr(1) : a;
  if (text::is_ascii_digits(digits)) return text::parse_decimal<std::int64_t>(a, text::PlusSign::accepted);
  constexpr std::string_view kCast = " as Integer";
  if (a.size() > 10 && a.ends_with(kCast)) a = a.substr(0, a.size() - kCast.size());
  const auto found = variables.find(text::trim(a));
  if (found == variables.end()) return std::nullopt;
  return found->second;
}

// Splitting at the last operator outside parentheses makes the evaluation run left to right:
// `10-3-2` splits into `10-3` and `2`, giving 7 and then 5. A split at the first operator would
// give 9.
std::optional<std::int64_t> evaluate(std::string_view x,
                                     const std::map<std::string, std::int64_t, std::less<>>& variables, int depth) {
  // Each operator in a flat chain adds a level on its left side, so the limit covers long sums
  // too: 201 additions in a row give none.
  if (depth > kMaxDepth) return std::nullopt;
  const std::string_view e = strip_outer_parentheses(x);
  if (e.empty()) return std::nullopt;
  std::size_t nesting = 0;
  std::size_t op = std::string_view::npos;
  for (std::size_t i = 0; i < e.size(); ++i) {
    const char c = e[i];
    if (c == '(') {
      ++nesting;
    } else if (c == ')') {
      // The test keeps the unsigned counter from wrapping on a stray `)`.
      if (nesting > 0) --nesting;
    } else if ((c == '+' || c == '-') && nesting == 0 && i > 0) {
      op = i;
    }
  }
  if (op != std::string_view::npos) {
    const std::string_view left = text::trim(e.substr(0, op));
    const std::string_view right = text::trim(e.substr(op + 1));
    // With an empty side, as in `5+`, the whole text falls through to `atom` and is tried as a
    // name.
    if (!left.empty() && !right.empty()) {
      const auto l = evaluate(left, variables, depth + 1);
      if (!l) return std::nullopt;
      const auto r = evaluate(right, variables, depth + 1);
      if (!r) return std::nullopt;
      std::int64_t result = 0;
      const bool overflow =
          e[op] == '+' ? __builtin_add_overflow(*l, *r, &result) : __builtin_sub_overflow(*l, *r, &result);
      if (overflow) return std::nullopt;
      return result;
    }
  }
  return atom(e, variables);
}

}  // namespace

std::optional<std::int64_t> eval_integer_expression(std::string_view expression,
                                                    const std::map<std::string, std::int64_t, std::less<>>& variables) {
  return evaluate(text::trim(expression), variables, 0);
}

}  // namespace velmora::project
