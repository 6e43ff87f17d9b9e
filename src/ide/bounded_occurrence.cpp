/*
 * Finds a needle whose neighbours on both sides pass the caller's predicates. A plain byte search
 * gives the candidates; the characters around each hit are decoded as UTF-8 and judged, and the
 * first hit that passes ends the search.
 */
#include "ide/bounded_occurrence.hpp"

#include "text/text.hpp"

namespace velmora::ide {
namespace {

// The character that ends just before byte offset `end`, or false when it is not valid UTF-8.
bool char_before(std::string_view s, std::size_t end, char32_t* c) {
  std::size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if (text::is_char_boundary(s, start)) break;
  }
  const std::size_t len = text::decode_one(s.substr(start, end - start), c);
  // In the bytes C3 A9 80 the decode from C3 covers 2 bytes, not 3, so the stray last byte is
  // refused.
  return len != 0 && start + len == end;
}

}  // namespace

bool contains_bounded_occurrence(std::string_view haystack, std::string_view needle, const BoundaryTest& before,
                                 const BoundaryTest& after) {
  if (needle.empty()) return false;
  std::size_t from = 0;
  while (from <= haystack.size()) {
    const std::size_t at = haystack.find(needle, from);
    if (at == std::string_view::npos) return false;
    const std::size_t end = at + needle.size();
    char32_t c = 0;
    const bool before_ok = at == 0 || (char_before(haystack, at, &c) && before(c));
    const bool after_ok = end == haystack.size() || (text::decode_one(haystack.substr(end), &c) != 0 && after(c));
    if (before_ok && after_ok) return true;
    from = end;
  }
  return false;
}

}  // namespace velmora::ide
