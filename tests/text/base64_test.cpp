#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora::text
