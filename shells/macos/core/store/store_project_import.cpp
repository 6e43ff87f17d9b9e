// Project import from the app: one chosen folder or ZIP archive goes to the engine's import, whose
// report must name the chosen source and a plausible project root; that root is then admitted into
// the discovered projects at once. One import runs at a time; the store's end stops it through its
// private marker.

#include "runner/cooperative_cancellation.hpp"
#include "runner/engine_binary_locator.hpp"
#include "runner/output_retention.hpp"
#include "store/app_store.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

// Folder name that newProjectImportCancelFileURL passes to the marker root, so the markers of
// imports are made under a name of their own.
const std::string kImportCancelFolder = "ProjectImportCancel";
const std::string kImportRefusedTitle = "Project could not be added";
const std::string kWorkspaceChangedDuringAdmission =
    "The workspace context changed while the imported project was being validated. The project remains queued for "
    "fresh discovery.";

// Gives a plain message the same error type that the engine calls use, so a rejected report and a
// workspace change reach the user through the same alert builders as an engine failure.
EngineCallError importError(const std::string& message) {
  return EngineCallError(ProcessScannerClientInputError{message});
}

}  // namespace

std::string AppStore::newProjectImportCancelFileURL() const {
  return CancelMarkerRoot::forEnvironment(environment_).makeMarkerPath(kImportCancelFolder);
}

// Returns true only when an import task was started. A false result means nothing began and the
// user has already been told why; the outcome of a started import arrives later through the status
// text and the alert, both set by projectImportBody.
bool AppStore::importProject(const std::vector<std::string>& fileURLs) {
  // Either sign counts as busy. finishProjectImport clears both, so every exit of the body that
  // still has a store must go through it, or later imports stay refused.
  const bool inProgress = isImportingProject() || projectImportTask_ != nullptr;
  const auto selected = ProjectImportSelectionPolicy::selectedURL(fileURLs, inProgress);
  if (!selected) {
    // A second request during an import changes only the status line, while a bad selection is
    // refused with a title and a reason.
    if (selected.error().kind == ProjectImportSelectionError::Kind::importInProgress)
      statusText.set(selected.error().description());
    else
      context_->refuse(kImportRefusedTitle, selected.error().description());
    return false;
  }
  const std::string sourcePath = filePath(*selected).value_or(*selected);
  const std::string cancelFile = newProjectImportCancelFileURL();
  // The busy flag and the marker path are in place before the task is started, so the body's
  // cleanup finds the path it has to clear.
  isImportingProject.set(true);
  projectImportCancelFileURL_ = cancelFile;
  statusText.set("Adding project");
  std::weak_ptr<AppStore> weak = weak_from_this();
  // The task gets a weak store but its own copy of the marker root, because the marker folder must
  // be removed even when the store is gone by the time the engine returns.
  projectImportTask_ =
      storeTasks_->start([weak, sourcePath, cancelFile, root = CancelMarkerRoot::forEnvironment(environment_)](
                             TaskHandle task) { return projectImportBody(weak, task, sourcePath, cancelFile, root); });
  return true;
}

