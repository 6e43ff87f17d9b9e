#pragma once
// The kind of a fingerprinted input as it stands now, from the path's own status record (a final
// symbolic link is not followed).

#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace velmora::headless_jps::generation_binary_fingerprint::input {

enum class LiveInputKind { Absent, RegularFile, Directory, SymbolicLink, Other };

// A missing path is Absent; any other status failure is "cannot inspect {} `{}`: {}".
Result<LiveInputKind> live_input_kind(const std::filesystem::path& path, std::string_view label);

}  // namespace velmora::headless_jps::generation_binary_fingerprint::input
