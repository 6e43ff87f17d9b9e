/*
 * Finds the lifecycle records that are due and returns them in delivery order. The public
 * functions differ in the channels they ask for and in how places are counted; discover_due does
 * the work for them. It first completes the admissions found in the directory, then reads the
 * pending files, sorts the due ones and keeps those whose admission is committed. A faulty
 * admission manifest fails the whole call, while a faulty pending file is skipped.
 */
#include "monitoring/outbox_discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

#include "monitoring/lifecycle_admission.hpp"
#include "platform/wall_clock.hpp"
#include "record_files/record_file.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {
namespace {

// Completes every admission the directory holds, under the admission lock.
Status settle_admissions(const std::filesystem::path& state_root, const std::filesystem::path& adapter_dir,
                         const rt::Interrupt& interrupt) {
  // Held until this function returns, so pruning, reading and completion happen under one lock. It
  // is released before discover_due lists the pending files.
  const platform::UniqueFd lock = TRY(lock_lifecycle_admission(adapter_dir, interrupt));
  TRY(prune_lifecycle_notification_admissions_locked(state_root, platform::unix_time_millis()));
  std::vector<std::string> event_ids;
  for (const auto& entry : TRY(bounded_adapter_directory_paths(adapter_dir))) {
    const std::string& name = entry.name;
    if (!text::is_valid_utf8(name) || name.size() <= 9 || !name.starts_with("admission-") || !name.ends_with(".json")) {
      continue;
    }
    const auto bytes = TRY(read_bounded_admission_record(entry.path));
    if (!bytes) return VelmoraError::message("lifecycle notification admission manifest disappeared");
    const auto manifest = TRY(parse_lifecycle_admission_manifest(*bytes));
    TRY(manifest.validate());
    // The file must sit at the path derived from the id inside it. The second pass finds manifests
    // by id, and would otherwise open a different file from the one checked here.
    if (lifecycle_admission_manifest_path(adapter_dir, manifest.event_id) != entry.path) {
      return VelmoraError::message("lifecycle notification admission manifest path is invalid");
    }
    event_ids.push_back(manifest.event_id);
  }
  // Sorting makes the order of completion independent of the order in which the directory lists
  // its files.
  std::sort(event_ids.begin(), event_ids.end());
  event_ids.erase(std::unique(event_ids.begin(), event_ids.end()), event_ids.end());
  for (const std::string& id : event_ids) {
    const auto manifest = TRY(read_lifecycle_admission_manifest(adapter_dir, id));
    if (!manifest) return VelmoraError::message("lifecycle notification admission manifest disappeared");
    TRY(complete_lifecycle_notification_admission_locked(state_root, *manifest, interrupt));
  }
  return ok();
}

// A record file as a candidate, or nothing when it is to be skipped.
std::optional<AdapterDeliveryOutboxRecord> load_candidate(const std::filesystem::path& adapter_dir,
                                                          const record_files::DirectoryEntry& entry,
                                                          std::span<const ChannelKind> wanted) {
  // An unreadable, vanished, malformed or misfiled record gives nothing rather than an error, so
  // one bad file can't hold up the others.
  auto bytes = record_files::read_bounded(entry.path, kLifecycleRecordLimit, "unsafe");
  if (!bytes || !*bytes) return std::nullopt;
  auto record = parse_adapter_outbox_record(**bytes);
  if (!record) return std::nullopt;
  const auto channel = messaging::channel_kind_from_wire(record->adapter);
  if (!channel || *channel == ChannelKind::Broadcast) return std::nullopt;
  if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), *channel) == wanted.end()) return std::nullopt;
  if (!record->validate(*channel)) return std::nullopt;
  // Ties the file name to the event and channel inside, so a copy of a record under another name
  // isn't taken as a second delivery.
  if (adapter_delivery_outbox_path(adapter_dir, record->event_id, *channel) != entry.path) return std::nullopt;
  return std::move(*record);
}

