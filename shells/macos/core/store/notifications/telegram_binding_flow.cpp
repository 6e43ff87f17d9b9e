// Telegram, Webex and Teams as the store runs them: connecting a binding at the relay with the
// account's token and this Mac's device proof, opening its checked link, polling it every 2 s
// until the chat confirms or it expires, cancelling and removing it, the relay access token of
// later relay calls, the three lifecycle switches and the configuration they have the engine read.
// The binding store keeps every file; this side publishes what it returns and owns the one polling
// run, named by its operation id so a cancelled or replaced run can publish nothing.

#include "runner/output_retention.hpp"
#include "store/notifications/notifications_controller.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace std::chrono_literals;
using Phase = TelegramNotificationBindingPhase;
using BindingError = TelegramNotificationBindingError;

// The same interval is the wait before a delayed first poll and the pause between an answer and
// the next request, so one poll cycle lasts 2 s plus the time the relay takes.
constexpr auto kPollInterval = 2s;
const std::string kRegistrationMissing = "Wait for this device to finish account registration.";
const std::string kOtherServer = "The saved account session belongs to a different server. Sign in again.";

// Returns an owning copy, so the identifiers taken from the binding state stay valid across a
// co_await or a publication that replaces that state.
std::string trimmedString(std::string_view text) { return std::string(text::trim(text)); }

// The session was saved for the relay's own origin.
bool sessionBelongsTo(const std::string& serverURL, const StoredAccountSession& session) {
  // The relay URL is normalized here, while the session's origin is compared exactly as it was
  // saved. A URL that can't be normalized, or a session saved without an origin, counts as not
  // belonging, so the callers refuse before they send the account's token.
  const auto normalized = AccountClient::normalizedBaseURL(serverURL);
  return normalized && !session.serverOrigin.empty() && normalized->absoluteString == session.serverOrigin;
}

// An error of another kind, such as a bad URL, is never a cancellation. The poll uses this to end
// quietly on a cancelled call instead of publishing it as a failed poll.
bool isCancelled(const TelegramRelayError& error) {
  const auto* call = std::get_if<AccountCallError>(&error);
  return call && isCancellation(*call);
}

using RelayAnswer = std::expected<TelegramBindingSessionPayload, TelegramRelayError>;

}  // namespace

// The common end of a connect that failed with a message. It clears the busy flag last, after the
// failure and both texts are set, so a new connect is admitted once the outcome is complete. It
// doesn't end the caller's coroutine: each caller must co_return itself.
void NotificationsController::failTelegramConnect(const std::string& message) {
  neighbours_.publishTelegramBindingFailure(message);
  context_.statusText.set("Telegram setup failed");
  context_.output.set(CommandOutputRetention::bounded(message));
  neighbours_.setTelegramBindingBusy(false);
}

void NotificationsController::connectTelegramNotifications() {
  context_.noteHook("connectTelegramNotifications");
  if (neighbours_.isTelegramBindingBusy()) return;
  // Set before the task starts, so a second request made while the first is still waiting returns
  // at the check above. The task clears the flag through failTelegramConnect or in its two success
  // branches.
  neighbours_.setTelegramBindingBusy(true);
  context_.statusText.set("Connecting Telegram");
  context_.output.set("");
  const auto weak = weakSelf(this);
  tasks_.start([weak](TaskHandle task) { return telegramConnectBody(weak, task); });
}

