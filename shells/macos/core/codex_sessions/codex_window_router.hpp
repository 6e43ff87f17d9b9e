#pragma once
// The router that outlives single requests: the current open request and its supersession, the
// running new-session requests, the windows discovery bound earlier, the cache of windows proved to
// show a thread, the isolated profile folders of live Codex processes, and their clean-up when a
// Codex process exits.
//
// Used on the main actor. A request runs on a thread of its own (its waits on the outside world
// must never block the main actor) and hands its end back to the main actor; the router's state is
// read and written only there. A request still running when the router goes keeps nothing of it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "codex_routing/codex_isolated_profile_directories.hpp"
#include "codex_routing/codex_routing_gate.hpp"
#include "codex_routing/codex_verified_thread_window_cache.hpp"
#include "codex_routing/codex_window_route.hpp"
#include "codex_sessions/codex_window_routing.hpp"

namespace velmora::mac {

class CodexWindowRouter final : public CodexWindowRouting {
 public:
  // What a request does once the router has accepted and scheduled it. Both run off the main
  // actor, under the request's stop token (and, for an open request, its gate).
  // Runs `work` with the router on the main actor and waits until it ran; false, with nothing run,
  // once the router is gone. Only a request's own thread calls it.
  using RouterAccess = std::function<bool(std::function<void(CodexWindowRouter&)> work)>;
  struct OpenRequest {
    CodexSessionSummary session;
    std::string threadRoute;
    std::shared_ptr<CodexRoutingRequestGate> gate;
    std::stop_token task;
    RouterAccess onRouter;
  };
  struct NewSessionRequest {
    std::string route;        // codex://threads/new?path=<root>
    std::string projectRoot;  // the canonical project path the session must show
    std::string projectName;
    std::string requestID;  // for the log
    std::stop_token task;
    RouterAccess onRouter;
  };
  struct Flows {
    std::function<void(const OpenRequest& request)> openSession;
    // True when a new session was opened.
    std::function<bool(const NewSessionRequest& request)> openNewSession;
  };

  using ThreadCandidateCache =
      CodexVerifiedThreadWindowCandidateCache<CodexExistingWindowCandidate, CodexAccessibilityWindowIdentity>;
  static constexpr std::int64_t verifiedCacheCapacity = 12;

  // Starts reaping the isolated profile folders abandoned in `temporaryDirectory` (off the main
  // actor) and adopts those of live Codex processes. `beep` sounds the system beep.
  CodexWindowRouter(MainActor& actor, std::function<void()> beep, Flows flows, std::string temporaryDirectory,
                    CodexRunningApplicationLookup runningApplications);
  ~CodexWindowRouter() override;
  CodexWindowRouter(const CodexWindowRouter&) = delete;
  CodexWindowRouter& operator=(const CodexWindowRouter&) = delete;

  void open(const CodexSessionSummary& session) override;
  void openNewSession(const std::string& projectRoot, std::function<void(bool)> completion) override;

  // A process exited (any application's): its adopted isolated folder is removed, its known
  // windows and verified windows forgotten.
  void applicationTerminated(std::int32_t processID);
  void removeKnownWindows(std::int32_t processID);

  CodexDiscoveredWindows& knownWindows() { return knownWindows_; }
  ThreadCandidateCache& verifiedThreadCandidateCache() { return cache_; }
  const std::map<std::int32_t, std::string>& isolatedUserDataDirectoriesByProcessID() const {
    return isolatedDirectories_;
  }
  bool isRegularCodexLaunchInFlight = false;
  // The current open request's gate; none while no open request runs.
  std::shared_ptr<CodexRoutingRequestGate> routingRequestGate() const { return gate_; }
  std::size_t runningNewSessionCount() const { return newSessionTasks_.size(); }

  static constexpr const char* invalidSessionRoute = "Rejected an invalid Codex session route";
  static constexpr const char* invalidProjectRoot = "Rejected a new Codex session request with an invalid project root";

 private:
  void refuse(const char* line);
  void finishOpen(std::uint64_t requestID);

  MainActor& actor_;
  std::function<void()> beep_;
  std::shared_ptr<const Flows> flows_;
  std::string temporaryDirectory_;
  CodexRunningApplicationLookup runningApplications_;
  Logger logger_{"CodexWindowRouter"};

  std::shared_ptr<std::jthread> routingTask_;
  std::uint64_t routingRequestID_ = 0;  // 0: no open request
  std::shared_ptr<CodexRoutingRequestGate> gate_;
  std::uint64_t lastRequestID_ = 0;
  std::map<std::uint64_t, std::jthread> newSessionTasks_;
  CodexDiscoveredWindows knownWindows_;
  ThreadCandidateCache cache_{verifiedCacheCapacity};
  std::map<std::int32_t, std::string> isolatedDirectories_;
  std::jthread reaper_;
  // Work handed back to the main actor does nothing once this is gone.
  std::shared_ptr<CodexWindowRouter*> self_ = std::make_shared<CodexWindowRouter*>(this);
};

}  // namespace velmora::mac
