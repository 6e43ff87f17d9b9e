#pragma once
// Generic notification claims: the delivery state of one adapter of one generic manifest, and
// the reservation protocol that gives one engine task at a time the right to deliver it.
//
// Claim (compact JSON and a line feed): schema_version "velmora_generic_notification_claim.v2",
// event_id, adapter, manifest_sha256, state (pending, retryable, delivered, suppressed),
// updated_at_unix_ms (never 0), reservation_id (a lowercase UUID while pending, else null),
// attempt_count (0-31), next_attempt_at_unix_ms (after updated_at while retryable, else 0). A
// version 1 claim is upgraded on reading and written back as version 2. A claim that breaks a
// rule makes every operation that reads it fail ("generic notification adapter claim is
// invalid").
//
// Reservation: no claim, a due retryable claim, or a pending claim older than 60 s is reserved
// (a new pending claim and reservation id, one more attempt); a settled claim answers Settled, a
// younger pending one InFlight, a retryable one not yet due NotDue. Completion with the current
// reservation id makes the claim delivered, or retryable after 60 s doubled per attempt (at most
// 1 h; a longer provider delay, capped at 24 h, wins). Each operation holds the outbox lock; no
// lock is held while a message is sent: the 60 s lease stands in for it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/result.hpp"
#include "messaging/durable_outbox.hpp"

namespace velmora::messaging {

inline constexpr std::string_view kGenericClaimSchema = "velmora_generic_notification_claim.v2";
inline constexpr std::string_view kGenericClaimSchemaV1 = "velmora_generic_notification_claim.v1";
inline constexpr std::uint64_t kGenericReservationLeaseMillis = 60'000;
inline constexpr std::size_t kGenericPendingBatch = 64;

enum class GenericClaimState : std::uint8_t { Pending, Retryable, Delivered, Suppressed };

struct GenericNotificationClaim {
  std::string schema_version{kGenericClaimSchema};
  std::string event_id;
  std::string adapter;
  std::string manifest_sha256;
  GenericClaimState state = GenericClaimState::Pending;
  std::uint64_t updated_at_unix_ms = 0;
  std::optional<std::string> reservation_id;
  std::uint32_t attempt_count = 0;
  std::uint64_t next_attempt_at_unix_ms = 0;

  bool operator==(const GenericNotificationClaim&) const = default;
};

struct GenericAdapterReservation {
  struct Reserved {
    std::string reservation_id;
  };
  struct Settled {};
  struct InFlight {};
  struct NotDue {};
  std::variant<Reserved, Settled, InFlight, NotDue> value;
};

struct GenericAdapterCompletion {
  bool delivered = true;
  std::optional<std::uint64_t> retry_after_ms;  // for a failure

  static GenericAdapterCompletion success() { return {true, std::nullopt}; }
  static GenericAdapterCompletion failed(std::optional<std::uint64_t> retry_after) { return {false, retry_after}; }
};

struct GenericAdapterDrainCounts {
  std::uint64_t inspected = 0;
  std::uint64_t delivered = 0;
  std::uint64_t suppressed = 0;
  std::uint64_t busy = 0;
  std::uint64_t failed = 0;

  bool operator==(const GenericAdapterDrainCounts&) const = default;
};

struct GenericNotificationDrainReport {
  GenericAdapterDrainCounts totals;
  std::map<ChannelKind, GenericAdapterDrainCounts> adapters;

  void record_inspected(ChannelKind adapter);
  void record_delivered(ChannelKind adapter);
  void record_suppressed(ChannelKind adapter);
  void record_busy(ChannelKind adapter);
  void record_failed(ChannelKind adapter);
  void merge(const GenericNotificationDrainReport& other);

  bool operator==(const GenericNotificationDrainReport&) const = default;
};

bool is_valid_generic_reservation_id(std::string_view text) noexcept;
// 60 s doubled (attempt_count - 1) times, at most 1 h; a longer provider delay (capped at 24 h)
// replaces it.
std::uint64_t generic_retry_delay_millis(std::uint32_t attempt_count, std::optional<std::uint64_t> retry_after_ms);

Result<std::optional<GenericNotificationClaim>> read_claim(const std::filesystem::path& dir,
                                                           const GenericNotificationManifest& manifest,
                                                           ChannelKind adapter);
// The claim's compact JSON (for tests and the reservation writes).
Result<std::string> generic_claim_json(const GenericNotificationClaim& claim);

Result<std::vector<GenericNotificationManifest>> pending_in_state_dir(
    const std::filesystem::path& dir, const rt::Interrupt& interrupt = rt::Interrupt::none());
Result<GenericAdapterReservation> reserve_in_state_dir(const std::filesystem::path& dir,
                                                       const GenericNotificationManifest& manifest, ChannelKind adapter,
                                                       const rt::Interrupt& interrupt = rt::Interrupt::none());
Status complete_in_state_dir(const std::filesystem::path& dir, const GenericNotificationManifest& manifest,
                             ChannelKind adapter, std::string_view reservation_id, GenericAdapterCompletion completion,
                             const rt::Interrupt& interrupt = rt::Interrupt::none());
Status suppress_in_state_dir(const std::filesystem::path& dir, const GenericNotificationManifest& manifest,
                             ChannelKind adapter, const rt::Interrupt& interrupt = rt::Interrupt::none());

// The outbox's operations for the router and the drain: each runs its blocking function and
// turns a failure of the operation itself into its "... task failed" message.
class DurableGenericNotificationOutbox {
 public:
  explicit DurableGenericNotificationOutbox(std::filesystem::path state_dir) : state_dir_(std::move(state_dir)) {}

  Result<GenericNotificationManifest> admit(const OutboundMessage& message, std::vector<ChannelKind> adapters) const;
  Result<std::vector<GenericNotificationManifest>> pending() const;
  Result<GenericAdapterReservation> reserve(const GenericNotificationManifest& manifest, ChannelKind adapter) const;
  Status complete(const GenericNotificationManifest& manifest, ChannelKind adapter, std::string_view reservation_id,
                  GenericAdapterCompletion completion) const;
  Status suppress(const GenericNotificationManifest& manifest, ChannelKind adapter) const;

  const std::filesystem::path& state_dir() const noexcept { return state_dir_; }

 private:
  std::filesystem::path state_dir_;
};

}  // namespace velmora::messaging
