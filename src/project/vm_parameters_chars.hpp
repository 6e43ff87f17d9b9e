#pragma once
// Character walking over UTF-8 text for the VM-parameters grammar (internal to src/project).

#include <cstddef>
#include <string_view>

#include "text/text.hpp"

namespace velmora::project::detail {

// One character of the text: a valid UTF-8 sequence, or a single stray byte (never white space).
struct TextChar {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};

inline TextChar char_at(std::string_view s, std::size_t i) noexcept {
  char32_t c = 0;
  const std::size_t n = text::decode_one(s.substr(i), &c);
  if (n == 0) return TextChar{static_cast<unsigned char>(s[i]), 1, false};
  return TextChar{c, n, true};
}

inline bool is_white(const TextChar& c) noexcept { return c.valid && text::is_unicode_white_space(c.code_point); }

// Space, TAB, LF, FF and CR (not VT).
inline bool is_ascii_white(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// True when the character that ends at byte offset `end` (> 0) is white space.
inline bool previous_is_white(std::string_view s, std::size_t end) noexcept {
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    const std::size_t start = end - back;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && back < 4 && back < end) continue;
    char32_t c = 0;
    const std::size_t n = text::decode_one(s.substr(start, back), &c);
    return n == back && text::is_unicode_white_space(c);
  }
  return false;
}

// True when the text holds a white-space character.
inline bool contains_white(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const TextChar c = char_at(s, i);
    if (is_white(c)) return true;
    i += c.length;
  }
  return false;
}

}  // namespace velmora::project::detail
