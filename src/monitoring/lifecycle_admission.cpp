/*
 * Admits a lifecycle notification event for a set of adapter channels so that an interrupted
 * admission can be resumed. A manifest is written first, then each channel is claimed briefly with
 * the message and its outbox is read back, and a commit record carrying the manifest's digest is
 * written last. Until that commit exists, the event does not count as admitted, and admitting it
 * again continues from the stored manifest. One lock file in the adapter directory is held across
 * pruning, manifest and commit. Pruning runs at the start of each admission and limits how many
 * manifests remain.
 */
#include "monitoring/lifecycle_admission.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <thread>

#include "digest/sha256.hpp"
#include "json/write.hpp"
#include "monitoring/adapter_claims.hpp"
#include "monitoring/adapter_outbox_codec.hpp"
#include "platform/wall_clock.hpp"
#include "record_files/lock_file.hpp"
#include "record_files/record_file.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {
namespace {

// These field names and their order are the on-disk format and also the input of the manifest
// digest. Changing either alters the digest recomputed for stored manifests, so their existing
// commits would no longer match.
constexpr auto kManifestFields = json::strict(json::record<LifecycleNotificationAdmissionManifest>(
    "struct LifecycleNotificationAdmissionManifest",
    json::required("schema_version", &LifecycleNotificationAdmissionManifest::schema_version),
    json::required("event_id", &LifecycleNotificationAdmissionManifest::event_id),
    json::required("created_at_unix_ms", &LifecycleNotificationAdmissionManifest::created_at_unix_ms),
    json::required("eligible_adapters", &LifecycleNotificationAdmissionManifest::eligible_adapters),
    json::required("payload", &LifecycleNotificationAdmissionManifest::payload, kAdapterPayloadFields)));

// The commit repeats the event id and binds itself to one exact manifest through
// `manifest_sha256`. It holds no payload, so it can only be checked with the manifest at hand.
constexpr auto kCommitFields = json::strict(json::record<LifecycleNotificationAdmissionCommit>(
    "struct LifecycleNotificationAdmissionCommit",
    json::required("schema_version", &LifecycleNotificationAdmissionCommit::schema_version),
    json::required("event_id", &LifecycleNotificationAdmissionCommit::event_id),
    json::required("manifest_sha256", &LifecycleNotificationAdmissionCommit::manifest_sha256),
    json::required("committed_at_unix_ms", &LifecycleNotificationAdmissionCommit::committed_at_unix_ms)));

VelmoraError manifest_invalid() {
  return VelmoraError::message("lifecycle notification admission manifest is invalid");
}
VelmoraError path_invalid() {
  return VelmoraError::message("lifecycle notification admission manifest path is invalid");
}

// Picks manifests out of a directory that also holds commits, outboxes and claims. Commit names
// start with `admitted-`, so they do not pass. The part between prefix and suffix is not checked
// here; load_listed_manifest compares the full path with the one derived from the event id.
bool is_manifest_name(const std::string& name) {
  return text::is_valid_utf8(name) && name.size() > 9 && name.starts_with("admission-") && name.ends_with(".json");
}

// Only parses. The comparison with the manifest happens in read_lifecycle_admission_commit.
Result<LifecycleNotificationAdmissionCommit> parse_commit(std::string_view bytes) {
  return kCommitFields.read_document(bytes);
}

// A listed manifest file read and checked against its name.
Result<LifecycleNotificationAdmissionManifest> load_listed_manifest(const std::filesystem::path& adapter_dir,
                                                                    const std::filesystem::path& path) {
  const auto bytes = TRY(read_bounded_admission_record(path));
  // The name came from a directory listing, so an absent file means it went away in between. That
  // is an error here, whereas read_lifecycle_admission_manifest treats absence as a normal empty
  // result.
  if (!bytes) return VelmoraError::message("lifecycle notification admission manifest disappeared");
  LifecycleNotificationAdmissionManifest manifest = TRY(parse_lifecycle_admission_manifest(*bytes));
  TRY(manifest.validate());
  // The file name is a hash of the event id, so a manifest copied or renamed to another
  // `admission-` name is rejected even when its content is valid.
  if (lifecycle_admission_manifest_path(adapter_dir, manifest.event_id) != path) return path_invalid();
  return manifest;
}

// Shared by manifest and commit; `record_name` only shapes the error text. The newline is added
// after serialisation and is not part of the digest, which is computed from the JSON text alone.
Status write_record(const std::filesystem::path& target, std::string_view record_name, std::string_view json_text) {
  if (!target.has_parent_path()) {
    return VelmoraError::message("lifecycle notification " + std::string(record_name) + " has no parent");
  }
  return record_files::write_atomically(target, ".admission.", std::string(json_text) + "\n");
}

// Admission of a validated candidate, under the admission lock.
Result<bool> admit_locked(const std::filesystem::path& state_dir, const std::filesystem::path& adapter_dir,
                          const LifecycleNotificationAdmissionManifest& candidate, const rt::Interrupt& interrupt) {
  // Pruning comes first so that finished or expired admissions free their places before capacity
  // is tested. Its errors end the admission, so one invalid manifest in the directory blocks new
  // events as well.
  const std::uint64_t remaining =
      TRY(prune_lifecycle_notification_admissions_locked(state_dir, platform::unix_time_millis()));
  // An event that already has a manifest is handled before the capacity test, so a retry can
  // complete even when the directory is full. The stored manifest is passed on instead of the
  // candidate, which keeps the first creation time and the digest derived from it.
  if (auto existing = TRY(read_lifecycle_admission_manifest(adapter_dir, candidate.event_id))) {
    if (!lifecycle_admission_manifest_matches(*existing, candidate)) {
      return VelmoraError::message("lifecycle notification admission manifest changed");
    }
    return complete_lifecycle_notification_admission_locked(state_dir, *existing, interrupt);
  }
  // `remaining` counts manifests kept by the prune, without the new one. With a capacity of N, the
  // Nth manifest is accepted when N-1 remain and the next is refused when N remain.
  if (remaining >= kAdmissionManifestCapacity) {
    return VelmoraError::message("lifecycle notification admission manifest capacity is exhausted");
  }
  TRY(write_lifecycle_admission_manifest(adapter_dir, candidate));
  // Completion works from what was read back from disk, so the commit's digest describes the
  // stored manifest and not just the one in memory.
  auto written = TRY(read_lifecycle_admission_manifest(adapter_dir, candidate.event_id));
  if (!written) return VelmoraError::message("lifecycle notification admission manifest is missing");
  return complete_lifecycle_notification_admission_locked(state_dir, *written, interrupt);
}

}  // namespace

