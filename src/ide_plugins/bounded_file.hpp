#pragma once
// Reading one regular file (links followed) of at most a given number of bytes, for the plug-in
// catalog's descriptors, icons, product metadata and profile files. Reads stop one byte past
// the limit, so a file that grows while it is read cannot make the read go on. Synchronous.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::ide_plugins {

// The file's bytes. Fails with "could not read {label} at {path}: {reason}" when its status
// can't be queried, "{label} at {path} is not a regular file within the {limit}-byte limit",
// the Io error when it can't be opened or read, and "{label} at {path} exceeds the {limit}-byte
// limit" when more than the limit came out.
[[nodiscard]] Result<std::string> read_bounded_file(const std::filesystem::path& path, std::uint64_t limit,
                                                    std::string_view label);

}  // namespace velmora::ide_plugins
