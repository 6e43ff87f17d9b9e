/*
 * Loads, heals and ends the Telegram binding kept in the state, secrets and configuration files.
 * Public calls enter through `withAuthorityAccess`, which hands the lease to the helpers whose
 * names end in `Locked`. Loading compares the state with the files beside it and with this
 * machine's fingerprint, and sends each mismatch to `cleanupLocked`; unbinding goes there
 * directly. The state builders only compose values in memory, and a state reaches the disk through
 * `writeStateLocked`.
 */
#include "remote_control/telegram_binding_store.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "digest/sha256.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using State = TelegramNotificationBindingState;
using Phase = TelegramNotificationBindingPhase;
namespace F = NotificationConfigFiles;

// Names the product and this purpose; 34 bytes ending in a colon.
constexpr std::string_view kFingerprintDomainTag = "velmora-telegram-machine-identity:";
// The tag is hashed in front of the machine id, so changing it changes the fingerprint of each
// Mac, and stored bindings would then be cleaned up as belonging to another one. The assertion
// notices a change of length only.
static_assert(kFingerprintDomainTag.size() == 34);

// Stands in where a clean-up has no reason of its own: on unbinding, and when a journaled state
// carries no error text.
const std::string kPendingCleanupMessage = "Telegram local cleanup is pending.";

std::int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isBlank(std::string_view text) { return text::trim(text).empty(); }

std::string safeStateErrorMessage(const TelegramBindingStoreError& error) {
  const auto text = describe(error);
  return isBlank(text) ? std::string("Telegram local state is unavailable and was preserved.") : text;
}

}  // namespace

// The visitor needs an overload for each alternative, so an error type added to the variant has to
// be handled here before this compiles.
std::string describe(const TelegramBindingStoreError& error) {
  struct Visitor {
    std::string operator()(TelegramNotificationBindingError e) const { return description(e); }
    std::string operator()(const PrivateLocalStateError& e) const { return e.description(); }
    std::string operator()(AccountAuthorityLockError e) const { return description(e); }
  };
  return std::visit(Visitor{}, error);
}

// The default device directory is derived from the member `rootDirectory_`, because the parameter
// has been moved from by then; this relies on the root being declared first in the class. A root
// of "/a/Telegram" gives "/a/AccountCloneTransfer".
TelegramNotificationBindingStore::TelegramNotificationBindingStore(std::string rootDirectory,
                                                                   std::optional<std::string> deviceStateDirectory,
                                                                   FingerprintProvider machineFingerprintProvider)
    : rootDirectory_(std::move(rootDirectory)),
      deviceStateDirectory_(deviceStateDirectory
                                ? std::move(*deviceStateDirectory)
                                : std::filesystem::path(rootDirectory_).parent_path().string() + "/AccountCloneTransfer"),
      machineFingerprintProvider_(machineFingerprintProvider ? std::move(machineFingerprintProvider)
                                                             : FingerprintProvider(&defaultMachineFingerprint)),
      privateState_(rootDirectory_) {}

std::optional<std::string> TelegramNotificationBindingStore::defaultMachineFingerprint() {
  std::ifstream in("/etc/machine-id");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return hashedMachineFingerprint(text.str());
}

// Trimming and lower-casing make "AB12" with a line end and "ab12" hash alike. A blank value is
// refused before hashing, since the tag alone would give machines without an id one common
// fingerprint.
std::optional<std::string> TelegramNotificationBindingStore::hashedMachineFingerprint(std::string_view value) {
  const std::string normalized = text::ascii_lower(text::trim(value));
  if (normalized.empty()) return std::nullopt;
  return digest::sha256_hex(std::string(kFingerprintDomainTag) + normalized);
}

// Asks the provider on each call and treats a blank answer as none. The trimming matches what is
// done to the stored value before the two are compared.
std::optional<std::string> TelegramNotificationBindingStore::currentMachineFingerprint() const {
  const auto value = machineFingerprintProvider_();
  if (!value || isBlank(*value)) return std::nullopt;
  return std::string(text::trim(*value));
}

// The body returns a Result of some value, and the caller gets a Result of an optional of it: an
// error, an empty optional when the body did not run because the directory is missing, or the
// body's value. The account lock is the outer one and the directory lock the inner; keep that
// order, as taking them the other way round elsewhere could deadlock.
template <class Body>
auto TelegramNotificationBindingStore::withAuthorityAccess(bool createIfMissing, Body&& body) const {
  using Value = typename std::invoke_result_t<Body, Lease&>::value_type;
  return AccountAuthorityLock::withExclusiveAccess([&]() -> Result<std::optional<Value>> {
    return privateState_.withExclusiveAccess(createIfMissing, body);
  });
}

