// The IDE preferences controller (ide_preferences_controller.hpp).

#include "store/ide_preferences/ide_preferences_controller.hpp"

#include <algorithm>

#include "ide_config/scope_keys.hpp"
#include "ide_config/stored_switches.hpp"
#include "remote_control/device_snapshot_presentation.hpp"
#include "server_ops/product_model_verification_skip.hpp"
#include "support/preference_values.hpp"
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

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

IDEPreferencesController::IDEPreferencesController(StoreContext& context, Neighbours& neighbours)
    : StoreController(context), neighbours_(neighbours) {}

// ---- Stored preferences ----------------------------------------------------------------------------

void IDEPreferencesController::loadPreferences(const UserDefaults& defaults) {
  selectedIDEApplications.set(loadTextMapPreference(defaults, "selectedIDEApplications"));
  selectedIDEEnvironments.set(loadTextMapPreference(defaults, "selectedIDEEnvironments"));
  idePowerSaveModes.set(loadIDESwitchMap(defaults, "idePowerSaveModes"));
  ideSkipProductModelVerificationModes.set(loadIDESkipProductModelVerificationModes(defaults));
  ideSkipProductModelVerificationActivations.set(loadIDESkipProductModelVerificationActivations(defaults));
  automaticallyAppliesPowerSaveModeForNewIDEs.set(
      loadBooleanPreference(defaults, "automaticallyAppliesPowerSaveModeForNewIDEs", true));
  ideDetailedMessages.set(loadIDESwitchMap(defaults, "ideDetailedMessages"));
  ideNotificationDelivery.set(loadIDESwitchMap(defaults, "ideNotificationDelivery"));
  automaticallyAppliesNotificationDeliveryForNewIDEs.set(
      loadBooleanPreference(defaults, "automaticallyAppliesNotificationDeliveryForNewIDEs", true));
  automaticallyAppliesDetailedMessagesForNewIDEs.set(
      loadBooleanPreference(defaults, "automaticallyAppliesDetailedMessagesForNewIDEs", false));
  customIDEDisplayNames.set(loadTextMapPreference(defaults, "customIDEDisplayNames"));
  customIDECompanyNames.set(loadTextMapPreference(defaults, "customIDECompanyNames"));
  overviewServerLaunchProfiles.set(loadTextMapPreference(defaults, "overviewServerLaunchProfiles"));
}

std::map<std::string, std::string> IDEPreferencesController::loadIDESwitchMap(const UserDefaults& defaults,
                                                                              const std::string& key) {
  std::map<std::string, std::string> map;
  const auto stored = defaults.object(key);
  const auto* dictionary = stored ? std::get_if<UserDefaults::Dictionary>(&*stored) : nullptr;
  if (dictionary == nullptr) return map;
  for (const auto& [id, value] : *dictionary) {
    std::optional<bool> flag;
    if (const auto* boolean = std::get_if<bool>(&value)) flag = *boolean;
    if (const auto* text = std::get_if<std::string>(&value)) flag = booleanFromText(*text);
    if (flag) map.emplace(id, *flag ? "on" : "off");
  }
  return map;
}

std::map<std::string, std::string> IDEPreferencesController::loadIDESkipProductModelVerificationModes(
    const UserDefaults& defaults) {
  return loadIDESwitchMap(defaults, "ideSkipProductModelVerificationModes");
}

std::map<std::string, std::string> IDEPreferencesController::loadIDESkipProductModelVerificationActivations(
    const UserDefaults& defaults) {
  return loadIDESwitchMap(defaults, "ideSkipProductModelVerificationActivations");
}

void IDEPreferencesController::persistMap(const std::string& key, const std::map<std::string, std::string>& map) {
  storeTextMapPreference(context_.userDefaults(), key, map);
}

void IDEPreferencesController::persistCustomIDEDisplayNames() {
  persistMap("customIDEDisplayNames", customIDEDisplayNames());
}
void IDEPreferencesController::persistCustomIDECompanyNames() {
  persistMap("customIDECompanyNames", customIDECompanyNames());
}
void IDEPreferencesController::persistSelectedIDEApplications() {
  persistMap("selectedIDEApplications", selectedIDEApplications());
}
void IDEPreferencesController::persistIDEPowerSaveModes() { persistMap("idePowerSaveModes", idePowerSaveModes()); }
void IDEPreferencesController::persistIDEDetailedMessages() {
  persistMap("ideDetailedMessages", ideDetailedMessages());
}
void IDEPreferencesController::persistIDENotificationDelivery() {
  persistMap("ideNotificationDelivery", ideNotificationDelivery());
}

