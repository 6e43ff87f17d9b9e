#pragma once
// The durable generic notification outbox: notifications that are not server lifecycle events
// (the notification test, pushed and status events) are admitted once as a manifest, then
// reserved, delivered and completed adapter by adapter through claim files (generic_claims.hpp),
// and what earlier runs left unfinished is delivered again later.
//
// Files of the outbox directory ({readiness state dir}/generic-notification-delivery):
//   ".outbox.lock"              the lock every operation holds (waited for at most 60 s)
//   "event-{digest}.json"       one manifest per event id (digest: SHA-256 of
//                               "velmora:generic-notification:v1", a zero byte, the event id),
//                               never rewritten: schema "velmora_generic_notification_manifest.v1",
//                               event_id (a lowercase UUID), created_at_unix_ms, eligible_adapters
//                               (telegram, webex, teams in that order), payload
//   "claim-{digest}.json"       one claim per manifest and adapter (digest of the event id, a zero
//                               byte and the adapter's wire name)
//   ".outbox.{pid}.{hex}.tmp"   a record being written
// Files are read only when regular and at most 131,072 bytes ("generic notification outbox record
// is unsafe"); listings stop at 16,416 entries ("generic notification outbox capacity is
// exceeded"); at most 4,096 manifests are kept; manifests older than 30 days are pruned with their
// claims, and temporary files of writers that are gone are removed on the way.
//
// The outbox's operations are blocking; the facade DurableGenericNotificationOutbox reports a
// failure of the operation itself (an exception) with the operation's "... task failed" text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "messaging/generic_payload.hpp"
#include "messaging/outbound_message.hpp"
#include "platform/unique_fd.hpp"
#include "record_files/listing.hpp"
#include "rt/wait.hpp"

namespace velmora::messaging {

inline constexpr std::string_view kGenericManifestSchema = "velmora_generic_notification_manifest.v1";
inline constexpr std::size_t kGenericRecordLimit = 131'072;
inline constexpr std::size_t kGenericDirectoryEntryLimit = 16'416;
inline constexpr std::size_t kGenericManifestCapacity = 4'096;
inline constexpr std::uint64_t kGenericRetentionMillis = 2'592'000'000;

struct GenericNotificationManifest {
  std::string schema_version{kGenericManifestSchema};
  std::string event_id;
  std::uint64_t created_at_unix_ms = 0;
  std::vector<std::string> eligible_adapters;
  GenericNotificationPayload payload;

  bool operator==(const GenericNotificationManifest&) const = default;

  // The eligible adapters in canonical order, or the first broken rule's error.
  Result<std::vector<ChannelKind>> validate() const;
  Result<std::vector<ChannelKind>> eligible_channels() const { return validate(); }
  // The message the adapter is to send (its event id, the adapter as channel).
  Result<OutboundMessage> message(ChannelKind adapter) const;
};

// Telegram, webex and teams among the kinds, in that order ("generic notification manifest is
// invalid" for none, native_macos or broadcast).
Result<std::vector<ChannelKind>> canonical_adapter_set(std::span<const ChannelKind> kinds);

std::filesystem::path generic_outbox_directory();  // {readiness state dir}/generic-notification-delivery
std::filesystem::path manifest_path(const std::filesystem::path& dir, std::string_view event_id);
std::filesystem::path claim_path(const std::filesystem::path& dir, std::string_view event_id, ChannelKind adapter);
Result<std::string> manifest_digest(const GenericNotificationManifest& manifest);
Result<std::optional<GenericNotificationManifest>> read_manifest(const std::filesystem::path& dir,
                                                                 std::string_view event_id);
Result<GenericNotificationManifest> parse_generic_manifest(std::string_view bytes);
// Removes manifests older than 30 days with their claims; the number kept. Caller holds the lock.
Result<std::uint64_t> prune_locked(const std::filesystem::path& dir, std::uint64_t now_unix_ms);

// The file primitives the claims share.
Result<std::optional<std::string>> read_safe(const std::filesystem::path& path);
Status write_json_atomically(const std::filesystem::path& path, std::string_view compact_json);
Status remove_file(const std::filesystem::path& path);
Result<std::vector<record_files::DirectoryEntry>> bounded_paths(const std::filesystem::path& dir);
// Creates the directory and takes ".outbox.lock" in it.
Result<platform::UniqueFd> lock_outbox(const std::filesystem::path& dir,
                                       const rt::Interrupt& interrupt = rt::Interrupt::none());

// Admits the message for the adapters: the stored manifest (a re-admission with the same
// adapters and payload returns the first one; another payload or selection fails with "generic
// notification event id payload changed"). Refusals before the lock write nothing: a missing id
// ("canonical notification event id is missing"), a malformed or lifecycle id ("generic
// notification identity is invalid"), ineligible adapters, an invalid payload; with 4,096 kept
// manifests a new one fails with "generic notification manifest capacity is exhausted".
Result<GenericNotificationManifest> admit_in_state_dir(const std::filesystem::path& dir, const OutboundMessage& message,
                                                       const std::vector<ChannelKind>& adapters,
                                                       const rt::Interrupt& interrupt = rt::Interrupt::none());

}  // namespace velmora::messaging
