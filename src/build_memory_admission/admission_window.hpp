#pragma once
// The admission window every wait and every attempt re-tests: the caller's cancellation
// marker (tested first, so a caller that both cancelled and ran out of time is told it was
// cancelled) and its optional deadline on the monotonic clock. Stateless; any thread.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "rt/deadline.hpp"

namespace velmora::build_memory_admission {

inline constexpr std::string_view kAdmissionCancelledText =
    "Build was cancelled while waiting for host memory capacity";
inline constexpr std::string_view kAdmissionDeadlineText =
    "build-memory admission deadline expired before compiler request forwarding";

// An existing marker: BuildCancelled "Build was cancelled while waiting for host memory
// capacity"; a failed existence test: its Io error.
Status fail_if_cancelled(const std::optional<std::filesystem::path>& marker);
// The marker, then the deadline (passed when now is at or after it).
Status require_active_admission_window(const std::optional<std::filesystem::path>& marker,
                                       std::optional<rt::Clock::time_point> deadline,
                                       rt::Clock::time_point now = rt::Clock::now());
// The deadline error, and the test whether an error is exactly it.
VelmoraError admission_deadline_error();
bool admission_deadline_error(const VelmoraError& error);
// The deadline error with "; last capacity observation: {reason}" when a reason exists;
// every other error unchanged.
VelmoraError admission_error_with_last_capacity(VelmoraError error, const std::optional<std::string>& last_reason);

}  // namespace velmora::build_memory_admission
