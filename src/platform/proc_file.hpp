#pragma once
// Reading small files under /proc whole, with a byte bound.

#include <cstddef>
#include <optional>
#include <string>

#include "error/result.hpp"

namespace velmora::platform {

// The bytes of a /proc file, at most `bound` of them. Nothing when the file (or its
// process) does not exist: ENOENT and ESRCH, at open or at read. Other failures are I/O
// errors.
Result<std::optional<std::string>> read_proc_file(const std::string& path, std::size_t bound);

}  // namespace velmora::platform
