/*
 * Spawns a child process with both output streams turned into pipes, then repeats one cycle: check
 * the stop flag, ask whether the child has ended, check the deadline, drain the pipes for a short
 * while. The cycle ends with either an exit status or a failure whose child has already gone
 * through settlement. Both outcomes then pass through the same finishing drain, so captured output
 * can be added to the error text as well. Success needs the exit status and both complete stream
 * results; a missing pipe is settled and returned before the cycle starts.
 */
#include "jps_capability/bounded_javac.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include "build_accelerator/watch_stop.hpp"
#include "error/io_error.hpp"
#include "jps_state/owned_child_settlement.hpp"
#include "jps_state/process_settlement.hpp"
#include "process/child_drain.hpp"

namespace velmora::headless_jps {
namespace {

constexpr std::string_view kLabel = "JPS controller javac";
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kFinishWindow = std::chrono::seconds(5);
constexpr auto kForceGrace = std::chrono::milliseconds(5000);

BoundedJavacRun javac_failure(std::string error, bool settled) {
  return std::unexpected(BoundedJavacFailure{std::move(error), settled});
}

// Settles the child and applies the rule: a proved end keeps the text; otherwise the
// settlement's reason is joined and the run counts as unsettled.
BoundedJavacFailure failure_with_settlement(std::string error, platform::SpawnedChild& child,
                                            const std::optional<DurableProcessIdentity>& identity) {
  // The settlement deadline is zero from now, so the only waiting time offered here is the 5 s of
  // kForceGrace.
  const OwnedChildOutcome outcome =
      settle_exact_owned_child(child, identity, kLabel, rt::Deadline::after(rt::Clock::duration::zero()), kForceGrace);
  if (std::holds_alternative<OwnedChildReaped>(outcome)) return {std::move(error), true};
  const std::string& reason = std::get<OwnedChildUnsettled>(outcome).reason;
  // An empty reason is replaced by a fixed sentence, so the joined text still tells why the end is
  // unproved.
  return {combine_reason(
              error, reason.empty() ? fmt::format("{} did not report an exact reaped exit status", kLabel) : reason),
          false};
}

// The child is already running when a pipe turns out to be missing, so it has to be settled before
// the error is returned. If its identity cannot be bound, that reason is joined to the text and
// settlement goes on without an identity.
BoundedJavacRun capture_failure_with_settlement(platform::SpawnedChild& child, std::string_view stream) {
  std::string error = fmt::format("{} {} was not captured", kLabel, stream);
  std::optional<DurableProcessIdentity> identity;
  if (auto bound = bind_spawned_child_identity(child, kLabel)) {
    identity = *bound;
  } else {
    error = combine_reason(error, bound.error().text());
  }
  BoundedJavacFailure failure = failure_with_settlement(std::move(error), child, identity);
  return std::unexpected(std::move(failure));
}

// Decodes a raw wait status: 256 gives "1" (exit code 1), and 9 gives "signal 9".
std::string exit_text(int status) {
  if (WIFEXITED(status)) return std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return std::to_string(status);
}

// Drains whichever pipes are ready, waiting at most `wait`; true when the process descriptor
// reported the child's end.
bool drain_once(std::array<process::StreamDrain*, 2> drains, int pidfd, std::chrono::milliseconds wait) {
  std::vector<pollfd> fds;
  // Finished drains are left out of fds, so positions shift and slot records where each drain
  // went. With stdout finished and stderr open, slot is {-1, 0} and the process descriptor sits at
  // index 1.
  std::array<int, 2> slot{-1, -1};
  for (std::size_t i = 0; i < drains.size(); ++i) {
    if (!drains[i]->done()) {
      slot[i] = static_cast<int>(fds.size());
      fds.push_back({drains[i]->fd(), POLLIN, 0});
    }
  }
  const int pid_slot = pidfd >= 0 ? static_cast<int>(fds.size()) : -1;
  if (pidfd >= 0) fds.push_back({pidfd, POLLIN, 0});
  // Sleeping stands in for the poll when there is nothing to watch, so a calling loop does not
  // spin.
  if (fds.empty()) {
    std::this_thread::sleep_for(wait);
    return false;
  }
  const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  // A timeout and an error such as EINTR are treated alike: the caller's loop comes round and
  // checks its conditions again.
  if (rc <= 0) return false;
  for (std::size_t i = 0; i < drains.size(); ++i) {
    // Any event counts, not just POLLIN. A closed pipe may report only POLLHUP, and skipping the
    // read then would make each later poll return at once without progress.
    if (slot[i] >= 0 && fds[static_cast<std::size_t>(slot[i])].revents != 0) drains[i]->read_ready();
  }
  return pid_slot >= 0 && fds[static_cast<std::size_t>(pid_slot)].revents != 0;
}

}  // namespace

BoundedJavacRun run_bounded_controller_javac(platform::SpawnRequest command) {
  return run_bounded_controller_javac_stop_aware(std::move(command), build_accelerator::watch::STOP_REQUESTED,
                                                 rt::Deadline::after(std::chrono::seconds(120)));
}

BoundedJavacRun run_bounded_controller_javac_stop_aware(platform::SpawnRequest command, const std::atomic<bool>& stop,
                                                        rt::Deadline deadline) {
  // This check and the next come before the spawn, so there is no process to settle and the
  // failure is marked settled.
  if (stop.load(std::memory_order_acquire)) {
    return javac_failure("standalone JPS preload was stopped before controller javac spawn", true);
  }
  if (deadline.passed()) {
    return javac_failure("JPS controller preparation exceeded its time bound before controller javac spawn", true);
  }
  command.out = platform::Stdio::pipe();
  command.err = platform::Stdio::pipe();
  auto spawned = platform::spawn(command);
  if (!spawned) return javac_failure(fmt::format("cannot start {}: {}", kLabel, spawned.error().text()), true);
  platform::SpawnedChild child = std::move(*spawned);
  if (!child.stdout_pipe) return capture_failure_with_settlement(child, "stdout");
  if (!child.stderr_pipe) return capture_failure_with_settlement(child, "stderr");
  // The drains take over the pipes, and the byte limit applies to each stream separately.
  process::StreamDrain out(std::move(child.stdout_pipe), BOUNDED_JAVAC_OUTPUT_BYTES);
  process::StreamDrain err(std::move(child.stderr_pipe), BOUNDED_JAVAC_OUTPUT_BYTES);
  const std::array<process::StreamDrain*, 2> drains{&out, &err};

  std::optional<int> exit_status;
  std::optional<BoundedJavacFailure> failure;
  std::optional<DurableProcessIdentity> identity;
  if (auto bound = bind_spawned_child_identity(child, kLabel)) {
    identity = *bound;
  } else {
    // The failure is stored, not returned: the loop below is skipped, but the finishing drain
    // still collects what the child printed.
    failure = failure_with_settlement(bound.error().text(), child, std::nullopt);
  }
  while (!failure && !exit_status) {
    if (stop.load(std::memory_order_acquire)) {
      failure = failure_with_settlement("standalone JPS preload was stopped during controller javac", child, identity);
      break;
    }
    siginfo_t info{};
    // With WNOHANG a child that is still running gives a return of 0 and leaves si_pid at 0, which
    // is why info is zeroed on every pass. A child that has ended is reaped by this very call, so
    // its status must be kept now.
    if (::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED | WNOHANG) != 0) {
      // After EINTR no failure is set and the loop runs again; any other error sets one, which
      // ends the loop at its condition.
      if (errno != EINTR) {
        failure = failure_with_settlement(
            fmt::format("cannot wait for {}: {}", kLabel, IoError::from_errno(errno).text()), child, identity);
      }
      continue;
    }
    if (info.si_pid != 0) {
      // Rebuilds the raw wait status from the separate code and value, so the W* macros work on
      // it. Exit code 1 becomes 256, death by signal 9 stays 9, and a core dump on signal 11
      // becomes 11 | 0x80 = 139.
      exit_status = info.si_code == CLD_EXITED   ? (info.si_status & 0xFF) << 8
                    : info.si_code == CLD_DUMPED ? info.si_status | 0x80
                                                 : info.si_status;
      break;
    }
    // Tested after waitid, so a child that has already ended counts as exited even when the
    // deadline has passed too.
    if (deadline.passed()) {
      failure = failure_with_settlement(fmt::format("{} exceeded its time bound", kLabel), child, identity);
      break;
    }
    // Rounding up turns a remaining 0.4 ms into 1 ms; truncation would give 0 and a poll that does
    // not wait. The 20 ms cap limits how long a stop request can go unnoticed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.remaining());
    drain_once(drains, child.pidfd.get(), std::min<std::chrono::milliseconds>(kPollInterval, left));
  }

