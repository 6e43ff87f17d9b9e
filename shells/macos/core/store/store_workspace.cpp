// The store's project-workspace settings: the Lightweight IDE mode of every project kept in step
// with the user's preference (one update a project, stale answers dropped by operation id), the
// Minimal UI Theme brought to its wanted state (equal requests join one run, the newest request
// wins, scheduled work waits for a quiet project), and the background agent-guidance sync with
// its one queued re-run.

#include <algorithm>

#include "ide_config/startup_presentation.hpp"
#include "runner/engine_binary_locator.hpp"
#include "runner/output_retention.hpp"
#include "store/app_store.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

namespace {

using Origin = AppStoreAutomaticProjectMutationPolicy::Origin;

// While this default is set, the Lightweight IDE reconciliation and inspection passes and the
// theme pass after discovery return at once.
const std::string kMainWindowDryRunKey = "dryRun";
constexpr double kLightweightIDETimeoutSeconds = 12;
constexpr double kMinimalUIThemeTimeoutSeconds = 1800;
// The background sync hands this limit to two engine calls in turn, so one pass may be given 8 + 8
// = 16 seconds.
constexpr double kGuidanceTimeoutSeconds = 8;

// The project maps in this part of the store use this normalized path as their key, so entries
// that normalize to the same path share one state. An empty key means there is no usable project,
// and the schedulers refuse it.
std::string keyOf(const IdeDiscoveryEntry& entry) {
  return OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
}

template <class Map, class Value>
void setEntry(Published<Map>& published, const std::string& key, Value value) {
  // Works on a copy and publishes only a real change: storing true over true returns without a
  // set. try_emplace receives value as an lvalue and copies it, so value is still intact for the
  // comparison and the move below.
  auto map = published();
  auto [it, inserted] = map.try_emplace(key, value);
  if (!inserted) {
    if (it->second == value) return;
    it->second = std::move(value);
  }
  published.set(std::move(map));
}

template <class Container>
void eraseEntry(Published<Container>& published, const std::string& key) {
  // Serves maps and sets alike. An absent key returns before the copy, so clearing something twice
  // publishes once.
  if (!published().contains(key)) return;
  auto container = published();
  container.erase(key);
  published.set(std::move(container));
}

void insertKey(Published<std::set<std::string>>& published, const std::string& key) {
  if (published().contains(key)) return;
  auto set = published();
  set.insert(key);
  published.set(std::move(set));
}

// Cancellation travels as an error value. Callers separate it from real failures, because a
// stopped run should raise no alert.
bool isCancellation(const EngineCallError& error) { return std::holds_alternative<CancellationError>(error); }

// Wraps a finished sentence in the input error type. The Lightweight IDE failure paths look for
// that type and show its message word for word, while other errors go through a diagnostic first.
EngineCallError uiError(std::string message) { return ProcessScannerClientInputError{std::move(message)}; }

// Missing, empty and whitespace-only paths all become nullopt, so callers have a single case to
// test.
std::optional<std::string> trimmedIDEAppPath(const IdeDiscoveryEntry& entry) {
  const auto path = entry.selectedIDEAppPath();
  if (!path) return std::nullopt;
  std::string trimmed(text::trim(*path));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string lightweightWarning(bool enabled, std::string_view diagnostic) {
  return LightweightIDEWarningPresentation::message(enabled, diagnostic);
}

}  // namespace

// ---- Lightweight IDE -------------------------------------------------------------------------------

bool AppStore::isLightweightIDEDesiredEnabled(const IdeDiscoveryEntry& entry) const {
  // Reads preferences only: the project's override if there is one, together with the default. It
  // says what is wanted, while isLightweightIDEEnabled says what has been confirmed; the two
  // differ while an update is outstanding.
  const auto& overrides = lightweightIDEProjectOverrides();
  const auto it = overrides.find(keyOf(entry));
  return ProjectSwitchPreference::effectiveValue(
      it == overrides.end() ? std::nullopt : std::optional<std::string>(it->second), usesLightweightIDEByDefault());
}

// True only after an update, a launch or an inspection confirmed the mode as on. A project without
// a record also gives false, so false does not prove that the mode is off.
bool AppStore::isLightweightIDEEnabled(const IdeDiscoveryEntry& entry) const {
  const auto it = lightweightIDEAppliedValues().find(keyOf(entry));
  return it != lightweightIDEAppliedValues().end() && it->second;
}

std::optional<std::string> AppStore::lightweightIDEUpdateMessage(const IdeDiscoveryEntry& entry) const {
  const auto it = lightweightIDEUpdateMessages().find(keyOf(entry));
  if (it == lightweightIDEUpdateMessages().end()) return std::nullopt;
  return it->second;
}

// nullopt removes the message, which is how a confirmed state clears an earlier warning.
void AppStore::setLightweightIDEMessage(const std::string& key, std::optional<std::string> message) {
  if (message)
    setEntry(lightweightIDEUpdateMessages, key, std::move(*message));
  else
    eraseEntry(lightweightIDEUpdateMessages, key);
}

// Each new epoch makes the epoch held by a running inspection outdated, so its answer for this
// project is dropped when it arrives.
std::string AppStore::newLightweightIDEEpoch(const std::string& key) {
  auto epoch = makeUUID();
  lightweightIDEProjectEpochs_[key] = epoch;
  return epoch;
}

// Saves the choice, clears what was known about the project and then starts an update as an
// explicit user action with alerts. A dry run skips the first two steps and leaves preference and
// records alone.
void AppStore::setLightweightIDEEnabled(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun) {
  const auto key = keyOf(entry);
  if (!isIDEActionable(entry) || key.empty()) return;
  if (!dryRun) {
    auto overrides = lightweightIDEProjectOverrides();
    // When no stored override is needed for this value, the entry is removed and the project
    // follows the default again.
    if (auto stored = LightweightIDEPreference.persistedOverride(enabled, usesLightweightIDEByDefault()))
      overrides[key] = *stored;
    else
      overrides.erase(key);
    LightweightIDEPreference.persistProjectOverrides(overrides, userDefaults());
    lightweightIDEProjectOverrides.set(std::move(overrides));
    // Has to come before the scheduling: scheduleLightweightIDEUpdate returns while the project
    // still has a task, so a new choice made during an older update would otherwise be lost.
    resetLightweightIDEReconciliation(key);
  }
  scheduleLightweightIDEUpdate(entry, enabled, dryRun, true, true);
}

void AppStore::setUsesLightweightIDEByDefault(bool enabled, bool dryRun) {
  // An unchanged default returns here, so setting the same value again neither saves nor schedules
  // anything.
  if (enabled == usesLightweightIDEByDefault()) return;
  if (!dryRun) {
    usesLightweightIDEByDefault.set(enabled);
    LightweightIDEPreference.persistDefault(enabled, userDefaults());
  }
  for (const auto& entry : projectsIDEs()) {
    const auto key = keyOf(entry);
    // A project with its own override does not follow the default, so a new default leaves its
    // running work and records alone.
    if (lightweightIDEProjectOverrides().contains(key)) continue;
    if (!dryRun) resetLightweightIDEReconciliation(key);
    // The two false flags make this an automatic change without an alert, so the rules for
    // automatic project changes apply.
    scheduleLightweightIDEUpdate(entry, enabled, dryRun, false, false);
  }
}

void AppStore::scheduleLightweightIDEReconciliation(const std::vector<IdeDiscoveryEntry>& entries) {
  noteHook("scheduleLightweightIDEReconciliation");
  // A pass over the discovered projects that starts an update only where the wanted value is
  // neither confirmed nor already attempted.
  if (userDefaults().boolForKey(kMainWindowDryRunKey)) return;
  for (const auto& entry : entries) {
    const auto key = keyOf(entry);
    if (key.empty()) continue;
    const bool desired = isLightweightIDEDesiredEnabled(entry);
    const auto applied = lightweightIDEAppliedValues().find(key);
    if (applied != lightweightIDEAppliedValues().end() && applied->second == desired) continue;
    // The attempt record stops this pass from starting the same change again. With desired true,
    // nothing applied and an attempt of true, the project is skipped; an attempt of false does not
    // hold it back.
    const auto attempted = lightweightIDEAttemptedValues_.find(key);
    if (attempted != lightweightIDEAttemptedValues_.end() && attempted->second == desired) continue;
    scheduleLightweightIDEUpdate(entry, desired, false, false, false);
  }
}

// Returns a project to the unknown state. Besides cancelling the task it removes the operation id,
// so even an engine answer that was already on its way finds no matching id and writes no result
// into the records. With applied and attempted values gone, the next pass is free to start again.
void AppStore::resetLightweightIDEReconciliation(const std::string& key) {
  newLightweightIDEEpoch(key);
  if (const auto task = lightweightIDEUpdateTasks_.find(key); task != lightweightIDEUpdateTasks_.end()) {
    if (task->second) task->second->cancel();
    lightweightIDEUpdateTasks_.erase(task);
  }
  lightweightIDEUpdateOperationIDs_.erase(key);
  eraseEntry(lightweightIDEUpdatingProjectKeys, key);
  lightweightIDEAttemptedValues_.erase(key);
  eraseEntry(lightweightIDEAppliedValues, key);
  eraseEntry(lightweightIDEUpdateMessages, key);
}

// The single entry point for updates. The checks run from permission through the one-task rule and
// the IDE path to a busy IDE, and only after them does the run register itself. A dry run skips
// the permission check but obeys the others.
void AppStore::scheduleLightweightIDEUpdate(const IdeDiscoveryEntry& entry, bool enabled, bool dryRun,
                                            bool showsFailureAlert, bool explicitUserToggle) {
  const auto key = keyOf(entry);
  const auto origin = explicitUserToggle ? Origin::explicitAction : Origin::automatic;
  if (!dryRun && !allowsProjectMutation(entry.projectRoot(), origin)) return;
  // One update per project: a second request is dropped here, not queued. Callers that must win
  // reset the project first.
  if (key.empty() || lightweightIDEUpdateTasks_.contains(key)) return;
  const auto ideAppPath = trimmedIDEAppPath(entry);
  if (!ideAppPath) {
    const auto text =
        lightweightWarning(enabled, "Select an IntelliJ IDE application before changing Lightweight IDE settings.");
    setLightweightIDEMessage(key, text);
    // The message stays with the project in either case; the alert is for callers that asked for
    // it.
    if (showsFailureAlert) serverActionSafetyAlert.set(ServerActionSafetyAlert::plain("Lightweight IDE update failed", text));
    return;
  }
  std::optional<std::string> busy;
  // A dry run waits for a closed IDE as well. Nothing has been recorded as attempted yet, so a
  // later reconciliation pass can pick the project up again.
  if (isIDEOpen(entry))
    busy = "Close the IDE to apply Lightweight IDE. The saved preference will be applied before the next launch.";
  else if (isIDEOpenOperationActive(entry) || closingIDEKeys().contains(ideKey(entry)))
    busy = "Wait for the current IDE launch or close operation to finish. The saved Lightweight IDE preference will "
           "be applied before the next launch.";
  if (busy) {
    // An existing message is kept, so repeated passes do not replace a more specific diagnosis
    // with this general hint.
    if (!lightweightIDEUpdateMessages().contains(key)) setLightweightIDEMessage(key, lightweightWarning(enabled, *busy));
    return;
  }
  const auto operationID = makeUUID();
  // The operation id marks this update, while the new epoch makes a running inspection drop its
  // answer for this project.
  newLightweightIDEEpoch(key);
  // Set before the task starts, so that a reconciliation pass during the update sees the attempt.
  // A dry run changes nothing and must not count as one.
  if (!dryRun) lightweightIDEAttemptedValues_[key] = enabled;
  // Read before the progress message overwrites it; a cancelled run puts this text back.
  const auto previous = lightweightIDEUpdateMessage(entry);
  lightweightIDEUpdateOperationIDs_[key] = operationID;
  insertKey(lightweightIDEUpdatingProjectKeys, key);
  setLightweightIDEMessage(key, lightweightWarning(enabled, dryRun ? "Dry run only; the IDE profile has not been changed."
                                                                  : "The requested profile is being applied and verified."));
  std::weak_ptr<AppStore> weak = weak_from_this();
  // Keeping the handle under the key is what blocks a second update and what allows
  // resetLightweightIDEReconciliation to cancel this one.
  lightweightIDEUpdateTasks_[key] =
      startTask(actor_, [weak, entry, path = *ideAppPath, key, operationID, previous, enabled, dryRun,
                         showsFailureAlert, explicitUserToggle](TaskHandle task) {
        return lightweightIDEUpdateBody(weak, std::move(task), entry, path, key, operationID, previous, enabled, dryRun,
                                        showsFailureAlert, explicitUserToggle);
      });
}

// Takes its arguments by value because the coroutine outlives the call that started it. It runs
// the engine, checks that it still owns the project and then records a confirmed, pending or
// failed result.
Async<void> AppStore::lightweightIDEUpdateBody(std::weak_ptr<AppStore> weak, TaskHandle task, IdeDiscoveryEntry entry,
                                               std::string ideAppPath, std::string key, std::string operationID,
                                               std::optional<std::string> previousMessage, bool enabled, bool dryRun,
                                               bool showsFailureAlert, bool explicitUserToggle) {
  // From here on the coroutine holds the store, which therefore lives at least until the run ends.
  auto store = weak.lock();
  if (!store) co_return;
  const auto origin = explicitUserToggle ? Origin::explicitAction : Origin::automatic;
  const std::string root = entry.projectRoot();
  // Starts out as a cancellation, so a run that was cancelled or lost its permission before the
  // engine call falls through to the cancellation path below.
  EngineResult<LightweightIDEReport> report = std::unexpected(EngineCallError(CancellationError{}));
  // Permission is asked again because it may have changed between scheduling and the start of this
  // task.
  if (!task->isCancelled() && (dryRun || store->allowsProjectMutation(root, origin))) {
    const auto executable = EngineBinaryLocator::resolve(store->environment_, store->bundle_, store->currentDirectory_);
    if (!executable) {
      report = std::unexpected(EngineCallError(executable.error()));
    } else {
      auto scanner = store->scanner_;
      // The lambda captures copies and no store pointer, so the engine call does not depend on
      // store state that changes meanwhile.
      OffMainAwaiter<EngineResult<LightweightIDEReport>> run(
          store->actor_, task->stopToken(), [=, path = *executable](std::stop_token stop) {
            return scanner->setLightweightIDE(path, root, ideAppPath, enabled, dryRun, kLightweightIDETimeoutSeconds,
                                              stop);
          });
      report = co_await run;
    }
  }
  // During the await the project may have been reset or given a newer update. Only the run whose
  // id is still stored may write results.
  const auto current = [&] {
    const auto it = store->lightweightIDEUpdateOperationIDs_.find(key);
    return it != store->lightweightIDEUpdateOperationIDs_.end() && it->second == operationID;
  };
  // Releases the project before the result is recorded, so that a follow-up is not refused because
  // of this finished run.
  const auto endRun = [&] {
    store->lightweightIDEUpdateTasks_.erase(key);
    store->lightweightIDEUpdateOperationIDs_.erase(key);
    eraseEntry(store->lightweightIDEUpdatingProjectKeys, key);
  };
  std::optional<LightweightIDEUpdateDisposition> disposition;
  if (report) {
    disposition = report->updateDisposition(enabled, dryRun, root);
    // A well-formed report can still fail to confirm the request. It becomes an error here and
    // shares the failure path with engine errors.
    if (*disposition == LightweightIDEUpdateDisposition::rejected) {
      report = std::unexpected(uiError(report->unconfirmedUpdateMessage()));
      disposition.reset();
    }
  }
  if (disposition) {
    if (current()) {
      endRun();
      // A pending real update keeps its attempt record, so reconciliation does not start it again
      // and the inspection pass goes on checking it. The applied value goes, because nothing is
      // confirmed yet.
      if (*disposition == LightweightIDEUpdateDisposition::pending) {
        if (dryRun) store->lightweightIDEAttemptedValues_.erase(key);
        eraseEntry(store->lightweightIDEAppliedValues, key);
        store->setLightweightIDEMessage(key, report->unconfirmedUpdateMessage());
        store->statusText.set("Lightweight IDE update pending");
      } else if (dryRun) {
        store->setLightweightIDEMessage(
            key, lightweightWarning(enabled, report->message.empty()
                                                 ? std::string_view("Dry run completed without changing the IDE profile.")
                                                 : std::string_view(report->message)));
        store->statusText.set("Lightweight IDE dry run completed");
      } else {
        // The only place in this run that marks the mode as applied; a dry run and a pending
        // answer never reach it.
        setEntry(store->lightweightIDEAppliedValues, key, enabled);
        store->setLightweightIDEMessage(key, std::nullopt);
        if (showsFailureAlert) store->statusText.set(enabled ? "Lightweight IDE enabled" : "Lightweight IDE disabled");
      }
    }
    // The preference is read again because it may have been switched off while the engine worked;
    // Studio is then not opened.
    if (LightweightIDEUpdateFollowUpPolicy::shouldOpenIDE(*disposition, enabled, dryRun, explicitUserToggle) &&
        store->isLightweightIDEDesiredEnabled(entry)) {
      store->setLightweightIDEMessage(
          key, lightweightWarning(true, "Studio is opening once to regenerate project metadata and verify the "
                                        "Lightweight IDE runtime."));
      store->statusText.set("Finishing Lightweight IDE in Studio");
      store->openIDE(entry, false);
    }
    co_return;
  }
  // An outdated failure leaves without a trace, since the newer run owns the records and the
  // message.
  if (!current()) co_return;
  endRun();
  // Failure and cancellation both forget the attempt, so the next reconciliation pass may try
  // again.
  if (!dryRun) store->lightweightIDEAttemptedValues_.erase(key);
  if (isCancellation(report.error())) {
    // Cancellation is no result: the message from before the run returns, or the progress text is
    // removed if there was none.
    store->setLightweightIDEMessage(key, previousMessage);
    co_return;
  }
  const auto* input = std::get_if<ProcessScannerClientInputError>(&report.error());
  const auto text =
      lightweightWarning(enabled, input ? input->message : LightweightIDEWarningPresentation::diagnostic(report.error()));
  store->setLightweightIDEMessage(key, text);
  store->statusText.set("Lightweight IDE update failed");
  if (showsFailureAlert)
    store->serverActionSafetyAlert.set(ServerActionSafetyAlert::plain("Lightweight IDE update failed", text));
}

bool AppStore::blockPendingLightweightIDEUpdateBeforeOpen(const IdeDiscoveryEntry& entry,
                                                          const std::string& actionTitle) {
  // The key is in this set from the moment an update is scheduled until it ends or is reset, so
  // the IDE cannot open on a profile that is still being changed. True tells the caller to stop.
  if (!lightweightIDEUpdatingProjectKeys().contains(keyOf(entry))) return false;
  statusText.set("Wait for Lightweight IDE");
  serverActionSafetyAlert.set(ServerActionSafetyAlert::plain(
      actionTitle + " unavailable",
      "Lightweight IDE settings are still being applied. Wait for the update to finish before opening the IDE."));
  return true;
}

void AppStore::recordLightweightIDELaunchFailure(const EngineCallError& error, const std::string& key, bool enabled) {
  if (key.empty()) return;
  // A failed launch leaves the profile state unknown. The new epoch discards inspection answers
  // requested earlier, and without applied and attempted values reconciliation may try again.
  newLightweightIDEEpoch(key);
  eraseEntry(lightweightIDEAppliedValues, key);
  lightweightIDEAttemptedValues_.erase(key);
  const auto* input = std::get_if<ProcessScannerClientInputError>(&error);
  setLightweightIDEMessage(
      key, lightweightWarning(enabled, input ? input->message : LightweightIDEWarningPresentation::diagnostic(error)));
}

// Turns the engine's launch output into the same records an update writes: confirmed, pending or
// unknown. Each early return stands for output that proves nothing about this launch's profile.
void AppStore::recordLightweightIDELaunchResult(const EngineCommandResult& result, const std::string& projectRoot,
                                                const std::string& key, bool enabled, bool dryRun) {
  if (key.empty()) return;
  // Leaves the project without a confirmed or attempted value, so that a later pass may act on it.
  const auto forget = [&](std::string message) {
    eraseEntry(lightweightIDEAppliedValues, key);
    lightweightIDEAttemptedValues_.erase(key);
    setLightweightIDEMessage(key, std::move(message));
  };
  const auto report = ProcessScannerClient::decodeOpenIDEReport(result.stdout);
  if (!report) {
    forget(lightweightWarning(
        enabled, "The IDE launch completed without a supported structured Lightweight IDE verification report."));
    return;
  }
  // Bringing a running IDE to the front launches no profile, so what is already recorded stays as
  // it is.
  if (report->launchKind == "activate_existing_ide") return;
  if (const auto skipped = report->lightweightIDELaunchProfileSkipWarning()) {
    newLightweightIDEEpoch(key);
    forget(lightweightWarning(enabled, skipped->message));
    return;
  }
  if (!report->lightweightIDE) {
    forget(lightweightWarning(
        enabled, "Engine did not confirm the Lightweight IDE state for the profile used by this Studio launch."));
    return;
  }
  const auto& embedded = *report->lightweightIDE;
  // The report is checked against the wanted value, the dry-run flag and the project root, so a
  // report for some other request does not count as a confirmation.
  const auto disposition = embedded.updateDisposition(enabled, dryRun, projectRoot);
  newLightweightIDEEpoch(key);
  // Even a confirmed dry run is forgotten: it validated the plan but changed no profile, so
  // nothing may be shown as applied.
  if (dryRun) {
    forget(disposition == LightweightIDEUpdateDisposition::confirmed
               ? lightweightWarning(enabled,
                                    "The dry-run validated the Lightweight IDE launch plan, but did not apply it.")
               : embedded.unconfirmedUpdateMessage());
  } else if (disposition == LightweightIDEUpdateDisposition::confirmed) {
    lightweightIDEAttemptedValues_[key] = enabled;
    setEntry(lightweightIDEAppliedValues, key, enabled);
    setLightweightIDEMessage(key, std::nullopt);
  } else if (disposition == LightweightIDEUpdateDisposition::pending) {
    // The attempt is kept without an applied value: reconciliation leaves the project alone, while
    // the inspection pass can still confirm it later.
    lightweightIDEAttemptedValues_[key] = enabled;
    eraseEntry(lightweightIDEAppliedValues, key);
    setLightweightIDEMessage(key, embedded.unconfirmedUpdateMessage());
  } else {
    forget(embedded.unconfirmedUpdateMessage());
  }
}

// ---- Lightweight IDE: the inspection pass ----------------------------------------------------------

void AppStore::scheduleLightweightIDEInspections(const std::vector<IdeDiscoveryEntry>& entries,
                                                 std::uint64_t generation, std::uint64_t revision,
                                                 const std::string& signature, std::uint64_t completePassSerial) {
  // Checks projects whose state is believed settled against what the engine actually finds. Only
  // one pass runs at a time, and it starts only if the caller's generation, revision, signature
  // and pass serial all match the store's current ones; a serial of 0 is refused.
  noteHook("scheduleLightweightIDEInspections");
  if (userDefaults().boolForKey(kMainWindowDryRunKey) || lightweightIDEInspectionTask_ ||
      !isProcessMonitoringActive() || generation != ideMembershipGeneration_ || revision != ideMembershipRevision_ ||
      signature != ideDiscoverySignature_ || completePassSerial == 0 ||
      completePassSerial != completedCompleteIDEMembershipPassSerial_)
    return;
  std::vector<LightweightIDEInspectionTarget> targets;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    const auto key = keyOf(entry);
    // Entries with the same key are inspected once, using the first of them.
    if (key.empty() || !seen.insert(key).second) continue;
    const bool desired = isLightweightIDEDesiredEnabled(entry);
    const auto applied = lightweightIDEAppliedValues().find(key);
    const auto attempted = lightweightIDEAttemptedValues_.find(key);
    // Settled means that the applied or the attempted value equals the wanted one. With desired
    // true, applied false and no attempt the project is not settled and is left to the
    // reconciliation pass.
    const bool settled = (applied != lightweightIDEAppliedValues().end() && applied->second == desired) ||
                         (attempted != lightweightIDEAttemptedValues_.end() && attempted->second == desired);
    if (!settled || lightweightIDEUpdateTasks_.contains(key) || lightweightIDEUpdateOperationIDs_.contains(key))
      continue;
    const auto ide = trimmedIDEAppPath(entry);
    if (!ide) {
      // Without an IDE path nothing can be verified, so an earlier confirmation no longer stands.
      eraseEntry(lightweightIDEAppliedValues, key);
      setLightweightIDEMessage(key, lightweightWarning(desired, "Select an IntelliJ IDE application so Lightweight IDE "
                                                                "can verify the exact Studio build and runtime."));
      continue;
    }
    // operator[] adds an empty epoch for a project seen for the first time, and it is filled here.
    // An existing epoch is reused, because starting an inspection changes nothing about the
    // project.
    auto& epoch = lightweightIDEProjectEpochs_[key];
    if (epoch.empty()) epoch = makeUUID();
    targets.push_back({key, entry.projectRoot(), *ide, desired, epoch});
  }
  if (targets.empty()) return;
  // The fence freezes the discovery state this pass started from. The pass is compared against it
  // around each engine call.
  LightweightIDEInspectionFence fence{makeUUID(), generation, revision, signature, completePassSerial};
  // Stored before the task is created, because the body compares its fence with this id.
  lightweightIDEInspectionOperationID_ = fence.operationID;
  std::weak_ptr<AppStore> weak = weak_from_this();
  lightweightIDEInspectionTask_ = startTask(actor_, [weak, fence, targets](TaskHandle task) {
    return lightweightIDEInspectionBody(weak, std::move(task), fence, targets);
  });
}

