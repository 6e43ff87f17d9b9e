// The binding store's transitions on the relay's word or the user's switch, the managed override
// blocks of the generated configuration, and the stored relay access token.

#include <chrono>

#include "remote_control/telegram_binding_store.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using State = TelegramNotificationBindingState;
using Phase = TelegramNotificationBindingPhase;
using Error = TelegramNotificationBindingError;
namespace F = NotificationConfigFiles;

template <class T>
using Result = TelegramNotificationBindingStore::Result<T>;

const std::string kSetupJournal = "Telegram connection setup is incomplete and must be cleaned up.";
const std::string kRecoveryJournal = "Telegram account recovery is incomplete and must be cleaned up.";

std::string trimmedString(std::string_view text) { return std::string(text::trim(text)); }

Result<std::string> normalizedRequired(std::string_view text, Error error) {
  auto value = trimmedString(text);
  if (value.empty()) return std::unexpected(error);
  return value;
}

Result<std::string> normalizedCanonicalUUID(std::string_view text, Error emptyError) {
  auto value = normalizedRequired(text, emptyError);
  if (!value) return value;
  const std::string lower = text::ascii_lower(*value);
  const auto canonical = canonicalLowercaseUUID(lower);
  if (!canonical || *canonical != lower) return std::unexpected(Error::invalidState);
  return lower;
}

// Two relay URLs name the same relay when these are equal.
std::string serverURLKey(std::string_view url) {
  std::string_view key = text::trim(url);
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  return std::string(key);
}

bool fingerprintMatches(const State& state, const std::string& fingerprint) {
  return state.machineFingerprint && *state.machineFingerprint == fingerprint;
}

bool identityMatches(const State& state, const std::string& serverURL, const std::string& clientID) {
  return serverURLKey(state.serverURL) == serverURLKey(serverURL) && trimmedString(state.clientID) == clientID;
}

bool holdsRelayAuthority(const State& state) {
  return state.phase == Phase::pending || state.phase == Phase::connected;
}

template <class T>
Result<T> failed(const F::FileError& error) {
  return std::visit([](auto e) -> Result<T> { return std::unexpected(TelegramBindingStoreError(e)); }, error);
}

// The answer's optional text, else the fallback.
std::string orElse(const std::optional<std::string>& value, const std::string& fallback) {
  return value ? *value : fallback;
}

// The text without the block between its markers, tidied; unchanged when either marker is missing.
std::string withoutBlock(const std::string& text, const F::ManagedBlock& block) {
  const auto start = text.find(block.startMarker);
  if (start == std::string::npos) return text;
  const auto end = text.find(block.endMarker, start + block.startMarker.size());
  if (end == std::string::npos) return text;
  std::string out = text.substr(0, start) + text.substr(end + block.endMarker.size());
  for (auto at = out.find("\n\n\n"); at != std::string::npos; at = out.find("\n\n\n")) out.replace(at, 3, "\n\n");
  return trimmedString(out) + "\n";
}

template <class Value>
std::map<std::string, Value> normalizedOverrides(const std::map<std::string, Value>& overrides) {
  std::map<std::string, Value> out;
  for (const auto& [key, value] : overrides) {
    auto root = trimmedString(key);
    if (root.empty()) continue;
    if constexpr (std::is_same_v<Value, std::string>) {
      auto name = trimmedString(value);
      if (!name.empty()) out.insert_or_assign(std::move(root), std::move(name));
    } else {
      out.insert_or_assign(std::move(root), value);
    }
  }
  return out;
}

}  // namespace

template <class Body>
auto TelegramNotificationBindingStore::locked(bool createIfMissing, Body&& body) const {
  using Value = typename std::invoke_result_t<Body, Lease&>::value_type;
  auto ran = AccountAuthorityLock::withExclusiveAccess([&]() -> Result<std::optional<Value>> {
    return privateState_.withExclusiveAccess(createIfMissing, body);
  });
  Result<Value> out = std::unexpected(TelegramBindingStoreError(Error::invalidState));
  if (!ran) out = std::unexpected(ran.error());
  else if (*ran) out = std::move(**ran);
  return out;
}

auto TelegramNotificationBindingStore::requiredMachineFingerprintClearingExistingAuthority() const
    -> Result<std::string> {
  if (auto current = currentMachineFingerprint()) return *current;
  // Authority held without a fingerprint is removed by the loader's per-machine check.
  (void)locked(false, [this](Lease& lease) { return loadStateLocked(lease); });
  return std::unexpected(Error::machineFingerprintUnavailable);
}

