/*
 * Turns process scans into running engine monitors, one per server process instance that a scan
 * pins down without ambiguity. A scan is filtered into targets, the reconcile pass compares them
 * with the running monitors, and each monitor it starts blocks on its own thread and reports back
 * when it ends. The outcome decides whether the instance is left alone or retried, and a due retry
 * starts only when a later reconcile runs. One mutex guards the shared maps and sets; methods
 * ending in Locked expect it to be held. Waiting for a thread that has yet to report must happen
 * without that mutex, because reporting takes it.
 */
#include "server_memory/server_memory_monitor.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <thread>
#include <utility>

#include "server_memory/server_memory_inspection.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

// Goes through the shared profile identity, so a pause given an inspection target's id also
// matches monitors whose root is spelled differently.
std::string ServerMemoryMonitorTarget::profileID() const {
  return serverMemoryProfileID(projectRoot, applicationName, environment);
}

// The clamps keep the policy usable: with a limit of 1 the first failure already gives up, and the
// cap can never cut the initial delay short.
ServerMemoryMonitorRetryPolicy::ServerMemoryMonitorRetryPolicy(std::int64_t failures, std::uint64_t initialDelay,
                                                               std::uint64_t maximumDelay)
    : maximumConsecutiveFailures(std::max<std::int64_t>(failures, 1)),
      initialDelayNanoseconds(initialDelay),
      maximumDelayNanoseconds(std::max(maximumDelay, initialDelay)) {}

// With the default policy the waits are 2 s, 4 s, 8 s and 16 s, and a fifth failure would compute
// 32 s and be cut to 30 s. The coordinator gives up at the fourth failure, so it uses only the
// first three of these.
std::uint64_t ServerMemoryMonitorRetryPolicy::delayAfterFailure(std::int64_t failureCount) const {
  std::uint64_t delay = initialDelayNanoseconds;
  for (std::int64_t i = 1; i < failureCount && delay < maximumDelayNanoseconds; ++i) {
    // Doubling a value above half the range would wrap round to a short delay, so the cap is
    // returned instead.
    if (delay > std::numeric_limits<std::uint64_t>::max() / 2) return maximumDelayNanoseconds;
    delay *= 2;
  }
  return std::min(delay, maximumDelayNanoseconds);
}

// The client.

std::vector<std::string> ServerMemoryMonitorClient::arguments(const ServerMemoryMonitorTarget& target,
                                                              std::int32_t parentProcessID) {
  return {"monitor-server-memory",          "--project-root",        target.projectRoot,       "--application-name",
          target.applicationName,           "--environment",         target.environment,       "--server-pid",
          std::to_string(target.serverPID), "--process-instance-id", target.processInstanceID, "--parent-pid",
          std::to_string(parentProcessID)};
}

// Blocks for the whole life of the monitor, so it belongs on a thread that has nothing else to do.
EngineResult<EngineStreamingCommandResult> ServerMemoryMonitorClient::monitor(const std::string& executableURL,
                                                                              const ServerMemoryMonitorTarget& target,
                                                                              std::int32_t parentProcessID,
                                                                              std::stop_token cancellation) const {
  EngineStreamingRunRequest request;
  request.executableURL = executableURL;
  request.arguments = arguments(target, parentProcessID);
  request.timeoutSeconds = timeoutSeconds;
  request.terminationGraceSeconds = terminationGraceSeconds;
  request.stderrCaptureLimit = stderrCaptureLimit;
  // Standard output is dropped chunk by chunk; the coordinator looks only at whether the run
  // succeeded.
  request.stdoutChunk = [](std::string_view) {};
  return runner_->runStreaming(request, cancellation);
}

// The coordinator.

struct ServerMemoryMonitorCoordinator::Task {
  // Shared by the coordinator and the monitor's own thread. It has its own mutex, so waiting for
  // the end of one monitor does not hold up the coordinator's lock.
  std::stop_source stop;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable ended;
  // Set as the thread's last act, after it has reported to the coordinator; once true, joining the
  // thread cannot wait on the coordinator's mutex.
  bool done = false;

  void waitUntilDone() {
    std::unique_lock lock(mutex);
    // The predicate covers a monitor that ended before the wait began, whose notification is
    // already past.
    ended.wait(lock, [this] { return done; });
  }
  bool isDone() {
    std::lock_guard lock(mutex);
    return done;
  }
};

