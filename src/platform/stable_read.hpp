#pragma once
// The bounded read of one small metadata file of a project (run configurations, properties,
// launch profiles), which must not change while it is read.
//
// Reads a regular file that is not a symbolic link, of at most `max_bytes`, as UTF-8
// text. The file's metadata is checked before opening, on the open descriptor, and again
// after reading, so a file that is swapped, grows or shrinks while it is read fails rather
// than yielding a mix. Refusals are Message errors with fixed texts that name a project
// metadata file; failed system calls are Io errors. Blocks in kernel calls only; takes no lock.

#include <cstdint>
#include <filesystem>
#include <string>

#include "error/result.hpp"

namespace velmora::platform {

Result<std::string> read_stable_bounded_text(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace velmora::platform
