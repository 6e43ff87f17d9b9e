/*
 * Decides which adapter may deliver a stored notification and records how that went, by rewriting
 * one claim record per manifest and adapter. A delivery runs from pending_in_state_dir to
 * reserve_in_state_dir, then the send itself outside the lock, then complete_in_state_dir with the
 * id that reserve handed out; suppress_in_state_dir settles an adapter without a send. These
 * operations take the outbox lock before they touch a claim and load it through read_claim, which
 * checks it and may write it back. The state between calls lives in the files, so separate
 * processes can share the work. The drain report just adds up counters, and the facade class turns
 * exceptions into errors.
 */
#include "messaging/generic_claims.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <array>
#include <exception>
#include <tuple>

#include "json/fields.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/wall_clock.hpp"

namespace velmora::messaging {
namespace {

// Listed in the order of the GenericClaimState enumerators; a new state needs its name at the
// matching position.
constexpr std::array<std::string_view, 4> kStateNames = {"pending", "retryable", "delivered", "suppressed"};

// The last two fields are defaulted so that a version 1 record without them still parses.
// read_claim checks separately that both keys are present where the schema or the state demands
// them.
constexpr auto kClaimFields = json::strict(json::record<GenericNotificationClaim>(
    "struct GenericNotificationClaim", json::required("schema_version", &GenericNotificationClaim::schema_version),
    json::required("event_id", &GenericNotificationClaim::event_id),
    json::required("adapter", &GenericNotificationClaim::adapter),
    json::required("manifest_sha256", &GenericNotificationClaim::manifest_sha256),
    json::required("state", &GenericNotificationClaim::state, json::spellings<GenericClaimState>(kStateNames)),
    json::required("updated_at_unix_ms", &GenericNotificationClaim::updated_at_unix_ms),
    json::nullable("reservation_id", &GenericNotificationClaim::reservation_id),
    json::defaulted("attempt_count", &GenericNotificationClaim::attempt_count),
    json::defaulted("next_attempt_at_unix_ms", &GenericNotificationClaim::next_attempt_at_unix_ms)));

VelmoraError claim_invalid() { return VelmoraError::message("generic notification adapter claim is invalid"); }
VelmoraError manifest_invalid() { return VelmoraError::message("generic notification manifest is invalid"); }

// The shape a claim must have in each state, checked on every read after the version 1 upgrade. A
// reservation id exists exactly while pending, and a due time exactly while retryable. Suppressed
// is the one state that may have zero attempts, because an adapter can be suppressed before
// anything was sent. Code that changes a state must set these fields along with it, or the next
// read rejects the record.
bool meets_state_rules(const GenericNotificationClaim& claim) {
  const bool counted = claim.attempt_count >= 1 && claim.attempt_count <= 31;
  switch (claim.state) {
    case GenericClaimState::Pending:
      return claim.reservation_id && is_valid_generic_reservation_id(*claim.reservation_id) && counted &&
             claim.next_attempt_at_unix_ms == 0;
    case GenericClaimState::Retryable:
      return !claim.reservation_id && counted && claim.next_attempt_at_unix_ms > claim.updated_at_unix_ms;
    case GenericClaimState::Delivered:
      return !claim.reservation_id && counted && claim.next_attempt_at_unix_ms == 0;
    case GenericClaimState::Suppressed:
      return !claim.reservation_id && claim.attempt_count <= 31 && claim.next_attempt_at_unix_ms == 0;
  }
  return false;
}

// The caller holds the outbox lock. The path comes from the claim's event id and the adapter
// argument, so claim.adapter must name that same adapter or read_claim will refuse the file.
Status write_claim(const std::filesystem::path& dir, const GenericNotificationClaim& claim, ChannelKind adapter) {
  return write_json_atomically(claim_path(dir, claim.event_id, adapter), TRY(generic_claim_json(claim)));
}

// The adapter must be eligible; the stored manifest must be the given one.
Status check_stored_manifest(const std::filesystem::path& dir, const GenericNotificationManifest& manifest) {
  // Read again under the lock, because pruning may have removed the manifest since the caller
  // obtained it. Without this step a claim could be written for a manifest that no longer exists.
  auto stored = TRY(read_manifest(dir, manifest.event_id));
  if (!stored) return manifest_invalid();
  if (!(*stored == manifest)) return VelmoraError::message("generic notification manifest changed");
  return ok();
}

// Validates the whole manifest on the way, so a malformed one fails here with its own error before
// the adapter is looked up.
Status require_eligible(const GenericNotificationManifest& manifest, ChannelKind adapter) {
  const auto channels = TRY(manifest.validate());
  if (std::find(channels.begin(), channels.end(), adapter) == channels.end()) return manifest_invalid();
  return ok();
}

// Stays at the maximum instead of wrapping, so a due time cannot land in the past and a counter
// cannot fall back to zero.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Runs the callable directly on the caller's thread. An error the callable returns passes through
// unchanged; a thrown std::exception is replaced by the fixed failure text, and its own message is
// dropped.
template <class F>
auto task(std::string_view failure, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception&) {
    return VelmoraError::message(std::string(failure));
  }
}

}  // namespace

