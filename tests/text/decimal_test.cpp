/*
 * Pins down the decimal, hex and octal readers at the edges of their integer types. The parse
 * functions take the whole text or give nullopt, while take_decimal reads a leading number and
 * moves the caller's view past it. Tables run each input through the same checks, and the failing
 * input is printed with the mismatch.
 */
#include "text/decimal.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace velmora::text {
namespace {

// Shortens the calls that allow a leading plus; leaving the argument out refuses one.
constexpr auto plus = PlusSign::accepted;

TEST(ParseDecimal, AcceptsDigitsAfterAtMostOneAllowedSign) {
  // Each input has two expected results, since the plus policy may change the answer: \"+8\" is
  // nullopt by default and 8 when a plus is accepted.
  struct Case {
    std::string_view in;
    std::optional<std::uint16_t> refused_plus, accepted_plus;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"0", 0, 0},
      {"007", 7, 7},
      {"65535", 65535, 65535},
      {"65536", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
      {"+8", std::nullopt, 8},
      {"+", std::nullopt, std::nullopt},
      {"++8", std::nullopt, std::nullopt},
      {"+-8", std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt},
      {"-8", std::nullopt, std::nullopt},
      {" 8", std::nullopt, std::nullopt},
      {"8 ", std::nullopt, std::nullopt},
      {"8a", std::nullopt, std::nullopt},
      {"0x1F", std::nullopt, std::nullopt},
      {"\xD9\xA3", std::nullopt, std::nullopt},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_decimal<std::uint16_t>(c.in), c.refused_plus) << c.in;
    EXPECT_EQ(parse_decimal<std::uint16_t>(c.in, plus), c.accepted_plus) << c.in;
  }
}

// The limits are tried with their neighbours one step outside, so a wrapped or clamped result
// would show up.
TEST(ParseDecimal, SignedTypesTakeAMinusAndTheirWholeRange) {
  using Limits = std::numeric_limits<std::int64_t>;
  EXPECT_EQ(parse_decimal<std::int64_t>("-9223372036854775808"), Limits::min());
  EXPECT_EQ(parse_decimal<std::int64_t>("9223372036854775807"), Limits::max());
  EXPECT_EQ(parse_decimal<std::int64_t>("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::int64_t>("-9223372036854775809"), std::nullopt);
  // A signed type reads minus zero as 0, whereas the unsigned table above refuses the same text.
  EXPECT_EQ(parse_decimal<std::int64_t>("-0"), 0);
  EXPECT_EQ(parse_decimal<std::int64_t>("-"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::int64_t>("--1"), std::nullopt);
  // Accepting a plus still leaves room for one sign, in either order of the two.
  EXPECT_EQ(parse_decimal<std::int64_t>("-+1", plus), std::nullopt);
  EXPECT_EQ(parse_decimal<std::int64_t>("+-1", plus), std::nullopt);
  EXPECT_EQ(parse_decimal<std::int64_t>("+12", plus), 12);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
}

// On failure the view must stay as it was: 4294967296 is one too large for 32 bits, so no digit of
// it is consumed.
TEST(TakeDecimal, ConsumesTheLeadingDigitsOnlyWhenTheyFit) {
  struct Case {
    std::string_view in;
    std::optional<std::uint32_t> value;
    std::string_view rest;
  };
  const Case cases[] = {
      {"1234 kB", 1234, " kB"},
      {"0042", 42, ""},
      {"4294967295\t1", 4294967295u, "\t1"},
      {"4294967296 kB", std::nullopt, "4294967296 kB"},
      {" 12", std::nullopt, " 12"},
      {"+12", std::nullopt, "+12"},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // The call shortens this copy, which is why the remainder is compared after it and the table's
    // own text is used for the message.
    std::string_view s = c.in;
    EXPECT_EQ(take_decimal<std::uint32_t>(s), c.value) << c.in;
    EXPECT_EQ(s, c.rest) << c.in;
  }
}

TEST(ParseUnsignedInBase, ReadsHexAndOctalWithoutPrefixOrSign) {
  EXPECT_EQ(parse_unsigned_in_base<std::uint32_t>("0100007F", 16), 0x0100007Fu);
  EXPECT_EQ(parse_unsigned_in_base<std::uint16_t>("1f90", 16), 0x1F90);
  EXPECT_EQ(parse_unsigned_in_base<std::uint16_t>("FFFF", 16), 0xFFFF);
  // Five hex digits make 65536, one more than 16 bits hold; the limit is on the value, as the
  // eight digits above fit 32 bits.
  EXPECT_EQ(parse_unsigned_in_base<std::uint16_t>("10000", 16), std::nullopt);
  // The expected value is a C++ octal literal, so its digits match the text.
  EXPECT_EQ(parse_unsigned_in_base<unsigned>("02100002", 8), 02100002u);
  EXPECT_EQ(parse_unsigned_in_base<unsigned>("8", 8), std::nullopt);
  for (const std::string_view bad : {"", "0x1F", "+1", "-1", "1 ", "G"}) {
    EXPECT_EQ(parse_unsigned_in_base<std::uint32_t>(bad, 16), std::nullopt) << bad;
  }
}

TEST(IsAsciiDigits, NeedsOneDigitAndNothingElse) {
  EXPECT_TRUE(is_ascii_digits("0"));
  EXPECT_TRUE(is_ascii_digits("000123"));
  EXPECT_FALSE(is_ascii_digits(""));
  EXPECT_FALSE(is_ascii_digits("+1"));
  EXPECT_FALSE(is_ascii_digits("1.0"));
}

}  // namespace
}  // namespace velmora::text
