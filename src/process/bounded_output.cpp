/*
 * Runs one child on the calling thread with a single poll loop over its two output pipes and its
 * pidfd. The loop goes on until the child is reaped and both pipes have closed, so neither an
 * early exit nor an early end of output finishes the run alone. Each pipe belongs to a
 * StrictStream, which collects bytes up to its limit and afterwards just drains. Failures noted on
 * the way are judged after the loop, once a child that outlived the deadline has been killed and
 * reaped.
 */
#include "process/bounded_output.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "process/child_wait.hpp"
#include "process/command_errors.hpp"
#include "process/process_output.hpp"
#include "rt/wait.hpp"

namespace velmora::process {
namespace {

// One pipe read strictly: bytes beyond the limit are read and dropped, and mark the
// stream as failed.
struct StrictStream {
  platform::UniqueFd pipe;
  std::size_t limit = 0;
  std::string bytes;
  bool failed = false;

  bool open() const noexcept { return pipe.valid(); }
  void read_ready() {
    std::array<char, 8192> buffer{};
    ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
    // Nothing was read but the pipe is still usable, so it stays open for the next round of
    // polling.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // Zero is the end of the output and a negative count a read error; both close the pipe, which
    // takes it out of the poll set.
    if (n <= 0) {
      if (n < 0) failed = true;
      pipe.reset();
      return;
    }
    auto count = static_cast<std::size_t>(n);
    // Exactly limit bytes are accepted. With a limit of 10,000, a first read of 8,192 bytes is
    // kept and a second one of the same size makes 16,384, which fails the stream; later reads are
    // then discarded whatever their size.
    if (failed || bytes.size() + count > limit) {
      failed = true;
      bytes.clear();
      return;
    }
    bytes.append(buffer.data(), count);
  }
};

// Signals through the pidfd, which can't hit an unrelated process that has reused the pid. The
// signal goes to the child, not to its descendants.
void kill_child(int pidfd) {
  // Ignored on failure: the child may have exited meanwhile.
  (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

// Waits (without a deadline: the child has been sent SIGKILL) and reaps.
std::expected<int, IoError> reap_killed(int pidfd) {
  for (;;) {
    // Tried before polling, since the child may already have exited; an empty result means it is
    // still running, and the poll below sleeps until the pidfd reports its exit.
    auto reaped = process::try_reap(pidfd);
    if (!reaped) return std::unexpected(reaped.error());
    if (*reaped) return **reaped;
    pollfd fd{pidfd, POLLIN, 0};
    auto woke = rt::wait_fds(std::span(&fd, 1), rt::Deadline::never(), rt::Interrupt::none());
    if (!woke) return std::unexpected(process::io_error_of(woke.error()));
  }
}

}  // namespace

Result<BoundedChildOutput> run_bounded_process_output(const process::CommandSpec& command,
                                                      std::chrono::milliseconds timeout, std::size_t stdout_limit,
                                                      std::size_t stderr_limit) {
  platform::SpawnRequest request = process::prepare_command(command);
  request.in = platform::Stdio::null();
  request.out = platform::Stdio::pipe();
  request.err = platform::Stdio::pipe();
  auto spawned = platform::spawn(request);
  if (!spawned) return VelmoraError::Io{process::io_error_of(spawned.error())};
  if (!spawned->stdout_pipe.valid()) return VelmoraError::message("bounded process stdout was unavailable");
  if (!spawned->stderr_pipe.valid()) return VelmoraError::message("bounded process stderr was unavailable");

  // Taken after the spawn, so the time spent starting the child doesn't count against the timeout.
  const rt::Deadline deadline = rt::Deadline::after(timeout);
  StrictStream out{std::move(spawned->stdout_pipe), stdout_limit, {}, false};
  StrictStream err{std::move(spawned->stderr_pipe), stderr_limit, {}, false};
  const int pidfd = spawned->pidfd.get();
  std::optional<int> wait_status;
  bool timed_out = false;

  while (!wait_status || out.open() || err.open()) {
    // Rebuilt each round from what is still pending; the loop condition guarantees at least one
    // entry.
    std::array<pollfd, 3> fds{};
    std::size_t count = 0;
    if (out.open()) fds[count++] = pollfd{out.pipe.get(), POLLIN, 0};
    if (err.open()) fds[count++] = pollfd{err.pipe.get(), POLLIN, 0};
    if (!wait_status) fds[count++] = pollfd{pidfd, POLLIN, 0};
    auto woke = rt::wait_fds(std::span(fds.data(), count), deadline, rt::Interrupt::none());
    if (!woke) {
      kill_child(pidfd);
      if (!wait_status) (void)reap_killed(pidfd);
      return woke.error();
    }
    // No interrupt is passed, so a wake that isn't ready is taken as the deadline.
    if (*woke != rt::Wake::ready) {
      timed_out = true;
      break;
    }
    for (std::size_t i = 0; i < count; ++i) {
      // Tests for any event rather than POLLIN, because a closed write end may show up as POLLHUP
      // alone and must still lead to the read that sees the end of the output.
      if (fds[i].revents == 0) continue;
      if (out.open() && fds[i].fd == out.pipe.get()) {
        out.read_ready();
      } else if (err.open() && fds[i].fd == err.pipe.get()) {
        err.read_ready();
      } else if (fds[i].fd == pidfd) {
        auto reaped = process::try_reap(pidfd);
        if (!reaped) {
          kill_child(pidfd);
          (void)reap_killed(pidfd);
          return VelmoraError::Io{reaped.error()};
        }
        if (*reaped) wait_status = **reaped;
      }
    }
  }

  // When the child was reaped but a descendant still holds a pipe open, there is nothing left to
  // kill; the run still fails as timed out below.
  if (timed_out && !wait_status) {
    kill_child(pidfd);
    auto reaped = reap_killed(pidfd);
    if (!reaped) return VelmoraError::Io{reaped.error()};
  }
  // An overflowing stream is reported before the deadline: its output was never usable.
  if (out.failed) return VelmoraError::message("bounded process stdout exceeded its limit");
  if (err.failed) return VelmoraError::message("bounded process stderr exceeded its limit");
  if (timed_out) return VelmoraError::message("bounded process timed out");
  // Without a timeout the loop ends only once wait_status is set, so the dereference is valid
  // here.
  return BoundedChildOutput{process::exit_status_from_wait_status(*wait_status), std::move(out.bytes),
                            std::move(err.bytes)};
}

}  // namespace velmora::process
