// Which Studio processes and windows belong to a project, and the fixed precedence of the busy
// states that forbid opening its IDE.

#include "ide_config/ide_window_matching.hpp"

#include <gtest/gtest.h>

#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using testing::evidence;
using testing::process;
using ScanKind = ProcessScanKind::Case;

TEST(IDEWindowMatcher, StudioPIDsOfTheProjectAndIDEInstallation) {
  auto medium = process(3, ScanKind::zedorizidStudio, "/w/pc");
  // Process 3 is missing from every result below, even where no IDE path is asked for, so lowered
  // confidence alone rules it out.
  medium.confidence = ProcessScanConfidence::medium;
  const auto scan = testing::snapshot({
      process(1, ScanKind::zedorizidStudio, "/w/pc/", {evidence("ide_app_path", "/applications/intellij idea.app\n")}),
      process(2, ScanKind::zedorizidStudio, "/w/pc"),  // no IDE path evidence
      medium,
      process(4, ScanKind::ideBuildHelper, "/w/pc", {evidence("ide_app_path", "/Applications/IntelliJ IDEA.app")}),
      process(5, ScanKind::zedorizidStudio, std::nullopt),
      process(6, ScanKind::zedorizidStudio, "/w/other", {evidence("ide_app_path", "/Applications/IntelliJ IDEA.app")}),
      process(7, ScanKind::zedorizidStudio, "/w/pc", {evidence("ide_app_path", "/Applications/Other.app")}),
  });
  // Process 1 matches although its project root ends in a slash and its evidence differs in letter
  // case and ends in a newline. Process 2 has no evidence to compare, 4 is a build helper, and 7
  // names another IDE.
  EXPECT_EQ(IDEWindowMatcher::matchingStudioPIDs(scan, "/w/pc", "/Applications/IntelliJ IDEA.app/"),
            (std::set<std::uint32_t>{1}));
  // Without an IDE path any Studio of the project matches, whichever IDE it runs.
  EXPECT_EQ(IDEWindowMatcher::matchingStudioPIDs(scan, "/w/pc", std::nullopt), (std::set<std::uint32_t>{1, 2, 7}));
  // A blank IDE path counts as none given, so it does not filter.
  EXPECT_EQ(IDEWindowMatcher::matchingStudioPIDs(scan, "/w/pc", "  "), (std::set<std::uint32_t>{1, 2, 7}));
  // A blank project root matches nothing, not even process 5, which has no root itself.
  EXPECT_TRUE(IDEWindowMatcher::matchingStudioPIDs(scan, " ", std::nullopt).empty());
}

TEST(IDEWindowMatcher, VisibleWindowsAndProjectNeedles) {
  // Only the opacity of 0.01 keeps this window from counting as visible: raising it to 0.02 below
  // is enough, at the same 300 by 200 size.
  IDEWindowSnapshot faint(1, 10, "idea", "", 0, true, 0.01, 300, 200);
  EXPECT_FALSE(IDEWindowMatcher::isVisibleApplicationWindow(faint));
  faint.alpha = 0.02;
  EXPECT_TRUE(IDEWindowMatcher::isVisibleApplicationWindow(faint));
  // Fully opaque but one unit short of the 300 that passed above, so size is checked apart from
  // opacity.
  const IDEWindowSnapshot narrow(2, 10, "idea", "", 0, true, 1, 299, 200);
  EXPECT_FALSE(IDEWindowMatcher::isVisibleApplicationWindow(narrow));
  // Both windows belong to process 10. The first in the list is skipped as not visible, and the
  // search goes on to the second.
  EXPECT_EQ(IDEWindowMatcher::matchingVisibleWindow({narrow, faint}, {10}), faint);
  // An empty process set matches no window; it does not mean any process.
  EXPECT_EQ(IDEWindowMatcher::matchingVisibleWindow({narrow, faint}, {}), std::nullopt);

  // The needles turn the home folder into a tilde and back, so the expected strings hold only with
  // this HOME.
  testing::ScopedEnv home("HOME", "/Users/ann");
  // The project name pc adds no needle of its own here, while PolicyCenter does below.
  EXPECT_EQ(IDEWindowMatcher::projectNeedles("/Users/ann/ws/pc", "pc"),
            (std::vector<std::string>{"/Users/ann/ws/pc", "~/ws/pc"}));
  // The path as given comes first, with its trailing slash, then the expanded and shortened
  // spellings without it, and the name last.
  EXPECT_EQ(IDEWindowMatcher::projectNeedles("~/ws/pc/", "PolicyCenter"),
            (std::vector<std::string>{"~/ws/pc/", "/Users/ann/ws/pc", "~/ws/pc", "PolicyCenter"}));
}

