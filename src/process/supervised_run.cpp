/*
 * Spawns one command, watches its leader and process group in a loop, and turns the way it ended
 * into a completed, cancelled or failed result that says whether settlement was proved. One
 * Supervision object holds the run: it attaches pipes and readers, binds the identity, calls the
 * hook, then repeats observing, admitting a cancellation, escalating and sleeping until the group
 * is confirmed empty. On that path the leader is reaped only afterwards, because its unreaped pid
 * keeps the group number from being reused while signals may still be sent.
 */
#include "process/supervised_run.hpp"

#include <poll.h>
#include <signal.h>

#include <array>
#include <thread>

#include <fmt/format.h>

#include "process/cancellation_marker.hpp"
#include "process/child_owner.hpp"
#include "process/command_errors.hpp"
#include "process/supervised_readers.hpp"
#include "rt/wait.hpp"

namespace velmora::process {

namespace {

using namespace std::chrono_literals;

constexpr auto kPass = 50ms;
constexpr auto kDrainGrace = 2s;
constexpr auto kCleanupWindow = 2050ms;
constexpr std::array<int, 3> kEscalation = {SIGINT, SIGTERM, SIGKILL};
constexpr std::array<std::chrono::milliseconds, 3> kSignalDelay = {50ms, 1050ms, 3050ms};
// Leaves 5100 - 3050 = 2050 ms after SIGKILL for the group to empty, the same length as
// kCleanupWindow.
constexpr auto kFinalDelay = 5100ms;

constexpr char kLostInWaitLoop[] =
    "lost wait ownership of supervised leader {}; refusing any later signal to numeric process group {}";
constexpr char kLostWhileAdmitting[] =
    "lost wait ownership of supervised leader {} while admitting its cancellation marker; refusing any signal to "
    "numeric process group {}";
constexpr char kLostAfterSignal[] =
    "lost wait ownership of supervised leader {} after an unaccepted group signal; refusing any later signal to "
    "numeric process group {}";

SupervisedCommandError not_spawned(VelmoraError error) {
  return SupervisedCommandError{std::move(error), SupervisedSettlement::NotSpawned};
}
SupervisedCommandError unproved(VelmoraError error) {
  return SupervisedCommandError{std::move(error), SupervisedSettlement::Unproved};
}

// The state of one run between spawn and result.
class Supervision {
 public:
  // pid_ is read from the member owner_, not from the moved-from parameter, so owner_ must stay
  // declared before pid_.
  Supervision(const std::string& program, std::optional<HelperCancellation> helper,
              std::optional<std::filesystem::path> marker, SupervisedChildOwner owner)
      : program_(program),
        helper_(std::move(helper)),
        marker_(std::move(marker)),
        owner_(std::move(owner)),
        pid_(owner_.pid()) {}

  SupervisedRunResult run(platform::SpawnedChild& child, std::size_t capture_limit,
                          std::optional<interactive::WorkerPipes> interactive, TerminalMemorySlot* terminal_memory,
                          SupervisedSpawnHook& hook);

 private:
  // The abort path: kill and settle, then join the failure with the abort's outcome. The
  // readers are awaited (and their texts dropped) only after identity and hook failures.
  SupervisedCommandError fail(VelmoraError primary, bool finish_readers = false) {
    auto aborted = abort_spawned_supervised_process(rt::Deadline::after(kCleanupWindow), owner_, pid_);
    // Only a successful abort proves settlement; otherwise the owner is left unmarked and the
    // abort's error travels with the primary one.
    if (aborted) owner_.mark_settled();
    if (aborted && finish_readers && readers_.stdout_reader && readers_.stderr_reader) {
      (void)std::move(readers_).finish();
    }
    readers_ = SupervisedReaderTasks{};
    tasks_.reset();
    return supervision_error_with_cleanup(std::move(primary), aborted ? ok() : Status(std::move(aborted).error()));
  }
  SupervisedCommandError lost(std::string_view text) {
    // The pid may already have been reused, so this path makes no abort call. The owner is marked
    // settled although the result says Unproved.
    owner_.mark_settled();
    return unproved(VelmoraError::message(std::string(text)));
  }

