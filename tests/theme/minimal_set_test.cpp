// The Minimal UI Theme transaction of `set-minimal-ui-theme` over fixture PolicyCenter projects,
// with a build step of the test's own in place of the Web Resources build: round trips byte for
// byte, the pending journal of an interrupted run, failed builds restoring every source, the
// earlier change's files staged, quarantined and put back, and the lock's part.

#include "theme/minimal_set.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "theme/minimal_context.hpp"
#include "theme/minimal_stylesheet.hpp"
#include "theme/minimal_west_panel.hpp"
#include "theme/west_panel_fixture.hpp"

namespace velmora::theme::minimal {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::write_file_creating_parents;

std::string set_error(const auto& result) { return result ? std::string("(ok)") : result.error().text(); }

class ThemeSet : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "project";
  fs::path locks = fs::canonical(dir.path()) / "locks";
  fs::path comp = root / "modules/configuration/webresources/ts/comp";
  fs::path test_comp = root / "modules/configuration/webresources/ts/test/comp";
  const std::string user = ".mine { color: red; }\r\n";
  int builds = 0;
  // The build step: counts its runs and answers what `build` says.
  std::function<Status()> build = [] { return ok(); };

  void SetUp() override {
    ::umask(022);
    write_file_creating_parents(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    put(kStylesheetPath, user);
    put(kWestPanelPath, testing::source(true));
    fs::create_directories(test_comp);
  }
  void put(std::string_view relative, std::string_view text) const { write_file_creating_parents(root / relative, text); }
  std::string at(std::string_view relative) const { return read_file(root / relative); }
  Result<MinimalUiThemeReport> set(bool enable, bool dry_run = false) {
    MinimalUiThemeBuildSteps steps;
    steps.preflight = [](const fs::path&) { return ok(); };
    steps.runner = [this] {
      ++builds;
      return build();
    };
    return set_minimal_ui_theme(root, enable, dry_run, locks, steps);
  }
  std::string earlier_west_panel() const {
    std::string text = testing::replace_all(testing::source(false), "gwTypes\";\n",
                                            "gwTypes\";\nimport {syncAbsoluteWestPanelOffsets} from \"./gwWestPanelLayout\";\n");
    return testing::replace_all(text, "min\");\n    if (recalculateCenterPanel)",
                                "min\");\n    syncAbsoluteWestPanelOffsets(wp);\n    if (recalculateCenterPanel)");
  }
  // The earlier change in place: its west panel patch, helper and test.
  void earlier_change() const {
    put(kWestPanelPath, earlier_west_panel());
    put(kLegacyHelperPath, minimal_west_panel::accepted_earlier_helper_texts()[0]);
    put(kLegacyTestPath, accepted_earlier_test_text());
  }
  std::vector<std::string> names_in(const fs::path& directory) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ThemeSet, OnThenOffLeavesBothSourcesAsTheyWere) {
  const std::string west = at(kWestPanelPath);
  // The build sees the pending journal and the patched west panel.
  build = [this] {
    EXPECT_TRUE(at(kStylesheetPath).ends_with(std::string(kPendingMarker) + "\r\n"));
    EXPECT_NE(at(kWestPanelPath), testing::source(true));
    return ok();
  };
  auto on = set(true);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(on->message, "Minimal UI Theme was applied and Web Resources completed");
  EXPECT_TRUE(on->changed && on->web_resources_ran && !on->dry_run);
  EXPECT_EQ(on->requested_enabled, true);
  EXPECT_EQ(on->state, (MinimalUiThemeState{true, true, true, true, false}));
  EXPECT_EQ(at(kStylesheetPath), user + canonical_appended_managed_block("\r\n"));
  EXPECT_EQ(builds, 1);

  auto again = set(true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, "Minimal UI Theme is already enabled and Web Resources is current");
  EXPECT_FALSE(again->changed || again->web_resources_ran);
  EXPECT_EQ(builds, 1);

  build = [] { return ok(); };
  auto off = set(false);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ(off->message, "Minimal UI Theme was removed and Web Resources completed");
  EXPECT_EQ(off->state, (MinimalUiThemeState{true, true, false, false, false}));
  EXPECT_EQ(at(kStylesheetPath), user);
  EXPECT_EQ(at(kWestPanelPath), west);
  // Nothing but the two sources is left in their directories.
  EXPECT_EQ(names_in(comp), std::vector<std::string>{"gwWestPanel.ts"});
  EXPECT_EQ(names_in((root / kStylesheetPath).parent_path()), std::vector<std::string>{"customer.scss"});
}

TEST_F(ThemeSet, DryRunsAndIdleRunsTakeNoLock) {
  const auto held = MinimalUiThemeLock::acquire_in(root, locks);
  ASSERT_TRUE(held) << held.error().text();
  const auto started = std::chrono::steady_clock::now();
  auto dry_on = set(true, true);
  ASSERT_TRUE(dry_on) << dry_on.error().text();
  EXPECT_EQ(dry_on->message, "Minimal UI Theme would be applied or repaired, then Web Resources would run");
  EXPECT_TRUE(dry_on->changed && dry_on->dry_run && !dry_on->web_resources_ran);
  auto dry_off = set(false, true);
  ASSERT_TRUE(dry_off);
  EXPECT_EQ(dry_off->message, "Minimal UI Theme is already disabled and Web Resources is current");
  EXPECT_TRUE(dry_off->dry_run);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(at(kStylesheetPath), user);
  EXPECT_EQ(builds, 0);

  // A run with work waits for the lock about three seconds and gives up before writing.
  EXPECT_EQ(set_error(set(true)), fmt::format("Minimal UI Theme is already being updated for `{}`", root.native()));
  EXPECT_EQ(at(kStylesheetPath), user);

  fs::remove(root / kStylesheetPath);
  EXPECT_EQ(set_error(set(true)), fmt::format("Minimal UI Theme is unavailable because `{}` does not exist",
                                              (root / kStylesheetPath).native()));
}

TEST_F(ThemeSet, AFailedBuildRestoresEverySourceExactly) {
  const std::string west = at(kWestPanelPath);
  build = [] { return VelmoraError(VelmoraError::CommandFailed{"gwb webResources", 2, "sass: broken"}); };
  EXPECT_EQ(set_error(set(true)), "command `gwb webResources` failed with status 2: sass: broken");
  EXPECT_EQ(at(kStylesheetPath), user);
  EXPECT_EQ(at(kWestPanelPath), west);

  // An edit made during the build is kept and named; the west panel is still put back.
  build = [this] {
    put(kStylesheetPath, "edited\n");
    return VelmoraError::message("Minimal UI Theme Web Resources build was interrupted before it completed");
  };
  EXPECT_EQ(set_error(set(true)),
            fmt::format("Web Resources failed (Minimal UI Theme Web Resources build was interrupted before it "
                        "completed); Minimal UI Theme could not safely restore every previous source snapshot (`{}` "
                        "changed while the failed operation was running; the external edit was preserved)",
                        (root / kStylesheetPath).native()));
  EXPECT_EQ(at(kStylesheetPath), "edited\n");
  EXPECT_EQ(at(kWestPanelPath), west);
}

TEST_F(ThemeSet, AnInterruptedRunIsCompletedByTheNextOne) {
  // What a run killed during its build leaves: the target with the journal line, the west panel written.
  const std::string target = user + canonical_appended_managed_block("\r\n");
  put(kStylesheetPath, append_pending_marker(target));
  const auto west_on = minimal_west_panel::render_west_panel_source(
      *minimal_west_panel::parse_west_panel_snapshot(testing::source(true), std::nullopt), true);
  ASSERT_TRUE(west_on);
  put(kWestPanelPath, west_on->first);
  EXPECT_EQ(*inspect_minimal_ui_theme_state(root), (MinimalUiThemeState{true, true, true, false, true}));

  auto dry = set(true, true);
  ASSERT_TRUE(dry);
  EXPECT_TRUE(dry->changed);
  EXPECT_TRUE(dry->state.web_resources_pending);
  auto on = set(true);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(on->message, "Minimal UI Theme was applied and Web Resources completed");
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(at(kStylesheetPath), target);

  // A stylesheet edited after the build is not finalised: the edit and the journal stay.
  put(kStylesheetPath, append_pending_marker(target));
  build = [this, target] {
    put(kStylesheetPath, append_pending_marker(target) + "// mine\r\n");
    return ok();
  };
  EXPECT_EQ(set_error(set(true)), "Minimal UI Theme stylesheet changed before clearing the Web Resources pending "
                                  "marker; its pending transaction was not accepted as complete");
  EXPECT_EQ(at(kStylesheetPath), append_pending_marker(target) + "// mine\r\n");
}

TEST_F(ThemeSet, TheEarlierChangeIsStagedQuarantinedOrPutBack) {
  earlier_change();
  const std::string west = at(kWestPanelPath);
  const std::string helper = at(kLegacyHelperPath);
  struct stat helper_stat {}, test_stat {};
  ASSERT_EQ(::stat((root / kLegacyHelperPath).c_str(), &helper_stat), 0);
  ASSERT_EQ(::stat((root / kLegacyTestPath).c_str(), &test_stat), 0);

  // A failed build: both files are back under their own names, the west panel as it was.
  build = [this] {
    EXPECT_FALSE(fs::exists(root / kLegacyHelperPath));
    EXPECT_TRUE(fs::exists(comp / kLegacyHelperStagingName));
    EXPECT_TRUE(fs::exists(test_comp / kLegacyTestStagingName));
    return VelmoraError::message("build failed");
  };
  EXPECT_EQ(set_error(set(false)), "build failed");
  EXPECT_EQ(at(kLegacyHelperPath), helper);
  EXPECT_EQ(at(kLegacyTestPath), accepted_earlier_test_text());
  EXPECT_EQ(at(kWestPanelPath), west);
  EXPECT_EQ(at(kStylesheetPath), user);

  // A staged file edited during the build cannot be put back, nor the helper beside it (the files are
  // judged together): the journal and the clean west panel stay.
  build = [this] {
    write_file_creating_parents(test_comp / kLegacyTestStagingName, "edited");
    return VelmoraError::message("build failed");
  };
  EXPECT_EQ(set_error(set(false)),
            "Web Resources failed (build failed); Minimal UI Theme could not safely restore every previous source "
            "snapshot (earlier CR artifact rollback was incomplete: Minimal UI Theme could not prove restoration of an "
            "attempted earlier CR artifact stage; the pending journal was retained; Minimal UI Theme could not prove "
            "restoration of an attempted earlier CR artifact stage; the pending journal was retained; the clean "
            "gwWestPanel.ts and "
            "pending stylesheet journal were retained)");
  EXPECT_EQ(at(kStylesheetPath), append_pending_marker(user));
  EXPECT_EQ(at(kWestPanelPath), testing::source(false));
  EXPECT_EQ(read_file(comp / kLegacyHelperStagingName), helper);
  write_file_creating_parents(test_comp / kLegacyTestStagingName, accepted_earlier_test_text());

  // Enabling is refused until an off run completes the pending disable.
  EXPECT_EQ(set_error(set(true)), "Minimal UI Theme cannot enable while an earlier disable cleanup is pending; the "
                                  "pending journal was preserved for an explicit off retry");
  // An entry already under the quarantine name blocks the cleanup and is kept with the staged file.
  build = [] { return ok(); };
  struct stat staged_stat {};
  ASSERT_EQ(::stat((test_comp / kLegacyTestStagingName).c_str(), &staged_stat), 0);
  const fs::path conflict = test_comp / legacy_artifact_quarantine_name(
                                            LegacyArtifact::test, TargetIdentity::of(staged_stat));
  write_file_creating_parents(conflict, "mine");
  EXPECT_EQ(set_error(set(false)), "Minimal UI Theme found a conflicting retained quarantine entry while finishing "
                                   "earlier CR Minimal UI Theme cleanup; both project entries were preserved");
  EXPECT_EQ(read_file(conflict), "mine");
  EXPECT_EQ(read_file(test_comp / kLegacyTestStagingName), accepted_earlier_test_text());
  fs::remove(conflict);

  auto off = set(false);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ(off->message, "Minimal UI Theme was removed and Web Resources completed");
  EXPECT_EQ(at(kStylesheetPath), user);
  EXPECT_EQ(at(kWestPanelPath), testing::source(false));
  // The two files are retained in quarantine, named by the identity they had.
  const std::string helper_quarantine =
      fmt::format(".velmora.legacy-west-panel-helper-{:x}-{:x}.quarantine", helper_stat.st_dev, helper_stat.st_ino);
  EXPECT_EQ(names_in(comp), (std::vector<std::string>{helper_quarantine, "gwWestPanel.ts"}));
  EXPECT_EQ(read_file(comp / helper_quarantine), helper);
  const std::string test_quarantine =
      fmt::format(".velmora.legacy-west-panel-test-{:x}-{:x}.quarantine", test_stat.st_dev, test_stat.st_ino);
  EXPECT_EQ(names_in(test_comp), std::vector<std::string>{test_quarantine});
  EXPECT_EQ(*inspect_minimal_ui_theme_state(root), (MinimalUiThemeState{true, true, false, false, false}));
}

}  // namespace
}  // namespace velmora::theme::minimal
