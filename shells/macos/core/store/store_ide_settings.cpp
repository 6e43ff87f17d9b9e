// The Application settings the user chooses per IDE entry: the remembered environment (the IDE
// engine settings controller writes a new choice into the run configuration), the reconciliation
// of the remembered Application and environment choices after every discovery, and the server
// login's user name and password.

#include <algorithm>

#include "ide_config/scope_keys.hpp"
#include "store/app_store.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The first option equal to `name` ignoring case, in the option's own spelling.
std::optional<std::string> offeredSpelling(const std::vector<std::string>& options, std::string_view name) {
  for (const auto& option : options)
    if (unicode::caseInsensitiveEqual(option, name)) return option;
  return std::nullopt;
}

}  // namespace

// ---- Environment ----------------------------------------------------------------------------------

std::optional<std::string> AppStore::selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const {
  const auto key = IDEEnvironmentPreference::key(entry.id(), entry.projectRoot(),
                                                 entry.preferredApplicationName(selectedApplicationOverride(entry)));
  if (!key) return std::nullopt;
  const auto found = selectedIDEEnvironments().find(*key);
  if (found == selectedIDEEnvironments().end()) return std::nullopt;
  return offeredSpelling(entry.environmentOptions(), found->second);
}

void AppStore::persistSelectedIDEEnvironments() { persistMap("selectedIDEEnvironments", selectedIDEEnvironments()); }

void AppStore::clearLegacyEnvironmentPreference(const IdeDiscoveryEntry& entry) {
  auto environments = IDEEnvironmentPreference::removingLegacySelection(selectedIDEEnvironments(), entry.id());
  if (environments == selectedIDEEnvironments()) return;
  selectedIDEEnvironments.set(std::move(environments));
  persistSelectedIDEEnvironments();
}

void AppStore::restartProcessPresentation() {
  processSnapshotRefreshCoordinator_.invalidate();
  processPresentation.set(OverviewProcessPresentation());
  setIsProcessTopologyAuthoritative(false);
  serverMemory_->reconcileServerMemoryMonitors(std::nullopt);
}

// ---- Reconciliation after discovery ----------------------------------------------------------------

void AppStore::reconcileIDEApplicationSelections() {
  auto applications = selectedIDEApplications();
  std::vector<std::pair<IdeDiscoveryEntry, std::string>> removed;
  for (const auto& entry : ideDiscoveryEntries()) {
    const auto found = applications.find(entry.id());
    if (found == applications.end() || contains(entry.selectableApplications(), found->second)) continue;
    if (ideEngineSettings_->isEnvironmentSavePending(entry)) continue;
    // A server-start Build running with the remembered Application keeps it.
    if (activeAppOwnedBuildApplicationName(entry.projectRoot()) == found->second) continue;
    removed.emplace_back(entry, found->second);
    applications.erase(found);
  }
  if (removed.empty()) return;
  selectedIDEApplications.set(std::move(applications));
  persistSelectedIDEApplications();
  for (const auto& [entry, name] : removed) {
    clearLegacyEnvironmentPreference(entry);
    scheduleServerReadinessInvalidation(entry, {name, entry.preferredApplicationName(selectedApplicationOverride(entry))});
  }
}

void AppStore::reconcileIDEEnvironmentSelections() {
  auto environments = selectedIDEEnvironments();
  for (const auto& entry : ideDiscoveryEntries()) {
    environments = IDEEnvironmentPreference::migratingLegacySelection(
        environments, entry.id(), entry.projectRoot(),
        entry.preferredApplicationName(selectedApplicationOverride(entry)), entry.environmentOptions());
    for (auto it = environments.begin(); it != environments.end();) {
      if (!IDEEnvironmentPreference::belongsToIDE(it->first, entry.id(), entry.projectRoot())) {
        ++it;
        continue;
      }
      const auto application = IDEEnvironmentPreference::applicationName(it->first);
      const auto option = offeredSpelling(entry.environmentOptions(), it->second);
      if (!application || !contains(entry.selectableApplications(), *application) || !option) {
        it = environments.erase(it);
        continue;
      }
      it->second = *option;
      ++it;
    }
  }
  if (environments == selectedIDEEnvironments()) return;
  selectedIDEEnvironments.set(std::move(environments));
  persistSelectedIDEEnvironments();
}

