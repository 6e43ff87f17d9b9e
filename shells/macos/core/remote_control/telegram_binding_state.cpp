/*
 * Turns the binding record and its two enums into text and back. Each enum has one constexpr table
 * indexed by the enumerator's number, used both for writing and, by search, for parsing. The
 * encoder builds one JSON object from the record. The decoder runs the same keys through a table
 * of field rules, so a missing required key, a wrong type or an unknown phase gives an error, not
 * a half-filled state.
 */
#include "remote_control/telegram_binding_state.hpp"
#include "support/decoding_fields.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace velmora::mac {

namespace {

// The position is the enumerator's number, so the order must follow the enum's declaration:
// cleanupPending is 1 and gives "cleanup_pending". These texts are stored in the state file, so
// renaming one makes files already written with it fail to decode.
constexpr std::array<std::string_view, 6> kBindingPhases{"disconnected", "cleanup_pending", "pending",
                                                         "connected",    "expired",         "not_found"};
// Same order rule as above: webex is 0, teams is 1.
constexpr std::array<std::string_view, 2> kRelayChannels{"webex", "teams"};

}  // namespace

std::string_view rawValue(ServerLifecycleNotificationChannel channel) {
  return kRelayChannels[static_cast<std::size_t>(channel)];
}

// Compares exactly and casts the index back: "teams" is found at 1 and gives teams, "Teams" gives
// none.
std::optional<ServerLifecycleNotificationChannel> serverLifecycleNotificationChannel(std::string_view text) {
  for (std::size_t i = 0; i < kRelayChannels.size(); ++i)
    if (kRelayChannels[i] == text) return static_cast<ServerLifecycleNotificationChannel>(i);
  return std::nullopt;
}

// The index is not checked, so the value must be one of the declared phases.
std::string_view rawValue(TelegramNotificationBindingPhase phase) { return kBindingPhases[static_cast<std::size_t>(phase)]; }

std::optional<TelegramNotificationBindingPhase> telegramNotificationBindingPhase(std::string_view text) {
  for (std::size_t i = 0; i < kBindingPhases.size(); ++i)
    if (kBindingPhases[i] == text) return static_cast<TelegramNotificationBindingPhase>(i);
  return std::nullopt;
}

std::string TelegramNotificationBindingState::encoded() const {
  // The ordered object keeps the keys in the order listed here, so equal states give equal text.
  nlohmann::ordered_json object = {{"phase", std::string(rawValue(phase))},
                                   {"enabled", enabled},
                                   {"webexEnabled", webexEnabled},
                                   {"teamsEnabled", teamsEnabled},
                                   {"serverURL", serverURL},
                                   {"clientID", clientID},
                                   {"bindingID", bindingID},
                                   {"deepLink", deepLink},
                                   {"expiresAt", expiresAt},
                                   {"chatIDPreview", chatIDPreview},
                                   {"telegramUser", telegramUser},
                                   {"configPath", configPath},
                                   {"statePath", statePath}};
  // An absent optional leaves its key out instead of writing null, and decoding then leaves the
  // field empty again.
  if (machineFingerprint) object["machineFingerprint"] = *machineFingerprint;
  if (lastUpdatedUnixMs) object["lastUpdatedUnixMs"] = *lastUpdatedUnixMs;
  if (lastError) object["lastError"] = *lastError;
  return object.dump();
}

Decoded<TelegramNotificationBindingState> TelegramNotificationBindingState::decode(std::string_view text) {
  using R = TelegramNotificationBindingState;
  using decoding::boolean;
  using decoding::string;
  // Built once, on the first call, and shared by later ones.
  static const auto kTable = decoding::table<R>(
      "TelegramNotificationBindingState",
      decoding::required("phase", &R::phase,
                         [](const json::Value& value) -> Decoded<TelegramNotificationBindingPhase> {
                           auto phaseText = string(value);
                           if (!phaseText) return std::unexpected(phaseText.error());
                           const auto phase = telegramNotificationBindingPhase(*phaseText);
                           // An unknown phase fails the whole decode; falling back to the default
                           // would pass a damaged record off as disconnected.
                           if (!phase)
                             return std::unexpected(DecodingError{"unknown binding phase \"" + *phaseText + "\""});
                           return *phase;
                         }),
      decoding::required("enabled", &R::enabled, boolean),
      decoding::orDefault("webexEnabled", &R::webexEnabled, boolean),
      decoding::orDefault("teamsEnabled", &R::teamsEnabled, boolean),
      decoding::required("serverURL", &R::serverURL, string), decoding::required("clientID", &R::clientID, string),
      decoding::required("bindingID", &R::bindingID, string), decoding::required("deepLink", &R::deepLink, string),
      decoding::required("expiresAt", &R::expiresAt, string),
      decoding::required("chatIDPreview", &R::chatIDPreview, string),
      decoding::required("telegramUser", &R::telegramUser, string),
      decoding::required("configPath", &R::configPath, string), decoding::required("statePath", &R::statePath, string),
      decoding::optional("machineFingerprint", &R::machineFingerprint, string),
      decoding::optional("lastUpdatedUnixMs", &R::lastUpdatedUnixMs, decoding::integer<std::int64_t>),
      decoding::optional("lastError", &R::lastError, string));
  return decodeDocument(text, [](const json::Value& value) { return kTable.decode(value); });
}

}  // namespace velmora::mac
