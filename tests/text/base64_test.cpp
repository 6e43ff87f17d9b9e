#include <gtest/gtest.h>

#include <random>

#include "text/base64url.hpp"

namespace velmora::text {
namespace {

TEST(Base64, StandardAlphabetWithPaddingAndUrlSafeWithout) {
  // RFC 4648's test vectors, and bytes that land on the two alphabets' differing characters.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& [bytes, standard, url_safe] : cases) {
    EXPECT_EQ(base64_encode(bytes), standard) << bytes;
    EXPECT_EQ(base64url_encode(bytes), url_safe) << bytes;
    EXPECT_EQ(base64_decode(standard), bytes) << standard;
    EXPECT_EQ(base64url_decode(url_safe), bytes) << url_safe;
    // The unpadded standard form: the padded one without its "=".
    const std::string unpadded = standard.substr(0, standard.find('='));
    EXPECT_EQ(base64_unpadded_encode(bytes), unpadded) << bytes;
    EXPECT_EQ(base64_unpadded_decode(unpadded), bytes) << unpadded;
  }
}

TEST(Base64, EveryByteValueRoundTripsInBothAlphabets) {
  std::string bytes;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    bytes.push_back(static_cast<char>(round));  // each length modulo 3
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
  }
}

TEST(Base64, StandardDecodingRefusesWhatNoEncoderWrites) {
  // Missing or extra padding, padding inside, spare bits set, the other alphabet, line breaks.
  for (const std::string_view text :
       {"Zg", "Zg=", "Zg===", "Z===", "Zm=v", "Zh==", "Zm9=", "-_8=", "Zm9v\nYg==", "Zm9vYmFyZm9v*mFy", "Zm9vYmFy\x80m9v"}) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
  // Unpadded: any "=", spare bits set, an impossible length, the URL-safe alphabet, white space.
  for (const std::string_view text : {"Zg==", "Zh", "Zm9", "Z", "-_8", "Zm9v Yg", "Zm9vYg\n"}) {
    EXPECT_EQ(base64_unpadded_decode(text), std::nullopt) << text;
  }
}

// One character at a time, six bits in and eight out: the plain reading of the rules, against which
// the decoders' whole-group reading is compared.
std::optional<std::string> reference_decode(std::string_view text, std::string_view alphabet) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const auto value = alphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  if (held > 0 && (bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

TEST(Base64, DecodersAgreeWithACharacterAtATimeReading) {
  constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Texts of every length up to 40 from the alphabet, with a stray byte (each kind a decoder must
  // refuse: the other alphabet, '=', NUL, a high byte) at a random place, first or last group included.
  std::mt19937 random(75);
  const std::string strays = std::string("+/-_=*\n ") + '\0' + "\x80\xff";
  for (int round = 0; round < 4000; ++round) {
    const std::size_t length = static_cast<std::size_t>(round % 41);
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text.push_back(kUrl[random() % 62]);
    if (round % 3 == 0 && length > 0) text[random() % length] = strays[random() % strays.size()];
    if (round % 7 == 0 && length > 0) text.back() = kUrl[random() % 64];  // spare bits set or not
    EXPECT_EQ(base64url_decode(text), reference_decode(text, kUrl)) << text;
    EXPECT_EQ(base64_unpadded_decode(text), reference_decode(text, kStandard)) << text;
  }
  // A large text decodes in full, and one stray byte anywhere in it refuses it.
  std::string bytes;
  for (int i = 0; i < 300'000; ++i) bytes.push_back(static_cast<char>(random()));
  std::string text = base64_encode(bytes);
  EXPECT_EQ(base64_decode(text), bytes);
  for (const std::size_t at : {std::size_t{0}, text.size() / 2, text.size() - 5}) {
    std::string broken = text;
    broken[at] = '*';
    EXPECT_EQ(base64_decode(broken), std::nullopt) << at;
  }
}

}  // namespace
}  // namespace velmora::text
