/*
 * Answers the questions and requests of the devices controller and the device snapshot controller
 * by passing them to the part of the store that holds the answer. Neither class keeps state beyond
 * its store reference, so a read reflects the store at the moment of the call. The devices side
 * takes its snapshot data from the snapshot controller, which has the second class as its own way
 * into discovery, preferences, builds and server lifecycle. Controllers held by pointer are
 * dereferenced directly, so the store must have built them before a call arrives.
 */
#include "store/app_store_devices_neighbours.hpp"

namespace velmora::mac {

// ---- Devices -------------------------------------------------------------------------------------------

const AccountAuthState& AppStore::DevicesNeighbours::accountAuthState() const { return store_.accountAuthState(); }
// Not a coroutine itself: it hands back the account session's own Async. The by-value arguments
// are moved on, so nothing here has to stay alive while the caller waits.
Async<AccountAuthResult<AccountSignedInClientAndSession>> AppStore::DevicesNeighbours::signedInClientAndSession(
    TaskHandle task, double minimumAccessValidity, std::optional<std::string> rejectedAccessToken) {
  return store_.accountSession().signedInClientAndSession(std::move(task), minimumAccessValidity,
                                                          std::move(rejectedAccessToken));
}
void AppStore::DevicesNeighbours::startAccountSessionValidationRetry() {
  store_.accountSession().startAccountSessionValidationRetry();
}
bool AppStore::DevicesNeighbours::isAccountDeviceSessionRecoveryDisabled() const {
  return store_.accountSession().isAccountDeviceSessionRecoveryDisabled();
}
std::optional<std::string> AppStore::DevicesNeighbours::currentAppVersion() const {
  return store_.accountSession().currentAppVersion();
}
void AppStore::DevicesNeighbours::invalidateAccountDeviceAuthorizationState(const std::string& message) {
  store_.accountSession().invalidateAccountDeviceAuthorizationState(message);
}

// The session store is taken from the dependencies of the account session, so devices and sign-in
// work on the same object and not on two copies of the session.
std::shared_ptr<AccountSessionStore> AppStore::DevicesNeighbours::accountSessionStore() const {
  return store_.accountSession().dependencies().sessionStore;
}
void AppStore::DevicesNeighbours::applyAccountAuthState(AccountAuthState state, std::optional<std::string> serverURL,
                                                        bool shouldAutomaticallyRetry) {
  store_.accountSession().applyAccountAuthState(std::move(state), std::move(serverURL), shouldAutomaticallyRetry);
}
// Passes only the device and the capture time, which leaves the choice of process data to the
// snapshot controller. Compare the captured variant below, where the caller supplies that data.
AccountDeviceSessionPublishRequest AppStore::DevicesNeighbours::currentAccountDeviceSessionPublishRequest(
    const std::string& deviceID, AccountInstant capturedAt) const {
  return store_.deviceSnapshot_->currentAccountDeviceSessionPublishRequest(deviceID, capturedAt);
}
// Calls the same snapshot controller method as the variant above, through its longer argument
// list. The process snapshot comes from the caller, so the request is built from a scan the caller
// already holds and not from whatever the store presents by then.
AccountDeviceSessionPublishRequest AppStore::DevicesNeighbours::capturedAccountDeviceSessionPublishRequest(
    const std::string& deviceID, AccountInstant capturedAt, const ProcessScanSnapshot& processSnapshot) const {
  return store_.deviceSnapshot_->currentAccountDeviceSessionPublishRequest(deviceID, capturedAt, processSnapshot, true);
}
AccountDeviceMembershipFacts AppStore::DevicesNeighbours::accountDeviceMembershipFacts() const {
  return store_.deviceSnapshot_->accountDeviceMembershipFacts();
}
std::vector<IdeDiscoveryEntry> AppStore::DevicesNeighbours::accountDevicePublishableIDEEntries() const {
  return store_.deviceSnapshot_->accountDevicePublishableIDEEntries();
}
std::set<std::string> AppStore::DevicesNeighbours::accountDeviceKnownProjectRootRecoveryEntryIDs() const {
  return store_.deviceSnapshot_->accountDeviceKnownProjectRootRecoveryEntryIDs();
}
bool AppStore::DevicesNeighbours::hasPendingAppOwnedBuildControlProjectionFence() const {
  return store_.deviceSnapshot_->hasPendingAppOwnedBuildControlProjectionFence();
}
// Read straight from a field of the store. A caller can keep the number and compare it later to
// learn whether the revision has moved in between.
std::uint64_t AppStore::DevicesNeighbours::lifecycleActionProjectionRevision() const {
  return store_.lifecycleActionProjectionRevision_;
}
bool AppStore::DevicesNeighbours::hasEnabledServerLifecycleChannel() const {
  return store_.telegramBinding().hasEnabledServerLifecycleChannel();
}
// Goes to the notifications controller and not to the snapshot controller, although the result
// concerns a build projection. The Async returned is that controller's own, so its outcome reaches
// the caller unchanged.
Async<AppOwnedBuildControlProjectionPublicationResult>
AppStore::DevicesNeighbours::publishExactTelegramBuildStopProjectionBeforeLaunch(TaskHandle task,
                                                                                 std::string projectRoot,
                                                                                 std::string applicationName) {
  return store_.notifications().publishExactTelegramBuildStopProjectionBeforeLaunch(
      std::move(task), std::move(projectRoot), std::move(applicationName));
}
bool AppStore::DevicesNeighbours::isProcessMonitoringActive() const { return store_.isProcessMonitoringActive(); }
// Uses the notification hooks, the same entry point that discovery uses after a process scan. The
// flag is the caller's and is not checked against the store's monitoring state here.
void AppStore::DevicesNeighbours::scheduleTelegramRemoteControlSync(bool active) {
  store_.notificationHooks_->scheduleTelegramRemoteControlSync(active);
}
const std::vector<IdeDiscoveryEntry>& AppStore::DevicesNeighbours::rememberedIDEDiscoveryEntries() const {
  return store_.rememberedIDEDiscoveryEntries();
}
const std::vector<IdeDiscoveryEntry>& AppStore::DevicesNeighbours::ideDiscoveryEntries() const {
  return store_.ideDiscoveryEntries();
}
// Both classes in this file answer this from the same preferences map, so the devices side and the
// snapshot side cannot disagree about the selected applications.
const std::map<std::string, std::string>& AppStore::DevicesNeighbours::selectedIDEApplications() const {
  return store_.idePreferences_->selectedIDEApplications();
}

// ---- Actions other devices send this Mac -------------------------------------------------------

bool AppStore::DevicesNeighbours::isAccountAuthBusy() const { return store_.accountSession().isAccountAuthBusy(); }
bool AppStore::DevicesNeighbours::isPostTerminalProjectionBarrierOpen() const {
  return store_.remoteLifecycle_->isPostTerminalProjectionBarrierOpen();
}
// Returns the lane by mutable reference, because callers have to share the one lane owned by the
// remote lifecycle controller. A copy would not order their work against each other.
RemoteLifecycleExecutionLane& AppStore::DevicesNeighbours::remoteLifecyclePollDispatchLane() {
  return store_.remoteLifecycle_->pollDispatchLane();
}
// The caller shares ownership of the journal but sees it as const, so it can read entries through
// this pointer and cannot change them.
std::shared_ptr<const TelegramRemoteActionJournal> AppStore::DevicesNeighbours::telegramRemoteActionJournal() const {
  return store_.telegramRemoteActionJournal_;
}
// The caller supplies the action, the expected client, the reporter and the gate; the
// configuration path, process snapshot and topology flag are added from the store. These three are
// read once, before the handler is called, so a later change in the store does not alter the
// arguments of an action already handed over. The snapshot may be empty if no scan has been
// presented.
Async<TelegramRemoteActionCompletionPayload> AppStore::DevicesNeighbours::handleRemoteLifecycleControlAction(
    TaskHandle task, TelegramRemotePendingAction pending, std::string expectedClientID,
    std::shared_ptr<RemoteLifecycleProgressReporter> reporter, std::shared_ptr<RemoteLifecyclePollAdmissionGate> gate) {
  // The configuration and the process view as they stand when the action arrives. The binding's
  // generated configuration only exists while a lifecycle channel is on; otherwise the engine's own.
  return store_.remoteLifecycle_->handleRemoteLifecycleControlAction(
      std::move(task), std::move(pending), std::move(expectedClientID), store_.notifications_->effectiveConfigPath(""),
      store_.processPresentation().snapshot, store_.isProcessTopologyAuthoritative(), std::move(reporter),
      std::move(gate));
}

// Runs a membership refresh and turns its typed failure into the text the devices controller works
// with. Success is an empty expected. Nothing after the co_await touches this object or the store,
// so the tail depends only on the result held in the coroutine frame.
Async<std::expected<void, std::string>> AppStore::DevicesNeighbours::refreshIDEMembershipForDeviceSnapshotAction(
    TaskHandle task) {
  using Failure = DiscoveryController::MembershipRefreshFailure;
  // The condition below may be asked while the refresh is under way, so it holds the store weakly:
  // a strong pointer would keep the store alive for as long as the refresh keeps the callback. The
  // store must itself be owned by a shared_ptr, otherwise this pointer is empty and the condition
  // answers false.
  std::weak_ptr<AppStore> weak = store_.weak_from_this();
  auto refreshing = store_.discovery_->refreshMembershipForDeviceSnapshot(std::move(task), [weak] {
    const auto store = weak.lock();
    // A store that is gone counts as a condition that no longer holds. The lock is tested first,
    // so the device services are reached only through a live store, which the local shared_ptr
    // keeps alive for the length of the check.
    return store && store->accountDeviceServices().holdsAccountDeviceMembershipCondition();
  });
  const auto refreshed = co_await refreshing;
  if (refreshed) co_return std::expected<void, std::string>{};
  // The switch names its cases without a default, which lets the compiler point out a failure kind
  // added later. The first two return their own message; cancelled leaves the switch and shares
  // the final return, which also covers a value outside the named ones.
  switch (refreshed.error()) {
    case Failure::unavailable: co_return std::unexpected(DevicesController::membershipUnavailableMessage);
    case Failure::unconfirmed: co_return std::unexpected(DevicesController::membershipUnconfirmedMessage);
    case Failure::cancelled: break;
  }
  co_return std::unexpected(std::string("cancelled"));
}
void AppStore::DevicesNeighbours::startPostTerminalAccountDeviceSnapshotRecoveryIfPossible() {
  store_.remoteLifecycle_->startPostTerminalAccountDeviceSnapshotRecoveryIfPossible();
}
void AppStore::DevicesNeighbours::resetPostTerminalAccountDeviceSnapshotRecovery() {
  store_.remoteLifecycle_->resetPostTerminalAccountDeviceSnapshotRecovery();
}

// ---- This Mac's device snapshot ----------------------------------------------------------------------

bool AppStore::DeviceSnapshotNeighbours::monitoringDesiredActive() const { return store_.monitoringDesiredActive_; }
bool AppStore::DeviceSnapshotNeighbours::isProcessMonitoringActive() const {
  return store_.isProcessMonitoringActive();
}
bool AppStore::DeviceSnapshotNeighbours::isProcessTopologyAuthoritative() const {
  return store_.isProcessTopologyAuthoritative();
}
// Refers to the optional inside the store's current presentation, and is empty when that
// presentation has no snapshot. A caller that needs one stable view must copy it before the
// presentation is set again.
const std::optional<ProcessScanSnapshot>& AppStore::DeviceSnapshotNeighbours::processSnapshot() const {
  return store_.processPresentation().snapshot;
}
// An empty signature is read as no discovery signature being there yet; its content plays no part
// in the answer.
bool AppStore::DeviceSnapshotNeighbours::hasIDEDiscoverySignature() const {
  return !store_.discovery_->ideDiscoverySignature().empty();
}
// The coordinator is given the store's present entry list and decides which entries come back, so
// the result can differ from the list shown in the store.
std::vector<IdeDiscoveryEntry> AppStore::DeviceSnapshotNeighbours::publishableDiscoveredIDEEntries() const {
  return store_.discovery_->ideMembershipCoordinator().publishableEntries(store_.ideDiscoveryEntries());
}
std::vector<IdeDiscoveryEntry> AppStore::DeviceSnapshotNeighbours::serverLifecycleRetainedIDEEntries() const {
  return store_.discovery_->serverLifecycleMembershipContinuity().retainedEntries();
}
bool AppStore::DeviceSnapshotNeighbours::hasCompleteLocalMembershipAuthority() const {
  return store_.discovery_->hasCompleteLocalMembershipAuthority();
}
// True only when the cache hint bootstrap is done and the last committed generation is the current
// one. With generation 4 committed and 5 current the answer is false, and it becomes true once 5
// is committed. If nothing has been committed the answer is false as well.
bool AppStore::DeviceSnapshotNeighbours::isIDEMembershipPassCommitted() const {
  const auto& discovery = *store_.discovery_;
  // The order of the tests matters: the optional generation is checked for a value before it is
  // dereferenced for the comparison.
  return discovery.ideMembershipCoordinator().cacheHintBootstrapCompleted() &&
         discovery.lastCommittedIDEMembershipGeneration() &&
         *discovery.lastCommittedIDEMembershipGeneration() == discovery.ideMembershipGeneration();
}
const std::set<std::string>& AppStore::DeviceSnapshotNeighbours::knownIDEEntryIDs() const {
  return store_.discovery_->knownIDEEntryIDs();
}
const std::map<std::string, std::string>& AppStore::DeviceSnapshotNeighbours::selectedIDEApplications() const {
  return store_.idePreferences_->selectedIDEApplications();
}
std::optional<std::string> AppStore::DeviceSnapshotNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedApplicationOverride(entry);
}
const std::map<std::string, std::string>& AppStore::DeviceSnapshotNeighbours::customIDEDisplayNames() const {
  return store_.idePreferences_->customIDEDisplayNames();
}
const std::map<std::string, std::string>& AppStore::DeviceSnapshotNeighbours::idePowerSaveModes() const {
  return store_.idePreferences_->idePowerSaveModes();
}
const std::map<std::string, IDEProjectBuildCommand>& AppStore::DeviceSnapshotNeighbours::ideProjectBuildTasks() const {
  return store_.projectBuilds_->ideProjectBuildTasks();
}
const std::map<std::string, AppOwnedBuildLifecycleCommand>&
AppStore::DeviceSnapshotNeighbours::appOwnedBuildLifecycleCommands() const {
  return store_.projectBuilds_->appOwnedBuildLifecycleCommands();
}
// Takes a complete map and not a single change, so a caller that wants to alter one command has to
// start from the map returned above and pass the remaining entries along.
void AppStore::DeviceSnapshotNeighbours::setAppOwnedBuildLifecycleCommands(
    std::map<std::string, AppOwnedBuildLifecycleCommand> commands) {
  store_.projectBuilds_->setAppOwnedBuildLifecycleCommands(std::move(commands));
}
// The question is about this exact owner, not about a project or application name; the coordinator
// that keeps the registrations decides it.
bool AppStore::DeviceSnapshotNeighbours::isAppOwnedBuildRegistered(const AppOwnedBuildExecutionOwner& owner) const {
  return store_.projectBuilds_->appOwnedBuildExecutionCoordinator().isRegistered(owner);
}
std::optional<std::string> AppStore::DeviceSnapshotNeighbours::projectedAppOwnedBuildApplicationName(
    const std::string& projectRoot) const {
  return store_.projectBuilds_->projectedAppOwnedBuildApplicationName(projectRoot);
}
bool AppStore::DeviceSnapshotNeighbours::isExactAppOwnedBuildActive(const std::string& projectRoot,
                                                                    const std::string& applicationName) const {
  return store_.projectBuilds_->isExactAppOwnedBuildActive(projectRoot, applicationName);
}
bool AppStore::DeviceSnapshotNeighbours::isExactIDEProjectBuildActive(const std::string& projectRoot,
                                                                      const std::string& applicationName) const {
  return store_.projectBuilds_->isExactIDEProjectBuildActive(projectRoot, applicationName);
}
// Reduces the optional owner to a yes or no. The snapshot side learns that an owner exists for
// this pair of project and application, but not which one.
bool AppStore::DeviceSnapshotNeighbours::hasExactProjectedAppOwnedBuildOwner(
    const std::string& projectKey, const std::string& applicationName) const {
  return store_.projectBuilds_->exactProjectedAppOwnedBuildOwner(projectKey, applicationName).has_value();
}
// The same reduction for the owner of a server stop after a build: the lookup yields an ID, and
// only its presence is passed on. The lifecycle key, project key and application name all take
// part in the lookup.
bool AppStore::DeviceSnapshotNeighbours::hasCurrentPostBuildServerStopOwner(const std::string& lifecycleKey,
                                                                            const std::string& projectKey,
                                                                            const std::string& applicationName) const {
  return store_.projectBuilds_->currentPostBuildServerStopOwnerID(lifecycleKey, projectKey, applicationName)
      .has_value();
}
// Hands out the lifecycle controller under its ServerLifecycleReads type, so the snapshot code is
// limited to what that type declares. The reference is valid only as long as the store keeps this
// controller.
const ServerLifecycleReads& AppStore::DeviceSnapshotNeighbours::serverLifecycle() const {
  return *store_.serverLifecycle_;
}
std::optional<std::string> AppStore::DeviceSnapshotNeighbours::projectedActiveLifecycleApplicationName(
    const std::string& projectRoot) const {
  return store_.serverLifecycle_->projectedActiveLifecycleApplicationName(projectRoot);
}
std::pair<std::string, std::string> AppStore::DeviceSnapshotNeighbours::lifecycleProjectionIdentity(
    const IdeDiscoveryEntry& entry) const {
  return store_.serverLifecycle_->overviewLifecycleProjectionIdentity(entry);
}
std::optional<ServerActionSafetyTargetIdentity>
AppStore::DeviceSnapshotNeighbours::effectiveServerActionSafetyTargetIdentity(
    const std::string& lifecycleKey, const std::vector<ProcessScanEntry>& servers) const {
  return store_.serverLifecycle_->effectiveServerActionSafetyTargetIdentity(lifecycleKey, servers);
}
// The false after the safety identity and the true before the projection are fixed here, so a
// device snapshot cannot ask for another combination. The topology flag is the caller's value and
// is not read again from the store, which lets one snapshot use the same value throughout.
OverviewServerLifecycleControlsState AppStore::DeviceSnapshotNeighbours::serverLifecycleControlsState(
    const IdeDiscoveryEntry& entry, bool isServerRunning,
    const std::optional<ServerActionSafetyTargetIdentity>& observedSafetyIdentity, bool processTopologyAuthoritative,
    bool appOwnedBuildActive, const std::pair<std::string, std::string>& projection) const {
  return store_.serverLifecycle_->overviewServerLifecycleControlsState(entry, isServerRunning, observedSafetyIdentity,
                                                                       false, processTopologyAuthoritative,
                                                                       appOwnedBuildActive, true, projection);
}
ProjectRuntimeStatus AppStore::DeviceSnapshotNeighbours::projectRuntimeStatus(
    const IdeDiscoveryEntry& entry, const std::vector<ProcessScanEntry>& servers) const {
  return store_.serverLifecycle_->projectRuntimeStatus(entry, servers);
}
std::string AppStore::DeviceSnapshotNeighbours::localDeviceDisplayName() const {
  return store_.accountDeviceServices().localDeviceDisplayName();
}
// Starts the fence in the account device services and returns its task handle, so the caller can
// keep hold of the running work. The gate is shared, while the names and the settle callback are
// moved along and belong to the callee from here on.
TaskHandle AppStore::DeviceSnapshotNeighbours::startAppOwnedBuildControlProjectionFence(
    std::shared_ptr<AppOwnedBuildExecutionLaunchGate> gate, std::string projectKey, std::string applicationName,
    std::function<void()> settle) {
  return store_.accountDeviceServices().startAppOwnedBuildControlProjectionFence(
      std::move(gate), std::move(projectKey), std::move(applicationName), std::move(settle));
}

}  // namespace velmora::mac
