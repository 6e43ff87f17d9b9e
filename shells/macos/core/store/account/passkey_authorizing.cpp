/*
 * Turns each kind of passkey error into the sentence for it, and answers both requests of a Mac
 * without passkeys. Those answers are `unsupported` errors, returned without awaiting anything or
 * reading the arguments.
 */
#include "store/account/passkey_authorizing.hpp"

namespace velmora::mac {

std::string PasskeyAuthorizationError::description() const {
  switch (kind_) {
    case Kind::failed:
      // Only this kind puts the stored message into the description; a message given with another
      // kind still counts in operator==.
      return message_.empty() ? "Passkey request failed." : message_;
    case Kind::busy:
      return "Another passkey request is already in progress.";
    case Kind::cancelled:
      return "Passkey request was cancelled.";
    case Kind::noCredential:
      return "No passkey is immediately available.";
    case Kind::unsupported:
      return "Passkeys are not available on this Mac.";
    case Kind::presentationUnavailable:
      return "Passkey sign-in is unavailable while the sign-in window is not visible.";
    case Kind::invalidOptions:
      return "Passkey setup from the server could not be used.";
  }
  // Reached only when kind_ holds a value outside the enumeration, since the switch names each
  // kind.
  return "Passkey request failed.";
}

Async<PasskeyAuthorizationResult<AccountPasskeyAssertionCredential>> UnsupportedPasskeyAuthorizer::performLogin(
    TaskHandle, AccountPasskeyLoginOptionsResponse, std::string, PasskeySignInInteraction) {
  co_return std::unexpected(PasskeyAuthorizationError(PasskeyAuthorizationError::Kind::unsupported));
}

Async<PasskeyAuthorizationResult<AccountPasskeyRegistrationCredential>> UnsupportedPasskeyAuthorizer::performRegistration(
    TaskHandle, AccountPasskeyRegistrationOptionsResponse, std::string) {
  co_return std::unexpected(PasskeyAuthorizationError(PasskeyAuthorizationError::Kind::unsupported));
}

}  // namespace velmora::mac
