/*
 * Holds the strings that tie a widget to the code that looks it up later. The page sets them as
 * object names and uses them again to find the login fields and to recognise the project a detail
 * page was built for, so both ends must use the same constant. Some names on the page are written
 * in place instead, such as "projects-page-scroll".
 */
#pragma once
// The object names of the Projects page's widgets, shared by the views, their tests and the
// screenshots. A per-project name is a prefix followed by the project's entry id.

#include "overview_object_names.hpp"

namespace velmora::mac::ProjectsObjectNames {

using OverviewObjectNames::forEntry;

inline constexpr const char* page = "page-projects";
inline constexpr const char* emptyState = "projects-empty-state";
// Set on the scroll area; the list inside it has a name of its own.
inline constexpr const char* sidebar = "projects-sidebar";
inline constexpr const char* sidebarRefreshing = "projects-sidebar-refreshing";
// Exists only in the compact layout, where the header shows this picker instead of the editable
// title.
inline constexpr const char* compactPicker = "projects-compact-picker";
inline constexpr const char* monitorError = "projects-process-error";
inline constexpr const char* configuration = "projects-page-configuration";
inline constexpr const char* database = "projects-page-database";
inline constexpr const char* processes = "projects-page-processes";
inline constexpr const char* noProcesses = "projects-no-processes";
inline constexpr const char* dangerZone = "projects-page-danger-zone";
inline constexpr const char* maintenanceConfirmation = "projects-maintenance-confirmation";
inline constexpr const char* maintenance = "projects-workspace-maintenance-";  // + "clean" or "full-clean"

// Per project, followed by the entry id.
inline constexpr const char* sidebarProject = "projects-sidebar-project-";
// The page compares the built detail's whole name with this prefix plus the selected id to decide
// whether it still shows the same project, so the name must differ between projects.
inline constexpr const char* detail = "projects-detail-";
// Names the block with the product line, the resource line and the action rows, not the action
// rows alone.
inline constexpr const char* headerActions = "projects-header-actions-";
inline constexpr const char* headerBuild = "projects-header-build-";
inline constexpr const char* headerOpenIDE = "projects-header-open-ide-";
inline constexpr const char* headerCloseIDE = "projects-header-close-ide-";
inline constexpr const char* headerRestart = "projects-header-restart-";
inline constexpr const char* headerPrimary = "projects-header-primary-";
inline constexpr const char* headerApplication = "projects-header-application-";
// Names the container around both notification switches; each switch has its own name below.
inline constexpr const char* headerNotifications = "projects-header-notifications-";
inline constexpr const char* headerTitle = "projects-header-title-";
inline constexpr const char* headerStatus = "projects-header-status-";
inline constexpr const char* headerProduct = "projects-header-product-";
inline constexpr const char* headerResources = "projects-header-resources-";
inline constexpr const char* runtimeInstallProgress = "projects-runtime-install-progress-";
inline constexpr const char* notifications = "ide-notifications-";
inline constexpr const char* detailedMessages = "ide-detailed-messages-";
inline constexpr const char* folderOpen = "projects-folder-open-";
inline constexpr const char* folderCopy = "projects-folder-copy-";
inline constexpr const char* application = "projects-settings-application-";
inline constexpr const char* removeProject = "projects-remove-project-";
inline constexpr const char* clone = "projects-workspace-clone-";
inline constexpr const char* accessSurface = "projects-configuration-access-";
inline constexpr const char* ideSurface = "projects-configuration-ide-";
inline constexpr const char* apdAccess = "ide-apd-access-";
// Looked up as a line edit with each update of the figures; a field under another name would stop
// following the model.
inline constexpr const char* loginUsername = "ide-login-username-";
inline constexpr const char* loginPassword = "ide-login-password-";
inline constexpr const char* plugins = "ide-plugins-action-";
inline constexpr const char* powerSaveMode = "ide-power-save-mode-";
inline constexpr const char* lightweightIDE = "ide-lightweight-ide-";

}  // namespace velmora::mac::ProjectsObjectNames
