/*
 * Turns the engine's key=value identity report into a checked device identity, obtains the signed
 * automatic sign-in request from the engine, and starts and stops the account's device services.
 * Parsing only collects the fields; validation builds on it and yields either a normalised
 * identity or one fixed message. Starting goes through a stop first, then hands the new generation
 * number to a registration task. Stopping raises that number before it cancels tasks and resets
 * state, so work begun under the old number can be told apart.
 */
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
#include "remote_control/device_snapshot_presentation.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using State = AccountDeviceConnectionState;

// Lines without an equals sign and unknown keys are skipped, and a repeated key keeps its first
// value because emplace does not overwrite. An empty value still counts as present, so judging
// contents is left to validated.
std::optional<AccountCloneTransferIdentity> AccountCloneTransferIdentity::parse(std::string_view lines) {
  std::map<std::string, std::string, std::less<>> values;
  std::size_t start = 0;
  while (start < lines.size()) {
    auto end = lines.find('\n', start);
    if (end == std::string_view::npos) end = lines.size();
    const std::string_view line = lines.substr(start, end - start);
    // Splitting at the first equals sign keeps later ones in the value: "pairing_code=a=b" gives
    // "a=b".
    if (const auto equals = line.find('='); equals != std::string_view::npos)
      values.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    // After a last line without a newline this is one past the size, which ends the loop.
    start = end + 1;
  }
  AccountCloneTransferIdentity identity;
  const std::pair<const char*, std::string*> fields[] = {
      {"device_id", &identity.deviceID},
      {"encryption_public_key", &identity.encryptionPublicKey},
      {"signing_public_key_hex", &identity.signingPublicKeyHex},
      {"request_signing_public_key_hex", &identity.requestSigningPublicKeyHex},
      {"encryption_fingerprint", &identity.encryptionFingerprint},
      {"signing_fingerprint", &identity.signingFingerprint},
      {"pairing_code", &identity.pairingCode}};
  // The pointers lead into the local identity, so each match fills it in place, and one missing
  // key rejects the whole report.
  for (const auto& [key, field] : fields) {
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    *field = found->second;
  }
  return identity;
}

std::expected<AccountCloneTransferIdentity, std::string> AccountCloneTransferIdentity::validated(
    std::string_view lines) {
  const auto unavailable = std::unexpected(unavailableMessage);
  const auto parsed = parse(lines);
  if (!parsed) return unavailable;
  const auto deviceID = canonicalLowercaseUUID(parsed->deviceID);
  if (!deviceID) return unavailable;
  const auto identity = AccountDeviceTransferIdentity::make(parsed->encryptionPublicKey, parsed->signingPublicKeyHex,
                                                            parsed->encryptionFingerprint, parsed->signingFingerprint);
  const auto& key = parsed->requestSigningPublicKeyHex;
  // Upper-case hex is refused here, not folded, so the key can be passed on exactly as parsed.
  const bool keyValid = key.size() == 64 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
  const auto typed = AccountDevicePairingCode::normalized(parsed->pairingCode);
  // The identity test must stay first, because the last operand dereferences it. The expected code
  // is computed from the device id as reported, not from its lower-cased form.
  if (!identity || !keyValid || !typed || typed != AccountDevicePairingCode::expected(parsed->deviceID, *identity))
    return unavailable;
  // Starting from the parsed copy carries over the request-signing key and both fingerprints; the
  // assignments below replace the rest with normalised values.
  AccountCloneTransferIdentity out = *parsed;
  out.deviceID = *deviceID;
  out.encryptionPublicKey = identity->encryptionPublicKey;
  out.signingPublicKeyHex = identity->signingPublicKey;
  out.pairingCode = *typed;
  return out;
}

AccountAuthResult<std::optional<AccountAuthDeviceSessionRequest>> signedAccountDeviceSessionRequest(
    const std::string& stateDirectory, const std::string& executable, EngineCommandRunner& runner,
    const AccountDeviceIdentityStore& identityStore, std::stop_token stop) {
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link to a directory also gives none. With
  // the error code passed in, a missing path gives none instead of throwing.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(stateDirectory, error))) return std::nullopt;
  auto request =
      StoreContext::engineRunRequest({"transfer", "sign-account-device-session", "--state-dir", stateDirectory}, 20);
  request.executableURL = executable;
  request.stdoutCaptureLimit.reset();
  auto ran = runner.run(request, stop);
  if (!ran) return std::unexpected(AccountAuthError(AccountCallError(ran.error())));
  const auto decoded = decodeDocument(ran->stdout, AccountAuthDeviceSessionRequest::decode);
  // The request is handed out only once the identity store has accepted its device id; a failed
  // decode and a refused id end in the same error.
  if (decoded && identityStore.reconcileWithPersistedIdentityDeviceID(decoded->deviceID)) return *decoded;
  return std::unexpected(AccountAuthError(AccountAuthUnavailable{"Automatic sign-in proof could not be created."}));
}

