/*
 * Supplies fixed identities, a configuration and two messages, so that a test and a separate
 * driver process can build equal values without passing them to each other. The ids are constants
 * rather than generated, which lets one process look for an event the other one queued.
 */
#pragma once
// What the outbox crash tests and their driver (tests/helpers/engine/outbox_crash_driver.cpp)
// agree on: the channels' configuration, the seeded device key and the one event of each kind.

#include <array>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "messaging/outbound_message.hpp"

namespace velmora::testing {

inline constexpr std::string_view kCrashDeviceId = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// Exactly 32 characters, as the text itself says; an edit has to keep the length.
inline constexpr std::string_view kCrashDeviceSeed = "crash-test-device-seed-32-bytes!";
inline constexpr std::string_view kCrashLifecycleEventId =
    "lifecycle-00000000000000000000000000000000000000000000000000000000000000c7";
inline constexpr std::string_view kCrashGenericEventId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::array<messaging::ChannelKind, 4> kCrashChannels = {
    messaging::ChannelKind::NativeMacos, messaging::ChannelKind::Telegram, messaging::ChannelKind::Webex,
    messaging::ChannelKind::Teams};

// Telegram carries its own token and chat, while Webex and Teams are only switched on. The relay's
// origin comes from the caller, and its last field names a path that is not meant to exist.
inline config::AppConfig crash_config(const std::string& relay_origin) {
  config::AppConfig out;
  out.notifications.telegram.enabled = true;
  out.notifications.telegram.bot_token = "123:CANARY-crash-token";
  out.notifications.telegram.chat_id = "42";
  out.notifications.webex.enabled = true;
  out.notifications.teams.enabled = true;
  out.notifications.relay = {relay_origin, std::string(kCrashDeviceId), "/nonexistent/device"};
  return out;
}

inline messaging::OutboundMessage crash_lifecycle_message() {
  messaging::OutboundMessage message;
  message.body = "Started";
  message.message = "Zedorizid server is ready";
  message.source = "startup-monitor";
  message.event_type = bridge::MonitoringEventType::ServerReady;
  message.level = bridge::EventLevel::Info;
  message.project_root = "/p";
  message.event_id = std::string(kCrashLifecycleEventId);
  return message;
}

// Unlike the lifecycle message, this one sets its channel, to Broadcast, and has no event type or
// level.
inline messaging::OutboundMessage crash_generic_message() {
  messaging::OutboundMessage message;
  message.body = "nightly deploy done";
  message.channel = messaging::ChannelKind::Broadcast;
  message.event_id = std::string(kCrashGenericEventId);
  return message;
}

}  // namespace velmora::testing
