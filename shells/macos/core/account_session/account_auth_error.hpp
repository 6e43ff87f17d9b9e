#pragma once
// The failure of an account flow: the client's, the saved session's or registration
// continuation's store, a lost compare-and-replace, or a collaborator that could not be built (its
// sentence given). With the three questions every flow asks of one: is it an authorization
// failure, is the service unreachable, and which sentence may the user see.

#include <expected>
#include <optional>
#include <type_traits>
#include <string>
#include <variant>

#include "account/account_auth_state.hpp"
#include "account_client/account_client_error.hpp"
#include "private_state/account_session_store.hpp"
#include "private_state/registration_continuation_store.hpp"

namespace velmora::mac {

// A collaborator that could not be made (the account client for an origin, the origin itself, a
// device service); `message` is a finished sentence.
struct AccountAuthUnavailable {
  std::string message;
  bool operator==(const AccountAuthUnavailable&) const = default;
};

using AccountAuthError = std::variant<AccountCallError, AccountSessionStoreFailure, AccountSessionAuthorityError,
                                      AccountAuthUnavailable, AccountRegistrationContinuationStoreFailure>;

template <class T>
using AccountAuthResult = std::expected<T, AccountAuthError>;

inline AccountAuthError accountAuthError(AccountClientError::Kind kind) {
  return AccountCallError(AccountClientError(kind));
}

// Runs `body()` (an AccountAuthResult<T>) inside the account authority lock; the lock's own
// failure is reported as the saved session store's.
template <class Body>
auto withAccountAuthority(Body&& body) -> std::invoke_result_t<Body> {
  std::optional<std::invoke_result_t<Body>> result;
  auto locked = AccountAuthorityLock::run([&] { result.emplace(body()); });
  if (!locked)
    return std::unexpected(AccountAuthError(
        std::visit([](auto failure) { return AccountSessionStoreFailure(std::move(failure)); }, locked.error())));
  return std::move(*result);
}

namespace AccountAuthErrors {
// `unauthorized`, or an HTTP 401; nothing else (a 403 is not).
bool isAuthorizationFailure(const AccountAuthError& error);
bool isNetworkUnavailable(const AccountAuthError& error);
bool isCancellation(const AccountAuthError& error);
// The error's own sentence when it has a non-blank one (kept as it is), else "Account request
// failed.". A cancellation or an unencodable body never shows text of its own.
std::string safeMessage(const AccountAuthError& error);
// The client's error, when the failure is one.
const AccountClientError* clientError(const AccountAuthError& error);
}  // namespace AccountAuthErrors

}  // namespace velmora::mac