// Runs in two stages, the engine's import and then the admission of the root it reported.
// Parameters are taken by value because the coroutine outlives the call that started it. After
// each wait the store is locked again, and if it is gone only the marker folder is cleaned up.
Async<void> AppStore::projectImportBody(std::weak_ptr<AppStore> weak, TaskHandle task, std::string sourcePath,
                                        std::string cancelFile, CancelMarkerRoot markerRoot) {
  // The chosen path is used as it is: this platform needs no scoped access grant for it.
  EngineResult<std::string> imported = std::unexpected(EngineCallError(CancellationError{}));
  bool extracted = false;
  {
    auto store = weak.lock();
    if (!store) {
      (void)markerRoot.removeCancelFileDirectory(cancelFile);
      co_return;
    }
    auto executable = EngineBinaryLocator::resolve(store->environment_, store->bundle_, store->currentDirectory_);
    if (!executable) {
      imported = std::unexpected(EngineCallError(executable.error()));
    } else {
      // What the engine call needs is copied out and the strong reference dropped before the wait,
      // so a long import does not keep the store alive.
      auto scanner = store->scanner_;
      store.reset();
      OffMainAwaiter<EngineResult<ProjectImportReport>> run(
          task->actor(), task->stopToken(), [scanner, exe = *executable, sourcePath, cancelFile](std::stop_token stop) {
            return scanner->importProject(exe, sourcePath, cancelFile,
                                          ProcessScannerClient::projectImportTimeoutSeconds, std::move(stop));
          });
      auto report = co_await run;
      // Cancellation is tested before the report, so a report that arrives after a cancel is
      // discarded even if it is a success.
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
  auto store = weak.lock();
  if (!store) {
    (void)markerRoot.removeCancelFileDirectory(cancelFile);
    co_return;
  }
  if (!imported) {
    // A cancel the user asked for gets a status line only; other failures also raise an alert with
    // the command's details.
    if (std::holds_alternative<CancellationError>(imported.error())) {
      store->statusText.set("Project import cancelled");
    } else {
      store->statusText.set("Project import failed");
      store->serverActionSafetyAlert.set(
          commandExecutionFailureAlert(imported.error(), kImportRefusedTitle, "import-project command"));
    }
    store->finishProjectImport(cancelFile);
    co_return;
  }
  const std::string root = *imported;
  auto admitted = co_await store->admitProjectImmediately(task, root);
  store = weak.lock();
  if (!store) {
    (void)markerRoot.removeCancelFileDirectory(cancelFile);
    co_return;
  }
  // From here on the import itself has succeeded and the project exists on disk, so the messages
  // below speak of a project that was imported, whatever became of its admission.
  if (admitted) {
    store->statusText.set(extracted ? "Project extracted and added" : "Project added");
  } else if (std::holds_alternative<CancellationError>(admitted.error())) {
    // A cancellation error from the admission has two meanings. If this task was cancelled, it is
    // the user's stop; if not, the admission gave up by itself, which is reported as a changed
    // workspace context with discovery still pending.
    if (task->isCancelled()) {
      store->statusText.set("Project import cancelled");
    } else {
      store->statusText.set("Project imported, discovery pending");
      store->serverActionSafetyAlert.set(
          projectAdmissionFailureAlert(importError(kWorkspaceChangedDuringAdmission), root));
    }
  } else {
    store->statusText.set("Project imported, but not added");
    store->serverActionSafetyAlert.set(projectAdmissionFailureAlert(admitted.error(), root));
  }
  store->finishProjectImport(cancelFile);
}

// Rewords the standard command failure so that it first says where the project now lies. The
// details, when there are some, get the same text as their summary so the two views agree, and
// their output is cut to the retention limit.
ServerActionSafetyAlert AppStore::projectAdmissionFailureAlert(const EngineCallError& error,
                                                               const std::string& projectRoot) {
  const auto base = commandExecutionFailureAlert(error, "Project imported, but not added", "exact project discovery");
  const std::string message = "The project remains available at " + projectRoot + ". " + base.message;
  std::optional<CommandFailureDetails> details = base.details;
  if (details) {
    details->summary = message;
    details->fullOutput = CommandOutputRetention::bounded(details->fullOutput);
  }
  return ServerActionSafetyAlert{makeUUID(), base.title, message, std::move(details), false};
}

// Shared last step of every import that still has a store. It releases the marker first and the
// two busy signs after it, so a new import can begin only once the old marker folder has been
// dealt with.
void AppStore::finishProjectImport(const std::string& cancelFile) {
  // The stored path is cleared only if it still belongs to this run.
  if (projectImportCancelFileURL_ == cancelFile) projectImportCancelFileURL_.reset();
  // Usually the engine never saw a marker; a failed removal changes nothing for the user.
  (void)CancelMarkerRoot::forEnvironment(environment_).removeCancelFileDirectory(cancelFile);
  isImportingProject.set(false);
  projectImportTask_.reset();
}

}  // namespace velmora::mac
