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
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using State = AccountDeviceConnectionState;

namespace {
AccountAuthError cancellation() { return AccountAuthError(AccountCallError(CancellationError{})); }
AccountAuthError clientError(AccountClientError::Kind kind) { return AccountAuthError(AccountCallError(AccountClientError(kind))); }
}  // namespace

std::optional<AccountCloneTransferIdentity> AccountCloneTransferIdentity::parse(std::string_view lines) {
  std::map<std::string, std::string, std::less<>> values;
  std::size_t start = 0;
  while (start < lines.size()) {
    auto end = lines.find('\n', start);
    if (end == std::string_view::npos) end = lines.size();
    const std::string_view line = lines.substr(start, end - start);
    if (const auto equals = line.find('='); equals != std::string_view::npos)
      values.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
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
  for (const auto& [key, field] : fields) {
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    *field = found->second;
  }
  return identity;
}

AccountAuthResult<std::optional<AccountAuthDeviceSessionRequest>> signedAccountDeviceSessionRequest(
    const std::string& stateDirectory, const std::string& executable, EngineCommandRunner& runner,
    const AccountDeviceIdentityStore& identityStore, std::stop_token stop) {
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(stateDirectory, error))) return std::nullopt;
  auto request = StoreContext::engineRunRequest({"transfer", "sign-account-device-session", "--state-dir", stateDirectory}, 20);
  request.executableURL = executable;
  request.stdoutCaptureLimit.reset();
  auto ran = runner.run(request, stop);
  if (!ran) return std::unexpected(AccountAuthError(AccountCallError(ran.error())));
  const auto decoded = decodeDocument(ran->stdout, AccountAuthDeviceSessionRequest::decode);
  if (decoded && identityStore.reconcileWithPersistedIdentityDeviceID(decoded->deviceID)) return *decoded;
  return std::unexpected(AccountAuthError(AccountAuthUnavailable{"Automatic sign-in proof could not be created."}));
}

DevicesController::DevicesController(StoreContext& context, Neighbours& neighbours,
                                     DevicesControllerDependencies dependencies)
    : StoreController(context), neighbours_(neighbours), dependencies_(std::move(dependencies)) {
  if (!dependencies_.hostName) dependencies_.hostName = [] { return std::string(); };
  if (dependencies_.identityStore) currentAccountDeviceID.set(dependencies_.identityStore->storedDeviceID());
}

bool DevicesController::isAuthenticated() const {
  return neighbours_.accountAuthState().is<AccountAuthState::Authenticated>();
}

// ---- Lifecycle ------------------------------------------------------------------------------------

void DevicesController::startAccountDeviceServicesIfNeeded(const AccountProfile& profile) {
  const bool sameProfile = servicesProfile_ && servicesProfile_->serverURL == profile.serverURL &&
                           servicesProfile_->user.id == profile.user.id;
  const bool running = registrationTask_ != nullptr || (accountDeviceConnectionState() != State::inactive &&
                                                        accountDeviceConnectionState() != State::retryableFailure);
  servicesProfile_ = profile;
  if (sameProfile && running) return;
  stopAccountDeviceServices(!sameProfile);
  servicesProfile_ = profile;
  accountDeviceConnectionState.set(State::securing);
  accountDevicesServiceError.set(std::nullopt);
  isAccountDevicesBusy.set(true);
  const auto generation = generation_;
  auto weak = weakSelf(this);
  registrationTask_ = tasks_.start(
      [weak, generation](TaskHandle task) { return registrationBody(weak, std::move(task), generation); });
}