bool is_valid_generic_reservation_id(std::string_view text) noexcept { return is_canonical_lowercase_uuid(text); }

// Attempt 1 waits 60,000 ms, attempt 3 waits 240,000 ms, and attempt 7 would reach 3,840,000 ms
// and is cut to 3,600,000 ms. A provider delay can lengthen the wait but not shorten it: 600,000
// ms wins after attempt 1, while 10,000 ms changes nothing.
std::uint64_t generic_retry_delay_millis(std::uint32_t attempt_count, std::optional<std::uint64_t> retry_after_ms) {
  const std::uint32_t doublings = attempt_count == 0 ? 0 : std::min<std::uint32_t>(attempt_count - 1, 31);
  std::uint64_t delay = 60'000;
  // Stops as soon as the hour is reached, so large attempt counts cannot overflow the product.
  for (std::uint32_t i = 0; i < doublings && delay < 3'600'000; ++i) delay *= 2;
  delay = std::min<std::uint64_t>(delay, 3'600'000);
  if (retry_after_ms) delay = std::max(delay, std::min<std::uint64_t>(*retry_after_ms, 86'400'000));
  return delay;
}

Result<std::string> generic_claim_json(const GenericNotificationClaim& claim) {
  return json::dump_exact(kClaimFields.write(claim), false);
}

// Returns an empty optional when there is no claim file, which callers treat as not yet attempted.
// The call can write to disk when it meets a version 1 record, so the caller must hold the outbox
// lock even if it just wants to look.
Result<std::optional<GenericNotificationClaim>> read_claim(const std::filesystem::path& dir,
                                                           const GenericNotificationManifest& manifest,
                                                           ChannelKind adapter) {
  const std::filesystem::path path = claim_path(dir, manifest.event_id, adapter);
  const auto bytes = TRY(read_safe(path));
  if (!bytes) return std::optional<GenericNotificationClaim>{};
  const json::Value value = TRY(json::parse(*bytes));
  if (!value.is_object()) return claim_invalid();
  // Taken from the raw JSON, because after the typed read a missing key looks the same as a stored
  // zero.
  const bool both_keys = value.find("attempt_count") != nullptr && value.find("next_attempt_at_unix_ms") != nullptr;
  GenericNotificationClaim claim = TRY(kClaimFields.read(value));
  bool upgraded = false;
  if (claim.schema_version == kGenericClaimSchemaV1) {
    // Pending and delivered both imply at least one attempt, and the state rules demand it, so a
    // zero count is raised to 1 before they are checked.
    if ((claim.state == GenericClaimState::Pending || claim.state == GenericClaimState::Delivered) &&
        claim.attempt_count == 0) {
      claim.attempt_count = 1;
    }
    // A retryable record without these keys has no due time to carry over, and none is made up for
    // it.
    if (claim.state == GenericClaimState::Retryable && !both_keys) return claim_invalid();
    claim.schema_version = std::string(kGenericClaimSchema);
    upgraded = true;
  } else if (claim.schema_version != kGenericClaimSchema || !both_keys) {
    return claim_invalid();
  }
  // Ties the record to its place and content: it must belong to this event and adapter, and its
  // digest must match the manifest passed in. A claim made for different manifest content is
  // therefore refused rather than reused.
  if (!meets_state_rules(claim) || claim.event_id != manifest.event_id || claim.adapter != wire_name(adapter) ||
      claim.manifest_sha256 != TRY(manifest_digest(manifest)) || claim.updated_at_unix_ms == 0 ||
      claim_path(dir, claim.event_id, adapter) != path) {
    return claim_invalid();
  }
  // Written back after the checks have passed, so a rejected record stays on disk as it was.
  if (upgraded) TRY(write_claim(dir, claim, adapter));
  return std::optional<GenericNotificationClaim>(std::move(claim));
}

