/*
 * Strict UTF-8 decoding and the text helpers built on it. decode_one is the centre: it returns a
 * sequence's length, or 0 for empty, malformed or truncated input, and the validating, trimming,
 * splitting and repairing functions step through text by that length. Each loop must handle the 0
 * itself, by stopping, by failing or by moving on, or it would never advance. The ASCII case
 * helpers work on single bytes and leave bytes of multi-byte characters alone. Functions returning
 * string_view point into the caller's text, which must outlive the result.
 */
#include "text/text.hpp"

#include <cstdint>
#include <cstring>

namespace velmora::text {

namespace {

// Length of the maximal prefix of s that could start a well-formed sequence, when s does
// not start with a complete one: at least 1 for non-empty s.
std::size_t maximal_invalid_subpart(std::string_view s) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // The second byte has a narrower range after some lead bytes: E0 and F0 exclude overlong
    // forms, ED excludes surrogates, and F4 excludes values above U+10FFFF. These limits must
    // match those in decode_one.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 to FF can start no sequence, so it stands alone.
    return 1;
  }
  std::size_t i = 1;
  for (; i <= need && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = (i == 1) ? lo : 0x80;
    const unsigned char h = (i == 1) ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  // For E2 82 41 the scan stops at 41 and returns 2; for E0 80 the second byte is already out of
  // range, so it returns 1.
  return i;
}

}  // namespace

// `code_point` may be null when only the length matters, and it is left unwritten on failure.
std::size_t decode_one(std::string_view s, char32_t* code_point) noexcept {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    if (code_point) *code_point = b0;
    return 1;
  }
  std::size_t need = 0;
  char32_t c = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Checked before the loop so that a sequence cut off by the end of the text is never read past
  // it.
  if (s.size() < need + 1) return 0;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = (i == 1) ? lo : 0x80;
    const unsigned char h = (i == 1) ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Each continuation byte adds six bits: for C3 A9, 3 << 6 | 0x29 gives U+00E9.
    c = (c << 6) | (b & 0x3F);
  }
  if (code_point) *code_point = c;
  return need + 1;
}

std::optional<char32_t> code_point_before(std::string_view s, std::size_t end) noexcept {
  // Tries the last one to four bytes, shortest first. The decoded length must equal the slice, so
  // a lone continuation byte fails and the search widens. An `end` of 0 or beyond the text gives
  // nothing.
  for (std::size_t back = 1; back <= 4 && back <= end && end <= s.size(); ++back) {
    char32_t c = 0;
    if (decode_one(s.substr(end - back, back), &c) == back) return c;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Plain ASCII eight bytes at a time.
    if (bytes.size() - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // A set high bit anywhere in the word means a non-ASCII byte, so the slower steps below take
      // over until the next position with a clear word.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = decode_one(bytes.substr(i), nullptr);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t count_byte(std::string_view bytes, char byte) noexcept {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  // Repeats `byte` in all eight positions; the unsigned cast stops a negative char from
  // sign-extending into the product.
  const std::uint64_t pattern = 0x0101010101010101ULL * static_cast<unsigned char>(byte);
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    const std::uint64_t x = word ^ pattern;  // a zero byte where `byte` was
    // The high bit of each byte of `high` is set exactly when that byte of x is not zero.
    const std::uint64_t high = ((x & kLow7) + kLow7) | x;
    // One bit a byte at bit 7; the multiply sums the eight bytes into the top one (no popcnt on
    // the baseline target).
    count += static_cast<std::size_t>((((~high & ~kLow7) >> 7) * 0x0101010101010101ULL) >> 56);
  }
  for (; i < bytes.size(); ++i) count += bytes[i] == byte ? 1 : 0;
  return count;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const std::size_t n = decode_one(bytes.substr(i), nullptr);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // U+FFFD in UTF-8, written once per invalid run: E2 82 41 becomes one replacement followed
      // by "A".
      out += "\xEF\xBF\xBD";
      i += maximal_invalid_subpart(bytes.substr(i));
    }
  }
  return out;
}

// The length is chosen by magnitude alone, so `c` must already be a Unicode scalar value. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    const std::size_t n = decode_one(s.substr(i), &c);
    // An invalid byte counts as content and ends the trim.
    if (n == 0 || !is_unicode_white_space(c)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    const std::size_t n = decode_one(s.substr(start, end - start), &c);
    // The character must fill the whole slice. In "a" followed by a stray 80, the slice is two
    // bytes but decodes as one, so trimming stops and the stray byte is kept.
    if (n != end - start || !is_unicode_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> tokens;
  // npos means no token is open; otherwise this is the offset where the current one began.
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < s.size()) {
    char32_t c = 0;
    const std::size_t len = decode_one(s.substr(at), &c);
    const bool space = len != 0 && is_unicode_white_space(c);
    if (space && start != std::string_view::npos) {
      tokens.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
    // An invalid byte advances by one and stays part of its token, so malformed text is split
    // without losing bytes.
    at += len == 0 ? 1 : len;
  }
  if (start != std::string_view::npos) tokens.push_back(s.substr(start));
  return tokens;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ascii_iends_with(std::string_view s, std::string_view suffix) noexcept {
  // The size test comes first because the subtraction would wrap for a suffix longer than the
  // text.
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

bool is_char_boundary(std::string_view s, std::size_t i) noexcept {
  if (i == 0 || i == s.size()) return true;
  if (i > s.size()) return false;
  // Looks at the one byte only: any byte that is not of the form 10xxxxxx counts as a boundary,
  // whether or not the text is valid.
  return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

bool has_control_or_invalid(std::string_view s) noexcept {
  while (!s.empty()) {
    char32_t c = 0;
    const std::size_t length = decode_one(s, &c);
    // The test is on code points, so C2 85 is caught as the control U+0085, while a bare 85 is
    // caught as invalid.
    if (length == 0 || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    s.remove_prefix(length);
  }
  return false;
}

}  // namespace velmora::text
