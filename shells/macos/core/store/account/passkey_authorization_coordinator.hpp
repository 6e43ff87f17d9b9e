#pragma once
// The app's one bridge to the platform's passkeys: checks the service's options against the
// account server's origin, asks the platform authenticator for one credential at a time, and turns
// its answer into the account records the service takes back. The caller waiting for a request is
// resumed exactly once, whichever comes first of the platform's answer, a cancel and the end of its
// task. Main actor.
//
// This system has no platform passkey service: without an authenticator every request answers
// `unsupported` ("Passkeys are not available on this Mac."), which the sign-in flow treats as no
// passkey at all. Tests give it a software authenticator.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "account/passkey_ceremony_options.hpp"
#include "store/account/passkey_authorizing.hpp"

namespace velmora::mac {

// The platform half: one request at a time, answered once through `done` (on any thread).
class PasskeyPlatformAuthenticator {
 public:
  struct AssertionRequest {
    std::string relyingPartyID;
    std::string challenge;  // bytes
    std::vector<std::string> allowedCredentialIDs;
    AccountPasskeyUserVerificationPreference userVerification = AccountPasskeyUserVerificationPreference::preferred;
    // Only credentials available at once, without a sheet that waits.
    bool preferImmediatelyAvailable = false;
  };
  struct RegistrationRequest {
    std::string relyingPartyID;
    std::string challenge;
    std::string userName;
    std::string userID;
    std::optional<std::string> userDisplayName;
    std::vector<std::string> excludedCredentialIDs;
    AccountPasskeyUserVerificationPreference userVerification = AccountPasskeyUserVerificationPreference::preferred;
  };
  struct Assertion {
    std::string credentialID;
    std::string authenticatorData;
    std::string clientDataJSON;
    std::string signature;
    std::string userID;  // empty: no user handle
  };
  struct Registration {
    std::string credentialID;
    std::optional<std::string> attestationObject;
    std::string clientDataJSON;
  };
  // The platform's error: its domain and code ("ASAuthorizationErrorDomain", 1001 cancelled,
  // 1003 not handled, 1005 not interactive).
  struct Error {
    std::string domain;
    int code = 0;
  };
  using Answer = std::variant<Assertion, Registration, Error>;
  using Request = std::variant<AssertionRequest, RegistrationRequest>;

  virtual ~PasskeyPlatformAuthenticator() = default;
  virtual void perform(Request request, std::function<void(Answer)> done) = 0;
  // Ends the running request; its later answer, if any, is ignored.
  virtual void cancel() = 0;
};

inline constexpr const char* kPasskeyAuthorizationErrorDomain = "ASAuthorizationErrorDomain";

// The window a sign-in request is presented on.
class PasskeyPresentationAnchor {
 public:
  virtual ~PasskeyPresentationAnchor() = default;
  virtual bool isVisible() const = 0;
};

class PasskeyAuthorizationCoordinator final : public PasskeyAuthorizing {
 public:
  // `productionOrigin` is the account client's setting the relying party is checked against.
  PasskeyAuthorizationCoordinator(MainActor& actor, std::shared_ptr<PasskeyPlatformAuthenticator> platform,
                                  std::string productionOrigin);
  ~PasskeyAuthorizationCoordinator() override;

  bool supportsPasskeys() const override { return platform_ != nullptr; }
  Async<PasskeyAuthorizationResult<AccountPasskeyAssertionCredential>> performLogin(
      TaskHandle task, AccountPasskeyLoginOptionsResponse options, std::string serverOrigin,
      PasskeySignInInteraction interaction) override;
  Async<PasskeyAuthorizationResult<AccountPasskeyRegistrationCredential>> performRegistration(
      TaskHandle task, AccountPasskeyRegistrationOptionsResponse options, std::string serverOrigin) override;
  bool hasWaitingAuthorization() const override { return continuation_ != nullptr; }
  void cancelWaitingAuthorization() override;

  // Held weakly: the sign-in view sets the window it shows on.
  void setPreferredPresentationAnchor(std::weak_ptr<PasskeyPresentationAnchor> anchor) {
    preferredPresentationAnchor_ = std::move(anchor);
  }

  // The platform error as the caller sees it.
  static PasskeyAuthorizationError authorizationError(const PasskeyPlatformAuthenticator::Error& error,
                                                      std::optional<PasskeySignInInteraction> interaction);

 private:
  enum class PendingKind { registration, login };
  using Outcome = std::variant<PasskeyPlatformAuthenticator::Answer, PasskeyAuthorizationError>;
  Async<Outcome> perform(TaskHandle task, PendingKind kind, PasskeyPlatformAuthenticator::Request request,
                         std::optional<PasskeySignInInteraction> interaction);
  void finish(Outcome outcome);

  MainActor& actor_;
  std::shared_ptr<PasskeyPlatformAuthenticator> platform_;
  std::string productionOrigin_;
  std::weak_ptr<PasskeyPresentationAnchor> preferredPresentationAnchor_;
  std::shared_ptr<PasskeyPresentationAnchor> activeLoginPresentationAnchor_;
  // The waiting caller's resumption; cleared before it runs, so it runs once.
  std::shared_ptr<std::function<void(Outcome)>> continuation_;
  // Lets a late callback find out the coordinator is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::mac