  // Finishing: both streams until their end or the shared 5 s deadline, then the pipes close.
  const rt::Deadline finishing = rt::Deadline::after(kFinishWindow);
  while ((!out.done() || !err.done()) && !finishing.passed()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(finishing.remaining());
    // The process descriptor is left out because it stays readable once the child has ended and
    // would make every poll return immediately.
    drain_once(drains, -1, std::min<std::chrono::milliseconds>(kPollInterval, left));
  }
  const auto receive = [](process::StreamDrain& drain,
                          std::string_view stream) -> std::expected<std::string, std::string> {
    if (!drain.done()) {
      return std::unexpected(fmt::format("{} {} reader did not finish before its bounded deadline", kLabel, stream));
    }
    auto result = drain.take_result();
    if (!result) return std::unexpected(fmt::format("cannot read {} {}: {}", kLabel, stream, result.error().text()));
    return std::move(*result);
  };
  auto stdout_result = receive(out, "stdout");
  auto stderr_result = receive(err, "stderr");
  if (exit_status && stdout_result && stderr_result) {
    return BoundedJavacOutput{std::move(*stdout_result), *exit_status, std::move(*stderr_result)};
  }
  // Without a failure the loop can only have ended with an exit status, so the dereference below
  // is valid.
  std::string text = failure ? failure->error
                             : fmt::format(
                                   "{} exited with status {}, but its bounded diagnostics could not be fully "
                                   "retained",
                                   kLabel, exit_text(*exit_status));
  const auto join_stream = [&](const std::expected<std::string, std::string>& result, std::string_view stream) {
    if (!result) {
      text = combine_reason(text, result.error());
    } else if (!result->empty()) {
      text = combine_reason(text, fmt::format("bounded {} {}:\n{}", kLabel, stream, *result));
    }
  };
  join_stream(stdout_result, "stdout");
  join_stream(stderr_result, "stderr");
  // No stored failure means waitid reaped the child, so the run is settled even though output was
  // lost.
  return javac_failure(std::move(text), failure ? failure->settled : true);
}

}  // namespace velmora::headless_jps
