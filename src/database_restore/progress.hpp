#pragma once
// The restore's progress lines on standard error: one "database_restore_progress.v1" JSON object a
// line, percent never going down, repeats dropped, and an estimate of the time left once there is
// a basis for one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::database_restore {

enum class DatabaseRestoreProgressPhase { validating, copying, restoring, verifying, committing, finalizing, completed };
std::string_view progress_phase_name(DatabaseRestoreProgressPhase phase);

// The seconds left after `elapsed` seconds at `percent`: only for 1 to 99 percent after at least
// one second, rounded half away from zero, at least 1.
std::optional<std::uint64_t> estimated_remaining_seconds(std::uint32_t percent, double elapsed_seconds);

class DatabaseRestoreProgressReporter {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes one whole line; failures are dropped. The default writes to standard error under its
  // lock.
  using LineWriter = std::function<void(std::string_view line)>;

  explicit DatabaseRestoreProgressReporter(bool enabled, LineWriter writer = {}, Clock::time_point start = Clock::now());

  void emit(DatabaseRestoreProgressPhase phase, std::uint32_t percent, std::string_view message);

 private:
  Clock::time_point start_;
  bool enabled_;
  LineWriter writer_;
  std::optional<DatabaseRestoreProgressPhase> last_phase_;
  std::uint32_t last_percent_ = 0;
  std::optional<std::string> last_message_;
};

}  // namespace velmora::database_restore
