/*
 * Turns the realtime clock into a millisecond count that saturates instead of wrapping.
 */
#include "platform/wall_clock.hpp"

#include <time.h>

#include <limits>

namespace velmora::platform {

std::uint64_t unix_time_millis() noexcept {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(now.tv_sec);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (seconds > kMax / 1000) return kMax;
  const std::uint64_t millis = seconds * 1000;
  const auto sub = static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
  // Comparing with kMax - sub avoids the overflow that adding first could cause: 5 s and 7,900,000
  // ns give 5007.
  return millis > kMax - sub ? kMax : millis + sub;
}

}  // namespace velmora::platform
