/*
 * Checks UUID spellings and converts between bytes and hexadecimal. Decoding takes two passes:
 * hex_fault first establishes an even length and nothing but digits, then decode_hex joins digit
 * pairs without testing them again. The same hex_fault supplies the error text, so both entry
 * points report identical reasons.
 */
#include "text/hex.hpp"

#include <fmt/format.h>

#include <cstddef>

namespace velmora::text {

bool is_uuid(std::string_view s) noexcept {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      // The bound is tested before each read, so a text that ends early returns false.
      if (at >= s.size() || s[at] != '-') return false;
      ++at;
    }
    for (std::size_t i = 0; i < kGroups[g]; ++i, ++at) {
      if (at >= s.size() || !is_ascii_hex_digit(s[at])) return false;
    }
  }
  // Anything left after the fifth group, such as a closing brace, is refused here.
  return at == s.size();
}

bool is_canonical_lowercase_uuid(std::string_view s) noexcept {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_lower_hex_digit(s[i])) return false;
  }
  return true;
}

std::string to_lower_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    // Going through unsigned char keeps the shift from seeing a negative value: 0xAF gives indexes
    // 10 and 15, "af".
    const auto value = static_cast<unsigned char>(byte);
    out.push_back(kDigits[value >> 4]);
    out.push_back(kDigits[value & 0x0f]);
  }
  return out;
}

namespace {

int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character in single quotes, escaped where it would not show.
std::string quoted_character(char c) {
  switch (c) {
    case '\\':
      return "'\\\\'";
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\0':
      return "'\\0'";
    default:
      break;
  }
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\u{{{:x}}}'", byte);
}

}  // namespace

std::optional<std::string> hex_fault(std::string_view text) {
  // Length is tested before content, so "g" reports an odd length and not an invalid character.
  if (text.size() % 2 != 0) return std::string("Odd number of digits");
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (digit_value(text[at]) < 0) return fmt::format("Invalid character {} at position {}", quoted_character(text[at]), at);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> decode_hex(std::string_view text) {
  if (auto fault = hex_fault(text)) return std::unexpected(std::move(*fault));
  std::string out(text.size() / 2, '\0');
  for (std::size_t at = 0; at < text.size(); at += 2) {
    // The first digit is the high half: "4f" gives (4 << 4) | 15, which is 0x4f.
    out[at / 2] = static_cast<char>((digit_value(text[at]) << 4) | digit_value(text[at + 1]));
  }
  return out;
}

}  // namespace velmora::text
