/*
 * Sorts the failure of an account flow into the cases callers act on and picks the sentence to
 * show for it. The authorization and network questions go through clientError, so a failure from a
 * store, a lock or an unavailable collaborator answers false to both.
 */
#include "account_session/account_auth_error.hpp"

#include "text/text.hpp"

namespace velmora::mac::AccountAuthErrors {

const AccountClientError* clientError(const AccountAuthError& error) {
  const auto* call = std::get_if<AccountCallError>(&error);
  return call ? accountClientError(*call) : nullptr;
}

bool isAuthorizationFailure(const AccountAuthError& error) {
  const auto* client = clientError(error);
  if (!client) return false;
  return client->kind() == AccountClientError::Kind::unauthorized ||
         (client->kind() == AccountClientError::Kind::httpStatus && client->status() == 401);
}

bool isNetworkUnavailable(const AccountAuthError& error) {
  const auto* client = clientError(error);
  return client && client->kind() == AccountClientError::Kind::networkUnavailable;
}

bool isCancellation(const AccountAuthError& error) {
  const auto* call = std::get_if<AccountCallError>(&error);
  // The qualified name selects the enclosing namespace's overload for a call error, not this
  // function.
  return call && velmora::mac::isCancellation(*call);
}

std::string safeMessage(const AccountAuthError& error) {
  struct Visitor {
    std::string operator()(const AccountCallError& e) const {
      // The empty text makes the check after the visit supply the general sentence.
      if (velmora::mac::isCancellation(e) || std::holds_alternative<AccountEncodingError>(e)) return {};
      return describe(e);
    }
    std::string operator()(const AccountSessionStoreFailure& e) const { return description(e); }
    std::string operator()(const AccountSessionAuthorityError& e) const { return description(e); }
    std::string operator()(const AccountAuthUnavailable& e) const { return e.message; }
    std::string operator()(const AccountRegistrationContinuationStoreFailure& e) const {
      // This failure is itself a variant, so it needs a second visit with an overload for each of
      // its alternatives.
      struct Inner {
        std::string operator()(const AccountRegistrationContinuationStoreError& e) const { return e.description(); }
        std::string operator()(const PrivateLocalStateError& e) const { return e.description(); }
        std::string operator()(AccountAuthorityLockError e) const { return description(e); }
      };
      return std::visit(Inner{}, e);
    }
  };
  auto text = std::visit(Visitor{}, error);
  // Trimming only tests for blank text; a usable sentence is returned with its own spacing.
  if (text::trim(text).empty()) return "Account request failed.";
  return text;
}

}  // namespace velmora::mac::AccountAuthErrors
