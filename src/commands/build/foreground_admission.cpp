/*
 * Decides whether a foreground build may keep waiting for compiler memory. Cancellation is tested
 * before the clock, so a build both cancelled and late reports the cancellation. The marker file
 * is read only when no interruption is pending, and an error from reading it is returned, not
 * taken as "not cancelled".
 */
#include "commands/build/foreground_admission.hpp"

#include <fmt/format.h>

#include "process/cancellation_marker.hpp"

namespace velmora::commands {

Status ensure_foreground_build_admission_can_continue(const std::optional<std::filesystem::path>& cancel_file,
                                                      rt::Clock::time_point deadline, std::string_view label) {
  if (process::build_interruption_requested() ||
      (cancel_file && TRY(process::cooperative_cancellation_requested(*cancel_file)))) {
    return VelmoraError(VelmoraError::BuildCancelled{
        fmt::format("{} was cancelled while preparing foreground compiler-memory admission", label)});
  }
  if (rt::Clock::now() >= deadline) {
    return VelmoraError::message(
        fmt::format("{} could not start because its foreground compiler-memory operation admission deadline expired; "
                    "no compiler was started for this admission attempt",
                    label));
  }
  return ok();
}

}  // namespace velmora::commands
