#pragma once
// Whether a running native Studio owns the project-local Studio profile it was launched with.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error/result.hpp"

namespace velmora::ide_runtime {

// True only when `properties_path` is root/.idea/settings/idea.properties, a regular
// single-link file of this user (no group or other write permission, 1 byte to 256 KiB, not a
// link) whose UTF-8 text names a configuration and a system directory inside the project, the
// command endpoint of that profile is present and owned by `pid`, and the file is unchanged
// (device, inode, size, modification and status change times) after all that. Never fails.
bool native_studio_profile_endpoint_is_owned(std::uint32_t pid, const std::filesystem::path& root,
                                             const std::filesystem::path& properties_path);

// The canonical directory a Studio properties key names, when it lies under `root`: nothing for
// an absent or blank value, a value outside the root, or a canonical path that is not a
// directory under the root. The property reader's failure (a key given twice) and a failed
// canonicalisation (an I/O error) are returned.
Result<std::optional<std::filesystem::path>> owned_profile_directory(std::string_view properties_text,
                                                                     std::string_view key,
                                                                     const std::filesystem::path& properties_path,
                                                                     const std::filesystem::path& root);

}  // namespace velmora::ide_runtime
