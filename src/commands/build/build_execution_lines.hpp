#pragma once
// Build execution lines: how an app-owned Build reports its phases to the app on standard error.
// One line per event: "VELMORA_BUILD_EXECUTION_JSON:" and a compact JSON object with
// `schema_version` "velmora_build_execution.v1", `phase`, and only when present
// `correlation_id` and `reason` ("low_memory", valid only with "not_required").

#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::commands {

inline constexpr std::string_view kBuildExecutionLinePrefix = "VELMORA_BUILD_EXECUTION_JSON:";

enum class AppOwnedBuildExecutionPhase { Started, NotRequired, Completed, Failed, CancellationFailed, Stopped };
enum class SkippedBuildReason { LowMemory };

std::string_view wire_name(AppOwnedBuildExecutionPhase phase) noexcept;

// The line without its line feed; "a skipped-Build reason requires the not_required phase".
Result<std::string> app_owned_build_execution_line_with_reason(const std::optional<std::string>& correlation_id,
                                                               AppOwnedBuildExecutionPhase phase,
                                                               std::optional<SkippedBuildReason> reason);
// Builds the line and writes it with its line feed to standard error in one locked write.
Status emit_app_owned_build_execution_phase_for_correlation(const std::optional<std::string>& correlation_id,
                                                            AppOwnedBuildExecutionPhase phase);
// The phase of a terminal line for a Build's error (nothing: success).
AppOwnedBuildExecutionPhase terminal_phase_of(const VelmoraError* error) noexcept;

}  // namespace velmora::commands
