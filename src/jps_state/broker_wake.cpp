/*
 * Wakes a polling loop through an eventfd counter: notify_one adds to it, which makes the
 * descriptor readable, and drain sets it back to zero.
 */
#include "jps_state/broker_wake.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "error/io_error.hpp"

namespace velmora::headless_jps {

Result<std::shared_ptr<BrokerWakeNotifier>> BrokerWakeNotifier::create() {
  // Nonblocking mode lets drain return when nothing is pending.
  platform::UniqueFd event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!event)
    return VelmoraError::message("cannot create the broker wake notifier: " + IoError::from_errno(errno).text());
  return std::make_shared<BrokerWakeNotifier>(std::move(event));
}

void BrokerWakeNotifier::notify_one() noexcept {
  const std::uint64_t one = 1;
  // A full counter (never reached) already wakes the loop.
  while (::write(event_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void BrokerWakeNotifier::drain() noexcept {
  // One read takes the whole count: after three notifications it yields 3 and leaves zero.
  std::uint64_t count = 0;
  while (::read(event_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace velmora::headless_jps
