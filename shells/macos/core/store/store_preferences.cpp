// The stored preferences the store reads when it is built: the per-IDE maps and switches, the
// app-wide switches and the lists of accounts and known IDEs.

#include "ide_config/stored_switches.hpp"
#include "server_ops/apd_access.hpp"
#include "server_settings/server_start_memory_preference.hpp"
#include "store/app_store.hpp"
#include "support/preference_values.hpp"
#include "text/text.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

void AppStore::loadPreferences() {
  const auto& defaults = *userDefaults_;
  selectedIDEApplications.set(loadTextMapPreference(defaults, "selectedIDEApplications"));
  selectedIDEEnvironments.set(loadTextMapPreference(defaults, "selectedIDEEnvironments"));
  apdAccess_->loadPreferences();
  idePowerSaveModes.set(loadIDESwitchMap(defaults, "idePowerSaveModes"));
  ideSkipProductModelVerificationModes.set(loadIDESkipProductModelVerificationModes(defaults));
  ideSkipProductModelVerificationActivations.set(loadIDESkipProductModelVerificationActivations(defaults));
  automaticallyAppliesPowerSaveModeForNewIDEs.set(
      loadBooleanPreference(defaults, "automaticallyAppliesPowerSaveModeForNewIDEs", true));
  forceCloseIDEOnTimeout.set(ForceCloseIDEPreference::load(defaults));
  blockServerStartOnLowMemory.set(ServerStartMemoryPreference::load(defaults));
  lightweightIDE_->loadPreferences(defaults);
  buildAccelerator_->loadPreferences(defaults);
  automaticallyAppliesLightweightMode.set(AutomaticLightweightModePreference::load(defaults));
  fastServerMode_->loadPreferences(defaults);
  minimalUITheme_->loadPreferences(defaults);
  applicationAppearanceMode.set(ApplicationAppearancePreference::load(defaults));
  isMainWindowAlwaysOnTop.set(MainWindowAlwaysOnTopPreference::load(defaults));
  showsProjectImportButton.set(ProjectImportButtonPreference::load(defaults));
  showsOverviewLightningSwitch.set(OverviewLightningSwitchPreference::load(defaults));
  showsOverviewDetailedMetrics.set(OverviewDetailedMetricsPreference::load(defaults));
  overviewResourceTotalsMode.set(OverviewResourceTotalsPreference::load(defaults));
  ideDetailedMessages.set(loadIDESwitchMap(defaults, "ideDetailedMessages"));
  ideNotificationDelivery.set(loadIDESwitchMap(defaults, "ideNotificationDelivery"));
  automaticallyAppliesNotificationDeliveryForNewIDEs.set(
      loadBooleanPreference(defaults, "automaticallyAppliesNotificationDeliveryForNewIDEs", true));
  automaticallyAppliesDetailedMessagesForNewIDEs.set(
      loadBooleanPreference(defaults, "automaticallyAppliesDetailedMessagesForNewIDEs", false));
  ideLogin_->loadPreferences(defaults);
  knownIDEEntryIDs_ = loadKnownIDEEntryIDs(defaults);
  customIDEDisplayNames.set(loadTextMapPreference(defaults, "customIDEDisplayNames"));
  customIDECompanyNames.set(loadTextMapPreference(defaults, "customIDECompanyNames"));
  overviewServerLaunchProfiles.set(loadTextMapPreference(defaults, "overviewServerLaunchProfiles"));
}

std::map<std::string, std::string> AppStore::loadIDESwitchMap(const UserDefaults& defaults, const std::string& key) {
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

std::map<std::string, std::string> AppStore::loadIDESkipProductModelVerificationModes(const UserDefaults& defaults) {
  return loadIDESwitchMap(defaults, "ideSkipProductModelVerificationModes");
}

std::map<std::string, std::string> AppStore::loadIDESkipProductModelVerificationActivations(
    const UserDefaults& defaults) {
  return loadIDESwitchMap(defaults, "ideSkipProductModelVerificationActivations");
}

std::set<std::string> AppStore::loadKnownIDEEntryIDs(const UserDefaults& defaults) {
  return loadTrimmedTextListPreference(defaults, "knownIDEEntryIDs");
}

}  // namespace velmora::mac