void DevicesController::stopAccountDeviceServices(bool clearDevices, bool preserveSnapshotPublicationEpoch) {
  ++generation_;
  ++listMutationGeneration_;
  servicesProfile_.reset();
  for (auto* task : {&registrationTask_, &registrationRetryTask_, &refreshTask_}) {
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
  if (!preserveSnapshotPublicationEpoch) {
    eventState_ = AccountDeviceSnapshotEventPublicationState::make();
    latestCapturedAt_.reset();
  }
  accountDeviceConnectionState.set(State::inactive);
  isAccountDevicesBusy.set(false);
  accountDevicesServiceError.set(std::nullopt);
  accountDevicesActionError.set(std::nullopt);
  if (clearDevices) {
    accountDevices.set({});
    currentAccountDevicePublicIdentity.set(std::nullopt);
  }
}

void DevicesController::cancelForRelease() {
  ++generation_;
  tasks_.cancelAll();
}

// ---- Registration ---------------------------------------------------------------------------------

std::string DevicesController::localDeviceDisplayName() const {
  const std::string host = dependencies_.hostName();
  const std::string_view name = text::trim(host);
  return name.empty() ? "This Mac" : std::string(name);
}

AccountDeviceRegisterRequest DevicesController::currentDeviceRegistrationRequest(
    const AccountDeviceLocalPublicIdentity& identity, const std::optional<std::string>& enrollmentGrant) const {
  const std::string name = localDeviceDisplayName();
  const auto& transfer = identity.transferIdentity();
  return {.enrollmentGrant = enrollmentGrant,
          .deviceID = identity.deviceID(),
          .displayName = name,
          .platform = "macos",
          .appVersion = neighbours_.currentAppVersion(),
          .deviceKind = std::string(rawValue(MacHardwareFamilyResolver::current(name))),
          .requestSigningPublicKey = identity.requestSigningPublicKey(),
          .transferEncryptionPublicKey = transfer.encryptionPublicKey,
          .transferSigningPublicKey = transfer.signingPublicKey,
          .transferEncryptionFingerprint = transfer.fingerprints.encryption,
          .transferSigningFingerprint = transfer.fingerprints.signing};
}

Async<AccountAuthResult<DevicesController::DeviceCall>> DevicesController::deviceCall(
    std::weak_ptr<DevicesController> weak, TaskHandle task) {
  auto self = weak.lock();
  if (!self) co_return std::unexpected(AccountAuthError(AccountCallError(CancellationError{})));
  auto pending = self->neighbours_.signedInClientAndSession(task, 60, std::nullopt);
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
  std::optional<AccountDeviceLocalPublicIdentity> identity;
  if (result) {
    if (const auto parsed = AccountCloneTransferIdentity::parse(result->stdout)) {
      if (const auto transfer = AccountDeviceTransferIdentity::make(parsed->encryptionPublicKey, parsed->signingPublicKeyHex,
                                                                    parsed->encryptionFingerprint, parsed->signingFingerprint)) {
        identity = AccountDeviceLocalPublicIdentity::make(parsed->deviceID, parsed->requestSigningPublicKeyHex,
                                                          *transfer, parsed->pairingCode);
      }
    }
  }
  if (!identity || identity->deviceID() != deviceID) {
    self->failRegistration(AccountAuthUnavailable{identityMismatchMessage}, generation);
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
    auto recovering = recoverCurrentAccountDeviceSession(weak, task, client, call->session, deviceID, generation);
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
    OffMainAwaiter<bool> revoking(task->actor(), task->stopToken(), [client, session = answer->session](std::stop_token stop) {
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
  const auto friendly = call ? AccountDeviceSessionWireCompatibility::friendlySchemaMismatchMessage(*call) : std::nullopt;
  accountDevicesServiceError.set(friendly ? *friendly : AccountAuthErrors::safeMessage(error));
  scheduleRegistrationRetry(error, generation);
}

void DevicesController::scheduleRegistrationRetry(const AccountAuthError& error, std::uint64_t generation) {
  if (generation != generation_ || !isAuthenticated() || registrationRetryTask_) return;
  const bool retry =
      std::holds_alternative<AccountSessionAuthorityError>(error)
          ? AccountDeviceRegistrationRetryPolicy::shouldAutomaticallyRetryAfterAuthorityChange(registrationRetryAttempt_)
      : std::holds_alternative<AccountCallError>(error)
          ? AccountDeviceRegistrationRetryPolicy::shouldAutomaticallyRetry(std::get<AccountCallError>(error),
                                                                          registrationRetryAttempt_)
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

// ---- The list -------------------------------------------------------------------------------------

bool DevicesController::isCurrentAccountDevice(const AccountDevice& device) const {
  return device.current || (currentAccountDeviceID() && unicode::caseInsensitiveEqual(*currentAccountDeviceID(), device.id));
}

AccountDevice DevicesController::markingCurrent(const AccountDevice& device) const {
  AccountDevice marked = AccountDeviceRemoteTitleTrustPolicy::applying(device);
  const auto& id = currentAccountDeviceID();
  if (!id || !unicode::caseInsensitiveEqual(*id, marked.id)) return marked;
  std::optional<AccountDevice> applied;
  if (const auto& identity = currentAccountDevicePublicIdentity()) applied = identity->applyingToCurrentDevice(marked);
  if (applied) {
    marked = std::move(*applied);
  } else {
    // This Mac never shows keys for itself that it cannot confirm locally.
    marked.requestSigningPublicKey.reset();
    marked.transferEncryptionPublicKey.reset();
    marked.transferSigningPublicKey.reset();
    marked.transferEncryptionFingerprint.reset();
    marked.transferSigningFingerprint.reset();
  }
  if (!marked.session) return marked;
  const auto local = neighbours_.currentAccountDeviceSessionPublishRequest(marked.id, wallNow());
  return AccountDeviceLocalTitleOverlayPolicy::applying(
      local.ideInstances, neighbours_.accountDeviceMembershipFacts().hasCompleteLocalMembershipAuthority,
      neighbours_.locallyConfirmedAbsentAccountDeviceIDEInstanceIDs(),
      supersededAccountDeviceApplicationAliasIDs(marked.session->ideInstances), marked);
}

void DevicesController::refreshAccountDevices() {
  if (!isAuthenticated()) return;
  switch (accountDeviceConnectionState()) {
    case State::ready: {
      if (isAccountDevicesBusy() || refreshTask_) {
        refreshPending_ = true;
        return;
      }
      const auto generation = generation_;
      const auto mutation = listMutationGeneration_;
      const std::string operation = makeUUID();
      refreshPending_ = false;
      refreshOperationID_ = operation;
      isAccountDevicesBusy.set(true);
      auto weak = weakSelf(this);
      refreshTask_ = tasks_.start([weak, generation, mutation, operation](TaskHandle task) {
        return refreshBody(weak, std::move(task), generation, mutation, operation);
      });
      return;
    }
    case State::securing:
      refreshPending_ = true;
      return;
    case State::retryableFailure:
      if (!registrationTask_) {
        if (const auto profile = neighbours_.accountAuthState().profile()) startAccountDeviceServicesIfNeeded(*profile);
      }
      return;
    case State::inactive:
      return;
  }
}

Async<void> DevicesController::refreshBody(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                           std::uint64_t generation, std::uint64_t mutationGeneration,
                                           std::string operationID) {
  const auto finish = [&] {
    if (auto self = weak.lock()) self->finishAccountDeviceListRefresh(operationID, generation);
  };
  {
    auto self = weak.lock();
    if (!self || generation != self->generation_ || mutationGeneration != self->listMutationGeneration_ ||
        !self->isAuthenticated()) {
      finish();
      co_return;
    }
  }
  auto calling = deviceCall(weak, task);
  auto call = co_await calling;
  AccountResult<AccountDeviceListResponse> listed = std::unexpected(AccountCallError(CancellationError{}));
  if (call) {
    auto client = call->client;
    auto token = call->accessToken;
    OffMainAwaiter<AccountResult<AccountDeviceListResponse>> listing(
        task->actor(), task->stopToken(),
        [client, token](std::stop_token stop) { return AccountDeviceEndpoints::listDevices(*client, token, stop); });
    listed = co_await listing;
  }
  auto self = weak.lock();
  if (!self) co_return;
  const bool current = generation == self->generation_ && !task->isCancelled();
  if (!call) {
    self->applyDeviceError(call.error(), generation, !current, self->accountDevicesServiceError);
  } else if (!listed) {
    self->applyDeviceError(AccountAuthError(listed.error()), generation, !current, self->accountDevicesServiceError);
  } else if (current && mutationGeneration == self->listMutationGeneration_) {
    // A rename confirmed meanwhile would be overwritten by this older list: it is dropped.
    self->mergeAccountDeviceList(listed->devices, generation);
    self->accountDevicesServiceError.set(std::nullopt);
  }
  self->finishAccountDeviceListRefresh(operationID, generation);
}

void DevicesController::finishAccountDeviceListRefresh(const std::string& operationID, std::uint64_t generation) {
  if (!refreshOperationID_ || *refreshOperationID_ != operationID) return;
  refreshTask_.reset();
  refreshOperationID_.reset();
  isAccountDevicesBusy.set(false);
  if (generation == generation_ && isAuthenticated()) {
    if (refreshPending_) {
      refreshPending_ = false;
      refreshAccountDevices();
    }
  } else {
    refreshPending_ = false;
  }
}

void DevicesController::applyDeviceError(const AccountAuthError& error, std::uint64_t generation, bool cancelled,
                                         Published<std::optional<std::string>>& target) {
  if (generation == generation_ && AccountAuthErrors::isAuthorizationFailure(error)) {
    if (!neighbours_.isAccountDeviceSessionRecoveryDisabled()) neighbours_.startAccountSessionValidationRetry();
    return;
  }
  if (generation != generation_ || cancelled || AccountAuthErrors::isCancellation(error)) return;
  const auto* call = std::get_if<AccountCallError>(&error);
  const auto friendly = call ? AccountDeviceSessionWireCompatibility::friendlySchemaMismatchMessage(*call) : std::nullopt;
  target.set(friendly ? *friendly : AccountAuthErrors::safeMessage(error));
}

bool DevicesController::mergeAccountDeviceList(const std::vector<AccountDevice>& devices, std::uint64_t generation) {
  const auto merged = AccountDeviceListMergePolicy::mergeListResponse(devices, accountDevices(), std::to_string(generation),
                                                                      std::to_string(generation_));
  if (!merged) return false;
  std::vector<AccountDevice> marked;
  marked.reserve(merged->size());
  for (const auto& device : *merged) marked.push_back(markingCurrent(device));
  accountDevices.set(std::move(marked));
  afterAccountDeviceMerge(devices, generation);
  return true;
}

void DevicesController::replaceOrInsert(AccountDevice device) {
  auto devices = accountDevices();
  const auto held = std::find_if(devices.begin(), devices.end(),
                                 [&](const AccountDevice& d) { return unicode::caseInsensitiveEqual(d.id, device.id); });
  if (held != devices.end()) {
    *held = std::move(device);
  } else {
    devices.insert(devices.begin(), std::move(device));
  }
  accountDevices.set(std::move(devices));
}

void DevicesController::mergeAccountDevice(const AccountDevice& device, std::uint64_t generation) {
  const auto& devices = accountDevices();
  const auto held = std::find_if(devices.begin(), devices.end(),
                                 [&](const AccountDevice& d) { return unicode::caseInsensitiveEqual(d.id, device.id); });
  const auto merged = AccountDeviceListMergePolicy::mergeDeviceResponse(
      device, held == devices.end() ? std::nullopt : std::optional<AccountDevice>(*held), std::to_string(generation),
      std::to_string(generation_));
  if (!merged) return;
  replaceOrInsert(markingCurrent(*merged));
  recordCompleteLocalMembershipAbsenceMarkers(std::nullopt, std::nullopt);
}

void DevicesController::mergeRenamedAccountDevice(const AccountDevice& device, std::uint64_t generation) {
  const auto& devices = accountDevices();
  const auto held = std::find_if(devices.begin(), devices.end(),
                                 [&](const AccountDevice& d) { return unicode::caseInsensitiveEqual(d.id, device.id); });
  auto merged = AccountDeviceListMergePolicy::mergeDeviceResponse(
      device, held == devices.end() ? std::nullopt : std::optional<AccountDevice>(*held), std::to_string(generation),
      std::to_string(generation_));
  if (!merged) return;
  // The confirmed new name wins over older metadata of the held record.
  merged->displayName = device.displayName;
  replaceOrInsert(markingCurrent(*merged));
  recordCompleteLocalMembershipAbsenceMarkers(std::nullopt, std::nullopt);
}

// ---- Rename and unlink ----------------------------------------------------------------------------

std::optional<std::string> DevicesController::normalizedAccountDeviceDisplayName(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty() || unicode::containsControlCharacter(trimmed)) return std::nullopt;
  const icu::UnicodeString unicodeName =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  if (unicodeName.countChar32() > 160) return std::nullopt;
  return std::string(trimmed);
}

void DevicesController::finishOperation(std::map<std::string, std::string>& operations,
                                        std::map<std::string, TaskHandle>& tasks,
                                        Published<std::set<std::string>>& targets, const std::string& deviceID,
                                        const std::string& operationID) {
  const auto found = operations.find(deviceID);
  if (found == operations.end() || found->second != operationID) return;
  operations.erase(found);
  tasks.erase(deviceID);
  auto ids = targets();
  ids.erase(deviceID);
  targets.set(std::move(ids));
}

void DevicesController::renameAccountDevice(const AccountDevice& device, const std::string& name) {
  const std::string id(text::trim(device.id));
  if (!isAuthenticated() || id.empty()) return;
  if (renameOperationIDs_.contains(id) || unlinkOperationIDs_.contains(id)) return;
  const auto normalized = normalizedAccountDeviceDisplayName(name);
  if (!normalized) {
    accountDevicesActionError.set(invalidNameMessage);
    return;
  }
  if (*normalized == device.displayName) {
    accountDevicesActionError.set(std::nullopt);
    return;
  }
  const auto generation = generation_;
  const std::string operation = makeUUID();
  renameOperationIDs_[id] = operation;
  auto targets = accountDeviceRenameTargetIDs();
  targets.insert(id);
  accountDeviceRenameTargetIDs.set(std::move(targets));
  accountDevicesActionError.set(std::nullopt);
  auto weak = weakSelf(this);
  renameTasks_[id] = tasks_.start([weak, id, name = *normalized, generation, operation](TaskHandle task) {
    return renameBody(weak, std::move(task), id, name, generation, operation);
  });
}

Async<void> DevicesController::renameBody(std::weak_ptr<DevicesController> weak, TaskHandle task, std::string deviceID,
                                          std::string name, std::uint64_t generation, std::string operationID) {
  auto calling = deviceCall(weak, task);
  auto call = co_await calling;
  AccountResult<AccountDeviceResponseEnvelope> renamed = std::unexpected(AccountCallError(CancellationError{}));
  if (call) {
    auto client = call->client;
    auto token = call->accessToken;
    OffMainAwaiter<AccountResult<AccountDeviceResponseEnvelope>> renaming(
        task->actor(), task->stopToken(), [client, token, deviceID, name](std::stop_token stop) {
          return AccountDeviceEndpoints::renameDevice(*client, deviceID, name, token, stop);
        });
    renamed = co_await renaming;
  }
  auto self = weak.lock();
  if (!self) co_return;
  const auto owned = self->renameOperationIDs_.find(deviceID);
  if (owned == self->renameOperationIDs_.end() || owned->second != operationID) co_return;
  const bool cancelled = generation != self->generation_ || task->isCancelled();
  self->finishOperation(self->renameOperationIDs_, self->renameTasks_, self->accountDeviceRenameTargetIDs, deviceID,
                        operationID);
  if (!call) {
    self->applyDeviceError(call.error(), generation, cancelled, self->accountDevicesActionError);
    co_return;
  }
  if (!renamed) {
    self->applyDeviceError(AccountAuthError(renamed.error()), generation, cancelled, self->accountDevicesActionError);
    co_return;
  }
  if (cancelled) co_return;
  if (!unicode::caseInsensitiveEqual(renamed->device.id, deviceID) || renamed->device.displayName != name) {
    self->accountDevicesActionError.set(invalidRenameMessage);
    co_return;
  }
  ++self->listMutationGeneration_;
  self->mergeRenamedAccountDevice(renamed->device, generation);
  self->accountDevicesActionError.set(std::nullopt);
  self->refreshAccountDevices();
}

void DevicesController::requestAccountDeviceSnapshotRefresh(const AccountDevice& device) {
  if (!isAuthenticated() || isCurrentAccountDevice(device) || !device.session ||
      !AccountDeviceSessionFreshness::allowsAction(*device.session, AccountDeviceActionID::refreshSnapshot, wallNow()))
    return;
  const std::string id = device.id;
  const auto generation = generation_;
  const std::string operation = makeUUID();
  if (const auto running = actionSubmitTasks_.find(id); running != actionSubmitTasks_.end() && running->second)
    running->second->cancel();
  actionSubmitOperationIDs_[id] = operation;
  auto targets = accountDeviceActionTargetIDs();
  targets.insert(id);
  accountDeviceActionTargetIDs.set(std::move(targets));
  setAccountDeviceActionMessage(id, snapshotRefreshRequestingMessage);
  auto weak = weakSelf(this);
  actionSubmitTasks_[id] = tasks_.start([weak, id, generation, operation](TaskHandle task) {
    return snapshotRefreshBody(weak, std::move(task), id, generation, operation);
  });
}

bool DevicesController::acceptsSnapshotRefresh(const std::string& deviceID) const {
  const auto& devices = accountDevices();
  const auto found = std::find_if(devices.begin(), devices.end(), [&](const AccountDevice& d) {
    return text::ascii_iequals(d.id, deviceID);
  });
  return found != devices.end() && !isCurrentAccountDevice(*found) && found->session &&
         AccountDeviceSessionFreshness::allowsAction(*found->session, AccountDeviceActionID::refreshSnapshot, wallNow());
}

void DevicesController::setAccountDeviceActionMessage(const std::string& deviceID, std::optional<std::string> message) {
  auto messages = accountDeviceActionMessages();
  if (message) {
    messages[deviceID] = std::move(*message);
  } else {
    messages.erase(deviceID);
  }
  accountDeviceActionMessages.set(std::move(messages));
}

Async<void> DevicesController::snapshotRefreshBody(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                                   std::string deviceID, std::uint64_t generation,
                                                   std::string operationID) {
  // Current: the same service run, and this submission still the device's.
  const auto isCurrent = [&](const DevicesController& self) {
    const auto owned = self.actionSubmitOperationIDs_.find(deviceID);
    return generation == self.generation_ && owned != self.actionSubmitOperationIDs_.end() && owned->second == operationID;
  };
  const auto finish = [&](DevicesController& self) {
    if (isCurrent(self))
      self.finishOperation(self.actionSubmitOperationIDs_, self.actionSubmitTasks_, self.accountDeviceActionTargetIDs,
                           deviceID, operationID);
  };
  {
    auto self = weak.lock();
    if (!self) co_return;
    if (task->isCancelled() || !isCurrent(*self) || !self->acceptsSnapshotRefresh(deviceID)) {
      if (isCurrent(*self)) self->setAccountDeviceActionMessage(deviceID, std::nullopt);
      finish(*self);
      co_return;
    }
  }
  auto calling = deviceCall(weak, task);
  auto call = co_await calling;
  AccountResult<AccountDeviceActionEnvelope> sent = std::unexpected(AccountCallError(CancellationError{}));
  if (call) {
    auto client = call->client;
    auto token = call->accessToken;
    OffMainAwaiter<AccountResult<AccountDeviceActionEnvelope>> sending(
        task->actor(), task->stopToken(), [client, token, deviceID](std::stop_token stop) {
          return AccountDeviceActionEndpoints::createDeviceAction(*client, deviceID, AccountDeviceActionID::refreshSnapshot,
                                                                 std::nullopt, token, stop);
        });
    sent = co_await sending;
  }
  auto self = weak.lock();
  if (!self) co_return;
  const bool cancelled = generation != self->generation_ || task->isCancelled();
  if (call && sent) {
    if (!cancelled && isCurrent(*self)) self->setAccountDeviceActionMessage(deviceID, snapshotRefreshQueuedMessage);
  } else {
    const AccountAuthError error = call ? AccountAuthError(sent.error()) : call.error();
    if (generation == self->generation_ && AccountAuthErrors::isAuthorizationFailure(error)) {
      // The message stays "Requesting...": the account is revalidated instead.
      if (!self->neighbours_.isAccountDeviceSessionRecoveryDisabled()) self->neighbours_.startAccountSessionValidationRetry();
    } else if (!cancelled && isCurrent(*self) && !AccountAuthErrors::isCancellation(error)) {
      const auto* failedCall = std::get_if<AccountCallError>(&error);
      const auto friendly =
          failedCall ? AccountDeviceSessionWireCompatibility::friendlySchemaMismatchMessage(*failedCall) : std::nullopt;
      self->setAccountDeviceActionMessage(deviceID, friendly ? *friendly : AccountAuthErrors::safeMessage(error));
    }
  }
  finish(*self);
}

void DevicesController::unlinkAccountDevice(const AccountDevice& device) {
  const std::string id(text::trim(device.id));
  if (!isAuthenticated() || id.empty()) return;
  if (renameOperationIDs_.contains(id) || unlinkOperationIDs_.contains(id)) return;
  const auto generation = generation_;
  const std::string operation = makeUUID();
  const bool current = isCurrentAccountDevice(device);
  unlinkOperationIDs_[id] = operation;
  auto targets = accountDeviceUnlinkTargetIDs();
  targets.insert(id);
  accountDeviceUnlinkTargetIDs.set(std::move(targets));
  accountDevicesActionError.set(std::nullopt);
  auto weak = weakSelf(this);
  unlinkTasks_[id] = tasks_.start([weak, id, current, generation, operation](TaskHandle task) {
    return unlinkBody(weak, std::move(task), id, current, generation, operation);
  });
}

Async<void> DevicesController::unlinkBody(std::weak_ptr<DevicesController> weak, TaskHandle task, std::string deviceID,
                                          bool unlinkingCurrentDevice, std::uint64_t generation,
                                          std::string operationID) {
  auto calling = deviceCall(weak, task);
  auto call = co_await calling;
  AccountResult<std::monostate> unlinked = std::unexpected(AccountCallError(CancellationError{}));
  if (call) {
    auto client = call->client;
    auto token = call->accessToken;
    OffMainAwaiter<AccountResult<std::monostate>> unlinking(
        task->actor(), task->stopToken(), [client, token, deviceID](std::stop_token stop) {
          return AccountDeviceEndpoints::unlinkDevice(*client, deviceID, token, stop);
        });
    unlinked = co_await unlinking;
  }
  auto self = weak.lock();
  if (!self) co_return;
  const auto owned = self->unlinkOperationIDs_.find(deviceID);
  if (owned == self->unlinkOperationIDs_.end() || owned->second != operationID) co_return;
  const bool cancelled = generation != self->generation_ || task->isCancelled();
  self->finishOperation(self->unlinkOperationIDs_, self->unlinkTasks_, self->accountDeviceUnlinkTargetIDs, deviceID,
                        operationID);
  if (!call) {
    self->applyDeviceError(call.error(), generation, cancelled, self->accountDevicesActionError);
    co_return;
  }
  if (!unlinked) {
    self->applyDeviceError(AccountAuthError(unlinked.error()), generation, cancelled, self->accountDevicesActionError);
    co_return;
  }
  if (cancelled) co_return;
  if (unlinkingCurrentDevice) {
    self->neighbours_.invalidateAccountDeviceAuthorizationState(unlinkedMessage);
    co_return;
  }
  auto devices = self->accountDevices();
  std::erase_if(devices, [&](const AccountDevice& d) { return unicode::caseInsensitiveEqual(d.id, deviceID); });
  self->accountDevices.set(std::move(devices));
  self->accountDevicesActionError.set(std::nullopt);
  self->refreshAccountDevices();
}

}  // namespace velmora::mac

namespace velmora::mac {

// ---- The snapshot ---------------------------------------------------------------------------------

AccountInstant DevicesController::wallNow() const {
  // Whole milliseconds: the capture times on the wire carry no more, and must compare exactly.
  const auto seconds = std::chrono::duration<double>(context_.now());
  return AccountInstant(std::chrono::floor<std::chrono::milliseconds>(seconds));
}

std::string DevicesController::trimmedCurrentDeviceID() const {
  const auto& id = currentAccountDeviceID();
  return id ? std::string(text::trim(*id)) : std::string();
}

const AccountDevice* DevicesController::currentAccountDeviceRecord() const {
  const auto& id = currentAccountDeviceID();
  if (!id) return nullptr;
  for (const auto& device : accountDevices())
    if (unicode::caseInsensitiveEqual(device.id, *id)) return &device;
  return nullptr;
}

void DevicesController::scheduleAccountDeviceSnapshotPublish(std::uint64_t debounceNanoseconds,
                                                             bool recordsProjectionMutation) {
  context_.noteHook("scheduleAccountDeviceSnapshotPublish");
  if (recordsProjectionMutation) eventState_.recordProjectionMutation();
  if (!isAuthenticated() || trimmedCurrentDeviceID().empty()) return;
  ensureAccountDeviceSnapshotHeartbeat(generation_);
  if (publishInFlight_) {
    // The running publication schedules the follow-up when it ends.
    publishQueue_.enqueue(0);
    return;
  }
  const auto now = static_cast<std::uint64_t>(context_.actor().uptime().count());
  const auto deadline = pendingPublish_.schedule(debounceNanoseconds, now);
  if (!deadline) return;  // the waiting publication is due no later
  if (publishTask_) publishTask_->cancel();
  const auto generation = generation_;
  auto weak = weakSelf(this);
  publishTask_ = tasks_.start([weak, deadline = *deadline, generation](TaskHandle task) {
    return publishTaskBody(weak, std::move(task), deadline, generation);
  });
}

Async<void> DevicesController::publishTaskBody(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                               std::uint64_t deadline, std::uint64_t generation) {
  {
    auto self = weak.lock();
    if (!self) co_return;
    const auto now = static_cast<std::uint64_t>(self->context_.actor().uptime().count());
    self.reset();
    if (now < deadline) {
      auto slept = sleepFor(task, std::chrono::nanoseconds(deadline - now));
      if (!co_await slept) co_return;
    }
  }
  auto self = weak.lock();
  if (!self || task->isCancelled() || self->publishTask_ != task || !self->pendingPublish_.beginScheduledPublish(deadline))
    co_return;
  self->publishTask_.reset();
  self.reset();
  auto publishing = publishForGeneration(weak, task, generation);
  co_await publishing;
}

void DevicesController::ensureAccountDeviceSnapshotHeartbeat(std::uint64_t generation) {
  context_.noteHook("ensureAccountDeviceSnapshotHeartbeat");
  if (!heartbeatTask_) startAccountDeviceSnapshotHeartbeat(generation);
}

void DevicesController::startAccountDeviceSnapshotHeartbeat(std::uint64_t generation) {
  if (heartbeatTask_) heartbeatTask_->cancel();
  heartbeatTask_.reset();
  if (generation != generation_ || !isAuthenticated() || trimmedCurrentDeviceID().empty()) return;
  auto weak = weakSelf(this);
  heartbeatTask_ =
      tasks_.start([weak, generation](TaskHandle task) { return heartbeatBody(weak, std::move(task), generation); });
}

Async<void> DevicesController::heartbeatBody(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                             std::uint64_t generation) {
  const auto finish = [&] {
    if (auto self = weak.lock(); self && self->heartbeatTask_ == task) self->heartbeatTask_.reset();
  };
  const auto wait = [&](const DevicesController& self) {
    return self.publishSchedule_.timeUntilHeartbeat(self.wallNow());
  };
  while (true) {
    auto self = weak.lock();
    if (!self || task->isCancelled() || self->generation_ != generation) break;
    const auto before = wait(*self);
    self.reset();
    if (before > std::chrono::microseconds::zero()) {
      auto slept = sleepFor(task, before);
      if (!co_await slept) break;
    }
    self = weak.lock();
    if (!self || task->isCancelled() || self->generation_ != generation) break;
    self.reset();
    auto publishing = publishForGeneration(weak, task, generation);
    co_await publishing;
    self = weak.lock();
    if (!self) break;
    // Nothing confirmed within the last 15 s: try again in 3 s.
    if (wait(*self) == std::chrono::microseconds::zero()) {
      self.reset();
      auto slept = sleepFor(task, AccountDeviceSnapshotPublishSchedule::heartbeatRetryInterval);
      if (!co_await slept) break;
    }
  }
  finish();
}

Async<void> DevicesController::publishForGeneration(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                                    std::uint64_t generation) {
  std::string deviceID;
  {
    auto self = weak.lock();
    // Until this Mac's registration is confirmed the service would refuse its proofs, and a refused
    // proof reads as a failed sign-in.
    if (!self || self->generation_ != generation || !self->isAuthenticated() ||
        self->accountDeviceConnectionState() != State::ready)
      co_return;
    deviceID = self->trimmedCurrentDeviceID();
    if (deviceID.empty()) co_return;
  }
  auto calling = deviceCall(weak, task);
  auto call = co_await calling;
  PublishResult result = std::unexpected(cancellation());
  if (call) {
    auto publishing = publishSnapshot(weak, task, call->client, call->accessToken, deviceID, false,
                                      AccountDeviceSnapshotPublicationFreshness::coalescible, generation);
    result = co_await publishing;
  } else {
    result = std::unexpected(call.error());
  }
  auto self = weak.lock();
  if (!self) co_return;
  if (!result) {
    self->applyPublishError(result.error(), generation, task->isCancelled());
  } else if (*result) {
    self->mergeAccountDevice((*result)->response.device, generation);
    self->accountDevicesServiceError.set(std::nullopt);
  }
}

void DevicesController::applyPublishError(const AccountAuthError& error, std::uint64_t generation, bool cancelled) {
  if (generation != generation_) return;
  if (AccountAuthErrors::isAuthorizationFailure(error)) {
    if (!neighbours_.isAccountDeviceSessionRecoveryDisabled()) neighbours_.startAccountSessionValidationRetry();
    return;
  }
  if (cancelled || AccountAuthErrors::isCancellation(error)) return;
  const auto* call = std::get_if<AccountCallError>(&error);
  const auto friendly = call ? AccountDeviceSessionWireCompatibility::friendlySchemaMismatchMessage(*call) : std::nullopt;
  accountDevicesServiceError.set(friendly ? *friendly : AccountAuthErrors::safeMessage(error));
  scheduleAccountDeviceSnapshotPublish(eventState_.recordFailure(), false);
}

Async<DevicesController::PublishResult> DevicesController::publishSnapshot(
    std::weak_ptr<DevicesController> weak, TaskHandle task, std::shared_ptr<AccountClient> client,
    std::string accessToken, std::string deviceID, bool force, AccountDeviceSnapshotPublicationFreshness freshness,
    std::uint64_t generation) {
  auto self = weak.lock();
  if (!self || self->generation_ != generation || task->isCancelled()) co_return std::unexpected(cancellation());
  const auto start = self->wallNow();
  if (self->publishInFlight_) {
    if (!force) {
      self->publishQueue_.enqueue(0);
      co_return std::nullopt;
    }
    // A forced publication waits for the running one, at most 7 s.
    const auto begin = static_cast<std::uint64_t>(self->context_.actor().uptime().count());
    const auto deadline = begin + static_cast<std::uint64_t>(std::chrono::nanoseconds(
                                      AccountDeviceSnapshotPublishSchedule::forcedPublishSerializationTimeout)
                                                                 .count());
    while (self->publishInFlight_) {
      if (task->isCancelled() || self->generation_ != generation) co_return std::unexpected(cancellation());
      const auto now = static_cast<std::uint64_t>(self->context_.actor().uptime().count());
      if (now >= deadline) co_return std::unexpected(AccountAuthError(AccountAuthUnavailable{publishWaitTimedOutMessage}));
      self.reset();
      auto slept = sleepFor(task, std::chrono::nanoseconds(std::min<std::uint64_t>(deadline - now, 50'000'000)));
      if (!co_await slept) co_return std::unexpected(cancellation());
      self = weak.lock();
      if (!self) co_return std::unexpected(cancellation());
    }
  }
  const auto attempt = self->eventState_.capturePublicationAttempt();
  const bool dirty = self->eventState_.hasPendingDirtyProjection();
  const auto capturedAt = AccountDeviceSnapshotCaptureClock::next(self->wallNow(), self->latestCapturedAt_);
  const auto request = self->accountDeviceSessionPublicationRequest(deviceID, capturedAt);
  if (!request) co_return std::nullopt;
  self->latestCapturedAt_ = capturedAt;
  const auto wireRequest = AccountDeviceSessionWireCompatibility::request(*request, self->wireState_.mode);
  const auto projection = AccountDeviceSessionProjection::of(wireRequest);
  const auto& schedule = self->publishSchedule_;
  // An equal snapshot was confirmed after this call began.
  if (schedule.lastSuccessfulProjection == projection && schedule.lastSuccessfulPublishAt &&
      *schedule.lastSuccessfulPublishAt >= start && !dirty &&
      freshness == AccountDeviceSnapshotPublicationFreshness::coalescible)
    co_return std::nullopt;
  if (!force && !dirty && !schedule.isPublishDue(projection, self->wallNow())) co_return std::nullopt;
  self->publishInFlight_ = true;
  self.reset();
  auto sending = sendAndConfirm(weak, task, std::move(client), std::move(accessToken), wireRequest, attempt, freshness,
                                generation);
  auto result = co_await sending;
  // Every sending publication ends here; a replaced generation already reset these.
  self = weak.lock();
  if (self && self->generation_ == generation) {
    self->publishInFlight_ = false;
    if (const auto next = self->publishQueue_.takeNext()) self->scheduleAccountDeviceSnapshotPublish(*next, false);
  }
  co_return result;
}

Async<DevicesController::PublishResult> DevicesController::sendAndConfirm(
    std::weak_ptr<DevicesController> weak, TaskHandle task, std::shared_ptr<AccountClient> client,
    std::string accessToken, AccountDeviceSessionPublishRequest wireRequest,
    AccountDeviceSnapshotPublicationAttempt attempt, AccountDeviceSnapshotPublicationFreshness freshness,
    std::uint64_t generation) {
  std::optional<std::chrono::sys_time<std::chrono::microseconds>> previous;
  AccountDeviceSessionWireMode mode;
  {
    auto self = weak.lock();
    if (!self) co_return std::unexpected(cancellation());
    previous = self->latestKnownAccountDeviceServerReceipt(wireRequest.deviceID);
    mode = self->wireState_.mode;
  }
  bool fellBack = false;
  std::optional<AccountDeviceResponseEnvelope> response;
  for (int remaining = AccountDeviceSessionWireCompatibility::maximumFallbackAttempts;;) {
    OffMainAwaiter<AccountResult<AccountDeviceResponseEnvelope>> sending(
        task->actor(), task->stopToken(), [client, wireRequest, accessToken](std::stop_token stop) {
          return AccountDeviceEndpoints::publishDeviceSession(*client, wireRequest, accessToken, stop);
        });
    auto sent = co_await sending;
    if (sent) {
      response = std::move(*sent);
      break;
    }
    // The service refused a field only a newer wire mode carries: send the smaller shape.
    const auto fallback = remaining > 0 ? AccountDeviceSessionWireCompatibility::fallbackRequest(wireRequest, mode, sent.error())
                                        : std::nullopt;
    if (!fallback) co_return std::unexpected(AccountAuthError(sent.error()));
    auto self = weak.lock();
    if (!self || task->isCancelled() || self->generation_ != generation) co_return std::unexpected(cancellation());
    wireRequest = fallback->request;
    mode = fallback->mode;
    fellBack = true;
    --remaining;
  }
  if (!response) co_return std::unexpected(AccountAuthError(AccountAuthUnavailable{publishResponseUnavailableMessage}));
  auto self = weak.lock();
  if (!self || task->isCancelled() || self->generation_ != generation) co_return std::unexpected(cancellation());
  if (!self->publishSchedule_.recordConfirmedPublish(wireRequest, response->device, previous, self->wallNow()))
    co_return std::unexpected(AccountAuthError(AccountAuthUnavailable{publishNotConfirmedMessage}));
  if (self->eventState_.epoch != attempt.epoch) co_return std::unexpected(cancellation());
  self->eventState_.recordConfirmedPublish(attempt);
  // A change made while this one was on the wire goes out right after it.
  if (self->eventState_.hasPendingDirtyProjection()) self->publishQueue_.enqueue(0);
  std::set<std::string> local;
  for (const auto& instance :
       self->neighbours_.currentAccountDeviceSessionPublishRequest(wireRequest.deviceID, self->wallNow()).ideInstances)
    local.insert(instance.id);
  const auto& markers = self->neighbours_.locallyConfirmedAbsentAccountDeviceIDEInstanceIDs();
  if (auto remaining = AccountDeviceConfirmedAbsenceReconciliationPolicy::remainingPendingIDs(markers, local);
      remaining != markers)
    self->neighbours_.saveLocallyConfirmedAbsentAccountDeviceIDEInstanceIDs(std::move(remaining));
  if (fellBack) {
    self->wireState_.useFallback(mode);
  } else if (self->wireState_.observe(response->capabilities) &&
             freshness != AccountDeviceSnapshotPublicationFreshness::postTerminalCapture) {
    self->publishQueue_.enqueue(0);
  }
  self->neighbours_.scheduleTelegramRemoteControlSync(self->neighbours_.isProcessMonitoringActive());
  co_return AccountDeviceSnapshotPublicationConfirmation{std::move(*response), mode};
}

std::optional<AccountInstant> DevicesController::latestKnownAccountDeviceServerReceipt(const std::string& deviceID) const {
  std::optional<AccountInstant> listed;
  for (const auto& device : accountDevices()) {
    if (!unicode::caseInsensitiveEqual(device.id, deviceID)) continue;
    if (device.session) listed = AccountDeviceServerTimestamp::date(device.session->receivedAt);
    break;
  }
  const auto& scheduled = publishSchedule_.lastSuccessfulServerReceivedAt;
  if (listed && scheduled) return *listed >= *scheduled ? listed : scheduled;
  return listed ? listed : scheduled;
}

std::optional<AccountDeviceSessionPublishRequest> DevicesController::accountDeviceSessionPublicationRequest(
    const std::string& deviceID, AccountInstant capturedAt) const {
  auto request = neighbours_.currentAccountDeviceSessionPublishRequest(deviceID, capturedAt);
  const auto facts = neighbours_.accountDeviceMembershipFacts();
  const auto decision = AccountDeviceMembershipPublicationPolicy::decision(
      facts.monitoringDesiredActive, facts.hasCompleteLocalMembershipAuthority,
      facts.monitoringDesiredActive && hasFreshServerCompatibleAccountDeviceMembershipAuthority(),
      facts.hasRetainedInactiveIDEEntries);
  if (decision == AccountDeviceMembershipPublicationDecision::publish) return request;
  // The local list may be incomplete: what the service holds for this Mac stays, as stopped.
  std::optional<AccountDeviceSession> retained;
  for (const auto& device : accountDevices()) {
    if (!unicode::caseInsensitiveEqual(device.id, deviceID)) continue;
    retained = device.session;
    break;
  }
  return AccountDeviceLeaseFallbackPolicy::request(request, retained,
                                                   neighbours_.locallyConfirmedAbsentAccountDeviceIDEInstanceIDs(),
                                                   supersededAccountDeviceApplicationAliasIDs());
}

// ---- Membership and absence markers ---------------------------------------------------------------

std::set<std::string> DevicesController::supersededAccountDeviceApplicationAliasIDs(
    const std::optional<std::vector<AccountDeviceIDEInstance>>& retainedServerIDEInstances) const {
  const auto facts = neighbours_.accountDeviceMembershipFacts();
  std::vector<AccountDeviceIDEInstance> retained;
  if (retainedServerIDEInstances) {
    retained = *retainedServerIDEInstances;
  } else if (const auto* device = currentAccountDeviceRecord(); device && device->session) {
    retained = device->session->ideInstances;
  }
  return AccountDeviceApplicationAliasRetirementPolicy::supersededIDEInstanceIDs(facts.publishableEntries,
                                                                                 facts.applicationNamesByIDEID, retained);
}

bool DevicesController::hasFreshServerCompatibleAccountDeviceMembershipAuthority() const {
  const auto facts = neighbours_.accountDeviceMembershipFacts();
  if (!facts.hasFreshLocalMembershipPass || trimmedCurrentDeviceID().empty()) return false;
  return AccountDeviceKnownMembershipCoveragePolicy::serverMembershipIsCovered(
      observedServerIDs_, facts.freshLocalCandidateIDs, neighbours_.locallyConfirmedAbsentAccountDeviceIDEInstanceIDs(),
      supersededAccountDeviceApplicationAliasIDs());
}

void DevicesController::observeCurrentAccountDeviceServerMembershipFromList(const std::vector<AccountDevice>& devices,
                                                                            std::uint64_t generation) {
  const auto& id = currentAccountDeviceID();
  if (generation != generation_ || !id) return;
  const auto found = std::ranges::find_if(
      devices, [&](const AccountDevice& device) { return unicode::caseInsensitiveEqual(device.id, *id); });
  if (found == devices.end()) return;
  std::set<std::string> ids;
  if (found->session)
    for (const auto& instance : found->session->ideInstances) ids.insert(instance.id);
  observedServerIDs_ = std::move(ids);
  scheduleAccountDeviceSnapshotPublish(0, false);
}

void DevicesController::afterAccountDeviceMerge(const std::optional<std::vector<AccountDevice>>& devices,
                                                std::uint64_t generation) {
  if (devices) observeCurrentAccountDeviceServerMembershipFromList(*devices, generation);
  recordCompleteLocalMembershipAbsenceMarkers(devices, std::nullopt);
}

void DevicesController::recordCompleteLocalMembershipAbsenceMarkers(
    const std::optional<std::vector<AccountDevice>>& devices, std::optional<bool> hasCompleteLocalMembershipAuthority) {
  if (hasCompleteLocalMembershipAuthority == false) return;
  if (!hasCompleteLocalMembershipAuthority && !this->hasCompleteLocalMembershipAuthority()) return;
  const auto& id = currentAccountDeviceID();
  if (!id) return;
  const auto& list = devices ? *devices : accountDevices();
  const auto found =
      std::ranges::find_if(list, [&](const AccountDevice& device) { return unicode::caseInsensitiveEqual(device.id, *id); });
  if (found == list.end() || !found->session) return;
  std::set<std::string> local;
  for (const auto& instance : neighbours_.currentAccountDeviceSessionPublishRequest(*id, wallNow()).ideInstances)
    local.insert(instance.id);
  std::set<std::string> server;
  for (const auto& instance : found->session->ideInstances) server.insert(instance.id);
  auto confirmed = AccountDeviceConfirmedAbsenceReconciliationPolicy::confirmedAbsentIDs(server, local);
  // An instance an Application change replaced is superseded, not gone.
  for (const auto& superseded : supersededAccountDeviceApplicationAliasIDs())
    confirmed.erase(AccountDeviceConfirmedAbsenceReconciliationPolicy::normalizedID(superseded));
  if (confirmed.empty()) return;
  auto markers = neighbours_.locallyConfirmedAbsentAccountDeviceIDEInstanceIDs();
  const auto before = markers.size();
  markers.merge(confirmed);
  if (markers.size() != before) neighbours_.saveLocallyConfirmedAbsentAccountDeviceIDEInstanceIDs(std::move(markers));
}

void DevicesController::retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances() {
  context_.noteHook("retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances");
  const auto& markers = neighbours_.locallyConfirmedAbsentAccountDeviceIDEInstanceIDs();
  const auto& id = currentAccountDeviceID();
  if (markers.empty() || !id) return;
  std::set<std::string> present;
  for (const auto& instance : neighbours_.currentAccountDeviceSessionPublishRequest(*id, wallNow()).ideInstances)
    present.insert(instance.id);
  present.merge(neighbours_.accountDeviceMembershipFacts().freshLocalCandidateIDs);
  auto remaining = AccountDeviceConfirmedAbsenceReconciliationPolicy::remainingPendingIDs(markers, present);
  if (remaining != markers) neighbours_.saveLocallyConfirmedAbsentAccountDeviceIDEInstanceIDs(std::move(remaining));
}

void DevicesController::applyCurrentAccountDeviceProjectionLocally() {
  context_.noteHook("applyCurrentAccountDeviceProjectionLocally");
  if (const auto* device = currentAccountDeviceRecord()) {
    auto marked = markingCurrent(*device);
    if (marked != *device) replaceOrInsert(std::move(marked));
  }
  recordCompleteLocalMembershipAbsenceMarkers(std::nullopt, std::nullopt);
}

}  // namespace velmora::mac
