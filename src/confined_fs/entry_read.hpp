#pragma once
// The bounded, verified read of one named entry of a pinned parent: the building block of the
// confined reads and of the replacements, which compare the current bytes before they act.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "confined_fs/target.hpp"

namespace velmora::confined_fs {

// The whole content of a file, with its descriptor still open (so the caller can re-check the
// file's identity later) and the st_mode its first fstat showed.
struct ConfinedEntry {
  std::string bytes;
  UniqueFd file;
  std::uint16_t mode = 0;
};

// Reads `name` in the target's parent without following a link. Nothing when the name is
// absent. Refuses anything but a single-linked regular file owned by the effective user (0600
// when private), a file larger than `max_bytes`, one that grows past it while read, and one
// whose device, inode or size changed during the read. Never holds more than max_bytes + 1
// bytes. Blocks in read(2); does not follow or change anything on disk.
Result<std::optional<ConfinedEntry>> read_entry(const ConfinedTarget& target, std::string_view name,
                                                std::uint64_t max_bytes, bool is_private,
                                                const std::filesystem::path& path, std::string_view label);

}  // namespace velmora::confined_fs
