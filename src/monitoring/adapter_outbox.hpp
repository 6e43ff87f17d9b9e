#pragma once
// The per-channel lifecycle outbox: one record per admitted event and channel in the adapter
// directory ({state root}/adapter-delivery), waiting until that channel delivered or suppressed
// the event.
//
// "pending-{digest}.json" holds one compact JSON record and a line feed: schema_version
// ("velmora_notification_adapter_outbox.v1"), event_id, adapter (the channel's wire name),
// created_at_unix_ms, attempt_count (0-31; 0 when absent), next_attempt_at_unix_ms (0: due at
// once; 0 when absent) and the 13-member payload. The digest is SHA-256 of the event id, a zero
// byte and the channel's wire name. Unknown members are refused.
//
// A record is valid for a channel when the schema, the event id's form ("lifecycle-" and 64
// lowercase hex digits), the adapter, attempt_count <= 31, a publishable lifecycle shape, a
// non-empty message for native_macos, a body of 1-16,384 bytes and the byte bounds of the other
// texts hold ("lifecycle notification outbox record is invalid").
//
// Every operation is a blocking file operation; callers hold the channel's lock (claims) and the
// capacity lock where said. Reads accept only regular files of at most 65,536 bytes ("lifecycle
// notification outbox record is unsafe"), and only under the name that the record's own event id
// and channel give it ("lifecycle notification outbox path is invalid").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/event_vocabulary.hpp"
#include "error/result.hpp"
#include "messaging/outbound_message.hpp"
#include "platform/unique_fd.hpp"
#include "record_files/listing.hpp"
#include "rt/wait.hpp"

namespace velmora::monitoring {

using messaging::ChannelKind;

inline constexpr std::string_view kAdapterOutboxSchema = "velmora_notification_adapter_outbox.v1";
inline constexpr std::size_t kLifecycleRecordLimit = 65'536;
inline constexpr std::size_t kAdapterDirectoryEntryLimit = 32'800;
inline constexpr std::uint64_t kAdapterOutboxCapacity = 8'192;
inline constexpr std::uint64_t kLifecycleRetentionMillis = 2'592'000'000;  // 30 days

struct AdapterDeliveryOutboxPayload {
  std::optional<std::string> title;
  std::string message;
  std::string body;
  std::string source;
  bridge::MonitoringEventType event_type = bridge::MonitoringEventType::StartupStarted;
  bridge::EventLevel level = bridge::EventLevel::Info;
  std::optional<std::string> project_name;
  std::optional<std::string> project_root;
  std::optional<std::string> application_name;
  std::optional<std::string> log_path;
  std::optional<std::string> timestamp;
  std::optional<std::string> correlation_id;
  std::optional<std::string> details;

  bool operator==(const AdapterDeliveryOutboxPayload&) const = default;

  // From an outbound message: "message" from its message or else its body, "source" from its
  // source or else empty. Fails with "lifecycle notification outbox event type is missing" or
  // "lifecycle notification outbox level is missing".
  static Result<AdapterDeliveryOutboxPayload> from_message(const messaging::OutboundMessage& message);
};

struct AdapterDeliveryOutboxRecord {
  std::string schema_version{kAdapterOutboxSchema};
  std::string event_id;
  std::string adapter;
  std::uint64_t created_at_unix_ms = 0;
  std::uint32_t attempt_count = 0;
  std::uint64_t next_attempt_at_unix_ms = 0;
  AdapterDeliveryOutboxPayload payload;

  bool operator==(const AdapterDeliveryOutboxRecord&) const = default;

  Status validate(ChannelKind channel) const;
  // The message to send: the payload's fields, the record's event id, the channel; no Telegram
  // HTML body. Validates first.
  Result<messaging::OutboundMessage> message(ChannelKind channel) const;
};

// The record's compact JSON (no line feed) and its strict reading.
Result<std::string> serialize_adapter_outbox_record(const AdapterDeliveryOutboxRecord& record);
Result<AdapterDeliveryOutboxRecord> parse_adapter_outbox_record(std::string_view bytes);

// {state root}/adapter-delivery.
std::filesystem::path adapter_delivery_directory(const std::filesystem::path& state_root);
// SHA-256 of the event id, a zero byte and the channel's wire name, as 64 lowercase hex digits.
std::string adapter_record_digest(std::string_view event_id, ChannelKind channel);
std::filesystem::path adapter_delivery_outbox_path(const std::filesystem::path& adapter_dir, std::string_view event_id,
                                                   ChannelKind channel);

Result<std::optional<AdapterDeliveryOutboxRecord>> read_adapter_delivery_outbox(const std::filesystem::path& path,
                                                                                ChannelKind channel);
// Replaces the record atomically (temporary ".adapter-outbox.{pid}.{hex}.tmp").
Status write_adapter_delivery_outbox(const std::filesystem::path& path, const AdapterDeliveryOutboxRecord& record);

// Makes sure the record for the event and channel exists with the message's payload (created due
// at once when missing; an existing equal one is kept as it is, retry state included). The
// message must carry that event id and no Telegram HTML body ("lifecycle notification outbox
// payload is not canonical"); a different existing record fails with "lifecycle notification
// outbox payload changed". Creation holds the capacity lock, prunes old records and refuses at
// 8,192 records ("lifecycle notification outbox is full"). The caller holds the channel's lock.
Status ensure_adapter_delivery_outbox(const std::filesystem::path& adapter_dir, const std::filesystem::path& path,
                                      std::string_view event_id, ChannelKind channel,
                                      const messaging::OutboundMessage& message,
                                      const rt::Interrupt& interrupt = rt::Interrupt::none());

// Entries named "pending-*.json" (any type, any content), saturating.
Result<std::uint64_t> count_adapter_delivery_outbox_records(const std::filesystem::path& adapter_dir);
// ".adapter-capacity.lock", opened (created 0600) but not locked.
Result<platform::UniqueFd> open_adapter_delivery_capacity_lock(const std::filesystem::path& adapter_dir);
// Takes the capacity lock (waited for at most 60 s).
Result<platform::UniqueFd> lock_adapter_delivery_capacity(const std::filesystem::path& adapter_dir,
                                                          const rt::Interrupt& interrupt = rt::Interrupt::none());
// All entries of a directory, refusing more than 32,800 ("lifecycle notification state directory
// capacity is exceeded"); a missing directory lists empty.
Result<std::vector<record_files::DirectoryEntry>> bounded_adapter_directory_paths(const std::filesystem::path& dir);
// Removes valid records created more than 30 days before now (unreadable ones are left).
Status prune_adapter_delivery_outbox(const std::filesystem::path& adapter_dir, std::uint64_t now_unix_ms);
// Removes the record; absence is success; other failures are Io.
Status remove_adapter_delivery_outbox_if_present(const std::filesystem::path& path);
// Removes the file: true when it was there.
Result<bool> remove_file_if_present(const std::filesystem::path& path);

// The temporary-file prefixes of the adapter directory's writers.
std::span<const std::string_view> adapter_directory_temp_prefixes() noexcept;

}  // namespace velmora::monitoring
