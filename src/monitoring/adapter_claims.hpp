#pragma once
// Delivery claims: each channel settles each lifecycle event once.
//
// Work on one channel's record happens under a claim guard: the channel's lock file
// (".adapter-{channel}.lock", held for the guard's whole life, including a send) with the paths
// and identity of the record. A guard is completed (the claim "delivery-{digest}.json" is written,
// then the record removed), rescheduled after a failed attempt (the record rewritten with a higher
// attempt count and a later due time), or dropped (the record stays as it was). A claim makes
// every later acquisition of that event and channel a no-op.
//
// Claim record (compact JSON and a line feed): schema_version
// ("velmora_notification_adapter_delivery.v1"), event_id, adapter, delivered_at_unix_ms,
// outcome ("delivered" / "suppressed"; read as delivered when absent), reason (null or a
// suppression reason; null when absent). Unknown members are ignored on reading. Outcome rule:
// delivered with no reason on any channel; suppressed on native_macos with preference_disabled,
// authorization_denied, authorization_not_determined or legacy_server_warning_decoder_backlog;
// suppressed on the other channels with configuration_disabled only.
//
// Lock order, in every process: the admission lock, then one channel lock at a time, then the
// capacity lock. Every lock is waited for at most 60 s. At most every six hours an acquisition
// also prunes claims (30 days, 8,192 kept) and old records and removes temporary files that
// crashed writers left, under the capacity lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "monitoring/adapter_outbox.hpp"

namespace velmora::monitoring {

enum class NativeMacosLifecycleNotificationOutcome : std::uint8_t { Delivered, Suppressed };
enum class NativeMacosLifecycleNotificationSuppressionReason : std::uint8_t {
  PreferenceDisabled,
  AuthorizationDenied,
  AuthorizationNotDetermined,
  ConfigurationDisabled,
  LegacyServerWarningDecoderBacklog,
};

std::string_view wire_name(NativeMacosLifecycleNotificationOutcome outcome) noexcept;
std::string_view wire_name(NativeMacosLifecycleNotificationSuppressionReason reason) noexcept;

inline constexpr std::string_view kAdapterClaimSchema = "velmora_notification_adapter_delivery.v1";
inline constexpr std::size_t kAdapterClaimCapacity = 8'192;

struct AdapterDeliveryClaim {
  std::string schema_version{kAdapterClaimSchema};
  std::string event_id;
  std::string adapter;
  std::uint64_t delivered_at_unix_ms = 0;
  NativeMacosLifecycleNotificationOutcome outcome = NativeMacosLifecycleNotificationOutcome::Delivered;
  std::optional<NativeMacosLifecycleNotificationSuppressionReason> reason;

  bool operator==(const AdapterDeliveryClaim&) const = default;
};

bool outcome_allowed(ChannelKind channel, NativeMacosLifecycleNotificationOutcome outcome,
                     std::optional<NativeMacosLifecycleNotificationSuppressionReason> reason) noexcept;

std::filesystem::path adapter_delivery_claim_path(const std::filesystem::path& adapter_dir, std::string_view event_id,
                                                  ChannelKind channel);
// The valid claim at the path, or none. Not a regular file or over 65,536 bytes: "notification
// adapter delivery claim is unsafe"; invalid for the event and channel: "notification adapter
// delivery claim is invalid"; Json on a parse failure.
Result<std::optional<AdapterDeliveryClaim>> read_adapter_delivery_claim_record(const std::filesystem::path& path,
                                                                               std::string_view event_id,
                                                                               ChannelKind channel);
Result<bool> read_adapter_delivery_claim(const std::filesystem::path& path, std::string_view event_id,
                                         ChannelKind channel);
Result<AdapterDeliveryClaim> parse_adapter_delivery_claim(std::string_view bytes);
// Replaces the claim atomically (temporary ".adapter-delivery.{pid}.{hex}.tmp"), unvalidated.
Status write_adapter_delivery_claim(const std::filesystem::path& path, const AdapterDeliveryClaim& claim);
// Removes claims delivered more than 30 days before now and, past `keep`, the oldest ones.
// Files that are not regular, over 65,536 bytes, unreadable, unparsable or of another schema are
// skipped.
Status prune_adapter_delivery_claims(const std::filesystem::path& adapter_dir, std::uint64_t now_unix_ms,
                                     std::size_t keep);

// The delay after a failed attempt: 30 s doubled per earlier failure, at most 1 h; a provider's
// delay (capped at 24 h) wins when it is longer.
std::uint64_t adapter_retry_delay_millis(std::uint32_t new_attempt_count, std::optional<std::uint64_t> retry_after);

class AdapterDeliveryClaimGuard {
 public:
  AdapterDeliveryClaimGuard(AdapterDeliveryClaimGuard&&) noexcept = default;
  AdapterDeliveryClaimGuard& operator=(AdapterDeliveryClaimGuard&&) noexcept = default;