State TelegramNotificationBindingStore::stamped(State state, const std::string& fingerprint) const {
  state.configPath = configPath();
  state.statePath = statePath();
  state.machineFingerprint = fingerprint;
  state.lastUpdatedUnixMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  state.lastError.reset();
  return state;
}

auto TelegramNotificationBindingStore::writeConfigLocked(const Lease& lease, const std::string& serverURL,
                                                         const std::string& clientID, bool telegram, bool webex,
                                                         bool teams) const -> Result<std::monostate> {
  auto written = F::writeGeneratedConfigLocked(
      lease, {rootDirectory_, serverURL, clientID, deviceStateDirectory_, telegram, webex, teams});
  if (!written) return failed<std::monostate>(written.error());
  return std::monostate{};
}

auto TelegramNotificationBindingStore::beginServerBinding(const std::string& serverURL, const std::string& clientID,
                                                          const std::string& bindingID, const std::string& deepLink,
                                                          const std::string& expiresAt,
                                                          const std::string& authToken) const -> Result<State> {
  auto server = normalizedRequired(serverURL, Error::emptyServerURL);
  if (!server) return std::unexpected(server.error());
  auto client = normalizedRequired(clientID, Error::emptyClientID);
  if (!client) return std::unexpected(client.error());
  auto binding = normalizedRequired(bindingID, Error::emptyBindingID);
  if (!binding) return std::unexpected(binding.error());
  auto token = F::normalizedRelayAccessToken(authToken);
  if (!token) return std::unexpected(token.error());
  auto link = validatedTelegramBindingDeepLink(deepLink);
  if (!link) return std::unexpected(link.error());
  auto fingerprint = requiredMachineFingerprintClearingExistingAuthority();
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return locked(true, [&](Lease& lease) -> Result<State> {
    auto current = loadStateLocked(lease);
    if (!current) return current;
    const State& l = *current;
    if (l.phase != Phase::disconnected || !text::trim(l.bindingID).empty()) return std::unexpected(Error::cleanupRequired);
    if (l.hasEnabledServerRelayLifecycleChannel() && !identityMatches(l, *server, *client))
      return std::unexpected(Error::bindingIdentityMismatch);
    State next;
    next.phase = Phase::pending;
    next.enabled = true;
    next.webexEnabled = l.webexEnabled;
    next.teamsEnabled = l.teamsEnabled;
    next.serverURL = *server;
    next.clientID = *client;
    next.bindingID = *binding;
    next.deepLink = link->absoluteString;
    next.expiresAt = expiresAt;
    next = stamped(std::move(next), *fingerprint);
    if (auto w = writeStateLocked(cleanupPendingState(next, kSetupJournal, *fingerprint), lease); !w)
      return std::unexpected(w.error());
    if (auto w = F::writeRelayAccessTokenLocked(lease, *token); !w) return failed<State>(w.error());
    if (auto w = writeConfigLocked(lease, *server, *client, true, l.webexEnabled, l.teamsEnabled); !w)
      return std::unexpected(w.error());
    if (auto w = writeStateLocked(next, lease); !w) return std::unexpected(w.error());
    return next;
  });
}

