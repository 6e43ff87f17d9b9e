#include "text/text.hpp"

namespace velmora::text {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated three-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xF0\x9F\x98", r},          // truncated four-byte sequence
      {"\xED\xA0\x80", r + r + r},  // surrogate: the second byte is out of range
      {"\xC0\xAF", r + r},          // overlong lead byte
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\u00A0x y\u3000\n"), "x y");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("  "), "");
}

TEST(CountByte, CountsEveryOccurrenceWhateverItsNeighboursAndAlignment) {
  // Neighbours that differ from the byte by one bit or carry (0x00, 0x7F, 0x80, 0xFF) and runs
  // across the eight-byte steps and the tail.
  const std::string mixed("<\x00<\x7f\x80<\xff<<=<\x3c\x3d<<<<<<<<<\xbc", 23);
  const std::vector<std::tuple<std::string, char, std::size_t>> cases = {
      {"", '<', 0},
      {"<", '<', 1},
      {std::string(17, '\x80'), '\x80', 17},
      {std::string(17, '\x80'), '\x00', 0},
      {std::string(9, '\x00'), '\x00', 9},
      {mixed, '<', 16},
      {mixed, '=', 2},
      {mixed, '\xff', 1},
      {mixed, '\xbc', 1},
  };
  for (const auto& [bytes, byte, expected] : cases) {
    EXPECT_EQ(count_byte(bytes, byte), expected) << static_cast<int>(static_cast<unsigned char>(byte));
  }
}

TEST(AsciiCase, LeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_upper("java_home\xC3\xA9"), "JAVA_HOME\xC3\xA9");
  EXPECT_TRUE(ascii_iequals("Token", "TOKEN"));
}

TEST(SplitWhiteSpace, RunsBetweenUnicodeWhiteSpace) {
  using Tokens = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space(""), Tokens{});
  EXPECT_EQ(split_white_space(" \t\n"), Tokens{});
  EXPECT_EQ(split_white_space("  a bc\t d "), (Tokens{"a", "bc", "d"}));
  EXPECT_EQ(split_white_space("a\u3000b\u00a0c"), (Tokens{"a", "b", "c"}));
  EXPECT_EQ(split_white_space("x\xff y"), (Tokens{"x\xff", "y"}));
}

TEST(CodePointBefore, ReadsTheSequenceEndingAtTheOffset) {
  const std::string_view s = "a\u00e9\u20ac\U0001F600\xff";
  EXPECT_EQ(code_point_before(s, 0), std::nullopt);
  EXPECT_EQ(code_point_before(s, 1), U'a');
  EXPECT_EQ(code_point_before(s, 3), U'\u00e9');
  EXPECT_EQ(code_point_before(s, 6), U'\u20ac');
  EXPECT_EQ(code_point_before(s, 10), U'\U0001F600');
  EXPECT_EQ(code_point_before(s, 2), std::nullopt);   // inside a sequence
  EXPECT_EQ(code_point_before(s, 11), std::nullopt);  // an invalid byte
  EXPECT_EQ(code_point_before(s, 12), std::nullopt);  // past the end
}

}  // namespace
}  // namespace velmora::text
