/*
 * Works out which queued native_macos records belong to an old backlog and settles them as
 * suppressed, with a JSON marker in the adapter directory as the memory between runs. Planning
 * only reads and returns a marker; the caller has to store it, settle it, and then store the
 * result of complete(). Settling compares every record still present with the digest noted in the
 * plan, so a record that changed in between stops the run. Claims are written before records are
 * removed, which lets an interrupted settle start again from the same planned marker. The marker
 * is validated at each of these steps.
 */
#include "monitoring/native_outbox_upgrade.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>

#include "digest/sha256.hpp"
#include "json/fields.hpp"
#include "json/write.hpp"
#include "monitoring/adapter_claims.hpp"
#include "monitoring/lifecycle_admission.hpp"
#include "monitoring/monitoring_event.hpp"
#include "platform/wall_clock.hpp"
#include "record_files/record_file.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {
namespace {

using State = NativeMacosOutboxCompatibilityUpgradeState;
using Marker = NativeMacosOutboxCompatibilityUpgradeMarker;

constexpr std::string_view kMarkerName = ".native-macos-outbox-compatibility-upgrade-v1.json";
constexpr std::string_view kSchema = "velmora_native_macos_outbox_compatibility_upgrade.v1";
constexpr std::size_t kMarkerLimit = 1'048'576;
// Each digest takes 67 bytes in the marker with its quotes and comma, so 8,192 of them need
// 548,864 bytes, and the event ids have to share the rest of kMarkerLimit.
constexpr std::size_t kMaxTargets = 8'192;
// Indexed by the enum value, so the order must follow the State enumerators: Planned is 0,
// Completed is 1.
constexpr std::array<std::string_view, 2> kStateNames = {"planned", "completed"};

// The strict reading and these names fix the stored format. Renaming a field here would make a
// marker already on disk unreadable.
constexpr auto kMarkerFields = json::strict(json::record<Marker>(
    "struct NativeMacosOutboxCompatibilityUpgradeMarker", json::required("schema_version", &Marker::schema_version),
    json::required("compatibility_cutoff_unix_ms", &Marker::compatibility_cutoff_unix_ms),
    json::required("state", &Marker::state, json::spellings<State>(kStateNames)),
    json::required("planned_at_unix_ms", &Marker::planned_at_unix_ms),
    json::nullable("completed_at_unix_ms", &Marker::completed_at_unix_ms),
    json::nullable("poison_event_id", &Marker::poison_event_id),
    json::required("target_event_ids", &Marker::target_event_ids),
    json::required("target_outbox_sha256", &Marker::target_outbox_sha256)));

VelmoraError marker_invalid() {
  return VelmoraError::message("native macOS outbox compatibility upgrade marker is invalid");
}
VelmoraError upgrade_error(std::string_view what) {
  return VelmoraError::message("native macOS outbox compatibility upgrade " + std::string(what));
}

// The binary search depends on the ascending id order that validate() checks before it calls this.
bool is_target(const Marker& marker, const std::string& id) {
  return std::binary_search(marker.target_event_ids.begin(), marker.target_event_ids.end(), id);
}

// All three conditions must hold together; a server warning from another source, or one at another
// level, does not start the backlog.
bool is_poison(const AdapterDeliveryOutboxRecord& record) {
  return record.payload.source == kStartupMonitorSource &&
         record.payload.event_type == bridge::MonitoringEventType::ServerWarning &&
         record.payload.level == bridge::EventLevel::Warning;
}

// Hashes the record as serialized again, not the bytes of its file. Planning and settling both go
// through here, so a change to the serialization would make a stored plan fail with "target
// changed".
Result<std::string> record_digest(const AdapterDeliveryOutboxRecord& record) {
  return digest::sha256_hex(TRY(serialize_adapter_outbox_record(record)));
}

// Name filters: valid text, long enough, the prefix and ".json".
bool named(const std::string& name, std::string_view prefix, std::size_t min_size) {
  return text::is_valid_utf8(name) && name.size() >= min_size && name.starts_with(prefix) && name.ends_with(".json");
}

}  // namespace

Status Marker::validate() const {
  if (schema_version != kSchema || compatibility_cutoff_unix_ms != kNativeOutboxCompatibilityCutoff ||
      planned_at_unix_ms == 0 || target_event_ids.size() > kMaxTargets ||
      target_outbox_sha256.size() != target_event_ids.size()) {
    return marker_invalid();
  }
  // Strictly ascending ids give both the order is_target() needs and uniqueness: "a", "b" passes,
  // while "b", "b" fails. The digest at index i belongs to the id at index i.
  for (std::size_t i = 0; i < target_event_ids.size(); ++i) {
    if (!messaging::is_lifecycle_event_id(target_event_ids[i])) return marker_invalid();
    if (i > 0 && !(target_event_ids[i - 1] < target_event_ids[i])) return marker_invalid();
    if (target_outbox_sha256[i].size() != 64 || !text::is_lower_hex(target_outbox_sha256[i])) return marker_invalid();
  }
  if (poison_event_id && !messaging::is_lifecycle_event_id(*poison_event_id)) return marker_invalid();
  // A plan must have work to do: at least one target, the poison event among the targets, and no
  // completion time yet.
  if (state == State::Planned) {
    if (completed_at_unix_ms || target_event_ids.empty() || !poison_event_id || !is_target(*this, *poison_event_id)) {
      return marker_invalid();
    }
  } else {
    // A completed marker has one of two shapes: nothing was found (no targets, no poison event),
    // or a settled plan that still lists its targets with the poison event among them.
    if (!completed_at_unix_ms || *completed_at_unix_ms == 0) return marker_invalid();
    const bool none = target_event_ids.empty() && !poison_event_id;
    const bool poisoned = poison_event_id && !target_event_ids.empty() && is_target(*this, *poison_event_id);
    if (!none && !poisoned) return marker_invalid();
  }
  return ok();
}

