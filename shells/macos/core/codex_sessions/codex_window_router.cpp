/*
 * Runs requests to open Codex sessions on threads of their own while the router's state stays on
 * the main actor. An open request supersedes the one before it, whereas new-session requests run
 * side by side, and both kinds take their numbers from one counter. Threads hold a weak reference
 * to `self_` and post their results back, where the reference is locked before the router is
 * touched. Process exits arrive separately and clear what was kept under that process ID.
 */
#include "codex_sessions/codex_window_router.hpp"

#include <future>
#include <utility>
#include <vector>

#include "codex_routing/codex_thread_owner_route_matcher.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

// The weak reference is locked inside the posted work, not before posting, so a router destroyed
// while the work waits in the queue yields false. The calling thread blocks on the future, so a
// call from the main actor would wait for work that cannot start.
CodexWindowRouter::RouterAccess routerAccess(MainActor& actor, std::weak_ptr<CodexWindowRouter*> weak) {
  return [&actor, weak](std::function<void(CodexWindowRouter&)> work) {
    auto ran = std::make_shared<std::promise<bool>>();
    auto answer = ran->get_future();
    actor.post([weak, ran, work = std::move(work)] {
      const auto self = weak.lock();
      if (self) work(**self);
      ran->set_value(self != nullptr);
    });
    // An actor that closed drops the work unrun: the router is as good as gone.
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return false;
    }
  };
}

}  // namespace

// `flows_` is shared and immutable so that a request's thread can go on using it after the router
// is gone. The reaper starts in the body because it needs `self_`, the last member to be
// initialised.
CodexWindowRouter::CodexWindowRouter(MainActor& actor, std::function<void()> beep, Flows flows,
                                     std::string temporaryDirectory, CodexRunningApplicationLookup runningApplications)
    : actor_(actor),
      beep_(std::move(beep)),
      flows_(std::make_shared<const Flows>(std::move(flows))),
      temporaryDirectory_(std::move(temporaryDirectory)),
      runningApplications_(std::move(runningApplications)) {
  // The scan touches no router state; only its adoption runs back on the main actor.
  reaper_ = std::jthread([&actor = actor_, weak = std::weak_ptr(self_), root = temporaryDirectory_,
                          lookup = runningApplications_](std::stop_token) {
    auto found = CodexIsolatedProfileDirectories::reapAbandoned(root, CodexIsolatedProfileDirectories::maximumEntryCount, lookup);
    actor.post([weak, lookup, candidates = std::move(found.candidates)] {
      const auto self = weak.lock();
      if (!self) return;
      CodexIsolatedProfileDirectories::adoptLive((*self)->isolatedDirectories_, candidates, lookup);
    });
  });
}

// Dropping `self_` first turns work already queued on the main actor into a no-op. The thread
// handles move into a detached thread, since a `jthread` joins when destroyed and would otherwise
// block the main actor until its flow returned.
CodexWindowRouter::~CodexWindowRouter() {
  self_.reset();
  auto gate = std::move(gate_);
  if (gate) gate->invalidate();
  // A mutation already started finishes; the tasks are cancelled and joined off the main actor.
  std::thread([gate, task = std::move(routingTask_), sessions = std::move(newSessionTasks_),
               reaper = std::move(reaper_)]() mutable {
    // Waits before requesting the stop, as `open` does, so a started mutation is not cancelled
    // halfway.
    if (gate) gate->waitForStartedMutationToFinish();
    if (task) task->request_stop();
    for (auto& [id, session] : sessions) session.request_stop();
  }).detach();
}

void CodexWindowRouter::refuse(const char* line) {
  logger_.error(line);
  if (beep_) beep_();
}

