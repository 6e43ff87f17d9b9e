#pragma once
// Unicode character classes for RE2 patterns, spelled out because RE2's `\s`, `\w` and `\b`
// only know ASCII. Shared by the redaction here and the monitoring module's detail filters.

#include <cstddef>
#include <string_view>

namespace velmora::messaging {

// The contents of a bracket expression (no brackets) matching the 25 White_Space code points.
inline constexpr std::string_view kWhiteSpaceClass =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

// True when `at` is preceded by a Unicode word character (Alphabetic, a mark, a decimal digit,
// a connector punctuation or a join control), so a word boundary does not fall at `at`.
// `text` is valid UTF-8 and `at` a character boundary.
bool is_word_character_before(std::string_view text, std::size_t at);

}  // namespace velmora::messaging
