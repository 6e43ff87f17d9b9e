/*
 * Turns a request naming a project, Application and environment into the profile key its learned
 * heap data is stored under, then reports on that profile or resets it. Both paths bind the target
 * the same way, so a reset removes the profile an inspection would show. An inspection reads the
 * stored recommendation, looks for a live server it can prove belongs to the target, builds the
 * report from both, and applies the configured heap limit last, because that step overwrites
 * fields the report has already filled.
 */
#include "server_memory_monitor/inspection.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "ide_runtime/java_selection.hpp"
#include "monitoring/event_details.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/scan_lookups.hpp"
#include "process_scan/server_classification.hpp"
#include "process_scan/server_memory_batch.hpp"
#include "project/zedorizid_project.hpp"
#include "server_memory_monitor/live_jvm.hpp"
#include "server_memory_monitor/monitor.hpp"
#include "server_memory_monitor/server_launch_memory.hpp"
#include "server_memory_tuning/heap_size.hpp"
#include "server_memory_tuning/store.hpp"
#include "text/text.hpp"

namespace velmora::server_memory_monitor {

using server_memory_tuning::ServerMemoryProfileKey;
using server_memory_tuning::ServerMemoryProfileRepository;

namespace {

// Starts with a space because it is appended directly to the recommendation's reason.
constexpr std::string_view kLimitNote = " A custom server heap limit applies; Adaptive Memory cannot exceed it.";

// Filled top down by `bind_target`: the runtime is resolved from the root, the inputs from root
// and runtime, and the key from the root and runtime again.
struct BoundTarget {
  std::filesystem::path root;
  ide_runtime::IntellijJavaRuntime runtime;
  ServerApplicationMemoryInputs inputs;
  ServerMemoryProfileKey key;
};

// Fails unless every step resolves: exact arguments, an existing project directory, the run
// configuration, its Java runtime and an environment equal to the requested one. No key is handed
// out for a target that is only partly proven.
Result<BoundTarget> bind_target(const ServerMemoryResetRequest& request) {
  TRY(validate_exact_argument("Application", request.application_name));
  TRY(validate_exact_argument("environment", request.environment));
  std::error_code error;
  BoundTarget target;
  // Later steps use this resolved path, so a project reached through a symlink binds to the same
  // root as its real directory.
  target.root = std::filesystem::canonical(request.project_root, error);
  if (error) {
    return VelmoraError::message(fmt::format("failed to canonicalize server-memory project root `{}`: {}",
                                             text::lossy_utf8(request.project_root.native()),
                                             IoError::from_errno(error.value()).text()));
  }
  // The error-code overload returns false when the check itself fails, so that case ends in the
  // same message.
  if (!std::filesystem::is_directory(target.root, error)) {
    return VelmoraError::message(
        fmt::format("server-memory project root `{}` is not a directory", text::lossy_utf8(target.root.native())));
  }
  const auto configuration = TRY(project::ZedorizidProject(target.root)
                                     .find_run_configuration_by_type_and_name("Application", request.application_name));
  target.runtime = TRY(ide_runtime::resolve_intellij_java_runtime(target.root, &configuration));
  target.inputs = TRY(resolve_server_application_memory_inputs(target.root, configuration, target.runtime));
  if (!target.inputs.environment) {
    return VelmoraError::message(fmt::format(
        "server-memory Application `{}` has no confirmed structured Zedorizid environment", request.application_name));
  }
  // The caller's environment is compared with the one the run configuration resolves to now. A
  // request made before the configuration was edited is refused instead of reaching another
  // environment's profile.
  if (*target.inputs.environment != request.environment) {
    return VelmoraError::message(
        fmt::format("server-memory Application `{}` environment changed (expected `{}`, resolved `{}`)",
                    request.application_name, request.environment, *target.inputs.environment));
  }
  target.key = TRY(profile_key_for_runtime(target.root, request.application_name, request.environment, target.runtime));
  return target;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ServerMemoryTargetInspectionReport& report) {
  out = nlohmann::ordered_json::object();
  // Absent values leave their key out of the object instead of writing null, so a reader has to
  // test for presence.
  const auto optional = [&](const char* key, const std::optional<std::uint64_t>& value) {
    if (value) out[key] = *value;
  };
  out["schema_version"] = report.schema_version;
  out["observed_at_unix_ms"] = report.observed_at_unix_ms;
  out["key"] = report.key;
  optional("observed_demand_bytes", report.observed_demand_bytes);
  out["headroom_bytes"] = report.headroom_bytes;
  out["qualifying_launch_count"] = report.qualifying_launch_count;
  out["required_qualifying_launch_count"] = report.required_qualifying_launch_count;
  out["remaining_qualifying_launch_count"] = report.remaining_qualifying_launch_count;
  out["retained_launch_count"] = report.retained_launch_count;
  out["actionable"] = report.actionable;
  out["confidence"] = std::string(server_memory_tuning::confidence_name(report.confidence));
  optional("adaptive_candidate_xmx_bytes", report.adaptive_candidate_xmx_bytes);
  out["xms_floor_bytes"] = report.xms_floor_bytes;
  optional("server_max_heap_bytes", report.server_max_heap_bytes);
  optional("effective_recommended_xmx_bytes", report.effective_recommended_xmx_bytes);
  if (const auto& live = report.current_live_launch) {
    out["current_live_launch"] = {{"pid", live->pid},
                                  {"process_instance_id", live->process_instance_id},
                                  {"configured_xms_bytes", live->configured_xms_bytes},
                                  {"configured_xmx_bytes", live->configured_xmx_bytes}};
  }
  out["pending_next_launch"] = report.pending_next_launch;
  out["reason"] = report.reason;
}

Result<ServerMemoryProfileKey> profile_key_for_runtime(const std::filesystem::path& project_root,
                                                       std::string_view application_name, std::string_view environment,
                                                       const ide_runtime::IntellijJavaRuntime& runtime) {
  if (!runtime.java_home) {
    return VelmoraError::message("adaptive server-memory learning requires a resolved Application JDK");
  }
  // The regime covers the JDK's path and its `release` file, so a server moved to another JDK, or
  // one whose JDK was updated in place, is keyed with a different regime.
  const std::string regime = TRY(runtime_regime(*runtime.java_home));
  return ServerMemoryProfileKey::from_existing_project(project_root, application_name, environment, regime);
}

// Pure assembly from its arguments, apart from the heap-size conversion, which can fail. Without
// an effective recommendation, both that field and `pending_next_launch` keep their defaults.
Result<ServerMemoryTargetInspectionReport> target_inspection_report(
    std::uint64_t now_unix_ms, const server_memory_tuning::ServerMemoryRecommendation& recommendation,
    std::optional<CurrentLiveServerMemoryLaunch> live) {
  ServerMemoryTargetInspectionReport report;
  if (recommendation.effective_recommended_xmx_bytes) {
    // As a launch receives it: written as a heap size and read back, so whole MiB rounded up.
    const std::string text =
        TRY(server_memory_tuning::format_gradle_heap_size(*recommendation.effective_recommended_xmx_bytes));
    const std::uint64_t effective = TRY(server_memory_tuning::parse_gradle_heap_size_bytes(text));
    report.effective_recommended_xmx_bytes = effective;
    // Compared after rounding, because a live server can only show the rounded size. A
    // recommendation of 1,500,000,000 bytes becomes 1431 MiB, or 1,500,512,256 bytes; a server
    // already running with that Xmx is not pending, though the unrounded number would differ from
    // it.
    report.pending_next_launch = recommendation.actionable && (!live || live->configured_xmx_bytes != effective);
  }
  report.observed_demand_bytes = recommendation.observed_demand_bytes;
  report.adaptive_candidate_xmx_bytes = recommendation.adaptive_candidate_xmx_bytes;
  report.key = recommendation.key;
  report.reason = recommendation.reason;
  report.qualifying_launch_count = recommendation.qualifying_launch_count;
  report.retained_launch_count = recommendation.retained_launch_count;
  report.headroom_bytes = recommendation.headroom_bytes;
  report.xms_floor_bytes = recommendation.xms_floor_bytes;
  report.actionable = recommendation.actionable;
  report.confidence = recommendation.confidence;
  // The counts are unsigned, so the comparison comes before the subtraction. Were 5 launches
  // required, 2 qualifying ones would leave 3, and 7 would give 0 instead of wrapping to a huge
  // number.
  report.remaining_qualifying_launch_count =
      recommendation.qualifying_launch_count >= report.required_qualifying_launch_count
          ? 0
          : report.required_qualifying_launch_count - recommendation.qualifying_launch_count;
  report.current_live_launch = std::move(live);
  report.observed_at_unix_ms = now_unix_ms;
  return report;
}

// Expects a report already built by `target_inspection_report`, with its live launch set. Without
// a limit the report stays untouched. Each call with a limit appends the note to the reason, so it
// is meant to run once per report.
void apply_server_memory_limit_to_inspection(ServerMemoryTargetInspectionReport& report,
                                             std::optional<std::uint64_t> limit_bytes) {
  if (!limit_bytes) return;
  // With a 2 GiB limit, an actionable 3 GiB recommendation is cut to 2 GiB and an actionable 1 GiB
  // one stays. When the recommendation is not actionable, the limit itself becomes the effective
  // Xmx.
  const std::uint64_t capped = report.actionable && report.effective_recommended_xmx_bytes
                                   ? std::min(*report.effective_recommended_xmx_bytes, *limit_bytes)
                                   : *limit_bytes;
  report.server_max_heap_bytes = limit_bytes;
  report.effective_recommended_xmx_bytes = capped;
  // Recomputed against the capped value and without regard to `actionable`, since a configured
  // limit takes effect even before enough launches have been learned from.
  report.pending_next_launch =
      !report.current_live_launch || report.current_live_launch->configured_xmx_bytes != capped;
  report.reason += kLimitNote;
}

// Every doubt ends in nullopt: no server, an unreadable process, another environment or JDK, and
// unusable heap options all look alike to the caller. The errors are dropped on purpose so that an
// inspection still succeeds without a live launch.
std::optional<CurrentLiveServerMemoryLaunch> inspect_current_live_launch(
    const std::filesystem::path& project_root, std::string_view application_name, std::string_view environment,
    const ide_runtime::IntellijJavaRuntime& runtime, process_scan::server_memory_batch::Probe* probe) {
  if (!runtime.java_home) return std::nullopt;
  std::optional<process_scan::ConfiguredServerRuntimeProcess> process;
  // A given probe answers from its batch's observation. Otherwise the process table is scanned for
  // the server, and a second lookup restricted to that pid supplies the runtime details used
  // below.
  if (probe != nullptr) {
    auto found = probe->find(project_root, application_name);
    if (!found || !*found) return std::nullopt;
    process = std::move(*found);
  } else {
    auto scanned = process_scan::find_configured_server_process(project_root, application_name);
    if (!scanned || !*scanned) return std::nullopt;
    auto exact =
        process_scan::find_exact_configured_server_runtime_process(project_root, application_name, (*scanned)->pid);
    if (!exact || !*exact) return std::nullopt;
    process = std::move(*exact);
  }
  // Without an instance id the later checks could not tell this process from another one that
  // reuses its pid.
  if (!process->process_instance_id) return std::nullopt;
  const std::string& instance = *process->process_instance_id;
  if (!validate_runtime_environment(process->command_line, environment)) return std::nullopt;
  if (!verified_live_java_home(process->pid, instance, *runtime.java_home)) return std::nullopt;
  const auto bounds = runtime_heap_bounds(process->command_line);
  // A maximum heap is required because it is what the report compares with the recommendation. A
  // missing initial heap is tolerated and reported as 0.
  if (!bounds || !bounds->max_heap_bytes) return std::nullopt;
  const std::uint64_t xms = bounds->initial_heap_bytes.value_or(0);
  // An initial heap above the maximum is not a usable pair of bounds, so the process is not
  // reported.
  if (*bounds->max_heap_bytes < xms) return std::nullopt;
  if (process->pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  // The command line was captured earlier, and the process may have exited and its pid been reused
  // since. Matching the instance last keeps the returned pid and heap sizes from describing a
  // process already known to be gone.
  const auto current = process_scan::current_process_instance_id(static_cast<std::int32_t>(process->pid));
  if (!current || *current != instance) return std::nullopt;
  return CurrentLiveServerMemoryLaunch{process->pid, instance, xms, *bounds->max_heap_bytes};
}

Result<ServerMemoryTargetInspectionReport> inspect_server_memory_target(const ServerMemoryResetRequest& request) {
  return inspect_server_memory_target_with_probe(
      request, TRY(server_memory_tuning::default_server_memory_profile_path()), nullptr);
}

// The live lookup cannot fail the inspection, but binding the target, reading the recommendation
// and converting its heap size can.
Result<ServerMemoryTargetInspectionReport> inspect_server_memory_target_with_probe(
    const ServerMemoryResetRequest& request, const std::filesystem::path& store_path,
    process_scan::server_memory_batch::Probe* probe) {
  const BoundTarget target = TRY(bind_target(request));
  ServerMemoryProfileRepository repository(store_path);
  // The Xms from the target's inputs goes in with the key, so the recommendation is made for the
  // current configuration and not from the stored history alone.
  const auto recommendation = TRY(repository.recommendation(target.key, target.inputs.xms_bytes));
  auto live =
      inspect_current_live_launch(target.root, request.application_name, request.environment, target.runtime, probe);
  ServerMemoryTargetInspectionReport report =
      TRY(target_inspection_report(monitoring::unix_time_millis(), recommendation, std::move(live)));
  // Must follow the report's construction: it caps the effective Xmx and recomputes the pending
  // flag set there.
  apply_server_memory_limit_to_inspection(report, target.inputs.server_memory_limit_bytes);
  return report;
}

Result<server_memory_tuning::ServerMemoryTuningSnapshot> inspect_server_memory_profiles() {
  return TRY(ServerMemoryProfileRepository::at_default_path()).inspect();
}

// Binds the target in full before touching the store, so a request whose environment or JDK no
// longer resolves fails and leaves the learned profile in place.
Result<server_memory_tuning::ServerMemoryResetReport> reset_server_memory_profile(
    const ServerMemoryResetRequest& request) {
  const BoundTarget target = TRY(bind_target(request));
  return TRY(ServerMemoryProfileRepository::at_default_path()).reset_profile(target.key);
}

}  // namespace velmora::server_memory_monitor