// Fields not set here keep their defaults: phase disconnected, all switches off, ids blank.
State TelegramNotificationBindingStore::disconnectedState(const std::optional<std::string>& fingerprint,
                                                         const std::optional<std::string>& message) const {
  State state;
  state.configPath = configPath();
  state.statePath = statePath();
  state.machineFingerprint = fingerprint;
  state.lastUpdatedUnixMs = nowUnixMs();
  state.lastError = message;
  return state;
}

// Carries over the ids and relay switches so that a resumed clean-up still has them, but leaves
// `enabled` off and drops the deep link, so the journal cannot pass for a usable binding.
State TelegramNotificationBindingStore::cleanupPendingState(const std::optional<State>& from, const std::string& message,
                                                           const std::optional<std::string>& fingerprint) const {
  State state;
  state.phase = Phase::cleanupPending;
  if (from) {
    state.webexEnabled = from->webexEnabled;
    state.teamsEnabled = from->teamsEnabled;
    state.serverURL = from->serverURL;
    state.clientID = from->clientID;
    state.bindingID = from->bindingID;
    state.expiresAt = from->expiresAt;
    state.chatIDPreview = from->chatIDPreview;
    state.telegramUser = from->telegramUser;
  }
  state.configPath = configPath();
  state.statePath = statePath();
  // The fingerprint given wins, then the one of the earlier state, then none.
  state.machineFingerprint = fingerprint ? fingerprint : from ? from->machineFingerprint : std::nullopt;
  state.lastUpdatedUnixMs = nowUnixMs();
  state.lastError = message;
  return state;
}

// Webex and Teams need only the relay's URL and the client id, so just these survive with the
// switches. With Webex on, the result is disconnected but keeps both values; with both channels
// off, it is the plain disconnected state with blank ids.
State TelegramNotificationBindingStore::disconnectedStatePreservingRelayLifecycle(
    const std::optional<State>& from, const std::optional<std::string>& fingerprint,
    const std::optional<std::string>& message) const {
  if (!from || !from->hasEnabledServerRelayLifecycleChannel()) return disconnectedState(fingerprint, message);
  State state = disconnectedState(fingerprint, message);
  state.webexEnabled = from->webexEnabled;
  state.teamsEnabled = from->teamsEnabled;
  state.serverURL = from->serverURL;
  state.clientID = from->clientID;
  return state;
}

auto TelegramNotificationBindingStore::writeStateLocked(const State& state, const Lease& lease) const
    -> Result<std::monostate> {
  if (auto written = lease.replace(stateLeaf, state.encoded(), stateByteLimit); !written)
    return std::unexpected(written.error());
  return std::monostate{};
}

// An error while looking is passed on and not reported as absence, because the loader would
// otherwise take an unreadable file for a missing one.
auto TelegramNotificationBindingStore::leafExistsLocked(const std::string& leaf, const Lease& lease) const
    -> Result<bool> {
  auto metadata = lease.leafMetadata(leaf);
  if (!metadata) return std::unexpected(metadata.error());
  return metadata->has_value();
}

// Three outcomes: an error, an empty optional when there is no state file, or the decoded state.
// Text that does not decode is an error, and the loader then returns before it changes any file.
auto TelegramNotificationBindingStore::readStateLocked(const Lease& lease) const -> Result<std::optional<State>> {
  auto bytes = lease.read(stateLeaf, stateByteLimit);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<State>();
  auto state = State::decode(**bytes);
  if (!state) return std::unexpected(TelegramNotificationBindingError::invalidState);
  return std::optional<State>(std::move(*state));
}

// Moves the directory to `final` in four steps: journal, configuration, secrets, final state. The
// stored phase stays cleanup_pending until the last write, so a failure in between leaves a state
// that the loader takes up again.
auto TelegramNotificationBindingStore::cleanupLocked(const std::optional<State>& current, State final,
                                                     const std::string& message, const Lease& lease) const
    -> Result<State> {
  // The journal first: a run that stops anywhere below is finished by the next load.
  auto journal = cleanupPendingState(current, message, final.machineFingerprint);
  // The journal takes the switches of the target, not of the old state, since a resumed run
  // decides from them whether the relay identity stays. If a foreign Mac's state had Webex on, the
  // target has it off; a journal still saying on would make the next load keep that identity.
  journal.webexEnabled = final.webexEnabled;
  journal.teamsEnabled = final.teamsEnabled;
  if (auto written = writeStateLocked(journal, lease); !written) return std::unexpected(written.error());
  // A remaining relay channel still needs a configuration, so it is rewritten with Telegram off
  // (the `false`) instead of removed.
  if (final.hasEnabledServerRelayLifecycleChannel()) {
    auto written = F::writeGeneratedConfigLocked(
        lease, {rootDirectory_, final.serverURL, final.clientID, deviceStateDirectory_, false, final.webexEnabled,
                final.teamsEnabled});
    if (!written) {
      return std::visit([](auto error) -> Result<State> { return std::unexpected(TelegramBindingStoreError(error)); },
                        written.error());
    }
  } else if (auto removed = lease.remove(F::configLeaf); !removed) {
    return std::unexpected(removed.error());
  }
  // The secrets go before the final state is written, so a stored disconnected phase does not
  // claim a finished clean-up while they are still there.
  if (auto removed = lease.remove(F::secretsLeaf); !removed) return std::unexpected(removed.error());
  final.configPath = configPath();
  final.statePath = statePath();
  final.lastUpdatedUnixMs = nowUnixMs();
  if (auto written = writeStateLocked(final, lease); !written) return std::unexpected(written.error());
  return final;
}

