#pragma once
// The bounded read of one project metadata file: platform::read_stable_bounded_text
// (platform/stable_read.hpp), which the run-configuration decoding below this module reads with.
//
// Reads a regular file that is not a symbolic link, of at most `max_bytes`, as UTF-8
// text. The file's metadata is checked before opening, on the open descriptor, and again
// after reading, so a file that is swapped, grows or shrinks while it is read fails rather
// than yielding a mix. Refusals are Message errors with fixed texts; failed system calls
// are Io errors. Blocks in kernel calls only; takes no lock.

#include <cstdint>
#include <filesystem>
#include <string>

#include "error/result.hpp"

namespace velmora::project {

// The limits callers pass.
inline constexpr std::uint64_t kRunConfigurationFileLimit = 2'097'152;  // run configurations, jetty.xml
inline constexpr std::uint64_t kProductPropertiesLimit = 262'144;

Result<std::string> read_bounded_project_text(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace velmora::project
