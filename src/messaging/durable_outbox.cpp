#include "messaging/durable_outbox.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "digest/sha256.hpp"
#include "json/write.hpp"
#include "messaging/generic_claims.hpp"
#include "messaging/generic_payload_codec.hpp"
#include "platform/wall_clock.hpp"
#include "process_scan/readiness_state.hpp"
#include "record_files/lock_file.hpp"
#include "record_files/record_file.hpp"
#include "text/text.hpp"

namespace velmora::messaging {
namespace {

constexpr auto kManifestFields = json::strict(json::record<GenericNotificationManifest>(
    "struct GenericNotificationManifest",
    json::required("schema_version", &GenericNotificationManifest::schema_version),
    json::required("event_id", &GenericNotificationManifest::event_id),
    json::required("created_at_unix_ms", &GenericNotificationManifest::created_at_unix_ms),
    json::required("eligible_adapters", &GenericNotificationManifest::eligible_adapters),
    json::required("payload", &GenericNotificationManifest::payload, kGenericPayloadFields)));

constexpr std::array<std::string_view, 1> kTempPrefixes = {".outbox."};

VelmoraError manifest_invalid() { return VelmoraError::message("generic notification manifest is invalid"); }

bool is_manifest_name(const std::string& name) {
  return text::is_valid_utf8(name) && name.starts_with("event-") && name.ends_with(".json");
}

std::string hex_of_parts(std::string_view first, std::string_view second) {
  std::string input(first);
  input.push_back('\0');
  input.append(second);
  return digest::sha256_hex(input);
}

// A listed manifest, checked against its name.
Result<GenericNotificationManifest> load_listed_manifest(const std::filesystem::path& dir,
                                                         const std::filesystem::path& path) {
  const auto bytes = TRY(read_safe(path));
  if (!bytes) return manifest_invalid();
  GenericNotificationManifest manifest = TRY(parse_generic_manifest(*bytes));
  TRY(manifest.validate());
  if (manifest_path(dir, manifest.event_id) != path) return manifest_invalid();
  return manifest;
}

}  // namespace

Result<std::vector<ChannelKind>> canonical_adapter_set(std::span<const ChannelKind> kinds) {
  std::vector<ChannelKind> out;
  if (kinds.empty()) return manifest_invalid();
  for (const ChannelKind kind : kinds) {
    if (kind == ChannelKind::NativeMacos || kind == ChannelKind::Broadcast) return manifest_invalid();
  }
  for (const ChannelKind kind : {ChannelKind::Telegram, ChannelKind::Webex, ChannelKind::Teams}) {
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) out.push_back(kind);
  }
  return out;
}

Result<std::vector<ChannelKind>> GenericNotificationManifest::validate() const {
  const auto id = TRY(CanonicalNotificationEventId::parse(event_id));
  if (id.is_lifecycle() || schema_version != kGenericManifestSchema) return manifest_invalid();
  std::vector<ChannelKind> listed;
  for (const std::string& name : eligible_adapters) {
    const auto kind = channel_kind_from_wire(name);
    if (!kind || (*kind != ChannelKind::Telegram && *kind != ChannelKind::Webex && *kind != ChannelKind::Teams)) {
      return manifest_invalid();
    }
    listed.push_back(*kind);
  }
  std::vector<ChannelKind> canonical = TRY(canonical_adapter_set(listed));
  if (canonical != listed) return manifest_invalid();
  TRY(payload.validate());
  return canonical;
}

Result<OutboundMessage> GenericNotificationManifest::message(ChannelKind adapter) const {
  const auto channels = TRY(validate());
  if (std::find(channels.begin(), channels.end(), adapter) == channels.end()) return manifest_invalid();
  TRY(payload.validate());
  OutboundMessage out = payload.to_message();
  out.event_id = event_id;
  out.channel = adapter;
  return out;
}

std::filesystem::path generic_outbox_directory() {
  return process_scan::default_server_readiness_state_dir() / "generic-notification-delivery";
}

std::filesystem::path manifest_path(const std::filesystem::path& dir, std::string_view event_id) {
  return dir / ("event-" + hex_of_parts("velmora:generic-notification:v1", event_id) + ".json");
}

std::filesystem::path claim_path(const std::filesystem::path& dir, std::string_view event_id, ChannelKind adapter) {
  return dir / ("claim-" + hex_of_parts(event_id, wire_name(adapter)) + ".json");
}

Result<std::string> manifest_digest(const GenericNotificationManifest& manifest) {
  return digest::sha256_hex(TRY(json::dump_exact(kManifestFields.write(manifest), false)));
}

Result<GenericNotificationManifest> parse_generic_manifest(std::string_view bytes) {
  return kManifestFields.read_document(bytes);
}

Result<std::optional<std::string>> read_safe(const std::filesystem::path& path) {
  return record_files::read_bounded(path, kGenericRecordLimit, "generic notification outbox record is unsafe");
}

