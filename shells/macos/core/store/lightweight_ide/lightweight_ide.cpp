// The Lightweight IDE controller (lightweight_ide_controller.hpp).

#include <algorithm>

#include "store/lightweight_ide/lightweight_ide_controller.hpp"
#include "store/store_workspace_support.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

using namespace store_workspace;

// Keeps each project's Lightweight IDE profile in step with the user's stored choice and tracks
// how far that is confirmed. The wanted value comes from a project override or the default.
// Updates, launch reports and inspections then record it per project in two maps: attempted, which
// stops reconciliation from sending it again, and applied, which means confirmed. A pending result
// stays in attempted alone until an inspection or launch confirms it. Engine calls run off the
// main actor, so state may change during a wait: operation IDs show whether an update still owns
// its project, and epochs with a fence show whether an inspection reading still counts.
LightweightIDEController::LightweightIDEController(StoreContext& context, Neighbours& neighbours,
                                                   std::shared_ptr<ProcessScannerClient> scanner)
    : StoreController(context), neighbours_(neighbours), scanner_(std::move(scanner)) {}

// Fills the published copies without scheduling any update; the wanted value is read from these
// copies, so this has to come before the first reconciliation.
void LightweightIDEController::loadPreferences(const UserDefaults& defaults) {
  usesLightweightIDEByDefault.set(LightweightIDEPreference.loadDefault(defaults));
  lightweightIDEProjectOverrides.set(LightweightIDEPreference.loadProjectOverrides(defaults));
}

bool LightweightIDEController::isLightweightIDEDesiredEnabled(const IdeDiscoveryEntry& entry) const {
  const auto& overrides = lightweightIDEProjectOverrides();
  const auto it = overrides.find(keyOf(entry));
  // A missing override is passed as no value, which is distinct from a stored override string, so
  // the default can decide for projects the user never set.
  return ProjectSwitchPreference::effectiveValue(
      it == overrides.end() ? std::nullopt : std::optional<std::string>(it->second), usesLightweightIDEByDefault());
}

// A project with no applied entry reads as false here, the same as one confirmed off. Code that
// must tell unknown from off looks in the map itself, as the reconciliation does.
bool LightweightIDEController::isLightweightIDEEnabled(const IdeDiscoveryEntry& entry) const {
  const auto it = lightweightIDEAppliedValues().find(keyOf(entry));
  return it != lightweightIDEAppliedValues().end() && it->second;
}

std::optional<std::string> LightweightIDEController::lightweightIDEUpdateMessage(const IdeDiscoveryEntry& entry) const {
  const auto it = lightweightIDEUpdateMessages().find(keyOf(entry));
  if (it == lightweightIDEUpdateMessages().end()) return std::nullopt;
  return it->second;
}

// No message removes the entry instead of storing an empty text, so a key in the map means there
// is a message to show; the busy check in scheduleLightweightIDEUpdate relies on that.
void LightweightIDEController::setLightweightIDEMessage(const std::string& key, std::optional<std::string> message) {
  if (message)
    setEntry(lightweightIDEUpdateMessages, key, std::move(*message));
  else
    eraseEntry(lightweightIDEUpdateMessages, key);
}

// Replacing the epoch makes any inspection target captured under the earlier one fail
// lightweightIDEInspectionIsCurrent, so its reading is dropped when it arrives.
std::string LightweightIDEController::newLightweightIDEEpoch(const std::string& key) {
  auto epoch = makeUUID();
  lightweightIDEProjectEpochs_[key] = epoch;
  return epoch;
}

