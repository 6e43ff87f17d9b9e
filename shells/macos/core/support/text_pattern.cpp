/*
 * Runs searches and replacements with a regular expression that the constructor compiles once.
 * Each call converts its text to UTF-16 and makes a matcher of its own, because a matcher carries
 * the state of its search and cannot be shared between threads. An ICU error at run time never
 * reaches the caller: found then answers false and replacingAll returns the text as given.
 */
#include "support/text_pattern.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cassert>

#include "text/text.hpp"

namespace velmora::mac {
namespace {

icu::UnicodeString utf16(std::string_view text) {
  // Bad bytes are replaced before ICU converts the text, so the result follows text::lossy_utf8
  // and not ICU's own treatment.
  const std::string valid = text::is_valid_utf8(text) ? std::string(text) : text::lossy_utf8(text);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<std::int32_t>(valid.size())));
}

}  // namespace

struct TextPattern::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

TextPattern::TextPattern(std::string_view pattern, bool caseInsensitive) : compiled_(std::make_unique<Compiled>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  compiled_->pattern.reset(
      icu::RegexPattern::compile(utf16(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
  assert(U_SUCCESS(status) && compiled_->pattern);
}

// Defined here because unique_ptr can only delete Compiled where the type is complete.
TextPattern::~TextPattern() = default;

bool TextPattern::found(std::string_view text) const {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to this string without copying it, so it has to be a named local that
  // outlives the matcher.
  const icu::UnicodeString input = utf16(text);
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
  if (U_FAILURE(status) || !matcher) return false;
  const bool result = matcher->find(0, status);
  return U_SUCCESS(status) && result;
}

std::string TextPattern::replacingAll(std::string_view text, std::string_view replacement) const {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = utf16(text);
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
  if (U_FAILURE(status) || !matcher) return std::string(text);
  // The replacement is literal: "$" and "\" would otherwise refer to groups.
  std::string escaped;
  for (const char c : replacement) {
    // A replacement of "$1" becomes "\$1", which ICU writes out as "$1" instead of inserting the
    // first group.
    if (c == '$' || c == '\\') escaped += '\\';
    escaped += c;
  }
  const icu::UnicodeString literal = utf16(escaped);
  const icu::UnicodeString output = matcher->replaceAll(literal, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  output.toUTF8String(out);
  return out;
}

}  // namespace velmora::mac
