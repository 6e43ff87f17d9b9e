// Project clone from the app: the engine copies a row's project into a sibling folder; the store
// asks first when the volume would be left nearly full, follows the engine's progress lines, lets
// the user cancel through a private marker, admits the new folder at once and carries four of the
// source row's settings over to the new row once discovery has produced it.

#include <algorithm>
#include <cstdio>

#include "overview/overview_process_grouping.hpp"
#include "runner/output_retention.hpp"
#include "store/failure_alerts.hpp"
#include "store/project_clone/project_clone_controller.hpp"
#include "support/cancel_markers.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Drives one clone per key from the request through checks and an optional confirmation to a
// background run and a single cleanup step. cloneProject does the checks; runProjectClone files
// the key and marker and starts projectCloneBody, a static coroutine that runs the engine off the
// main actor. Progress is posted back to that actor, where setProjectCloneProgress decides which
// states are kept. Cancelling goes through the marker, so a stopped run can still end with a
// report that has its cancelled flag set. The outcomes handled while the controller is alive end
// in finishProjectClone, which frees the key.
constexpr double kProjectCloneTimeoutSeconds = 3600;
const std::string kCloneCancelFolder = "ProjectCloneCancel";

// Wraps a message of the store's own in the client's error type, so that it takes the same failure
// path as an error from the engine call.
EngineCallError cloneError(const std::string& message) {
  return EngineCallError(ProcessScannerClientInputError{message});
}

}  // namespace

// Both the cancelling and the cancelled phase raise the cancellation flag, so an engine that
// reports either one also locks out later ordinary progress lines.
ProjectCloneProgressState ProjectCloneProgressState::from(const ProjectCloneProgressEvent& event) {
  return ProjectCloneProgressState{
      event.message, event.fractionCompleted(), event.displayPercent(), std::nullopt,
      event.phase == ProjectCloneProgressPhase::cancelling || event.phase == ProjectCloneProgressPhase::cancelled};
}

ProjectCloneController::ProjectCloneController(StoreContext& context, Neighbours& neighbours,
                                               std::shared_ptr<ProcessScannerClient> scanner)
    : StoreController(context), neighbours_(neighbours), scanner_(std::move(scanner)) {}

// ---- Progress and markers ---------------------------------------------------------------------------

std::optional<ProjectCloneProgressState> ProjectCloneController::cloneProgress(const IdeDiscoveryEntry& entry) const {
  const auto& progress = projectCloneProgress();
  const auto found = progress.find(neighbours_.projectCloneKey(entry));
  if (found == progress.end()) return std::nullopt;
  return found->second;
}

// Edits a copy of the published map and publishes it only when the state differs, so a repeated
// progress line causes no further publication.
void ProjectCloneController::setProjectCloneProgress(ProjectCloneProgressState state, const std::string& cloneKey) {
  auto progress = projectCloneProgress();
  const auto current = progress.find(cloneKey);
  // A late progress line does not hide "Cancelling clone".
  if (current != progress.end() && current->second.isCancellationRequested && !state.isCancellationRequested) return;
  if (current != progress.end() && current->second == state) return;
  progress.insert_or_assign(cloneKey, std::move(state));
  projectCloneProgress.set(std::move(progress));
}

void ProjectCloneController::clearProjectCloneProgress(const std::string& cloneKey) {
  auto progress = projectCloneProgress();
  if (progress.erase(cloneKey) > 0) projectCloneProgress.set(std::move(progress));
}

std::string ProjectCloneController::newProjectCloneCancelFileURL() const {
  return CancelMarkerRoot::forEnvironment(context_.engineLocation().environment).makeMarkerPath(kCloneCancelFolder);
}

void ProjectCloneController::cleanupProjectCloneCancelFile(const std::string& cloneKey) {
  const auto found = projectCloneCancelFiles_.find(cloneKey);
  if (found == projectCloneCancelFiles_.end()) return;
  // Copied first, because the erase below invalidates the iterator.
  const auto marker = found->second;
  projectCloneCancelFiles_.erase(found);
  // Usually the marker never existed; a failed removal changes nothing for the user.
  (void)CancelMarkerRoot::forEnvironment(context_.engineLocation().environment).removeCancelFileDirectory(marker);
}