  // Observes the leader: true when terminal. An observation error takes the abort path; a
  // lost leader ends the run Unproved with `lost_format` (pid, group), and nothing is signalled.
  std::expected<bool, SupervisedCommandError> observe_terminal(const char* lost_format) {
    auto seen = observe_owned_supervised_leader(pid_, owner_.pidfd());
    if (!seen) return std::unexpected(fail(std::move(seen).error()));
    if (*seen == SupervisedLeaderObservation::WaitOwnershipLost) {
      return std::unexpected(lost(fmt::format(fmt::runtime(lost_format), pid_, pid_)));
    }
    return *seen == SupervisedLeaderObservation::Terminal;
  }
  // One escalation step while a cancellation is admitted; `terminal` is the last observation.
  std::optional<SupervisedCommandError> escalate(bool& terminal);
  Result<bool> cancellation_requested() const {
    // A helper request wins without touching the marker, so a failing marker check can end the run
    // only while the helper has not asked.
    if (helper_ && helper_->requested()) return true;
    if (marker_) return cooperative_cancellation_requested(*marker_);
    return false;
  }
  // Sleeps until the earliest pending instant (never more than 50 ms); wakes early when the
  // running leader ends. An instant already past yields once instead.
  void sleep_until_next_pass(bool leader_running);

  const std::string& program_;
  std::optional<HelperCancellation> helper_;
  std::optional<std::filesystem::path> marker_;
  SupervisedChildOwner owner_;
  const std::int32_t pid_;
  SupervisedReaderTasks readers_;
  std::optional<interactive::Tasks> tasks_;

