/*
 * Decides whether a character is a word character and asks this for the one starting or ending at
 * a byte offset. A word boundary lies where the two answers differ.
 */
#include "project/word_boundary.hpp"

#include <locale.h>
#include <wctype.h>

#include "project/vm_parameters_chars.hpp"

namespace velmora::project::detail {

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  if (c == 0x200C || c == 0x200D) return true;
  // Created once on first use and kept. If `newlocale` fails, the null result leaves ASCII and the
  // two joiners as word characters.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

bool word_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return false;
  const detail::TextChar c = detail::char_at(s, i);
  return c.valid && is_word_char(c.code_point);
}

bool word_before(std::string_view s, std::size_t end) {
  if (end == 0) return false;
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  // The decoded character must end exactly at `end`, or the bytes before it are not one whole
  // character.
  const detail::TextChar c = detail::char_at(s, start);
  return c.valid && start + c.length == end && is_word_char(c.code_point);
}

}  // namespace velmora::project::detail
