#include "store/app_store_notifications_neighbours.hpp"

namespace velmora::mac {

// ---- Notifications ---------------------------------------------------------------------------------

void AppStore::NotificationsNeighbours::stopAccountSecurityNotificationPolling() {
  store_.accountHooks_->stopAccountSecurityNotificationPolling();
}

void AppStore::NotificationsNeighbours::startAccountSecurityNotificationPollingIfSignedIn() {
  const auto profile = store_.accountProfile();
  if (!profile) return;
  store_.noteHook("startAccountSecurityNotificationPolling");
  store_.accountSecurityNotifications().startAccountSecurityNotificationPollingIfNeeded(*profile);
}

void AppStore::NotificationsNeighbours::resetAccountSecurityNotificationBaseline() {
  store_.noteHook("resetAccountSecurityNotificationBaseline");
  store_.accountSecurityNotifications().requireFreshBaseline();
}

std::string AppStore::NotificationsNeighbours::notificationConfigPath() const { return store_.effectiveConfigPath(""); }

std::optional<std::string> AppStore::NotificationsNeighbours::currentAccountDeviceID() const {
  return store_.accountDeviceServices().currentAccountDeviceID();
}

bool AppStore::NotificationsNeighbours::isTelegramBindingBusy() const { return store_.isTelegramBindingBusy(); }

void AppStore::NotificationsNeighbours::setTelegramBindingBusy(bool busy) { store_.isTelegramBindingBusy.set(busy); }

void AppStore::NotificationsNeighbours::publishTelegramBindingFailure(const std::string& message) {
  auto state = store_.telegramBindingStore_->loadState();
  state.lastError = message;
  store_.telegramBinding.set(std::move(state));
}

void AppStore::NotificationsNeighbours::publishTelegramBinding(TelegramNotificationBindingState state) {
  store_.telegramBinding.set(std::move(state));
}

std::expected<TelegramNotificationBindingState, std::string>
AppStore::NotificationsNeighbours::unbindTelegramBinding() {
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
  if (!details) return std::nullopt;
  const auto& channels = details->profile.securityNotifications;
  return (channel == ServerLifecycleNotificationChannel::teams ? channels.teams : channels.webex).status;
}

TelegramNotificationBindingStore& AppStore::NotificationsNeighbours::telegramBindingStore() {
  return *store_.telegramBindingStore_;
}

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
  OffMainAwaiter<Out> probing(task->actor(), task->stopToken(), [resolved](std::stop_token stop) {
    RedirectRejectingAccountHTTPTransport transport;
    return TelegramRelay::resolveTelegramRelayServerURL(resolved, TelegramRelayEndpointResolver::localServerURL,
                                                        transport, stop);
  });
  co_return co_await probing;
}

Async<std::expected<AccountSignedInClientAndSession, std::string>>
AppStore::NotificationsNeighbours::accountDeviceClientAndSession(TaskHandle task) {
  auto pending = store_.accountSession().signedInClientAndSession(task, 60, std::nullopt);
  auto signedIn = co_await pending;
  if (!signedIn) co_return std::unexpected(AccountAuthErrors::safeMessage(signedIn.error()));
  co_return std::move(*signedIn);
}

std::expected<std::shared_ptr<AccountClient>, std::string> AppStore::NotificationsNeighbours::accountDeviceProofClient(
    const std::string& serverURL) {
  auto client = AccountClient::make(serverURL, nullptr, store_.telegramRelayProofProvider_);
  if (!client) return std::unexpected(client.error().errorDescription());
  return std::make_shared<AccountClient>(std::move(*client));
}

bool AppStore::NotificationsNeighbours::openURL(const Url& url) {
  return store_.telegramLinkOpener_ && store_.telegramLinkOpener_(url.absoluteString);
}

std::string AppStore::NotificationsNeighbours::computerName() const {
  return store_.computerName_ ? store_.computerName_() : std::string();
}

bool AppStore::NotificationsNeighbours::isProcessMonitoringActive() const { return store_.isProcessMonitoringActive(); }

void AppStore::NotificationsNeighbours::syncMonitoringCompanyOverrides() {
  store_.idePreferences_->syncMonitoringCompanyOverrides();
}

void AppStore::NotificationsNeighbours::reconcileIdeaBuildMonitors() {
  store_.projectBuilds_->reconcileIdeaBuildMonitors();
}

}  // namespace velmora::mac