// Splits the error stream into lines, drops those that are progress lines and joins the rest with
// newlines. The trimmed remainder comes before the trimmed standard output; if one is empty the
// other stands alone, and if both are empty the result is empty, which callers replace with a text
// of their own.
std::string ProjectCloneController::projectCloneOutput(const EngineCommandResult& result) {
  std::string diagnostics;
  std::size_t start = 0;
  bool first = true;
  // The <= admits the empty piece after a final newline. For "a\n", size 2, the first pass ends at
  // 1 and sets start to 2; the second reads an empty line and sets start to 3, which ends the
  // loop.
  while (start <= result.stderr.size()) {
    const auto end = std::min(result.stderr.find('\n', start), result.stderr.size());
    const auto line = std::string_view(result.stderr).substr(start, end - start);
    start = end + 1;
    if (isProjectCloneProgressLine(line)) continue;
    if (!first) diagnostics += '\n';
    diagnostics += line;
    first = false;
  }
  const std::string filtered(text::trim(diagnostics));
  const std::string report(text::trim(result.stdout));
  if (filtered.empty()) return report;
  if (report.empty()) return filtered;
  return filtered + "\n" + report;
}

// ---- Starting -----------------------------------------------------------------------------------------

void ProjectCloneController::cloneProject(const IdeDiscoveryEntry& entry, bool dryRun) {
  if (neighbours_.blockActiveDatabaseRestore(entry, "Clone Project")) return;
  if (neighbours_.isForegroundRunning()) {
    context_.statusText.set("Project clone unavailable");
    return;
  }
  if (neighbours_.isMinimalUIThemeUpdating(entry)) {
    context_.statusText.set("Wait for Web Resources");
    return;
  }
  const std::string root(text::trim(entry.projectRoot()));
  if (root.empty()) {
    context_.refuse("Project is missing", "This IDE row does not have a project folder.");
    return;
  }
  const auto key = neighbours_.projectCloneKey(entry);
  // A row without a key cannot be tracked, and a key already in the set has a clone running; both
  // are ignored silently.
  if (key.empty() || cloningProjectKeys().contains(key)) return;
  // The disk checks are for a real copy only. A dry run skips them, and a row without disk usage
  // figures goes ahead without being asked about.
  if (const auto& usage = entry.fields().diskUsage; !dryRun && usage) {
    if (usage->isCloneDiskSpaceBlocked()) {
      context_.refuse("Not enough disk space",
                      entry.displayName() + " is about " + IdeDiscoveryDiskUsage::storageSizeLabel(usage->usedBytes) +
                          ", but the target volume has only " +
                          IdeDiscoveryDiskUsage::storageSizeLabel(usage->availableBytes) +
                          " available. Free disk space and refresh IDE discovery before cloning.");
      context_.statusText.set("Project clone blocked");
      return;
    }
    // Nothing starts on this path; the record keeps what a later start needs. Its last figure is
    // the space left after the copy: with 50 GB available and a project of 45 GB it stands for 5
    // GB.
    if (const auto threshold = usage->cloneFreeSpaceWarningThresholdGib()) {
      context_.statusText.set("Project clone needs confirmation");
      projectCloneToConfirm.set(ProjectCloneConfirmation{
          makeUUID(), entry, root, false, *threshold, IdeDiscoveryDiskUsage::storageSizeLabel(usage->usedBytes),
          IdeDiscoveryDiskUsage::storageSizeLabel(usage->availableBytes - usage->usedBytes)});
      return;
    }
  }
  runProjectClone(root, key, entry, dryRun);
}

