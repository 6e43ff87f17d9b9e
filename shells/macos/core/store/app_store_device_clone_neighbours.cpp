/*
 * Gives the device clone feature what it needs from the store: account clients and tokens, this
 * Mac's transfer identity, lookups of local projects and the pairing dialog. Clients for clone
 * calls take the origin and transport of an account session client and add the device proof
 * provider. The transfer identity comes from an engine run whose output is validated and checked
 * against the expected device id. A cloned project is handed to discovery, and a session
 * validation put off for a clone can be resumed from here.
 */
#include "store/app_store_device_clone_neighbours.hpp"

#include "account_devices/device_transfer_identity.hpp"
#include "remote_control/device_snapshot_builder.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

std::optional<std::string> AppStore::DeviceCloneNeighbours::currentAccountDeviceID() const {
  return store_.accountDeviceServices().currentAccountDeviceID();
}
const std::vector<AccountDevice>& AppStore::DeviceCloneNeighbours::accountDevices() const {
  return store_.accountDeviceServices().accountDevices();
}
bool AppStore::DeviceCloneNeighbours::isAccountAuthenticated() const {
  return store_.accountAuthState().isAuthenticated();
}
std::shared_ptr<AccountSessionStore> AppStore::DeviceCloneNeighbours::accountSessionStore() const {
  return store_.accountSession().dependencies().sessionStore;
}
// Yields only a client and no access token, unlike accountCloneCall, which goes through the
// signed-in session.
AccountAuthResult<std::shared_ptr<AccountClient>> AppStore::DeviceCloneNeighbours::accountCloneProofClient() const {
  auto base = store_.accountSession().accountAuthenticationClient(store_.accountServerURL());
  if (!base) return std::unexpected(std::move(base).error());
  // A second client is made rather than altering the session's, so that one keeps the proof setup
  // it had.
  auto client = AccountClient::make((*base)->normalizedServerURL(), (*base)->transport(), proofProvider_);
  if (!client) return std::unexpected(AccountAuthError(AccountCallError(client.error())));
  return std::make_shared<AccountClient>(std::move(*client));
}
std::function<AccountAuthResult<std::optional<AccountAuthDeviceSessionRequest>>(std::stop_token)>
AppStore::DeviceCloneNeighbours::accountDeviceSessionRequestProvider() const {
  return store_.accountSession().dependencies().deviceSessionRequestProvider;
}
// Read this before fetching devices and pass it to mergeAccountDeviceList with the answer, so the
// device services can compare it with their present generation.
std::uint64_t AppStore::DeviceCloneNeighbours::accountDeviceServiceGeneration() const {
  return store_.accountDeviceServices().accountDeviceServiceGeneration();
}
bool AppStore::DeviceCloneNeighbours::mergeAccountDeviceList(const std::vector<AccountDevice>& devices,
                                                             std::uint64_t generation) {
  return store_.accountDeviceServices().mergeAccountDeviceList(devices, generation);
}
// The project another device names by the redacted id this Mac's snapshot published for it.
std::optional<AccountCloneLocalIDEContext> AppStore::DeviceCloneNeighbours::localIDEContext(
    const std::string& ideInstanceID) const {
  // Rebuilt on each call from the current entries, selected applications, display names and
  // process snapshot. The ids must come out as they did in the published snapshot, or the lookup
  // below finds nothing.
  const auto contexts = AccountDeviceSnapshotBuilder::makeLocalIDEContexts(
      store_.discovery_->ideMembershipCoordinator().publishableEntries(store_.ideDiscoveryEntries()),
      store_.accountDeviceSelectedApplicationsByIDEID(), store_.idePreferences_->customIDEDisplayNames(),
      store_.processPresentation().snapshot);
  const auto found = contexts.find(ideInstanceID);
  // An id that matches no present project, such as one whose project has since been removed, is an
  // ordinary miss and not an error.
  if (found == contexts.end()) return std::nullopt;
  return AccountCloneLocalIDEContext{found->second.id, found->second.title, found->second.projectRoot};
}