// Decides whether the state may be used on this machine. With a fingerprint available, an equal
// stored one passes, a different one is cleaned up, and a missing one is cleaned up only if a
// client id exists. Without a fingerprint, only a state that holds no authority passes.
auto TelegramNotificationBindingStore::stateForCurrentMachineLocked(State state, const Lease& lease) const
    -> Result<State> {
  const auto current = currentMachineFingerprint();
  const std::optional<std::string> stored =
      state.machineFingerprint && !isBlank(*state.machineFingerprint)
          ? std::optional<std::string>(std::string(text::trim(*state.machineFingerprint)))
          : std::nullopt;
  // Uses the plain disconnected state, so the Webex and Teams switches go too: their client id is
  // part of the identity that could not be matched to this Mac.
  const auto cleanedTo = [&](const std::optional<std::string>& fingerprint, const std::string& message) {
    return cleanupLocked(state, disconnectedState(fingerprint, message), message, lease);
  };
  if (current) {
    if (stored && *stored == *current) return state;
    if (stored)
      return cleanedTo(current, "Telegram device identity belongs to a different Mac. Connect Telegram again on this Mac.");
    if (!isBlank(state.clientID))
      return cleanedTo(current,
                       "Telegram device identity was created before per-Mac safety checks. Connect Telegram again on "
                       "this Mac.");
    // Without a client id there is no identity to protect, so the state simply takes this
    // machine's fingerprint. That happens in memory; nothing is written here.
    state.machineFingerprint = current;
    return state;
  }
  auto config = leafExistsLocked(F::configLeaf, lease);
  if (!config) return std::unexpected(config.error());
  auto secrets = leafExistsLocked(F::secretsLeaf, lease);
  if (!secrets) return std::unexpected(secrets.error());
  // Ownership cannot be checked now, so any phase but disconnected, any id or any leftover file
  // leads to a clean-up.
  if (state.phase != Phase::disconnected || !isBlank(state.clientID) || !isBlank(state.bindingID) || *config || *secrets)
    return cleanedTo(std::nullopt,
                     "This Mac could not prove its Telegram device identity. Connect Telegram again after the device "
                     "identity is available.");
  return state;
}

auto TelegramNotificationBindingStore::loadStateLocked(const Lease& lease) const -> Result<State> {
  const auto current = currentMachineFingerprint();
  auto config = leafExistsLocked(F::configLeaf, lease);
  if (!config) return std::unexpected(config.error());
  auto secrets = leafExistsLocked(F::secretsLeaf, lease);
  if (!secrets) return std::unexpected(secrets.error());
  auto read = readStateLocked(lease);
  if (!read) return std::unexpected(read.error());
  // No state file: an otherwise empty directory is just disconnected and nothing is written, while
  // a leftover configuration or secrets file has no state to vouch for it and is cleaned up.
  if (!*read) {
    if (!*config && !*secrets) return disconnectedState(current, std::nullopt);
    const std::string message = "Telegram local files exist without valid authority.";
    return cleanupLocked(cleanupPendingState(std::nullopt, message, current), disconnectedState(current, message),
                         message, lease);
  }
  State state = std::move(**read);
  // The paths come from this store and not from the file, so a moved directory does not report its
  // old location.
  state.configPath = configPath();
  state.statePath = statePath();
  Result<State> checked = state;
  switch (state.phase) {
    // Resumes an interrupted clean-up from the start. The journaled error is passed into the final
    // state, so the reason is still shown afterwards; the default message goes into the journal
    // only.
    case Phase::cleanupPending: {
      const std::string message = state.lastError.value_or(kPendingCleanupMessage);
      return cleanupLocked(state, disconnectedStatePreservingRelayLifecycle(state, current, state.lastError), message,
                           lease);
    }
    case Phase::disconnected: {
      const bool relay = state.hasEnabledServerRelayLifecycleChannel();
      const bool identified = !isBlank(state.serverURL) && !isBlank(state.clientID);
      const bool anonymous = isBlank(state.serverURL) && isBlank(state.clientID);
      // A disconnected state may hold no secrets, binding id or Telegram switch. With a relay
      // channel on it needs both URL and client id; with none on it must have neither, and no
      // configuration file. Webex on with a blank client id therefore counts as unclean.
      const bool clean = !*secrets && !state.enabled && isBlank(state.bindingID) &&
                         ((relay && identified) || (!relay && !*config && anonymous));
      if (!clean) {
        const std::string message = "Telegram disconnected state retained local authority.";
        return cleanupLocked(state, disconnectedState(current, message), message, lease);
      }
      checked = stateForCurrentMachineLocked(std::move(state), lease);
      break;
    }
    default: checked = stateForCurrentMachineLocked(std::move(state), lease); break;
  }
  if (!checked) return checked;
  // Restores a missing configuration for a relay-only identity. `config` was read before the
  // machine check, which may have cleaned up since, but such a clean-up turns both relay switches
  // off and so does not get here.
  if (checked->phase == Phase::disconnected && checked->hasEnabledServerRelayLifecycleChannel() && !*config) {
    auto written = F::writeGeneratedConfigLocked(
        lease, {rootDirectory_, checked->serverURL, checked->clientID, deviceStateDirectory_, false,
                checked->webexEnabled, checked->teamsEnabled});
    if (!written) {
      return std::visit([](auto error) -> Result<State> { return std::unexpected(TelegramBindingStoreError(error)); },
                        written.error());
    }
  }
  return checked;
}

