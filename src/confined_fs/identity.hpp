#pragma once
// The records that callers of the confined file operations see.

#include <cstdint>
#include <string>

namespace velmora::confined_fs {

// How a caller remembers a private file between a snapshot read and a later identity-bound
// update or removal. `device` holds st_dev's bit pattern, comparable with RawIdentity::device.
struct FileIdentity {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The bytes of a private file and the identity of the file they were read from.
struct ConfinedSnapshot {
  std::string bytes;
  FileIdentity identity;
};

// How a read is bounded: the largest accepted size, and whether the file must be private
// (permission bits exactly 0600).
struct ConfinedReadPolicy {
  std::uint64_t max_bytes = 0;
  bool is_private = false;
};

}  // namespace velmora::confined_fs
