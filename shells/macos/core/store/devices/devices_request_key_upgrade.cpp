// The devices controller's upgrade of this Mac's request-signing key after a password sign-in: the
// engine's rotation state, the registration with the pending key, the password rotation when the
// service refuses that, and the engine's completion once the service holds the new key. It runs
// blocking inside the sign-in's own step, before the new session is stored, so it reads the store
// only when it is taken and changes nothing of it but the stored device id.

#include "store/devices/devices_controller.hpp"

#include "account_devices/account_device_endpoints.hpp"
#include "support/unicode.hpp"

namespace velmora::mac {

namespace {

// These values are gathered when the controller hands out the upgrade, so the steps below work
// without reaching back into the controller instance. The engine's location is kept as a result
// rather than a path: if the engine was not found, that matters only in completeRotation, once a
// rotation is really required.
struct RequestKeyUpgradeContext {
  std::optional<std::string> currentDeviceID;
  std::string stateDirectory;
  std::shared_ptr<AccountDeviceIdentityStore> identityStore;
  std::shared_ptr<AccountDeviceRequestKeyRotationProviding> rotation;
  std::shared_ptr<AccountDeviceRequestProofProviding> proofs;
  std::shared_ptr<EngineCommandRunner> runner;
  std::expected<std::string, EngineCommandError> engine;
  std::string displayName;
  std::optional<std::string> appVersion;
};

AccountAuthError unavailable(const std::string& message) { return AccountAuthUnavailable{message}; }

AccountAuthError fromProof(DeviceProofFailure failure) {
  return std::visit([](auto error) { return AccountAuthError(AccountCallError(std::move(error))); },
                    std::move(failure));
}

// The engine's rotation state of this Mac's identity; none when this Mac has none yet.
AccountAuthResult<std::optional<AccountDeviceRequestKeyRotationState>> existingRotationState(
    const RequestKeyUpgradeContext& c, std::stop_token stop) {
  // Without a stored device id, the state directory decides. A failed inspection fails the
  // upgrade, and a directory without an identity yields nullopt, which the caller treats as
  // nothing to upgrade. With a stored id the inspection is skipped.
  if (!c.currentDeviceID) {
    auto persisted = DescriptorAccountDeviceLocalStateInspector(c.stateDirectory).hasPersistedIdentity();
    if (!persisted) return std::unexpected(AccountAuthError(AccountSessionStoreFailure(std::move(persisted).error())));
    if (!*persisted) return std::nullopt;
  }
  // This comes after the inspection so that a Mac with no identity gets through even when there is
  // no rotation provider.
  if (!c.rotation) return std::unexpected(accountAuthError(AccountClientError::Kind::deviceProofUnavailable));
  auto state = c.rotation->beginRequestSigningKeyRotation(stop);
  if (!state) return std::unexpected(fromProof(std::move(state).error()));
  // The engine's identity has to belong to the device the controller knows; ids are compared
  // without regard to case. If no id was stored, the identity store must first reconcile with the
  // engine's id, and a missing store counts as a refusal.
  if (c.currentDeviceID) {
    if (!unicode::caseInsensitiveEqual(state->deviceID, *c.currentDeviceID))
      return std::unexpected(unavailable(DevicesController::identityMismatchWithThisMacMessage));
  } else if (!c.identityStore || !c.identityStore->reconcileWithPersistedIdentityDeviceID(state->deviceID)) {
    return std::unexpected(unavailable(DevicesController::identityInvalidMessage));
  }
  return std::move(*state);
}

// A requested stop counts as cancellation whatever the error says, because an interrupted call may
// report some other failure.
bool isCancelled(const AccountAuthError& error, std::stop_token stop) {
  return stop.stop_requested() || AccountAuthErrors::isCancellation(error);
}

// From the identity on: the service must take the pending key, then the engine makes it this Mac's.
AccountAuthResult<void> completeRotation(const RequestKeyUpgradeContext& c, const AccountDeviceRequestKeyRotationState& state,
                                         const AccountClient& authenticated, const std::string& accessToken,
                                         const std::string& currentPassword,
                                         const std::optional<std::string>& enrollmentGrant, std::stop_token stop) {
  // Failures from here on share this one message. Cancellation of the engine run or of a service
  // call is returned as itself, so the caller can tell a stop from a failed upgrade.
  const auto failed = std::unexpected(unavailable(DevicesController::requestKeyUpgradeFailedMessage));
  if (!c.engine) return failed;
  auto request = StoreContext::engineRunRequest(
      {"transfer", "init-device", "--state-dir", c.stateDirectory, "--device-id", state.deviceID}, 30);
  request.executableURL = *c.engine;
  auto ran = c.runner->run(request, stop);
  if (!ran) {
    if (stop.stop_requested() || std::holds_alternative<CancellationError>(ran.error()))
      return std::unexpected(AccountAuthError(AccountCallError(CancellationError{})));
    return failed;
  }
  const auto identity = DevicesController::localPublicIdentity(ran->stdout);
  // The key printed by the engine must be the very one the rotation state names as current.
  // Registering a different one would leave the service with a key that the finishing call below
  // does not name.
  if (!identity || !unicode::caseInsensitiveEqual(identity->deviceID(), state.deviceID) ||
      identity->requestSigningPublicKey() != state.currentRequestSigningPublicKey)
    return failed;
  auto client = AccountClient::make(authenticated.normalizedServerURL(), authenticated.transport(), c.proofs);
  if (!client) return failed;
  const auto body = DevicesController::registrationRequest(*identity, enrollmentGrant, c.displayName, c.appVersion);
  auto accepted = AccountDeviceEndpoints::registerDevice(*client, body, accessToken, stop);
  // Only an authorization failure leads to the password route. A network error, for example, goes
  // straight to the failure return, so the password is not sent for it.
  if (!accepted && AccountAuthErrors::isAuthorizationFailure(AccountAuthError(accepted.error())) &&
      !stop.stop_requested()) {
    // The service keeps a known device's key unless the account's password vouches for the change.
    const AccountDeviceRequestKeyRotationRequest rotation{currentPassword, *state.previousRequestSigningPublicKey,
                                                          state.currentRequestSigningPublicKey};
    // The answer replaces the refused one, so both routes pass the same checks below. The previous
    // key can be dereferenced because upgradeAccountDeviceRequestKeyIfNeeded turns back a state
    // without one.
    accepted = AccountDeviceEndpoints::rotateDeviceRequestSigningKey(*client, state.deviceID, rotation, accessToken, stop);
  }
  if (!accepted) {
    if (isCancelled(AccountAuthError(accepted.error()), stop))
      return std::unexpected(AccountAuthError(AccountCallError(CancellationError{})));
    return failed;
  }
  // The engine finishes last, and only after the service's answer matches the identity. A failure
  // at an earlier step returns without the finishing call, and the next upgrade asks for the
  // rotation state afresh.
  if (!identity->matchesRegistrationResponse(accepted->device)) return failed;
  auto finished = c.rotation->finishRequestSigningKeyRotation(state.deviceID, state.currentRequestSigningPublicKey, stop);
  if (!finished) {
    if (isCancelled(fromProof(finished.error()), stop))
      return std::unexpected(AccountAuthError(AccountCallError(CancellationError{})));
    return failed;
  }
  return {};
}

AccountAuthResult<void> upgradeAccountDeviceRequestKeyIfNeeded(const RequestKeyUpgradeContext& c,
                                                               const AccountClient& authenticated,
                                                               const std::string& accessToken,
                                                               const std::string& currentPassword,
                                                               const std::optional<std::string>& enrollmentGrant,
                                                               std::stop_token stop) {
  auto state = existingRotationState(c, stop);
  if (!state) return std::unexpected(std::move(state).error());
  // No identity and no rotation required both count as success, and neither leads to an engine run
  // or a service call.
  if (!*state || !(*state)->rotationRequired) return {};
  if (!(*state)->previousRequestSigningPublicKey)
    return std::unexpected(unavailable(DevicesController::rotationStateInvalidMessage));
  return completeRotation(c, **state, authenticated, accessToken, currentPassword, enrollmentGrant, stop);
}

}  // namespace

AccountDeviceRequestKeyUpgrade DevicesController::accountDeviceRequestKeyUpgrade() const {
  RequestKeyUpgradeContext c{currentAccountDeviceID(),
                             dependencies_.stateDirectory,
                             dependencies_.identityStore,
                             dependencies_.rotationProvider,
                             dependencies_.proofProvider,
                             context_.engineRunner(),
                             context_.locateEngine(),
                             localDeviceDisplayName(),
                             neighbours_.currentAppVersion()};
  // The callable owns its copy of the context, so it neither captures the controller nor sees a
  // device id stored after this point.
  return [c = std::move(c)](const AccountClient& authenticated, const std::string& accessToken,
                            const std::string& currentPassword, const std::optional<std::string>& enrollmentGrant,
                            std::stop_token stop) {
    return upgradeAccountDeviceRequestKeyIfNeeded(c, authenticated, accessToken, currentPassword, enrollmentGrant,
                                                  std::move(stop));
  };
}

}  // namespace velmora::mac
