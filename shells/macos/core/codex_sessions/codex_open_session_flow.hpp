#pragma once
// Opening a session's window, once the router has accepted and scheduled the request: refused
// while a new session's launch is being verified; handed to the scheme's handler when no Codex
// process runs; otherwise the verified window of the thread is tried first, then the routable
// Codex processes are searched one at a time, and the thread's window is focused, or opened in a
// new window of the one Codex process that was proved to show it nowhere. What cannot be proved is
// refused with one error line and the beep.
//
// Runs on the request's own thread; the router's state is read and written only through the
// request's access to the main actor.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codex_routing/codex_accessibility_window_router.hpp"
#include "codex_routing/codex_application_discovery.hpp"
#include "codex_sessions/codex_window_router.hpp"

namespace velmora::mac {

struct CodexOpenSessionFlowFacilities {
  CodexAccessibilityWindowRouter& windows;
  // The running applications as the platform lists them.
  std::function<std::vector<CodexRunningApplication>()> runningApplications;
  // Hands the URL to its scheme's handler; true when it was accepted.
  std::function<bool(const std::string& url)> openURL;
  // Codex's global state file, whose project catalog names the projects a window may show.
  std::string localProjectStateURL;
  std::function<void()> beep;
};

// The platform's Codex processes as running applications, and one process looked up by its id.
std::vector<CodexRunningApplication> codexRunningApplications(codex::CodexProcesses& processes);
CodexRunningApplicationLookup codexRunningApplicationLookup(codex::CodexProcesses& processes);

namespace CodexOpenSessionFlow {
inline constexpr std::int64_t snapshotReadBytesWithoutCachedCandidate = 12'550'144;
inline constexpr std::int64_t snapshotReadBytesAfterCacheMiss = 12'288'000;

void run(const CodexWindowRouter::OpenRequest& request, CodexOpenSessionFlowFacilities& facilities);
}  // namespace CodexOpenSessionFlow

}  // namespace velmora::mac
