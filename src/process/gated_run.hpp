#pragma once
// Exec-gated supervised runs: for commands that must not begin their real work before the
// engine has durably recorded which exact process they are.
//
// The CommandSpec's program is started behind the exec gate (the wrapper shell leads its own
// session and group and waits), the wrapper's identity is bound, the caller's gate-opening
// steps run in order (foreground-admission check, memory hand-over, the caller's own
// binding), the interactive transport must be healthy and no helper cancellation pending,
// and only then is the gate opened: the wrapper execs the program in the same process,
// session and group. If any step fails the gate stays closed, the program never runs and
// the wrapper is aborted. Supervision itself is run_prepared_bounded_command_with_cancellation.
//
// The steps are the caller's: the build paths bind their admission, Build Accelerator lease
// and broker checks there. Each is optional; the first failure wins.

#include <filesystem>
#include <functional>
#include <optional>

#include "process/command_spec.hpp"
#include "process/supervised_run.hpp"

namespace velmora::process {

inline constexpr std::size_t kGatedRunCaptureLimit = 1 << 20;

struct GateOpeningSteps {
  // Whether the foreground operation may still continue (its cancellation, its deadline).
  std::move_only_function<Status()> foreground_admission_check;
  // Hands the prepared build-memory admission over to the exact process.
  std::move_only_function<Status(const SupervisedProcessIdentity&)> memory_handoff;
  // The caller's own binding of its durable records to the exact process.
  std::move_only_function<Status(const SupervisedProcessIdentity&)> binding;
};

// Cancellation before anything is created is not an error: Cancelled with empty stdout,
// status -1 and stderr "helper cancelled before gate spawn" or "Build cancellation was
// requested before the wrapper gate started". A relative marker ("the cooperative Build
// cancellation marker must be an absolute path"), a marker query error and gate errors fail
// NotSpawned. A program that does not exist is looked up by the wrapper shell, so it ends
// as a Completed run with status 127, not as a spawn failure.
[[nodiscard]] SupervisedRunResult run_command_supervised_with_exec_gate(
    const CommandSpec& spec, GateOpeningSteps steps, std::optional<HelperCancellation> helper_cancellation,
    std::optional<std::filesystem::path> cancel_marker, std::optional<interactive::WorkerPipes> interactive,
    TerminalMemorySlot* terminal_memory);

}  // namespace velmora::process
