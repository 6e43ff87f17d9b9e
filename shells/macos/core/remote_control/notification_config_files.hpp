#pragma once
// The two files the app writes for the engine's notifications, in the Telegram binding store's
// root: "notification-config.generated.toml" (the secrets file's path, the relay identity, the
// Telegram, Webex and Teams switches, the fixed monitoring settings, then the three managed
// blocks of per-project overrides, which every rewrite keeps) and "notification-secrets.toml"
// (the relay access token alone). Both are owner-only files of the store's private state
// directory, replaced atomically under its lock; the text builders are exposed for the writers
// of the managed blocks.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "private_state/private_local_state.hpp"
#include "remote_control/telegram_relay_requests.hpp"

namespace velmora::mac {

namespace NotificationConfigFiles {

inline const std::string configLeaf = "notification-config.generated.toml";
inline const std::string stateLeaf = "telegram-binding-state.json";
inline const std::string secretsLeaf = "notification-secrets.toml";
inline constexpr std::size_t configByteLimit = 1'048'576;
inline constexpr std::size_t secretsByteLimit = 16'384;

struct ManagedBlock {
  std::string startMarker;
  std::string tableHeader;
  std::string endMarker;
};
// In the order they follow the fixed lines.
const ManagedBlock& companyBlock();
const ManagedBlock& detailedMessageBlock();
const ManagedBlock& notificationDeliveryBlock();

// Tab, line feed, carriage return, quote and backslash as their escapes, other control characters
// as \uXXXX.
std::string tomlEscaped(std::string_view text);
// From the start marker through the first end marker after it, trimmed; none when either is
// missing or the block is empty.
std::optional<std::string> managedBlock(const std::optional<std::string>& text, std::string_view startMarker,
                                        std::string_view endMarker);
// A block of entries sorted by key: a company name per project root, or a switch per root.
std::string companyOverridesBlock(const std::map<std::string, std::string>& overrides);
std::string booleanOverridesBlock(const ManagedBlock& block, const std::map<std::string, bool>& overrides);

struct GeneratedConfiguration {
  std::string rootDirectory;
  std::string serverURL;
  std::string clientID;
  std::string deviceStateDirectory;
  bool telegramEnabled = false;
  bool webexEnabled = false;
  bool teamsEnabled = false;
};
// The thirty fixed lines, then the managed blocks found in `previous`, in their fixed order.
std::string generatedConfigurationText(const GeneratedConfiguration& configuration,
                                       const std::optional<std::string>& previous);

// Trimmed; at least 48 characters, each a letter, mark, number, "-" or "_".
std::expected<std::string, TelegramNotificationBindingError> normalizedRelayAccessToken(std::string_view token);
std::string secretsText(const std::string& normalizedToken);
// The first line of the form the app writes ("auth_token = ..."), its value normalised.
std::expected<std::string, TelegramNotificationBindingError> relayAccessTokenFromSecrets(
    const std::optional<std::string>& text);

using FileError = std::variant<TelegramNotificationBindingError, PrivateLocalStateError>;
std::string describe(const FileError& error);

// With the store's private state directory locked (and the account authority lock held); a
// failure leaves the file as it was.
std::expected<std::monostate, FileError> writeGeneratedConfigLocked(const PrivateLocalStateDirectory::Lease& lease,
                                                          const GeneratedConfiguration& configuration);
std::expected<std::monostate, FileError> writeRelayAccessTokenLocked(const PrivateLocalStateDirectory::Lease& lease,
                                                           std::string_view token);
std::expected<std::string, FileError> relayAccessTokenLocked(const PrivateLocalStateDirectory::Lease& lease);

}  // namespace NotificationConfigFiles

}  // namespace velmora::mac
