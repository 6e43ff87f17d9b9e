#pragma once
// `inspect-server-memory` and `reset-server-memory`: bind a target (project root, Application,
// environment) through its run configuration, selected JDK and memory inputs to its profile key,
// then report the adaptive heap recommendation with the live launch and the Xmx the next launch
// would get, or remove the learned profile. Without a target the inspection lists the store.
// Blocking file and process-table reads on the caller's thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "server_memory_tuning/recommendation.hpp"
#include "server_memory_tuning/records.hpp"

namespace velmora::ide_runtime {
struct IntellijJavaRuntime;
}
namespace velmora::process_scan::server_memory_batch {
class Probe;
}

namespace velmora::server_memory_monitor {

inline constexpr std::string_view kTargetInspectionSchemaVersion = "server_memory_target_inspection.v1";

struct ServerMemoryResetRequest {
  std::filesystem::path project_root;
  std::string application_name;
  std::string environment;
};
using ServerMemoryTargetInspectionRequest = ServerMemoryResetRequest;

struct CurrentLiveServerMemoryLaunch {
  std::uint32_t pid = 0;
  std::string process_instance_id;
  std::uint64_t configured_xms_bytes = 0;
  std::uint64_t configured_xmx_bytes = 0;
  friend bool operator==(const CurrentLiveServerMemoryLaunch&, const CurrentLiveServerMemoryLaunch&) = default;
};

struct ServerMemoryTargetInspectionReport {
  std::string schema_version{kTargetInspectionSchemaVersion};
  std::uint64_t observed_at_unix_ms = 0;
  server_memory_tuning::ServerMemoryProfileKey key;
  std::optional<std::uint64_t> observed_demand_bytes;
  std::uint64_t headroom_bytes = 0;
  std::uint64_t qualifying_launch_count = 0;
  std::uint64_t required_qualifying_launch_count = server_memory_tuning::kQualifiedLaunchesForApplication;
  std::uint64_t remaining_qualifying_launch_count = 0;
  std::uint64_t retained_launch_count = 0;
  bool actionable = false;
  server_memory_tuning::RecommendationConfidence confidence{};
  std::optional<std::uint64_t> adaptive_candidate_xmx_bytes;
  std::uint64_t xms_floor_bytes = 0;
  std::optional<std::uint64_t> server_max_heap_bytes;
  std::optional<std::uint64_t> effective_recommended_xmx_bytes;
  std::optional<CurrentLiveServerMemoryLaunch> current_live_launch;
  bool pending_next_launch = false;
  std::string reason;
  friend bool operator==(const ServerMemoryTargetInspectionReport&,
                         const ServerMemoryTargetInspectionReport&) = default;
};

void to_json(nlohmann::ordered_json& out, const ServerMemoryTargetInspectionReport& report);

Result<ServerMemoryTargetInspectionReport> inspect_server_memory_target(const ServerMemoryResetRequest& request);
// With the store at `store_path`, and the batch's shared process observation when given.
Result<ServerMemoryTargetInspectionReport> inspect_server_memory_target_with_probe(
    const ServerMemoryResetRequest& request, const std::filesystem::path& store_path,
    process_scan::server_memory_batch::Probe* probe);
Result<server_memory_tuning::ServerMemoryTuningSnapshot> inspect_server_memory_profiles();
Result<server_memory_tuning::ServerMemoryResetReport> reset_server_memory_profile(
    const ServerMemoryResetRequest& request);

// The profile key of a server on the runtime's JDK; fails without a Java home ("adaptive
// server-memory learning requires a resolved Application JDK").
Result<server_memory_tuning::ServerMemoryProfileKey> profile_key_for_runtime(
    const std::filesystem::path& project_root, std::string_view application_name, std::string_view environment,
    const ide_runtime::IntellijJavaRuntime& runtime);

Result<ServerMemoryTargetInspectionReport> target_inspection_report(
    std::uint64_t now_unix_ms, const server_memory_tuning::ServerMemoryRecommendation& recommendation,
    std::optional<CurrentLiveServerMemoryLaunch> live);
void apply_server_memory_limit_to_inspection(ServerMemoryTargetInspectionReport& report,
                                             std::optional<std::uint64_t> limit_bytes);

// The exact live server of the target on the runtime's JDK, or nothing; never fails.
std::optional<CurrentLiveServerMemoryLaunch> inspect_current_live_launch(
    const std::filesystem::path& project_root, std::string_view application_name, std::string_view environment,
    const ide_runtime::IntellijJavaRuntime& runtime, process_scan::server_memory_batch::Probe* probe);

}  // namespace velmora::server_memory_monitor
