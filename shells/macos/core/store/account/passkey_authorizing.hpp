#pragma once
// The platform passkey prompt the store drives (one per store, main actor): an assertion for a
// sign-in, a new credential for a registration, and the cancellation of a waiting request. This
// system has no platform passkey service, so the default prompt answers `unsupported` to both;
// the sign-in screens put their coordinator in its place.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "account/passkey_records.hpp"
#include "support/actor_task.hpp"
#include "support/main_coroutine.hpp"

namespace velmora::mac {

enum class PasskeySignInInteraction { automatic, interactive };

class PasskeyAuthorizationError {
 public:
  enum class Kind { failed, busy, cancelled, noCredential, unsupported, presentationUnavailable, invalidOptions };
  explicit PasskeyAuthorizationError(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}
  static PasskeyAuthorizationError failed(std::string message) { return PasskeyAuthorizationError(Kind::failed, std::move(message)); }
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string description() const;
  bool operator==(const PasskeyAuthorizationError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using PasskeyAuthorizationResult = std::expected<T, PasskeyAuthorizationError>;

class PasskeyAuthorizing {
 public:
  virtual ~PasskeyAuthorizing() = default;
  // False when this Mac offers no passkeys at all (every request would answer `unsupported`).
  virtual bool supportsPasskeys() const = 0;
  virtual Async<PasskeyAuthorizationResult<AccountPasskeyAssertionCredential>> performLogin(
      TaskHandle task, AccountPasskeyLoginOptionsResponse options, std::string serverOrigin,
      PasskeySignInInteraction interaction) = 0;
  virtual Async<PasskeyAuthorizationResult<AccountPasskeyRegistrationCredential>> performRegistration(
      TaskHandle task, AccountPasskeyRegistrationOptionsResponse options, std::string serverOrigin) = 0;
  // A request is waiting for the platform's answer.
  virtual bool hasWaitingAuthorization() const = 0;
  // Ends the waiting request with `cancelled`.
  virtual void cancelWaitingAuthorization() = 0;
};

// The prompt of a Mac without passkeys.
class UnsupportedPasskeyAuthorizer final : public PasskeyAuthorizing {
 public:
  bool supportsPasskeys() const override { return false; }
  Async<PasskeyAuthorizationResult<AccountPasskeyAssertionCredential>> performLogin(
      TaskHandle task, AccountPasskeyLoginOptionsResponse options, std::string serverOrigin,
      PasskeySignInInteraction interaction) override;
  Async<PasskeyAuthorizationResult<AccountPasskeyRegistrationCredential>> performRegistration(
      TaskHandle task, AccountPasskeyRegistrationOptionsResponse options, std::string serverOrigin) override;
  bool hasWaitingAuthorization() const override { return false; }
  void cancelWaitingAuthorization() override {}
};

}  // namespace velmora::mac
