#include "text/unicode_case.hpp"

namespace velmora::text {
namespace {

TEST(UnicodeLower, MapsBeyondAscii) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Server", "server"},
      {"\xC3\x84pfel", "\xC3\xA4pfel"},          // Äpfel
      {"\xD0\x90\xD0\x91", "\xD0\xB0\xD0\xB1"},  // АБ
      {"\xC4\xB0", "i\xCC\x87"},                 // İ
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},  // ΟΣ: final sigma
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},  // ΣΟ: ordinary sigma
      {"A\xCE\xA3 1\xCE\xA3", "a\xCF\x82 1\xCF\x83"},  // AΣ 1Σ: final after an ASCII letter only
      {"a\xFF"
       "B",
       "a\xFF"
       "b"},  // invalid byte kept
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(UnicodeUpper, FullMappingsMayGrow) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"acme co", "ACME CO"},
      {"\xC3\xA4pfel", "\xC3\x84PFEL"},  // äpfel
      {"stra\xC3\x9F"
       "e",
       "STRASSE"},                // straße
      {"\xEF\xAC\x83", "FFI"},    // ligature ffi
      {"\xC5\x89", "\xCA\xBCN"},  // ŉ
      {"a\xFF"
       "b",
       "A\xFF"
       "B"},  // invalid byte kept
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_upper(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmora::text
