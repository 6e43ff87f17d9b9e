/*
 * Keeps a durable claim for each event and channel, so that a notification once delivered or
 * suppressed is not handed out again. An acquisition takes the channel lock, runs the cleanup when
 * due and looks for the claim; if there is one, it clears the leftover outbox record and returns
 * nothing. Otherwise the caller gets a guard and ends it by completing, which writes the claim, or
 * by rescheduling, which rewrites the outbox record. The capacity lock is taken only while the
 * channel lock is held, and that order must stay the same everywhere to avoid a deadlock.
 */
#include "monitoring/adapter_claims.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include "json/fields.hpp"
#include "json/write.hpp"
#include "monitoring/lifecycle_session.hpp"
#include "platform/wall_clock.hpp"
#include "record_files/lock_file.hpp"
#include "record_files/record_file.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {
namespace {

using Outcome = NativeMacosLifecycleNotificationOutcome;
using Reason = NativeMacosLifecycleNotificationSuppressionReason;

// Positions in both tables are the enumerators' numeric values, because wire_name indexes with
// them. Reordering an enum without its table would change what stored claims mean, and an
// enumerator without an entry would read past the end.
constexpr std::array<std::string_view, 2> kOutcomeNames = {"delivered", "suppressed"};
constexpr std::array<std::string_view, 5> kReasonNames = {"preference_disabled", "authorization_denied",
                                                          "authorization_not_determined", "configuration_disabled",
                                                          "legacy_server_warning_decoder_backlog"};

// Reading and writing share this table, so a field added here changes both directions at once.
constexpr auto kClaimFields = json::record<AdapterDeliveryClaim>(
    "struct AdapterDeliveryClaim", json::required("schema_version", &AdapterDeliveryClaim::schema_version),
    json::required("event_id", &AdapterDeliveryClaim::event_id),
    json::required("adapter", &AdapterDeliveryClaim::adapter),
    json::required("delivered_at_unix_ms", &AdapterDeliveryClaim::delivered_at_unix_ms),
    json::defaulted("outcome", &AdapterDeliveryClaim::outcome, json::spellings<Outcome>(kOutcomeNames)),
    json::nullable("reason", &AdapterDeliveryClaim::reason, json::spellings<Reason>(kReasonNames)));

// The cleanup may leave the folder full; complete makes room for one more before it writes.
constexpr std::uint64_t kCleanupClaimsKept = kAdapterClaimCapacity;

// A filter by name only, which does not show that the content is a claim. The name is decoded
// lossily so that one with invalid UTF-8 can still be compared.
bool has_claim_name(const std::string& name) {
  const std::string decoded = text::lossy_utf8(name);
  return decoded.starts_with("delivery-") && decoded.ends_with(".json");
}

// One lock file per channel, so a slow send on one channel does not hold up another.
std::filesystem::path channel_lock_path(const std::filesystem::path& adapter_dir, ChannelKind channel) {
  return adapter_dir / (".adapter-" + std::string(messaging::wire_name(channel)) + ".lock");
}

// The cleanup of claims, old records and dead writers' temporary files, at most every six hours.
Status run_cleanup_when_due(const std::filesystem::path& adapter_dir, std::uint64_t now,
                            const rt::Interrupt& interrupt) {
  const std::filesystem::path stamp = adapter_dir / ".cleanup-stamp";
  if (!lifecycle_claim_cleanup_is_due(stamp, now)) return ok();
  // Completions take this lock too, so no claim is added while old ones are being counted and
  // removed. It is held until the function returns.
  const platform::UniqueFd capacity = TRY(lock_adapter_delivery_capacity(adapter_dir, interrupt));
  // The stamp is renewed only when both prunes succeed. After a failure the cleanup stays due and
  // the next acquisition tries again; the acquisition in progress goes on, because a failed prune
  // is not reported.
  if (prune_adapter_delivery_claims(adapter_dir, now, kCleanupClaimsKept) &&
      prune_adapter_delivery_outbox(adapter_dir, now)) {
    if (auto entries = record_files::bounded_listing(adapter_dir, SIZE_MAX, "")) {
      record_files::sweep_dead_writer_temps(*entries, adapter_directory_temp_prefixes());
    }
    (void)record_lifecycle_claim_cleanup(stamp, now);
  }
  return ok();
}

// The folder made, the channel lock taken, and the cleanup run when it is due: the steps every
// acquisition takes before it looks at one event.
Result<platform::UniqueFd> lock_channel(const std::filesystem::path& adapter_dir, ChannelKind channel,
                                        const rt::Interrupt& interrupt) {
  // The folder comes first because the lock file lives in it.
  TRY(record_files::create_directories(adapter_dir));
  platform::UniqueFd lock = TRY(record_files::acquire_lock(channel_lock_path(adapter_dir, channel), interrupt));
  // Runs under the channel lock just taken. An error here, such as a failed capacity lock, gives
  // up the acquisition and releases the channel.
  TRY(run_cleanup_when_due(adapter_dir, platform::unix_time_millis(), interrupt));
  return lock;
}

// More claim files than `keep` by name alone: only then is every claim read to prune the oldest.
Result<bool> claims_exceed(const std::filesystem::path& adapter_dir, std::size_t keep) {
  const auto entries = TRY(record_files::bounded_listing(adapter_dir, SIZE_MAX, ""));
  // Stops at the first claim over the limit: with keep = 2, the third matching name answers true.
  // Files count by name even if their content could not be read.
  std::size_t claims = 0;
  for (const auto& entry : entries)
    if (entry.type == record_files::EntryType::regular && has_claim_name(entry.name) && ++claims > keep) return true;
  return false;
}

}  // namespace

