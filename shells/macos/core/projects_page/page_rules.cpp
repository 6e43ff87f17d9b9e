/*
 * Turns facts about a project, its server and its database into what the Projects page shows:
 * button states, spoken labels, readiness answers, performance cells and empty-state texts. Each
 * function works from its arguments alone, so an answer is only as fresh as the facts passed in.
 * Optional names and values pass through `nonBlank`, so that blank ones leave no dangling
 * separators. The database checks build on one shared access test, while the matching messages
 * explain only a missing capability, not a pending save.
 */
#include "projects_page/page_rules.hpp"

#include <algorithm>

#include "overview/overview_process_grouping.hpp"
#include "text/text.hpp"

namespace velmora::mac {

std::optional<std::string> nonBlank(std::string_view text) {
  // The trimmed text is copied into a string of its own, so the result does not depend on the
  // lifetime of the caller's text.
  std::string trimmed(velmora::text::trim(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string ProjectsIDEActionButtonState::resolvedActionTitle(
    const std::optional<std::string>& accessibilityTitle) const {
  // An accessibility title that is present but empty is returned as it is; the fallback to "Open
  // IDE" looks only at `title`.
  if (accessibilityTitle) return *accessibilityTitle;
  return title.empty() ? "Open IDE" : title;
}

bool ProjectsHeaderActions::hasProjectHeaderActions(const ProjectsHeaderFacts& f) {
  // Includes each condition of `showsBuild` and `showsIDEGroup`. A new header button needs its
  // condition here too, or this can answer false while that button is due to show.
  return f.webResourcesShown || f.hasProjectRoot || f.isOpeningIDE || f.isIDEOpen || f.isClosingIDE ||
         f.hasBrowserTarget || f.hasLogTarget || f.lifecycleShown;
}

bool ProjectsHeaderActions::canRunProjectBuildTask(const ProjectsHeaderFacts& f) {
  // Neither `isRunning` nor `isIDEOpen` is tested, so the page-wide busy flag and an open IDE do
  // not block a build.
  return f.hasProjectRoot && f.canStartIDEProjectBuild && !f.isOpeningIDE && !f.isClosingIDE &&
         !f.isRestoreInProgress && !f.isMinimalUIThemeUpdating && !f.isBuildAcceleratorUpdating &&
         !f.isLifecycleTransitionInProgress;
}

ProjectsIDEActionButtonState ProjectsHeaderActions::build(const ProjectsHeaderFacts& f) {
  // This case comes first because a running build must stay cancellable even when a new one could
  // not start. The last two values are the spinner and the permission to press while it spins;
  // without the second, `isPressable` would refuse the cancel. Once cancelling begins the button
  // is disabled but keeps spinning.
  if (f.isBuildingProject)
    return {"Cancel Build", "xmark.circle", f.canCancelProjectBuild && !f.isCancellingProjectBuild, true, true};
  return {"Build", "hammer.fill", canRunProjectBuildTask(f), false, false};
}

ProjectsIDEActionButtonState ProjectsHeaderActions::openIDE(const ProjectsHeaderFacts& f) {
  ProjectsIDEActionButtonState state;
  state.title = f.isIDEOpen ? "Focus IDE" : "Open IDE";
  state.systemImage = f.isIDEOpen ? "scope" : "hammer";
  // Opening and focusing share this rule, so focusing an open IDE also needs a project root and
  // the open operation.
  state.isEnabled = f.isIDEOpenOperationAvailable && f.hasProjectRoot && !f.isOpeningIDE;
  state.isLoading = f.isOpeningIDE;
  return state;
}

ProjectsIDEActionButtonState ProjectsHeaderActions::closeIDE(const ProjectsHeaderFacts& f) {
  // Whether an IDE is open is not tested here; `showsCloseIDE` decides whether the button appears
  // at all.
  return {"Close IDE", "xmark", !f.isRunning && !f.isRestoreInProgress && !f.isClosingIDE, f.isClosingIDE, false};
}

ProjectsServerActionButtonPresentation ProjectsServerActionButtonPresentation::of(
    OverviewServerAction action, bool isEnabled, bool isLoading,
    std::optional<OverviewServerRestartPresentation> restartPresentation,
    const std::optional<std::string>& disabledReason) {
  std::string_view symbol, title, progressTitle, help;
  // The restart texts replace all four texts of the action together, so symbol, titles and help
  // come from the same set.
  if (restartPresentation) {
    const auto& t = texts(*restartPresentation);
    symbol = t.systemImage, title = t.title, progressTitle = t.progressTitle, help = t.helpText;
  } else {
    const auto& t = texts(action);
    symbol = t.systemImage, title = t.title, progressTitle = t.progressTitle, help = t.helpText;
  }
  ProjectsServerActionButtonPresentation p;
  p.systemImage = symbol;
  p.title = isLoading ? progressTitle : title;
  p.toolTip = disabledReason ? *disabledReason : std::string(help);
  // Built from the title chosen above, so the spoken label also changes to the progress title
  // while loading.
  p.accessibilityLabel = p.title + " server";
  // Loading outranks a disabled reason, which outranks the enabled flag. The tooltip differs: it
  // shows the reason even while loading.
  p.accessibilityValue = isLoading        ? "In progress"
                         : disabledReason ? *disabledReason
                         : isEnabled      ? "Ready"
                                          : "Unavailable";
  p.accessibilityHint = disabledReason.value_or("");
  // A disabled reason alone does not disable the button; the caller has to pass `isEnabled` as
  // false along with it.
  p.isPressable = isEnabled && !isLoading;
  return p;
}

std::string ProjectsFolderActionButtonTexts::helpText(ProjectsFolderActionMode mode, const std::string& projectName) {
  return (mode == ProjectsFolderActionMode::copy ? "Copy folder path for " : "Open folder for ") + projectName;
}

std::string ProjectsSidebarTexts::projectCountLabel(std::size_t count) {
  return count == 1 ? "1 project" : std::to_string(count) + " projects";
}

std::string ProjectsSidebarTexts::accessibilityStatusLabel(ProjectRuntimeStatus status, bool showsStatus,
                                                           bool isAuthoritativeBuildActive,
                                                           const std::string& applicationName) {
  std::string base;
  // An active build is reported even when no status can be shown. Only the case that asks for a
  // selection returns early, without the Application prefix; the others read like "Application X ·
  // Build in progress".
  if (isAuthoritativeBuildActive)
    base = "Build in progress";
  else if (!showsStatus)
    return "Application selection required";
  else
    base = displayName(status);
  const auto application = nonBlank(applicationName);
  return application ? "Application " + *application + " · " + base : base;
}

std::string ProjectsSidebarTexts::accessibilityLabel(const std::string& displayName, const std::string& productName,
                                                     const std::string& statusLabel, bool isSelected) {
  std::string label = displayName + ", " + OverviewProcessGrouping::displayProductName(productName) + ", " + statusLabel;
  if (isSelected) label += ", selected";
  return label;
}

std::string ProjectsProductPresentation::productValue(const std::string& productName,
                                                      const std::optional<std::string>& productVersion) {
  std::string value = OverviewProcessGrouping::displayProductName(productName);
  // A missing version and a blank one are treated alike: neither adds a separator.
  if (const auto version = productVersion ? nonBlank(*productVersion) : std::nullopt) value += " · " + *version;
  return value;
}

std::string ProjectsProductPresentation::productStorageValue(const std::string& productName,
                                                             const std::optional<std::string>& productVersion,
                                                             const std::optional<std::string>& storage) {
  std::string value = productValue(productName, productVersion);
  // The storage label follows the version when there is one, else the product name directly, so a
  // blank version leaves a single separator.
  if (const auto label = storage ? nonBlank(*storage) : std::nullopt) value += " · " + *label;
  return value;
}

std::string ProjectsMaintenanceButtonTexts::confirmationMessage(bool fullClean, const std::string& projectName) {
  return (fullClean ? "Run gwb clean and delete idea-gclasses for " : "Run gwb clean for ") + projectName + "?";
}

std::string ProjectsMaintenanceButtonTexts::helpText(bool fullClean, const std::string& projectName, bool isEnabled,
                                                     const std::optional<std::string>& progressMessage) {
  // A running cleanup's message wins over the enabled state, so the button reports progress even
  // while it is disabled.
  if (progressMessage) return *progressMessage + " for " + projectName;
  const std::string base =
      fullClean ? "Run gwb clean and delete modules/configuration/plugins/Gosu/idea-gclasses" : "Run gwb clean";
  return isEnabled ? base + " for " + projectName : base + " unavailable";
}

bool ProjectsDatabaseReadiness::databaseSelectionIsReady(const ProjectsDatabaseFacts& f) {
  // Only the selected name is trimmed. The list entries are compared as they stand, so case and
  // inner spacing must match exactly.
  const auto application = nonBlank(f.selectedApplicationName);
  return application &&
         std::find(f.selectableApplications.begin(), f.selectableApplications.end(), *application) !=
             f.selectableApplications.end() &&
         nonBlank(f.selectedEnvironmentName);
}

namespace {

// The first three steps both database checks share: access, no save in flight, a ready selection.
bool databaseAccessIsReady(const ProjectsDatabaseFacts& f) {
  return f.isDatabaseAccessAvailable && !f.isEnvironmentSavePending && !f.isApplicationVMArgumentsSavePending &&
         ProjectsDatabaseReadiness::databaseSelectionIsReady(f);
}

}  // namespace

// A missing capability counts as unsupported, and a restore in progress blocks generation.
bool ProjectsDatabaseReadiness::canGenerateSQL(const ProjectsDatabaseFacts& f) {
  return databaseAccessIsReady(f) && f.capability && f.capability->cleanupSQLSupported &&
         !f.isApplicationPortSavePending && !f.isRestoreInProgress;
}

// Unlike `canGenerateSQL` this does not test `isRestoreInProgress`, so true does not mean that no
// restore is running.
bool ProjectsDatabaseReadiness::canRestoreDatabase(const ProjectsDatabaseFacts& f) {
  return databaseAccessIsReady(f) && f.capability && f.capability->restoreSupported && !f.isApplicationPortSavePending;
}

std::optional<std::string> ProjectsDatabaseReadiness::sqlUnavailableMessage(const ProjectsDatabaseFacts& f) {
  // No message does not mean that SQL can be generated: an incomplete selection, a pending save or
  // a running restore also gives none, since the text is only about a database that lacks support.
  if (!databaseSelectionIsReady(f) || (f.capability && f.capability->cleanupSQLSupported)) return std::nullopt;
  // The H2 file case is told apart first because its text names conditions the user can change.
  // The generic text at the end is left for a known database of another kind.
  if (f.capability && f.capability->backend == IdeDiscoveryDatabaseBackend::h2File)
    return "This H2 database is unavailable for Run SQL or Scripts. Use a project-local file database with an empty "
           "password and no active lock, then refresh Projects.";
  // Say why: discovery examines the environments the configuration files name (and the server
  // databases of database-config.xml), not one the run configuration alone selects, nor an H2 one.
  if (!f.capability)
    return "Run SQL and Scripts are unavailable for the selected database. Discovery found no database for the "
           "environment `" +
           std::string(text::trim(f.selectedEnvironmentName)) +
           "`: it reads the environments that config.properties, config.xml and the integration and logging files "
           "name, and the server databases of database-config.xml, not an environment only the run configuration "
           "selects.";
  return "Run SQL and Scripts are unavailable for the selected database.";
}

std::optional<std::string> ProjectsDatabaseReadiness::restoreUnavailableMessage(const ProjectsDatabaseFacts& f) {
  // As with the SQL message, none is returned until Application and environment are chosen, so an
  // unfinished selection is not reported as an unsupported database.
  if (!databaseSelectionIsReady(f) || (f.capability && f.capability->restoreSupported)) return std::nullopt;
  return "Restore is unavailable for the selected database.";
}

// A default-constructed value is blocked, because `isApplicationSelectable` starts as false.
bool ProjectsDatabaseAccessRefreshFacts::isBlocked() const {
  if (isRunning || isEnvironmentSavePending || isApplicationVMArgumentsSavePending || isSQLApplyActive ||
      isSQLApplyPreparing || isSQLGenerating || isRestoreInProgress || !isApplicationSelectable)
    return true;
  // Nothing is trimmed here, so an environment name of spaces only would count as present; the
  // caller must trim it first.
  return environmentName.empty();
}

std::vector<ProjectsPerformanceGroup> ProjectsPerformanceLayout::groups(bool isBuildAcceleratorAvailable,
                                                                        bool needsApplicationSelection,
                                                                        bool isPolicyCenter) {
  // The order of the pushes is the order of the cells. While an Application still has to be chosen
  // only the accelerator can appear, and the list is empty when that is unavailable too.
  std::vector<ProjectsPerformanceGroup> groups;
  if (isBuildAcceleratorAvailable) groups.push_back(ProjectsPerformanceGroup::buildAccelerator);
  if (!needsApplicationSelection) {
    groups.push_back(ProjectsPerformanceGroup::fastServerMode);
    if (isPolicyCenter) groups.push_back(ProjectsPerformanceGroup::minimalUITheme);
    groups.push_back(ProjectsPerformanceGroup::adaptiveMemory);
  }
  return groups;
}

int ProjectsPerformanceLayout::columnCount(double width) {
  // The number of cells is not considered: at 920 points this gives 4 even for three cells, and
  // `measurePerformanceGrid` lowers that to 3. A NaN width fails both comparisons and ends at 1.
  if (width >= 920) return 4;
  if (width >= 560) return 2;
  return 1;
}

EmptyIDEProjectStateTexts EmptyIDEProjectStateTexts::noProjects(bool isRefreshingProjects) {
  // During a refresh an empty list may only mean that nothing has been found yet, so it gets a
  // loading text and a spinner.
  if (isRefreshingProjects) return {"Loading projects…", "Velmora is discovering local projects.", true};
  return {"No projects yet", "Projects added to Velmora will appear here.", false};
}

EmptyIDEProjectStateTexts EmptyIDEProjectStateTexts::unavailable() {
  return {"Project unavailable", "Choose another project from the project list.", false};
}

}  // namespace velmora::mac
