#pragma once
// The main window's decisions that do not need a toolkit: which content it shows for the workspace
// mode and account state, the sizing policy it hands to the window, the overview's compact width
// and natural height, the stored command settings, the top bar's layout, and the command grid's
// enabled rule and run routing.

#include <optional>
#include <string>
#include <vector>

#include "runner/command_catalog.hpp"
#include "store/app_store.hpp"

namespace velmora::mac {

// The stored settings of guarded commands and the polling context, in the standard user defaults.
struct StoredCommandSettings {
  inline static const std::string projectRootKey = "projectRoot";
  inline static const std::string applicationNameKey = "applicationName";
  inline static const std::string configPathKey = "configPath";
  inline static const std::string dryRunKey = "dryRun";
  std::string projectRoot;
  std::string applicationName;
  std::string configPath;
  bool dryRun = false;
  static StoredCommandSettings load(const UserDefaults& defaults);
  // The stored Application with the global override rule applied (the placeholder "pc" is empty).
  std::string effectiveApplicationName() const;
};

enum class MainContent { workspace, accountAuthentication, accountChecking, accountReconnect, accountAccessGate };
MainContent mainContent(bool localWorkspaceMode, const AccountAuthState& state);

struct MainWindowResizePolicy {
  enum class Kind { secondary, overviewCompact, automatic, accountGate };
  Kind kind = Kind::automatic;
  double minimumContentWidth = 0;              // secondary
  double contentWidth = 0;                     // overviewCompact
  std::optional<double> naturalContentHeight;  // overviewCompact
  bool operator==(const MainWindowResizePolicy&) const = default;
  static MainWindowResizePolicy secondary(double minimumContentWidth) {
    return {Kind::secondary, minimumContentWidth, 0, std::nullopt};
  }
  static MainWindowResizePolicy overviewCompact(double contentWidth, std::optional<double> naturalContentHeight) {
    return {Kind::overviewCompact, 0, contentWidth, naturalContentHeight};
  }
  static MainWindowResizePolicy automatic() { return {}; }
  static MainWindowResizePolicy accountGate() { return {Kind::accountGate, 0, 0, std::nullopt}; }
};

struct OverviewNaturalContentMeasurement {
  double viewportWidth = 0;
  double contentHeight = 0;
  bool operator==(const OverviewNaturalContentMeasurement&) const = default;
};

// The content view's sizing state: what the overview last measured and how tall the top bar is.
class MainContentSizing {
 public:
  static double overviewCompactContentWidth(bool showsLightningSwitch, bool showsCodexShortcuts);
  std::optional<double> overviewNaturalWindowContentHeight(double compactWidth) const;
  // Takes a measurement of the overview page (only while it is shown); true when it was stored.
  bool acceptOverviewNaturalContentMeasurement(const OverviewNaturalContentMeasurement& measurement,
                                               AppStore::Selection selection, double compactWidth);
  // Forgets the overview's measurement when another section is shown.
  void selectionChanged(AppStore::Selection selection);
  // Takes the top bar's reported height; true when it was stored.
  bool acceptTopChromeHeight(double height);
  MainWindowResizePolicy policy(bool localWorkspaceMode, const AccountAuthState& state, AppStore::Selection selection,
                                double compactWidth) const;
  const OverviewNaturalContentMeasurement& measurement() const { return measurement_; }
  double topChromeHeight() const { return topChromeHeight_; }

 private:
  OverviewNaturalContentMeasurement measurement_;
  double topChromeHeight_ = 0;
};

// The Build Accelerator preload follows the project selected on the Projects page and the stored
// dry-run switch.
void updateBuildAcceleratorPreloadSelection(AppStore& store, const std::optional<std::string>& selectedProjectID,
                                            bool dryRun);

// "Cancel Running Command": enabled while a project deletion or a foreground command runs.
bool canCancelRunningCommand(const AppStore& store);

// The top bar: the import button when switched on, the tabs (the sections less settings), the
// settings button when settings is a section, the profile button outside local workspace mode.
struct TopBarLayout {
  bool showsProjectImportButton = false;
  std::vector<AppStore::Selection> tabs;
  bool expandsCompactItems = true;
  bool showsSettingsButton = false;
  bool showsProfileButton = false;
  // The tabs show symbols only (sharing the width) while the overview is selected.
  bool isCompact = false;
  bool operator==(const TopBarLayout&) const = default;
  static TopBarLayout make(const std::vector<AppStore::Selection>& items, AppStore::Selection selection,
                           bool showsProjectImportButton, bool showsProfileButton);
};

namespace ProjectImportButtonTexts {
std::string toolTip(bool isImporting);
std::string accessibilityLabel(bool isImporting);
}  // namespace ProjectImportButtonTexts

namespace CommandGrid {
// Lifecycle templates follow the lifecycle state alone (disabled without one); the others are
// disabled while a command runs or when they need a project root and there is none.
bool isDisabled(const EngineCommandTemplate& commandTemplate, const std::string& projectRoot, bool isRunning,
                const std::optional<OverviewServerLifecycleControlsState>& lifecycleState);
// A running database restore refuses (it shows its own alert), a destructive command asks first,
// anything else runs at once.
void run(AppStore& store, const EngineCommandTemplate& commandTemplate, const std::string& projectRoot,
         const std::string& applicationName, const std::string& configPath, bool dryRun);
}  // namespace CommandGrid

}  // namespace velmora::mac