// Answers for the pass as a whole: a newer discovery, stopped monitoring or another inspection
// makes every remaining target outdated.
bool AppStore::lightweightIDEInspectionFenceIsCurrent(const LightweightIDEInspectionFence& fence) const {
  return lightweightIDEInspectionOperationID_ == fence.operationID && isProcessMonitoringActive() &&
         ideMembershipGeneration_ == fence.membershipGeneration && ideMembershipRevision_ == fence.membershipRevision &&
         ideDiscoverySignature_ == fence.discoverySignature &&
         completedCompleteIDEMembershipPassSerial_ == fence.completePassSerial;
}

// Answers for one target and is asked both before and after its engine call. It fails on a new
// epoch, a running update, a changed preference or a different IDE path, since the answer would
// then describe a situation that has passed.
bool AppStore::lightweightIDEInspectionIsCurrent(const LightweightIDEInspectionTarget& target,
                                                 const LightweightIDEInspectionFence& fence) const {
  if (!lightweightIDEInspectionFenceIsCurrent(fence)) return false;
  const auto& key = target.projectKey;
  const auto epoch = lightweightIDEProjectEpochs_.find(key);
  if (epoch == lightweightIDEProjectEpochs_.end() || epoch->second != target.projectEpoch) return false;
  if (lightweightIDEUpdateTasks_.contains(key) || lightweightIDEUpdateOperationIDs_.contains(key)) return false;
  const auto applied = lightweightIDEAppliedValues().find(key);
  const auto attempted = lightweightIDEAttemptedValues_.find(key);
  if (!((applied != lightweightIDEAppliedValues().end() && applied->second == target.desiredEnabled) ||
        (attempted != lightweightIDEAttemptedValues_.end() && attempted->second == target.desiredEnabled)))
    return false;
  const auto& entries = ideDiscoveryEntries();
  // Searches the current discovery list, because the target is only a snapshot from when the pass
  // was scheduled. A project that has left the list fails the check.
  const auto entry = std::ranges::find_if(entries, [&](const IdeDiscoveryEntry& e) { return keyOf(e) == key; });
  if (entry == entries.end() || trimmedIDEAppPath(*entry) != target.ideAppPath) return false;
  return isLightweightIDEDesiredEnabled(*entry) == target.desiredEnabled;
}

