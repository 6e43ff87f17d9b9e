/*
 * Runs one passkey sign-in or registration at a time through the platform authenticator and
 * returns a credential or a typed error. Both public operations check the options and the origin,
 * build a platform request and await perform, which stores the caller's resume function in
 * continuation_. That field serves as busy marker and as identity of the pending request. A
 * platform answer or a cancellation is posted to the main actor and ends in finish, which empties
 * the field and resumes the caller.
 */
#include "store/account/passkey_authorization_coordinator.hpp"

#include <stop_token>

#include "account/account_origin_policy.hpp"

namespace velmora::mac {

namespace {
using Kind = PasskeyAuthorizationError::Kind;
PasskeyAuthorizationError error(Kind kind) { return PasskeyAuthorizationError(kind); }

std::vector<std::string> ids(const std::vector<AccountPasskeyCredentialDescriptor>& descriptors) {
  std::vector<std::string> out;
  for (const auto& d : descriptors) out.push_back(d.id);
  return out;
}
}  // namespace

PasskeyAuthorizationCoordinator::PasskeyAuthorizationCoordinator(MainActor& actor,
                                                                 std::shared_ptr<PasskeyPlatformAuthenticator> platform,
                                                                 std::string productionOrigin)
    : actor_(actor), platform_(std::move(platform)), productionOrigin_(std::move(productionOrigin)) {}

// Posted callbacks hold a bare this, so they test this flag on the actor before they touch a
// member.
PasskeyAuthorizationCoordinator::~PasskeyAuthorizationCoordinator() { *alive_ = false; }

// The interaction changes how a code is read. Code 1005 in an automatic sign-in becomes
// noCredential; the same code in any other sign-in, or in a registration, where interaction is
// empty, becomes the general failure. Codes from a foreign domain are not interpreted.
PasskeyAuthorizationError PasskeyAuthorizationCoordinator::authorizationError(
    const PasskeyPlatformAuthenticator::Error& platformError, std::optional<PasskeySignInInteraction> interaction) {
  if (platformError.domain != kPasskeyAuthorizationErrorDomain)
    return PasskeyAuthorizationError::failed("Passkey request failed.");
  if (platformError.code == 1001) return error(Kind::cancelled);
  if (interaction == PasskeySignInInteraction::automatic && (platformError.code == 1003 || platformError.code == 1005))
    return error(Kind::noCredential);
  return PasskeyAuthorizationError::failed("Passkey request failed.");
}

Async<PasskeyAuthorizationResult<AccountPasskeyAssertionCredential>> PasskeyAuthorizationCoordinator::performLogin(
    TaskHandle task, AccountPasskeyLoginOptionsResponse options, std::string serverOrigin,
    PasskeySignInInteraction interaction) {
  if (!platform_) co_return std::unexpected(error(Kind::unsupported));
  // continuation_ is set from the moment perform hands over a request until finish, so a second
  // request is refused rather than replacing the first.
  if (continuation_) co_return std::unexpected(error(Kind::busy));
  const auto request = AccountPasskeyRequestOptions::make(options.publicKey);
  if (!request) co_return std::unexpected(error(Kind::invalidOptions));
  if (!AccountPasskeyOriginPolicy::validate(request->relyingPartyID, serverOrigin, productionOrigin_))
    co_return std::unexpected(error(Kind::invalidOptions));
  // A sign-in always names the account's passkeys.
  if (request->allowedCredentials.empty()) co_return std::unexpected(error(Kind::invalidOptions));
  // The platform gets the relying party as checked (trimmed, lower case), not as sent.
  const auto relyingParty = AccountPasskeyOriginPolicy::expectedRelyingPartyID(serverOrigin, productionOrigin_);
  // The validation above must stay ahead of this: relyingParty is dereferenced without a check of
  // its own.
  PasskeyPlatformAuthenticator::AssertionRequest platformRequest{
      *relyingParty, request->challenge, ids(request->allowedCredentials),
      request->userVerificationPreference, interaction == PasskeySignInInteraction::automatic};
  auto performed = perform(std::move(task), PendingKind::login, std::move(platformRequest), interaction);
  auto outcome = co_await performed;
  if (auto* failure = std::get_if<PasskeyAuthorizationError>(&outcome)) co_return std::unexpected(*failure);
  const auto& answer = std::get<PasskeyPlatformAuthenticator::Answer>(outcome);
  // The answer type covers both kinds of request, so a registration answer to a sign-in is turned
  // into a failure.
  const auto* assertion = std::get_if<PasskeyPlatformAuthenticator::Assertion>(&answer);
  if (!assertion) co_return std::unexpected(PasskeyAuthorizationError::failed("Passkey sign-in failed."));
  co_return AccountPasskeyAssertionCredential::fromPlatform(
      assertion->credentialID, assertion->authenticatorData, assertion->clientDataJSON, assertion->signature,
      assertion->userID.empty() ? std::nullopt : std::optional(assertion->userID));
}

// Follows the same path as performLogin, with two differences: the list of excluded credentials
// may be empty, and no presentation anchor is required.
Async<PasskeyAuthorizationResult<AccountPasskeyRegistrationCredential>>
PasskeyAuthorizationCoordinator::performRegistration(TaskHandle task, AccountPasskeyRegistrationOptionsResponse options,
                                                     std::string serverOrigin) {
  if (!platform_) co_return std::unexpected(error(Kind::unsupported));
  if (continuation_) co_return std::unexpected(error(Kind::busy));
  const auto creation = AccountPasskeyCreationOptions::make(options.publicKey);
  if (!creation) co_return std::unexpected(error(Kind::invalidOptions));
  if (!AccountPasskeyOriginPolicy::validate(creation->relyingPartyID, serverOrigin, productionOrigin_))
    co_return std::unexpected(error(Kind::invalidOptions));
  const auto relyingParty = AccountPasskeyOriginPolicy::expectedRelyingPartyID(serverOrigin, productionOrigin_);
  PasskeyPlatformAuthenticator::RegistrationRequest platformRequest{
      *relyingParty, creation->challenge,       creation->userName,
      creation->userID,         creation->userDisplayName, ids(creation->excludedCredentials),
      creation->userVerificationPreference};
  auto performed = perform(std::move(task), PendingKind::registration, std::move(platformRequest), std::nullopt);
  auto outcome = co_await performed;
  if (auto* failure = std::get_if<PasskeyAuthorizationError>(&outcome)) co_return std::unexpected(*failure);
  const auto& answer = std::get<PasskeyPlatformAuthenticator::Answer>(outcome);
  const auto* registration = std::get_if<PasskeyPlatformAuthenticator::Registration>(&answer);
  // The attestation object is optional in the platform's answer, but a credential cannot be built
  // without it.
  if (!registration || !registration->attestationObject)
    co_return std::unexpected(PasskeyAuthorizationError::failed("Passkey setup failed."));
  co_return AccountPasskeyRegistrationCredential::fromPlatform(registration->credentialID,
                                                               *registration->attestationObject,
                                                               registration->clientDataJSON);
}

Async<PasskeyAuthorizationCoordinator::Outcome> PasskeyAuthorizationCoordinator::perform(
    TaskHandle task, PendingKind kind, PasskeyPlatformAuthenticator::Request request,
    std::optional<PasskeySignInInteraction> interaction) {
  std::shared_ptr<PasskeyPresentationAnchor> anchor;
  // Only a sign-in needs a visible anchor. Returning here leaves continuation_ unset, so the
  // coordinator does not become busy.
  if (kind == PendingKind::login) {
    anchor = preferredPresentationAnchor_.lock();
    if (!anchor || !anchor->isVisible()) co_return Outcome(error(Kind::presentationUnavailable));
  }
  // The awaiting task's end cancels the request, on the actor.
  std::weak_ptr<bool> alive = alive_;
  // A stop callback runs on the thread that requests the stop, or at once if the stop was already
  // requested. It therefore only posts, and the members are touched on the actor.
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  if (task)
    onCancel.emplace(task->stopToken(), std::function<void()>([this, alive, &actor = actor_] {
                       actor.post([this, alive] {
                         if (alive.lock() && *alive.lock()) cancelWaitingAuthorization();
                       });
                     }));
  CallbackAwaiter<Outcome> answered(actor_, [this, kind, interaction, anchor, request = std::move(request)](
                                                std::function<void(Outcome)> resume) mutable {
    // Stored before the platform is called, so that even an immediate answer finds its request.
    // The shared pointer gives each request an identity, which a plain std::function could not be
    // compared by.
    continuation_ = std::make_shared<std::function<void(Outcome)>>(std::move(resume));
    activeLoginPresentationAnchor_ = anchor;
    // Holding this copy keeps the address from being reused while the callback exists. If request
    // A is cancelled and B started, a late answer to A still carries A's pointer, differs from
    // continuation_ and is dropped.
    const auto mine = continuation_;
    std::weak_ptr<bool> alive = alive_;
    // A sign-in's platform error is read by how it was asked; a registration has no interaction.
    const auto asked = kind == PendingKind::login ? interaction : std::nullopt;
    auto onAnswer = [this, alive, mine, asked, &actor = actor_](PasskeyPlatformAuthenticator::Answer answer) {
      actor.post([this, alive, mine, asked, answer = std::move(answer)] {
        // An answer for a request that was cancelled, finished or replaced is ignored.
        const auto live = alive.lock();
        if (!live || !*live || continuation_ != mine) return;
        if (const auto* failure = std::get_if<PasskeyPlatformAuthenticator::Error>(&answer))
          finish(Outcome(authorizationError(*failure, asked)));
        else
          finish(Outcome(answer));
      });
    };
    platform_->perform(std::move(request), std::move(onAnswer));
  });
  auto outcome = co_await answered;
  co_return outcome;
}

void PasskeyAuthorizationCoordinator::finish(Outcome outcome) {
  // The member is emptied before the call because resuming the caller may lead straight to a new
  // request, which must not find the coordinator busy or have its own continuation wiped. With
  // nothing pending, the outcome is discarded.
  const auto continuation = std::move(continuation_);
  continuation_.reset();
  activeLoginPresentationAnchor_.reset();
  if (continuation) (*continuation)(std::move(outcome));
}

void PasskeyAuthorizationCoordinator::cancelWaitingAuthorization() {
  // Does nothing once the request has been answered. Otherwise the caller is resumed as cancelled
  // without waiting for the platform, whose own later answer no longer matches continuation_.
  if (!continuation_) return;
  platform_->cancel();
  finish(Outcome(error(Kind::cancelled)));
}

}  // namespace velmora::mac
