#include "text/base64url.hpp"

#include <array>
#include <cstdint>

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

// sextet() of every byte, for one alphabet: the decoder's inner loop looks values up.
struct SextetTable {
  std::array<std::int8_t, 256> values{};
  SextetTable(char c62, char c63) noexcept {
    for (int b = 0; b < 256; ++b) {
      values[static_cast<std::size_t>(b)] = static_cast<std::int8_t>(sextet(static_cast<char>(b), c62, c63));
    }
  }
  int operator()(char c) const noexcept { return values[static_cast<unsigned char>(c)]; }
};

const SextetTable& table_for(char c62) {
  static const SextetTable url('-', '_');
  static const SextetTable standard('+', '/');
  return c62 == '+' ? standard : url;
}

std::optional<std::string> decode(std::string_view text, char c62) {
  if (text.size() % 4 == 1) return std::nullopt;
  const SextetTable& value_of = table_for(c62);
  std::string out(text.size() * 3 / 4, '\0');
  std::size_t written = 0;
  std::size_t i = 0;
  // Four characters are three bytes; the tail of two or three characters is one or two.
  for (; i + 4 <= text.size(); i += 4) {
    const int a = value_of(text[i]), b = value_of(text[i + 1]);
    const int c = value_of(text[i + 2]), d = value_of(text[i + 3]);
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                   (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    out[written++] = static_cast<char>(v >> 16);
    out[written++] = static_cast<char>((v >> 8) & 0xff);
    out[written++] = static_cast<char>(v & 0xff);
  }
  std::uint32_t bits = 0;
  int held = 0;
  for (; i < text.size(); ++i) {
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
