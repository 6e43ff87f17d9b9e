/*
 * Converts between bytes, 5-bit groups and checksummed Bech32 text. Writing runs to_groups, then
 * encode; reading runs decode, then from_groups, and both reading steps refuse bad input rather
 * than repair it. encode and decode share checksum_input and polymod: encode picks the last six
 * groups so that polymod over the whole gives 1, and decode accepts a text only if it does.
 */
#include "crypto/bech32.hpp"

#include <array>

namespace velmora::crypto::bech32 {
namespace {

// A character's position is its 5-bit value, so 'q' is 0 and 'l' is 31.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kMaxLength = 90;

std::uint32_t polymod(std::span<const std::uint8_t> values) {
  static constexpr std::array<std::uint32_t, 5> kGenerator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                                               0x2a1462b3};
  std::uint32_t checksum = 1;
  for (const std::uint8_t value : values) {
    // The checksum holds 30 bits. The 5 that the shift would push out select the generators to
    // fold back in, one per set bit.
    const std::uint32_t top = checksum >> 25;
    checksum = ((checksum & 0x1ffffff) << 5) ^ value;
    for (std::size_t i = 0; i < kGenerator.size(); ++i) {
      if ((top >> i) & 1) checksum ^= kGenerator[i];
    }
  }
  return checksum;
}

// The human-readable part expanded for the checksum, followed by `groups`.
std::vector<std::uint8_t> checksum_input(std::string_view hrp, std::span<const std::uint8_t> groups) {
  std::vector<std::uint8_t> values;
  values.reserve(hrp.size() * 2 + 1 + groups.size() + 6);
  // "age" becomes 3 3 3 0 1 7 5: the high bits of each letter, a zero, then the low five bits.
  for (const char c : hrp) values.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  values.push_back(0);
  for (const char c : hrp) values.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  values.insert(values.end(), groups.begin(), groups.end());
  return values;
}

int charset_index(char c) {
  const auto at = kCharset.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

VelmoraError fault(std::string_view what) { return VelmoraError::message(std::string(what)); }

}  // namespace

std::optional<std::string> encode(std::string_view hrp, std::span<const std::uint8_t> groups) {
  if (hrp.empty() || hrp.size() + 1 + groups.size() + 6 > kMaxLength) return std::nullopt;
  for (const char c : hrp) {
    if (c < 33 || c > 126 || (c >= 'A' && c <= 'Z')) return std::nullopt;
  }
  for (const std::uint8_t group : groups) {
    if (group >= 32) return std::nullopt;
  }
  std::vector<std::uint8_t> values = checksum_input(hrp, groups);
  // Six zero groups stand where the checksum will go; the XOR with 1 makes polymod over the
  // finished text come out as 1.
  values.insert(values.end(), 6, 0);
  const std::uint32_t checksum = polymod(values) ^ 1;
  std::string out(hrp);
  out += '1';
  for (const std::uint8_t group : groups) out += kCharset[group];
  for (int i = 0; i < 6; ++i) out += kCharset[(checksum >> (5 * (5 - i))) & 31];
  return out;
}

Result<Decoded> decode(std::string_view text) {
  if (text.size() > kMaxLength) return fault("too long");
  bool lower = false;
  bool upper = false;
  for (const char c : text) {
    if (c < 33 || c > 126) return fault("invalid character");
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return fault("mixed case");
  // The last '1' is the separator: the charset has no '1', while the prefix may contain one.
  const auto separator = text.rfind('1');
  if (separator == std::string_view::npos) return fault("missing separator");
  if (separator == 0) return fault("empty human-readable part");
  Decoded out;
  out.upper_case = upper;
  for (const char c : text.substr(0, separator)) out.hrp += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const std::string_view data = text.substr(separator + 1);
  if (data.size() < 6) return fault("checksum too short");
  for (const char raw : data) {
    const char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    const int value = charset_index(c);
    if (value < 0) return fault("invalid data character");
    out.groups.push_back(static_cast<std::uint8_t>(value));
  }
  if (polymod(checksum_input(out.hrp, out.groups)) != 1) return fault("invalid checksum");
  out.groups.resize(out.groups.size() - 6);
  return out;
}

std::vector<std::uint8_t> to_groups(std::span<const unsigned char> bytes) {
  std::vector<std::uint8_t> out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (const unsigned char byte : bytes) {
    accumulator = (accumulator << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 31));
    }
  }
  // A single byte 0xff gives 31 and leaves three 1 bits, which move up by 2 to make 28.
  if (bits > 0) out.push_back(static_cast<std::uint8_t>((accumulator << (5 - bits)) & 31));
  return out;
}

std::optional<std::string> from_groups(std::span<const std::uint8_t> groups) {
  std::string out;
  out.reserve(groups.size() * 5 / 8);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (const std::uint8_t group : groups) {
    if (group >= 32) return std::nullopt;
    // At most 7 bits wait and 5 come in, so 12 bits are enough to keep.
    accumulator = ((accumulator << 5) | group) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((accumulator >> bits) & 0xff);
    }
  }
  // Five or more bits left mean a superfluous group, and nonzero padding would let several texts
  // stand for the same bytes. 52 groups are 260 bits: 32 bytes and 4 bits that must be zero.
  if (bits >= 5 || (accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace velmora::crypto::bech32
