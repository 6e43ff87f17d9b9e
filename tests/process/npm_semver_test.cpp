/*
 * Checks version parsing, range parsing and range matching against npm's rules in two ways. A
 * fixed table holds known answers and runs on hosts without Node, while the last test sends a
 * larger grid to npm's semver module and compares the replies. Text goes through parse_version or
 * parse_range first, and satisfies then takes the two parsed values, so a refused text never
 * reaches the matching step. Refusals are checked by their exact message.
 */
#include "process/npm_semver.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "support/outcome_text.hpp"
#include "support/temp_dir.hpp"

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
  // A missing part widens a range: `~1.2` covers 1.2.0 up to but not including 1.3.0, and `1.2 -
  // 2.3` takes in 2.3.9 but not 2.4.0. A prerelease matches when a comparator with the same three
  // numbers also carries a prerelease, so `>=1.2.4-beta.1 <2` accepts 1.2.4-beta.2 and rejects
  // 1.2.5-beta.2.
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
    // Both results are dereferenced below, so a failed parse has to end the test here.
    ASSERT_TRUE(version && range) << c.version << " " << c.range;
    EXPECT_EQ(satisfies(*version, *range), c.satisfied) << c.version << " in `" << c.range << "`";
  }
}

TEST(NpmSemver, MalformedVersionsAndRangesAreRefused) {
  // Leading zeros are refused in the main numbers and in numeric prerelease parts alike, and `=`
  // belongs to ranges, not to versions.
  for (const char* text : {"1.2", "01.2.3", "1.2.3-01", "1.2.3-", "a.b.c", "1.2.3.4", "=1.2.3"}) {
    EXPECT_EQ(outcome_text(parse_version(text)), std::string("Invalid Version: ") + text);
  }
  EXPECT_EQ(outcome_text(parse_version("v1.2.3-beta.1+build.5")), "ok");
  EXPECT_EQ(outcome_text(parse_range(">=abc")), "Invalid comparator: >=abc");
  EXPECT_EQ(outcome_text(parse_range("^1.2 || ~1.x")), "ok");
}

// The same answers as npm's own semver module, where the host has Node with npm (a peer of the
// test, never of the engine): every version against every range of a small grammar's products.
TEST(NpmSemver, AgreesWithNpmsOwnModule) {
  const std::filesystem::path module = "/usr/lib/node_modules/npm/node_modules/semver";
  if (!std::filesystem::exists("/usr/bin/node") || !std::filesystem::exists(module)) {
    GTEST_SKIP() << "no Node with npm's semver on this host";
  }
  const std::vector<std::string> versions = {"0.0.0", "0.0.3", "0.0.4", "0.2.3", "0.2.9", "0.3.0", "1.0.0",
                                             "1.2.3", "1.2.4-beta.1", "1.2.4-beta.2", "1.2.4", "1.3.0",
                                             "1.9.9", "2.0.0-0", "2.0.0-rc.1", "2.0.0", "14.17.0", "16.0.0",
                                             "16.13.0", "18.17.1", "20.1.0"};
  std::vector<std::string> ranges = {"", "*", "x", "1.x", "1.2.x", "1", "1.2", "=1.2.3", "v1.2.3", "^0", "^0.0",
                                     "^0.0.3", "^0.2", "^0.2.3", "^1", "^1.2", "^1.2.3", "^1.2.4-beta.1", "~0",
                                     "~1", "~1.2", "~1.2.3", "~>1.2", "~1.2.4-beta.1", "1 - 2", "1.2 - 2.3",
                                     "1.2.3 - 2.0.0", "1.2.4-beta.1 - 1.2.4", ">1", ">1.2", ">1.2.3", ">=1",
                                     ">=1.2.4-beta.1", "<2", "<1.2", "<=1", "<=1.2", "<=1.2.3", "> 1.2",
                                     ">= 1.2.3 < 2", "<*", ">*", ">=*", "1.2.3 || 2.x", "^14.17.0 || ^16.13.0 || >=18.0.0",
                                     ">=1.2.4-beta.1 <2", "1.x || >=2.5.0 || 5.0.0 - 7.2.3", "abc", ">=x.y", "1.2.3.4"};
  // The grid travels in a file, which spares the command line from quoting ranges that contain
  // spaces, `|` and `>`.
  nlohmann::json request = {{"versions", versions}, {"ranges", ranges}};
  velmora::testing::TempDir tmp;
  velmora::testing::write_file(tmp / "request.json", request.dump());
  // With `-e`, the first extra argument is process.argv[1], here the request path. The reply has
  // one entry per range, in request order: null when npm refuses the range, otherwise one boolean
  // per version.
  const std::string script = "const s=require('" + module.string() +
                             "');const r=JSON.parse(require('fs').readFileSync(process.argv[1]));"
                             "console.log(JSON.stringify(r.ranges.map(g=>s.validRange(g)===null?null:"
                             "r.versions.map(v=>s.satisfies(v,g)))));";
  auto command = process::credential_free_std_command("/usr/bin/node");
  command.argv.insert(command.argv.end(), {"-e", script, (tmp / "request.json").string()});
  auto output = process::run_std_command_bounded(std::move(command), "node", 1 << 20);
  ASSERT_TRUE(output) << output.error().text();
  const auto answers = nlohmann::json::parse(output->stdout_text);
  ASSERT_EQ(answers.size(), ranges.size());
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    auto range = parse_range(ranges[r]);
    // Both sides must agree on whether the range is valid before single answers can be compared,
    // because a null entry has no booleans to index.
    ASSERT_EQ(range.has_value(), !answers[r].is_null()) << "`" << ranges[r] << "`";
    if (!range) continue;
    for (std::size_t v = 0; v < versions.size(); ++v) {
      EXPECT_EQ(satisfies(*parse_version(versions[v]), *range), answers[r][v].get<bool>())
          << versions[v] << " in `" << ranges[r] << "`";
    }
  }
}

}  // namespace
}  // namespace velmora::process::npm_semver
