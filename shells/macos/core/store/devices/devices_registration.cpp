// The devices controller's registration of this Mac: the request, the device call, the body with its automatic device
// sign-in, failures and the retry.

#include "store/devices/devices_controller.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "account/account_input_validation.hpp"
#include "account_devices/account_device_endpoints.hpp"
#include "account_devices/account_device_policies.hpp"
#include "account_devices/device_transfer_identity.hpp"
#include "preferences/mac_hardware_family.hpp"
#include "remote_control/device_action_endpoints.hpp"
#include "remote_control/device_list_merge.hpp"
#include "store/devices/device_service_errors.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using State = AccountDeviceConnectionState;

using device_services::cancellation;
using device_services::clientError;

// ---- Registration ---------------------------------------------------------------------------------

std::string DevicesController::localDeviceDisplayName() const {
  const std::string host = dependencies_.hostName();
  const std::string_view name = text::trim(host);
  return name.empty() ? "This Mac" : std::string(name);
}

AccountDeviceRegisterRequest DevicesController::currentDeviceRegistrationRequest(
    const AccountDeviceLocalPublicIdentity& identity, const std::optional<std::string>& enrollmentGrant) const {
  return registrationRequest(identity, enrollmentGrant, localDeviceDisplayName(), neighbours_.currentAppVersion());
}

AccountDeviceRegisterRequest DevicesController::registrationRequest(const AccountDeviceLocalPublicIdentity& identity,
                                                                    const std::optional<std::string>& enrollmentGrant,
                                                                    const std::string& name,
                                                                    const std::optional<std::string>& appVersion) {
  const auto& transfer = identity.transferIdentity();
  return {.enrollmentGrant = enrollmentGrant,
          .deviceID = identity.deviceID(),
          .displayName = name,
          .platform = "macos",
          .appVersion = appVersion,
          .deviceKind = std::string(rawValue(MacHardwareFamilyResolver::current(name))),
          .requestSigningPublicKey = identity.requestSigningPublicKey(),
          .transferEncryptionPublicKey = transfer.encryptionPublicKey,
          .transferSigningPublicKey = transfer.signingPublicKey,
          .transferEncryptionFingerprint = transfer.fingerprints.encryption,
          .transferSigningFingerprint = transfer.fingerprints.signing};
}

std::optional<AccountDeviceLocalPublicIdentity> DevicesController::localPublicIdentity(std::string_view engineReport) {
  const auto parsed = AccountCloneTransferIdentity::parse(engineReport);
  if (!parsed) return std::nullopt;
  const auto transfer = AccountDeviceTransferIdentity::make(parsed->encryptionPublicKey, parsed->signingPublicKeyHex,
                                                            parsed->encryptionFingerprint, parsed->signingFingerprint);
  if (!transfer) return std::nullopt;
  return AccountDeviceLocalPublicIdentity::make(parsed->deviceID, parsed->requestSigningPublicKeyHex, *transfer,
                                                parsed->pairingCode);
}

Async<AccountAuthResult<DevicesController::DeviceCall>> DevicesController::deviceCall(
    std::weak_ptr<DevicesController> weak, TaskHandle task, std::optional<std::string> rejectedAccessToken) {
  auto self = weak.lock();
  if (!self) co_return std::unexpected(AccountAuthError(AccountCallError(CancellationError{})));
  auto pending = self->neighbours_.signedInClientAndSession(task, 60, std::move(rejectedAccessToken));
  self.reset();
  auto signedIn = co_await pending;
  if (!signedIn) co_return std::unexpected(std::move(signedIn).error());
  self = weak.lock();
  if (!self) co_return std::unexpected(AccountAuthError(AccountCallError(CancellationError{})));
  const auto& base = *signedIn->client;
  auto client = AccountClient::make(base.normalizedServerURL(), base.transport(), self->dependencies_.proofProvider);
  if (!client) co_return std::unexpected(AccountAuthError(AccountCallError(client.error())));
  std::optional<std::string> grant;
  if (signedIn->session.deviceEnrollment) grant = signedIn->session.deviceEnrollment->grant;
  co_return DeviceCall{std::make_shared<AccountClient>(std::move(*client)), signedIn->session.accessToken, grant,
                       signedIn->session};
}