// Stores the choice, clears what was known of the project, then schedules the update, in that
// order. A dry run skips the first two steps, so it does nothing when an update of the project is
// already registered.
void LightweightIDEController::setLightweightIDEEnabled(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun) {
  const auto key = keyOf(entry);
  if (!neighbours_.isIDEActionable(entry) || key.empty()) return;
  if (!dryRun) {
    auto overrides = lightweightIDEProjectOverrides();
    // No value to persist means the project needs no override of its own, so its entry is removed
    // and it follows the default again.
    if (auto stored = LightweightIDEPreference.persistedOverride(enabled, usesLightweightIDEByDefault()))
      overrides[key] = *stored;
    else
      overrides.erase(key);
    LightweightIDEPreference.persistProjectOverrides(overrides, context_.userDefaults());
    lightweightIDEProjectOverrides.set(std::move(overrides));
    // The reset must come before the scheduling below, which returns early while a task is
    // registered for the key; an update still running for the old choice would otherwise swallow
    // the new one.
    resetLightweightIDEReconciliation(key);
  }
  scheduleLightweightIDEUpdate(entry, enabled, dryRun, true, true);
}

// Changes the default and updates the projects that follow it. With one project overridden and
// another not, switching the default from on to off resets and schedules the second and leaves the
// first alone.
void LightweightIDEController::setUsesLightweightIDEByDefault(bool enabled, bool dryRun) {
  if (enabled == usesLightweightIDEByDefault()) return;
  if (!dryRun) {
    usesLightweightIDEByDefault.set(enabled);
    LightweightIDEPreference.persistDefault(enabled, context_.userDefaults());
  }
  for (const auto& entry : neighbours_.projectsIDEs()) {
    const auto key = keyOf(entry);
    if (lightweightIDEProjectOverrides().contains(key)) continue;
    if (!dryRun) resetLightweightIDEReconciliation(key);
    // The new value is passed directly because a dry run leaves the published default unchanged,
    // so asking for the wanted value would give the old one. No alert is requested, since one
    // switch may touch many projects; failures show as project messages and status text.
    scheduleLightweightIDEUpdate(entry, enabled, dryRun, false, false);
  }
}

void LightweightIDEController::scheduleLightweightIDEReconciliation(const std::vector<IdeDiscoveryEntry>& entries) {
  context_.noteHook("scheduleLightweightIDEReconciliation");
  if (context_.userDefaults().boolForKey(kMainWindowDryRunKey)) return;
  for (const auto& entry : entries) {
    const auto key = keyOf(entry);
    if (key.empty()) continue;
    const bool desired = isLightweightIDEDesiredEnabled(entry);
    const auto applied = lightweightIDEAppliedValues().find(key);
    // Comparing with the wanted value, not just looking for an entry, lets a changed preference
    // through: applied true with wanted false goes on to an update.
    if (applied != lightweightIDEAppliedValues().end() && applied->second == desired) continue;
    const auto attempted = lightweightIDEAttemptedValues_.find(key);
    // Covers updates still running and those that ended pending, neither of which has an applied
    // value yet; without this check a pending project would get a new update at every discovery.
    if (attempted != lightweightIDEAttemptedValues_.end() && attempted->second == desired) continue;
    // The remembered failure holds both the wanted state and the IDE path. After a failure for
    // true with one IDE, choosing another IDE gives a different pair, so the update is tried
    // again.
    if (const auto failed = lightweightIDEFailedAutomaticAttempts_.find(key);
        failed != lightweightIDEFailedAutomaticAttempts_.end() &&
        failed->second == std::pair{desired, trimmedIDEAppPath(entry).value_or("")})
      continue;
    scheduleLightweightIDEUpdate(entry, desired, false, false, false);
  }
}

