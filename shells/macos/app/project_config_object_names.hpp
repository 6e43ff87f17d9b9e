/*
 * Holds compile-time strings only, with no state and no calls. A trailing hyphen tells the two
 * kinds apart: "ide-plugin-row-" is incomplete until an id such as "abc" makes it
 * "ide-plugin-row-abc", while a string without the hyphen is already the whole name. Some prefixes
 * are also the beginning of other names here, so a lookup by "starts with" can find more than one
 * kind of widget. Being `inline constexpr`, each constant has a single definition however many
 * sources include it.
 */
#pragma once
// The object names of the configuration area, the plug-ins sheet and the AI guidance section,
// shared by the views, their tests and the screenshots. A per-project or per-item name is a
// prefix followed by the id.

namespace velmora::mac::ProjectConfigObjectNames {

// Configuration area (per project).
inline constexpr const char* applicationPicker = "projects-settings-application-";
inline constexpr const char* environmentPicker = "projects-settings-environment-";
inline constexpr const char* noApplications = "projects-settings-no-applications-";
inline constexpr const char* noEnvironments = "projects-settings-no-environments-";
inline constexpr const char* noServerApplication = "projects-settings-no-server-application-";
// The port warning, error and saving names begin with this prefix too, so a search for fields by
// prefix alone also finds those.
inline constexpr const char* portField = "ide-application-port-";
// This and portError carry no id, unlike the field and the saving mark: the name alone does not
// tell which project a message belongs to.
inline constexpr const char* portWarning = "ide-application-port-warning";
inline constexpr const char* portError = "ide-application-port-error";
inline constexpr const char* portSaving = "ide-application-port-saving-";
inline constexpr const char* memoryLimitButton = "projects-settings-memory-limit-";
inline constexpr const char* vmArgumentsButton = "projects-settings-vm-arguments-";
inline constexpr const char* companyPicker = "projects-company-picker-";
inline constexpr const char* companyOther = "projects-company-other-";
inline constexpr const char* companyInfo = "projects-company-notification-style-info";
// Also the beginning of the spinner and error names: for the id "7" the three are
// "ide-minimal-ui-theme-7", "ide-minimal-ui-theme-progress-7" and "ide-minimal-ui-theme-error-7".
inline constexpr const char* minimalUITheme = "ide-minimal-ui-theme-";
inline constexpr const char* minimalUIThemeSpinner = "ide-minimal-ui-theme-progress-";
inline constexpr const char* minimalUIThemeError = "ide-minimal-ui-theme-error-";

// The heap limit sheet.
inline constexpr const char* memorySheet = "instance-memory-sheet";
// A sheet edits one application at a time, so its controls need no id; the VM arguments sheet
// follows the same rule.
inline constexpr const char* memoryCustom = "instance-memory-custom";
inline constexpr const char* memoryGB = "instance-memory-gb";
inline constexpr const char* memoryMB = "instance-memory-mb";
inline constexpr const char* memoryHint = "instance-memory-hint";
inline constexpr const char* memoryError = "instance-memory-error";
inline constexpr const char* memoryLoading = "instance-memory-loading";
inline constexpr const char* memorySave = "instance-memory-save";
inline constexpr const char* memoryCancel = "instance-memory-cancel";

// The VM arguments sheet.
inline constexpr const char* vmSheet = "projects-vm-arguments-sheet";
inline constexpr const char* vmEditor = "projects-vm-arguments-editor";
inline constexpr const char* vmLoading = "projects-vm-arguments-loading";
inline constexpr const char* vmMessage = "projects-vm-arguments-message";
inline constexpr const char* vmSave = "projects-vm-arguments-save";
inline constexpr const char* vmCancel = "projects-vm-arguments-cancel";

// The plug-ins sheet.
inline constexpr const char* pluginsScreen = "ide-plugins-screen";
inline constexpr const char* pluginsSearch = "ide-plugins-search";
inline constexpr const char* pluginsSearchClear = "ide-plugins-search-clear";
inline constexpr const char* pluginsFilter = "ide-plugins-filter";
inline constexpr const char* pluginsCount = "ide-plugins-count";
inline constexpr const char* pluginsLoading = "ide-plugins-loading";
inline constexpr const char* pluginsLoadError = "ide-plugins-load-error";
inline constexpr const char* pluginsTryAgain = "ide-plugins-try-again";
inline constexpr const char* pluginsList = "ide-plugins-list";
inline constexpr const char* pluginsEmpty = "ide-plugins-empty";
inline constexpr const char* pluginsWarnings = "ide-plugins-warnings";
// Begins with the whole of pluginsSave, so the Save button has to be looked up by its exact name.
inline constexpr const char* pluginsSaveError = "ide-plugins-save-error";
inline constexpr const char* pluginsCancel = "ide-plugins-cancel";
inline constexpr const char* pluginsSave = "ide-plugins-save";
inline constexpr const char* pluginsSaving = "ide-plugins-saving";
inline constexpr const char* pluginsConfirmation = "ide-plugins-confirmation";
// Shares the pluginDetail prefix, with "none" where the id would stand; a plug-in whose id is
// "none" would get the same name.
inline constexpr const char* pluginsNoSelection = "ide-plugin-detail-none";
// The singular "ide-plugin-" begins the names made for one plug-in, the plural "ide-plugins-"
// those of the sheet's own parts.
inline constexpr const char* pluginRow = "ide-plugin-row-";
inline constexpr const char* pluginSwitch = "ide-plugin-switch-";
inline constexpr const char* pluginDetail = "ide-plugin-detail-";

// The AI guidance section.
inline constexpr const char* aiSection = "projects-page-ai";
inline constexpr const char* aiGuidance = "projects-ai-guidance";
inline constexpr const char* aiMissingApplication = "projects-ai-missing-application";
inline constexpr const char* aiLoading = "projects-ai-loading";
inline constexpr const char* aiError = "projects-ai-error";
inline constexpr const char* aiEmpty = "projects-ai-empty";
inline constexpr const char* aiTryAgain = "projects-ai-try-again";
inline constexpr const char* aiWide = "projects-ai-wide-layout";
inline constexpr const char* aiCompact = "projects-ai-compact-layout";
inline constexpr const char* aiCompactPicker = "projects-ai-compact-picker";
inline constexpr const char* aiItemList = "projects-ai-item-list";
inline constexpr const char* aiNotice = "projects-ai-mutation-notice";
inline constexpr const char* aiMutationError = "projects-ai-mutation-error";
inline constexpr const char* aiShowInFinder = "projects-ai-agents-show-in-finder";
inline constexpr const char* aiCopyPath = "projects-ai-agents-copy-path";
// aiItemList begins with this prefix as well, so "list" as an item id would repeat the list's
// name.
inline constexpr const char* aiItem = "projects-ai-item-";
inline constexpr const char* aiToggle = "projects-ai-toggle-";
inline constexpr const char* aiDetailToggle = "projects-ai-detail-toggle-";
// Detail toggles match this prefix too: for the id "5" the names are "projects-ai-detail-5" and
// "projects-ai-detail-toggle-5". Test for the longer prefix first when telling them apart.
inline constexpr const char* aiDetail = "projects-ai-detail-";
inline constexpr const char* aiCopyPrompt = "projects-ai-copy-prompt-";

}  // namespace velmora::mac::ProjectConfigObjectNames
