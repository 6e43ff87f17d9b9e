/*
 * Makes UUID texts out of 16 random bytes, and brings existing ones to lower case so that they can
 * be compared as strings.
 */
#include "support/uuid.hpp"

#include <array>
#include <random>

#include <fmt/format.h>

#include "platform/random.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::mac {

std::string makeUUID() {
  std::array<unsigned char, 16> bytes{};
  if (!platform::fill_random(bytes)) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  // The high half of this byte is the version, so it always prints as 4: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits are the variant and are set to 10, so 0xFF becomes 0xBF and the first digit
  // is 8, 9, A or B.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    fmt::format_to(std::back_inserter(out), "{:02X}", bytes[i]);
  }
  return out;
}

std::optional<std::string> canonicalLowercaseUUID(std::string_view text) {
  if (!text::is_uuid(text)) return std::nullopt;
  return text::ascii_lower(text);
}

}  // namespace velmora::mac