// Runs the connect as a chain of waits: relay address, account session, then the relay's answer.
// The controller is held strongly between waits and released before each one, so a slow network
// call doesn't keep it alive; after each wait it is locked again, and the run ends if it is gone.
// The parameters are taken by value because the coroutine outlives the lambda call that starts it.
Async<void> NotificationsController::telegramConnectBody(std::weak_ptr<NotificationsController> weak,
                                                         TaskHandle task) {
  auto self = weak.lock();
  if (!self) co_return;
  const std::string clientID = trimmedString(self->neighbours_.currentAccountDeviceID().value_or(""));
  if (clientID.empty()) {
    self->failTelegramConnect(kRegistrationMissing);
    co_return;
  }
  // The awaitable has to be created while self is still held, because the call goes through the
  // controller's neighbours_. Only then is self released and the result awaited.
  auto resolving = self->neighbours_.resolveTelegramRelayServerURL(task);
  self.reset();
  auto resolved = co_await resolving;
  if (!(self = weak.lock())) co_return;
  if (!resolved) {
    self->failTelegramConnect(telegramErrorMessage(resolved.error()));
    co_return;
  }
  const std::string serverURL = *resolved;
  auto signingIn = self->neighbours_.accountDeviceClientAndSession(task);
  self.reset();
  auto signedIn = co_await signingIn;
  if (!(self = weak.lock())) co_return;
  if (!signedIn) {
    self->failTelegramConnect(signedIn.error());
    co_return;
  }
  // The request below presents the session's access token to serverURL, so the origin must match
  // before that request is built. A session saved for another server ends the connect here, and
  // its token isn't sent.
  if (!sessionBelongsTo(serverURL, signedIn->session)) {
    self->failTelegramConnect(kOtherServer);
    co_return;
  }
  // This reference is used again after the wait for the relay's answer, so the binding store has
  // to stay the same object for as long as a connect runs.
  auto& bindings = self->neighbours_.telegramBindingStore();
  auto reconciled = bindings.reconcileRelayOnlyAccountDeviceIdentity(serverURL, clientID);
  if (!reconciled) {
    self->failTelegramConnect(describe(reconciled.error()));
    co_return;
  }
  // Published before the relay is asked. If a later step fails, the reconciled identity remains
  // the state that the failure is reported on.
  self->neighbours_.publishTelegramBinding(*reconciled);
  auto proofClient = self->neighbours_.accountDeviceProofClient(serverURL);
  if (!proofClient) {
    self->failTelegramConnect(proofClient.error());
    co_return;
  }
  const auto url = TelegramRelay::telegramURL(serverURL, "/v1/telegram/bindings");
  if (!url) {
    self->failTelegramConnect(telegramErrorMessage(url.error()));
    co_return;
  }
  std::string name = trimmedString(self->neighbours_.computerName());
  // The relay receives a nonempty display name: a computer name that is missing or made of blanks
  // trims to "" and becomes "macOS".
  if (name.empty()) name = "macOS";
  const auto request = TelegramRelay::bindingRequest(
      *url, "POST", signedIn->session.accessToken,
      std::map<std::string, std::string>{{"client_id", clientID}, {"display_name", name}});
  // The request and the decoding of its answer run off the actor. The lambda owns a copy of the
  // request and shares the client, so neither depends on the controller, which is released while
  // the call runs.
  OffMainAwaiter<RelayAnswer> creating(
      task->actor(), task->stopToken(), [request, client = *proofClient](std::stop_token stop) {
        return TelegramRelay::decodeTelegramBindingSession(request, *client, stop);
      });
  self.reset();
  auto created = co_await creating;
  if (!(self = weak.lock()) || task->isCancelled()) co_return;
  if (!created) {
    self->failTelegramConnect(telegramErrorMessage(created.error()));
    co_return;
  }
  // Checked before the status because both accepted outcomes need the token: a pending binding
  // polls with it, and a connected one is installed with it. From here on the relay's token
  // replaces the account's access token.
  if (!created->relayAccessToken) {
    self->failTelegramConnect(description(BindingError::invalidRelayAccessToken));
    co_return;
  }
  const std::string token = *created->relayAccessToken;
  const auto status = telegramNotificationBindingPhase(created->status);
  // A new binding waits for the chat. It is saved before it is published, and published before the
  // link is opened, because openTelegramBindingDeepLink reads the link and the phase from the
  // published state.
  if (status == Phase::pending) {
    auto begun = bindings.beginServerBinding(serverURL, clientID, created->bindingID, created->deepLink.value_or(""),
                                             created->expiresAt.value_or(""), token);
    if (!begun) {
      self->failTelegramConnect(describe(begun.error()));
      co_return;
    }
    self->neighbours_.publishTelegramBinding(std::move(*begun));
    self->neighbours_.syncMonitoringCompanyOverrides();
    self->neighbours_.reconcileIdeaBuildMonitors();
    self->context_.statusText.set("Waiting for Telegram");
    self->context_.output.set("Telegram connection is waiting for confirmation.");
    self->neighbours_.setTelegramBindingBusy(false);
    // Opening the link also resumes polling, and with no run in progress that starts one without a
    // delay. The call after it replaces that run with one whose first request comes after 2 s, so
    // these two calls depend on their order.
    self->openTelegramBindingDeepLink();
    self->startTelegramBindingPolling(serverURL, created->bindingID, clientID, token, true);
  } else if (status == Phase::connected) {
    auto installed = bindings.installAccountRecoveredConnectedServerBinding(serverURL, clientID, *created, token);
    if (!installed) {
      self->failTelegramConnect(describe(installed.error()));
      co_return;
    }
    self->neighbours_.publishTelegramBinding(std::move(*installed));
    self->neighbours_.syncMonitoringCompanyOverrides();
    self->neighbours_.reconcileIdeaBuildMonitors();
    self->context_.statusText.set("Telegram connected");
    self->context_.output.set("The existing Telegram connection was restored for this device.");
    self->neighbours_.setTelegramBindingBusy(false);
    self->scheduleTelegramRemoteControlSync(self->neighbours_.isProcessMonitoringActive());
  } else {
    self->failTelegramConnect(description(BindingError::invalidState));
  }
}

