#include "server_ports/server_port_lease.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <optional>

namespace velmora::server_ports {

namespace {

// Unlocks and closes one descriptor; the first failure is kept.
void unlock_and_close(platform::UniqueFd fd, std::optional<IoError>& failure) {
  if (!fd.valid()) {
    if (!failure) failure = IoError::from_errno(EBADF);
    return;
  }
  if (::flock(fd.get(), LOCK_UN) != 0 && !failure) failure = IoError::last();
  // No retry on EINTR: the descriptor is gone either way on Linux.
  if (::close(fd.release()) != 0 && !failure && errno != EINTR) failure = IoError::last();
}

}  // namespace

Status ServerPortLease::release_after_failed_spawn(platform::UniqueFd first, platform::UniqueFd second) {
  std::optional<IoError> failure;
  unlock_and_close(std::move(first), failure);
  unlock_and_close(std::move(second), failure);
  if (failure) {
    return VelmoraError::message(
        "cannot synchronously release Zedorizid server-port locks after the target child failed to spawn: " +
        failure->text());
  }
  return ok();
}

}  // namespace velmora::server_ports
