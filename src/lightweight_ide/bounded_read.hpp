#pragma once
// The one read of every Lightweight IDE profile file and restoration state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::lightweight_ide {

// A confined, bounded read below `root` (no link on the way, a single-linked regular file of the
// current user, mode 0600 when `owner_only`, at most `max_bytes`, not changing while read). A
// missing file is nothing; present bytes must be UTF-8, else "Lightweight IDE {label} `{path}` is
// not UTF-8". The confined read's refusals pass through unchanged.
Result<std::optional<std::string>> read_optional_bounded_confined_file(const std::filesystem::path& root,
                                                                       const std::filesystem::path& path,
                                                                       std::uint64_t max_bytes, bool owner_only,
                                                                       std::string_view label);

}  // namespace velmora::lightweight_ide
