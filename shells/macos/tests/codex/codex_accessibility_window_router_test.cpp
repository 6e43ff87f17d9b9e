// The read-only search without a presentation to compare: only the logs' owner routes, read again
// on fresh data, can prove a thread absent, and one window whose owner the logs do not name leaves
// it unproved; a logged owner is focused only once its window is bound (here through the focused
// window and the creation order). On a scripted desktop whose Codex logs are real files.

#include "codex_routing/codex_accessibility_window_router.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora::mac
