#pragma once
// Where the user stands with the account service: one value that every account flow returns and
// the store publishes, with the small values beside it (the identity the process services follow,
// when a new sign-in restarts them, the lost-authority error, the delays between automatic
// re-validations). Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "account/account_access_gate.hpp"
#include "account/account_user.hpp"

namespace velmora::mac {

struct AccountAuthState {
  struct Unauthenticated {
    std::optional<std::string> message;
    bool operator==(const Unauthenticated&) const = default;
  };
  struct RegistrationRequested {
    std::string message;
    bool operator==(const RegistrationRequested&) const = default;
  };
  struct PendingLogin {
    AccountPendingLogin login;
    bool operator==(const PendingLogin&) const = default;
  };
  struct Authenticated {
    AccountProfile profile;
    bool operator==(const Authenticated&) const = default;
  };
  // Signed in, but the service has not granted access yet (activation or legal review pending).
  struct AccessRestricted {
    AccountAccessGate gate;
    bool operator==(const AccessRestricted&) const = default;
  };
  struct NetworkUnavailableWithCachedSession {
    std::string message;
    bool operator==(const NetworkUnavailableWithCachedSession&) const = default;
  };
  struct Checking {
    bool operator==(const Checking&) const = default;
  };
  using Value = std::variant<Unauthenticated, RegistrationRequested, PendingLogin, Authenticated, AccessRestricted,
                             NetworkUnavailableWithCachedSession, Checking>;
  Value value = Checking{};
  bool operator==(const AccountAuthState&) const = default;

  inline static const std::string pendingLoginApprovalMessage =
      "Approve this sign-in from email, Telegram, a passkey, or another trusted device.";

  static AccountAuthState unauthenticated(std::optional<std::string> message = std::nullopt) {
    return {Unauthenticated{std::move(message)}};
  }
  static AccountAuthState registrationRequested(std::string message) {
    return {RegistrationRequested{std::move(message)}};
  }
  static AccountAuthState pendingLogin(AccountPendingLogin login) { return {PendingLogin{std::move(login)}}; }
  static AccountAuthState authenticated(AccountProfile profile) { return {Authenticated{std::move(profile)}}; }
  static AccountAuthState networkUnavailableWithCachedSession(std::string message) {
    return {NetworkUnavailableWithCachedSession{std::move(message)}};
  }
  static AccountAuthState checking() { return {Checking{}}; }

  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(value);
  }
  bool isAuthenticated() const { return is<Authenticated>(); }
  // Only a signed-in state shows the workspace; a saved but unusable session does not.
  bool exposesAuthenticatedContent() const { return isAuthenticated(); }
  // The payload of `authenticated`.
  std::optional<AccountProfile> profile() const;
  // The text a screen shows for this state, if any.
  std::optional<std::string> message() const;
};

// What the process services follow of a signed-in session.
struct AccountAuthenticatedServiceIdentity {
  std::string serverURL;  // trimmed
  std::string userID;
  std::string sessionExpiresAt;
  explicit AccountAuthenticatedServiceIdentity(const AccountProfile& profile);
  bool operator==(const AccountAuthenticatedServiceIdentity&) const = default;
};

namespace AccountAuthenticatedServiceLifecyclePolicy {
// False only when `from` was already signed in as the same identity: a refreshed session with a
// new expiry counts as new.
bool shouldStartProcessServices(const AccountAuthState& from, const AccountProfile& profile);
}  // namespace AccountAuthenticatedServiceLifecyclePolicy

// The saved session changed (another task or process) while an authentication was under way.
enum class AccountSessionAuthorityError { changedDuringAuthentication };
std::string description(AccountSessionAuthorityError error);

namespace AccountSessionRetryPolicy {
// 1, 2, 5, 10, then 30 s for every later attempt; a negative attempt counts as the first.
std::uint64_t delayNanoseconds(std::int64_t forAttempt);
}  // namespace AccountSessionRetryPolicy

}  // namespace velmora::mac
