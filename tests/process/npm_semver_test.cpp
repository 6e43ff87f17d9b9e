#include "process/npm_semver.hpp"

#include <gtest/gtest.h>

#include "support/outcome_text.hpp"

namespace velmora::process::npm_semver {
namespace {

using velmora::testing::outcome_text;

// Answers of npm's own semver (satisfies(version, range)) for the forms npm packages use.
TEST(NpmSemver, RangesMatchAsNpmMatchesThem) {
  struct Case {
    const char* version;
    const char* range;
    bool satisfied;
  };
  const Case cases[] = {
      {"18.17.1", "^14.17.0 || ^16.13.0 || >=18.0.0", true},
      {"16.0.0", "^14.17.0 || ^16.13.0 || >=18.0.0", false},
      {"16.13.0", "^14.17.0 || ^16.13.0 || >=18.0.0", true},
      {"14.16.9", "^14.17.0 || ^16.13.0 || >=18.0.0", false},
      {"1.2.3", "", true},
      {"1.2.3", "*", true},
      {"1.2.3", "1.x", true},
      {"2.0.0", "1.x", false},
      {"1.2.3", "~1.2", true},
      {"1.3.0", "~1.2", false},
      {"1.2.9", "~1.2.3", true},
      {"0.2.5", "^0.2.3", true},
      {"0.3.0", "^0.2.3", false},
      {"0.0.4", "^0.0.3", false},
      {"1.9.9", "^1.2", true},
      {"2.0.0-rc.1", "^1.2", false},
      {"1.2.4-beta.2", ">=1.2.4-beta.1 <2", true},
      {"1.2.5-beta.2", ">=1.2.4-beta.1 <2", false},
      {"2.3.4", "1.2.3 - 2.3.4", true},
      {"2.3.5", "1.2.3 - 2.3.4", false},
      {"2.3.9", "1.2 - 2.3", true},
      {"2.4.0", "1.2 - 2.3", false},
      {"1.2.0", ">1", false},
      {"2.0.0", ">1", true},
      {"1.9.0", "<=1.8", false},
      {"1.8.7", "<=1.8", true},
      {"1.0.0", "<1", false},
      {"1.0.0", ">= 1.0.0", true},
      {"3.0.0", "=3", true},
      {"3.0.0", "v3.0.0", true},
      {"1.0.0", "<*", false},
  };
  for (const auto& c : cases) {
    auto version = parse_version(c.version);
    auto range = parse_range(c.range);
    ASSERT_TRUE(version && range) << c.version << " " << c.range;
    EXPECT_EQ(satisfies(*version, *range), c.satisfied) << c.version << " in `" << c.range << "`";
  }
}

TEST(NpmSemver, MalformedVersionsAndRangesAreRefused) {
  for (const char* text : {"1.2", "01.2.3", "1.2.3-01", "1.2.3-", "a.b.c", "1.2.3.4", "=1.2.3"}) {
    EXPECT_EQ(outcome_text(parse_version(text)), std::string("Invalid Version: ") + text);
  }
  EXPECT_EQ(outcome_text(parse_version("v1.2.3-beta.1+build.5")), "ok");
  EXPECT_EQ(outcome_text(parse_range(">=abc")), "Invalid comparator: >=abc");
  EXPECT_EQ(outcome_text(parse_range("^1.2 || ~1.x")), "ok");
}

}  // namespace
}  // namespace velmora::process::npm_semver