void AppStore::cancelLightweightIDEInspection() {
  noteHook("cancelLightweightIDEInspection");
  if (lightweightIDEInspectionTask_) lightweightIDEInspectionTask_->cancel();
  // Clearing the handle and the id lets a new pass start at once. The cancelled one later finds an
  // id that is not its own and leaves the new pass alone.
  lightweightIDEInspectionTask_.reset();
  lightweightIDEInspectionOperationID_.reset();
  // Targets held by a running pass no longer find their epoch and are refused; the next pass
  // creates new epochs.
  lightweightIDEProjectEpochs_.clear();
}

Async<void> AppStore::lightweightIDEInspectionBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                   LightweightIDEInspectionFence fence,
                                                   std::vector<LightweightIDEInspectionTarget> targets) {
  auto store = weak.lock();
  if (!store) co_return;
  // With both values gone the project no longer counts as settled, so the next reconciliation pass
  // applies the preference again.
  const auto forget = [&](const LightweightIDEInspectionTarget& target, std::string_view diagnostic) {
    eraseEntry(store->lightweightIDEAppliedValues, target.projectKey);
    store->lightweightIDEAttemptedValues_.erase(target.projectKey);
    store->setLightweightIDEMessage(target.projectKey, lightweightWarning(target.desiredEnabled, diagnostic));
  };
  const auto executable = EngineBinaryLocator::resolve(store->environment_, store->bundle_, store->currentDirectory_);
  if (!executable) {
    const auto text = LightweightIDEWarningPresentation::diagnostic(EngineCallError(executable.error()));
    // Without an engine no target can be verified, so each one that is still current gets the same
    // diagnostic.
    for (const auto& target : targets)
      if (store->lightweightIDEInspectionIsCurrent(target, fence)) forget(target, text);
  } else {
    // Targets are inspected one after another. An outdated fence ends the whole loop, while an
    // outdated target only skips to the next.
    for (const auto& target : targets) {
      if (!store->lightweightIDEInspectionFenceIsCurrent(fence)) break;
      if (!store->lightweightIDEInspectionIsCurrent(target, fence)) continue;
      auto scanner = store->scanner_;
      OffMainAwaiter<EngineResult<LightweightIDEReport>> run(
          store->actor_, task->stopToken(), [=, path = *executable](std::stop_token stop) {
            return scanner->inspectLightweightIDE(path, target.projectRoot, target.ideAppPath, 8, stop);
          });
      const auto report = co_await run;
      // A stopped pass says nothing about the project, so it leaves before any record is touched.
      if (task->isCancelled()) break;
      if (!report && std::holds_alternative<CancellationError>(report.error())) break;
      // The same check as before the call: the user may have switched the mode or started an
      // update while the engine was reading.
      if (!store->lightweightIDEInspectionIsCurrent(target, fence)) continue;
      const auto& key = target.projectKey;
      if (!report) {
        forget(target, LightweightIDEWarningPresentation::diagnostic(report.error()));
      } else if (report->confirmsInspection(target.desiredEnabled, target.projectRoot)) {
        // The attempt is recorded next to the applied value, so a project that was known only as
        // pending becomes fully settled.
        store->lightweightIDEAttemptedValues_[key] = target.desiredEnabled;
        setEntry(store->lightweightIDEAppliedValues, key, target.desiredEnabled);
        store->setLightweightIDEMessage(key, std::nullopt);
      } else if (report->confirmsPendingInspection(target.desiredEnabled, target.projectRoot)) {
        store->lightweightIDEAttemptedValues_[key] = target.desiredEnabled;
        // Found but not yet active: the applied value goes and the attempt stays, as after a
        // pending update.
        eraseEntry(store->lightweightIDEAppliedValues, key);
        auto message = LightweightIDEWarningPresentation::message(*report, target.desiredEnabled, target.projectRoot);
        store->setLightweightIDEMessage(key, message ? *message : report->unconfirmedUpdateMessage());
      } else {
        // The engine found a state other than the wanted one. Forgetting it hands the project back
        // to reconciliation.
        forget(target, report->message);
      }
    }
  }
  // Only the pass that is still registered clears the slot; otherwise it would remove the handle
  // of its successor.
  if (store->lightweightIDEInspectionOperationID_ == fence.operationID) {
    store->lightweightIDEInspectionTask_.reset();
    store->lightweightIDEInspectionOperationID_.reset();
  }
}