// Public and callable without cloneProject, so it repeats the foreground, key and duplicate
// checks. It does not repeat the disk checks, which lets a confirmed clone pass.
void ProjectCloneController::runProjectClone(const std::string& projectRoot, const std::string& cloneKey,
                                             const IdeDiscoveryEntry& sourceIDE, bool dryRun) {
  if (neighbours_.isForegroundRunning() || cloneKey.empty() || cloningProjectKeys().contains(cloneKey)) return;
  std::optional<std::string> cancelFile;
  // A dry run gets no marker, so cancelProjectClone answers it with the alert that cancellation is
  // unavailable.
  if (!dryRun) cancelFile = newProjectCloneCancelFileURL();
  context_.output.set(CommandOutputRetention::bounded(""));
  context_.statusText.set(dryRun ? "Planning project clone" : "Cloning project");
  // The key, the marker and a first progress state are in place before the task starts, so a
  // cancel request or a second clone of the row finds them.
  auto cloning = cloningProjectKeys();
  cloning.insert(cloneKey);
  cloningProjectKeys.set(std::move(cloning));
  if (cancelFile) projectCloneCancelFiles_.insert_or_assign(cloneKey, *cancelFile);
  setProjectCloneProgress({dryRun ? "Planning clone" : "Preparing clone", 0.0, 0, std::nullopt, false}, cloneKey);
  // Read before the copy begins, so the new row gets the source's choices as they stood at the
  // start, even if they change during the run.
  const auto inherited = neighbours_.inheritedSettings(sourceIDE);
  const auto weak = weakSelf(this);
  // The body is static and the lambda copies what it needs, so the task does not keep the
  // controller alive. The stored handle is what isCloningProject looks up.
  projectCloneTasks_.insert_or_assign(cloneKey, tasks_.start([=](TaskHandle task) {
    return projectCloneBody(weak, task, projectRoot, cloneKey, dryRun, cancelFile, inherited);
  }));
}