Status write_json_atomically(const std::filesystem::path& path, std::string_view compact_json) {
  if (!path.has_parent_path()) return manifest_invalid();
  TRY(record_files::create_directories(path.parent_path()));
  return record_files::write_atomically(path, ".outbox.", std::string(compact_json) + "\n");
}

Status remove_file(const std::filesystem::path& path) {
  if (!TRY(record_files::remove_if_present(path))) return ok();
  return record_files::flush_directory(path.parent_path());
}

Result<std::vector<record_files::DirectoryEntry>> bounded_paths(const std::filesystem::path& dir) {
  return record_files::bounded_listing(dir, kGenericDirectoryEntryLimit,
                                       "generic notification outbox capacity is exceeded");
}

Result<platform::UniqueFd> lock_outbox(const std::filesystem::path& dir, const rt::Interrupt& interrupt) {
  TRY(record_files::create_directories(dir));
  return record_files::acquire_lock(dir / ".outbox.lock", interrupt);
}

Result<std::optional<GenericNotificationManifest>> read_manifest(const std::filesystem::path& dir,
                                                                 std::string_view event_id) {
  const std::filesystem::path path = manifest_path(dir, event_id);
  const auto bytes = TRY(read_safe(path));
  if (!bytes) return std::optional<GenericNotificationManifest>{};
  GenericNotificationManifest manifest = TRY(parse_generic_manifest(*bytes));
  TRY(manifest.validate());
  if (manifest.event_id != event_id || manifest_path(dir, manifest.event_id) != path) return manifest_invalid();
  return std::optional<GenericNotificationManifest>(std::move(manifest));
}

Result<std::uint64_t> prune_locked(const std::filesystem::path& dir, std::uint64_t now_unix_ms) {
  const auto entries = TRY(bounded_paths(dir));
  std::vector<GenericNotificationManifest> manifests;
  for (const auto& entry : entries) {
    if (is_manifest_name(entry.name)) manifests.push_back(TRY(load_listed_manifest(dir, entry.path)));
  }
  if (manifests.size() > kGenericManifestCapacity) {
    return VelmoraError::message("generic notification manifest capacity is exceeded");
  }
  // Temporary files of writers that are gone would otherwise fill the listing bound for good.
  record_files::sweep_dead_writer_temps(entries, kTempPrefixes);
  std::uint64_t kept = 0;
  for (const auto& manifest : manifests) {
    const std::uint64_t age = now_unix_ms > manifest.created_at_unix_ms ? now_unix_ms - manifest.created_at_unix_ms : 0;
    if (age <= kGenericRetentionMillis) {
      ++kept;
      continue;
    }
    for (const ChannelKind adapter : TRY(manifest.validate()))
      TRY(remove_file(claim_path(dir, manifest.event_id, adapter)));
    TRY(remove_file(manifest_path(dir, manifest.event_id)));
  }
  return kept;
}

Result<GenericNotificationManifest> admit_in_state_dir(const std::filesystem::path& dir, const OutboundMessage& message,
                                                       const std::vector<ChannelKind>& adapters,
                                                       const rt::Interrupt& interrupt) {
  if (!message.event_id) return VelmoraError::message("canonical notification event id is missing");
  const auto id = TRY(CanonicalNotificationEventId::parse(*message.event_id));
  if (id.is_lifecycle()) return VelmoraError::message("generic notification identity is invalid");
  const std::vector<ChannelKind> canonical = TRY(canonical_adapter_set(adapters));
  GenericNotificationManifest candidate;
  candidate.event_id = id.text();
  candidate.created_at_unix_ms = platform::unix_time_millis();
  for (const ChannelKind kind : canonical) candidate.eligible_adapters.emplace_back(wire_name(kind));
  candidate.payload = TRY(GenericNotificationPayload::from_message(message));
  TRY(candidate.validate());

  const platform::UniqueFd lock = TRY(lock_outbox(dir, interrupt));
  const std::uint64_t kept = TRY(prune_locked(dir, platform::unix_time_millis()));
  if (auto stored = TRY(read_manifest(dir, candidate.event_id))) {
    if (stored->event_id == candidate.event_id && stored->eligible_adapters == candidate.eligible_adapters &&
        stored->payload == candidate.payload) {
      return std::move(*stored);
    }
    return VelmoraError::message("generic notification event id payload changed");
  }
  if (kept >= kGenericManifestCapacity) {
    return VelmoraError::message("generic notification manifest capacity is exhausted");
  }
  TRY(write_json_atomically(manifest_path(dir, candidate.event_id),
                            TRY(json::dump_exact(kManifestFields.write(candidate), false))));
  auto written = TRY(read_manifest(dir, candidate.event_id));
  if (!written) return manifest_invalid();
  return std::move(*written);
}

}  // namespace velmora::messaging