// ---- Minimal UI Theme: reconciliation ---------------------------------------------------------------

bool AppStore::isMinimalUIThemeEnabled(const IdeDiscoveryEntry& entry) const {
  // This is the wanted theme from override and default, not the one in effect. The state in effect
  // comes from minimalUIThemeState.
  const auto& overrides = minimalUIThemeProjectOverrides();
  const auto it = overrides.find(keyOf(entry));
  return ProjectSwitchPreference::effectiveValue(
      it == overrides.end() ? std::nullopt : std::optional<std::string>(it->second), usesMinimalUIThemeByDefault());
}

// The store's own record comes first, as it may be newer than the discovery entry the caller
// holds: a finished run writes there directly. nullopt means that neither source has a state.
std::optional<MinimalUIThemeState> AppStore::minimalUIThemeState(const IdeDiscoveryEntry& entry) const {
  const auto it = minimalUIThemeStates().find(keyOf(entry));
  if (it != minimalUIThemeStates().end()) return it->second;
  return entry.fields().minimalUITheme;
}

std::optional<std::string> AppStore::minimalUIThemeMessage(const IdeDiscoveryEntry& entry) const {
  const auto it = minimalUIThemeMessages().find(keyOf(entry));
  if (it == minimalUIThemeMessages().end()) return std::nullopt;
  return it->second;
}

// Kept apart from the general message because progress and cancellation texts are no errors. A
// failure writes its text to both maps.
std::optional<std::string> AppStore::minimalUIThemeErrorMessage(const IdeDiscoveryEntry& entry) const {
  const auto it = minimalUIThemeErrorMessages().find(keyOf(entry));
  if (it == minimalUIThemeErrorMessages().end()) return std::nullopt;
  return it->second;
}

// Tells whether the token still belongs to the project's current request; it no longer does once
// the request state has been erased.
bool AppStore::isCurrentMinimalUIThemeRequest(const std::string& key, const MinimalUIThemeRequestToken& token) const {
  const auto it = minimalUIThemeRequestStates_.find(key);
  return it != minimalUIThemeRequestStates_.end() && it->second.owns(token);
}

// Ends a request exactly once: the owner gets true and the state is erased, so a second call with
// the same token gives false.
bool AppStore::finishMinimalUIThemeRequest(const std::string& key, const MinimalUIThemeRequestToken& token) {
  if (!isCurrentMinimalUIThemeRequest(key, token)) return false;
  minimalUIThemeRequestStates_.erase(key);
  return true;
}

// Tested after each wait. The caller must not be cancelled, the project's epoch must be unchanged
// and a token, if given, must still own the request. A caller without a task counts as not
// cancelled, and one without a token cannot be superseded by a newer request.
bool AppStore::isMinimalUIThemeWaiterValid(TaskHandle task, const std::string& key, const std::string& epoch,
                                           const std::optional<MinimalUIThemeRequestToken>& token) const {
  if (task && task->isCancelled()) return false;
  const auto stored = minimalUIThemeProjectEpochs_.find(key);
  if (stored == minimalUIThemeProjectEpochs_.end() || stored->second != epoch) return false;
  return !token || isCurrentMinimalUIThemeRequest(key, *token);
}

