#pragma once
// npm's semantic versions and ranges (the strict grammar of npm's `semver` package): versions
// "1.2.3", "1.2.3-beta.1+build" with an optional leading "v" or "="; ranges joined by "||" of
// comparator sets made of primitives (<, <=, >, >=, =), hyphen ranges, x-ranges ("1.x", "*"),
// tilde and caret ranges. A version with a prerelease tag satisfies a set only when one of its
// comparators carries a prerelease on the same major.minor.patch, as npm decides.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::process::npm_semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // identifiers; numeric ones without leading zeros
};

// The precedence order: negative, zero or positive.
int compare(const Version& a, const Version& b);

// A version; the Message "Invalid Version: {}" otherwise.
Result<Version> parse_version(std::string_view text);

struct Comparator {
  enum class Op { Any, Less, LessEqual, Greater, GreaterEqual, Equal };
  Op op = Op::Any;
  Version version;
};

struct Range {
  std::vector<std::vector<Comparator>> sets;  // any set whose comparators all hold
};

// A range; the Message "Invalid comparator: {}" for a primitive that is none of the forms.
Result<Range> parse_range(std::string_view text);

bool satisfies(const Version& version, const Range& range);

}  // namespace velmora::process::npm_semver
