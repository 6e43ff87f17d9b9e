/*
 * Checks the Bech32 codec against the valid and invalid strings of BIP 173, then the regrouping
 * between bytes and 5-bit groups on its own. Valid strings go through decode and back through
 * encode, so the two functions check each other, while each invalid string must fail with one
 * exact fault text.
 */
#include "crypto/bech32.hpp"

#include <gtest/gtest.h>

namespace velmora::crypto::bech32 {
namespace {

TEST(Bech32, DecodesBip173ValidStringsAndWritesThemBackInLowerCase) {
  const std::string_view valid[] = {
      "A12UEL5L",
      "a12uel5l",
      "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
      "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
      "11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
      "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
      "?1ezyfcl",
  };
  for (const std::string_view text : valid) {
    const auto decoded = decode(text);
    // Stops the test on a failure, because the lines below dereference the result.
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().text();
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // encode gives lower case whatever the input was, so A12UEL5L comes back as a12uel5l and only
    // upper_case remembers the difference.
    EXPECT_EQ(encode(decoded->hrp, decoded->groups), lower);
    EXPECT_EQ(decoded->upper_case, text == "A12UEL5L");
  }
}

TEST(Bech32, RefusesBip173InvalidStringsWithTheirFault) {
  // The first literals are split after the escape because a hex escape takes in every hex digit
  // that follows: "\x201" would be read as one escape.
  const struct {
    std::string text;
    std::string_view fault;
  } cases[] = {
      {"\x20" "1nwldj5", "invalid character"},
      {"\x7f" "1axkwrx", "invalid character"},
      {"\x80" "1eym55h", "invalid character"},
      {"an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx", "too long"},
      {"pzry9x0s0muk", "missing separator"},
      {"1pzry9x0s0muk", "empty human-readable part"},
      {"x1b4n0q5v", "invalid data character"},
      {"li1dgmt3", "checksum too short"},
      {"de1lg7wt\xff", "invalid character"},
      {"A1G7SGD8", "invalid checksum"},
      {"10a06t8", "empty human-readable part"},
      {"1qzzfhee", "empty human-readable part"},
      {"A12uEL5L", "mixed case"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().text(), c.fault) << c.text;
  }
}

TEST(Bech32, GroupsRoundTripBytesAndRefuseBadPadding) {
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  const std::string bytes("\x00\xff\x10\x20", 4);
  const auto groups = to_groups(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  EXPECT_EQ(groups.size(), 7u);  // 32 bits and 3 of padding
  EXPECT_EQ(from_groups(groups), bytes);
  std::vector<std::uint8_t> bad = groups;
  // The last group holds the final two bits of 0x20, both zero, and three padding bits, so this
  // turns it from 0 into 1.
  bad.back() |= 1;  // a padding bit set
  EXPECT_FALSE(from_groups(bad));
  EXPECT_FALSE(from_groups(std::vector<std::uint8_t>{0}));   // 5 bits of padding
  EXPECT_FALSE(from_groups(std::vector<std::uint8_t>{32}));  // not a 5-bit group
}

}  // namespace
}  // namespace velmora::crypto::bech32