// Allows one run per project at a time. A caller waits for the run in progress, takes its result
// if it asked for the same thing, and otherwise starts its own. The coroutine reads members after
// its waits, so the caller has to keep the store alive.
Async<EngineResult<MinimalUIThemeReport>> AppStore::reconcileMinimalUITheme(
    TaskHandle task, std::string projectRoot, bool enabled, bool dryRun, Origin origin,
    std::optional<MinimalUIThemeRequestToken> token) {
  using Result = EngineResult<MinimalUIThemeReport>;
  const Result cancelled = std::unexpected(EngineCallError(CancellationError{}));
  if ((task && task->isCancelled()) || (!dryRun && !allowsProjectMutation(projectRoot, origin))) co_return cancelled;
  const auto key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty()) co_return Result(std::unexpected(uiError("Minimal UI Theme project root is empty.")));
  if (token && !isCurrentMinimalUIThemeRequest(key, *token)) co_return cancelled;
  // The first request creates the epoch. It is copied below because cancelling erases the map
  // entry, and the reference would then dangle across the waits.
  auto& storedEpoch = minimalUIThemeProjectEpochs_[key];
  if (storedEpoch.empty()) storedEpoch = makeUUID();
  const std::string epoch = storedEpoch;
  // Looks again after each wait, since another waiter may have started a run first. If an "off"
  // run is in progress and two callers want "on", the first to resume starts the "on" run, and the
  // second finds it here and joins it.
  for (;;) {
    const auto inFlight = minimalUIThemeRuns_.find(key);
    if (inFlight == minimalUIThemeRuns_.end()) break;
    // The shared pointer keeps the run and its outcome readable after the map has dropped it.
    const auto run = inFlight->second;
    TaskEndAwaiter ended(run->task);
    co_await ended;
    // The dry-run flag has to match as well: a finished plan does not stand in for a real change.
    if (run->desiredEnabled == enabled && run->dryRun == dryRun) {
      // An equal request shares the run: its error as it is, its report once still wanted.
      if (!run->outcome) co_return cancelled;
      if (!*run->outcome) co_return *run->outcome;
      if (!isMinimalUIThemeWaiterValid(task, key, epoch, token)) co_return cancelled;
      co_return *run->outcome;
    }
    // A different run has ended. A waiter that was superseded meanwhile gives up here, so an older
    // wish never starts after a newer one.
    if (!isMinimalUIThemeWaiterValid(task, key, epoch, token)) co_return cancelled;
  }
  if (!isMinimalUIThemeWaiterValid(task, key, epoch, token)) co_return cancelled;
  // Nothing suspends between the lookup that found no run and this call, which registers the run
  // at once, so two waiters cannot both start one.
  const auto run = startMinimalUIThemeRun(key, epoch, projectRoot, enabled, dryRun, origin);
  TaskEndAwaiter ended(run->task);
  co_await ended;
  // A run that ended without storing an outcome counts as cancelled.
  co_return run->outcome ? *run->outcome : cancelled;
}

std::shared_ptr<MinimalUIThemeRun> AppStore::startMinimalUIThemeRun(const std::string& key, const std::string& epoch,
                                                                    const std::string& projectRoot, bool enabled,
                                                                    bool dryRun, Origin origin) {
  auto run = std::make_shared<MinimalUIThemeRun>();
  // The id tells this run from a later one for the same project when the engine's answer arrives.
  run->operationID = makeUUID();
  run->desiredEnabled = enabled;
  run->dryRun = dryRun;
  // Registered before the task is created, so that whoever looks next finds the run and waits for
  // it.
  minimalUIThemeRuns_[key] = run;
  insertKey(minimalUIThemeUpdatingProjectKeys, key);
  // An error from an earlier run is out of date as soon as a new one begins.
  eraseEntry(minimalUIThemeErrorMessages, key);
  setEntry(minimalUIThemeMessages, key,
           std::string(dryRun ? "Checking the Minimal UI Theme change\u2026"
                              : "Updating the Minimal UI Theme and Web Resources\u2026"));
  std::weak_ptr<AppStore> weak = weak_from_this();
  run->task = startTask(actor_, [weak, run, key, epoch, projectRoot, origin](TaskHandle task) {
    return minimalUIThemeRunBody(weak, std::move(task), run, key, epoch, projectRoot, origin);
  });
  minimalUIThemeTasks_[key] = run->task;
  return run;
}

Async<EngineResult<MinimalUIThemeReport>> AppStore::minimalUIThemeRunOutcome(TaskHandle task,
                                                                             std::shared_ptr<MinimalUIThemeRun> run,
                                                                             std::string key, std::string epoch,
                                                                             std::string projectRoot, Origin origin) {
  using Result = EngineResult<MinimalUIThemeReport>;
  const Result cancelled = std::unexpected(EngineCallError(CancellationError{}));
  // A raw pointer is enough here because minimalUIThemeRunBody holds the shared pointer while it
  // awaits this coroutine.
  AppStore* store = this;
  const bool enabled = run->desiredEnabled;
  const bool dryRun = run->dryRun;
  // A run may begin later than it was requested, so permission is asked again just before the
  // engine is located.
  if (task->isCancelled() || (!dryRun && !store->allowsProjectMutation(projectRoot, origin))) co_return cancelled;
  const auto executable = EngineBinaryLocator::resolve(store->environment_, store->bundle_, store->currentDirectory_);
  if (!executable) co_return Result(std::unexpected(EngineCallError(executable.error())));
  auto scanner = store->scanner_;
  OffMainAwaiter<Result> engine(store->actor_, task->stopToken(), [=, path = *executable](std::stop_token stop) {
    return scanner->setMinimalUITheme(path, projectRoot, enabled, dryRun, kMinimalUIThemeTimeoutSeconds, stop);
  });
  auto report = co_await engine;
  // Engine errors are passed on before the ownership check; they write no state in this method.
  if (!report) co_return report;
  // After the long engine call the run may have been cancelled or replaced. Epoch and operation id
  // must both still match, or the report is dropped and the published state stays as it is.
  const auto storedEpoch = store->minimalUIThemeProjectEpochs_.find(key);
  const auto storedRun = store->minimalUIThemeRuns_.find(key);
  if (task->isCancelled() || storedEpoch == store->minimalUIThemeProjectEpochs_.end() ||
      storedEpoch->second != epoch || storedRun == store->minimalUIThemeRuns_.end() ||
      storedRun->second->operationID != run->operationID)
    co_return cancelled;
  // The report must first be about this request at all; whether it reached the wanted state is
  // asked separately below.
  if (!report->matchesRequest(enabled, dryRun, key))
    co_return Result(std::unexpected(uiError("The helper returned a mismatched Minimal UI Theme report.")));
  if (!report->confirms(enabled, dryRun, projectRoot)) {
    // The most specific reason comes first: no support, then no inspection, then the general lack
    // of confirmation.
    if (!report->supportsConfiguration)
      co_return Result(
          std::unexpected(uiError("Minimal UI Theme is no longer available for this PolicyCenter project.")));
    if (!report->inspectionAvailable)
      co_return Result(std::unexpected(uiError("The Minimal UI Theme source could not be inspected safely.")));
    co_return Result(
        std::unexpected(uiError("The helper did not confirm the requested Minimal UI Theme and Web Resources state.")));
  }
  // Records the resulting state as already tried. If the next discovery reports a state with the
  // same signature, it does not start another run.
  if (!dryRun)
    store->minimalUIThemeFreshAttemptSignatures_[key] =
        MinimalUIThemeReconciliationPolicy::freshAttemptSignature(enabled, report->state());
  setEntry(store->minimalUIThemeStates, key, report->state());
  setEntry(store->minimalUIThemeMessages, key, report->message);
  eraseEntry(store->minimalUIThemeErrorMessages, key);
  co_return report;
}

Async<void> AppStore::minimalUIThemeRunBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                            std::shared_ptr<MinimalUIThemeRun> run, std::string key, std::string epoch,
                                            std::string projectRoot, Origin origin) {
  using Result = EngineResult<MinimalUIThemeReport>;
  const Result cancelled = std::unexpected(EngineCallError(CancellationError{}));
  auto store = weak.lock();
  if (!store) {
    run->outcome = cancelled;
    co_return;
  }
  auto body = store->minimalUIThemeRunOutcome(task, run, key, epoch, projectRoot, origin);
  // Stored before the task ends, because callers waiting on the task read the outcome as soon as
  // it does.
  run->outcome = co_await body;
  // Only the run still stored cleans up: a cancelled and replaced one leaves its successor alone.
  if (const auto stored = store->minimalUIThemeRuns_.find(key);
      stored != store->minimalUIThemeRuns_.end() && stored->second == run) {
    store->minimalUIThemeRuns_.erase(stored);
    store->minimalUIThemeTasks_.erase(key);
    eraseEntry(store->minimalUIThemeUpdatingProjectKeys, key);
  }
}

