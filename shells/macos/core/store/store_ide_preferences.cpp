// The user's per-IDE choices: the selected Application, the custom names, the power-save and monitoring switches with
// their defaults for newly seen IDEs, and the pushes of the monitoring overrides.

#include <algorithm>

#include "ide_config/scope_keys.hpp"
#include "ide_config/stored_switches.hpp"
#include "private_state/login_probe_credentials.hpp"
#include "server_ops/product_model_verification_skip.hpp"
#include "store/app_store.hpp"
#include "support/preference_values.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

namespace {

std::optional<std::string> mapValue(const std::map<std::string, std::string>& map, const std::string& key) {
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

}  // namespace

void AppStore::persistMap(const std::string& key, const std::map<std::string, std::string>& map) {
  storeTextMapPreference(*userDefaults_, key, map);
}

void AppStore::persistCustomIDEDisplayNames() { persistMap("customIDEDisplayNames", customIDEDisplayNames()); }
void AppStore::persistCustomIDECompanyNames() { persistMap("customIDECompanyNames", customIDECompanyNames()); }
void AppStore::persistSelectedIDEApplications() { persistMap("selectedIDEApplications", selectedIDEApplications()); }
void AppStore::persistIDEPowerSaveModes() { persistMap("idePowerSaveModes", idePowerSaveModes()); }
void AppStore::persistIDEDetailedMessages() { persistMap("ideDetailedMessages", ideDetailedMessages()); }
void AppStore::persistIDENotificationDelivery() { persistMap("ideNotificationDelivery", ideNotificationDelivery()); }

std::optional<bool> AppStore::boolPreferenceValue(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return booleanFromText(*text);
}

std::string AppStore::configurationScopeKey(const IdeDiscoveryEntry& entry) {
  return std::string(text::trim(entry.id())) + std::string(1, '\0') +
         OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
}

// ---- Save gates ------------------------------------------------------------------------------------
// A save of any Application of the entry's project counts: a launch must not race one.

// ---- Application selection ------------------------------------------------------------------------

void AppStore::setSelectedApplicationName(const std::string& name, const IdeDiscoveryEntry& entry) {
  if (database_->blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), "Change Application")) return;
  if (buildAccelerator_->isBuildAcceleratorUpdating(entry)) {
    statusText.set("Wait for Build Accelerator");
    return;
  }
  if (fastServerMode_->isFastServerModeUpdating(entry)) {
    statusText.set("Wait for Fast Server Mode");
    return;
  }
  const std::string trimmed(text::trim(name));
  const auto& selectable = entry.selectableApplications();
  if (trimmed.empty() || std::find(selectable.begin(), selectable.end(), trimmed) == selectable.end()) return;
  if (showsPendingApplicationSave(entry)) return;
  if (mapValue(selectedIDEApplications(), entry.id()) == trimmed) return;
  const auto previous = entry.preferredApplicationName(selectedApplicationOverride(entry));
  database_->invalidateDatabaseAccess(entry);
  auto applications = selectedIDEApplications();
  applications.insert_or_assign(entry.id(), trimmed);
  selectedIDEApplications.set(std::move(applications));
  persistSelectedIDEApplications();
  buildAccelerator_->reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
  clearLegacyEnvironmentPreference(entry);
  restartProcessPresentation();
  // Stamps made under either choice belong to the other selection now.
  scheduleServerReadinessInvalidation(entry, {previous, trimmed});
  reconcileOverviewServerLifecycleState(false);
  reconcileIdeaBuildMonitors();
  agentGuidance_->scheduleApplicationAgentsGuidanceSync(entry, true);
  notificationHooks_->scheduleTelegramRemoteControlSync(isProcessMonitoringActive());
  deviceHooks_->applyCurrentAccountDeviceProjectionLocally();
  deviceHooks_->scheduleAccountDeviceSnapshotPublish(0, false);
  fastServerMode_->scheduleAutomaticFastServerModeFreshReconciliation();
}

// ---- Server launch profile ------------------------------------------------------------------------

ServerLaunchProfile AppStore::serverLaunchProfile(const IdeDiscoveryEntry& entry) const {
  return AutomaticLightweightModePreference::effectiveProfile(mapValue(overviewServerLaunchProfiles(), entry.id()),
                                                              automaticallyAppliesLightweightMode());
}

void AppStore::persistOverviewServerLaunchProfiles() {
  persistMap("overviewServerLaunchProfiles", overviewServerLaunchProfiles());
}

