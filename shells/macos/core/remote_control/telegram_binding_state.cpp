#include "remote_control/telegram_binding_state.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace velmora::mac {

namespace {

constexpr std::array<std::string_view, 6> kBindingPhases{"disconnected", "cleanup_pending", "pending",
                                                         "connected",    "expired",         "not_found"};
constexpr std::array<std::string_view, 2> kRelayChannels{"webex", "teams"};

}  // namespace

std::string_view rawValue(ServerLifecycleNotificationChannel channel) {
  return kRelayChannels[static_cast<std::size_t>(channel)];
}

std::optional<ServerLifecycleNotificationChannel> serverLifecycleNotificationChannel(std::string_view text) {
  for (std::size_t i = 0; i < kRelayChannels.size(); ++i)
    if (kRelayChannels[i] == text) return static_cast<ServerLifecycleNotificationChannel>(i);
  return std::nullopt;
}

std::string_view rawValue(TelegramNotificationBindingPhase phase) { return kBindingPhases[static_cast<std::size_t>(phase)]; }

std::optional<TelegramNotificationBindingPhase> telegramNotificationBindingPhase(std::string_view text) {
  for (std::size_t i = 0; i < kBindingPhases.size(); ++i)
    if (kBindingPhases[i] == text) return static_cast<TelegramNotificationBindingPhase>(i);
  return std::nullopt;
}

std::string TelegramNotificationBindingState::encoded() const {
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
  if (machineFingerprint) object["machineFingerprint"] = *machineFingerprint;
  if (lastUpdatedUnixMs) object["lastUpdatedUnixMs"] = *lastUpdatedUnixMs;
  if (lastError) object["lastError"] = *lastError;
  return object.dump();
}

Decoded<TelegramNotificationBindingState> TelegramNotificationBindingState::decode(std::string_view text) {
  auto document = decoding::parseDocument(text);
  if (!document) return std::unexpected(document.error());
  auto keyed = decoding::Keyed::open(*document, "TelegramNotificationBindingState");
  if (!keyed) return std::unexpected(keyed.error());
  TelegramNotificationBindingState state;
  auto phaseText = keyed->required("phase", decoding::string);
  if (!phaseText) return std::unexpected(phaseText.error());
  const auto phase = telegramNotificationBindingPhase(*phaseText);
  if (!phase) return std::unexpected(DecodingError{"phase: unknown binding phase \"" + *phaseText + "\""});
  state.phase = *phase;
  std::optional<DecodingError> failure;
  const auto flag = [&](std::string_view key, bool& into, bool required) {
    if (failure) return;
    auto read = required ? keyed->required(key, decoding::boolean) : keyed->orDefault(key, decoding::boolean, false);
    if (!read) failure = read.error();
    else into = *read;
  };
  const auto text_ = [&](std::string_view key, std::string& into) {
    if (failure) return;
    auto read = keyed->required(key, decoding::string);
    if (!read) failure = read.error();
    else into = std::move(*read);
  };
  flag("enabled", state.enabled, true);
  flag("webexEnabled", state.webexEnabled, false);
  flag("teamsEnabled", state.teamsEnabled, false);
  text_("serverURL", state.serverURL);
  text_("clientID", state.clientID);
  text_("bindingID", state.bindingID);
  text_("deepLink", state.deepLink);
  text_("expiresAt", state.expiresAt);
  text_("chatIDPreview", state.chatIDPreview);
  text_("telegramUser", state.telegramUser);
  text_("configPath", state.configPath);
  text_("statePath", state.statePath);
  if (failure) return std::unexpected(*failure);
  auto fingerprint = keyed->optional("machineFingerprint", decoding::string);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  state.machineFingerprint = std::move(*fingerprint);
  auto updated = keyed->optional("lastUpdatedUnixMs", decoding::integer<std::int64_t>);
  if (!updated) return std::unexpected(updated.error());
  state.lastUpdatedUnixMs = *updated;
  auto error = keyed->optional("lastError", decoding::string);
  if (!error) return std::unexpected(error.error());
  state.lastError = std::move(*error);
  return state;
}

}  // namespace velmora::mac
