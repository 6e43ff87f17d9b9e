#pragma once
// The local authority of this Mac's Telegram binding: the binding state file, the relay access
// token and the engine's generated notification configuration in one owner-only directory. Every
// operation runs under the account authority lock, then the directory's own lock, and re-reads the
// files; nothing is cached. The loader heals what it finds (leftover files without a state, an
// unfinished clean-up, a disconnected state that still holds authority, a state of another Mac) by
// the one clean-up protocol, which journals first so a run killed half-way is finished by the next
// load. The machine fingerprint ties the authority to this machine: here a digest of
// /etc/machine-id.

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "private_state/account_authority_lock.hpp"
#include "remote_control/notification_config_files.hpp"
#include "remote_control/telegram_binding_state.hpp"

namespace velmora::mac {

using TelegramBindingStoreError =
    std::variant<TelegramNotificationBindingError, PrivateLocalStateError, AccountAuthorityLockError>;
std::string describe(const TelegramBindingStoreError& error);

class TelegramNotificationBindingStore {
 public:
  using FingerprintProvider = std::function<std::optional<std::string>()>;
  inline static const std::string stateLeaf = NotificationConfigFiles::stateLeaf;
  static constexpr std::size_t stateByteLimit = 65'536;

  // Creates nothing. Without a device state directory: "AccountCloneTransfer" beside the root;
  // without a provider: this machine's fingerprint.
  explicit TelegramNotificationBindingStore(std::string rootDirectory,
                                            std::optional<std::string> deviceStateDirectory = std::nullopt,
                                            FingerprintProvider machineFingerprintProvider = nullptr);
  const std::string& rootDirectory() const { return rootDirectory_; }
  const std::string& deviceStateDirectory() const { return deviceStateDirectory_; }
  std::string configPath() const { return rootDirectory_ + "/" + NotificationConfigFiles::configLeaf; }
  std::string statePath() const { return rootDirectory_ + "/" + stateLeaf; }

  // The digest of /etc/machine-id; none without one.
  static std::optional<std::string> defaultMachineFingerprint();
  // SHA-256 of the domain tag and the trimmed, lower-cased value, as hexadecimal; none when blank.
  static std::optional<std::string> hashedMachineFingerprint(std::string_view value);
  std::optional<std::string> currentMachineFingerprint() const;

  // The relay bot's start link: the Telegram link host and the bot's name (settings of the build).
  inline static const std::string deepLinkHost = "t.me";
  inline static const std::string relayBotName = "VelmoraRelayBot";
  // Only "https://t.me/<bot>?start=QX_" and 1 to 64 ASCII letters and digits, nothing around it.
  static std::expected<Url, TelegramNotificationBindingError> validatedTelegramBindingDeepLink(std::string_view link);
  // The stored client id, else "velmora-" and a new lower-case UUID.
  std::string makeClientID() const;

  // The healed state; never fails (a failure is shown as an unfinished clean-up, in memory only).
  TelegramNotificationBindingState loadState() const;
  // Ends the Telegram binding here: the secrets go, a relay-only Webex or Teams identity stays
  // with its configuration rewritten with Telegram off.
  std::expected<TelegramNotificationBindingState, TelegramBindingStoreError> unbind() const;

