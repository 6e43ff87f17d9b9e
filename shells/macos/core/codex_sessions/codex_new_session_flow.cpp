/*
 * Takes one new-session request to a verified new window, either in a Codex process that already
 * runs or in one launched for it. `run` makes the refusals that need no process list first, then
 * takes snapshots, and control ends in `inRunningProcess` or in `launch`, which can itself turn
 * back to `inRunningProcess`. A launch needs three empty snapshots: the first, the one after the
 * registration wait and one right before the launcher is called. Requests share the router's known
 * windows and its launch flag, both reached through `onRouter`; when that answers false, the flow
 * ends without a beep.
 */
#include "codex_sessions/codex_new_session_flow.hpp"

#include <filesystem>
#include <thread>

#include "codex_routing/codex_application_discovery.hpp"
#include "codex_routing/codex_local_project_state.hpp"
#include "codex_sessions/codex_open_session_flow.hpp"

namespace velmora::mac::CodexNewSessionFlow {

namespace {

namespace fs = std::filesystem;
using Status = CodexWindowRouteOutcome::Status;
using Clock = CodexRoutingContext::Clock;
namespace D = CodexApplicationDiscovery;

class Flow {
 public:
  Flow(const CodexWindowRouter::NewSessionRequest& request, CodexNewSessionFlowFacilities& facilities)
      : request_(request), facilities_(facilities) {}

  bool run();

 private:
  // Reports but does not end the flow, so callers return false themselves. The test on `beep` is
  // needed because calling an empty `std::function` throws.
  void refuse(const std::string& line) const {
    logger_.error(line);
    if (facilities_.beep) facilities_.beep();
  }
  void fault(const std::string& line) const {
    logger_.log(LogLevel::fault, line);
    if (facilities_.beep) facilities_.beep();
  }
  // A snapshot of the Codex processes, with the router's known windows of processes no longer
  // running dropped; an empty one (and `routerGone_`) once the router is gone.
  CodexApplicationSnapshot snapshot();
  // The running processes only, for the log lines that compare process sets.
  std::set<std::int32_t> regularProcessIDs() const {
    // Passing no isolated IDs means that, unlike `snapshot`, this needs no turn on the router and
    // prunes no windows.
    return D::snapshot(codexRunningApplications(facilities_.processes), {}).regularProcessIDs;
  }
  bool inRunningProcess(const CodexRunningApplication& application, CodexDate launchDate,
                        const std::set<std::int32_t>& regularBefore);
  bool launch();
  // Waits, then answers whether the request may go on.
  bool pause(std::chrono::milliseconds duration) const {
    std::this_thread::sleep_for(duration);
    return !request_.task.stop_requested();
  }

