/*
 * Takes a notification either straight to one channel object or through the durable outbox. A
 * broadcast or generic event passes through dispatch_durable, which admits a manifest, and
 * deliver_generic_manifest, which reserves an adapter, calls send for that single channel and
 * completes the reservation. So send is both the entry point for a broadcast and the last step of
 * its delivery. channels_ decides which adapters are served; setup_errors_ and the channel
 * pointers decide how a single send ends. Admit, reserve, send and complete must stay in this
 * order, since completion needs the id handed out by the reservation.
 */
#include "messaging/router.hpp"

#include <algorithm>

#include "messaging/provider_http.hpp"
#include "messaging/redaction.hpp"
#include "messaging/server_notifications.hpp"
#include "messaging/telegram.hpp"

namespace velmora::messaging {
namespace {

// The separator goes in only once out holds text, so "a" and "b" with "; " give "a; b", while an
// empty first text leaves no leading separator.
std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

std::string adapter_text(ChannelKind adapter, std::string_view middle, std::string_view tail) {
  return std::string(wire_name(adapter)) + std::string(middle) + std::string(tail);
}

}  // namespace

// Appends in order, so errors of earlier merges stay in front. other must be a different object,
// because a vector can't insert its own range into itself.
void GenericManifestDeliveryOutcome::merge(const GenericManifestDeliveryOutcome& other) {
  report.merge(other.report);
  errors.insert(errors.end(), other.errors.begin(), other.errors.end());
}

Result<NotificationRouter> NotificationRouter::from_config(const config::NotificationConfig& notifications,
                                                           const RouterOptions& options) {
  HttpClient client = TRY(secure_provider_http_client());
  NotificationRouter router = without_channels(generic_outbox_directory());
  const DeviceRequestSignerRef signer = options.signer ? options.signer : default_device_request_signer();
  const std::string_view origin =
      options.bot_api_origin.empty() ? telegram::kBotApiOrigin : std::string_view(options.bot_api_origin);
  if (notifications.telegram.enabled) {
    // Listed before the build is tried, so a channel that fails to build still takes part in
    // broadcasts and shows up there as a failed adapter with its setup error, instead of being
    // skipped silently.
    router.channels_.push_back(ChannelKind::Telegram);
    auto merged = notifications.with_local_notification_credentials();
    if (!merged) {
      router.record_setup_error(ChannelKind::Telegram, merged.error());
    } else if (auto built = telegram::TelegramMessenger::from_config(client, merged->telegram, origin, signer);
               !built) {
      router.record_setup_error(ChannelKind::Telegram, built.error());
    } else if (*built) {
      router.telegram_ = std::move(**built);
    }
  }
  // Shared build step for the two relay channels. It captures locals by reference, so it must not
  // outlive this call. A null slot without a setup error is possible when the factory yields no
  // messenger.
  const auto relay = [&](ChannelKind kind, bool enabled, std::shared_ptr<const Messenger>& slot) {
    if (!enabled) return;
    router.channels_.push_back(kind);
    auto built =
        server_notifications::ServerNotificationMessenger::from_config(notifications.relay, kind, true, signer);
    if (!built) {
      router.record_setup_error(kind, built.error());
    } else if (*built) {
      slot = std::move(**built);
    }
  };
  relay(ChannelKind::Webex, notifications.webex.enabled, router.webex_);
  relay(ChannelKind::Teams, notifications.teams.enabled, router.teams_);
  return router;
}

NotificationRouter NotificationRouter::without_channels(std::filesystem::path generic_outbox_dir) {
  NotificationRouter router;
  router.generic_outbox_dir_ = std::move(generic_outbox_dir);
  return router;
}

Result<NotificationRouter> build_router(const config::NotificationConfig& notifications, const RouterOptions& options) {
  return NotificationRouter::from_config(notifications, options);
}

// Redacts before storing, because the text is handed out by setup_errors() and copied into the
// errors of send. A second failure for the same channel replaces the first.
void NotificationRouter::record_setup_error(ChannelKind channel, const VelmoraError& error) {
  setup_errors_[channel] = redact_sensitive_text(error.text());
}

Status NotificationRouter::send(const CanonicalOutboundMessage& message) const {
  const ChannelKind channel = message.message.channel;
  // Broadcast must be tested first: it has no channel object of its own. The durable path comes
  // back here once per adapter, so the message a manifest gives for an adapter must name that one
  // channel, or the calls would never end.
  if (channel == ChannelKind::Broadcast) return send_all(message);
  if (auto error = setup_errors_.find(channel); error != setup_errors_.end()) {
    return VelmoraError::message(std::string(wire_name(channel)) +
                                 " notification adapter is unavailable: " + error->second);
  }
  if (channel == ChannelKind::NativeMacos) {
    return VelmoraError::message("native macOS notifications require the signed native adapter");
  }
  // Broadcast and native have returned by now, so the last branch means Teams. A new channel kind
  // would fall into it too and needs its own case. All three operands are members of the same
  // type, so the reference binds without copying the pointer.
  const std::shared_ptr<const Messenger>& object =
      channel == ChannelKind::Telegram ? telegram_ : (channel == ChannelKind::Webex ? webex_ : teams_);
  if (!object) return ok();
  return object->send(message);
}

Status NotificationRouter::send(const OutboundMessage& message) const {
  const auto canonical_message = TRY(canonical(message));
  return send(canonical_message);
}

// Works on a copy, so the caller's message keeps its channel. Passing Broadcast here takes the
// durable path like any other broadcast.
Status NotificationRouter::send_to_channel(ChannelKind channel, const OutboundMessage& message) const {
  OutboundMessage addressed = message;
  addressed.channel = channel;
  return send(addressed);
}

Status NotificationRouter::send_all(const CanonicalOutboundMessage& message) const {
  return send_durable(channels_, message, "broadcast send failed");
}

// Folds the step errors into one status: errors "x" and "y" under label "L" give "L: x; y". A
// failed admission comes back as it is, without the label. Adapters that are settled or not yet
// due add no error, so success doesn't prove that this call sent anything.
Status NotificationRouter::send_durable(const std::vector<ChannelKind>& channels,
                                        const CanonicalOutboundMessage& message, std::string_view label) const {
  const GenericManifestDeliveryOutcome outcome = TRY(dispatch_durable(channels, message));
  if (outcome.errors.empty()) return ok();
  return VelmoraError::message(std::string(label) + ": " + joined(outcome.errors, "; "));
}

Result<GenericManifestDeliveryOutcome> NotificationRouter::send_generic_event_with_outcome(
    const OutboundMessage& message) const {
  if (!message.event_id) return VelmoraError::message("canonical notification event id is missing");
  auto id = TRY(CanonicalNotificationEventId::parse(*message.event_id));
  // The identity is checked before the channel, so a bad id is an error even for a channel that is
  // not listed.
  if (id.is_lifecycle()) return VelmoraError::message("generic notification identity must be a lowercase UUID");
  std::vector<ChannelKind> channels;
  switch (message.channel) {
    case ChannelKind::Telegram:
    case ChannelKind::Webex:
    case ChannelKind::Teams:
      if (std::find(channels_.begin(), channels_.end(), message.channel) == channels_.end()) {
        return GenericManifestDeliveryOutcome{};
      }
      channels.push_back(message.channel);
      break;
    case ChannelKind::Broadcast:
      channels = channels_;
      break;
    case ChannelKind::NativeMacos:
      return VelmoraError::message("native macOS notifications require the signed native adapter");
  }
  return dispatch_durable(channels, CanonicalOutboundMessage{std::move(id), message});
}

Status NotificationRouter::send_generic_event(const OutboundMessage& message) const {
  // Only a failure before delivery, such as a bad id or a refused admission, passes through TRY.
  // Errors held inside the outcome are dropped here.
  TRY(send_generic_event_with_outcome(message));
  return ok();
}

Result<GenericManifestDeliveryOutcome> NotificationRouter::dispatch_durable(
    const std::vector<ChannelKind>& channels, const CanonicalOutboundMessage& message) const {
  if (channels.empty()) return GenericManifestDeliveryOutcome{};
  const DurableGenericNotificationOutbox outbox(generic_outbox_dir_);
  // Admission comes before any send; if it fails, nothing goes out and no older manifest is
  // retried.
  const GenericNotificationManifest manifest = TRY(outbox.admit(message.message, channels));
  GenericManifestDeliveryOutcome outcome = deliver_generic_manifest(manifest, false);
  // The new manifest goes first and is then left out of recovery, so one call doesn't attempt it
  // twice. What happens to the older ones is not part of the returned outcome.
  recover_pending_except(manifest.event_id);
  return outcome;
}

// Serves the adapters one by one; a failure is noted and the loop goes on, so one broken channel
// doesn't hold up the next. With suppress_unconfigured an unlisted adapter is suppressed in the
// outbox, otherwise it is only counted as inspected and left alone.
GenericManifestDeliveryOutcome NotificationRouter::deliver_generic_manifest(const GenericNotificationManifest& manifest,
                                                                            bool suppress_unconfigured) const {
  GenericManifestDeliveryOutcome outcome;
  auto adapters = manifest.validate();
  if (!adapters) {
    outcome.errors.push_back(adapters.error().text());
    return outcome;
  }
  const DurableGenericNotificationOutbox outbox(generic_outbox_dir_);
  for (const ChannelKind adapter : *adapters) {
    outcome.report.record_inspected(adapter);
    const bool listed = std::find(channels_.begin(), channels_.end(), adapter) != channels_.end();
    if (!listed) {
      if (!suppress_unconfigured) continue;
      if (auto suppressed = outbox.suppress(manifest, adapter); suppressed) {
        outcome.report.record_suppressed(adapter);
      } else {
        outcome.report.record_failed(adapter);
        outcome.errors.push_back(adapter_text(adapter, " durable suppression failed: ", suppressed.error().text()));
      }
      continue;
    }
    auto reservation = outbox.reserve(manifest, adapter);
    if (!reservation) {
      outcome.report.record_failed(adapter);
      outcome.errors.push_back(adapter_text(adapter, " durable reservation failed: ", reservation.error().text()));
      continue;
    }
    if (std::holds_alternative<GenericAdapterReservation::Settled>(reservation->value)) continue;
    // InFlight adds an error but NotDue below does not, though both count as busy: a broadcast
    // therefore fails on a delivery already running, yet not on one waiting for its retry time.
    if (std::holds_alternative<GenericAdapterReservation::InFlight>(reservation->value)) {
      outcome.report.record_busy(adapter);
      outcome.errors.push_back(adapter_text(adapter, " delivery is already pending", ""));
      continue;
    }
    if (std::holds_alternative<GenericAdapterReservation::NotDue>(reservation->value)) {
      outcome.report.record_busy(adapter);
      continue;
    }
    // The three other states have left the loop body above. std::get throws on any further
    // alternative, so a new one must be handled before this line.
    const std::string reservation_id = std::get<GenericAdapterReservation::Reserved>(reservation->value).reservation_id;
    auto message = manifest.message(adapter);
    if (!message) {
      outcome.report.record_failed(adapter);
      outcome.errors.push_back(adapter_text(adapter, " immutable payload recovery failed: ", message.error().text()));
      // The reservation is already held, so it has to be completed as failed even though nothing
      // was sent. There is no provider answer, hence no retry delay.
      if (auto released =
              outbox.complete(manifest, adapter, reservation_id, GenericAdapterCompletion::failed(std::nullopt));
          !released) {
        outcome.errors.push_back(
            adapter_text(adapter, " durable reservation release failed: ", released.error().text()));
      }
      continue;
    }
    const Status sent = send(*message);
    if (sent) {
      // Delivered is counted only after the outbox has recorded the success. If recording fails,
      // the adapter counts as failed although send succeeded.
      if (auto completed = outbox.complete(manifest, adapter, reservation_id, GenericAdapterCompletion::success());
          !completed) {
        outcome.report.record_failed(adapter);
        outcome.errors.push_back(adapter_text(adapter, " durable completion failed: ", completed.error().text()));
      } else {
        outcome.report.record_delivered(adapter);
      }
      continue;
    }
    // Only a NotificationDelivery error can carry a provider's delay. Other errors, such as a
    // setup error, release the reservation with no delay.
    std::optional<std::uint64_t> retry_after;
    if (const auto* delivery = sent.error().as<VelmoraError::NotificationDelivery>()) {
      retry_after = delivery->retry_after_millis;
    }
    outcome.report.record_failed(adapter);
    outcome.errors.push_back(adapter_text(adapter, ": ", redact_sensitive_text(sent.error().text())));
    if (auto released =
            outbox.complete(manifest, adapter, reservation_id, GenericAdapterCompletion::failed(retry_after));
        !released) {
      outcome.errors.push_back(adapter_text(adapter, " durable reservation release failed: ", released.error().text()));
    }
  }
  return outcome;
}

void NotificationRouter::recover_pending_except(std::string_view event_id) const {
  const DurableGenericNotificationOutbox outbox(generic_outbox_dir_);
  auto pending = outbox.pending();
  // Recovery is a side task of a new notification, so an unreadable outbox ends it quietly;
  // drain_pending returns the same failure to its caller.
  if (!pending) return;
  for (const auto& manifest : *pending) {
    if (manifest.event_id == event_id) continue;
    (void)deliver_generic_manifest(manifest, false);
  }
}

Result<GenericNotificationDrainReport> NotificationRouter::drain_pending() const {
  const DurableGenericNotificationOutbox outbox(generic_outbox_dir_);
  const auto pending = TRY(outbox.pending());
  GenericManifestDeliveryOutcome merged;
  // Suppression is on here, unlike in recovery. Only the counts are returned; the merged error
  // texts are dropped.
  for (const auto& manifest : pending) merged.merge(deliver_generic_manifest(manifest, true));
  return merged.report;
}

}  // namespace velmora::messaging
