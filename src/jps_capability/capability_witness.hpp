#pragma once
// The evidence that a capability's inputs are unchanged: one digest over the probe program, the
// IDE's product metadata, the disabled-plugin list, the JAR sets of the class path directories,
// every built-in plugin's directory, descriptor and library, the optional plugin configuration
// files consulted and the compile-server contribution files. JARs and contributions are covered by
// their revisions, not their bytes. Revalidation only reads and needs no descriptor parsing.

#include <filesystem>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "jps_state/stable_fingerprint.hpp"

namespace velmora::headless_jps::dynamic_capability {

inline constexpr std::size_t WITNESS_MAX_OPTIONAL_CANDIDATES = 16'384;
inline constexpr std::size_t WITNESS_MAX_CONTRIBUTIONS = 256;

struct CapabilityInputWitness {
  std::vector<std::filesystem::path> optional_candidates;
  std::vector<std::filesystem::path> contribution_paths;
  std::string digest;
  bool operator==(const CapabilityInputWitness&) const = default;
};

std::string combine_capability_fingerprints(std::string_view inventory, std::string_view optional_candidates,
                                            std::string_view contributions);

namespace fingerprint {

struct Inventory {
  std::string digest;
  std::vector<std::filesystem::path> plugin_directories;  // sorted by path
};

// The combined digest recomputed from the live file system, or "dynamic JPS capability inputs
// changed since the successful probe".
Result<std::string> revalidate_with(const std::filesystem::path& ide_home, const std::filesystem::path& plugin_root,
                                    const std::filesystem::path& idea_config_root,
                                    const CapabilityInputWitness& witness);
Result<Inventory> inventory(const std::filesystem::path& ide_home, const std::filesystem::path& plugin_root,
                            const std::filesystem::path& idea_config_root);
Result<std::string> optional_candidates(const std::vector<std::filesystem::path>& paths);
Result<std::string> contributions(const std::vector<std::filesystem::path>& paths);
Status jar_inventory(FingerprintHasher& hasher, const std::filesystem::path& directory);
Status optional_file(FingerprintHasher& hasher, const std::filesystem::path& path);
// The directory's direct entries in enumeration order.
Result<std::vector<std::filesystem::path>> children(const std::filesystem::path& directory);

}  // namespace fingerprint
}  // namespace velmora::headless_jps::dynamic_capability
