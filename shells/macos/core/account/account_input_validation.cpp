/*
 * Checks e-mail addresses, passwords and personal names, and turns the e-mail and password errors
 * into text for the user. The e-mail functions trim first and share one ordered list of rules, so
 * the first broken rule decides the error. Passwords are measured exactly as given, in Unicode
 * scalars and in bytes. Names are measured after their white space is collapsed, and a display
 * name can be built from whichever of the two components are usable.
 */
#include "account/account_input_validation.hpp"

#include <algorithm>
#include <vector>

#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

std::string description(AccountEmailValidationError error) {
  using enum AccountEmailValidationError;
  switch (error) {
    case empty:
      return "Enter an email address.";
    case nonASCII:
      return "Use an ASCII email address. International domains must use punycode form.";
    case controlCharacter:
      return "Email cannot contain control characters.";
    case whitespace:
      return "Email cannot contain spaces.";
    case tooLong:
      return "Email address is too long.";
    case missingAtSign:
      return "Email must contain one @ sign.";
    case multipleAtSigns:
      return "Email must contain only one @ sign.";
    case emptyLocalPart:
      return "Email must include a name before @.";
    case emptyDomain:
      return "Email must include a domain after @.";
    case localPartTooLong:
      return "Email name before @ is too long.";
    case domainTooLong:
      return "Email domain is too long.";
    case invalidLocalPart:
      return "Email name before @ has an invalid format.";
    case invalidDomain:
      return "Email domain has an invalid format.";
    case invalidFormat:
      // Leaves the switch for the general text below, which also gives the function a result for a
      // value outside the enumerators.
      break;
  }
  return "Enter a valid email address.";
}

namespace {

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 5322's atext.
bool isAtext(char c) {
  static constexpr std::string_view specials = "!#$%&'*+-/=?^_`{|}~";
  return isASCIILetter(c) || isASCIIDigit(c) || specials.find(c) != std::string_view::npos;
}

// Adjacent or outer separators give empty parts, so "a..b" splits into "a", "" and "b", and text
// without a separator comes back as one part. The parts are views into the caller's text and must
// not outlive it.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool isValidDomain(std::string_view domain) {
  const auto labels = splitKeepingEmpty(domain, '.');
  if (labels.size() < 2) return false;
  for (const std::string_view label : labels) {
    // The empty check must come first, since front() and back() below need a character. It also
    // refuses a leading, doubled or trailing dot: "example.com." ends in an empty label.
    if (label.empty() || label.size() > AccountEmailValidator::maxDomainLabelLength) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return isASCIILetter(c) || isASCIIDigit(c) || c == '-'; }))
      return false;
  }
  const std::string_view last = labels.back();
  return last.size() >= 2 && std::any_of(last.begin(), last.end(), isASCIILetter);
}

}  // namespace

