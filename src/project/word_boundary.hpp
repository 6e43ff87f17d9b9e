#pragma once
// Unicode word boundaries for the small tag and property scanners of src/project (internal):
// word characters are letters, digits and marks as the C.UTF-8 locale classifies them, the
// connector `_` and the two join controls; without that locale only ASCII counts.

#include <cstddef>
#include <string_view>

namespace velmora::project::detail {

bool is_word_char(char32_t c);
// The character starting at byte `i` is a word character (false at the end).
bool word_at(std::string_view s, std::size_t i);
// The character ending at byte `end` is a word character (false at the start).
bool word_before(std::string_view s, std::size_t end);

}  // namespace velmora::project::detail
