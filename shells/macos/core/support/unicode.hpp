#pragma once
// The app's Unicode text rules, on ICU: user-perceived characters (grapheme clusters), Unicode
// lower-casing and case folding, equality by canonical equivalence, and numbers written the same
// on every machine (the fixed "en_US_POSIX" locale). Text is UTF-8 in and out; ill-formed input
// is read with U+FFFD in place of its invalid bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::mac::unicode {

// Number of user-perceived characters.
std::size_t characterCount(std::string_view text);
// The first / last `count` user-perceived characters.
std::string characterPrefix(std::string_view text, std::size_t count);
std::string characterSuffix(std::string_view text, std::size_t count);

// Unicode default lower-casing (no locale rules).
std::string lowercased(std::string_view text);
// Lower-casing with the fixed "en_US_POSIX" locale, never the user's.
std::string lowercasedPOSIX(std::string_view text);
// Unicode default case folding.
std::string caseFolded(std::string_view text);

// True when the two texts are canonically equivalent (as a user compares text: "é" written as one
// character or as "e" with a combining accent is the same).
bool canonicallyEqual(std::string_view a, std::string_view b);
// True when the two texts are equal under case folding and canonical equivalence.
bool caseInsensitiveEqual(std::string_view a, std::string_view b);

// True when some scalar is of the control-character set (general categories Cc and Cf: tab, line
// feed, NUL, the format characters).
bool containsControlCharacter(std::string_view text);
// The text without the scalars of that set.
std::string removingControlCharacters(std::string_view text);
// True when every byte is below 0x80 (checked a word at a time).
bool isASCII(std::string_view text);
// Length in UTF-16 code units.
std::size_t utf16Length(std::string_view text);

// `value` written with the "en_US_POSIX" locale: a point as decimal separator, no grouping,
// between `minimumFractionDigits` and `maximumFractionDigits` fraction digits, rounding half to
// even in the last kept digit.
std::string formatDecimalPOSIX(double value, int minimumFractionDigits, int maximumFractionDigits);

}  // namespace velmora::mac::unicode
