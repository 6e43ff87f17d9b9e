/*
 * Checks the defaults of a log tail request and how its patterns compile and match. Most tests go
 * through one helper that compiles a single pattern and searches one line, so they cover
 * translation and matching together. The rest pin the all-or-nothing compilation of a list and the
 * flag shared by copies of a stop signal.
 */
#include "logs/log_tail_request.hpp"

#include <gtest/gtest.h>

namespace velmora::logs {
namespace {

bool matches(std::string_view pattern, std::string_view line) {
  // A pattern that fails to compile is recorded as a failure and then gives false, so the missing
  // result is never used.
  auto compiled = compile_patterns({std::string(pattern)});
  EXPECT_TRUE(compiled) << compiled.error().text();
  return compiled && compiled->front().search(line);
}

TEST(LogTailRequest, DefaultsAndOverrides) {
  auto request = LogTailRequest::create("/p", "Server");
  EXPECT_EQ(request.ready_patterns, std::vector<std::string>{std::string(kDefaultReadyPattern)});
  // Fatal, because the indexed checks below would read past the end of a shorter list.
  ASSERT_EQ(request.error_patterns.size(), 5u);
  EXPECT_EQ(request.error_patterns[0], R"(\bERROR\b)");
  EXPECT_EQ(request.error_patterns[2], "Address already in use");
  EXPECT_TRUE(request.log_paths.empty() && request.log_globs.empty());
  EXPECT_EQ(request.poll_interval, std::chrono::milliseconds(500));
  EXPECT_EQ(request.timeout, std::nullopt);
  EXPECT_EQ(request.recent_line_limit, 20u);
  EXPECT_TRUE(request.follow && request.include_ide_logs);
  EXPECT_FALSE(request.wait_for_log || request.read_from_start || request.expected_log_identity);

  request.with_log_overrides({"a.log", "b.log"}, {"*.log"});
  // Each call replaces both lists. The empty second argument therefore clears the earlier glob
  // instead of leaving it.
  request.with_log_overrides({"c.log"}, {});
  EXPECT_EQ(request.log_paths, std::vector<std::filesystem::path>{"c.log"});
  EXPECT_TRUE(request.log_globs.empty());
}

TEST(LogTailRequest, BuiltInPatterns) {
  const std::string ready(kDefaultReadyPattern);
  struct Case {
    std::string_view line;
    bool ready;
  };
  // Exactly five stars must come before the name, so four and six both fail, while five or more
  // may follow it. One braced group is allowed after the run level, but not a nested one.
  const Case ready_cases[] = {
      {"2024 INFO Server.RunLevel ***** PolicyCenter ready *****", true},
      {"INFO Server.RunLevel {tenant=x} ***** PolicyCenter ready *******", true},
      {"info server.runlevel ***** policycenter READY *****", true},
      {"INFO Server.RunLevel {a{b}} ***** PolicyCenter ready *****", false},
      {"INFO Server.RunLevel **** PolicyCenter ready *****", false},
      {"INFO Server.RunLevel ***** PolicyCenter ready ****", false},
      {"INFO Server.RunLevel ****** PolicyCenter ready *****", false},
  };
  for (const auto& c : ready_cases) EXPECT_EQ(matches(ready, c.line), c.ready) << c.line;

  const std::string error(kDefaultErrorPatterns[0]);
  // The S continues the word, so there is no boundary after ERROR.
  EXPECT_FALSE(matches(error, "3 ERRORS found"));
  EXPECT_TRUE(matches(error, "error: disk full"));
  EXPECT_TRUE(matches(error, "[Error] x"));
  EXPECT_TRUE(matches(kDefaultErrorPatterns[1], "java.lang.NullPointerException"));
  EXPECT_TRUE(matches(kDefaultErrorPatterns[4],
                      "WARN Server.RunLevel boom An exception was thrown while starting a component. Setting runlevel "
                      "to shutdown"));
}

TEST(LogTailRequest, WordBoundariesAndClassesFollowUnicode) {
  const std::string error(kDefaultErrorPatterns[0]);
  // With ASCII-only rules É would not be a word character, and the boundary before ERROR would
  // match by mistake.
  EXPECT_FALSE(matches(error, "ÉERROR"));  // a letter before it: no boundary
  EXPECT_FALSE(matches(error, "ERRORé"));
  EXPECT_TRUE(matches(error, "« ERROR »"));
  EXPECT_TRUE(matches(error, "ERROR"));
  EXPECT_TRUE(matches(R"(a\sb)", "a\u00A0b"));  // no-break space is white space
  EXPECT_TRUE(matches(R"(^\w+$)", "Ünïcode"));
  EXPECT_TRUE(matches(R"(x[\d]y)", "x\u0663y"));  // Arabic-Indic digit three
  EXPECT_TRUE(matches(R"((?i)\bfoo\b)", "FOO bar"));
  // Neither text contains an a, so the second branch alone decides. This shows that the boundaries
  // also work inside an alternation.
  EXPECT_TRUE(matches(R"(a|\bend\b)", "the end"));
  EXPECT_FALSE(matches(R"(a|\bend\b)", "the endé"));
}

TEST(LogTailRequest, CompilationFailsOnTheFirstBadPattern) {
  // The third pattern is broken as well, but the error has to name the second, the first one that
  // fails.
  auto bad = compile_patterns({"ok", "(unbalanced", "[also bad"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<VelmoraError::Regex>());
  EXPECT_NE(bad.error().text().find("(unbalanced"), std::string::npos) << bad.error().text();
  auto empty = compile_patterns({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(StartupLogStopSignal, ClonesShareOneFlag) {
  StartupLogStopSignal signal;
  // Copied before the stop, so it can see the change only through shared state.
  const StartupLogStopSignal clone = signal;
  EXPECT_FALSE(clone.is_stopped());
  signal.stop();
  EXPECT_TRUE(clone.is_stopped());
  EXPECT_TRUE(signal.is_stopped());
}

}  // namespace
}  // namespace velmora::logs
