/*
 * Applies ICU's text rules to UTF-8 strings. Nearly every function converts to UTF-16 with
 * fromUTF8, works there and converts back with toUTF8, so offsets inside are UTF-16 units and not
 * bytes. Counting and cutting share characterBoundaries, and the two comparisons share decomposed.
 * Where ICU cannot supply a break iterator, a normalizer or a number formatter, the code goes on
 * with a simpler rule and reports no error.
 */
#include "support/unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/decimfmt.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/numfmt.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "text/text.hpp"

namespace velmora::mac::unicode {

namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
  // Repairing the text first means that all callers see the same U+FFFD characters for the same
  // bad bytes.
  const std::string valid = velmora::text::is_valid_utf8(text) ? std::string(text) : velmora::text::lossy_utf8(text);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<std::int32_t>(valid.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The offsets (in UTF-16 units) where user-perceived characters begin, and the end.
std::vector<std::int32_t> characterBoundaries(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::vector<std::int32_t> out;
  if (U_FAILURE(status) || !it) {
    // Without an iterator each code point counts as a character. moveIndex32 does not go past the
    // end, so the loop has to break once the end is recorded.
    for (std::int32_t i = 0; i <= text.length(); i = text.moveIndex32(i, 1)) {
      out.push_back(i);
      if (i == text.length()) break;
    }
    return out;
  }
  it->setText(text);
  // The end is a boundary too: "ab" gives 0, 1, 2, and an empty text gives just 0.
  for (std::int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) out.push_back(b);
  return out;
}

const icu::Normalizer2* nfd() {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted.
  return icu::Normalizer2::getNFDInstance(status);
}

icu::UnicodeString decomposed(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = nfd();
  if (normalizer == nullptr) return text;
  icu::UnicodeString out = normalizer->normalize(text, status);
  return U_SUCCESS(status) ? out : text;
}

}  // namespace

std::size_t characterCount(std::string_view text) {
  if (text.empty()) return 0;
  // There is one boundary more than there are characters, so "ab" with its three boundaries counts
  // 2.
  return characterBoundaries(fromUTF8(text)).size() - 1;
}

std::string characterPrefix(std::string_view text, std::size_t count) {
  // No more bytes than the count: no more characters either, and the break iterator is costly.
  if (text.size() <= count && velmora::text::is_valid_utf8(text)) return std::string(text);
  const icu::UnicodeString u = fromUTF8(text);
  const auto bounds = characterBoundaries(u);
  // For "abc" the boundaries are 0, 1, 2, 3. A count of 3 takes the whole text here, and a count
  // of 2 cuts at bounds[2], giving "ab".
  if (count + 1 >= bounds.size()) return toUTF8(u);
  return toUTF8(icu::UnicodeString(u, 0, bounds[count]));
}

std::string characterSuffix(std::string_view text, std::size_t count) {
  const icu::UnicodeString u = fromUTF8(text);
  const auto bounds = characterBoundaries(u);
  if (count + 1 >= bounds.size()) return toUTF8(u);
  // Counts back from the final boundary: for "abc" and a count of 1 this is bounds[2], which
  // leaves "c"; a count of 0 starts at the end and leaves nothing.
  return toUTF8(icu::UnicodeString(u, bounds[bounds.size() - 1 - count]));
}

std::string lowercased(std::string_view text) {
  icu::UnicodeString u = fromUTF8(text);
  // Without the explicit root locale ICU would use the process default, and under a Turkish one
  // "I" would become a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  return toUTF8(u);
}

std::string lowercasedPOSIX(std::string_view text) {
  static const icu::Locale posix("en_US_POSIX");
  icu::UnicodeString u = fromUTF8(text);
  u.toLower(posix);
  return toUTF8(u);
}

std::string caseFolded(std::string_view text) {
  icu::UnicodeString u = fromUTF8(text);
  // Folding can lengthen the text: "ß" becomes "ss".
  u.foldCase();
  return toUTF8(u);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Ill-formed texts are compared after repair, so two texts that differ only in which invalid
  // byte they hold can be equal.
  return decomposed(fromUTF8(a)) == decomposed(fromUTF8(b));
}

bool caseInsensitiveEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  icu::UnicodeString ua = decomposed(fromUTF8(a));
  icu::UnicodeString ub = decomposed(fromUTF8(b));
  ua.foldCase();
  ub.foldCase();
  // Folding can produce characters that are not decomposed, so both sides are decomposed once more
  // before the comparison.
  return decomposed(ua) == decomposed(ub);
}

namespace {

bool isControl(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

}  // namespace

bool containsControlCharacter(std::string_view text) {
  const icu::UnicodeString u = fromUTF8(text);
  // Steps by code point, so that a character outside the basic plane is classified as a whole and
  // not as two surrogates.
  for (std::int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    if (isControl(u.char32At(i))) return true;
  }
  return false;
}

std::string removingControlCharacters(std::string_view text) {
  const icu::UnicodeString u = fromUTF8(text);
  icu::UnicodeString out;
  for (std::int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    // The zero-width joiner is a format character, so an emoji built with it comes out as its
    // separate parts.
    if (!isControl(u.char32At(i))) out.append(u.char32At(i));
  }
  return toUTF8(out);
}

bool isASCII(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // Copied instead of read through a cast pointer, because the text need not be aligned for a
    // 64-bit read.
    std::memcpy(&word, text.data() + i, sizeof word);
    // The mask picks the top bit of each of the eight bytes, so byte order does not matter.
    if (word & 0x8080808080808080ull) return false;
  }
  // Up to seven bytes are left over: a text of 19 bytes is read as two words and then three single
  // bytes.
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// A character outside the basic plane, such as an emoji, counts 2.
std::size_t utf16Length(std::string_view text) { return static_cast<std::size_t>(fromUTF8(text).length()); }

std::string formatDecimalPOSIX(double value, int minimumFractionDigits, int maximumFractionDigits) {
  // A formatter is not safe to share between threads while it formats; one per thread.
  thread_local std::unique_ptr<icu::DecimalFormat> formatter = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> made(icu::NumberFormat::createInstance(icu::Locale("en_US_POSIX"), status));
    auto* decimal = dynamic_cast<icu::DecimalFormat*>(made.get());
    if (U_FAILURE(status) || decimal == nullptr) return std::unique_ptr<icu::DecimalFormat>();
    // Ownership passes to `out` below; without the release both pointers would delete the same
    // object.
    made.release();
    std::unique_ptr<icu::DecimalFormat> out(decimal);
    out->setGroupingUsed(false);
    // With two fraction digits 0.125 is written as 0.12 and 0.375 as 0.38.
    out->setRoundingMode(icu::DecimalFormat::kRoundHalfEven);
    return out;
  }();
  if (formatter) {
    // Both limits are set on every call, since the thread's formatter still carries those of the
    // call before.
    formatter->setMinimumFractionDigits(minimumFractionDigits);
    formatter->setMaximumFractionDigits(maximumFractionDigits);
    icu::UnicodeString out;
    formatter->format(value, out);
    if (!out.isEmpty()) return toUTF8(out);
  }
  // Reached when there is no formatter or it wrote nothing; to_string gives six fraction digits
  // whatever limits were asked for.
  return std::to_string(value);
}

}  // namespace velmora::mac::unicode
