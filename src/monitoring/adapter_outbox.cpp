/*
 * Turns an outbound message into a validated JSON record on disk and back again, so that a pending
 * send outlives the process. Writing goes from message to payload to record to a file named by
 * hash; reading parses, validates and then checks the name against the content. Nothing is cached
 * in memory: the directory is the shared state, with the caller's channel lock guarding one record
 * and the capacity lock guarding their number. Creating a record therefore looks for an existing
 * one first, then locks, prunes, counts and writes, in that order.
 */
#include "monitoring/adapter_outbox.hpp"

#include <sys/stat.h>

#include <array>

#include "digest/sha256_hasher.hpp"
#include "json/write.hpp"
#include "monitoring/adapter_outbox_codec.hpp"
#include "monitoring/monitoring_event.hpp"
#include "platform/wall_clock.hpp"
#include "record_files/lock_file.hpp"
#include "record_files/record_file.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {
namespace {

// One table drives both writing and reading, so the two cannot drift apart. Because reading is
// strict, a member added here makes new files unreadable to a build that lacks it; a member that
// existing files lack must be defaulted, not required.
constexpr auto kRecordFields = json::strict(json::record<AdapterDeliveryOutboxRecord>(
    "struct AdapterDeliveryOutboxRecord",
    json::required("schema_version", &AdapterDeliveryOutboxRecord::schema_version),
    json::required("event_id", &AdapterDeliveryOutboxRecord::event_id),
    json::required("adapter", &AdapterDeliveryOutboxRecord::adapter),
    json::required("created_at_unix_ms", &AdapterDeliveryOutboxRecord::created_at_unix_ms),
    json::defaulted("attempt_count", &AdapterDeliveryOutboxRecord::attempt_count),
    json::defaulted("next_attempt_at_unix_ms", &AdapterDeliveryOutboxRecord::next_attempt_at_unix_ms),
    json::required("payload", &AdapterDeliveryOutboxRecord::payload, kAdapterPayloadFields)));

// The array has static storage, so the span handed out below stays valid for the whole run. A
// writer that uses a new temporary prefix in this directory has to add it here, or users of the
// list will not recognise its leftovers.
constexpr std::array<std::string_view, 4> kTempPrefixes = {".admission.", ".adapter-outbox.", ".adapter-delivery.",
                                                           ".native-macos-outbox-upgrade."};

// An absent text passes, and the limit itself is allowed. Sizes are bytes, not characters: 600
// two-byte letters are 1,200 bytes and fail a limit of 1,024.
bool within(const std::optional<std::string>& text, std::size_t limit) { return !text || text->size() <= limit; }

VelmoraError invalid_record() { return VelmoraError::message("lifecycle notification outbox record is invalid"); }

// Only the two ends of the name are tested, so "pending-x.json" counts as a record although it
// holds no digest. Temporary files start with a dot and never match.
bool has_record_name(const std::string& name) {
  const std::string decoded = text::lossy_utf8(name);
  return decoded.starts_with("pending-") && decoded.ends_with(".json");
}

}  // namespace

std::span<const std::string_view> adapter_directory_temp_prefixes() noexcept { return kTempPrefixes; }

Result<AdapterDeliveryOutboxPayload> AdapterDeliveryOutboxPayload::from_message(
    const messaging::OutboundMessage& message) {
  if (!message.event_type) return VelmoraError::message("lifecycle notification outbox event type is missing");
  if (!message.level) return VelmoraError::message("lifecycle notification outbox level is missing");
  // The values follow the declaration order of the payload's members. Many neighbours share a
  // type, so a swapped pair would still compile and put texts in the wrong fields. A message
  // without its own short text stores the body twice.
  return AdapterDeliveryOutboxPayload{message.title,
                                      message.message ? *message.message : message.body,
                                      message.body,
                                      message.source.value_or(""),
                                      *message.event_type,
                                      *message.level,
                                      message.project_name,
                                      message.project_root,
                                      message.application_name,
                                      message.log_path,
                                      message.timestamp,
                                      message.correlation_id,
                                      message.details};
}

