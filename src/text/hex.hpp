#pragma once
// Hexadecimal digits and the identifiers written with them.

#include <string_view>

namespace velmora::text {

// '0'-'9', 'a'-'f' or 'A'-'F'.
constexpr bool is_ascii_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The textual UUID form: groups of 8, 4, 4, 4 and 12 hex digits (either case) joined by "-",
// nothing before or after.
bool is_uuid(std::string_view s) noexcept;

}  // namespace velmora::text
