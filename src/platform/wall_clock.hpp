#pragma once
// The wall clock as the records and reports write their times.

#include <cstdint>

namespace velmora::platform {

// Milliseconds since the Unix epoch (whole seconds * 1000 + nanoseconds / 1,000,000, truncated);
// 0 while the clock reads before the epoch, the largest value where the count would overflow.
std::uint64_t unix_time_millis() noexcept;

}  // namespace velmora::platform
