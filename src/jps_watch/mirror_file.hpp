#pragma once
// Two regular files compared byte for byte within a caller's budget, only while both keep the
// identity they had when opened (one link each, same device, inode, size and modification time).
// Reports no errors: every failure is "no file" or false.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "jps_state/stable_fingerprint.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {

inline constexpr std::uint64_t MIRROR_FILE_MAX_BYTES = 33'554'432;

struct OpenedMirrorFile {
  std::filesystem::path path;
  FingerprintTime modified;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  platform::UniqueFd descriptor;

  static std::optional<OpenedMirrorFile> open(const std::filesystem::path& path);
  bool still_matches() const;
};

// Charges twice the size to the budget before reading (nothing when it does not cover it).
bool files_are_bounded_byte_identical(const OpenedMirrorFile& first, const OpenedMirrorFile& second,
                                      std::uint64_t& budget);

}  // namespace velmora::headless_jps
