#pragma once
// The ordinal at the head of the JPS builder's fs_state.dat: the one cheap proof of which builder
// state is on disk. Read only, under the same open-and-revalidate rules as every fingerprinted file,
// so a write during the read is a failure rather than a torn value.

#include <cstdint>
#include <filesystem>

#include "error/result.hpp"

namespace velmora::headless_jps::fs_state_ordinal {

struct FsStateOrdinal {
  std::uint64_t ordinal = 0;       // 0 when the file does not exist yet
  std::uint64_t next_ordinal = 1;  // never overflows: the largest accepted ordinal is one below a Java long's maximum
  bool operator==(const FsStateOrdinal&) const = default;
};

Result<FsStateOrdinal> read_fs_state_ordinal(const std::filesystem::path& path);
// Reads at once and then every 50 ms until the file holds `expected`; fails after 3 seconds.
Status wait_for_fs_ordinal(const std::filesystem::path& path, std::uint64_t expected);

}  // namespace velmora::headless_jps::fs_state_ordinal
