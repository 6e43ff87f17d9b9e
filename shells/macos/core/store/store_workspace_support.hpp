/*
 * Shared helpers for code that files project state in published maps and sets, keyed by normalized
 * project path. The edit helpers read the published container, work on a copy and call set only
 * when the content differs, so a repeated edit publishes nothing. The rest wraps or tests
 * engine-call errors, cleans up a selected IDE path and holds time-outs in seconds.
 */
#pragma once
// What the project-workspace concerns share: the keys they file projects under, the small edits of
// published maps and sets, and the run time-outs.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "overview/overview_process_grouping.hpp"
#include "runner/engine_command.hpp"
#include "store/mutation_policies.hpp"
#include "store/published.hpp"
#include "text/text.hpp"
#include "workspace_client/workspace_reports.hpp"

namespace velmora::mac::store_workspace {

using Origin = AppStoreAutomaticProjectMutationPolicy::Origin;

inline const std::string kMainWindowDryRunKey = "dryRun";
constexpr double kLightweightIDETimeoutSeconds = 12;
constexpr double kMinimalUIThemeTimeoutSeconds = 1800;
constexpr double kGuidanceTimeoutSeconds = 8;

inline std::string keyOf(const IdeDiscoveryEntry& entry) {
  return OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
}

// Adds or replaces one entry. With {a: true} published, setting a to true returns before set,
// while setting a to false publishes {a: false}. Value needs operator== for this.
template <class Map, class Value>
inline void setEntry(Published<Map>& published, const std::string& key, Value value) {
  auto map = published();
  auto [it, inserted] = map.try_emplace(key, value);
  if (!inserted) {
    if (it->second == value) return;
    it->second = std::move(value);
  }
  published.set(std::move(map));
}

// Works for maps and sets alike, and checks for the key first so that an absent one costs no copy.
template <class Container>
inline void eraseEntry(Published<Container>& published, const std::string& key) {
  if (!published().contains(key)) return;
  auto container = published();
  container.erase(key);
  published.set(std::move(container));
}

inline void insertKey(Published<std::set<std::string>>& published, const std::string& key) {
  if (published().contains(key)) return;
  auto set = published();
  set.insert(key);
  published.set(std::move(set));
}

inline bool isCancellation(const EngineCallError& error) { return std::holds_alternative<CancellationError>(error); }

inline EngineCallError uiError(std::string message) { return ProcessScannerClientInputError{std::move(message)}; }

// A path that is missing, empty or only whitespace gives nullopt, so callers have a single
// no-selection case to handle.
inline std::optional<std::string> trimmedIDEAppPath(const IdeDiscoveryEntry& entry) {
  const auto path = entry.selectedIDEAppPath();
  if (!path) return std::nullopt;
  std::string trimmed(text::trim(*path));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

inline std::string lightweightWarning(bool enabled, std::string_view diagnostic) {
  return LightweightIDEWarningPresentation::message(enabled, diagnostic);
}

}  // namespace velmora::mac::store_workspace