auto TelegramNotificationBindingStore::updateFromServerSession(const std::string& serverURL,
                                                               const TelegramBindingSessionPayload& session) const
    -> Result<State> {
  auto server = normalizedRequired(serverURL, Error::emptyServerURL);
  if (!server) return std::unexpected(server.error());
  auto client = normalizedRequired(session.clientID, Error::emptyClientID);
  if (!client) return std::unexpected(client.error());
  auto binding = normalizedRequired(session.bindingID, Error::emptyBindingID);
  if (!binding) return std::unexpected(binding.error());
  const auto status = telegramNotificationBindingPhase(session.status);
  if (!status || *status == Phase::cleanupPending) return std::unexpected(Error::invalidState);
  auto fingerprint = requiredMachineFingerprintClearingExistingAuthority();
  if (!fingerprint) return std::unexpected(fingerprint.error());
  std::optional<std::string> link;
  if (session.deepLink) {
    auto validated = validatedTelegramBindingDeepLink(*session.deepLink);
    if (!validated) return std::unexpected(validated.error());
    link = validated->absoluteString;
  }
  return locked(false, [&](Lease& lease) -> Result<State> {
    auto current = loadStateLocked(lease);
    if (!current) return current;
    const State& l = *current;
    if (l.phase == Phase::cleanupPending) return std::unexpected(Error::cleanupRequired);
    if (!fingerprintMatches(l, *fingerprint) || !identityMatches(l, *server, *client) ||
        trimmedString(l.bindingID) != *binding)
      return std::unexpected(Error::bindingIdentityMismatch);
    State next = l;
    next.phase = *status;
    next.serverURL = *server;
    next.clientID = *client;
    next.bindingID = *binding;
    next.deepLink = *status == Phase::pending ? link.value_or(l.deepLink) : std::string();
    next.expiresAt = orElse(session.expiresAt, l.expiresAt);
    next.chatIDPreview = orElse(session.chatIDPreview, l.chatIDPreview);
    next.telegramUser = orElse(session.telegramUser, l.telegramUser);
    next = stamped(std::move(next), *fingerprint);
    if (!holdsRelayAuthority(next)) {
      next.enabled = false;
      return cleanupLocked(next, next, "Telegram server authority ended.", lease);
    }
    if (auto token = F::relayAccessTokenLocked(lease); !token) return std::unexpected(Error::invalidRelayAccessToken);
    if (auto w = writeConfigLocked(lease, next.serverURL, next.clientID, l.enabled, l.webexEnabled, l.teamsEnabled); !w)
      return std::unexpected(w.error());
    if (auto w = writeStateLocked(next, lease); !w) return std::unexpected(w.error());
    return next;
  });
}

auto TelegramNotificationBindingStore::installAccountRecoveredConnectedServerBinding(
    const std::string& serverURL, const std::string& expectedClientID, const TelegramBindingSessionPayload& session,
    const std::string& authToken) const -> Result<State> {
  auto server = normalizedRequired(serverURL, Error::emptyServerURL);
  if (!server) return std::unexpected(server.error());
  auto expected = normalizedCanonicalUUID(expectedClientID, Error::emptyClientID);
  if (!expected) return std::unexpected(expected.error());
  auto client = normalizedCanonicalUUID(session.clientID, Error::emptyClientID);
  if (!client) return std::unexpected(client.error());
  if (*client != *expected) return std::unexpected(Error::bindingIdentityMismatch);
  auto binding = normalizedCanonicalUUID(session.bindingID, Error::emptyBindingID);
  if (!binding) return std::unexpected(binding.error());
  if (session.status != "connected") return std::unexpected(Error::bindingNotConnected);
  auto token = F::normalizedRelayAccessToken(authToken);
  if (!token) return std::unexpected(token.error());
  auto fingerprint = requiredMachineFingerprintClearingExistingAuthority();
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return locked(true, [&](Lease& lease) -> Result<State> {
    auto current = loadStateLocked(lease);
    if (!current) return current;
    const State& l = *current;
    if (l.phase != Phase::disconnected || !text::trim(l.bindingID).empty()) return std::unexpected(Error::cleanupRequired);
    if (l.hasEnabledServerRelayLifecycleChannel() &&
        (!fingerprintMatches(l, *fingerprint) || !identityMatches(l, *server, *client)))
      return std::unexpected(Error::bindingIdentityMismatch);
    State next;
    next.phase = Phase::connected;
    next.enabled = true;
    next.webexEnabled = l.webexEnabled;
    next.teamsEnabled = l.teamsEnabled;
    next.serverURL = *server;
    next.clientID = *client;
    next.bindingID = *binding;
    next.expiresAt = session.expiresAt.value_or("");
    next.chatIDPreview = session.chatIDPreview.value_or("");
    next.telegramUser = session.telegramUser.value_or("");
    next = stamped(std::move(next), *fingerprint);
    if (auto w = writeStateLocked(cleanupPendingState(next, kRecoveryJournal, *fingerprint), lease); !w)
      return std::unexpected(w.error());
    if (auto w = F::writeRelayAccessTokenLocked(lease, *token); !w) return failed<State>(w.error());
    if (auto w = writeConfigLocked(lease, *server, *client, true, l.webexEnabled, l.teamsEnabled); !w)
      return std::unexpected(w.error());
    if (auto w = writeStateLocked(next, lease); !w) return std::unexpected(w.error());
    return next;
  });
}