// Returns the project to an unknown state, so the next reconciliation treats it as new. Cancelling
// the task does not wait for it to end, so its operation ID is removed as well: the old run then
// finds that it no longer owns the project and leaves the task entries of a newer run alone.
void LightweightIDEController::resetLightweightIDEReconciliation(const std::string& key) {
  newLightweightIDEEpoch(key);
  if (const auto task = lightweightIDEUpdateTasks_.find(key); task != lightweightIDEUpdateTasks_.end()) {
    if (task->second) task->second->cancel();
    lightweightIDEUpdateTasks_.erase(task);
  }
  lightweightIDEUpdateOperationIDs_.erase(key);
  eraseEntry(lightweightIDEUpdatingProjectKeys, key);
  lightweightIDEAttemptedValues_.erase(key);
  // Forgetting the failure lets the same state and IDE be tried again after the user makes a new
  // choice.
  lightweightIDEFailedAutomaticAttempts_.erase(key);
  eraseEntry(lightweightIDEAppliedValues, key);
  eraseEntry(lightweightIDEUpdateMessages, key);
}

// Registers at most one update per project and starts it, after checking permission, IDE path and
// whether the IDE is in use. A refusal at any of these leaves the attempted value unset, so a
// later reconciliation comes back to the project.
void LightweightIDEController::scheduleLightweightIDEUpdate(const IdeDiscoveryEntry& entry, bool enabled, bool dryRun,
                                                            bool showsFailureAlert, bool explicitUserToggle) {
  const auto key = keyOf(entry);
  const auto origin = explicitUserToggle ? Origin::explicitAction : Origin::automatic;
  // The origin separates a user's own switch from background work, so the policy can judge them
  // differently. Dry runs are not subject to this check.
  if (!dryRun && !neighbours_.allowsProjectMutation(entry.projectRoot(), origin)) return;
  if (key.empty() || lightweightIDEUpdateTasks_.contains(key)) return;
  const auto ideAppPath = trimmedIDEAppPath(entry);
  if (!ideAppPath) {
    const auto text =
        lightweightWarning(enabled, "Select an IntelliJ IDE application before changing Lightweight IDE settings.");
    setLightweightIDEMessage(key, text);
    if (showsFailureAlert)
      context_.serverActionSafetyAlert.set(ServerActionSafetyAlert::plain("Lightweight IDE update failed", text));
    return;
  }
  std::optional<std::string> busy;
  if (neighbours_.isIDEOpen(entry))
    busy = "Close the IDE to apply Lightweight IDE. The saved preference will be applied before the next launch.";
  else if (neighbours_.isIDEOpenOrCloseActive(entry))
    busy =
        "Wait for the current IDE launch or close operation to finish. The saved Lightweight IDE preference will "
        "be applied before the next launch.";
  if (busy) {
    // A message already present is kept, because reconciliation may reach this point at every
    // discovery and would otherwise replace a more specific text, such as an earlier failure, with
    // the general one.
    if (!lightweightIDEUpdateMessages().contains(key))
      setLightweightIDEMessage(key, lightweightWarning(enabled, *busy));
    return;
  }
  const auto operationID = makeUUID();
  // An inspection that read the profile before this update must not report on it afterwards; the
  // new epoch makes such a reading out of date.
  newLightweightIDEEpoch(key);
  // Marked before the run starts, so reconciliation counts this value as already sent. A dry run
  // applies nothing and must not look like an attempt.
  if (!dryRun) lightweightIDEAttemptedValues_[key] = enabled;
  // Taken before the progress text below overwrites it, so a cancelled run can put it back.
  const auto previous = lightweightIDEUpdateMessage(entry);
  lightweightIDEUpdateOperationIDs_[key] = operationID;
  insertKey(lightweightIDEUpdatingProjectKeys, key);
  setLightweightIDEMessage(
      key, lightweightWarning(enabled, dryRun ? "Dry run only; the IDE profile has not been changed."
                                              : "The requested profile is being applied and verified."));
  // The task holds a weak reference, so a running update does not keep the controller alive.
  const auto weak = weakSelf(this);
  lightweightIDEUpdateTasks_[key] = tasks_.start([weak, entry, path = *ideAppPath, key, operationID, previous, enabled,
                                                  dryRun, showsFailureAlert, explicitUserToggle](TaskHandle task) {
    return lightweightIDEUpdateBody(weak, std::move(task), entry, path, key, operationID, previous, enabled, dryRun,
                                    showsFailureAlert, explicitUserToggle);
  });
}

