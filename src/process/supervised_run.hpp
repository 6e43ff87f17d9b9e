#pragma once
// The cancellable supervised run: the one way the engine runs a long external tool so that
// it can say exactly what ran, what it printed, and that every process it started has ended.
//
// The prepared command is spawned as the leader of a private session and process group
// (the command must ask for a new session; the identity step verifies it), its exact
// identity is bound and handed to the caller's hook (which, for a gated command, is what
// lets the leader run the real program), both outputs are captured by background readers,
// and the leader and its group are watched in passes at most 50 ms apart. Cancellation
// (the helper flag or deadline, or the existence of the cancel marker) is admitted only
// while something can still be signalled, and escalates SIGINT, SIGTERM and SIGKILL to the
// group 50 ms, 1.05 s and 3.05 s after admission. A result is reported only after the group
// was seen without live members twice at least 50 ms apart and the leader was reaped.
//
// Every failure after the spawn aborts the child (SIGKILL to the group until settled,
// bounded by a cleanup deadline 2.05 s after the failure) and says whether settlement was
// proved. No group is signalled once wait ownership of its leader is lost.
//
// Blocks the calling thread for the whole run; the hook runs on it too.

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/spawn.hpp"
#include "process/process_output.hpp"
#include "process/settlement.hpp"
#include "process/supervised_identity.hpp"
#include "process/terminal_memory.hpp"
#include "process_interactive/transport.hpp"
#include "rt/deadline.hpp"

namespace velmora::process {

// An in-process cancellation: a flag the caller sets, and a deadline.
struct HelperCancellation {
  std::shared_ptr<const std::atomic<bool>> flag;
  rt::Clock::time_point deadline = rt::Clock::time_point::max();

  bool requested(rt::Clock::time_point now = rt::Clock::now()) const noexcept {
    return (flag && flag->load(std::memory_order_acquire)) || now >= deadline;
  }
};

struct SupervisedTerminal {
  enum class Kind { Completed, Cancelled };
  Kind kind = Kind::Completed;
  ProcessOutput output;

  static SupervisedTerminal Completed(ProcessOutput o) { return {Kind::Completed, std::move(o)}; }
  static SupervisedTerminal Cancelled(ProcessOutput o) { return {Kind::Cancelled, std::move(o)}; }
};

using SupervisedRunResult = std::expected<SupervisedTerminal, SupervisedCommandError>;

// Called once with the leader's identity, after both readers run and before the wait loop.
// A failure aborts the child and becomes the run's error.
using SupervisedSpawnHook = std::move_only_function<Status(const SupervisedProcessIdentity&)>;

// Where the caller wants the terminal leader's memory: written only for a Completed run whose
// raw wait status is 0 (with the record, or nothing when none could be captured).
using TerminalMemorySlot = std::optional<terminal_memory::TerminalMemory>;

// stdout and stderr of `command` must be pipes; stdin as the caller set it (a pipe when
// `interactive` is given).
[[nodiscard]] SupervisedRunResult run_prepared_bounded_command_with_cancellation(
    platform::SpawnRequest command, const std::string& program, std::size_t capture_limit,
    std::optional<HelperCancellation> helper_cancellation, std::optional<std::filesystem::path> cancel_marker,
    std::optional<interactive::WorkerPipes> interactive, TerminalMemorySlot* terminal_memory, SupervisedSpawnHook hook);

}  // namespace velmora::process
