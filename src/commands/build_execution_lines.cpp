/*
 * Reports Build phases as single prefixed JSON lines on standard error. A phase and an optional
 * correlation id are turned into a line, which is then written in full under a process-wide lock
 * so that threads reporting here do not mix their lines.
 */
#include "commands/build_execution_lines.hpp"

#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

namespace velmora::commands {

namespace {

// A function-local static is initialised on first use and thread-safely, so the lock works even
// for calls made during static initialisation.
std::mutex& stderr_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::string_view wire_name(AppOwnedBuildExecutionPhase phase) noexcept {
  switch (phase) {
    case AppOwnedBuildExecutionPhase::Started:
      return "started";
    case AppOwnedBuildExecutionPhase::NotRequired:
      return "not_required";
    case AppOwnedBuildExecutionPhase::Completed:
      return "completed";
    case AppOwnedBuildExecutionPhase::Failed:
      return "failed";
    case AppOwnedBuildExecutionPhase::CancellationFailed:
      return "cancellation_failed";
    case AppOwnedBuildExecutionPhase::Stopped:
      return "stopped";
  }
  // Reached only by a value outside the enum, which is reported as a failure.
  return "failed";
}

Result<std::string> app_owned_build_execution_line_with_reason(const std::optional<std::string>& correlation_id,
                                                               AppOwnedBuildExecutionPhase phase,
                                                               std::optional<SkippedBuildReason> reason) {
  if (reason && phase != AppOwnedBuildExecutionPhase::NotRequired) {
    return VelmoraError::message("a skipped-Build reason requires the not_required phase");
  }
  // The ordered type keeps insertion order, so the schema version comes first in the line.
  nlohmann::ordered_json object;
  object["schema_version"] = "velmora_build_execution.v1";
  object["phase"] = std::string(wire_name(phase));
  if (correlation_id) object["correlation_id"] = *correlation_id;
  if (reason) object["reason"] = "low_memory";
  // `dump` throws when a string, such as the correlation id, is not valid UTF-8; the exception
  // becomes an error result here.
  try {
    std::string line(kBuildExecutionLinePrefix);
    line.reserve(line.size() + 128);
    line += object.dump();
    return line;
  } catch (const nlohmann::json::exception& e) {
    return JsonError{e.what()};
  }
}

Status emit_app_owned_build_execution_phase_for_correlation(const std::optional<std::string>& correlation_id,
                                                            AppOwnedBuildExecutionPhase phase) {
  std::string line = TRY(app_owned_build_execution_line_with_reason(correlation_id, phase, std::nullopt));
  line.push_back('\n');
  const std::lock_guard guard(stderr_lock());
  std::size_t done = 0;
  // A write may be partial: if 150 of 200 bytes go out, the next round sends the remaining 50. An
  // interrupted call is repeated without advancing.
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return IoError::last();
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

// A null error means success. Cancellation that itself failed is kept apart from a Build that was
// stopped.
AppOwnedBuildExecutionPhase terminal_phase_of(const VelmoraError* error) noexcept {
  if (error == nullptr) return AppOwnedBuildExecutionPhase::Completed;
  if (error->is<VelmoraError::BuildCancelled>()) return AppOwnedBuildExecutionPhase::Stopped;
  if (error->is<VelmoraError::BuildCancellationFailed>()) return AppOwnedBuildExecutionPhase::CancellationFailed;
  return AppOwnedBuildExecutionPhase::Failed;
}

}  // namespace velmora::commands
