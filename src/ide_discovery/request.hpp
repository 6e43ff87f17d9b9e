#pragma once
// One `discover-ides` request, as the dispatch builds it from the command line, field for
// field. The command checks the combinations (see command.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace velmora::ide_discovery {

struct IdeFilesystemDiscoveryRequest {
  std::optional<std::uint64_t> max_results;                   // clamped to 1..256, 128 when absent
  std::vector<std::filesystem::path> explicit_project_roots;  // in the order given
  std::optional<std::filesystem::path> search_root;           // the home folder when absent
  std::optional<std::filesystem::path> cache_path;
  bool explicit_project_roots_own_scope = false;
  bool membership_only = false;
  bool explicit_roots_only = false;
  bool cache_only = false;
  bool write_cache = false;
  bool macos_home_scope_only = false;
  bool prefer_cached_disk_usage = false;
};

}  // namespace velmora::ide_discovery
