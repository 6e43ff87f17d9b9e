#pragma once
// The durable broker fence: one owner-only JSON file per project ("headless_jps_broker_fence.v4")
// naming the broker process, its controller and builder children, their compiler generation,
// the directories they own and how far the bound build request got. It outlives the broker, and
// while it exists nobody else takes the project's compiler outputs. Here: the record, its JSON
// form and the validation every written and read fence passes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "jps_records/build_records.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view kFenceSchema = "headless_jps_broker_fence.v4";
inline constexpr std::size_t kFenceByteLimit = 262'144;

struct DurablePathOwnership {
  std::filesystem::path path;
  std::optional<std::uint64_t> device;
  std::optional<std::uint64_t> inode;
  bool operator==(const DurablePathOwnership& other) const;
};

struct DurableProcessIdentity {
  std::uint32_t pid = 0;
  std::string process_instance_id;
  bool operator==(const DurableProcessIdentity&) const = default;
};

enum class DurableBrokerPhase : std::uint8_t {
  Preloading,
  Ready,
  Building,
  ReplacementPreloading,
  Stopping,
  RecoveryPending
};
std::string_view diagnostic_name(DurableBrokerPhase phase) noexcept;
std::string_view wire_name(DurableBrokerPhase phase) noexcept;

struct DurableBrokerFence {
  std::string schema_version{kFenceSchema};
  std::filesystem::path project_root;
  std::string application_name;
  bool block_build_on_low_memory = false;
  std::string product_build;
  std::string capability_id;
  std::string jdk_version;
  std::string generation_fingerprint;
  std::optional<std::string> request_kind;
  std::optional<std::string> scope_parameter_fingerprint;
  std::optional<std::string> request_fingerprint;
  std::filesystem::path ide_home;
  std::filesystem::path java_executable;
  DurablePathOwnership broker_socket;
  DurableProcessIdentity broker;
  std::optional<DurableProcessIdentity> controller;
  std::optional<DurableProcessIdentity> builder;
  std::optional<std::string> session_id;
  DurableBrokerPhase phase = DurableBrokerPhase::Preloading;
  JpsRequestWriteState request_write_state = JpsRequestWriteState::NotAttempted;
  bool fs_needs_rescan = true;
  std::uint64_t fs_event_ordinal = 0;
  DurablePathOwnership compile_server;
  std::vector<DurablePathOwnership> output_roots;
  bool operator==(const DurableBrokerFence& other) const;
};

// The first failing rule's text; resolves the expected root on the file system.
Status validate_durable_broker_fence(const DurableBrokerFence& fence, const std::filesystem::path& expected_root);
// "durable {label} process identity is malformed".
Status validate_durable_process_identity(const DurableProcessIdentity& identity, std::string_view label);

// Compact JSON, all 24 keys in order; fails only for a path that is not UTF-8.
Result<std::string> encode_durable_broker_fence(const DurableBrokerFence& fence);
// The reader's own message on failure (callers add "durable broker fence is malformed: ").
Result<DurableBrokerFence> decode_durable_broker_fence(std::string_view text);

}  // namespace velmora::headless_jps
