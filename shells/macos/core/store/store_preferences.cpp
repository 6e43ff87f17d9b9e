// The stored preferences the store reads when it is built: the app-wide switches, each
// controller's own preferences (the per-IDE choices, the login, the project switches) and the list
// of known IDEs.

#include "ide_config/stored_switches.hpp"
#include "server_ops/apd_access.hpp"
#include "server_settings/server_start_memory_preference.hpp"
#include "store/app_store.hpp"
#include "support/preference_values.hpp"
#include "text/text.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

// Fills the store's switches and its controllers' preferences from one UserDefaults object.
// App-wide values go through a preference type's load function into the store's own observable
// fields, while controllers read what belongs to them; the APD controller is called without the
// defaults. The known IDE entry ids come last and are handed to discovery.
void AppStore::loadPreferences() {
  // Bound by reference, so userDefaults_ must be set before this runs.
  const auto& defaults = *userDefaults_;
  idePreferences_->loadPreferences(defaults);
  apdAccess_->loadPreferences();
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
  ideLogin_->loadPreferences(defaults);
  discovery_->setKnownIDEEntryIDs(loadKnownIDEEntryIDs(defaults));
}

// The result is a set, so an id stored twice counts once and the stored order is lost.
std::set<std::string> AppStore::loadKnownIDEEntryIDs(const UserDefaults& defaults) {
  return loadTrimmedTextListPreference(defaults, "knownIDEEntryIDs");
}

}  // namespace velmora::mac
