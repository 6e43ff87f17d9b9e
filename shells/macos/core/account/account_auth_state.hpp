#pragma once
// Where the user stands with the account service. The account sign-in part owns this value and
// fills in its payloads; the server log windows read only whether it is `authenticated`.

#include <optional>
#include <string>
#include <variant>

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
  struct NetworkUnavailableWithCachedSession {
    std::string message;
    bool operator==(const NetworkUnavailableWithCachedSession&) const = default;
  };
  struct Checking {
    bool operator==(const Checking&) const = default;
  };
  std::variant<Unauthenticated, RegistrationRequested, PendingLogin, Authenticated, NetworkUnavailableWithCachedSession,
               Checking>
      value = Checking{};
  bool operator==(const AccountAuthState&) const = default;

  bool isAuthenticated() const { return std::holds_alternative<Authenticated>(value); }
};

}  // namespace velmora::mac
