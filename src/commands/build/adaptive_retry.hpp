#pragma once
// The one out-of-memory retry of a supervised Gradle run and the message rules that carry the
// failure of the first attempt (the trigger) into every message of the second. Kind rules: a
// BuildCancelled error passes unchanged, a BuildCancellationFailed keeps its kind with the new
// text, any other error becomes a Message with its display text embedded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "build_memory_tuning/heap_floors.hpp"
#include "error/result.hpp"
#include "process/command_spec.hpp"
#include "process/supervised_run.hpp"

namespace velmora::commands {

// The two texts trimmed, the non-empty ones joined by a line feed.
std::string join_non_empty(std::string_view first, std::string_view second);
// Trimmed non-empty stdout and stderr joined by a line feed: stdout first for a completed
// terminal, stderr first for a cancelled one.
std::string terminal_detail(const process::SupervisedTerminal& terminal);
// "command `{program}` failed with status {status}: {detail}".
std::string supervised_command_failure_context(const process::CommandSpec& command,
                                               const process::ProcessOutput& output);
// A cancelled terminal's "command `{}` reached a cancelled terminal[: {detail}]", a failed one's
// context; nothing for status 0.
std::optional<std::string> supervised_outcome_failure_context(const process::CommandSpec& command,
                                                              const process::SupervisedTerminal& terminal);

std::string append_adaptive_retry_trigger(std::string_view message, const std::optional<std::string>& trigger);
std::optional<std::string> append_attempt_failure_context(const std::optional<std::string>& context,
                                                          const std::optional<std::string>& trigger);
VelmoraError adaptive_retry_prestart_error(std::string_view label, const std::optional<std::string>& trigger,
                                           VelmoraError error);
VelmoraError adaptive_retry_terminal_settlement_error(std::string_view label, const std::optional<std::string>& trigger,
                                                      VelmoraError error);
VelmoraError adaptive_retry_error_with_secondary_terminal_failure(std::string_view label,
                                                                  const std::optional<std::string>& trigger,
                                                                  VelmoraError primary, std::string_view what,
                                                                  const VelmoraError& secondary);
VelmoraError adaptive_retry_preparation_error_after_gradle_oom(std::string_view label,
                                                               const process::CommandSpec& command,
                                                               const process::ProcessOutput& output,
                                                               const std::optional<std::string>& trigger,
                                                               VelmoraError error);
VelmoraError terminal_settlement_error_with_attempt_context(std::string_view label,
                                                            const std::optional<std::string>& context,
                                                            const std::optional<std::string>& trigger,
                                                            VelmoraError error);

// After a failed (not cancelled) supervised Gradle run: a Java heap failure in its output is
// learned (always), and a retry is due when the learned floor exceeds the attempted heap, no
// retry was used yet and no cancellation is requested. Learning failures only prevent the retry.
Result<bool> profiled_supervised_gradle_retry_after_oom(const build_memory_tuning::BuildMemoryTuningRepository& store,
                                                        const build_memory_tuning::BuildMemoryProfileKey& key,
                                                        const process::ProcessOutput& output,
                                                        std::uint64_t attempted_heap, std::uint64_t host_ceiling,
                                                        bool retry_used,
                                                        const std::optional<std::filesystem::path>& cancel_file);

}  // namespace velmora::commands
