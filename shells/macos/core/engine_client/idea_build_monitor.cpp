/*
 * Keeps at most one monitoring task going and replaces it when the wanted request changes.
 * reconcile stores the desired request, cancels a run that differs and starts a task if none is
 * held; otherwise the cancelled run's end reaches finished, which starts whatever is desired by
 * then. Two runs of a cohort therefore don't overlap. The callbacks hold State weakly, so one that
 * arrives after the cohort is gone does nothing.
 */
#include "engine_client/idea_build_monitor.hpp"

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/logger.hpp"

namespace velmora::mac {

std::optional<std::string> IdeaBuildMonitorTarget::encodedJSON() const {
  nlohmann::json object = nlohmann::json::object();  // a sorted map: the keys come out in order
  object["project_root"] = projectRoot;
  object["application_name"] = applicationName;
  if (projectName) object["project_name"] = *projectName;
  try {
    // Strict handling makes dump throw on invalid UTF-8 instead of altering the text, and the
    // catch turns that into no value. The indent of -1 keeps the object on one line.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

IdeaBuildMonitorCohortRequest::IdeaBuildMonitorCohortRequest(std::vector<IdeaBuildMonitorTarget> targets,
                                                             std::string configPath)
    : configPath_(std::move(configPath)) {
  // An absent and an empty project name both give "", so the last element separates them, absent
  // first. With this full order, the same targets in any input order make equal requests, and
  // reconcile doesn't restart the run for them.
  auto key = [](const IdeaBuildMonitorTarget& t) {
    return std::make_tuple(std::cref(t.projectRoot), std::cref(t.applicationName), t.projectName.value_or(""),
                           t.projectName.has_value());
  };
  std::sort(targets.begin(), targets.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  for (auto& t : targets) {
    if (std::find(targets_.begin(), targets_.end(), t) == targets_.end()) targets_.push_back(std::move(t));
  }
}

struct IdeaBuildMonitorCohort::State : std::enable_shared_from_this<IdeaBuildMonitorCohort::State> {
  MainActor& actor;
  Run run;
  std::optional<IdeaBuildMonitorCohortRequest> desired;
  std::optional<IdeaBuildMonitorCohortRequest> activeRequest;
  std::optional<std::uint64_t> activeID;
  std::unique_ptr<MainTask> activeTask;
  std::vector<std::function<void()>> waiters;
  std::optional<std::string> lastLoggedFailure;
  std::mt19937_64 ids{std::random_device{}()};

  State(MainActor& a, Run r) : actor(a), run(std::move(r)) {}

  void startIfIdle() {
    if (activeTask || !desired) return;
    const std::uint64_t id = ids();
    activeID = id;
    activeRequest = desired;
    std::weak_ptr<State> weak = weak_from_this();
    auto request = *activeRequest;
    auto runCopy = run;
    activeTask = std::make_unique<MainTask>(
        actor,
        [request, runCopy, weak](std::stop_token token) {
          // Runs on the worker with its own copies of the request and the operation. A failure is
          // posted to the main actor because lastLoggedFailure belongs to that thread.
          auto ran = runCopy(request, token);
          if (!ran) {
            if (auto self = weak.lock()) {
              self->actor.post([weak, text = describe(ran.error())] {
                if (auto s = weak.lock()) s->logFailureOnce(text);
              });
            }
          }
        },
        [weak, id](bool cancelled) {
          if (auto self = weak.lock()) self->finished(id, cancelled);
        });
  }

  void logFailureOnce(const std::string& text) {
    // Only the latest text is remembered: failures A, A, B, A log A, B, A.
    if (lastLoggedFailure == text) return;
    lastLoggedFailure = text;
    Logger("idea-build-monitor").error("IDE build monitoring could not start: " + text);
  }

  void finished(std::uint64_t id, bool cancelled) {
    // Ignores the end of a task that is no longer the active one.
    if (activeID != id) return;
    if (activeTask) activeTask->join();
    activeTask.reset();
    activeID.reset();
    activeRequest.reset();
    // Only a cancelled run is followed by another here. One that ended by itself, failed or not,
    // stays down until the next reconcile, so a failing start doesn't loop.
    if (cancelled) startIfIdle();
    if (!activeTask) {
      // The list is moved out first, since a completion may call stopAndWait and add to waiters
      // during the loop.
      auto ready = std::move(waiters);
      waiters.clear();
      for (auto& w : ready) w();
    }
  }
};

IdeaBuildMonitorCohort::IdeaBuildMonitorCohort(MainActor& actor, Run run)
    : state_(std::make_shared<State>(actor, std::move(run))) {}

IdeaBuildMonitorCohort::~IdeaBuildMonitorCohort() {
  if (state_->activeTask) state_->activeTask->cancel();
}

void IdeaBuildMonitorCohort::reconcile(std::optional<IdeaBuildMonitorCohortRequest> request) {
  if (request && request->targets().empty()) request.reset();
  state_->desired = std::move(request);
  // Also covers a change from A to B and back to A while A is still stopping: nothing starts now,
  // but finished sees the cancellation and starts A again.
  if (state_->activeRequest && state_->desired == state_->activeRequest) {
    state_->startIfIdle();
    return;
  }
  if (!state_->activeRequest && !state_->desired) return;
  if (state_->activeTask) state_->activeTask->cancel();
  state_->startIfIdle();
}

void IdeaBuildMonitorCohort::stopAndWait(std::function<void()> completion) {
  reconcile(std::nullopt);
  if (!state_->activeTask) {
    state_->actor.post(std::move(completion));
    return;
  }
  state_->waiters.push_back(std::move(completion));
}

const std::optional<IdeaBuildMonitorCohortRequest>& IdeaBuildMonitorCohort::desired() const { return state_->desired; }
const std::optional<IdeaBuildMonitorCohortRequest>& IdeaBuildMonitorCohort::activeRequest() const {
  return state_->activeRequest;
}
bool IdeaBuildMonitorCohort::isRunning() const { return state_->activeTask != nullptr; }

}  // namespace velmora::mac
