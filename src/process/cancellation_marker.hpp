#pragma once
// The cooperative cancel marker: a path whose existence (not its content) asks a long
// operation to stop.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "error/result.hpp"

namespace velmora::process {

// True when something exists at the path (checked without following a final symbolic
// link, so an empty file, a directory or a dangling link all count); false when nothing
// does. Any other failure (permission denied, a component that is not a directory) is an
// Io error. Never reads the content; does not block beyond one lstat.
Result<bool> cooperative_cancellation_requested(const std::filesystem::path& marker);

// The engine's own interruption (SIGINT or SIGTERM while it runs a build): a process-wide flag
// that build work treats exactly like an existing cancel marker. Setting it is
// async-signal-safe; it is never cleared.
void request_build_interruption() noexcept;
bool build_interruption_requested() noexcept;
// The flag, shared with the supervised runner's helper cancellation.
const std::shared_ptr<const std::atomic<bool>>& build_interruption_flag();
// True when the interruption was requested or, with a marker, something exists at the marker;
// the marker's inspection errors as in cooperative_cancellation_requested.
Result<bool> build_cancellation_requested(const std::optional<std::filesystem::path>& marker);

}  // namespace velmora::process
