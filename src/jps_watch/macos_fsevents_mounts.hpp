#pragma once
// The mounted filesystems of this machine, as the watcher's coverage proof needs them: every mount
// point, normalised, in the system's order. Read from the process's mount table.

#include <filesystem>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::headless_jps::mount_inventory {

inline constexpr std::size_t kMountInventoryBound = 4096;

// Three attempts, yielding the thread between them; "cannot enumerate mounted filesystems for
// FSEvents coverage after bounded retries: {}" after the last.
Result<std::vector<std::filesystem::path>> mounted_filesystem_points();

// One reading of a mount table in the mountinfo format; the seam the bounded retry drives.
Result<std::vector<std::filesystem::path>> parse_mountinfo(std::string_view table);

// The mount point that holds a canonical path: the deepest mount point that is a component-wise
// prefix of it (the mount-on name the filesystem query gives on the native platform).
Result<std::filesystem::path> mount_point_holding(const std::filesystem::path& canonical_path);

}  // namespace velmora::headless_jps::mount_inventory
