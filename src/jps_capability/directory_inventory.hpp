#pragma once
// Listing one directory completely within a bound, only while it keeps one identity: the
// directory's revision is taken before the first entry and proved unchanged, through the open
// descriptor and the path, after the last. Entries reach the visitor in enumeration order; a
// directory over the bound is refused, never truncated. Synchronous; takes no lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "error/result.hpp"
#include "jps_state/stable_fingerprint.hpp"

namespace velmora::headless_jps::directory_inventory {

inline constexpr std::size_t MAX_ROOT_PATH_BYTES = 8'192;
inline constexpr std::uint64_t MAX_ENTRIES = 250'000;

using Visitor = std::function<Status(std::filesystem::path)>;

Status visit_bounded(const std::filesystem::path& root, std::string_view label, std::uint64_t max_entries,
                     bool include_root, const Visitor& visitor);
// The open descriptor still denotes the directory of that revision.
Status require_descriptor(int descriptor, const StableFingerprintDirectoryRevision& expected, std::string_view label);

}  // namespace velmora::headless_jps::directory_inventory
