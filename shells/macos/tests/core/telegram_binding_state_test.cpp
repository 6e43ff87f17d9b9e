// The Telegram binding state file: its phases and relay channels by raw text, the record's round
// trip with the optional fields left out, and the texts it refuses.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "remote_control/telegram_binding_state.hpp"

namespace velmora::mac {
namespace {

using Phase = TelegramNotificationBindingPhase;
using JSON = nlohmann::json;

// A record holding each key the decoder demands; the refusal cases below take a fresh copy and
// spoil or drop one key, so a refusal can be put down to that key. The relay switches,
// machineFingerprint, lastUpdatedUnixMs and lastError are absent, which the first decode depends
// on. A key that becomes required has to be added here too.
JSON stateJSON() {
  return {{"phase", "connected"}, {"enabled", true},      {"serverURL", "https://relay.example.com"},
          {"clientID", "c1"},      {"bindingID", "b1"},    {"deepLink", ""},
          {"expiresAt", ""},       {"chatIDPreview", "**42"}, {"telegramUser", "ann"},
          {"configPath", "/n/notification-config.generated.toml"}, {"statePath", "/n/telegram-binding-state.json"}};
}

TEST(TelegramBindingState, RawTextsAndTheStateFile) {
  // Text to phase and back to text, so the parser and the writer have to agree on each spelling.
  for (const char* text : {"disconnected", "cleanup_pending", "pending", "connected", "expired", "not_found"})
    EXPECT_EQ(rawValue(*telegramNotificationBindingPhase(text)), text);
  // Matching is exact: another case, the camel case of the enumerators and an empty text give no
  // phase.
  for (const char* text : {"Connected", "cleanupPending", "notFound", ""})
    EXPECT_EQ(telegramNotificationBindingPhase(text), std::nullopt) << text;
  EXPECT_EQ(serverLifecycleNotificationChannel("teams"), ServerLifecycleNotificationChannel::teams);
  EXPECT_EQ(serverLifecycleNotificationChannel("Teams"), std::nullopt);

  // Without the relay switches: both off, and written back with them; the optional fields stay out.
  auto state = TelegramNotificationBindingState::decode(stateJSON().dump());
  // An assertion that stops the test, since the lines below read through the result.
  ASSERT_TRUE(state) << state.error().description;
  EXPECT_FALSE(state->webexEnabled || state->teamsEnabled);
  EXPECT_EQ(state->machineFingerprint, std::nullopt);
  // Parsed again instead of compared as text, so the order of the keys doesn't matter.
  const auto written = JSON::parse(state->encoded());
  EXPECT_EQ(written["webexEnabled"], false);
  // An unset optional field is left out altogether, not written as null.
  EXPECT_FALSE(written.contains("machineFingerprint") || written.contains("lastUpdatedUnixMs") ||
               written.contains("lastError"));
  EXPECT_EQ(state->encoded().find('\n'), std::string::npos);  // compact
  EXPECT_EQ(TelegramNotificationBindingState::decode(state->encoded()), state);
  state->machineFingerprint = "fp";
  // Far beyond 32 bits, so the round trip also shows that the milliseconds keep their full width.
  state->lastUpdatedUnixMs = 1767052800123;
  state->lastError = "Telegram server authority ended.";
  EXPECT_EQ(TelegramNotificationBindingState::decode(state->encoded()), state);

  auto withNull = stateJSON();
  // Null in an optional field reads like a missing key; in the required bindingID below it is
  // refused.
  withNull["machineFingerprint"] = nullptr;
  EXPECT_EQ(TelegramNotificationBindingState::decode(withNull.dump())->machineFingerprint, std::nullopt);
  // One wrong value per row: null for a required text, a phase in the wrong case, text for a
  // switch, and a fraction for whole milliseconds.
  for (const auto& [key, value] : std::vector<std::pair<std::string, JSON>>{
           {"bindingID", nullptr}, {"phase", "Connected"}, {"enabled", "true"}, {"lastUpdatedUnixMs", 1.5}}) {
    auto refused = stateJSON();
    refused[key] = value;
    EXPECT_FALSE(TelegramNotificationBindingState::decode(refused.dump())) << key;
  }
  auto missing = stateJSON();
  missing.erase("statePath");
  EXPECT_FALSE(TelegramNotificationBindingState::decode(missing.dump()));
  EXPECT_FALSE(TelegramNotificationBindingState::decode("{"));

  // One relay channel is enough, even with Telegram off, while a Telegram binding that is enabled
  // but still pending doesn't count yet.
  TelegramNotificationBindingState relayOnly;
  relayOnly.teamsEnabled = true;
  EXPECT_TRUE(relayOnly.hasEnabledServerLifecycleChannel());
  TelegramNotificationBindingState pending;
  pending.phase = Phase::pending;
  pending.enabled = true;
  EXPECT_FALSE(pending.hasEnabledServerLifecycleChannel());
}

}  // namespace
}  // namespace velmora::mac