// Checks the raw text first, then the parsed URL. "QX_a1" is accepted as payload, "QX_" and
// "QX_a-1" are refused, and the token may have 64 characters but not 65.
std::expected<Url, TelegramNotificationBindingError> TelegramNotificationBindingStore::validatedTelegramBindingDeepLink(
    std::string_view link) {
  const auto refused = std::unexpected(TelegramNotificationBindingError::invalidDeepLink);
  // Surrounding white space is refused, not trimmed away.
  if (text::trim(link) != link) return refused;
  const std::string prefix = "https://" + deepLinkHost + "/" + relayBotName + "?start=";
  if (!link.starts_with(prefix)) return refused;
  const std::string_view payload = link.substr(prefix.size());
  if (!payload.starts_with("QX_")) return refused;
  const std::string_view token = payload.substr(3);
  if (token.empty() || token.size() > 64) return refused;
  for (const char c : token)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return refused;
  // Confirms that the parser sees the same link as the text checks did: this host, path and query,
  // with no user, port or fragment, and a text left unchanged by parsing.
  const auto url = Url::parse(link);
  if (!url || url->scheme != "https" || url->host != deepLinkHost || url->user || url->password || url->port ||
      url->path != "/" + relayBotName || url->query != "start=" + std::string(payload) || url->fragment ||
      url->absoluteString != link)
    return refused;
  return *url;
}

// Goes through `loadState`, so a client id that belongs to another Mac is cleaned away first and
// not reused. A new id is not stored here; the caller has to keep it.
std::string TelegramNotificationBindingStore::makeClientID() const {
  const auto state = loadState();
  if (!isBlank(state.clientID)) return std::string(text::trim(state.clientID));
  return "velmora-" + makeUUID();
}

// Passes false so that merely looking creates no directory; the empty optional then means there is
// none and gives a disconnected state. An error becomes a cleanup_pending state with the error's
// text.
State TelegramNotificationBindingStore::loadState() const {
  const auto current = currentMachineFingerprint();
  auto loaded = withAuthorityAccess(false, [this](Lease& lease) { return loadStateLocked(lease); });
  if (!loaded) return cleanupPendingState(std::nullopt, safeStateErrorMessage(loaded.error()), current);
  if (!*loaded) return disconnectedState(current, std::nullopt);
  return std::move(**loaded);
}

// Works on the state as stored, without the loader's healing or machine check. No state file is
// fine and ends in a plain disconnected state, but one that does not decode returns its error
// before anything is removed. The directory is created if needed, because the clean-up writes its
// journal there.
auto TelegramNotificationBindingStore::unbind() const -> Result<State> {
  const auto current = currentMachineFingerprint();
  auto unbound = withAuthorityAccess(true, [&](Lease& lease) -> Result<State> {
    auto read = readStateLocked(lease);
    if (!read) return std::unexpected(read.error());
    return cleanupLocked(*read, disconnectedStatePreservingRelayLifecycle(*read, current, std::nullopt),
                         kPendingCleanupMessage, lease);
  });
  if (!unbound) return std::unexpected(unbound.error());
  if (!*unbound) return std::unexpected(TelegramNotificationBindingError::invalidState);
  return std::move(**unbound);
}

}  // namespace velmora::mac