void NotificationsController::openTelegramBindingDeepLink() {
  context_.noteHook("openTelegramBindingDeepLink");
  // Polling is resumed before the link is looked at, so a pending binding left without a run, for
  // example after a failed poll, is followed again even when the link is then refused.
  resumePendingTelegramBindingPollingIfNeeded();
  const auto& binding = neighbours_.telegramBinding();
  if (binding.phase != Phase::pending) return;
  const auto link = TelegramNotificationBindingStore::validatedTelegramBindingDeepLink(binding.deepLink);
  // The link is validated before the desktop sees it. A link that fails validation and one the
  // desktop refuses to open end in the same message; the phase stays pending and a running poll
  // goes on.
  if (link && neighbours_.openURL(*link)) return;
  auto state = binding;
  state.lastError = description(BindingError::invalidDeepLink);
  neighbours_.publishTelegramBinding(std::move(state));
  context_.statusText.set("Telegram link rejected");
  context_.output.set(
      "The Telegram connection link was not opened because it is not trusted. Start the connection again.");
}

void NotificationsController::resumePendingTelegramBindingPollingIfNeeded() {
  context_.noteHook("resumePendingTelegramBindingPollingIfNeeded");
  const auto& binding = neighbours_.telegramBinding();
  // A run already in progress is left alone, so repeated calls neither restart its wait nor add a
  // second poller. Finishing or cancelling a run clears pollTask_, which is what lets a later call
  // start again.
  if (binding.phase != Phase::pending || pollTask_) return;
  const std::string serverURL = trimmedString(binding.serverURL);
  const std::string bindingID = trimmedString(binding.bindingID);
  const std::string clientID = trimmedString(binding.clientID);
  if (serverURL.empty() || bindingID.empty() || clientID.empty()) return;
  // The token comes from the binding store, as the published state supplies only the server,
  // binding and client identifiers used above. Without it no run starts, and the reason is
  // published as the binding's last error.
  auto token = neighbours_.telegramBindingStore().relayAccessToken();
  if (!token) {
    auto state = binding;
    state.lastError = description(BindingError::invalidRelayAccessToken);
    neighbours_.publishTelegramBinding(std::move(state));
    return;
  }
  startTelegramBindingPolling(serverURL, bindingID, clientID, *token, false);
}

void NotificationsController::startTelegramBindingPolling(const std::string& serverURL, const std::string& bindingID,
                                                          const std::string& clientID, const std::string& authToken,
                                                          bool delayInitialPoll) {
  cancelTelegramBindingPolling();
  const std::string operationID = makeUUID();
  // The id is recorded before the task starts, so the run finds itself current at its first check.
  // The lambda's [=] copies the strings behind the reference parameters, so the caller's strings
  // may go away while the run lives.
  pollOperationID_ = operationID;
  const auto weak = weakSelf(this);
  pollTask_ = tasks_.start([=](TaskHandle task) {
    return telegramPollBody(weak, task, operationID, serverURL, bindingID, clientID, authToken, delayInitialPoll);
  });
}

