#pragma once
// Whether a running native Studio owns the project-local Studio profile it was launched with.

#include <cstdint>
#include <filesystem>

namespace velmora::ide_runtime {

// True only when `properties_path` is root/.idea/settings/idea.properties, a regular
// single-link file of this user (no group or other write permission, 1 byte to 256 KiB, not a
// link) whose UTF-8 text names a configuration and a system directory inside the project, the
// command endpoint of that profile is present and owned by `pid`, and the file is unchanged
// (device, inode, size, modification and status change times) after all that. Never fails.
bool native_studio_profile_endpoint_is_owned(std::uint32_t pid, const std::filesystem::path& root,
                                             const std::filesystem::path& properties_path);

}  // namespace velmora::ide_runtime