// A malformed ID is refused before any state changes, so the running request carries on.
void CodexWindowRouter::open(const CodexSessionSummary& session) {
  if (!CodexThreadOwnerRouteMatcher::canonicalUUID(session.id)) {
    refuse(invalidSessionRoute);
    return;
  }
  const std::string route = "codex://threads/" + session.id;
  auto previousGate = std::move(gate_);
  auto previousTask = std::move(routingTask_);
  // Invalidated here at once, while the slower wait and join are left to the new thread. With
  // three quick requests the third joins the second, which has itself joined the first, so flows
  // do not overlap.
  if (previousGate) previousGate->invalidate();
  const auto requestID = ++lastRequestID_;
  routingRequestID_ = requestID;
  gate_ = std::make_shared<CodexRoutingRequestGate>();
  routingTask_ = std::make_shared<std::jthread>(
      [&actor = actor_, weak = std::weak_ptr(self_), flows = flows_, session, route, requestID, gate = gate_,
       previousGate = std::move(previousGate), previousTask = std::move(previousTask)](std::stop_token task) mutable {
        // The earlier request ends before this one does anything: its started mutation first.
        if (previousGate) previousGate->waitForStartedMutationToFinish();
        if (previousTask) {
          previousTask->request_stop();
          previousTask->join();
          previousTask.reset();
        }
        if (!task.stop_requested() && gate->isValid() && flows->openSession)
          flows->openSession({session, route, gate, task, routerAccess(actor, weak)});
        // Posted even when the flow was skipped, so that the finished request is still cleared.
        actor.post([weak, requestID] {
          if (const auto self = weak.lock()) (*self)->finishOpen(requestID);
        });
      });
}

// A superseded request also reports its end. If request 1 is replaced by request 2,
// `finishOpen(1)` finds 2 current and leaves the newer gate and task alone.
void CodexWindowRouter::finishOpen(std::uint64_t requestID) {
  if (routingRequestID_ != requestID) return;
  if (gate_) gate_->invalidate();
  gate_.reset();
  routingRequestID_ = 0;
  // Its thread has handed over its end; joining it here waits only for its return.
  routingTask_.reset();
}

void CodexWindowRouter::openNewSession(const std::string& projectRoot, std::function<void(bool)> completion) {
  const auto route = CodexSessionPresentation::newSessionURL(projectRoot);
  const auto canonical = CodexSessionPresentation::canonicalProjectPathForMatching(projectRoot);
  const auto name = CodexSessionPresentation::newSessionProjectName(projectRoot);
  if (!route || !canonical || !name) {
    refuse(invalidProjectRoot);
    // Posted rather than called, so the completion does not run inside the caller's own call.
    if (completion) actor_.post([completion = std::move(completion)] { completion(false); });
    return;
  }
  const auto requestID = ++lastRequestID_;
  newSessionTasks_.emplace(
      requestID, std::jthread([&actor = actor_, weak = std::weak_ptr(self_), flows = flows_, route = *route, name = *name,
                               canonical = *canonical, requestID,
                               completion = std::move(completion)](std::stop_token task) mutable {
        // A stop that arrives during the flow also counts as not opened, even if the flow returned
        // true.
        const bool opened =
            !task.stop_requested() && flows->openNewSession &&
            flows->openNewSession({route, canonical, name, makeUUID(), task, routerAccess(actor, weak)}) &&
            !task.stop_requested();
        actor.post([weak, requestID, opened, completion = std::move(completion)] {
          const auto self = weak.lock();
          // The completion is dropped unrun when the router is gone.
          if (!self) return;
          // The entry goes before the completion runs, so a request made from it starts afresh.
          auto finished = (*self)->newSessionTasks_.extract(requestID);
          if (completion) completion(opened);
          if (!finished.empty()) finished.mapped().join();
        });
      }));
}

void CodexWindowRouter::removeKnownWindows(std::int32_t processID) {
  std::erase_if(knownWindows_, [&](const auto& entry) { return entry.first.processID == processID; });
}

// Process IDs can be reused by the system, so entries left behind could be taken for those of a
// later process.
void CodexWindowRouter::applicationTerminated(std::int32_t processID) {
  if (const auto found = isolatedDirectories_.find(processID); found != isolatedDirectories_.end()) {
    // Copied because erasing the entry destroys the string it refers to.
    const auto directory = found->second;
    isolatedDirectories_.erase(found);
    CodexIsolatedProfileDirectories::removeOwned(directory, temporaryDirectory_);
  }
  removeKnownWindows(processID);
  cache_.invalidate(processID);
}

}  // namespace velmora::mac
