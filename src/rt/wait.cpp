/*
 * Waits on descriptors with poll(2) while also watching a stop token and a checkpoint. A stop
 * request reaches the sleeping poll through an eventfd kept per thread and added to the polled
 * set. A checkpoint cannot wake poll, so the wait is cut into slices and the checkpoint is asked
 * between them. sleep_until() is the same wait with no descriptors.
 */
#include "rt/wait.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace velmora::rt {

namespace {

// One eventfd per thread, written by the stop callback of the wait in progress.
class ThreadWakeFd {
 public:
  ThreadWakeFd() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~ThreadWakeFd() {
    if (fd_ >= 0) close(fd_);
  }
  ThreadWakeFd(const ThreadWakeFd&) = delete;
  ThreadWakeFd& operator=(const ThreadWakeFd&) = delete;
  int fd() const noexcept { return fd_; }
  void drain() const noexcept {
    std::uint64_t value;
    // The first read resets the counter to zero; the next fails with EAGAIN and ends the loop,
    // which is why the descriptor must be non-blocking.
    while (fd_ >= 0 && read(fd_, &value, sizeof value) > 0) {
    }
  }

 private:
  int fd_;
};

ThreadWakeFd& thread_wake_fd() {
  thread_local ThreadWakeFd fd;
  return fd;
}

struct WakeOnStop {
  int fd;
  void operator()() const noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(fd, &one, sizeof one);
  }
};

}  // namespace

const Interrupt& Interrupt::none() noexcept {
  static const Interrupt instance{};
  return instance;
}

Result<Wake> wait_fds(std::span<pollfd> fds, Deadline deadline, const Interrupt& interrupt) {
  if (interrupt.stop_requested()) return Wake::stopped;
  if (interrupt.checkpoint && interrupt.checkpoint()) return Wake::checkpoint;

  const bool stoppable = interrupt.stop.stop_possible();
  int wake_fd = -1;
  if (stoppable) {
    wake_fd = thread_wake_fd().fd();
    if (wake_fd < 0) return VelmoraError::io_last();
    // Must come before the callback is registered: if stop was already requested, registering runs
    // the callback at once, and a later drain would swallow that wakeup.
    thread_wake_fd().drain();
  }
  std::optional<std::stop_callback<WakeOnStop>> on_stop;
  if (stoppable) on_stop.emplace(interrupt.stop, WakeOnStop{wake_fd});

  std::vector<pollfd> all(fds.begin(), fds.end());
  if (stoppable) all.push_back(pollfd{wake_fd, POLLIN, 0});

  for (;;) {
    const auto now = Clock::now();
    Deadline slice_end = deadline;
    // With 120 ms left and a 50 ms slice, poll runs for about 50, 50 and 20 ms.
    if (interrupt.checkpoint) slice_end = slice_end.earliest(Deadline::after(interrupt.slice, now));
    for (auto& p : all) p.revents = 0;
    const int n = poll(all.data(), all.size(), slice_end.poll_timeout_ms(now));
    if (n < 0) {
      // The retry reads the clock again, so signals do not stretch the wait.
      if (errno == EINTR) continue;
      return VelmoraError::io_last();
    }
    bool ready = false;
    // The wake descriptor sits past fds.size(), so it never counts as ready; the stop check below
    // reports it.
    for (std::size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      if (all[i].revents != 0) ready = true;
    }
    if (ready) return Wake::ready;
    if (interrupt.stop_requested()) return Wake::stopped;
    if (deadline.passed()) return Wake::deadline;
    if (interrupt.checkpoint && interrupt.checkpoint()) return Wake::checkpoint;
  }
}

Wake sleep_until(Deadline deadline, const Interrupt& interrupt) {
  auto woke = wait_fds({}, deadline, interrupt);
  // With no descriptors poll can only fail on resource exhaustion; fall back to a plain sleep.
  if (!woke) {
    if (!deadline.is_never()) std::this_thread::sleep_until(deadline.instant());
    return Wake::deadline;
  }
  return *woke;
}

}  // namespace velmora::rt
