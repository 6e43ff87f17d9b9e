/*
 * Parses npm version and range text and tests versions against ranges. parse_range splits on "||";
 * parse_set turns each alternative into a list of comparators that must all hold, with desugar
 * rewriting tilde, caret and partial forms as plain lower and upper bounds. Versions and range
 * ends share parse_partial, which allows missing or x parts only for ranges. satisfies then needs
 * one alternative whose comparators all hold through compare, plus an extra rule for prerelease
 * versions. Build text is checked and dropped, so it plays no part in ordering.
 */
#include "process/npm_semver.hpp"

#include <fmt/format.h>
#include <optional>

namespace velmora::process::npm_semver {
namespace {

constexpr std::size_t kSemverMaxLength = 256;
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

bool semver_is_digit(char c) { return c >= '0' && c <= '9'; }
bool semver_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_ident_char(char c) {
  return semver_is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::string_view semver_trim(std::string_view text) {
  while (!text.empty() && semver_is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && semver_is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool semver_all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!semver_is_digit(c)) return false;
  }
  return true;
}

// "0" or digits without a leading zero, at most 2^53 - 1.
std::optional<std::uint64_t> numeric_identifier(std::string_view text) {
  // The length test comes before the arithmetic: 2^53 - 1 is 9007199254740991, 16 digits, so
  // longer text is too large anyway and the sum below can't overflow 64 bits.
  if (!semver_all_digits(text) || (text.size() > 1 && text.front() == '0') || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  if (value > kMaxSafeInteger) return std::nullopt;
  return value;
}

// Dot-separated prerelease identifiers: numeric ones without leading zeros, or alphanumerics.
std::optional<std::vector<std::string>> prerelease_identifiers(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = text.find('.');
    const auto id = text.substr(0, dot);
    // Refuses empty text, "a..b" and a trailing dot as in "a.".
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      if (!is_ident_char(c)) return std::nullopt;
    }
    // "01" is refused, while "0" and "0a" pass; compare_identifiers relies on this.
    if (semver_all_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// Same shape as prerelease identifiers, but leading zeros may stand: "001" passes here.
bool valid_build(std::string_view text) {
  while (true) {
    const auto dot = text.find('.');
    const auto id = text.substr(0, dot);
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

// A version or partial version: up to three parts (each a number or an x), then an optional
// prerelease and build after the third.
struct Partial {
  std::optional<std::uint64_t> part[3];  // nothing: x, *, or absent
  std::vector<std::string> prerelease;
};

bool is_x(std::string_view id) { return id == "x" || id == "X" || id == "*"; }

// Cuts the text from the right: the build goes first because it may hold dashes, then the
// prerelease because it may hold dots, then the dotted parts. "1.2.3-beta.1+b-7" gives build
// "b-7", prerelease "beta.1" and parts 1, 2, 3.
std::optional<Partial> parse_partial(std::string_view text, bool allow_x) {
  Partial partial;
  std::string_view rest = text;
  // The prerelease and build can only follow the third part.
  std::string_view prerelease;
  std::string_view build;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (!valid_build(build)) return std::nullopt;
  }
  bool has_prerelease = false;
  {
    // The first '-' after the second dot starts the prerelease.
    const auto first_dot = rest.find('.');
    const auto second_dot = first_dot == std::string_view::npos ? first_dot : rest.find('.', first_dot + 1);
    // With fewer than two dots no dash is cut off, so in "1.2-beta" the part "2-beta" fails as a
    // number.
    if (second_dot != std::string_view::npos) {
      if (const auto dash = rest.find('-', second_dot); dash != std::string_view::npos) {
        prerelease = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        has_prerelease = true;
      }
    }
  }
  int count = 0;
  bool seen_x = false;
  while (true) {
    if (count == 3) return std::nullopt;
    const auto dot = rest.find('.');
    const auto id = rest.substr(0, dot);
    if (allow_x && is_x(id)) {
      // Later parts must still parse but are not stored: "1.x.3" comes out as 1 with no minor or
      // patch.
      seen_x = true;
    } else {
      auto value = numeric_identifier(id);
      if (!value) return std::nullopt;
      if (!seen_x) partial.part[count] = *value;
    }
    ++count;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if ((has_prerelease || !build.empty()) && count != 3) return std::nullopt;
  if (!allow_x && count != 3) return std::nullopt;
  if (has_prerelease) {
    auto ids = prerelease_identifiers(prerelease);
    if (!ids) return std::nullopt;
    partial.prerelease = std::move(*ids);
  }
  return partial;
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_num = semver_all_digits(a);
  const bool b_num = semver_all_digits(b);
  if (a_num && b_num) {
    // Without leading zeros the longer digit string is the larger number, so "9" sorts below "10",
    // and no conversion can overflow on long identifiers.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  // Numeric identifiers rank below alphanumeric ones: "99" comes before "alpha".
  if (a_num != b_num) return a_num ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

Version version_of(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
                   std::vector<std::string> prerelease = {}) {
  return Version{major, minor, patch, std::move(prerelease)};
}

// The lowest possible prerelease. An upper bound such as <2.0.0-0 thus shuts out 2.0.0-alpha as
// well as 2.0.0.
const std::vector<std::string> kZero{"0"};

using Op = Comparator::Op;
using Set = std::vector<Comparator>;

void both(Set& out, Version low, Version high) {
  out.push_back({Op::GreaterEqual, std::move(low)});
  out.push_back({Op::Less, std::move(high)});
}

// One primitive, tilde, caret or x-range into comparators; false when it is none of them.
bool desugar(std::string_view token, Set& out) {
  enum class Kind { Plain, Tilde, Caret } kind = Kind::Plain;
  std::string_view op;
  // Tested before "~", or the ">" would stay in the token and fail to parse.
  if (token.starts_with("~>")) {
    kind = Kind::Tilde;
    token.remove_prefix(2);
  } else if (token.starts_with("~")) {
    kind = Kind::Tilde;
    token.remove_prefix(1);
  } else if (token.starts_with("^")) {
    kind = Kind::Caret;
    token.remove_prefix(1);
  } else {
    // Longer operators come first: taking "<" from "<=1.2.3" would leave "=1.2.3", whose "=" is
    // skipped below, and the bound would become exclusive.
    for (std::string_view candidate : {"<=", ">=", "<", ">", "="}) {
      if (token.starts_with(candidate)) {
        op = candidate;
        token.remove_prefix(candidate.size());
        break;
      }
    }
  }
  while (!token.empty() && (token.front() == 'v' || token.front() == '=' || semver_is_space(token.front()))) {
    token.remove_prefix(1);
  }
  auto partial = parse_partial(token, true);
  if (!partial) return false;
  const auto& p = partial->part;
  // A missing part makes all parts after it missing, so the branches below can test from major to
  // patch.
  const bool x_major = !p[0];
  const bool x_minor = x_major || !p[1];
  const bool x_patch = x_minor || !p[2];
  const std::uint64_t M = p[0].value_or(0);
  const std::uint64_t m = p[1].value_or(0);
  const std::uint64_t pa = p[2].value_or(0);
  auto& pr = partial->prerelease;

  // Tilde lets the patch vary, or the minor when only a major is given: ~1.2.3 becomes >=1.2.3
  // <1.3.0-0, ~1.2 becomes >=1.2.0 <1.3.0-0 and ~1 becomes >=1.0.0 <2.0.0-0.
  if (kind == Kind::Tilde) {
    if (x_major) {
      out.push_back({Op::Any, {}});
    } else if (x_minor) {
      both(out, version_of(M, 0, 0), version_of(M + 1, 0, 0, kZero));
    } else if (x_patch) {
      both(out, version_of(M, m, 0), version_of(M, m + 1, 0, kZero));
    } else {
      both(out, version_of(M, m, pa, pr), version_of(M, m + 1, 0, kZero));
    }
    return true;
  }
  // Caret keeps the leftmost non-zero part fixed: ^1.2.3 stops below 2.0.0-0, ^0.2.3 below 0.3.0-0
  // and ^0.0.3 below 0.0.4-0. With only zeros given and a part missing, the last given part is
  // held: ^0.0 stops below 0.1.0-0.
  if (kind == Kind::Caret) {
    if (x_major) {
      out.push_back({Op::Any, {}});
    } else if (x_minor) {
      both(out, version_of(M, 0, 0), version_of(M + 1, 0, 0, kZero));
    } else if (x_patch) {
      both(out, version_of(M, m, 0), M == 0 ? version_of(M, m + 1, 0, kZero) : version_of(M + 1, 0, 0, kZero));
    } else if (M == 0 && m == 0) {
      both(out, version_of(M, m, pa, pr), version_of(M, m, pa + 1, kZero));
    } else if (M == 0) {
      both(out, version_of(M, m, pa, pr), version_of(M, m + 1, 0, kZero));
    } else {
      both(out, version_of(M, m, pa, pr), version_of(M + 1, 0, 0, kZero));
    }
    return true;
  }
  // "=1.2" means the same as the bare "1.2", a range over its patches.
  if (op == "=" && x_patch) op = "";
  if (x_major) {
    // "<*" and ">*" admit nothing; every other star admits everything.
    if (op == "<" || op == ">") {
      // No version sorts below 0.0.0-0, so this comparator never holds.
      out.push_back({Op::Less, version_of(0, 0, 0, kZero)});
    } else {
      out.push_back({Op::Any, {}});
    }
    return true;
  }
  // An operator on a partial version works on the whole span it names: >1.2 becomes >=1.3.0, <=1.2
  // becomes <1.3.0-0, <1.2 becomes <1.2.0-0 and >=1.2 becomes >=1.2.0. With only a major, the
  // major moves instead: >1 becomes >=2.0.0.
  if (!op.empty() && x_patch) {
    std::uint64_t major = M;
    std::uint64_t minor = x_minor ? 0 : m;
    if (op == ">") {
      if (x_minor) {
        ++major;
      } else {
        ++minor;
      }
      out.push_back({Op::GreaterEqual, version_of(major, minor, 0)});
    } else if (op == "<=") {
      if (x_minor) {
        ++major;
      } else {
        ++minor;
      }
      out.push_back({Op::Less, version_of(major, minor, 0, kZero)});
    } else if (op == "<") {
      out.push_back({Op::Less, version_of(major, minor, 0, kZero)});
    } else {
      out.push_back({Op::GreaterEqual, version_of(major, minor, 0)});
    }
    return true;
  }
  // Bare partial forms span what they leave open: 1 or 1.x is >=1.0.0 <2.0.0-0.
  if (x_minor) {
    both(out, version_of(M, 0, 0), version_of(M + 1, 0, 0, kZero));
    return true;
  }
  if (x_patch) {
    both(out, version_of(M, m, 0), version_of(M, m + 1, 0, kZero));
    return true;
  }
  const Op full = op == "<"    ? Op::Less
                  : op == "<=" ? Op::LessEqual
                  : op == ">"  ? Op::Greater
                  : op == ">=" ? Op::GreaterEqual
                               : Op::Equal;
  out.push_back({full, version_of(M, m, pa, std::move(pr))});
  return true;
}

std::vector<std::string_view> semver_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && semver_is_space(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !semver_is_space(text[at])) ++at;
    if (at > start) out.push_back(text.substr(start, at - start));
  }
  return out;
}

bool semver_is_operator(std::string_view word) {
  for (std::string_view op : {"<", "<=", ">", ">=", "=", "~", "~>", "^"}) {
    if (word == op) return true;
  }
  return false;
}

// Comparators of one set are joined by "and". The words come from splitting on whitespace, so a
// hyphen range needs spaces around its dash.
Result<Set> parse_set(std::string_view text) {
  Set set;
  auto tokens = semver_words(text);
  const auto invalid = [](std::string_view token) {
    return std::unexpected(VelmoraError::message(fmt::format("Invalid comparator: {}", token)));
  };
  // A hyphen range "A - B" is the whole set.
  if (tokens.size() == 3 && tokens[1] == "-") {
    // The ends take a leading "v" but no operator: ">=1 - 2" fails on its first word.
    auto from = parse_partial(tokens[0].starts_with('v') ? tokens[0].substr(1) : tokens[0], true);
    auto to = parse_partial(tokens[2].starts_with('v') ? tokens[2].substr(1) : tokens[2], true);
    if (!from) return invalid(tokens[0]);
    if (!to) return invalid(tokens[2]);
    if (!from->part[0]) {
      // no lower bound
    } else if (!from->part[1]) {
      set.push_back({Op::GreaterEqual, version_of(*from->part[0], 0, 0)});
    } else if (!from->part[2]) {
      set.push_back({Op::GreaterEqual, version_of(*from->part[0], *from->part[1], 0)});
    } else {
      set.push_back(
          {Op::GreaterEqual, version_of(*from->part[0], *from->part[1], *from->part[2], from->prerelease)});
    }
    if (!to->part[0]) {
      // no upper bound
    } else if (!to->part[1]) {
      // A partial upper end includes everything under it: "1.2.3 - 2" ends below 3.0.0-0 and
      // "1.2.3 - 2.3" below 2.4.0-0, while a full one is itself included.
      set.push_back({Op::Less, version_of(*to->part[0] + 1, 0, 0, kZero)});
    } else if (!to->part[2]) {
      set.push_back({Op::Less, version_of(*to->part[0], *to->part[1] + 1, 0, kZero)});
    } else {
      set.push_back({Op::LessEqual, version_of(*to->part[0], *to->part[1], *to->part[2], to->prerelease)});
    }
    if (set.empty()) set.push_back({Op::Any, {}});
    return set;
  }
  // An operator standing alone belongs to the next word ("> 1.2", "~ 1", "^ 2").
  std::vector<std::string> merged;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // An operator that is the last word stays alone and then fails in desugar, having no version
    // after it.
    if (semver_is_operator(tokens[i]) && i + 1 < tokens.size()) {
      merged.push_back(fmt::format("{}{}", tokens[i], tokens[i + 1]));
      ++i;
    } else {
      merged.emplace_back(tokens[i]);
    }
  }
  for (const auto& token : merged) {
    if (!desugar(token, set)) return invalid(token);
  }
  // Empty text, including an empty side of "||", matches like a star.
  if (set.empty()) set.push_back({Op::Any, {}});
  return set;
}

bool semver_holds(const Comparator& c, const Version& v) {
  if (c.op == Op::Any) return true;
  const int order = compare(v, c.version);
  switch (c.op) {
    case Op::Less:
      return order < 0;
    case Op::LessEqual:
      return order <= 0;
    case Op::Greater:
      return order > 0;
    case Op::GreaterEqual:
      return order >= 0;
    case Op::Equal:
      return order == 0;
    case Op::Any:
      break;
  }
  return true;
}

}  // namespace

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its own prereleases: 1.0.0-beta < 1.0.0.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    if (int c = compare_identifiers(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  // When all shared identifiers are equal the shorter list is lower: 1.0.0-alpha < 1.0.0-alpha.1.
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

Result<Version> parse_version(std::string_view text) {
  const auto invalid = [&] { return std::unexpected(VelmoraError::message(fmt::format("Invalid Version: {}", text))); };
  if (text.size() > kSemverMaxLength) return invalid();
  auto body = semver_trim(text);
  if (body.starts_with('v')) body.remove_prefix(1);
  auto partial = parse_partial(body, false);
  if (!partial) return invalid();
  // Without x parts parse_partial succeeds only when all three are set, so these dereferences
  // hold.
  return version_of(*partial->part[0], *partial->part[1], *partial->part[2], std::move(partial->prerelease));
}

Result<Range> parse_range(std::string_view text) {
  Range range;
  std::string_view rest = semver_trim(text);
  while (true) {
    const auto bar = rest.find("||");
    range.sets.push_back(TRY(parse_set(semver_trim(rest.substr(0, bar)))));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 2);
  }
  return range;
}

bool satisfies(const Version& version, const Range& range) {
  for (const auto& set : range.sets) {
    bool all = true;
    for (const auto& c : set) all = all && semver_holds(c, version);
    if (!all) continue;
    if (version.prerelease.empty()) return true;
    // A prerelease only matches a comparator that names a prerelease of the same release.
    for (const auto& c : set) {
      // With >=1.2.3-beta.1, version 1.2.3-beta.4 matches but 1.3.0-beta.1 does not, although it
      // sorts higher. The added -0 upper bounds admit nothing here, since each prerelease of their
      // release already fails the bound. Any never counts, so * leaves prereleases out.
      if (c.op == Op::Any || c.version.prerelease.empty()) continue;
      if (c.version.major == version.major && c.version.minor == version.minor && c.version.patch == version.patch) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace velmora::process::npm_semver