// ---- Server login ----------------------------------------------------------------------------------

std::string AppStore::loginPassword(const IdeDiscoveryEntry& entry) const {
  if (!isLoginPasswordAvailable(entry)) return {};
  const auto found = ideLoginPasswords().find(entry.id());
  return ZedorizidLoginProbeCredentials::effectivePassword(
      found == ideLoginPasswords().end() ? std::nullopt : std::optional(found->second));
}

void AppStore::persistIDELoginUsernames() { persistMap("ideLoginUsernames", ideLoginUsernames()); }

void AppStore::persistIDELoginPasswordAccounts() {
  // Sorted ascending, as the set keeps them.
  userDefaults_->set("ideLoginPasswordAccounts",
                     std::vector<std::string>(ideLoginPasswordAccounts_.begin(), ideLoginPasswordAccounts_.end()));
}

void AppStore::setLoginUsername(const std::string& username, const IdeDiscoveryEntry& entry) {
  const auto before = loginUsername(entry);
  const bool invalidationFailed = readinessInvalidationFailedScopes().contains(configurationScopeKey(entry));
  auto usernames = ideLoginUsernames();
  if (const auto stored = ZedorizidLoginProbeCredentials::storedUsernameOverride(username))
    usernames.insert_or_assign(entry.id(), *stored);
  else
    usernames.erase(entry.id());
  ideLoginUsernames.set(std::move(usernames));
  persistIDELoginUsernames();
  if (loginUsername(entry) != before || invalidationFailed)
    scheduleServerReadinessInvalidation(entry, entry.selectableApplications());
}

void AppStore::setLoginPassword(const std::string& password, const IdeDiscoveryEntry& entry) {
  const auto before = loginPassword(entry);
  const auto storedBefore = [&]() -> std::optional<std::string> {
    const auto found = ideLoginPasswords().find(entry.id());
    return found == ideLoginPasswords().end() ? std::nullopt : std::optional(found->second);
  }();
  const bool hadAccount = ideLoginPasswordAccounts_.contains(entry.id());
  const auto scope = configurationScopeKey(entry);
  const bool invalidationFailed = readinessInvalidationFailedScopes().contains(scope);
  auto stored =
      password.empty() ? loginProbeCredentialStore_->deletePassword(entry.id())
                       : loginProbeCredentialStore_->writePassword(password, entry.id());
  if (!stored) {
    auto failed = loginCredentialSaveFailedScopes();
    failed.insert(scope);
    loginCredentialSaveFailedScopes.set(std::move(failed));
    scheduleServerReadinessInvalidation(entry, entry.selectableApplications());
    statusText.set("Login password not saved");
    serverActionSafetyAlert.set(ServerActionSafetyAlert{
        makeUUID(), "Login password not saved",
        "The password could not be saved in the local credential store. " + stored.error().description(),
        std::nullopt, false});
    return;
  }
  auto passwords = ideLoginPasswords();
  if (password.empty()) {
    passwords.erase(entry.id());
    ideLoginPasswordAccounts_.erase(entry.id());
  } else {
    passwords.insert_or_assign(entry.id(), password);
    ideLoginPasswordAccounts_.insert(entry.id());
  }
  ideLoginPasswords.set(std::move(passwords));
  persistIDELoginPasswordAccounts();
  if (loginCredentialSaveFailedScopes().contains(scope)) {
    auto failed = loginCredentialSaveFailedScopes();
    failed.erase(scope);
    loginCredentialSaveFailedScopes.set(std::move(failed));
  }
  const auto storedAfter = password.empty() ? std::nullopt : std::optional(password);
  const bool changed = storedAfter != storedBefore || ideLoginPasswordAccounts_.contains(entry.id()) != hadAccount ||
                       loginPassword(entry) != before;
  if (changed || invalidationFailed) scheduleServerReadinessInvalidation(entry, entry.selectableApplications());
}

}  // namespace velmora::mac
