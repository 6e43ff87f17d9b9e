/*
 * Settles a spawned child by polling two separate facts: whether the kernel shows it as exited,
 * read from its pidfd, and whether waitid hands over its status. Settlement first tries to reap,
 * then binds a capability to the recorded identity, waits for a voluntary exit, kills if needed
 * and keeps reaping until the grace ends. Failures along the way do not stop it where it can still
 * go on; they are joined into one reason that is returned only if the child is never reaped. The
 * remaining functions make session ids, peek at a child's status without reaping it, and render
 * statuses and reasons as text.
 */
#include "jps_state/owned_child_settlement.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "error/io_error.hpp"
#include "jps_records/exact_process_capability.hpp"
#include "platform/process_instance_id.hpp"
#include "platform/random.hpp"

namespace velmora::headless_jps {
namespace {

std::string settlement_errno_text(int error_number) { return IoError::from_errno(error_number).text(); }

// The non-blocking wait on an own child: its raw wait status once it has exited.
std::expected<std::optional<int>, std::string> try_wait_owned(const platform::SpawnedChild& child) {
  // Zeroed because waitid with WNOHANG also returns 0 when no child has exited; si_pid still being
  // 0 is what tells that case apart.
  siginfo_t info{};
  // Without WNOWAIT a successful wait reaps the child, so its status can be collected only once
  // and the caller must return it.
  const int rc = child.pidfd ? ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED | WNOHANG)
                             : ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG);
  if (rc != 0) {
    // An interrupted wait counts as still running; the polling callers simply ask again.
    if (errno == EINTR) return std::optional<int>();
    return std::unexpected(settlement_errno_text(errno));
  }
  if (info.si_pid == 0) return std::optional<int>();
  // waitid reports the cause and the value separately, so the classic wait status is rebuilt for
  // the W* macros: exit code 3 becomes 0x300, signal 9 stays 9, and signal 11 with a core dump
  // becomes 11 | 0x80 = 139.
  switch (info.si_code) {
    case CLD_EXITED:
      return std::optional<int>((info.si_status & 0xFF) << 8);
    case CLD_DUMPED:
      return std::optional<int>(info.si_status | 0x80);
    default:
      return std::optional<int>(info.si_status);
  }
}

// An own unreaped child's pidfd refers to exactly its instance: the kernel keeps the pid
// reserved until the reap, so nothing signalled through it can be another process.
class OwnedPidfdCapability final : public ExactUnixProcessCapability {
 public:
  explicit OwnedPidfdCapability(platform::UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}
  std::expected<void, std::string> signal_exact(std::int32_t signal) override {
    // ESRCH means the process has already ended, which is what the signal was to achieve, so it
    // counts as success.
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) == 0 || errno == ESRCH) return {};
    return std::unexpected(settlement_errno_text(errno));
  }
  std::expected<bool, std::string> is_exited_exact() override {
    // A pidfd turns readable when its process exits, even before the reap. The zero timeout makes
    // this a pure check that consumes no status.
    pollfd entry{pidfd_.get(), POLLIN, 0};
    const int rc = ::poll(&entry, 1, 0);
    if (rc < 0) return std::unexpected(settlement_errno_text(errno));
    return rc > 0 && (entry.revents & (POLLIN | POLLHUP)) != 0;
  }

 private:
  platform::UniqueFd pidfd_;
};

void poll_pause(rt::Deadline bound) {
  const auto left = bound.remaining();
  if (left <= rt::Clock::duration::zero()) return;
  // Sleeps 10 ms or the time left, whichever is shorter, so that a polling loop wakes at its bound
  // and not up to 10 ms after it.
  std::this_thread::sleep_for(std::min<rt::Clock::duration>(left, std::chrono::milliseconds(10)));
}

}  // namespace

