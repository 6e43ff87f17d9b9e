#pragma once
// Hexadecimal digits and the identifiers written with them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::text {

// '0'-'9', 'a'-'f' or 'A'-'F'.
constexpr bool is_ascii_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// '0'-'9' or 'a'-'f': the digits of hashes and identifiers written in lower case.
constexpr bool is_lower_hex_digit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// True when every byte of `s` is a lower-case hex digit (so for the empty text too: callers
// check the length they expect).
constexpr bool is_lower_hex(std::string_view s) noexcept {
  for (const char c : s) {
    if (!is_lower_hex_digit(c)) return false;
  }
  return true;
}

// The textual UUID form: groups of 8, 4, 4, 4 and 12 hex digits (either case) joined by "-",
// nothing before or after.
bool is_uuid(std::string_view s) noexcept;

// The canonical lower-case form: 36 characters, "-" at positions 8, 13, 18 and 23, lower-case
// hex digits everywhere else.
bool is_canonical_lowercase_uuid(std::string_view s) noexcept;

// The bytes as lower-case hexadecimal, two digits per byte.
std::string to_lower_hex(std::string_view bytes);

// Hexadecimal text of either case as bytes. An odd length fails with "Odd number of digits";
// anything other than a digit with "Invalid character 'g' at position 3" (0-based).
std::expected<std::string, std::string> decode_hex(std::string_view text);

// Why a text is not hexadecimal (the reasons of decode_hex), or nothing when it is: for callers
// that decode into storage of their own.
std::optional<std::string> hex_fault(std::string_view text);

}  // namespace velmora::text
