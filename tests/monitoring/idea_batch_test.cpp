/*
 * Tests the batch monitor's target parser, parent-process check and diagnostic shortener. Refusals
 * are compared by their exact text, so both the wording and the order of the checks are pinned.
 * The parser tests build directories and links in a temporary folder, because target roots are
 * resolved against the real file system.
 */
#include "monitoring/idea_batch/batch_monitor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace velmora::monitoring::idea_batch {
namespace {

namespace fs = std::filesystem;

// Returns the text after the fixed prefix. An accepted input yields "accepted", so a case that
// passes the parser shows as a plain mismatch and no absent error is read.
std::string reason_of(const Result<std::vector<Target>>& parsed) {
  if (parsed) return "accepted";
  const std::string prefix = "IDEA batch observation: ";
  const std::string text = parsed.error().text();
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  return text.substr(prefix.size());
}

TEST(IdeaBatchTargets, RefusedSelections) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "a");
  testing::write_file(root / "file", "");
  fs::create_directory_symlink(root / "a", root / "link");
  const std::string a = (root / "a").string();
  const auto one = [&](const std::string& fields) { return "[{" + fields + "}]"; };
  const std::string app = R"("application_name": "App")";
  const auto root_field = [](const std::string& path) { return R"("project_root": ")" + path + R"(")"; };

  // One entry more than the maximum of 32. All 33 name the same directory, so the expected reason
  // also shows that the count is checked before duplicates.
  std::string many = "[";
  for (int i = 0; i < 33; ++i) many += fmt::format(R"({}["{}", "App"])", i ? "," : "", a);
  many += "]";
  // The blanks alone exceed 65,536 bytes: the limit applies to the raw text, including whitespace
  // that JSON ignores.
  std::string too_long = one(root_field(a) + ", " + app) + std::string(65'537, ' ');

  struct Case {
    std::string json;
    std::string reason;
  };
  const Case cases[] = {
      {too_long, "targets JSON exceeds 64 KiB"},
      {"[", "invalid targets JSON or target fields"},
      {"{}", "invalid targets JSON or target fields"},
      {"[] x", "invalid targets JSON or target fields"},
      {one(root_field(a) + ", " + app + R"(, "extra": "x")"), "invalid targets JSON or target fields"},
      {one(root_field(a) + ", " + app + R"(, "project_name": null)"), "invalid targets JSON or target fields"},
      {one(root_field(a) + R"(, "application_name": 7)"), "invalid targets JSON or target fields"},
      {one(root_field(a) + ", " + app + ", " + app), "invalid targets JSON or target fields"},
      {one(root_field(a)), "invalid targets JSON or target fields"},
      {fmt::format(R"([["{}"]])", a), "invalid targets JSON or target fields"},
      {fmt::format(R"([["{}", "App", "Shop", "x"]])", a), "invalid targets JSON or target fields"},
      {"[]", "requires between 1 and 32 targets"},
      {many, "requires between 1 and 32 targets"},
      {one(root_field(a) + R"(, "application_name": "   ")"),
       "target selections must be nonempty and contain no control characters"},
      {one(root_field(a) + R"(, "application_name": "A\tB")"),
       "target selections must be nonempty and contain no control characters"},
      {one(root_field(a) + ", " + app + R"(, "project_name": "S\u0085")"),
       "target selections must be nonempty and contain no control characters"},
      {one(root_field((root / "file").string()) + ", " + app), "target root must be an existing directory"},
      {one(root_field((root / "missing").string()) + ", " + app), "target root must be an existing directory"},
      {fmt::format(R"([["{}", "App"], ["{}", "Other"]])", a, (root / "link").string()),
       "duplicate canonical project root"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reason_of(parse_targets(c.json)), c.reason) << c.json.substr(0, 200);
  }
}

TEST(IdeaBatchTargets, ObjectsAndArraysInOrderWithCanonicalRoots) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  fs::create_directory_symlink(root / "b", root / "link");
  const std::string json = fmt::format(
      R"( [{{"application_name": " App ", "project_root": "{}/a/../a", "project_name": "Shop"}}, ["{}", "Other"]] )",
      root.string(), (root / "link").string());
  // Exactly 64 KiB is still accepted.
  const std::string padded = json + std::string(kTargetsJsonLimit - json.size(), '\n');
  const auto parsed = parse_targets(padded);
  ASSERT_TRUE(parsed) << parsed.error().text();
  // Names are kept as given: " App " keeps its blanks, although a name of blanks alone is refused.
  // Roots lose the ".." step and the link, and an array of two entries leaves the project name
  // unset.
  EXPECT_EQ(*parsed, (std::vector<Target>{{root / "a", " App ", "Shop"}, {root / "b", "Other", std::nullopt}}));
}

TEST(IdeaBatchParent, OnlyTheRealDirectParentPasses) {
  const auto parent = static_cast<std::int32_t>(::getppid());
  const auto guard = validate_parent(parent, parent);
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->expected_parent_pid, parent);
  // Equal values are not enough, as 0 and 0 show: the PID must also be positive. An unknown actual
  // parent is refused even when the given PID is right.
  for (const auto& [given, actual] : std::vector<std::pair<std::int32_t, std::optional<std::int32_t>>>{
           {0, 0}, {0, std::nullopt}, {parent + 1, parent}, {parent, std::nullopt}}) {
    const auto refused = validate_parent(given, actual);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "IDEA batch observation: positive parent PID must match the actual Unix direct parent");
  }
}

TEST(IdeaBatchDiagnostic, OneLineOfAtMost512Bytes) {
  // Each line has 18 bytes, so the loop stops after 112 lines, at 2,016 bytes.
  std::string long_text;
  while (long_text.size() < 2000) long_text += "line of a failure\n";
  const std::string diagnostic = diagnostic_text(long_text);
  EXPECT_EQ(diagnostic.size(), 512u);
  EXPECT_EQ(diagnostic.find('\n'), std::string::npos);
  EXPECT_EQ(diagnostic.substr(0, 18), "line of a failure ");

  // A character that would cross the bound is dropped whole; C1 controls become spaces.
  std::string accented(511, 'x');
  accented += "\xC3\xA9";
  EXPECT_EQ(diagnostic_text(accented), std::string(511, 'x'));
  // The literal is split because a hex escape takes in all hex digits that follow, and b and c are
  // such digits. The two-byte control becomes a single space.
  EXPECT_EQ(diagnostic_text("a\xC2\x85"
                            "b\x7F"
                            "c\td"),
            "a b c d");
}

}  // namespace
}  // namespace velmora::monitoring::idea_batch