std::string_view wire_name(NativeMacosLifecycleNotificationOutcome outcome) noexcept {
  return kOutcomeNames[static_cast<std::size_t>(outcome)];
}
std::string_view wire_name(NativeMacosLifecycleNotificationSuppressionReason reason) noexcept {
  return kReasonNames[static_cast<std::size_t>(reason)];
}

// A delivery carries no reason and a suppression must carry one. The macOS channel accepts the
// preference, authorization and decoder backlog reasons but not ConfigurationDisabled; the other
// channels accept only that one. Reading and completing both apply this rule, so a change here
// also decides which stored claims remain readable.
bool outcome_allowed(ChannelKind channel, Outcome outcome, std::optional<Reason> reason) noexcept {
  if (channel == ChannelKind::Broadcast) return false;
  if (outcome == Outcome::Delivered) return !reason.has_value();
  if (!reason) return false;
  if (channel == ChannelKind::NativeMacos) {
    return *reason == Reason::PreferenceDisabled || *reason == Reason::AuthorizationDenied ||
           *reason == Reason::AuthorizationNotDetermined || *reason == Reason::LegacyServerWarningDecoderBacklog;
  }
  return *reason == Reason::ConfigurationDisabled;
}

// The digest takes in both event id and channel, so an event sent on two channels has two
// independent claims.
std::filesystem::path adapter_delivery_claim_path(const std::filesystem::path& adapter_dir, std::string_view event_id,
                                                  ChannelKind channel) {
  return adapter_dir / ("delivery-" + adapter_record_digest(event_id, channel) + ".json");
}

// Checks only the shape of the record; schema version, identity and outcome are left to the
// callers.
Result<AdapterDeliveryClaim> parse_adapter_delivery_claim(std::string_view bytes) {
  return kClaimFields.read_document(bytes);
}

Result<std::optional<AdapterDeliveryClaim>> read_adapter_delivery_claim_record(const std::filesystem::path& path,
                                                                               std::string_view event_id,
                                                                               ChannelKind channel) {
  const auto bytes =
      TRY(record_files::read_bounded(path, kLifecycleRecordLimit, "notification adapter delivery claim is unsafe"));
  // A missing file is the normal answer for an event not yet settled. A damaged or mismatched
  // claim is an error instead, since treating it as missing would let the notification go out
  // twice.
  if (!bytes) return std::optional<AdapterDeliveryClaim>{};
  AdapterDeliveryClaim claim = TRY(parse_adapter_delivery_claim(*bytes));
  // The file name holds only a digest, so the event id and adapter inside must be compared with
  // the ones asked for.
  if (claim.schema_version != kAdapterClaimSchema || claim.event_id != event_id || channel == ChannelKind::Broadcast ||
      claim.adapter != messaging::wire_name(channel) || !outcome_allowed(channel, claim.outcome, claim.reason)) {
    return VelmoraError::message("notification adapter delivery claim is invalid");
  }
  return std::optional<AdapterDeliveryClaim>(std::move(claim));
}

// True for a suppressed claim as well as a delivered one: either settles the event.
Result<bool> read_adapter_delivery_claim(const std::filesystem::path& path, std::string_view event_id,
                                         ChannelKind channel) {
  return TRY(read_adapter_delivery_claim_record(path, event_id, channel)).has_value();
}

