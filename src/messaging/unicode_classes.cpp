/*
 * Steps back from a byte offset to the start of the preceding character and matches that whole
 * character against a word class compiled once.
 */
#include "messaging/unicode_classes.hpp"

#include <re2/re2.h>

#include "text/text.hpp"

namespace velmora::messaging {

namespace {

const RE2& word_character() {
  static const RE2 re("[" + std::string(kWordCharacterClass) + "]");
  return re;
}

}  // namespace

bool is_word_character_before(std::string_view text, std::size_t at) {
  if (at == 0 || at > text.size()) return false;
  // For "é" with at = 2, begin moves from 1 to 0, so both bytes are matched together.
  std::size_t begin = at - 1;
  while (begin > 0 && !text::is_char_boundary(text, begin)) --begin;
  const std::string_view previous = text.substr(begin, at - begin);
  return RE2::FullMatch(re2::StringPiece(previous.data(), previous.size()), word_character());
}

}  // namespace velmora::messaging
