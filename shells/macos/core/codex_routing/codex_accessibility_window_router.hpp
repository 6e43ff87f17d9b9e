#pragma once
// Every accessibility operation on the Codex app's windows, over the platform's facilities (the
// accessibility tree, the window list with its one activation, the Codex processes): the standard
// windows of an application and its focused window, the binding of accessibility windows to
// window-list windows and to the renderer windows the Codex logs name, the focus of one proved
// window, and the read-only search for the window that shows a thread with its decision (focus,
// proved absence or refusal).
//
// Synchronous and blocking (accessibility calls, log reads, short sleeps): it runs on a routing
// request's own thread, never on the main actor. Window changes happen only inside the routing
// context's exclusive mutation. Nothing is kept between calls.
//
// On this platform the accessibility interface gives no window number of its own, so windows pair
// with the window list by frame or by the order of windows named "ChatGPT"; the application is
// frontmost when the active window belongs to its process, and a window is focused when its frame
// is the active one. The focus itself is one activation request for the window-list window whose
// frame is the accessibility window's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codex_routing/codex_accessibility.hpp"
#include "codex_routing/codex_atspi_reader.hpp"
#include "codex_routing/codex_closed_thread_lineage.hpp"
#include "codex_routing/codex_native_window_pairs.hpp"
#include "codex_routing/codex_routing_context.hpp"
#include "codex_routing/codex_thread_owner_route_matcher.hpp"
#include "codex_routing/codex_window_presentation.hpp"
#include "codex_routing/codex_window_route.hpp"
#include "platform/codex_windows/accessibility.hpp"
#include "platform/codex_windows/codex_launch.hpp"
#include "platform/codex_windows/codex_processes.hpp"
#include "platform/codex_windows/native_windows.hpp"
#include "platform/logger.hpp"

namespace velmora::mac {

// The accessibility element of one Codex process.
struct CodexApplicationElement {
  std::int32_t processID = 0;
  CodexAccessibilityElement element;
};

struct CodexNativeWindowBinding {
  CodexAccessibilityElement element;
  std::uint32_t windowID = 0;
  bool operator==(const CodexNativeWindowBinding&) const = default;
};

// A renderer window whose owner sync names the thread but that no accessibility window could be
// tied to.
struct CodexUnboundExistingWindowCandidate {
  std::int32_t processID = 0;
  std::int64_t rendererWindowID = 0;
  CodexLogWindowSnapshot::OwnerSync ownerSync;
  CodexDate processLaunchDate;
  CodexDate minimumOwnerSyncTimestamp;
  CodexLogWindowReadCheckpoint logCheckpoint;
};

// What one process looked like when its first assessment proved the thread absent.
struct CodexExactTargetAbsenceEvidence {
  std::int32_t processID = 0;
  CodexDate processLaunchDate;
  CodexDate minimumOwnerSyncTimestamp;
  std::vector<CodexAccessibilityElement> processWindows;
  std::set<std::int64_t> liveRendererWindowIDs;
  CodexThreadOwnerRouteMatcher::OwnerSyncs ownerSyncByWindowID;
  CodexLogWindowReadCheckpoint logCheckpoint;
};

// A process in which every window that last carried the thread was proved closed.
struct CodexClosedThreadLineageEvidence {
  std::int32_t processID = 0;
  CodexDate processLaunchDate;
  std::vector<CodexAccessibilityElement> processWindows;
  CodexClosedThreadLineageProof proof;
  CodexLogWindowReadCheckpoint logCheckpoint;
};

// The verified-cache fast path: a final outcome, or a miss that leaves the decision to discovery.
struct CodexCachedExistingThreadFocusResult {
  bool isMiss = true;
  CodexWindowRouteOutcome outcome;
  static CodexCachedExistingThreadFocusResult miss() { return {}; }
  static CodexCachedExistingThreadFocusResult of(CodexWindowRouteOutcome outcome) { return {false, std::move(outcome)}; }
};

class CodexAccessibilityWindowRouter {
 public:
  struct Platform {
    codex::AccessibilityTree& tree;
    codex::NativeWindowSystem& nativeWindows;
    codex::CodexProcesses& processes;
    // Sends a route to one running process (the get-URL event's stand-in).
    codex::CodexLauncher& launcher;
    std::string logsRootURL;
    // Codex's global state file, whose selected project a new session's window must show.
    std::string localProjectStateURL;
    // Blocks the calling thread; tests pass a short one.
    std::function<void(std::chrono::milliseconds)> sleep;
  };
  explicit CodexAccessibilityWindowRouter(Platform platform);