// Drops all work for one project. The task is cancelled while the map still holds it, and the
// erased epoch and request state then turn away callers that are still waiting. The messages stay
// unless clearPresentation is set.
void AppStore::cancelMinimalUIThemeReconciliation(const std::string& key, bool clearPresentation) {
  if (const auto run = minimalUIThemeRuns_.find(key); run != minimalUIThemeRuns_.end() && run->second->task)
    run->second->task->cancel();
  minimalUIThemeRuns_.erase(key);
  minimalUIThemeTasks_.erase(key);
  minimalUIThemeFreshAttemptSignatures_.erase(key);
  minimalUIThemeRequestStates_.erase(key);
  minimalUIThemeProjectEpochs_.erase(key);
  eraseEntry(minimalUIThemeUpdatingProjectKeys, key);
  if (clearPresentation) {
    eraseEntry(minimalUIThemeStates, key);
    eraseEntry(minimalUIThemeMessages, key);
    eraseEntry(minimalUIThemeErrorMessages, key);
  }
}

void AppStore::cancelAllMinimalUIThemeReconciliations(bool clearPresentation) {
  noteHook("cancelAllMinimalUIThemeReconciliations");
  // All tasks are cancelled before the map is cleared, since clearing would lose the handles.
  for (const auto& [key, run] : minimalUIThemeRuns_)
    if (run->task) run->task->cancel();
  minimalUIThemeRuns_.clear();
  minimalUIThemeTasks_.clear();
  minimalUIThemeFreshAttemptSignatures_.clear();
  minimalUIThemeRequestStates_.clear();
  minimalUIThemeProjectEpochs_.clear();
  // Empty collections are not set again, so a cancel with nothing to do causes no updates.
  if (!minimalUIThemeUpdatingProjectKeys().empty()) minimalUIThemeUpdatingProjectKeys.set({});
  if (clearPresentation) {
    if (!minimalUIThemeStates().empty()) minimalUIThemeStates.set({});
    if (!minimalUIThemeMessages().empty()) minimalUIThemeMessages.set({});
    if (!minimalUIThemeErrorMessages().empty()) minimalUIThemeErrorMessages.set({});
  }
}

// ---- Minimal UI Theme: switches and scheduling ------------------------------------------------------

namespace {
// Needs a known state: until a discovery or a run has delivered one, the theme counts as not
// changeable.
bool supportsThemeChanges(const std::optional<MinimalUIThemeState>& state) {
  return state && state->supportsConfiguration && state->inspectionAvailable;
}
}  // namespace

void AppStore::setMinimalUIThemeEnabled(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun) {
  const auto key = keyOf(entry);
  if (!isIDEActionable(entry) || !entry.isPolicyCenter() || key.empty() ||
      !supportsThemeChanges(minimalUIThemeState(entry)))
    return;
  // Checked before anything is saved, so a switch refused during another project operation leaves
  // the stored preference unchanged.
  if (!minimalUIThemeProjectActivity(entry).permitsScheduledReconciliation()) {
    statusText.set("Wait for the current project operation");
    return;
  }
  if (!dryRun) {
    auto overrides = minimalUIThemeProjectOverrides();
    // As with the Lightweight IDE, a value that needs no override removes the stored one.
    if (auto stored = MinimalUIThemePreference.persistedOverride(enabled, usesMinimalUIThemeByDefault()))
      overrides[key] = *stored;
    else
      overrides.erase(key);
    MinimalUIThemePreference.persistProjectOverrides(overrides, userDefaults());
    minimalUIThemeProjectOverrides.set(std::move(overrides));
    // Without the old signature, the next discovery may act for the new choice even if the
    // project's state has not changed.
    minimalUIThemeFreshAttemptSignatures_.erase(key);
  }
  scheduleMinimalUIThemeReconciliation(entry, enabled, dryRun, Origin::explicitAction, true);
}

void AppStore::setUsesMinimalUIThemeByDefault(bool enabled, bool dryRun) {
  if (enabled == usesMinimalUIThemeByDefault()) return;
  if (!dryRun) {
    // The new default is set before the scheduling call, which reads it from there for each
    // project.
    usesMinimalUIThemeByDefault.set(enabled);
    MinimalUIThemePreference.persistDefault(enabled, userDefaults());
    scheduleMinimalUIThemeReconciliationForCurrentProjects();
    return;
  }
  // A dry run leaves the default as it is, so the wanted value is passed on directly. It plans
  // only for projects that would follow the default.
  for (const auto& entry : projectsIDEs()) {
    if (!entry.isPolicyCenter() || minimalUIThemeProjectOverrides().contains(keyOf(entry)) ||
        !supportsThemeChanges(minimalUIThemeState(entry)))
      continue;
    scheduleMinimalUIThemeReconciliation(entry, enabled, true, Origin::automatic, true);
  }
}

void AppStore::scheduleMinimalUIThemeReconciliationForCurrentProjects() {
  for (const auto& entry : projectsIDEs()) {
    const auto key = keyOf(entry);
    if (!entry.isPolicyCenter() || key.empty() || minimalUIThemeProjectOverrides().contains(key)) continue;
    // Cleared even when the theme cannot be changed right now, so a later discovery that reports
    // support is not held back by an earlier attempt.
    minimalUIThemeFreshAttemptSignatures_.erase(key);
    if (supportsThemeChanges(minimalUIThemeState(entry)))
      scheduleMinimalUIThemeReconciliation(entry, usesMinimalUIThemeByDefault(), false, Origin::automatic, false);
  }
}

void AppStore::scheduleMinimalUIThemeReconciliation(const IdeDiscoveryEntry& entry, bool enabled, bool dryRun,
                                                    Origin origin, bool showsFailureAlert) {
  if (!dryRun && !allowsProjectMutation(entry.projectRoot(), origin)) return;
  const auto key = keyOf(entry);
  if (key.empty() || !entry.isPolicyCenter() || !minimalUIThemeProjectActivity(entry).permitsScheduledReconciliation())
    return;
  // Starting a request gives it the newest token. An older request for the same project loses
  // ownership and gives up at its next check.
  const auto token = minimalUIThemeRequestStates_[key].begin(enabled, dryRun);
  std::weak_ptr<AppStore> weak = weak_from_this();
  // The handle is not kept. Such a request is stopped through the run it waits for, the project's
  // epoch or its token.
  startTask(actor_, [weak, entry, enabled, dryRun, origin, token, key, showsFailureAlert](TaskHandle task) {
    return scheduledMinimalUIThemeBody(weak, std::move(task), entry, enabled, dryRun, origin, token, key,
                                       showsFailureAlert);
  });
}

Async<void> AppStore::scheduledMinimalUIThemeBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                  IdeDiscoveryEntry entry, bool enabled, bool dryRun, Origin origin,
                                                  MinimalUIThemeRequestToken token, std::string key,
                                                  bool showsFailureAlert) {
  auto store = weak.lock();
  if (!store) co_return;
  // The coroutine object is held in a local variable, so it exists for the whole wait.
  auto reconciliation = store->reconcileMinimalUITheme(task, entry.projectRoot(), enabled, dryRun, origin, token);
  const auto result = co_await reconciliation;
  // This also ends quietly when the whole reconciliation was cancelled, because that erased the
  // request state; the cancellation text below then does not appear.
  if (!store->finishMinimalUIThemeRequest(key, token)) co_return;  // a newer request owns the project
  if (result) {
    if (dryRun) store->statusText.set("Minimal UI Theme plan completed");
    co_return;
  }
  if (isCancellation(result.error())) {
    // Reached when the request still owns the project but its run stopped, for example because the
    // project may no longer be changed.
    setEntry(store->minimalUIThemeMessages, key, std::string("Minimal UI Theme update was cancelled."));
    if (showsFailureAlert) store->statusText.set("Minimal UI Theme cancelled");
    co_return;
  }
  auto alert = commandExecutionFailureAlert(result.error(), "Minimal UI Theme failed", "set-minimal-ui-theme command");
  setEntry(store->minimalUIThemeMessages, key, alert.message);
  // Written without regard to the alert flag, so an automatic run that fails without an alert
  // still leaves its reason with the project.
  setEntry(store->minimalUIThemeErrorMessages, key, alert.message);
  if (showsFailureAlert) store->blockOverviewServerAction(std::move(alert));
}

bool AppStore::requiresMinimalUIThemeStartPreflight(const IdeDiscoveryEntry& entry) const {
  return entry.isPolicyCenter() && supportsThemeChanges(minimalUIThemeState(entry));
}