// Brings a channel list into the order of `kAdapterChannels` with duplicates collapsed, so callers
// passing the same channels in different orders get equal manifests. An empty list, one containing
// Broadcast or one lacking NativeMacos is an error.
Result<std::vector<ChannelKind>> canonical_lifecycle_adapter_set(std::span<const ChannelKind> kinds) {
  const VelmoraError invalid = VelmoraError::message("lifecycle notification admission adapter set is invalid");
  if (kinds.empty()) return invalid;
  if (std::find(kinds.begin(), kinds.end(), ChannelKind::Broadcast) != kinds.end()) return invalid;
  if (std::find(kinds.begin(), kinds.end(), ChannelKind::NativeMacos) == kinds.end()) return invalid;
  std::vector<ChannelKind> out;
  for (const ChannelKind kind : messaging::kAdapterChannels) {
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) out.push_back(kind);
  }
  return out;
}

// Checks a manifest and returns its channels in canonical order. The stored list must already be
// canonical: the canonical form is rebuilt from it and compared, so a duplicated or reordered name
// fails instead of being repaired.
Result<std::vector<ChannelKind>> LifecycleNotificationAdmissionManifest::validate() const {
  std::vector<ChannelKind> listed;
  for (const std::string& name : eligible_adapters) {
    const auto kind = messaging::channel_kind_from_wire(name);
    if (!kind || *kind == ChannelKind::Broadcast) return manifest_invalid();
    listed.push_back(*kind);
  }
  std::vector<ChannelKind> canonical = TRY(canonical_lifecycle_adapter_set(listed));
  if (canonical != listed) return manifest_invalid();
  if (schema_version != kAdmissionManifestSchema || !messaging::is_lifecycle_event_id(event_id) ||
      created_at_unix_ms == 0) {
    return manifest_invalid();
  }
  // The payload is checked by building the outbox record the native channel would get and
  // validating that, so manifest and outbox share one set of payload rules. NativeMacos can stand
  // in because the canonical set requires it.
  AdapterDeliveryOutboxRecord native;
  native.event_id = event_id;
  native.adapter = std::string(messaging::wire_name(ChannelKind::NativeMacos));
  native.created_at_unix_ms = created_at_unix_ms;
  native.payload = payload;
  TRY(native.validate(ChannelKind::NativeMacos));
  return canonical;
}

