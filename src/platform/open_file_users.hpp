#pragma once
// Whether any process of this user holds one of some files open or mapped: the lsof stand-in,
// read from /proc (each process's descriptors and mapped files, compared by device and inode).
// Other users' processes cannot be inspected and are not seen.

#include <filesystem>
#include <optional>
#include <vector>

#include "error/result.hpp"

namespace velmora::platform {

// Nothing when /proc cannot be read here (the caller falls back to lsof); true when some process
// of the effective user has a descriptor or a mapping on one of `files`. A file that cannot be
// stat'ed is an Io error. Processes that end or deny access meanwhile are skipped.
Result<std::optional<bool>> own_processes_use_files(const std::vector<std::filesystem::path>& files);

}  // namespace velmora::platform
