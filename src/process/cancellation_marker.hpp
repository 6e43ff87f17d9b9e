#pragma once
// The cooperative cancel marker: a path whose existence (not its content) asks a long
// operation to stop.

#include <filesystem>

#include "error/result.hpp"

namespace velmora::process {

// True when something exists at the path (checked without following a final symbolic
// link, so an empty file, a directory or a dangling link all count); false when nothing
// does. Any other failure (permission denied, a component that is not a directory) is an
// Io error. Never reads the content; does not block beyond one lstat.
Result<bool> cooperative_cancellation_requested(const std::filesystem::path& marker);

}  // namespace velmora::process