  // ---- Transitions on the relay's word or the user's switch ---------------------------------------
  // Each validates its arguments and requires this Mac's fingerprint before any lock, then
  // decides on a freshly loaded state and writes the state file last. Begin, install and adopt
  // journal first, so a half-made binding never survives a crash as authority.
  template <class T>
  using Result = std::expected<T, TelegramBindingStoreError>;
  Result<TelegramNotificationBindingState> beginServerBinding(const std::string& serverURL, const std::string& clientID,
                                                              const std::string& bindingID, const std::string& deepLink,
                                                              const std::string& expiresAt,
                                                              const std::string& authToken) const;
  Result<TelegramNotificationBindingState> updateFromServerSession(const std::string& serverURL,
                                                                   const TelegramBindingSessionPayload& session) const;
  // A binding the relay already holds for this account, installed on a Mac without one.
  Result<TelegramNotificationBindingState> installAccountRecoveredConnectedServerBinding(
      const std::string& serverURL, const std::string& expectedClientID, const TelegramBindingSessionPayload& session,
      const std::string& authToken) const;
  // A reissued relay credential for the connected binding; the state takes the answer's ids.
  Result<TelegramNotificationBindingState> adoptAccountRecoveredConnectedServerBinding(
      const std::string& serverURL, const std::string& expectedClientID, const std::string& expectedBindingID,
      const TelegramBindingSessionPayload& session, const std::string& authToken) const;
  Result<TelegramNotificationBindingState> restoreConnectedServerBindingCredential(const std::string& serverURL,
                                                                                   const std::string& clientID,
                                                                                   const std::string& bindingID,
                                                                                   const std::string& authToken) const;
  Result<TelegramNotificationBindingState> setNotificationDeliveryEnabled(bool enabled) const;
  Result<TelegramNotificationBindingState> setServerLifecycleNotificationEnabled(
      ServerLifecycleNotificationChannel channel, bool enabled, const std::string& serverURL,
      const std::string& clientID) const;
  // A relay-only Webex or Teams identity moved to this relay and device id; anything else as it is.
  Result<TelegramNotificationBindingState> reconcileRelayOnlyAccountDeviceIdentity(const std::string& serverURL,
                                                                                   const std::string& clientID) const;

  // ---- The managed override blocks and the relay access token ------------------------------------
  // Each rewrites its own block of an existing generated configuration (nothing without one, or
  // when it is not UTF-8: the next full rewrite carries the overrides).
  std::expected<void, std::string> syncMonitoringCompanyOverrides(const std::map<std::string, std::string>& overrides);
  std::expected<void, std::string> syncMonitoringDetailedMessageOverrides(const std::map<std::string, bool>& overrides);
  std::expected<void, std::string> syncMonitoringNotificationDeliveryOverrides(
      const std::map<std::string, bool>& overrides);
  // The stored relay access token of a pending or connected binding.
  Result<std::string> relayAccessToken() const;

 private:
  using Lease = PrivateLocalStateDirectory::Lease;

  template <class Body>
  auto withAuthorityAccess(bool createIfMissing, Body&& body) const;
  Result<std::optional<TelegramNotificationBindingState>> readStateLocked(const Lease& lease) const;
  Result<TelegramNotificationBindingState> loadStateLocked(const Lease& lease) const;
  Result<TelegramNotificationBindingState> stateForCurrentMachineLocked(TelegramNotificationBindingState state,
                                                                         const Lease& lease) const;
  Result<TelegramNotificationBindingState> cleanupLocked(const std::optional<TelegramNotificationBindingState>& current,
                                                         TelegramNotificationBindingState final,
                                                         const std::string& message, const Lease& lease) const;
  Result<std::monostate> writeStateLocked(const TelegramNotificationBindingState& state, const Lease& lease) const;
  Result<bool> leafExistsLocked(const std::string& leaf, const Lease& lease) const;
  // The body under both locks; `invalidState` when the directory is missing and may not be made.
  template <class Body>
  auto locked(bool createIfMissing, Body&& body) const;
  Result<std::string> requiredMachineFingerprintClearingExistingAuthority() const;
  // The new state's paths, time and fingerprint, without an error.
  TelegramNotificationBindingState stamped(TelegramNotificationBindingState state, const std::string& fingerprint) const;
  Result<std::monostate> writeConfigLocked(const Lease& lease, const std::string& serverURL, const std::string& clientID,
                                           bool telegram, bool webex, bool teams) const;
  std::expected<void, std::string> syncManagedBlock(const NotificationConfigFiles::ManagedBlock& block,
                                                    const std::string& entries);

  TelegramNotificationBindingState disconnectedState(const std::optional<std::string>& fingerprint,
                                                     const std::optional<std::string>& message) const;
  TelegramNotificationBindingState cleanupPendingState(const std::optional<TelegramNotificationBindingState>& from,
                                                       const std::string& message,
                                                       const std::optional<std::string>& fingerprint) const;
  TelegramNotificationBindingState disconnectedStatePreservingRelayLifecycle(
      const std::optional<TelegramNotificationBindingState>& from, const std::optional<std::string>& fingerprint,
      const std::optional<std::string>& message) const;

  std::string rootDirectory_;
  std::string deviceStateDirectory_;
  FingerprintProvider machineFingerprintProvider_;
  PrivateLocalStateDirectory privateState_;
};

}  // namespace velmora::mac
