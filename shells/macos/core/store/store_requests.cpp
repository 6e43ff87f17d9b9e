// The project mutation guards, the alert queue, the account and device members this store needs,
// and cancelling the running command.

#include "store/app_store.hpp"

#include <unistd.h>

#include <algorithm>

#include "ide_config/startup_presentation.hpp"
#include "remote_control/device_list_merge.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

// ---- Project mutation policies --------------------------------------------------------------------

bool AppStore::allowsAutomaticProjectMutation(const std::string& projectRoot) const {
  // A root is refused outright during termination, when its path is not absolute, or when it is
  // not a visible project root, before any normalizing is tried.
  if (isPreparingForApplicationTermination_ || !isAbsolutePathText(projectRoot) ||
      !IDEProjectPresentationPolicy::isVisibleProjectRoot(projectRoot))
    return false;
  // Exclusions are stored under normalized paths, so the raw root has to be normalized before the
  // lookup. An empty key is refused, because it could not be matched against the exclusions.
  const auto key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty() || automaticProjectMutationExclusions_.blocksAllAutomaticMutations) return false;
  return !automaticProjectMutationExclusions_.rootKeys.contains(key);
}

// Automatic changes take the stricter path above. Other origins skip the exclusion list and its
// block-all switch but still need a live app and an absolute, visible root that normalizes to
// something.
bool AppStore::allowsProjectMutation(const std::string& projectRoot,
                                     AppStoreAutomaticProjectMutationPolicy::Origin origin) const {
  if (origin == AppStoreAutomaticProjectMutationPolicy::Origin::automatic)
    return allowsAutomaticProjectMutation(projectRoot);
  return !isPreparingForApplicationTermination_ && isAbsolutePathText(projectRoot) &&
         IDEProjectPresentationPolicy::isVisibleProjectRoot(projectRoot) &&
         !OverviewProcessGrouping::normalizedProjectPath(projectRoot).empty();
}

// ---- Alerts ---------------------------------------------------------------------------------------

std::optional<ServerActionSafetyAlert> AppStore::presentedPlainServerActionAlert() const {
  // A safety alert takes precedence over memory warnings. One that carries details yields nothing
  // here, and the warnings stay hidden behind it until it is cleared.
  if (const auto& alert = serverActionSafetyAlert()) {
    if (alert->details) return std::nullopt;
    return alert;
  }
  if (serverStartMemoryWarnings().empty()) return std::nullopt;
  return serverStartMemoryWarnings().front();
}

// The alert is matched by ID, so a late dismissal of one that has since been replaced leaves the
// newer one up. Warnings are edited in a copy, which is published if something was erased from it.
void AppStore::dismissServerActionAlert(const std::string& id) {
  if (serverActionSafetyAlert() && serverActionSafetyAlert()->id == id) serverActionSafetyAlert.set(std::nullopt);
  auto warnings = serverStartMemoryWarnings();
  if (std::erase_if(warnings, [&](const ServerActionSafetyAlert& warning) { return warning.id == id; }) > 0)
    serverStartMemoryWarnings.set(std::move(warnings));
}

// ---- Account and device members this store needs ------------------------------------------------------

std::optional<AccountProfile> AppStore::accountProfile() const {
  if (const auto* signedIn = std::get_if<AccountAuthState::Authenticated>(&accountAuthState().value))
    return signedIn->profile;
  return std::nullopt;
}

void AppStore::presentAccountProfileSettings() {
  // Does nothing when signed out, since there is no profile to show.
  if (accountProfile()) isAccountProfileSettingsPresented.set(true);
}

// Collects IDs of IDE instances confirmed absent for exactly these roots, adds them to the stored
// set, and reports which roots had evidence and whether the set grew.
AppStore::AbsenceMarkerResult AppStore::recordExactRootAccountDeviceAbsenceMarkers(
    const std::set<std::string>& rootKeys) {
  AbsenceMarkerResult result;
  if (rootKeys.empty()) return result;
  std::vector<IdeDiscoveryEntry> candidates = rememberedIDEDiscoveryEntries();
  // Remembered entries go first, so when both lists hold the same ID the discovered entry sets the
  // final name in the map below.
  candidates.insert(candidates.end(), ideDiscoveryEntries().begin(), ideDiscoveryEntries().end());
  std::map<std::string, std::string> names;
  for (const auto& entry : candidates) {
    std::optional<std::string> override;
    // A saved application choice counts while the entry still offers it. Otherwise the override
    // stays empty and the entry's own preference decides.
    if (const auto selected = idePreferences_->selectedIDEApplications().find(entry.id());
        selected != idePreferences_->selectedIDEApplications().end()) {
      const auto& selectable = entry.selectableApplications();
      if (std::ranges::find(selectable, selected->second) != selectable.end()) override = selected->second;
    }
    names[entry.id()] = entry.preferredApplicationName(override);
  }
  // What the service lists for this Mac vouches for every root: its instances there are gone too.
  std::optional<std::vector<AccountDeviceIDEInstance>> retained;
  // Stays empty unless this Mac is in the device list with a session. An empty instance list is
  // different: it is still an answer from the service.
  if (const auto& id = devices_->currentAccountDeviceID()) {
    for (const auto& device : devices_->accountDevices()) {
      if (!unicode::caseInsensitiveEqual(device.id, *id)) continue;
      if (device.session) retained = device.session->ideInstances;
      break;
    }
  }
  std::set<std::string> ids;
  // Roots are passed to the policy one at a time so that evidence can be credited to the right
  // root.
  for (const auto& rootKey : rootKeys) {
    auto found =
        AccountDeviceConfirmedAbsenceReconciliationPolicy::exactRootConfirmedAbsentIDs({rootKey}, candidates, names);
    if (!found.empty()) {
      result.rootKeysWithEvidence.insert(rootKey);
      ids.merge(found);
    }
    // With a service list, a root has evidence even if no ID results. Two roots and an empty local
    // result still give two keys with evidence.
    if (retained) {
      result.rootKeysWithEvidence.insert(rootKey);
      ids.merge(
          AccountDeviceConfirmedAbsenceReconciliationPolicy::exactServerRootConfirmedAbsentIDs({rootKey}, *retained));
    }
  }
  // Merging skips IDs already present, so a size change means something new. With 3 stored and 2
  // found, 1 of them known, the size becomes 4 and the set is saved; with both known it stays 3
  // and nothing is written.
  const auto before = locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_.size();
  locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_.merge(ids);
  if (locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_.size() != before) {
    AccountDeviceConfirmedAbsencePersistence::save(locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_, *userDefaults_);
    result.added = true;
  }
  return result;
}

std::string AppStore::localDeviceDisplayName() const {
  // The buffer is zeroed and its last byte is withheld from the call, so even a host name that
  // fills the other 255 bytes ends in a terminator.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) {
    const auto trimmed = text::trim(name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "This Mac";
}

void AppStore::cancelRunningCommand() {
  // A project delete takes priority: while one is current, the foreground task is left alone.
  if (const auto& deleting = projectDelete_->currentProjectDeleteKey()) {
    projectDelete_->cancelProjectDelete(*deleting);
    return;
  }
  if (foreground_->currentTask()) {
    statusText.set("Cancelling");
    foreground_->currentTask()->cancel();
  }
}

}  // namespace velmora::mac
