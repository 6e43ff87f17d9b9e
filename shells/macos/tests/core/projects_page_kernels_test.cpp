// The Projects page's pure kernels: the selection that passes to a neighbour, the width table,
// the header's flow and groups measurements and the section grids, the process order and totals,
// the header buttons' enabling rules and the texts of its buttons, rows and states.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "projects_page/page_layout.hpp"
#include "projects_page/page_rules.hpp"
#include "projects_page/process_presentation.hpp"

namespace velmora::mac {
namespace {

using Ids = std::vector<std::string>;

TEST(ProjectsSelectionPolicy, KeepsOrHandsTheSelectionToTheNearestSurvivor) {
  struct Case {
    std::optional<std::string> selected;
    Ids previous, current;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"b", {"a", "b", "c"}, {"a", "c"}, "c"},       // the next neighbour takes it
      {"c", {"a", "c"}, {"a"}, "a"},                 // the last one hands it back
      {"z", {"a", "b"}, {"a", "b"}, "a"},            // never seen: the first
      {"b", {"a", "b", "c"}, {"c", "a", "b"}, "b"},  // moved: kept
      {std::nullopt, {}, {"x", "y"}, "x"},           // nothing yet: the first
      {"b", {"a", "b", "c", "d"}, {"a", "d"}, "d"},  // skips a vanished neighbour
      {"b", {"a", "b"}, {}, std::nullopt},           // no projects: none
      {"b", {"a", "b"}, {"q"}, "q"},                 // no former neighbour left
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProjectsSelectionPolicy::reconciledSelection(c.selected, c.previous, c.current), c.expected)
        << c.selected.value_or("-");
}

TEST(ProjectsPageLayout, WidthTable) {
  using W = ProjectsWorkspaceLayoutMode;
  using D = ProjectsDetailLayoutMode;
  struct Case {
    double width;
    W mode;
    double content;
    D detail;
  };
  for (const auto& c : std::vector<Case>{{795, W::compact, 759, D::oneColumn},
                                         {796, W::compact, 760, D::twoColumn},
                                         {839, W::compact, 803, D::twoColumn},
                                         {840, W::wide, 547, D::oneColumn},
                                         {1052, W::wide, 759, D::oneColumn},
                                         {1053, W::wide, 760, D::twoColumn},
                                         {1293, W::wide, 1000, D::twoColumn},
                                         {3000, W::wide, 1000, D::twoColumn},
                                         {10, W::compact, 0, D::oneColumn}}) {
    const auto layout = ProjectsPageLayout::of(c.width);
    EXPECT_EQ(layout.layoutMode, c.mode) << c.width;
    EXPECT_EQ(layout.detailContentWidth, c.content) << c.width;
    EXPECT_EQ(layout.detailLayoutMode, c.detail) << c.width;
  }
}

// Subviews of fixed ideal sizes that take the offered width when narrower.
struct Fixed {
  std::vector<LayoutSize> ideal;
  LayoutSize operator()(int i, double width) const { return {std::min(width, ideal[i].width), ideal[i].height}; }
};

TEST(ProjectsHeaderActionFlowLayout, WrapsRowsAndAlignsThemTrailing) {
  const Fixed views{{{100, 30}, {80, 44}, {60, 30}}};
  const auto leading = ProjectsHeaderActionFlowAlignment::leading;
  const auto trailing = ProjectsHeaderActionFlowAlignment::trailing;
  // No width: one line, the total width.
  auto line = measureFlowLayout(leading, 8, 2, std::nullopt, views.ideal, views);
  EXPECT_EQ(line.size, (LayoutSize{256, 44}));
  EXPECT_EQ(line.items[2].x, 196);
  // 200 points: the third wraps; trailing moves the shorter second row to the right edge.
  auto wrapped = measureFlowLayout(trailing, 8, 2, 200, views.ideal, views);
  EXPECT_EQ(wrapped.items[2].row, 1);
  EXPECT_EQ(wrapped.items[2].y, 46);
  EXPECT_EQ(wrapped.contentWidth, 188);
  EXPECT_EQ(wrapped.items[2].x, 128);
  EXPECT_EQ(wrapped.size, (LayoutSize{188, 76}));
  EXPECT_EQ(flowBlockOffset(trailing, 200, wrapped.contentWidth), 12);
  EXPECT_EQ(flowBlockOffset(leading, 200, wrapped.contentWidth), 0);
  // Narrower than the first: it gets the offered width and stays on the first row.
  auto narrow = measureFlowLayout(leading, 8, 2, 50, views.ideal, views);
  EXPECT_EQ(narrow.items[0].size.width, 50);
  EXPECT_EQ(narrow.items[0].row, 0);
  // A zero-width first item leaves no gap before the next.
  const Fixed hidden{{{0, 0}, {80, 44}}};
  EXPECT_EQ(measureFlowLayout(leading, 8, 2, 300, hidden.ideal, hidden).items[1].x, 0);
  // Nothing offered: an empty measurement.
  EXPECT_TRUE(measureFlowLayout(leading, 8, 2, 0, views.ideal, views).items.empty());
}

TEST(ProjectsHeaderActionGroupsLayout, SharesARowUntilTheGroupsDoNotFit) {
  const Fixed groups{{{200, 44}, {100, 30}}};
  auto fits = measureGroupsLayout(12, 2, 312, groups.ideal, groups);
  EXPECT_TRUE(fits.sharesRow);
  EXPECT_EQ(fits.width, 312);
  EXPECT_EQ(fits.height, 44);
  auto stacked = measureGroupsLayout(12, 2, 311, groups.ideal, groups);
  EXPECT_FALSE(stacked.sharesRow);
  EXPECT_EQ(stacked.height, 76);
  // An empty second group keeps one row at any width and adds no gap.
  const Fixed lone{{{200, 44}, {0, 0}}};
  EXPECT_TRUE(measureGroupsLayout(12, 2, 50, lone.ideal, lone).sharesRow);
  // One or three subviews: nothing.
  const Fixed three{{{1, 1}, {1, 1}, {1, 1}}};
  EXPECT_TRUE(measureGroupsLayout(12, 2, 300, three.ideal, three).empty);
}

TEST(ProjectsGrids, ColumnsRowsAndSeparators) {
  const Fixed three{{{300, 40}, {300, 60}, {300, 20}}};
  EXPECT_EQ(measureResponsiveGrid(16, 16, 759.9, three.ideal, three).columns, 1);
  const auto two = measureResponsiveGrid(16, 16, 760, three.ideal, three);
  EXPECT_EQ(two.columns, 2);
  EXPECT_EQ(two.columnWidth, 372);
  EXPECT_EQ(two.items[2].column, 0);
  EXPECT_EQ(two.items[2].yOffset, 76);
  EXPECT_EQ(two.height, 96);
  const Fixed one{{{300, 40}}};
  EXPECT_EQ(measureResponsiveGrid(16, 16, 2000, one.ideal, one).columns, 1);
  const auto performance = measurePerformanceGrid(4, 10, 0, 320, three.ideal, three);
  EXPECT_EQ(performance.columns, 3);
  EXPECT_EQ(performance.columnWidth, 100);
  EXPECT_EQ(performance.items[0].height, 60);  // one row, equally tall
  EXPECT_EQ(measurePerformanceGrid(0, 10, 0, 320, three.ideal, three).columns, 1);

  using D = ProjectsPerformanceGridCellDividers;
  const std::vector<bool> trailing = {true, false, true, false, false}, bottom = {true, true, true, true, false};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(D::showsTrailingDivider(i, 5, 2), trailing[i]) << i;
    EXPECT_EQ(D::showsBottomDivider(i, 5, 2), bottom[i]) << i;
  }
  EXPECT_FALSE(D::showsTrailingDivider(0, 1, 1));
  EXPECT_FALSE(D::showsBottomDivider(0, 1, 1));
}