Async<void> ProjectCloneController::projectCloneBody(std::weak_ptr<ProjectCloneController> weak, TaskHandle task,
                                                     std::string projectRoot, std::string cloneKey, bool dryRun,
                                                     std::optional<std::string> cancelFile,
                                                     InheritedSettings inherited) {
  // A placeholder: the branches below replace it with the locate error, the engine's answer or a
  // cancellation.
  EngineResult<EngineCommandResult> result = std::unexpected(EngineCallError(CancellationError{}));
  {
    auto store = weak.lock();
    if (!store) co_return;
    auto executable = store->context_.locateEngine();
    if (!executable) {
      result = std::unexpected(EngineCallError(executable.error()));
    } else {
      MainActor& actor = task->actor();
      auto scanner = store->scanner_;
      // Dropped before the long wait, so a run with a limit of 3600 seconds, one hour, does not
      // hold the controller for that time. The scanner lives on through its own shared pointer.
      store.reset();
      // The event arrives by reference from the engine run, so the post to the main actor copies
      // it. A controller gone by then makes the post do nothing.
      auto progress = [&actor, weak, cloneKey](const ProjectCloneProgressEvent& event) {
        actor.post([weak, cloneKey, event] {
          if (auto alive = weak.lock())
            alive->setProjectCloneProgress(ProjectCloneProgressState::from(event), cloneKey);
        });
      };
      OffMainAwaiter<EngineResult<EngineCommandResult>> run(
          actor, task->stopToken(),
          [scanner, exe = *executable, projectRoot, dryRun, marker = cancelFile.value_or(""),
           progress](std::stop_token stop) {
            return scanner->cloneProject(exe, projectRoot, dryRun, kProjectCloneTimeoutSeconds, true, marker, progress,
                                         {}, std::move(stop));
          });
      result = co_await run;
      // Cancelling the task itself outranks whatever the engine returned, a finished report
      // included. The user's cancel does not come this way: it writes the marker and leaves the
      // task running.
      if (task->isCancelled()) result = std::unexpected(EngineCallError(CancellationError{}));
    }
  }
  auto store = weak.lock();
  if (!store) co_return;
  // Fills the output from the full details when there are any, else from the short message. The
  // alert is moved away last, since the output is read from it first.
  const auto fail = [&](const EngineCallError& error) {
    auto alert = commandExecutionFailureAlert(error, "Project clone failed", "clone-project command");
    store->context_.output.set(
        CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
    store->context_.statusText.set("Project clone failed");
    store->context_.serverActionSafetyAlert.set(std::move(alert));
    store->finishProjectClone(cloneKey);
  };
  if (!result) {
    if (std::holds_alternative<CancellationError>(result.error())) {
      store->context_.statusText.set("Project clone cancelled");
      store->finishProjectClone(cloneKey);
    } else {
      fail(result.error());
    }
    co_return;
  }
  const auto completed = [&] {
    const auto text = projectCloneOutput(*result);
    store->context_.output.set(CommandOutputRetention::bounded(text.empty() ? "Completed." : text));
    // One decimal is kept, so a run of 12.34 seconds reads as 12.3s.
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1fs", result->duration);
    store->context_.statusText.set(std::string("Project clone completed in ") + seconds);
    store->finishProjectClone(cloneKey);
  };
  auto decoded = decodeProjectCloneReport(result->stdout);
  const std::optional<ProjectCloneReport> report = decoded ? std::optional(*decoded) : std::nullopt;
  // Checked before the dry run and copied cases, because a cancelled plan or copy must not be
  // shown as completed.
  if (report && report->cancelled) {
    const auto text = projectCloneOutput(*result);
    store->context_.output.set(CommandOutputRetention::bounded(text.empty() ? report->message : text));
    store->context_.statusText.set("Project clone cancelled");
    store->finishProjectClone(cloneKey);
    co_return;
  }
  // A plan needs no readable report: it created no folder, so there is no target to add and no
  // settings to pass on.
  if (dryRun) {
    completed();
    co_return;
  }
  // Without the report the target path is unknown, so a real clone cannot go on to queue settings
  // or add the project, even though the engine call succeeded.
  if (!report) {
    fail(
        cloneError("Project clone completed, but its completion report could not be read. IDE rediscovery and row "
                   "preference inheritance were not completed."));
    co_return;
  }
  if (!report->copied) {
    fail(cloneError("Project clone did not confirm that the target folder was copied."));
    co_return;
  }
  // Dropped if the user has asked to cancel in the meantime, as this state does not carry the
  // flag; the row then goes on showing the cancellation.
  store->setProjectCloneProgress({"Adding project to workspace", std::nullopt, std::nullopt, std::nullopt, false},
                                 cloneKey);
  const auto target = report->targetProjectRoot;
  // Queued before the integration, so the settings are already waiting when the new row is
  // published.
  store->queueInheritedSettings(inherited, target);
  const bool integrated = co_await store->neighbours_.integrateProjectImmediately(task, target);
  store = weak.lock();
  if (!store) co_return;
  if (integrated) {
    completed();
    co_return;
  }
  // The copy itself succeeded, so the engine's output is still shown. The inherited settings are
  // not withdrawn and wait under the target's root.
  const auto text = projectCloneOutput(*result);
  store->context_.output.set(CommandOutputRetention::bounded(text.empty() ? "Completed." : text));
  store->context_.refuse("Project cloned, but not added",
                         "The project folder was created at " + target +
                             ", but its Engine-validated row could not be published to Projects and Overview "
                             "immediately. The exact path remains queued for the next fresh discovery pass.");
  store->finishProjectClone(cloneKey);
}

// Clears the progress, the active key, the task handle and the marker together; one left behind
// would make the row look busy or block its next clone.
void ProjectCloneController::finishProjectClone(const std::string& cloneKey) {
  clearProjectCloneProgress(cloneKey);
  auto cloning = cloningProjectKeys();
  if (cloning.erase(cloneKey) > 0) cloningProjectKeys.set(std::move(cloning));
  projectCloneTasks_.erase(cloneKey);
  cleanupProjectCloneCancelFile(cloneKey);
}

void ProjectCloneController::cancelProjectClone(const IdeDiscoveryEntry& entry) {
  const auto key = neighbours_.projectCloneKey(entry);
  if (key.empty() || !cloningProjectKeys().contains(key)) return;
  // A second request while the first is pending writes no further marker.
  if (const auto progress = cloneProgress(entry); progress && progress->isCancellationRequested) return;
  const auto marker = projectCloneCancelFiles_.find(key);
  if (marker == projectCloneCancelFiles_.end()) {
    context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{makeUUID(), "Project clone cancellation unavailable",
                                                                 "This clone job does not have a cancellation marker.",
                                                                 std::nullopt, false});
    return;
  }
  // Only the marker is written and the task is not cancelled, so the engine can stop by itself and
  // its report is still read.
  if (auto written =
          CancelMarkerRoot::forEnvironment(context_.engineLocation().environment).writeCancelMarker(marker->second);
      !written) {
    context_.refuse("Project clone cancellation failed", written.error());
    return;
  }
  context_.statusText.set("Cancelling project clone");
  // Set only after the marker was written. Raised earlier, the flag would make a retry after a
  // failed write return at the check above.
  setProjectCloneProgress({"Cancelling clone", std::nullopt, std::nullopt, std::nullopt, true}, key);
}

}  // namespace velmora::mac