// Wraps the client as a monitor operation and reduces its result to a bool: whichever error the
// runner returns counts as a plain failure. The lambda shares ownership of the client, so it lives
// as long as the coordinator.
ServerMemoryMonitorCoordinator::ServerMemoryMonitorCoordinator(std::shared_ptr<ServerMemoryMonitorClient> client,
                                                               ServerMemoryMonitorRetryPolicy retryPolicy,
                                                               Clock nowNanoseconds)
    : ServerMemoryMonitorCoordinator(
          retryPolicy, std::move(nowNanoseconds),
          [client = std::move(client)](const std::string& url, const ServerMemoryMonitorTarget& target,
                                       std::int32_t parent, std::stop_token stop) {
            return client->monitor(url, target, parent, std::move(stop)).has_value();
          }) {}

// An empty clock falls back to the runner's uptime clock. Retry times are computed and compared
// with this one clock, so a replacement must keep a single time base.
ServerMemoryMonitorCoordinator::ServerMemoryMonitorCoordinator(ServerMemoryMonitorRetryPolicy retryPolicy,
                                                               Clock nowNanoseconds, MonitorOperation monitorOperation)
    : monitorOperation_(std::move(monitorOperation)),
      retryPolicy_(retryPolicy),
      nowNanoseconds_(nowNanoseconds ? std::move(nowNanoseconds) : Clock(EngineCommandRunner::uptimeNanoseconds)) {}

// The tasks are moved out under the lock but joined without it, since a thread that is finishing
// needs the lock to report. With the active map cleared, those late reports are ignored.
ServerMemoryMonitorCoordinator::~ServerMemoryMonitorCoordinator() {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
    activeMonitors_.clear();
  }
  // All stops go out before the first join, so the monitors wind down side by side rather than one
  // after another.
  for (const auto& task : tasks) task->stop.request_stop();
  for (const auto& task : tasks) {
    if (task->thread.joinable()) task->thread.join();
  }
}

// The marker must occur exactly once: two items are refused even when their sources are equal. A
// source that is empty or has surrounding whitespace is refused too, not trimmed, so the identity
// is used exactly as scanned.
std::optional<std::string> ServerMemoryMonitorCoordinator::uniqueEvidenceSource(const ProcessScanEntry& entry,
                                                                                std::string_view marker) {
  const std::string* found = nullptr;
  for (const ProcessScanEvidence& item : entry.evidence) {
    if (item.marker != marker) continue;
    if (found != nullptr) return std::nullopt;
    found = &item.source;
  }
  if (found == nullptr || found->empty() || text::trim(*found) != *found) return std::nullopt;
  return *found;
}

