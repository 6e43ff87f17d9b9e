#pragma once
// Whole lines on the engine's standard error: each line and its line feed are written under one
// process-wide lock, so lines of concurrent tasks never interleave.

#include <string_view>

#include "error/result.hpp"

namespace velmora::commands {

// Writes `line` and one line feed; an I/O error when the write fails.
Status write_stderr_line(std::string_view line);

}  // namespace velmora::commands