// Runs one update: calls the engine, sorts the answer into confirmed, pending or failed, and
// records it. It is static and takes its arguments by value because the coroutine outlives the
// call that scheduled it, and the controller may be gone when it resumes.
Async<void> LightweightIDEController::lightweightIDEUpdateBody(
    std::weak_ptr<LightweightIDEController> weak, TaskHandle task, IdeDiscoveryEntry entry, std::string ideAppPath,
    std::string key, std::string operationID, std::optional<std::string> previousMessage, bool enabled, bool dryRun,
    bool showsFailureAlert, bool explicitUserToggle) {
  auto store = weak.lock();
  if (!store) co_return;
  const auto origin = explicitUserToggle ? Origin::explicitAction : Origin::automatic;
  const std::string root = entry.projectRoot();
  // Starting as a cancellation means a run that was cancelled early, or is refused by the check
  // below, takes the quiet path: the earlier message returns and no failure is shown or
  // remembered.
  EngineResult<LightweightIDEReport> report = std::unexpected(EngineCallError(CancellationError{}));
  // Permission is asked again here because it may have changed between scheduling and the start of
  // this body.
  if (!task->isCancelled() && (dryRun || store->neighbours_.allowsProjectMutation(root, origin))) {
    const auto executable = store->context_.locateEngine();
    if (!executable) {
      report = std::unexpected(EngineCallError(executable.error()));
    } else {
      // The off-main call gets its own reference to the scanner, so it does not need the
      // controller, which is released before the wait.
      auto scanner = store->scanner_;
      OffMainAwaiter<EngineResult<LightweightIDEReport>> run(
          store->context_.actor(), task->stopToken(), [=, path = *executable](std::stop_token stop) {
            return scanner->setLightweightIDE(path, root, ideAppPath, enabled, dryRun, kLightweightIDETimeoutSeconds,
                                              stop);
          });
      // Not held across the run: a run still going when the app quits must not keep the store.
      store.reset();
      report = co_await run;
      store = weak.lock();
      if (!store) co_return;
    }
  }
  // True while this run still owns the project. A reset removes the ID and a newer update stores a
  // different one; both make this false.
  const auto current = [&] {
    const auto it = store->lightweightIDEUpdateOperationIDs_.find(key);
    return it != store->lightweightIDEUpdateOperationIDs_.end() && it->second == operationID;
  };
  // Call it only while current() holds, or it would remove the task and progress mark of the newer
  // run that took over the key.
  const auto endRun = [&] {
    store->lightweightIDEUpdateTasks_.erase(key);
    store->lightweightIDEUpdateOperationIDs_.erase(key);
    eraseEntry(store->lightweightIDEUpdatingProjectKeys, key);
  };
  std::optional<LightweightIDEUpdateDisposition> disposition;
  if (report) {
    disposition = report->updateDisposition(enabled, dryRun, root);
    // A rejected answer is a successful call with an unwanted result. Turning it into an error and
    // clearing the disposition sends it through the same failure handling as a failed call.
    if (*disposition == LightweightIDEUpdateDisposition::rejected) {
      report = std::unexpected(uiError(report->unconfirmedUpdateMessage()));
      disposition.reset();
    }
  }
  if (disposition) {
    if (current()) {
      endRun();
      store->lightweightIDEFailedAutomaticAttempts_.erase(key);
      if (*disposition == LightweightIDEUpdateDisposition::pending) {
        if (dryRun) store->lightweightIDEAttemptedValues_.erase(key);
        // Pending means sent but not verified. The applied value goes while a real run's attempted
        // value stays, so reconciliation does not repeat the update, and the project still counts
        // as settled for inspection, which can confirm it later.
        eraseEntry(store->lightweightIDEAppliedValues, key);
        store->setLightweightIDEMessage(key, report->unconfirmedUpdateMessage());
        store->context_.statusText.set("Lightweight IDE update pending");
      } else if (dryRun) {
        store->setLightweightIDEMessage(
            key,
            lightweightWarning(enabled, report->message.empty()
                                            ? std::string_view("Dry run completed without changing the IDE profile.")
                                            : std::string_view(report->message)));
        store->context_.statusText.set("Lightweight IDE dry run completed");
      } else {
        setEntry(store->lightweightIDEAppliedValues, key, enabled);
        store->setLightweightIDEMessage(key, std::nullopt);
        if (showsFailureAlert)
          store->context_.statusText.set(enabled ? "Lightweight IDE enabled" : "Lightweight IDE disabled");
      }
    }
    // The wanted value is read again because the user may have switched the mode off during the
    // wait; Studio is then not opened.
    if (LightweightIDEUpdateFollowUpPolicy::shouldOpenIDE(*disposition, enabled, dryRun, explicitUserToggle) &&
        store->isLightweightIDEDesiredEnabled(entry)) {
      store->setLightweightIDEMessage(
          key, lightweightWarning(true,
                                  "Studio is opening once to regenerate project metadata and verify the "
                                  "Lightweight IDE runtime."));
      store->context_.statusText.set("Finishing Lightweight IDE in Studio");
      store->neighbours_.openIDE(entry);
    }
    co_return;
  }
  if (!current()) co_return;
  endRun();
  // Without this the failed value would still count as sent and reconciliation would skip the
  // project.
  if (!dryRun) store->lightweightIDEAttemptedValues_.erase(key);
  // Cancellation is not a failure: the text from before the run comes back, with no alert and no
  // remembered attempt.
  if (isCancellation(report.error())) {
    store->setLightweightIDEMessage(key, previousMessage);
    co_return;
  }
  const auto* input = std::get_if<ProcessScannerClientInputError>(&report.error());
  const auto text = lightweightWarning(
      enabled, input ? input->message : LightweightIDEWarningPresentation::diagnostic(report.error()));
  store->setLightweightIDEMessage(key, text);
  store->context_.statusText.set("Lightweight IDE update failed");
  // Remembered for automatic runs alone. After a failed user switch, the next reconciliation may
  // therefore try once by itself; if that fails too, the pair is stored and the repeats stop.
  if (!dryRun && !explicitUserToggle) store->lightweightIDEFailedAutomaticAttempts_[key] = {enabled, ideAppPath};
  if (showsFailureAlert)
    store->context_.serverActionSafetyAlert.set(ServerActionSafetyAlert::plain("Lightweight IDE update failed", text));
}

