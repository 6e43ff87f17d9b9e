// The overview card's and page's rules: which server controls show, the words of every control,
// metric and storage formats, totals placement, title drafts, and Codex session matching and rail
// arithmetic.

#include <gtest/gtest.h>

#include <filesystem>

#include "codex_routing/codex_session_presentation.hpp"
#include "overview_card/overview_card_rules.hpp"
#include "projects_page/help_items.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using Action = OverviewServerAction;
using Mode = OverviewServerLifecycleControlsMode;
using State = OverviewServerLifecycleControlsState;
using testing::ide;

State controls(Mode mode, std::optional<Action> primary, bool restartVisible) {
  State state{OverviewServerLifecycleFacts{}};
  state.mode = mode;
  state.primaryAction = primary;
  state.primaryEnabled = true;
  state.restartVisible = restartVisible;
  state.restartEnabled = true;
  state.primaryActionDisabledReason.reset();
  state.restartActionDisabledReason.reset();
  state.inProgressAction.reset();
  return state;
}

TEST(OverviewCardRules, ControlsChoiceFollowsModePrimaryAndRestart) {
  using Choice = OverviewServerControlsChoice;
  EXPECT_EQ(serverControlsChoice(controls(Mode::hidden, Action::start, false)), Choice::nothing);
  EXPECT_EQ(serverControlsChoice(controls(Mode::lifecycleActions, std::nullopt, true)), Choice::nothing);
  EXPECT_EQ(serverControlsChoice(controls(Mode::lifecycleActions, Action::start, false)), Choice::standaloneButton);
  EXPECT_EQ(serverControlsChoice(controls(Mode::lifecycleActions, Action::stop, true)), Choice::segmentedGroup);
  EXPECT_EQ(serverControlsChoice(controls(Mode::applicationDropdown, std::nullopt, false)),
            Choice::applicationDropdown);
}

TEST(OverviewCardRules, LifecycleButtonTextsInEachState) {
  // A Start in progress reads its progress title before any output of the engine.
  auto starting = controls(Mode::lifecycleActions, Action::start, false);
  starting.inProgressAction = Action::start;
  EXPECT_EQ(lifecycleButtonTexts(primaryButtonInputs(starting, false)),
            (OverviewControlTexts{"Starting", "Starting", "In progress", ""}));
  EXPECT_EQ(lifecycleButtonTexts(primaryButtonInputs(controls(Mode::lifecycleActions, Action::start, false), false)),
            (OverviewControlTexts{"Start server", "Start server", "Ready", ""}));
  // A disabled reason is tooltip, value and hint at once.
  auto refused = controls(Mode::lifecycleActions, Action::stop, true);
  refused.primaryEnabled = false;
  refused.primaryActionDisabledReason = "Another command is running.";
  EXPECT_EQ(lifecycleButtonTexts(primaryButtonInputs(refused, false)),
            (OverviewControlTexts{"Another command is running.", "Stop server", "Another command is running.",
                                  "Another command is running."}));
  // While stopping without a reason the primary reads "Force stop server"; its glyph stays the action's.
  auto stopping = controls(Mode::lifecycleActions, Action::forceStop, true);
  const auto in = primaryButtonInputs(stopping, true);
  EXPECT_EQ(lifecycleButtonTexts(in).help, "Force stop server");
  EXPECT_EQ(lifecycleButtonTexts(in).accessibilityLabel, "Force stop server");
  EXPECT_EQ(lifecycleGlyph(in.action), "skull");
  // A disabled button without a reason.
  auto off = controls(Mode::lifecycleActions, Action::start, false);
  off.primaryEnabled = false;
  EXPECT_EQ(lifecycleButtonTexts(primaryButtonInputs(off, false)).accessibilityValue, "Unavailable");
}