// Works on a copy and keeps the plan time, poison event and targets, so the finished marker still
// shows what was settled. It writes nothing itself.
Result<Marker> Marker::complete() const {
  Marker completed = *this;
  completed.state = State::Completed;
  completed.completed_at_unix_ms = platform::unix_time_millis();
  TRY(completed.validate());
  return completed;
}

Result<std::optional<Marker>> read_native_macos_outbox_compatibility_upgrade_marker(
    const std::filesystem::path& adapter_dir) {
  const std::filesystem::path path = adapter_dir / std::string(kMarkerName);
  struct stat st {};
  // Only a missing path means that no upgrade was ever planned. Any other lstat failure is
  // returned, because treating it as absent would lead to a fresh plan over an existing one.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Marker>{};
    return VelmoraError::io_last();
  }
  const auto bytes =
      TRY(record_files::read_bounded(path, kMarkerLimit, "native macOS outbox compatibility upgrade marker is unsafe"));
  if (!bytes) return std::optional<Marker>{};
  Marker marker = TRY(kMarkerFields.read_document(*bytes));
  TRY(marker.validate());
  return std::optional<Marker>(std::move(marker));
}

Result<Marker> planned_native_macos_outbox_compatibility_upgrade(const std::filesystem::path& state_root,
                                                                 const std::filesystem::path& adapter_dir) {
  std::vector<AdapterDeliveryOutboxRecord> kept;
  // Pending records of all channels are checked, not just the native ones, and a single bad one
  // ends the planning with an error before anything is changed.
  for (const auto& entry : TRY(bounded_adapter_directory_paths(adapter_dir))) {
    if (!named(entry.name, "pending-", 8)) continue;
    const auto bytes = TRY(record_files::read_bounded(
        entry.path, kLifecycleRecordLimit, "native macOS outbox compatibility upgrade found an unsafe pending record"));
    if (!bytes) return VelmoraError::io_errno(ENOENT);
    AdapterDeliveryOutboxRecord record = TRY(parse_adapter_outbox_record(*bytes));
    const auto channel = messaging::channel_kind_from_wire(record.adapter);
    if (!channel || *channel == ChannelKind::Broadcast) return upgrade_error("found an invalid adapter");
    TRY(record.validate(*channel));
    // The file name must be the one derived from the event id and channel. Settling finds the
    // record again through that same derivation, so a record stored under another name could not
    // be settled.
    if (adapter_delivery_outbox_path(adapter_dir, record.event_id, *channel) != entry.path) {
      return upgrade_error("found an invalid pending path");
    }
    if (*channel != ChannelKind::NativeMacos) continue;
    if (TRY(lifecycle_outbox_has_committed_admission(state_root, record))) kept.push_back(std::move(record));
  }
  // Oldest first, with the event id breaking ties, so that "first poison event" has one answer
  // whatever order the directory lists its files in.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return std::tie(a.created_at_unix_ms, a.event_id) < std::tie(b.created_at_unix_ms, b.event_id);
  });
  // The cutoff itself is included: a record created exactly at that millisecond stays, one created
  // a millisecond later is dropped.
  std::erase_if(kept, [](const auto& record) { return record.created_at_unix_ms > kNativeOutboxCompatibilityCutoff; });
  const auto poison = std::find_if(kept.begin(), kept.end(), is_poison);
  Marker marker;
  marker.planned_at_unix_ms = platform::unix_time_millis();
  // Without a poison event there is nothing to settle, so the marker is born completed, with equal
  // plan and completion times and no targets.
  if (poison == kept.end()) {
    marker.state = State::Completed;
    marker.completed_at_unix_ms = marker.planned_at_unix_ms;
  } else {
    std::vector<std::pair<std::string, std::string>> targets;
    // Everything from the poison event onwards is a target, whatever its kind. With A created at
    // 10, poison B at 20 and C at 30, the targets are B and C, and A stays in the outbox.
    for (auto it = poison; it != kept.end(); ++it) targets.emplace_back(it->event_id, TRY(record_digest(*it)));
    // Changes from creation order to the id order the marker requires. Id and digest move as a
    // pair so that the two lists still match by index.
    std::sort(targets.begin(), targets.end());
    targets.erase(
        std::unique(targets.begin(), targets.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
        targets.end());
    marker.state = State::Planned;
    marker.poison_event_id = poison->event_id;
    for (auto& [id, digest] : targets) {
      marker.target_event_ids.push_back(std::move(id));
      marker.target_outbox_sha256.push_back(std::move(digest));
    }
  }
  // This also rejects a backlog of more than kMaxTargets records.
  TRY(marker.validate());
  return marker;
}