Async<void> DevicesController::registrationBody(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                                std::uint64_t generation) {
  auto self = weak.lock();
  if (!self || self->generation_ != generation) co_return;
  const std::string deviceID =
      self->dependencies_.identityStore ? self->dependencies_.identityStore->currentDeviceID() : std::string();
  // The engine creates the transfer identity for this id once and reports it afterwards.
  auto request = StoreContext::engineRunRequest(
      {"transfer", "init-device", "--state-dir", self->dependencies_.stateDirectory, "--device-id", deviceID}, 30);
  self.reset();
  auto ran = runEngine(weak, task, std::move(request));
  auto result = co_await ran;
  self = weak.lock();
  if (!self || self->generation_ != generation || task->isCancelled()) co_return;
  if (!result) {
    const bool cancelled = std::holds_alternative<CancellationError>(result.error());
    self->failRegistration(cancelled ? cancellation() : AccountAuthUnavailable{describe(result.error())}, generation);
    co_return;
  }
  const auto identity = localPublicIdentity(result->stdout);
  if (!identity) {
    self->failRegistration(AccountAuthUnavailable{transferIdentityUnavailableMessage}, generation);
    co_return;
  }
  // The engine's identity is this Mac's: its device id wins over the one stored beside it.
  const auto adopted = self->dependencies_.identityStore
                           ? self->dependencies_.identityStore->reconcileWithPersistedIdentityDeviceID(identity->deviceID())
                           : std::optional<std::string>(identity->deviceID());
  if (!adopted) {
    self->failRegistration(AccountAuthUnavailable{localIdentityInvalidMessage}, generation);
    co_return;
  }
  self->currentAccountDevicePublicIdentity.set(identity);
  self->currentAccountDeviceID.set(identity->deviceID());
  self.reset();
  auto calling = deviceCall(weak, task);
  auto call = co_await calling;
  self = weak.lock();
  if (!self || self->generation_ != generation || task->isCancelled()) co_return;
  if (!call) {
    self->failRegistration(call.error(), generation);
    co_return;
  }
  const auto body = self->currentDeviceRegistrationRequest(*identity, call->enrollmentGrant);
  auto client = call->client;
  auto token = call->accessToken;
  self.reset();
  OffMainAwaiter<AccountResult<AccountDeviceResponseEnvelope>> registering(
      task->actor(), task->stopToken(), [client, body, token](std::stop_token stop) {
        return AccountDeviceEndpoints::registerDevice(*client, body, token, stop);
      });
  auto registered = co_await registering;
  self = weak.lock();
  if (!self || self->generation_ != generation || task->isCancelled()) co_return;
  const auto* refused = registered ? nullptr : std::get_if<AccountClientError>(&registered.error());
  if (refused && refused->kind() == AccountClientError::Kind::deviceEnrollmentRequired) {
    // The service wants fresh device authorization: sign in again with this Mac's device identity.
    self.reset();
    auto recovering = recoverCurrentAccountDeviceSession(weak, task, client, call->session, *adopted, generation);
    auto recovered = co_await recovering;
    self = weak.lock();
    if (!self || self->generation_ != generation) co_return;
    if (!recovered) {
      if (AccountAuthErrors::isAuthorizationFailure(recovered.error()) && !task->isCancelled()) {
        self->registrationTask_.reset();
        self->isAccountDevicesBusy.set(false);
        self->neighbours_.invalidateAccountDeviceAuthorizationState(reconnectMessage);
        co_return;
      }
      self->failRegistration(task->isCancelled() ? cancellation() : recovered.error(), generation);
      co_return;
    }
    if (!*recovered) {
      self->registrationTask_.reset();
      self->isAccountDevicesBusy.set(false);
      co_return;
    }
    token = (*recovered)->accessToken;
    const auto again = self->currentDeviceRegistrationRequest(*identity, std::nullopt);
    self.reset();
    OffMainAwaiter<AccountResult<AccountDeviceResponseEnvelope>> registeringAgain(
        task->actor(), task->stopToken(), [client, again, token](std::stop_token stop) {
          return AccountDeviceEndpoints::registerDevice(*client, again, token, stop);
        });
    registered = co_await registeringAgain;
    self = weak.lock();
    if (!self || self->generation_ != generation || task->isCancelled()) co_return;
  }
  if (!registered) {
    self->failRegistration(AccountAuthError(registered.error()), generation);
    co_return;
  }
  // The service must echo exactly this Mac's keys, or a substituted identity would go unnoticed.
  if (!identity->matchesRegistrationResponse(registered->device)) {
    self->failRegistration(AccountAuthUnavailable{identityMismatchMessage}, generation);
    co_return;
  }
  if (registered->device.session && unicode::caseInsensitiveEqual(registered->device.id, identity->deviceID())) {
    std::set<std::string> ids;
    for (const auto& instance : registered->device.session->ideInstances) ids.insert(instance.id);
    self->observedServerIDs_ = std::move(ids);
  }
  self->wireState_.observe(registered->capabilities);
  self->registrationRetryAttempt_ = 0;
  self->accountDevicesServiceError.set(std::nullopt);
  self->accountDeviceConnectionState.set(State::ready);
  self->mergeAccountDevice(registered->device, generation);
  // The first snapshot goes out at once; the heartbeat keeps it fresh whatever this one did.
  const std::string registeredID = registered->device.id;
  self.reset();
  auto publishing = publishSnapshot(weak, task, client, token, registeredID, true,
                                    AccountDeviceSnapshotPublicationFreshness::coalescible, generation);
  auto published = co_await publishing;
  self = weak.lock();
  if (!self || self->generation_ != generation) co_return;
  self->startAccountDeviceActionPolling(registeredID, generation);
  if (!published) {
    self->startAccountDeviceSnapshotHeartbeat(generation);
    self->applyDeviceError(published.error(), generation, task->isCancelled(), self->accountDevicesServiceError);
  } else {
    if (*published) self->mergeAccountDevice((*published)->response.device, generation);
    self->startAccountDeviceSnapshotHeartbeat(generation);
  }
  self->registrationTask_.reset();
  self->isAccountDevicesBusy.set(false);
  self->refreshPending_ = false;
  self->refreshAccountDevices();
}

