#pragma once
// Starting a new Codex session for a project, once the router has accepted the request: the route
// opens in one verified new window of the running Codex process that may be reused, or, when no
// Codex process runs at all, the regular app is launched once with the route as its only argument
// and the new session is proved in it. Never a second Codex process while one runs; at most one
// launch at a time (session routes are refused while it is verified).
//
// Runs on the request's own thread; the router's state is read and written only through the
// request's access to the main actor.

#include <chrono>
#include <functional>
#include <string>

#include "codex_routing/codex_accessibility_window_router.hpp"
#include "codex_sessions/codex_window_router.hpp"
#include "platform/codex_windows/codex_launch.hpp"
#include "platform/codex_windows/codex_processes.hpp"

namespace velmora::mac {

struct CodexNewSessionFlowFacilities {
  CodexAccessibilityWindowRouter& windows;
  codex::CodexProcesses& processes;
  codex::CodexLauncher& launcher;
  // An application bundle as a launch candidate (its Info.json's identifier and version, its
  // modification date); none when the folder is no bundle.
  std::function<std::optional<CodexApplicationCandidate>(const std::string& bundle)> inspectApplication;
  std::string localProjectStateURL;
  std::function<void()> beep;
  // How much earlier than its real start the platform may date a process (its clock's tick): a
  // launched process counts as started by this request when its date is at most this much before it.
  std::chrono::milliseconds launchDateResolution{0};
};

namespace CodexNewSessionFlow {
inline constexpr double registrationWaitSeconds = 0.75;

bool run(const CodexWindowRouter::NewSessionRequest& request, CodexNewSessionFlowFacilities& facilities);
}  // namespace CodexNewSessionFlow

}  // namespace velmora::mac