Status write_native_macos_outbox_compatibility_upgrade_marker(const std::filesystem::path& adapter_dir,
                                                              const Marker& marker) {
  TRY(marker.validate());
  const std::string json = TRY(json::dump_exact(kMarkerFields.write(marker), false));
  if (json.size() > kMarkerLimit) return upgrade_error("marker is oversized");
  const std::filesystem::path path = adapter_dir / std::string(kMarkerName);
  struct stat st {};
  // Refuses to replace a link, directory or other special file that holds the marker's name; lstat
  // looks at a link itself, not at its target.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return upgrade_error("marker is unsafe");
  return record_files::write_atomically(path, ".native-macos-outbox-upgrade.", json + "\n");
}

Status settle_planned_native_macos_outbox_compatibility_upgrade(const std::filesystem::path& state_root,
                                                                const std::filesystem::path& adapter_dir,
                                                                const Marker& marker) {
  TRY(marker.validate());
  if (marker.state == State::Completed) return upgrade_error("plan is not pending");
  std::vector<std::filesystem::path> removals;
  std::vector<std::string> claims;
  // This pass only reads and collects, so a failed check leaves the directory as it was. A record
  // without a claim needs both steps, a record with a claim only its removal, and a claim alone is
  // already done. With neither, there is no proof that the target was settled.
  for (std::size_t i = 0; i < marker.target_event_ids.size(); ++i) {
    const std::string& id = marker.target_event_ids[i];
    const auto claim = TRY(read_adapter_delivery_claim_record(
        adapter_delivery_claim_path(adapter_dir, id, ChannelKind::NativeMacos), id, ChannelKind::NativeMacos));
    const auto outbox_path = adapter_delivery_outbox_path(adapter_dir, id, ChannelKind::NativeMacos);
    const auto record = TRY(read_adapter_delivery_outbox(outbox_path, ChannelKind::NativeMacos));
    if (record) {
      if (record->event_id != id || record->created_at_unix_ms > kNativeOutboxCompatibilityCutoff ||
          TRY(record_digest(*record)) != marker.target_outbox_sha256[i] ||
          !TRY(lifecycle_outbox_has_committed_admission(state_root, *record))) {
        return upgrade_error("target changed");
      }
      removals.push_back(outbox_path);
      if (!claim) claims.push_back(id);
    } else if (!claim) {
      return upgrade_error("target disappeared");
    }
  }
  // Claims of all channels count towards the one capacity. Claims left by an interrupted run are
  // counted here and are not in the list to write: with three targets, one already claimed, only
  // two are added.
  std::size_t existing = 0;
  for (const auto& entry : TRY(bounded_adapter_directory_paths(adapter_dir))) {
    if (!named(entry.name, "delivery-", 9)) continue;
    const auto bytes = TRY(record_files::read_bounded(
        entry.path, kLifecycleRecordLimit, "native macOS outbox compatibility upgrade found an unsafe claim"));
    if (!bytes) return VelmoraError::io_errno(ENOENT);
    const AdapterDeliveryClaim claim = TRY(parse_adapter_delivery_claim(*bytes));
    const auto channel = messaging::channel_kind_from_wire(claim.adapter);
    if (!channel || *channel == ChannelKind::Broadcast) return upgrade_error("found an invalid claim adapter");
    if (adapter_delivery_claim_path(adapter_dir, claim.event_id, *channel) != entry.path) {
      return upgrade_error("found an invalid claim");
    }
    if (!TRY(read_adapter_delivery_claim_record(entry.path, claim.event_id, *channel))) {
      return upgrade_error("found an invalid claim");
    }
    ++existing;
  }
  if (existing + claims.size() > kAdapterClaimCapacity) return upgrade_error("claim capacity is exhausted");
  // Claims go first. If the run stops after this loop, the next one finds record and claim and
  // just removes the record; the reverse order could leave a target with neither, which is an
  // error above.
  for (const std::string& id : claims) {
    AdapterDeliveryClaim claim;
    claim.event_id = id;
    claim.adapter = "native_macos";
    claim.delivered_at_unix_ms = platform::unix_time_millis();
    claim.outcome = NativeMacosLifecycleNotificationOutcome::Suppressed;
    claim.reason = NativeMacosLifecycleNotificationSuppressionReason::LegacyServerWarningDecoderBacklog;
    TRY(write_adapter_delivery_claim(adapter_delivery_claim_path(adapter_dir, id, ChannelKind::NativeMacos), claim));
  }
  for (const auto& path : removals) TRY(remove_adapter_delivery_outbox_if_present(path));
  // Flushes the directory before success is reported, since the caller marks the upgrade completed
  // on the strength of it.
  return record_files::flush_directory(adapter_dir);
}

}  // namespace velmora::monitoring
