/*
 * Turns a JVM size into a byte count and a rounded-up MiB count. The last letter is split off, the
 * digits are parsed, and the two are multiplied with overflow checked at both steps.
 */
#include "jvm_memory_size/jvm_memory_size.hpp"

#include <fmt/format.h>

#include "text/decimal.hpp"

namespace velmora::jvm_memory_size {

namespace {

constexpr std::uint64_t kMib = 1024 * 1024;

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

Result<JvmMemorySize> translate_jvm_memory_size(std::string_view value, std::string_view label,
                                                std::string_view option) {
  if (value.empty()) return VelmoraError::message(fmt::format("{} has an empty {} value", label, option));
  std::string_view number = value;
  char unit = 0;
  if (ascii_letter(value.back())) {
    unit = value.back();
    number.remove_suffix(1);
  }
  const auto invalid_size = [&] {
    return VelmoraError::message(
        fmt::format("{} has an invalid {} size; expected positive integer bytes or a k/m/g/t suffix", label, option));
  };
  // Only one letter was removed, so `1kb` leaves `1k` and fails here, while `12x` leaves `12` and
  // fails later as an unknown unit.
  if (!text::is_ascii_digits(number)) return invalid_size();
  const auto parsed = text::parse_decimal<std::uint64_t>(number);
  if (!parsed) {
    return VelmoraError::message(
        fmt::format("{} has an {} magnitude that overflows unsigned 64-bit accounting", label, option));
  }
  const std::uint64_t count = *parsed;
  if (count == 0) return VelmoraError::message(fmt::format("{} has a zero {} value", label, option));
  std::uint64_t multiplier = 1;
  switch (unit) {
    case 0:
      break;
    case 'k':
    case 'K':
      multiplier = std::uint64_t{1} << 10;
      break;
    case 'm':
    case 'M':
      multiplier = std::uint64_t{1} << 20;
      break;
    case 'g':
    case 'G':
      multiplier = std::uint64_t{1} << 30;
      break;
    case 't':
    case 'T':
      multiplier = std::uint64_t{1} << 40;
      break;
    default:
      return VelmoraError::message(fmt::format("{} has an invalid {} unit; expected k, m, g, or t", label, option));
  }
  std::uint64_t bytes = 0;
  // The digits can fit while the product does not: `16777216t` is 2^24 times 2^40, one past the
  // 64-bit range.
  if (__builtin_mul_overflow(count, multiplier, &bytes)) {
    return VelmoraError::message(fmt::format("{} has an {} value that overflows byte accounting", label, option));
  }
  // Testing the remainder rounds up without an addition that could wrap near the maximum. `1536k`
  // is 1572864 bytes, 1 MiB and a remainder, so 2.
  return JvmMemorySize{bytes, bytes / kMib + (bytes % kMib != 0 ? 1 : 0)};
}

}  // namespace velmora::jvm_memory_size