void AppStore::setServerLaunchProfile(ServerLaunchProfile profile, const IdeDiscoveryEntry& entry) {
  const auto previous = serverLaunchProfile(entry);
  // Stored even when it equals the default, so a later default no longer moves the project.
  auto profiles = overviewServerLaunchProfiles();
  profiles.insert_or_assign(entry.id(), AutomaticLightweightModePreference::manualOverrideValue(profile));
  overviewServerLaunchProfiles.set(std::move(profiles));
  persistOverviewServerLaunchProfiles();
  if (!AutomaticLightweightModePreference::resetsAdaptiveMemory(previous, profile)) return;
  const auto target = serverMemory_->serverMemoryInspectionTarget(entry);
  if (!target) {
    statusText.set("Adaptive memory reset unavailable");
    serverActionSafetyAlert.set(ServerActionSafetyAlert{
        makeUUID(), "Adaptive memory reset unavailable",
        "Choose a valid Application and environment before returning Launch profile to Normal.", std::nullopt, false});
    return;
  }
  serverMemory_->scheduleAdaptiveMemoryReset(*target);
}

// ---- Product model verification switches ---------------------------------------------------------

namespace {
// What discovery reports; the stored dictionaries hold only departures from it.
bool discoveredProductModelVerificationSkip(const IdeDiscoveryEntry& entry) {
  const auto& skip = entry.fields().productModelVerificationSkip;
  return entry.isPolicyCenter() && skip && skip->enabled;
}
}  // namespace

bool AppStore::isSkipProductModelVerificationEnabled(const IdeDiscoveryEntry& entry) const {
  if (!entry.isPolicyCenter()) return false;
  return ProductModelVerificationSkipPreference::boolValue(mapValue(ideSkipProductModelVerificationModes(), entry.id()))
      .value_or(discoveredProductModelVerificationSkip(entry));
}

bool AppStore::isSkipProductModelVerificationActivationEnabled(const IdeDiscoveryEntry& entry) const {
  if (!isSkipProductModelVerificationEnabled(entry)) return false;
  return ProductModelVerificationSkipPreference::boolValue(
             mapValue(ideSkipProductModelVerificationActivations(), entry.id()))
      .value_or(discoveredProductModelVerificationSkip(entry));
}

void AppStore::persistIDESkipProductModelVerificationModes() {
  persistMap("ideSkipProductModelVerificationModes", ideSkipProductModelVerificationModes());
}

void AppStore::persistIDESkipProductModelVerificationActivations() {
  persistMap("ideSkipProductModelVerificationActivations", ideSkipProductModelVerificationActivations());
}

void AppStore::setSkipProductModelVerificationEnabled(bool enabled, const IdeDiscoveryEntry& entry) {
  if (!entry.isPolicyCenter()) {
    clearSkipProductModelVerificationState(entry);
    return;
  }
  const auto wanted =
      ProductModelVerificationSkipPreference::persistedOverride(enabled, discoveredProductModelVerificationSkip(entry));
  bool modesChanged = false;
  if (wanted != mapValue(ideSkipProductModelVerificationModes(), entry.id())) {
    auto modes = ideSkipProductModelVerificationModes();
    if (wanted)
      modes.insert_or_assign(entry.id(), *wanted);
    else
      modes.erase(entry.id());
    ideSkipProductModelVerificationModes.set(std::move(modes));
    persistIDESkipProductModelVerificationModes();
    modesChanged = true;
  }
  // The activation only means something while the mode is on.
  if (enabled) return;
  const bool hasActivation = ideSkipProductModelVerificationActivations().contains(entry.id());
  if (!modesChanged && !hasActivation) return;
  if (!modesChanged) persistIDESkipProductModelVerificationModes();
  auto activations = ideSkipProductModelVerificationActivations();
  activations.erase(entry.id());
  ideSkipProductModelVerificationActivations.set(std::move(activations));
  persistIDESkipProductModelVerificationActivations();
}

void AppStore::setSkipProductModelVerificationActivationEnabled(bool enabled, const IdeDiscoveryEntry& entry) {
  if (!entry.isPolicyCenter()) {
    clearSkipProductModelVerificationState(entry);
    return;
  }
  if (!isSkipProductModelVerificationEnabled(entry)) return;
  const auto wanted = ProductModelVerificationSkipPreference::persistedActivation(
      enabled, discoveredProductModelVerificationSkip(entry));
  if (wanted == mapValue(ideSkipProductModelVerificationActivations(), entry.id())) return;
  auto activations = ideSkipProductModelVerificationActivations();
  if (wanted)
    activations.insert_or_assign(entry.id(), *wanted);
  else
    activations.erase(entry.id());
  ideSkipProductModelVerificationActivations.set(std::move(activations));
  persistIDESkipProductModelVerificationActivations();
}

void AppStore::clearSkipProductModelVerificationState(const IdeDiscoveryEntry& entry) {
  if (ideSkipProductModelVerificationModes().contains(entry.id())) {
    auto modes = ideSkipProductModelVerificationModes();
    modes.erase(entry.id());
    ideSkipProductModelVerificationModes.set(std::move(modes));
    persistIDESkipProductModelVerificationModes();
  }
  if (ideSkipProductModelVerificationActivations().contains(entry.id())) {
    auto activations = ideSkipProductModelVerificationActivations();
    activations.erase(entry.id());
    ideSkipProductModelVerificationActivations.set(std::move(activations));
    persistIDESkipProductModelVerificationActivations();
  }
}

