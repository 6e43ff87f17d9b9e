#pragma once
// The process's standard error under one lock: a text written here is never interleaved with
// another written here (marked event lines, warnings).

#include <string_view>

#include "error/result.hpp"

namespace velmora::platform {

// Writes the bytes whole to descriptor 2 under the lock; a failed write is Io (a partly written
// text is not repeated).
Status write_standard_error(std::string_view bytes);

}  // namespace velmora::platform
