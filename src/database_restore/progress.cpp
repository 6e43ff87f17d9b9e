/*
 * Turns the stages of a restore into JSON lines for a writer. The reporter remembers the last
 * phase, percentage and message, and uses them to keep the percentage from falling and to drop
 * repeats. Nothing locks that state, so calls from several threads must be put in order by the
 * caller.
 */
#include "database_restore/progress.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "platform/standard_error.hpp"

namespace velmora::database_restore {

std::string_view progress_phase_name(DatabaseRestoreProgressPhase phase) {
  // Indexed by the enumerator's value, so the names must stay in the order of the enum and a new
  // phase needs its name here.
  static constexpr std::array<std::string_view, 7> kNames = {"validating", "copying",    "restoring", "verifying",
                                                             "committing", "finalizing", "completed"};
  return kNames[static_cast<std::size_t>(phase)];
}

std::optional<std::uint64_t> estimated_remaining_seconds(std::uint32_t percent, double elapsed_seconds) {
  if (percent < 1 || percent > 99 || !std::isfinite(elapsed_seconds) || elapsed_seconds < 1.0) return std::nullopt;
  const double fraction = percent / 100.0;
  // Assumes a steady pace: 25 percent after 30 seconds gives 0.75 * 30 / 0.25 = 90 seconds.
  const double remaining = (1.0 - fraction) * elapsed_seconds / fraction;
  if (!std::isfinite(remaining)) return std::nullopt;
  // Rounded half away from zero by hand (the value is never negative): std::round would make the
  // engine load libm at start-up.
  if (remaining + 0.5 >= 18446744073709551615.0) return std::nullopt;
  auto whole = static_cast<std::uint64_t>(remaining);
  if (remaining - static_cast<double>(whole) >= 0.5) ++whole;
  // 99 percent after 10 seconds leaves about 0.1 seconds, which rounds to 0 and is reported as 1.
  return std::max<std::uint64_t>(1, whole);
}

DatabaseRestoreProgressReporter::DatabaseRestoreProgressReporter(bool enabled, LineWriter writer,
                                                                 Clock::time_point start)
    : start_(start), enabled_(enabled), writer_(std::move(writer)) {
  if (!writer_) writer_ = [](std::string_view line) { (void)platform::write_standard_error(line); };
}

void DatabaseRestoreProgressReporter::emit(DatabaseRestoreProgressPhase phase, std::uint32_t percent,
                                           std::string_view message) {
  if (!enabled_) return;
  // A 5 that follows a 20 goes out as 20, and anything above 100 as 100.
  const std::uint32_t effective = std::min<std::uint32_t>(std::max(percent, last_percent_), 100);
  // The first call gets past this test because no phase is stored yet.
  if (effective == last_percent_ && last_phase_ == phase && last_message_ && *last_message_ == message) return;
  last_phase_ = phase;
  last_percent_ = effective;
  last_message_ = std::string(message);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  nlohmann::ordered_json line;
  line["schema_version"] = "database_restore_progress.v1";
  line["phase"] = progress_phase_name(phase);
  line["message"] = message;
  line["percent"] = effective;
  if (auto remaining = estimated_remaining_seconds(effective, elapsed)) line["estimated_remaining_seconds"] = *remaining;
  writer_(json::dump(line, false) + "\n");
}

}  // namespace velmora::database_restore