// ---- Names ----------------------------------------------------------------------------------------

std::string AppStore::engineDisplayName(const IdeDiscoveryEntry& entry) const {
  for (const auto& discovered : ideDiscoveryEntries())
    if (discovered.id() == entry.id()) return discovered.displayName();
  return entry.displayName();
}

std::optional<std::string> AppStore::engineCompanyName(const IdeDiscoveryEntry& entry) const {
  for (const auto& discovered : ideDiscoveryEntries())
    if (discovered.id() == entry.id() && discovered.fields().companyName) return discovered.fields().companyName;
  return entry.fields().companyName;
}

void AppStore::setDisplayName(const std::string& name, const IdeDiscoveryEntry& entry) {
  const std::string trimmed(text::trim(name));
  auto names = customIDEDisplayNames();
  if (!trimmed.empty() && trimmed != engineDisplayName(entry)) {
    names.insert_or_assign(entry.id(), trimmed);
  } else {
    names.erase(entry.id());
  }
  customIDEDisplayNames.set(std::move(names));
  persistCustomIDEDisplayNames();
  notificationHooks_->scheduleTelegramRemoteControlSync(isProcessMonitoringActive());
  deviceHooks_->applyCurrentAccountDeviceProjectionLocally();
  deviceHooks_->scheduleAccountDeviceSnapshotPublish(0, false);
}

void AppStore::setCompanyName(const std::string& name, const IdeDiscoveryEntry& entry) {
  const std::string trimmed(text::trim(name));
  const auto discovered = engineCompanyName(entry);
  const std::string discoveredName(text::trim(discovered.value_or("")));
  auto names = customIDECompanyNames();
  if (!trimmed.empty() && trimmed != discoveredName) {
    names.insert_or_assign(entry.id(), trimmed);
  } else {
    names.erase(entry.id());
  }
  customIDECompanyNames.set(std::move(names));
  persistCustomIDECompanyNames();
  syncMonitoringCompanyOverrides();
  notificationHooks_->scheduleTelegramRemoteControlSync(isProcessMonitoringActive());
}

// ---- Switches -------------------------------------------------------------------------------------

bool AppStore::setPowerSaveModePreference(bool value, const IdeDiscoveryEntry& entry) {
  const bool discovered = entry.fields().powerSaveMode.value_or(false);
  const std::optional<std::string> target =
      value == discovered ? std::nullopt : std::optional<std::string>(value ? "on" : "off");
  if (mapValue(idePowerSaveModes(), entry.id()) == target) return false;
  auto modes = idePowerSaveModes();
  if (target) {
    modes.insert_or_assign(entry.id(), *target);
  } else {
    modes.erase(entry.id());
  }
  idePowerSaveModes.set(std::move(modes));
  return true;
}

bool AppStore::openIDEPowerSaveMode(const IdeDiscoveryEntry& entry) const {
  if (const auto stored = StudioPowerSaveModePreference::overrideValue(mapValue(idePowerSaveModes(), entry.id())))
    return *stored;
  return entry.fields().powerSaveMode.value_or(false);
}

bool AppStore::setDetailedMessagesPreference(bool value, const IdeDiscoveryEntry& entry) {
  const std::string target = value ? "on" : "off";
  if (mapValue(ideDetailedMessages(), entry.id()) == target) return false;
  auto map = ideDetailedMessages();
  map.insert_or_assign(entry.id(), target);
  ideDetailedMessages.set(std::move(map));
  return true;
}

bool AppStore::setNotificationDeliveryPreference(bool value, const IdeDiscoveryEntry& entry) {
  const std::string target = value ? "on" : "off";
  if (mapValue(ideNotificationDelivery(), entry.id()) == target) return false;
  auto map = ideNotificationDelivery();
  map.insert_or_assign(entry.id(), target);
  ideNotificationDelivery.set(std::move(map));
  return true;
}

std::optional<bool> AppStore::detailedMessagesOverride(const IdeDiscoveryEntry& entry) const {
  return boolPreferenceValue(mapValue(ideDetailedMessages(), entry.id()));
}

std::optional<bool> AppStore::notificationDeliveryOverride(const IdeDiscoveryEntry& entry) const {
  return boolPreferenceValue(mapValue(ideNotificationDelivery(), entry.id()));
}

bool AppStore::isNewlySeenIDE(const IdeDiscoveryEntry& entry) const {
  const auto id = text::trim(entry.id());
  return !id.empty() && !knownIDEEntryIDs_.contains(std::string(id));
}

