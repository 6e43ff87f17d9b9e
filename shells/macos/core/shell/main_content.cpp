/*
 * Works out what the main window shows and how it may be sized, from the account state, the
 * selected section and stored settings. MainContentSizing holds the only state: it takes the top
 * bar's height and the overview's measurement, rounds them up and reports whether they changed,
 * and policy() turns them into the window's resize policy. The other functions build plain values
 * or pass selections and commands on to the store.
 */
#include "shell/main_content.hpp"

#include <cmath>

#include "preferences/appearance_preferences.hpp"
#include "support/preference_values.hpp"
#include "text/text.hpp"

namespace velmora::mac {

// Each text falls back to empty when the defaults hold none, so callers need no missing-value
// case.
StoredCommandSettings StoredCommandSettings::load(const UserDefaults& defaults) {
  StoredCommandSettings settings;
  settings.projectRoot = storedText(defaults, projectRootKey).value_or("");
  settings.applicationName = storedText(defaults, applicationNameKey).value_or("");
  settings.configPath = storedText(defaults, configPathKey).value_or("");
  settings.dryRun = defaults.boolForKey(dryRunKey);
  return settings;
}

std::string StoredCommandSettings::effectiveApplicationName() const {
  return ApplicationNameOverride::globalOverride(applicationName);
}

// The order matters: local workspace mode wins over the account state, and a state without a line
// of its own ends at the sign-in content.
MainContent mainContent(bool localWorkspaceMode, const AccountAuthState& state) {
  if (localWorkspaceMode || state.isAuthenticated()) return MainContent::workspace;
  if (std::holds_alternative<AccountAuthState::Checking>(state.value)) return MainContent::accountChecking;
  if (std::holds_alternative<AccountAuthState::AccessRestricted>(state.value)) return MainContent::accountAccessGate;
  if (std::holds_alternative<AccountAuthState::NetworkUnavailableWithCachedSession>(state.value))
    return MainContent::accountReconnect;
  return MainContent::accountAuthentication;
}

// The widths are 228 with neither control, 265 with the shortcuts only, 282 with the switch only
// and 319 with both.
double MainContentSizing::overviewCompactContentWidth(bool showsLightningSwitch, bool showsCodexShortcuts) {
  return (showsLightningSwitch ? 282.0 : 228.0) + (showsCodexShortcuts ? 37.0 : 0.0);
}

// A height exists only when both parts are known and the measurement belongs to this width. A bar
// of 52 and a content of 400 give 452; after the width goes from 228 to 282 there is none until a
// new measurement is accepted.
std::optional<double> MainContentSizing::overviewNaturalWindowContentHeight(double compactWidth) const {
  if (topChromeHeight_ > 0 && measurement_.contentHeight > 0 && std::abs(measurement_.viewportWidth - compactWidth) < 1)
    return std::ceil(topChromeHeight_ + measurement_.contentHeight);
  return std::nullopt;
}

// The height is rounded up and stored with the requested width, not the measured one. A first
// 400.2 is stored as 401 and returns true; a following 400.9 also rounds to 401 and returns false.
bool MainContentSizing::acceptOverviewNaturalContentMeasurement(const OverviewNaturalContentMeasurement& measurement,
                                                                AppStore::Selection selection, double compactWidth) {
  if (selection != AppStore::Selection::overview || !std::isfinite(measurement.viewportWidth) ||
      !std::isfinite(measurement.contentHeight) || measurement.contentHeight <= 0 ||
      std::abs(measurement.viewportWidth - compactWidth) >= 1)
    return false;
  const double height = std::ceil(measurement.contentHeight);
  if (std::abs(measurement_.contentHeight - height) < 1 && std::abs(measurement_.viewportWidth - compactWidth) < 1)
    return false;
  measurement_ = {compactWidth, height};
  return true;
}

// The zeroed measurement makes the natural height unknown, so a return to the overview starts from
// a fresh one.
void MainContentSizing::selectionChanged(AppStore::Selection selection) {
  if (selection != AppStore::Selection::overview) measurement_ = {};
}

// A zero, negative or non-finite height leaves the last accepted one in place.
bool MainContentSizing::acceptTopChromeHeight(double height) {
  if (!std::isfinite(height) || height <= 0) return false;
  const double rounded = std::ceil(height);
  if (std::abs(rounded - topChromeHeight_) < 1) return false;
  topChromeHeight_ = rounded;
  return true;
}

// Before sign-in the selection plays no part. Only the state with a cached session and no network
// leaves the window freely resizable; the other signed-out states lock it to the gate.
MainWindowResizePolicy MainContentSizing::policy(bool localWorkspaceMode, const AccountAuthState& state,
                                                 AppStore::Selection selection, double compactWidth) const {
  if (!localWorkspaceMode && !state.isAuthenticated()) {
    return std::holds_alternative<AccountAuthState::NetworkUnavailableWithCachedSession>(state.value)
               ? MainWindowResizePolicy::automatic()
               : MainWindowResizePolicy::accountGate();
  }
  if (selection != AppStore::Selection::overview) return MainWindowResizePolicy::secondary(560);
  return MainWindowResizePolicy::overviewCompact(compactWidth, overviewNaturalWindowContentHeight(compactWidth));
}

// A blank identifier counts as no selection. The reconcile call comes last, when both values are
// in place.
void updateBuildAcceleratorPreloadSelection(AppStore& store, const std::optional<std::string>& selectedProjectID,
                                            bool dryRun) {
  std::optional<std::string> selected;
  if (selectedProjectID) {
    const auto trimmed = text::trim(*selectedProjectID);
    if (!trimmed.empty()) selected = std::string(trimmed);
  }
  store.buildAccelerator().selectedProjectIDForBuildAcceleratorPreload = selected;
  store.buildAccelerator().selectedProjectBuildAcceleratorPreloadIsDryRun = dryRun;
  store.buildAccelerator().reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
}

bool canCancelRunningCommand(const AppStore& store) {
  return store.projectDelete().currentProjectDeleteKey().has_value() || store.foreground().hasCurrentTask();
}

// Settings is taken out of the tabs wherever it stands and the others keep their order: overview,
// settings and one more section give two tabs and the settings button.
TopBarLayout TopBarLayout::make(const std::vector<AppStore::Selection>& items, AppStore::Selection selection,
                                bool showsProjectImportButton, bool showsProfileButton) {
  TopBarLayout layout;
  layout.showsProjectImportButton = showsProjectImportButton;
  for (const auto item : items) {
    if (item == AppStore::Selection::settings) {
      layout.showsSettingsButton = true;
    } else {
      layout.tabs.push_back(item);
    }
  }
  layout.expandsCompactItems = !showsProjectImportButton;
  layout.showsProfileButton = showsProfileButton;
  layout.isCompact = selection == AppStore::Selection::overview;
  return layout;
}

std::string ProjectImportButtonTexts::toolTip(bool isImporting) {
  return isImporting ? "Adding project…" : "Add project folder or ZIP archive";
}

std::string ProjectImportButtonTexts::accessibilityLabel(bool isImporting) {
  return isImporting ? "Importing Project" : "Import Project";
}

// The lifecycle test returns before isRunning is looked at. For the other templates a project root
// of spaces only counts as none.
bool CommandGrid::isDisabled(const EngineCommandTemplate& commandTemplate, const std::string& projectRoot,
                             bool isRunning,
                             const std::optional<OverviewServerLifecycleControlsState>& lifecycleState) {
  if (const auto action = overviewServerActionFromCommandTemplateID(commandTemplate.id)) {
    return !lifecycleState || !lifecycleState->isEnabled(*action);
  }
  if (isRunning) return true;
  return commandTemplate.needsProjectRoot && text::trim(projectRoot).empty();
}

// The restore check comes first, so a refused destructive command opens no confirmation. For
// confirmation only the template is stored, without the root, names or dry-run flag, and a dry run
// of a destructive command is asked about as well.
void CommandGrid::run(AppStore& store, const EngineCommandTemplate& commandTemplate, const std::string& projectRoot,
                      const std::string& applicationName, const std::string& configPath, bool dryRun) {
  if (store.database().blockActiveDatabaseRestore(projectRoot, std::nullopt, commandTemplate.title)) return;
  if (commandTemplate.risk == CommandRisk::destructive) {
    store.commandToConfirm.set(commandTemplate);
    return;
  }
  store.commandGrid().runConfirmed(commandTemplate, projectRoot, applicationName, configPath, dryRun);
}

}  // namespace velmora::mac