DevicesController::DevicesController(StoreContext& context, Neighbours& neighbours,
                                     DevicesControllerDependencies dependencies)
    : StoreController(context), neighbours_(neighbours), dependencies_(std::move(dependencies)) {
  // An empty function would throw when called, so a missing host name provider becomes one that
  // returns an empty string.
  if (!dependencies_.hostName) dependencies_.hostName = [] { return std::string(); };
  if (dependencies_.identityStore) currentAccountDeviceID.set(dependencies_.identityStore->storedDeviceID());
  locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_ =
      AccountDeviceConfirmedAbsencePersistence::load(context_.userDefaults());
}

bool DevicesController::isAuthenticated() const {
  return neighbours_.accountAuthState().is<AccountAuthState::Authenticated>();
}

// ---- Lifecycle ------------------------------------------------------------------------------------

void DevicesController::startAccountDeviceServicesIfNeeded(const AccountProfile& profile) {
  // Server URL and user id together identify the account; a change in other profile fields does
  // not restart the services.
  const bool sameProfile = servicesProfile_ && servicesProfile_->serverURL == profile.serverURL &&
                           servicesProfile_->user.id == profile.user.id;
  // A retryable failure with no registration task counts as not running, so a new call starts over
  // at once.
  const bool running = registrationTask_ != nullptr || (accountDeviceConnectionState() != State::inactive &&
                                                        accountDeviceConnectionState() != State::retryableFailure);
  // Stored before the early return so running services see the newest profile, and again below
  // because stopping clears it.
  servicesProfile_ = profile;
  if (sameProfile && running) return;
  // A restart for the same account keeps the device list, while a different account must not
  // inherit it.
  stopAccountDeviceServices(!sameProfile);
  servicesProfile_ = profile;
  accountDeviceConnectionState.set(State::securing);
  accountDevicesServiceError.set(std::nullopt);
  isAccountDevicesBusy.set(true);
  // Read after the stop has raised it: from 1, the stop makes it 2 and the task carries 2, until
  // the next stop makes it 3.
  const auto generation = generation_;
  auto weak = weakSelf(this);
  registrationTask_ =
      tasks_.start([weak, generation](TaskHandle task) { return registrationBody(weak, std::move(task), generation); });
}

void DevicesController::stopAccountDeviceServices(bool clearDevices, bool preserveSnapshotPublicationEpoch) {
  // Raised before any cancel, so a task that resumes during or after the cancellation already
  // finds its number outdated.
  ++generation_;
  ++listMutationGeneration_;
  servicesProfile_.reset();
  for (auto* task : {&registrationTask_, &registrationRetryTask_, &refreshTask_, &actionPollTask_}) {
    if (*task) (*task)->cancel();
    task->reset();
  }
  for (auto* tasks : {&renameTasks_, &unlinkTasks_}) {
    for (auto& [id, task] : *tasks)
      if (task) task->cancel();
    tasks->clear();
  }
  renameOperationIDs_.clear();
  unlinkOperationIDs_.clear();
  accountDeviceRenameTargetIDs.set({});
  accountDeviceUnlinkTargetIDs.set({});
  registrationRetryAttempt_ = 0;
  refreshOperationID_.reset();
  refreshPending_ = false;
  wireState_.reset();
  for (auto* task : {&publishTask_, &heartbeatTask_}) {
    if (*task) (*task)->cancel();
    task->reset();
  }
  pendingPublish_.reset();
  publishQueue_.reset();
  publishInFlight_ = false;
  publishSchedule_.reset();
  observedServerIDs_.reset();
  actionPollDeviceID_.reset();
  publishDueAfterBarrier_ = false;
  // Without preservation the next run begins a new publication series and forgets the last capture
  // time, so its snapshots are not ordered after the old ones.
  if (!preserveSnapshotPublicationEpoch) {
    eventState_ = AccountDeviceSnapshotEventPublicationState::make();
    latestCapturedAt_.reset();
  }
  // A post-terminal snapshot owed to the run that ends here is owed to no one.
  neighbours_.resetPostTerminalAccountDeviceSnapshotRecovery();
  accountDeviceConnectionState.set(State::inactive);
  isAccountDevicesBusy.set(false);
  accountDevicesServiceError.set(std::nullopt);
  accountDevicesActionError.set(std::nullopt);
  if (clearDevices) {
    accountDevices.set({});
    currentAccountDevicePublicIdentity.set(std::nullopt);
  }
}

// Leaves published state untouched, unlike a stop, and cancels through the task group instead of
// handle by handle.
void DevicesController::cancelForRelease() {
  ++generation_;
  tasks_.cancelAll();
}

}  // namespace velmora::mac
