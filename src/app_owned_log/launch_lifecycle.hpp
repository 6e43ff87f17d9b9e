#pragma once
// What a per-launch server log shows so far: a finished startup, a failed one, or neither.
// Reads only the first and the last 512 KiB of the file as it is when the inspection starts;
// a file replaced, moved or truncated meanwhile ends the inspection with an error. The logs
// module gives these under its own namespace (logs/launch_lifecycle.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::app_owned_log {

enum class AppOwnedLaunchLifecycle { Ready, Failed, Running };

// Classifies the exact per-launch log of this project and Application.
Result<AppOwnedLaunchLifecycle> app_owned_server_launch_lifecycle(const std::filesystem::path& project_root,
                                                                  std::string_view application_name,
                                                                  const std::filesystem::path& log_path);

// Raises the ready and failure positions (line starts, as file offsets) from one chunk read
// at `chunk_offset`.
void inspect_app_owned_lifecycle_chunk(std::string_view bytes, std::uint64_t chunk_offset,
                                       std::optional<std::uint64_t>& ready_position,
                                       std::optional<std::uint64_t>& failure_position);

// Exactly `length` bytes at `offset`; a short read means the file changed.
Result<std::string> read_exact_log_range(int fd, std::uint64_t offset, std::size_t length);

// The path still names the opened file (a regular file with that device and inode).
Status ensure_open_app_owned_log_matches_path(const std::filesystem::path& path, std::uint64_t device,
                                              std::uint64_t inode);

}  // namespace velmora::app_owned_log