bool LightweightIDEController::blockPendingLightweightIDEUpdateBeforeOpen(const IdeDiscoveryEntry& entry,
                                                                          const std::string& actionTitle) {
  // A dry run also puts its key in this set, so it holds back an open in the same way as a real
  // update.
  if (!lightweightIDEUpdatingProjectKeys().contains(keyOf(entry))) return false;
  context_.statusText.set("Wait for Lightweight IDE");
  context_.serverActionSafetyAlert.set(ServerActionSafetyAlert::plain(
      actionTitle + " unavailable",
      "Lightweight IDE settings are still being applied. Wait for the update to finish before opening the IDE."));
  return true;
}

// A failed launch leaves the profile's state unknown, so both the applied and attempted values go.
// The project is then unsettled: inspections skip it and the next reconciliation may schedule an
// update, unless the same automatic attempt is remembered as failed.
void LightweightIDEController::recordLightweightIDELaunchFailure(const EngineCallError& error, const std::string& key,
                                                                 bool enabled) {
  if (key.empty()) return;
  newLightweightIDEEpoch(key);
  eraseEntry(lightweightIDEAppliedValues, key);
  lightweightIDEAttemptedValues_.erase(key);
  const auto* input = std::get_if<ProcessScannerClientInputError>(&error);
  setLightweightIDEMessage(
      key, lightweightWarning(enabled, input ? input->message : LightweightIDEWarningPresentation::diagnostic(error)));
}

