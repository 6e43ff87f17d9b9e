/*
 * Turns a Build's phase, optional correlation id and optional skip reason into one prefixed JSON
 * line, and writes it to standard error. The error a Build ended with is mapped to a terminal
 * phase, which the caller can then pass to the emitting function. That function never sends a
 * reason; a caller that has one builds the line itself.
 */
#include "commands/build/build_execution_lines.hpp"

#include <nlohmann/json.hpp>

#include "commands/build/stderr_lines.hpp"

namespace velmora::commands {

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
  // The switch covers each enumerator, so this is reached only by a value cast from outside the
  // enum.
  return "failed";
}

Result<std::string> app_owned_build_execution_line_with_reason(const std::optional<std::string>& correlation_id,
                                                               AppOwnedBuildExecutionPhase phase,
                                                               std::optional<SkippedBuildReason> reason) {
  // For example, LowMemory with NotRequired passes, while LowMemory with Started returns the error
  // before any JSON is built.
  if (reason && phase != AppOwnedBuildExecutionPhase::NotRequired) {
    return VelmoraError::message("a skipped-Build reason requires the not_required phase");
  }
  // The ordered type keeps insertion order, so schema_version comes first in the output.
  nlohmann::ordered_json object;
  object["schema_version"] = "velmora_build_execution.v1";
  object["phase"] = std::string(wire_name(phase));
  if (correlation_id) object["correlation_id"] = *correlation_id;
  // SkippedBuildReason has a single value, so the text is fixed; a second enumerator would need
  // its own mapping here.
  if (reason) object["reason"] = "low_memory";
  try {
    std::string line(kBuildExecutionLinePrefix);
    line.reserve(line.size() + 128);
    // dump throws on invalid UTF-8, which a correlation id could carry; the catch turns that into
    // a JsonError.
    line += object.dump();
    return line;
  } catch (const nlohmann::json::exception& e) {
    return JsonError{e.what()};
  }
}

Status emit_app_owned_build_execution_phase_for_correlation(const std::optional<std::string>& correlation_id,
                                                            AppOwnedBuildExecutionPhase phase) {
  const std::string line = TRY(app_owned_build_execution_line_with_reason(correlation_id, phase, std::nullopt));
  return write_stderr_line(line);
}

AppOwnedBuildExecutionPhase terminal_phase_of(const VelmoraError* error) noexcept {
  if (error == nullptr) return AppOwnedBuildExecutionPhase::Completed;
  if (error->is<VelmoraError::BuildCancelled>()) return AppOwnedBuildExecutionPhase::Stopped;
  if (error->is<VelmoraError::BuildCancellationFailed>()) return AppOwnedBuildExecutionPhase::CancellationFailed;
  return AppOwnedBuildExecutionPhase::Failed;
}

}  // namespace velmora::commands