std::optional<bool> IDEPreferencesController::boolPreferenceValue(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return booleanFromText(*text);
}

// ---- Application selection ------------------------------------------------------------------------

std::optional<std::string> IDEPreferencesController::selectedApplicationOverride(const IdeDiscoveryEntry& entry) const {
  const auto selected = selectedIDEApplications().find(entry.id());
  if (selected == selectedIDEApplications().end()) return std::nullopt;
  const auto& selectable = entry.selectableApplications();
  if (std::find(selectable.begin(), selectable.end(), selected->second) == selectable.end()) return std::nullopt;
  return selected->second;
}

void IDEPreferencesController::setSelectedApplicationName(const std::string& name, const IdeDiscoveryEntry& entry) {
  if (neighbours_.blockActiveDatabaseRestore(entry, "Change Application")) return;
  if (neighbours_.isBuildAcceleratorUpdating(entry)) {
    context_.statusText.set("Wait for Build Accelerator");
    return;
  }
  if (neighbours_.isFastServerModeUpdating(entry)) {
    context_.statusText.set("Wait for Fast Server Mode");
    return;
  }
  const std::string trimmed(text::trim(name));
  const auto& selectable = entry.selectableApplications();
  if (trimmed.empty() || std::find(selectable.begin(), selectable.end(), trimmed) == selectable.end()) return;
  if (showsPendingApplicationSave(entry)) return;
  if (mapValue(selectedIDEApplications(), entry.id()) == trimmed) return;
  const auto previous = entry.preferredApplicationName(selectedApplicationOverride(entry));
  neighbours_.invalidateDatabaseAccess(entry);
  auto applications = selectedIDEApplications();
  applications.insert_or_assign(entry.id(), trimmed);
  selectedIDEApplications.set(std::move(applications));
  persistSelectedIDEApplications();
  neighbours_.reconcileSelectedProjectBuildAcceleratorPreload();
  clearLegacyEnvironmentPreference(entry);
  neighbours_.applicationSelectionChanged(entry, previous, trimmed);
}

// ---- Server launch profile ------------------------------------------------------------------------

ServerLaunchProfile IDEPreferencesController::serverLaunchProfile(const IdeDiscoveryEntry& entry) const {
  return AutomaticLightweightModePreference::effectiveProfile(mapValue(overviewServerLaunchProfiles(), entry.id()),
                                                              neighbours_.automaticallyAppliesLightweightMode());
}

void IDEPreferencesController::persistOverviewServerLaunchProfiles() {
  persistMap("overviewServerLaunchProfiles", overviewServerLaunchProfiles());
}

void IDEPreferencesController::setServerLaunchProfile(ServerLaunchProfile profile, const IdeDiscoveryEntry& entry) {
  const auto previous = serverLaunchProfile(entry);
  // Stored even when it equals the default, so a later default no longer moves the project.
  auto profiles = overviewServerLaunchProfiles();
  profiles.insert_or_assign(entry.id(), AutomaticLightweightModePreference::manualOverrideValue(profile));
  overviewServerLaunchProfiles.set(std::move(profiles));
  persistOverviewServerLaunchProfiles();
  if (!AutomaticLightweightModePreference::resetsAdaptiveMemory(previous, profile)) return;
  if (!neighbours_.scheduleAdaptiveMemoryReset(entry)) {
    context_.statusText.set("Adaptive memory reset unavailable");
    context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{
        makeUUID(), "Adaptive memory reset unavailable",
        "Choose a valid Application and environment before returning Launch profile to Normal.", std::nullopt, false});
  }
}

// ---- Product model verification switches ---------------------------------------------------------

namespace {
// What discovery reports; the stored dictionaries hold only departures from it.
bool discoveredProductModelVerificationSkip(const IdeDiscoveryEntry& entry) {
  const auto& skip = entry.fields().productModelVerificationSkip;
  return entry.isPolicyCenter() && skip && skip->enabled;
}
}  // namespace

bool IDEPreferencesController::isSkipProductModelVerificationEnabled(const IdeDiscoveryEntry& entry) const {
  if (!entry.isPolicyCenter()) return false;
  return ProductModelVerificationSkipPreference::boolValue(mapValue(ideSkipProductModelVerificationModes(), entry.id()))
      .value_or(discoveredProductModelVerificationSkip(entry));
}