// Hashes a fixed prefix, a NUL byte and the event id. The result names the manifest and commit
// files, so changing the prefix or separator would make existing files unreachable under their
// event ids. Hashing also gives names of fixed length whatever the id contains.
std::string lifecycle_admission_event_digest(std::string_view event_id) {
  std::string input = "velmora:lifecycle-notification-admission:v1";
  input.push_back('\0');
  input.append(event_id);
  return digest::sha256_hex(input);
}

// Hashes a fresh serialisation of the manifest instead of the file's bytes, so the trailing
// newline on disk plays no part. Every field counts, including `created_at_unix_ms`: the same
// event with another creation time has another digest.
Result<std::string> lifecycle_admission_manifest_digest(const LifecycleNotificationAdmissionManifest& manifest) {
  return digest::sha256_hex(TRY(json::dump_exact(kManifestFields.write(manifest), false)));
}

std::filesystem::path lifecycle_admission_manifest_path(const std::filesystem::path& adapter_dir,
                                                        std::string_view event_id) {
  return adapter_dir / ("admission-" + lifecycle_admission_event_digest(event_id) + ".json");
}

std::filesystem::path lifecycle_admission_commit_path(const std::filesystem::path& adapter_dir,
                                                      std::string_view event_id) {
  return adapter_dir / ("admitted-" + lifecycle_admission_event_digest(event_id) + ".json");
}

// An empty optional is taken by the callers as "no such record", while an error means the record
// could not be accepted. Files are read with `kLifecycleRecordLimit` as the bound.
Result<std::optional<std::string>> read_bounded_admission_record(const std::filesystem::path& path) {
  return record_files::read_bounded(path, kLifecycleRecordLimit, "lifecycle notification admission record is unsafe");
}

Result<LifecycleNotificationAdmissionManifest> parse_lifecycle_admission_manifest(std::string_view bytes) {
  return kManifestFields.read_document(bytes);
}

// The stored event id is compared with the requested one in addition to validation, since a valid
// manifest for a different event could sit under this name.
Result<std::optional<LifecycleNotificationAdmissionManifest>> read_lifecycle_admission_manifest(
    const std::filesystem::path& adapter_dir, std::string_view event_id) {
  const std::filesystem::path path = lifecycle_admission_manifest_path(adapter_dir, event_id);
  const auto bytes = TRY(read_bounded_admission_record(path));
  if (!bytes) return std::optional<LifecycleNotificationAdmissionManifest>{};
  LifecycleNotificationAdmissionManifest manifest = TRY(parse_lifecycle_admission_manifest(*bytes));
  TRY(manifest.validate());
  if (manifest.event_id != event_id || lifecycle_admission_manifest_path(adapter_dir, manifest.event_id) != path) {
    return path_invalid();
  }
  return std::optional<LifecycleNotificationAdmissionManifest>(std::move(manifest));
}

// Validates before writing, so an invalid manifest never replaces a stored one. The caller is
// expected to hold the admission lock.
Status write_lifecycle_admission_manifest(const std::filesystem::path& adapter_dir,
                                          const LifecycleNotificationAdmissionManifest& manifest) {
  TRY(manifest.validate());
  const std::string bytes = TRY(json::dump_exact(kManifestFields.write(manifest), false));
  return write_record(lifecycle_admission_manifest_path(adapter_dir, manifest.event_id), "admission manifest", bytes);
}

