/*
 * Decides whether a wait for host memory may go on and words the error when it may not. The
 * deadline error is a plain message without a type of its own, so it is recognised by comparing
 * its text with the same constant that built it.
 */
#include "build_memory_admission/admission_window.hpp"

#include <fmt/format.h>

#include "process/cancellation_marker.hpp"

namespace velmora::build_memory_admission {

Status fail_if_cancelled(const std::optional<std::filesystem::path>& marker) {
  // The engine's interruption (SIGINT, SIGTERM during a build) counts as the marker.
  if (TRY(process::build_cancellation_requested(marker))) {
    return VelmoraError::BuildCancelled{std::string(kAdmissionCancelledText)};
  }
  return ok();
}

Status require_active_admission_window(const std::optional<std::filesystem::path>& marker,
                                       std::optional<rt::Clock::time_point> deadline, rt::Clock::time_point now) {
  TRY(fail_if_cancelled(marker));
  if (deadline && now >= *deadline) return admission_deadline_error();
  return ok();
}

VelmoraError admission_deadline_error() { return VelmoraError::message(std::string(kAdmissionDeadlineText)); }

bool admission_deadline_error(const VelmoraError& error) {
  const auto* message = error.as<VelmoraError::Message>();
  return message != nullptr && message->text == kAdmissionDeadlineText;
}

VelmoraError admission_error_with_last_capacity(VelmoraError error, const std::optional<std::string>& last_reason) {
  // An error that already carries a capacity reason no longer equals the bare text, so it passes
  // through unchanged and cannot get a second one.
  if (!last_reason || !admission_deadline_error(error)) return error;
  return VelmoraError::message(fmt::format("{}; last capacity observation: {}", kAdmissionDeadlineText, *last_reason));
}

}  // namespace velmora::build_memory_admission
