/*
 * Checks how project reports are put together, written as JSON and read back, without touching a
 * project on disk. The first test covers the report as a whole, the second the rules for single
 * component rows, from warnings and text limits to both accepted JSON forms.
 */
#include "fast_server_mode_project/report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/parse.hpp"

namespace velmora::fast_server_mode_project {
namespace report_test {

// Fills the text fields with fixed values, leaving status, active flag and warning as the parts a
// test varies.
FastServerModeProjectComponentReport row(std::string status, bool active, std::optional<std::string> warning = {}) {
  FastServerModeProjectComponentReport r;
  r.id = "config_common";
  r.title = "Config";
  r.effect = "Sets values";
  r.scope = "project";
  r.status = std::move(status);
  r.active = active;
  r.warning = std::move(warning);
  return r;
}

TEST(FastServerModeProjectReport, WarningsAreDeduplicatedAndClearTheOptimizationFlags) {
  // Warnings are compared without their surrounding spaces, so " a " and "a" count as one and the
  // first spelling is kept; the empty one is dropped. The two that remain clear both flags
  // although the caller passed true.
  auto report =
      build_report("/p", {.fully_optimized = true, .projected_fully_optimized = true}, {}, {" a ", "a", "", "b"}, "m");
  EXPECT_EQ(report.warnings, (std::vector<std::string>{" a ", "b"}));
  EXPECT_FALSE(report.fully_optimized);
  EXPECT_FALSE(report.projected_fully_optimized);
  report =
      build_report("/p", {.dry_run = true, .fully_optimized = true, .projected_fully_optimized = false}, {}, {}, "m");
  EXPECT_TRUE(report.fully_optimized);
  EXPECT_FALSE(report.projected_fully_optimized);
  // Compares the serialized text, which pins the field order as well as the values.
  EXPECT_EQ(to_json(report).dump(),
            R"({"schema_version":"fast_server_mode_project.v1","recipe_revision":"policycenter_common.v6",)"
            R"("dry_run":true,"enabled":false,"project_root":"/p","fully_optimized":true,)"
            R"("projected_fully_optimized":false,"changed":false,"restored":false,"components":[],"warnings":[],)"
            R"("message":"m"})");
}

TEST(FastServerModeProjectReport, RowsRulesAndReading) {
  // A warning disqualifies even an active row, a row that does not apply is passed over, and an
  // empty list counts as optimized.
  EXPECT_FALSE(components_are_fully_optimized({row("active", true, "drift")}));
  EXPECT_TRUE(components_are_fully_optimized({row("not_applicable", false), row("active", true)}));
  EXPECT_TRUE(components_are_fully_optimized({}));

  // A blank warning is replaced, not extended, so no leading space remains; later texts are joined
  // with one space.
  auto r = row("warning", false, " ");
  append_component_warning(r, "first");
  EXPECT_EQ(r.warning, "first");
  append_component_warning(r, "second");
  EXPECT_EQ(r.warning, "first second");

  // The limit is 256 characters, not bytes: 300 two-byte letters are cut to 256 of them, which is
  // 512 bytes, and an ellipsis is added. Exactly 256 characters pass unchanged.
  EXPECT_EQ(bounded_report_value(std::string(256, 'x')), std::string(256, 'x'));
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "\u00e9";
  std::string expected;
  for (int i = 0; i < 256; ++i) expected += "\u00e9";
  EXPECT_EQ(bounded_report_value(long_text), expected + "\u2026");

  EXPECT_EQ(to_json(row("active", true)).dump().find("warning"), std::string::npos);
  const auto read = [](std::string_view text) {
    auto value = json::parse(text);
    if (!value) return "error: " + value.error().text();
    auto parsed = read_fast_server_mode_project_component_report(*value);
    return parsed ? std::string("ok ") + std::to_string(parsed->relative_paths.size()) : parsed.error().text();
  };
  // The object form takes its fields in any order, ignores unknown ones and allows the warning and
  // paths to be left out, but not managed.
  EXPECT_EQ(read(R"({"status":"active","id":"x","title":"t","effect":"e","scope":"project","active":true,)"
                 R"("managed":false,"other":1})"),
            "ok 0");
  EXPECT_NE(read(R"({"id":"x","title":"t","effect":"e","scope":"project","status":"s","active":true})")
                .find("missing field `managed`"),
            std::string::npos);
  // The array form is positional and needs all nine elements, with null standing for no warning.
  EXPECT_EQ(read(R"(["x","t","e","project","s",true,false,null,["a"]])"), "ok 1");
  EXPECT_NE(read(R"(["x","t","e"])").find("struct FastServerModeProjectComponentReport with 9 elements"),
            std::string::npos);
}

}  // namespace report_test
}  // namespace velmora::fast_server_mode_project