// Empty when there is no commit, which means the admission is unfinished. A commit that exists but
// has another schema, event, digest or a zero time is an error, not an unfinished admission, so it
// is never silently overwritten.
Result<std::optional<LifecycleNotificationAdmissionCommit>> read_lifecycle_admission_commit(
    const std::filesystem::path& adapter_dir, const LifecycleNotificationAdmissionManifest& manifest) {
  const std::filesystem::path path = lifecycle_admission_commit_path(adapter_dir, manifest.event_id);
  const auto bytes = TRY(read_bounded_admission_record(path));
  if (!bytes) return std::optional<LifecycleNotificationAdmissionCommit>{};
  LifecycleNotificationAdmissionCommit commit = TRY(parse_commit(*bytes));
  const std::string digest = TRY(lifecycle_admission_manifest_digest(manifest));
  if (commit.schema_version != kAdmissionCommitSchema || commit.event_id != manifest.event_id ||
      commit.committed_at_unix_ms == 0 || commit.manifest_sha256 != digest ||
      lifecycle_admission_commit_path(adapter_dir, commit.event_id) != path) {
    return VelmoraError::message("lifecycle notification admission commit is invalid");
  }
  return std::optional<LifecycleNotificationAdmissionCommit>(std::move(commit));
}

// The creation time is left out on purpose: each retry builds its candidate with the current time.
// A manifest stored at 1000 and a retry at 1010 match if event, adapters and payload are equal.
bool lifecycle_admission_manifest_matches(const LifecycleNotificationAdmissionManifest& on_disk,
                                          const LifecycleNotificationAdmissionManifest& candidate) {
  return on_disk.event_id == candidate.event_id && on_disk.eligible_adapters == candidate.eligible_adapters &&
         on_disk.payload == candidate.payload;
}

// Names the same file as lock_lifecycle_admission. The two must stay the same, or their users
// would no longer exclude each other.
Result<platform::UniqueFd> open_lifecycle_admission_lock(const std::filesystem::path& adapter_dir) {
  return record_files::open_lock_file(adapter_dir / ".admission.lock");
}

Result<platform::UniqueFd> lock_lifecycle_admission(const std::filesystem::path& adapter_dir,
                                                    const rt::Interrupt& interrupt) {
  return record_files::acquire_lock(adapter_dir / ".admission.lock", interrupt);
}

// Builds and validates the candidate before touching the disk, so bad input leaves neither a
// directory nor a manifest behind. The lock lives until the function returns and so covers the
// whole of admit_locked. A successful result is always true; every refusal comes back as an error.
Result<bool> admit_lifecycle_notification_event(const std::filesystem::path& state_dir, std::string_view event_id,
                                                std::span<const ChannelKind> channels,
                                                const messaging::OutboundMessage& message,
                                                const rt::Interrupt& interrupt) {
  const std::vector<ChannelKind> canonical = TRY(canonical_lifecycle_adapter_set(channels));
  LifecycleNotificationAdmissionManifest candidate;
  candidate.event_id = std::string(event_id);
  candidate.created_at_unix_ms = platform::unix_time_millis();
  for (const ChannelKind kind : canonical) candidate.eligible_adapters.emplace_back(messaging::wire_name(kind));
  candidate.payload = TRY(AdapterDeliveryOutboxPayload::from_message(message));
  // The message must carry the same event id as the admission, and one with `telegram_body_html`
  // set is refused instead of being admitted without it.
  if (message.event_id != event_id || message.telegram_body_html) {
    return VelmoraError::message("lifecycle notification admission payload is not canonical");
  }
  TRY(candidate.validate());
  const std::filesystem::path adapter_dir = adapter_delivery_directory(state_dir);
  TRY(record_files::create_directories(adapter_dir));
  const platform::UniqueFd lock = TRY(lock_lifecycle_admission(adapter_dir, interrupt));
  return admit_locked(state_dir, adapter_dir, candidate, interrupt);
}

