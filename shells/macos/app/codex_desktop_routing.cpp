/*
 * Assembles a Codex window router from this desktop's window, process and launcher facilities, and
 * feeds it process exits. Each call to makeDesktopCodexWindowRouter builds its own Desktop, which
 * the two session flows reach through a raw pointer. A background thread for each Desktop looks
 * for Codex processes, waits for exits and posts them to the actor, holding the router only
 * weakly. The router can therefore go first, while the Desktop stays allocated and keeps those
 * pointers valid.
 */
#include "codex_desktop_routing.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "codex_routing/codex_accessibility_window_router.hpp"
#include "codex_routing/codex_local_project_state.hpp"
#include "codex_routing/codex_log_snapshot_reader.hpp"
#include "codex_sessions/codex_new_session_flow.hpp"
#include "codex_sessions/codex_open_session_flow.hpp"
#include "codex_sessions/codex_window_router.hpp"
#include "support/cancel_markers.hpp"

namespace velmora::mac {

namespace {

namespace fs = std::filesystem;

// Gives no candidate when the bundle's info cannot be read, whereas an unreadable modification
// time only leaves the date empty.
std::optional<CodexApplicationCandidate> inspectBundle(const std::string& bundle) {
  const auto info = codex::readBundleInfo(bundle);
  if (!info) return std::nullopt;
  std::error_code error;
  const auto modified = fs::last_write_time(bundle, error);
  std::optional<CodexDate> modifiedAt;
  // File times run on their own clock, whose epoch need not be the system clock's, so the value is
  // converted before it is cut to CodexDate's precision.
  if (!error) modifiedAt = std::chrono::time_point_cast<CodexDate::duration>(std::chrono::file_clock::to_sys(modified));
  return CodexApplicationCandidate{bundle, info->identifier, info->version, modifiedAt};
}

// Everything the router's request threads use; kept to the end of the process, since a request
// may still be finishing after the router went.
struct Desktop {
  // Members are built in this order, and windows, open and newSession refer to members above them,
  // so a facility must stay declared before its users. These references and the captured this also
  // tie the struct to its address: it must not be moved.
  std::unique_ptr<codex::AccessibilityTree> tree = codex::atspiAccessibility();
  std::unique_ptr<codex::NativeWindowSystem> nativeWindows = codex::x11NativeWindows();
  std::unique_ptr<codex::CodexProcesses> processes = codex::procCodexProcesses();
  // A second instance for the termination thread alone, apart from the one the router and the
  // flows use.
  std::unique_ptr<codex::CodexProcesses> watchedProcesses = codex::procCodexProcesses();
  std::unique_ptr<codex::CodexLauncher> launcher = codex::systemCodexLauncher();
  // Assigned after construction; the lambdas below read it when they run, so it has to be set
  // before a flow starts.
  std::function<void()> beep;
  CodexAccessibilityWindowRouter windows{{*tree, *nativeWindows, *processes, *launcher,
                                          CodexLogWindowSnapshotReader::defaultLogsRootURL(),
                                          CodexSelectedLocalProjectState::defaultStateURL(), nullptr}};
  CodexOpenSessionFlowFacilities open{windows, [this] { return codexRunningApplications(*processes); },
                                      [this](const std::string& url) { return launcher->openURL(url).has_value(); },
                                      CodexSelectedLocalProjectState::defaultStateURL(), [this] { beep(); }};
  // /proc dates a process to the clock tick it started in.
  CodexNewSessionFlowFacilities newSession{windows, *processes, *launcher, inspectBundle,
                                           CodexSelectedLocalProjectState::defaultStateURL(), [this] { beep(); },
                                           std::chrono::milliseconds(20)};
  std::jthread terminations;
};

// Tells the router of every Codex process that exits, as the workspace's termination notices do.
void watchTerminations(Desktop& desktop, MainActor& actor, std::weak_ptr<CodexWindowRouter> router) {
  // The router is captured weakly, so this thread does not keep it alive and ends once it has
  // gone.
  desktop.terminations = std::jthread([&desktop, &actor, router](std::stop_token stop) {
    std::set<pid_t> watched;
    while (!stop.stop_requested() && !router.expired()) {
      for (const auto& process : desktop.watchedProcesses->running())
        if (watched.insert(process.pid).second && !desktop.watchedProcesses->watch(process.pid))
          watched.erase(process.pid);
      if (watched.empty()) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        continue;
      }
      for (const auto pid : desktop.watchedProcesses->exited(std::chrono::seconds(2))) {
        // Forgetting the pid lets a later process that is given the same number be watched as new.
        watched.erase(pid);
        // The wait may outlast the router, and the actor goes soon after it at quit: post nothing then.
        if (router.expired()) return;
        actor.post([router, pid] {
          // Locked again on the actor, because the router may go between the post and this call.
          if (const auto alive = router.lock()) alive->applicationTerminated(static_cast<std::int32_t>(pid));
        });
      }
    }
  });
}

}  // namespace

std::shared_ptr<CodexWindowRouting> makeDesktopCodexWindowRouter(MainActor& actor, std::function<void()> beep,
                                                                 const std::map<std::string, std::string>& environment) {
  // Lives to the end of the process (see above), held where the process keeps what it never frees.
  static std::mutex keptMutex;
  // The vector is allocated and never deleted, so no static destructor frees a Desktop at exit
  // while a request thread still uses it.
  static std::vector<std::unique_ptr<Desktop>>* const kept = new std::vector<std::unique_ptr<Desktop>>();
  Desktop* desktop = nullptr;
  {
    const std::lock_guard lock(keptMutex);
    // Each Desktop has its own allocation, so the raw pointer stays valid when a later call makes
    // the vector grow; the lock protects only the vector.
    desktop = kept->emplace_back(std::make_unique<Desktop>()).get();
  }
  desktop->beep = std::move(beep);
  CodexWindowRouter::Flows flows;
  flows.openSession = [desktop](const CodexWindowRouter::OpenRequest& request) {
    CodexOpenSessionFlow::run(request, desktop->open);
  };
  flows.openNewSession = [desktop](const CodexWindowRouter::NewSessionRequest& request) {
    return CodexNewSessionFlow::run(request, desktop->newSession);
  };
  // The beep is copied from the Desktop because the parameter was moved from above.
  auto router = std::make_shared<CodexWindowRouter>(actor, desktop->beep, std::move(flows),
                                                    CancelMarkerRoot::forEnvironment(environment).path(),
                                                    codexRunningApplicationLookup(*desktop->processes));
  // Started last, since the thread ends at once if it finds no living router.
  watchTerminations(*desktop, actor, router);
  return router;
}

}  // namespace velmora::mac