Async<AccountAuthResult<AccountCloneCall>> AppStore::DeviceCloneNeighbours::accountCloneCall(
    TaskHandle task, double minimumAccessValidity, std::optional<std::string> rejectedAccessToken) {
  auto pending = store_.accountSession().signedInClientAndSession(std::move(task), minimumAccessValidity,
                                                                  std::move(rejectedAccessToken));
  auto signedIn = co_await pending;
  if (!signedIn) co_return std::unexpected(std::move(signedIn).error());
  // The same origin and connections, with this Mac's device proofs.
  auto client = AccountClient::make(signedIn->client->normalizedServerURL(), signedIn->client->transport(), proofProvider_);
  if (!client) co_return std::unexpected(AccountAuthError(AccountCallError(client.error())));
  // Client and token come from the same sign-in result, so the token goes to the server it belongs
  // to.
  co_return AccountCloneCall{std::make_shared<AccountClient>(std::move(*client)), signedIn->session.accessToken};
}

Async<AccountCloneResult<AccountCloneTransferIdentity>> AppStore::DeviceCloneNeighbours::accountCloneTransferIdentity(
    TaskHandle task, std::string deviceID) {
  auto request = StoreContext::engineRunRequest(
      {"transfer", "init-device", "--state-dir", stateDirectory_, "--device-id", deviceID}, 20);
  auto running = store_.context_->runEngine(std::move(task), std::move(request));
  auto result = co_await running;
  // An EngineCommandError is passed on whole, and whatever else the run's error can hold is
  // reported as CancellationError. A new kind of run error would therefore look like a
  // cancellation until it gets a branch here.
  if (!result) {
    if (const auto* engine = std::get_if<EngineCommandError>(&result.error())) co_return std::unexpected(*engine);
    co_return std::unexpected(CancellationError{});
  }
  auto identity = AccountCloneTransferIdentity::validated(result->stdout);
  if (!identity) co_return std::unexpected(VelmoraUIError{identity.error()});
  // ASCII letter case is ignored: if "ab-12" was asked for, an identity with "AB-12" is accepted
  // and one with "AB-13" is refused. Without this check a clone could go on under the identity of
  // another device id.
  if (!text::ascii_iequals(identity->deviceID, deviceID))
    co_return std::unexpected(VelmoraUIError{"Local device identity does not match the registered current device."});
  co_return std::move(*identity);
}

Async<bool> AppStore::DeviceCloneNeighbours::integrateClonedProject(TaskHandle task, std::string projectRoot) {
  return store_.discovery_->integrateProjectImmediately(std::move(task), std::move(projectRoot));
}

// Returns nothing, so the caller cannot learn how discovery went; integrateClonedProject is the
// one that yields a result.
void AppStore::DeviceCloneNeighbours::startClonedProjectDiscovery(const std::string& requestID,
                                                                  const std::string& projectRoot) {
  store_.discovery_->startBestEffortAccountCloneIDEDiscovery(requestID, projectRoot);
}
// Only builds the path and creates no folder: a home of /Users/me gives /Users/me/Velmora Clones.
std::filesystem::path AppStore::DeviceCloneNeighbours::accountCloneDestinationRoot() const {
  return std::filesystem::path(store_.homeDirectory_) / "Velmora Clones";
}

// Replaces the current prompt, and null takes it away. The neighbours object must already exist
// when this is called.
void AppStore::setAccountClonePairingPrompt(std::shared_ptr<AccountClonePairingPrompting> prompt) {
  deviceCloneNeighbours_->prompt = std::move(prompt);
}

std::optional<std::string> AppStore::DeviceCloneNeighbours::askForPeerPairingCode(const AccountClonePeerTrustPrompt& p) {
  // Without the app's dialog there is no one to type a code: the same as Cancel.
  return prompt ? prompt->askForPeerPairingCode(p) : std::nullopt;
}
// With no prompt set, the message is dropped here, so this must not be the sole report of a
// failure.
void AppStore::DeviceCloneNeighbours::presentAccountCloneTrustFailure(const std::string& message) {
  if (prompt) prompt->presentAccountCloneTrustFailure(message);
}

// Does nothing unless a validation was really put off for a clone, and leaves it waiting if device
// session recovery is disabled.
void AppStore::DeviceCloneNeighbours::resumeAccountSessionValidationDeferredForClone() {
  auto& session = store_.accountSession();
  if (session.accountSessionValidationDeferredForClone() && !session.isAccountDeviceSessionRecoveryDisabled())
    session.startAccountSessionValidationRetry();
}

}  // namespace velmora::mac
