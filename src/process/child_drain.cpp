/*
 * Collects the output and exit status of one child on a single thread. Each pass of the loop in
 * drain_child polls both pipes and the pidfd together, so a child that fills one pipe while the
 * other is quiet does not stall. The exit status is held apart in waited, because exit and end of
 * file can come in either order, and the loop ends only when all three are in.
 */
#include "process/child_drain.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "process/child_wait.hpp"
#include "process/command_errors.hpp"
#include "rt/wait.hpp"

namespace velmora::process {

namespace {

constexpr std::size_t read_chunk = 8'192;

}  // namespace

StreamDrain::StreamDrain(platform::UniqueFd pipe, std::size_t limit) : pipe_(std::move(pipe)), capture_(limit) {}

// Reads once per call: a second read on a drained blocking pipe could hang and starve the other
// descriptors. EINTR and EAGAIN leave the pipe open, so the next poll decides again.
void StreamDrain::read_ready() {
  if (!pipe_.valid()) return;
  char buffer[read_chunk];
  const ssize_t n = ::read(pipe_.get(), buffer, sizeof buffer);
  if (n > 0) {
    capture_.retain(std::string_view(buffer, static_cast<std::size_t>(n)));
    return;
  }
  if (n == 0) {
    result_ = capture_.render();
  } else {
    if (errno == EINTR || errno == EAGAIN) return;
    result_ = std::unexpected(IoError::last());
  }
  // done() looks at the pipe alone, so result_ has to be set before the pipe is closed.
  capture_ = BoundedOutputCapture(0);
  pipe_.reset();
}

std::expected<std::string, IoError> read_bounded_stream(platform::UniqueFd pipe, std::size_t limit) {
  StreamDrain drain(std::move(pipe), limit);
  while (!drain.done()) {
    pollfd p{drain.fd(), POLLIN, 0};
    const auto woke = rt::wait_fds({&p, 1}, rt::Deadline::never(), rt::Interrupt::none());
    if (!woke) {
      return std::unexpected(io_error_of(woke.error()));
    }
    drain.read_ready();
  }
  return drain.take_result();
}

ChildDrain drain_child(platform::SpawnedChild& child, std::size_t limit) {
  GroupInterruption none;
  return drain_child(child, limit, none);
}

ChildDrain drain_child(platform::SpawnedChild& child, std::size_t limit, GroupInterruption& interruption) {
  StreamDrain out(std::move(child.stdout_pipe), limit);
  StreamDrain err(std::move(child.stderr_pipe), limit);
  std::optional<std::expected<int, IoError>> waited;
  const bool interruptible = interruption.interrupt.checkpoint || interruption.interrupt.stop.stop_possible();
  rt::Deadline kill_at = rt::Deadline::never();
  bool killed = false;

  while (!out.done() || !err.done() || !waited) {
    // poll(2) skips a negative descriptor and gives it zero revents, so the child's slot goes
    // quiet once waited is set.
    pollfd fds[3] = {{out.fd(), POLLIN, 0}, {err.fd(), POLLIN, 0}, {waited ? -1 : child.pidfd.get(), POLLIN, 0}};
    // After firing, the interrupt is left out of the wait; a stop that stays requested would
    // otherwise wake every pass.
    const bool watching = interruptible && !interruption.fired && !waited;
    // Once SIGKILL is sent, kill_at lies in the past and would end each wait at once, so it is
    // dropped.
    const auto woke = rt::wait_fds(fds, waited || killed ? rt::Deadline::never() : kill_at,
                                   watching ? interruption.interrupt : rt::Interrupt::none());
    if (woke && !waited && (*woke == rt::Wake::checkpoint || *woke == rt::Wake::stopped)) {
      interruption.fired = true;
      ::kill(-child.pid, SIGTERM);
      kill_at = rt::Deadline::after(std::chrono::seconds(1));
      // Skipping the revents loses nothing: unread data or an unreaped exit is reported again by
      // the next poll.
      continue;
    }
    if (woke && !waited && *woke == rt::Wake::deadline) {
      ::kill(-child.pid, SIGKILL);
      killed = true;
      continue;
    }
    if (!woke) {
      // poll(2) itself failed (resources): nothing more can be observed; what hasn't ended
      // fails with that error, and the child is left to the background reaper.
      const IoError failure = io_error_of(woke.error());
      // A stream that had already ended keeps its own result; only an open one takes the poll
      // error.
      const auto finished = [&](StreamDrain& s) {
        return s.done() ? s.take_result() : std::expected<std::string, IoError>(std::unexpect, failure);
      };
      if (!waited) {
        waited = std::unexpected(failure);
        reap_in_background(std::move(child.pidfd));
      }
      return ChildDrain{finished(out), finished(err), std::move(*waited)};
    }
    if (fds[0].revents != 0) out.read_ready();
    if (fds[1].revents != 0) err.read_ready();
    if (fds[2].revents != 0) {
      auto reaped = try_reap(child.pidfd.get());
      if (!reaped) {
        waited = std::unexpected(std::move(reaped.error()));
        reap_in_background(std::move(child.pidfd));
      } else if (reaped->has_value()) {
        waited = **reaped;
        child.pidfd.reset();
      }
    }
  }
  return ChildDrain{out.take_result(), err.take_result(), std::move(*waited)};
}

}  // namespace velmora::process
