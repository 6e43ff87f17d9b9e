#pragma once
// The server heap limit a save requests, with the conversions between the user's text in decimal
// gigabytes and byte counts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac {

struct IDEApplicationMemoryLimitEdit {
  // Nothing: the Application's default heap limit applies.
  std::optional<std::uint64_t> maxHeapBytes;
  bool operator==(const IDEApplicationMemoryLimitEdit&) const = default;

  // "4" is 4,000,000,000 bytes; "1,5" and "0.5" take a decimal comma or point; at most nine
  // fraction digits; 0 and anything above the largest signed 64-bit value give nothing.
  static std::optional<std::uint64_t> parseGB(std::string_view text);
  static std::string formatGB(std::uint64_t bytes);
  static std::string formatMB(std::uint64_t bytes);
};

}  // namespace velmora::mac
