/*
 * Takes unix_time_millis between two system clock readings cut to whole milliseconds and expects
 * it to lie within them. Both ends count, since all three calls can fall in the same millisecond.
 */
#include "platform/wall_clock.hpp"

#include <chrono>

namespace velmora::platform {
namespace {

TEST(WallClock, UnixMillisecondsAgreeWithTheSystemClock) {
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::uint64_t now = unix_time_millis();
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace velmora::platform
