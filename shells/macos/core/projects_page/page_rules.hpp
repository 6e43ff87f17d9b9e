#pragma once
// The Projects page's rules and texts, without a toolkit: what the header's Build, Open IDE and
// Close IDE buttons show and allow; the faces of the server lifecycle, IDE and folder buttons;
// the sidebar's spoken labels and product lines; the status badge's value; the maintenance
// buttons' texts and the danger zone's remove button; the page's empty states. Project,
// product, Application and engine texts pass through verbatim.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_client/ide_discovery_records.hpp"
#include "overview/overview_server_controls.hpp"
#include "overview/project_runtime_status.hpp"

namespace velmora::mac {

// Trimmed of white space and line breaks; none when nothing is left.
std::optional<std::string> nonBlank(std::string_view text);

// The facts of one project that decide its header buttons, read from the store each render.
struct ProjectsHeaderFacts {
  bool hasProjectRoot = false;  // the trimmed root is not empty
  bool webResourcesShown = false;
  bool lifecycleShown = false;  // the lifecycle mode is not hidden
  bool hasBrowserTarget = false;
  bool hasLogTarget = false;
  bool isRunning = false;  // the store's page-wide busy flag
  bool isOpeningIDE = false;
  bool isIDEOpen = false;
  bool isClosingIDE = false;
  bool isIDEOpenOperationAvailable = false;
  bool canStartIDEProjectBuild = false;
  bool isRestoreInProgress = false;  // preparing or restoring
  bool isMinimalUIThemeUpdating = false;
  bool isBuildAcceleratorUpdating = false;
  bool isLifecycleTransitionInProgress = false;
  bool isBuildingProject = false;
  bool canCancelProjectBuild = false;
  bool isCancellingProjectBuild = false;
  bool operator==(const ProjectsHeaderFacts&) const = default;
};

// One `ProjectsIDEActionButton`: title, symbol, whether a press may run, and its spinner.
struct ProjectsIDEActionButtonState {
  std::string title;
  std::string systemImage;
  bool isEnabled = false;
  bool isLoading = false;
  bool allowsActionWhileLoading = false;
  bool operator==(const ProjectsIDEActionButtonState&) const = default;
  // Pressable: enabled, and not loading unless a loading press is allowed.
  bool isPressable() const { return isEnabled && (!isLoading || allowsActionWhileLoading); }
  // The tooltip and accessibility label: `accessibilityTitle`, else the title, else "Open IDE".
  std::string resolvedActionTitle(const std::optional<std::string>& accessibilityTitle = std::nullopt) const;
  std::string accessibilityValue() const { return isLoading ? "In progress" : "Ready"; }
};

struct ProjectsHeaderActions {
  static bool hasProjectHeaderActions(const ProjectsHeaderFacts& f);
  // The first failing condition, in order, makes it false.
  static bool canRunProjectBuildTask(const ProjectsHeaderFacts& f);
  static bool showsBuild(const ProjectsHeaderFacts& f) { return f.hasProjectRoot; }
  static bool showsIDEGroup(const ProjectsHeaderFacts& f) {
    return f.hasProjectRoot || f.isOpeningIDE || f.isIDEOpen || f.isClosingIDE;
  }
  static bool showsCloseIDE(const ProjectsHeaderFacts& f) { return f.isIDEOpen || f.isClosingIDE; }
  // Build, or Cancel Build while building (spinning and still pressable until the cancel is taken).
  static ProjectsIDEActionButtonState build(const ProjectsHeaderFacts& f);
  static ProjectsIDEActionButtonState openIDE(const ProjectsHeaderFacts& f);
  static ProjectsIDEActionButtonState closeIDE(const ProjectsHeaderFacts& f);
};

// One server lifecycle button's face; a restart presentation names the button whatever the action.
struct ProjectsServerActionButtonPresentation {
  std::string systemImage;
  std::string title;  // the loading title while loading
  std::string toolTip;
  std::string accessibilityLabel;
  std::string accessibilityValue;
  std::string accessibilityHint;
  bool isPressable = false;
  static ProjectsServerActionButtonPresentation of(OverviewServerAction action, bool isEnabled, bool isLoading,
                                                   std::optional<OverviewServerRestartPresentation> restartPresentation,
                                                   const std::optional<std::string>& disabledReason);
};

enum class ProjectsFolderActionMode { reveal, copy };
struct ProjectsFolderActionButtonTexts {
  static std::string caption(ProjectsFolderActionMode mode) {
    return mode == ProjectsFolderActionMode::copy ? "Copy Path" : "Open";
  }
  static std::string helpText(ProjectsFolderActionMode mode, const std::string& projectName);
};

// The sidebar, picker and badge texts.
struct ProjectsSidebarTexts {
  static std::string projectCountLabel(std::size_t count);
  static std::string accessibilityStatusLabel(ProjectRuntimeStatus status, bool showsStatus,
                                              bool isAuthoritativeBuildActive, const std::string& applicationName);
  static std::string accessibilityLabel(const std::string& displayName, const std::string& productName,
                                        const std::string& statusLabel, bool isSelected);
};

struct ProjectsProductPresentation {
  static std::string productValue(const std::string& productName, const std::optional<std::string>& productVersion);
  static std::string productStorageValue(const std::string& productName,
                                         const std::optional<std::string>& productVersion,
                                         const std::optional<std::string>& storage);
};

// A workspace cleanup button: "clean" or, with `fullClean`, "full-clean".
struct ProjectsMaintenanceButtonTexts {
  static std::string id(bool fullClean) { return fullClean ? "full-clean" : "clean"; }
  static std::string title(bool fullClean) { return fullClean ? "Full Clean" : "Clean"; }
  static std::string confirmationMessage(bool fullClean, const std::string& projectName);
  static std::string confirmButtonTitle(bool fullClean) { return "Run " + title(fullClean); }
  // `progressMessage` is the running cleanup's message when this button's cleanup runs.
  static std::string helpText(bool fullClean, const std::string& projectName, bool isEnabled,
                              const std::optional<std::string>& progressMessage);
  static std::string accessibilityLabel(bool fullClean) { return fullClean ? "gwb clean, idea-gclasses" : "gwb clean"; }
  static std::string accessibilityState(bool isRunning, bool isEnabled) {
    return isRunning ? "Running" : isEnabled ? "Ready" : "Unavailable";
  }
};

struct ProjectsRemoveProjectButton {
  static bool isEnabled(bool isDeleteEnabled, bool isRestoreInProgress, bool isBuildAcceleratorUpdating) {
    return isDeleteEnabled && !isRestoreInProgress && !isBuildAcceleratorUpdating;
  }
  static std::string helpText(const std::string& projectName) { return "Delete project folder for " + projectName; }
};

// Whether the Database section's SQL and restore rows may be used, and why not.
struct ProjectsDatabaseFacts {
  std::string selectedApplicationName;
  std::string selectedEnvironmentName;
  std::vector<std::string> selectableApplications;
  std::optional<IdeDiscoveryDatabaseCapability> capability;  // of the selected environment
  bool isDatabaseAccessAvailable = false;
  bool isEnvironmentSavePending = false;
  bool isApplicationVMArgumentsSavePending = false;
  bool isApplicationPortSavePending = false;
  bool isRestoreInProgress = false;
  bool operator==(const ProjectsDatabaseFacts&) const = default;
};
struct ProjectsDatabaseReadiness {
  // A selectable Application (trimmed, exact) and a non-blank environment.
  static bool databaseSelectionIsReady(const ProjectsDatabaseFacts& f);
  static bool canGenerateSQL(const ProjectsDatabaseFacts& f);
  static bool canRestoreDatabase(const ProjectsDatabaseFacts& f);
  static std::optional<std::string> sqlUnavailableMessage(const ProjectsDatabaseFacts& f);
  static std::optional<std::string> restoreUnavailableMessage(const ProjectsDatabaseFacts& f);
};

// What blocks the selected project's database access check, tested in this order.
struct ProjectsDatabaseAccessRefreshFacts {
  bool isRunning = false;
  bool isEnvironmentSavePending = false;
  bool isApplicationVMArgumentsSavePending = false;
  bool isSQLApplyActive = false;     // some bundle's apply job is active
  bool isSQLApplyPreparing = false;  // some bundle's apply is being prepared
  bool isSQLGenerating = false;      // some bundle generates
  bool isRestoreInProgress = false;
  bool isApplicationSelectable = false;  // the trimmed Application is a selectable one
  std::string environmentName;           // trimmed
  // Blocked while any of the above holds, or without an environment.
  bool isBlocked() const;
};

// The performance cells in order, and their grid's column count.
enum class ProjectsPerformanceGroup { buildAccelerator, fastServerMode, minimalUITheme, adaptiveMemory };
struct ProjectsPerformanceLayout {
  static std::vector<ProjectsPerformanceGroup> groups(bool isBuildAcceleratorAvailable, bool needsApplicationSelection,
                                                      bool isPolicyCenter);
  // 4 from 920 points, 2 from 560, else 1 (also for a negative or NaN width).
  static int columnCount(double detailContentWidth);
};

// The page's empty states: title, message and whether a spinner shows.
struct EmptyIDEProjectStateTexts {
  std::string title;
  std::string message;
  bool isLoading = false;
  static EmptyIDEProjectStateTexts noProjects(bool isRefreshingProjects);
  static EmptyIDEProjectStateTexts unavailable();
};

}  // namespace velmora::mac
