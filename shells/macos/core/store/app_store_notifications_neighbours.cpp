/*
 * Connects the notifications controller to the account, the Telegram binding and relay, and remote
 * control. Most calls pass straight to the controller that owns the matter. The larger ones choose
 * a relay address, obtain signed-in clients, or assemble the session payload that describes this
 * Mac's IDEs and servers. Binding state exists twice, in the binding store and as the value the
 * app publishes, and the methods here update one or the other, so a caller has to keep the two in
 * step.
 */
#include "store/app_store_notifications_neighbours.hpp"

#include <cmath>

#include "remote_control/device_snapshot_builder.hpp"
#include "remote_control/telegram_remote_control_session.hpp"

namespace velmora::mac {

// ---- Notifications ---------------------------------------------------------------------------------

void AppStore::NotificationsNeighbours::stopAccountSecurityNotificationPolling() {
  store_.accountHooks_->stopAccountSecurityNotificationPolling();
}

void AppStore::NotificationsNeighbours::startAccountSecurityNotificationPollingIfSignedIn() {
  // Without a profile nothing starts and the hook is not noted either, so a noted hook means that
  // the start was really requested.
  const auto profile = store_.accountProfile_->accountProfile();
  if (!profile) return;
  store_.noteHook("startAccountSecurityNotificationPolling");
  store_.accountSecurityNotifications().startAccountSecurityNotificationPollingIfNeeded(*profile);
}

void AppStore::NotificationsNeighbours::resetAccountSecurityNotificationBaseline() {
  store_.noteHook("resetAccountSecurityNotificationBaseline");
  store_.accountSecurityNotifications().requireFreshBaseline();
}

std::optional<std::string> AppStore::NotificationsNeighbours::currentAccountDeviceID() const {
  return store_.accountDeviceServices().currentAccountDeviceID();
}

bool AppStore::NotificationsNeighbours::isTelegramBindingBusy() const { return store_.isTelegramBindingBusy(); }

void AppStore::NotificationsNeighbours::setTelegramBindingBusy(bool busy) { store_.isTelegramBindingBusy.set(busy); }

void AppStore::NotificationsNeighbours::publishTelegramBindingFailure(const std::string& message) {
  // Starts from the stored state rather than the published one, so unpublished differences are
  // replaced. The error goes into the published value only; this method does not write it back to
  // the binding store.
  auto state = store_.telegramBindingStore_->loadState();
  state.lastError = message;
  store_.telegramBinding.set(std::move(state));
}

void AppStore::NotificationsNeighbours::publishTelegramBinding(TelegramNotificationBindingState state) {
  store_.telegramBinding.set(std::move(state));
}

std::expected<TelegramNotificationBindingState, std::string>
AppStore::NotificationsNeighbours::unbindTelegramBinding() {
  // Success returns the new state without publishing it. The caller still has to pass it to
  // publishTelegramBinding, or the app goes on showing the old binding.
  auto unbound = store_.telegramBindingStore_->unbind();
  if (!unbound) return std::unexpected(describe(unbound.error()));
  return std::move(*unbound);
}

const TelegramNotificationBindingState& AppStore::NotificationsNeighbours::telegramBinding() const {
  return store_.telegramBinding();
}

std::string AppStore::NotificationsNeighbours::accountServerURL() const { return store_.accountServerURL(); }

std::optional<AccountSecurityRelayChannelStatus> AppStore::NotificationsNeighbours::relayChannelStatus(
    ServerLifecycleNotificationChannel channel) const {
  const auto& details = store_.accountProfileSettings().accountProfileDetails();
  // No loaded profile details means the status is unknown, which callers must keep apart from a
  // channel that is known to be off.
  if (!details) return std::nullopt;
  const auto& channels = details->profile.securityNotifications;
  // Any channel other than teams reads the webex entry, so a further channel value would need a
  // branch of its own here.
  return (channel == ServerLifecycleNotificationChannel::teams ? channels.teams : channels.webex).status;
}

TelegramNotificationBindingStore& AppStore::NotificationsNeighbours::telegramBindingStore() {
  return *store_.telegramBindingStore_;
}

// Gives an address or a typed error. A failed resolution returns at once, even in development
// mode, and a resolved address outside that mode returns without any probe. Only a resolved
// address in development mode goes on to the probing below.
Async<std::expected<std::string, TelegramRelayError>> AppStore::NotificationsNeighbours::resolveTelegramRelayServerURL(
    TaskHandle task) {
  using Out = std::expected<std::string, TelegramRelayError>;
  // The relay lives on the account service's origin; a build that names its origin passes it here.
  auto resolved = store_.telegramRelayOriginOverride_
                      ? std::expected<std::string, TelegramRelayEndpointResolverError>(*store_.telegramRelayOriginOverride_)
                      : TelegramRelayEndpointResolver::resolve(store_.environment_);
  // Only the local development mode may prefer a relay on the loopback port: in a build for users
  // the account token and this Mac's proofs never go to whatever listens there.
  if (!resolved || store_.accountOriginAccessPolicy_ != AccountOriginAccessPolicy::literalLoopbackDevelopment)
    co_return resolved ? Out(*resolved) : Out(std::unexpected(resolved.error()));
  // The probe does network work, so it runs off the main actor, and the task's stop token lets
  // cancellation reach it. The lambda captures its own copy of the resolved address and creates
  // the transport inside, so neither depends on objects belonging to the main actor.
  OffMainAwaiter<Out> probing(task->actor(), task->stopToken(), [resolved](std::stop_token stop) {
    RedirectRejectingAccountHTTPTransport transport;
    return TelegramRelay::resolveTelegramRelayServerURL(resolved, TelegramRelayEndpointResolver::localServerURL,
                                                        transport, stop);
  });
  co_return co_await probing;
}

Async<std::expected<AccountSignedInClientAndSession, std::string>>
AppStore::NotificationsNeighbours::accountDeviceClientAndSession(TaskHandle task) {
  // The pending operation is kept in a named local, which places it in the coroutine frame and
  // keeps it alive while the next line is suspended.
  auto pending = store_.accountSession().signedInClientAndSession(task, 60, std::nullopt);
  auto signedIn = co_await pending;
  // The error is reduced to its message here, so callers can show it but cannot branch on the kind
  // of failure.
  if (!signedIn) co_return std::unexpected(AccountAuthErrors::safeMessage(signedIn.error()));
  co_return std::move(*signedIn);
}

std::expected<std::shared_ptr<AccountClient>, std::string> AppStore::NotificationsNeighbours::accountDeviceProofClient(
    const std::string& serverURL) {
  // Builds a new client at each call, carrying the store's proof provider for the given server. An
  // address the client does not accept comes back as error text, not as a null pointer.
  auto client = AccountClient::make(serverURL, nullptr, store_.telegramRelayProofProvider_);
  if (!client) return std::unexpected(client.error().errorDescription());
  return std::make_shared<AccountClient>(std::move(*client));
}

bool AppStore::NotificationsNeighbours::openURL(const Url& url) {
  // False covers both a missing opener and an opener that reports failure, so the caller cannot
  // tell them apart.
  return store_.telegramLinkOpener_ && store_.telegramLinkOpener_(url.absoluteString);
}

std::string AppStore::NotificationsNeighbours::computerName() const {
  // Falls back to an empty string when no name source is set, so callers must cope with a nameless
  // computer.
  return store_.computerName_ ? store_.computerName_() : std::string();
}

bool AppStore::NotificationsNeighbours::isProcessMonitoringActive() const { return store_.isProcessMonitoringActive(); }

void AppStore::NotificationsNeighbours::syncMonitoringCompanyOverrides() {
  store_.idePreferences_->syncMonitoringCompanyOverrides();
}

void AppStore::NotificationsNeighbours::reconcileIdeaBuildMonitors() {
  store_.projectBuilds_->reconcileIdeaBuildMonitors();
}

// ---- The Telegram remote control -------------------------------------------------------------------

bool AppStore::NotificationsNeighbours::hasExclusiveLifecycleProjectionFence() const {
  // Either condition is enough. The build check comes first, and the barrier is consulted only
  // when no build projection is pending.
  return store_.deviceSnapshot_->hasPendingAppOwnedBuildControlProjectionFence() || isPostTerminalProjectionBarrierOpen();
}

bool AppStore::NotificationsNeighbours::isPostTerminalProjectionBarrierOpen() const {
  return store_.remoteLifecycle_->isPostTerminalProjectionBarrierOpen();
}

void AppStore::NotificationsNeighbours::holdTelegramRemoteControlSync(bool active) {
  store_.remoteLifecycle_->holdTelegramRemoteControlSync(active);
}

std::optional<bool> AppStore::NotificationsNeighbours::takeHeldTelegramRemoteControlSync() {
  // The optional has three outcomes: nothing held, a held true and a held false. Testing the inner
  // value alone would confuse the first with the last.
  return store_.remoteLifecycle_->takeHeldTelegramRemoteControlSync();
}

const std::optional<ProcessScanSnapshot>& AppStore::NotificationsNeighbours::processSnapshot() const {
  // This is a reference to the store's current snapshot. Copy it to keep one consistent view
  // across an update.
  return store_.processPresentation().snapshot;
}

bool AppStore::NotificationsNeighbours::isProcessTopologyAuthoritative() const {
  return store_.isProcessTopologyAuthoritative();
}

// Builds the payload in stages: choose the process view, name the entries, project them under
// those names, derive the lifecycle actions, then fill the source. Later stages use the results of
// earlier ones, so the order matters.
TelegramRemoteControlSessionPayload AppStore::NotificationsNeighbours::telegramRemoteControlSessionPayload(
    const std::string& clientID, bool active, const std::optional<ProcessScanSnapshot>& processSnapshot,
    bool processTopologyAuthoritative, std::int64_t observedAtUnixMs) const {
  // Only the given process view counts, and only while active.
  const std::optional<ProcessScanSnapshot> snapshot = active ? processSnapshot : std::nullopt;
  const bool present = snapshot.has_value();
  // Authority without a snapshot would claim knowledge of processes nobody looked at. With active
  // false and processTopologyAuthoritative true, the snapshot is dropped, present is false and so
  // is authoritative.
  const bool authoritative = present && processTopologyAuthoritative;
  const auto entries = store_.deviceSnapshot_->accountDevicePublishableIDEEntries();
  // The Application each entry is published under: its Build's, its lifecycle's, else the preferred.
  std::map<std::string, std::string> names;
  // Has to be filled before the projection, which takes these names, and the request below uses
  // the same map so that both agree. Names are keyed by entry id, so a repeated id would keep the
  // last name.
  for (const auto& entry : entries) names[entry.id()] = store_.deviceSnapshot_->accountDeviceProjectedApplicationName(entry);
  const auto projected = store_.deviceSnapshot_->accountDeviceProjectedIDEEntries(entries, names);
  auto projection =
      store_.deviceSnapshot_->accountDeviceLifecycleProjection(projected, snapshot, present, authoritative);
  // Held as fractional seconds and floored to whole milliseconds for capturedAt: 12.3456 seconds
  // becomes 12345 ms. The time of observation is separate and comes from the caller.
  const auto seconds = std::chrono::duration<double>(store_.wallClock_());
  TelegramRemoteControlSessionSource source;
  source.clientID = clientID;
  source.observedAtUnixMs = observedAtUnixMs;
  // The request lists the unprojected entries, while runtime statuses are computed from the
  // projected ones. Names are copied here because the source still needs them afterwards. Moving
  // the two maps out of the projection leaves its active flag intact.
  source.request = AccountDeviceSnapshotBuilder::makeSessionPublishRequest(
      {.deviceID = clientID,
       .displayName = store_.accountDeviceServices().localDeviceDisplayName(),
       .discoveredIDEEntries = entries,
       .selectedApplicationNamesByIDEID = names,
       .customDisplayNamesByIDEID = store_.idePreferences_->customIDEDisplayNames(),
       .processSnapshot = snapshot,
       .projectRuntimeStatuses = store_.deviceSnapshot_->resolvedProjectRuntimeStatuses(snapshot, projected),
       .availableActionIDsByLifecycleKey = std::move(projection.availableActionIDsByLifecycleKey),
       .stopIntentsByLifecycleKey = std::move(projection.stopIntentsByLifecycleKey),
       .active = projection.active,
       .capturedAt = AccountInstant(std::chrono::floor<std::chrono::milliseconds>(seconds))});
  // Grouping uses the same snapshot and projected entries as the request, so the groups and the
  // request describe one state. With no snapshot it still receives the entries.
  const OverviewProcessGrouping groups(snapshot, projected);
  source.ideGroups = groups.orderedIDEGroups();
  source.standaloneServers = groups.standaloneServers;
  // The last use of the names, so the map can be moved; code that reads it has to stay above this
  // line.
  source.applicationNamesByIDEID = std::move(names);
  // These three sets come from the live lifecycle controller and not from the given snapshot, so
  // they are filled in even when active is false.
  source.startingServerKeys = store_.serverLifecycle_->overviewStartingServerKeys();
  source.stoppingServerKeys = store_.serverLifecycle_->overviewStoppingServerKeys();
  source.restartingServerKeys = store_.serverLifecycle_->overviewRestartingServerKeys();
  return TelegramRemoteControlSession::payload(source);
}

RemoteLifecycleExecutionLane& AppStore::NotificationsNeighbours::remoteLifecyclePollDispatchLane() {
  return store_.remoteLifecycle_->pollDispatchLane();
}

std::shared_ptr<const TelegramRemoteActionJournal> AppStore::NotificationsNeighbours::telegramRemoteActionJournal()
    const {
  // Shares ownership of the journal but through a pointer to const, so the caller can keep it and
  // read it, not write through it.
  return store_.telegramRemoteActionJournal_;
}

Async<TelegramRemoteActionCompletionPayload> AppStore::NotificationsNeighbours::handleRemoteLifecycleControlAction(
    TaskHandle task, TelegramRemotePendingAction pending, std::string expectedClientID, std::string configPath,
    std::optional<ProcessScanSnapshot> processSnapshotOverride, bool processTopologyAuthoritative,
    std::shared_ptr<RemoteLifecycleProgressReporter> reporter,
    std::shared_ptr<RemoteLifecyclePollAdmissionGate> pollAdmissionGate) {
  // Returns the inner operation directly instead of awaiting it, so this function has no coroutine
  // frame. Its parameters end when it returns, which is why they are moved on into the call.
  return store_.remoteLifecycle_->handleRemoteLifecycleControlAction(
      std::move(task), std::move(pending), std::move(expectedClientID), std::move(configPath),
      std::move(processSnapshotOverride), processTopologyAuthoritative, std::move(reporter),
      std::move(pollAdmissionGate));
}

}  // namespace velmora::mac
