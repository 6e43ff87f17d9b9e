#pragma once
// The native app's drain of the notification outboxes (`drain-lifecycle-notifications`): it
// delivers the due lifecycle records of Telegram, Webex and Teams through the router, suppresses
// those of a channel or project whose delivery is now off, reschedules failed ones, then delivers
// the pending generic notifications, and reports the counts. native_macos records are the app's
// own (list and acknowledgement) and are never discovered here: each remote channel gets up to 64
// due records of its own per run, whatever the other channels hold.
//
// A channel's records are sent one at a time, in discovery order, under one lease of the
// channel's lock (given up for a moment after 2 s so that other processes get their turn); each
// delivered or suppressed record is completed (claim written and flushed, then the record
// removed) on a thread of its own while the next one is sent.
//
// Runs only as a direct child of the signed native app. Blocks the calling thread: discovery,
// each send (at most the provider time-out) and the last completions of each channel.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/app_config.hpp"
#include "error/result.hpp"
#include "messaging/generic_claims.hpp"
#include "messaging/router.hpp"
#include "rt/wait.hpp"

namespace velmora::monitoring {

struct NotificationAdapterDrainOutcomeReport {
  std::string adapter;
  std::uint64_t lifecycle_inspected = 0;
  std::uint64_t lifecycle_delivered = 0;
  std::uint64_t lifecycle_suppressed = 0;
  std::uint64_t lifecycle_failed = 0;
  std::uint64_t generic_inspected = 0;
  std::uint64_t generic_delivered = 0;
  std::uint64_t generic_suppressed = 0;
  std::uint64_t generic_busy = 0;
  std::uint64_t generic_failed = 0;

  bool operator==(const NotificationAdapterDrainOutcomeReport&) const = default;
};

struct LifecycleNotificationAdapterDrainReport {
  std::string schema_version = "velmora_notification_adapter_drain.v3";
  std::uint64_t inspected = 0;
  std::uint64_t delivered = 0;
  std::uint64_t skipped_by_current_config = 0;
  std::uint64_t failed = 0;
  std::uint64_t generic_inspected = 0;
  std::uint64_t generic_delivered = 0;
  std::uint64_t generic_suppressed = 0;
  std::uint64_t generic_busy = 0;
  std::uint64_t generic_failed = 0;
  std::vector<NotificationAdapterDrainOutcomeReport> adapters;  // telegram, webex, teams

  static LifecycleNotificationAdapterDrainReport new_report();
  void record_lifecycle_inspected(messaging::ChannelKind channel);
  void record_lifecycle_delivered(messaging::ChannelKind channel);
  void record_lifecycle_suppressed(messaging::ChannelKind channel);
  void record_lifecycle_failed(messaging::ChannelKind channel);
  void record_generic(const messaging::GenericNotificationDrainReport& generic);

  bool operator==(const LifecycleNotificationAdapterDrainReport&) const = default;
};

void to_json(nlohmann::ordered_json& out, const LifecycleNotificationAdapterDrainReport& report);

// The whole command: the signed native app as parent ("lifecycle notification outbox drain parent
// is unavailable" without a parent), the router of the configuration, the lifecycle phase on the
// default state root, then the generic phase. A failed lifecycle phase fails the command after
// the generic phase ran; a failed generic phase adds one to generic_failed.
Result<LifecycleNotificationAdapterDrainReport> drain_lifecycle_notification_adapter_outbox_from_native_app(
    const config::AppConfig& config, const rt::Interrupt& interrupt = rt::Interrupt::none());

// The two phases with a given router and state root.
Result<LifecycleNotificationAdapterDrainReport> drain_lifecycle_notification_adapter_outbox_in_state_dir(
    const messaging::NotificationRouter& router, const config::AppConfig& config,
    const std::filesystem::path& state_root, const rt::Interrupt& interrupt = rt::Interrupt::none());
Result<LifecycleNotificationAdapterDrainReport> drain_with_router(
    const messaging::NotificationRouter& router, const config::AppConfig& config,
    const std::filesystem::path& state_root, const rt::Interrupt& interrupt = rt::Interrupt::none());

}  // namespace velmora::monitoring