// Runs on the calling thread and makes up to three attempts: after the first failure it waits 10
// ms, after the second 20 ms, and the third failure is returned. Repeating is possible because an
// attempt that got as far as the manifest is picked up again by admit_locked. An exception ends
// the loop at once.
Status admit_lifecycle_notification_event_async(const std::filesystem::path& state_dir, std::string_view event_id,
                                                std::span<const ChannelKind> channels,
                                                const messaging::OutboundMessage& message,
                                                const rt::Interrupt& interrupt) {
  constexpr std::array<std::chrono::milliseconds, 2> kWaits = {std::chrono::milliseconds(10),
                                                               std::chrono::milliseconds(20)};
  for (std::size_t attempt = 0;; ++attempt) {
    Result<bool> admitted = VelmoraError::message("lifecycle notification admission task failed");
    try {
      admitted = admit_lifecycle_notification_event(state_dir, event_id, channels, message, interrupt);
    } catch (const std::exception&) {
      return VelmoraError::message("lifecycle notification admission task failed");
    }
    if (admitted) return ok();
    if (attempt == kWaits.size()) return admitted.error();
    rt::sleep_until(rt::Deadline::after(kWaits[attempt]), interrupt);
  }
}

// Carries a stored manifest through to its commit; the admission lock must be held. Calling it for
// a committed event returns true before any channel is claimed, so repeated calls do no further
// work.
Result<bool> complete_lifecycle_notification_admission_locked(const std::filesystem::path& state_dir,
                                                              const LifecycleNotificationAdmissionManifest& manifest,
                                                              const rt::Interrupt& interrupt) {
  const std::filesystem::path adapter_dir = adapter_delivery_directory(state_dir);
  const std::vector<ChannelKind> channels = TRY(manifest.validate());
  if (TRY(read_lifecycle_admission_commit(adapter_dir, manifest))) return true;
  // The creation time comes from the manifest and not from the clock, so a resumed admission
  // builds the same records as the first attempt.
  const auto record_of = [&](ChannelKind channel) {
    AdapterDeliveryOutboxRecord record;
    record.event_id = manifest.event_id;
    record.adapter = std::string(messaging::wire_name(channel));
    record.created_at_unix_ms = manifest.created_at_unix_ms;
    record.payload = manifest.payload;
    return record;
  };
  for (const ChannelKind channel : channels) {
    TRY(manifest.validate());
    const messaging::OutboundMessage message = TRY(record_of(channel).message(channel));
    auto guard =
        TRY(AdapterDeliveryClaimGuard::acquire_internal(state_dir, manifest.event_id, channel, &message, interrupt));
    // No guard means the channel already has an outcome although the event was never committed.
    // Committing now would cover a delivery that happened outside this admission, so it is
    // refused.
    if (!guard) return VelmoraError::message("uncommitted lifecycle notification adapter already has an outcome");
  }  // each guard is dropped here: its channel lock is free before the next is taken
  // Nothing else in this function writes an outbox, so this pass confirms that after the claims
  // each channel has one that agrees with the manifest. It must finish before the commit is
  // written, because the commit vouches for all channels together.
  for (const ChannelKind channel : channels) {
    auto record = TRY(
        read_adapter_delivery_outbox(adapter_delivery_outbox_path(adapter_dir, manifest.event_id, channel), channel));
    if (!record) return VelmoraError::message("lifecycle notification admission outbox is missing");
    if (record->event_id != manifest.event_id || record->adapter != messaging::wire_name(channel) ||
        record->payload != manifest.payload) {
      return VelmoraError::message("lifecycle notification admission outbox changed");
    }
  }
  LifecycleNotificationAdmissionCommit commit;
  commit.event_id = manifest.event_id;
  commit.manifest_sha256 = TRY(lifecycle_admission_manifest_digest(manifest));
  commit.committed_at_unix_ms = platform::unix_time_millis();
  const std::string bytes = TRY(json::dump_exact(kCommitFields.write(commit), false));
  TRY(write_record(lifecycle_admission_commit_path(adapter_dir, manifest.event_id), "admission commit", bytes));
  // Reading the commit back runs the full check against the manifest. This also catches a default
  // `schema_version` that differs from `kAdmissionCommitSchema`, as the field is not set above.
  if (!TRY(read_lifecycle_admission_commit(adapter_dir, manifest))) {
    return VelmoraError::message("lifecycle notification admission commit is missing");
  }
  return true;
}

