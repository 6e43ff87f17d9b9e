/*
 * Warnings and counts build up in the collector during a search, and finish then sorts the entries
 * and moves everything into the result. Both have a ceiling: warnings beyond the limit are dropped
 * and a counter at its maximum stays there instead of wrapping to zero.
 */
#include "ide_discovery/collector.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "ide_discovery/path_rules.hpp"
#include "text/unicode_case.hpp"

namespace velmora::ide_discovery {

namespace {
void saturating_increment(std::uint64_t& counter) noexcept {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}
}  // namespace

void DiscoveryCollector::add_warning(std::string text) {
  if (warnings.size() < kMaxScanWarnings) warnings.push_back(std::move(text));
}

void DiscoveryCollector::raise_warning(std::string text) {
  add_warning(std::move(text));
  truncated = true;
}

void DiscoveryCollector::count_directory() noexcept { saturating_increment(directories_seen); }
void DiscoveryCollector::count_candidate() noexcept { saturating_increment(candidates_seen); }

void sort_discovery_entries(std::vector<IdeDiscoveryEntry>& entries) {
  if (entries.size() < 2) return;
  using Key = std::tuple<IdeDiscoveryConfidence, std::string, std::string, std::string, std::string>;
  std::vector<std::pair<Key, std::size_t>> keyed;
  keyed.reserve(entries.size());
  // Lower-casing and path keys are computed once per entry here, not on every comparison, and the
  // index ties each key back to its entry.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    keyed.emplace_back(Key{entry.confidence, text::unicode_lower(entry.display_name), entry.display_name,
                           path_key(entry.project_root), entry.project_root},
                       i);
  }
  // Only the keys are compared, not the indexes, so entries with equal keys stay in the order they
  // were taken.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<IdeDiscoveryEntry> sorted;
  sorted.reserve(entries.size());
  // Each index occurs once in keyed, so no entry is moved from twice.
  for (const auto& [key, index] : keyed) sorted.push_back(std::move(entries[index]));
  entries = std::move(sorted);
}

DiscoveryResult DiscoveryCollector::finish() && {
  sort_discovery_entries(entries);
  return DiscoveryResult{std::move(entries), std::move(warnings), directories_seen,
                         candidates_seen,    truncated,           cache_recovery_required};
}

}  // namespace velmora::ide_discovery