// Reads the launch output for what it says of the profile and updates the project's maps to match.
// When the report is unusable, skipped or without a Lightweight IDE part, the values are
// forgotten, so an old confirmation does not outlive a launch that failed to support it.
void LightweightIDEController::recordLightweightIDELaunchResult(const EngineCommandResult& result,
                                                                const std::string& projectRoot, const std::string& key,
                                                                bool enabled, bool dryRun) {
  if (key.empty()) return;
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
  // Such a launch leaves values, message and epoch as they were.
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
  const auto disposition = embedded.updateDisposition(enabled, dryRun, projectRoot);
  // The launch result is newer than any inspection still under way, so those readings are made out
  // of date before the values change.
  newLightweightIDEEpoch(key);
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
    // As after an update, pending keeps the attempted value so that no second update is sent, and
    // removes the applied one because nothing is verified.
    lightweightIDEAttemptedValues_[key] = enabled;
    eraseEntry(lightweightIDEAppliedValues, key);
    setLightweightIDEMessage(key, embedded.unconfirmedUpdateMessage());
  } else {
    forget(embedded.unconfirmedUpdateMessage());
  }
}

// ---- Lightweight IDE: the inspection pass ----------------------------------------------------------

void LightweightIDEController::scheduleLightweightIDEInspections(const std::vector<IdeDiscoveryEntry>& entries,
                                                                 std::uint64_t generation, std::uint64_t revision,
                                                                 const std::string& signature,
                                                                 std::uint64_t completePassSerial) {
  context_.noteHook("scheduleLightweightIDEInspections");
  // One pass runs at a time; a request made while another is registered is dropped, not queued.
  if (context_.userDefaults().boolForKey(kMainWindowDryRunKey) || lightweightIDEInspectionTask_ ||
      !neighbours_.isProcessMonitoringActive())
    return;
  const auto pass = neighbours_.currentIDEMembershipPass();
  // The caller's values must match the latest membership pass, or the entries may already be
  // outdated. Serial zero is the default of IDEMembershipPass and is refused even when both sides
  // hold it.
  if (generation != pass.generation || revision != pass.revision || signature != pass.discoverySignature ||
      completePassSerial == 0 || completePassSerial != pass.completePassSerial)
    return;
  std::vector<LightweightIDEInspectionTarget> targets;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    const auto key = keyOf(entry);
    // Several entries may share a key; the first one is used, so a project is inspected once per
    // pass.
    if (key.empty() || !seen.insert(key).second) continue;
    const bool desired = isLightweightIDEDesiredEnabled(entry);
    const auto applied = lightweightIDEAppliedValues().find(key);
    const auto attempted = lightweightIDEAttemptedValues_.find(key);
    // Inspection checks values already sent or confirmed. A project whose wanted value is in
    // neither map is left to reconciliation.
    const bool settled = (applied != lightweightIDEAppliedValues().end() && applied->second == desired) ||
                         (attempted != lightweightIDEAttemptedValues_.end() && attempted->second == desired);
    if (!settled || lightweightIDEUpdateTasks_.contains(key) || lightweightIDEUpdateOperationIDs_.contains(key))
      continue;
    const auto ide = trimmedIDEAppPath(entry);
    if (!ide) {
      eraseEntry(lightweightIDEAppliedValues, key);
      setLightweightIDEMessage(key, lightweightWarning(desired,
                                                       "Select an IntelliJ IDE application so Lightweight IDE "
                                                       "can verify the exact Studio build and runtime."));
      continue;
    }
    auto& epoch = lightweightIDEProjectEpochs_[key];
    // An existing epoch is kept, since a new one here would mark a change that did not happen.
    // Cancelling an inspection clears the epochs, so one may be absent.
    if (epoch.empty()) epoch = makeUUID();
    targets.push_back({key, entry.projectRoot(), *ide, desired, epoch});
  }
  if (targets.empty()) return;
  LightweightIDEInspectionFence fence{makeUUID(), generation, revision, signature, completePassSerial};
  // Set before the task starts, because the body stops at its first fence check unless this ID
  // matches its own.
  lightweightIDEInspectionOperationID_ = fence.operationID;
  const auto weak = weakSelf(this);
  lightweightIDEInspectionTask_ = tasks_.start([weak, fence, targets](TaskHandle task) {
    return lightweightIDEInspectionBody(weak, std::move(task), fence, targets);
  });
}

