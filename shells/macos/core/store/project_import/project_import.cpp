// The project import controller (project_import_controller.hpp).

#include "runner/cooperative_cancellation.hpp"
#include "runner/engine_binary_locator.hpp"
#include "runner/output_retention.hpp"
#include "store/failure_alerts.hpp"
#include "store/project_import/project_import_controller.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

// Carries one import from the user's selection to a published row, a refusal or an alert.
// importProject claims the single slot and starts projectImportBody, which runs the engine off the
// main actor, checks the reported root and hands it to the neighbour for admission. The body holds
// the controller weakly: after a suspension it locks again and, if the controller is gone, removes
// the marker directory through its own copy of the marker root. While the controller lives, the
// started run ends in finishProjectImport, which frees the slot.
const std::string kImportCancelFolder = "ProjectImportCancel";
const std::string kImportRefusedTitle = "Project could not be added";
const std::string kWorkspaceChangedDuringAdmission =
    "The workspace context changed while the imported project was being validated. The project remains queued for "
    "fresh discovery.";

// Wraps a plain message as a client input error, so that local rejections take the same alert path
// as engine failures.
EngineCallError importError(const std::string& message) {
  return EngineCallError(ProcessScannerClientInputError{message});
}

}  // namespace

ProjectImportController::ProjectImportController(StoreContext& context, Neighbours& neighbours,
                                                 std::shared_ptr<ProcessScannerClient> scanner)
    : StoreController(context), neighbours_(neighbours), scanner_(std::move(scanner)) {}

std::string ProjectImportController::newProjectImportCancelFileURL() const {
  return CancelMarkerRoot::forEnvironment(context_.engineLocation().environment).makeMarkerPath(kImportCancelFolder);
}

bool ProjectImportController::importProject(const std::vector<std::string>& fileURLs) {
  // finishProjectImport clears the flag before it drops the task, so both are tested: a selection
  // arriving between the two steps still counts as an import in progress.
  const bool inProgress = isImportingProject() || projectImportTask_ != nullptr;
  const auto selected = ProjectImportSelectionPolicy::selectedURL(fileURLs, inProgress);
  if (!selected) {
    // A second import changes just the status line; other refusals go through the titled refusal.
    // Neither touches the state of a running import.
    if (selected.error().kind == ProjectImportSelectionError::Kind::importInProgress)
      context_.statusText.set(selected.error().description());
    else
      context_.refuse(kImportRefusedTitle, selected.error().description());
    return false;
  }
  // A selection that filePath cannot convert is passed on unchanged.
  const std::string sourcePath = filePath(*selected).value_or(*selected);
  const std::string cancelFile = newProjectImportCancelFileURL();
  isImportingProject.set(true);
  // Stored before the task starts, so that stopForRelease can find the marker for the whole run.
  projectImportCancelFileURL_ = cancelFile;
  context_.statusText.set("Adding project");
  const auto weak = weakSelf(this);
  // The marker root is captured by value because the body may outlive the controller and must
  // still be able to clean up.
  projectImportTask_ = tasks_.start(
      [weak, sourcePath, cancelFile, root = CancelMarkerRoot::forEnvironment(context_.engineLocation().environment)](
          TaskHandle task) { return projectImportBody(weak, task, sourcePath, cancelFile, root); });
  return true;
}

