/*
 * Merges many blocking watch calls into a few batch processes and routes each process's output
 * back to its watcher. A call to watch() adds a subscription under mutex_ and then sleeps until it
 * is cancelled. The supervisor thread copies the subscriptions into a numbered generation, which
 * cuts them into groups and keeps one process running for each. Observations come back by target
 * ID and are delivered only while that generation is still the current one. Joining or leaving
 * stops the running generation, and the supervisor then builds the next from whatever
 * subscriptions remain.
 */
#include "workspace_client/build_accelerator_observer_pool.hpp"

#include <algorithm>
#include <filesystem>

#include "runner/engine_command_runner.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

BuildAcceleratorPoolError poolError(BuildAcceleratorPoolError::Kind kind, std::string text = {}) {
  return BuildAcceleratorPoolError{kind, std::move(text)};
}

// The byte is taken as unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lowercased(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Symbolic links resolved and "." and ".." removed, as far as the path exists.
std::string resolvedRoot(const std::string& root) {
  // With an error code the call reports a file system failure instead of throwing, and the path is
  // then normalised by its text alone.
  std::error_code error;
  const auto resolved = std::filesystem::weakly_canonical(root, error);
  if (error) return std::filesystem::path(root).lexically_normal().string();
  // A path whose tail does not exist can keep its trailing slash. Cutting it makes "/work/app/"
  // and "/work/app" the same text, which the duplicate check in watch() compares; "/" itself
  // stays.
  auto text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Sleeps until `stop` or the end of the pause; true when the whole pause passed.
bool pause(std::chrono::nanoseconds duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate stays false, so a spurious wakeup goes back to sleep and wait_for returns false
  // for both a timeout and a stop. The token is what tells the two apart.
  return !wake.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

BuildAcceleratorObserverPool::BuildAcceleratorObserverPool(std::chrono::nanoseconds retry, Run run)
    : retry_(retry), run_(std::move(run)) {
  // The thread starts in the body, after every member is initialised, because supervise() uses
  // them at once.
  supervisor_ = std::jthread([this](std::stop_token shutdown) { supervise(std::move(shutdown)); });
}

BuildAcceleratorObserverPool::~BuildAcceleratorObserverPool() {
  {
    // runGeneration() looks only at its generation's own stop source, so the supervisor's shutdown
    // token would not end a running generation.
    std::lock_guard lock(mutex_);
    if (generationStop_) generationStop_->request_stop();
  }
  supervisor_.request_stop();
  changed_.notify_all();
  supervisor_.join();
}

BuildAcceleratorObserverPool& BuildAcceleratorObserverPool::shared() {
  static auto* pool = new BuildAcceleratorObserverPool();
  return *pool;
}

// Generations stopped during the settling pause, before any process was started, count too.
std::uint64_t BuildAcceleratorObserverPool::generationCount() const {
  std::lock_guard lock(mutex_);
  return generationsStarted_;
}

std::vector<std::string> BuildAcceleratorObserverPool::batchArguments(
    const std::vector<BuildAcceleratorObservationTarget>& targets, std::int32_t parentProcessID) {
  return {"watch-build-accelerator-batch", "--targets-json", encodeBuildAcceleratorObservationTargets(targets),
          "--parent-pid", std::to_string(parentProcessID)};
}

// Fills one group at a time and never goes back to an earlier one: 70 targets with short texts
// give groups of 32, 32 and 6.
std::expected<std::vector<std::vector<BuildAcceleratorObservationTarget>>, BuildAcceleratorPoolError>
BuildAcceleratorObserverPool::groups(const std::vector<BuildAcceleratorObservationTarget>& targets) {
  std::vector<std::vector<BuildAcceleratorObservationTarget>> out;
  std::vector<BuildAcceleratorObservationTarget> current;
  for (const auto& target : targets) {
    // This check also means an empty group is never pushed below, since a first target always
    // fits.
    if (encodeBuildAcceleratorObservationTargets({target}).size() > maximumTargetListBytes)
      return std::unexpected(poolError(BuildAcceleratorPoolError::Kind::invalidSelection));
    // The whole trial list is encoded, so brackets, separators and escapes count towards the byte
    // limit.
    auto grown = current;
    grown.push_back(target);
    if (current.size() >= maximumTargetsPerProcess ||
        encodeBuildAcceleratorObservationTargets(grown).size() > maximumTargetListBytes) {
      out.push_back(std::move(current));
      current.clear();
    }
    current.push_back(target);
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::expected<void, BuildAcceleratorWatchError> BuildAcceleratorObserverPool::runBatch(
    const std::string& executableURL, const std::vector<BuildAcceleratorObservationTarget>& targets,
    std::int32_t parentProcessID, const ObservationHandler& handler, std::stop_token stop) {
  // A line that fails to decode stops the process at once.
  std::stop_source local;
  // The stop passes one way only: a decoding failure ends this process and leaves the generation's
  // other groups running.
  std::stop_callback linked(stop, [&local] { local.request_stop(); });
  BuildAcceleratorBatchSink sink(targets, handler, [&local](const BuildAcceleratorWatchError&) { local.request_stop(); });
  EngineCommandRunner runner;
  EngineStreamingRunRequest request;
  request.executableURL = executableURL;
  request.arguments = batchArguments(targets, parentProcessID);
  request.timeoutSeconds = BuildAcceleratorObserverClient::watchTimeoutSeconds;
  request.stderrCaptureLimit = BuildAcceleratorObserverClient::watchStderrCaptureLimit;
  request.terminationGraceSeconds = BuildAcceleratorObserverClient::watchTerminationGraceSeconds;
  request.stdoutChunk = [&sink](std::string_view chunk) { sink.append(chunk); };
  const auto ran = runner.runStreaming(request, local.get_token());
  // After a decoding failure the run was cut short by the sink's own stop, so the decoding error
  // goes ahead of whatever the run reports. If the caller asked for the stop, the run's result
  // comes first.
  if (sink.failure() && !stop.stop_requested()) return std::unexpected(*sink.failure());
  if (!ran) return std::unexpected(ran.error());
  return sink.finish();
}

BuildAcceleratorWatchError BuildAcceleratorObserverPool::watch(const std::string& executableURL,
                                                               const std::string& projectRoot,
                                                               const std::string& applicationName,
                                                               const std::string& ideAppPath,
                                                               std::int32_t parentProcessID,
                                                               BuildAcceleratorWatchReceive receive,
                                                               std::stop_token cancellation) {
  // Each call gets a new ID, which serves both as subscription key and as the name the engine's
  // output is matched by.
  BuildAcceleratorObservationTarget target{lowercased(makeUUID()), resolvedRoot(projectRoot), applicationName,
                                           ideAppPath};
  const auto refused = poolError(BuildAcceleratorPoolError::Kind::invalidSelection);
  // The size test here uses the limit of groups(), so an admitted target cannot make the grouping
  // fail later.
  if (parentProcessID < 1 || !projectRoot.starts_with('/') || !ideAppPath.starts_with('/') ||
      text::trim(applicationName).empty() || unicode::containsControlCharacter(projectRoot) ||
      unicode::containsControlCharacter(applicationName) || unicode::containsControlCharacter(ideAppPath) ||
      encodeBuildAcceleratorObservationTargets({target}).size() > maximumTargetListBytes)
    return refused;
  if (cancellation.stop_requested()) return EngineCallError(CancellationError{});

  std::unique_lock lock(mutex_);
  // Tested again because the lock may have taken a while. A watch cancelled meanwhile would
  // otherwise restart the pool's processes for nothing.
  if (cancellation.stop_requested()) return EngineCallError(CancellationError{});
  // Roots are compared after resolving, so a symbolic link to a project already watched is refused
  // as well.
  for (const auto& [id, subscription] : subscriptions_)
    if (subscription.target.projectRoot == target.projectRoot) return refused;
  // A batch has one executable and one parent, so all concurrent watches must agree on them. Once
  // no subscription is left, the next watch may bring new values.
  if (!subscriptions_.empty() && (executableURL_ != executableURL || parentPID_ != parentProcessID)) return refused;
  executableURL_ = executableURL;
  parentPID_ = parentProcessID;
  const auto id = target.targetID;
  subscriptions_.emplace(id, Subscription{std::move(target), std::move(receive)});
  reconcileLocked();

  cancelled_.wait(lock, cancellation, [] { return false; });
  subscriptions_.erase(id);
  // An ID outside the active set belongs to no running generation, so nothing can call its
  // receiver and there is nothing to wait for.
  const bool active = activeIDs_.contains(id);
  // Generation numbers only grow and drop to 0 in between, so any difference means this one has
  // ended, even if the next has already begun. A receiver must not wait for its own watch() to
  // return: the generation cannot end until the receiver does.
  const auto generation = generation_;
  reconcileLocked();
  // The removed watcher hears nothing once this returns: its generation has ended.
  if (active) generationEnded_.wait(lock, [&] { return generation_ != generation; });
  return EngineCallError(CancellationError{});
}

// The caller holds mutex_. A running generation only needs stopping, because supervise() sets
// dirty_ when it ends. request_stop() runs the registered stop callbacks on this thread, so none
// of them may lock mutex_.
void BuildAcceleratorObserverPool::reconcileLocked() {
  if (generationStop_) {
    generationStop_->request_stop();
  } else {
    dirty_ = true;
  }
  changed_.notify_all();
}

BuildAcceleratorWatchReceive BuildAcceleratorObserverPool::currentReceiver(const std::string& targetID,
                                                                           std::uint64_t generation) const {
  // The receiver is returned as a copy, so it runs without mutex_ held and a slow one does not
  // block joins and leaves. A stop can still come between this lookup and the call, which is why
  // watch() waits for the generation's end.
  std::lock_guard lock(mutex_);
  if (generation != generation_ || !generationStop_ || generationStop_->stop_requested()) return {};
  const auto found = subscriptions_.find(targetID);
  if (found == subscriptions_.end()) return {};
  return found->second.receive;
}

void BuildAcceleratorObserverPool::supervise(std::stop_token shutdown) {
  std::unique_lock lock(mutex_);
  while (!shutdown.stop_requested()) {
    // With no subscriptions dirty_ stays set, and the next watch to join starts a generation.
    changed_.wait(lock, shutdown,
                  [&] { return dirty_ && !subscriptions_.empty() && executableURL_.has_value() && parentPID_.has_value(); });
    if (shutdown.stop_requested()) break;
    dirty_ = false;
    std::vector<BuildAcceleratorObservationTarget> targets;
    activeIDs_.clear();
    for (const auto& [id, subscription] : subscriptions_) {
      targets.push_back(subscription.target);
      activeIDs_.insert(id);
    }
    // The map is ordered by random ID. Sorting by root gives an unchanged set of projects the same
    // groups after a restart.
    std::ranges::sort(targets, {}, &BuildAcceleratorObservationTarget::projectRoot);
    const auto generation = ++generationsStarted_;
    generation_ = generation;
    generationStop_.emplace();
    const auto stop = generationStop_->get_token();
    // Copied under the lock, since a later watch() may replace the members while this generation
    // is still ending.
    const auto executable = *executableURL_;
    const auto parent = *parentPID_;
    lock.unlock();
    runGeneration(generation, std::move(targets), executable, parent, stop);
    lock.lock();
    // The state is cleared before the waiters are notified, and under the same lock, so a removed
    // watch wakes to a generation that is visibly over.
    generation_ = 0;
    generationStop_.reset();
    activeIDs_.clear();
    // The next generation starts over the watches that remain.
    dirty_ = true;
    generationEnded_.notify_all();
  }
}

void BuildAcceleratorObserverPool::runGeneration(std::uint64_t generation,
                                                 std::vector<BuildAcceleratorObservationTarget> targets,
                                                 std::string executableURL, std::int32_t parentPID,
                                                 std::stop_token stop) {
  // A change during the pause ends this generation before it starts a process. With joins at 0, 40
  // and 90 ms, three generations begin but only the last launches processes, at about 190 ms.
  if (!pause(settlingPause, stop)) return;
  const auto grouped = groups(targets);
  if (!grouped) return;
  std::vector<std::thread> loops;
  for (const auto& group : *grouped) {
    loops.emplace_back([this, group, generation, executableURL, parentPID, stop] {
      const ObservationHandler handler = [this, generation](const BuildAcceleratorBatchObservation& observation) {
        const auto receive = currentReceiver(observation.targetID, generation);
        if (!receive) return;
        if (observation.report) {
          receive(*observation.report);
        } else {
          // An error for one target goes to its watcher alone; the process and the subscription
          // carry on.
          receive(std::unexpected(poolError(BuildAcceleratorPoolError::Kind::targetUnavailable,
                                            observation.error.value_or("Unavailable"))));
        }
      };
      while (!stop.stop_requested()) {
        const auto ran = run_(executableURL, group, parentPID, handler, stop);
        if (stop.stop_requested()) break;
        // A watch process is not expected to end by itself, so even a successful end is reported
        // as a failure.
        const BuildAcceleratorWatchError error =
            ran ? BuildAcceleratorWatchError(poolError(BuildAcceleratorPoolError::Kind::unexpectedExit)) : ran.error();
        for (const auto& target : group) {
          // Tested again before every target: the generation may stop while one is told.
          if (const auto receive = currentReceiver(target.targetID, generation)) receive(std::unexpected(error));
        }
        // Only this group waits and restarts; the other groups' processes are left alone.
        if (!pause(retry_, stop)) break;
      }
    });
  }
  // Joining here means no receiver is still running when supervise() marks the generation as
  // ended.
  for (auto& loop : loops) loop.join();
}

namespace BuildAcceleratorObserverClient {

// The pool serves the whole app, so a caller whose executable or parent differs from that of the
// current watches is refused.
BuildAcceleratorWatchError watchShared(const std::string& executableURL, const std::string& projectRoot,
                                       const std::string& applicationName, const std::string& ideAppPath,
                                       std::int32_t parentProcessID, BuildAcceleratorWatchReceive receive,
                                       std::stop_token cancellation) {
  return BuildAcceleratorObserverPool::shared().watch(executableURL, projectRoot, applicationName, ideAppPath,
                                                      parentProcessID, std::move(receive), std::move(cancellation));
}

}  // namespace BuildAcceleratorObserverClient

}  // namespace velmora::mac