// Decides whether the pass as a whole may go on. An absent operation ID never equals the fence's,
// so a cancelled pass fails at the first comparison.
bool LightweightIDEController::lightweightIDEInspectionFenceIsCurrent(
    const LightweightIDEInspectionFence& fence) const {
  if (lightweightIDEInspectionOperationID_ != fence.operationID || !neighbours_.isProcessMonitoringActive())
    return false;
  const auto pass = neighbours_.currentIDEMembershipPass();
  return pass.generation == fence.membershipGeneration && pass.revision == fence.membershipRevision &&
         pass.discoverySignature == fence.discoverySignature && pass.completePassSerial == fence.completePassSerial;
}

// Decides whether one project's reading may be used, checked both before the engine call and after
// it. If the user switches a project off while it is being read as on, the epoch has changed and
// the reading is dropped.
bool LightweightIDEController::lightweightIDEInspectionIsCurrent(const LightweightIDEInspectionTarget& target,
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
  const auto& entries = neighbours_.ideDiscoveryEntries();
  const auto entry = std::ranges::find_if(entries, [&](const IdeDiscoveryEntry& e) { return keyOf(e) == key; });
  // A missing IDE path never equals the captured one, so removing the IDE choice also makes the
  // reading out of date.
  if (entry == entries.end() || trimmedIDEAppPath(*entry) != target.ideAppPath) return false;
  return isLightweightIDEDesiredEnabled(*entry) == target.desiredEnabled;
}

// Frees the slot at once, so a new pass can start before the cancelled one has finished. Clearing
// the ID and epochs makes a late answer fail the checks, even if the engine call ignores the
// cancellation.
void LightweightIDEController::cancelLightweightIDEInspection() {
  context_.noteHook("cancelLightweightIDEInspection");
  if (lightweightIDEInspectionTask_) lightweightIDEInspectionTask_->cancel();
  lightweightIDEInspectionTask_.reset();
  lightweightIDEInspectionOperationID_.reset();
  lightweightIDEProjectEpochs_.clear();
}

