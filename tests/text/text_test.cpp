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
