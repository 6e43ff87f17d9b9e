#pragma once
// The input rules every account form and operation applies before anything is sent: e-mail
// addresses, passwords, and personal names. Stateless; any thread. Forms show the errors'
// descriptions unchanged.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac {

enum class AccountEmailValidationError {
  empty,
  nonASCII,
  controlCharacter,
  whitespace,
  tooLong,
  missingAtSign,
  multipleAtSigns,
  emptyLocalPart,
  emptyDomain,
  localPartTooLong,
  domainTooLong,
  invalidLocalPart,
  invalidDomain,
  invalidFormat
};
std::string description(AccountEmailValidationError error);

// Addresses: ASCII only, one "@", an RFC 5322 dot-atom name of at most 64 bytes before it and a
// domain of at least two letter-digit-hyphen labels after it, whose last label has two or more
// characters with a letter among them; 254 bytes at most in all. Normalising trims white space
// and line breaks from both ends and nothing more (letter case stays).
namespace AccountEmailValidator {
inline constexpr std::size_t maxEmailLength = 254;
inline constexpr std::size_t maxLocalPartLength = 64;
inline constexpr std::size_t maxDomainLength = 253;
inline constexpr std::size_t maxDomainLabelLength = 63;

std::expected<std::string, AccountEmailValidationError> normalizedEmail(std::string_view text);
std::string normalizedCandidate(std::string_view text);
bool isValid(std::string_view text);
// The first rule the trimmed text breaks, or none.
std::optional<AccountEmailValidationError> validationError(std::string_view text);
// The same for text the caller has trimmed already.
std::optional<AccountEmailValidationError> validationErrorForNormalizedEmail(std::string_view email);
// Both (trimmed) valid and equal ignoring letter case.
bool matchesAccountIdentity(std::string_view a, std::string_view b);
}  // namespace AccountEmailValidator

enum class AccountPasswordValidationError { empty, tooShort, tooLong, whitespaceOnly };
std::string description(AccountPasswordValidationError error);

// Passwords as typed (never trimmed): 15 to 256 Unicode scalars, at most 1,024 UTF-8 bytes, and
// not white space alone. No composition rules.
namespace AccountPasswordValidator {
inline constexpr std::size_t minimumLength = 15;
inline constexpr std::size_t maximumLength = 256;
inline constexpr std::size_t maximumUTF8ByteCount = 1024;

std::optional<AccountPasswordValidationError> validationError(std::string_view password);
bool isValid(std::string_view password);
}  // namespace AccountPasswordValidator

// First, last and display names: no control or format character, and within the limit in
// user-perceived characters once white space runs are collapsed to single spaces.
namespace AccountPersonalNameFormatter {
inline constexpr std::size_t maximumComponentCharacters = 80;
inline constexpr std::size_t maximumDisplayNameCharacters = 120;

// The words of `text` joined by single spaces.
std::string normalizedWords(std::string_view text);
bool isValidComponent(std::string_view text);
bool isValidDisplayName(std::string_view text);
// The normalised words, or none when the text breaks the rule or has no words.
std::optional<std::string> normalizedComponent(std::string_view text);
std::optional<std::string> normalizedDisplayName(std::string_view text);
// The valid, non-blank components joined by a space, cut to 120 characters and trimmed; none when
// nothing is left.
std::optional<std::string> derivedDisplayName(const std::optional<std::string>& firstName,
                                              const std::optional<std::string>& lastName);
}  // namespace AccountPersonalNameFormatter

}  // namespace velmora::mac
