#pragma once
// The user a process acts as, from the Uid line of /proc/<pid>/status.

#include <sys/types.h>

#include <optional>

#include "error/result.hpp"

namespace velmora::platform {

// The effective uid of the process that now holds `pid`. Nothing when the process does not
// exist (or `pid` is not positive); InvalidData when the Uid line is missing or malformed;
// other I/O errors as the read gives them. Reads one small /proc file.
Result<std::optional<uid_t>> read_proc_effective_uid(pid_t pid);

}  // namespace velmora::platform