// Lists manifests with unfinished work, oldest first and at most one batch. A single unreadable or
// inconsistent record fails the whole listing instead of being skipped. Manifests whose pending
// claim is still within its lease are included too; reserve_in_state_dir later answers InFlight
// for them.
Result<std::vector<GenericNotificationManifest>> pending_in_state_dir(const std::filesystem::path& dir,
                                                                      const rt::Interrupt& interrupt) {
  struct stat st {};
  // Checked before locking because lock_outbox would create the directory; a plain query leaves no
  // trace when nothing was ever admitted.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::vector<GenericNotificationManifest>{};
  const platform::UniqueFd lock = TRY(lock_outbox(dir, interrupt));
  // Pruning comes before the listing so that expired manifests are not offered for delivery.
  TRY(prune_locked(dir, platform::unix_time_millis()));
  std::vector<GenericNotificationManifest> pending;
  for (const auto& entry : TRY(bounded_paths(dir))) {
    if (!entry.name.starts_with("event-") || !entry.name.ends_with(".json")) continue;
    const auto bytes = TRY(read_safe(entry.path));
    if (!bytes) return manifest_invalid();
    GenericNotificationManifest manifest = TRY(parse_generic_manifest(*bytes));
    const auto adapters = TRY(manifest.validate());
    // The file name must be the one derived from the event id inside, which rules out a renamed or
    // copied manifest.
    if (manifest_path(dir, manifest.event_id) != entry.path) return manifest_invalid();
    bool needs_delivery = false;
    for (const ChannelKind adapter : adapters) {
      const auto claim = TRY(read_claim(dir, manifest, adapter));
      // The loop carries on after a match, so the remaining claims are validated and upgraded in
      // the same pass.
      if (!claim || claim->state == GenericClaimState::Pending || claim->state == GenericClaimState::Retryable) {
        needs_delivery = true;
      }
    }
    if (needs_delivery) pending.push_back(std::move(manifest));
  }
  // Sorting precedes the cut to kGenericPendingBatch, so with 70 unfinished manifests the 64
  // oldest are returned. The event id breaks ties between equal times and keeps the order stable
  // from run to run.
  std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
    return std::tie(a.created_at_unix_ms, a.event_id) < std::tie(b.created_at_unix_ms, b.event_id);
  });
  if (pending.size() > kGenericPendingBatch) pending.resize(kGenericPendingBatch);
  return pending;
}