Async<AccountAuthResult<std::optional<StoredAccountSession>>> DevicesController::recoverCurrentAccountDeviceSession(
    std::weak_ptr<DevicesController> weak, TaskHandle task, std::shared_ptr<AccountClient> client,
    StoredAccountSession replacing, std::string expectedDeviceID, std::uint64_t generation) {
  auto self = weak.lock();
  if (!self) co_return std::unexpected(cancellation());
  auto provider = self->dependencies_.deviceSessionRequestProvider;
  auto store = self->neighbours_.accountSessionStore();
  self.reset();
  if (!provider || !store) co_return std::unexpected(clientError(AccountClientError::Kind::deviceProofUnavailable));
  OffMainAwaiter<AccountAuthResult<AccountAuthResponse>> recovering(
      task->actor(), task->stopToken(),
      [provider, client, expectedDeviceID](std::stop_token stop) -> AccountAuthResult<AccountAuthResponse> {
        auto request = provider(stop);
        if (!request) return std::unexpected(std::move(request).error());
        // The request must be signed by the device that is registering.
        if (!*request || !unicode::caseInsensitiveEqual((*request)->deviceID, expectedDeviceID))
          return std::unexpected(clientError(AccountClientError::Kind::deviceProofUnavailable));
        auto answer = client->recoverDeviceSession(**request, stop);
        if (!answer) return std::unexpected(AccountAuthError(std::move(answer).error()));
        return std::move(*answer);
      });
  auto answer = co_await recovering;
  if (!answer) co_return std::unexpected(std::move(answer).error());
  self = weak.lock();
  if (!self || self->generation_ != generation || task->isCancelled()) co_return std::unexpected(cancellation());
  const auto profile = self->neighbours_.accountAuthState().profile();
  const bool sameAccount = profile && profile->user.id == answer->user.id &&
                           AccountEmailValidator::matchesAccountIdentity(answer->user.email, profile->user.email);
  self.reset();
  if (!sameAccount) {
    // Another account's session must not linger on the service either.
    OffMainAwaiter<bool> revoking(task->actor(), task->stopToken(),
                                  [client, session = answer->session](std::stop_token stop) {
                                    return client->logout(session.accessToken, session.refreshToken, stop).has_value();
                                  });
    co_await revoking;
    co_return std::unexpected(clientError(AccountClientError::Kind::invalidServerResponse));
  }
  OffMainAwaiter<AccountDeviceSessionRecoveryOutcome> storing(
      task->actor(), task->stopToken(), [client, store, response = *answer, replacing](std::stop_token) {
        return AccountAuthSessionManager(client, store).storeRecoveredSession(response, replacing);
      });
  auto outcome = co_await storing;
  self = weak.lock();
  if (!self || self->generation_ != generation || task->isCancelled()) co_return std::unexpected(cancellation());
  if (!outcome.state.is<AccountAuthState::Authenticated>()) {
    self->neighbours_.applyAccountAuthState(std::move(outcome.state), client->normalizedServerURL(),
                                            outcome.shouldAutomaticallyRetry);
    co_return std::nullopt;
  }
  auto stored = store->readSession();
  if (!stored) co_return std::unexpected(AccountAuthError(AccountSessionStoreFailure(std::move(stored).error())));
  if (!*stored || (*stored)->serverOrigin.empty() || (*stored)->serverOrigin != client->normalizedServerURL() ||
      (*stored)->accessToken != answer->session.accessToken)
    co_return std::unexpected(clientError(AccountClientError::Kind::invalidServerResponse));
  if ((*stored)->accessToken != replacing.accessToken) {
    self.reset();
    // Best effort: the replaced session is of no use any more.
    OffMainAwaiter<bool> revoking(task->actor(), task->stopToken(), [client, replacing](std::stop_token stop) {
      return client->logout(replacing.accessToken, replacing.refreshToken, stop).has_value();
    });
    co_await revoking;
  }
  co_return **stored;
}