// Removes admissions that are fully claimed or too old and returns how many manifests are left.
// All manifests are loaded and checked before the first removal, so an invalid one or an exceeded
// capacity fails the call with nothing deleted. The admission lock must be held.
Result<std::uint64_t> prune_lifecycle_notification_admissions_locked(const std::filesystem::path& state_dir,
                                                                     std::uint64_t now_unix_ms) {
  const std::filesystem::path adapter_dir = adapter_delivery_directory(state_dir);
  const auto entries = TRY(bounded_adapter_directory_paths(adapter_dir));
  std::vector<LifecycleNotificationAdmissionManifest> manifests;
  for (const auto& entry : entries) {
    if (!is_manifest_name(entry.name)) continue;
    manifests.push_back(TRY(load_listed_manifest(adapter_dir, entry.path)));
  }
  if (manifests.size() > kAdmissionManifestCapacity) {
    return VelmoraError::message("lifecycle notification admission manifest capacity is exceeded");
  }
  std::uint64_t remaining = 0;
  bool removed_any = false;
  for (const auto& manifest : manifests) {
    const std::vector<ChannelKind> channels = TRY(manifest.validate());
    // A creation time ahead of the clock gives age 0. With created 5000 and now 4000, plain
    // unsigned subtraction would wrap to a huge age and expire the admission at once.
    const std::uint64_t age = now_unix_ms > manifest.created_at_unix_ms ? now_unix_ms - manifest.created_at_unix_ms : 0;
    bool all_claimed = true;
    for (const ChannelKind channel : channels) {
      const auto claim = TRY(read_adapter_delivery_claim_record(
          adapter_delivery_claim_path(adapter_dir, manifest.event_id, channel), manifest.event_id, channel));
      if (!claim) {
        all_claimed = false;
        break;
      }
    }
    // Kept only while some channel is unclaimed and the age is within retention. An age equal to
    // `kLifecycleRetentionMillis` is still kept; one millisecond more removes it even with
    // unclaimed channels. A fully claimed admission goes at any age.
    if (!all_claimed && age <= kLifecycleRetentionMillis) {
      if (remaining < UINT64_MAX) ++remaining;
      continue;
    }
    const std::vector<ChannelKind> again = TRY(manifest.validate());
    for (const ChannelKind channel : again) {
      TRY(remove_file_if_present(adapter_delivery_outbox_path(adapter_dir, manifest.event_id, channel)));
    }
    TRY(remove_file_if_present(lifecycle_admission_commit_path(adapter_dir, manifest.event_id)));
    // The manifest goes last because the prune finds admissions through it. If an earlier removal
    // fails, the manifest is still listed and the next prune can repeat the work; files already
    // gone are tolerated.
    TRY(remove_file_if_present(lifecycle_admission_manifest_path(adapter_dir, manifest.event_id)));
    removed_any = true;
  }
  // One flush after the loop covers all removals, and a prune that removed nothing skips it.
  if (removed_any) TRY(record_files::flush_directory(adapter_dir));
  return remaining;
}

// Tells whether an outbox record belongs to a committed admission. A missing manifest, a missing
// commit or an adapter name that is unknown or Broadcast gives false. Once the event is committed,
// a channel outside the manifest or a different payload is an error, because the record then
// contradicts what was admitted.
Result<bool> lifecycle_outbox_has_committed_admission(const std::filesystem::path& state_dir,
                                                      const AdapterDeliveryOutboxRecord& record) {
  const std::filesystem::path adapter_dir = adapter_delivery_directory(state_dir);
  const auto manifest = TRY(read_lifecycle_admission_manifest(adapter_dir, record.event_id));
  if (!manifest) return false;
  if (!TRY(read_lifecycle_admission_commit(adapter_dir, *manifest))) return false;
  const std::vector<ChannelKind> channels = TRY(manifest->validate());
  const auto channel = messaging::channel_kind_from_wire(record.adapter);
  if (!channel || *channel == ChannelKind::Broadcast) return false;
  if (std::find(channels.begin(), channels.end(), *channel) != channels.end() && record.payload == manifest->payload) {
    return true;
  }
  return VelmoraError::message("lifecycle notification committed outbox does not match its manifest");
}

}  // namespace velmora::monitoring