std::uint64_t fresh_execution_session_id() {
  std::array<unsigned char, 8> bytes{};
  if (!platform::fill_random(bytes)) {
    // The kernel's generator does not fail once the system is up; without it no id is safe.
    std::fputs("cannot read the system random generator for an execution session id\n", stderr);
    std::abort();
  }
  std::uint64_t value = 0;
  for (const unsigned char byte : bytes) value = (value << 8) | byte;
  // Clearing the top bit keeps the id within a signed 64-bit integer; the one remaining bad value,
  // 0, becomes 1.
  value &= 0x7FFF'FFFF'FFFF'FFFFull;
  return value == 0 ? 1 : value;
}

std::expected<std::optional<int>, std::string> exited_without_reaping(const platform::SpawnedChild& child) {
  siginfo_t info{};
  // WNOWAIT leaves the status in place, so a later try_wait_owned can still collect it. Only the
  // pidfd is used here, with no fallback to the pid.
  if (::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::unexpected(settlement_errno_text(errno));
  }
  if (info.si_pid == 0) return std::optional<int>();
  if (info.si_code == CLD_EXITED) return std::optional<int>((info.si_status & 0xFF) << 8);
  // A core dump is reported by its signal alone: 11 here, where try_wait_owned gives 139. Both
  // display as "signal: 11".
  return std::optional<int>(info.si_status & 0x7F);
}