void DevicesController::failRegistration(const AccountAuthError& error, std::uint64_t generation) {
  if (generation != generation_) return;
  registrationTask_.reset();
  isAccountDevicesBusy.set(false);
  accountDeviceConnectionState.set(State::retryableFailure);
  if (AccountAuthErrors::isAuthorizationFailure(error)) {
    if (!neighbours_.isAccountDeviceSessionRecoveryDisabled()) neighbours_.startAccountSessionValidationRetry();
    return;
  }
  const auto* call = std::get_if<AccountCallError>(&error);
  const auto friendly =
      call ? AccountDeviceSessionWireCompatibility::friendlySchemaMismatchMessage(*call) : std::nullopt;
  accountDevicesServiceError.set(friendly ? *friendly : AccountAuthErrors::safeMessage(error));
  scheduleRegistrationRetry(error, generation);
}

void DevicesController::scheduleRegistrationRetry(const AccountAuthError& error, std::uint64_t generation) {
  if (generation != generation_ || !isAuthenticated() || registrationRetryTask_) return;
  const bool retry = std::holds_alternative<AccountSessionAuthorityError>(error)
                         ? AccountDeviceRegistrationRetryPolicy::shouldAutomaticallyRetryAfterAuthorityChange(
                               registrationRetryAttempt_)
                     : std::holds_alternative<AccountCallError>(error)
                         ? AccountDeviceRegistrationRetryPolicy::shouldAutomaticallyRetry(
                               std::get<AccountCallError>(error), registrationRetryAttempt_)
                         : false;
  if (!retry) return;
  const auto delay = AccountDeviceRegistrationRetryPolicy::delayNanoseconds(registrationRetryAttempt_);
  ++registrationRetryAttempt_;
  auto weak = weakSelf(this);
  registrationRetryTask_ = tasks_.start([weak, generation, delay](TaskHandle task) {
    return registrationRetryBody(weak, std::move(task), generation, delay);
  });
}

Async<void> DevicesController::registrationRetryBody(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                                     std::uint64_t generation, std::uint64_t delay) {
  auto slept = sleepFor(task, std::chrono::nanoseconds(delay));
  if (!co_await slept) co_return;
  auto self = weak.lock();
  if (!self || self->registrationRetryTask_ != task) co_return;
  self->registrationRetryTask_.reset();
  if (self->generation_ != generation || !self->isAuthenticated() ||
      self->accountDeviceConnectionState() != State::retryableFailure || self->registrationTask_)
    co_return;
  self->accountDeviceConnectionState.set(State::securing);
  self->accountDevicesServiceError.set(std::nullopt);
  self->isAccountDevicesBusy.set(true);
  self->registrationTask_ = self->tasks_.start(
      [weak, generation](TaskHandle next) { return registrationBody(weak, std::move(next), generation); });
}

}  // namespace velmora::mac
