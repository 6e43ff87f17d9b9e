// JVM heap-size notation: digits and an optional k/m/g/t unit.

#include "build_memory_policy/jvm_memory_size.hpp"

#include <fmt/format.h>

#include "text/decimal.hpp"

namespace velmora::build_memory_policy {

namespace {

constexpr std::uint64_t kMib = 1024 * 1024;
constexpr std::uint64_t kMinHeapMib = 256;
constexpr std::uint64_t kMaxHeapMib = 131072;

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
  if (__builtin_mul_overflow(count, multiplier, &bytes)) {
    return VelmoraError::message(fmt::format("{} has an {} value that overflows byte accounting", label, option));
  }
  return JvmMemorySize{bytes, bytes / kMib + (bytes % kMib != 0 ? 1 : 0)};
}

Result<JvmMemorySize> parse_jvm_memory_size(std::string_view value, std::string_view label, std::string_view option) {
  const JvmMemorySize size = TRY(translate_jvm_memory_size(value, label, option));
  if (option == "-Xmx") {
    if (size.bytes < kMinHeapMib * kMib) {
      return VelmoraError::message(fmt::format("{} in {} must be at least {} MiB", option, label, kMinHeapMib));
    }
    TRY(validate_heap_range(size.mebibytes, fmt::format("{} in {}", option, label)));
  }
  return size;
}

Result<std::uint64_t> validate_heap_range(std::uint64_t mebibytes, std::string_view label) {
  if (mebibytes < kMinHeapMib || mebibytes > kMaxHeapMib) {
    return VelmoraError::message(fmt::format("{} must be between {} and {} MiB", label, kMinHeapMib, kMaxHeapMib));
  }
  return mebibytes;
}

}  // namespace velmora::build_memory_policy
