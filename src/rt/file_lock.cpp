#include "rt/file_lock.hpp"

#include <sys/file.h>

#include <cerrno>

#include <fmt/format.h>

namespace velmora::rt {

Result<bool> try_lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return IoError::last();
  }
}

Status lock_exclusive_within(int fd, std::chrono::milliseconds limit, const Interrupt& interrupt,
                             std::chrono::milliseconds poll) {
  const Deadline deadline = Deadline::after(limit);
  for (;;) {
    if (TRY(try_lock_exclusive(fd))) return ok();
    if (deadline.passed()) {
      return IoError::custom(IoKind::timed_out,
                             fmt::format("timed out after {} ms waiting for an exclusive file lock", limit.count()));
    }
    const Wake wake = sleep_until(Deadline::after(poll).earliest(deadline), interrupt);
    if (wake == Wake::stopped || wake == Wake::checkpoint) {
      return IoError::custom(IoKind::interrupted, "stopped while waiting for an exclusive file lock");
    }
  }
}

Status unlock_file(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_UN) == 0) return ok();
    if (errno != EINTR) return IoError::last();
  }
}

}  // namespace velmora::rt