// The due committed records of the wanted channels (all when none are named), in delivery order:
// at most 8,192 sorted and checked and 64 returned, counted over all of them together or, with
// `per_channel`, over each channel on its own.
Result<std::vector<AdapterDeliveryOutboxRecord>> discover_due(const std::filesystem::path& state_root,
                                                              std::span<const ChannelKind> wanted, bool per_channel,
                                                              const rt::Interrupt& interrupt) {
  const std::filesystem::path adapter_dir = adapter_delivery_directory(state_root);
  struct stat st {};
  // Settling comes before the listing below, which therefore sees the directory as settlement left
  // it. It is skipped when stat fails, for instance because the directory doesn't exist yet.
  if (::stat(adapter_dir.c_str(), &st) == 0) TRY(settle_admissions(state_root, adapter_dir, interrupt));
  std::vector<AdapterDeliveryOutboxRecord> due;
  // Read after settling, which can take time, so that records falling due meanwhile are included.
  // A record due at exactly this millisecond counts as due.
  const std::uint64_t now = platform::unix_time_millis();
  for (const auto& entry : TRY(bounded_adapter_directory_paths(adapter_dir))) {
    if (!text::is_valid_utf8(entry.name) || !entry.name.starts_with("pending-") || !entry.name.ends_with(".json")) {
      continue;
    }
    if (auto record = load_candidate(adapter_dir, entry, wanted); record && record->next_attempt_at_unix_ms <= now) {
      due.push_back(std::move(*record));
    }
  }
  // The earliest attempt time goes first and creation time breaks ties: attempt 400 precedes
  // attempt 500 whatever their ages, and of two at 500 the one created at 300 precedes the one
  // created at 350.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    return std::tie(a.next_attempt_at_unix_ms, a.created_at_unix_ms, a.event_id, a.adapter) <
           std::tie(b.next_attempt_at_unix_ms, b.created_at_unix_ms, b.event_id, b.adapter);
  });
  // Places are counted per wire name, or all under one name.
  std::map<std::string, std::pair<std::size_t, std::size_t>> places;  // sorted, returned
  std::vector<AdapterDeliveryOutboxRecord> out;
  for (auto& record : due) {
    // A new key starts with both counts at zero. With 70 committed Telegram records and 3 for
    // Webex, separate counting returns 64 and 3; shared counting returns 64 in all.
    auto& [sorted, returned] = places[per_channel ? record.adapter : std::string()];
    // Skips instead of ending the loop, because a later record may belong to a channel that still
    // has places.
    if (sorted == kDiscoveryCheckLimit || returned == kDiscoveryBatch) continue;
    // Counted before the check, so a record without a committed admission uses up one of the
    // checks but none of the returned places.
    ++sorted;
    if (TRY(lifecycle_outbox_has_committed_admission(state_root, record))) {
      ++returned;
      out.push_back(std::move(record));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<AdapterDeliveryOutboxRecord>> discover_adapter_delivery_outbox_records_for_channel(
    const std::filesystem::path& state_root, std::optional<ChannelKind> channel, const rt::Interrupt& interrupt) {
  // An empty list means no channel filter in discover_due, not an empty result.
  if (!channel) return discover_due(state_root, {}, false, interrupt);
  const ChannelKind wanted[] = {*channel};
  return discover_due(state_root, wanted, false, interrupt);
}

Result<std::vector<AdapterDeliveryOutboxRecord>> discover_adapter_delivery_outbox_records(
    const std::filesystem::path& state_root, const rt::Interrupt& interrupt) {
  return discover_adapter_delivery_outbox_records_for_channel(state_root, std::nullopt, interrupt);
}

Result<std::vector<AdapterDeliveryOutboxRecord>> discover_adapter_delivery_outbox_records_for_each_channel(
    const std::filesystem::path& state_root, std::span<const ChannelKind> channels, const rt::Interrupt& interrupt) {
  // An empty list has to stop here: passed on, it would select the records of all channels.
  // Nothing is settled in this case.
  if (channels.empty()) return std::vector<AdapterDeliveryOutboxRecord>{};
  return discover_due(state_root, channels, true, interrupt);
}

}  // namespace velmora::monitoring