// Gives the caller the right to send for one adapter, or says why not. The new claim is on disk
// before the id is returned, so a crash during the send leaves a pending record that can be taken
// over once its lease runs out.
Result<GenericAdapterReservation> reserve_in_state_dir(const std::filesystem::path& dir,
                                                       const GenericNotificationManifest& manifest, ChannelKind adapter,
                                                       const rt::Interrupt& interrupt) {
  // Done before the lock, so an ineligible adapter is refused without creating the directory or
  // waiting.
  TRY(require_eligible(manifest, adapter));
  const platform::UniqueFd lock = TRY(lock_outbox(dir, interrupt));
  TRY(check_stored_manifest(dir, manifest));
  // Read after the lock is held, since waiting for it can take long enough to make an earlier time
  // stale.
  const std::uint64_t now = platform::unix_time_millis();
  const auto claim = TRY(read_claim(dir, manifest, adapter));
  std::uint32_t earlier = 0;
  if (claim) {
    switch (claim->state) {
      case GenericClaimState::Delivered:
      case GenericClaimState::Suppressed:
        return GenericAdapterReservation{GenericAdapterReservation::Settled{}};
      case GenericClaimState::Pending: {
        // A clock that moved backwards gives age 0, which keeps the claim in flight instead of
        // wrapping to a huge age. At exactly 60,000 ms the lease still holds; at 60,001 ms it can
        // be taken over.
        const std::uint64_t age = now > claim->updated_at_unix_ms ? now - claim->updated_at_unix_ms : 0;
        if (age <= kGenericReservationLeaseMillis)
          return GenericAdapterReservation{GenericAdapterReservation::InFlight{}};
        break;
      }
      case GenericClaimState::Retryable:
        if (claim->next_attempt_at_unix_ms > now) return GenericAdapterReservation{GenericAdapterReservation::NotDue{}};
        break;
    }
    earlier = claim->attempt_count;
  }
  GenericNotificationClaim reserved;
  reserved.event_id = manifest.event_id;
  reserved.adapter = std::string(wire_name(adapter));
  reserved.manifest_sha256 = TRY(manifest_digest(manifest));
  reserved.state = GenericClaimState::Pending;
  reserved.updated_at_unix_ms = now;
  // A fresh id on each reservation. When an expired claim is taken over, the former holder's id no
  // longer matches and its late completion is refused.
  reserved.reservation_id = CanonicalNotificationEventId::new_generic().text();
  // The count stays at 31, the highest value the state rules accept, so further retries remain
  // possible without producing an invalid record.
  reserved.attempt_count = std::min<std::uint32_t>(earlier + 1, 31);
  reserved.next_attempt_at_unix_ms = 0;
  TRY(write_claim(dir, reserved, adapter));
  return GenericAdapterReservation{GenericAdapterReservation::Reserved{*reserved.reservation_id}};
}

// Needs the id from the reservation. The lease age is not checked, so a slow sender can still
// complete after 60 s as long as nobody has reserved or suppressed the adapter meanwhile. The
// manifest is matched to the claim through the digest check in read_claim.
Status complete_in_state_dir(const std::filesystem::path& dir, const GenericNotificationManifest& manifest,
                             ChannelKind adapter, std::string_view reservation_id, GenericAdapterCompletion completion,
                             const rt::Interrupt& interrupt) {
  const platform::UniqueFd lock = TRY(lock_outbox(dir, interrupt));
  auto claim = TRY(read_claim(dir, manifest, adapter));
  if (!claim) return VelmoraError::message("generic notification adapter reservation is missing");
  if (claim->state != GenericClaimState::Pending || claim->reservation_id != reservation_id) {
    return VelmoraError::message("generic notification adapter reservation changed");
  }
  const std::uint64_t now = platform::unix_time_millis();
  // Both outcomes leave the pending state, and a claim that is not pending may not keep a
  // reservation id.
  claim->reservation_id.reset();
  claim->updated_at_unix_ms = now;
  if (completion.delivered) {
    claim->state = GenericClaimState::Delivered;
    claim->next_attempt_at_unix_ms = 0;
  } else {
    claim->state = GenericClaimState::Retryable;
    // The attempt was already counted when it was reserved, so the count is used as it stands: a
    // failed second attempt becomes due 120,000 ms from now unless the provider asked for longer.
    claim->next_attempt_at_unix_ms =
        saturating_add(now, generic_retry_delay_millis(claim->attempt_count, completion.retry_after_ms));
  }
  return write_claim(dir, *claim, adapter);
}

// Settles an adapter that is not to be sent to. Repeating the call succeeds without a write, and a
// delivered claim stays delivered.
Status suppress_in_state_dir(const std::filesystem::path& dir, const GenericNotificationManifest& manifest,
                             ChannelKind adapter, const rt::Interrupt& interrupt) {
  TRY(require_eligible(manifest, adapter));
  const platform::UniqueFd lock = TRY(lock_outbox(dir, interrupt));
  TRY(check_stored_manifest(dir, manifest));
  const auto claim = TRY(read_claim(dir, manifest, adapter));
  if (claim && (claim->state == GenericClaimState::Delivered || claim->state == GenericClaimState::Suppressed)) {
    return ok();
  }
  // Replaces a pending or retryable claim as well. If a send is under way, its later completion
  // fails with the "reservation changed" error. Reservation id and due time keep their empty
  // defaults, as the suppressed state requires.
  GenericNotificationClaim suppressed;
  suppressed.event_id = manifest.event_id;
  suppressed.adapter = std::string(wire_name(adapter));
  suppressed.manifest_sha256 = TRY(manifest_digest(manifest));
  suppressed.state = GenericClaimState::Suppressed;
  suppressed.updated_at_unix_ms = platform::unix_time_millis();
  // Keeps the number of attempts already made; 0 means none was reserved.
  suppressed.attempt_count = claim ? claim->attempt_count : 0;
  return write_claim(dir, suppressed, adapter);
}

