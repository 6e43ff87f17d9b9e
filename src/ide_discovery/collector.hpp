#pragma once
// The state of one discovery search: the projects taken, the scan warnings (at most 64 kept),
// the counters and the flags; and the result it turns into, with the entries in their one
// listing order. Used by the search's own thread only.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ide_discovery/records.hpp"

namespace velmora::ide_discovery {

inline constexpr std::size_t kMaxScanWarnings = 64;

struct DiscoveryResult {
  std::vector<IdeDiscoveryEntry> entries;
  std::vector<std::string> warnings;
  std::uint64_t directories_seen = 0;
  std::uint64_t candidates_seen = 0;
  bool truncated = false;
  bool cache_recovery_required = false;
};

struct DiscoveryCollector {
  explicit DiscoveryCollector(std::uint64_t limit) : result_limit(limit) {}

  std::vector<IdeDiscoveryEntry> entries;  // in the order taken
  std::vector<std::string> warnings;
  std::set<std::string> taken_keys;  // path_key of every project root taken
  std::uint64_t directories_seen = 0;
  std::uint64_t candidates_seen = 0;
  std::uint64_t result_limit = 0;  // 1 to 256
  bool truncated = false;
  bool cache_recovery_required = false;

  // Keeps the text while fewer than 64 warnings are kept; drops it otherwise.
  void add_warning(std::string text);
  // A warning of the search or the classification: kept as add_warning does, and the result
  // marked truncated even when the text is dropped.
  void raise_warning(std::string text);
  // The counters saturate at the largest 64-bit value.
  void count_directory() noexcept;
  void count_candidate() noexcept;

  // The entries sorted into the listing order (not cut), with the warnings, counters and flags.
  DiscoveryResult finish() &&;
};

// The listing order, stable: confidence (high first), lower-case display name, display name,
// the path key of the project root, the project root.
void sort_discovery_entries(std::vector<IdeDiscoveryEntry>& entries);

}  // namespace velmora::ide_discovery
