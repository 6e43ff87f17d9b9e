#pragma once
// Unpadded base64url (RFC 4648's URL-safe alphabet, no "="), for tokens and identifiers, and the
// standard padded base64 for texts handed to other programs.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::text {

std::string base64url_encode(std::span<const unsigned char> bytes);
inline std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// RFC 4648's standard alphabet ("+", "/") with "=" padding.
std::string base64_encode(std::span<const unsigned char> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// The standard alphabet without padding, as the age format writes its header values.
std::string base64_unpadded_encode(std::span<const unsigned char> bytes);
inline std::string base64_unpadded_encode(std::string_view bytes) {
  return base64_unpadded_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Whether every character is in the URL-safe alphabet (A-Z, a-z, 0-9, "-", "_").
bool is_base64url_alphabet(std::string_view text) noexcept;

// The bytes of an unpadded text; nothing for a character outside the alphabet, a length no
// base64 text has (a remainder of 1 after dividing by 4), or spare trailing bits that are not zero.
std::optional<std::string> base64url_decode(std::string_view text);

// The bytes of a padded standard text: its length a multiple of 4, at most two "=" at the end and
// nowhere else, and no spare trailing bits set; nothing otherwise.
std::optional<std::string> base64_decode(std::string_view text);

// The bytes of an unpadded standard text, by the rules of base64url_decode: the one canonical
// spelling of its bytes only.
std::optional<std::string> base64_unpadded_decode(std::string_view text);

}  // namespace velmora::text