// The first count for an adapter creates its map entry with zeros, so adapters without events do
// not appear in the report. The other record functions work the same way.
void GenericNotificationDrainReport::record_inspected(ChannelKind adapter) {
  totals.inspected = saturating_add(totals.inspected, 1);
  adapters[adapter].inspected = saturating_add(adapters[adapter].inspected, 1);
}
void GenericNotificationDrainReport::record_delivered(ChannelKind adapter) {
  totals.delivered = saturating_add(totals.delivered, 1);
  adapters[adapter].delivered = saturating_add(adapters[adapter].delivered, 1);
}
void GenericNotificationDrainReport::record_suppressed(ChannelKind adapter) {
  totals.suppressed = saturating_add(totals.suppressed, 1);
  adapters[adapter].suppressed = saturating_add(adapters[adapter].suppressed, 1);
}
void GenericNotificationDrainReport::record_busy(ChannelKind adapter) {
  totals.busy = saturating_add(totals.busy, 1);
  adapters[adapter].busy = saturating_add(adapters[adapter].busy, 1);
}
void GenericNotificationDrainReport::record_failed(ChannelKind adapter) {
  totals.failed = saturating_add(totals.failed, 1);
  adapters[adapter].failed = saturating_add(adapters[adapter].failed, 1);
}

// Adds totals and adapter counts separately rather than recomputing one from the other. Adapters
// known just to the other report gain an entry here.
void GenericNotificationDrainReport::merge(const GenericNotificationDrainReport& other) {
  const auto add = [](GenericAdapterDrainCounts& into, const GenericAdapterDrainCounts& from) {
    into.inspected = saturating_add(into.inspected, from.inspected);
    into.delivered = saturating_add(into.delivered, from.delivered);
    into.suppressed = saturating_add(into.suppressed, from.suppressed);
    into.busy = saturating_add(into.busy, from.busy);
    into.failed = saturating_add(into.failed, from.failed);
  };
  add(totals, other.totals);
  for (const auto& [adapter, counts] : other.adapters) add(adapters[adapter], counts);
}

// Like the other facade methods, this blocks the calling thread and passes no interrupt, so a wait
// for the lock cannot be cancelled through it.
Result<GenericNotificationManifest> DurableGenericNotificationOutbox::admit(const OutboundMessage& message,
                                                                            std::vector<ChannelKind> adapters) const {
  return task("generic notification admission task failed", [&]() -> Result<GenericNotificationManifest> {
    return admit_in_state_dir(state_dir_, message, adapters);
  });
}

Result<std::vector<GenericNotificationManifest>> DurableGenericNotificationOutbox::pending() const {
  return task("generic notification recovery task failed",
              [&]() -> Result<std::vector<GenericNotificationManifest>> { return pending_in_state_dir(state_dir_); });
}

Result<GenericAdapterReservation> DurableGenericNotificationOutbox::reserve(const GenericNotificationManifest& manifest,
                                                                            ChannelKind adapter) const {
  return task("generic notification reservation task failed", [&]() -> Result<GenericAdapterReservation> {
    return reserve_in_state_dir(state_dir_, manifest, adapter);
  });
}

// The lambda borrows reservation_id by reference, which holds because task runs it before
// returning.
Status DurableGenericNotificationOutbox::complete(const GenericNotificationManifest& manifest, ChannelKind adapter,
                                                  std::string_view reservation_id,
                                                  GenericAdapterCompletion completion) const {
  return task("generic notification completion task failed", [&]() -> Status {
    return complete_in_state_dir(state_dir_, manifest, adapter, reservation_id, completion);
  });
}

Status DurableGenericNotificationOutbox::suppress(const GenericNotificationManifest& manifest,
                                                  ChannelKind adapter) const {
  return task("generic notification suppression task failed",
              [&]() -> Status { return suppress_in_state_dir(state_dir_, manifest, adapter); });
}

}  // namespace velmora::messaging