void NotificationsController::finishTelegramBindingPolling(const std::string& operationID) {
  // A replaced run may end after its successor has started. If run A is cancelled and run B takes
  // over, A's late finish finds B's id here and leaves B's task and id in place.
  if (pollOperationID_ != operationID) return;
  pollTask_.reset();
  pollOperationID_.reset();
}

// Cancellation is cooperative, so a request may still be under way when this returns. Clearing the
// id at once is what makes a late answer fail the ownership check in telegramPollBody and be
// dropped.
void NotificationsController::cancelTelegramBindingPolling() {
  if (pollTask_) pollTask_->cancel();
  pollTask_.reset();
  pollOperationID_.reset();
}

// Each round builds a request, runs it off the actor, lets the binding store turn the answer into
// a new state and publishes that. Connected and expired end the run; another phase sleeps and asks
// again. A failure isn't retried: it ends the run but leaves the phase as it was, so a pending
// binding can be resumed later.
Async<void> NotificationsController::telegramPollBody(std::weak_ptr<NotificationsController> weak, TaskHandle task,
                                                      std::string operationID, std::string serverURL,
                                                      std::string bindingID, std::string clientID,
                                                      std::string authToken, bool delayInitialPoll) {
  const auto finish = [&] {
    if (auto self = weak.lock()) self->finishTelegramBindingPolling(operationID);
  };
  if (task->isCancelled()) co_return finish();
  if (delayInitialPoll) {
    auto slept = sleepFor(task, kPollInterval);
    if (!co_await slept) co_return finish();
  }
  while (true) {
    std::optional<AccountHTTPRequest> request;
    std::shared_ptr<AccountClient> client;
    std::optional<std::string> failure;
    {
      auto self = weak.lock();
      if (!self) co_return;
      auto proofClient = self->neighbours_.accountDeviceProofClient(serverURL);
      if (!proofClient) {
        // Two checks guard the address: the endpoint with its client_id query must parse, and the
        // same path must be accepted by TelegramRelay::telegramURL for this server. The parsed URL
        // is the one requested, since it carries the query.
        failure = proofClient.error();
      } else if (auto url = Url::parse((*proofClient)->endpointURL("/v1/telegram/bindings/" + bindingID,
                                                                    {{"client_id", clientID}}));
                 !url || !TelegramRelay::telegramURL(serverURL, "/v1/telegram/bindings/" + bindingID)) {
        failure = telegramErrorMessage(TelegramRelayURLError{AccountURLErrorCode::badURL});
      } else {
        request = TelegramRelay::bindingRequest(*url, "GET", authToken);
        client = *proofClient;
      }
    }
    std::optional<TelegramNotificationBindingState> applied;
    if (request) {
      OffMainAwaiter<RelayAnswer> polling(task->actor(), task->stopToken(),
                                          [request = *request, client](std::stop_token stop) {
                                            return TelegramRelay::decodeTelegramBindingSession(request, *client, stop);
                                          });
      auto answer = co_await polling;
      auto self = weak.lock();
      if (!self) co_return;
      // A newer run or a cancel has taken over: the answer is dropped.
      if (!self->pollOperationID_ || *self->pollOperationID_ != operationID) co_return finish();
      if (!answer) {
        if (isCancelled(answer.error()) || task->isCancelled()) co_return finish();
        failure = telegramErrorMessage(answer.error());
      } else if (auto updated = self->neighbours_.telegramBindingStore().updateFromServerSession(serverURL, *answer);
                 !updated) {
        failure = describe(updated.error());
      } else {
        applied = std::move(*updated);
      }
    }
    auto self = weak.lock();
    if (!self) co_return;
    if (failure) {
      // Ownership is checked again because a failure from building the request skips the check
      // made after the answer. A run that is no longer current ends without touching the published
      // state or the status text.
      if (self->pollOperationID_ == operationID) {
        auto state = self->neighbours_.telegramBinding();
        state.lastError = *failure;
        self->neighbours_.publishTelegramBinding(std::move(state));
        self->context_.statusText.set("Telegram poll failed");
      }
      co_return finish();
    }
    // Copied first, because the next line moves the state out of applied while the phase is still
    // needed to choose the texts and decide whether to stop.
    const Phase phase = applied->phase;
    self->neighbours_.publishTelegramBinding(std::move(*applied));
    if (phase == Phase::expired) {
      self->neighbours_.reconcileIdeaBuildMonitors();
      self->context_.statusText.set("Telegram expired");
      self->context_.output.set("Telegram connection expired.");
    } else if (phase == Phase::connected) {
      self->neighbours_.syncMonitoringCompanyOverrides();
      self->neighbours_.reconcileIdeaBuildMonitors();
      self->context_.statusText.set("Telegram connected");
      self->context_.output.set("Telegram notifications are connected.");
      self->scheduleTelegramRemoteControlSync(self->neighbours_.isProcessMonitoringActive());
    }
    if (phase == Phase::connected || phase == Phase::expired) co_return finish();
    // Released before the pause, so a binding that waits long for its confirmation doesn't keep
    // the controller alive between polls.
    self.reset();
    auto slept = sleepFor(task, kPollInterval);
    if (!co_await slept) co_return finish();
  }
}

