#pragma once
// Lifecycle notification admission: each lifecycle event is admitted once, durably, for its
// channels before any channel sees it.
//
// Under the admission lock (".admission.lock" in the adapter directory, waited for at most 60 s)
// admission prunes finished and expired admissions, writes the manifest
// "admission-{digest}.json" (schema "velmora_notification_admission_manifest.v1", event_id,
// created_at_unix_ms, eligible_adapters in canonical order with native_macos first, the outbox
// payload), fans it out into one outbox record per channel (each under that channel's lock, via
// the claim guard's acquisition), checks every record against it and seals it with the commit
// "admitted-{digest}.json" (schema "velmora_notification_admission_commit.v1", event_id,
// manifest_sha256 of the manifest's compact bytes, committed_at_unix_ms). Only records of a
// committed admission are deliverable. The same event admitted again finds its manifest and
// completes or confirms it; an admission is pruned when every channel holds a claim for it, or
// 30 days after it was created, with its records.
//
// Every file is read bounded (65,536 bytes, regular, no link followed: "lifecycle notification
// admission record is unsafe"). The operations named "_locked" expect their caller to hold the
// admission lock. All are blocking file operations.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "messaging/outbound_message.hpp"
#include "monitoring/adapter_outbox.hpp"
#include "platform/unique_fd.hpp"
#include "rt/wait.hpp"

namespace velmora::monitoring {

inline constexpr std::string_view kAdmissionManifestSchema = "velmora_notification_admission_manifest.v1";
inline constexpr std::string_view kAdmissionCommitSchema = "velmora_notification_admission_commit.v1";
inline constexpr std::size_t kAdmissionManifestCapacity = 8'192;

struct LifecycleNotificationAdmissionManifest {
  std::string schema_version{kAdmissionManifestSchema};
  std::string event_id;
  std::uint64_t created_at_unix_ms = 0;
  std::vector<std::string> eligible_adapters;
  AdapterDeliveryOutboxPayload payload;

  bool operator==(const LifecycleNotificationAdmissionManifest&) const = default;

  // The canonical adapter set, or "lifecycle notification admission manifest is invalid" (or the
  // adapter-set or payload errors).
  Result<std::vector<ChannelKind>> validate() const;
};

struct LifecycleNotificationAdmissionCommit {
  std::string schema_version{kAdmissionCommitSchema};
  std::string event_id;
  std::string manifest_sha256;
  std::uint64_t committed_at_unix_ms = 0;

  bool operator==(const LifecycleNotificationAdmissionCommit&) const = default;
};

// Any order, repeats allowed: non-empty, with native_macos, without broadcast ("lifecycle
// notification admission adapter set is invalid").
Result<std::vector<ChannelKind>> canonical_lifecycle_adapter_set(std::span<const ChannelKind> kinds);

std::string lifecycle_admission_event_digest(std::string_view event_id);
Result<std::string> lifecycle_admission_manifest_digest(const LifecycleNotificationAdmissionManifest& manifest);
std::filesystem::path lifecycle_admission_manifest_path(const std::filesystem::path& adapter_dir,
                                                        std::string_view event_id);
std::filesystem::path lifecycle_admission_commit_path(const std::filesystem::path& adapter_dir,
                                                      std::string_view event_id);

// The blocking admission: true (committed) on success.
Result<bool> admit_lifecycle_notification_event(const std::filesystem::path& state_dir, std::string_view event_id,
                                                std::span<const ChannelKind> channels,
                                                const messaging::OutboundMessage& message,
                                                const rt::Interrupt& interrupt = rt::Interrupt::none());
// Up to three attempts, 10 ms and 20 ms apart; an attempt that throws ends at once with
// "lifecycle notification admission task failed".
Status admit_lifecycle_notification_event_async(const std::filesystem::path& state_dir, std::string_view event_id,
                                                std::span<const ChannelKind> channels,
                                                const messaging::OutboundMessage& message,
                                                const rt::Interrupt& interrupt = rt::Interrupt::none());

Result<bool> complete_lifecycle_notification_admission_locked(const std::filesystem::path& state_dir,
                                                              const LifecycleNotificationAdmissionManifest& manifest,
                                                              const rt::Interrupt& interrupt = rt::Interrupt::none());
// The number of admissions left in place.
Result<std::uint64_t> prune_lifecycle_notification_admissions_locked(const std::filesystem::path& state_dir,
                                                                     std::uint64_t now_unix_ms);
// Whether the record belongs to a committed admission (takes no lock). A committed admission
// without the record's channel, or with another payload: "lifecycle notification committed
// outbox does not match its manifest".
Result<bool> lifecycle_outbox_has_committed_admission(const std::filesystem::path& state_dir,
                                                      const AdapterDeliveryOutboxRecord& record);

// ".admission.lock" opened (created 0600), not locked; and taken (waited for at most 60 s).
Result<platform::UniqueFd> open_lifecycle_admission_lock(const std::filesystem::path& adapter_dir);
Result<platform::UniqueFd> lock_lifecycle_admission(const std::filesystem::path& adapter_dir,
                                                    const rt::Interrupt& interrupt = rt::Interrupt::none());

Result<std::optional<LifecycleNotificationAdmissionManifest>> read_lifecycle_admission_manifest(
    const std::filesystem::path& adapter_dir, std::string_view event_id);
Status write_lifecycle_admission_manifest(const std::filesystem::path& adapter_dir,
                                          const LifecycleNotificationAdmissionManifest& manifest);
Result<std::optional<LifecycleNotificationAdmissionCommit>> read_lifecycle_admission_commit(
    const std::filesystem::path& adapter_dir, const LifecycleNotificationAdmissionManifest& manifest);
bool lifecycle_admission_manifest_matches(const LifecycleNotificationAdmissionManifest& on_disk,
                                          const LifecycleNotificationAdmissionManifest& candidate);
Result<std::optional<std::string>> read_bounded_admission_record(const std::filesystem::path& path);
Result<LifecycleNotificationAdmissionManifest> parse_lifecycle_admission_manifest(std::string_view bytes);

}  // namespace velmora::monitoring