Async<void> ProjectImportController::projectImportBody(std::weak_ptr<ProjectImportController> weak, TaskHandle task,
                                                       std::string sourcePath, std::string cancelFile,
                                                       CancelMarkerRoot markerRoot) {
  // The chosen path is used as it is: this platform needs no scoped access grant for it.
  EngineResult<std::string> imported = std::unexpected(EngineCallError(CancellationError{}));
  // Kept outside the block because the report is gone by the time the final status text is chosen.
  bool extracted = false;
  {
    auto self = weak.lock();
    if (!self) {
      (void)markerRoot.removeCancelFileDirectory(cancelFile);
      co_return;
    }
    auto executable = self->context_.locateEngine();
    if (!executable) {
      imported = std::unexpected(EngineCallError(executable.error()));
    } else {
      auto scanner = self->scanner_;
      // The strong reference is dropped before the wait, so a long engine run does not keep the
      // controller alive; the scanner was copied first for that reason.
      self.reset();
      OffMainAwaiter<EngineResult<ProjectImportReport>> run(
          task->actor(), task->stopToken(), [scanner, exe = *executable, sourcePath, cancelFile](std::stop_token stop) {
            return scanner->importProject(exe, sourcePath, cancelFile,
                                          ProcessScannerClient::projectImportTimeoutSeconds, std::move(stop));
          });
      auto report = co_await run;
      // Cancellation is tested first and therefore wins over a report that arrived successfully as
      // well as over an engine error.
      if (task->isCancelled()) {
        imported = std::unexpected(EngineCallError(CancellationError{}));
      } else if (!report) {
        imported = std::unexpected(report.error());
      } else if (auto root = ProjectImportReportValidator::validatedTargetProjectRoot(*report, sourcePath); !root) {
        imported = std::unexpected(importError(describe(root.error())));
      } else {
        imported = std::move(*root);
        extracted = report->extracted;
      }
    }
  }
  auto self = weak.lock();
  if (!self) {
    (void)markerRoot.removeCancelFileDirectory(cancelFile);
    co_return;
  }
  if (!imported) {
    // A cancelled import gets a status line without an alert.
    if (std::holds_alternative<CancellationError>(imported.error())) {
      self->context_.statusText.set("Project import cancelled");
    } else {
      self->context_.statusText.set("Project import failed");
      self->context_.serverActionSafetyAlert.set(
          commandExecutionFailureAlert(imported.error(), kImportRefusedTitle, "import-project command"));
    }
    self->finishProjectImport(cancelFile);
    co_return;
  }
  const std::string root = *imported;
  auto admitted = co_await self->neighbours_.admitProjectImmediately(task, root);
  self = weak.lock();
  if (!self) {
    (void)markerRoot.removeCancelFileDirectory(cancelFile);
    co_return;
  }
  if (admitted) {
    self->context_.statusText.set(extracted ? "Project extracted and added" : "Project added");
  } else if (std::holds_alternative<CancellationError>(admitted.error())) {
    // A cancellation error has two causes here. If this task was cancelled, the import counts as
    // cancelled; otherwise the discovery context changed during admission, and the user is told
    // that the project stays queued.
    if (task->isCancelled()) {
      self->context_.statusText.set("Project import cancelled");
    } else {
      self->context_.statusText.set("Project imported, discovery pending");
      self->context_.serverActionSafetyAlert.set(
          projectAdmissionFailureAlert(importError(kWorkspaceChangedDuringAdmission), root));
    }
  } else {
    self->context_.statusText.set("Project imported, but not added");
    self->context_.serverActionSafetyAlert.set(projectAdmissionFailureAlert(admitted.error(), root));
  }
  self->finishProjectImport(cancelFile);
}

ServerActionSafetyAlert ProjectImportController::projectAdmissionFailureAlert(const EngineCallError& error,
                                                                              const std::string& projectRoot) {
  const auto base = commandExecutionFailureAlert(error, "Project imported, but not added", "exact project discovery");
  // For the root "/work/App" the message begins "The project remains available at /work/App. " and
  // continues with the base alert's message.
  const std::string message = "The project remains available at " + projectRoot + ". " + base.message;
  std::optional<CommandFailureDetails> details = base.details;
  if (details) {
    // The details repeat the extended message, so that both views of the alert name the project's
    // location.
    details->summary = message;
    details->fullOutput = CommandOutputRetention::bounded(details->fullOutput);
  }
  return ServerActionSafetyAlert{makeUUID(), base.title, message, std::move(details), false};
}

void ProjectImportController::finishProjectImport(const std::string& cancelFile) {
  // Forgets the stored marker only if it belongs to the import that is finishing.
  if (projectImportCancelFileURL_ == cancelFile) projectImportCancelFileURL_.reset();
  // Usually the engine never saw a marker; a failed removal changes nothing for the user.
  (void)CancelMarkerRoot::forEnvironment(context_.engineLocation().environment).removeCancelFileDirectory(cancelFile);
  isImportingProject.set(false);
  // The running body holds its own task handle, so clearing this one from inside it is no danger
  // to the task.
  projectImportTask_.reset();
}

// The marker is written before the task is cancelled, and a failed write does not prevent the
// cancellation. With no import running, neither step does anything.
void ProjectImportController::stopForRelease(const CancelMarkerRoot& root) {
  if (projectImportCancelFileURL_) (void)root.writeCancelMarker(*projectImportCancelFileURL_);
  if (projectImportTask_) projectImportTask_->cancel();
}

}  // namespace velmora::mac
