#pragma once
// The Unicode character classes of text/unicode_classes.hpp under messaging's names, and the word
// boundary test the redaction and the monitoring module's detail filters share.

#include <cstddef>
#include <string_view>

#include "text/unicode_classes.hpp"

namespace velmora::messaging {

using text::kWhiteSpaceClass;
using text::kWordCharacterClass;

// True when `at` is preceded by a Unicode word character (Alphabetic, a mark, a decimal digit,
// a connector punctuation or a join control), so a word boundary does not fall at `at`.
// `text` is valid UTF-8 and `at` a character boundary.
bool is_word_character_before(std::string_view text, std::size_t at);

}  // namespace velmora::messaging