TEST(OverviewCardRules, RestartSegmentWordingFollowsItsPresentation) {
  auto state = controls(Mode::lifecycleActions, Action::stop, true);
  EXPECT_EQ(lifecycleButtonTexts(restartSegmentInputs(state)),
            (OverviewControlTexts{"Restart server after safety check", "Restart server", "Ready", ""}));
  state.restartPresentation = OverviewServerRestartPresentation::reload;
  state.inProgressAction = Action::restart;
  const auto in = restartSegmentInputs(state);
  EXPECT_EQ(in.action, Action::restart);  // a reload is requested as a restart
  EXPECT_EQ(lifecycleButtonTexts(in).help, "Reloading");
  state.inProgressAction.reset();
  EXPECT_EQ(lifecycleButtonTexts(restartSegmentInputs(state)).help, "Reload server after safety check");
  EXPECT_EQ(lifecycleButtonTexts(restartSegmentInputs(state)).accessibilityLabel, "Reload server");
}

TEST(OverviewCardRules, GroupTooltipTakesTheFirstRuleThatGivesAText) {
  auto entry = ide("a", "/p/a", "Server", {"Server"});
  auto start = controls(Mode::lifecycleActions, Action::start, false);
  EXPECT_EQ(serverControlsGroupHelp(start, entry, false, false, false, false), "Start server for a");
  EXPECT_EQ(serverControlsGroupHelp(start, entry, false, false, false, true), std::nullopt);
  auto running = controls(Mode::lifecycleActions, Action::stop, true);
  EXPECT_EQ(serverControlsGroupHelp(running, entry, true, false, false, false),
            "Stop and restart check server-log safety before running");
  running.restartPresentation = OverviewServerRestartPresentation::reload;
  EXPECT_EQ(serverControlsGroupHelp(running, entry, true, true, false, false), "Stop or reload server startup");
  running.restartActionDisabledReason = "Checking";
  EXPECT_EQ(serverControlsGroupHelp(running, entry, true, false, true, false), "Checking");
  auto chooser = controls(Mode::applicationDropdown, std::nullopt, false);
  EXPECT_EQ(serverControlsGroupHelp(chooser, entry, false, false, false, false), "Choose Application");
  EXPECT_EQ(serverControlsGroupHelp(chooser, ide("b", "/p/b", "", {}), false, false, false, false),
            "No Applications discovered");
  EXPECT_EQ(applicationDropdownTexts(true, false).help, "No Applications discovered");
}

TEST(OverviewCardRules, WebSegmentOpensOnlyCredentialFreeLoopbackAddresses) {
  for (const auto& [url, openable] :
       std::vector<std::pair<std::string, bool>>{{"http://localhost:8080/pc/PolicyCenter.do", true},
                                                 {"https://LOCALHOST:8443/", true},
                                                 {"http://[::1]:8080/", true},
                                                 {"http://127.0.0.1:8080/?q=1", false},
                                                 {"http://127.0.0.1:8080/#top", false},
                                                 {"http://user:secret@localhost:8080/", false},
                                                 {"http://example.com:8080/", false},
                                                 {"ftp://localhost/", false}}) {
    EXPECT_EQ(isWebTargetOpenable(Url::parse(url), true), openable) << url;
  }
  EXPECT_FALSE(isWebTargetOpenable(Url::parse("http://localhost:8080/"), false));
  EXPECT_FALSE(isWebTargetOpenable(std::nullopt, true));
  EXPECT_EQ(webSegmentTexts(false).accessibilityValue, "Server page unavailable");
}