// Inspects the targets one after another, checking before and after each wait that the reading
// still counts.
Async<void> LightweightIDEController::lightweightIDEInspectionBody(
    std::weak_ptr<LightweightIDEController> weak, TaskHandle task, LightweightIDEInspectionFence fence,
    std::vector<LightweightIDEInspectionTarget> targets) {
  auto store = weak.lock();
  if (!store) co_return;
  // Captures the controller pointer by reference, so after each wait it uses the newly locked one.
  // Dropping both values makes the project unsettled, and reconciliation may then update it again.
  const auto forget = [&](const LightweightIDEInspectionTarget& target, std::string_view diagnostic) {
    eraseEntry(store->lightweightIDEAppliedValues, target.projectKey);
    store->lightweightIDEAttemptedValues_.erase(target.projectKey);
    store->setLightweightIDEMessage(target.projectKey, lightweightWarning(target.desiredEnabled, diagnostic));
  };
  const auto executable = store->context_.locateEngine();
  if (!executable) {
    const auto text = LightweightIDEWarningPresentation::diagnostic(EngineCallError(executable.error()));
    // Without an engine no target can be read, so each one that is still current gets the same
    // diagnostic.
    for (const auto& target : targets)
      if (store->lightweightIDEInspectionIsCurrent(target, fence)) forget(target, text);
  } else {
    for (const auto& target : targets) {
      // An outdated fence ends the whole pass, while a change to one project skips that project
      // and goes on with the rest.
      if (!store->lightweightIDEInspectionFenceIsCurrent(fence)) break;
      if (!store->lightweightIDEInspectionIsCurrent(target, fence)) continue;
      auto scanner = store->scanner_;
      OffMainAwaiter<EngineResult<LightweightIDEReport>> run(
          store->context_.actor(), task->stopToken(), [=, path = *executable](std::stop_token stop) {
            return scanner->inspectLightweightIDE(path, target.projectRoot, target.ideAppPath, 8, stop);
          });
      store.reset();
      const auto report = co_await run;
      store = weak.lock();
      if (!store) co_return;
      // Leaves the loop instead of returning, so the slot is still released at the end.
      if (task->isCancelled()) break;
      if (!report && std::holds_alternative<CancellationError>(report.error())) break;
      if (!store->lightweightIDEInspectionIsCurrent(target, fence)) continue;
      const auto& key = target.projectKey;
      if (!report) {
        forget(target, LightweightIDEWarningPresentation::diagnostic(report.error()));
      } else if (report->confirmsInspection(target.desiredEnabled, target.projectRoot)) {
        store->lightweightIDEAttemptedValues_[key] = target.desiredEnabled;
        setEntry(store->lightweightIDEAppliedValues, key, target.desiredEnabled);
        store->setLightweightIDEMessage(key, std::nullopt);
      } else if (report->confirmsPendingInspection(target.desiredEnabled, target.projectRoot)) {
        store->lightweightIDEAttemptedValues_[key] = target.desiredEnabled;
        eraseEntry(store->lightweightIDEAppliedValues, key);
        auto message = LightweightIDEWarningPresentation::message(*report, target.desiredEnabled, target.projectRoot);
        store->setLightweightIDEMessage(key, message ? *message : report->unconfirmedUpdateMessage());
      } else {
        forget(target, report->message);
      }
    }
  }
  // If this pass was cancelled and another has started, the slot belongs to the newer one and must
  // not be cleared here.
  if (store->lightweightIDEInspectionOperationID_ == fence.operationID) {
    store->lightweightIDEInspectionTask_.reset();
    store->lightweightIDEInspectionOperationID_.reset();
  }
}

// ---- The store's cross-concern events ---------------------------------------------------------------

void LightweightIDEController::forgetDeletedProject(const std::string& projectRoot, const std::string& projectKey) {
  auto overrides = ProjectSwitchPreference::removingProject(projectRoot, lightweightIDEProjectOverrides());
  // Preferences are written and published when an override was really removed; the reset below
  // runs either way, because a project without one may still have an update or message.
  if (overrides != lightweightIDEProjectOverrides()) {
    lightweightIDEProjectOverrides.set(overrides);
    LightweightIDEPreference.persistProjectOverrides(overrides, context_.userDefaults());
  }
  resetLightweightIDEReconciliation(projectKey);
}

// Hands out the handles without cancelling them; the caller does that and waits.
std::vector<TaskHandle> LightweightIDEController::tasksForTermination() const {
  std::vector<TaskHandle> tasks;
  if (lightweightIDEInspectionTask_) tasks.push_back(lightweightIDEInspectionTask_);
  for (const auto& [key, task] : lightweightIDEUpdateTasks_)
    if (task) tasks.push_back(task);
  return tasks;
}

// Requests cancellation and leaves the maps alone. The bodies hold weak references, so they end by
// themselves if the controller is gone when they resume.
void LightweightIDEController::cancelForRelease() {
  if (lightweightIDEInspectionTask_) lightweightIDEInspectionTask_->cancel();
  for (const auto& [key, task] : lightweightIDEUpdateTasks_)
    if (task) task->cancel();
}

}  // namespace velmora::mac