void NotificationsController::endTelegramBinding(const std::string& succeeded, const std::string& detail,
                                                 const std::string& failed) {
  // Polling ends before the binding does, so an answer still under way can't publish the old
  // binding over the ended one. If unbinding fails, the old state stays with the error added, and
  // polling remains stopped until something resumes it.
  cancelTelegramBindingPolling();
  auto unbound = neighbours_.unbindTelegramBinding();
  if (!unbound) {
    auto state = neighbours_.telegramBinding();
    state.lastError = unbound.error();
    neighbours_.publishTelegramBinding(std::move(state));
    context_.statusText.set(failed);
    context_.output.set(CommandOutputRetention::bounded(unbound.error()));
    return;
  }
  neighbours_.publishTelegramBinding(std::move(*unbound));
  // Remote-action polling and the build monitors are reconciled after the new state is published,
  // so they are judged against the ended binding.
  reconcileTelegramRemoteActionPolling();
  neighbours_.reconcileIdeaBuildMonitors();
  context_.statusText.set(succeeded);
  context_.output.set(detail);
}

void NotificationsController::cancelTelegramBinding() {
  endTelegramBinding("Telegram cancelled", "Telegram connection was cancelled.", "Telegram cancel failed");
}

void NotificationsController::removeTelegramNotifications() {
  if (neighbours_.isTelegramBindingBusy()) return;
  neighbours_.setTelegramBindingBusy(true);
  // This call has no waits and returns on success and on failure alike, so the busy flag set above
  // is cleared on both outcomes.
  endTelegramBinding("Telegram removed", "Telegram notifications are not connected.", "Telegram remove failed");
  neighbours_.setTelegramBindingBusy(false);
}