TEST(OverviewCardRules, IDEControlTexts) {
  EXPECT_EQ(openIDEButtonTexts(true, false, true, "x"),
            (OverviewControlTexts{"Focus IntelliJ IDEA", "Focus IntelliJ IDEA", "Opened", ""}));
  EXPECT_EQ(openIDEButtonTexts(true, true, true, "x").accessibilityValue, "Focusing");
  EXPECT_EQ(openIDEButtonTexts(false, false, false, "Project unavailable"),
            (OverviewControlTexts{"Project unavailable", "Project unavailable", "Unavailable", ""}));
  // Not enabled wins over closing.
  EXPECT_EQ(closeIDEButtonTexts("a", false, true).help,
            "Close IntelliJ IDEA is unavailable while another command is running");
  EXPECT_EQ(closeIDEButtonTexts("a", true, true).help, "Closing IntelliJ IDEA for a");
  EXPECT_EQ(openIDEDisabledHelpText(true, true, true), "IDE is closing");
  EXPECT_EQ(openIDEDisabledHelpText(false, true, true), "Project unavailable");
  EXPECT_EQ(openIDEDisabledHelpText(false, false, true), "Another operation is running for this project");
  EXPECT_EQ(openIDEDisabledHelpText(false, false, false), "Refreshing project information");
  const auto blank = ide("b", "  ", "Server", {"Server"});
  EXPECT_FALSE(showsOpenIDEControls(blank, false, false, false));
  EXPECT_TRUE(showsOpenIDEControls(blank, false, true, false));
  EXPECT_FALSE(canOpenIDE(blank, false, true));
  EXPECT_FALSE(canOpenIDE(ide("a", "/p/a", "Server", {"Server"}), true, true));
}

TEST(OverviewCardRules, ExistingProjectFolderIsTrimmedStandardisedAndADirectory) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "p/sub");
  testing::writeFile(dir.path() / "file", "x");
  EXPECT_EQ(existingProjectFolder("  " + (dir.path() / "p/sub/..").string() + "/ \n"), (dir.path() / "p").string());
  EXPECT_EQ(existingProjectFolder((dir.path() / "file").string()), std::nullopt);
  EXPECT_EQ(existingProjectFolder((dir.path() / "gone").string()), std::nullopt);
  EXPECT_EQ(existingProjectFolder("   "), std::nullopt);
}