std::string wait_status_display(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

std::string combine_reason(std::string_view first, std::optional<std::string_view> second) {
  if (!second) return std::string(first);
  return fmt::format("{}; {}", first, *second);
}

OwnedChildOutcome settle_exact_owned_child(platform::SpawnedChild& child,
                                           const std::optional<DurableProcessIdentity>& identity,
                                           std::string_view label, rt::Deadline deadline,
                                           std::chrono::milliseconds force_grace) {
  // Every return of OwnedChildUnsettled comes after at least one append, which is what makes
  // dereferencing the optional valid there.
  std::optional<std::string> reason;
  const auto append = [&](std::string clause) {
    reason = reason ? combine_reason(*reason, clause) : std::move(clause);
  };
  bool probe_failed = false;
  // A child that has already exited is reaped here whether or not an identity was recorded, since
  // reaping needs no signal.
  if (auto probe = try_wait_owned(child); !probe) {
    append(fmt::format("cannot inspect {} before exact settlement: {}", label, probe.error()));
    probe_failed = true;
  } else if (*probe) {
    return OwnedChildReaped{**probe};
  }
  if (!identity) {
    append(fmt::format("refusing to signal {} because its exact durable process identity is unavailable", label));
    return OwnedChildUnsettled{*reason};
  }

  std::unique_ptr<ExactUnixProcessCapability> capability;
  // The identity now behind the pid must match the recorded one, and the recorded pid must be this
  // child's. Each mismatch adds its clause and leaves the capability empty, which selects the
  // passive wait below.
  const auto current = platform::current_process_instance_id(static_cast<std::int32_t>(identity->pid));
  if (!current) {
    append(fmt::format("recorded {} pid {} exited before exact process-capability binding", label, identity->pid));
  } else if (*current != identity->process_instance_id || identity->pid != static_cast<std::uint32_t>(child.pid)) {
    append(fmt::format("refusing to settle recorded {} pid {} because it belongs to another process instance", label,
                       identity->pid));
  } else if (!child.pidfd) {
    append(fmt::format("cannot bind recorded {} pid {} to a kernel process capability: {}", label, identity->pid,
                       "the child holds no process descriptor"));
  } else {
    // The capability owns a duplicate, so closing it leaves the child's own descriptor open for
    // the waits that follow.
    const int duplicate = ::fcntl(child.pidfd.get(), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
      append(fmt::format("cannot bind recorded {} pid {} to a kernel process capability: {}", label, identity->pid,
                         settlement_errno_text(errno)));
    } else {
      capability = std::make_unique<OwnedPidfdCapability>(platform::UniqueFd(duplicate));
    }
  }

  if (!capability) {  // passive: nothing is ever signalled
    // Only the first failed wait adds a clause; otherwise the reason would grow with every poll.
    bool reported = false;
    while (true) {
      if (auto waited = try_wait_owned(child); !waited) {
        if (!reported) {
          append(fmt::format("cannot re-inspect {} after exact process-capability binding failed: {}", label,
                             waited.error()));
          reported = true;
        }
      } else if (*waited) {
        return OwnedChildReaped{**waited};
      }
      // Tested after the wait, so a deadline that has already passed still allows one attempt to
      // reap.
      if (deadline.passed()) return OwnedChildUnsettled{*reason};
      poll_pause(deadline);
    }
  }

  const std::uint32_t pid = identity->pid;
  // Killing is the default; only a proven exit turns it off.
  bool force = true;
  bool exit_seen = false;
  // When the first reap probe failed, the graceful wait is skipped: a single exit check decides
  // between killing now and going straight to the reaping loop.
  if (probe_failed) {
    const auto exited = capability->is_exited_exact();
    if (!exited) {
      append(fmt::format("cannot inspect kernel-bound {} pid {} after reap-probe failure: {}", label, pid,
                         exited.error()));
    } else if (*exited) {
      force = false;
      exit_seen = true;
    }
  } else {
    while (true) {
      const auto exited = capability->is_exited_exact();
      bool inspection_failed = false;
      if (!exited) {
        append(fmt::format("cannot inspect kernel-bound {} pid {} during graceful settlement: {}", label, pid,
                           exited.error()));
        inspection_failed = true;
      }
      // The exit is read before the reap is tried, so a child seen as exited but not yet handed
      // over leaves the loop without being signalled.
      const bool kernel_exited = exited && *exited;
      auto waited = try_wait_owned(child);
      if (!waited) {
        append(fmt::format("cannot reap {} during graceful settlement: {}", label, waited.error()));
        // Waiting further cannot be relied on once the reap fails, so the kernel's view decides:
        // an exited child is not signalled, one not known to have exited is.
        force = !kernel_exited;
        exit_seen = kernel_exited;
        break;
      }
      if (*waited) return OwnedChildReaped{**waited};
      // Reached only after the reap attempt, so a child that has ended is still collected;
      // otherwise force stays true and SIGKILL follows.
      if (inspection_failed) break;
      if (kernel_exited) {
        force = false;
        exit_seen = true;
        break;
      }
      if (deadline.passed()) break;
      poll_pause(deadline);
    }
  }
  if (force) {
    // A failed signal is recorded but does not end the settlement, as the child may still exit and
    // be reaped within the grace.
    if (auto sent = capability->signal_exact(SIGKILL); !sent) {
      append(fmt::format("cannot force-signal kernel-bound {} pid {}: {}", label, pid, sent.error()));
    }
    exit_seen = false;
  }
  // The grace starts here, after the signal, so time spent on the graceful wait does not shorten
  // it.
  const rt::Deadline force_deadline = rt::Deadline::after(force_grace);
  bool inspect_reported = false;
  bool reap_reported = false;
  while (true) {
    if (const auto exited = capability->is_exited_exact(); !exited) {
      if (!inspect_reported) {
        append(fmt::format("cannot inspect kernel-bound {} pid {} after force signal: {}", label, pid, exited.error()));
        inspect_reported = true;
      }
    } else if (*exited) {
      exit_seen = true;
    }
    if (auto waited = try_wait_owned(child); !waited) {
      if (!reap_reported) {
        append(fmt::format("cannot reap {} after force signal: {}", label, waited.error()));
        reap_reported = true;
      }
    } else if (*waited) {
      return OwnedChildReaped{**waited};
    }
    if (force_deadline.passed()) {
      // Tells a child that is dead but uncollected from one that never showed an exit; the two
      // call for different follow-up.
      append(exit_seen ? fmt::format("kernel-bound {} pid {} exited but was not reaped before its bounded deadline",
                                     label, pid)
                       : fmt::format("kernel-bound {} pid {} did not settle before its bounded deadline", label, pid));
      return OwnedChildUnsettled{*reason};
    }
    poll_pause(force_deadline);
  }
}

}  // namespace velmora::headless_jps
