#pragma once
// Generated files in a project (cleanup SQL, schema snapshots): written and removed only through
// the confined file operations, so nothing goes through a link and nothing is replaced or removed
// unless it still holds what was read a moment before.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace velmora::database::output {

// Both sides of a write or removal are bounded to this size.
inline constexpr std::uint64_t kMaxArtifactBytes = 268'435'456;

// Writes `contents` at `target` (relative ones against the current directory, as is a relative
// project root), creating missing folders below the root; returns the absolute target.
Result<std::filesystem::path> write_project_artifact(const std::filesystem::path& project_root,
                                                     const std::filesystem::path& target, std::string_view contents,
                                                     std::string_view label);

// Removes the file at `target` when there is one; true when it removed it.
Result<bool> remove_project_artifact_if_exists(const std::filesystem::path& project_root,
                                               const std::filesystem::path& target, std::string_view label);

}  // namespace velmora::database::output
