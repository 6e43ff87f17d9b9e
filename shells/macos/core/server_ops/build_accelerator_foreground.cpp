/*
 * Builds the target a foreground operation leases, tracks the active lease identifiers per target,
 * and decides whether the operation may dispatch once background tasks have been told to stop. For
 * that decision one task waits for the background work, a second waits out the time limit, and the
 * caller's stop token is linked in. These three answer into one shared Race, and the waiting
 * coroutine resumes with whichever answer came first. The lease bookkeeping is separate from that
 * race: a lease begun must be finished, or its project stays blocked.
 */
#include "server_ops/build_accelerator_foreground.hpp"

#include <filesystem>
#include <mutex>

#include "support/project_paths.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {
using Decision = BuildAcceleratorForegroundPrerequisiteDecision;

// The work is purely textual, so symbolic links are not resolved. Normalization keeps a trailing
// slash, which the loop then strips: "/Apps/x/../IDE.app/" becomes "/Apps/IDE.app", while the root
// "/" stays as it is.
std::string standardizedPath(std::string_view path) {
  auto text = std::filesystem::path(std::string(path)).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// One decision, whoever gives it first; the waiter hears it exactly once.
struct Race {
  std::mutex lock;
  std::optional<Decision> decision;
  std::function<void(Decision)> waiter;

  void resolve(Decision value) {
    std::function<void(Decision)> waiting;
    {
      std::lock_guard guard(lock);
      if (decision) return;
      decision = value;
      // The waiter is taken out under the lock but called after it is released, so an answer that
      // comes back into this Race cannot deadlock on the mutex.
      waiting = std::exchange(waiter, nullptr);
    }
    if (waiting) waiting(value);
  }
  void wait(std::function<void(Decision)> answer) {
    std::optional<Decision> known;
    {
      std::lock_guard guard(lock);
      if (!decision) {
        // There is one slot for a waiter. When the decision came before the wait, nothing is
        // stored and the answer is given at once below.
        waiter = std::move(answer);
        return;
      }
      known = decision;
    }
    answer(*known);
  }
};

// Parameters are taken by value so the coroutine's frame owns them while it is suspended.
Async<void> settleBody(TaskHandle self, std::vector<TaskHandle> tasks, std::shared_ptr<Race> race) {
  for (const auto& task : tasks) {
    TaskEndAwaiter ended(task);
    co_await ended;
  }
  if (!self->isCancelled()) race->resolve(Decision::dispatch);
}

Async<void> timeoutBody(TaskHandle self, std::uint64_t nanoseconds,
                        BuildAcceleratorForegroundPrerequisiteGate::WaitForTimeout wait, std::shared_ptr<Race> race) {
  if (wait) {
    co_await wait(self, nanoseconds);
  } else {
    auto slept = sleepFor(self, std::chrono::nanoseconds(nanoseconds));
    (void)co_await slept;
  }
  // A cancelled wait returns early, and that must not be taken for the limit having passed.
  if (!self->isCancelled()) race->resolve(Decision::reject);
}
}  // namespace

std::optional<BuildAcceleratorForegroundOperationTarget> BuildAcceleratorForegroundOperationTarget::make(
    std::string_view projectRoot, std::string_view applicationName, const std::optional<std::string>& ideAppPath) {
  auto key = normalizedProjectPath(projectRoot);
  const std::string application(text::trim(applicationName));
  if (key.empty() || application.empty() || !ideAppPath) return std::nullopt;
  const std::string path(text::trim(*ideAppPath));
  if (path.empty() || path.front() != '/') return std::nullopt;
  // Trimmed and normalized fields make equal targets compare equal as map keys, however the caller
  // spelled them.
  return BuildAcceleratorForegroundOperationTarget{std::move(key), application, standardizedPath(path)};
}

BuildAcceleratorForegroundOperationLease BuildAcceleratorForegroundOperationCoordinator::begin(
    const BuildAcceleratorForegroundOperationTarget& target) {
  // A fresh identifier per lease lets two operations hold the same target: finishing one leaves
  // the other in force.
  BuildAcceleratorForegroundOperationLease lease{target, makeUUID()};
  operationIDsByTarget_[target].insert(lease.operationID);
  return lease;
}

bool BuildAcceleratorForegroundOperationCoordinator::finish(const BuildAcceleratorForegroundOperationLease& lease) {
  const auto found = operationIDsByTarget_.find(lease.target);
  if (found == operationIDsByTarget_.end() || found->second.erase(lease.operationID) == 0) return false;
  // Dropping an emptied set keeps the rule that a target in the map has a lease, so blocks need
  // not look at the sets.
  if (found->second.empty()) operationIDsByTarget_.erase(found);
  return true;
}

bool BuildAcceleratorForegroundOperationCoordinator::blocks(std::string_view projectKey) const {
  if (projectKey.empty()) return false;
  for (const auto& [target, ids] : operationIDsByTarget_)
    if (target.projectKey == projectKey) return true;
  return false;
}

Async<Decision> BuildAcceleratorForegroundPrerequisiteGate::decide(MainActor& actor, TaskHandle caller,
                                                                   std::vector<TaskHandle> tasks,
                                                                   std::uint64_t maximumWaitNanoseconds,
                                                                   WaitForTimeout waitForTimeout) {
  if (tasks.empty()) co_return caller && caller->isCancelled() ? Decision::cancelled : Decision::dispatch;
  // The background work is asked to stop before the wait begins.
  for (const auto& task : tasks)
    if (task) task->cancel();
  auto race = std::make_shared<Race>();
  const auto settle =
      startTask(actor, [tasks, race](TaskHandle self) { return settleBody(std::move(self), tasks, race); });
  const auto timeout = startTask(actor, [maximumWaitNanoseconds, waitForTimeout, race](TaskHandle self) {
    return timeoutBody(std::move(self), maximumWaitNanoseconds, waitForTimeout, race);
  });
  // If the caller is already cancelled, the callback runs right here in the constructor. Race
  // keeps that decision until the wait below asks for it.
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  if (caller)
    onCancel.emplace(caller->stopToken(), std::function<void()>([race] { race->resolve(Decision::cancelled); }));
  CallbackAwaiter<Decision> waited(actor, [race](std::function<void(Decision)> answer) { race->wait(answer); });
  const auto decision = co_await waited;
  // Destroying the callback waits for a run of it in progress on another thread, so none is active
  // past this point.
  onCancel.reset();
  settle->cancel();
  timeout->cancel();
  co_return decision;
}

}  // namespace velmora::mac
