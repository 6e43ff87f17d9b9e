#pragma once
// The object names of the overview's widgets, shared by the views, their tests and the
// screenshots. Each per-card name ends in the project's entry id and occurs once per card.

#include <QString>
#include <string>

namespace velmora::mac::OverviewObjectNames {

inline QString forEntry(const char* prefix, const std::string& id) { return prefix + QString::fromStdString(id); }

inline constexpr const char* page = "page-overview";
inline constexpr const char* emptyState = "overview-empty-state";
inline constexpr const char* discovering = "overview-discovering";
inline constexpr const char* section = "overview-section-";                 // + section id
inline constexpr const char* sectionTitle = "overview-section-title-";      // + section id
inline constexpr const char* resourceTotals = "overview-resource-totals-";  // + scope id
inline constexpr const char* resourceTotal = "overview-resource-total-";    // + scope id, "-", metric

// Per card, followed by the entry id.
inline constexpr const char* card = "overview-card-";
inline constexpr const char* title = "overview-title-";
inline constexpr const char* titleEditor = "overview-title-editor-";
inline constexpr const char* rename = "overview-rename-";
inline constexpr const char* serverStatus = "overview-server-status-";
inline constexpr const char* space = "overview-space-";
inline constexpr const char* runtimeInstallProgress = "overview-runtime-install-progress-";
inline constexpr const char* serverWeb = "overview-server-web-";
inline constexpr const char* serverPrimary = "overview-server-primary-";
inline constexpr const char* serverRestart = "overview-server-restart-";
inline constexpr const char* serverApplication = "overview-server-application-";
inline constexpr const char* serverControls = "overview-server-controls-";
inline constexpr const char* copyPath = "overview-copy-path-";
inline constexpr const char* openIDE = "overview-open-ide-";
inline constexpr const char* closeIDE = "overview-close-ide-";
inline constexpr const char* cpu = "overview-cpu-";
inline constexpr const char* memory = "overview-ram-";
inline constexpr const char* endpoint = "overview-endpoint-";
inline constexpr const char* fastServerMode = "ide-fast-server-mode-";

}  // namespace velmora::mac::OverviewObjectNames
