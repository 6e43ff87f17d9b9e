#pragma once
// The cancel-and-deadline gate of every foreground build route, and the epochs in which a
// foreground run is admitted to build memory before its absolute deadline. Cancellation is the
// marker or the engine's own interruption (SIGINT, SIGTERM). Synchronous: the epochs sleep on the
// calling thread, at most `poll` at a time and never past the deadline.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/build/build_task_request.hpp"
#include "commands/launch/server_launch_make.hpp"
#include "error/result.hpp"
#include "rt/deadline.hpp"
#include "rt/wait.hpp"

namespace velmora::commands {

inline constexpr std::chrono::milliseconds kForegroundAdmissionPoll{250};

// BuildCancelled "{label} was cancelled while preparing foreground compiler-memory admission";
// at or after the deadline "{label} could not start because its foreground compiler-memory
// operation admission deadline expired; no compiler was started for this admission attempt".
Status ensure_foreground_build_admission_can_continue(const std::optional<std::filesystem::path>& cancel_file,
                                                      rt::Clock::time_point deadline, std::string_view label);

// One epoch's outcome: admitted, or not yet (with the capacity observation when there is one).
template <class T>
struct ForegroundBuildMemoryAdmissionEpoch {
  std::optional<T> admitted;
  std::optional<std::string> observation;
};

// Epochs until admitted; each tests the marker before and after its attempt, keeps the last
// proven capacity observation, reclaims at most once, and sleeps when nothing was reclaimed. The
// epoch that starts at or after the deadline is the last attempt; then the deadline message
// (with "; last capacity observation: {}").
template <class T>
Result<T> acquire_foreground_build_memory_in_epochs(
    rt::Clock::time_point deadline, std::chrono::milliseconds poll,
    const std::optional<std::filesystem::path>& cancel_file, std::string_view cancel_message,
    std::string_view deadline_message, const std::function<Result<ForegroundBuildMemoryAdmissionEpoch<T>>()>& attempt,
    const std::function<Result<bool>()>& reclaim) {
  std::optional<std::string> last_observation;
  for (;;) {
    TRY(ensure_build_cancellation_not_requested(cancel_file, cancel_message));
    const bool final_epoch = rt::Clock::now() >= deadline;
    auto outcome = attempt();
    TRY(ensure_build_cancellation_not_requested(cancel_file, cancel_message));
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (outcome->admitted) return std::move(*outcome->admitted);
    if (outcome->observation && is_proven_server_start_memory_shortfall(*outcome->observation)) {
      last_observation = std::move(outcome->observation);
    }
    if (final_epoch) {
      std::string text(deadline_message);
      if (last_observation) text += "; last capacity observation: " + *last_observation;
      return VelmoraError::message(std::move(text));
    }
    if (rt::Clock::now() >= deadline) continue;
    auto reclaimed = reclaim();
    TRY(ensure_build_cancellation_not_requested(cancel_file, cancel_message));
    if (!reclaimed) return std::unexpected(std::move(reclaimed.error()));
    if (*reclaimed) continue;
    const auto now = rt::Clock::now();
    if (now < deadline) {
      (void)rt::sleep_until(rt::Deadline::at(std::min(deadline, now + poll)), rt::Interrupt::none());
    }
  }
}

}  // namespace velmora::commands