bool IDEPreferencesController::isSkipProductModelVerificationActivationEnabled(const IdeDiscoveryEntry& entry) const {
  if (!isSkipProductModelVerificationEnabled(entry)) return false;
  return ProductModelVerificationSkipPreference::boolValue(
             mapValue(ideSkipProductModelVerificationActivations(), entry.id()))
      .value_or(discoveredProductModelVerificationSkip(entry));
}

void IDEPreferencesController::persistIDESkipProductModelVerificationModes() {
  persistMap("ideSkipProductModelVerificationModes", ideSkipProductModelVerificationModes());
}

void IDEPreferencesController::persistIDESkipProductModelVerificationActivations() {
  persistMap("ideSkipProductModelVerificationActivations", ideSkipProductModelVerificationActivations());
}

void IDEPreferencesController::setSkipProductModelVerificationEnabled(bool enabled, const IdeDiscoveryEntry& entry) {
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

void IDEPreferencesController::setSkipProductModelVerificationActivationEnabled(bool enabled,
                                                                                const IdeDiscoveryEntry& entry) {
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

void IDEPreferencesController::clearSkipProductModelVerificationState(const IdeDiscoveryEntry& entry) {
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

std::string IDEPreferencesController::engineDisplayName(const IdeDiscoveryEntry& entry) const {
  for (const auto& discovered : neighbours_.ideDiscoveryEntries())
    if (discovered.id() == entry.id()) return discovered.displayName();
  return entry.displayName();
}

std::optional<std::string> IDEPreferencesController::engineCompanyName(const IdeDiscoveryEntry& entry) const {
  for (const auto& discovered : neighbours_.ideDiscoveryEntries())
    if (discovered.id() == entry.id() && discovered.fields().companyName) return discovered.fields().companyName;
  return entry.fields().companyName;
}

std::vector<IdeDiscoveryEntry> IDEPreferencesController::withUserOverrides(
    std::vector<IdeDiscoveryEntry> entries) const {
  std::vector<IdeDiscoveryEntry> result;
  result.reserve(entries.size());
  for (const auto& entry : entries) {
    auto adjusted = entry.withApplicationName(entry.preferredApplicationName(selectedApplicationOverride(entry)));
    adjusted = adjusted.withDisplayName(AccountDeviceSnapshotBuilder::instanceTitle(entry, customIDEDisplayNames()));
    const auto company = customIDECompanyNames().find(entry.id());
    adjusted = adjusted.withCompanyName(company != customIDECompanyNames().end() ? std::optional(company->second)
                                                                                 : engineCompanyName(entry));
    result.push_back(std::move(adjusted));
  }
  return result;
}

void IDEPreferencesController::setDisplayName(const std::string& name, const IdeDiscoveryEntry& entry) {
  const std::string trimmed(text::trim(name));
  auto names = customIDEDisplayNames();
  if (!trimmed.empty() && trimmed != engineDisplayName(entry)) {
    names.insert_or_assign(entry.id(), trimmed);
  } else {
    names.erase(entry.id());
  }
  customIDEDisplayNames.set(std::move(names));
  persistCustomIDEDisplayNames();
  neighbours_.displayNameChanged();
}

void IDEPreferencesController::setCompanyName(const std::string& name, const IdeDiscoveryEntry& entry) {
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
  neighbours_.companyNameChanged();
}

// ---- Switches -------------------------------------------------------------------------------------

bool IDEPreferencesController::setPowerSaveModePreference(bool value, const IdeDiscoveryEntry& entry) {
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

bool IDEPreferencesController::openIDEPowerSaveMode(const IdeDiscoveryEntry& entry) const {
  if (const auto stored = StudioPowerSaveModePreference::overrideValue(mapValue(idePowerSaveModes(), entry.id())))
    return *stored;
  return entry.fields().powerSaveMode.value_or(false);
}

bool IDEPreferencesController::setDetailedMessagesPreference(bool value, const IdeDiscoveryEntry& entry) {
  const std::string target = value ? "on" : "off";
  if (mapValue(ideDetailedMessages(), entry.id()) == target) return false;
  auto map = ideDetailedMessages();
  map.insert_or_assign(entry.id(), target);
  ideDetailedMessages.set(std::move(map));
  return true;
}

bool IDEPreferencesController::setNotificationDeliveryPreference(bool value, const IdeDiscoveryEntry& entry) {
  const std::string target = value ? "on" : "off";
  if (mapValue(ideNotificationDelivery(), entry.id()) == target) return false;
  auto map = ideNotificationDelivery();
  map.insert_or_assign(entry.id(), target);
  ideNotificationDelivery.set(std::move(map));
  return true;
}

std::optional<bool> IDEPreferencesController::detailedMessagesOverride(const IdeDiscoveryEntry& entry) const {
  return boolPreferenceValue(mapValue(ideDetailedMessages(), entry.id()));
}

std::optional<bool> IDEPreferencesController::notificationDeliveryOverride(const IdeDiscoveryEntry& entry) const {
  return boolPreferenceValue(mapValue(ideNotificationDelivery(), entry.id()));
}

bool IDEPreferencesController::isNewlySeenIDE(const IdeDiscoveryEntry& entry) const {
  const auto id = text::trim(entry.id());
  return !id.empty() && !neighbours_.isKnownIDEEntryID(std::string(id));
}

void IDEPreferencesController::applyAutomaticPowerSaveModeForNewIDEs(const std::vector<IdeDiscoveryEntry>& entries) {
  if (!automaticallyAppliesPowerSaveModeForNewIDEs()) return;
  bool changed = false;
  for (const auto& entry : entries)
    if (isNewlySeenIDE(entry) && !idePowerSaveModes().contains(entry.id()))
      changed = setPowerSaveModePreference(true, entry) || changed;
  if (changed) persistIDEPowerSaveModes();
}

void IDEPreferencesController::applyAutomaticDetailedMessagesForNewIDEs(const std::vector<IdeDiscoveryEntry>& entries) {
  if (!automaticallyAppliesDetailedMessagesForNewIDEs()) return;
  bool changed = false;
  for (const auto& entry : entries)
    if (isNewlySeenIDE(entry) && !ideDetailedMessages().contains(entry.id()))
      changed = setDetailedMessagesPreference(true, entry) || changed;
  if (changed) persistIDEDetailedMessages();
}

void IDEPreferencesController::applyAutomaticNotificationDeliveryForNewIDEs(
    const std::vector<IdeDiscoveryEntry>& entries) {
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

void IDEPreferencesController::reportMonitoringSyncFailure(const std::string& title, const std::string& prefix,
                                                           const std::string& error) {
  context_.statusText.set(title);
  context_.serverActionSafetyAlert.set(ServerActionSafetyAlert::plain(title, prefix + error));
}

void IDEPreferencesController::syncMonitoringCompanyOverrides(
    const std::optional<std::vector<IdeDiscoveryEntry>>& entries) {
  std::map<std::string, std::string> overrides;
  for (const auto& entry : entries.value_or(neighbours_.ideDiscoveryEntries())) {
    const std::string root(text::trim(entry.projectRoot()));
    const auto name = mapValue(customIDECompanyNames(), entry.id());
    if (root.empty() || !name) continue;
    const auto trimmed = text::trim(*name);
    if (!trimmed.empty()) overrides.insert_or_assign(root, std::string(trimmed));
  }
  if (auto synced = neighbours_.syncMonitoringCompanyOverrides(overrides); !synced)
    reportMonitoringSyncFailure("Company preference not synced",
                                "The Telegram monitoring config could not be updated. ", synced.error());
  syncMonitoringDetailedMessageOverrides(entries);
}

void IDEPreferencesController::syncMonitoringDetailedMessageOverrides(
    const std::optional<std::vector<IdeDiscoveryEntry>>& entries) {
  std::map<std::string, bool> overrides;
  for (const auto& entry : entries.value_or(neighbours_.ideDiscoveryEntries())) {
    const std::string root(text::trim(entry.projectRoot()));
    if (const auto value = detailedMessagesOverride(entry); value && !root.empty())
      overrides.insert_or_assign(root, *value);
  }
  if (auto synced = neighbours_.syncMonitoringDetailedMessageOverrides(overrides); !synced)
    reportMonitoringSyncFailure("Detailed Msg preference not synced",
                                "The Telegram monitoring config could not be updated. ", synced.error());
  syncMonitoringNotificationDeliveryOverrides(entries);
}

void IDEPreferencesController::syncMonitoringNotificationDeliveryOverrides(
    const std::optional<std::vector<IdeDiscoveryEntry>>& entries) {
  std::map<std::string, bool> overrides;
  for (const auto& entry : entries.value_or(neighbours_.ideDiscoveryEntries())) {
    const std::string root(text::trim(entry.projectRoot()));
    if (const auto value = notificationDeliveryOverride(entry); value && !root.empty())
      overrides.insert_or_assign(root, *value);
  }
  if (auto synced = neighbours_.syncMonitoringNotificationDeliveryOverrides(overrides); !synced)
    reportMonitoringSyncFailure("Notification preference not synced",
                                "The monitoring notification config could not be updated. ", synced.error());
}

bool IDEPreferencesController::showsPendingApplicationSave(const IdeDiscoveryEntry& entry) {
  if (neighbours_.isEnvironmentSavePending(entry)) {
    context_.statusText.set("Wait for environment save");
    return true;
  }
  if (neighbours_.isApplicationPortSavePending(entry)) {
    context_.statusText.set("Wait for port save");
    return true;
  }
  if (neighbours_.isApplicationVMArgumentsSavePending(entry)) {
    context_.statusText.set("Wait for VM arguments save");
    return true;
  }
  return false;
}

// ---- Environment ----------------------------------------------------------------------------------

std::optional<std::string> IDEPreferencesController::selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const {
  const auto key = IDEEnvironmentPreference::key(entry.id(), entry.projectRoot(),
                                                 entry.preferredApplicationName(selectedApplicationOverride(entry)));
  if (!key) return std::nullopt;
  const auto found = selectedIDEEnvironments().find(*key);
  if (found == selectedIDEEnvironments().end()) return std::nullopt;
  return IDEEnvironmentPreference::offeredSpelling(entry.environmentOptions(), found->second);
}

void IDEPreferencesController::persistSelectedIDEEnvironments() {
  persistMap("selectedIDEEnvironments", selectedIDEEnvironments());
}

void IDEPreferencesController::clearLegacyEnvironmentPreference(const IdeDiscoveryEntry& entry) {
  auto environments = IDEEnvironmentPreference::removingLegacySelection(selectedIDEEnvironments(), entry.id());
  if (environments == selectedIDEEnvironments()) return;
  selectedIDEEnvironments.set(std::move(environments));
  persistSelectedIDEEnvironments();
}

// ---- Reconciliation after discovery ----------------------------------------------------------------

void IDEPreferencesController::reconcileIDEApplicationSelections() {
  auto applications = selectedIDEApplications();
  std::vector<std::pair<IdeDiscoveryEntry, std::string>> removed;
  for (const auto& entry : neighbours_.ideDiscoveryEntries()) {
    const auto found = applications.find(entry.id());
    if (found == applications.end() || contains(entry.selectableApplications(), found->second)) continue;
    if (neighbours_.isEnvironmentSavePending(entry)) continue;
    // A server-start Build running with the remembered Application keeps it.
    if (neighbours_.activeAppOwnedBuildApplicationName(entry.projectRoot()) == found->second) continue;
    removed.emplace_back(entry, found->second);
    applications.erase(found);
  }
  if (removed.empty()) return;
  selectedIDEApplications.set(std::move(applications));
  persistSelectedIDEApplications();
  for (const auto& [entry, name] : removed) {
    clearLegacyEnvironmentPreference(entry);
    neighbours_.scheduleServerReadinessInvalidation(
        entry, {name, entry.preferredApplicationName(selectedApplicationOverride(entry))});
  }
}

void IDEPreferencesController::reconcileIDEEnvironmentSelections() {
  auto environments = selectedIDEEnvironments();
  for (const auto& entry : neighbours_.ideDiscoveryEntries()) {
    environments = IDEEnvironmentPreference::migratingLegacySelection(
        environments, entry.id(), entry.projectRoot(),
        entry.preferredApplicationName(selectedApplicationOverride(entry)), entry.environmentOptions());
    for (auto it = environments.begin(); it != environments.end();) {
      if (!IDEEnvironmentPreference::belongsToIDE(it->first, entry.id(), entry.projectRoot())) {
        ++it;
        continue;
      }
      const auto application = IDEEnvironmentPreference::applicationName(it->first);
      const auto option = IDEEnvironmentPreference::offeredSpelling(entry.environmentOptions(), it->second);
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

}  // namespace velmora::mac