  const CodexWindowRouter::NewSessionRequest& request_;
  CodexNewSessionFlowFacilities& facilities_;
  Logger logger_{"CodexWindowRouter"};
  // Stays true once set. Test it after each `snapshot`, before reading an empty result as no
  // process running.
  bool routerGone_ = false;
};

CodexApplicationSnapshot Flow::snapshot() {
  const auto running = codexRunningApplications(facilities_.processes);
  CodexApplicationSnapshot out;
  // The left operand short-circuits: once the router is gone, later calls skip `onRouter` and
  // return the empty `out`. A caller that ignored the flag would take that for an idle machine and
  // go on to launch.
  routerGone_ = routerGone_ || !request_.onRouter([&](CodexWindowRouter& router) {
    std::set<std::int32_t> isolated;
    for (const auto& [pid, directory] : router.isolatedUserDataDirectoriesByProcessID()) isolated.insert(pid);
    out = D::snapshot(running, isolated);
    // Pruning goes by all process IDs, not the regular ones, so windows of a running process that
    // cannot be reused keep their entries.
    std::erase_if(router.knownWindows(), [&](const auto& entry) { return !out.allProcessIDs.contains(entry.first.processID); });
  });
  return out;
}

// Opens the route in a new window of this process and takes only `openedNewWindow` as success. The
// launch date goes along with the PID because the system can give the same PID to a later process.
// `regularBefore` serves the logs and does not influence the result.
bool Flow::inRunningProcess(const CodexRunningApplication& application, CodexDate launchDate,
                            const std::set<std::int32_t>& regularBefore) {
  const auto pid = application.processID;
  logger_.info("New-session request " + request_.requestID + " selected existing regular ChatGPT PID " +
               std::to_string(pid) + "; regular PIDs before: " + D::processIDListDescription(regularBefore));
  const auto context = CodexRoutingContext::forNewSessionInRunningProcess(request_.task);
  const auto outcome = facilities_.windows.openRouteInNewWindow(
      request_.route,
      CodexAccessibilityWindowRouter::NewWindowRouteExpectation::newSession(request_.projectRoot, request_.projectName),
      std::nullopt, pid, launchDate, *context);
  if (request_.task.stop_requested()) return false;
  // Discovered windows are stored before the status is judged, so a failed attempt still adds what
  // it saw. A cancelled one has already returned and adds nothing.
  if (!request_.onRouter([&](CodexWindowRouter& router) {
        for (const auto& [key, reference] : outcome.discoveredWindows) router.knownWindows().insert_or_assign(key, reference);
      }))
    return false;
  if (outcome.status != Status::openedNewWindow) {
    refuse("Failed to open a new Codex session in existing ChatGPT PID " + std::to_string(pid));
    return false;
  }
  const auto after = regularProcessIDs();
  // A changed set is logged but does not undo the success: with {410} before and {410, 522} after,
  // the fault line is written and the method still returns true.
  if (after != regularBefore)
    logger_.log(LogLevel::fault, "Verified native new-window mutation observed an independent regular ChatGPT PID-set "
                                 "change from " +
                                     D::processIDListDescription(regularBefore) + " to " +
                                     D::processIDListDescription(after));
  logger_.info("Opened a new Codex session in a native window of existing ChatGPT PID " + std::to_string(pid) +
               "; regular PIDs after: " + D::processIDListDescription(after));
  return true;
}

// Picks an application, looks at the processes once more, launches, then polls until the returned
// PID is the one stable regular process. A process proved to come from this request is verified as
// it stands; an older one is given a new window. The caller must hold the launch flag throughout.
bool Flow::launch() {
  auto& launcher = facilities_.launcher;
  const auto asText = [](const std::optional<fs::path>& path) -> std::optional<std::string> {
    if (!path) return std::nullopt;
    return path->string();
  };
  const auto candidates = D::applicationCandidates(
      asText(launcher.applicationForURL(request_.route)),
      asText(launcher.applicationForBundleIdentifier(codex::kCodexBundleIdentifier)),
      facilities_.inspectApplication);
  const auto preferred = CodexApplicationLaunchPolicy::preferredApplicationURL(candidates);
  if (!preferred) {
    refuse("No canonical ChatGPT application is available for the regular new-session launch");
    return false;
  }
  const auto context = CodexRoutingContext::forRegularLaunch(request_.task);

  // A process may have appeared while the application was being looked up, so the snapshot is
  // repeated right before launching. A reusable process is then used without a launch.
  const auto last = snapshot();
  if (routerGone_) return false;
  if (const auto reusable = D::reusableApplication(last.regular, last.reuseDecision)) {
    logger_.info("New-session request " + request_.requestID + " found regular ChatGPT PID " +
                 std::to_string(reusable->first.processID) +
                 " immediately before LaunchServices; using native New Window");
    return inRunningProcess(reusable->first, reusable->second, last.regularProcessIDs);
  }
  if (!last.allProcessIDs.empty()) {
    refuse("Refused the last-chance regular ChatGPT launch fallback because an existing process is not safely routable");
    return false;
  }

  // Taken before the launcher is called, so a process started by that call cannot truly begin
  // earlier; the freshness test below depends on this order.
  const auto requestedAt = std::chrono::system_clock::now();
  logger_.info("New-session request " + request_.requestID +
               " submitted one asynchronous regular ChatGPT launch after the bounded registration wait found no "
               "regular process");
  const auto started = launcher.launchBundle(*preferred, request_.route);
  // The launched process must show up as one Codex process with a launch date, within the
  // attempt's deadline: waiting on an outside program has a bound.
  const auto notStable = [this] {
    refuse("The asynchronous regular ChatGPT launch request did not return one stable application before its deadline");
    return false;
  };
  if (!started) return notStable();
  const auto pid = static_cast<std::int32_t>(*started);
  std::optional<codex::CodexProcess> launched;
  // A process listed without a launch date does not count yet: the date is dereferenced below and
  // tells this process from a later one with the same PID.
  while (true) {
    if (request_.task.stop_requested() || Clock::now() >= context->deadline) return notStable();
    for (const auto& process : facilities_.processes.running())
      if (process.pid == *started && process.launchDate) launched = process;
    if (launched) break;
    if (!pause(std::chrono::milliseconds(50))) return notStable();
  }
  const auto launchDate = *launched->launchDate;

  // This wait needs three things at once: the PID among the regular processes, the launch date
  // seen before, and an application entry from the window router. Leaving the loop does not mean
  // success, since a deadline, a stop or a lost router also ends it; the tests after it sort these
  // out.
  CodexApplicationSnapshot stable;
  while (true) {
    stable = snapshot();
    if (routerGone_ || request_.task.stop_requested() || Clock::now() >= context->deadline) break;
    const bool ready = std::ranges::any_of(stable.regular, [&](const CodexRunningApplication& application) {
      return application.processID == pid && application.record.launchDate == launchDate &&
             facilities_.windows.application(pid).has_value();
    });
    if (ready || !pause(std::chrono::milliseconds(50))) break;
  }
  if (routerGone_) return false;
  // Exactly one regular process is accepted. If 700 was launched and {700, 731} is observed, the
  // request fails even though 700 was ready.
  if (request_.task.stop_requested() || Clock::now() >= context->deadline ||
      stable.regularProcessIDs != std::set<std::int32_t>{pid}) {
    fault("Regular ChatGPT launch did not stabilize as one process; observed regular PIDs: " +
          D::processIDListDescription(stable.regularProcessIDs));
    return false;
  }

  // The bound is the request time less the platform's date resolution. With a request at 5.000 s
  // and a resolution of 10 ms it is 4.990 s, which leaves room for a start date rounded down to
  // 4.995 s.
  const auto fresh = CodexApplicationLaunchPolicy::isProvenFreshRequestedApplication(
      *preferred, launched->bundle.string(), launchDate, requestedAt - facilities_.launchDateResolution);
  if (fresh) {
    const bool verified = facilities_.windows.verifyLaunchedNewSession(request_.projectRoot, request_.projectName, pid,
                                                                       launchDate, *context);
    if (!verified || request_.task.stop_requested()) {
      refuse("Regular ChatGPT PID " + std::to_string(pid) +
             " launched, but its single new-session window and owner route were not verified");
      return false;
    }
    const auto after = regularProcessIDs();
    if (after != std::set<std::int32_t>{pid}) {
      fault("Verified regular ChatGPT launch ended with an ambiguous regular PID set: " +
            D::processIDListDescription(after));
      return false;
    }
    logger_.info("Launched exactly one regular ChatGPT PID " + std::to_string(pid) +
                 " and verified its new-session window and project route");
    return true;
  }
  // This process is not proved to have started with the route, so the route is opened in a new
  // window of it instead of being verified in place.
  const CodexRunningApplication application{pid, {std::string(codex::kCodexBundleIdentifier), false, launchDate}};
  if (!inRunningProcess(application, launchDate, stable.regularProcessIDs)) return false;
  // Stricter than the reuse paths in `run`: here a changed process set fails the request even
  // after the window was opened.
  const auto after = regularProcessIDs();
  if (after != std::set<std::int32_t>{pid}) {
    fault("Late-registering ChatGPT reuse finished with an ambiguous regular PID set: " +
          D::processIDListDescription(after));
    return false;
  }
  logger_.info("Late-registering or substituted ChatGPT PID " + std::to_string(pid) +
               " was reused without startup arguments; a native New Window received and verified the exact project "
               "route");
  return true;
}

bool Flow::run() {
  const auto& task = request_.task;
  if (task.stop_requested()) return false;
  // Without X (Wayland alone) neither a window nor a launch could be proved: every route is refused.
  if (!facilities_.windows.hasWindowList()) {
    refuse(CodexAccessibilityWindowRouter::noWindowList);
    return false;
  }
  bool inFlight = false;
  if (!request_.onRouter([&](CodexWindowRouter& router) { inFlight = router.isRegularCodexLaunchInFlight; }))
    return false;
  if (inFlight) {
    refuse("Refused a new-session request while the regular ChatGPT launch is still being verified");
    return false;
  }
  CodexLocalProjectStateReadBudget budget(4'194'304);
  // All three states only choose a log line; the flow goes on in each case.
  switch (CodexSelectedLocalProjectState::readProjectRegistrationState(request_.projectRoot,
                                                                       facilities_.localProjectStateURL, budget)) {
    case CodexProjectRegistrationState::registered:
      logger_.info("The exact Codex project is already registered; opening its new-session route");
      break;
    case CodexProjectRegistrationState::missing:
      logger_.info(
          "The exact Codex project is not registered; the new-session path route will request Codex-owned "
          "registration");
      break;
    case CodexProjectRegistrationState::unavailable:
      logger_.info(
          "Codex project registration state is unavailable; the path route will resolve or register the project and "
          "exact post-route verification remains required");
      break;
  }
  if (task.stop_requested()) return false;

  const auto first = snapshot();
  if (routerGone_) return false;
  if (const auto reusable = D::reusableApplication(first.regular, first.reuseDecision))
    return inRunningProcess(reusable->first, reusable->second, first.regularProcessIDs);
  if (!first.allProcessIDs.empty()) {
    refuse("Refused to launch another ChatGPT process because an existing process is not safely routable");
    return false;
  }
  // Only one request holds the launch; the flag is tested and taken in one main-actor turn.
  bool holdsLaunch = false;
  // With test and set in separate turns, two requests could both read false and both launch.
  // `holdsLaunch` tells a flag taken here from one that was already held.
  if (!request_.onRouter([&](CodexWindowRouter& router) {
        if (router.isRegularCodexLaunchInFlight) return;
        router.isRegularCodexLaunchInFlight = holdsLaunch = true;
      }))
    return false;
  if (!holdsLaunch) {
    refuse("Refused a duplicate new-session launch while the regular ChatGPT launch is still in flight");
    return false;
  }
  // Clears the flag on every return from here on, including a reuse found after the wait. It must
  // be created after the `holdsLaunch` test: a refused duplicate that built it would clear the
  // flag of the request still launching.
  struct Release {
    const CodexWindowRouter::NewSessionRequest& request;
    ~Release() {
      request.onRouter([](CodexWindowRouter& router) { router.isRegularCodexLaunchInFlight = false; });
    }
  } release{request_};

  // An application started just before the request may not be listed yet, so it gets 0.75 s to
  // register. The flag is already held, which keeps other requests from launching in the meantime.
  const auto waited = D::waitForRegistration(
      registrationWaitSeconds, [this] { return snapshot(); }, task,
      [this](std::chrono::milliseconds duration) { return pause(duration); });
  if (routerGone_ || task.stop_requested()) return false;
  if (const auto reusable = D::reusableApplication(waited.regular, waited.reuseDecision))
    return inRunningProcess(reusable->first, reusable->second, waited.regularProcessIDs);
  if (!waited.allProcessIDs.empty()) {
    refuse("Refused the new-session launch fallback because a ChatGPT process appeared but is not safely routable");
    return false;
  }
  return launch();
}

}  // namespace

bool run(const CodexWindowRouter::NewSessionRequest& request, CodexNewSessionFlowFacilities& facilities) {
  return Flow(request, facilities).run();
}

}  // namespace velmora::mac::CodexNewSessionFlow
