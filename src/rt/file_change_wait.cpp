#include "rt/file_change_wait.hpp"

namespace velmora::rt {

Wake sleep_until_changed(const platform::FileChangeWatch& watch, Deadline deadline, const Interrupt& interrupt) {
  if (!watch.active()) return sleep_until(deadline, interrupt);
  pollfd changed{watch.fd(), POLLIN, 0};
  auto woke = wait_fds({&changed, 1}, deadline, interrupt);
  // poll(2) fails only when resources run out; then the plain sleep still keeps the cadence.
  if (!woke) return sleep_until(deadline, interrupt);
  return *woke;
}

}  // namespace velmora::rt