void AppStore::applyAutomaticPowerSaveModeForNewIDEs(const std::vector<IdeDiscoveryEntry>& entries) {
  if (!automaticallyAppliesPowerSaveModeForNewIDEs()) return;
  bool changed = false;
  for (const auto& entry : entries)
    if (isNewlySeenIDE(entry) && !idePowerSaveModes().contains(entry.id()))
      changed = setPowerSaveModePreference(true, entry) || changed;
  if (changed) persistIDEPowerSaveModes();
}

void AppStore::applyAutomaticDetailedMessagesForNewIDEs(const std::vector<IdeDiscoveryEntry>& entries) {
  if (!automaticallyAppliesDetailedMessagesForNewIDEs()) return;
  bool changed = false;
  for (const auto& entry : entries)
    if (isNewlySeenIDE(entry) && !ideDetailedMessages().contains(entry.id()))
      changed = setDetailedMessagesPreference(true, entry) || changed;
  if (changed) persistIDEDetailedMessages();
}

void AppStore::applyAutomaticNotificationDeliveryForNewIDEs(const std::vector<IdeDiscoveryEntry>& entries) {
  bool changed = false;
  for (const auto& entry : entries)
    if (isNewlySeenIDE(entry) && !ideNotificationDelivery().contains(entry.id()))
      changed =
          setNotificationDeliveryPreference(automaticallyAppliesNotificationDeliveryForNewIDEs(), entry) || changed;
  if (changed) {
    persistIDENotificationDelivery();
    syncMonitoringNotificationDeliveryOverrides(entries);
  }
}

// ---- Monitoring overrides -------------------------------------------------------------------------

void AppStore::reportMonitoringSyncFailure(const std::string& title, const std::string& prefix,
                                           const std::string& error) {
  statusText.set(title);
  serverActionSafetyAlert.set(ServerActionSafetyAlert::plain(title, prefix + error));
}

void AppStore::syncMonitoringCompanyOverrides(const std::optional<std::vector<IdeDiscoveryEntry>>& entries) {
  std::map<std::string, std::string> overrides;
  for (const auto& entry : entries.value_or(ideDiscoveryEntries())) {
    const std::string root(text::trim(entry.projectRoot()));
    const auto name = mapValue(customIDECompanyNames(), entry.id());
    if (root.empty() || !name) continue;
    const auto trimmed = text::trim(*name);
    if (!trimmed.empty()) overrides.insert_or_assign(root, std::string(trimmed));
  }
  if (auto synced = telegramBindingStore_->syncMonitoringCompanyOverrides(overrides); !synced)
    reportMonitoringSyncFailure("Company preference not synced",
                                "The Telegram monitoring config could not be updated. ", synced.error());
  syncMonitoringDetailedMessageOverrides(entries);
}

void AppStore::syncMonitoringDetailedMessageOverrides(const std::optional<std::vector<IdeDiscoveryEntry>>& entries) {
  std::map<std::string, bool> overrides;
  for (const auto& entry : entries.value_or(ideDiscoveryEntries())) {
    const std::string root(text::trim(entry.projectRoot()));
    if (const auto value = detailedMessagesOverride(entry); value && !root.empty())
      overrides.insert_or_assign(root, *value);
  }
  if (auto synced = telegramBindingStore_->syncMonitoringDetailedMessageOverrides(overrides); !synced)
    reportMonitoringSyncFailure("Detailed Msg preference not synced",
                                "The Telegram monitoring config could not be updated. ", synced.error());
  syncMonitoringNotificationDeliveryOverrides(entries);
}

void AppStore::syncMonitoringNotificationDeliveryOverrides(
    const std::optional<std::vector<IdeDiscoveryEntry>>& entries) {
  std::map<std::string, bool> overrides;
  for (const auto& entry : entries.value_or(ideDiscoveryEntries())) {
    const std::string root(text::trim(entry.projectRoot()));
    if (const auto value = notificationDeliveryOverride(entry); value && !root.empty())
      overrides.insert_or_assign(root, *value);
  }
  if (auto synced = telegramBindingStore_->syncMonitoringNotificationDeliveryOverrides(overrides); !synced)
    reportMonitoringSyncFailure("Notification preference not synced",
                                "The monitoring notification config could not be updated. ", synced.error());
}

bool AppStore::showsPendingApplicationSave(const IdeDiscoveryEntry& entry) {
  if (ideEngineSettings_->isEnvironmentSavePending(entry)) {
    statusText.set("Wait for environment save");
    return true;
  }
  if (ideEngineSettings_->isApplicationPortSavePending(entry)) {
    statusText.set("Wait for port save");
    return true;
  }
  if (ideEngineSettings_->isApplicationVMArgumentsSavePending(entry)) {
    statusText.set("Wait for VM arguments save");
    return true;
  }
  return false;
}

}  // namespace velmora::mac