  static constexpr std::int64_t maximumProcessWindowCount = 12;
  static constexpr const char* expectedWindowName = "ChatGPT";

  // ---- Element access ---------------------------------------------------------------------------
  bool isAccessibilityTrusted();
  // A window list can be read at all (an X display): without one nothing can be proved.
  bool hasWindowList();
  static constexpr const char* noWindowList = "Refused a Codex route because no X11 window list can be read";
  std::optional<CodexApplicationElement> application(std::int32_t processID);
  // The application's standard windows (frames), in its order; absent when unreadable.
  std::optional<std::vector<CodexAccessibilityElement>> windows(const CodexApplicationElement& application);
  // The one window whose frame is active; absent with none, several or an unreadable list.
  std::optional<CodexAccessibilityElement> focusedWindow(const CodexApplicationElement& application);
  std::optional<CodexRect> frame(const CodexAccessibilityElement& window);
  bool processLaunchDateStillMatches(std::int32_t processID, CodexDate capturedLaunchDate);
  bool waitForApplicationAccessibility(const CodexApplicationElement& application,
                                       const CodexRoutingContext& routingContext, double timeout);
  CodexAccessibilityReader& reader() { return reader_; }

  // ---- Native windows ---------------------------------------------------------------------------
  std::optional<std::vector<CodexNativeWindowSnapshot>> nativeWindowSnapshots(std::int32_t processID);
  // Each window of `processWindows` bound to its window-list window, proved by three agreeing
  // reads; absent otherwise.
  std::optional<std::vector<CodexNativeWindowBinding>> nativeWindowBindings(
      const CodexApplicationElement& application, const std::vector<CodexAccessibilityElement>& processWindows,
      const CodexAccessibilityElement& focusedWindow);
  // Renderer windows tied to accessibility windows without touching any: the focused window is the
  // log's most recently focused renderer, and, with as many windows as live renderers, the others
  // follow by creation order.
  std::map<std::int64_t, CodexWindowReference> passivelyBoundWindowReferences(
      const CodexApplicationElement& application, const std::vector<CodexAccessibilityElement>& processWindows,
      CodexDate processLaunchDate, CodexDate minimumOwnerSyncTimestamp,
      const std::optional<CodexAccessibilityElement>& focusedWindowBeforeSnapshot,
      const CodexLogWindowSnapshot& snapshot);

  // ---- Focus -------------------------------------------------------------------------------------
  bool focus(const CodexAccessibilityElement& window, const CodexApplicationElement& application,
             const CodexRoutingContext& routingContext);
  bool isWindowPresentAndFocused(const CodexAccessibilityElement& window, const CodexApplicationElement& application);
  bool isWindowPresent(const CodexAccessibilityElement& window, const CodexApplicationElement& application);
  std::optional<CodexExistingWindowCandidate> incrementallyValidatedCandidate(
      const CodexExistingWindowCandidate& candidate, const CodexThreadRouteExpectation& expectation,
      CodexRoutingContext& routingContext);
  std::optional<CodexExistingWindowCandidate> verifyExistingWindowReadOnly(
      const CodexExistingWindowCandidate& candidate, const CodexThreadRouteExpectation& expectation,
      CodexRoutingContext& routingContext);
  std::optional<CodexExistingWindowCandidate> focusVerifiedExistingCandidate(
      const CodexExistingWindowCandidate& candidate, const CodexThreadRouteExpectation& expectation,
      CodexRoutingContext& routingContext, bool requiresFreshRendererFocusEvidence);
  CodexCachedExistingThreadFocusResult focusCachedExistingThread(
      const CodexExistingWindowCandidate& candidate, const CodexThreadRouteExpectation& expectation,
      const std::vector<std::int32_t>& processIDs, const std::map<std::int32_t, CodexDate>& processLaunchDates,
      CodexRoutingContext& routingContext);
  // The lane step after two presentation scans agreed on one window.
  bool focusStablePresentationMatch(const CodexExpectedWindowPresentation& expected, std::int32_t processID,
                                    CodexDate processLaunchDate,
                                    const std::vector<CodexAccessibilityElement>& capturedWindows,
                                    const CodexAccessibilityElement& matchedWindow,
                                    const CodexRoutingContext& routingContext);

