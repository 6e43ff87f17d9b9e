#pragma once
// The engine's one way out for notifications to Telegram, Webex and Microsoft Teams. Every run
// that may notify builds its own router from the configuration's notification section.
//
// It holds, per enabled channel, the channel object or the redacted text of the failure that kept
// it from being built (a channel is listed as soon as the configuration enables it). A message
// addressed to one channel is handed to that channel once (a setup failure gives "{channel}
// notification adapter is unavailable: {text}", the native channel "native macOS notifications
// require the signed native adapter", a channel that is not enabled: success, nothing sent). A
// broadcast, a test, a pushed or a status event is a generic notification: admitted into the
// durable generic outbox, then reserved, sent and completed adapter by adapter; pending
// manifests of earlier runs are retried on the way. Native macOS notifications never pass here.
//
// The router never changes after construction; copies share the channel objects. Sends block
// the calling thread (each at most the channel's HTTP time-out); adapters are served one after
// another.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/notification_config.hpp"
#include "error/result.hpp"
#include "messaging/device_proof.hpp"
#include "messaging/generic_claims.hpp"
#include "messaging/outbound_message.hpp"

namespace velmora::messaging {

struct GenericManifestDeliveryOutcome {
  std::vector<std::string> errors;  // one text per failed step, in order
  GenericNotificationDrainReport report;

  void merge(const GenericManifestDeliveryOutcome& other);
};

// Library settings of the channels (the engine itself never changes them): the Bot API origin
// and the device proof signer.
struct RouterOptions {
  std::string bot_api_origin;     // empty: the public Bot API
  DeviceRequestSignerRef signer;  // null: the default signer
};

class NotificationRouter final : public Messenger {
 public:
  // Fails only when the provider HTTP client can't be built ("notification provider client
  // initialization failed"); a channel that can't be built is recorded as a setup error. Reads the
  // notification secrets file when Telegram is on.
  static Result<NotificationRouter> from_config(const config::NotificationConfig& notifications,
                                                const RouterOptions& options = {});
  // A router with no channel and the given generic outbox directory.
  static NotificationRouter without_channels(std::filesystem::path generic_outbox_dir);

  std::vector<ChannelKind> enabled_channels() const { return channels_; }
  const std::map<ChannelKind, std::string>& setup_errors() const noexcept { return setup_errors_; }
  const std::filesystem::path& generic_outbox_dir() const noexcept { return generic_outbox_dir_; }
  // Stores the failure's redacted display text for the channel.
  void record_setup_error(ChannelKind channel, const VelmoraError& error);

  // Direct to the message's channel, or durably to every enabled channel for a broadcast.
  Status send(const CanonicalOutboundMessage& message) const override;
  Status send(const OutboundMessage& message) const;
  Status send_to_channel(ChannelKind channel, const OutboundMessage& message) const;
  Status send_all(const CanonicalOutboundMessage& message) const;
  Status send_durable(const std::vector<ChannelKind>& channels, const CanonicalOutboundMessage& message,
                      std::string_view label) const;
  // A pushed, status or test notification: its id must be a lowercase UUID ("canonical
  // notification event id is missing" / "... is invalid"; a lifecycle id: "generic notification
  // identity must be a lowercase UUID"). Success means admitted and attempted, not delivered.
  Status send_generic_event(const OutboundMessage& message) const;
  // As send_generic_event, also returning what the delivery attempt did (for callers that must
  // report it). A channel the router does not list gives an empty outcome.
  Result<GenericManifestDeliveryOutcome> send_generic_event_with_outcome(const OutboundMessage& message) const;
  Result<GenericManifestDeliveryOutcome> dispatch_durable(const std::vector<ChannelKind>& channels,
                                                          const CanonicalOutboundMessage& message) const;
  GenericManifestDeliveryOutcome deliver_generic_manifest(const GenericNotificationManifest& manifest,
                                                          bool suppress_unconfigured) const;
  void recover_pending_except(std::string_view event_id) const;
  // Every pending generic manifest, delivered with unconfigured adapters suppressed.
  Result<GenericNotificationDrainReport> drain_pending() const;

 private:
  std::vector<ChannelKind> channels_;
  std::filesystem::path generic_outbox_dir_;
  std::map<ChannelKind, std::string> setup_errors_;
  std::shared_ptr<const Messenger> telegram_;
  std::shared_ptr<const Messenger> webex_;
  std::shared_ptr<const Messenger> teams_;
};

// The same as NotificationRouter::from_config.
Result<NotificationRouter> build_router(const config::NotificationConfig& notifications,
                                        const RouterOptions& options = {});

}  // namespace velmora::messaging