std::optional<AccountEmailValidationError> AccountEmailValidator::validationErrorForNormalizedEmail(
    std::string_view email) {
  using enum AccountEmailValidationError;
  if (email.empty()) return empty;
  // Any byte above 0x7F belongs to a scalar above U+007F (or to no scalar at all).
  if (std::any_of(email.begin(), email.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
    return nonASCII;
  // Runs before the space check, so a tab or line break inside the address is reported as a
  // control character and only the plain space as white space.
  if (std::any_of(email.begin(), email.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return controlCharacter;
  if (email.find(' ') != std::string_view::npos) return whitespace;
  // The text is known to be ASCII here, so bytes and characters are the same number in this and
  // the later length checks.
  if (email.size() > maxEmailLength) return tooLong;
  const auto ats = std::count(email.begin(), email.end(), '@');
  if (ats == 0) return missingAtSign;
  if (ats > 1) return multipleAtSigns;
  // Exactly one @ is left at this point, so the split gives the name and the domain, either of
  // which may be empty: "@example.com" has an empty name.
  const auto parts = splitKeepingEmpty(email, '@');
  if (parts.size() != 2) return invalidFormat;
  const std::string_view local = parts[0];
  const std::string_view domain = parts[1];
  if (local.empty()) return emptyLocalPart;
  if (domain.empty()) return emptyDomain;
  if (local.size() > maxLocalPartLength) return localPartTooLong;
  if (domain.size() > maxDomainLength) return domainTooLong;
  // Dots may only stand between other characters: ".ann", "ann." and "a..b" fail here, while "a.b"
  // goes on to the character check, which accepts dots.
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
    return invalidLocalPart;
  if (!std::all_of(local.begin(), local.end(), [](char c) { return c == '.' || isAtext(c); })) return invalidLocalPart;
  if (!isValidDomain(domain)) return invalidDomain;
  return std::nullopt;
}

std::string AccountEmailValidator::normalizedCandidate(std::string_view text) { return std::string(text::trim(text)); }

std::optional<AccountEmailValidationError> AccountEmailValidator::validationError(std::string_view text) {
  return validationErrorForNormalizedEmail(text::trim(text));
}

std::expected<std::string, AccountEmailValidationError> AccountEmailValidator::normalizedEmail(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  // The rules see the same trimmed view that is returned, so a successful result has passed every
  // check exactly as it stands.
  if (const auto error = validationErrorForNormalizedEmail(trimmed)) return std::unexpected(*error);
  return std::string(trimmed);
}

bool AccountEmailValidator::isValid(std::string_view text) { return !validationError(text); }

bool AccountEmailValidator::matchesAccountIdentity(std::string_view a, std::string_view b) {
  const std::string_view left = text::trim(a);
  const std::string_view right = text::trim(b);
  // Invalid text matches nothing, not even itself, so two empty strings are not the same account.
  if (validationErrorForNormalizedEmail(left) || validationErrorForNormalizedEmail(right)) return false;
  return text::ascii_iequals(left, right);
}

std::string description(AccountPasswordValidationError error) {
  switch (error) {
    case AccountPasswordValidationError::empty:
      return "Enter a password.";
    case AccountPasswordValidationError::tooShort:
      return "Use at least 15 characters.";
    case AccountPasswordValidationError::tooLong:
      return "Use no more than 256 characters.";
    case AccountPasswordValidationError::whitespaceOnly:
      break;
  }
  return "Password cannot contain only spaces.";
}

namespace {

// Counts code points, not bytes or user-perceived characters: a letter followed by a combining
// accent counts as two.
std::size_t scalarCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    char32_t c = 0;
    const std::size_t length = text::decode_one(text.substr(i), &c);
    // A decoded length of 0 still moves on by one byte, otherwise the loop would never end; that
    // byte counts as one scalar.
    i += length == 0 ? 1 : length;
  }
  return count;
}

}  // namespace

std::optional<AccountPasswordValidationError> AccountPasswordValidator::validationError(std::string_view password) {
  using enum AccountPasswordValidationError;
  if (password.empty()) return empty;
  const std::size_t scalars = scalarCount(password);
  // Both limits must hold. They meet at 256 scalars of four bytes each, which is exactly 1,024
  // bytes and still allowed.
  if (scalars > maximumLength || password.size() > maximumUTF8ByteCount) return tooLong;
  // Comes before the minimum length, so three spaces are reported as white space only and not as
  // too short. The trimmed text serves this test alone; outer spaces count towards the length.
  if (text::trim(password).empty()) return whitespaceOnly;
  if (scalars < minimumLength) return tooShort;
  return std::nullopt;
}

bool AccountPasswordValidator::isValid(std::string_view password) { return !validationError(password); }

std::string AccountPersonalNameFormatter::normalizedWords(std::string_view text) {
  std::string out;
  for (const std::string_view word : text::split_white_space(text)) {
    // The separator is added only between words, so white space at either end leaves no trace and
    // blank text gives an empty string.
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

namespace {

bool isValidName(std::string_view text, std::size_t limit) {
  // Looks at the text as given, because the splitting below could swallow an unwanted character as
  // white space.
  if (unicode::containsControlCharacter(text)) return false;
  // Blank text has no characters and therefore counts as valid, which lets a form leave a name
  // empty; normalizedName is where it becomes none.
  return unicode::characterCount(AccountPersonalNameFormatter::normalizedWords(text)) <= limit;
}

std::optional<std::string> normalizedName(std::string_view text, std::size_t limit) {
  if (!isValidName(text, limit)) return std::nullopt;
  std::string words = AccountPersonalNameFormatter::normalizedWords(text);
  if (words.empty()) return std::nullopt;
  return words;
}

}  // namespace

bool AccountPersonalNameFormatter::isValidComponent(std::string_view text) {
  return isValidName(text, maximumComponentCharacters);
}

bool AccountPersonalNameFormatter::isValidDisplayName(std::string_view text) {
  return isValidName(text, maximumDisplayNameCharacters);
}

std::optional<std::string> AccountPersonalNameFormatter::normalizedComponent(std::string_view text) {
  return normalizedName(text, maximumComponentCharacters);
}

std::optional<std::string> AccountPersonalNameFormatter::normalizedDisplayName(std::string_view text) {
  return normalizedName(text, maximumDisplayNameCharacters);
}

std::optional<std::string> AccountPersonalNameFormatter::derivedDisplayName(const std::optional<std::string>& firstName,
                                                                            const std::optional<std::string>& lastName) {
  std::string joined;
  for (const auto& component : {firstName, lastName}) {
    if (!component) continue;
    // A missing, blank or invalid component is skipped without failing the whole: an invalid first
    // name with a valid last name gives the last name alone.
    if (const auto normalized = normalizedComponent(*component)) {
      if (!joined.empty()) joined += ' ';
      joined += *normalized;
    }
  }
  if (joined.empty()) return std::nullopt;
  // Two full components make 80 + 1 + 80 = 161 characters, so the cut is needed. It may fall right
  // after a space between words, which the trim then removes.
  return std::string(text::trim(unicode::characterPrefix(joined, maximumDisplayNameCharacters)));
}

}  // namespace velmora::mac