auto TelegramNotificationBindingStore::adoptAccountRecoveredConnectedServerBinding(
    const std::string& serverURL, const std::string& expectedClientID, const std::string& expectedBindingID,
    const TelegramBindingSessionPayload& session, const std::string& authToken) const -> Result<State> {
  auto server = normalizedRequired(serverURL, Error::emptyServerURL);
  if (!server) return std::unexpected(server.error());
  auto expectedClient = normalizedRequired(expectedClientID, Error::emptyClientID);
  if (!expectedClient) return std::unexpected(expectedClient.error());
  auto expectedBinding = normalizedRequired(expectedBindingID, Error::emptyBindingID);
  if (!expectedBinding) return std::unexpected(expectedBinding.error());
  auto client = normalizedCanonicalUUID(session.clientID, Error::emptyClientID);
  if (!client) return std::unexpected(client.error());
  auto binding = normalizedCanonicalUUID(session.bindingID, Error::emptyBindingID);
  if (!binding) return std::unexpected(binding.error());
  if (session.status != "connected") return std::unexpected(Error::bindingNotConnected);
  auto token = F::normalizedRelayAccessToken(authToken);
  if (!token) return std::unexpected(token.error());
  auto fingerprint = requiredMachineFingerprintClearingExistingAuthority();
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return locked(false, [&](Lease& lease) -> Result<State> {
    auto current = loadStateLocked(lease);
    if (!current) return current;
    const State& l = *current;
    if (l.phase != Phase::connected) return std::unexpected(Error::bindingNotConnected);
    if (!fingerprintMatches(l, *fingerprint) || !identityMatches(l, *server, *expectedClient) ||
        trimmedString(l.bindingID) != *expectedBinding)
      return std::unexpected(Error::bindingIdentityMismatch);
    State next = l;
    next.serverURL = *server;
    next.clientID = *client;
    next.bindingID = *binding;
    next.deepLink.clear();
    next.expiresAt = orElse(session.expiresAt, l.expiresAt);
    next.chatIDPreview = orElse(session.chatIDPreview, l.chatIDPreview);
    next.telegramUser = orElse(session.telegramUser, l.telegramUser);
    next = stamped(std::move(next), *fingerprint);
    if (auto w = writeStateLocked(cleanupPendingState(next, kRecoveryJournal, *fingerprint), lease); !w)
      return std::unexpected(w.error());
    if (auto w = F::writeRelayAccessTokenLocked(lease, *token); !w) return failed<State>(w.error());
    if (auto w = writeConfigLocked(lease, next.serverURL, next.clientID, l.enabled, l.webexEnabled, l.teamsEnabled); !w)
      return std::unexpected(w.error());
    if (auto w = writeStateLocked(next, lease); !w) return std::unexpected(w.error());
    return next;
  });
}

auto TelegramNotificationBindingStore::restoreConnectedServerBindingCredential(const std::string& serverURL,
                                                                               const std::string& clientID,
                                                                               const std::string& bindingID,
                                                                               const std::string& authToken) const
    -> Result<State> {
  auto server = normalizedRequired(serverURL, Error::emptyServerURL);
  if (!server) return std::unexpected(server.error());
  auto client = normalizedRequired(clientID, Error::emptyClientID);
  if (!client) return std::unexpected(client.error());
  auto binding = normalizedRequired(bindingID, Error::emptyBindingID);
  if (!binding) return std::unexpected(binding.error());
  auto token = F::normalizedRelayAccessToken(authToken);
  if (!token) return std::unexpected(token.error());
  auto fingerprint = requiredMachineFingerprintClearingExistingAuthority();
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return locked(false, [&](Lease& lease) -> Result<State> {
    auto current = loadStateLocked(lease);
    if (!current) return current;
    const State& l = *current;
    if (l.phase != Phase::connected) return std::unexpected(Error::bindingNotConnected);
    if (!fingerprintMatches(l, *fingerprint) || !identityMatches(l, *server, *client) || trimmedString(l.bindingID) != *binding)
      return std::unexpected(Error::bindingIdentityMismatch);
    if (auto w = F::writeRelayAccessTokenLocked(lease, *token); !w) return failed<State>(w.error());
    if (auto w = writeConfigLocked(lease, *server, *client, l.enabled, l.webexEnabled, l.teamsEnabled); !w)
      return std::unexpected(w.error());
    State next = stamped(l, *fingerprint);
    if (auto w = writeStateLocked(next, lease); !w) return std::unexpected(w.error());
    return next;
  });
}

