#pragma once
// Unicode character classes for RE2 patterns, spelled out because RE2's `\s`, `\w` and `\b`
// only know ASCII.

#include <string_view>

namespace velmora::text {

// The contents of a bracket expression (no brackets) matching the 25 White_Space code points.
inline constexpr std::string_view kWhiteSpaceClass =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

// The contents of a bracket expression matching the Unicode word characters: Alphabetic (the
// letters, the letter numbers and the part of Other_Alphabetic that is not a mark: the circled
// and squared Latin letters), the marks, the decimal digits, connector punctuation and the
// join controls.
inline constexpr std::string_view kWordCharacterClass =
    "\\pL\\pM\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}"
    "\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}";

}  // namespace velmora::text
