#pragma once
// What the Projects page shows, read from the store at each refresh as plain values: the projects
// by product with each sidebar row's status, and the selected project's detail (its header facts,
// lifecycle state, targets, switches, maintenance and deletion progress). The page compares these
// values and rebuilds only what changed; its controls write through the store's members.

#include <optional>
#include <string>
#include <vector>

#include "overview/overview_process_grouping.hpp"
#include "overview/overview_server_controls.hpp"
#include "overview_card/overview_card_rules.hpp"
#include "project_config/configuration_facts.hpp"
#include "projects_page/page_layout.hpp"
#include "projects_page/page_rules.hpp"
#include "projects_page/settings_rules.hpp"
#include "server_ops/runtime_install_progress.hpp"
#include "server_ops/server_log_stream.hpp"
#include "store/app_store.hpp"
#include "support/url.hpp"

namespace velmora::mac {

struct ProjectsSidebarRowModel {
  std::string id;
  std::string displayName;
  std::string productName;
  std::string applicationName;
  ProjectRuntimeStatus status = ProjectRuntimeStatus::stopped;
  bool showsStatus = false;
  bool isAuthoritativeBuildActive = false;
  bool operator==(const ProjectsSidebarRowModel&) const = default;
};

struct ProjectsSidebarSectionModel {
  std::string id;
  std::string productName;
  std::vector<ProjectsSidebarRowModel> rows;
  bool operator==(const ProjectsSidebarSectionModel&) const = default;
};

struct ProjectsListModel {
  std::vector<ProjectsSidebarSectionModel> sections;
  std::vector<OverviewIDEGroup> orderedGroups;
  bool isRefreshingProjects = false;
  std::optional<std::string> processMonitorErrorMessage;
  bool operator==(const ProjectsListModel&) const = default;
  std::vector<std::string> orderedProjectIDs() const;
  // The group of `selection`, else the first; none without projects.
  std::optional<OverviewIDEGroup> selectedGroup(const std::optional<std::string>& selection) const;
  static ProjectsListModel read(const AppStore& store);
};

struct ProjectsDetailModel {
  explicit ProjectsDetailModel(OverviewIDEGroup group) : group(std::move(group)) {}
  OverviewIDEGroup group;
  bool dryRun = false;
  ProjectsHeaderFacts header;
  ProjectWebResourcesButtonState webResources = ProjectWebResourcesButtonState::hidden;
  OverviewServerLifecycleControlsState lifecycle{OverviewServerLifecycleFacts{}};
  ProjectRuntimeStatus runtimeStatus = ProjectRuntimeStatus::stopped;
  bool needsApplicationSelection = false;
  std::string selectedApplicationName;
  std::optional<Url> browserTarget;
  std::optional<ServerLogViewerTarget> logTarget;
  bool notificationDelivery = false;
  bool detailedMessages = false;
  std::optional<PortableRuntimeInstallProgress> runtimeInstallProgress;
  std::optional<IDEMaintenanceProgressState> maintenanceProgress;
  // Some other operation of the project blocks a cleanup.
  bool blocksMaintenance = false;
  std::optional<ProjectDeleteProgressState> deleteProgress;
  std::optional<IDEDatabaseAccessState> databaseAccess;
  ProjectsDatabaseFacts database;
  // The performance cells and what they show.
  std::vector<ProjectsPerformanceGroup> performanceGroups;
  bool buildAccelerator = false;
  bool isBuildAcceleratorControlBusy = false;
  std::optional<std::string> buildAcceleratorMessage;
  bool fastServerMode = false;
  bool isFastServerModeUpdating = false;
  ServerLaunchProfile serverLaunchProfile = ServerLaunchProfile::Case::normal;
  // The configuration area's pickers, editors and switch.
  ProjectConfigurationFacts configuration;
  // Access and IDE settings. The login texts are kept in the fields while typing, not rebuilt.
  bool isAPDAccessEnabled = false;
  std::string loginUsername;
  std::string loginPassword;
  bool powerSaveMode = false;
  bool lightweightIDE = false;
  bool isLightweightIDEUpdating = false;
  std::optional<std::string> lightweightIDEUpdateMessage;
  // The Workspace surface's clone.
  bool isCloningProject = false;
  std::optional<ProjectCloneProgressState> cloneProgress;
  // The Database section: each bundle's apply, preparation and generation, then the restore row.
  struct SQLBundleState {
    SQLGenerationCommandBundle bundle;
    std::optional<SQLApplyJobStatus> status;
    bool isPreparingApply = false;
    std::optional<SQLGenerationRowState> generationState;
    bool operator==(const SQLBundleState&) const = default;
  };
  std::vector<SQLBundleState> sqlBundles;
  std::string databaseRestoreBackupPath;
  std::optional<DatabaseRestoreRowState> databaseRestoreState;
  // Another operation of the project forbids starting a restore.
  bool isRestoreBlocked = false;
  bool operator==(const ProjectsDetailModel&) const = default;
  static ProjectsDetailModel read(const AppStore& store, const OverviewIDEGroup& group);
};

// The selected project's database access check runs again whenever this changes (at once, then
// every 30 seconds), and not while `isBlocked`.
struct IDEProjectDatabaseAccessRefreshIdentity {
  std::optional<std::string> projectID;
  std::string projectRoot;
  std::string applicationName;
  std::string environmentName;
  std::string databaseBackend;  // "sql_server", "h2_file", "unsupported" or empty
  std::string javaPath;
  bool isBlocked = true;
  bool operator==(const IDEProjectDatabaseAccessRefreshIdentity&) const = default;
  // For the selected group; none selected: blocked with empty fields.
  static IDEProjectDatabaseAccessRefreshIdentity read(const AppStore& store, const std::optional<OverviewIDEGroup>& group);
};

// The page a ready server's button opens: the display server's, else the first server's that has one.
std::optional<Url> serverPageTarget(const AppStore& store, const OverviewIDEGroup& group);

// The header facts of one project, as its Build, Open IDE and Close IDE buttons read them.
ProjectsHeaderFacts readProjectsHeaderFacts(const AppStore& store, const IdeDiscoveryEntry& entry);

}  // namespace velmora::mac