auto TelegramNotificationBindingStore::setNotificationDeliveryEnabled(bool enabled) const -> Result<State> {
  auto fingerprint = requiredMachineFingerprintClearingExistingAuthority();
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return locked(false, [&](Lease& lease) -> Result<State> {
    auto current = loadStateLocked(lease);
    if (!current) return current;
    const State& l = *current;
    if (l.phase != Phase::connected) return std::unexpected(Error::bindingNotConnected);
    if (!fingerprintMatches(l, *fingerprint)) return std::unexpected(Error::bindingIdentityMismatch);
    auto server = normalizedRequired(l.serverURL, Error::emptyServerURL);
    if (!server) return std::unexpected(server.error());
    auto client = normalizedRequired(l.clientID, Error::emptyClientID);
    if (!client) return std::unexpected(client.error());
    if (auto binding = normalizedRequired(l.bindingID, Error::emptyBindingID); !binding)
      return std::unexpected(binding.error());
    if (auto token = F::relayAccessTokenLocked(lease); !token) return std::unexpected(Error::invalidRelayAccessToken);
    if (auto w = writeConfigLocked(lease, *server, *client, enabled, l.webexEnabled, l.teamsEnabled); !w)
      return std::unexpected(w.error());
    State next = l;
    next.enabled = enabled;
    next = stamped(std::move(next), *fingerprint);
    if (auto w = writeStateLocked(next, lease); !w) return std::unexpected(w.error());
    return next;
  });
}

auto TelegramNotificationBindingStore::setServerLifecycleNotificationEnabled(ServerLifecycleNotificationChannel channel,
                                                                             bool enabled, const std::string& serverURL,
                                                                             const std::string& clientID) const
    -> Result<State> {
  auto server = normalizedRequired(serverURL, Error::emptyServerURL);
  if (!server) return std::unexpected(server.error());
  auto client = normalizedCanonicalUUID(clientID, Error::emptyClientID);
  if (!client) return std::unexpected(client.error());
  auto fingerprint = requiredMachineFingerprintClearingExistingAuthority();
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return locked(true, [&](Lease& lease) -> Result<State> {
    auto current = loadStateLocked(lease);
    if (!current) return current;
    const State& l = *current;
    if (l.phase == Phase::cleanupPending) return std::unexpected(Error::cleanupRequired);
    const bool authority = holdsRelayAuthority(l);
    if ((authority || l.hasEnabledServerRelayLifecycleChannel()) && !identityMatches(l, *server, *client))
      return std::unexpected(Error::bindingIdentityMismatch);
    if (authority) {
      if (auto token = F::relayAccessTokenLocked(lease); !token) return std::unexpected(Error::invalidRelayAccessToken);
    }
    State next = l;
    (channel == ServerLifecycleNotificationChannel::teams ? next.teamsEnabled : next.webexEnabled) = enabled;
    next.serverURL = *server;
    next.clientID = *client;
    if (authority) {
      if (auto w = writeConfigLocked(lease, *server, *client, l.enabled, next.webexEnabled, next.teamsEnabled); !w)
        return std::unexpected(w.error());
    } else if (next.hasEnabledServerRelayLifecycleChannel()) {
      if (auto w = writeConfigLocked(lease, *server, *client, false, next.webexEnabled, next.teamsEnabled); !w)
        return std::unexpected(w.error());
    } else {
      if (auto removed = lease.remove(F::configLeaf); !removed) return std::unexpected(removed.error());
      next.serverURL.clear();
      next.clientID.clear();
    }
    next = stamped(std::move(next), *fingerprint);
    if (auto w = writeStateLocked(next, lease); !w) return std::unexpected(w.error());
    return next;
  });
}