// This coroutine is a member function, so the caller must keep the controller alive until the
// first wait. After that wait it goes through the weak reference and no longer uses the members
// directly.
Async<std::expected<std::string, std::string>> NotificationsController::telegramRelayAccessTokenForSync(
    TaskHandle task, std::string serverURL, std::string clientID, bool forceRecovery) {
  using Out = std::expected<std::string, std::string>;
  const auto weak = weakSelf(this);
  std::string bindingID;
  std::string deviceID;
  {
    const auto& binding = neighbours_.telegramBinding();
    if (binding.phase != Phase::connected) co_return std::unexpected(description(BindingError::bindingNotConnected));
    bindingID = trimmedString(binding.bindingID);
    if (bindingID.empty()) co_return std::unexpected(description(BindingError::emptyBindingID));
    deviceID = trimmedString(neighbours_.currentAccountDeviceID().value_or(""));
    if (deviceID.empty()) co_return std::unexpected(description(BindingError::bindingIdentityMismatch));
    // The stored token is used without a network call when the ids match regardless of letter
    // case, so "AB12" and "ab12" are the same device. A different id, a forced recovery or a
    // missing stored token goes on to ask the relay for a new one.
    if (!forceRecovery && text::ascii_lower(clientID) == text::ascii_lower(deviceID)) {
      if (auto stored = neighbours_.telegramBindingStore().relayAccessToken()) co_return Out(std::move(*stored));
    }
  }
  auto signingIn = neighbours_.accountDeviceClientAndSession(task);
  auto signedIn = co_await signingIn;
  auto self = weak.lock();
  if (!self) co_return std::unexpected(std::string("The store is gone."));
  if (!signedIn) co_return std::unexpected(signedIn.error());
  if (!sessionBelongsTo(serverURL, signedIn->session)) co_return std::unexpected(kOtherServer);
  auto proofClient = self->neighbours_.accountDeviceProofClient(serverURL);
  if (!proofClient) co_return std::unexpected(proofClient.error());
  const auto url = TelegramRelay::telegramURL(serverURL, "/v1/telegram/bindings/" + bindingID + "/relay-token");
  if (!url) co_return std::unexpected(telegramErrorMessage(url.error()));
  // The request is authorized by the account's access token, because the relay token is what may
  // be missing or refused. It names the caller's clientID, whereas the answer is checked against
  // this Mac's current device id.
  const auto request = TelegramRelay::bindingRequest(*url, "POST", signedIn->session.accessToken,
                                                     std::map<std::string, std::string>{{"client_id", clientID}});
  OffMainAwaiter<RelayAnswer> recovering(task->actor(), task->stopToken(),
                                         [request, client = *proofClient](std::stop_token stop) {
                                           return TelegramRelay::decodeTelegramBindingSession(request, *client, stop);
                                         });
  self.reset();
  auto answer = co_await recovering;
  if (!(self = weak.lock())) co_return std::unexpected(std::string("The store is gone."));
  if (!answer) co_return std::unexpected(telegramErrorMessage(answer.error()));
  // Letter case and surrounding blanks are forgiven, but the identifier must then already be in
  // canonical form: text the canonicalizer would have to rewrite is refused along with text it
  // can't read.
  const auto answeredBinding = canonicalLowercaseUUID(text::ascii_lower(text::trim(answer->bindingID)));
  if (answer->status != "connected" || !answeredBinding ||
      *answeredBinding != text::ascii_lower(text::trim(answer->bindingID)) ||
      text::ascii_lower(answer->clientID) != text::ascii_lower(deviceID) || !answer->relayAccessToken)
    co_return std::unexpected(description(BindingError::invalidRelayAccessToken));
  // The token is returned after the store has adopted it. If adoption fails, the caller gets the
  // error instead of a token that the saved binding doesn't know.
  auto adopted = self->neighbours_.telegramBindingStore().adoptAccountRecoveredConnectedServerBinding(
      serverURL, clientID, bindingID, *answer, *answer->relayAccessToken);
  if (!adopted) co_return std::unexpected(describe(adopted.error()));
  self->neighbours_.publishTelegramBinding(std::move(*adopted));
  co_return Out(*answer->relayAccessToken);
}

// ---- The three lifecycle switches -------------------------------------------------------------------

std::string NotificationsController::effectiveConfigPath(const std::string& configPath) const {
  // A path made of blanks counts as not given, so it falls through to the binding's configuration.
  // A real path wins whatever state the binding is in, and is returned trimmed.
  if (auto given = trimmedString(configPath); !given.empty()) return given;
  // Lifecycle notifications need the engine to read the configuration the binding generated.
  const auto& binding = neighbours_.telegramBinding();
  return binding.hasEnabledServerLifecycleChannel() ? binding.configPath : std::string();
}

