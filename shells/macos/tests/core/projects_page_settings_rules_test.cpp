// The detail page's settings and progress kernels: the Access surface's presence, the Lightweight
// IDE switch and its help rows, the Clone button and clone bar, the deletion progress texts, the
// SQL bundle rows' texts and enabling, and the restore row's help and remaining time.

#include <gtest/gtest.h>

#include "projects_page/help_items.hpp"
#include "projects_page/settings_rules.hpp"
#include "runner/command_catalog.hpp"
#include "support/mac_records.hpp"

namespace velmora::mac {
namespace {

IdeDiscoveryEntry entry(std::vector<std::string> applications, std::optional<IdeDiscoveryAPDMetadata> apd = {},
                        std::string root = "/w/p") {
  auto fields = testing::ide("p", std::move(root), "Server", std::move(applications)).fields();
  fields.apd = std::move(apd);
  return IdeDiscoveryEntry(fields);
}

IdeDiscoveryAPDMetadata apd(bool isAPD, bool manual) {
  IdeDiscoveryAPDMetadata m;
  m.isAPD = isAPD;
  m.manualAccessKeyURLRequired = manual;
  return m;
}

TEST(ProjectsAccessAndIDERules, AccessSurfacePresenceAndTheAPDSwitch) {
  using R = ProjectsAccessAndIDERules;
  using S = R::AccessSurface;
  struct Case {
    std::vector<std::string> applications;
    bool needsSelection;
    std::optional<IdeDiscoveryAPDMetadata> apd;
    S expected;
    bool showsAPD;
  };
  const std::vector<Case> cases = {
      {{"Server"}, true, std::nullopt, S::full, false},         // selectable Applications
      {{}, false, std::nullopt, S::full, false},                // nothing to select
      {{}, true, apd(true, true), S::headerOnly, true},         // the APD header alone
      {{}, true, apd(true, false), S::absent, false},           // no manual step
      {{}, true, apd(false, true), S::absent, false},           // not APD
      {{}, true, std::nullopt, S::absent, false},               //
      {{"Server"}, true, apd(true, true), S::full, true},       // login fields and the switch
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto e = entry(c.applications, c.apd);
    SCOPED_TRACE(i);
    EXPECT_EQ(R::accessSurface(e, c.needsSelection), c.expected);
    EXPECT_EQ(R::showsAPDAutoSync(e), c.showsAPD);
  }
  EXPECT_FALSE(R::showsPlugins(entry({"Server"}, std::nullopt, " \n ")));
  EXPECT_TRUE(R::showsPlugins(entry({"Server"})));
}

TEST(ProjectsAccessAndIDERules, LightweightSwitchHelpAndWarning) {
  using R = ProjectsAccessAndIDERules;
  EXPECT_TRUE(R::canChangeLightweightIDE(false, false, false, false, false));
  for (int blocked = 0; blocked < 5; ++blocked) {
    bool f[5] = {};
    f[blocked] = true;
    EXPECT_FALSE(R::canChangeLightweightIDE(f[0], f[1], f[2], f[3], f[4])) << blocked;
  }
  EXPECT_TRUE(R::lightweightIDEHelp(true).starts_with("Close the IDE before changing Lightweight IDE settings. "));
  EXPECT_TRUE(R::lightweightIDEHelp(true).ends_with(" Turning it off restores the previous IDE settings."));
  EXPECT_EQ(R::lightweightIDEHelp(false), R::lightweightIDEHelpText());
  EXPECT_TRUE(R::lightweightIDEHelpText().starts_with("Turning Lightweight IDE on opens the selected Studio once"));
  // While updating no warning, even with a message; a blank message is none.
  EXPECT_EQ(R::lightweightIDEWarning(true, "failed"), std::nullopt);
  EXPECT_EQ(R::lightweightIDEWarning(false, " failed \n"), "failed");
  EXPECT_EQ(R::lightweightIDEWarning(false, "  "), std::nullopt);
  EXPECT_EQ(R::lightweightIDEWarning(false, std::nullopt), std::nullopt);
}

TEST(ProjectsHelpItems, LightweightAndBuildAcceleratorRows) {
  for (const auto& [build, id] :
       std::vector<std::pair<std::optional<std::string>, std::string>>{{"IC-241.14494.240", "vcs-log-index-enable"},
                                                                       {"223.8836.41", "vcs-log-index-git"},
                                                                       {"232.1.1", "vcs-log-index-build-unconfirmed"},
                                                                       {std::nullopt, "vcs-log-index-build-unconfirmed"}}) {
    const auto items = projectsLightweightIDEHelpItems(build);
    ASSERT_EQ(items.size(), 19u);
    EXPECT_EQ(items[15].id, id) << build.value_or("none");
    EXPECT_EQ(items[15], projectsLightweightIDEVCSLogIndexHelpItem(build));
    EXPECT_EQ(items.front().id, "project-window-startup");
    EXPECT_EQ(items.back().id, "inspections");
    EXPECT_NE(items.back().detail.find("\u201CDisable new inspections by default\u201D"), std::string::npos);
  }
  const auto accelerator = projectsBuildAcceleratorHelpItems();
  ASSERT_EQ(accelerator.size(), 10u);
  EXPECT_EQ(accelerator.front().id, "no-studio");
  EXPECT_EQ(accelerator.back().id, "gradle-fallback");
}

TEST(ProjectsCloneButton, TitlesEnablingAndActions) {
  using A = ProjectsCloneButton::Action;
  ProjectsCloneButton idle;
  idle.hasProjectRoot = true;
  EXPECT_EQ(idle.title(), "Clone");
  EXPECT_EQ(idle.systemImage(), "square.on.square");
  EXPECT_TRUE(idle.isEnabled());
  EXPECT_EQ(idle.action(), A::clone);
  for (auto blocked : {&ProjectsCloneButton::isRunning, &ProjectsCloneButton::isMinimalUIThemeUpdating,
                       &ProjectsCloneButton::isRestoreInProgress}) {
    auto b = idle;
    b.*blocked = true;
    EXPECT_FALSE(b.isEnabled());
  }
  auto rootless = idle;
  rootless.hasProjectRoot = false;
  EXPECT_FALSE(rootless.isEnabled());
  // Cloning: Cancel Clone whatever the page is doing, until the cancel is asked for.
  auto cloning = idle;
  cloning.isCloning = true;
  cloning.isRunning = true;
  cloning.progress = ProjectCloneProgressState{"Copying", 0.5, 50, std::nullopt, false};
  EXPECT_EQ(cloning.title(), "Cancel Clone");
  EXPECT_EQ(cloning.systemImage(), "xmark");
  EXPECT_TRUE(cloning.isEnabled());
  EXPECT_EQ(cloning.action(), A::cancel);
  cloning.progress->isCancellationRequested = true;
  EXPECT_EQ(cloning.title(), "Cancelling...");
  EXPECT_FALSE(cloning.isEnabled());
  EXPECT_EQ(cloning.action(), A::none);
}

TEST(ProjectsCloneProgressBarTexts, CaptionAndValue) {
  using T = ProjectsCloneProgressBarTexts;
  EXPECT_EQ(T::caption(std::nullopt), "Cloning");
  EXPECT_EQ(T::accessibilityValue(std::nullopt), "In progress");
  ProjectCloneProgressState p{"", std::nullopt, 42, std::nullopt, false};
  EXPECT_EQ(T::caption(p), " 42%");
  EXPECT_EQ(T::accessibilityValue(p), "42%");
  p.displayPercent.reset();
  EXPECT_EQ(T::caption(p), "");
  EXPECT_EQ(T::accessibilityValue(p), "In progress");
  p.isCancellationRequested = true;
  EXPECT_EQ(T::accessibilityValue(p), "Cancellation requested");
}

TEST(ProjectsDeleteProgressTexts, DetailCancelAndFraction) {
  using T = ProjectsDeleteProgressTexts;
  auto p = ProjectDeleteProgressState::make(" \n", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true,
                                            false, "deleting");
  EXPECT_EQ(T::statusMessage(p), "Deleting project");
  EXPECT_EQ(T::progressDetail(p), std::nullopt);
  EXPECT_EQ(T::fraction(p), std::nullopt);
  EXPECT_EQ(T::cancelAccessibilityLabel(p, "Acme"), "Cancel deletion of Acme");
  EXPECT_TRUE(T::canCancel(p));
  p.displayPercent = 42;
  p.currentEntries = 1200;
  p.totalEntries = 5000;
  EXPECT_EQ(T::progressDetail(p), "42% \u00B7 1,200 / 5,000 items");
  p.displayPercent.reset();
  p.currentEntries.reset();
  EXPECT_EQ(T::progressDetail(p), "5,000 items total");
  p.totalEntries.reset();
  p.currentEntries = 1234567;
  EXPECT_EQ(T::progressDetail(p), "1,234,567 items");
  p.fractionCompleted = 1.3;
  EXPECT_EQ(T::fraction(p), 1.0);
  p.fractionCompleted = -0.2;
  EXPECT_EQ(T::fraction(p), 0.0);
  p.isCancellable = false;
  EXPECT_FALSE(T::canCancel(p));
  EXPECT_EQ(T::cancelAccessibilityLabel(p, "Acme"), "Project deletion is finishing");
  p.isCancellable = true;
  p.isCancelling = true;
  EXPECT_FALSE(T::canCancel(p));
  EXPECT_EQ(T::cancelAccessibilityLabel(p, "Acme"), "Cancelling project deletion");
}

SQLApplyJobStatus applyStatus(SQLApplyJobPhase phase, std::int64_t index, std::int64_t total,
                              std::optional<std::string> script = {}, std::optional<std::string> message = {}) {
  SQLApplyJobStatus s;
  s.phase = phase;
  s.currentIndex = index;
  s.totalScripts = total;
  s.currentScript = std::move(script);
  s.message = std::move(message);
  return s;
}

TEST(ProjectsSQLFieldRow, ApplyStatusTextAndProgress) {
  using P = SQLApplyJobPhase;
  using R = ProjectsSQLFieldRow;
  struct Case {
    SQLApplyJobStatus status;
    std::string text;
    std::optional<std::int64_t> progress;
  };
  const std::vector<Case> cases = {
      {applyStatus(P::notFound, 0, 0), "", std::nullopt},
      {applyStatus(P::running, 2, 5, " 02.sql "), "2/5 \u2022 02.sql", 2},
      {applyStatus(P::cancelRequested, 9, 5, "x.sql"), "9/5 \u2022 x.sql", 5},
      {applyStatus(P::running, 0, 5, "a.sql"), "0/5 \u2022 a.sql", 0},
      {applyStatus(P::running, -3, 5), "Preparing SQL execution", 0},
      {applyStatus(P::running, 0, 0, "  a.sql "), "a.sql", std::nullopt},
      {applyStatus(P::running, 0, 0, " ", " Planning "), "Planning", std::nullopt},
      {applyStatus(P::running, 0, 0), "Preparing SQL execution", std::nullopt},
      {applyStatus(P::cancelled, 1, 5), "SQL execution cancelled", std::nullopt},
      {applyStatus(P::completed, 1, 1), "Completed \u2022 1 scripts", std::nullopt},
      {applyStatus(P::completed, 0, 0), "Completed", std::nullopt},
      {applyStatus(P::failed, 1, 5), "SQL execution failed", std::nullopt},
      {applyStatus(P::stale, 1, 5), "SQL execution status is stale", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(R::applyStatusText(cases[i].status), cases[i].text);
    EXPECT_EQ(R::applyProgressValue(cases[i].status), cases[i].progress);
  }
}

TEST(ProjectsSQLFieldRow, VariantHelpAndEnabling) {
  const auto bundles = CommandCatalog::sqlGenerationBundles();
  ProjectsSQLFieldRow row;
  row.bundle = &bundles[1];
  row.projectName = "Acme";
  EXPECT_EQ(row.variant(), "nano");
  auto other = bundles[1];
  other.outputDirectoryName = "nano";
  row.bundle = &other;
  EXPECT_EQ(row.variant(), "mini");
  EXPECT_TRUE(row.bundleDescription().starts_with("Keeps transactions created in the last 6 months"));
  EXPECT_EQ(row.helpText(), "Choose Application and env before using SQL for Acme");
  EXPECT_FALSE(row.actionsEnabled());
  row.canUseSQL = true;
  EXPECT_TRUE(row.actionsEnabled());
  EXPECT_EQ(row.helpText(), row.bundleDescription());
  row.generationState = SQLGenerationRowState(SQLGenerationOperationPhase::generating, "/w/p/mini", 1, 5, {}, "Step 1");
  EXPECT_FALSE(row.actionsEnabled());
  EXPECT_EQ(row.helpText(), "Step 1");
  row.isPreparingApply = true;  // preparing wins over generating
  EXPECT_EQ(row.helpText(), "Generating fresh SQL and preparing approval for Acme");
  row.isPreparingApply = false;
  row.generationState.reset();
  row.status = applyStatus(SQLApplyJobPhase::running, 1, 5);
  EXPECT_EQ(row.helpText(), "SQL apply is running for Acme");
  EXPECT_FALSE(row.actionsEnabled());
  row.status = applyStatus(SQLApplyJobPhase::notFound, 0, 0);
  EXPECT_FALSE(row.showsApplyStatus());
  EXPECT_TRUE(row.actionsEnabled());
  row.isRunningCommand = true;
  EXPECT_FALSE(row.actionsEnabled());
  // Show in Finder once a finished generation wrote at least one script.
  for (const auto& [phase, count, shows] :
       std::vector<std::tuple<SQLGenerationOperationPhase, std::optional<std::int64_t>, bool>>{
           {SQLGenerationOperationPhase::failed, 2, true},
           {SQLGenerationOperationPhase::succeeded, 0, false},
           {SQLGenerationOperationPhase::succeeded, std::nullopt, false},
           {SQLGenerationOperationPhase::generating, 3, false}}) {
    row.generationState = SQLGenerationRowState(phase, "/w/p/mini", 5, 5, count, "done");
    EXPECT_EQ(row.showsGeneratedScripts(), shows);
  }
}

TEST(ProjectsRestoreRow, CanRestoreHelpAndRemainingTime) {
  ProjectsRestoreRow row;
  row.projectName = "Acme";
  EXPECT_EQ(row.helpText(), "Choose Application and env before restoring the database for Acme");
  row.unavailableMessage = "Restore is unavailable for the selected database.";
  EXPECT_EQ(row.helpText(), *row.unavailableMessage);
  row.canUseDatabase = true;
  EXPECT_EQ(row.helpText(), "Prepare a guarded Engine restore plan for Acme");
  EXPECT_TRUE(row.canRestore(" /b/db.bak "));
  EXPECT_FALSE(row.canRestore(" \n "));
  row.state = DatabaseRestoreRowState{DatabaseRestoreOperationPhase::restoring, "Restoring", std::nullopt};
  EXPECT_FALSE(row.canRestore("/b/db.bak"));
  EXPECT_EQ(row.helpText(), "Restoring");
  row.state->phase = DatabaseRestoreOperationPhase::failed;
  EXPECT_TRUE(row.canRestore("/b/db.bak"));
  row.isRunningCommand = true;
  EXPECT_FALSE(row.canRestore("/b/db.bak"));
  EXPECT_EQ(ProjectsRestoreRow::clampedPercent(-5), 0);
  EXPECT_EQ(ProjectsRestoreRow::clampedPercent(130), 100);
  for (const auto& [seconds, text] : std::vector<std::pair<std::optional<std::uint64_t>, std::string>>{
           {std::nullopt, "Calculating time remaining…"},
           {0, "About 1s remaining"},
           {1, "About 1s remaining"},
           {59, "About 59s remaining"},
           {60, "About 1m remaining"},
           {3599, "About 59m remaining"},
           {3600, "About 1h remaining"},
           {3660, "About 1h 1m remaining"},
           {7199, "About 1h 59m remaining"}})
    EXPECT_EQ(ProjectsRestoreRow::remainingTimeText(seconds), text);
}

}  // namespace
}  // namespace velmora::mac