  // A guard while the event is unsettled for the channel, none when a claim settles it (its
  // record is then removed). With a message, the channel's record is made sure to exist with its
  // payload. Broadcast or a malformed event id: "notification adapter delivery identity is
  // invalid".
  static Result<std::optional<AdapterDeliveryClaimGuard>> acquire_internal(
      const std::filesystem::path& state_root, std::string_view event_id, ChannelKind channel,
      const messaging::OutboundMessage* message, const rt::Interrupt& interrupt = rt::Interrupt::none());

  struct Pending;
  // The guard with the pending record and its message; none when settled or without a record.
  static Result<std::optional<Pending>> acquire_pending(const std::filesystem::path& state_root,
                                                        std::string_view event_id, ChannelKind channel,
                                                        const rt::Interrupt& interrupt = rt::Interrupt::none());
  // The same, with a failure of the acquisition itself (an exception) as "notification adapter
  // delivery lock task failed".
  static Result<std::optional<Pending>> acquire_pending_async(const std::filesystem::path& state_root,
                                                              std::string_view event_id, ChannelKind channel,
                                                              const rt::Interrupt& interrupt = rt::Interrupt::none());

  // Writes the claim (under the capacity lock, after pruning claims to 8,191 when more are there)
  // and removes the record. Claims older than 30 days go with the six-hourly cleanup. An outcome the channel does not
  // allow: "notification adapter completion outcome is invalid", nothing written.
  Status complete(NativeMacosLifecycleNotificationOutcome outcome,
                  std::optional<NativeMacosLifecycleNotificationSuppressionReason> reason) &&;
  Status commit() &&;
  Status suppress() &&;
  // Rewrites the record with one more failed attempt (at most 31) and the next due time.
  Status reschedule(const AdapterDeliveryOutboxRecord& record, std::uint64_t now_unix_ms,
                    std::optional<std::uint64_t> retry_after_millis) &&;

  const std::string& event_id() const noexcept { return event_id_; }
  ChannelKind channel() const noexcept { return channel_; }

 private:
  friend class AdapterDeliveryChannelLease;
  // The claim check and record reading of a pending acquisition, the channel lock held already:
  // `lock` is the guard's own lock, or an empty descriptor when a lease holds it.
  static Result<std::optional<Pending>> pending_under_lock(const std::filesystem::path& adapter_dir,
                                                           std::string_view event_id, ChannelKind channel,
                                                           platform::UniqueFd lock);

  AdapterDeliveryClaimGuard(std::filesystem::path claim_path, std::filesystem::path outbox_path, std::string event_id,
                            platform::UniqueFd lock_file, ChannelKind channel)
      : claim_path_(std::move(claim_path)),
        outbox_path_(std::move(outbox_path)),
        event_id_(std::move(event_id)),
        lock_file_(std::move(lock_file)),
        channel_(channel) {}

  std::filesystem::path claim_path_;
  std::filesystem::path outbox_path_;
  std::string event_id_;
  platform::UniqueFd lock_file_;
  ChannelKind channel_ = ChannelKind::NativeMacos;
};

// One channel's lock held for several records in turn, for a drain that works through many
// records of that channel: the lock is taken (and the cleanup run when due) once, and each
// record's guard then borrows it. A borrowed guard must be completed, rescheduled or dropped
// before the lease ends; its completion may run on another thread while the lease's owner looks
// at the next record (the files of different events never meet). Dropping the lease releases the
// lock.
class AdapterDeliveryChannelLease {
 public:
  // The identity, folder, lock and cleanup steps of an acquisition. Broadcast: "notification
  // adapter delivery identity is invalid".
  static Result<AdapterDeliveryChannelLease> acquire(const std::filesystem::path& state_root, ChannelKind channel,
                                                     const rt::Interrupt& interrupt = rt::Interrupt::none());
  // AdapterDeliveryClaimGuard::acquire_pending for one event under this lease, with a failure of
  // its own (an exception) as "notification adapter delivery lock task failed".
  Result<std::optional<AdapterDeliveryClaimGuard::Pending>> acquire_pending(std::string_view event_id) const;

  ChannelKind channel() const noexcept { return channel_; }
  // How long the lock has been held.
  std::chrono::steady_clock::duration held_for() const noexcept {
    return std::chrono::steady_clock::now() - acquired_at_;
  }

 private:
  AdapterDeliveryChannelLease(std::filesystem::path adapter_dir, ChannelKind channel, platform::UniqueFd lock)
      : adapter_dir_(std::move(adapter_dir)),
        channel_(channel),
        lock_(std::move(lock)),
        acquired_at_(std::chrono::steady_clock::now()) {}

  std::filesystem::path adapter_dir_;
  ChannelKind channel_;
  platform::UniqueFd lock_;
  std::chrono::steady_clock::time_point acquired_at_;
};

struct AdapterDeliveryClaimGuard::Pending {
  AdapterDeliveryClaimGuard guard;
  AdapterDeliveryOutboxRecord record;
  messaging::OutboundMessage message;
};

}  // namespace velmora::monitoring