  EmptyProcessGroupSnapshotConfirmation confirmation_;
  // Set when the leader is first seen terminal and never moved, so a group that keeps changing
  // cannot extend its grace.
  std::optional<rt::Clock::time_point> drain_deadline_;
  bool admitted_ = false;
  std::array<rt::Clock::time_point, 3> signal_deadlines_{};
  std::size_t next_signal_ = 0;
  std::optional<rt::Clock::time_point> retry_after_;
  std::optional<VelmoraError> pending_signal_error_;
  // Set together with admitted_; escalate() dereferences it unchecked, so that method must run
  // only after admission.
  std::optional<rt::Clock::time_point> final_deadline_;
};

void Supervision::sleep_until_next_pass(bool leader_running) {
  const auto now = rt::Clock::now();
  auto wake = now + kPass;
  const auto confirmation_due = confirmation_.confirmation_deadline();
  if (confirmation_due) wake = std::min(wake, *confirmation_due);
  // An open confirmation holds back signals, so a signal instant must not set the wake time then.
  // With a signal due 10 ms ago and the confirmation due in 30 ms, the loop would otherwise yield
  // and rescan without pause for 30 ms.
  const bool confirmation_waiting = confirmation_due && now < *confirmation_due;
  if (!confirmation_waiting && admitted_ && next_signal_ <= 2) {
    auto due = signal_deadlines_[next_signal_];
    if (retry_after_) due = std::max(due, *retry_after_);
    wake = std::min(wake, due);
  }
  if (final_deadline_) wake = std::min(wake, *final_deadline_);
  // After admission this instant no longer counts; once past, it would turn every later sleep into
  // a bare yield.
  if (!admitted_ && drain_deadline_) wake = std::min(wake, *drain_deadline_);
  if (wake <= now) {
    std::this_thread::yield();
    return;
  }
  if (leader_running) {
    // A pidfd becomes readable when its process terminates and stays so, which is why a terminal
    // leader gets the plain sleep instead: polling would return at once.
    pollfd exited{owner_.pidfd(), POLLIN, 0};
    (void)rt::wait_fds({&exited, 1}, rt::Deadline::at(wake), rt::Interrupt::none());
  } else {
    rt::sleep_until(rt::Deadline::at(wake), rt::Interrupt::none());
  }
}

// Sends at most one signal per call, then checks the final deadline. A late pass does not skip
// steps: if SIGINT is still unsent 1100 ms after admission, this call sends it and a following one
// sends SIGTERM.
std::optional<SupervisedCommandError> Supervision::escalate(bool& terminal) {
  const auto now = rt::Clock::now();
  const auto due = confirmation_.confirmation_deadline();
  const bool confirmation_waiting = due && now < *due;
  if (next_signal_ <= 2 && now >= signal_deadlines_[next_signal_] && (!retry_after_ || now >= *retry_after_) &&
      !confirmation_waiting) {
    auto signalled = signal_supervised_process_group_observed(pid_, kEscalation[next_signal_]);
    // False means the signal was accepted; true means the group was already gone.
    if (signalled && !*signalled) {
      pending_signal_error_.reset();
      retry_after_.reset();
      ++next_signal_;
    } else {
      auto again = observe_terminal(kLostAfterSignal);
      if (!again) return std::move(again).error();
      terminal = *again;
      if (!signalled) {
        if (!terminal) return fail(std::move(signalled).error());
        // next_signal_ stays put, so the same signal is tried again after 50 ms, and the error is
        // kept in case the final deadline passes first.
        pending_signal_error_ = std::move(signalled).error();
        retry_after_ = rt::Clock::now() + kPass;
      } else {
        if (!terminal) {
          return fail(VelmoraError::message(fmt::format(
              "supervised process group {} disappeared while its owned leader {} was still running", pid_, pid_)));
        }
        pending_signal_error_.reset();
        retry_after_.reset();
        // Past the end of the table: no group is left to signal, and the loop only waits for the
        // empty confirmation or the final deadline.
        next_signal_ = 3;
      }
    }
  }
  if (rt::Clock::now() >= *final_deadline_) {
    if (terminal && pending_signal_error_) return fail(std::move(*pending_signal_error_));
    return fail(VelmoraError::message(
        fmt::format("timed out while settling supervised process group {} for `{}`", pid_, program_)));
  }
  return std::nullopt;
}

// The readers start before the hook, so a program that the hook lets go finds its output pipes
// already being drained. The transport tasks start only once the hook has succeeded.
SupervisedRunResult Supervision::run(platform::SpawnedChild& child, std::size_t capture_limit,
                                     std::optional<interactive::WorkerPipes> interactive,
                                     TerminalMemorySlot* terminal_memory, SupervisedSpawnHook& hook) {
  // Attach: pipes, transport, readers, identity, hook.
  if (!child.stdout_pipe) {
    return std::unexpected(fail(command_io_error_for_program(
        program_, "capture stdout from", IoError::custom(IoKind::other, "stdout pipe was unavailable"))));
  }
  if (!child.stderr_pipe) {
    return std::unexpected(fail(command_io_error_for_program(
        program_, "capture stderr from", IoError::custom(IoKind::other, "stderr pipe was unavailable"))));
  }
  std::optional<interactive::OutputTap> tap;
  if (interactive) {
    auto prepared = interactive::WorkerPipes::prepare(std::move(*interactive), std::move(child.stdin_pipe));
    if (!prepared) return std::unexpected(fail(std::move(prepared).error()));
    tasks_.emplace(std::move(prepared->first));
    tap.emplace(std::move(prepared->second));
  }
  {
    auto out = SupervisedReaderTask::spawn_with_tap(std::move(child.stdout_pipe), capture_limit, std::move(tap));
    if (!out) return std::unexpected(fail(std::move(out).error()));
    readers_.stdout_reader.emplace(std::move(*out));
    auto err = SupervisedReaderTask::spawn(std::move(child.stderr_pipe), capture_limit);
    if (!err) return std::unexpected(fail(std::move(err).error()));
    readers_.stderr_reader.emplace(std::move(*err));
  }
  auto identity = supervised_process_identity(pid_);
  if (!identity) return std::unexpected(fail(std::move(identity).error(), /*finish_readers=*/true));
  if (auto bound = hook(*identity); !bound) return std::unexpected(fail(std::move(bound).error(), true));
  if (tasks_) tasks_->start();

  // Wait loop.
  for (;;) {
    if (tasks_) {
      if (auto healthy = tasks_->require_healthy(); !healthy) return std::unexpected(fail(std::move(healthy).error()));
    }
    auto seen = observe_terminal(kLostInWaitLoop);
    if (!seen) return std::unexpected(std::move(seen).error());
    bool terminal = *seen;
    // Group state while the leader is terminal: live, empty, or unreadable.
    std::optional<bool> group_live;
    bool settled = false;
    if (terminal) {
      const auto now = rt::Clock::now();
      if (!drain_deadline_) drain_deadline_ = now + kDrainGrace;
      const auto live = supervised_process_group_live_member_state(pid_, pid_);
      // A live or unreadable snapshot restarts the confirmation. With an empty view at 0 ms, a
      // live one at 30 ms and an empty one at 60 ms, the group settles at 110 ms at the earliest.
      // An unreadable view leaves group_live unset, which also bars admission below.
      if (!live || *live) {
        confirmation_.clear();
        if (live) group_live = true;
      } else {
        group_live = false;
        settled = confirmation_.observe_complete_empty(now);
      }
    } else {
      confirmation_.clear();
    }
    if (settled) break;

    if (!admitted_ && (!terminal || group_live == true)) {
      auto requested = cancellation_requested();
      if (!requested) return std::unexpected(fail(std::move(requested).error()));
      if (*requested) {
        // The leader may have ended while the request was being checked, so it is observed again.
        // With a terminal leader, admission needs a live member that can still receive signals.
        auto again = observe_terminal(kLostWhileAdmitting);
        if (!again) return std::unexpected(std::move(again).error());
        terminal = *again;
        bool admit = !terminal;
        if (terminal) {
          const auto live = supervised_process_group_live_member_state(pid_, pid_);
          admit = live && *live;
        }
        if (!admit) {
          std::this_thread::yield();  // the exit is handled on the next pass
          continue;
        }
        const auto t = rt::Clock::now();
        for (std::size_t i = 0; i < kSignalDelay.size(); ++i) signal_deadlines_[i] = t + kSignalDelay[i];
        final_deadline_ = t + kFinalDelay;
        next_signal_ = 0;
        admitted_ = true;
      }
    }

    if (!admitted_ && terminal && drain_deadline_ && rt::Clock::now() >= *drain_deadline_) {
      return std::unexpected(fail(VelmoraError::message(
          fmt::format("supervised wrapper for `{}` exited, but process group {} still had live members or an "
                      "incomplete member snapshot after the normal completion grace period",
                      program_, pid_))));
    }

    if (admitted_) {
      if (auto failed = escalate(terminal)) return std::unexpected(std::move(*failed));
    }
    sleep_until_next_pass(!terminal);
  }

  // Completion: the group is settled.
  std::optional<terminal_memory::TerminalMemory> memory;
  // Must come before the reap: capture() reads the resource usage and process instance of the
  // leader while it can still be waited for.
  if (terminal_memory && !admitted_) memory = terminal_memory::capture(*identity);
  auto raw = reap_pinned_supervised_leader(owner_, program_);
  if (!raw) return std::unexpected(unproved(std::move(raw).error()));
  // Bounded by the readers' common grace, so a process that left the group and still holds a pipe
  // cannot stall the result.
  auto [out, err] = std::move(readers_).finish();
  if (tasks_) {
    // The group is settled and the leader reaped by now, so a failure here reports Settled instead
    // of going through fail().
    auto finished = tasks_->finish(admitted_);
    tasks_.reset();
    if (!finished)
      return std::unexpected(SupervisedCommandError{std::move(finished).error(), SupervisedSettlement::Settled});
  }
  ProcessOutput output{std::move(out), std::move(err), exit_status_from_wait_status(*raw)};
  // An admitted cancellation decides the kind even when the leader exited with 0, and the memory
  // slot stays untouched.
  if (admitted_) return SupervisedTerminal::Cancelled(std::move(output));
  if (terminal_memory && *raw == 0) *terminal_memory = std::move(memory);
  return SupervisedTerminal::Completed(std::move(output));
}

}  // namespace

SupervisedRunResult run_prepared_bounded_command_with_cancellation(
    platform::SpawnRequest command, const std::string& program, std::size_t capture_limit,
    std::optional<HelperCancellation> helper_cancellation, std::optional<std::filesystem::path> cancel_marker,
    std::optional<interactive::WorkerPipes> interactive, TerminalMemorySlot* terminal_memory,
    SupervisedSpawnHook hook) {
  auto spawned = platform::spawn(command);
  if (!spawned)
    return std::unexpected(not_spawned(command_io_error_for_program(program, "run", io_error_of(spawned.error()))));
  platform::SpawnedChild& child = *spawned;
  // Group signals need a positive pid, since 0 would address the caller's own group, so no abort
  // is tried. A child may exist, hence Unproved.
  if (child.pid <= 0) {
    return std::unexpected(unproved(command_io_error_for_program(
        program, "identify", IoError::custom(IoKind::other, "spawned child had no process id"))));
  }
  Supervision supervision(program, std::move(helper_cancellation), std::move(cancel_marker),
                          SupervisedChildOwner(std::move(child.pidfd), child.pid));
  return supervision.run(child, capture_limit, std::move(interactive), terminal_memory, hook);
}

}  // namespace velmora::process