// Splits at the first equals sign, so "gw.main.env = a=b" yields "a=b". Names such as "gw..env"
// (nothing between the dots) or "gw.a.b.env" (a dot in the middle) give no value, and neither does
// an empty right-hand side.
std::optional<std::string> ServerMemoryMonitorCoordinator::environmentValue(std::string_view source) {
  const auto equals = source.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view name = text::trim(source.substr(0, equals));
  const std::string_view value = text::trim(source.substr(equals + 1));
  // "gw." + a non-empty middle without dots + ".env".
  const auto first = name.find('.');
  const auto last = name.rfind('.');
  if (first == std::string_view::npos || first == last || name.substr(0, first) != "gw" ||
      name.substr(last + 1) != "env" || last - first < 2 ||
      name.substr(first + 1, last - first - 1).find('.') != std::string_view::npos)
    return std::nullopt;
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// Identical repeats collapse in the set and count as one. If two targets share an instance id but
// differ in some field, such as the pid, both are dropped, as nothing here tells which is right.
std::map<std::string, ServerMemoryMonitorTarget> ServerMemoryMonitorCoordinator::unambiguousTargetsByProcessInstanceID(
    const std::vector<ServerMemoryMonitorTarget>& targets) {
  std::map<std::string, std::set<ServerMemoryMonitorTarget>> groups;
  for (const auto& target : targets) groups[target.processInstanceID].insert(target);
  std::map<std::string, ServerMemoryMonitorTarget> out;
  for (auto& [id, group] : groups) {
    if (group.size() == 1) out.emplace(id, *group.begin());
  }
  return out;
}

// Keeps only high-confidence servers that are starting, running or ready and whose project,
// application, instance and environment are all known. An entry lacking one of these is skipped
// without an error, so a later scan may still bring it in.
std::vector<ServerMemoryMonitorTarget> ServerMemoryMonitorCoordinator::targets(const ProcessScanSnapshot& snapshot) {
  std::vector<ServerMemoryMonitorTarget> found;
  for (const ProcessScanEntry& entry : snapshot.processes) {
    if (!entry.kind.isServer() || entry.confidence != ProcessScanConfidence::high || !entry.serverStatus) continue;
    const auto status = entry.serverStatus->kind();
    if (status != ServerProcessStatus::Case::starting && status != ServerProcessStatus::Case::running &&
        status != ServerProcessStatus::Case::ready)
      continue;
    if (!entry.projectHint || text::trim(*entry.projectHint).empty()) continue;
    const auto application = uniqueEvidenceSource(entry, "application_name");
    const auto instance = uniqueEvidenceSource(entry, "process_instance_id");
    const auto envSource = uniqueEvidenceSource(entry, "gw_env");
    if (!application || !instance || !envSource) continue;
    const auto environment = environmentValue(*envSource);
    if (!environment) continue;
    found.push_back({*entry.projectHint, *application, *environment, entry.pid, *instance});
  }
  std::vector<ServerMemoryMonitorTarget> out;
  for (auto& [id, target] : unambiguousTargetsByProcessInstanceID(found)) out.push_back(std::move(target));
  return out;  // the map's order is the instance ids' ascending order
}

void ServerMemoryMonitorCoordinator::reconcile(const ProcessScanSnapshot& snapshot, const std::string& executableURL,
                                               std::int32_t parentProcessID, std::uint64_t reconciliationGeneration) {
  std::lock_guard lock(mutex_);
  // Only older generations are refused. After generation 5 a call with 4 does nothing, while
  // another with 5 goes on to the time check.
  if (reconciliationGeneration < latestReconciliationGeneration_) return;
  latestReconciliationGeneration_ = reconciliationGeneration;
  // An older snapshot is dropped so it cannot stop monitors that a newer one started. The
  // generation recorded just above stays advanced even then.
  if (snapshot.observedAtUnixMs < latestObservedAtUnixMs_) return;
  latestObservedAtUnixMs_ = snapshot.observedAtUnixMs;
  reconcileLocked(targets(snapshot), executableURL, parentProcessID);
}

// Applies the list directly, with no generation or observation time check, so the caller answers
// for the order of such calls.
void ServerMemoryMonitorCoordinator::reconcile(const std::vector<ServerMemoryMonitorTarget>& targets,
                                               const std::string& executableURL, std::int32_t parentProcessID) {
  std::lock_guard lock(mutex_);
  reconcileLocked(targets, executableURL, parentProcessID);
}

// Brings the monitors in line with the targets, in a fixed order: forget what is no longer listed,
// work out who is eligible, stop what no longer fits, then start what is missing. Stopping first
// lets a changed target get its replacement in the same pass.
void ServerMemoryMonitorCoordinator::reconcileLocked(const std::vector<ServerMemoryMonitorTarget>& targets,
                                                     const std::string& executableURL, std::int32_t parentProcessID) {
  // Threads of monitors that have ended are joined here (they are past their last lock).
  std::erase_if(tasks_, [](const std::shared_ptr<Task>& task) {
    if (!task->isDone()) return false;
    if (task->thread.joinable()) task->thread.join();
    return true;
  });

  const auto desired = unambiguousTargetsByProcessInstanceID(targets);
  // Kept so that a pause can also exclude listed instances that have neither a monitor nor a
  // pending retry.
  latestDesiredTargets_ = desired;
  // Completion is remembered only while the instance stays listed. One that drops out of a pass
  // and comes back later may be monitored again.
  std::erase_if(completedProcessInstanceIDs_, [&](const std::string& id) { return !desired.contains(id); });
  std::erase_if(resetExcludedProcessInstanceIDs_, [&](const std::string& id) { return !desired.contains(id); });

  std::map<std::string, ServerMemoryMonitorTarget> eligible;
  for (const auto& [id, target] : desired) {
    if (suspendedProfileIDs_.contains(target.profileID()) || resetExcludedProcessInstanceIDs_.contains(id)) continue;
    eligible.emplace(id, target);
  }
  // Failures count only for the same target, executable and parent. A new executable path, for
  // instance, drops the old count and its waiting time, so the start loop below can try at once.
  std::erase_if(retryStates_, [&](const auto& item) {
    const auto it = eligible.find(item.first);
    return it == eligible.end() || !item.second.matches(it->second, executableURL, parentProcessID);
  });
  for (auto it = activeMonitors_.begin(); it != activeMonitors_.end();) {
    const auto wanted = eligible.find(it->first);
    const ActiveMonitor& monitor = it->second;
    if (wanted == eligible.end() || wanted->second != monitor.target || monitor.executableURL != executableURL ||
        monitor.parentProcessID != parentProcessID) {
      // The stop is only requested here; the old thread may still be running when its replacement
      // starts. Its monitor id no longer matches by then, so its report is ignored.
      monitor.task->stop.request_stop();
      it = activeMonitors_.erase(it);
    } else {
      ++it;
    }
  }
  // The clock is called with the mutex held, so a supplied clock must not call back into the
  // coordinator.
  const std::uint64_t now = nowNanoseconds_();
  for (const auto& [id, target] : eligible) {
    if (activeMonitors_.contains(id) || completedProcessInstanceIDs_.contains(id)) continue;
    const auto retry = retryStates_.find(id);
    if (retry != retryStates_.end() && retry->second.retryNotBeforeNanoseconds > now) continue;
    startMonitorLocked(target, executableURL, parentProcessID);
  }
}

void ServerMemoryMonitorCoordinator::startMonitorLocked(const ServerMemoryMonitorTarget& target,
                                                        const std::string& executableURL,
                                                        std::int32_t parentProcessID) {
  auto task = std::make_shared<Task>();
  // A fresh id for each start tells two successive monitors of the same process instance apart.
  const std::string monitorID = makeUUID();
  activeMonitors_[target.processInstanceID] = {monitorID, target, executableURL, parentProcessID, task};
  tasks_.push_back(task);
  // The thread reports back under the lock this call holds, so the entry above is there first.
  task->thread = std::thread([this, task, monitorID, target, executableURL, parentProcessID] {
    const std::stop_token stop = task->stop.get_token();
    const bool completed = monitorOperation_(executableURL, target, parentProcessID, stop);
    // Success is checked first, then the stop request, so a run cut short by a stop is not counted
    // as a failure.
    const FinishReason reason = completed               ? FinishReason::completed
                                : stop.stop_requested() ? FinishReason::cancelled
                                                        : FinishReason::failed;
    monitorFinished(target.processInstanceID, monitorID, reason);
    // Must come after the report above. A reconcile joins finished threads while holding the
    // coordinator's mutex and would deadlock if this flag were set before the thread's last use of
    // that mutex.
    std::lock_guard lock(task->mutex);
    task->done = true;
    task->ended.notify_all();
  });
}

// Runs on the monitor's thread. It removes the active entry, then records either that the instance
// is finished with or when it may be retried; it never starts a monitor itself.
void ServerMemoryMonitorCoordinator::monitorFinished(const std::string& processInstanceID, const std::string& monitorID,
                                                     FinishReason reason) {
  std::lock_guard lock(mutex_);
  const auto active = activeMonitors_.find(processInstanceID);
  // A monitor already stopped or replaced reports to no one.
  if (active == activeMonitors_.end() || active->second.id != monitorID) return;
  // Copied because the erase below destroys the entry, and the retry state still needs its target,
  // executable and parent.
  const ActiveMonitor finished = active->second;
  activeMonitors_.erase(active);
  switch (reason) {
    case FinishReason::completed:
      retryStates_.erase(processInstanceID);
      completedProcessInstanceIDs_.insert(processInstanceID);
      return;
    case FinishReason::cancelled:
      retryStates_.erase(processInstanceID);
      return;
    case FinishReason::failed:
      break;
  }
  std::int64_t previous = 0;
  if (const auto retry = retryStates_.find(processInstanceID);
      retry != retryStates_.end() &&
      retry->second.matches(finished.target, finished.executableURL, finished.parentProcessID))
    previous = retry->second.failureCount;
  const std::int64_t count = previous + 1;
  // Giving up is stored as completion, so later passes skip the instance. With the default limit
  // of 4, failures one to three schedule a retry and the fourth ends here.
  if (count >= retryPolicy_.maximumConsecutiveFailures) {
    retryStates_.erase(processInstanceID);
    completedProcessInstanceIDs_.insert(processInstanceID);
    return;
  }
  const std::uint64_t now = nowNanoseconds_();
  const std::uint64_t delay = retryPolicy_.delayAfterFailure(count);
  // The sum stops at the largest value instead of wrapping, as a wrapped due time would lie in the
  // past and trigger a retry at once.
  const std::uint64_t due =
      delay > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max() : now + delay;
  retryStates_[processInstanceID] = {finished.target, finished.executableURL, finished.parentProcessID, count, due};
}

// Two sets are needed because they are cleared differently: cancelling everything empties the
// completed set, but the reset exclusion lasts until the instance is no longer listed.
void ServerMemoryMonitorCoordinator::excludeLocked(const std::string& processInstanceID) {
  completedProcessInstanceIDs_.insert(processInstanceID);
  resetExcludedProcessInstanceIDs_.insert(processInstanceID);
}

// Suspends the profile, excludes its known instances and waits for the monitors it stops.
// Instances are collected from the latest targets, the pending retries and the active monitors,
// since one may be present in only some of these.
void ServerMemoryMonitorCoordinator::pauseProfileForReset(const std::string& profileID) {
  if (profileID.empty()) return;
  std::vector<std::shared_ptr<Task>> stopped;
  {
    std::lock_guard lock(mutex_);
    // Done under the same lock as the stops, so a reconcile that runs during the wait below cannot
    // start a new monitor for this profile.
    suspendedProfileIDs_.insert(profileID);
    for (const auto& [id, target] : latestDesiredTargets_) {
      if (target.profileID() == profileID) excludeLocked(id);
    }
    for (auto it = retryStates_.begin(); it != retryStates_.end();) {
      if (it->second.target.profileID() != profileID) {
        ++it;
        continue;
      }
      excludeLocked(it->first);
      it = retryStates_.erase(it);
    }
    for (auto it = activeMonitors_.begin(); it != activeMonitors_.end();) {
      if (it->second.target.profileID() != profileID) {
        ++it;
        continue;
      }
      excludeLocked(it->first);
      it->second.task->stop.request_stop();
      stopped.push_back(it->second.task);
      it = activeMonitors_.erase(it);
    }
  }
  // Waits with the mutex released, because each stopped thread still takes it to report before it
  // marks itself done. A monitor operation must not pause its own profile, or it would wait for
  // itself.
  for (const auto& task : stopped) task->waitUntilDone();
}

// Lifts only the profile's suspension and starts nothing. Instances excluded by the pause stay
// excluded while listed; a server first listed during or after the pause can be monitored from the
// next reconcile on.
void ServerMemoryMonitorCoordinator::resumeProfileAfterReset(const std::string& profileID) {
  std::lock_guard lock(mutex_);
  suspendedProfileIDs_.erase(profileID);
}

// Also forgets completions and pending retries, so an instance listed again afterwards starts
// afresh unless a reset excluded it. Suspended profiles stay suspended. The stopped tasks remain
// in the task list, where a later reconcile or the destructor joins them.
std::vector<std::shared_ptr<ServerMemoryMonitorCoordinator::Task>>
ServerMemoryMonitorCoordinator::cancelActiveMonitorsLocked() {
  std::vector<std::shared_ptr<Task>> cancelled;
  for (auto& [id, monitor] : activeMonitors_) cancelled.push_back(monitor.task);
  activeMonitors_.clear();
  completedProcessInstanceIDs_.clear();
  retryStates_.clear();
  latestDesiredTargets_.clear();
  for (const auto& task : cancelled) task->stop.request_stop();
  return cancelled;
}

// Raising the generation shuts out scans already under way: at 7 it becomes 8, and a reconcile
// still carrying 7 is ignored. It returns without waiting for the threads to end.
void ServerMemoryMonitorCoordinator::cancelAll() {
  std::lock_guard lock(mutex_);
  ++latestReconciliationGeneration_;
  cancelActiveMonitorsLocked();
}

// Takes the caller's generation as the new floor. An older call is ignored, so it cannot stop
// monitors started by a newer reconcile, while a reconcile with this same generation is still
// accepted.
void ServerMemoryMonitorCoordinator::cancelAll(std::uint64_t reconciliationGeneration) {
  std::lock_guard lock(mutex_);
  if (reconciliationGeneration < latestReconciliationGeneration_) return;
  latestReconciliationGeneration_ = reconciliationGeneration;
  cancelActiveMonitorsLocked();
}

// Lists monitors not yet stopped or finished; one that was told to stop is absent even if its
// thread is still winding down.
std::vector<ServerMemoryMonitorTarget> ServerMemoryMonitorCoordinator::activeTargets() const {
  std::lock_guard lock(mutex_);
  std::vector<ServerMemoryMonitorTarget> out;
  for (const auto& [id, monitor] : activeMonitors_) out.push_back(monitor.target);
  return out;
}

// A generation-tagged reconcile or cancel must carry at least this number to take effect.
std::uint64_t ServerMemoryMonitorCoordinator::reconciliationGeneration() const {
  std::lock_guard lock(mutex_);
  return latestReconciliationGeneration_;
}

}  // namespace velmora::mac
