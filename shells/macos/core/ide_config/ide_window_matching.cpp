#include "ide_config/ide_window_matching.hpp"

#include <algorithm>
#include <cstdlib>

#include "overview/overview_process_grouping.hpp"
#include "support/project_paths.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// The trimmed path, "~" expanded and standardised, without a trailing "/", lower-cased.
std::optional<std::string> normalizedIDEAppPath(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  const auto trimmed = text::trim(*path);
  if (trimmed.empty()) return std::nullopt;
  auto normalized = normalizedProjectPath(trimmed);
  if (normalized.empty()) return std::nullopt;
  return unicode::lowercased(normalized);
}

void appendNeedle(std::string_view candidate, std::vector<std::string>& needles) {
  const auto trimmed = text::trim(candidate);
  if (unicode::characterCount(trimmed) < 3) return;
  if (std::ranges::any_of(needles, [&](const std::string& n) { return unicode::caseInsensitiveEqual(n, trimmed); }))
    return;
  needles.emplace_back(trimmed);
}

}  // namespace

std::set<std::uint32_t> IDEWindowMatcher::matchingStudioPIDs(const ProcessScanSnapshot& in,
                                                             std::string_view projectRoot,
                                                             const std::optional<std::string>& ideAppPath) {
  std::set<std::uint32_t> pids;
  const auto key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty()) return pids;
  const auto app = normalizedIDEAppPath(ideAppPath);
  for (const auto& process : in.processes) {
    if (!process.kind.isIDE() || process.confidence != ProcessScanConfidence::high) continue;
    if (OverviewProcessGrouping::normalizedProjectPath(process.projectHint.value_or("")) != key) continue;
    if (app) {
      const auto found = std::ranges::find_if(process.evidence, [](const ProcessScanEvidence& evidence) {
        return evidence.marker == "ide_app_path";
      });
      if (found == process.evidence.end()) continue;
      if (normalizedIDEAppPath(std::string(text::trim(found->source))) != app) continue;
    }
    pids.insert(process.pid);
  }
  return pids;
}

bool IDEWindowMatcher::isVisibleApplicationWindow(const IDEWindowSnapshot& window) {
  return window.layer == 0 && window.isOnscreen && window.alpha > 0.01 && window.width >= 300 &&
         window.height >= 200;
}

std::optional<IDEWindowSnapshot> IDEWindowMatcher::matchingVisibleWindow(const std::vector<IDEWindowSnapshot>& in,
                                                                         const std::set<std::uint32_t>& candidatePIDs) {
  for (const auto& window : in)
    if (candidatePIDs.contains(window.ownerPID) && isVisibleApplicationWindow(window)) return window;
  return std::nullopt;
}

bool IDEWindowMatcher::isLikelyJetBrainsWindow(const IDEWindowSnapshot& window) {
  const auto owner = unicode::lowercased(window.ownerName);
  if (owner.empty()) return false;
  for (const std::string_view mark : {"intellij", "idea", "jetbrains", "zedorizid studio"})
    if (owner.find(mark) != std::string::npos) return true;
  return false;
}

std::vector<std::string> IDEWindowMatcher::projectNeedles(std::string_view projectRoot, std::string_view displayName) {
  std::vector<std::string> needles;
  appendNeedle(projectRoot, needles);
  const auto trimmed = text::trim(projectRoot);
  const auto expanded = trimmed.empty() ? std::string() : normalizedProjectPath(trimmed);
  if (!expanded.empty()) {
    appendNeedle(expanded, needles);
    const auto slash = expanded.rfind('/');
    appendNeedle(slash == std::string::npos ? std::string_view(expanded) : std::string_view(expanded).substr(slash + 1),
                 needles);
    const char* homeVariable = std::getenv("HOME");
    const std::string home(text::trim(homeVariable ? homeVariable : ""));
    if (!home.empty() && expanded.starts_with(home + "/")) appendNeedle("~/" + expanded.substr(home.size() + 1), needles);
  }
  appendNeedle(displayName, needles);
  return needles;
}

std::optional<IDEWindowSnapshot> IDEWindowMatcher::matchingWindow(const std::vector<IDEWindowSnapshot>& in,
                                                                  const std::set<std::uint32_t>& baselineWindowIDs,
                                                                  std::string_view projectRoot,
                                                                  std::string_view displayName) {
  std::vector<std::string> needles;
  for (const auto& needle : projectNeedles(projectRoot, displayName)) needles.push_back(unicode::lowercased(needle));
  for (const auto& window : in) {
    const auto title = unicode::lowercased(window.title);
    if (title.empty()) continue;
    if (std::ranges::any_of(needles, [&](const std::string& n) { return title.find(n) != std::string::npos; }))
      return window;
  }
  for (const auto& window : in)
    if (!baselineWindowIDs.contains(window.id) && isLikelyJetBrainsWindow(window)) return window;
  return std::nullopt;
}

std::optional<IDEOpenOperationConflict> IDEOpenOperationAvailability::conflict() const {
  using enum IDEOpenOperationConflict;
  if (isOpeningIDE) return openingIDE;
  if (isClosingIDE) return closingIDE;
  if (isCloningProject) return cloningProject;
  if (isCleaningProject) return cleaningProject;
  if (isBuildingProject && !canAwaitBuildBeforeOpeningIDE) return buildingProject;
  if (isRunningMaintenance) return runningMaintenance;
  if (isDeletingProject) return deletingProject;
  if (isRestoringDatabase) return restoringDatabase;
  if (isUpdatingMinimalUITheme) return updatingMinimalUITheme;
  if (isUpdatingLightweightIDE) return updatingLightweightIDE;
  if (isApplyingExplicitBuildAcceleratorChange) return updatingBuildAccelerator;
  return std::nullopt;
}

std::vector<IDEWindowSnapshot> ideWindowSnapshots(const std::vector<WindowServerWindow>& windows) {
  std::vector<IDEWindowSnapshot> out;
  out.reserve(windows.size());
  for (const auto& w : windows)
    out.emplace_back(w.id, w.ownerPID, w.ownerName, w.title, w.layer, w.isOnscreen, w.alpha, w.width, w.height);
  return out;
}

std::vector<IDEWindowSnapshot> currentIDEWindowSnapshots() {
  auto windows = windowServerWindows();
  return windows ? ideWindowSnapshots(*windows) : std::vector<IDEWindowSnapshot>{};
}

}  // namespace velmora::mac
