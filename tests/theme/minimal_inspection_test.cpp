// The Minimal UI Theme state of fixture PolicyCenter projects read through the bound targets,
// the earlier change's files, and `inspect-minimal-ui-theme` on the built engine.

#include "theme/minimal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "process/bounded_output.hpp"
#include "support/temp_dir.hpp"
#include "theme/minimal_context.hpp"
#include "theme/minimal_stylesheet.hpp"
#include "theme/minimal_transaction.hpp"
#include "theme/minimal_west_panel.hpp"
#include "theme/west_panel_fixture.hpp"

namespace velmora::theme::minimal {
namespace {

namespace fs = std::filesystem;
using velmora::testing::write_file;
using velmora::testing::write_file_creating_parents;

// Builds small project trees file by file and checks what the inspection concludes from them,
// first by calling it in process and then by running the engine's command. The state is compared
// as five flags, which follow the order of the report keys from supports_configuration to
// web_resources_pending. Within a test the steps build on each other: files written for one case
// stay in place for the next, so reordering them changes what is being tested. Combinations that
// cannot be attributed to the theme are expected as errors, not as a state.
std::string inspect_error(const auto& result) { return result ? std::string("(ok)") : result.error().text(); }

class ThemeInspection : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "project";

  void SetUp() override {
    ::umask(022);
    // The product name is read from this file; the last engine run changes it to ClaimCenter and
    // is refused.
    write_file_creating_parents(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    fs::create_directories(root / "modules/configuration/webresources/ts/test/comp");
  }
  // Creates missing directories, so a test can leave a source out entirely until it wants it
  // present.
  void put(std::string_view relative, std::string_view text) const { write_file_creating_parents(root / relative, text); }
  // Rebuilds the earlier patch from the unpatched fixture by two insertions: the import before the
  // leading doc comment and the offset call before the recalculation. Both anchors must match the
  // fixture text exactly.
  std::string earlier_west_panel() const {
    std::string text = testing::replace_all(testing::source(false), "/**\n * Zedorizid",
                                            "import {syncAbsoluteWestPanelOffsets} from \"./gwWestPanelLayout\";\n\n/**\n * Zedorizid");
    return testing::replace_all(text, "min\");\n    if (recalculateCenterPanel)",
                                "min\");\n    syncAbsoluteWestPanelOffsets(wp);\n    if (recalculateCenterPanel)");
  }
};

TEST_F(ThemeInspection, StatesOfTheSources) {
  // No stylesheet exists yet. That is a valid state with the first flag false, not an error.
  EXPECT_EQ(*inspect_minimal_ui_theme_state(root), (MinimalUiThemeState{false, true, false, false, false}));
  put(kStylesheetPath, "$a: 1;\n");
  put(kWestPanelPath, testing::source(true));
  EXPECT_EQ(*inspect_minimal_ui_theme_state(root), (MinimalUiThemeState{true, true, false, false, false}));

  // The patched text comes from the production renderer instead of a stored copy, so it follows
  // changes to the patch.
  const std::string patched =
      minimal_west_panel::render_west_panel_source(*minimal_west_panel::parse_west_panel_snapshot(testing::source(true), std::nullopt), true)
          ->first;
  put(kWestPanelPath, patched);
  put(kStylesheetPath, "$a: 1;\n" + canonical_managed_block("\n"));
  EXPECT_EQ(*inspect_minimal_ui_theme_state(root), (MinimalUiThemeState{true, true, true, true, false}));
  // The pending line alone turns the fourth flag off and the fifth on, although the block and the
  // west panel patch are both complete.
  put(kStylesheetPath, "$a: 1;\n" + canonical_managed_block("\n") + std::string(kPendingMarker) + "\n");
  EXPECT_EQ(*inspect_minimal_ui_theme_state(root), (MinimalUiThemeState{true, true, true, false, true}));
  // The stylesheet block without the west panel patch is not the complete theme.
  put(kWestPanelPath, testing::source(true));
  put(kStylesheetPath, canonical_managed_block("\n"));
  EXPECT_EQ(*inspect_minimal_ui_theme_state(root), (MinimalUiThemeState{true, true, true, false, false}));

  // 0666 has write bits for group and others (0666 & 0022 is 0022), which is enough to refuse
  // before any state is reported.
  fs::permissions(root / kStylesheetPath, fs::perms(0666));
  EXPECT_EQ(inspect_error(inspect_minimal_ui_theme_state(root)),
            fmt::format("Minimal UI Theme path `{}` must not be writable by group or other users",
                        (root / kStylesheetPath).string()));
}

TEST_F(ThemeInspection, EarlierChangeFiles) {
  put(kStylesheetPath, canonical_managed_block("\n"));
  put(kWestPanelPath, earlier_west_panel());
  // More than one helper text is accepted; this takes the second.
  const std::string helper = minimal_west_panel::accepted_earlier_helper_texts()[1];
  put(kLegacyHelperPath, helper);
  put(kLegacyTestPath, accepted_earlier_test_text());
  // Files already on disk are recognised by comparing them with this text, so a change in its
  // length would leave them unrecognised.
  ASSERT_EQ(accepted_earlier_test_text().size(), 1987u);
  // The earlier patch together with its exact helper and test counts as an enabled theme.
  EXPECT_EQ(*inspect_minimal_ui_theme_state(root), (MinimalUiThemeState{true, true, true, true, false}));

  put(kLegacyTestPath, "describe(\"mine\", () => {});\n");
  EXPECT_EQ(inspect_error(inspect_minimal_ui_theme_state(root)),
            "Minimal UI Theme found unrelated content at the earlier CR west-panel test path; it was preserved and "
            "legacy cleanup was blocked");
  // The test file is made exact again so that the helper is the one deviation left.
  put(kLegacyTestPath, accepted_earlier_test_text());
  // A single extra newline makes the helper an edited file: the comparison is by exact bytes.
  put(kLegacyHelperPath, helper + "\n");
  EXPECT_EQ(inspect_error(inspect_minimal_ui_theme_state(root)),
            "Minimal UI Theme found an edited earlier CR west-panel helper; refusing to claim it");

  // Without the earlier patch and without a pending journal the files are orphans.
  put(kWestPanelPath, testing::source(false));
  // With the helper exact again, the missing west panel patch is what makes these files orphans.
  put(kLegacyHelperPath, helper);
  EXPECT_EQ(inspect_error(inspect_minimal_ui_theme_state(root)),
            "Minimal UI Theme found orphaned or mixed earlier CR helper/test artifacts without their exact pending off "
            "transaction; every artifact was preserved");
  // A disable interrupted after staging the test: pending journal, test staged, helper active.
  put(kStylesheetPath, std::string("$a: 1;\n") + std::string(kPendingMarker) + "\n");
  // Moves the test file within its own directory and leaves the helper active, which is the point
  // between the two staging steps.
  fs::rename(root / kLegacyTestPath, root / "modules/configuration/webresources/ts/test/comp" / kLegacyTestStagingName);
  // The same unpatched west panel was refused above; the pending line now accounts for the
  // leftover files. The stylesheet has no managed block, so the third flag is false.
  EXPECT_EQ(*inspect_minimal_ui_theme_state(root), (MinimalUiThemeState{true, true, false, false, true}));
}

TEST_F(ThemeInspection, InspectOnTheEngine) {
  // Every call starts a new process, so each report reflects the files as they are on disk at that
  // moment.
  const auto run = [&] {
    process::CommandSpec spec(velmora::testing::engine_path().string());
    spec.args = {"inspect-minimal-ui-theme", "--project-root", root.string()};
    // Keeps whatever the engine looks up through HOME inside the temporary directory.
    spec.env["HOME"] = (root.parent_path() / "home").string();
    return process::run_bounded_process_output(spec, std::chrono::seconds(60), 1 << 20, 1 << 20);
  };
  auto ran = run();
  ASSERT_TRUE(ran);
  ASSERT_EQ(ran->exit_code, 0) << ran->stderr_bytes;
  // The ordered variant keeps the keys as printed; the default json type would sort them and the
  // key order check below would prove nothing.
  auto report = nlohmann::ordered_json::parse(ran->stdout_bytes);
  EXPECT_EQ(report["schema_version"], "minimal_ui_theme.v1");
  EXPECT_EQ(report["supports_configuration"], false);
  EXPECT_EQ(report["message"], "This PolicyCenter project does not contain the supported customer.scss target");

  // The block is accepted with CRLF line endings as well.
  put(kStylesheetPath, canonical_managed_block("\r\n"));
  ran = run();
  ASSERT_TRUE(ran);
  ASSERT_EQ(ran->exit_code, 0) << ran->stderr_bytes;
  report = nlohmann::ordered_json::parse(ran->stdout_bytes);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "project_root", "stylesheet_path", "supports_configuration",
                                            "inspection_available", "managed_block_present", "effective_enabled",
                                            "web_resources_pending", "requested_enabled", "changed", "web_resources_ran",
                                            "dry_run", "message"}));
  // No west panel file exists in this test, and the block alone is then enough. An unpatched west
  // panel that is present would make this false, as in the first test.
  EXPECT_EQ(report["effective_enabled"], true);
  // An inspection requests nothing, yet the key is still printed, with null.
  EXPECT_TRUE(report["requested_enabled"].is_null());
  EXPECT_EQ(report["message"], "Minimal UI Theme state was inspected");

  write_file(root / "modules/configuration/product.properties", "product.name=ClaimCenter\n");
  ran = run();
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 1);
  // The whole of stderr is compared, so any further output would fail the test.
  EXPECT_EQ(ran->stderr_bytes,
            "Minimal UI Theme is supported only for a validated PolicyCenter project, not `ClaimCenter`\n");
}

}  // namespace
}  // namespace velmora::theme::minimal
