#pragma once
// How this Mac's server lifecycle notifications are bound to a Telegram chat through the relay,
// and the relay-only Webex and Teams switches of the same identity: the phase and the record the
// binding store keeps as "telegram-binding-state.json" (one compact JSON object keyed by the
// field names), with their raw texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/decoding.hpp"

namespace velmora::mac {

// The relay channels as the switches name them.
enum class ServerLifecycleNotificationChannel { webex, teams };
std::string_view rawValue(ServerLifecycleNotificationChannel channel);
std::optional<ServerLifecycleNotificationChannel> serverLifecycleNotificationChannel(std::string_view rawValue);

enum class TelegramNotificationBindingPhase { disconnected, cleanupPending, pending, connected, expired, notFound };
// "disconnected", "cleanup_pending", "pending", "connected", "expired", "not_found".
std::string_view rawValue(TelegramNotificationBindingPhase phase);
// Exactly one of the six raw texts (case-sensitive).
std::optional<TelegramNotificationBindingPhase> telegramNotificationBindingPhase(std::string_view rawValue);

struct TelegramNotificationBindingState {
  TelegramNotificationBindingPhase phase = TelegramNotificationBindingPhase::disconnected;
  bool enabled = false;
  bool webexEnabled = false;
  bool teamsEnabled = false;
  std::string serverURL;
  std::string clientID;
  std::string bindingID;
  std::string deepLink;
  std::string expiresAt;
  std::string chatIDPreview;
  std::string telegramUser;
  std::string configPath;
  std::string statePath;
  std::optional<std::string> machineFingerprint;
  std::optional<std::int64_t> lastUpdatedUnixMs;
  std::optional<std::string> lastError;
  bool operator==(const TelegramNotificationBindingState&) const = default;

  bool isConfigured() const { return phase == TelegramNotificationBindingPhase::connected; }
  bool showsProjectCompanyCustomization() const { return enabled && isConfigured(); }
  bool hasEnabledServerLifecycleChannel() const { return (isConfigured() && enabled) || webexEnabled || teamsEnabled; }
  bool hasEnabledServerRelayLifecycleChannel() const { return webexEnabled || teamsEnabled; }

  // The state file's text: every field, the three optional ones only when present.
  std::string encoded() const;
  // Required keys present with their types, a known phase; the two relay switches off when absent.
  static Decoded<TelegramNotificationBindingState> decode(std::string_view text);
};

}  // namespace velmora::mac
