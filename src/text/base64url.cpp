#include "text/base64url.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace velmora::text {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of one character; the two alphabets differ only in their last two characters.
int sextet(char c, char c62 = '-', char c63 = '_') noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == c62) return 62;
  if (c == c63) return 63;
  return -1;
}

// sextet() of every byte, for one alphabet, placed where it lands in a group's 24 bits: column k
// holds the value of the group's k-th character shifted into its place, and any byte outside the
// alphabet has a bit above those 24 set, so four look-ups OR-ed give both the group's bits and
// whether it was valid.
struct SextetTable {
  static constexpr std::uint32_t kInvalid = 0xFF000000u;
  std::array<std::array<std::uint32_t, 256>, 4> placed{};
  SextetTable(char c62, char c63) noexcept {
    for (int b = 0; b < 256; ++b) {
      const int value = sextet(static_cast<char>(b), c62, c63);
      for (int k = 0; k < 4; ++k) {
        placed[static_cast<std::size_t>(k)][static_cast<std::size_t>(b)] =
            value < 0 ? kInvalid : static_cast<std::uint32_t>(value) << (18 - 6 * k);
      }
    }
  }
  std::uint32_t group(const char* four) const noexcept {
    return placed[0][static_cast<unsigned char>(four[0])] | placed[1][static_cast<unsigned char>(four[1])] |
           placed[2][static_cast<unsigned char>(four[2])] | placed[3][static_cast<unsigned char>(four[3])];
  }
  int operator()(char c) const noexcept {
    const std::uint32_t v = placed[3][static_cast<unsigned char>(c)];
    return v == kInvalid ? -1 : static_cast<int>(v);
  }
};

const SextetTable& table_for(char c62) {
  static const SextetTable url('-', '_');
  static const SextetTable standard('+', '/');
  return c62 == '+' ? standard : url;
}

// The group's three bytes at `out`, in order, and one spare byte after them that the next group
// or the final resize overwrites.
void store_group(char* out, std::uint32_t bits) noexcept {
  std::uint32_t word = bits << 8;
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  std::memcpy(out, &word, sizeof word);
}

std::optional<std::string> decode(std::string_view text, char c62) {
  if (text.size() % 4 == 1) return std::nullopt;
  const SextetTable& value_of = table_for(c62);
  const std::size_t groups = text.size() / 4;
  // Room for the spare byte of the last whole group's store.
  std::string out(groups * 3 + 3, '\0');
  std::size_t written = 0;
  // Four characters are three bytes. A character outside the alphabet anywhere fails the whole
  // text, so the groups' validity is gathered and tested once.
  std::uint32_t invalid = 0;
  const char* in = text.data();
  for (std::size_t g = 0; g < groups; ++g, in += 4, written += 3) {
    const std::uint32_t bits = value_of.group(in);
    invalid |= bits;
    store_group(out.data() + written, bits);
  }
  if ((invalid & SextetTable::kInvalid) != 0) return std::nullopt;
  // The tail of two or three characters is one or two bytes.
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = groups * 4; i < text.size(); ++i) {
    const int value = value_of(text[i]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out[written++] = static_cast<char>((bits >> held) & 0xff);
    }
  }
  // The spare bits of the last character belong to no byte and must be zero.
  if (held > 0 && (bits & ((1u << held) - 1)) != 0) return std::nullopt;
  out.resize(written);
  return out;
}

std::string encode(std::span<const unsigned char> bytes, std::string_view alphabet, bool padded) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += alphabet[(v >> 18) & 0x3f];
    out += alphabet[(v >> 12) & 0x3f];
    if (padded) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(v >> 18) & 0x3f];
    out += alphabet[(v >> 12) & 0x3f];
    out += alphabet[(v >> 6) & 0x3f];
    if (padded) out += '=';
  }
  return out;
}

}  // namespace

std::string base64url_encode(std::span<const unsigned char> bytes) { return encode(bytes, kAlphabet, false); }

std::string base64_encode(std::span<const unsigned char> bytes) { return encode(bytes, kStandardAlphabet, true); }

std::string base64_unpadded_encode(std::span<const unsigned char> bytes) {
  return encode(bytes, kStandardAlphabet, false);
}

bool is_base64url_alphabet(std::string_view text) noexcept {
  for (const char c : text) {
    if (sextet(c) < 0) return false;
  }
  return true;
}

std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, '-'); }

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decode(text.substr(0, text.size() - padding), '+');
}

std::optional<std::string> base64_unpadded_decode(std::string_view text) { return decode(text, '+'); }

}  // namespace velmora::text