ProcessScanEntry process(std::uint32_t pid, ProcessScanKind::Case kind, std::optional<std::uint32_t> cpu = {},
                         std::optional<std::uint64_t> memory = {}) {
  ProcessScanEntry e;
  e.pid = pid;
  e.kind = ProcessScanKind::of(kind);
  e.displayName = "p" + std::to_string(pid);
  e.cpuTenthsPercent = cpu;
  e.memoryBytes = memory;
  return e;
}

ProcessScanEntry server(std::uint32_t pid, const char* status, bool ownsUIPort) {
  auto e = process(pid, ProcessScanKind::Case::zedorizidServer);
  e.serverStatus = ServerProcessStatus::fromWireName(status);
  if (ownsUIPort) e.evidence.push_back({"ui_port_owner", ProcessEvidenceStrength::strong, "lsof"});
  return e;
}

std::vector<std::string> roles(const ProjectsProcessPresentation& p) {
  std::vector<std::string> out;
  for (const auto& item : p.items) out.push_back(std::to_string(item.entry.pid) + ":" + item.role);
  return out;
}

TEST(ProjectsProcessPresentation, OrdersServersThenRelatedAndTotalsWhatItShows) {
  EXPECT_EQ(roles({{server(5, "starting", false)}, {}}), Ids{"5:Main"});
  EXPECT_EQ(roles({{server(100, "starting", false), server(900, "ready", false)}, {}}),
            (Ids{"900:Secondary", "100:Secondary"}));
  EXPECT_EQ(roles({{server(100, "ready", false), server(900, "starting", true)}, {}}),
            (Ids{"900:Main", "100:Secondary"}));

  std::vector<ProcessScanEntry> related;
  related.push_back(process(100, ProcessScanKind::Case::zedorizidStudio, 10, 1000));
  related.push_back(process(900, ProcessScanKind::Case::serverHelper, 10, 1000));
  for (std::uint32_t pid = 200; pid < 210; ++pid)
    related.push_back(process(pid, ProcessScanKind::Case::unknown, 10, 1000));
  const ProjectsProcessPresentation p({}, related);
  ASSERT_EQ(p.items.size(), 10u);
  EXPECT_EQ(p.items[0].entry.pid, 900u);
  EXPECT_EQ(p.items[1].entry.pid, 100u);
  EXPECT_EQ(p.items[1].role, "Studio");
  EXPECT_EQ(p.items[9].entry.pid, 207u);  // the last two unknown ones are dropped
  EXPECT_EQ(p.totalCPUTenthsPercent, 100u);
  EXPECT_EQ(p.totalMemoryBytes, 10000u);
  EXPECT_EQ(p.items[0].id(), "pid:900");

  const ProjectsProcessPresentation none({}, {});
  EXPECT_FALSE(none.totalCPUTenthsPercent);
  EXPECT_FALSE(none.resourceSummaryText());
  EXPECT_EQ(ProjectsProcessPresentation({process(1, ProcessScanKind::Case::zedorizidStudio, 700),
                                         process(2, ProcessScanKind::Case::zedorizidStudio, 650)},
                                        {})
                .resourceSummaryText(),
            "CPU 135%");
  const auto ramOnly = ProjectsProcessPresentation(
      {}, {process(1, ProcessScanKind::Case::zedorizidStudio, std::nullopt, 3400000000)});
  EXPECT_EQ(ramOnly.resourceSummaryText(), "RAM 3.4 GB");
  EXPECT_EQ(ProjectsProcessPresentation({}, {process(1, ProcessScanKind::Case::zedorizidStudio, 125, 3400000000)})
                .resourceSummaryText(),
            "CPU 12.5% · RAM 3.4 GB");
}

