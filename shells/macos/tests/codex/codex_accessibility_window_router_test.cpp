// The read-only search without a presentation to compare: only the logs' owner routes, read again
// on fresh data, can prove a thread absent, and one window whose owner the logs do not name leaves
// it unproved; a logged owner is focused only once its window is bound (here through the focused
// window and the creation order). On a scripted desktop whose Codex logs are real files.

#include "codex_routing/codex_accessibility_window_router.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "codex_routing/codex_log_snapshot_reader.hpp"

#include "codex_scripted_desktop.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using testing::codex::ScriptedCodexDesktop;
using Status = CodexWindowRouteOutcome::Status;

const std::string kThread = "019a0000-0000-7000-8000-00000000000a";
const std::string kOther = "019a0000-0000-7000-8000-00000000000b";
const std::string kThird = "019a0000-0000-7000-8000-00000000000c";

TEST(CodexAccessibilityWindowRouter, WithoutAPresentationOnlyFreshOwnerRoutesProveAbsence) {
  struct Case {
    const char* name;
    std::vector<std::string> shown;  // one window per thread ("" : no owner logged)
    bool firstWindowActive;          // its focus anchors the binding of the windows to the renderers
    Status status;
  };
  const Case cases[] = {
      {"every window owned by another thread", {kOther, kThird}, false, Status::targetAbsent},
      {"one window without an owner", {kOther, ""}, false, Status::targetUnmapped},
      {"the thread shown, its window bound through the focused one", {kOther, kThread}, true,
       Status::focusedExistingWindow},
      {"the thread shown, no window focused to bind by", {kOther, kThread}, false, Status::targetUnmapped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ScriptedCodexDesktop desktop(dir.path() / "Logs");
    desktop.addProcess(700);
    std::vector<std::uint32_t> made;
    for (const auto& thread : c.shown) made.push_back(desktop.addWindow(700, thread, "", ""));
    if (c.firstWindowActive) desktop.setActive(made.front());
    CodexAccessibilityWindowRouter windows({desktop, desktop, desktop, desktop, (dir.path() / "Logs").string(),
                                            (dir.path() / "state.json").string(), nullptr});
    const auto launch = *desktop.running().front().launchDate;
    std::stop_source task;
    const auto context = CodexRoutingContext::forOpenSession(std::make_shared<CodexRoutingRequestGate>(), task.get_token());
    const auto outcome = windows.focusExistingThread({kThread}, std::nullopt, {700}, {{700, launch}}, {}, *context,
                                                     12'550'144);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.verifiedThreadCandidate.has_value(), c.status == Status::focusedExistingWindow);
    if (c.status == Status::focusedExistingWindow) {
      EXPECT_EQ(desktop.active(), desktop.xidShowing(700, kThread));
    }
  }
}

// The thread's one window closed: the proof from the logs holds again on fresh reads only while
// nothing reopened it and the evidence names the process it came from.
TEST(CodexAccessibilityWindowRouter, AClosedLineageIsProvedAgainOnlyWhileNothingReopenedIt) {
  struct Case {
    const char* name;
    std::function<void(ScriptedCodexDesktop&)> afterEvidence;
    std::int32_t evidenceKey;
    bool revalidated;
  };
  const Case cases[] = {
      {"nothing changed", [](ScriptedCodexDesktop&) {}, 700, true},
      {"the thread opened again", [](ScriptedCodexDesktop& d) { d.addWindow(700, kThread, "Fix login", "billing"); },
       700, false},
      {"evidence under another process id", [](ScriptedCodexDesktop&) {}, 701, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ScriptedCodexDesktop desktop(dir.path() / "Logs");
    desktop.addProcess(700);
    desktop.addWindow(700, kOther, "Ship it", "billing");
    const auto shown = desktop.addWindow(700, kThread, "Fix login", "billing");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the removal comes after the owner's line
    desktop.closeWindow(700, shown);
    CodexAccessibilityWindowRouter windows({desktop, desktop, desktop, desktop, (dir.path() / "Logs").string(),
                                            (dir.path() / "state.json").string(), nullptr});
    const auto launch = *desktop.running().front().launchDate;
    std::stop_source task;
    const auto context = CodexRoutingContext::forOpenSession(std::make_shared<CodexRoutingRequestGate>(), task.get_token());
    const auto app = windows.application(700);
    ASSERT_TRUE(app);
    const auto list = windows.windows(*app);
    ASSERT_TRUE(list);
    const auto minimum = CodexApplicationLaunchPolicy::minimumOwnerSyncTimestamp(launch);
    const auto read = CodexLogWindowSnapshotReader::readWithCheckpoint(
        700, std::chrono::system_clock::now(), (dir.path() / "Logs").string(), &context->logReadBudget, true,
        CodexLogWindowSnapshotReader::maximumReadBytes, minimum);
    ASSERT_TRUE(read);
    const auto proof = CodexClosedThreadLineagePolicy::makeProof(kThread, read->snapshot, minimum);
    ASSERT_TRUE(proof);
    c.afterEvidence(desktop);
    const std::map<std::int32_t, CodexClosedThreadLineageEvidence> evidence{
        {c.evidenceKey, {700, launch, *list, *proof, read->checkpoint}}};
    const CodexExpectedWindowPresentation expected{"Fix login", {"billing"}};
    EXPECT_EQ(windows.revalidatesClosedThreadLineage({kThread}, expected, {c.evidenceKey}, evidence, *context),
              c.revalidated);
  }
}

}  // namespace
}  // namespace velmora::mac
