#pragma once
// The opened readiness state directory and its private files (module-internal).
//
// Opening verifies that the directory belongs to the effective user: one of the user's own is
// tightened to 0700, any other is refused ("server readiness state directory `{path}` is owned
// by another user"). Files are read and replaced through the confined file operations: never
// through a symbolic link, only single-linked regular files of the user with mode 0600, each
// replacement atomic and compared against the bytes read. Synchronous; blocks in kernel calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "confined_fs/identity.hpp"
#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::process_scan {

struct ServerReadinessStateDir {
  std::filesystem::path real;  // the canonical path: the confinement root of its files
  platform::UniqueFd fd;       // the verified directory itself

  std::filesystem::path file(std::string_view name) const { return real / name; }
};

// With `create`, the directory and its missing parents are made first (the directory itself
// 0700); without it, a directory that does not exist is the empty result.
Result<std::optional<ServerReadinessStateDir>> open_server_readiness_state_dir(
    const std::optional<std::filesystem::path>& state_dir, bool create);

// The bytes and identity of a private file of the directory; nothing when it does not exist.
Result<std::optional<confined_fs::ConfinedSnapshot>> read_readiness_file(const ServerReadinessStateDir& dir,
                                                                         std::string_view name, std::uint64_t max_bytes,
                                                                         std::string_view label);

// Replaces (or creates, when `current` is empty) a private file whose bytes were just read.
Status replace_readiness_file(const ServerReadinessStateDir& dir, std::string_view name,
                              const std::optional<confined_fs::ConfinedSnapshot>& current, std::string_view bytes,
                              std::uint64_t max_bytes, std::string_view label);

// Milliseconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t readiness_unix_millis_now();

}  // namespace velmora::process_scan
