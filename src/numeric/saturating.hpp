#pragma once
// Unsigned 64-bit arithmetic that stops at the largest value instead of wrapping: for counters,
// byte totals and times plus durations, where a wrapped value would read as a small one.

#include <cstdint>
#include <limits>

namespace velmora::numeric {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

}  // namespace velmora::numeric
