#pragma once
// Discovery's path rules: canonical directories, containment, the folders never entered, the
// walk order of siblings, the synthetic validation fixture, the bounded read of a small
// project file and the key that identifies a project folder.
//
// Failures are I/O errors; the fixed refusals below are of kind "invalid data". Everything
// here blocks in kernel calls only and may run on any thread.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::ide_discovery {

inline constexpr std::uint64_t kFixtureFileLimit = 262'144;
inline constexpr std::string_view kDeletionPrefix = ".velmora-delete-";
inline constexpr std::string_view kFixtureMarkerLine =
    "# Synthetic Velmora runtime-validation marker. No Zedorizid content.";
inline constexpr std::string_view kFixtureVersion = "0.0-validation-only";

// The canonical form of a directory whose own (not followed) metadata is given. Refuses
// metadata that is not a directory ("the directory is a symbolic link, junction, or other
// reparse point") and a canonical path that is not a directory by its own metadata ("the
// canonical directory is not a safe local directory"); canonicalization errors pass through.
Result<std::filesystem::path> canonical_discovery_directory_with_metadata(const std::filesystem::path& path,
                                                                          const struct stat& metadata);

// The own metadata of a canonical path, which must be a directory ("the canonical directory is
// not a safe local directory"); a failed read is returned.
Result<struct stat> canonical_directory_metadata(const std::filesystem::path& canonical);
// The same for a path whose own metadata is not yet read: both come from one no-follow open of
// the path (its own metadata from the descriptor, the canonical path from the kernel's path for
// it), then the canonical path's own metadata is read as above.
Result<std::filesystem::path> canonical_discovery_directory(const std::filesystem::path& path);

// True when the scope's components are a leading run of the path's; both are made canonical
// first (each falls back to itself). An empty scope contains nothing.
bool path_components_are_inside(const std::filesystem::path& path, const std::filesystem::path& scope);
// The same on paths already canonical; here an empty scope contains everything.
bool canonical_path_components_are_inside(const std::filesystem::path& path, const std::filesystem::path& scope);

// True when a component begins with ".velmora-delete-" (ASCII case ignored) or is a private
// build workspace name.
bool path_has_hidden_project_component(const std::filesystem::path& path);
// "velmora-jps-", "vl-input-capture-" or "vl-execution-tree-" (ASCII case ignored) followed by
// exactly 32 hexadecimal digits.
bool is_private_build_workspace_name(std::string_view name);

// Folders the walk never enters: marked for deletion, private build workspaces, and the fixed
// table of tool, media and system folder names (compared in lower case).
bool should_skip_directory_name(std::string_view name);
// Also true for a path without a final component or one that is not UTF-8.
bool should_skip_directory(const std::filesystem::path& path);

// Walk priority, lower first: 0 holds the product properties file, 1 holds
// modules/configuration, 2 holds modules, then 3 "zedorizid", 4 "ideaprojects" and
// "rustroverprojects", 5 the usual source folder names, 10 the rest.
unsigned directory_discovery_priority(const std::filesystem::path& path);
// The same for the entry `name` (one component) of the open directory `parent`, probed relative
// to that descriptor.
unsigned directory_discovery_priority_at(int parent, std::string_view name);
// The paths in walk order: priority, lower-case final name, then the path itself.
std::vector<std::filesystem::path> sorted_discovery_dirs(std::vector<std::filesystem::path> paths);
// The same for paths whose priority was already taken.
struct PrioritizedDirectory {
  unsigned priority = 10;
  std::filesystem::path path;
};
std::vector<std::filesystem::path> sorted_prioritized_discovery_dirs(std::vector<PrioritizedDirectory> directories);

// True when the root's product properties file carries the synthetic validation marker line
// and "product.version" "0.0-validation-only"; a failed bounded read is returned.
Result<bool> is_macos_windows_runtime_validation_fixture(const std::filesystem::path& root);

// A regular file (not a link) of at most `limit` bytes, read as UTF-8 text and refused when
// it changes while read. Refusals: "the metadata file is unsafe or exceeds its size limit",
// "the opened metadata file is unsafe or exceeds its size limit", "the metadata file changed
// or exceeded its size limit while being read", "the metadata file is not valid UTF-8".
Result<std::string> read_bounded_discovery_text(const std::filesystem::path& path, std::uint64_t limit);

// The display text of the canonical path, or of the path as given when it can't be made
// canonical: two spellings of one existing folder share a key.
std::string path_key(const std::filesystem::path& path);

}  // namespace velmora::ide_discovery
