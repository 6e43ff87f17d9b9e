/*
 * Converts heap sizes between byte counts and the short texts used in JVM options. Formatting
 * rounds up and picks the unit, while parsing takes the unit from the last character and refuses a
 * product that would not fit in 64 bits.
 */
#include "server_memory_tuning/heap_size.hpp"

#include <fmt/format.h>

#include <limits>

#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::server_memory_tuning {

namespace {

constexpr std::uint64_t kMebibyte = 1024 * 1024;
constexpr std::uint64_t kLargestFormattable = std::numeric_limits<std::uint64_t>::max() - kMebibyte + 1;

}  // namespace

Result<std::string> format_gradle_heap_size(std::uint64_t bytes) {
  if (bytes == 0) return VelmoraError::message("JVM heap size must be greater than zero");
  if (bytes > kLargestFormattable) return VelmoraError::message("JVM heap size is too large");
  // Adding the remainder separately avoids an overflow before the division. 1 GiB gives 1024 and
  // prints as "1g"; one byte more gives 1025 and prints as "1025m".
  const std::uint64_t mebibytes = bytes / kMebibyte + (bytes % kMebibyte != 0 ? 1 : 0);
  if (mebibytes % 1024 == 0) return fmt::format("{}g", mebibytes / 1024);
  return fmt::format("{}m", mebibytes);
}

Result<std::uint64_t> parse_gradle_heap_size_bytes(std::string_view text) {
  std::string_view value = text::trim(text);
  if (value.size() >= 4 && (value.starts_with("-Xmx") || value.starts_with("-Xms"))) value.remove_prefix(4);
  // Captures `value` by reference, so the message quotes the text after trimming and prefix
  // removal.
  const auto refuse = [&] {
    return VelmoraError::message(
        fmt::format("invalid JVM heap size `{}`; expected a positive integral k, m, or g value", value));
  };
  if (value.size() < 2) return refuse();
  std::uint64_t unit = 0;
  switch (value.back()) {
    case 'k':
    case 'K':
      unit = 1024;
      break;
    case 'm':
    case 'M':
      unit = kMebibyte;
      break;
    case 'g':
    case 'G':
      unit = 1024 * kMebibyte;
      break;
    default:
      return refuse();
  }
  const auto number = text::parse_decimal<std::uint64_t>(value.substr(0, value.size() - 1), text::PlusSign::accepted);
  // Dividing the maximum by the unit tests the product before it is made: with "g" the largest
  // accepted number is 2^34 - 1.
  if (!number || *number == 0 || *number > std::numeric_limits<std::uint64_t>::max() / unit) return refuse();
  return *number * unit;
}

}  // namespace velmora::server_memory_tuning