void AppStore::reconcileMinimalUIThemesFromFreshDiscovery(const std::vector<IdeDiscoveryEntry>& entries,
                                                          bool hasFreshEngineAuthority) {
  // Only data fresh from the engine may start changes; anything older could undo a change that has
  // just been made.
  if (!hasFreshEngineAuthority || userDefaults().boolForKey(kMainWindowDryRunKey)) return;
  for (const auto& entry : entries) {
    const auto key = keyOf(entry);
    const auto& state = entry.fields().minimalUITheme;
    if (!entry.isPolicyCenter() || key.empty() || !state) continue;
    // The state is published for each usable PolicyCenter entry, even if no change turns out to be
    // needed.
    setEntry(minimalUIThemeStates, key, *state);
    const bool desired = isMinimalUIThemeEnabled(entry);
    const bool mismatch = state->effectiveEnabled != desired;
    const bool supported = state->supportsConfiguration && state->inspectionAvailable;
    // Besides a visible mismatch, two leftovers call for a run: web resources still pending, and a
    // managed block that remains although the theme is unwanted. Desired false, effective false
    // and block present is therefore still work to do.
    const bool needed = supported && (state->webResourcesPending || mismatch || (!desired && state->managedBlockPresent));
    if (!needed) {
      // A supported project that needs nothing has reached its goal, so an older error goes. An
      // unsupported one keeps its error.
      if (supported && !mismatch && !state->webResourcesPending) eraseEntry(minimalUIThemeErrorMessages, key);
      continue;
    }
    // Built from the wanted value and the found state, so the same combination is tried once. This
    // keeps a failing change from starting again with each discovery.
    const auto signature = MinimalUIThemeReconciliationPolicy::freshAttemptSignature(desired, *state);
    if (const auto stored = minimalUIThemeFreshAttemptSignatures_.find(key);
        stored != minimalUIThemeFreshAttemptSignatures_.end() && stored->second == signature)
      continue;
    // No signature is stored on this path, unlike below: the project is only busy, and a later
    // discovery may still make the attempt.
    if (minimalUIThemeRuns_.contains(key) || !minimalUIThemeProjectActivity(entry).permitsScheduledReconciliation())
      continue;
    // Stored first: an attempt the scheduler refuses (an excluded root) is not repeated either.
    minimalUIThemeFreshAttemptSignatures_[key] = signature;
    scheduleMinimalUIThemeReconciliation(entry, desired, false, Origin::automatic, false);
  }
}

// ---- Agent guidance ---------------------------------------------------------------------------------

std::expected<AppStore::ApplicationAgentsGuidanceTarget, std::string> AppStore::applicationAgentsGuidanceTarget(
    const IdeDiscoveryEntry& entry) const {
  // Checks root, application and IDE in that order and returns the first problem as text to show.
  // A target that is returned therefore has all three fields filled.
  ApplicationAgentsGuidanceTarget target;
  target.projectRoot = std::string(text::trim(entry.projectRoot()));
  if (target.projectRoot.empty()) return std::unexpected("Project root is empty.");
  target.applicationName = std::string(text::trim(entry.preferredApplicationName(selectedApplicationOverride(entry))));
  const auto selectable = entry.selectableApplications();
  // The application must still be among the project's selectable ones, so a remembered name that
  // no longer exists is refused.
  if (target.applicationName.empty() ||
      std::ranges::find(selectable, target.applicationName) == selectable.end())
    return std::unexpected("Select an IntelliJ Application before changing AI guidance.");
  const auto ide = trimmedIDEAppPath(entry);
  if (!ide) return std::unexpected("Select an IntelliJ IDE application before changing AI guidance.");
  target.ideAppPath = *ide;
  return target;
}

void AppStore::publishApplicationAgentsGuidanceMessage(const IdeDiscoveryEntry& entry, const std::string& diagnostic) {
  // The wish counts only if the application is settled and the login configuration is ready;
  // otherwise the message is worded for the switched-off case.
  const bool desired = !OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(
                           entry, selectedApplicationOverride(entry)) &&
                       isLoginConfigurationReady(entry) && isBuildAcceleratorDesiredEnabled(entry);
  setEntry(buildAcceleratorMessages, keyOf(entry), BuildAcceleratorWarningPresentation::message(desired, diagnostic));
}

std::optional<bool> AppStore::adoptBuildAcceleratorGuidanceReport(const ApplicationAgentsGuidanceCatalogReport& catalog,
                                                                  const IdeDiscoveryEntry& entry) {
  // The Build Accelerator's own adoption (its profile update) builds on this record once it lands.
  const auto target = applicationAgentsGuidanceTarget(entry);
  // A catalogue for another project or application is refused, since its rule says nothing about
  // this entry. An entry that no longer yields a valid target is refused as well.
  if (!target || OverviewProcessGrouping::normalizedProjectPath(catalog.projectRoot) != keyOf(entry) ||
      std::string(text::trim(catalog.applicationName)) != target->applicationName)
    return std::nullopt;
  std::optional<bool> state;
  // The rule must appear exactly once: none or two leave the answer open and give nullopt.
  int found = 0;
  for (const auto& item : catalog.items) {
    if (item.id != "build-accelerator") continue;
    ++found;
    using S = ApplicationAgentsGuidanceItemState;
    // State and flag have to agree. An item in the enabled state with the flag false sets nothing
    // and ends as nullopt.
    if ((item.state == S::enabled && item.enabled) || (item.state == S::disabled && !item.enabled)) state = item.enabled;
  }
  if (found != 1 || !state) return std::nullopt;
  // Written only after all checks. A refused catalogue leaves the old record here, and the
  // background sync removes it itself.
  buildAcceleratorGuidanceAppliedValues_[keyOf(entry)] = *state;
  return state;
}

void AppStore::scheduleApplicationAgentsGuidanceSync(const IdeDiscoveryEntry& entry, bool) {
  noteHook("scheduleApplicationAgentsGuidanceSync");
  // The background sync runs only while monitoring is wanted and automatic changes to this project
  // are allowed.
  if (!monitoringDesiredActive_ || !allowsAutomaticProjectMutation(entry.projectRoot())) return;
  const auto key = keyOf(entry);
  const std::string root(text::trim(entry.projectRoot()));
  const std::string application(text::trim(entry.preferredApplicationName(selectedApplicationOverride(entry))));
  const auto selectable = entry.selectableApplications();
  // A project without a valid application is passed over without a message, unlike a missing IDE
  // below.
  if (root.empty() || application.empty() || std::ranges::find(selectable, application) == selectable.end()) return;
  const auto ide = trimmedIDEAppPath(entry);
  if (!ide) {
    // Without an IDE the rule cannot be verified, so the earlier confirmation is dropped and the
    // reason shown.
    buildAcceleratorGuidanceAppliedValues_.erase(key);
    publishApplicationAgentsGuidanceMessage(entry,
                                            "Build Accelerator AI guidance is not active: select an IntelliJ IDE "
                                            "application.");
    return;
  }
  // Deleting the project, other project activity or a foreground Build Accelerator operation takes
  // precedence. Such a request is not queued.
  if (projectDeleteOperationIDs_.contains(key) || !minimalUIThemeProjectActivity(entry).permitsScheduledReconciliation() ||
      isBuildAcceleratorForegroundOperationActive(key))
    return;
  if (applicationAgentsGuidanceSyncTasks_.contains(key)) {
    // A set, so five requests during one sync lead to a single re-run afterwards.
    pendingApplicationAgentsGuidanceSyncs_.insert(key);
    return;
  }
  const auto operationID = makeUUID();
  applicationAgentsGuidanceSyncOperationIDs_[key] = operationID;
  const ApplicationAgentsGuidanceTarget target{root, application, *ide};
  std::weak_ptr<AppStore> weak = weak_from_this();
  // The default is read now and captured, so both engine calls of this sync work with the same
  // value.
  applicationAgentsGuidanceSyncTasks_[key] =
      startTask(actor_, [weak, target, byDefault = usesBuildAcceleratorByDefault(), key, operationID,
                         entry](TaskHandle task) {
        return applicationAgentsGuidanceSyncBody(weak, std::move(task), target, byDefault, key, operationID, entry);
      });
}

// The id and the task must both still be registered; cancelling removes them, and a newer sync has
// another id.
bool AppStore::applicationAgentsGuidanceSyncIsCurrent(const std::string& key, const std::string& operationID) const {
  const auto it = applicationAgentsGuidanceSyncOperationIDs_.find(key);
  return it != applicationAgentsGuidanceSyncOperationIDs_.end() && it->second == operationID &&
         applicationAgentsGuidanceSyncTasks_.contains(key);
}

