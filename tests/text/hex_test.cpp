/*
 * Checks the recognisers for UUIDs and hex digits and the hex decoder. The recognisers answer yes
 * or no, while decode_hex yields bytes or an error text whose exact wording is part of the test.
 */
#include "text/hex.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace velmora::text {
namespace {

TEST(IsUuid, GroupsOfHexDigitsInEitherCase) {
  EXPECT_TRUE(is_uuid("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
  EXPECT_TRUE(is_uuid("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
  // The moved hyphen and the final \"g\" keep the length at 36, so a length check alone would let
  // them through.
  for (const std::string_view bad : {
           "",
           "3f2504e0-4f89-11d3-9a0c-0305e82c330",    // short last group
           "3f2504e0-4f89-11d3-9a0c-0305e82c33011",  // long last group
           "3f2504e04f89-11d3-9a0c-0305e82c3301-",   // hyphen moved
           "3f2504e0-4f89-11d3-9a0c-0305e82c330g",
           "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}",
           " 3f2504e0-4f89-11d3-9a0c-0305e82c3301",
       }) {
    EXPECT_FALSE(is_uuid(bad)) << bad;
  }
}

TEST(IsLowerHex, OnlyDigitsAndLowerCaseLetters) {
  EXPECT_TRUE(is_lower_hex("0123456789abcdef"));
  EXPECT_TRUE(is_lower_hex(""));  // the length is the caller's check
  EXPECT_FALSE(is_lower_hex("0123456789abcdeF"));
  EXPECT_FALSE(is_lower_hex("g"));
  EXPECT_TRUE(is_ascii_hex_digit('F'));
  EXPECT_FALSE(is_ascii_hex_digit('g'));
}

TEST(DecodeHex, EitherCaseAndTheFaultsWithTheirPositions) {
  // The explicit length keeps the leading NUL from ending the expected string, and \"?\" stands
  // out if decoding fails.
  EXPECT_EQ(decode_hex("00ff7Fa0").value_or("?"), std::string("\x00\xff\x7f\xa0", 4));
  EXPECT_EQ(decode_hex("").value_or("?"), "");
  // Positions count from zero, and the offending character is shown escaped when it is a control
  // byte.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"abc", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"zz", "Invalid character 'z' at position 0"},
      {"00\n0", "Invalid character '\\n' at position 2"},
      {"00\x01"
       "0",
       "Invalid character '\\u{1}' at position 2"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(decode_hex(text).error(), error) << text;
}

}  // namespace
}  // namespace velmora::text
