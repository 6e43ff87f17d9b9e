/*
 * Builds the error texts that carry a first compiler attempt's failure into a retry's messages,
 * and decides whether an out-of-memory Gradle run earns that retry. The context functions turn a
 * command's output into text, the append functions chain the earlier failure behind it, and the
 * error functions wrap the result around a new error while keeping its cancellation kind. The
 * retry decision records the heap failure first and only then weighs cancellation and earlier use.
 */
#include "commands/build/adaptive_retry.hpp"

#include <fmt/format.h>

#include "build_memory_tuning/failure_kind.hpp"
#include "process/cancellation_marker.hpp"
#include "text/text.hpp"

namespace velmora::commands {
namespace {

constexpr std::string_view kPrevious = "Previous compiler attempt that triggered this adaptive retry: ";

// Gives the new text the kind of the old error. It has no branch for BuildCancelled, which would
// become a plain Message here, so callers must return that kind before calling.
VelmoraError by_kind_rules(const VelmoraError& error, std::string text) {
  if (error.is<VelmoraError::BuildCancellationFailed>()) return VelmoraError::BuildCancellationFailed{std::move(text)};
  return VelmoraError::message(std::move(text));
}

}  // namespace

// Trimming happens before the emptiness tests, so whitespace-only output counts as empty and
// leaves no stray line feed: " a\n" and "  " give "a".
std::string join_non_empty(std::string_view first, std::string_view second) {
  const std::string_view a = text::trim(first);
  const std::string_view b = text::trim(second);
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "\n" + std::string(b);
}

std::string terminal_detail(const process::SupervisedTerminal& terminal) {
  if (terminal.kind == process::SupervisedTerminal::Kind::Cancelled) {
    return join_non_empty(terminal.output.stderr_text, terminal.output.stdout_text);
  }
  return join_non_empty(terminal.output.stdout_text, terminal.output.stderr_text);
}

std::string supervised_command_failure_context(const process::CommandSpec& command,
                                               const process::ProcessOutput& output) {
  return fmt::format("command `{}` failed with status {}: {}", command.program, output.status,
                     join_non_empty(output.stdout_text, output.stderr_text));
}

// Cancellation is tested before the status, so a cancelled terminal yields a context even when its
// status is 0.
std::optional<std::string> supervised_outcome_failure_context(const process::CommandSpec& command,
                                                              const process::SupervisedTerminal& terminal) {
  if (terminal.kind == process::SupervisedTerminal::Kind::Cancelled) {
    const std::string detail = terminal_detail(terminal);
    if (detail.empty()) return fmt::format("command `{}` reached a cancelled terminal", command.program);
    return fmt::format("command `{}` reached a cancelled terminal: {}", command.program, detail);
  }
  if (terminal.output.status == 0) return std::nullopt;
  return supervised_command_failure_context(command, terminal.output);
}

// An empty message leaves out the line feed: with trigger "T" the result is the lead-in followed
// by "T", while "M" gives "M", a line feed, then the lead-in and "T".
std::string append_adaptive_retry_trigger(std::string_view message, const std::optional<std::string>& trigger) {
  if (!trigger) return std::string(message);
  if (message.empty()) return std::string(kPrevious) + *trigger;
  return std::string(message) + "\n" + std::string(kPrevious) + *trigger;
}

// Unlike the function above, a missing context returns the trigger bare, without the lead-in,
// because it is then the only failure being told. The result is empty only when both inputs are.
std::optional<std::string> append_attempt_failure_context(const std::optional<std::string>& context,
                                                          const std::optional<std::string>& trigger) {
  if (!context) return trigger;
  if (!trigger) return context;
  return *context + "\n" + std::string(kPrevious) + *trigger;
}

// Without a trigger there was no earlier attempt to mention, so the error passes through with its
// text and kind intact. With trigger "T", label "L" and error "E" the text is "T; L adaptive retry
// could not start: E".
VelmoraError adaptive_retry_prestart_error(std::string_view label, const std::optional<std::string>& trigger,
                                           VelmoraError error) {
  if (!trigger || error.is<VelmoraError::BuildCancelled>()) return error;
  return by_kind_rules(error, fmt::format("{}; {} adaptive retry could not start: {}", *trigger, label, error.text()));
}

VelmoraError adaptive_retry_terminal_settlement_error(std::string_view label, const std::optional<std::string>& trigger,
                                                      VelmoraError error) {
  if (!trigger || error.is<VelmoraError::BuildCancelled>()) return error;
  return by_kind_rules(
      error, fmt::format("{}; {} adaptive retry terminal settlement failed: {}", *trigger, label, error.text()));
}

// The kind follows the primary error; the secondary one contributes only its text. A cancelled
// primary returns at once and drops the secondary failure. Without a trigger the combined error
// comes back as it is, so the label does not appear in it.
VelmoraError adaptive_retry_error_with_secondary_terminal_failure(std::string_view label,
                                                                  const std::optional<std::string>& trigger,
                                                                  VelmoraError primary, std::string_view what,
                                                                  const VelmoraError& secondary) {
  if (primary.is<VelmoraError::BuildCancelled>()) return primary;
  VelmoraError combined =
      by_kind_rules(primary, fmt::format("{}; additionally failed {}: {}", primary.text(), what, secondary.text()));
  return adaptive_retry_terminal_settlement_error(label, trigger, std::move(combined));
}

VelmoraError adaptive_retry_preparation_error_after_gradle_oom(std::string_view label,
                                                               const process::CommandSpec& command,
                                                               const process::ProcessOutput& output,
                                                               const std::optional<std::string>& trigger,
                                                               VelmoraError error) {
  // This context is never absent, so even a first attempt without a trigger has its out-of-memory
  // failure placed in front of the preparation error.
  const std::string context =
      append_adaptive_retry_trigger(supervised_command_failure_context(command, output), trigger);
  return adaptive_retry_prestart_error(label, context, std::move(error));
}

VelmoraError terminal_settlement_error_with_attempt_context(std::string_view label,
                                                            const std::optional<std::string>& context,
                                                            const std::optional<std::string>& trigger,
                                                            VelmoraError error) {
  // Either text alone is enough to wrap the error. The phrase below depends on the trigger only:
  // context "C" without a trigger gives "C; L terminal settlement failed: E", and the word
  // "adaptive retry" appears only when an earlier attempt exists.
  const auto combined = append_attempt_failure_context(context, trigger);
  if (!combined || error.is<VelmoraError::BuildCancelled>()) return error;
  const std::string_view phrase = trigger ? "adaptive retry terminal settlement failed" : "terminal settlement failed";
  return by_kind_rules(error, fmt::format("{}; {} {}: {}", *combined, label, phrase, error.text()));
}

Result<bool> profiled_supervised_gradle_retry_after_oom(const build_memory_tuning::BuildMemoryTuningRepository& store,
                                                        const build_memory_tuning::BuildMemoryProfileKey& key,
                                                        const process::ProcessOutput& output,
                                                        std::uint64_t attempted_heap, std::uint64_t host_ceiling,
                                                        bool retry_used,
                                                        const std::optional<std::filesystem::path>& cancel_file) {
  using Kind = build_memory_tuning::BuildMemoryFailureKind;
  // The line feed keeps the last line of stdout from running into the first line of stderr, which
  // could hide or forge a match.
  const auto kind =
      build_memory_tuning::classify_exact_build_memory_failure(output.stdout_text + "\n" + output.stderr_text);
  // Other memory failures are neither recorded nor retried, as only these two kinds are treated as
  // curable by a larger heap.
  if (!kind || (*kind != Kind::HeapSpace && *kind != Kind::GcOverhead)) return false;
  // Recording comes before the cancellation and retry_used tests, so a failed second attempt still
  // raises what later builds can learn from. A recording error means no retry, and the caller
  // keeps the original build failure.
  const auto floor = store.record_heap_oom(key, attempted_heap, host_ceiling, *kind);
  if (!floor) return false;
  // A failing cancellation query, unlike a failing recording, is returned as an error.
  if (TRY(process::build_cancellation_requested(cancel_file))) return false;
  // The comparison is strict because repeating the same heap would gain nothing: an attempt at 4
  // units with a floor of 6 is retried, with a floor of 4 it is not.
  return *floor > attempted_heap && !retry_used;
}

}  // namespace velmora::commands