TEST(IDEWindowMatcher, ATitleMatchWinsOverANewIDEWindow) {
  testing::ScopedEnv home("HOME", "/Users/ann");
  // The owner is no IDE, yet the title holds the needle ~/ws/pc, which is enough for a match.
  const IDEWindowSnapshot old(1, "Finder", "PolicyCenter - ~/ws/pc");
  const IDEWindowSnapshot fresh(2, "IntelliJ IDEA", "Welcome");
  const IDEWindowSnapshot baseline(3, "IntelliJ IDEA", "Welcome");
  // The title match wins although that window is in the baseline {1} and comes second in the list.
  EXPECT_EQ(IDEWindowMatcher::matchingWindow({fresh, old}, {1}, "/Users/ann/ws/pc", "pc"), old);
  // No title matches here, so the choice falls to an IDE window outside the baseline: 3 is known
  // already, which leaves 2.
  EXPECT_EQ(IDEWindowMatcher::matchingWindow({baseline, fresh}, {3}, "/Users/ann/ws/pc", "pc"), fresh);
  EXPECT_EQ(IDEWindowMatcher::matchingWindow({baseline}, {3}, "/Users/ann/ws/pc", "pc"), std::nullopt);
  // The owner name decides; the same word in the title does not count.
  EXPECT_FALSE(IDEWindowMatcher::isLikelyJetBrainsWindow(IDEWindowSnapshot(4, "", "IntelliJ")));
  EXPECT_TRUE(IDEWindowMatcher::isLikelyJetBrainsWindow(IDEWindowSnapshot(4, "Zedorizid Studio", "")));
}

TEST(IDEOpenOperationAvailability, TheFirstBusyStateInPrecedenceIsTheConflict) {
  using C = IDEOpenOperationConflict;
  using A = IDEOpenOperationAvailability;
  // One flag (plus an awaitable Build where noted) and the conflict it gives.
  const std::vector<std::pair<bool A::*, std::optional<C>>> rows{
      {&A::isOpeningIDE, C::openingIDE},
      {&A::isClosingIDE, C::closingIDE},
      {&A::isCloningProject, C::cloningProject},
      {&A::isCleaningProject, C::cleaningProject},
      {&A::isBuildingProject, C::buildingProject},
      {&A::canAwaitBuildBeforeOpeningIDE, std::nullopt},
      {&A::isRunningMaintenance, C::runningMaintenance},
      {&A::isDeletingProject, C::deletingProject},
      {&A::isRestoringDatabase, C::restoringDatabase},
      {&A::isUpdatingMinimalUITheme, C::updatingMinimalUITheme},
      {&A::isUpdatingLightweightIDE, C::updatingLightweightIDE},
      {&A::isApplyingExplicitBuildAcceleratorChange, C::updatingBuildAccelerator},
  };
  // Collects the flags of all rows as the loop runs, while each row is also tested alone on a
  // fresh value.
  A all;
  for (const auto& [flag, conflict] : rows) {
    A one;
    one.*flag = true;
    EXPECT_EQ(one.conflict(), conflict);
    // Opening is permitted exactly when the row expects no conflict, as for the awaitable flag on
    // its own.
    EXPECT_EQ(one.permitsOpenOrFocus(), !conflict);
    all.*flag = true;
  }
  // With every flag set at once, the first row's conflict is the one reported.
  EXPECT_EQ(all.conflict(), C::openingIDE);
  A awaited;
  awaited.isBuildingProject = true;
  awaited.canAwaitBuildBeforeOpeningIDE = true;
  EXPECT_TRUE(awaited.permitsOpenOrFocus());
  // Being able to await the Build lifts only the Build's own conflict; a deletion still blocks.
  awaited.isDeletingProject = true;
  EXPECT_EQ(awaited.conflict(), C::deletingProject);
}

}  // namespace
}  // namespace velmora::mac