void NotificationsController::setServerRelayLifecycleNotificationsEnabled(int channel, bool enabled,
                                                                          const std::string& displayName) {
  context_.noteHook("setServerRelayLifecycleNotificationsEnabled");
  // The channel arrives as a plain number, and each value other than the one for Teams selects
  // Webex.
  const auto relay = channel == static_cast<int>(ServerLifecycleNotificationChannel::teams)
                         ? ServerLifecycleNotificationChannel::teams
                         : ServerLifecycleNotificationChannel::webex;
  const auto& binding = neighbours_.telegramBinding();
  const bool current = relay == ServerLifecycleNotificationChannel::teams ? binding.teamsEnabled : binding.webexEnabled;
  if (current == enabled) return;
  // Switching on needs the account server's consent for the channel; switching off never does.
  if (enabled) {
    const auto status = neighbours_.relayChannelStatus(relay);
    // No status, as when no account profile is loaded, is refused like an unavailable channel. The
    // other statuses let the switch go on.
    if (!status || *status == AccountSecurityRelayChannelStatus::unavailable) {
      context_.statusText.set(displayName + " notification setting unavailable");
      context_.output.set(displayName + " is not configured on the account server.");
      return;
    }
  }
  // These switches don't require a Telegram binding. Its server and client are preferred when
  // present; otherwise the account server and this Mac's device id stand in. Both values must be
  // found even for switching off, because the store call takes them in either direction.
  std::string serverURL = trimmedString(binding.serverURL);
  if (serverURL.empty()) serverURL = trimmedString(neighbours_.accountServerURL());
  std::string clientID = trimmedString(binding.clientID);
  if (clientID.empty()) clientID = trimmedString(neighbours_.currentAccountDeviceID().value_or(""));
  if (serverURL.empty() || clientID.empty()) {
    context_.statusText.set(displayName + " notification setting failed");
    context_.output.set("Wait for this device to finish account registration, then try again.");
    return;
  }
  auto& bindings = neighbours_.telegramBindingStore();
  auto switched = bindings.setServerLifecycleNotificationEnabled(relay, enabled, serverURL, clientID);
  if (!switched) {
    const std::string message = describe(switched.error());
    // The state is loaded from the store instead of copied from the published one, so after a
    // failed change the switch shows what the store holds, together with the error.
    auto state = bindings.loadState();
    state.lastError = message;
    neighbours_.publishTelegramBinding(std::move(state));
    context_.statusText.set(displayName + " notification setting failed");
    context_.output.set(CommandOutputRetention::bounded(message));
    return;
  }
  neighbours_.publishTelegramBinding(std::move(*switched));
  neighbours_.reconcileIdeaBuildMonitors();
  if (enabled) {
    context_.statusText.set(displayName + " lifecycle notifications enabled");
    context_.output.set("Server lifecycle messages will be relayed to " + displayName + " by the server.");
  } else {
    context_.statusText.set(displayName + " lifecycle notifications disabled");
    context_.output.set("Server lifecycle messages will not be sent to " + displayName + ".");
  }
}

void NotificationsController::setTelegramServerLifecycleNotificationsEnabled(bool enabled) {
  context_.noteHook("setTelegramServerLifecycleNotificationsEnabled");
  const auto& binding = neighbours_.telegramBinding();
  // Only a connected binding has a Telegram switch, and never while a connect or remove runs.
  if (binding.phase != Phase::connected || neighbours_.isTelegramBindingBusy() || binding.enabled == enabled) return;
  auto& bindings = neighbours_.telegramBindingStore();
  // Unlike the relay switches, this call passes no server or client: the check above has already
  // required a connected binding.
  auto switched = bindings.setNotificationDeliveryEnabled(enabled);
  if (!switched) {
    const std::string message = describe(switched.error());
    auto state = bindings.loadState();
    state.lastError = message;
    neighbours_.publishTelegramBinding(std::move(state));
    context_.statusText.set("Telegram notification setting failed");
    context_.output.set(CommandOutputRetention::bounded(message));
    return;
  }
  neighbours_.publishTelegramBinding(std::move(*switched));
  neighbours_.reconcileIdeaBuildMonitors();
  if (enabled) {
    context_.statusText.set("Telegram lifecycle notifications enabled");
    context_.output.set("Server lifecycle messages will be sent to Telegram.");
  } else {
    context_.statusText.set("Telegram lifecycle notifications disabled");
    context_.output.set(
        "Server lifecycle messages will not be sent to Telegram. Local monitoring and remote control remain active.");
  }
}

}  // namespace velmora::mac