auto TelegramNotificationBindingStore::reconcileRelayOnlyAccountDeviceIdentity(const std::string& serverURL,
                                                                               const std::string& clientID) const
    -> Result<State> {
  auto server = normalizedRequired(serverURL, Error::emptyServerURL);
  if (!server) return std::unexpected(server.error());
  auto client = normalizedCanonicalUUID(clientID, Error::emptyClientID);
  if (!client) return std::unexpected(client.error());
  auto fingerprint = requiredMachineFingerprintClearingExistingAuthority();
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return locked(true, [&](Lease& lease) -> Result<State> {
    auto current = loadStateLocked(lease);
    if (!current) return current;
    const State& l = *current;
    if (l.phase != Phase::disconnected || !text::trim(l.bindingID).empty() || !l.hasEnabledServerRelayLifecycleChannel())
      return l;
    if (!fingerprintMatches(l, *fingerprint)) return std::unexpected(Error::bindingIdentityMismatch);
    if (identityMatches(l, *server, *client)) return l;
    if (auto w = writeConfigLocked(lease, *server, *client, false, l.webexEnabled, l.teamsEnabled); !w)
      return std::unexpected(w.error());
    State next = l;
    next.serverURL = *server;
    next.clientID = *client;
    next = stamped(std::move(next), *fingerprint);
    if (auto w = writeStateLocked(next, lease); !w) return std::unexpected(w.error());
    return next;
  });
}

// ---- The managed override blocks and the relay access token -----------------------------------------

std::expected<void, std::string> TelegramNotificationBindingStore::syncManagedBlock(const F::ManagedBlock& block,
                                                                                    const std::string& entries) {
  auto synced = AccountAuthorityLock::withExclusiveAccess([&]() -> Result<std::optional<std::monostate>> {
    return privateState_.withExclusiveAccess(false, [&](Lease& lease) -> Result<std::monostate> {
      if (auto loaded = loadStateLocked(lease); !loaded) return std::unexpected(loaded.error());
      auto current = lease.read(F::configLeaf, F::configByteLimit);
      if (!current) return std::unexpected(current.error());
      if (!*current || !text::is_valid_utf8(**current)) return std::monostate{};
      std::string text = withoutBlock(**current, block);
      if (!entries.empty()) {
        if (!text.ends_with('\n')) text += '\n';
        text += "\n" + entries + "\n";
      }
      if (auto written = lease.replace(F::configLeaf, text, F::configByteLimit); !written)
        return std::unexpected(written.error());
      return std::monostate{};
    });
  });
  if (!synced) return std::unexpected(describe(synced.error()));
  return {};
}

std::expected<void, std::string> TelegramNotificationBindingStore::syncMonitoringCompanyOverrides(
    const std::map<std::string, std::string>& overrides) {
  const auto entries = normalizedOverrides(overrides);
  return syncManagedBlock(F::companyBlock(), entries.empty() ? std::string() : F::companyOverridesBlock(entries));
}

std::expected<void, std::string> TelegramNotificationBindingStore::syncMonitoringDetailedMessageOverrides(
    const std::map<std::string, bool>& overrides) {
  const auto entries = normalizedOverrides(overrides);
  return syncManagedBlock(F::detailedMessageBlock(),
                          entries.empty() ? std::string() : F::booleanOverridesBlock(F::detailedMessageBlock(), entries));
}

std::expected<void, std::string> TelegramNotificationBindingStore::syncMonitoringNotificationDeliveryOverrides(
    const std::map<std::string, bool>& overrides) {
  const auto entries = normalizedOverrides(overrides);
  return syncManagedBlock(F::notificationDeliveryBlock(),
                          entries.empty() ? std::string()
                                          : F::booleanOverridesBlock(F::notificationDeliveryBlock(), entries));
}

auto TelegramNotificationBindingStore::relayAccessToken() const -> Result<std::string> {
  auto fingerprint = requiredMachineFingerprintClearingExistingAuthority();
  if (!fingerprint) return std::unexpected(fingerprint.error());
  auto token = AccountAuthorityLock::withExclusiveAccess([&]() -> Result<std::optional<std::string>> {
    return privateState_.withExclusiveAccess(false, [&](Lease& lease) -> Result<std::string> {
      auto current = loadStateLocked(lease);
      if (!current) return std::unexpected(current.error());
      if (!holdsRelayAuthority(*current)) return std::unexpected(Error::bindingNotConnected);
      auto read = F::relayAccessTokenLocked(lease);
      if (!read) return failed<std::string>(read.error());
      return std::move(*read);
    });
  });
  if (!token) return std::unexpected(token.error());
  if (!*token) return std::unexpected(Error::invalidRelayAccessToken);
  return std::move(**token);
}

}  // namespace velmora::mac