Status write_adapter_delivery_claim(const std::filesystem::path& path, const AdapterDeliveryClaim& claim) {
  if (!path.has_parent_path()) return VelmoraError::message("notification adapter delivery claim has no parent");
  const std::string bytes = TRY(json::dump_exact(kClaimFields.write(claim), false)) + "\n";
  // The temporary name does not start with "delivery-", so a scan for claims passes over a
  // half-written file.
  return record_files::write_atomically(path, ".adapter-delivery.", bytes);
}

// Works in two passes: claims past the retention time go first, then the oldest of the rest until
// keep remain. Files that cannot be read or parsed, or that have another schema version, are left
// in place and not counted. A failed removal is ignored, so success does not promise that the
// folder is within the limit.
Status prune_adapter_delivery_claims(const std::filesystem::path& adapter_dir, std::uint64_t now_unix_ms,
                                     std::size_t keep) {
  const auto entries = TRY(record_files::bounded_listing(adapter_dir, SIZE_MAX, ""));
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> kept;
  for (const auto& entry : entries) {
    if (entry.type != record_files::EntryType::regular || !has_claim_name(entry.name)) continue;
    // A file over the record bound is skipped as unreadable.
    auto bytes = record_files::read_bounded(entry.path, kLifecycleRecordLimit, "unsafe");
    // Covers both a failed read and a file that vanished after the listing.
    if (!bytes || !*bytes) continue;
    auto claim = parse_adapter_delivery_claim(**bytes);
    if (!claim || claim->schema_version != kAdapterClaimSchema) continue;
    // A claim dated in the future, as after the clock was set back, gets age 0; plain subtraction
    // would wrap to a huge age and delete it.
    const std::uint64_t age = now_unix_ms > claim->delivered_at_unix_ms ? now_unix_ms - claim->delivered_at_unix_ms : 0;
    if (age > kLifecycleRetentionMillis) {
      (void)record_files::remove_if_present(entry.path);
      continue;
    }
    kept.emplace_back(claim->delivered_at_unix_ms, entry.path);
  }
  if (kept.size() > keep) {
    // Pairs sort by time and then by path, so claims of the same millisecond have a fixed order.
    std::sort(kept.begin(), kept.end());
    // With keep = 2 and survivors from times 10, 20, 30 and 40, the indexes 0 and 1 are removed
    // and 30 and 40 stay.
    for (std::size_t i = 0; i + keep < kept.size(); ++i) (void)record_files::remove_if_present(kept[i].second);
  }
  return ok();
}