TEST(ProjectsProcessRowTexts, TooltipValueAndActionByKind) {
  using T = ProjectsProcessRowTexts;
  const ProjectsProcessPresentation lone({server(4242, "ready", false)}, {});
  const auto& item = lone.items.front();
  EXPECT_EQ(T::helpText(item), "Main Server, PID 4242, Port unavailable, CPU unavailable, RAM unavailable");
  EXPECT_EQ(T::accessibilityValue(item), "Process ID 4242, Port unavailable, CPU unavailable, RAM unavailable");
  EXPECT_EQ(T::actionHelpText(item), "Stop Server process PID 4242");
  EXPECT_EQ(T::port(item.entry), "--");
  auto studio = process(7, ProcessScanKind::Case::zedorizidStudio, 125, 1'250'000'000);
  studio.serverPort = 8080;
  const ProjectsProcessPresentation related({}, {studio, process(9, ProcessScanKind::Case::serverHelper)});
  EXPECT_EQ(T::actionHelpText(related.items[1]), "Close Zedorizid Studio PID 7");
  EXPECT_EQ(T::actionHelpText(related.items[0]), "Terminate p9 process PID 9");
  EXPECT_EQ(T::cpu(related.items[1].entry), "12.5%");
  EXPECT_EQ(T::memory(related.items[1].entry), "1.25 GB");
  EXPECT_EQ(T::port(related.items[1].entry), "8080");
}

TEST(ProjectsHeaderActions, BuildOpenAndCloseFollowTheirConditions) {
  ProjectsHeaderFacts ready;
  ready.hasProjectRoot = true;
  ready.canStartIDEProjectBuild = true;
  ready.isIDEOpenOperationAvailable = true;
  EXPECT_TRUE(ProjectsHeaderActions::canRunProjectBuildTask(ready));
  // Each blocker alone disables Build.
  for (bool ProjectsHeaderFacts::*blocker :
       {&ProjectsHeaderFacts::isOpeningIDE, &ProjectsHeaderFacts::isClosingIDE,
        &ProjectsHeaderFacts::isRestoreInProgress, &ProjectsHeaderFacts::isMinimalUIThemeUpdating,
        &ProjectsHeaderFacts::isBuildAcceleratorUpdating, &ProjectsHeaderFacts::isLifecycleTransitionInProgress}) {
    auto f = ready;
    f.*blocker = true;
    EXPECT_FALSE(ProjectsHeaderActions::build(f).isPressable());
  }
  auto building = ready;
  building.isBuildingProject = true;
  building.canCancelProjectBuild = true;
  auto cancel = ProjectsHeaderActions::build(building);
  EXPECT_EQ(cancel.title, "Cancel Build");
  EXPECT_TRUE(cancel.isPressable());
  EXPECT_EQ(cancel.accessibilityValue(), "In progress");
  building.isCancellingProjectBuild = true;
  EXPECT_FALSE(ProjectsHeaderActions::build(building).isPressable());
  EXPECT_TRUE(ProjectsHeaderActions::build(building).isLoading);

  // A blank root: no Build, Open IDE disabled, the IDE group only while the IDE is busy or open.
  ProjectsHeaderFacts rootless;
  rootless.isIDEOpenOperationAvailable = true;
  EXPECT_FALSE(ProjectsHeaderActions::showsBuild(rootless));
  EXPECT_FALSE(ProjectsHeaderActions::showsIDEGroup(rootless));
  EXPECT_FALSE(ProjectsHeaderActions::openIDE(rootless).isEnabled);
  EXPECT_FALSE(ProjectsHeaderActions::hasProjectHeaderActions(rootless));
  rootless.isIDEOpen = true;
  EXPECT_TRUE(ProjectsHeaderActions::showsIDEGroup(rootless));
  EXPECT_TRUE(ProjectsHeaderActions::showsCloseIDE(rootless));

  auto open = ready;
  open.isIDEOpen = true;
  open.isRunning = true;
  EXPECT_EQ(ProjectsHeaderActions::openIDE(open).title, "Focus IDE");
  EXPECT_TRUE(ProjectsHeaderActions::openIDE(open).isEnabled);  // the busy flag leaves Open IDE alone
  EXPECT_FALSE(ProjectsHeaderActions::closeIDE(open).isEnabled);
  EXPECT_EQ(ProjectsIDEActionButtonState{}.resolvedActionTitle(), "Open IDE");
}

TEST(ProjectsServerActionButton, TitlesValuesAndReasons) {
  using A = OverviewServerAction;
  const auto stopping = ProjectsServerActionButtonPresentation::of(A::stop, true, true, std::nullopt, std::nullopt);
  EXPECT_EQ(stopping.title, "Stopping");
  EXPECT_EQ(stopping.accessibilityLabel, "Stopping server");
  EXPECT_EQ(stopping.accessibilityValue, "In progress");
  EXPECT_FALSE(stopping.isPressable);
  const auto blocked = ProjectsServerActionButtonPresentation::of(A::start, false, false, std::nullopt, "Wait");
  EXPECT_EQ(blocked.toolTip, "Wait");
  EXPECT_EQ(blocked.accessibilityValue, "Wait");
  EXPECT_EQ(blocked.accessibilityHint, "Wait");
  const auto plain = ProjectsServerActionButtonPresentation::of(A::forceStop, false, false, std::nullopt, std::nullopt);
  EXPECT_EQ(plain.toolTip, "Force stop server after safety check");
  EXPECT_EQ(plain.accessibilityValue, "Unavailable");
  const auto reload = ProjectsServerActionButtonPresentation::of(A::restart, true, false,
                                                                 OverviewServerRestartPresentation::reload, std::nullopt);
  EXPECT_EQ(reload.title, "Reload");
  EXPECT_EQ(reload.toolTip, "Reload server after safety check");
  EXPECT_EQ(reload.accessibilityValue, "Ready");
}

TEST(ProjectsPageTexts, SidebarProductMaintenanceAndStates) {
  using T = ProjectsSidebarTexts;
  EXPECT_EQ(T::projectCountLabel(1), "1 project");
  EXPECT_EQ(T::projectCountLabel(0), "0 projects");
  EXPECT_EQ(T::projectCountLabel(2), "2 projects");
  EXPECT_EQ(T::accessibilityStatusLabel(ProjectRuntimeStatus::ready, true, false, " ClaimCenter "),
            "Application ClaimCenter · Ready");
  EXPECT_EQ(T::accessibilityStatusLabel(ProjectRuntimeStatus::ready, false, false, "ClaimCenter"),
            "Application selection required");
  EXPECT_EQ(T::accessibilityStatusLabel(ProjectRuntimeStatus::stopped, true, true, ""), "Build in progress");
  EXPECT_EQ(T::accessibilityLabel("main", " ", "Stopped", true), "main, Zedorizid, Stopped, selected");
  EXPECT_EQ(serverStatusText(ProjectRuntimeStatus::ready), "Server UI ready");

  using P = ProjectsProductPresentation;
  EXPECT_EQ(P::productValue("PolicyCenter", "10.2.3"), "PolicyCenter · 10.2.3");
  EXPECT_EQ(P::productValue("PolicyCenter", " "), "PolicyCenter");
  EXPECT_EQ(P::productStorageValue("", std::nullopt, "3.4 GB"), "Zedorizid · 3.4 GB");

  using M = ProjectsMaintenanceButtonTexts;
  EXPECT_EQ(M::confirmationMessage(false, "main"), "Run gwb clean for main?");
  EXPECT_EQ(M::confirmationMessage(true, "main"), "Run gwb clean and delete idea-gclasses for main?");
  EXPECT_EQ(M::confirmButtonTitle(true), "Run Full Clean");
  EXPECT_EQ(M::helpText(false, "main", true, std::nullopt), "Run gwb clean for main");
  EXPECT_EQ(M::helpText(true, "main", false, std::nullopt),
            "Run gwb clean and delete modules/configuration/plugins/Gosu/idea-gclasses unavailable");
  EXPECT_EQ(M::helpText(false, "main", false, "Cleaning"), "Cleaning for main");
  EXPECT_EQ(M::accessibilityState(false, false), "Unavailable");

  EXPECT_FALSE(ProjectsRemoveProjectButton::isEnabled(true, false, true));
  EXPECT_FALSE(ProjectsRemoveProjectButton::isEnabled(false, false, false));
  EXPECT_EQ(ProjectsFolderActionButtonTexts::helpText(ProjectsFolderActionMode::copy, "main"),
            "Copy folder path for main");
  EXPECT_EQ(EmptyIDEProjectStateTexts::noProjects(true).title, "Loading projects…");
  EXPECT_EQ(EmptyIDEProjectStateTexts::noProjects(false).title, "No projects yet");
  EXPECT_EQ(EmptyIDEProjectStateTexts::unavailable().message, "Choose another project from the project list.");
}

TEST(ProjectsDatabaseAccessRefresh, EachConditionBlocksAndABlankEnvironmentToo) {
  ProjectsDatabaseAccessRefreshFacts ready;
  ready.isApplicationSelectable = true;
  ready.environmentName = "local";
  EXPECT_FALSE(ready.isBlocked());
  for (bool ProjectsDatabaseAccessRefreshFacts::*blocker :
       {&ProjectsDatabaseAccessRefreshFacts::isRunning, &ProjectsDatabaseAccessRefreshFacts::isEnvironmentSavePending,
        &ProjectsDatabaseAccessRefreshFacts::isApplicationVMArgumentsSavePending,
        &ProjectsDatabaseAccessRefreshFacts::isSQLApplyActive, &ProjectsDatabaseAccessRefreshFacts::isSQLApplyPreparing,
        &ProjectsDatabaseAccessRefreshFacts::isSQLGenerating, &ProjectsDatabaseAccessRefreshFacts::isRestoreInProgress}) {
    auto f = ready;
    f.*blocker = true;
    EXPECT_TRUE(f.isBlocked());
  }
  auto unselectable = ready;
  unselectable.isApplicationSelectable = false;
  EXPECT_TRUE(unselectable.isBlocked());
  auto blank = ready;
  blank.environmentName.clear();
  EXPECT_TRUE(blank.isBlocked());
}

TEST(ProjectsPerformanceLayout, CellsAndColumns) {
  using G = ProjectsPerformanceGroup;
  using L = ProjectsPerformanceLayout;
  EXPECT_EQ(L::groups(true, false, true),
            (std::vector<G>{G::buildAccelerator, G::fastServerMode, G::minimalUITheme, G::adaptiveMemory}));
  EXPECT_EQ(L::groups(true, true, true), std::vector<G>{G::buildAccelerator});
  EXPECT_EQ(L::groups(false, false, false), (std::vector<G>{G::fastServerMode, G::adaptiveMemory}));
  EXPECT_TRUE(L::groups(false, true, true).empty());
  for (const auto& [width, columns] : std::vector<std::pair<double, int>>{
           {920, 4}, {919, 2}, {560, 2}, {559, 1}, {-5, 1}, {std::nan(""), 1}})
    EXPECT_EQ(L::columnCount(width), columns) << width;
}

TEST(ProjectsDatabaseReadiness, SelectionCapabilityAndBlockers) {
  using R = ProjectsDatabaseReadiness;
  ProjectsDatabaseFacts ready;
  ready.selectedApplicationName = " Server ";
  ready.selectedEnvironmentName = "local";
  ready.selectableApplications = {"Server"};
  ready.capability = IdeDiscoveryDatabaseCapability{IdeDiscoveryDatabaseBackend::h2File, true, true};
  ready.isDatabaseAccessAvailable = true;
  EXPECT_TRUE(R::canGenerateSQL(ready));
  EXPECT_TRUE(R::canRestoreDatabase(ready));
  EXPECT_FALSE(R::sqlUnavailableMessage(ready));
  // No ready selection: nothing offered and nothing said.
  for (const auto& unready : std::vector<std::function<void(ProjectsDatabaseFacts&)>>{
           [](auto& f) { f.selectedApplicationName = "server"; },  // letter case differs
           [](auto& f) { f.selectedEnvironmentName = "  "; },
           [](auto& f) { f.selectableApplications = {}; }}) {
    auto f = ready;
    unready(f);
    EXPECT_FALSE(R::databaseSelectionIsReady(f));
    EXPECT_FALSE(R::canRestoreDatabase(f));
    EXPECT_FALSE(R::sqlUnavailableMessage(f));
    EXPECT_FALSE(R::restoreUnavailableMessage(f));
  }
  // A running restore blocks SQL, not the restore's own readiness.
  auto restoring = ready;
  restoring.isRestoreInProgress = true;
  EXPECT_FALSE(R::canGenerateSQL(restoring));
  EXPECT_TRUE(R::canRestoreDatabase(restoring));
  auto checking = ready;
  checking.isDatabaseAccessAvailable = false;
  EXPECT_FALSE(R::canGenerateSQL(checking));
  // The two messages by capability.
  auto h2 = ready;
  h2.capability = IdeDiscoveryDatabaseCapability{IdeDiscoveryDatabaseBackend::h2File, false, false};
  EXPECT_TRUE(R::sqlUnavailableMessage(h2)->starts_with("This H2 database is unavailable"));
  EXPECT_EQ(R::restoreUnavailableMessage(h2), "Restore is unavailable for the selected database.");
  auto none = ready;
  none.capability.reset();
  // Without any capability the page says why: the environment discovery examined no database for.
  const auto why = R::sqlUnavailableMessage(none);
  ASSERT_TRUE(why);
  EXPECT_TRUE(why->starts_with("Run SQL and Scripts are unavailable for the selected database. Discovery found no "
                               "database for the environment `" +
                               none.selectedEnvironmentName + "`"))
      << *why;
  auto unsupported = ready;
  unsupported.capability = IdeDiscoveryDatabaseCapability{};
  EXPECT_EQ(R::sqlUnavailableMessage(unsupported), "Run SQL and Scripts are unavailable for the selected database.");
}

}  // namespace
}  // namespace velmora::mac