Async<void> AppStore::applicationAgentsGuidanceSyncBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                        ApplicationAgentsGuidanceTarget target, bool byDefault,
                                                        std::string key, std::string operationID,
                                                        IdeDiscoveryEntry entry) {
  using Catalog = EngineResult<ApplicationAgentsGuidanceCatalogReport>;
  auto store = weak.lock();
  if (!store) co_return;
  // A sync whose permission was withdrawn before it began keeps this value and is reported as
  // stopped, not as failed.
  Catalog catalog = std::unexpected(EngineCallError(CancellationError{}));
  if (store->allowsAutomaticProjectMutation(target.projectRoot)) {
    const auto executable = EngineBinaryLocator::resolve(store->environment_, store->bundle_, store->currentDirectory_);
    if (!executable) {
      catalog = std::unexpected(EngineCallError(executable.error()));
    } else {
      auto scanner = store->scanner_;
      // Writes the guidance first and reads it back afterwards, so what gets adopted is what the
      // engine finds in the project, not what the write claimed. A failed write ends it, and a
      // stop request between the calls prevents the read.
      OffMainAwaiter<Catalog> run(store->actor_, task->stopToken(), [=, path = *executable](std::stop_token stop) -> Catalog {
        auto synced = scanner->syncApplicationAgentsGuidance(path, target.projectRoot, target.applicationName,
                                                            target.ideAppPath, false, byDefault,
                                                            kGuidanceTimeoutSeconds, stop);
        if (!synced) return std::unexpected(synced.error());
        if (stop.stop_requested()) return std::unexpected(EngineCallError(CancellationError{}));
        auto inspected = scanner->inspectApplicationAgentsGuidance(path, target.projectRoot, target.applicationName,
                                                                  target.ideAppPath, byDefault,
                                                                  kGuidanceTimeoutSeconds, stop);
        if (stop.stop_requested()) return std::unexpected(EngineCallError(CancellationError{}));
        return inspected;
      });
      catalog = co_await run;
      // A cancellation that came in as the call finished overrides even a good catalogue.
      if (task->isCancelled()) catalog = std::unexpected(EngineCallError(CancellationError{}));
    }
  }
  // A cancelled or replaced sync leaves here, without touching the records, the message or the
  // queued re-run.
  if (!store->applicationAgentsGuidanceSyncIsCurrent(key, operationID)) co_return;
  if (catalog) {
    const auto state = store->adoptBuildAcceleratorGuidanceReport(*catalog, entry);
    // The call worked, but the catalogue does not prove the rule for this entry, so the old
    // confirmation must not remain.
    if (!state) {
      store->buildAcceleratorGuidanceAppliedValues_.erase(key);
      store->publishApplicationAgentsGuidanceMessage(
          entry, "Engine returned AI-agent guidance for a different project/Application or omitted the managed Build "
                 "Accelerator rule.");
    }
    // The confirmed rule is recorded; the Build Accelerator's profile update and the resumption of
    // its automatic work follow it once that part adopts the rule.
    store->finishApplicationAgentsGuidanceSync(key, operationID);
    co_return;
  }
  // After an error it is unknown which rule the project now holds, whatever was confirmed before.
  store->buildAcceleratorGuidanceAppliedValues_.erase(key);
  if (isCancellation(catalog.error())) {
    store->publishApplicationAgentsGuidanceMessage(
        entry, "The AI-agent Build Accelerator rule was not verified before synchronization stopped.");
  } else {
    store->publishApplicationAgentsGuidanceMessage(
        entry, "The AI-agent Build Accelerator rule could not be synchronized or verified.");
    // Only a real failure reaches the status line and the output; a stopped sync just changes the
    // project's message.
    store->statusText.set("Project guidance sync failed");
    store->output.set(CommandOutputRetention::bounded(
        "Project guidance sync failed. The project's AGENTS.md may still reference an older Application or JDK."));
  }
  // Comes last, because it may start the queued re-run at once.
  store->finishApplicationAgentsGuidanceSync(key, operationID);
}

void AppStore::finishApplicationAgentsGuidanceSync(const std::string& key, const std::string& operationID) {
  const auto it = applicationAgentsGuidanceSyncOperationIDs_.find(key);
  if (it == applicationAgentsGuidanceSyncOperationIDs_.end() || it->second != operationID) return;
  applicationAgentsGuidanceSyncOperationIDs_.erase(it);
  // The task has to be gone before the re-run is scheduled; otherwise scheduling would find it and
  // merely queue the request again.
  applicationAgentsGuidanceSyncTasks_.erase(key);
  // erase returns the number of removed keys, so this line both tests for a queued request and
  // consumes it.
  if (pendingApplicationAgentsGuidanceSyncs_.erase(key) == 0) return;
  if (!monitoringDesiredActive_ || projectDeleteOperationIDs_.contains(key)) return;
  // The re-run uses the current entry, as application or IDE may have changed since the request
  // was queued. A project that is no longer listed gets none.
  for (const auto& entry : overviewIDEs()) {
    if (keyOf(entry) != key) continue;
    scheduleApplicationAgentsGuidanceSync(entry);
    return;
  }
}

void AppStore::cancelApplicationAgentsGuidanceSync(const std::string& key, bool clearConfirmation) {
  if (key.empty()) return;
  // Without its id, a sync that still delivers an answer is treated as outdated and writes
  // nothing.
  applicationAgentsGuidanceSyncOperationIDs_.erase(key);
  if (const auto task = applicationAgentsGuidanceSyncTasks_.find(key); task != applicationAgentsGuidanceSyncTasks_.end()) {
    if (task->second) task->second->cancel();
    applicationAgentsGuidanceSyncTasks_.erase(task);
  }
  // The queued re-run goes too, or the cancelled project would be synchronized again by a later
  // finish.
  pendingApplicationAgentsGuidanceSyncs_.erase(key);
  // Callers that only want to stop the work keep the last confirmation and its message.
  if (!clearConfirmation) return;
  buildAcceleratorGuidanceAppliedValues_.erase(key);
  const auto it = buildAcceleratorProjectOverrides().find(key);
  // There is only a key here and no entry, so the wanted value is worked out from override and
  // default directly.
  const bool desired = BuildAcceleratorPreference.effectiveValue(
      it == buildAcceleratorProjectOverrides().end() ? std::nullopt : std::optional<std::string>(it->second),
      usesBuildAcceleratorByDefault());
  setEntry(buildAcceleratorMessages, key,
           BuildAcceleratorWarningPresentation::message(desired,
                                                        "The AI-agent Build Accelerator rule is waiting to be verified."));
}

void AppStore::cancelAllApplicationAgentsGuidanceSyncs() {
  // Stops all syncs and queued re-runs but leaves confirmed values and messages in place.
  applicationAgentsGuidanceSyncOperationIDs_.clear();
  for (const auto& [key, task] : applicationAgentsGuidanceSyncTasks_)
    if (task) task->cancel();
  applicationAgentsGuidanceSyncTasks_.clear();
  pendingApplicationAgentsGuidanceSyncs_.clear();
}

Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>> AppStore::inspectApplicationAgentsGuidanceCatalog(
    TaskHandle task, IdeDiscoveryEntry entry) {
  // Without an item the shared call only reads; the two false flags are not used on that path.
  return applicationAgentsGuidanceCatalogCall(std::move(task), std::move(entry), std::nullopt, false, false);
}

Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>> AppStore::setApplicationAgentsGuidanceItem(
    TaskHandle task, std::string itemIdentifier, bool enabled, IdeDiscoveryEntry entry, bool dryRun) {
  return applicationAgentsGuidanceCatalogCall(std::move(task), std::move(entry), std::move(itemIdentifier), enabled,
                                              dryRun);
}

// The common path for reading the catalogue and switching one item. It is not registered as a
// background sync, so cancelling those syncs does not stop it. It reads members after the wait, so
// the caller has to keep the store alive.
Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>> AppStore::applicationAgentsGuidanceCatalogCall(
    TaskHandle task, IdeDiscoveryEntry entry, std::optional<std::string> item, bool enabled, bool dryRun) {
  using Catalog = EngineResult<ApplicationAgentsGuidanceCatalogReport>;
  const auto target = applicationAgentsGuidanceTarget(entry);
  if (!target) co_return Catalog(std::unexpected(uiError(target.error())));
  const auto executable = EngineBinaryLocator::resolve(environment_, bundle_, currentDirectory_);
  if (!executable) co_return Catalog(std::unexpected(EngineCallError(executable.error())));
  auto scanner = scanner_;
  // A caller without a task passes an empty stop token, which can never request a stop; the
  // engine's time limit then remains.
  OffMainAwaiter<Catalog> run(
      actor_, task ? task->stopToken() : std::stop_token(),
      [=, t = *target, path = *executable, byDefault = usesBuildAcceleratorByDefault()](std::stop_token stop) {
        // An item means one switch, no item means a plain read. Either way a catalogue comes back,
        // so the adoption below handles both alike.
        return item ? scanner->setApplicationAgentsGuidance(path, t.projectRoot, t.applicationName, t.ideAppPath, *item,
                                                            enabled, dryRun, byDefault, kGuidanceTimeoutSeconds, stop)
                    : scanner->inspectApplicationAgentsGuidance(path, t.projectRoot, t.applicationName, t.ideAppPath,
                                                                byDefault, kGuidanceTimeoutSeconds, stop);
      });
  auto catalog = co_await run;
  // A dry-run switch adopts nothing.
  if (catalog && !(item && dryRun)) adoptBuildAcceleratorGuidanceReport(*catalog, entry);
  // The caller gets the catalogue even if the rule in it could not be adopted.
  co_return catalog;
}

}  // namespace velmora::mac