Status AdapterDeliveryOutboxRecord::validate(ChannelKind channel) const {
  if (schema_version != kAdapterOutboxSchema || !messaging::is_lifecycle_event_id(event_id)) return invalid_record();
  // The adapter text must agree with the channel the caller works on, so a record of one channel
  // is never accepted for another. Broadcast is refused outright, whatever the text says.
  if (channel == ChannelKind::Broadcast || adapter != messaging::wire_name(channel)) return invalid_record();
  if (attempt_count > 31) return invalid_record();
  if (!is_publishable_lifecycle_shape(payload.source, payload.event_type, payload.level)) return invalid_record();
  if (channel == ChannelKind::NativeMacos && payload.message.empty()) return invalid_record();
  if (payload.body.empty() || payload.body.size() > 16'384) return invalid_record();
  if (!within(payload.details, 16'384) || !within(payload.title, 1024) || !within(payload.project_name, 1024) ||
      !within(payload.application_name, 1024) || !within(payload.project_root, 4096) ||
      !within(payload.log_path, 4096) || !within(payload.timestamp, 128) || !within(payload.correlation_id, 256)) {
    return invalid_record();
  }
  return ok();
}

Result<messaging::OutboundMessage> AdapterDeliveryOutboxRecord::message(ChannelKind channel) const {
  TRY(validate(channel));
  messaging::OutboundMessage out;
  out.title = payload.title;
  out.message = payload.message;
  out.body = payload.body;
  out.source = payload.source;
  out.event_type = payload.event_type;
  out.level = payload.level;
  out.project_name = payload.project_name;
  out.project_root = payload.project_root;
  out.application_name = payload.application_name;
  out.log_path = payload.log_path;
  out.timestamp = payload.timestamp;
  out.correlation_id = payload.correlation_id;
  out.event_id = event_id;
  out.details = payload.details;
  out.channel = channel;
  return out;
}

Result<std::string> serialize_adapter_outbox_record(const AdapterDeliveryOutboxRecord& record) {
  return json::dump_exact(kRecordFields.write(record), false);
}

Result<AdapterDeliveryOutboxRecord> parse_adapter_outbox_record(std::string_view bytes) {
  return kRecordFields.read_document(bytes);
}

std::filesystem::path adapter_delivery_directory(const std::filesystem::path& state_root) {
  return state_root / "adapter-delivery";
}

std::string adapter_record_digest(std::string_view event_id, ChannelKind channel) {
  digest::Sha256Hasher hasher;
  hasher.update(event_id);
  // The explicit length keeps the zero byte; built from the literal alone, the view would end at
  // it and be empty. The separator keeps the two parts apart: without it, "ab" with "c" and "a"
  // with "bc" would hash alike.
  hasher.update(std::string_view("\0", 1));
  hasher.update(messaging::wire_name(channel));
  return digest::to_hex(hasher.finish());
}

std::filesystem::path adapter_delivery_outbox_path(const std::filesystem::path& adapter_dir, std::string_view event_id,
                                                   ChannelKind channel) {
  return adapter_dir / ("pending-" + adapter_record_digest(event_id, channel) + ".json");
}

Result<std::optional<AdapterDeliveryOutboxRecord>> read_adapter_delivery_outbox(const std::filesystem::path& path,
                                                                                ChannelKind channel) {
  const auto bytes =
      TRY(record_files::read_bounded(path, kLifecycleRecordLimit, "lifecycle notification outbox record is unsafe"));
  if (!bytes) return std::optional<AdapterDeliveryOutboxRecord>{};
  AdapterDeliveryOutboxRecord record = TRY(parse_adapter_outbox_record(*bytes));
  TRY(record.validate(channel));
  if (!path.has_parent_path()) return VelmoraError::message("lifecycle notification outbox record has no parent");
  // The name is recomputed from the content, so a valid record copied or renamed to another
  // event's path is refused rather than sent under the wrong identity.
  if (adapter_delivery_outbox_path(path.parent_path(), record.event_id, channel) != path) {
    return VelmoraError::message("lifecycle notification outbox path is invalid");
  }
  return std::optional<AdapterDeliveryOutboxRecord>(std::move(record));
}

// Nothing is validated here: a record that breaks the rules or does not belong to this path is
// written all the same, and refused only at the next read.
Status write_adapter_delivery_outbox(const std::filesystem::path& path, const AdapterDeliveryOutboxRecord& record) {
  if (!path.has_parent_path()) return VelmoraError::message("lifecycle notification outbox record has no parent");
  const std::string bytes = TRY(serialize_adapter_outbox_record(record)) + "\n";
  return record_files::write_atomically(path, ".adapter-outbox.", bytes);
}

Status ensure_adapter_delivery_outbox(const std::filesystem::path& adapter_dir, const std::filesystem::path& path,
                                      std::string_view event_id, ChannelKind channel,
                                      const messaging::OutboundMessage& message, const rt::Interrupt& interrupt) {
  AdapterDeliveryOutboxRecord candidate;
  candidate.event_id = std::string(event_id);
  candidate.adapter = std::string(messaging::wire_name(channel));
  candidate.created_at_unix_ms = platform::unix_time_millis();
  candidate.payload = TRY(AdapterDeliveryOutboxPayload::from_message(message));
  // The payload has no member for the Telegram HTML body, so storing such a message would silently
  // lose it.
  if (message.event_id != event_id || message.telegram_body_html) {
    return VelmoraError::message("lifecycle notification outbox payload is not canonical");
  }
  TRY(candidate.validate(channel));
  if (auto existing = TRY(read_adapter_delivery_outbox(path, channel))) {
    // Creation time and retry state are left out of the comparison. The candidate carries the
    // current time and no attempts, so comparing whole records would reject nearly every repeated
    // call.
    if (existing->event_id == candidate.event_id && existing->adapter == candidate.adapter &&
        existing->payload == candidate.payload) {
      return ok();
    }
    return VelmoraError::message("lifecycle notification outbox payload changed");
  }
  // Held until the function returns, so it covers the write as well. Channel locks differ between
  // channels: without this one, two writers could both count 8,191 records, both write, and end at
  // 8,193.
  const platform::UniqueFd capacity = TRY(lock_adapter_delivery_capacity(adapter_dir, interrupt));
  TRY(prune_adapter_delivery_outbox(adapter_dir, platform::unix_time_millis()));
  // Pruning comes first so that expired records do not use up places. With 8,191 files one more is
  // written; with 8,192 it is refused.
  if (TRY(count_adapter_delivery_outbox_records(adapter_dir)) >= kAdapterOutboxCapacity) {
    return VelmoraError::message("lifecycle notification outbox is full");
  }
  return write_adapter_delivery_outbox(path, candidate);
}

Result<std::uint64_t> count_adapter_delivery_outbox_records(const std::filesystem::path& adapter_dir) {
  // SIZE_MAX switches the entry limit off, so an overfull directory can still be counted and
  // pruned.
  const auto entries = TRY(record_files::bounded_listing(adapter_dir, SIZE_MAX, ""));
  std::uint64_t count = 0;
  for (const auto& entry : entries) {
    if (has_record_name(entry.name)) ++count;
  }
  return count;
}

Result<platform::UniqueFd> open_adapter_delivery_capacity_lock(const std::filesystem::path& adapter_dir) {
  return record_files::open_lock_file(adapter_dir / ".adapter-capacity.lock");
}

Result<platform::UniqueFd> lock_adapter_delivery_capacity(const std::filesystem::path& adapter_dir,
                                                          const rt::Interrupt& interrupt) {
  return record_files::acquire_lock(adapter_dir / ".adapter-capacity.lock", interrupt);
}

Result<std::vector<record_files::DirectoryEntry>> bounded_adapter_directory_paths(const std::filesystem::path& dir) {
  return record_files::bounded_listing(dir, kAdapterDirectoryEntryLimit,
                                       "lifecycle notification state directory capacity is exceeded");
}

Status prune_adapter_delivery_outbox(const std::filesystem::path& adapter_dir, std::uint64_t now_unix_ms) {
  const auto entries = TRY(record_files::bounded_listing(adapter_dir, SIZE_MAX, ""));
  for (const auto& entry : entries) {
    if (!has_record_name(entry.name)) continue;
    auto bytes = record_files::read_bounded(entry.path, kLifecycleRecordLimit, "unsafe");
    // A file that cannot be read or has vanished is skipped, not reported, so one bad entry does
    // not stop the pruning of the others. It still counts towards the capacity while it exists.
    if (!bytes || !*bytes) continue;
    auto record = parse_adapter_outbox_record(**bytes);
    if (!record) continue;
    const auto channel = messaging::channel_kind_from_wire(record->adapter);
    if (!channel || *channel == ChannelKind::Broadcast || !record->validate(*channel)) continue;
    // A creation time ahead of the clock gives age 0; the plain unsigned subtraction would wrap to
    // a huge age and delete a fresh record. A record exactly 30 days old is kept, as the test
    // below is strict.
    const std::uint64_t age = now_unix_ms > record->created_at_unix_ms ? now_unix_ms - record->created_at_unix_ms : 0;
    if (age > kLifecycleRetentionMillis) (void)record_files::remove_if_present(entry.path);
  }
  return ok();
}

Status remove_adapter_delivery_outbox_if_present(const std::filesystem::path& path) {
  TRY(record_files::remove_if_present(path));
  return ok();
}

Result<bool> remove_file_if_present(const std::filesystem::path& path) { return record_files::remove_if_present(path); }

}  // namespace velmora::monitoring