// The first attempt waits 30 s, the second 60 s, the third 120 s; the eighth would wait 3840 s and
// is held at one hour. Limiting the doublings to 20 keeps the shift within 64 bits. A provider's
// delay can only lengthen the wait, up to 24 hours: on the second attempt 45000 ms still gives
// 60000, while 90000 ms gives 90000.
std::uint64_t adapter_retry_delay_millis(std::uint32_t new_attempt_count, std::optional<std::uint64_t> retry_after) {
  const std::uint32_t doublings = new_attempt_count == 0 ? 0 : std::min<std::uint32_t>(new_attempt_count - 1, 20);
  const std::uint64_t backoff = std::min<std::uint64_t>(30'000ULL << doublings, 3'600'000);
  if (!retry_after) return backoff;
  return std::max(backoff, std::min<std::uint64_t>(*retry_after, 86'400'000));
}

// An empty optional means the event is already settled and must not be sent. A null message skips
// storing an outbox record.
Result<std::optional<AdapterDeliveryClaimGuard>> AdapterDeliveryClaimGuard::acquire_internal(
    const std::filesystem::path& state_root, std::string_view event_id, ChannelKind channel,
    const messaging::OutboundMessage* message, const rt::Interrupt& interrupt) {
  if (channel == ChannelKind::Broadcast || !messaging::is_lifecycle_event_id(event_id)) {
    return VelmoraError::message("notification adapter delivery identity is invalid");
  }
  const std::filesystem::path adapter_dir = adapter_delivery_directory(state_root);
  platform::UniqueFd lock = TRY(lock_channel(adapter_dir, channel, interrupt));
  const auto claim = adapter_delivery_claim_path(adapter_dir, event_id, channel);
  const auto outbox = adapter_delivery_outbox_path(adapter_dir, event_id, channel);
  if (TRY(read_adapter_delivery_claim(claim, event_id, channel))) {
    // A record can outlive its claim when a completion stopped between writing the one and
    // removing the other; this finishes that work.
    TRY(remove_adapter_delivery_outbox_if_present(outbox));
    return std::optional<AdapterDeliveryClaimGuard>{};
  }
  // The record is on disk before the caller gets the guard, so if the process ends during the
  // send, the message can still be found as pending.
  if (message != nullptr)
    TRY(ensure_adapter_delivery_outbox(adapter_dir, outbox, event_id, channel, *message, interrupt));
  // The lock moves into the guard, so the channel stays locked for as long as the caller holds it.
  return std::optional<AdapterDeliveryClaimGuard>(
      AdapterDeliveryClaimGuard(claim, outbox, std::string(event_id), std::move(lock), channel));
}

// The caller must already hold the channel lock. The lock argument is empty when a lease holds it
// instead, and is otherwise handed on to the guard. Broadcast is not tested here because both
// callers refuse it earlier.
Result<std::optional<AdapterDeliveryClaimGuard::Pending>> AdapterDeliveryClaimGuard::pending_under_lock(
    const std::filesystem::path& adapter_dir, std::string_view event_id, ChannelKind channel, platform::UniqueFd lock) {
  using Out = std::optional<Pending>;
  if (!messaging::is_lifecycle_event_id(event_id)) {
    return VelmoraError::message("notification adapter delivery identity is invalid");
  }
  const auto claim = adapter_delivery_claim_path(adapter_dir, event_id, channel);
  const auto outbox = adapter_delivery_outbox_path(adapter_dir, event_id, channel);
  if (TRY(read_adapter_delivery_claim(claim, event_id, channel))) {
    TRY(remove_adapter_delivery_outbox_if_present(outbox));
    return Out{};
  }
  auto record = TRY(read_adapter_delivery_outbox(outbox, channel));
  if (!record) return Out{};
  if (record->event_id != event_id) return VelmoraError::message("lifecycle notification outbox identity changed");
  // Rebuilt before the guard exists, so a record that cannot be turned into a message gives an
  // error and stays in the outbox.
  messaging::OutboundMessage message = TRY(record->message(channel));
  return Out{Pending{AdapterDeliveryClaimGuard(claim, outbox, std::string(event_id), std::move(lock), channel),
                     std::move(*record), std::move(message)}};
}

Result<std::optional<AdapterDeliveryClaimGuard::Pending>> AdapterDeliveryClaimGuard::acquire_pending(
    const std::filesystem::path& state_root, std::string_view event_id, ChannelKind channel,
    const rt::Interrupt& interrupt) {
  if (channel == ChannelKind::Broadcast || !messaging::is_lifecycle_event_id(event_id)) {
    return VelmoraError::message("notification adapter delivery identity is invalid");
  }
  const std::filesystem::path adapter_dir = adapter_delivery_directory(state_root);
  platform::UniqueFd lock = TRY(lock_channel(adapter_dir, channel, interrupt));
  return pending_under_lock(adapter_dir, event_id, channel, std::move(lock));
}

Result<std::optional<AdapterDeliveryClaimGuard::Pending>> AdapterDeliveryClaimGuard::acquire_pending_async(
    const std::filesystem::path& state_root, std::string_view event_id, ChannelKind channel,
    const rt::Interrupt& interrupt) {
  // Runs on the calling thread despite its name; what it adds is turning a standard exception into
  // an ordinary error result.
  try {
    return acquire_pending(state_root, event_id, channel, interrupt);
  } catch (const std::exception&) {
    return VelmoraError::message("notification adapter delivery lock task failed");
  }
}

// Takes the channel lock and checks for a due cleanup once for a whole series of events, instead
// of once for each.
Result<AdapterDeliveryChannelLease> AdapterDeliveryChannelLease::acquire(const std::filesystem::path& state_root,
                                                                         ChannelKind channel,
                                                                         const rt::Interrupt& interrupt) {
  if (channel == ChannelKind::Broadcast) {
    return VelmoraError::message("notification adapter delivery identity is invalid");
  }
  std::filesystem::path adapter_dir = adapter_delivery_directory(state_root);
  platform::UniqueFd lock = TRY(lock_channel(adapter_dir, channel, interrupt));
  return AdapterDeliveryChannelLease(std::move(adapter_dir), channel, std::move(lock));
}

Result<std::optional<AdapterDeliveryClaimGuard::Pending>> AdapterDeliveryChannelLease::acquire_pending(
    std::string_view event_id) const {
  try {
    // The guard gets an empty descriptor because the lease owns the lock. The lease must therefore
    // outlive every guard taken from it, or a completion would run without the channel locked.
    return AdapterDeliveryClaimGuard::pending_under_lock(adapter_dir_, event_id, channel_, platform::UniqueFd());
  } catch (const std::exception&) {
    return VelmoraError::message("notification adapter delivery lock task failed");
  }
}

Status AdapterDeliveryClaimGuard::complete(Outcome outcome, std::optional<Reason> reason) && {
  const AdapterDeliveryClaimGuard guard = std::move(*this);  // consumed: the locks close on return
  // Checked before anything is written, because a claim with a forbidden pair would be rejected by
  // every later read. On this or any other error before the claim is written, the outbox record
  // stays and the event remains pending.
  if (!outcome_allowed(guard.channel_, outcome, reason)) {
    return VelmoraError::message("notification adapter completion outcome is invalid");
  }
  if (!guard.claim_path_.has_parent_path()) {
    return VelmoraError::message("notification adapter delivery claim has no parent");
  }
  const std::filesystem::path adapter_dir = guard.claim_path_.parent_path();
  // Shared by all channels: without it, two channels completing at once could both see the last
  // free place and together exceed the capacity.
  platform::UniqueFd capacity = TRY(lock_adapter_delivery_capacity(adapter_dir));
  // Room for the claim about to be written. Reading every claim on each completion would cost a
  // drain of n records n times the whole folder, so the count by name decides whether to; claims
  // past 30 days go with the six-hourly cleanup.
  if (TRY(claims_exceed(adapter_dir, kAdapterClaimCapacity - 1))) {
    // Pruning to one below the capacity leaves the total at exactly the capacity once the new
    // claim is written.
    TRY(prune_adapter_delivery_claims(adapter_dir, platform::unix_time_millis(), kAdapterClaimCapacity - 1));
  }
  // schema_version keeps the type's default, which must equal kAdapterClaimSchema for the claim to
  // be accepted when read back.
  AdapterDeliveryClaim claim;
  claim.event_id = guard.event_id_;
  claim.adapter = std::string(messaging::wire_name(guard.channel_));
  claim.delivered_at_unix_ms = platform::unix_time_millis();
  claim.outcome = outcome;
  claim.reason = reason;
  // The claim is written before the record is removed. A stop in between leaves both, which the
  // next acquisition resolves; the reverse order could leave neither, and the event could be sent
  // again.
  TRY(write_adapter_delivery_claim(guard.claim_path_, claim));
  // The result is kept rather than returned at once, so the locks are released in order either
  // way. An error here does not undo the claim: the event is settled.
  const Status removed = remove_adapter_delivery_outbox_if_present(guard.outbox_path_);
  capacity.reset();  // the capacity lock before the channel lock
  return removed;
}

Status AdapterDeliveryClaimGuard::commit() && { return std::move(*this).complete(Outcome::Delivered, std::nullopt); }

// Uses the reason that outcome_allowed refuses for the macOS channel, so there this returns an
// error; such a suppression goes through complete with its own reason.
Status AdapterDeliveryClaimGuard::suppress() && {
  return std::move(*this).complete(Outcome::Suppressed, Reason::ConfigurationDisabled);
}

// Writes no claim, so the event stays pending with a later due time. The guard is consumed even on
// an error, which releases its lock.
Status AdapterDeliveryClaimGuard::reschedule(const AdapterDeliveryOutboxRecord& record, std::uint64_t now_unix_ms,
                                             std::optional<std::uint64_t> retry_after_millis) && {
  const AdapterDeliveryClaimGuard guard = std::move(*this);
  // Prevents a record of another event or channel from overwriting this guard's outbox file.
  if (record.event_id != guard.event_id_ || record.adapter != messaging::wire_name(guard.channel_)) {
    return VelmoraError::message("lifecycle notification outbox identity changed");
  }
  AdapterDeliveryOutboxRecord next = record;
  // The count stops at 31, so it cannot overflow; by then the backoff has long reached its
  // one-hour limit.
  next.attempt_count = record.attempt_count >= 31 ? 31 : record.attempt_count + 1;
  const std::uint64_t delay = adapter_retry_delay_millis(next.attempt_count, retry_after_millis);
  // A sum past the largest value is held there, since wrapping round would make the retry due at
  // once.
  next.next_attempt_at_unix_ms = now_unix_ms > UINT64_MAX - delay ? UINT64_MAX : now_unix_ms + delay;
  return write_adapter_delivery_outbox(guard.outbox_path_, next);
}

}  // namespace velmora::monitoring