TEST(OverviewCardRules, StatusStorageAndMetricFormats) {
  EXPECT_EQ(serverStatusText(ProjectRuntimeStatus::starting), "Server is starting");
  EXPECT_EQ(serverStatusText(ProjectRuntimeStatus::running), "Server process running");
  EXPECT_EQ(statusIndicator(true, false), OverviewStatusIndicator::buildInProgress);
  EXPECT_EQ(statusIndicator(false, false), OverviewStatusIndicator::refreshing);

  const auto pending = storageLabel(std::nullopt, true, false, true);
  EXPECT_EQ(pending.value, "pending");
  EXPECT_EQ(pending.help, "Space");
  EXPECT_EQ(pending.accessibilityLabel, "IDE folder size will appear after discovery finishes");
  EXPECT_EQ(storageLabel(std::nullopt, false, true, false).value, "Space pending");
  const auto sized = storageLabel(IdeDiscoveryDiskUsage{2'600'000'000, 0, 0, 0}, true, true, true);
  EXPECT_EQ(sized.value, "3");
  EXPECT_EQ(sized.accessibilityLabel, "IDE folder size: 2.6 GB");
  EXPECT_TRUE(sized.showsSymbol);

  ProcessScanEntry entry;
  for (const auto& [tenths, whole, full] : std::vector<std::tuple<std::uint32_t, std::string, std::string>>{
           {235, "24%", "23.5%"}, {234, "23%", "23.4%"}, {4, "0%", "0.4%"}, {5, "1%", "0.5%"}, {230, "23%", "23%"}}) {
    entry.cpuTenthsPercent = tenths;
    EXPECT_EQ(cpuMetricLabel(entry, true), whole);
    EXPECT_EQ(cpuMetricLabel(entry, false), full);
  }
  for (const auto& [bytes, hidden, shown] :
       std::vector<std::tuple<std::uint64_t, std::string, std::string>>{{999'999'999'999, "1000", "1000 GB"},
                                                                        {1'000'000'000'000, "1 TB", "1 TB"},
                                                                        // Below a gigabyte: the size with its unit.
                                                                        {499'999'999, "0.5 GB", "0.5 GB"},
                                                                        {500'000'000, "0.5 GB", "0.5 GB"},
                                                                        {80'000'000, "0.08 GB", "0.08 GB"},
                                                                        {1'499'999'999, "1", "1.5 GB"}}) {
    entry.memoryBytes = bytes;
    EXPECT_EQ(memoryMetricLabel(entry, true), hidden) << bytes;
    EXPECT_EQ(memoryMetricLabel(entry, false), shown) << bytes;
  }
  entry = {};
  EXPECT_EQ(cpuMetricLabel(entry, true), std::nullopt);
  EXPECT_EQ(memoryMetricLabel(entry, true), std::nullopt);
}

TEST(OverviewCardRules, EndpointAndCompactStorage) {
  const OverviewServerEndpoint endpoint{"8080", Url::parse("http://localhost:8080/")};
  const auto target = Url::parse("http://localhost:8080/pc/PolicyCenter.do");
  EXPECT_EQ(cardServerEndpoint(endpoint, ProjectRuntimeStatus::ready, target)->readyURL, target);
  EXPECT_EQ(cardServerEndpoint(endpoint, ProjectRuntimeStatus::ready, std::nullopt)->readyURL, std::nullopt);
  EXPECT_EQ(cardServerEndpoint(endpoint, ProjectRuntimeStatus::running, target)->readyURL, std::nullopt);
  EXPECT_EQ(cardServerEndpoint(std::nullopt, ProjectRuntimeStatus::ready, target), std::nullopt);
  EXPECT_TRUE(usesCompactStorage(Mode::hidden, false, false, false));
  EXPECT_FALSE(usesCompactStorage(Mode::hidden, false, false, true));
  EXPECT_FALSE(usesCompactStorage(Mode::lifecycleActions, false, false, false));
}

TEST(OverviewCardRules, InstallDetailTexts) {
  PortableRuntimeInstallProgress progress;
  progress.phase = PortableRuntimeInstallProgressPhase::downloading;
  EXPECT_EQ(installProgressDetailText(progress), "Downloading");
  progress.currentBytes = 1'000'000;
  progress.totalBytes = 2'000'000;
  EXPECT_EQ(installProgressDetailText(progress), "Downloading \u00B7 " + *progress.byteProgressText());
  progress.phase = PortableRuntimeInstallProgressPhase::failed;
  EXPECT_EQ(installProgressDetailText(progress), "Installation failed");
}

TEST(OverviewCardRules, TotalsShowOnlyForSeveralDistinctProjects) {
  auto section = [](std::string id, std::vector<std::string> roots) {
    OverviewProductSection s;
    s.id = id;
    for (auto& root : roots) s.ideGroups.push_back({ide(root, root, "Server", {"Server"}), {}, {}});
    return s;
  };
  const std::vector<OverviewProductSection> sections{section("policycenter", {"/p/a", "/p/b"}),
                                                     section("billingcenter", {"/p/c", "/p/c/"})};
  EXPECT_EQ(pageTotals(sections, OverviewResourceTotalsMode::overall), (OverviewPageTotals{true, {}}));
  EXPECT_EQ(pageTotals(sections, OverviewResourceTotalsMode::perCategory),
            (OverviewPageTotals{false, {"policycenter"}}));
  EXPECT_EQ(pageTotals(sections, OverviewResourceTotalsMode::none), (OverviewPageTotals{}));
  EXPECT_EQ(pageTotals({section("x", {"/p/a", "/p/a/"})}, OverviewResourceTotalsMode::overall).overall, false);
  EXPECT_EQ(pageTopMargin(false, false), 12);
  EXPECT_EQ(pageTopMargin(true, false), 24);
  EXPECT_EQ(pageTopMargin(true, true), 0);
}

TEST(OverviewCardRules, TitleDraftCommitsOnlyAChangedTitle) {
  OverviewTitleDraft draft;
  draft.begin("a", "alpha");
  EXPECT_TRUE(draft.isEditing("a", "alpha"));
  EXPECT_EQ(draft.takeCommit("a", "alpha"), std::nullopt);  // nothing typed
  EXPECT_FALSE(draft.isEditing("a", "alpha"));
  draft.begin("a", "alpha");
  draft.update("b", "other");  // another card's write is dropped
  draft.update("a", "alpha");
  EXPECT_EQ(draft.takeCommit("a", "alpha"), std::nullopt);  // same text
  draft.begin("a", "alpha");
  draft.update("a", "  beta ");
  EXPECT_EQ(draft.takeCommit("a", "alpha"), "  beta ");  // handed on as typed
  draft.begin("a", "alpha");
  draft.update("a", "beta");
  EXPECT_FALSE(draft.isEditing("a", "renamed elsewhere"));
  EXPECT_EQ(draft.takeCommit("a", "renamed elsewhere"), std::nullopt);
}

CodexSessionSummary session(std::string id, std::vector<std::string> roots,
                            std::optional<int> createdMinutes = std::nullopt) {
  CodexSessionSummary s;
  s.id = std::move(id);
  s.projectRoots = std::move(roots);
  if (createdMinutes) s.createdAt = CodexSessionSummary::Date{} + std::chrono::minutes(*createdMinutes);
  return s;
}

TEST(CodexRouting, SessionsMatchTheirProjectAndEnclosingProjects) {
  testing::TempDir dir;
  const auto outer = (dir.path() / "work").string();
  const auto inner = (dir.path() / "work/proj").string();
  std::filesystem::create_directories(inner + "/a/b");
  OverviewProductSection section;
  section.ideGroups = {{ide("outer", outer, "Server", {"Server"}), {}, {}},
                       {ide("inner", inner, "Server", {"Server"}), {}, {}},
                       {ide("other", inner + "2", "Server", {"Server"}), {}, {}}};
  const auto matched = codexSessionsByProjectID(
      {section}, {session("deep", {inner + "/a/b"}), session("blank", {"  "}), session("relative", {"proj"})});
  ASSERT_EQ(matched.size(), 2u);
  EXPECT_EQ(matched.at("inner")[0].id, "deep");
  EXPECT_EQ(matched.at("outer")[0].id, "deep");
  EXPECT_EQ(CodexSessionPresentation::canonicalProjectPathForMatching("/a/b/../c/"), "/a/c");
  EXPECT_EQ(CodexSessionPresentation::canonicalProjectPathForMatching("relative/dir"), std::nullopt);
}

TEST(CodexRouting, RailSlotsLayoutAndOrdinals) {
  using namespace CodexOverviewRailPresentation;
  for (const auto& [height, slots] :
       std::vector<std::pair<double, std::int64_t>>{{26, 0}, {56, 0}, {57, 1}, {87, 1}, {88, 2}, {118, 2}, {119, 3}})
    EXPECT_EQ(codexRailSessionSlots(height), slots) << height;
  EXPECT_EQ(codexRailSessionSlots(std::nullopt), 2);
  EXPECT_EQ(sessionSlotCapacity(100, 0, 5), 0);
  EXPECT_EQ(sessionSlotCapacity(100, 26, -1), 0);

  const std::vector sessions{session("a", {}), session("b", {}), session("c", {}), session("d", {})};
  EXPECT_EQ(layout({sessions.begin(), sessions.begin() + 3}, 3).showsOverflow, false);
  const auto four = layout(sessions, 3);
  EXPECT_EQ(four.visibleSessions.size(), 2u);
  EXPECT_EQ(four.hiddenSessions.size(), 2u);
  EXPECT_TRUE(four.showsOverflow);
  const auto one = layout({sessions.begin(), sessions.begin() + 2}, 1);
  EXPECT_TRUE(one.visibleSessions.empty());
  EXPECT_TRUE(one.showsOverflow);
  EXPECT_FALSE(layout(sessions, 0).showsOverflow);

  CodexSessionOrdinalRegistry registry({session("ten", {}, 600), session("nine", {}, 540), session("undated", {})});
  EXPECT_EQ(registry.ordinal("nine"), 1);
  EXPECT_EQ(registry.ordinal("ten"), 2);
  EXPECT_EQ(registry.ordinal("undated"), 3);
  registry.update({session("ten", {}, 600), session("undated", {}), session("new", {}, 700)});
  EXPECT_EQ(registry.ordinal("new"), 4);
  EXPECT_EQ(registry.ordinal("nine"), std::nullopt);
}

}  // namespace
}  // namespace velmora::mac

namespace velmora::mac {
namespace {

IdeDiscoveryFastServerModeComponent component(std::string id, std::string title, std::string effect,
                                              std::optional<std::string> warning = std::nullopt,
                                              std::string status = "active") {
  IdeDiscoveryFastServerModeComponent c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.effect = std::move(effect);
  c.warning = std::move(warning);
  c.status = std::move(status);
  c.active = true;
  return c;
}

TEST(ProjectsHelpItems, FastServerModeRowsKeepComponentNumbersAndFallBackToTheFixedRow) {
  EXPECT_EQ(projectsFastServerModeHelpItems(std::nullopt),
            (std::vector<ProjectsHoverHelpItem>{{"legacy-product-model-recipe", "Fast Server Mode",
                                                 "Skips Product Model Verification and enables Product Model "
                                                 "bulk-loading boost."}}));
  IdeDiscoveryFastServerMode mode;
  mode.components = {component("a", "A", "  "), component("b", " B ", "does b"), component("c", "", "does c"),
                     component("n", "N", "skipped", std::nullopt, "not_applicable")};
  EXPECT_EQ(projectsFastServerModeHelpItems(mode),
            (std::vector<ProjectsHoverHelpItem>{{"b-1", "B", "does b"}, {"c-2", "", "does c"}}));
  mode.components = {component("n", "N", "skipped", std::nullopt, "not_applicable")};
  EXPECT_EQ(projectsFastServerModeHelpItems(mode).at(0).id, "legacy-product-model-recipe");
}

TEST(ProjectsHelpItems, WarningRowsPerMessageAndMatchingComponent) {
  EXPECT_TRUE(projectsFastServerModeWarningItems(std::nullopt).empty());
  IdeDiscoveryFastServerMode mode;
  mode.components = {component("x", " Boost ", "e", "Boost is off"), component("y", "Boost", "e", "Boost is off"),
                     component("z", "Other", "e", "Boost is off")};
  mode.warnings = {"`Name`  the detail ", "plain warning"};
  const auto rows = projectsFastServerModeWarningItems(mode);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (ProjectsHoverHelpItem{"fast-server-mode-warning-0-0", "Name", "the detail"}));
  EXPECT_EQ(rows[1], (ProjectsHoverHelpItem{"fast-server-mode-warning-1-0", "", "plain warning"}));
  // Two components titled "Boost" give one row; the third its own, numbered after the dropped one.
  EXPECT_EQ(rows[2], (ProjectsHoverHelpItem{"fast-server-mode-warning-2-0", "Boost", "Boost is off"}));
  EXPECT_EQ(rows[3], (ProjectsHoverHelpItem{"fast-server-mode-warning-2-2", "Other", "Boost is off"}));

  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(projectsWarningPresentation("`A` b", "F"), (Pair{"A", "b"}));
  EXPECT_EQ(projectsWarningPresentation("`A`", "F"), (Pair{"F", "`A`"}));
  EXPECT_EQ(projectsWarningPresentation("``x", "F"), (Pair{"F", "``x"}));
  EXPECT_EQ(projectsWarningPresentation("`open", "F"), (Pair{"F", "`open"}));
  EXPECT_EQ(projectsWarningPresentation("", "F"), (Pair{"F", ""}));
}

TEST(OverviewCardRules, FastServerModeSwitchOfTheCard) {
  auto pc = ide("pc", "/w/pc", "Server", {"Server"});
  auto other = ide("bc", "/w/bc", "Server", {"Server"}, "BillingCenter");
  const auto off = applicationPropertiesSwitch(other, std::nullopt, false, false, true);
  EXPECT_FALSE(off.isControllable);
  EXPECT_EQ(off.texts.accessibilityValue, "Unavailable");
  EXPECT_EQ(off.texts.help, "Overview lightning properties are available only for PolicyCenter projects.");
  IdeDiscoveryFastServerMode partial;
  partial.boostPropertyEnabled = true;
  const auto warned = applicationPropertiesSwitch(pc, partial, true, false, true);
  EXPECT_TRUE(warned.isControllable);
  EXPECT_EQ(warned.texts.accessibilityValue, "On, Warning");
  ASSERT_TRUE(warned.warningSummary);
  EXPECT_TRUE(warned.texts.accessibilityHint.ends_with("\nWarning: " + *warned.warningSummary));
  EXPECT_TRUE(warned.texts.help.starts_with("Overview lightning properties for pc\nChanges:\n"));
  EXPECT_EQ(applicationPropertiesSwitch(pc, std::nullopt, false, true, true).texts.accessibilityValue, "Updating");
  EXPECT_EQ(applicationPropertiesSwitch(pc, std::nullopt, false, false, false).texts.accessibilityValue, "Unavailable");
}

}  // namespace
}  // namespace velmora::mac

namespace velmora::mac {
namespace {

TEST(OverviewCardRules, FullFastServerModeSwitchAndTheProjectsPageControls) {
  auto pc = ide("pc", "/w/pc", "Server", {"Server"});
  auto bc = ide("bc", "/w/bc", "Server", {"Server"}, "BillingCenter");
  const auto other = fullOptimizationSwitch(bc, std::nullopt, false, false, true);
  EXPECT_EQ(other.texts.help, "Fast Server Mode is available only for PolicyCenter projects.");  // no Changes list
  EXPECT_EQ(other.texts.accessibilityValue, "Unavailable");
  // A recipe still active on a runtime that cannot be inspected can be switched off.
  IdeDiscoveryFastServerMode active;
  active.projectRecipeEnabled = true;
  const auto off = fullOptimizationSwitch(pc, active, true, false, true);
  EXPECT_TRUE(off.isControllable);
  EXPECT_TRUE(off.texts.help.starts_with("Turn off the complete active Fast Server Mode recipe for pc, including"));
  EXPECT_TRUE(off.texts.accessibilityHint.starts_with("Restores the complete active Fast Server Mode recipe"));
  EXPECT_EQ(fullOptimizationSwitch(pc, active, true, true, true).texts.help.substr(0, 35),
            "Enabling Fast Server Mode for pc\u2026");
  IdeDiscoveryFastServerMode unsupported;
  unsupported.message = "  Not for this runtime.  ";
  EXPECT_TRUE(fullOptimizationSwitch(pc, unsupported, false, false, true)
                  .texts.help.starts_with("Not for this runtime.\nChanges:"));

  using S = ProjectWebResourcesButtonState;
  EXPECT_EQ(webResourcesButtonPresentation(S::hidden), std::nullopt);
  const auto stopping = webResourcesButtonPresentation(S::stopping);
  EXPECT_FALSE(stopping->isEnabled);
  EXPECT_TRUE(stopping->isLoading);
  EXPECT_EQ(stopping->accessibilityTitle, "Stopping Web Resources");
  EXPECT_EQ(webResourcesButtonPresentation(S::running)->accessibilityTitle, "Stop Web Resources");
  EXPECT_EQ(webResourcesButtonPresentation(S::unavailable)->accessibilityValue, "Unavailable");

  EXPECT_EQ(serverLaunchProfileSwitchTexts(false, "pc").help, "Adaptive Memory: Off for pc");
  EXPECT_EQ(serverLaunchProfileSwitchTexts(true, "pc").accessibilityValue, "On");
  EXPECT_EQ(serverLaunchProfileWrite(true, true), std::nullopt);
  EXPECT_EQ(serverLaunchProfileWrite(false, true), true);
}

}  // namespace
}  // namespace velmora::mac