  // ---- New window --------------------------------------------------------------------------------
  // What the new window must end up showing: the thread, or a new session of the project.
  struct NewWindowRouteExpectation {
    std::optional<CodexThreadRouteExpectation> thread;
    std::string projectRoot;  // new session only
    std::string projectName;  // new session only
    static NewWindowRouteExpectation forThread(CodexThreadRouteExpectation expectation) {
      return {std::move(expectation), {}, {}};
    }
    static NewWindowRouteExpectation newSession(std::string root, std::string name) {
      return {std::nullopt, std::move(root), std::move(name)};
    }
  };
  // One new window made through File > New Window, the route delivered to the process and proved
  // shown in exactly that window; alone on the mutation lane.
  CodexWindowRouteOutcome openRouteInNewWindow(const std::string& routeURL, const NewWindowRouteExpectation& expectation,
                                               const std::optional<CodexExpectedWindowPresentation>& requiredAbsence,
                                               std::int32_t processID, CodexDate processLaunchDate,
                                               CodexRoutingContext& routingContext);
  bool pressNativeNewWindowMenuItem(const CodexApplicationElement& application,
                                    const CodexRoutingContext& routingContext);
  std::optional<CodexAccessibilityElement> waitForSingleAddedWindow(const std::vector<CodexAccessibilityElement>& baseline,
                                                                    const CodexApplicationElement& application,
                                                                    const CodexRoutingContext& routingContext,
                                                                    double timeout);

  // A launched process shows its one window, focused, with a new session of the project: one live
  // renderer owned by a new-session route, and the project selected in Codex's global state.
  bool verifyLaunchedNewSession(const std::string& expectedProjectRoot, const std::string& expectedProjectName,
                                std::int32_t processID, CodexDate processLaunchDate,
                                CodexRoutingContext& routingContext);

  // ---- Existing thread ---------------------------------------------------------------------------
  // Read-only discovery over `processIDs` in order, then the decision: one window focused, the
  // thread proved absent, or a refusal (unmapped, failed, no permission).
  CodexWindowRouteOutcome focusExistingThread(const CodexThreadRouteExpectation& expectation,
                                              const std::optional<CodexExpectedWindowPresentation>& expectedPresentation,
                                              const std::vector<std::int32_t>& processIDs,
                                              const std::map<std::int32_t, CodexDate>& processLaunchDates,
                                              const std::vector<CodexWindowReference>& cachedWindows,
                                              CodexRoutingContext& routingContext,
                                              std::int64_t maximumSnapshotReadBytes);
  bool revalidatesClosedThreadLineage(const CodexThreadRouteExpectation& expectation,
                                      const CodexExpectedWindowPresentation& expectedPresentation,
                                      const std::vector<std::int32_t>& processIDs,
                                      const std::map<std::int32_t, CodexClosedThreadLineageEvidence>& evidence,
                                      CodexRoutingContext& routingContext);
  bool revalidatesExactTargetAbsence(const CodexThreadRouteExpectation& expectation,
                                     const std::vector<std::int32_t>& processIDs,
                                     const std::map<std::int32_t, CodexExactTargetAbsenceEvidence>& evidence,
                                     CodexRoutingContext& routingContext);

 private:
  struct Discovery;
  std::optional<std::vector<CodexRect>> frames(const std::vector<CodexAccessibilityElement>& windows);
  std::vector<std::optional<std::string>> titles(const std::vector<CodexAccessibilityElement>& windows);
  // The frontmost window of the process is active.
  std::optional<bool> isFrontmost(const CodexApplicationElement& application);
  std::optional<bool> isMinimized(const CodexAccessibilityElement& window);
  // The window-list window of the process whose frame is the accessibility window's, when exactly one.
  std::optional<std::uint32_t> nativeWindowOf(const CodexApplicationElement& application,
                                              const CodexAccessibilityElement& window);
  CodexPresentationResolution resolvePresentation(const CodexExpectedWindowPresentation& expected,
                                                  const std::vector<CodexProcessNativeWindows>& processes);
  CodexWindowRouteOutcome decide(Discovery& discovery);
  CodexWindowRouteOutcome openRouteInNewWindowExclusively(
      const std::string& routeURL, const NewWindowRouteExpectation& expectation,
      const std::optional<CodexExpectedWindowPresentation>& requiredAbsence, std::int32_t processID,
      CodexDate processLaunchDate, CodexRoutingContext& routingContext);
  // The application's menu bar: the one of its focused window, else of its first window.
  std::optional<CodexAccessibilityElement> menuBar(const CodexApplicationElement& application);
  void sleep(std::chrono::milliseconds duration);

  Platform platform_;
  CodexTreeAccessibilityReader reader_;
  Logger logger_{"CodexWindowRouter"};
};

}  // namespace velmora::mac
